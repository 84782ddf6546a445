/*
 * Holds a sheet's values compactly. All values are joined in one m_text, m_cells keeps each
 * value's start offset and column, and m_rows keeps each row's line and the index of its first
 * cell. A value runs from its start to the next cell's start (cellEnd), and a row's cells run up
 * to the next row's firstCell. Values can therefore only be appended or removed at the end, which
 * is why add expects rows and columns in ascending order.
 */
#include "workbook/Sheet.h"

#include <algorithm>

namespace Workbook {

void Sheet::add(int line, int column, QStringView value) {
    // Because empty values are never stored, a row is opened only by its first non-empty value.
    if (value.isEmpty())
        return;
    // A line other than the last row's opens a new row, whose cells begin at the current end of
    // m_cells.
    if (m_rows.isEmpty() || m_rows.constLast().line != line)
        m_rows.append({line, qint32(m_cells.size())});
    else if (m_cells.size() > m_rows.constLast().firstCell &&
             m_cells.constLast().column >= column) {
        // The same column again (or out of order): the later value replaces the earlier.
        if (m_cells.constLast().column == column) {
            // The last value sits at the end of m_text, so truncating to its start removes it:
            // with "a" in column 0 and "bc" in column 2, adding "x" in column 2 cuts "abc" to "a"
            // and then appends "x".
            m_text.truncate(m_cells.constLast().start);
            m_cells.removeLast();
        } else {
            // A column lower than the row's last one is dropped, and the earlier values are kept.
            return;
        }
    }
    m_cells.append({qint32(m_text.size()), column});
    m_text += value;
    // One past the highest column ever added; a later replacement does not lower it.
    m_columns = std::max(m_columns, column + 1);
}

void Sheet::addRow(int line, const QStringList &values) {
    for (qsizetype c = 0; c < values.size(); ++c)
        add(line, int(c), values.at(c));
}

Sheet &Sheet::operator<<(const QStringList &values) {
    const int line = m_nextLine > lastLine() ? m_nextLine : lastLine() + 1;
    addRow(line, values);
    m_nextLine = line + 1;
    return *this;
}

qsizetype Sheet::cellEnd(qsizetype c) const {
    // The last cell ends at the end of m_text.
    return c + 1 < m_cells.size() ? m_cells.at(c + 1).start : m_text.size();
}

QStringList Sheet::cells(qsizetype i) const {
    QStringList out;
    const qsizetype first = m_rows.at(i).firstCell;
    const qsizetype end = i + 1 < m_rows.size() ? m_rows.at(i + 1).firstCell : m_cells.size();
    for (qsizetype c = first; c < end; ++c) {
        const CellRef &ref = m_cells.at(c);
        // Skipped columns are filled with empty strings: values in columns 1 and 3 give ["", v1,
        // "", v3].
        while (out.size() < ref.column)
            out.append(QString());
        out.append(m_text.mid(ref.start, cellEnd(c) - ref.start));
    }
    return out;
}

QString Sheet::cell(qsizetype i, int column) const {
    const qsizetype first = m_rows.at(i).firstCell;
    const qsizetype end = i + 1 < m_rows.size() ? m_rows.at(i + 1).firstCell : m_cells.size();
    // A linear scan of the row's cells; an empty string comes back when the column holds no value.
    for (qsizetype c = first; c < end; ++c)
        if (m_cells.at(c).column == column)
            return m_text.mid(m_cells.at(c).start, cellEnd(c) - m_cells.at(c).start);
    return {};
}

qsizetype Sheet::rowAtOrAfter(int line) const {
    // A binary search, which relies on the lines of m_rows ascending.
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), line,
                                     [](const RowRef &r, int l) { return r.line < l; });
    return it - m_rows.begin();
}

QStringList Sheet::lineCells(int line) const {
    const qsizetype i = rowAtOrAfter(line);
    return i < m_rows.size() && m_rows.at(i).line == line ? cells(i) : QStringList();
}

bool Sheet::isBlank(qsizetype i) const {
    const qsizetype first = m_rows.at(i).firstCell;
    const qsizetype end = i + 1 < m_rows.size() ? m_rows.at(i + 1).firstCell : m_cells.size();
    for (qsizetype c = first; c < end; ++c)
        if (!QStringView(m_text)
                 .sliced(m_cells.at(c).start, cellEnd(c) - m_cells.at(c).start)
                 .trimmed()
                 .isEmpty())
            return false;
    return true;
}

namespace {
// 2^20 packs the line and column into one qint64 key, and the keys stay distinct while column <
// 1048576.
constexpr qint64 kColumnKey = 1 << 20;
}

void Sheet::markNoResult(int line, int column) {
    m_noResult.insert(line * kColumnKey + column);
}

bool Sheet::noResult(int line, int column) const {
    // When there are no marks, the hash lookup is skipped.
    return !m_noResult.isEmpty() && m_noResult.contains(line * kColumnKey + column);
}

bool Sheet::isEmpty() const {
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (!isBlank(i))
            return false;
    return true;
}

} // namespace Workbook
