/*
 * Lays out and paints a bar chart of labelled values, shows a scrolled part of it in the window
 * and feeds the chart's tip. Items go into the CChartData store, which tracks their minimum and
 * maximum. Layout derives column and bar widths, text sizes and zones, base line and scale, caches
 * them until the layout is invalidated or the window is resized, and copies the columns into the
 * store for hit tests. PaintPicture draws the background, grid, bars with their texts, title strip
 * and frame, both into the view image at the scroll position and into whole-picture images.
 * Nothing is rendered before Create.
 */
#include "stats/StatChart.h"

#include "stats/ChartTip.h"

#include <QFontMetricsF>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The channels of a COLORREF: red in the low byte, green in the next, blue in the third. rgb keeps
// only the low 8 bits of each, so 256 becomes 0, not 255.
int red(COLORREF c) {
    return int(c & 0xFF);
}
int green(COLORREF c) {
    return int((c >> 8) & 0xFF);
}
int blue(COLORREF c) {
    return int((c >> 16) & 0xFF);
}
COLORREF rgb(int r, int g, int b) {
    return COLORREF(r & 0xFF) | (COLORREF(g & 0xFF) << 8) | (COLORREF(b & 0xFF) << 16);
}
QColor qcolor(COLORREF c) {
    return ColorFromRef(c);
}

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kTitleShadow = 0xC8C8C8;

// A value as drawn: truncated toward zero, kept inside 64 bits.
qint64 wholeValue(double v) {
    // Infinity and NaN show as 0; the clamp keeps the conversion inside qint64's range, whose
    // limit is about 9.22e18.
    if (!std::isfinite(v))
        return 0;
    return qint64(std::clamp(v, -9.0e18, 9.0e18));
}

// How far apart two colours look: channel differences weighted 2:4:3 (red, green,
// blue), 0 for equal colours, 255 for black against white.
double colourDistance(COLORREF a, COLORREF b) {
    const int dr = red(a) - red(b), dg = green(a) - green(b), db = blue(a) - blue(b);
    // Example: pure red against black gives sqrt(2 * 255 * 255) / 3, about 120.
    return std::sqrt(2.0 * dr * dr + 4.0 * dg * dg + 3.0 * db * db) / 3.0;
}

// DistinctColor changes any colour closer than this to the background.
constexpr double kMinDistance = 80.0;

} // namespace

COLORREF Darken(COLORREF colour, int d) {
    // A channel smaller than d is reflected rather than cut at 0: a channel of 30 darkened by 100
    // gives 70.
    return rgb(std::abs(red(colour) - d), std::abs(green(colour) - d), std::abs(blue(colour) - d));
}

COLORREF Blend(COLORREF a, COLORREF b, int p) {
    // Takes p percent of a and the rest of b, truncated: p 40 on channels 200 and 100 gives (8000
    // + 6000) / 100 = 140.
    return rgb((p * red(a) + (100 - p) * red(b)) / 100, (p * green(a) + (100 - p) * green(b)) / 100,
               (p * blue(a) + (100 - p) * blue(b)) / 100);
}

COLORREF DistinctColor(COLORREF colour, COLORREF background) {
    if (colourDistance(colour, background) >= kMinDistance)
        return colour;
    // Darker on a light background, lighter on a dark one, in small steps, keeping the
    // proportions of the channels (the hue) as far as possible.
    const bool lightBackground =
        2 * red(background) + 4 * green(background) + 3 * blue(background) >= 9 * 128;
    COLORREF c = colour;
    // Each step goes 5 percent further from the original colour toward black or white and stops at
    // the first colour far enough away. After 20 steps the colour is pure black or white, and that
    // is returned even if it is still too close.
    for (int step = 1; step <= 20; ++step) {
        const double t = step / 20.0;
        if (lightBackground)
            c = rgb(int(red(colour) * (1 - t)), int(green(colour) * (1 - t)),
                    int(blue(colour) * (1 - t)));
        else
            c = rgb(int(red(colour) + (255 - red(colour)) * t),
                    int(green(colour) + (255 - green(colour)) * t),
                    int(blue(colour) + (255 - blue(colour)) * t));
        if (colourDistance(c, background) >= kMinDistance)
            break;
    }
    return c;
}

// ---- CChartData ----

QString ChartItem::valueText() const {
    // A sum added with AddSum prints exactly; other values print truncated, 12.9 as 12 and -3.7 as
    // -3.
    return exact ? QString::number(*exact) : QString::number(wholeValue(value));
}

