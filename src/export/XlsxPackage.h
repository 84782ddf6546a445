#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Office Open XML workbooks (.xlsx) at the level of their package: checking a workbook
// this program has just written, and adding rows to a worksheet of a workbook that
// another program made without touching anything else in it.
namespace Xlsx {

// What a workbook may hold: the rows and columns of a worksheet, the characters of a
// cell's text and the bytes the parts this program reads may unpack to.
constexpr int kMaxRows = 1'048'576;
constexpr int kMaxColumns = 16'384;
constexpr int kMaxCellChars = 32'767;
constexpr qint64 kMaxUnpackedBytes = qint64(1) << 30;

// Lowers the unpacked-bytes limit (0: back to kMaxUnpackedBytes), so that tests can
// show the refusal with a small file.
void setMaxUnpackedBytes(qint64 bytes);

// Told (done, total) as work goes on; return false to stop.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

// The text of a cell as a workbook stores it: cut to kMaxCellChars (*cut tells), the
// characters XML 1.0 cannot hold (NUL, control characters, U+FFFE, U+FFFF, lone
// surrogates) and carriage returns written as _xHHHH_, and a "_xHHHH_" that is part of
// the text itself escaped as _x005F_xHHHH_, so that it reads back unchanged.
QString cellText(const QString &value, bool *cut);
// The reverse of cellText's escapes.
QString decodeEscapes(const QString &s);

// A figure of a figure column as a number: an optional minus sign and up to 15 digits
// (what a spreadsheet holds exactly); anything else stays a text.
bool figureValue(const QString &text, double *value);

// A column's letters (0-based column).
QByteArray columnName(int column);

// The rows and cells of each worksheet of a workbook, as found by parsing it.
struct SheetCount {
    QString name;
    qint64 rows = 0;
    qint64 cells = 0;
};

// Parses every XML part of the workbook at path (so that a character or a part that a
// reader would stumble over is found) and counts the rows and cells of its worksheets.
bool checkBook(const QString &path, QList<SheetCount> *sheets, QString *error);

// Adds rows at the end of one worksheet of an existing workbook. Only the parts that
// must change are written anew: the worksheet, and when a sheet is added (a copy of the
// worksheet's old content, or the worksheet itself when the workbook lacks it) the
// workbook part, its relationships and the content types. Every other part is copied
// over as it is stored, without being unpacked.
class Appender {
public:
    Appender();
    ~Appender();
    Appender(const Appender &) = delete;
    Appender &operator=(const Appender &) = delete;

    // Reads the workbook's index parts and looks through the worksheet sheetName (any
    // letter case) for its header row and its last row. backupName is the sheet that
    // keeps a copy of the old content. On failure *error holds a Chinese message (with
    // details) and *cancelled tells whether progress stopped it.
    bool open(const QString &path, const QString &sheetName, const QString &backupName,
              QString *error, const ProgressFn &progress = {}, bool *cancelled = nullptr);

    bool hasSheet() const;
    QString sheetName() const;   // as the workbook spells it
    bool hasBackupSheet() const; // the workbook holds backupName already
    int lastRow() const;         // 1-based; 0: the sheet has no rows
    QStringList header() const;  // row 1, as wide as the widest row
    QList<QString> sheetNames() const;

    struct Plan {
        QStringList addedTitles;   // put into row 1 after header()
        QList<QStringList> rows;   // placed from lastRow() + 1 on (blank rows allowed)
        QList<bool> figureColumns; // by column: numbers where the text is one
        bool makeBackup = false;   // copy the old content to backupName first
    };
    // Writes the workbook with the plan carried out to outPath. *cutCells counts the
    // texts that were cut at the cell limit.
    bool write(const QString &outPath, const Plan &plan, int *cutCells, QString *error,
               const ProgressFn &progress = {}, bool *cancelled = nullptr);

    // The parts write() changes or adds (for tests and the check afterwards).
    QStringList changedParts() const;

private:
    struct Data;
    Data *d;
};

} // namespace Xlsx
