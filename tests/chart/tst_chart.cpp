// The bar chart's picture (bar geometry, shading, corners, title strip, frame), its hit
// test, sideways scrolling and the tooltip balloon.

#include "stats/ChartTip.h"
#include "stats/StatChart.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr COLORREF kBack = 0xF0FFFF; // the statistics dialog's background
constexpr int kColumn = 28;          // the column of a bar when the bars do not all fit

QRgb px(const QImage &img, int x, int y) {
    return img.pixel(x, y) & 0xFFFFFF;
}
QRgb q(COLORREF c) {
    return ColorFromRef(c).rgb() & 0xFFFFFF;
}
int ch(COLORREF c, int shift) {
    return int((c >> shift) & 0xFF);
}
COLORREF rgbRef(int r, int g, int b) {
    return COLORREF(r) | COLORREF(g) << 8 | COLORREF(b) << 16;
}

// Colour of shading column k of a bar of colour c and width bar, worked out from the
// drawing rules.
COLORREF shadeOf(COLORREF c, int k, int bar) {
    const COLORREF c2 = Darken(c, 86);
    int g[3];
    for (int s = 0; s < 3; ++s)
        g[s] = ch(c2, 8 * s) + (ch(c, 8 * s) - ch(c2, 8 * s)) * k / bar;
    if (k < bar / 2) {
        const int p = std::min(100, 37 + 5 * (k - 1));
        for (int &v : g)
            v = (p * v + (100 - p) * 255) / 100;
    }
    return rgbRef(g[0], g[1], g[2]);
}

// Left edge of bar i: its column, the bar centred in it (4 pixels of the column are
// the gap to its right).
int barLeft(const ChartLayout &l, int i) {
    return l.margin + i * l.column + std::max(0, (l.column - l.bar - 4) / 2);
}

std::unique_ptr<CStatChart> makeChart(const QSize &size, const QList<double> &values,
                                      const QList<COLORREF> &colours = {0x1E3CC8},
                                      const QStringList &labels = {}) {
    auto chart = std::make_unique<CStatChart>();
    chart->Create(QRect(QPoint(0, 0), size), nullptr, 0, QString());
    chart->SetBackColor(kBack);
    chart->ShowGrid(false, false);
    for (int i = 0; i < values.size(); ++i)
        chart->AddItem(values[i], i < labels.size() ? labels[i] : QString(),
                       colours[i % colours.size()], false);
    chart->Redraw();
    return chart;
}

int maxChannelDiff(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// Bounding box of the pixels in rect that match.
template <typename Pred> QRect boxOf(const QImage &img, const QRect &rect, Pred match) {
    QRect box;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (match(px(img, x, y)))
                box |= QRect(x, y, 1, 1);
    return box;
}

} // namespace

class TestChart : public QObject {
    Q_OBJECT
private slots:
    void barGeometry_data();
    void barGeometry();
    void cornerAndShadingPixels();
    void emptyChartTitleStripAndFrame();
    void negativeBarKeepsItsTextReadable();
    void barsStandOutFromTheBackground();
    void textsNeverCut_data();
    void textsNeverCut();
    void periodUnderTheTitle();
    void tipHoldsTheWholeText();
    void hitTestAtColumnBorders_data();
    void hitTestAtColumnBorders();
    void scrollingInsteadOfCutOffBars();
    void hundredThousandBarsDrawOnlyTheView();
    void tipPlacement_data();
    void tipPlacement();
    void tipFollowsThePointerWithoutTakingFocus();
    void tipHidesAfterFourSeconds();
    void tipPanel();
};

void TestChart::barGeometry_data() {
    QTest::addColumn<QList<double>>("values");
    QTest::newRow("all zero") << QList<double>{0, 0, 0};
    QTest::newRow("one at the maximum") << QList<double>{40, 100, 70.9};
    QTest::newRow("negatives") << QList<double>{100, -50, 0, -100, 3};
    QTest::newRow("only negatives") << QList<double>{-30, -60};
    QTest::newRow("tiny bars") << QList<double>{1000, 1, 2, 4};
}