void CChartData::Add(double value, const QString &label, COLORREF colour,
                     std::optional<qint64> exact) {
    ChartItem item;
    item.label = label;
    item.value = value;
    item.colour = colour;
    item.exact = exact;
    m_items.push_back(std::move(item));
    // Clear sets both limits to 0, so after it the range always contains 0: values 5 and 9 leave
    // the minimum at 0.
    if (value > m_maximum)
        m_maximum = value;
    if (value < m_minimum)
        m_minimum = value;
    m_totalWidth = Count() * ColumnWidth();
}

void CChartData::Clear() {
    m_items.clear();
    m_items.shrink_to_fit();
    m_maximum = 0.0;
    m_minimum = 0.0;
    m_totalWidth = 0;
    m_drawHeight = 0;
}

double CChartData::GetValue(int i) const {
    // An index out of range gives -1.0, an empty label or colour 0 rather than failing.
    return i >= 0 && i < Count() ? m_items[size_t(i)].value : -1.0;
}

QString CChartData::GetLabel(int i) const {
    return i >= 0 && i < Count() ? m_items[size_t(i)].label : QString();
}

COLORREF CChartData::GetColor(int i) const {
    return i >= 0 && i < Count() ? m_items[size_t(i)].colour : 0;
}

int CChartData::HitIndex(double pictureX) const {
    // A bar's column is the bar and the gap to its right; the empty margin left of the
    // first bar belongs to no bar.
    const double column = std::floor((pictureX - m_margin) / ColumnWidth());
    if (column < 0 || column >= Count())
        return -1;
    return int(column);
}

QString CChartData::HitTest(double pictureX) const {
    const int i = HitIndex(pictureX);
    if (i < 0)
        return QString();
    // Both lines end with a line break because the tip draws only lines that end so.
    return QStringLiteral("%1\n%2\n").arg(GetLabel(i), m_items[size_t(i)].valueText());
}

// ---- CStatChart ----

namespace {

constexpr int kPad = 3;        // picture columns kept free at each end (the frame is one)
constexpr int kMinColumn = 28; // bar 24 and gap 4
constexpr int kMaxColumn = 96; // few bars grow up to this, unless their texts need more
constexpr int kMaxBar = 64;
constexpr int kStrip = 20;      // the title line
constexpr int kPeriodLine = 16; // the period under it
constexpr int kMinBarRows = 60; // rows left for the bars at the least
// Turned labels wider than this are shortened to it with an ellipsis.
constexpr int kMaxLabelRoom = 160;
// Tried from the largest down; the first size at which the widest text fits is used.
constexpr int kTextSizes[] = {10, 9, 8};
constexpr int kMinLabelSize = 9; // Chinese text gets no smaller than this
constexpr QRgb kPeriodColour = qRgb(70, 70, 70);

QFont fontOf(int pixelSize) {
    QFont f = CStatChart::LabelFont();
    f.setPixelSize(pixelSize);
    return f;
}

// Width of the box a text is drawn in: its advance and a pixel of room on each side
// (anti-aliased edges).
int boxWidth(const QFontMetrics &fm, const QString &text) {
    // Takes the larger of the advance and the ink's right edge, since some glyphs reach beyond
    // their advance.
    return std::max(fm.horizontalAdvance(text), fm.boundingRect(text).right() + 1) + 2;
}

} // namespace

CStatChart::CStatChart(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statChart"));
    setAttribute(Qt::WA_OpaquePaintEvent); // the image covers the whole window
    setMouseTracking(true);
    // Grid lines are 50 darker than the background; SetBackColor recomputes this.
    m_grid.pen = Darken(m_background, 50);
    m_scroll = new QScrollBar(Qt::Horizontal, this);
    m_scroll->setObjectName(QStringLiteral("chartScrollBar"));
    m_scroll->hide();
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Scrolling redraws the view only once the chart is created.
    connect(m_scroll, &QScrollBar::valueChanged, this, [this] {
        if (m_created) {
            renderView();
            update();
        }
    });
}

CStatChart::~CStatChart() = default;

bool CStatChart::Create(const QRect &rect, QWidget *parent, int id, const QString &title) {
    Q_UNUSED(id);
    // A second Create does nothing and returns false.
    if (m_created)
        return false;
    if (parent != parentWidget())
        setParent(parent);
    if (rect.isValid())
        setGeometry(rect);
    m_title = title;
    m_created = true;
    // The tip gets references to the switch and to the tip text that HitTest fills, so it always
    // reads their current values.
    m_tip = new CChartTip(this, m_tipEnabled, m_tipText, kTipTime);
    invalidateLayout();
    updateScrollBar();
    renderView();
    show();
    return true;
}

void CStatChart::Clear() {
    m_data.Clear();
    invalidateLayout();
    if (m_tip)
        m_tip->Hide();
    m_scroll->setValue(0);
    Redraw();
}

