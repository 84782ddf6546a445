#include "controls/ReportList.h"

#include "controls/TextOrder.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QStringEncoder>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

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

namespace {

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

void putCell(std::vector<char16_t> &out, QStringView text) {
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
QStringView takeCell(const char16_t *&p) {
    size_t n = *p++;
    if (n & 0x8000)
        n = ((n & 0x7FFF) << 16) | *p++;
    const QStringView cell(p, qsizetype(n));
    p += n;
    return cell;
}

} // namespace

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

// ---------------------------------------------------------------------------------------

namespace {

// Cells draw no focus frame of their own (the whole row is the unit of the list), and
// keep a little room between their text and the cell's edges.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The cell's own background (or the selection) across the whole cell ...
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        QStyleOptionViewItem back = opt;
        back.text.clear();
        back.icon = QIcon();
        back.features &= ~(QStyleOptionViewItem::HasCheckIndicator |
                           QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay);
        style->drawControl(QStyle::CE_ItemViewItem, &back, painter, widget);
        // ... then the contents, inset from the edges.
        opt.rect.adjust(kPadding, 0, -kPadding, 0);
        opt.backgroundBrush = Qt::NoBrush;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(2 * kPadding, 0);
    }

protected:
    static constexpr int kPadding = 3;

    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------

CReportList::CReportList(QWidget *parent)
    : QTableView(parent), m_model(new CReportListModel(this)) {
    m_model->images = &m_images;
    setModel(m_model);
    setItemDelegate(new RowDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setTabKeyNavigation(false);
    setCornerButtonEnabled(false);
    setSortingEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setContextMenuPolicy(Qt::DefaultContextMenu);

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);

    QHeaderView *h = horizontalHeader();
    h->setSectionsClickable(true);
    h->setHighlightSections(false);
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    h->setSortIndicatorShown(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->setMinimumSectionSize(0);
    h->setSectionResizeMode(QHeaderView::Interactive);
    connect(h, &QHeaderView::sectionClicked, this, &CReportList::onHeaderClicked);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_quietSelection)
            emit rowSelectionChanged();
    });

    viewport()->installEventFilter(this);
    applyPalette();
    updateRowHeight();
}

CReportList::~CReportList() {
    // The rows and their records go with the model, a child of this widget.
    cancelBackgroundSort();
}

// ---- columns ----

int CReportList::FitColumnsToFont() {
    const double scale = std::clamp(fontMetrics().horizontalAdvance(u'0') / 6.0, 1.0, 2.0);
    int total = 0;
    for (int c = 0; c < GetColumnCount(); ++c) {
        const int w = GetColumnWidth(c);
        if (w > 0) {
            setColumnWidth(c, int(w * scale));
            total += int(w * scale);
        }
    }
    return total;
}

bool CReportList::SetColumns(const QString &columnSpec) {
    DeleteAllRows();
    DeleteAllColumns();
    bool made = false;
    const QStringList entries = columnSpec.split(u';', Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QStringList fields = entry.split(u',', Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        int width = 100;
        Qt::Alignment alignment = Qt::AlignLeft;
        if (fields.size() >= 2)
            width = AtoI(fields[1]);
        if (fields.size() >= 3) {
            const int a = AtoI(fields[2]);
            alignment = a == 1 ? Qt::AlignHCenter : (a == 2 ? Qt::AlignRight : Qt::AlignLeft);
        }
        if (AddColumn(GetColumnCount(), fields[0], alignment, width) >= 0)
            made = true;
    }
    return made;
}

int CReportList::AtoI(const QString &text) {
    // atoi: leading blanks, a sign, then digits up to the first other character.
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    qint64 v = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        v = v * 10 + (text[i].unicode() - u'0');
        if (v > 0x7FFFFFFF)
            v = 0x80000000LL; // clamp; the exact overflow value does not matter here
    }
    v = negative ? -v : v;
    return int(std::clamp<qint64>(v, INT_MIN, INT_MAX));
}

