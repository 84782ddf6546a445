#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

// The cells of one worksheet or CSV file that hold a value, by the numbers of their rows
// and columns as the file gives them. It costs memory for the cells it holds, not for
// their row and column numbers: a sheet with one cell in its last row is one cell.
namespace Workbook {

class Sheet {
public:
    QString name;
    bool hidden = false;

    // Adds a value: rows in ascending order, within a row columns in ascending order (a
    // column given again replaces the value). Empty values are not kept.
    void add(int line, int column, QStringView value);
    // Adds a row of values from column 0 on.
    void addRow(int line, const QStringList &values);
    // Appends a row after the last one (line = last line + 1).
    Sheet &operator<<(const QStringList &values);

    // The rows that hold a value, in order: row i has the file's line(i) (1-based).
    qsizetype rowCount() const { return m_rows.size(); }
    int line(qsizetype i) const { return m_rows.at(i).line; }
    // Row i's values from column 0 up to its last value (empty where a column has none).
    QStringList cells(qsizetype i) const;
    QString cell(qsizetype i, int column) const;
    // The first row whose line is line or later (rowCount() when there is none).
    qsizetype rowAtOrAfter(int line) const;
    // The values of the given line (an empty list where it holds none).
    QStringList lineCells(int line) const;

    int lastLine() const { return m_rows.isEmpty() ? 0 : m_rows.constLast().line; }
    int columnCount() const { return m_columns; }
    qint64 cellCount() const { return m_cells.size(); }
    // True when no value holds anything but blanks.
    bool isEmpty() const;
    // Row i holds nothing but blanks.
    bool isBlank(qsizetype i) const;

    // A formula stored without its result: the cell's value is not known.
    void markNoResult(int line, int column);
    bool noResult(int line, int column) const;
    bool hasNoResults() const { return !m_noResult.isEmpty(); }
    // Takes over other's marks (when a sheet is built anew from other).
    void takeNoResults(Sheet &other) { m_noResult = std::move(other.m_noResult); }

private:
    struct RowRef {
        qint32 line;
        qint32 firstCell;
    };
    struct CellRef {
        qint32 start; // in m_text; the value ends where the next one starts
        qint32 column;
    };
    qsizetype cellEnd(qsizetype c) const;
    QList<RowRef> m_rows;
    QList<CellRef> m_cells;
    QString m_text;
    int m_columns = 0;
    QSet<qint64> m_noResult; // line * kColumnKey + column
    int m_nextLine = 1;      // where operator<< puts its row
};

} // namespace Workbook