void CStatChart::SetTitle(const QString &title) {
    // The title does not affect the layout, so nothing is invalidated; the new title shows at the
    // next render.
    m_title = title;
}

void CStatChart::SetPeriod(const QString &period) {
    m_period = period;
    // A period adds a 16-row line to the title strip, so the layout must be computed again.
    invalidateLayout();
}

QString CStatChart::SuggestedFileName() const {
    QString name = m_title;
    if (!m_period.isEmpty())
        name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + m_period;
    // Characters that cannot stand in a file name on one system or another.
    for (QChar &c : name)
        if (QStringLiteral("/\\:*?\"<>|").contains(c) || c.unicode() < 0x20)
            c = u'-';
    return name.trimmed().isEmpty() ? QStringLiteral("统计图表") : name.trimmed();
}

void CStatChart::SetBackColor(COLORREF colour) {
    // Only the three colour bytes are kept.
    m_background = colour & 0xFFFFFF;
    m_grid.pen = Darken(m_background, 50);
    if (m_created) {
        renderView();
        update();
    }
}

void CStatChart::EnableTip(bool on) {
    m_tipEnabled = on;
    if (!on && m_tip)
        m_tip->Hide();
}

void CStatChart::ShowGrid(bool show, bool redraw) {
    m_gridShown = show;
    if (redraw)
        Redraw();
}

void CStatChart::AddItem(double value, const QString &label, COLORREF colour, bool redraw) {
    m_data.Add(value, label, colour & 0xFFFFFF);
    invalidateLayout();
    if (redraw)
        Redraw();
}

void CStatChart::AddSum(qint64 sum, const QString &label, COLORREF colour) {
    // The integer is stored as well, so the text stays exact where the double has lost digits
    // beyond 2^53. No redraw is done here.
    m_data.Add(double(sum), label, colour & 0xFFFFFF, sum);
    invalidateLayout();
}

void CStatChart::Redraw() {
    if (!m_created)
        return;
    updateGeometry(); // the texts may need a higher window
    updateScrollBar();
    renderView();
    update();
}

void CStatChart::invalidateLayout() {
    m_layoutValid = false;
}

int CStatChart::viewHeight() const {
    // When the scroll bar is shown, its rows are taken off the bottom of the window.
    const int bar = m_scroll->isVisibleTo(this) ? m_scroll->sizeHint().height() : 0;
    return std::max(0, height() - bar);
}

QRect CStatChart::viewRect() const {
    return QRect(0, 0, width(), viewHeight());
}

const ChartLayout &CStatChart::Layout() const {
    // Computed again only when invalidated or after a size change; every paint, text placement and
    // hit test reuses the result.
    if (!m_layoutValid || m_layoutFor != size()) {
        m_layout = computeLayout();
        m_layoutValid = true;
        m_layoutFor = size();
        // The hit test of the bar store works in the same columns.
        auto &d = const_cast<CChartData &>(m_data);
        d.m_barWidth = m_layout.bar;
        d.m_gap = m_layout.column - m_layout.bar;
        d.m_totalWidth = d.Count() * m_layout.column;
        d.m_margin = m_layout.margin;
        d.m_drawHeight = m_layout.height - 2;
    }
    return m_layout;
}

