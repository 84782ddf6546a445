#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Cells of a worksheet as both the reading and the writing side see them: the limits of
// a spreadsheet, references, column names, texts with their escapes, and numbers.
namespace Xlsx {

// What a workbook may hold: the rows and columns of a worksheet and the characters of a
// cell's text.
constexpr int kMaxRows = 1'048'576;
constexpr int kMaxColumns = 16'384;
constexpr int kMaxCellChars = 32'767;
// The most bytes the parts read from one workbook (or a text file) may unpack to: a
// small file that unpacks to more (a "zip bomb") is refused instead of filling memory.
constexpr qint64 kMaxUnpackedBytes = qint64(1) << 30;
// Lowers that limit (0: back to kMaxUnpackedBytes), so that tests can show the refusal
// with a small file.
void setMaxUnpackedBytes(qint64 bytes);
qint64 maxUnpackedBytes();

// The text of a cell as a workbook stores it: cut to kMaxCellChars (*cut tells), the
// characters XML 1.0 cannot hold (NUL, control characters, U+FFFE, U+FFFF, lone
// surrogates) and carriage returns written as _xHHHH_, and a "_xHHHH_" that is part of
// the text itself escaped as _x005F_xHHHH_, so that it reads back unchanged.
QString cellText(const QString &value, bool *cut);
// The reverse of cellText's escapes.
QString decodeEscapes(const QString &s);

// A column's letters (0-based column): A, B, ..., Z, AA, ...
QByteArray columnName(int column);
// "B12": *row 12 (1-based; 0 when the reference names none), *column 1 (0-based; -1 when
// it names none). False for what is no reference or lies beyond the sheet's limits.
bool parseCellRef(QByteArrayView ref, int *row, int *column);

} // namespace Xlsx
