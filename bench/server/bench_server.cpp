// The shop on a PostgreSQL server beside the same shop in the file: the move to the
// server and a server backup beside their COPY floors (sqlite3 -csv into COPY; COPY out
// loaded into SQLite), the round trips of each booking counted on the wire, the main list
// queries and a purchase (medians, ratio server/file), then purchases per second with 1,
// 2 and 4 tills booking at once, each till its own process, beside pgbench running the
// same transaction by hand in the same run. The server is started by the benchmark
// (durable settings: fsync and synchronous commit on).
//   bench_server [customers] [entries] [seconds per till run]
#include "DemoShop.h"
#include "PgProxy.h"
#include "PgServer.h"

#include "customers/CustomerOps.h"
#include "customers/CustomerQueries.h"
#include "ledgers/LedgerOps.h"
#include "settings/ShopBackup.h"
#include "store/DataDir.h"
#include "store/Records.h"
#include "store/Schema.h"

#include "BenchUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Runs a shell pipeline; false (with its output on stderr) when it failed.
bool shell(const QString &command) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    const bool ok = p.waitForFinished(-1) && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s\n%s\n", qPrintable(command), p.readAll().constData());
    return ok;
}

// Wraps s in single quotes for /bin/sh, each quote inside closed, escaped and reopened: O'Brien
// becomes 'O'\''Brien', so paths and SQL pass to the shell as one word each.
QString quoted(const QString &s) {
    return u'\'' + QString(s).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
}

// One table copied by the floors: its name, its column list as the recordset gives it, and the key
// column the rows are ordered by.
struct TableCols {
    const char *table;
    QString columns;
    const char *key;
};
// The three tables both floors copy, in this order; the key is put in double quotes in the
// generated SQL so it is matched exactly as written.
const TableCols kTables[] = {{"kehuxinxilist", CKehuRecordset::columns(), "ID"},
                             {"xiaofeilist", CXiaofeiRecordset::columns(), "序号"},
                             {"jifenlist", CJifenRecordset::columns(), "序号"}};