// Every bar's top and bottom rows, left outline and neighbourhood, against the layout
// worked out from the values.
void TestChart::barGeometry() {
    QFETCH(QList<double>, values);
    const QList<COLORREF> colours{0x1E3CC8, 0x00A000, 0xC00000};
    const QSize size(300, 200);
    auto chart = makeChart(size, values, colours);
    const QImage img = chart->ViewImage();
    QCOMPARE(img.size(), size);
    QCOMPARE(chart->Data().DrawHeight(), size.height() - 2);
    const ChartLayout &lay = chart->Layout();
    // Few bars share the width: wider columns, the bars centred as a group.
    QVERIFY(lay.column > kColumn);
    QVERIFY(lay.column * values.size() <= size.width());
    QVERIFY(std::abs(lay.margin - (size.width() - lay.column * int(values.size())) / 2) <= 1);

    const double max = *std::max_element(values.begin(), values.end());
    const double min = *std::min_element(values.begin(), values.end());
    // One scale for both directions: the tallest bar and the deepest one fill the rows
    // between the value texts.
    const double range = std::max(0.0, max) - std::min(0.0, min);
    for (int i = 0; i < values.size(); ++i) {
        const QByteArray where = QByteArray("bar ") + QByteArray::number(i);
        const double v = values[i];
        const COLORREF c = colours[i % colours.size()];
        const QRgb c1 = q(Darken(c, 100)), mid = q(shadeOf(c, lay.bar / 2, lay.bar));
        const int hi = int(std::abs(v) * lay.unit);
        const int x = barLeft(lay, i);
        const int top = v < 0 ? lay.base : lay.base - hi;
        if (v == max && max > 0)
            QVERIFY2(top == lay.top, where); // the tallest bar: right under its value
        const int m = x + lay.bar / 2;
        if (hi == 0) {
            // Height 0: only the corner pixels at the base line.
            QVERIFY2(px(img, x, lay.base) == q(kBack), where);
            QVERIFY2(px(img, x + 1, lay.base) == q(Blend(Darken(c, 100), kBack, 40)), where);
            QVERIFY2(px(img, x + 1, lay.base + 1) == c1, where);
            QVERIFY2(px(img, m, lay.base - 1) == q(kBack), where);
            continue;
        }
        QVERIFY2(px(img, m, top) == c1, where);
        QVERIFY2(px(img, m, top + hi - 1) == c1, where);
        if (hi >= 3)
            QVERIFY2(px(img, m, top + 1) == mid, where);
        for (int y : {top - 1, top + hi}) {
            QVERIFY2(px(img, m, y) != c1 && px(img, m, y) != mid, where);
        }
        if (hi >= 5) {
            QVERIFY2(px(img, x, top + hi / 2) == c1, where);
            QVERIFY2(px(img, x + lay.bar - 1, top + hi / 2) == c1, where);
            QVERIFY2(px(img, x - 1, top + hi / 2) == q(kBack), where);
            QVERIFY2(px(img, x + lay.bar, top + hi / 2) == q(kBack), where);
        }
    }
    if (min < 0) // the deepest bar ends where its value and label still fit above the strip
        QVERIFY(lay.base + int(-min * lay.unit) + lay.valueZone + lay.labelZone <=
                size.height() - 1 - lay.strip);
    if (range > 0)
        QVERIFY(std::abs(range * lay.unit - (size.height() - 1 - lay.strip - lay.labelZone -
                                             lay.top - (min < 0 ? lay.valueZone : 0))) <= 1.0);
}

void TestChart::cornerAndShadingPixels() {
    const COLORREF c = rgbRef(200, 60, 30);
    auto chart = makeChart(QSize(200, 150), {100}, {c});
    const QImage img = chart->ViewImage();
    const ChartLayout &lay = chart->Layout();
    const int bw = lay.bar;
    QVERIFY(bw > 24); // one bar in 200 pixels: a wide one
    const int x = barLeft(lay, 0), top = lay.top, base = lay.base;
    const COLORREF c1 = Darken(c, 100), c3 = Blend(c1, kBack, 40);
    QCOMPARE(c1, rgbRef(100, 40, 70));
    QCOMPARE(c3, rgbRef((40 * 100 + 60 * 255) / 100, (40 * 40 + 60 * 255) / 100,
                        (40 * 70 + 60 * 240) / 100));
    // Shading columns 1..bw-2, from the second row to the second last (the corners
    // take the second row's ends).
    for (int k = 1; k <= bw - 2; ++k) {
        const QByteArray col = "column " + QByteArray::number(k);
        if (k > 1 && k < bw - 2)
            QVERIFY2(px(img, x + k, top + 1) == q(shadeOf(c, k, bw)), col);
        QVERIFY2(px(img, x + k, top + 2) == q(shadeOf(c, k, bw)), col);
        QVERIFY2(px(img, x + k, base - 2) == q(shadeOf(c, k, bw)), col);
        QVERIFY2(px(img, x + k, base - 1) == q(c1), col); // bottom outline
    }
    // By hand for a bar of 24: c2 = (114, 26, 56); column 1 = c2 + (c - c2) / 24,
    // truncated toward zero (blue: 56 - 26 / 24 = 55), then 37 % of it over white.
    QCOMPARE(shadeOf(c, 1, 24), rgbRef((37 * 117 + 63 * 255) / 100, (37 * 27 + 63 * 255) / 100,
                                       (37 * 55 + 63 * 255) / 100));
    // The eight corner pixels.
    QCOMPARE(px(img, x, top), q(kBack));
    QCOMPARE(px(img, x + bw - 1, top), q(kBack));
    QCOMPARE(px(img, x + 1, top), q(c3));
    QCOMPARE(px(img, x, top + 1), q(c3));
    QCOMPARE(px(img, x + bw - 2, top), q(c3));
    QCOMPARE(px(img, x + bw - 1, top + 1), q(c3));
    QCOMPARE(px(img, x + bw - 2, top + 1), q(c1));
    QCOMPARE(px(img, x + 1, top + 1), q(c1));
    // Outline columns below the corners, and the top row between them.
    QCOMPARE(px(img, x, top + 2), q(c1));
    QCOMPARE(px(img, x + bw - 1, top + 2), q(c1));
    QCOMPARE(px(img, x + 2, top), q(c1));
    // The value text sits in the rows above the bar.
    QVERIFY(boxOf(img, QRect(x, 1, bw, top - 1), [](QRgb p) { return qRed(p) < 100; }).isValid());
}

