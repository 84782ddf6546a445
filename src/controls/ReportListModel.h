// The rows of a report list and the table model over them: used by ReportList.cpp only.
#pragma once

#include "controls/ReportList.h"
#include "controls/TextOrder.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QStringEncoder>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------
// The rows. A list of a million customers must fill, clear and sort for little more than
// the cost of its texts, so nothing here is an object per cell:
// - the texts of a row lie side by side in big chunks of UTF-16, each cell as its length
//   (one unit; two from 32,768 characters on) followed by its characters;
// - a row is one small record: where its texts lie, its colour set, its image set and
//   its check mark;
// - colour and image sets are shared: all rows made in the same window colours use one
//   colour set, all rows with the same cell images one image set. A row that is given
//   colours or images of its own moves to the set that has them (made when needed).
//   Sets change only when a column comes or goes, and then all of them alike.
// Every operation here is the bare data change plus the model notifications; the rules
// (forgetting the sort, default colours) live in the view.

namespace ReportRows {

struct ColumnInfo {
    QString title;
    int width = 100;
    Qt::Alignment alignment = Qt::AlignLeft;
};

struct RowRef {
    quint64 text = 0;        // (chunk << 32) | offset of the row's texts in the store
    quint32 colours = 0;     // index of the row's colour set
    quint32 images : 31 = 0; // index of the row's image set (0: no images)
    quint32 check : 1 = 0;
};

// Chunks of UTF-16 that only grow at the end; a row whose texts change gets a new block
// (or rewrites its block in place when it is the last one, as while a row is filled).
class TextStore {
public:
    static constexpr size_t kChunkUnits = size_t(1) << 20;

    const char16_t *at(quint64 ref) const {
        return m_chunks[size_t(ref >> 32)].data.get() + quint32(ref);
    }
    quint64 append(const char16_t *units, size_t n) {
        if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < n) {
            Chunk c;
            c.capacity = std::max(kChunkUnits, n);
            c.data.reset(new char16_t[c.capacity]); // pages are touched only as they fill
            m_chunks.push_back(std::move(c));
        }
        Chunk &c = m_chunks.back();
        const quint64 ref = (quint64(m_chunks.size() - 1) << 32) | quint64(c.used);
        if (n)
            std::memcpy(c.data.get() + c.used, units, n * sizeof(char16_t));
        c.used += n;
        m_used += n;
        return ref;
    }
    // True when the n units at ref are the last ones written.
    bool isLast(quint64 ref, size_t n) const {
        return !m_chunks.empty() && size_t(ref >> 32) == m_chunks.size() - 1 &&
               size_t(quint32(ref)) + n == m_chunks.back().used;
    }
    // Forgets everything from ref on (ref must lie in the last chunk).
    void truncate(quint64 ref) {
        m_used -= m_chunks.back().used - quint32(ref);
        m_chunks.back().used = quint32(ref);
    }
    void addGarbage(size_t n) { m_garbage += n; }
    // More than half of what is stored belongs to no row any more.
    bool wasteful() const { return m_garbage > kChunkUnits && m_garbage * 2 > m_used; }
    void clear() {
        m_chunks.clear();
        m_used = m_garbage = 0;
    }

private:
    struct Chunk {
        std::unique_ptr<char16_t[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::vector<Chunk> m_chunks;
    size_t m_used = 0;
    size_t m_garbage = 0;
};

inline void putCell(std::vector<char16_t> &out, QStringView text) {
    const size_t n = size_t(text.size());
    if (n < 0x8000) {
        out.push_back(char16_t(n));
    } else {
        out.push_back(char16_t(0x8000 | (n >> 16)));
        out.push_back(char16_t(n & 0xFFFF));
    }
    out.insert(out.end(), text.utf16(), text.utf16() + n);
}

// The cell that starts at p: its characters, and where the next cell starts.
inline QStringView takeCell(const char16_t *&p) {
    size_t n = *p++;
    if (n & 0x8000)
        n = ((n & 0x7FFF) << 16) | *p++;
    const QStringView cell(p, qsizetype(n));
    p += n;
    return cell;
}

} // namespace ReportRows

using namespace ReportRows;

class CReportListModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    std::vector<ColumnInfo> columns;
    std::vector<RowRef> rows;
    TextStore store;
    std::deque<ListRowData> colourSets;
    std::vector<std::vector<int>> imageSets{{}}; // set 0: no image in any cell
    const CImageList *images = nullptr;
    bool checkBoxes = false;
    // Rows added by AppendRow are told to the view in one go, when control returns to
    // the event loop (or before anything that needs them as model rows): a fill of a
    // million rows is a few insertions for the view, not a million.
    int announced = 0;
    // Counts every change of rows, texts and columns (a sort in the background is thrown
    // away when the rows changed under it).
    quint64 generation = 0;