ChartLayout CStatChart::computeLayout() const {
    ChartLayout L;
    const CChartData &d = m_data;
    const int n = d.Count();
    const int V = width();
    // The title strip is 20 rows, or 36 with a period line.
    L.strip = m_period.isEmpty() ? kStrip : kStrip + kPeriodLine;

    // The widest value and label at the normal size; other sizes are measured for
    // these two only. Measuring every text exactly would cost seconds for 100,000 bars:
    // the texts are ranked by the sum of their characters' advances, and the few widest
    // by that rank are measured exactly.
    const QFontMetrics normal(fontOf(kTextSizes[0]));
    const QFontMetricsF advances(fontOf(kTextSizes[0]));
    QHash<char16_t, qreal> charWidth;
    auto estimate = [&](const QString &text) {
        qreal w = 0;
        for (QChar c : text) {
            auto it = charWidth.constFind(c.unicode());
            if (it == charWidth.constEnd())
                it = charWidth.insert(c.unicode(), advances.horizontalAdvance(c));
            w += *it;
        }
        return w;
    };
    // Estimates every text by its summed character advances, caching each character's advance. It
    // measures exactly only the 16 highest estimates and returns the widest box width, with its
    // text in *text; with no items it returns 0 and leaves *text empty.
    auto widest = [&](auto textOf, QString *text) {
        constexpr int kCandidates = 16;
        std::vector<std::pair<qreal, int>> ranked;
        ranked.reserve(size_t(n));
        for (int i = 0; i < n; ++i)
            ranked.emplace_back(estimate(textOf(i)), i);
        const auto cut = ranked.begin() + std::min<ptrdiff_t>(kCandidates, ranked.size());
        std::partial_sort(ranked.begin(), cut, ranked.end(),
                          [](const auto &a, const auto &b) { return a.first > b.first; });
        int best = 0;
        for (auto it = ranked.begin(); it != cut; ++it) {
            const QString t = textOf(it->second);
            if (const int w = boxWidth(normal, t); w > best) {
                best = w;
                *text = t;
            }
        }
        return best;
    };
    QString widestValue, widestLabel;
    const int valueW =
        d.ValuesShown()
            ? widest([&](int i) { return d.m_items[size_t(i)].valueText(); }, &widestValue)
            : 0;
    const int labelW = d.LabelsShown()
                           ? widest([&](int i) { return d.m_items[size_t(i)].label; }, &widestLabel)
                           : 0;

    // Columns: as wide as the window allows for few bars (up to kMaxColumn, or as wide
    // as the texts need), 28 pixels when they do not all fit.
    const int need = std::max(valueW, labelW) + 3;
    // (A text ranked below the measured ones may still be a pixel wider: room for it.)
    const int fill = n > 0 ? (V - 2 * kPad) / n : V;
    L.column = std::max(kMinColumn, std::min(fill, std::max(kMaxColumn, need)));
    // The gap is a sixth of the column, at least 4, and the bar stays between 24 and 64: a column
    // of 39 gives a bar of 33, 28 gives 24, 96 gives 64.
    L.bar = std::clamp(L.column - std::max(4, L.column / 6), 24, kMaxBar);
    // Never narrower than the window: 1000 columns of 28 give 28006, and the scroll bar covers the
    // rest.
    L.pictureWidth = std::max(V, n * L.column + 2 * kPad);
    // Centres the bars: 20 columns of 39 in a width of 800 leave a margin of 10.
    L.margin = (L.pictureWidth - n * L.column) / 2;

    // Text sizes: the largest at which the widest text fits its column, else turned.
    const int room = L.column - 3;
    // Values may go down to 8 pixels and labels to 9; when no size fits, the text is drawn at 10
    // pixels, turned.
    auto choose = [&](const QString &widest, int minSize, int *size, bool *turned) {
        for (int px : kTextSizes) {
            if (px < minSize)
                break;
            if (boxWidth(QFontMetrics(fontOf(px)), widest) <= room) {
                *size = px;
                *turned = false;
                return;
            }
        }
        *size = kTextSizes[0];
        *turned = true;
    };
    if (d.ValuesShown()) {
        choose(widestValue, kTextSizes[std::size(kTextSizes) - 1], &L.valueSize, &L.valuesTurned);
        const QFontMetrics fm(fontOf(L.valueSize));
        L.valueZone =
            L.valuesTurned ? boxWidth(fm, widestValue) + 4 : std::max(20, fm.height() + 2);
    } else {
        L.valueZone = 0;
    }
    if (d.LabelsShown()) {
        choose(widestLabel, kMinLabelSize, &L.labelSize, &L.labelsTurned);
        const QFontMetrics fm(fontOf(L.labelSize));
        if (L.labelsTurned) {
            const int w = boxWidth(fm, widestLabel);
            // labelRoom is non-zero only for turned labels wider than 160, which LabelText then
            // shortens; the zone is capped to match.
            L.labelRoom = w > kMaxLabelRoom ? kMaxLabelRoom : 0;
            L.labelZone = std::min(w, kMaxLabelRoom) + 4;
        } else {
            L.labelZone = fm.height() + 2;
        }
    } else {
        L.labelZone = 0;
    }

    const bool negatives = d.Minimum() < 0;
    // Negative values need a value zone below the bars as well as one above; RequiredHeight
    // repeats this sum.
    const int required =
        2 + L.valueZone * (negatives ? 2 : 1) + L.labelZone + L.strip + kMinBarRows;
    L.height = std::max(viewHeight(), required);

    // Positive bars reach from the base line up to below their value; negative ones hang
    // from it with their value and label under them. The height is shared between both
    // directions in proportion to the largest and smallest value.
    L.top = 1 + L.valueZone;
    if (negatives) {
        // Example: height 300, strip 20, label zone 14, value zone 20, values from 300 to -100.
        // This gives top 21, lowest 245, A 224, base 21 + 168 = 189 and unit 0.56, so -100 hangs
        // 56 rows, down to 245.
        const int lowest = L.height - 1 - L.strip - L.labelZone - L.valueZone;
        const double A = std::max(0, lowest - L.top);
        const double range = d.Maximum() - d.Minimum();
        L.base = L.top + int(A * d.Maximum() / range);
        L.unit = A / range;
    } else {
        // Without negatives, the base line sits right above the label zone and the title strip.
        L.base = L.height - 1 - L.strip - L.labelZone;
        L.unit = std::max(0, L.base - L.top) / d.ScaleMax();
    }
    return L;
}

