#include "controls/ReportList.h"

#include "controls/TextOrder.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QStringEncoder>
#include <QStyledItemDelegate>

#include <algorithm>
#include <climits>
#include <utility>

// ---------------------------------------------------------------------------------------
// The model: rows held as plain vectors. Every operation here is the bare data change plus
// the model notifications; the rules (forgetting the sort, default colours) live in the view.

namespace {

struct ColumnInfo {
    QString title;
    int width = 100;
    Qt::Alignment alignment = Qt::AlignLeft;
};

struct RowRecord {
    std::vector<QString> texts;
    std::vector<int> images; // empty: no image in any cell yet
    ListRowData data;
    int check = 0;
};

} // namespace

class CReportListModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    std::vector<ColumnInfo> columns;
    std::vector<RowRecord> rows;
    const CImageList *images = nullptr;
    bool checkBoxes = false;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(rows.size());
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(columns.size());
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid())
            return {};
        const RowRecord &r = rows[size_t(index.row())];
        const size_t c = size_t(index.column());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return c < r.texts.size() ? r.texts[c] : QString();
        case Qt::DecorationRole:
            if (images && c < r.images.size() && r.images[c] >= 0) {
                const QIcon icon = images->GetIcon(r.images[c]);
                if (!icon.isNull())
                    return icon;
            }
            return {};
        case Qt::ForegroundRole:
            if (c < r.data.cellTextColors.size())
                return ColorFromRef(r.data.cellTextColors[c]);
            return {};
        case Qt::BackgroundRole:
            if (c < r.data.cellBackColors.size())
                return ColorFromRef(r.data.cellBackColors[c]);
            return {};
        case Qt::TextAlignmentRole:
            return int(columns[c].alignment | Qt::AlignVCenter);
        case Qt::CheckStateRole:
            if (checkBoxes && c == 0)
                return r.check >= 1 ? Qt::Checked : Qt::Unchecked;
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

    void insertRowRecord(int row, RowRecord &&rec) {
        beginInsertRows(QModelIndex(), row, row);
        rows.insert(rows.begin() + row, std::move(rec));
        endInsertRows();
    }

    void removeRowRecord(int row) {
        beginRemoveRows(QModelIndex(), row, row);
        rows.erase(rows.begin() + row);
        endRemoveRows();
    }

    void clearRows() {
        beginResetModel();
        rows.clear();
        rows.shrink_to_fit();
        endResetModel();
    }

    void insertColumn(int pos, ColumnInfo &&info, COLORREF text, COLORREF back) {
        beginInsertColumns(QModelIndex(), pos, pos);
        columns.insert(columns.begin() + pos, std::move(info));
        for (RowRecord &r : rows) {
            r.texts.insert(r.texts.begin() + pos, QString());
            if (!r.images.empty())
                r.images.insert(r.images.begin() + pos, -1);
            r.data.cellTextColors.insert(r.data.cellTextColors.begin() + pos, text);
            r.data.cellBackColors.insert(r.data.cellBackColors.begin() + pos, back);
        }
        endInsertColumns();
    }

    void removeColumn(int pos) {
        beginRemoveColumns(QModelIndex(), pos, pos);
        columns.erase(columns.begin() + pos);
        for (RowRecord &r : rows) {
            r.texts.erase(r.texts.begin() + pos);
            if (!r.images.empty())
                r.images.erase(r.images.begin() + pos);
            r.data.cellTextColors.erase(r.data.cellTextColors.begin() + pos);
            r.data.cellBackColors.erase(r.data.cellBackColors.begin() + pos);
        }
        endRemoveColumns();
    }

    // Cell changes are gathered into one rectangle and announced once, when control
    // returns to the event loop: a refill of many cells costs one repaint, not one each.
    void cellChanged(int row, int column, int /*role*/) {
        if (dirtyTop < 0) {
            dirtyTop = dirtyBottom = row;
            dirtyLeft = dirtyRight = column;
            QMetaObject::invokeMethod(
                this, [this] { flushChanges(); }, Qt::QueuedConnection);
            return;
        }
        dirtyTop = std::min(dirtyTop, row);
        dirtyBottom = std::max(dirtyBottom, row);
        dirtyLeft = std::min(dirtyLeft, column);
        dirtyRight = std::max(dirtyRight, column);
    }

    void flushChanges() {
        if (dirtyTop < 0)
            return;
        const int lastRow = std::min(dirtyBottom, int(rows.size()) - 1);
        const int lastColumn = std::min(dirtyRight, int(columns.size()) - 1);
        const int top = dirtyTop, left = dirtyLeft;
        dirtyTop = dirtyBottom = dirtyLeft = dirtyRight = -1;
        if (top <= lastRow && left <= lastColumn)
            emit dataChanged(index(top, left), index(lastRow, lastColumn));
    }

    int dirtyTop = -1, dirtyBottom = -1, dirtyLeft = -1, dirtyRight = -1;

    // Puts the rows into the order given by order (order[k] = old index of the row that
    // goes to position k), keeping persistent indexes (the focus row among them) on
    // their rows.
    void permute(const std::vector<int> &order) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const size_t n = rows.size();
        std::vector<RowRecord> sorted(n);
        std::vector<int> newPos(n);
        for (size_t k = 0; k < n; ++k) {
            sorted[k] = std::move(rows[size_t(order[k])]);
            newPos[size_t(order[k])] = int(k);
        }
        rows.swap(sorted);
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &i : from)
            to.append(index(newPos[size_t(i.row())], i.column()));
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    void allChanged() {
        if (!rows.empty() && !columns.empty())
            emit dataChanged(index(0, 0), index(int(rows.size()) - 1, int(columns.size()) - 1));
    }

    void setCheckBoxes(bool on) {
        checkBoxes = on;
        allChanged();
    }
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
    const int columns = GetColumnCount();
    if (row < 0 || columns == 0)
        return -1;
    row = std::min(row, count);
    RowRecord rec;
    rec.texts.resize(size_t(columns));
    rec.texts[0] = text;
    rec.data.ownerData = 0;
    rec.data.cellTextColors.assign(size_t(columns),
                                   RefFromColor(palette().color(QPalette::Active, QPalette::Text)));
    rec.data.cellBackColors.assign(size_t(columns),
                                   RefFromColor(palette().color(QPalette::Active, QPalette::Base)));
    m_model->insertRowRecord(row, std::move(rec));
    return row;
}

