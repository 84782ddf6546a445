#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// Reads the cell values of every worksheet of an Office Open XML workbook (.xlsx), so
// that a workbook can be rewritten with its sheets and values intact. Formatting,
// column widths, merged ranges, pictures and charts are not read.
namespace Xlsx {

// What a workbook may hold: the rows and columns of a worksheet, all the cells of the
// workbook, and the bytes its parts unpack to. A workbook beyond any of them is refused.
constexpr int kMaxRows = 1'048'576;
constexpr int kMaxColumns = 16'384;
constexpr qint64 kMaxCells = 30'000'000;
constexpr qint64 kMaxUnpackedBytes = qint64(1) << 30;

struct Cell {
    enum Kind : quint8 { Number, Text, Boolean, Error };
    int column = 0;      // 0-based
    Kind kind = Text;
    bool hasFormula = false; // the formula is in the sheet's formulas
    quint16 format = 0;  // index in Book::formats; 0: General
    double number = 0;   // Number; Boolean: 0 or 1
    QString text;        // Text and Error: the value

    // The value as a text: numbers in their shortest form, booleans TRUE / FALSE.
    QString displayText() const;
};

struct Row {
    int row = 0; // 0-based
    QList<Cell> cells; // ascending by column
};

struct Sheet {
    QString name;
    bool hidden = false; // hidden in the spreadsheet program
    QList<Row> rows; // ascending by row
    QHash<qint64, QString> formulas; // by formulaKey(row, column); without "="
    static qint64 formulaKey(int row, int column) { return (qint64(row) << 16) | column; }
    // Rows that hold a cell and cells with a value or a formula, as read.
    qint64 rowCount = 0;
    qint64 cellCount = 0;
    bool isEmpty() const { return rows.isEmpty(); }
};

// A number format of a cell: one of the spreadsheet's built-in formats by its number
// (builtin >= 0), or a format code of the workbook's own.
struct NumFormat {
    int builtin = 0; // 0: General
    QString code;
};

struct Book {
    QList<Sheet> sheets; // in the workbook's order
    QList<NumFormat> formats{NumFormat{}}; // the number formats the cells use; [0] General
    int indexOf(const QString &name, Qt::CaseSensitivity cs = Qt::CaseSensitive) const;
};

// Told (done, total) as the sheets are read; return false to stop reading.
using ReadProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Reads path into book. On failure returns false and sets *error to a one-line reason
// in English (the same style as the writer's other messages); *cancelled tells whether
// progress stopped it.
bool readBook(const QString &path, Book *book, QString *error, const ReadProgressFn &progress = {},
              bool *cancelled = nullptr);

// Counts the rows and cells of each sheet (Sheet::rowCount, cellCount; rows and formulas
// stay empty) of a workbook this program has just written, from the bytes of its sheets
// instead of parsing them: a quick check that the file is whole. It relies on what the
// writer writes (no empty cells, no rows without cells); use readBook for other files.
bool countBook(const QString &path, Book *book, QString *error);

// The formula as it reads when moved by rows and columns: relative references (A1, B$2,
// C:C, 3:3) shift, absolute parts ($A$1) stay, texts and function names are left alone;
// a reference moved off the sheet becomes #REF!. Used for the cells of shared formulas.
QString shiftFormula(const QString &formula, int rows, int columns);

// Lowers the unpacked-bytes limit (0: back to kMaxUnpackedBytes), so that tests can
// show the refusal with a small file.
void setMaxUnpackedBytes(qint64 bytes);

} // namespace Xlsx