// The rows the texts and bars need at the least, whatever the window's height.
int CStatChart::RequiredHeight() const {
    const ChartLayout &L = Layout();
    const bool negatives = m_data.Minimum() < 0;
    return 2 + L.valueZone * (negatives ? 2 : 1) + L.labelZone + L.strip + kMinBarRows;
}

QSize CStatChart::minimumSizeHint() const {
    const int bar = m_scroll->isVisibleTo(this) ? m_scroll->sizeHint().height() : 0;
    return QSize(100, RequiredHeight() + bar);
}

QRect CStatChart::BarRect(int i) const {
    const ChartLayout &L = Layout();
    if (i < 0 || i >= m_data.Count())
        return QRect();
    // The bar is centred in the column less its 4-pixel gap: a column of 39 and a bar of 33 give
    // an offset of 1.
    const int x = L.margin + i * L.column + std::max(0, (L.column - L.bar - 4) / 2);
    double h = m_data.m_items[size_t(i)].value * L.unit;
    // A height that is not finite gives an empty bar.
    if (!std::isfinite(h))
        h = 0.0;
    const int hi = int(std::abs(h));
    return h < 0 ? QRect(x, L.base, L.bar, hi) : QRect(x, L.base - hi, L.bar, hi);
}

namespace {

// The box of a text of size (w, h) as drawn, centred on the bar and kept inside its
// column.
int placeLeft(int barCentre, int w, int columnLeft, int column) {
    // (Not std::clamp: a text a pixel wider than its room must not make the bounds cross.)
    return std::max(columnLeft + 1, std::min(barCentre - w / 2, columnLeft + column - 1 - w));
}

} // namespace

ChartText CStatChart::ValueText(int i) const {
    const ChartLayout &L = Layout();
    ChartText t;
    if (i < 0 || i >= m_data.Count() || !m_data.ValuesShown())
        return t;
    const double v = m_data.m_items[size_t(i)].value;
    t.text = m_data.m_items[size_t(i)].valueText();
    t.pixelSize = L.valueSize;
    t.turned = L.valuesTurned;
    const QFontMetrics fm(fontOf(t.pixelSize));
    const int len = boxWidth(fm, t.text), thick = fm.height();
    // Turned text swaps the box's width and height.
    const int w = t.turned ? thick : len, h = t.turned ? len : thick;
    const QRect bar = BarRect(i);
    const int columnLeft = L.margin + i * L.column;
    const int left = placeLeft(bar.left() + bar.width() / 2, w, columnLeft, L.column);
    int y;
    // A negative bar of zero height is treated as positive, with its value above the base line.
    if (v < 0 && bar.height() > 0) {
        const int end = L.base + bar.height();
        y = t.turned ? end + 2 : end + (L.valueZone - h) / 2;
    } else {
        const int end = bar.top();
        // Turned text ends 2 rows from the bar's end; flat text is centred in the value zone.
        y = t.turned ? end - 2 - h : end - L.valueZone + (L.valueZone - h) / 2;
    }
    t.rect = QRect(left, y, w, h);
    return t;
}

ChartText CStatChart::LabelText(int i) const {
    const ChartLayout &L = Layout();
    ChartText t;
    if (i < 0 || i >= m_data.Count() || !m_data.LabelsShown())
        return t;
    const double v = m_data.m_items[size_t(i)].value;
    t.pixelSize = L.labelSize;
    t.turned = L.labelsTurned;
    const QFontMetrics fm(fontOf(t.pixelSize));
    t.text = m_data.m_items[size_t(i)].label;
    if (L.labelRoom > 0 && boxWidth(fm, t.text) > L.labelRoom)
        t.text = fm.elidedText(t.text, Qt::ElideRight, L.labelRoom - 2);
    const int len = boxWidth(fm, t.text), thick = fm.height();
    const int w = t.turned ? thick : len, h = t.turned ? len : thick;
    const QRect bar = BarRect(i);
    const int columnLeft = L.margin + i * L.column;
    const int left = placeLeft(bar.left() + bar.width() / 2, w, columnLeft, L.column);
    // Under a negative bar the label goes below the bar's value; otherwise it goes straight under
    // the base line.
    const int y0 = v < 0 && bar.height() > 0 ? L.base + bar.height() + L.valueZone : L.base;
    const int y = t.turned ? y0 + 2 : y0 + (L.labelZone - h) / 2;
    t.rect = QRect(left, y, w, h);
    return t;
}

