// The shop on a PostgreSQL server beside the same shop in the file: the main list queries
// and a purchase (medians, ratio server/file), then purchases per second with 1, 2 and 4
// tills booking at once, each till its own process. The server is started by the
// benchmark (durable settings: fsync and synchronous commit on).
//   bench_server [customers] [entries] [seconds per till run]
#include "DemoShop.h"
#include "PgServer.h"

#include "customers/CustomerQueries.h"
#include "ledgers/LedgerOps.h"
#include "settings/ShopBackup.h"
#include "store/DataDir.h"

#include "BenchUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

template <typename F> double timeMs(F &&f) {
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

// One till: purchases for random customers until the time is up; prints "count errors".
int runTill(const QStringList &args) {
    const auto address = ServerAddress::fromUri(args.value(2));
    const int customers = args.value(3).toInt();
    const int ms = args.value(4).toInt();
    QTemporaryDir dir;
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(*address));
    QRandomGenerator rnd(quint32(QCoreApplication::applicationPid()));
    QElapsedTimer t;
    t.start();
    int count = 0, errors = 0;
    while (t.elapsed() < ms) {
        const DbResult r =
            LedgerOps::addConsumeEntry(shop, rnd.bounded(1, customers + 1), true,
                                       rnd.bounded(1, 500), rnd.bounded(0, 200), {}, 1);
        if (r.ok())
            ++count;
        else if (++errors < 5)
            std::fprintf(stderr, "till: %s\n", qPrintable(r.message()));
    }
    std::printf("%d %d\n", count, errors);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "--till") == 0) {
        QCoreApplication app(argc, argv);
        return runTill(app.arguments());
    }
    QCoreApplication app(argc, argv);
    const int customers = argc > 1 ? atoi(argv[1]) : 100000;
    const qint64 entries = argc > 2 ? atoll(argv[2]) : 2000000;
    const int seconds = argc > 3 ? atoi(argv[3]) : 8;

    QTemporaryDir dir;
    DemoShop::Options opt;
    opt.dataDir = dir.path();
    opt.customers = customers;
    opt.entries = entries;
    opt.until = QDateTime(QDate(2024, 6, 1), QTime(18, 0));
    DemoShop::Report report;
    QString error;
    double ms = timeMs([&] {
        if (!DemoShop::generate(opt, &report, &error))
            qFatal("demo: %s", qPrintable(error));
    });
    std::printf("demo shop: %d customers, %lld entries (%.1f s)\n", customers, entries, ms / 1000);

    PgServer pg;
    if (!pg.start(&error, true))
        qFatal("server: %s", qPrintable(error));
    const QString database = pg.createDatabase();
    const ServerAddress address = pg.address(database);
    const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
    Shop file(paths);
    Shop server(paths, DataSource::onServer(address));
    ms = timeMs([&] {
        if (!ShopBackup::moveToServer(file, address, &error))
            qFatal("move: %s", qPrintable(error));
    });
    std::printf("move file -> server, checked: %.1f s\n", ms / 1000);
    pg.psql(database, QStringLiteral("VACUUM ANALYZE"));
    QTemporaryDir back;
    ms = timeMs([&] {
        if (!ShopBackup::copy(server, back.filePath(QStringLiteral("server.dbk")), &error))
            qFatal("backup: %s", qPrintable(error));
    });
    std::printf("backup of the server (.dbk snapshot): %.1f s\n\n", ms / 1000);

    struct Q {
        const char *name;
        int condition;
        const char *typed;
        int runs;
    };
    const Q queries[] = {
        {"最近的10个客户", 0, "", 21},
        {"总消费前10名的客户", 4, "", 21},
        {"总盈利前100名的客户", 11, "", 21},
        {"特定名字的客户 \"张\"", 12, "张", 7},
        {"大于特定积分数的客户 5000", 15, "5000", 7},
        {"所有客户", 19, "", 5},
    };
    std::printf("%-28s %10s %10s %7s %7s\n", "query", "file ms", "server ms", "ratio", "rows");
    for (const Q &q : queries) {
        const auto query = CustomerQueries::queryFor(q.condition, QString::fromUtf8(q.typed));
        size_t rows = 0;
        auto run = [&](const Shop &shop) {
            std::vector<double> t;
            for (int i = 0; i < q.runs; ++i) {
                std::vector<CKehuRecordset> out;
                t.push_back(timeMs([&] { CustomerQueries::fetch(shop, *query, out); }));
                rows = out.size();
            }
            return median(t);
        };
        run(server); // warm both
        run(file);
        const double f = run(file), s = run(server);
        std::printf("%-28s %10.2f %10.2f %7.2f %7zu\n", q.name, f, s, s / f, rows);
    }
    {
        QRandomGenerator rnd(7);
        auto purchases = [&](Shop &shop) {
            std::vector<double> t;
            for (int i = 0; i < 41; ++i)
                t.push_back(timeMs([&] {
                    LedgerOps::addConsumeEntry(shop, rnd.bounded(1, customers + 1), true, 100, 40,
                                               {}, 1);
                }));
            return median(t);
        };
        const double f = purchases(file), s = purchases(server);
        std::printf("%-28s %10.2f %10.2f %7.2f\n\n", "one purchase", f, s, s / f);
    }

    double one = 0;
    for (int tills : {1, 2, 4}) {
        std::vector<std::unique_ptr<QProcess>> procs;
        for (int i = 0; i < tills; ++i) {
            auto p = std::make_unique<QProcess>();
            p->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--till"), address.uri(), QString::number(customers),
                      QString::number(seconds * 1000)});
            procs.push_back(std::move(p));
        }
        int count = 0, errors = 0;
        for (auto &p : procs) {
            p->waitForFinished(-1);
            const QStringList out = QString::fromUtf8(p->readAllStandardOutput()).split(u' ');
            count += out.value(0).toInt();
            errors += out.value(1).toInt();
        }
        const double rate = count / double(seconds);
        if (tills == 1)
            one = rate;
        std::printf("%d till(s): %7.1f purchases/s (%.2fx one till), %d errors\n", tills, rate,
                    rate / one, errors);
    }
    return 0;
}
