/*
 * Shows a chart's tip text in a frameless top-level panel that never takes the focus, beside the
 * pointer. Show copies the chart's text, held by reference, into the current text and heading. It
 * then sizes the panel with SizeFor, places it with Place and starts a single-shot timer whose
 * timeout calls Hide. Show, Hide and pointer moves over the panel record the pointer, and Show
 * returns early for that same pointer, so a hidden tip stays away until the pointer moves. One
 * rounded path shapes both the window mask and the painted panel.
 */
#include "stats/ChartTip.h"

#include "stats/StatChart.h"

#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

namespace {

constexpr QRgb kFill = qRgb(255, 255, 220);
constexpr QRgb kBorder = qRgb(240, 210, 80);
constexpr QRgb kHeadingColour = qRgb(255, 100, 0);
constexpr QRgb kFirstLineColour = qRgb(10, 100, 10);
constexpr QRgb kMoreLinesColour = qRgb(150, 150, 150);

// A rounded rectangle of radius 5 over the whole size, used for both the mask and the painting, so
// the painted edge and the window's edge agree.
QPainterPath panelPath(const QSize &size) {
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size.width(), size.height()), 5, 5);
    return path;
}

// The chart's label font at 20 pixels: bold for the heading, plain for the lines below it.
QFont tipFont(bool bold) {
    QFont f = CStatChart::LabelFont();
    f.setPixelSize(20);
    f.setBold(bold);
    return f;
}

} // namespace

