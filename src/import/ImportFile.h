#pragma once

#include "workbook/Sheet.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Reading a file of customers to import: a workbook (.xlsx) or a text file of comma
// separated values in UTF-8 or GBK. The result is each sheet's rows of texts by their
// line in the file or spreadsheet; only rows that hold something take memory.
namespace ImportFile {

using Sheet = Workbook::Sheet;

struct Source {
    QList<Sheet> sheets; // a CSV file has one, named after the file
    QString encoding;    // CSV: "UTF-8", "GB18030" or "GBK (CP936)"; empty for a workbook
    // The sheet offered first: "工作表" (the sheet of our own export) when the workbook
    // has one with data, else the first shown sheet with data, else the first sheet.
    int preferredSheet() const;
};

struct ReadResult {
    enum Status { Ok, Failed, Cancelled };
    Status status = Ok;
    QString error; // why it failed, in Chinese, for the user
};

// Told (done, total) as the file is read; return false to stop reading.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Names ending in .xlsx or .xlsm (any case) are read as workbooks, anything else as CSV
// text. A folder, a device, a pipe or a link to one is refused with its own message.
ReadResult read(const QString &path, Source *out, const ProgressFn &progress = {});

// CSV text held in memory, read as read() reads a CSV file. False (with the reason) for
// bytes that are no text.
bool parseCsv(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding, QString *error);

} // namespace ImportFile