void TestChart::emptyChartTitleStripAndFrame() {
    const QSize size(320, 120);
    auto chart = makeChart(size, {});
    chart->SetTitle(QStringLiteral("总盈利额 - 按月统计 - 所有客户"));
    chart->Redraw();
    const QImage img = chart->ViewImage();
    const QRgb frame = q(Darken(kBack, 100));
    for (int x = 0; x < size.width(); ++x) {
        QCOMPARE(px(img, x, 0), frame);
        QCOMPARE(px(img, x, size.height() - 1), frame);
    }
    for (int y = 0; y < size.height(); ++y) {
        QCOMPARE(px(img, 0, y), frame);
        QCOMPARE(px(img, size.width() - 1, y), frame);
    }
    // Above the strip: background only.
    const QRect inside(1, 1, size.width() - 2, size.height() - 22);
    QVERIFY(!boxOf(img, inside, [](QRgb p) { return p != q(kBack); }).isValid());
    // The strip: black text centred, its grey shadow 2 pixels right and down.
    const QRect strip(1, size.height() - 20, size.width() - 2, 19);
    const QRect dark = boxOf(img, strip, [](QRgb p) { return qGray(p) < 90; });
    const QRect all = boxOf(img, strip, [](QRgb p) { return p != q(kBack); });
    QVERIFY(dark.isValid());
    QVERIFY(dark.width() > 100);
    QVERIFY2(std::abs(dark.center().x() - size.width() / 2) <= 3,
             qPrintable(QString::number(dark.center().x())));
    QVERIFY(std::abs(dark.center().y() - (size.height() - 10)) <= 3);
    QVERIFY(all.right() - dark.right() >= 1 && all.right() - dark.right() <= 3);
    QVERIFY(all.bottom() - dark.bottom() >= 1 && all.bottom() - dark.bottom() <= 3);
    QVERIFY(std::abs(all.left() - dark.left()) <= 1);
    bool shadow = false;
    for (int y = all.top(); y <= all.bottom() && !shadow; ++y)
        for (int x = all.left(); x <= all.right() && !shadow; ++x)
            shadow = maxChannelDiff(px(img, x, y), 0xC8C8C8) <= 6;
    QVERIFY(shadow);
}

void TestChart::negativeBarKeepsItsTextReadable() {
    const QSize size(200, 200);
    auto chart =
        makeChart(size, {100, -80}, {0x1E3CC8}, {QStringLiteral("甲"), QStringLiteral("乙")});
    const QImage img = chart->ViewImage();
    const ChartLayout &lay = chart->Layout();
    const int x = barLeft(lay, 1);
    const int hi = int(80 * lay.unit);
    QCOMPARE(px(img, x + lay.bar / 2, lay.base), q(Darken(0x1E3CC8, 100)));
    // Value text in the rows under the bar, the label under that, all above the title
    // strip.
    const auto dark = [](QRgb p) { return qGray(p) < 100; };
    const int col = lay.margin + lay.column;
    const QRect value =
        boxOf(img, QRect(col, lay.base + hi + 1, lay.column - 1, lay.valueZone - 1), dark);
    const QRect label =
        boxOf(img, QRect(col, lay.base + hi + lay.valueZone, lay.column - 1, lay.labelZone), dark);
    QVERIFY(value.isValid());
    QVERIFY(value.width() >= 10); // "-80"
    QVERIFY(label.isValid());
    QVERIFY(lay.base + hi + lay.valueZone + lay.labelZone <= size.height() - 1 - lay.strip);
    // The positive bar's label stays under the base line.
    QVERIFY(
        boxOf(img, QRect(lay.margin, lay.base + 1, lay.column - 1, lay.labelZone), dark).isValid());
}