int CReportList::AddColumn(int position, const QString &title, Qt::Alignment alignment, int width) {
    const int count = GetColumnCount();
    position = std::clamp(position, 0, count);
    ColumnInfo info;
    info.title = title;
    info.width = std::max(0, width);
    if (alignment & Qt::AlignHCenter)
        info.alignment = Qt::AlignHCenter;
    else if (alignment & Qt::AlignRight)
        info.alignment = Qt::AlignRight;
    else
        info.alignment = Qt::AlignLeft;
    const COLORREF text = RefFromColor(palette().color(QPalette::Active, QPalette::Text));
    const COLORREF back = RefFromColor(palette().color(QPalette::Active, QPalette::Base));
    m_model->insertColumn(position, std::move(info), text, back);
    m_lastAppendImages.clear();
    if (m_nSortColumn >= position)
        ++m_nSortColumn;
    if (width <= 0) {
        setColumnHidden(position, true);
    } else {
        setColumnHidden(position, false);
        horizontalHeader()->resizeSection(position, width);
    }
    updateSortIndicator();
    return position;
}

bool CReportList::RemoveColumn(int column) {
    if (column < 0 || column >= GetColumnCount())
        return false;
    m_model->removeColumn(column);
    m_lastAppendImages.clear();
    if (m_nSortColumn == column)
        forgetSort();
    else if (m_nSortColumn > column)
        --m_nSortColumn;
    updateSortIndicator();
    return true;
}

bool CReportList::DeleteAllColumns() {
    while (GetColumnCount() > 0)
        RemoveColumn(0);
    return true;
}

int CReportList::GetColumnCount() const {
    return int(m_model->columns.size());
}

QString CReportList::GetColumnTitle(int column) const {
    if (column < 0 || column >= GetColumnCount() || horizontalHeader()->isHidden())
        return QString();
    QString title = m_model->columns[size_t(column)].title;
    // At most 255 bytes in the list's code page, cut at a whole character.
    QStringEncoder encoder("GBK");
    if (encoder.isValid()) {
        while (!title.isEmpty() && QByteArray(encoder.encode(title)).size() > 255) {
            title.chop(1);
            if (!title.isEmpty() && title.back().isHighSurrogate())
                title.chop(1);
            encoder.resetState();
        }
    }
    return title;
}

int CReportList::GetColumnWidth(int column) const {
    if (column < 0 || column >= GetColumnCount())
        return -1;
    return isColumnHidden(column) ? 0 : columnWidth(column);
}

Qt::Alignment CReportList::GetColumnAlignment(int column) const {
    if (column < 0 || column >= GetColumnCount())
        return Qt::AlignLeft;
    return m_model->columns[size_t(column)].alignment;
}

// ---- rows and cells ----

int CReportList::InsertRow(int row, const QString &text) {
    forgetSort();
    const int count = GetItemCount();
    if (row < 0 || GetColumnCount() == 0)
        return -1;
    row = std::min(row, count);
    RowRef r;
    const QStringView first(text);
    r.text = m_model->storeCells(std::span<const QStringView>(&first, 1));
    r.colours = newRowColours();
    m_model->insertRowRecord(row, r);
    return row;
}

int CReportList::AppendRow(std::span<const QStringView> texts, std::span<const int> images) {
    forgetSort();
    if (GetColumnCount() == 0)
        return -1;
    RowRef r;
    r.text = m_model->storeCells(texts);
    r.colours = newRowColours();
    if (!images.empty()) {
        // Rows of one list mostly show the same images: the last set is tried first.
        if (!std::equal(images.begin(), images.end(), m_lastAppendImages.begin(),
                        m_lastAppendImages.end())) {
            m_lastAppendImages.assign(images.begin(), images.end());
            std::vector<int> cells(size_t(GetColumnCount()), -1);
            for (size_t c = 0; c < images.size() && c < cells.size(); ++c)
                cells[c] = std::max(-1, images[c]);
            m_lastAppendSet = m_model->imagesFor(std::move(cells));
        }
        r.images = m_lastAppendSet;
    }
    m_model->appendRow(r);
    return GetItemCount() - 1;
}

quint32 CReportList::newRowColours() {
    return m_model->defaultColours(RefFromColor(palette().color(QPalette::Active, QPalette::Text)),
                                   RefFromColor(palette().color(QPalette::Active, QPalette::Base)));
}

bool CReportList::DeleteRow(int row) {
    if (!IsValidRow(row))
        return false;
    m_model->removeRowRecord(row);
    return true;
}

int CReportList::DeleteAllRows() {
    const int count = GetItemCount();
    m_pendingSort.reset();
    cancelBackgroundSort();
    m_lastAppendImages.clear();
    setUpdatesEnabled(false);
    m_model->clearRows();
    setUpdatesEnabled(true);
    return count;
}