bool CReportList::DeleteRow(int row) {
    if (!IsValidRow(row))
        return false;
    m_model->removeRowRecord(row);
    return true;
}

int CReportList::DeleteAllRows() {
    const int count = GetItemCount();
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
    m_model->rows[size_t(row)].texts[size_t(column)] = text;
    m_model->cellChanged(row, column, Qt::DisplayRole);
    return true;
}

QString CReportList::GetItemText(int row, int column) const {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return QString();
    return m_model->rows[size_t(row)].texts[size_t(column)];
}

bool CReportList::SetCellImage(int row, int column, int image) {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    std::vector<int> &images = m_model->rows[size_t(row)].images;
    if (images.empty()) {
        if (image < 0)
            return true;
        images.assign(size_t(GetColumnCount()), -1);
    }
    images[size_t(column)] = image < 0 ? -1 : image;
    m_model->cellChanged(row, column, Qt::DecorationRole);
    return true;
}

int CReportList::GetCellImage(int row, int column) const {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return -1;
    const std::vector<int> &images = m_model->rows[size_t(row)].images;
    return images.empty() ? -1 : images[size_t(column)];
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
    return IsValidRow(row) ? &m_model->rows[size_t(row)].data : nullptr;
}

bool CReportList::SetCellColors(int row, int column, COLORREF text, COLORREF back) {
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    ListRowData &d = m_model->rows[size_t(row)].data;
    d.cellTextColors[size_t(column)] = text;
    d.cellBackColors[size_t(column)] = back;
    m_model->cellChanged(row, column, Qt::BackgroundRole);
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
        s |= m_model->rows[size_t(row)].check >= 1 ? rowChecked : rowUnchecked;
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
    s |= m_model->rows[size_t(row)].check >= 1 ? rowChecked : rowUnchecked;
    s |= row == GetFocusedRow() ? rowFocused : rowUnfocused;
    return s;
}

bool CReportList::SetRowStates(int row, RowStates states) {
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
        int &check = m_model->rows[size_t(row)].check;
        if (states & rowChecked)
            check = 1;
        if (states & rowUnchecked)
            check = 0;
        m_model->cellChanged(row, 0, Qt::CheckStateRole);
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
    if (place.keyColumn < 0 || GetColumnCount() == 0)
        return;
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
    m_nSortColumn = column;
    m_bSortAscending = ascending;
    updateSortIndicator();

    const int n = GetItemCount();
    if (n >= 2) {
        std::vector<const QString *> texts(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r)
            texts[size_t(r)] = &m_model->rows[size_t(r)].texts[size_t(column)];
        const std::vector<int> order = TextOrder::sortOrder(texts, ascending);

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
                sel.append(QItemSelectionRange(m_model->index(first, 0),
                                               m_model->index(k - 1, lastColumn)));
            }
            selectionModel()->select(sel, QItemSelectionModel::Select);
        }
        m_quietSelection = false;
        if (anySelected)
            emit rowSelectionChanged();
        viewport()->update();
    }
    emit sorted(column, ascending);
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
    if (section == m_nSortColumn)
        SortByColumn(section, !m_bSortAscending);
    else
        SortByColumn(section, true);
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