void TestChart::barsStandOutFromTheBackground() {
    // Colours at or near the background, on a light and on a dark background.
    for (COLORREF back : {kBack, COLORREF(0xF0F0F0), COLORREF(0x202020)}) {
        for (COLORREF c : {back, COLORREF(0xFFFFFF), COLORREF(0xFAFAFA), COLORREF(0xB4FFFF),
                           COLORREF(0xE6E6E6), COLORREF(0x000000), COLORREF(0x303030)}) {
            auto chart = makeChart(QSize(100, 150), {100}, {c});
            chart->SetBackColor(back);
            chart->Redraw();
            const QImage img = chart->ViewImage();
            const QRect bar = chart->BarRect(0);
            const QByteArray what =
                QByteArray::number(c, 16) + " on " + QByteArray::number(back, 16);
            // The coloured right part of the bar, well inside it.
            QVERIFY2(maxChannelDiff(px(img, bar.left() + bar.width() * 5 / 6, bar.center().y()),
                                    q(back)) >= 40,
                     what);
        }
    }
    // Colours that stand out anyway are drawn as they are: the randomness stays.
    QRandomGenerator random(7);
    int kept = 0;
    for (int i = 0; i < 1000; ++i) {
        const COLORREF c = CStatChart::RandomColor(random);
        QVERIFY(ch(c, 0) < 255 && ch(c, 8) < 255 && ch(c, 16) < 255);
        const COLORREF d = DistinctColor(c, kBack);
        QVERIFY(maxChannelDiff(q(d), q(kBack)) >= 40);
        kept += d == c;
    }
    QVERIFY2(kept > 850, QByteArray::number(kept));
    QCOMPARE(DistinctColor(0x1E3CC8, kBack), COLORREF(0x1E3CC8));
}

void TestChart::textsNeverCut_data() {
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QList<qint64>>("sums");
    constexpr qint64 lo = std::numeric_limits<qint64>::min();
    constexpr qint64 hi = std::numeric_limits<qint64>::max();
    QTest::newRow("1 bar, the longest 64-bit sum")
        << QStringList{QStringLiteral("2021年")} << QList<qint64>{lo};
    QStringList years;
    for (int y = 2016; y <= 2021; ++y)
        years << QStringLiteral("%1年").arg(y);
    QTest::newRow("6 years") << years << QList<qint64>{154545, 887391, 99, 0, 1000000, 31};
    QTest::newRow("6 years, the largest sum")
        << years << QList<qint64>{154545, hi, 99, 0, 1000000, 31};
    const QStringList names{QStringLiteral("张三"), QStringLiteral("李四海"),
                            QStringLiteral("欧阳明月"), QStringLiteral("王五")};
    QStringList perCustomer;
    QList<qint64> sums;
    for (int i = 0; i < 70; ++i) {
        perCustomer << QStringLiteral("%1日-%2").arg(i / 3 + 1).arg(names[i % 4]);
        sums << qint64(i) * 1234567 % 99999991;
    }
    QTest::newRow("70 bars, per customer") << perCustomer << sums;
    perCustomer.clear();
    sums.clear();
    for (int i = 0; i < 1000; ++i) {
        perCustomer << QStringLiteral("%1日-%2").arg(i % 31 + 1).arg(names[i % 4]);
        sums << (i == 500 ? lo : i == 501 ? hi : qint64(i) * 7919);
    }
    QTest::newRow("1000 bars, both 64-bit ends") << perCustomer << sums;
}