void CStatChart::updateScrollBar() {
    const bool wasShown = m_scroll->isVisibleTo(this);
    const int bar = m_scroll->sizeHint().height();
    const int overflow = Layout().pictureWidth - width();
    // Signals are blocked so that a value clamped by setRange does not render halfway through;
    // every caller renders afterwards.
    const QSignalBlocker block(m_scroll);
    // Example: a picture 28006 wide in a window 800 wide scrolls from 0 to 27206, a page per
    // window width or one column per step.
    if (overflow > 0) {
        m_scroll->setGeometry(0, height() - bar, width(), bar);
        m_scroll->setRange(0, overflow);
        m_scroll->setPageStep(std::max(1, width()));
        m_scroll->setSingleStep(Layout().column);
        m_scroll->show();
    } else {
        m_scroll->setRange(0, 0);
        m_scroll->hide();
    }
    if (m_scroll->isVisibleTo(this) != wasShown)
        invalidateLayout(); // the picture's height follows the scroll bar
}

int CStatChart::ScrollPos() const {
    return m_scroll->value();
}
int CStatChart::ScrollMax() const {
    return m_scroll->maximum();
}
int CStatChart::PageStep() const {
    return m_scroll->pageStep();
}

void CStatChart::SetScrollPos(int x) {
    m_scroll->setValue(x); // redraws through valueChanged when it moves
}

int CStatChart::PictureWidth() const {
    return Layout().pictureWidth;
}

int CStatChart::PictureHeight() const {
    return Layout().height;
}

QImage CStatChart::PictureImage() {
    const int w = PictureWidth(), h = PictureHeight();
    // Returns a null image for a picture that is too wide, empty or too large to allocate;
    // otherwise the whole picture is painted from column 0.
    if (w > kMaxPictureWidth || w <= 0 || h <= 0)
        return QImage();
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    QPainter p(&image);
    PaintPicture(p, 0, w, h);
    return image;
}

void CStatChart::renderView() {
    const QSize size = viewRect().size();
    if (size.isEmpty()) {
        m_view = QImage();
        return;
    }
    // The view image is allocated again only when the window's size changes.
    if (m_view.size() != size)
        m_view = QImage(size, QImage::Format_RGB32);
    QPainter p(&m_view);
    // A window lower than the texts need shows the top of the picture.
    PaintPicture(p, ScrollPos(), size.width(), PictureHeight());
}

void CStatChart::PaintPicture(QPainter &p, int x0, int w, int h) {
    // x0 is the picture column at the target's left edge, and w and h give the target's size. The
    // title strip is painted after the bars, so it covers anything reaching into it, and the frame
    // is painted last.
    p.fillRect(QRect(0, 0, w, h), qcolor(m_background));
    if (m_gridShown)
        drawGrid(p, x0, w, h);
    m_data.m_background = m_background;
    drawBars(p, x0, w, h);
    drawTitle(p, w, h);
    // One-pixel frame round the part drawn.
    const QColor frame = qcolor(Darken(m_background, 100));
    p.fillRect(QRect(0, 0, w, 1), frame);
    p.fillRect(QRect(0, h - 1, w, 1), frame);
    p.fillRect(QRect(0, 0, 1, h), frame);
    p.fillRect(QRect(w - 1, 0, 1, h), frame);
}

void CStatChart::drawGrid(QPainter &p, int x0, int w, int h) {
    const int W = PictureWidth();
    // The grid stops above the label zone and the title strip.
    const int gh = h - Layout().strip - 3 - Layout().labelZone;
    if (gh <= 0)
        return;
    p.setPen(QPen(qcolor(m_grid.pen), 0));
    const int sx =
        std::max(1, m_grid.vertical ? W / int(m_grid.vertical) : int(CChartGrid::kDefaultSpacing));
    const int sy = std::max(1, m_grid.horizontal ? gh / int(m_grid.horizontal)
                                                 : int(CChartGrid::kDefaultSpacing));
    // Vertical lines sit at fixed places of the picture; only those shown are drawn.
    for (int x = (x0 + sx - 1) / sx * sx; x < std::min(W, x0 + w); x += sx)
        p.drawLine(x - x0, 0, x - x0, gh - 1);
    // Horizontal lines run from the grid's foot upward, every sy rows.
    for (int y = gh; y >= 0; y -= sy)
        p.drawLine(0, y, w - 1, y);
}

