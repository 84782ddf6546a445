/*
 * A table of report rows backed by CReportListModel, with columns built from a spec string and
 * rows added with texts, image indexes, colours and a check mark. Row state is read and set as
 * RowStates flags (selected, checked, focused and their opposites), built from the view's
 * selection model and each row record. Header clicks sort the rows: small lists are sorted at
 * once, large ones on a worker thread whose result is applied only if the rows have not changed
 * since. While SetFilling(true) is on, a header click is only stored, and SetFilling(false) runs
 * it. GetPlace and RestorePlace find selected and focused rows again by the text of a key column
 * after a refill.
 */
#include "controls/ReportList.h"
#include "controls/ReportListModel.h"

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

namespace {

// Cells draw no focus frame of their own (the whole row is the unit of the list), and
// keep a little room between their text and the cell's edges.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints in two passes. The first draws only the panel, so the background or selection fills
    // the whole cell. The second draws the check, icon and text inside a rect inset by kPadding on
    // both sides.
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The cell's own background (or the selection) across the whole cell ...
        const QWidget *widget = opt.widget;
        // Uses the application style when the option carries no widget.
        QStyle *style = widget ? widget->style() : QApplication::style();
        QStyleOptionViewItem back = opt;
        back.text.clear();
        back.icon = QIcon();
        // With text, icon and check stripped, this pass paints the background alone.
        back.features &= ~(QStyleOptionViewItem::HasCheckIndicator |
                           QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay);
        style->drawControl(QStyle::CE_ItemViewItem, &back, painter, widget);
        // ... then the contents, inset from the edges.
        opt.rect.adjust(kPadding, 0, -kPadding, 0);
        // The background was painted in the first pass, so it is not painted again inside the
        // inset rect.
        opt.backgroundBrush = Qt::NoBrush;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    }

    // Widens the hint by the padding on both sides, so a cell whose natural hint is 80 pixels asks
    // for 86 and its inset text still fits.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(2 * kPadding, 0);
    }

protected:
    static constexpr int kPadding = 3;

    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Dropping the focus state keeps the style from drawing a focus rectangle round a single
        // cell.
        option->state &= ~QStyle::State_HasFocus;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------

CReportList::CReportList(QWidget *parent)
    : QTableView(parent), m_model(new CReportListModel(this)) {
    // The model reads the list's image list through this pointer, so SetSmallImageList takes
    // effect without copying anything into the model.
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
    // Sorting is done by the list itself through onHeaderClicked and TextOrder, not by the view's
    // built-in sorting.
    setSortingEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setContextMenuPolicy(Qt::DefaultContextMenu);

    verticalHeader()->hide();
    // Every row takes the fixed default height that updateRowHeight sets.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);

    QHeaderView *h = horizontalHeader();
    h->setSectionsClickable(true);
    h->setHighlightSections(false);
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    // The indicator is switched on only by updateSortIndicator, once a sort column exists.
    h->setSortIndicatorShown(false);
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    h->setMinimumSectionSize(0);
    h->setSectionResizeMode(QHeaderView::Interactive);
    // Header clicks go to onHeaderClicked, which picks the sort direction.
    connect(h, &QHeaderView::sectionClicked, this, &CReportList::onHeaderClicked);

    // Selection changes are passed on as rowSelectionChanged, except while applyOrder rebuilds the
    // selection with m_quietSelection set.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_quietSelection)
            emit rowSelectionChanged();
    });

    // The viewport filter swallows the space key there too, as keyPressEvent does on the view.
    viewport()->installEventFilter(this);
    applyPalette();
    updateRowHeight();
}

// Joins a running sort thread before the widget goes, because that thread's lambda holds this and
// the job pointer.
CReportList::~CReportList() {
    // The rows and their records go with the model, a child of this widget.
    cancelBackgroundSort();
}

// ---- columns ----