// Every value and label of the picture lies inside it, above the title strip, in its own
// column, clear of every bar, and shows whole: the pixels where it is drawn are those of
// the text drawn alone (which fits its box), and nothing else is drawn next to it.
void TestChart::textsNeverCut() {
    QFETCH(QStringList, labels);
    QFETCH(QList<qint64>, sums);
    auto chart = makeChart(QSize(680, 260), {});
    chart->SetTitle(QStringLiteral("总消费额 - 按年统计 - 所有客户"));
    chart->SetPeriod(QStringLiteral("2016年至2021年"));
    const QList<COLORREF> colours{0x1E3CC8, 0x00A000, 0xC00000, 0x00B0F0};
    for (int i = 0; i < sums.size(); ++i)
        chart->AddSum(sums[i], labels[i], colours[i % colours.size()]);
    chart->Redraw();
    const QImage img = chart->PictureImage();
    QVERIFY(!img.isNull());
    // PK_CHART_SHOTS=<folder> keeps the pictures for a look by eye.
    if (const QString shots = qEnvironmentVariable("PK_CHART_SHOTS"); !shots.isEmpty())
        img.save(shots + u'/' + QString::fromUtf8(QTest::currentDataTag()) +
                 QStringLiteral(".png"));
    const ChartLayout &lay = chart->Layout();
    const QRect inside(1, 1, img.width() - 2, img.height() - 2 - lay.strip);
    const QRgb back = q(kBack);
    if (sums.size() <= 6) { // room enough: wide bars
        QVERIFY(lay.column > kColumn);
        QCOMPARE(lay.labelSize, 10);
        QVERIFY(!lay.labelsTurned);
    }

    auto drawnAlone = [&](const ChartText &t, int pad) {
        QImage solo(t.rect.size() + QSize(2 * pad, 2 * pad), QImage::Format_RGB32);
        solo.fill(back);
        QPainter p(&solo);
        QFont f = CStatChart::LabelFont();
        f.setPixelSize(t.pixelSize);
        p.setFont(f);
        p.setPen(Qt::black);
        const int flags = Qt::AlignCenter | Qt::TextSingleLine;
        if (t.turned) {
            p.translate(pad, pad + t.rect.height());
            p.rotate(-90);
            p.drawText(QRect(0, 0, t.rect.height(), t.rect.width()), flags, t.text);
        } else {
            p.drawText(QRect(QPoint(pad, pad), t.rect.size()), flags, t.text);
        }
        return solo;
    };
    int checked = 0;
    for (int i = 0; i < sums.size(); ++i) {
        const QRect column(lay.margin + i * lay.column, 0, lay.column, img.height());
        const QRect bar = chart->BarRect(i);
        const ChartText texts[] = {chart->ValueText(i), chart->LabelText(i)};
        QCOMPARE(texts[0].text, QString::number(sums[i])); // the exact sum
        QCOMPARE(texts[1].text, labels[i]);                // the whole label
        for (const ChartText &t : texts) {
            const QByteArray what = QStringLiteral("bar %1: %2").arg(i).arg(t.text).toUtf8();
            QVERIFY2(t.pixelSize >= 8, what);
            QVERIFY2(inside.contains(t.rect), what);
            QVERIFY2(column.adjusted(1, 0, -1, 0).contains(t.rect), what);
            for (int j = std::max(0, i - 1); j <= std::min(int(sums.size()) - 1, i + 1); ++j)
                QVERIFY2(!t.rect.intersects(chart->BarRect(j)), what);
            // The text fits its box: drawn alone with room round it, no ink outside.
            const int pad = 6;
            const QImage solo = drawnAlone(t, pad);
            const QRect box(QPoint(pad, pad), t.rect.size());
            for (int y = 0; y < solo.height(); ++y)
                for (int x = 0; x < solo.width(); ++x)
                    if (!box.contains(x, y))
                        QVERIFY2(px(solo, x, y) == back, what);
            // The picture shows exactly that, and a clear ring round it.
            for (int y = -1; y <= t.rect.height(); ++y)
                for (int x = -1; x <= t.rect.width(); ++x) {
                    const QPoint at = t.rect.topLeft() + QPoint(x, y);
                    if (box.contains(x + pad, y + pad))
                        QVERIFY2(maxChannelDiff(px(img, at.x(), at.y()),
                                                px(solo, x + pad, y + pad)) <= 16,
                                 what);
                    else if (!bar.contains(at))
                        QVERIFY2(px(img, at.x(), at.y()) == back, what);
                }
            ++checked;
        }
    }
    QCOMPARE(checked, 2 * int(sums.size()));
    // What does not fit is turned, never squeezed below a readable size.
    if (sums.size() >= 70)
        QVERIFY(lay.labelsTurned);
}

void TestChart::periodUnderTheTitle() {
    auto chart = makeChart(QSize(400, 200), {5, 9});
    chart->SetTitle(QStringLiteral("总消费额 - 按月统计 - 所有客户"));
    const QImage before = chart->ViewImage();
    chart->SetPeriod(QStringLiteral("2024年3月至12月"));
    chart->Redraw();
    const QImage img = chart->ViewImage();
    const ChartLayout &lay = chart->Layout();
    QCOMPARE(lay.strip, 36);
    const auto dark = [](QRgb p) { return qGray(p) < 90; };
    const auto grey = [](QRgb p) { return std::abs(qRed(p) - 70) < 30 && qRed(p) == qBlue(p); };
    // The title in the strip's first line (as before), the period in grey under it.
    const QRect title = boxOf(img, QRect(1, 200 - 36, 398, 20), dark);
    const QRect period = boxOf(img, QRect(1, 200 - 16, 398, 15), grey);
    QVERIFY(title.isValid());
    QVERIFY(period.isValid());
    QVERIFY(period.top() > title.bottom());
    QVERIFY(std::abs(period.center().x() - 200) <= 3);
    QVERIFY(period.width() > 60);
    // The bars moved up to make room; the picture keeps its size.
    QCOMPARE(img.size(), before.size());
    QVERIFY(lay.base < before.height() - 1 - 20 - lay.labelZone);
    QCOMPARE(chart->SuggestedFileName(),
             QStringLiteral("总消费额 - 按月统计 - 所有客户 2024年3月至12月"));
    chart->SetTitle(QStringLiteral("a/b\\c:d"));
    chart->SetPeriod(QString());
    QCOMPARE(chart->SuggestedFileName(), QStringLiteral("a-b-c-d"));
}

