#pragma once

#include "workbook/Sheet.h"

#include <QList>
#include <QString>

#include <functional>

// Reads the values of every worksheet of a workbook (.xlsx): the sheets in the
// workbook's order with their names and whether they are hidden, each cell as the text
// the spreadsheet shows. Shared and inline strings, numbers (whole numbers in full, so
// that a phone number kept as a number reads as its digits; padded by a format of
// zeros; dates as YYYY-MM-DD), booleans (TRUE/FALSE) and formulas' stored results are
// read; an error value (#N/A) reads as nothing, and a formula stored without its result
// is marked as such. A merged range gives its value to every row it covers. Pictures
// and charts are not read.
namespace Zip {
class Reader;
}

namespace Xlsx {

// The most cells one workbook may bring in; a workbook with more is refused as it is read.
constexpr qint64 kMaxReadCells = 10'000'000;

using ReadProgressFn = std::function<bool(qint64 done, qint64 total)>;

// A workbook beyond the limits of a spreadsheet (sheets, rows, columns, cells, bytes its
// parts unpack to) is refused. On failure *error holds the reason in Chinese; *cancelled
// tells whether progress stopped the reading.
bool readBook(const QString &path, QList<Workbook::Sheet> *sheets, QString *error,
              const ReadProgressFn &progress = {}, bool *cancelled = nullptr);

// The shared strings of a workbook's part, up to index upTo (-1: all of them).
bool readSharedStrings(Zip::Reader &zip, const QString &part, int upTo, QStringList *strings,
                       QString *error);

} // namespace Xlsx