int CReportList::GetItemCount() const {
    return int(m_model->rows.size());
}

bool CReportList::IsValidRow(int row) const {
    return row >= 0 && row < GetItemCount();
}

bool CReportList::SetCellText(int row, int column, const QString &text) {
    forgetSort();
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    m_model->setText(row, column, text);
    m_model->cellChanged(row, column);
    return true;
}

QString CReportList::GetItemText(int row, int column) const {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return QString();
    return m_model->text(row, column).toString();
}

bool CReportList::SetCellImage(int row, int column, int image) {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    RowRef &r = m_model->rows[size_t(row)];
    r.images = m_model->withImage(r.images, column, image < 0 ? -1 : image);
    m_model->cellChanged(row, column);
    return true;
}

int CReportList::GetCellImage(int row, int column) const {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return -1;
    return m_model->image(m_model->rows[size_t(row)], column);
}

CImageList CReportList::SetSmallImageList(const CImageList &images) {
    CImageList previous = m_images;
    m_images = images;
    if (m_images.GetIconSize().isValid())
        setIconSize(m_images.GetIconSize());
    updateRowHeight();
    m_model->allChanged();
    return previous;
}

const CImageList &CReportList::GetSmallImageList() const {
    return m_images;
}

const ListRowData *CReportList::GetRowData(int row) const {
    return IsValidRow(row) ? &m_model->colourSets[m_model->rows[size_t(row)].colours] : nullptr;
}

bool CReportList::SetCellColors(int row, int column, COLORREF text, COLORREF back) {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    RowRef &r = m_model->rows[size_t(row)];
    r.colours = m_model->withColours(r.colours, column, text, back);
    m_model->cellChanged(row, column);
    return true;
}

// ---- row states and selection ----

std::vector<char> CReportList::selectedFlags() const {
    std::vector<char> flags(static_cast<size_t>(GetItemCount()), 0);
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        for (int row = r.top(); row <= r.bottom(); ++row)
            flags[size_t(row)] = 1;
    }
    return flags;
}

bool CReportList::isRowSelected(int row) const {
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        if (row >= r.top() && row <= r.bottom())
            return true;
    }
    return false;
}

static bool matches(RowStates rowStates, RowStates wanted) {
    if (wanted == 0)
        return false;
    if (wanted & rowAny)
        return true;
    return (rowStates & wanted) == wanted;
}

int CReportList::CountRows(RowStates states) const {
    if (states == 0)
        return 0;
    if (states & rowAny)
        return GetItemCount();
    const std::vector<char> selected = selectedFlags();
    const int focus = GetFocusedRow();
    int n = 0;
    for (int row = 0; row < GetItemCount(); ++row) {
        RowStates s = selected[size_t(row)] ? rowSelected : rowUnselected;
        s |= m_model->rows[size_t(row)].check ? rowChecked : rowUnchecked;
        s |= row == focus ? rowFocused : rowUnfocused;
        if (matches(s, states))
            ++n;
    }
    return n;
}

RowStates CReportList::GetRowStates(int row) const {
    if (!IsValidRow(row))
        return 0;
    RowStates s = isRowSelected(row) ? rowSelected : rowUnselected;
    s |= m_model->rows[size_t(row)].check ? rowChecked : rowUnchecked;
    s |= row == GetFocusedRow() ? rowFocused : rowUnfocused;
    return s;
}

bool CReportList::SetRowStates(int row, RowStates states) {
    m_model->announce();
    if (states == 0)
        return false;
    if (!IsValidRow(row) || GetColumnCount() == 0)
        return false;
    bool ok = true;
    QItemSelectionModel *sm = selectionModel();
    const QModelIndex index = m_model->index(row, 0);
    if (states & rowSelected)
        sm->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (states & rowUnselected)
        sm->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    if (states & (rowChecked | rowUnchecked)) {
        RowRef &r = m_model->rows[size_t(row)];
        if (states & rowChecked)
            r.check = 1;
        if (states & rowUnchecked)
            r.check = 0;
        m_model->cellChanged(row, 0);
    }
    if (states & rowFocused) {
        const int column = std::max(0, sm->currentIndex().column());
        sm->setCurrentIndex(m_model->index(row, column), QItemSelectionModel::NoUpdate);
        ok = ok && GetFocusedRow() == row;
    }
    if ((states & rowUnfocused) && GetFocusedRow() == row)
        sm->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    if (states & rowSelected)
        ok = ok && isRowSelected(row);
    if ((states & rowUnselected) && !(states & rowSelected))
        ok = ok && !isRowSelected(row);
    return ok;
}