    // ---- texts ----

    QStringView text(int row, int column) const {
        const char16_t *p = store.at(rows[size_t(row)].text);
        for (int c = 0; c < column; ++c)
            takeCell(p);
        return takeCell(p);
    }
    // The texts of one row, in order.
    void rowTexts(const RowRef &r, std::vector<QStringView> &out) const {
        out.clear();
        const char16_t *p = store.at(r.text);
        for (size_t c = 0; c < columns.size(); ++c)
            out.push_back(takeCell(p));
    }
    size_t blockLength(const RowRef &r) const {
        const char16_t *start = store.at(r.text), *p = start;
        for (size_t c = 0; c < columns.size(); ++c)
            takeCell(p);
        return size_t(p - start);
    }
    quint64 storeCells(std::span<const QStringView> cells) {
        scratch.clear();
        for (size_t c = 0; c < columns.size(); ++c)
            putCell(scratch, c < cells.size() ? cells[c] : QStringView());
        return store.append(scratch.data(), scratch.size());
    }
    void setText(int row, int column, QStringView value) {
        RowRef &r = rows[size_t(row)];
        rowTexts(r, cellViews);
        const size_t oldLength = blockLength(r);
        cellViews[size_t(column)] = value;
        scratch.clear();
        for (const QStringView &cell : cellViews)
            putCell(scratch, cell);
        if (store.isLast(r.text, oldLength))
            store.truncate(r.text); // the scratch copy is made: the old block may go
        else
            store.addGarbage(oldLength);
        r.text = store.append(scratch.data(), scratch.size());
        ++generation;
        if (store.wasteful())
            rewriteTexts([](std::vector<QStringView> &) {});
    }
    // Writes every row's texts anew into a fresh store, each row's cells first passed
    // through change (a column inserted or removed, or nothing to drop the garbage).
    template <typename Change> void rewriteTexts(const Change &change) {
        TextStore fresh;
        std::vector<char16_t> buffer;
        for (RowRef &r : rows) {
            rowTexts(r, cellViews);
            change(cellViews);
            buffer.clear();
            for (const QStringView &cell : cellViews)
                putCell(buffer, cell);
            r.text = fresh.append(buffer.data(), buffer.size());
        }
        std::swap(store, fresh);
        ++generation;
    }

    // ---- colour and image sets ----

    quint32 coloursFor(std::vector<COLORREF> text, std::vector<COLORREF> back) {
        std::vector<COLORREF> key = text;
        key.insert(key.end(), back.begin(), back.end());
        const auto it = colourIndex.find(key);
        if (it != colourIndex.end())
            return it->second;
        ListRowData d;
        d.cellTextColors = std::move(text);
        d.cellBackColors = std::move(back);
        colourSets.push_back(std::move(d));
        const quint32 index = quint32(colourSets.size() - 1);
        colourIndex.emplace(std::move(key), index);
        return index;
    }
    // The colour set of a new row: every cell in the given colours.
    quint32 defaultColours(COLORREF text, COLORREF back) {
        if (!defaultSet || defaultText != text || defaultBack != back) {
            defaultSet = coloursFor(std::vector<COLORREF>(columns.size(), text),
                                    std::vector<COLORREF>(columns.size(), back));
            defaultText = text;
            defaultBack = back;
        }
        return *defaultSet;
    }
    quint32 withColours(quint32 set, int column, COLORREF text, COLORREF back) {
        const auto key = std::make_tuple(set, column, text, back);
        const auto it = colourSteps.find(key);
        if (it != colourSteps.end())
            return it->second;
        std::vector<COLORREF> t = colourSets[set].cellTextColors;
        std::vector<COLORREF> b = colourSets[set].cellBackColors;
        t[size_t(column)] = text;
        b[size_t(column)] = back;
        const quint32 to = coloursFor(std::move(t), std::move(b));
        colourSteps.emplace(key, to);
        return to;
    }
    quint32 imagesFor(std::vector<int> cells) {
        if (std::all_of(cells.begin(), cells.end(), [](int i) { return i < 0; }))
            return 0;
        const auto it = imageIndex.find(cells);
        if (it != imageIndex.end())
            return it->second;
        imageSets.push_back(cells);
        const quint32 index = quint32(imageSets.size() - 1);
        imageIndex.emplace(std::move(cells), index);
        return index;
    }
    quint32 withImage(quint32 set, int column, int image) {
        const auto key = std::make_tuple(set, column, image);
        const auto it = imageSteps.find(key);
        if (it != imageSteps.end())
            return it->second;
        std::vector<int> cells = imageSets[set];
        if (cells.empty())
            cells.assign(columns.size(), -1);
        cells[size_t(column)] = image;
        const quint32 to = imagesFor(std::move(cells));
        imageSteps.emplace(key, to);
        return to;
    }
    int image(const RowRef &r, int column) const {
        const std::vector<int> &cells = imageSets[r.images];
        return cells.empty() ? -1 : cells[size_t(column)];
    }
    // After the sets themselves changed (a column came or went): the look-ups start anew.
    void reindexSets() {
        colourIndex.clear();
        colourSteps.clear();
        imageIndex.clear();
        imageSteps.clear();
        defaultSet.reset();
        for (size_t i = 0; i < colourSets.size(); ++i) {
            std::vector<COLORREF> key = colourSets[i].cellTextColors;
            key.insert(key.end(), colourSets[i].cellBackColors.begin(),
                       colourSets[i].cellBackColors.end());
            colourIndex.emplace(std::move(key), quint32(i));
        }
        for (size_t i = 1; i < imageSets.size(); ++i)
            imageIndex.emplace(imageSets[i], quint32(i));
    }