// Wall time of one call in milliseconds, taken from nanoseconds: 2,500,000 ns gives 2.5.
template <typename F> double timeMs(F &&f) {
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

// One till: purchases for random customers until the time is up; prints "count errors".
int runTill(const QStringList &args) {
    // A till's arguments are program, --till, server URI, customer count and milliseconds, so the
    // values it reads start at index 2.
    const auto address = ServerAddress::fromUri(args.value(2));
    const int customers = args.value(3).toInt();
    const int ms = args.value(4).toInt();
    // Each till gets its own temporary directory for the shop's local paths, while its data lives
    // on the server given by the URI.
    QTemporaryDir dir;
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(*address));
    // Seeding with the process id gives each till process its own sequence of customers and
    // amounts.
    QRandomGenerator rnd(quint32(QCoreApplication::applicationPid()));
    QElapsedTimer t;
    t.start();
    int count = 0, errors = 0;
    // The clock is checked before each purchase, so the last purchase may finish after the time is
    // up and is still counted.
    while (t.elapsed() < ms) {
        // bounded() excludes its upper end: customer ids run from 1 to customers, amounts from 1
        // to 499, costs from 0 to 199.
        const DbResult r =
            LedgerOps::addConsumeEntry(shop, rnd.bounded(1, customers + 1), true,
                                       rnd.bounded(1, 500), rnd.bounded(0, 200), {}, 1);
        // Every failure is counted, but only the first four messages are printed so a failing
        // server does not flood stderr.
        if (r.ok())
            ++count;
        else if (++errors < 5)
            std::fprintf(stderr, "till: %s\n", qPrintable(r.message()));
    }
    // The parent splits this line at the space: first the purchases, then the errors.
    std::printf("%d %d\n", count, errors);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A process started with --till first runs one till and returns before any shop is generated;
    // main starts such children for the concurrency runs.
    if (argc > 1 && qstrcmp(argv[1], "--till") == 0) {
        QCoreApplication app(argc, argv);
        return runTill(app.arguments());
    }
    QCoreApplication app(argc, argv);
    // Defaults are 100,000 customers, 2,000,000 entries and 8 seconds per till run; a non-numeric
    // argument reads as 0.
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
    // The shop's own database on the server; a second, separate database is created below for the
    // move floor.
    const QString database = pg.createDatabase();
    const ServerAddress address = pg.address(database);
    const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
    Shop file(paths);
    // Both shops get the same paths; the second one reads and writes through the server at address
    // instead of the file.
    Shop server(paths, DataSource::onServer(address));
    // Built once with an empty database argument, so the command ends in "-d " and each use
    // appends the database name, as psqlTo + floorDb.
    const QString psqlTo = [&](const QString &db) {
        return quoted(pg.bin() + QStringLiteral("/psql")) + QStringLiteral(" -X -q -h ") +
               quoted(address.host) + QStringLiteral(" -p ") + QString::number(address.port) +
               QStringLiteral(" -U ") + quoted(pg.user()) + QStringLiteral(" -d ") + db;
    }(QString());
    ms = timeMs([&] {
        if (!ShopBackup::moveToServer(file, address, &error))
            qFatal("move: %s", qPrintable(error));
    });
    // The floor: sqlite3 -csv into COPY, into the same empty schema.
    const QString floorDb = pg.createDatabase();
    if (!DataDir::prepareServer(pg.address(floorDb), &error))
        qFatal("floor: %s", qPrintable(error));
    // Per table, sqlite3 prints the rows as CSV in key order and psql feeds them to COPY FROM
    // STDIN with the same column list.
    const double moveFloor = timeMs([&] {
        for (const TableCols &t : kTables) {
            const QString select =
                QStringLiteral("SELECT %1 FROM %2 ORDER BY \"%3\"")
                    .arg(t.columns, QLatin1String(t.table), QString::fromUtf8(t.key));
            shell(
                QStringLiteral("sqlite3 -csv %1 %2 | %3%4 -c %5")
                    .arg(quoted(paths.dbPath), quoted(select), psqlTo, floorDb,
                         quoted(QStringLiteral("COPY %1 (%2) FROM STDIN (FORMAT csv, NULL '\\\\N')")
                                    .arg(QLatin1String(t.table), t.columns))));
        }
    });
    // A ratio above 1 means the checked move took longer than the bare CSV pipeline.
    std::printf("move file -> server, checked: %.1f s; floor (sqlite3 -csv | COPY): %.1f s; "
                "ratio %.2f\n",
                ms / 1000, moveFloor / 1000, ms / moveFloor);
    // VACUUM ANALYZE refreshes the planner statistics of the moved database before the backup and
    // the queries are timed.
    pg.psql(database, QStringLiteral("VACUUM ANALYZE"));
    QTemporaryDir back;
    ms = timeMs([&] {
        if (!ShopBackup::copy(server, back.filePath(QStringLiteral("server.dbk")), &error))
            qFatal("backup: %s", qPrintable(error));
    });
    // The floor: COPY out, loaded into an SQLite file of the same schema.
    const QString floorFile = back.filePath(QStringLiteral("floor.db"));
    // Creates the floor file empty, or truncates it, before the schema is built in it.
    QFile(floorFile).open(QIODevice::WriteOnly);
    if (!Schema::buildEmpty(floorFile, &error))
        qFatal("floor file: %s", qPrintable(error));
    // Per table, COPY writes the rows as CSV without a header into a file, then sqlite3 .import
    // loads it into the existing table of that name, every line read as data.
    const double backupFloor = timeMs([&] {
        for (const TableCols &t : kTables) {
            const QString csv = back.filePath(QLatin1String(t.table) + QStringLiteral(".csv"));
            shell(QStringLiteral("%1%2 -c %3 > %4")
                      .arg(psqlTo, database,
                           quoted(QStringLiteral("COPY (SELECT %1 FROM %2 ORDER BY \"%3\") TO "
                                                 "STDOUT (FORMAT csv)")
                                      .arg(t.columns, QLatin1String(t.table),
                                           QString::fromUtf8(t.key))),
                           quoted(csv)));
            shell(QStringLiteral("sqlite3 %1 %2")
                      .arg(quoted(floorFile), quoted(QStringLiteral(".import --csv %1 %2")
                                                         .arg(csv, QLatin1String(t.table)))));
        }
    });
    std::printf("backup of the server (.dbk snapshot): %.1f s; floor (COPY out, load into "
                "SQLite): %.1f s; ratio %.2f\n\n",
                ms / 1000, backupFloor / 1000, ms / backupFloor);

    // Round trips of each booking, counted on the wire through a proxy (the connection's
    // statements prepared by a first run).
    {
        // The proxy sits in front of the server's socket and counts the round trips that pass
        // through it.
        PgProxy proxy;
        if (!proxy.start(pg.socketPath()))
            qFatal("proxy");
        // The counted shop reaches the same database and user over TCP through the proxy port on
        // 127.0.0.1.
        ServerAddress via = address;
        via.host = QStringLiteral("127.0.0.1");
        via.port = proxy.port();
        Shop till(paths, DataSource::onServer(via));
        qint32 serial = 0;
        // Each operation runs twice: the first run prepares its statements on the till's
        // connection, the counter is reset, and only the second run is counted.
        auto count = [&](const char *name, const std::function<void()> &op) {
            op();
            proxy.resetRoundTrips();
            op();
            std::printf("round trips, %-20s %d\n", name, proxy.roundTrips());
        };
        count("purchase",
              [&] { LedgerOps::addConsumeEntry(till, 1, true, 10, 1, {}, 1, &serial); });
        // The purchase to delete is booked through the server shop, which bypasses the proxy, and
        // the counter is reset again so only deleteConsumeEntry is counted; serial, written by the
        // purchase, names the entry deleted.
        count("delete the purchase", [&] {
            LedgerOps::addConsumeEntry(server, 1, true, 10, 1, {}, 1, &serial);
            proxy.resetRoundTrips();
            LedgerOps::deleteConsumeEntry(till, 1, serial);
        });
        count("gift", [&] { LedgerOps::addPointsEntry(till, 1, false, 5, {}); });
        count("redemption", [&] { LedgerOps::addPointsEntry(till, 1, true, -1, {}); });
        // n goes up on each run, so the two saves get different names and phones, 9991 then 9992.
        int n = 0;
        count("new customer", [&] {
            CustomerOps::CustomerFields f;
            f.name = QStringLiteral("新客户%1").arg(++n);
            f.phone = QStringLiteral("999%1").arg(n);
            CustomerOps::SaveCustomer(till, CustomerOps::AddMode, f);
        });
        std::printf("\n");
    }

    // A list query: its printed name, the condition number handed to CustomerQueries::queryFor,
    // the typed text, and how many timed runs are made.
    struct Q {
        const char *name;
        int condition;
        const char *typed;
        int runs;
    };
    // Every run count is odd, so the median is one of the measured runs.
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
        // rows keeps the count of the last fetch, which is the last server run, and is printed
        // beside both timings.
        auto run = [&](const Shop &shop) {
            std::vector<double> t;
            for (int i = 0; i < q.runs; ++i) {
                std::vector<CKehuRecordset> out;
                t.push_back(timeMs([&] { CustomerQueries::fetch(shop, *query, out); }));
                rows = out.size();
            }
            return median(t);
        };
        // One untimed pass on each shop warms caches and connections before the timed file and
        // server passes.
        run(server); // warm both
        run(file);
        const double f = run(file), s = run(server);
        std::printf("%-28s %10.2f %10.2f %7.2f %7zu\n", q.name, f, s, s / f, rows);
    }
    {
        // A fixed seed draws the same customers on every run of the benchmark: the file shop takes
        // the first 41 draws, the server the next 41.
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

    // pgbench runs the same purchase written by hand (BEGIN, the customer's row taken,
    // the entry, the figures, COMMIT): five round trips.
    const QString script = back.filePath(QStringLiteral("purchase.sql"));
    {
        // The script is written beside the backups; \set draws a customer id per transaction and
        // :id puts it into each statement.
        QFile f(script);
        f.open(QIODevice::WriteOnly);
        f.write(
            QStringLiteral(
                "\\set id random(1, %1)\n"
                "BEGIN;\n"
                "SELECT %2 FROM kehuxinxilist WHERE \"ID\" = :id FOR UPDATE;\n"
                "INSERT INTO xiaofeilist "
                "(\"日期\",\"时间\",\"ID\",\"操作类型\",\"消费金额\",\"成本\","
                "\"备注\",\"所得积分\",\"序号\") VALUES ('2024-06-01', '12:00:00', :id, "
                "'消费购买', "
                "100, 40, '', 100, nextval('xiaofeilist_key'));\n"
                "UPDATE kehuxinxilist SET \"积分数\" = \"积分数\" + 100, \"总消费\" = \"总消费\" + "
                "100, "
                "\"总成本\" = \"总成本\" + 40, \"总盈利\" = \"总盈利\" + 60 WHERE \"ID\" = :id;\n"
                "COMMIT;\n")
                .arg(customers)
                .arg(CKehuRecordset::columns())
                .toUtf8());
    }
    // pgbench with -n skips its vacuum, -M prepared uses prepared statements, and -c and -j match
    // clients and threads one to one, for -T seconds.
    auto pgbench = [&](int clients) {
        QProcess p;
        p.start(pg.bin() + QStringLiteral("/pgbench"),
                {QStringLiteral("-n"), QStringLiteral("-M"), QStringLiteral("prepared"),
                 QStringLiteral("-c"), QString::number(clients), QStringLiteral("-j"),
                 QString::number(clients), QStringLiteral("-T"), QString::number(seconds),
                 QStringLiteral("-f"), script, QStringLiteral("-h"), address.host,
                 QStringLiteral("-p"), QString::number(address.port), QStringLiteral("-U"),
                 pg.user(), database});
        p.waitForFinished(-1);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        // Reads the number after "tps = ": for "tps = 812.4 (without ...)" the text after those
        // six characters, up to the first space, gives 812.4; without the phrase the result is 0.
        const int at = out.indexOf(QLatin1String("tps = "));
        return at < 0 ? 0.0 : out.mid(at + 6).section(u' ', 0, 0).toDouble();
    };

    // The one-till rate, set in the first pass because the loop starts with 1, is the base of each
    // "x one till" figure.
    double one = 0;
    // All tills of a pass are started before any is waited on, so they book at the same time, each
    // in its own child process.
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
            // A child that prints nothing gives empty values, which read as 0 purchases and 0
            // errors.
            const QStringList out = QString::fromUtf8(p->readAllStandardOutput()).split(u' ');
            count += out.value(0).toInt();
            errors += out.value(1).toInt();
        }
        // The rate divides by the requested seconds, not by the time the children actually ran.
        const double rate = count / double(seconds);
        if (tills == 1)
            one = rate;
        // pgbench runs after the tills have finished, with as many clients as there were tills, so
        // the two never compete.
        const double floor = pgbench(tills);
        std::printf("%d till(s): %7.1f purchases/s (%.2fx one till), %d errors; pgbench %7.1f/s, "
                    "ratio %.2f\n",
                    tills, rate, rate / one, errors, floor, floor > 0 ? rate / floor : 0.0);
    }
    return 0;
}
