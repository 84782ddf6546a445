#include "controls/ReportList.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QPainter>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSet>
#include <QStringEncoder>
#include <QStyledItemDelegate>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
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

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(rows.size());
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(columns.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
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

    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        // Only the check box is changed through the view (a click on it).
        if (!index.isValid() || role != Qt::CheckStateRole || !checkBoxes || index.column() != 0)
            return false;
        rows[size_t(index.row())].check = value.toInt() == Qt::Checked ? 1 : 0;
        emit dataChanged(index, index, {Qt::CheckStateRole});
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
        if (checkBoxes && index.column() == 0)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= int(columns.size()))
            return {};
        if (role == Qt::DisplayRole)
            return columns[size_t(section)].title;
        if (role == Qt::TextAlignmentRole)
            return int(columns[size_t(section)].alignment | Qt::AlignVCenter);
        return {};
    }

    void insertRowRecord(int row, RowRecord &&rec)
    {
        beginInsertRows(QModelIndex(), row, row);
        rows.insert(rows.begin() + row, std::move(rec));
        endInsertRows();
    }

    void removeRowRecord(int row)
    {
        beginRemoveRows(QModelIndex(), row, row);
        rows.erase(rows.begin() + row);
        endRemoveRows();
    }

    void clearRows()
    {
        beginResetModel();
        rows.clear();
        rows.shrink_to_fit();
        endResetModel();
    }

    void insertColumn(int pos, ColumnInfo &&info, COLORREF text, COLORREF back)
    {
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

    void removeColumn(int pos)
    {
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
    void cellChanged(int row, int column, int /*role*/)
    {
        if (dirtyTop < 0) {
            dirtyTop = dirtyBottom = row;
            dirtyLeft = dirtyRight = column;
            QMetaObject::invokeMethod(this, [this] { flushChanges(); }, Qt::QueuedConnection);
            return;
        }
        dirtyTop = std::min(dirtyTop, row);
        dirtyBottom = std::max(dirtyBottom, row);
        dirtyLeft = std::min(dirtyLeft, column);
        dirtyRight = std::max(dirtyRight, column);
    }

    void flushChanges()
    {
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
    void permute(const std::vector<int> &order)
    {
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

    void allChanged()
    {
        if (!rows.empty() && !columns.empty())
            emit dataChanged(index(0, 0), index(int(rows.size()) - 1, int(columns.size()) - 1));
    }

    void setCheckBoxes(bool on)
    {
        checkBoxes = on;
        allChanged();
    }
};

// ---------------------------------------------------------------------------------------
// Text kinds for sorting.

namespace {

bool isCSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// strtoul(text, &end, 16) of a 32-bit C library, true when it consumed the whole text.
bool readHex(QStringView s, quint32 *value)
{
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n && isCSpace(s[i].unicode()))
        ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    // A 0x prefix counts only when a hex digit follows it.
    if (i + 2 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') && hexDigit(s[i + 2].unicode()) >= 0)
        i += 2;
    if (i >= n)
        return false;
    quint64 v = 0;
    bool overflow = false;
    qsizetype digits = 0;
    for (; i < n; ++i, ++digits) {
        const int d = hexDigit(s[i].unicode());
        if (d < 0)
            return false; // something left over
        if (!overflow) {
            v = v * 16 + quint64(d);
            if (v > 0xFFFFFFFFull)
                overflow = true;
        }
    }
    if (digits == 0)
        return false;
    if (overflow)
        *value = 0xFFFFFFFFu;
    else
        *value = negative ? quint32(0u - quint32(v)) : quint32(v);
    return true;
}

// strtod(text, &end) consuming the whole text, or all but one final '%'.
bool readDecimal(QStringView s, double *value)
{
    qsizetype n = s.size();
    if (n > 0 && s[n - 1] == u'%')
        --n;
    qsizetype i = 0;
    while (i < n && isCSpace(s[i].unicode()))
        ++i;
    char buf[128];
    size_t len = 0;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        if (s[i] == u'-')
            buf[len++] = '-';
        ++i;
    }
    qsizetype mantissaDigits = 0;
    auto pushDigits = [&](qsizetype &count) {
        while (i < n && s[i] >= u'0' && s[i] <= u'9') {
            if (len >= sizeof buf - 8)
                return false;
            buf[len++] = char(s[i].unicode());
            ++i;
            ++count;
        }
        return true;
    };
    if (!pushDigits(mantissaDigits))
        return false;
    if (i < n && s[i] == u'.') {
        buf[len++] = '.';
        ++i;
        if (!pushDigits(mantissaDigits))
            return false;
    }
    if (mantissaDigits == 0)
        return false;
    if (i < n && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
        // The exponent counts only with at least one digit; without, the text has a rest.
        buf[len++] = 'e';
        ++i;
        if (i < n && (s[i] == u'+' || s[i] == u'-')) {
            buf[len++] = char(s[i].unicode());
            ++i;
        }
        qsizetype expDigits = 0;
        if (!pushDigits(expDigits) || expDigits == 0)
            return false;
    }
    if (i != n)
        return false;
    double v = 0;
    const auto res = std::from_chars(buf, buf + len, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Like strtod: overflow gives a huge value of the right sign, underflow zero.
        const bool tiny = std::strstr(buf, "e-") || std::strncmp(buf[0] == '-' ? buf + 1 : buf, "0.", 2) == 0
                          || (buf[0] == '.' || (buf[0] == '-' && buf[1] == '.'));
        v = tiny ? 0.0 : (buf[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    } else if (res.ec != std::errc()) {
        return false;
    }
    *value = v;
    return true;
}

// Reads 1..maxDigits decimal digits.
bool readNumber(QStringView s, qsizetype &i, int minDigits, int maxDigits, int *out)
{
    int v = 0, d = 0;
    while (i < s.size() && d < maxDigits && s[i] >= u'0' && s[i] <= u'9') {
        v = v * 10 + (s[i].unicode() - u'0');
        ++i;
        ++d;
    }
    if (d < minDigits)
        return false;
    *out = v;
    return true;
}

qint64 daysFromCivil(int y, int m, int d)
{
    // Days since 1970-01-01 of a proleptic Gregorian date.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = int(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[m - 1];
}

bool readTime(QStringView s, qsizetype &i, int *seconds)
{
    int h = 0, mi = 0, se = 0;
    if (!readNumber(s, i, 1, 2, &h) || i >= s.size() || s[i] != u':')
        return false;
    ++i;
    if (!readNumber(s, i, 2, 2, &mi))
        return false;
    if (i < s.size() && s[i] == u':') {
        ++i;
        if (!readNumber(s, i, 2, 2, &se))
            return false;
    }
    if (h > 23 || mi > 59 || se > 59)
        return false;
    *seconds = h * 3600 + mi * 60 + se;
    return true;
}

struct SortKey {
    enum : quint8 { Hex = 1, Dec = 2, Date = 4 };
    quint8 kinds = 0;
    quint32 hex = 0;
    double dec = 0;
    qint64 moment = 0;
    QByteArray bytes; // GBK form, filled only when needed
};

// Marks the texts that pass one kind; true when all of them do.
bool classifyAll(std::vector<SortKey> &keys, const std::vector<const QString *> &texts, quint8 kind)
{
    bool all = true;
    for (size_t r = 0; r < keys.size(); ++r) {
        SortKey &k = keys[r];
        const QString &text = *texts[r];
        bool ok = false;
        if (!text.isEmpty()) {
            if (kind == SortKey::Hex)
                ok = readHex(text, &k.hex);
            else if (kind == SortKey::Dec)
                ok = readDecimal(text, &k.dec);
            else
                ok = CReportList::ParseDateTimeText(text, &k.moment);
        }
        if (ok)
            k.kinds |= kind;
        else
            all = false;
    }
    return all;
}

void classify(const QString &text, SortKey &k)
{
    k.kinds = 0;
    if (text.isEmpty())
        return;
    if (readHex(text, &k.hex))
        k.kinds |= SortKey::Hex;
    if (readDecimal(text, &k.dec))
        k.kinds |= SortKey::Dec;
    if (CReportList::ParseDateTimeText(text, &k.moment))
        k.kinds |= SortKey::Date;
}

// The GBK form of a text. GBK has no shift states, so each UTF-16 unit of the basic
// plane has one fixed code; the codes are looked up once per character (and remembered),
// which makes encoding a long list of names a table walk. Texts with surrogate pairs go
// through the encoder whole.
QByteArray gbkBytes(const QString &text, QStringEncoder &encoder)
{
    // Entry: 0 = not looked up yet; else (length << 16) | code bytes (1 or 2 bytes).
    thread_local std::unique_ptr<quint32[]> table;
    QByteArray out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            out.append(char(u));
            continue;
        }
        if (QChar::isSurrogate(u) || !encoder.isValid())
            return encoder.isValid() ? QByteArray(encoder.encode(text)) : text.toUtf8();
        if (!table)
            table.reset(new quint32[0x10000]());
        quint32 &entry = table[u];
        if (entry == 0) {
            const QByteArray code = encoder.encode(QStringView(&c, 1));
            if (code.size() == 1)
                entry = (1u << 16) | quint8(code[0]);
            else if (code.size() == 2)
                entry = (2u << 16) | (quint32(quint8(code[0])) << 8) | quint8(code[1]);
            else
                entry = (1u << 16) | '?';
        }
        if ((entry >> 16) == 2)
            out.append(char((entry >> 8) & 0xFF));
        out.append(char(entry & 0xFF));
    }
    return out;
}

int compareBytes(const QByteArray &a, const QByteArray &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    const int r = n ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (r != 0)
        return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename T> int threeWay(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

int compareKeys(const SortKey &a, const SortKey &b)
{
    const quint8 both = a.kinds & b.kinds;
    if (both & SortKey::Hex)
        return threeWay(a.hex, b.hex);
    if (both & SortKey::Dec)
        return threeWay(a.dec, b.dec);
    if (both & SortKey::Date)
        return threeWay(a.moment, b.moment);
    return compareBytes(a.bytes, b.bytes);
}

void fillBytes(std::vector<SortKey> &keys, const std::vector<const QString *> &texts)
{
    QStringEncoder encoder("GBK");
    for (size_t r = 0; r < keys.size(); ++r)
        keys[r].bytes = gbkBytes(*texts[r], encoder);
}

// Quicksort: the middle entry as pivot, both ends scanning towards it. cmp(x, y) gives
// <0, 0 or >0. Sorts the smaller part by recursion and loops on the larger, so the depth
// stays small whatever the data. Not stable: equal entries may change their order.
template <typename T, typename Cmp>
void quickSort(std::vector<T> &a, int lo, int hi, bool ascending, const Cmp &cmp)
{
    while (lo < hi) {
        const T pivot = a[size_t((lo + hi) / 2)];
        int i = lo, j = hi;
        do {
            if (ascending) {
                while (i < hi && cmp(a[size_t(i)], pivot) < 0)
                    ++i;
                while (j > lo && cmp(a[size_t(j)], pivot) > 0)
                    --j;
            } else {
                while (i < hi && cmp(a[size_t(i)], pivot) > 0)
                    ++i;
                while (j > lo && cmp(a[size_t(j)], pivot) < 0)
                    --j;
            }
            if (i <= j) {
                if (i < j)
                    std::swap(a[size_t(i)], a[size_t(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - lo < hi - i) {
            if (lo < j)
                quickSort(a, lo, j, ascending, cmp);
            lo = i;
        } else {
            if (i < hi)
                quickSort(a, i, hi, ascending, cmp);
            hi = j;
        }
    }
}

// The order of the rows by one column: order[k] = the row that goes to place k.
std::vector<int> sortedOrder(const std::vector<const QString *> &texts, bool ascending)
{
    const int n = int(texts.size());
    std::vector<int> order(static_cast<size_t>(n));

    // Usual case first: every text a plain number (hexadecimal reading). Sorting
    // (value, row) pairs keeps the keys beside the entries.
    {
        std::vector<std::pair<quint32, int>> pairs(static_cast<size_t>(n));
        bool allHex = true;
        for (int r = 0; r < n && allHex; ++r) {
            pairs[size_t(r)].second = r;
            allHex = !texts[size_t(r)]->isEmpty() && readHex(*texts[size_t(r)], &pairs[size_t(r)].first);
        }
        if (allHex) {
            quickSort(pairs, 0, n - 1, ascending, [](const std::pair<quint32, int> &x, const std::pair<quint32, int> &y) {
                return threeWay(x.first, y.first);
            });
            for (int k = 0; k < n; ++k)
                order[size_t(k)] = pairs[size_t(k)].second;
            return order;
        }
    }

    // Otherwise parse every text kind by kind: once every text passes a kind, each pair
    // is decided by that kind or an earlier one, and later kinds are not needed.
    std::vector<SortKey> keys(static_cast<size_t>(n));
    if (!classifyAll(keys, texts, SortKey::Hex) && !classifyAll(keys, texts, SortKey::Dec)
        && !classifyAll(keys, texts, SortKey::Date))
        fillBytes(keys, texts);
    for (int r = 0; r < n; ++r)
        order[size_t(r)] = r;
    quickSort(order, 0, n - 1, ascending,
              [&keys](int x, int y) { return compareKeys(keys[size_t(x)], keys[size_t(y)]); });
    return order;
}

// Cells draw no focus frame of their own (the whole row is the unit of the list), and
// keep a little room between their text and the cell's edges.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The cell's own background (or the selection) across the whole cell ...
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        QStyleOptionViewItem back = opt;
        back.text.clear();
        back.icon = QIcon();
        back.features &= ~(QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration
                           | QStyleOptionViewItem::HasDisplay);
        style->drawControl(QStyle::CE_ItemViewItem, &back, painter, widget);
        // ... then the contents, inset from the edges.
        opt.rect.adjust(kPadding, 0, -kPadding, 0);
        opt.backgroundBrush = Qt::NoBrush;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(2 * kPadding, 0);
    }

protected:
    static constexpr int kPadding = 3;

    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------

CReportList::CReportList(QWidget *parent) : QTableView(parent), m_model(new CReportListModel(this))
{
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

CReportList::~CReportList()
{
    // The rows and their records go with the model, a child of this widget.
}

// ---- columns ----

int CReportList::FitColumnsToFont()
{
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

bool CReportList::SetColumns(const QString &columnSpec)
{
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

int CReportList::AtoI(const QString &text)
{
    // atoi: leading blanks, a sign, then digits up to the first other character.
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isCSpace(text[i].unicode()))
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

int CReportList::AddColumn(int position, const QString &title, Qt::Alignment alignment, int width)
{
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

bool CReportList::RemoveColumn(int column)
{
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

bool CReportList::DeleteAllColumns()
{
    while (GetColumnCount() > 0)
        RemoveColumn(0);
    return true;
}

int CReportList::GetColumnCount() const { return int(m_model->columns.size()); }

QString CReportList::GetColumnTitle(int column) const
{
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

int CReportList::GetColumnWidth(int column) const
{
    if (column < 0 || column >= GetColumnCount())
        return -1;
    return isColumnHidden(column) ? 0 : columnWidth(column);
}

Qt::Alignment CReportList::GetColumnAlignment(int column) const
{
    if (column < 0 || column >= GetColumnCount())
        return Qt::AlignLeft;
    return m_model->columns[size_t(column)].alignment;
}

// ---- rows and cells ----

int CReportList::InsertRow(int row, const QString &text)
{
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
    rec.data.cellTextColors.assign(size_t(columns), RefFromColor(palette().color(QPalette::Active, QPalette::Text)));
    rec.data.cellBackColors.assign(size_t(columns), RefFromColor(palette().color(QPalette::Active, QPalette::Base)));
    m_model->insertRowRecord(row, std::move(rec));
    return row;
}

bool CReportList::DeleteRow(int row)
{
    if (!IsValidRow(row))
        return false;
    m_model->removeRowRecord(row);
    return true;
}

int CReportList::DeleteAllRows()
{
    const int count = GetItemCount();
    setUpdatesEnabled(false);
    m_model->clearRows();
    setUpdatesEnabled(true);
    return count;
}

int CReportList::GetItemCount() const { return int(m_model->rows.size()); }

bool CReportList::IsValidRow(int row) const { return row >= 0 && row < GetItemCount(); }

bool CReportList::SetCellText(int row, int column, const QString &text)
{
    forgetSort();
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    m_model->rows[size_t(row)].texts[size_t(column)] = text;
    m_model->cellChanged(row, column, Qt::DisplayRole);
    return true;
}

QString CReportList::GetItemText(int row, int column) const
{
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return QString();
    return m_model->rows[size_t(row)].texts[size_t(column)];
}

bool CReportList::SetCellImage(int row, int column, int image)
{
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

int CReportList::GetCellImage(int row, int column) const
{
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return -1;
    const std::vector<int> &images = m_model->rows[size_t(row)].images;
    return images.empty() ? -1 : images[size_t(column)];
}

CImageList CReportList::SetSmallImageList(const CImageList &images)
{
    CImageList previous = m_images;
    m_images = images;
    if (m_images.GetIconSize().isValid())
        setIconSize(m_images.GetIconSize());
    updateRowHeight();
    m_model->allChanged();
    return previous;
}

const CImageList &CReportList::GetSmallImageList() const { return m_images; }

const ListRowData *CReportList::GetRowData(int row) const
{
    return IsValidRow(row) ? &m_model->rows[size_t(row)].data : nullptr;
}

bool CReportList::SetCellColors(int row, int column, COLORREF text, COLORREF back)
{
    if (!IsValidRow(row) || column < 0 || column >= GetColumnCount())
        return false;
    ListRowData &d = m_model->rows[size_t(row)].data;
    d.cellTextColors[size_t(column)] = text;
    d.cellBackColors[size_t(column)] = back;
    m_model->cellChanged(row, column, Qt::BackgroundRole);
    return true;
}

// ---- row states and selection ----

std::vector<char> CReportList::selectedFlags() const
{
    std::vector<char> flags(static_cast<size_t>(GetItemCount()), 0);
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        for (int row = r.top(); row <= r.bottom(); ++row)
            flags[size_t(row)] = 1;
    }
    return flags;
}

bool CReportList::isRowSelected(int row) const
{
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        if (row >= r.top() && row <= r.bottom())
            return true;
    }
    return false;
}

static bool matches(RowStates rowStates, RowStates wanted)
{
    if (wanted == 0)
        return false;
    if (wanted & rowAny)
        return true;
    return (rowStates & wanted) == wanted;
}

int CReportList::CountRows(RowStates states) const
{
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

RowStates CReportList::GetRowStates(int row) const
{
    if (!IsValidRow(row))
        return 0;
    RowStates s = isRowSelected(row) ? rowSelected : rowUnselected;
    s |= m_model->rows[size_t(row)].check >= 1 ? rowChecked : rowUnchecked;
    s |= row == GetFocusedRow() ? rowFocused : rowUnfocused;
    return s;
}

bool CReportList::SetRowStates(int row, RowStates states)
{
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

int CReportList::GetFirstSelectedRow() const { return GetNextSelectedRow(-1); }

int CReportList::GetNextSelectedRow(int after) const
{
    int best = -1;
    const QItemSelection sel = selectionModel()->selection();
    for (const QItemSelectionRange &r : sel) {
        const int candidate = std::max(r.top(), after + 1);
        if (candidate <= r.bottom() && (best < 0 || candidate < best))
            best = candidate;
    }
    return best;
}

QList<int> CReportList::GetSelectedRows() const
{
    const std::vector<char> flags = selectedFlags();
    QList<int> rows;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i])
            rows.append(int(i));
    }
    return rows;
}

bool CReportList::SelectRow(int row, bool clearOthers)
{
    if (!IsValidRow(row) || GetColumnCount() == 0)
        return false;
    QItemSelectionModel::SelectionFlags f = QItemSelectionModel::Rows;
    f |= clearOthers ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select;
    const int column = std::max(0, selectionModel()->currentIndex().column());
    selectionModel()->setCurrentIndex(m_model->index(row, column), f);
    EnsureVisible(row);
    return true;
}

void CReportList::ClearSelection() { selectionModel()->clearSelection(); }

int CReportList::GetFocusedRow() const
{
    const QModelIndex current = selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
}

bool CReportList::EnsureVisible(int row)
{
    if (!IsValidRow(row) || GetColumnCount() == 0)
        return false;
    int column = 0;
    while (column < GetColumnCount() - 1 && isColumnHidden(column))
        ++column;
    scrollTo(m_model->index(row, column), QAbstractItemView::EnsureVisible);
    return true;
}

CReportList::Place CReportList::GetPlace(int keyColumn) const
{
    Place p;
    p.keyColumn = keyColumn;
    for (int row : GetSelectedRows())
        p.selected << GetItemText(row, keyColumn);
    p.focused = GetItemText(GetFocusedRow(), keyColumn);
    p.scroll = verticalScrollBar()->value();
    p.hscroll = horizontalScrollBar()->value();
    return p;
}

void CReportList::RestorePlace(const Place &place, bool keepScroll)
{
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
        selectionModel()->setCurrentIndex(m_model->index(focusRow, column), QItemSelectionModel::NoUpdate);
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

void CReportList::SetCheckBoxes(bool on)
{
    if (m_checkBoxes == on)
        return;
    m_checkBoxes = on;
    m_model->setCheckBoxes(on);
}

bool CReportList::HasCheckBoxes() const { return m_checkBoxes; }

// ---- sorting ----

void CReportList::SortByColumn(int column, bool ascending)
{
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
        const std::vector<int> order = sortedOrder(texts, ascending);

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
                sel.append(QItemSelectionRange(m_model->index(first, 0), m_model->index(k - 1, lastColumn)));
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

int CReportList::CompareRows(int rowA, int rowB) const
{
    if (m_nSortColumn < 0 || m_nSortColumn >= GetColumnCount() || !IsValidRow(rowA) || !IsValidRow(rowB))
        return 0;
    return CompareTexts(GetItemText(rowA, m_nSortColumn), GetItemText(rowB, m_nSortColumn));
}

void CReportList::SetHeaderSorting(bool on)
{
    m_headerSorting = on;
    horizontalHeader()->setSectionsClickable(on);
    if (!on)
        forgetSort();
}

int CReportList::CompareTexts(const QString &a, const QString &b)
{
    SortKey ka, kb;
    classify(a, ka);
    classify(b, kb);
    if (!(ka.kinds & kb.kinds)) {
        QStringEncoder encoder("GBK");
        ka.bytes = gbkBytes(a, encoder);
        kb.bytes = gbkBytes(b, encoder);
    }
    return compareKeys(ka, kb);
}

bool CReportList::ParseDateTimeText(const QString &text, qint64 *moment)
{
    QStringView s = QStringView(text).trimmed();
    if (s.isEmpty())
        return false;
    qsizetype i = 0;
    qint64 days = 0;
    int seconds = 0;
    bool haveDate = false;

    // A date starts with a four-digit year followed by a separator or the end.
    {
        qsizetype j = 0;
        int y = 0, m = 1, d = 1;
        if (readNumber(s, j, 4, 4, &y) && (j == s.size() || s[j] == u'-' || s[j] == u'/')) {
            if (j < s.size()) {
                const QChar sep = s[j];
                ++j;
                if (!readNumber(s, j, 1, 2, &m))
                    return false;
                if (j < s.size() && s[j] == sep) {
                    ++j;
                    if (!readNumber(s, j, 1, 2, &d))
                        return false;
                }
            }
            if (y < 100 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m))
                return false;
            days = daysFromCivil(y, m, d) - daysFromCivil(1899, 12, 30);
            haveDate = true;
            i = j;
        }
    }
    if (haveDate) {
        if (i < s.size()) {
            if (!s[i].isSpace())
                return false;
            while (i < s.size() && s[i].isSpace())
                ++i;
            if (!readTime(s, i, &seconds))
                return false;
        }
    } else if (!readTime(s, i, &seconds)) {
        return false;
    }
    if (i != s.size())
        return false;
    *moment = days * 86400 + seconds;
    return true;
}

// ---- events ----

void CReportList::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        event->accept(); // the space key neither selects nor toggles anything
        return;
    }
    QTableView::keyPressEvent(event);
}

bool CReportList::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space) {
        event->accept();
        return true;
    }
    return QTableView::eventFilter(watched, event);
}

void CReportList::mouseReleaseEvent(QMouseEvent *event)
{
    QTableView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        emit rowClicked(index.isValid() ? index.row() : -1);
    }
}

void CReportList::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        emit rowDoubleClicked(index.isValid() ? index.row() : -1);
    }
}

void CReportList::contextMenuEvent(QContextMenuEvent *event)
{
    int row = -1;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        row = index.isValid() ? index.row() : -1;
    } else {
        row = GetFocusedRow();
        if (row >= 0 && isRowSelected(row)) {
            const QRect r = visualRect(m_model->index(row, selectionModel()->currentIndex().column()));
            global = viewport()->mapToGlobal(QPoint(r.left() + 8, r.bottom()));
        } else {
            row = -1;
            global = viewport()->mapToGlobal(viewport()->rect().center());
        }
    }
    event->accept();
    emit rowRightClicked(row, global);
}

void CReportList::changeEvent(QEvent *event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateRowHeight();
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) && !m_applyingPalette)
        applyPalette();
}

void CReportList::onHeaderClicked(int section)
{
    if (!m_headerSorting)
        return;
    if (section == m_nSortColumn)
        SortByColumn(section, !m_bSortAscending);
    else
        SortByColumn(section, true);
}

void CReportList::forgetSort()
{
    if (m_nSortColumn == -1 && m_bSortAscending)
        return;
    m_nSortColumn = -1;
    m_bSortAscending = true;
    updateSortIndicator();
}

void CReportList::applyPalette()
{
    // The selection stays visible, in the same colours, when the list loses the focus.
    m_applyingPalette = true;
    QPalette p = palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(p);
    m_applyingPalette = false;
}

void CReportList::updateRowHeight()
{
    int height = fontMetrics().height() + 8;
    if (m_images.GetIconSize().isValid())
        height = std::max(height, m_images.GetIconSize().height() + 4);
    verticalHeader()->setDefaultSectionSize(height);
}

void CReportList::updateSortIndicator()
{
    QHeaderView *h = horizontalHeader();
    if (m_nSortColumn >= 0) {
        h->setSortIndicatorShown(true);
        h->setSortIndicator(m_nSortColumn, m_bSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    } else if (h->isSortIndicatorShown()) {
        h->setSortIndicatorShown(false);
    }
}