void CStatChart::drawText(QPainter &p, const ChartText &t) {
    if (t.text.isEmpty())
        return;
    p.setFont(fontOf(t.pixelSize));
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    if (!t.turned) {
        p.drawText(t.rect, flags, t.text);
        return;
    }
    // Turned a quarter to the left: it reads upwards, its foot at the box's bottom.
    p.save();
    // Rotated -90 degrees about the box's bottom-left corner, the text is laid out in a box whose
    // width and height are swapped.
    p.translate(t.rect.left(), t.rect.bottom() + 1);
    p.rotate(-90);
    p.drawText(QRect(0, 0, t.rect.height(), t.rect.width()), flags, t.text);
    p.restore();
}

void CStatChart::drawBars(QPainter &p, int x0, int w, int h) {
    Q_UNUSED(h);
    CChartData &d = m_data;
    const ChartLayout &L = Layout();
    if (d.Count() == 0)
        return;

    const int bw = L.bar;
    const int col = L.column;
    // Only the visible columns are drawn, with one more on each side so that texts reaching into
    // view are drawn too. x0 0, margin 10, columns of 39 and a view 800 wide give bars 0 to 21.
    const int first = std::max(0, (x0 - L.margin) / col - 1);
    const int last = std::min(d.Count() - 1, (x0 + w - L.margin) / col + 1);
    if (first > last)
        return;

    p.save();
    // Bar and text boxes are in picture columns; this shifts them into the view.
    p.translate(-x0, 0);
    p.setPen(Qt::black);
    const QColor background = qcolor(m_background);
    auto pixel = [&p](int x, int y, const QColor &c) { p.fillRect(QRect(x, y, 1, 1), c); };

    for (int i = first; i <= last; ++i) {
        const ChartItem &item = d.m_items[size_t(i)];
        // The bar colour is moved away from the background. The outline is 100 darker and the
        // gradient starts 86 darker; a blend of the outline with the background softens the
        // corners.
        const COLORREF colour = DistinctColor(item.colour, m_background);
        const COLORREF c1 = Darken(colour, 100);
        const COLORREF c2 = Darken(colour, 86);
        const COLORREF c3 = Blend(c1, m_background, 40);
        const QColor qc1 = qcolor(c1), qc3 = qcolor(c3);

        const QRect bar = BarRect(i);
        const bool down = item.value < 0 && bar.height() > 0;
        const int hi = bar.height();
        const int x = bar.left();
        const int top = bar.top();
        p.fillRect(bar, qc1);

        // Shading: one-pixel columns from a pale left part into a gradient toward the
        // bar's own colour, inside a one-pixel outline.
        const int shade = hi - 2;
        if (shade > 0) {
            for (int k = 1; k <= bw - 2; ++k) {
                // Column k goes k / bw of the way from the 86-darker colour toward the bar colour.
                const int gr = red(c2) + (red(colour) - red(c2)) * k / bw;
                const int gg = green(c2) + (green(colour) - green(c2)) * k / bw;
                const int gb = blue(c2) + (blue(colour) - blue(c2)) * k / bw;
                COLORREF g = rgb(gr, gg, gb);
                // The left half is blended with white, keeping 37 percent of the gradient at k 1
                // and 5 percent more per column, so 57 at k 5.
                if (k < bw / 2)
                    g = Blend(g, kWhite, std::min(100, 37 + 5 * (k - 1)));
                p.fillRect(QRect(x + k, top + 1, 1, shade), qcolor(g));
            }
        }

        // Rounded corners at the end away from the base line.
        const int e0 = down ? L.base + hi - 1 : top; // the end row
        const int e1 = down ? e0 - 1 : e0 + 1;       // the row next to it
        pixel(x, e0, background);
        pixel(x + bw - 1, e0, background);
        pixel(x + 1, e0, qc3);
        pixel(x, e1, qc3);
        pixel(x + bw - 2, e0, qc3);
        pixel(x + bw - 1, e1, qc3);
        pixel(x + bw - 2, e1, qc1);
        pixel(x + 1, e1, qc1);

        drawText(p, ValueText(i));
        drawText(p, LabelText(i));
    }
    p.restore();
}