// enabled and source are kept as references, so they must stay valid for the tip's whole life; the
// tip sees every change to them without being told.
CChartTip::CChartTip(QWidget *owner, const bool &enabled, const QString &source, int displayMs)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowDoesNotAcceptFocus),
      m_enabled(enabled), m_source(source) {
    setObjectName(QStringLiteral("chartTip"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    resizePanel(QSize(kWidth, kHeight));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(displayMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { Hide(); });
}

void CChartTip::resizePanel(const QSize &size) {
    // Does nothing when the size is unchanged and a mask is already set; the first call always
    // sets one, because a widget's mask starts empty.
    if (size == this->size() && !mask().isEmpty())
        return;
    setFixedSize(size);
    // The rounded panel is the whole window: the corners outside it are not part of it.
    setMask(QRegion(panelPath(size).toFillPolygon().toPolygon()));
}

QSize CChartTip::SizeFor(const QString &text, const QRect &screen) {
    // Never narrower than 200, even on a tiny screen; otherwise at most 8 pixels short of the
    // screen's width.
    const int maxWidth = std::max(kWidth, screen.width() - 8);
    const QFontMetrics bold(tipFont(true)), plain(tipFont(false));
    int width = kWidth;
    int extraRows = 0;
    const int firstBreak = text.indexOf(u'\n');
    int start = 0;
    if (firstBreak >= 0) {
        const QString heading = text.left(firstBreak);
        // The 14 pixels cover the 6-pixel margins the painting keeps on each side, plus 2; a
        // 300-pixel heading gives a tip 314 wide.
        const int w = bold.horizontalAdvance(heading) + 14;
        width = std::max(width, std::min(w, maxWidth));
        if (w > maxWidth) {
            const QRect wrapped = bold.boundingRect(QRect(0, 0, maxWidth - 14, 100000),
                                                    Qt::TextWrapAnywhere, heading);
            // The rows the wrapped heading needs beyond its normal 24: a wrapped height of 84 adds
            // 60 and makes the tip 160 high.
            extraRows = wrapped.height() - 24;
        }
        start = firstBreak + 1;
    }
    // Only lines ended by a line break are measured, as only those are painted.
    for (int next = text.indexOf(u'\n', start); next >= 0;
         start = next + 1, next = text.indexOf(u'\n', start))
        width = std::max(
            width, std::min(plain.horizontalAdvance(text.mid(start, next - start)) + 14, maxWidth));
    return QSize(width, kHeight + std::max(0, extraRows));
}

QRect CChartTip::Place(const QPoint &pointer, const QRect &screen, const QSize &size) {
    // Example on a 1920 x 1080 screen at 0, 0 with a 200 x 100 tip: pointer (1900, 500) gives x
    // 1910, which reaches the edge, so x becomes 1920 - 200 - 4 = 1716; y 520 stays.
    QRect r(QPoint(pointer.x() + 10, pointer.y() + 20), size);
    const int screenRight = screen.x() + screen.width();
    const int screenBottom = screen.y() + screen.height();
    if (r.x() + r.width() >= screenRight)
        r.moveLeft(screenRight - r.width() - 4);
    if (r.y() + r.height() >= screenBottom)
        r.moveTop(screenBottom - r.height());
    return r;
}

QRect CChartTip::screenFor(const QPoint &pointer) const {
    QScreen *screen = QGuiApplication::screenAt(pointer);
    if (!screen)
        screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

void CChartTip::Show() {
    Show(QCursor::pos());
}

void CChartTip::Show(const QPoint &pointer) {
    if (!m_enabled)
        return;
    // On the same bar the tip neither follows the pointer nor starts its time again.
    if (isVisible() && m_source == m_current)
        return;
    m_current = m_source;
    const int firstBreak = m_current.indexOf(u'\n');
    m_heading = firstBreak >= 0 ? m_current.left(firstBreak) : QString();
    // If this is the same pointer as at the last Show, at Hide or at a move over the panel,
    // nothing is shown, although the text above is already taken.
    if (pointer == m_lastPointer)
        return;
    m_lastPointer = pointer;
    m_timer.stop();
    const QRect screen = screenFor(pointer);
    resizePanel(SizeFor(m_current, screen));
    setGeometry(Place(pointer, screen, size()));
    show();
    repaint();
    m_timer.start();
}

void CChartTip::Hide() {
    Hide(QCursor::pos());
}

void CChartTip::Hide(const QPoint &pointer) {
    // Remembering where the pointer is keeps the tip away until the pointer moves.
    m_lastPointer = pointer;
    m_timer.stop();
    hide();
}

void CChartTip::mousePressEvent(QMouseEvent *event) {
    QWidget::mousePressEvent(event);
    // A click hides the tip and records the click's position, so the tip stays hidden until the
    // pointer moves on.
    Hide(event->globalPosition().toPoint());
}

void CChartTip::mouseMoveEvent(QMouseEvent *event) {
    QWidget::mouseMoveEvent(event);
    // Only when the pointer is over the panel; the display time is not restarted.
    if (rect().contains(event->position().toPoint())) {
        // Step out of the pointer's way.
        const QPoint pointer = event->globalPosition().toPoint();
        m_lastPointer = pointer;
        move(Place(pointer, screenFor(pointer), size()).topLeft());
    }
}

void CChartTip::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const int W = width(), H = height();
    const QPainterPath path = panelPath(size());
    p.fillPath(path, QColor(kFill));
    // A border 2 pixels wide: the panel less the same shape 2 pixels inside it.
    QPainterPath inner;
    inner.addRoundedRect(QRectF(2, 2, W - 4, H - 4), 4, 4);
    p.fillPath(path.subtracted(inner), QColor(kBorder));

    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    int start = 0;
    int y = 26;
    const int firstBreak = m_current.indexOf(u'\n');
    if (firstBreak >= 0) {
        p.setFont(tipFont(true));
        p.setPen(QColor(kHeadingColour));
        // A heading too long for one line goes on over the next ones (the tip is made
        // high enough for it).
        const int headingRows = std::max(24, H - kHeight + 24);
        p.drawText(QRect(6, 2, W - 12, headingRows),
                   headingRows > 24 ? int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere)
                                    : flags,
                   m_heading);
        y = headingRows + 2;
        start = firstBreak + 1;
    }
    p.setFont(tipFont(false));
    p.setPen(QColor(kFirstLineColour));
    // Only lines ended by a line break are drawn; the first in green, the rest in grey.
    for (int next = m_current.indexOf(u'\n', start); next >= 0;
         start = next + 1, next = m_current.indexOf(u'\n', start)) {
        // Each line's box is 46 high but lines step by 26, so the boxes overlap, while the
        // vertically centred texts stay 26 rows apart.
        p.drawText(QRect(6, y + 4, W - 12, 46), flags, m_current.mid(start, next - start));
        y += 26;
        p.setPen(QColor(kMoreLinesColour));
    }
}