void TestChart::tipHoldsTheWholeText() {
    const QString label = QStringLiteral("31日-") + QString(30, u'龘');
    auto chart = makeChart(QSize(300, 200), {});
    chart->AddSum(std::numeric_limits<qint64>::min(), label, 0x1E3CC8);
    chart->Redraw();
    QCOMPARE(chart->HitTest(QPoint(150, 50)), label + QStringLiteral("\n-9223372036854775808\n"));
    CChartTip *tip = chart->Tip();
    tip->Show(QPoint(10, 10));
    QVERIFY(tip->isVisible());
    const QImage img = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(img.width() > CChartTip::kWidth);
    // Heading and value end well inside the panel's border.
    const QRect orange = boxOf(img, QRect(0, 0, img.width(), img.height()), [](QRgb p) {
        return qRed(p) > 230 && std::abs(qGreen(p) - 100) < 30 && qBlue(p) < 40;
    });
    const QRect green = boxOf(img, QRect(0, 0, img.width(), img.height()), [](QRgb p) {
        return std::abs(qRed(p) - 10) < 30 && std::abs(qGreen(p) - 100) < 30 && qBlue(p) < 50;
    });
    QVERIFY(orange.isValid() && green.isValid());
    QVERIFY2(orange.right() < img.width() - 4, qPrintable(QString::number(orange.right())));
    QVERIFY(green.right() < img.width() - 4);
    QFont bold = CStatChart::LabelFont();
    bold.setPixelSize(20);
    bold.setBold(true);
    QVERIFY(orange.width() >= QFontMetrics(bold).horizontalAdvance(label) - 8);
    // A short text keeps the usual 200 x 100 panel.
    QCOMPARE(CChartTip::SizeFor(QStringLiteral("5日\n12\n"), QRect(0, 0, 800, 600)),
             QSize(200, 100));
}

void TestChart::hitTestAtColumnBorders_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<QString>("tip");
    // Three bars in 300 pixels: columns of 96, margin (300 - 288) / 2 = 6.
    QTest::newRow("margin left of the first bar") << 5 << QString();
    QTest::newRow("first pixel of column 1") << 6 << QStringLiteral("1日\n5\n");
    QTest::newRow("last pixel of column 1") << 101 << QStringLiteral("1日\n5\n");
    QTest::newRow("first pixel of column 2") << 102 << QStringLiteral("2日\n-7\n");
    QTest::newRow("last pixel of column 3") << 293 << QStringLiteral("3日\n12\n");
    QTest::newRow("right of the last bar") << 294 << QString();
    QTest::newRow("left edge") << 0 << QString();
}

void TestChart::hitTestAtColumnBorders() {
    QFETCH(int, x);
    QFETCH(QString, tip);
    auto chart = makeChart(QSize(300, 200), {5.7, -7.9, 12}, {0x1E3CC8},
                           {QStringLiteral("1日"), QStringLiteral("2日"), QStringLiteral("3日")});
    QCOMPARE(chart->Layout().column, 96);
    QCOMPARE(chart->Data().Margin(), 6.0);
    // Only x counts: the whole height of a column belongs to its bar.
    for (int y : {1, 100, 198}) {
        QCOMPARE(chart->HitTest(QPoint(x, y)), tip);
        QCOMPARE(chart->TipText(), tip);
    }
}

void TestChart::scrollingInsteadOfCutOffBars() {
    QList<double> values;
    for (int i = 0; i < 100; ++i)
        values << 10 + i;
    auto chart = makeChart(QSize(300, 200), values);
    QScrollBar *bar = chart->horizontalScrollBar();
    QVERIFY(bar->isVisibleTo(chart.get()));
    // Columns of 28 and 3 pixels at each end of the picture, clear of the frame.
    QCOMPARE(chart->PictureWidth(), 100 * kColumn + 6);
    QCOMPARE(chart->ScrollMax(), 100 * kColumn + 6 - 300);
    QCOMPARE(chart->PageStep(), 300);
    QCOMPARE(chart->Data().Margin(), 3.0);
    const int viewHeight = 200 - bar->height();
    QCOMPARE(chart->ViewImage().size(), QSize(300, viewHeight));
    QCOMPARE(chart->PictureHeight(), viewHeight);

    // At the start the first bar is at the left edge; scrolled, the hit test and the
    // picture follow.
    const QRgb c1 = q(Darken(0x1E3CC8, 100));
    const int base = chart->Layout().base;
    QCOMPARE(px(chart->ViewImage(), 3 + 12, base - 1), c1);
    chart->SetScrollPos(1000);
    QCOMPARE(chart->ScrollPos(), 1000);
    QCOMPARE(chart->HitTest(QPoint(0, 10)), QStringLiteral("\n45\n"));   // 997 / 28 = 35
    QCOMPARE(chart->HitTest(QPoint(299, 10)), QStringLiteral("\n56\n")); // 1296 / 28 = 46
    const int xBar36 = 3 + 36 * kColumn - 1000;
    QCOMPARE(px(chart->ViewImage(), xBar36 + 12, base - 1), c1);
    QCOMPARE(px(chart->ViewImage(), xBar36 - 1, base - 1), q(kBack));
    // To the end: the last bar is fully shown at the right.
    chart->SetScrollPos(chart->ScrollMax());
    const int xLast = 300 - 3 - kColumn;
    QCOMPARE(px(chart->ViewImage(), xLast + 12, base - 1), c1);
    QCOMPARE(chart->HitTest(QPoint(xLast + kColumn - 1, 10)), QStringLiteral("\n109\n"));
    // A page step by the scroll bar's own action.
    chart->SetScrollPos(0);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QCOMPARE(chart->ScrollPos(), 300);
    // Clearing goes back to the start without a scroll bar.
    chart->Clear();
    QCOMPARE(chart->ScrollPos(), 0);
    QVERIFY(!bar->isVisibleTo(chart.get()));
    QCOMPARE(chart->ViewImage().size(), QSize(300, 200));
}