int CReportList::GetFirstSelectedRow() const {
    return GetNextSelectedRow(-1);
}

int CReportList::GetNextSelectedRow(int after) const {
    int best = -1;
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        const int candidate = std::max(r.top(), after + 1);
        if (candidate <= r.bottom() && (best < 0 || candidate < best))
            best = candidate;
    }
    return best;
}

QList<int> CReportList::GetSelectedRows() const {
    const std::vector<char> flags = selectedFlags();
    QList<int> rows;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i])
            rows.append(int(i));
    }
    return rows;
}

bool CReportList::SelectRow(int row, bool clearOthers) {
    m_model->announce();
    if (!IsValidRow(row) || GetColumnCount() == 0)
        return false;
    QItemSelectionModel::SelectionFlags f = QItemSelectionModel::Rows;
    f |= clearOthers ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select;
    const int column = std::max(0, selectionModel()->currentIndex().column());
    selectionModel()->setCurrentIndex(m_model->index(row, column), f);
    EnsureVisible(row);
    return true;
}

void CReportList::ClearSelection() {
    selectionModel()->clearSelection();
}

int CReportList::GetFocusedRow() const {
    const QModelIndex current = selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
}

bool CReportList::EnsureVisible(int row) {
    m_model->announce();
    if (!IsValidRow(row) || GetColumnCount() == 0)
        return false;
    int column = 0;
    while (column < GetColumnCount() - 1 && isColumnHidden(column))
        ++column;
    scrollTo(m_model->index(row, column), QAbstractItemView::EnsureVisible);
    return true;
}

CReportList::Place CReportList::GetPlace(int keyColumn) const {
    Place p;
    p.keyColumn = keyColumn;
    for (int row : GetSelectedRows())
        p.selected << GetItemText(row, keyColumn);
    p.focused = GetItemText(GetFocusedRow(), keyColumn);
    p.scroll = verticalScrollBar()->value();
    p.hscroll = horizontalScrollBar()->value();
    return p;
}

void CReportList::RestorePlace(const Place &place, bool keepScroll) {
    m_model->announce();
    if (place.keyColumn < 0 || GetColumnCount() == 0)
        return;
    if (place.selected.isEmpty() && place.focused.isEmpty()) {
        // Nothing to find again: only the scroll position.
        selectionModel()->clearSelection();
        updateGeometries();
        if (keepScroll) {
            verticalScrollBar()->setValue(place.scroll);
            horizontalScrollBar()->setValue(place.hscroll);
        }
        return;
    }
    // One pass over the rows: a refill of a big list must not become a search per key.
    const QSet<QString> selected(place.selected.cbegin(), place.selected.cend());
    QItemSelection selection;
    int focusRow = -1;
    const int column = std::max(0, selectionModel()->currentIndex().column());
    const int lastColumn = GetColumnCount() - 1;
    int runStart = -1; // selected rows next to each other make one range
    for (int row = 0; row <= GetItemCount(); ++row) {
        const QString key = row < GetItemCount() ? GetItemText(row, place.keyColumn) : QString();
        const bool isSelected = row < GetItemCount() && selected.contains(key);
        if (isSelected && runStart < 0)
            runStart = row;
        if (!isSelected && runStart >= 0) {
            selection.select(m_model->index(runStart, 0), m_model->index(row - 1, lastColumn));
            runStart = -1;
        }
        if (focusRow < 0 && !place.focused.isEmpty() && key == place.focused)
            focusRow = row;
    }
    if (focusRow >= 0)
        selectionModel()->setCurrentIndex(m_model->index(focusRow, column),
                                          QItemSelectionModel::NoUpdate);
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The scroll bars learn the new row count here, not at the next layout.
    updateGeometries();
    if (keepScroll) {
        verticalScrollBar()->setValue(place.scroll);
        horizontalScrollBar()->setValue(place.hscroll);
    } else if (focusRow >= 0) {
        EnsureVisible(focusRow);
    }
}

void CReportList::SetCheckBoxes(bool on) {
    if (m_checkBoxes == on)
        return;
    m_checkBoxes = on;
    m_model->setCheckBoxes(on);
}

