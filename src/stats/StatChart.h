#pragma once

#include "controls/ColorRef.h"

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

class CChartTip;
class QPainter;
class QPrinter;
class QRandomGenerator;
class QScrollBar;

// Colour helpers of the chart (colours are 0x00BBGGRR values).
// Darken: each channel becomes |channel - d|.
COLORREF Darken(COLORREF colour, int d);
// Blend: each channel becomes (p * a + (100 - p) * b) / 100, p a percentage.
COLORREF Blend(COLORREF a, COLORREF b, int p);
// The colour a bar is drawn in: the given one, or, when it lies too close to the
// background to be seen, the same hue moved away from the background far enough.
COLORREF DistinctColor(COLORREF colour, COLORREF background);

// One bar.
struct ChartItem {
    QString label;
    double value = 0.0;
    COLORREF colour = 0;
};

// The bars of a chart, in the order they were added, with the figures the drawing
// and the hit test need.
class CChartData {
public:
    void Add(double value, const QString &label, COLORREF colour);
    void Clear();

    int Count() const { return int(m_items.size()); }
    double GetValue(int i) const;                // -1.0 outside 0..Count()-1
    QString GetLabel(int i) const;               // empty outside
    COLORREF GetColor(int i) const;              // 0 outside
    double Maximum() const { return m_maximum; } // never below 0
    double Minimum() const { return m_minimum; } // never above 0
    double ScaleMax() const { return m_maximum == 0.0 ? 1.0 : m_maximum; }
    int TotalWidth() const { return m_totalWidth; }
    int DrawHeight() const { return m_drawHeight; }
    int BarWidth() const { return m_barWidth; }
    int Gap() const { return m_gap; }
    int ColumnWidth() const { return m_barWidth + m_gap; }
    bool LabelsShown() const { return m_showLabels; }
    bool ValuesShown() const { return m_showValues; }
    void ShowLabels(bool on) { m_showLabels = on; }
    void ShowValues(bool on) { m_showValues = on; }
    double Margin() const { return m_margin; }

    // Index of the bar whose column (bar and the gap to its right) holds picture x,
    // or -1; the tip text "label\nvalue\n" of the bar, or empty.
    int HitIndex(double pictureX) const;
    QString HitTest(double pictureX) const;

private:
    friend class CStatChart;
    std::vector<ChartItem> m_items;
    double m_maximum = 0.0;
    double m_minimum = 0.0;
    int m_totalWidth = 0;
    int m_drawHeight = 0;
    int m_barWidth = 24;
    int m_gap = 4;
    bool m_showLabels = true;
    bool m_showValues = true;
    COLORREF m_background = 0xFFFFFF;
    double m_margin = 0.0;
};

// Background grid: a one-pixel pen and the numbers of vertical and horizontal lines
// (0: a line every 10 pixels).
struct CChartGrid {
    COLORREF pen = 0;
    unsigned vertical = 0;
    unsigned horizontal = 0;
    static constexpr unsigned kDefaultSpacing = 10;
};

// The bar chart of the statistics dialog. The picture is as wide as its bars (at least
// as wide as the window); the window shows a part of it and scrolls sideways when the
// bars do not fit. Only the part shown is drawn: into an off-screen image of the
// window's size, copied to the screen on paint.
class CStatChart : public QWidget {
    Q_OBJECT
public:
    // Widest picture that is saved or printed, in pixels.
    static constexpr int kMaxPictureWidth = 32767;
    // How long the tooltip stays, in milliseconds.
    static constexpr int kTipTime = 4000;

    explicit CStatChart(QWidget *parent = nullptr);
    ~CStatChart() override;

    // Places the chart in parent at rect (x, y, width, height), sets the title, shows it
    // and makes its tooltip. False, changing nothing, when it was created before.
    bool Create(const QRect &rect, QWidget *parent, int id, const QString &title);
    bool IsCreated() const { return m_created; }
    // Removes every bar and scrolls back to the start.
    void Clear();
    void SetTitle(const QString &title);
    QString GetTitle() const { return m_title; }
    void SetBackColor(COLORREF colour);
    COLORREF GetBackColor() const { return m_background; }
    void EnableTip(bool on);
    bool IsTipEnabled() const { return m_tipEnabled; }
    void ShowGrid(bool show, bool redraw = true);
    // Appends a bar; with redraw the picture is drawn again at once.
    void AddItem(double value, const QString &label, COLORREF colour, bool redraw = false);
    // Draws the shown part of the picture from the current bars and repaints.
    void Redraw();

    // Saves the whole picture. An empty path asks for a file ("位图文件 (*.bmp)" or a
    // PNG picture); the file is replaced only once it is completely written.
    // False with GetErrorText() set when it did not work.
    bool SaveBitmap(const QString &path = QString());
    QString GetErrorText() const { return m_errorText; }
    // Asks for a printer and prints the whole picture on one page, centred, its
    // proportions kept (landscape preselected for a picture wider than tall). With a
    // printer given, that printer is offered in the dialog and printed on.
    void Print(QPrinter *printer = nullptr);
    // The save dialog: true and path set when the user chose a file.
    bool ChooseBitmapFile(QString &path);

    // Sideways scrolling, in picture pixels.
    int ScrollPos() const;
    void SetScrollPos(int x);
    int ScrollMax() const;
    int PageStep() const;
    QScrollBar *horizontalScrollBar() const { return m_scroll; }

    // The whole picture: as wide as the bars (at least the shown width), as high as the
    // shown part. PictureImage() is null when it is wider than kMaxPictureWidth.
    int PictureWidth() const;
    int PictureHeight() const;
    QImage PictureImage();
    // The off-screen image of the shown part, as last drawn.
    const QImage &ViewImage() const { return m_view; }
    // Draws the part of the picture from picture x x0, w wide and h high, at (0, 0).
    void PaintPicture(QPainter &p, int x0, int w, int h);

    const CChartData &Data() const { return m_data; }
    CChartData &Data() { return m_data; }
    CChartTip *Tip() const { return m_tip; }
    QString TipText() const { return m_tipText; }
    // Hit test at a point of the window: sets TipText() and returns it.
    QString HitTest(const QPoint &pos);

    // A random bar colour: three draws taken modulo 255 for blue, green, red.
    static COLORREF RandomColor(QRandomGenerator &random);
    // The fonts of the chart (the machine's CJK fonts at fixed pixel sizes).
    static QFont LabelFont();
    static QFont TitleFont();

    // A chart with sample bars drawn into a PNG file (for documentation screenshots).
    static bool RenderSample(const QString &pngPath, const QSize &size = QSize(680, 260));

    QSize sizeHint() const override { return QSize(680, 260); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QRect viewRect() const;
    void updateScrollBar();
    void renderView();
    void drawGrid(QPainter &p, int x0, int w, int h);
    void drawBars(QPainter &p, int x0, int w, int h);
    void drawTitle(QPainter &p, int w, int h);
    bool writePicture(const QString &path);

    CChartData m_data;
    CChartGrid m_grid;
    bool m_gridShown = true;
    COLORREF m_background = 0xF0F0F0;
    QString m_title;
    bool m_tipEnabled = true;
    QString m_tipText;
    QString m_errorText;
    bool m_created = false;
    QImage m_view;
    QScrollBar *m_scroll = nullptr;
    CChartTip *m_tip = nullptr;
};