    // ---- the model ----

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : announced;
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(columns.size());
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid())
            return {};
        const RowRef &r = rows[size_t(index.row())];
        const int c = index.column();
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return text(index.row(), c).toString();
        case Qt::DecorationRole:
            if (images) {
                const int i = image(r, c);
                if (i >= 0) {
                    const QIcon icon = images->GetIcon(i);
                    if (!icon.isNull())
                        return icon;
                }
            }
            return {};
        case Qt::ForegroundRole:
            return ColorFromRef(colourSets[r.colours].cellTextColors[size_t(c)]);
        case Qt::BackgroundRole:
            return ColorFromRef(colourSets[r.colours].cellBackColors[size_t(c)]);
        case Qt::TextAlignmentRole:
            return int(columns[size_t(c)].alignment | Qt::AlignVCenter);
        case Qt::CheckStateRole:
            if (checkBoxes && c == 0)
                return r.check ? Qt::Checked : Qt::Unchecked;
            return {};
        default:
            return {};
        }
    }

    bool setData(const QModelIndex &index, const QVariant &value, int role) override {
        // Only the check box is changed through the view (a click on it).
        if (!index.isValid() || role != Qt::CheckStateRole || !checkBoxes || index.column() != 0)
            return false;
        rows[size_t(index.row())].check = value.toInt() == Qt::Checked ? 1 : 0;
        emit dataChanged(index, index, {Qt::CheckStateRole});
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
        if (checkBoxes && index.column() == 0)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= int(columns.size()))
            return {};
        if (role == Qt::DisplayRole)
            return columns[size_t(section)].title;
        if (role == Qt::TextAlignmentRole)
            return int(columns[size_t(section)].alignment | Qt::AlignVCenter);
        return {};
    }

    // ---- row changes ----

    // Tells the view about the rows appended since it last heard.
    void announce() {
        const int count = int(rows.size());
        if (announced >= count)
            return;
        beginInsertRows(QModelIndex(), announced, count - 1);
        announced = count;
        endInsertRows();
        sinceAnnounce.start();
    }

    void appendRow(const RowRef &r) {
        rows.push_back(r);
        ++generation;
        scheduleFlush();
    }

    void insertRowRecord(int row, const RowRef &r) {
        announce();
        beginInsertRows(QModelIndex(), row, row);
        rows.insert(rows.begin() + row, r);
        announced = int(rows.size());
        endInsertRows();
        ++generation;
    }

    void removeRowRecord(int row) {
        announce();
        store.addGarbage(blockLength(rows[size_t(row)]));
        beginRemoveRows(QModelIndex(), row, row);
        rows.erase(rows.begin() + row);
        announced = int(rows.size());
        endRemoveRows();
        ++generation;
    }

    // Drops every row with everything that only rows used: a handful of frees.
    void clearRows() {
        beginResetModel();
        std::vector<RowRef>().swap(rows);
        announced = 0;
        store.clear();
        colourSets.clear();
        imageSets.assign(1, {});
        reindexSets();
        dirtyTop = dirtyBottom = dirtyLeft = dirtyRight = -1;
        ++generation;
        endResetModel();
    }

    void insertColumn(int pos, ColumnInfo &&info, COLORREF text, COLORREF back) {
        announce();
        beginInsertColumns(QModelIndex(), pos, pos);
        rewriteTexts([pos](std::vector<QStringView> &cells) {
            cells.insert(cells.begin() + pos, QStringView());
        });
        columns.insert(columns.begin() + pos, std::move(info));
        for (ListRowData &d : colourSets) {
            d.cellTextColors.insert(d.cellTextColors.begin() + pos, text);
            d.cellBackColors.insert(d.cellBackColors.begin() + pos, back);
        }
        for (std::vector<int> &cells : imageSets) {
            if (!cells.empty())
                cells.insert(cells.begin() + pos, -1);
        }
        reindexSets();
        endInsertColumns();
    }

    void removeColumn(int pos) {
        announce();
        beginRemoveColumns(QModelIndex(), pos, pos);
        rewriteTexts([pos](std::vector<QStringView> &cells) { cells.erase(cells.begin() + pos); });
        columns.erase(columns.begin() + pos);
        for (ListRowData &d : colourSets) {
            d.cellTextColors.erase(d.cellTextColors.begin() + pos);
            d.cellBackColors.erase(d.cellBackColors.begin() + pos);
        }
        for (std::vector<int> &cells : imageSets) {
            if (!cells.empty())
                cells.erase(cells.begin() + pos);
        }
        reindexSets();
        endRemoveColumns();
    }

    // Cell changes are gathered into one rectangle and announced once, when control
    // returns to the event loop: a refill of many cells costs one repaint, not one each.
    void cellChanged(int row, int column) {
        if (dirtyTop < 0) {
            dirtyTop = dirtyBottom = row;
            dirtyLeft = dirtyRight = column;
            scheduleFlush();
            return;
        }
        dirtyTop = std::min(dirtyTop, row);
        dirtyBottom = std::max(dirtyBottom, row);
        dirtyLeft = std::min(dirtyLeft, column);
        dirtyRight = std::max(dirtyRight, column);
    }

    void scheduleFlush() {
        if (flushQueued)
            return;
        flushQueued = true;
        // While a long list keeps growing, the view hears of new rows five times a second
        // (each time it goes over all rows it knows); anything else at the next turn.
        int delay = 0;
        if (announced > 0 && int(rows.size()) > announced && sinceAnnounce.isValid())
            delay = int(std::max<qint64>(0, 200 - sinceAnnounce.elapsed()));
        QTimer::singleShot(delay, this, [this] {
            flushQueued = false;
            flushChanges();
        });
    }

    void flushChanges() {
        announce();
        if (dirtyTop < 0)
            return;
        const int lastRow = std::min(dirtyBottom, announced - 1);
        const int lastColumn = std::min(dirtyRight, int(columns.size()) - 1);
        const int top = dirtyTop, left = dirtyLeft;
        dirtyTop = dirtyBottom = dirtyLeft = dirtyRight = -1;
        if (top <= lastRow && left <= lastColumn)
            emit dataChanged(index(top, left), index(lastRow, lastColumn));
    }

    int dirtyTop = -1, dirtyBottom = -1, dirtyLeft = -1, dirtyRight = -1;
    bool flushQueued = false;
    QElapsedTimer sinceAnnounce;

    // Puts the rows into the order given by order (order[k] = old index of the row that
    // goes to position k), keeping persistent indexes (the focus row among them) on
    // their rows.
    void permute(const std::vector<int> &order) {
        announce();
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const size_t n = rows.size();
        std::vector<RowRef> sorted(n);
        std::vector<int> newPos(n);
        for (size_t k = 0; k < n; ++k) {
            sorted[k] = rows[size_t(order[k])];
            newPos[size_t(order[k])] = int(k);
        }
        rows.swap(sorted);
        ++generation;
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &i : from)
            to.append(index(newPos[size_t(i.row())], i.column()));
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    void allChanged() {
        announce();
        if (!rows.empty() && !columns.empty())
            emit dataChanged(index(0, 0), index(int(rows.size()) - 1, int(columns.size()) - 1));
    }

    void setCheckBoxes(bool on) {
        checkBoxes = on;
        allChanged();
    }

    std::vector<char16_t> scratch;
    std::vector<QStringView> cellViews;
    std::map<std::vector<COLORREF>, quint32> colourIndex;
    std::map<std::tuple<quint32, int, COLORREF, COLORREF>, quint32> colourSteps;
    std::map<std::vector<int>, quint32> imageIndex;
    std::map<std::tuple<quint32, int, int>, quint32> imageSteps;
    std::optional<quint32> defaultSet;
    COLORREF defaultText = 0, defaultBack = 0;
};
