#pragma once

#include "import/ImportFile.h"

#include <QList>
#include <QString>

// Reads the cell values of every worksheet of a workbook (.xlsx) for the import: the
// sheets in the workbook's order with their names and whether they are hidden, each row
// as the texts of its cells. Shared and inline strings, numbers (whole numbers in full,
// so that a phone number kept as a number reads as its digits), booleans (TRUE/FALSE)
// and formulas' cached values are read; an error value (#N/A) reads as nothing.
// Formatting, merged ranges, pictures and charts are not read.
namespace WorkbookReader {

// A workbook beyond the limits of a spreadsheet (rows, columns, bytes its parts unpack
// to) is refused. On failure *error holds the reason in Chinese; *cancelled tells whether
// progress stopped the reading.
bool read(const QString &path, QList<ImportFile::Sheet> *sheets, QString *error,
          const ImportFile::ProgressFn &progress = {}, bool *cancelled = nullptr);

} // namespace WorkbookReader
