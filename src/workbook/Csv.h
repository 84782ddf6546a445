#pragma once

#include "workbook/Sheet.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Files of comma separated values, read and written by one codec. Reading: the bytes'
// encoding (a UTF-8 byte order mark, else valid UTF-8, else GBK as GB18030, else GBK as
// Windows code page 936), then records of fields split at the separator, where a field
// that begins with a double quote is quoted: it may hold separators, doubled quotes and
// line breaks. A quote anywhere else is part of the text. Writing: every field quoted,
// inner quotes doubled, records ended by CRLF.
namespace Csv {

// A text a spreadsheet program would take for a formula ("=...", "+...", "-...", "@...",
// a tab or CR first) that is not a number: our CSV files write it after an apostrophe.
bool looksLikeFormula(const QString &value);
// A field read back from such a file, without the apostrophe the guard put before it.
QString unguarded(const QString &field);

// One record as a line of the file (with its CRLF). guard: the field is ours (guarded
// against formulas, NUL removed); without, it is written back exactly as it was read.
QString line(const QStringList &fields, bool guard);

struct ReadOptions {
    // The separator is a comma, or a tab or semicolon when the first line has no comma
    // but those; off: always a comma.
    bool detectSeparator = true;
    // Fields lose the apostrophe our formula guard put before them.
    bool unguard = true;
};

// The encodings named in results.
inline QString utf8Name() {
    return QStringLiteral("UTF-8");
}
inline QString gbName() {
    return QStringLiteral("GB18030");
}
inline QString cp936Name() {
    return QStringLiteral("GBK (CP936)");
}

// The records of bytes held in memory. False (with the reason) for bytes that are no text.
bool parse(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding, QString *error,
           const ReadOptions &options = {});

// Told (done, total) bytes as the file is read; return false to stop.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

struct FileResult {
    enum Status { Ok, Failed, Cancelled };
    Status status = Ok;
    QString error; // in Chinese
};
// Reads a file piece by piece into a sheet (record n is line n), in memory bounded by a
// multiple of what the values hold.
FileResult readFile(const QString &path, Workbook::Sheet *sheet, QString *encoding,
                    const ProgressFn &progress = {}, const ReadOptions &options = {});

QString notTextMessage();

} // namespace Csv