// ---- sorting ----

void CReportList::SortByColumn(int column, bool ascending) {
    if (column < 0 || column >= GetColumnCount())
        return;
    if (!m_headerSorting || horizontalHeader()->isHidden())
        return;
    cancelBackgroundSort();
    m_pendingSort.reset();
    m_nSortColumn = column;
    m_bSortAscending = ascending;
    updateSortIndicator();

    const int n = GetItemCount();
    if (n >= 2) {
        std::vector<QStringView> texts(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r)
            texts[size_t(r)] = m_model->text(r, column);
        applyOrder(TextOrder::sortOrder(texts, ascending));
    }
    emit sorted(column, ascending);
}

void CReportList::applyOrder(const std::vector<int> &order) {
    m_model->announce();
    const int n = GetItemCount();
    // Rows move as a whole (texts, images, colours, check mark); the selection is
    // lifted off and put back at the new places, the focus row moves with its
    // persistent index.
    const std::vector<char> selected = selectedFlags();
    const bool anySelected = std::find(selected.begin(), selected.end(), 1) != selected.end();
    m_quietSelection = true;
    if (anySelected)
        selectionModel()->clearSelection();
    m_model->permute(order);
    if (anySelected) {
        QItemSelection sel;
        const int lastColumn = GetColumnCount() - 1;
        int k = 0;
        while (k < n) {
            if (!selected[size_t(order[size_t(k)])]) {
                ++k;
                continue;
            }
            const int first = k;
            while (k < n && selected[size_t(order[size_t(k)])])
                ++k;
            sel.append(
                QItemSelectionRange(m_model->index(first, 0), m_model->index(k - 1, lastColumn)));
        }
        selectionModel()->select(sel, QItemSelectionModel::Select);
    }
    m_quietSelection = false;
    if (anySelected)
        emit rowSelectionChanged();
    viewport()->update();
}

// A sort of many rows runs on a thread of its own over a copy of the column's texts, so
// the window keeps answering; its order is applied when it is done, unless the rows have
// changed in the meantime (then it is thrown away).
struct CReportList::SortJob {
    quint64 id = 0;
    int column = 0;
    bool ascending = true;
    quint64 generation = 0;
    std::atomic<bool> cancel{false};
    std::thread thread;
};

void CReportList::startBackgroundSort(int column, bool ascending) {
    cancelBackgroundSort();
    const int n = GetItemCount();
    auto buffer = std::make_shared<std::vector<char16_t>>();
    auto starts = std::make_shared<std::vector<size_t>>();
    starts->reserve(size_t(n) + 1);
    for (int r = 0; r < n; ++r) {
        const QStringView t = m_model->text(r, column);
        starts->push_back(buffer->size());
        buffer->insert(buffer->end(), t.utf16(), t.utf16() + t.size());
    }
    starts->push_back(buffer->size());

    m_sortJob = std::make_unique<SortJob>();
    SortJob *job = m_sortJob.get();
    job->id = ++m_sortJobs;
    job->column = column;
    job->ascending = ascending;
    job->generation = m_model->generation;
    viewport()->setCursor(Qt::BusyCursor);
    const quint64 id = job->id;
    job->thread = std::thread([this, job, id, buffer, starts, ascending] {
        std::vector<QStringView> texts;
        texts.reserve(starts->size() - 1);
        for (size_t r = 0; r + 1 < starts->size(); ++r)
            texts.emplace_back(buffer->data() + (*starts)[r],
                               qsizetype((*starts)[r + 1] - (*starts)[r]));
        std::vector<int> order = TextOrder::sortOrder(texts, ascending, &job->cancel);
        if (job->cancel.load())
            return;
        QMetaObject::invokeMethod(
            this, [this, id, order = std::move(order)] { finishBackgroundSort(id, order); },
            Qt::QueuedConnection);
    });
}

void CReportList::finishBackgroundSort(quint64 id, const std::vector<int> &order) {
    if (!m_sortJob || m_sortJob->id != id)
        return; // a sort given up on
    m_sortJob->thread.join();
    const std::unique_ptr<SortJob> job = std::move(m_sortJob);
    viewport()->unsetCursor();
    if (job->generation != m_model->generation || order.size() != size_t(GetItemCount()))
        return; // the rows changed while it ran
    m_nSortColumn = job->column;
    m_bSortAscending = job->ascending;
    updateSortIndicator();
    applyOrder(order);
    emit sorted(job->column, job->ascending);
}

