#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

// The balloon the chart shows beside the pointer over a bar: the bar's label as a bold
// heading and its value below, on a pale yellow rounded panel with a golden border.
// It never takes the focus and hides itself after the display time, on a click, or
// when the chart asks. It reads its text and its on/off switch from the chart.
class CChartTip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 100;

    // owner: the chart (the tip is a top-level window owned by it); enabled and source:
    // the chart's tip switch and tip text ("heading\nline\n...").
    CChartTip(QWidget *owner, const bool &enabled, const QString &source, int displayMs);

    // Shows or moves the tip for the current source text beside the pointer.
    void Show();
    void Show(const QPoint &pointer); // pointer in screen coordinates
    void Hide();
    void Hide(const QPoint &pointer);

    // Where the tip goes for a pointer on a screen: 10 right and 20 below it, moved
    // left so that it ends 4 pixels inside the screen's right edge, and up so that it
    // ends at the screen's bottom edge.
    // A tip larger than 200 x 100 (a long label or value) is placed the same way.
    static QRect Place(const QPoint &pointer, const QRect &screen,
                       const QSize &size = QSize(kWidth, kHeight));
    // The size the tip needs for a text on a screen: 200 x 100 at the least, wider for a
    // longer heading or line (up to the screen's width), and higher when the heading has
    // to go over several lines.
    static QSize SizeFor(const QString &text, const QRect &screen);

    QString CurrentText() const { return m_current; }
    QString Heading() const { return m_heading; }
    QPoint LastPointer() const { return m_lastPointer; }
    bool IsTimerRunning() const { return m_timer.isActive(); }
    int DisplayTime() const { return m_timer.interval(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QRect screenFor(const QPoint &pointer) const;
    void resizePanel(const QSize &size);

    const bool &m_enabled;
    const QString &m_source;
    QString m_current;
    QString m_heading;
    QPoint m_lastPointer{-1, -1};
    QTimer m_timer;
};
