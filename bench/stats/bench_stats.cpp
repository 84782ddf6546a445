// The statistics on the demo shop of 100,000 customers and 2,000,000 ledger entries: from
// the click on "统计" to the filled list (and the drawn chart), beside the same grouped
// query run bare in the same process, and beside the old per-period LIKE loop.
//
//   bench_stats [--data-dir DIR] [--runs N]
//
// The shop is generated into DIR on the first run (default: a folder in the temporary
// directory) and reused afterwards. The ledger ends on 2025-12-31.

#include "DemoShop.h"
#include "PerPeriodLoop.h"

#include "controls/ReportList.h"
#include "stats/StatDlg.h"
#include "stats/StatsEngine.h"
#include "store/Database.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Median wall-clock and CPU seconds of runs calls. On a machine shared with other work
// the CPU time is the steadier figure.
struct Timing {
    double wall = 0, cpu = 0;
};
Timing timeIt(int runs, const std::function<void()> &f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        const double cpu0 = cpuSeconds();
        clock.start();
        f();
        wall.push_back(clock.nsecsElapsed() / 1e9);
        cpu.push_back(cpuSeconds() - cpu0);
    }
    return {median(wall), median(cpu)};
}

struct Case {
    const char *name;
    StatRequest req;
    QString fields; // start year|month|day|end year|month|day as typed
};

StatRequest make(StatCategory c, StatScope s, StatMode m, int year, int month, int first,
                 int last) {
    return {c, s, m, year, month, first, last};
}

// The grouped query alone: run and every value of every row read.
qint64 bare(const Shop &shop, const StatRequest &req) {
    const StatsEngine::Query q = StatsEngine::query(req, shop.source().engine);
    qint64 rows = 0;
    shop.read([&](Db &db) {
        QSqlQuery r = db.exec(q.sql, q.binds);
        const int columns = req.scope == StatScope::EachCustomer ? 4 : 2;
        while (r.next()) {
            for (int c = 0; c < columns; ++c)
                r.value(c);
            ++rows;
        }
    });
    return rows;
}

void choose(CStatDlg &dlg, const Case &c) {
    const StatRequest &r = c.req;
    dlg.findChild<QRadioButton *>(r.category == StatCategory::Consumption ? "consumeRadio"
                                                                          : "profitRadio")
        ->setChecked(true);
    dlg.findChild<QRadioButton *>(r.scope == StatScope::EachCustomer ? "eachCustomerRadio"
                                                                     : "allCustomersRadio")
        ->setChecked(true);
    dlg.findChild<QComboBox *>("modeCombo")->setCurrentIndex(int(r.mode));
    const QStringList f = c.fields.split(u'|');
    const char *names[] = {"startYearEdit", "startMonthEdit", "startDayEdit",
                           "endYearEdit",   "endMonthEdit",   "endDayEdit"};
    for (int i = 0; i < 6; ++i)
        dlg.findChild<QLineEdit *>(names[i])->setText(f.value(i));
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString dataDir = QDir::temp().filePath(QStringLiteral("pointkeeper-bench-stats"));
    int runs = 7;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--data-dir"))
            dataDir = args[++i];
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[++i].toInt());
    }

    const Shop::Paths paths = Shop::pathsFor(dataDir);
    if (!QFileInfo::exists(paths.dbPath)) {
        std::fprintf(stderr, "generating the demo shop in %s ...\n", qPrintable(dataDir));
        DemoShop::Options o;
        o.dataDir = dataDir;
        o.customers = 100000;
        o.entries = 2000000;
        o.seed = 1;
        o.years = 5;
        o.until = QDateTime(QDate(2025, 12, 31), QTime(21, 59, 59));
        DemoShop::Report report;
        QString error;
        if (!DemoShop::generate(o, &report, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    Shop shop(paths);
    std::printf("demo shop: %s\n", qPrintable(paths.dbPath));

    const Case cases[] = {
        {"profit by day, Dec 2025, each customer",
         make(StatCategory::Profit, StatScope::EachCustomer, StatMode::Day, 2025, 12, 1, 31),
         "2025|12|1|||31"},
        {"consumption by month, 2025, all customers",
         make(StatCategory::Consumption, StatScope::AllCustomers, StatMode::Month, 2025, 0, 1, 12),
         "2025|1|||12|"},
        {"consumption by year, 2011-3000, all customers",
         make(StatCategory::Consumption, StatScope::AllCustomers, StatMode::Year, 0, 0, 2011, 3000),
         "2011|||3000||"},
    };

    CStatDlg dlg(shop);
    dlg.show();
    QApplication::processEvents();
    auto *runButton = dlg.findChild<QPushButton *>("runButton");

    std::printf("median of %d runs, seconds: wall clock / CPU\n", runs);
    std::printf("%-46s %6s %13s %13s %13s %13s %s\n", "run", "rows", "bare", "engine", "dialog",
                "ratio", "LIKE loop");
    for (const Case &c : cases) {
        qint64 rows = 0;
        bare(shop, c.req); // warm the page cache once for every contender alike
        const Timing tBare = timeIt(runs, [&] { rows = bare(shop, c.req); });
        std::vector<StatRow> result;
        const Timing tEngine = timeIt(runs, [&] { StatsEngine::run(shop, c.req, result); });
        choose(dlg, c);
        // The click, the list filled and the chart drawn, and the repaint that follows.
        const Timing tDialog = timeIt(runs, [&] {
            runButton->click();
            QApplication::processEvents();
        });
        if (dlg.list()->GetItemCount() != int(rows))
            std::printf("  ! the list holds %d rows, the query %lld\n", dlg.list()->GetItemCount(),
                        rows);

        // The per-period loop, run once; a long range is timed on its first periods and
        // scaled to the whole range.
        const int periods = c.req.last - c.req.first + 1;
        const int sample = std::min(periods, 31);
        std::vector<StatRow> loopRows;
        const Timing once = timeIt(1, [&] { perPeriodLoop(shop, c.req, loopRows, sample); });
        const Timing tLoop{once.wall * periods / sample, once.cpu * periods / sample};
        bool agree = true;
        if (sample == periods) {
            agree = loopRows.size() == result.size();
            for (size_t i = 0; agree && i < result.size(); ++i)
                agree = loopRows[i].key == result[i].key && loopRows[i].sum == result[i].sum &&
                        loopRows[i].id == result[i].id && loopRows[i].name == result[i].name;
        }
        std::printf("%-46s %6lld %6.3f/%6.3f %6.3f/%6.3f %6.3f/%6.3f %5.2fx/%5.2fx %.1f/%.1f%s%s\n",
                    c.name, rows, tBare.wall, tBare.cpu, tEngine.wall, tEngine.cpu, tDialog.wall,
                    tDialog.cpu, tDialog.wall / tBare.wall, tDialog.cpu / tBare.cpu, tLoop.wall,
                    tLoop.cpu, sample == periods ? "" : " (est.)",
                    agree ? "" : "  ! rows differ from the loop");
    }
    std::printf("bare: the grouped query alone, every value read; engine: StatsEngine::run;\n"
                "dialog: click on 统计 until the list is filled, the chart drawn and painted;\n"
                "ratio: dialog / bare; LIKE loop: one LIKE scan per period plus one name look-up\n"
                "per row (est.: timed on the first 31 periods, scaled to the range).\n");
    return 0;
}
