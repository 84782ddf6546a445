// Figures for the bar chart: adding 100,000 bars and drawing the part shown, one scroll
// step, the memory the bars take, and saving a picture 20,000 pixels wide, each beside
// the bare cost of the same work on plain data. Prints medians of several runs.
//
// Run: QT_QPA_PLATFORM=offscreen ./bench_chart [bars] [runs]

#include "stats/StatChart.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

// Reads the second field of /proc/self/statm, the resident size in pages, and turns it into MiB by
// multiplying by the page size and dividing by 2^20; for example, 25,600 pages of 4,096 bytes give
// 100 MiB. It returns 0 when the file cannot be opened or has fewer than two fields.
double residentMb() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

// Reads the timer without stopping it, so each measured step calls restart() before its own work.
double ms(QElapsedTimer &t) {
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, so a bad argument sets a count of zero instead
    // of the default.
    const int bars = argc > 1 ? atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;

    // Labels as the statistics dialog makes them for a per-customer run.
    QStringList labels;
    labels.reserve(bars);
    for (int i = 0; i < bars; ++i)
        labels << QStringLiteral("%1日-客户%2").arg(i % 31 + 1).arg(i);
    // A fixed seed of 1 gives the same values and colours on every run, so the figures of
    // different runs are comparable.
    QRandomGenerator random(1);
    std::vector<double> values(static_cast<size_t>(bars));
    std::vector<COLORREF> colours(static_cast<size_t>(bars));
    for (int i = 0; i < bars; ++i) {
        // bounded(5000) yields 0 to 4999, so each value lies between -500 and 4499 and some bars
        // are negative.
        values[size_t(i)] = double(random.bounded(5000)) - 500;
        colours[size_t(i)] = CStatChart::RandomColor(random);
    }

    CStatChart chart;
    chart.Create(QRect(20, 250, 1000, 300), nullptr, 0,
                 QStringLiteral("总盈利额 - 按日统计 - 单个客户"));
    chart.SetBackColor(0xF0FFFF);
    chart.ShowGrid(false, false);

    // Memory: the first fill of a fresh chart, each label a string of its own as the
    // dialog makes them.
    const double before = residentMb();
    // Building each label from its data and size allocates a new buffer instead of sharing the one
    // held in labels, so the growth counts every label's own text.
    for (int i = 0; i < bars; ++i)
        chart.AddItem(values[size_t(i)], QString(labels[i].constData(), labels[i].size()),
                      colours[size_t(i)], false);
    chart.Redraw();
    // The growth covers both the fill and the first redraw.
    const double grown = residentMb() - before;

    std::vector<double> fill, bare, redraw;
    for (int r = 0; r < runs; ++r) {
        // Each run starts from an empty chart; the timed fill passes labels[i] itself, which
        // shares the existing text.
        chart.Clear();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < bars; ++i)
            chart.AddItem(values[size_t(i)], labels[i], colours[size_t(i)], false);
        chart.Redraw();
        fill.push_back(ms(t));

        t.restart();
        // A second redraw with nothing changed times only the drawing of the part shown.
        chart.Redraw();
        redraw.push_back(ms(t));

        t.restart();
        // The baseline pushes the same four fields into a vector with no reserve, timed the same
        // way.
        std::vector<ChartItem> plain;
        for (int i = 0; i < bars; ++i)
            plain.push_back({labels[i], values[size_t(i)], colours[size_t(i)], std::nullopt});
        bare.push_back(ms(t));
    }

    // Scrolling by a page, drawing the new part and copying it to the window.
    chart.show();
    std::vector<double> scroll, copy;
    for (int step = 0; step < 50 * runs; ++step) {
        QElapsedTimer t;
        t.start();
        chart.SetScrollPos(chart.ScrollPos() + chart.PageStep());
        chart.repaint();
        scroll.push_back(ms(t));
        // The view-sized image is allocated before the timer starts, so only filling its pixels is
        // timed as the floor for one scroll step.
        QImage view(chart.ViewImage().size(), QImage::Format_RGB32);
        t.restart();
        view.fill(0xF0FFFF);
        copy.push_back(ms(t));
    }

    // Saving a picture 20,000 pixels wide.
    QTemporaryDir dir;
    CStatChart wide;
    wide.Create(QRect(0, 0, 1000, 300), nullptr, 0,
                QStringLiteral("总消费额 - 按日统计 - 单个客户"));
    wide.SetBackColor(0xF0FFFF);
    // Integer division makes 715 bars, and i % bars reuses the generated data when fewer bars were
    // asked for.
    for (int i = 0; i < 20000 / 28 + 1; ++i)
        wide.AddItem(values[size_t(i % bars)], labels[i % bars], colours[size_t(i % bars)], false);
    wide.Redraw();
    std::vector<double> bmp, png, render, write;
    qint64 bmpSize = 0;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        wide.SaveBitmap(dir.filePath(QStringLiteral("wide.bmp")));
        bmp.push_back(ms(t));
        t.restart();
        wide.SaveBitmap(dir.filePath(QStringLiteral("wide.png")));
        png.push_back(ms(t));
        t.restart();
        // Times drawing the whole picture alone, without encoding it or writing a file.
        const QImage picture = wide.PictureImage();
        render.push_back(ms(t));
        // Takes the size of the BMP written in this run and builds a buffer of that many bytes
        // before the timer starts.
        bmpSize = QFile(dir.filePath(QStringLiteral("wide.bmp"))).size();
        const QByteArray bytes(bmpSize, 'x');
        t.restart();
        QFile f(dir.filePath(QStringLiteral("plain.bin")));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Flushing and then calling fsync makes the plain write include reaching the disk, which
        // gives the floor for the BMP save.
        f.flush();
        ::fsync(f.handle());
        f.close();
        write.push_back(ms(t));
    }

    std::printf("bar chart, %d bars, %d runs (medians)\n", bars, runs);
    // Each ratio divides the median of the chart's work by the median of the bare work on plain
    // data.
    std::printf("  add %d bars + one redraw:  %8.1f ms   (bare vector of the same items %6.1f ms, "
                "ratio %.1f)\n",
                bars, median(fill), median(bare), median(fill) / median(bare));
    std::printf("  redraw of the part shown:  %8.2f ms   (view %dx%d)\n", median(redraw),
                chart.ViewImage().width(), chart.ViewImage().height());
    std::printf("  one scroll step (a page):  %8.2f ms   (bare fill of the view image %.2f ms, "
                "ratio %.1f)\n",
                median(scroll), median(copy), median(scroll) / median(copy));
    std::printf("  memory growth for %d bars: %6.1f MB\n", bars, grown);
    std::printf(
        "  save %d px wide picture:  BMP %.1f ms (%.1f MB), PNG %.1f ms; drawing it %.1f ms, "
        "bare write+sync of the BMP's bytes %.1f ms (BMP ratio %.1f)\n",
        wide.PictureWidth(), median(bmp), bmpSize / 1048576.0, median(png), median(render),
        median(write), median(bmp) / median(write));
    return 0;
}