int CReportList::FitColumnsToFont() {
    // The scale is the width of the digit 0 divided by 6, held between 1 and 2. For example, a
    // 9-pixel 0 gives 1.5, so a 100-pixel column becomes 150. Hidden columns (width 0) are
    // skipped, and the sum of the new widths is returned.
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

// Rebuilds the list from a spec of entries split by ';', each entry holding
// 'title,width,alignment' split by ','. A missing width means 100; alignment 1 is centre, 2 is
// right, and anything else is left. 'Name,120;Count,60,2' makes two columns, the second
// right-aligned. Because empty fields are skipped, 'Name,,2' reads 2 as the width. All rows and
// columns are removed first.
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

// Reads leading blanks (space and tab through carriage return), an optional sign, then digits. For
// example, ' -12px' gives -12, and text with no digits gives 0.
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
        // Once the value passes the int range it is held at 2^31. That makes '-2147483648' come
        // out as INT_MIN, and any larger positive number is clamped to INT_MAX below.
        if (v > 0x7FFFFFFF)
            v = 0x80000000LL; // clamp; the exact overflow value does not matter here
    }
    v = negative ? -v : v;
    return int(std::clamp<qint64>(v, INT_MIN, INT_MAX));
}

// The position is clamped to 0..count, so -1 inserts first and any large value appends. The
// alignment is reduced to one horizontal flag, with centre winning over right. Inserting at or
// before the sort column shifts the sort column's index up by one.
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
    // The model gets the palette's active text and base colours for the new column's cells.
    m_model->insertColumn(position, std::move(info), text, back);
    // The cached image set was built for the old column count, so the next AppendRow must build a
    // new one.
    m_lastAppendImages.clear();
    if (m_nSortColumn >= position)
        ++m_nSortColumn;
    // A column of width 0 or less is hidden rather than given a zero-width section; GetColumnWidth
    // reports it as 0.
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
    // Removing the sort column clears the sort; removing a column before it moves its index down
    // by one.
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
    // The title reads as empty while the header is hidden.
    if (column < 0 || column >= GetColumnCount() || horizontalHeader()->isHidden())
        return QString();
    QString title = m_model->columns[size_t(column)].title;
    // At most 255 bytes in the list's code page, cut at a whole character.
    QStringEncoder encoder("GBK");
    if (encoder.isValid()) {
        // Removes one character at a time until the encoded title fits. If the cut leaves a high
        // surrogate at the end, that is dropped too, so no half pair remains. The encoder state is
        // reset before each new try. If the encoding is unavailable, the full title is returned.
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
    // Gives -1 for a column out of range, and 0 for a hidden column.
    return isColumnHidden(column) ? 0 : columnWidth(column);
}

Qt::Alignment CReportList::GetColumnAlignment(int column) const {
    if (column < 0 || column >= GetColumnCount())
        return Qt::AlignLeft;
    return m_model->columns[size_t(column)].alignment;
}

// ---- rows and cells ----

int CReportList::InsertRow(int row, const QString &text) {
    // The sort is cleared even when the insert then fails.
    forgetSort();
    const int count = GetItemCount();
    if (row < 0 || GetColumnCount() == 0)
        return -1;
    // A negative row fails, and a row past the end appends. Only the first column's text is
    // stored.
    row = std::min(row, count);
    RowRef r;
    const QStringView first(text);
    r.text = m_model->storeCells(std::span<const QStringView>(&first, 1));
    r.colours = newRowColours();
    m_model->insertRowRecord(row, r);
    return row;
}

// Stores the texts and, when images are given, an image set sized to the column count. Extra
// entries are ignored and negative ones become -1: {2,-5} in a three-column list gives {2,-1,-1}.
// Returns the index of the new row, or -1 when there are no columns.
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

// The colour set id the model gives for the palette's current text and base colours.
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