void TestChart::hundredThousandBarsDrawOnlyTheView() {
    auto chart = makeChart(QSize(400, 200), {});
    for (int i = 0; i < 100000; ++i)
        chart->AddItem(i % 977, QStringLiteral("%1日-客户%2").arg(i % 31 + 1).arg(i), 0x1E3CC8,
                       false);
    chart->Redraw();
    QCOMPARE(chart->PictureWidth(), 2800006);
    QCOMPARE(chart->ViewImage().width(), 400);
    QVERIFY(chart->ViewImage().sizeInBytes() < 400 * 200 * 4 + 1);
    chart->SetScrollPos(chart->ScrollMax());
    QCOMPARE(chart->HitTest(QPoint(396, 50)), // the last column ends 3 pixels short
             QStringLiteral("25日-客户99999\n%1\n").arg(99999 % 977));

    // Too wide to be a picture: refused with a message, nothing written or asked.
    QTemporaryDir dir;
    PromptRecorder prompts;
    const QString file = dir.filePath(QStringLiteral("wide.bmp"));
    QVERIFY(!chart->SaveBitmap(file));
    QVERIFY(chart->GetErrorText().contains(QStringLiteral("太宽")));
    QVERIFY(chart->GetErrorText().contains(QStringLiteral("32767")));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!chart->SaveBitmap());
    QVERIFY(prompts.entries().isEmpty());
    chart->Print();
    QCOMPARE(prompts.entries().size(), 1);
    QCOMPARE(prompts.entries()[0].kind, QStringLiteral("info"));
    QVERIFY(prompts.entries()[0].text.contains(QStringLiteral("不能打印")));
}

void TestChart::tipPlacement_data() {
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QPoint>("topLeft");
    const QRect s(0, 0, 800, 600);
    QTest::newRow("middle") << s << QPoint(100, 100) << QPoint(110, 120);
    QTest::newRow("right edge reached") << s << QPoint(590, 100) << QPoint(596, 100 + 20);
    QTest::newRow("one pixel short of the right edge") << s << QPoint(589, 100) << QPoint(599, 120);
    QTest::newRow("bottom edge reached") << s << QPoint(100, 480) << QPoint(110, 500);
    QTest::newRow("one pixel short of the bottom") << s << QPoint(100, 479) << QPoint(110, 499);
    QTest::newRow("bottom right corner") << s << QPoint(799, 599) << QPoint(596, 500);
    QTest::newRow("second screen")
        << QRect(1920, 0, 1280, 1024) << QPoint(3150, 1000) << QPoint(3200 - 204, 924);
}

void TestChart::tipPlacement() {
    QFETCH(QRect, screen);
    QFETCH(QPoint, pointer);
    QFETCH(QPoint, topLeft);
    QCOMPARE(CChartTip::Place(pointer, screen), QRect(topLeft, QSize(200, 100)));
}

