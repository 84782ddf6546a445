#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Reading a file of customers to import: a workbook (.xlsx) or a text file of comma
// separated values in UTF-8 or GBK/GB18030. The result is each sheet's rows of texts,
// row i being line i + 1 of the file or spreadsheet.
namespace ImportFile {

struct Sheet {
    QString name;
    bool hidden = false;
    QList<QStringList> rows; // blank rows are empty lists
    int columnCount() const;
    bool isEmpty() const;
};

struct Source {
    QList<Sheet> sheets; // a CSV file has one, named after the file
    QString encoding;    // CSV: "UTF-8" or "GB18030"; empty for a workbook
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

// Names ending in .xlsx (any case) are read as workbooks, anything else as CSV text.
ReadResult read(const QString &path, Source *out, const ProgressFn &progress = {});

// CSV text: the bytes' encoding (a UTF-8 byte order mark, else valid UTF-8, else GBK
// read as GB18030), then records of fields split at commas (or at tabs or semicolons when
// the first line has no comma but those), with quoted fields holding separators, doubled
// quotes and line breaks; the apostrophe our export puts before a text that looks like a
// formula is taken off. False (with the reason) for bytes that are no text.
bool parseCsv(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding, QString *error);

// The spreadsheet name of a 0-based column: A, B, ..., Z, AA, ...
QString columnName(int column);

} // namespace ImportFile