// A pending or running sort is dropped because its order would no longer fit the rows. Repaints
// are held off while the rows are cleared. Returns how many rows there were.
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
    // Any negative image index is stored as -1, meaning no image.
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
    // The row record holds an index into the model's colourSets, and the pointer returned points
    // into that table.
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
    // One flag per row, set from every selection range. The flags are built once so per-row loops
    // need not scan the selection again for each row.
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

// A wanted value of 0 matches nothing, and rowAny matches every row. Otherwise every wanted flag
// must be present: asking for rowSelected|rowChecked skips a row that is selected but not checked.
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
    // Builds each row's flags as GetRowStates does, but from one snapshot of the selection and the
    // focus.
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

// Select is applied before deselect and check before uncheck, so when both of a pair are given the
// second one wins. With rowSelected|rowUnselected together, the row ends unselected and the result
// is false. Returns false for 0, for an invalid row, or for a list with no columns.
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
        // Focus moves to the row while keeping the current column, and without changing the
        // selection.
        const int column = std::max(0, sm->currentIndex().column());
        sm->setCurrentIndex(m_model->index(row, column), QItemSelectionModel::NoUpdate);
        ok = ok && GetFocusedRow() == row;
    }
    // Focus is cleared only if this row holds it.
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

// Gives the smallest selected row after 'after' across all ranges, or -1 if there is none. With
// ranges 2–4 and 8–9 and after = 4, the first range offers 5, which is past its bottom, so the
// answer is 8.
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
    // Setting the current index with these flags both moves the focus and selects. ClearAndSelect
    // also drops every other selected row.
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
    // Scrolls to the first column that is not hidden, or to the last column when all are hidden.
    int column = 0;
    while (column < GetColumnCount() - 1 && isColumnHidden(column))
        ++column;
    scrollTo(m_model->index(row, column), QAbstractItemView::EnsureVisible);
    return true;
}

// Records the key-column texts of the selected and focused rows, not their indexes, so they can be
// found again after the rows are rebuilt. With no focused row the focused text is empty.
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
    // The loop runs one step past the last row, so a run of selected rows that reaches the end
    // still gets closed. Every row whose key is in the set is selected, including duplicates, and
    // focus goes to the first row whose key matches.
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
    // Restores the saved scroll values as they are; otherwise the focused row, if found, is
    // scrolled into view.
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
    // Ignored when header sorting is off or the header is hidden. Any background or pending sort
    // is dropped.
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
        // `sorted` is emitted even when there are fewer than two rows and nothing moves.
        applyOrder(TextOrder::sortOrder(texts, ascending));
    }
    emit sorted(column, ascending);
}

