#pragma once

#include "controls/ColorRef.h"

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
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

// One bar. A sum keeps its exact whole value for the texts (a double holds whole
// numbers exactly only up to 2^53).
struct ChartItem {
    QString label;
    double value = 0.0;
    COLORREF colour = 0;
    std::optional<qint64> exact;
    // The value as drawn and shown in the tip: a whole number.
    QString valueText() const;
};

// The bars of a chart, in the order they were added, with the figures the drawing
// and the hit test need.
class CChartData {
public:
    void Add(double value, const QString &label, COLORREF colour,
             std::optional<qint64> exact = std::nullopt);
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

// Where everything of the picture goes, worked out from the bars, the window's width
// and the picture's height. Few bars share the window's width (wider bars, up to a
// limit); many get columns of 28 pixels and the picture scrolls. Values and labels are
// never clipped: a text too wide for its column is drawn smaller, and when even that
// does not fit it is turned to read upwards, with room made above and below the bars.
struct ChartLayout {
    int column = 28; // width of one bar's column (the bar and the space beside it)
    int bar = 24;    // width of a bar
    int margin = 0;  // picture x of the first column
    int pictureWidth = 0;
    int height = 0;     // picture height
    int valueSize = 10; // pixel size of the value texts
    bool valuesTurned = false;
    int valueZone = 20; // rows kept for a value text above (or under) its bar
    int labelSize = 10;
    bool labelsTurned = false;
    int labelZone = 10; // rows kept for the labels under the base line
    int labelRoom = 0;  // longest label in pixels; longer ones end in "…" (0: no limit)
    int strip = 20;     // title strip at the bottom (with the period: two lines)
    int top = 0;        // highest row a bar reaches
    int base = 0;       // base line: positive bars stand on it, negative ones hang from it
    double unit = 0.0;  // pixels per unit of value
};

// One text of the picture: the rectangle its line takes (for a turned text the turned
// rectangle), its pixel size and whether it is turned.
struct ChartText {
    QString text;
    QRect rect;
    int pixelSize = 10;
    bool turned = false;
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
    // The period shown, a line under the title ("2024年2月1日至29日"); no redraw.
    void SetPeriod(const QString &period);
    QString GetPeriod() const { return m_period; }
    // A name for the picture file: the title and the period, without a suffix.
    QString SuggestedFileName() const;
    void SetBackColor(COLORREF colour);
    COLORREF GetBackColor() const { return m_background; }
    void EnableTip(bool on);
    bool IsTipEnabled() const { return m_tipEnabled; }
    void ShowGrid(bool show, bool redraw = true);
    // Appends a bar; with redraw the picture is drawn again at once.
    void AddItem(double value, const QString &label, COLORREF colour, bool redraw = false);
    // Appends a bar for a whole sum, shown exactly however large it is.
    void AddSum(qint64 sum, const QString &label, COLORREF colour);
    // Draws the shown part of the picture from the current bars and repaints.
    void Redraw();

    // Saves the whole picture. An empty path asks for a file ("位图文件 (*.bmp)" or a
    // PNG picture: the type chosen decides the format and the suffix); a given path is
    // a PNG picture when it ends in .png, else a bitmap. The file is replaced only once
    // it is completely written. False with GetErrorText() set when it did not work.
    bool SaveBitmap(const QString &path = QString());
    QString GetErrorText() const { return m_errorText; }
    // Asks for a printer and prints the whole picture on one page, centred, its
    // proportions kept (landscape preselected for a picture wider than tall), drawn
    // afresh at the printer's resolution. With a printer given, that printer is offered
    // in the dialog and printed on.
    void Print(QPrinter *printer = nullptr);
    // The save dialog: true, path and png set when the user chose a file. A name that
    // exists is replaced only when the user says so; otherwise the dialog comes back.
    bool ChooseBitmapFile(QString &path, bool *png = nullptr);

    // Sideways scrolling, in picture pixels.
    int ScrollPos() const;
    void SetScrollPos(int x);
    int ScrollMax() const;
    int PageStep() const;
    QScrollBar *horizontalScrollBar() const { return m_scroll; }

    // The whole picture: as wide as the bars (at least the shown width), as high as the
    // shown part (or as its texts need, when the window is lower). PictureImage() is
    // null when it is wider than kMaxPictureWidth.
    int PictureWidth() const;
    int PictureHeight() const;
    QImage PictureImage();
    // The off-screen image of the shown part, as last drawn.
    const QImage &ViewImage() const { return m_view; }
    // Draws the part of the picture from picture x x0, w wide and h high, at (0, 0).
    void PaintPicture(QPainter &p, int x0, int w, int h);

    // The layout of the whole picture as it is drawn now, and the places of the bars
    // and texts in picture coordinates.
    const ChartLayout &Layout() const;
    QRect BarRect(int i) const;
    ChartText ValueText(int i) const;
    ChartText LabelText(int i) const;
    // The lowest the window may be for every text to fit.
    int RequiredHeight() const;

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
    QSize minimumSizeHint() const override;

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
    void drawText(QPainter &p, const ChartText &t);
    bool writePicture(const QString &path, bool png);
    void invalidateLayout();
    ChartLayout computeLayout() const;
    int viewHeight() const;

    CChartData m_data;
    CChartGrid m_grid;
    bool m_gridShown = true;
    COLORREF m_background = 0xF0F0F0;
    QString m_title;
    QString m_period;
    bool m_tipEnabled = true;
    QString m_tipText;
    QString m_errorText;
    bool m_created = false;
    QImage m_view;
    mutable ChartLayout m_layout;
    mutable bool m_layoutValid = false;
    mutable QSize m_layoutFor; // the window size the layout was made for
    QScrollBar *m_scroll = nullptr;
    CChartTip *m_tip = nullptr;
};