void CStatChart::drawTitle(QPainter &p, int w, int h) {
    const int stripHeight = Layout().strip;
    // The strip is the bottom of the picture: the title in its top 20 rows, with a grey copy 2
    // pixels right and down behind it, and the period in its bottom 16.
    const QRect strip(0, h - stripHeight, w, stripHeight);
    p.fillRect(strip, qcolor(m_background));
    const QRect titleLine(0, h - stripHeight, w, kStrip);
    p.setFont(TitleFont());
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    p.setPen(qcolor(kTitleShadow));
    p.drawText(titleLine.adjusted(2, 2, 0, 0), flags, m_title);
    p.setPen(Qt::black);
    p.drawText(titleLine, flags, m_title);
    if (!m_period.isEmpty()) {
        QFont f = TitleFont();
        f.setPixelSize(12);
        f.setBold(false);
        p.setFont(f);
        p.setPen(QColor(kPeriodColour));
        p.drawText(QRect(0, h - kPeriodLine - 1, w, kPeriodLine), flags, m_period);
    }
}

QString CStatChart::HitTest(const QPoint &pos) {
    Layout(); // the bar store's columns
    // The view's x plus the scroll position gives the picture column; the text is kept in
    // m_tipText, which the tip reads.
    m_tipText = m_data.HitTest(pos.x() + ScrollPos());
    return m_tipText;
}

void CStatChart::paintEvent(QPaintEvent *) {
    // Renders again when the window's size has changed since the last render.
    if (m_view.size() != viewRect().size())
        renderView();
    QPainter p(this);
    if (!m_view.isNull())
        p.drawImage(0, 0, m_view);
}

void CStatChart::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The order is layout, scroll bar, then view: updateScrollBar reads the new layout and may
    // invalidate it again.
    invalidateLayout();
    updateScrollBar();
    if (m_created)
        renderView();
}

void CStatChart::mouseMoveEvent(QMouseEvent *event) {
    QWidget::mouseMoveEvent(event);
    if (!m_tip)
        return;
    const QPoint pos = event->position().toPoint();
    const QPoint global = event->globalPosition().toPoint();
    // Over the scroll bar, the tip hides.
    if (!viewRect().contains(pos)) {
        m_tip->Hide(global);
        return;
    }
    // Show reads the text that HitTest has just stored.
    if (HitTest(pos).isEmpty())
        m_tip->Hide(global);
    else
        m_tip->Show(global);
}

void CStatChart::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (m_tip)
        m_tip->Hide();
}

void CStatChart::leaveEvent(QEvent *event) {
    QWidget::leaveEvent(event);
    if (m_tip)
        m_tip->Hide();
}

void CStatChart::wheelEvent(QWheelEvent *event) {
    // Ignored when nothing scrolls, so the event goes on to the parent.
    if (!m_scroll->isVisibleTo(this)) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    // A delta under 40 gives no step; the wheel turned up or left moves toward the first bar.
    const int steps = (delta.x() != 0 ? delta.x() : delta.y()) / 40; // 3 columns a notch
    SetScrollPos(ScrollPos() - steps * Layout().column);
    if (m_tip)
        m_tip->Hide();
    event->accept();
}

COLORREF CStatChart::RandomColor(QRandomGenerator &random) {
    // bounded(255) gives 0 to 254, so no channel is ever 255; drawing blue, green and red in turn
    // fixes the colours for a given seed.
    const int b = int(random.bounded(255u));
    const int g = int(random.bounded(255u));
    const int r = int(random.bounded(255u));
    return rgb(r, g, b);
}

QFont CStatChart::LabelFont() {
    // The Song face of the machine's CJK fonts, 10 pixels high.
    QFont f(QStringLiteral("Noto Serif CJK SC"));
    f.setFamilies({QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC"),
                   QStringLiteral("WenQuanYi Zen Hei")});
    f.setPixelSize(10);
    f.setWeight(QFont::Normal);
    return f;
}

QFont CStatChart::TitleFont() {
    QFont f(QStringLiteral("Noto Sans CJK SC"));
    f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
    f.setPixelSize(14);
    f.setBold(true);
    return f;
}

bool CStatChart::RenderSample(const QString &pngPath, const QSize &size) {
    // A chart built off-screen with fixed values and seeded colours, so every run draws the same
    // picture.
    CStatChart chart;
    chart.resize(size);
    chart.Create(QRect(QPoint(0, 0), size), nullptr, 0,
                 QStringLiteral("总盈利额 - 按日统计 - 所有客户"));
    // Create showed the chart; from here it is only painted into an image.
    chart.hide();
    chart.SetBackColor(0xF0FFFF);
    chart.ShowGrid(false, false);
    QRandomGenerator random(20130501);
    const int values[] = {1280, 860,  0,    2310, 1745, 990, 3120, 2480, 1530, 620,
                          1890, 2760, 3400, 2105, 1660, 940, 2250, 1375, 2890, 1510};
    int day = 1;
    for (int v : values)
        chart.AddItem(v, QStringLiteral("%1日").arg(day++), RandomColor(random), false);
    chart.Redraw();
    return chart.PictureImage().save(pngPath, "PNG");
}