// order[k] is the old index of the row that ends up at position k. With order {2,0,1} and old row
// 2 selected, new row 0 is selected.
void CReportList::applyOrder(const std::vector<int> &order) {
    m_model->announce();
    const int n = GetItemCount();
    // Rows move as a whole (texts, images, colours, check mark); the selection is
    // lifted off and put back at the new places, the focus row moves with its
    // persistent index.
    const std::vector<char> selected = selectedFlags();
    const bool anySelected = std::find(selected.begin(), selected.end(), 1) != selected.end();
    // Clearing and rebuilding the selection would raise several changes; they are hidden here, and
    // a single rowSelectionChanged is sent at the end.
    m_quietSelection = true;
    if (anySelected)
        selectionModel()->clearSelection();
    m_model->permute(order);
    if (anySelected) {
        QItemSelection sel;
        const int lastColumn = GetColumnCount() - 1;
        int k = 0;
        // Neighbouring selected rows in the new order are merged into one range across all
        // columns.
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
    // Each job gets a new id, so a result posted by a job that was later replaced is ignored by
    // finishBackgroundSort.
    quint64 id = 0;
    int column = 0;
    bool ascending = true;
    // The model's generation when the job started, compared when the result arrives.
    quint64 generation = 0;
    // Set to stop the sort early; TextOrder::sortOrder is passed it and the thread posts nothing
    // once it is set.
    std::atomic<bool> cancel{false};
    std::thread thread;
};

void CReportList::startBackgroundSort(int column, bool ascending) {
    cancelBackgroundSort();
    const int n = GetItemCount();
    // The column's texts are copied into one flat buffer so the thread never touches the model.
    // Row r spans starts[r] to starts[r+1]: texts 'ab' and 'c' give the buffer 'abc' and starts
    // {0,2,3}.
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
    // The busy cursor stays until the job finishes or is cancelled.
    viewport()->setCursor(Qt::BusyCursor);
    const quint64 id = job->id;
    // The thread reads job->cancel. That stays valid because the job is destroyed only after a
    // join, in cancelBackgroundSort or finishBackgroundSort.
    job->thread = std::thread([this, job, id, buffer, starts, ascending] {
        std::vector<QStringView> texts;
        texts.reserve(starts->size() - 1);
        for (size_t r = 0; r + 1 < starts->size(); ++r)
            texts.emplace_back(buffer->data() + (*starts)[r],
                               qsizetype((*starts)[r + 1] - (*starts)[r]));
        std::vector<int> order = TextOrder::sortOrder(texts, ascending, &job->cancel);
        if (job->cancel.load())
            return;
        // The order is posted to the GUI thread through a queued call, so finishBackgroundSort and
        // applyOrder run there.
        QMetaObject::invokeMethod(
            this, [this, id, order = std::move(order)] { finishBackgroundSort(id, order); },
            Qt::QueuedConnection);
    });
}

void CReportList::finishBackgroundSort(quint64 id, const std::vector<int> &order) {
    if (!m_sortJob || m_sortJob->id != id)
        return; // a sort given up on
    // The thread has already posted its result and is about to end, so this join returns almost at
    // once.
    m_sortJob->thread.join();
    const std::unique_ptr<SortJob> job = std::move(m_sortJob);
    viewport()->unsetCursor();
    // The cursor is reset and the job freed even when the result is thrown away.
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
    // Blocks until the sort notices the flag and its thread returns.
    m_sortJob->cancel = true;
    m_sortJob->thread.join();
    m_sortJob.reset();
    viewport()->unsetCursor();
}

bool CReportList::IsSorting() const {
    return m_sortJob != nullptr;
}

void CReportList::SetBackgroundSortRows(int rows) {
    // The threshold is static, so it applies to every list.
    s_backgroundSortRows = rows;
}

void CReportList::SetFilling(bool on) {
    m_filling = on;
    // While filling, header clicks are only stored. Turning filling off runs the last one stored.
    if (on || !m_pendingSort)
        return;
    const PendingSort p = *m_pendingSort;
    m_pendingSort.reset();
    sortFromHeader(p.column, p.ascending);
}

void CReportList::sortFromHeader(int column, bool ascending) {
    // Lists of at least s_backgroundSortRows rows are sorted on a thread; smaller ones are sorted
    // at once.
    if (GetItemCount() >= s_backgroundSortRows && column >= 0 && column < GetColumnCount())
        startBackgroundSort(column, ascending);
    else
        SortByColumn(column, ascending);
}

void CReportList::SetHeaderSorting(bool on) {
    m_headerSorting = on;
    horizontalHeader()->setSectionsClickable(on);
    // Turning header sorting off also clears the current sort and its indicator.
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
    // The base class has already updated the selection. A release outside any row reports -1.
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
    // A mouse request reports the row under the cursor. A keyboard request uses the focused row
    // only if it is selected, and places the menu 8 pixels in at the bottom edge of its cell;
    // otherwise it reports -1 at the viewport's centre. The receiver of rowRightClicked shows the
    // menu.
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
    // applyPalette calls setPalette, which raises another PaletteChange. m_applyingPalette stops
    // that from starting the process again.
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
    // Does nothing when no sort is set, which avoids touching the header.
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
    // A row is the font height plus 8, or the icon height plus 4 if that is larger. A 17-pixel
    // font gives 25, but 32-pixel icons make it 36.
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
