#include "stats/StatChart.h"

#include "stats/ChartTip.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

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
    if (!std::isfinite(v))
        return 0;
    return qint64(std::clamp(v, -9.0e18, 9.0e18));
}

// How far apart two colours look: channel differences weighted 2:4:3 (red, green,
// blue), 0 for equal colours, 255 for black against white.
double colourDistance(COLORREF a, COLORREF b) {
    const int dr = red(a) - red(b), dg = green(a) - green(b), db = blue(a) - blue(b);
    return std::sqrt(2.0 * dr * dr + 4.0 * dg * dg + 3.0 * db * db) / 3.0;
}

constexpr double kMinDistance = 80.0;

} // namespace

COLORREF Darken(COLORREF colour, int d) {
    return rgb(std::abs(red(colour) - d), std::abs(green(colour) - d), std::abs(blue(colour) - d));
}

COLORREF Blend(COLORREF a, COLORREF b, int p) {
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

void CChartData::Add(double value, const QString &label, COLORREF colour) {
    m_items.push_back({label, value, colour});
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
    return QStringLiteral("%1\n%2\n").arg(GetLabel(i)).arg(wholeValue(GetValue(i)));
}

// ---- CStatChart ----

CStatChart::CStatChart(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statChart"));
    setAttribute(Qt::WA_OpaquePaintEvent); // the image covers the whole window
    setMouseTracking(true);
    m_grid.pen = Darken(m_background, 50);
    m_scroll = new QScrollBar(Qt::Horizontal, this);
    m_scroll->setObjectName(QStringLiteral("chartScrollBar"));
    m_scroll->hide();
    m_scroll->setFocusPolicy(Qt::NoFocus);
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
    if (m_created)
        return false;
    if (parent != parentWidget())
        setParent(parent);
    if (rect.isValid())
        setGeometry(rect);
    m_title = title;
    m_created = true;
    m_tip = new CChartTip(this, m_tipEnabled, m_tipText, kTipTime);
    updateScrollBar();
    renderView();
    show();
    return true;
}

void CStatChart::Clear() {
    m_data.Clear();
    if (m_tip)
        m_tip->Hide();
    m_scroll->setValue(0);
    Redraw();
}

void CStatChart::SetTitle(const QString &title) {
    m_title = title;
}

void CStatChart::SetBackColor(COLORREF colour) {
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
    if (redraw)
        Redraw();
}

void CStatChart::Redraw() {
    if (!m_created)
        return;
    updateScrollBar();
    renderView();
    update();
}

QRect CStatChart::viewRect() const {
    const int bar = m_scroll->isVisibleTo(this) ? m_scroll->sizeHint().height() : 0;
    return QRect(0, 0, width(), std::max(0, height() - bar));
}

void CStatChart::updateScrollBar() {
    const int bar = m_scroll->sizeHint().height();
    const int overflow = m_data.TotalWidth() - width();
    const QSignalBlocker block(m_scroll);
    if (overflow > 0) {
        m_scroll->setGeometry(0, height() - bar, width(), bar);
        m_scroll->setRange(0, overflow);
        m_scroll->setPageStep(std::max(1, width()));
        m_scroll->setSingleStep(m_data.ColumnWidth());
        m_scroll->show();
    } else {
        m_scroll->setRange(0, 0);
        m_scroll->hide();
    }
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
    return std::max(m_data.TotalWidth(), width());
}

int CStatChart::PictureHeight() const {
    return viewRect().height();
}

QImage CStatChart::PictureImage() {
    const int w = PictureWidth(), h = PictureHeight();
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
    if (m_view.size() != size)
        m_view = QImage(size, QImage::Format_RGB32);
    QPainter p(&m_view);
    PaintPicture(p, ScrollPos(), size.width(), size.height());
}

void CStatChart::PaintPicture(QPainter &p, int x0, int w, int h) {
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
    const int gh = h - 23 - (m_data.LabelsShown() ? 10 : 0);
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
    for (int y = gh; y >= 0; y -= sy)
        p.drawLine(0, y, w - 1, y);
}

void CStatChart::drawBars(QPainter &p, int x0, int w, int h) {
    CChartData &d = m_data;
    const int D = h - 2;
    d.m_drawHeight = D;
    const int W = PictureWidth();
    d.m_margin = (W - d.TotalWidth()) * 0.5;
    if (d.Count() == 0)
        return;

    const int V = d.ValuesShown() ? 20 : 0;
    const int L = d.LabelsShown() ? 10 : 0;
    const int bw = d.BarWidth();
    const int col = d.ColumnWidth();
    // Without negative values the tallest bar reaches V below the top and the base line
    // lies above the labels and the title strip. Negative bars hang below the base
    // line; they need room for their value and label under them, and the height is
    // shared between both directions in proportion to the largest and smallest value.
    double A, range;
    int base;
    if (d.Minimum() < 0) {
        A = D - 20 - 2 * V - L;
        range = d.Maximum() - d.Minimum();
        base = V + int(A * d.Maximum() / range);
    } else {
        A = D - 20 - V - L;
        range = d.ScaleMax();
        base = D - 20 - L;
    }
    A = std::max(0.0, A); // a window too low for any bar

    const int imargin = int(d.m_margin);
    const int first = std::max(0, (x0 - imargin) / col - 1);
    const int last = std::min(d.Count() - 1, (x0 + w - imargin) / col + 1);
    if (first > last)
        return;

    p.save();
    p.translate(-x0, 0);
    p.setFont(LabelFont());
    p.setPen(Qt::black);
    const int textFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    const QColor background = qcolor(m_background);
    auto pixel = [&p](int x, int y, const QColor &c) { p.fillRect(QRect(x, y, 1, 1), c); };

    for (int i = first; i <= last; ++i) {
        const ChartItem &item = d.m_items[size_t(i)];
        const COLORREF colour = DistinctColor(item.colour, m_background);
        const COLORREF c1 = Darken(colour, 100);
        const COLORREF c2 = Darken(colour, 86);
        const COLORREF c3 = Blend(c1, m_background, 40);
        const QColor qc1 = qcolor(c1), qc3 = qcolor(c3);

        double hgt = item.value * A / range;
        if (!std::isfinite(hgt))
            hgt = 0.0;
        const bool down = hgt < 0;
        if (down)
            hgt = -hgt;
        const int hi = int(hgt);
        const int x = col * i + imargin;
        // top: the first row of the bar; end: its row farthest from the base line.
        const int top = down ? base : base - hi;
        p.fillRect(QRect(x, top, bw, hi), qc1);

        // Shading: one-pixel columns from a pale left part into a gradient toward the
        // bar's own colour, inside a one-pixel outline.
        const int shade = int(hgt - 2.0);
        if (shade > 0) {
            for (int k = 1; k <= bw - 2; ++k) {
                const int gr = red(c2) + (red(colour) - red(c2)) * k / bw;
                const int gg = green(c2) + (green(colour) - green(c2)) * k / bw;
                const int gb = blue(c2) + (blue(colour) - blue(c2)) * k / bw;
                COLORREF g = rgb(gr, gg, gb);
                if (k < bw / 2)
                    g = Blend(g, kWhite, std::min(100, 37 + 5 * (k - 1)));
                p.fillRect(QRect(x + k, top + 1, 1, shade), qcolor(g));
            }
        }

        // Rounded corners at the end away from the base line.
        const int e0 = down ? base + hi - 1 : top; // the end row
        const int e1 = down ? e0 - 1 : e0 + 1;     // the row next to it
        pixel(x, e0, background);
        pixel(x + bw - 1, e0, background);
        pixel(x + 1, e0, qc3);
        pixel(x, e1, qc3);
        pixel(x + bw - 2, e0, qc3);
        pixel(x + bw - 1, e1, qc3);
        pixel(x + bw - 2, e1, qc1);
        pixel(x + 1, e1, qc1);

        if (down) {
            const int below = base + hi;
            if (V)
                p.drawText(QRect(x, below, col - 1, 20), textFlags,
                           QString::number(wholeValue(item.value)));
            if (L)
                p.drawText(QRect(x, below + V, col - 1, 10), textFlags, item.label);
        } else {
            if (V)
                p.drawText(QRect(x, top - 20, col - 1, 20), textFlags,
                           QString::number(wholeValue(item.value)));
            if (L)
                p.drawText(QRect(x, top + hi, col - 1, 10), textFlags, item.label);
        }
    }
    p.restore();
}

void CStatChart::drawTitle(QPainter &p, int w, int h) {
    const QRect strip(0, h - 20, w, 20);
    p.fillRect(strip, qcolor(m_background));
    p.setFont(TitleFont());
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    p.setPen(qcolor(kTitleShadow));
    p.drawText(strip.adjusted(2, 2, 0, 0), flags, m_title);
    p.setPen(Qt::black);
    p.drawText(strip, flags, m_title);
}

QString CStatChart::HitTest(const QPoint &pos) {
    m_tipText = m_data.HitTest(pos.x() + ScrollPos());
    return m_tipText;
}

void CStatChart::paintEvent(QPaintEvent *) {
    if (m_view.size() != viewRect().size())
        renderView();
    QPainter p(this);
    if (!m_view.isNull())
        p.drawImage(0, 0, m_view);
}

void CStatChart::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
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
    if (!viewRect().contains(pos)) {
        m_tip->Hide(global);
        return;
    }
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
    if (!m_scroll->isVisibleTo(this)) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    const int steps = (delta.x() != 0 ? delta.x() : delta.y()) / 40; // 3 columns a notch
    SetScrollPos(ScrollPos() - steps * m_data.ColumnWidth());
    if (m_tip)
        m_tip->Hide();
    event->accept();
}

COLORREF CStatChart::RandomColor(QRandomGenerator &random) {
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
    CStatChart chart;
    chart.resize(size);
    chart.Create(QRect(QPoint(0, 0), size), nullptr, 0,
                 QStringLiteral("总盈利额 - 按日统计 - 所有客户"));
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