void CReportList::cancelBackgroundSort() {
    if (!m_sortJob)
        return;
    m_sortJob->cancel = true;
    m_sortJob->thread.join();
    m_sortJob.reset();
    viewport()->unsetCursor();
}

bool CReportList::IsSorting() const {
    return m_sortJob != nullptr;
}

void CReportList::SetBackgroundSortRows(int rows) {
    s_backgroundSortRows = rows;
}

void CReportList::SetFilling(bool on) {
    m_filling = on;
    if (on || !m_pendingSort)
        return;
    const PendingSort p = *m_pendingSort;
    m_pendingSort.reset();
    sortFromHeader(p.column, p.ascending);
}

void CReportList::sortFromHeader(int column, bool ascending) {
    if (GetItemCount() >= s_backgroundSortRows && column >= 0 && column < GetColumnCount())
        startBackgroundSort(column, ascending);
    else
        SortByColumn(column, ascending);
}

void CReportList::SetHeaderSorting(bool on) {
    m_headerSorting = on;
    horizontalHeader()->setSectionsClickable(on);
    if (!on)
        forgetSort();
}

// ---- events ----

void CReportList::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Space) {
        event->accept(); // the space key neither selects nor toggles anything
        return;
    }
    QTableView::keyPressEvent(event);
}

bool CReportList::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space) {
        event->accept();
        return true;
    }
    return QTableView::eventFilter(watched, event);
}

void CReportList::mouseReleaseEvent(QMouseEvent *event) {
    QTableView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        emit rowClicked(index.isValid() ? index.row() : -1);
    }
}

void CReportList::mouseDoubleClickEvent(QMouseEvent *event) {
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        emit rowDoubleClicked(index.isValid() ? index.row() : -1);
    }
}

void CReportList::contextMenuEvent(QContextMenuEvent *event) {
    int row = -1;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        row = index.isValid() ? index.row() : -1;
    } else {
        row = GetFocusedRow();
        if (row >= 0 && isRowSelected(row)) {
            const QRect r =
                visualRect(m_model->index(row, selectionModel()->currentIndex().column()));
            global = viewport()->mapToGlobal(QPoint(r.left() + 8, r.bottom()));
        } else {
            row = -1;
            global = viewport()->mapToGlobal(viewport()->rect().center());
        }
    }
    event->accept();
    emit rowRightClicked(row, global);
}

void CReportList::changeEvent(QEvent *event) {
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateRowHeight();
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
        !m_applyingPalette)
        applyPalette();
}

void CReportList::onHeaderClicked(int section) {
    if (!m_headerSorting)
        return;
    // The same header again turns the last sort asked for, even one still to come.
    int column = m_nSortColumn;
    bool ascending = m_bSortAscending;
    if (m_pendingSort) {
        column = m_pendingSort->column;
        ascending = m_pendingSort->ascending;
    } else if (m_sortJob) {
        column = m_sortJob->column;
        ascending = m_sortJob->ascending;
    }
    ascending = section == column ? !ascending : true;
    if (m_filling) {
        m_pendingSort = PendingSort{section, ascending}; // sorted once all rows are in
        return;
    }
    sortFromHeader(section, ascending);
}

void CReportList::forgetSort() {
    if (m_nSortColumn == -1 && m_bSortAscending)
        return;
    m_nSortColumn = -1;
    m_bSortAscending = true;
    updateSortIndicator();
}

void CReportList::applyPalette() {
    // The selection stays visible, in the same colours, when the list loses the focus.
    m_applyingPalette = true;
    QPalette p = palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight,
               p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText,
               p.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(p);
    m_applyingPalette = false;
}

void CReportList::updateRowHeight() {
    int height = fontMetrics().height() + 8;
    if (m_images.GetIconSize().isValid())
        height = std::max(height, m_images.GetIconSize().height() + 4);
    verticalHeader()->setDefaultSectionSize(height);
}

void CReportList::updateSortIndicator() {
    QHeaderView *h = horizontalHeader();
    if (m_nSortColumn >= 0) {
        h->setSortIndicatorShown(true);
        h->setSortIndicator(m_nSortColumn,
                            m_bSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    } else if (h->isSortIndicatorShown()) {
        h->setSortIndicatorShown(false);
    }
}
