// Figures for the report list: filling 100,000 rows of 10 columns, and sorting them by a
// numeric column, a signed one (profit), the phone numbers and a column of Chinese names,
// each beside the bare cost of the same work on plain data. Prints medians of several
// runs and the ratios.
//
// Run: QT_QPA_PLATFORM=offscreen ./bench_controls [rows] [runs]

#include "controls/ReportList.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStringEncoder>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const char16_t *kSurnames = u"王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田"
                            u"董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白"
                            u"邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤";
const char16_t *kGiven = u"伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂英华玉兰萍红建文辉力宇鹏飞斌"
                         u"浩凯俊峰晨雪琳晶欣怡佳嘉颖博宁亮婷倩彬志";

struct RowTexts {
    QString cells[10];
};

// The texts of one customer row, as the main list shows them.
void makeRow(int i, std::mt19937 &rng, RowTexts &out) {
    static const QString surnames = QString::fromUtf16(kSurnames);
    static const QString given = QString::fromUtf16(kGiven);
    QString name;
    name += surnames[int(rng() % surnames.size())];
    name += given[int(rng() % given.size())];
    if (rng() % 2)
        name += given[int(rng() % given.size())];
    out.cells[0] = name;
    out.cells[1] = (rng() % 2) ? QStringLiteral("男") : QStringLiteral("女");
    out.cells[2] = QStringLiteral("13%1").arg(rng() % 1000000000u, 9, 10, QLatin1Char('0'));
    out.cells[3] = QStringLiteral("幸福路%1号").arg(rng() % 500);
    out.cells[4] = QString();
    out.cells[5] = QString::number(rng() % 100000);
    out.cells[6] = QString::number(rng() % 1000000);
    out.cells[7] = QString::number(rng() % 800000);
    out.cells[8] = QString::number(int(rng() % 400000) - 100000);
    out.cells[9] = QString::number(i + 1);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    CReportList list;
    list.resize(1000, 700);
    list.show();
    CImageList images(QSize(16, 16));
    QPixmap pm(16, 16);
    pm.fill(Qt::darkGreen);
    images.Add(pm);
    list.SetSmallImageList(images);

    std::vector<double> bareFill, fill, bareNum, sortNum, bareSigned, sortSigned, barePhone,
        sortPhone, bareName, sortName;
    for (int run = 0; run < runs; ++run) {
        // Bare: the same texts built into a vector.
        {
            std::mt19937 rng(1234 + run);
            QElapsedTimer t;
            t.start();
            std::vector<RowTexts> table(static_cast<size_t>(rows));
            for (int i = 0; i < rows; ++i)
                makeRow(i, rng, table[size_t(i)]);
            bareFill.push_back(t.nsecsElapsed() / 1e6);
        }
        // The list: SetColumns, then InsertRow / SetCellText / SetCellImage per row.
        {
            std::mt19937 rng(1234 + run);
            list.DeleteAllRows(); // the previous run's rows are freed outside the timing
            QElapsedTimer t;
            t.start();
            list.SetColumns(QStringLiteral("名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;"
                                           "总消费,110;总成本,110;总盈利,110;ID,0;"));
            RowTexts r;
            for (int i = 0; i < rows; ++i) {
                makeRow(i, rng, r);
                const int row = list.InsertRow(i, r.cells[0]);
                list.SetCellImage(row, 0, 0);
                for (int c = 1; c < 10; ++c)
                    list.SetCellText(row, c, r.cells[c]);
            }
            QCoreApplication::processEvents();
            fill.push_back(t.nsecsElapsed() / 1e6);
        }
        list.SelectRow(rows / 2);

        // Sort by whole numbers: the points (column 5), the profit with its negative
        // figures (8) and the eleven-digit phone numbers (2). Bare = std::sort of the
        // pre-parsed values.
        auto sortNumbers = [&](int column, std::vector<double> &bare, std::vector<double> &real) {
            std::vector<std::pair<qint64, int>> keys(static_cast<size_t>(rows));
            for (int i = 0; i < rows; ++i)
                keys[size_t(i)] = {list.GetItemText(i, column).toLongLong(), i};
            QElapsedTimer t;
            t.start();
            std::sort(keys.begin(), keys.end());
            bare.push_back(t.nsecsElapsed() / 1e6);
            t.start();
            list.SortByColumn(column, true);
            QCoreApplication::processEvents();
            real.push_back(t.nsecsElapsed() / 1e6);
        };
        sortNumbers(5, bareNum, sortNum);
        sortNumbers(8, bareSigned, sortSigned);
        sortNumbers(2, barePhone, sortPhone);
        // Sort by the names (GBK byte order): bare = std::sort of pre-encoded names.
        {
            QStringEncoder enc("GBK");
            std::vector<std::pair<QByteArray, int>> keys(static_cast<size_t>(rows));
            for (int i = 0; i < rows; ++i)
                keys[size_t(i)] = {enc.encode(list.GetItemText(i, 0)), i};
            QElapsedTimer t;
            t.start();
            std::sort(keys.begin(), keys.end());
            bareName.push_back(t.nsecsElapsed() / 1e6);
        }
        {
            QElapsedTimer t;
            t.start();
            list.SortByColumn(0, true);
            QCoreApplication::processEvents();
            sortName.push_back(t.nsecsElapsed() / 1e6);
        }
    }

    std::printf("report list, %d rows x 10 columns, median of %d runs (list shown)\n", rows, runs);
    auto line = [](const char *what, double bare, double real) {
        std::printf("  %-28s %9.1f ms   bare %8.1f ms   ratio %6.2f\n", what, real, bare,
                    real / bare);
    };
    line("fill (Insert/SetCellText)", median(bareFill), median(fill));
    line("sort ascending, numbers", median(bareNum), median(sortNum));
    line("sort ascending, signed", median(bareSigned), median(sortSigned));
    line("sort ascending, phones", median(barePhone), median(sortPhone));
    line("sort ascending, names", median(bareName), median(sortName));
    return 0;
}