void TestChart::tipFollowsThePointerWithoutTakingFocus() {
    QWidget window;
    auto *edit = new QLineEdit(&window);
    window.resize(400, 300);
    auto chart = std::make_unique<CStatChart>();
    QVERIFY(chart->Create(QRect(0, 40, 400, 240), &window, 0, QStringLiteral("标题")));
    QVERIFY(!chart->Create(QRect(0, 40, 400, 240), &window, 0, QString()));
    chart->SetBackColor(kBack);
    for (int i = 0; i < 3; ++i)
        chart->AddItem(10 * (i + 1), QStringLiteral("%1日").arg(i + 1), 0x1E3CC8, false);
    chart->Redraw();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    edit->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), edit);

    CChartTip *tip = chart->Tip();
    QVERIFY(tip->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    QVERIFY(tip->testAttribute(Qt::WA_ShowWithoutActivating));
    const int margin = chart->Layout().margin, column = chart->Layout().column;
    // Over bar 2.
    QTest::mouseMove(chart.get(), QPoint(margin + column + 5, 100));
    QTRY_VERIFY(tip->isVisible());
    QCOMPARE(tip->CurrentText(), QStringLiteral("2日\n20\n"));
    QVERIFY(tip->IsTimerRunning());
    QCOMPARE(tip->DisplayTime(), 4000);
    const QPoint global = chart->mapToGlobal(QPoint(margin + column + 5, 100));
    QCOMPARE(tip->geometry(), CChartTip::Place(global, tip->screen()->geometry()));
    QCOMPARE(QApplication::focusWidget(), edit);
    QVERIFY(!tip->isActiveWindow());
    // Along the same bar: the tip stays where it is.
    const QRect first = tip->geometry();
    QTest::mouseMove(chart.get(), QPoint(margin + column + 9, 130));
    QCOMPARE(tip->geometry(), first);
    // The next bar: new text, new place.
    QTest::mouseMove(chart.get(), QPoint(margin + 2 * column + 3, 100));
    QCOMPARE(tip->CurrentText(), QStringLiteral("3日\n30\n"));
    QVERIFY(tip->geometry() != first);
    QVERIFY(tip->isVisible());
    // A column without a bar hides it, and so does leaving the chart and a click.
    QTest::mouseMove(chart.get(), QPoint(margin - 3, 100));
    QVERIFY(!tip->isVisible());
    QTest::mouseMove(chart.get(), QPoint(margin + 3, 100));
    QVERIFY(tip->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chart.get(), &leave);
    QVERIFY(!tip->isVisible());
    QTest::mouseMove(chart.get(), QPoint(margin + 4, 100));
    QVERIFY(tip->isVisible());
    QTest::mouseClick(tip, Qt::LeftButton, {}, QPoint(50, 50));
    QVERIFY(!tip->isVisible());
    QVERIFY(!tip->IsTimerRunning());
    // Switched off: no tip at all.
    chart->EnableTip(false);
    QTest::mouseMove(chart.get(), QPoint(margin + column + 4, 100));
    QVERIFY(!tip->isVisible());
    QCOMPARE(QApplication::focusWidget(), edit);
}

void TestChart::tipHidesAfterFourSeconds() {
    auto chart = makeChart(QSize(300, 200), {5, 6});
    CChartTip *tip = chart->Tip();
    const QPoint pointer(300, 300);
    QCOMPARE(chart->HitTest(QPoint(150, 50)), QStringLiteral("\n6\n"));
    QCursor::setPos(pointer);
    QElapsedTimer clock;
    clock.start();
    tip->Show();
    QVERIFY(tip->isVisible());
    QTest::qWait(3600);
    QVERIFY(tip->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!tip->isVisible(), 2000);
    QVERIFY(clock.elapsed() >= 4000);
    // It stays hidden while the pointer rests, and comes back once it moves.
    tip->Show();
    QVERIFY(!tip->isVisible());
    QCursor::setPos(pointer + QPoint(1, 0));
    tip->Show();
    QVERIFY(tip->isVisible());
    QVERIFY(tip->IsTimerRunning());
}

void TestChart::tipPanel() {
    auto chart = makeChart(QSize(300, 200), {5, 120});
    chart->HitTest(QPoint(150, 50));
    CChartTip *tip = chart->Tip();
    tip->Show(QPoint(20, 20));
    const QImage img = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(img.size(), QSize(200, 100));
    QCOMPARE(tip->Heading(), QString());
    QCOMPARE(px(img, 1, 50), qRgb(240, 210, 80) & 0xFFFFFF); // border, 2 pixels
    QCOMPARE(px(img, 198, 50), qRgb(240, 210, 80) & 0xFFFFFF);
    QCOMPARE(px(img, 2 + 1, 95), qRgb(255, 255, 220) & 0xFFFFFF); // fill
    QCOMPARE(px(img, 150, 5), qRgb(255, 255, 220) & 0xFFFFFF);
    // The value in green on the line under the (here empty) heading.
    const QRect green = boxOf(img, QRect(3, 26, 194, 70), [](QRgb p) {
        return std::abs(qRed(p) - 10) < 30 && std::abs(qGreen(p) - 100) < 30 && qBlue(p) < 50;
    });
    QVERIFY(green.isValid());
    QVERIFY(green.left() >= 6 && green.left() < 12);

    // A heading in orange, bold.
    chart->Clear();
    chart->AddItem(88, QStringLiteral("12日-张三"), 0x1E3CC8, true);
    chart->HitTest(QPoint(150, 50));
    tip->Show(QPoint(40, 40));
    QCOMPARE(tip->Heading(), QStringLiteral("12日-张三"));
    const QImage img2 = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect orange = boxOf(img2, QRect(3, 2, 194, 24), [](QRgb p) {
        return qRed(p) > 230 && std::abs(qGreen(p) - 100) < 30 && qBlue(p) < 40;
    });
    QVERIFY(orange.isValid());
    QVERIFY(orange.width() > 60);
}

QTEST_MAIN(TestChart)
#include "tst_chart.moc"
