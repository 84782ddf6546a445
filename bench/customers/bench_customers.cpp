// Times the main window's customer list on a shop of many customers, on the file and on a
// PostgreSQL server started by the benchmark: the first screen of 所有客户, the whole fill
// in the background, switching to another list, sorting every row by a few columns, and
// the process's peak memory, beside a plain query loop over the same SQL and the
// database's own command-line client reading the same rows. Then the other queries of
// the window from the call to the last row.
//   bench_customers [customers] [runs] [--file-only]
#include "DemoShop.h"
#include "PgServer.h"

#include "controls/ReportList.h"
#include "customers/CustomerQueries.h"
#include "mainwnd/MainDlg.h"
#include "settings/ShopBackup.h"
#include "store/DataDir.h"
#include "store/Dialect.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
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

// The bare cost: the same SQL read with a plain query loop into plain texts.
double bareRead(const DataSource &source, const CustomerQueries::Query &q) {
    QElapsedTimer t;
    t.start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(Dialect::driverName(source.engine), "bare");
        if (source.isServer())
            Dialect::configureServer(db, source.server);
        else
            db.setDatabaseName(source.sqlitePath);
        db.open();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        QString sql = q.sql;
        if (!q.likeColumn.isEmpty())
            sql += QStringLiteral(" WHERE ") +
                   Dialect::caseBlindLike(Dialect::Engine::Sqlite, q.likeColumn);
        if (q.maxRows > 0)
            sql += QStringLiteral(" LIMIT %1").arg(q.maxRows);
        query.prepare(sql);
        for (int i = 0; i < q.binds.size(); ++i)
            query.bindValue(i, q.binds[i]);
        query.exec();
        std::vector<QString> cells;
        while (query.next())
            for (int c = 0; c < 10; ++c)
                cells.push_back(query.value(c).toString());
    }
    QSqlDatabase::removeDatabase("bare");
    return t.nsecsElapsed() / 1e6;
}

// The database's own client reading the rows (its output thrown away).
double clientRead(const QString &program, const QStringList &args) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    p.waitForFinished(600000);
    return t.nsecsElapsed() / 1e6;
}

void waitForFill(CMainDlg &main) {
    while (main.isFilling())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void benchEngine(const char *engine, Shop &shop, int runs, const QString &clientLabel,
                 const std::function<double()> &client) {
    AutoBackup::Copier backup(shop);
    CMainDlg main(shop, backup);
    CReportList *list = main.list();
    const auto all = *CustomerQueries::queryFor(CustomerQueries::kAllCustomers);
    const auto top = *CustomerQueries::queryFor(7);

    const qint64 idleKb = statusKb("VmRSS:");
    std::vector<double> first, whole, swap, bare, own;
    qint64 peakKb = 0;
    int rows = 0;
    for (int r = 0; r < runs; ++r) {
        main.FillCustomerList(top);
        resetPeak();
        QElapsedTimer t;
        t.start();
        main.FillCustomerList(all);
        first.push_back(t.nsecsElapsed() / 1e6);
        waitForFill(main);
        whole.push_back(t.nsecsElapsed() / 1e6);
        peakKb = std::max(peakKb, statusKb("VmHWM:"));
        rows = list->GetItemCount();
        swap.push_back(timeMs([&] { main.FillCustomerList(top); }));
        bare.push_back(bareRead(shop.source(), all));
        own.push_back(client());
    }
    const double b = median(bare);
    std::printf("\n[%s] 所有客户, %d rows\n", engine, rows);
    std::printf("  first screen          %9.1f ms\n", median(first));
    std::printf("  whole fill            %9.1f ms  (%.2fx the bare query)\n", median(whole),
                median(whole) / b);
    std::printf("  bare query loop       %9.1f ms\n", b);
    std::printf("  %-21s %9.1f ms\n", qPrintable(clientLabel), median(own));
    std::printf("  switch to 总消费前100名 %9.1f ms\n", median(swap));
    std::printf("  peak memory (VmHWM)   %9.1f MB  (the window before: %.1f MB)\n", peakKb / 1024.0,
                idleKb / 1024.0);

    // Sorting every row by one column, as a header click does (on the thread of its own
    // for a long list; SortByColumn is the same work at once).
    main.FillCustomerList(all);
    waitForFill(main);
    const struct {
        const char *label;
        int column;
    } sorts[] = {{"名字", 0}, {"电话", 2}, {"地址", 3}, {"积分数", 5}, {"ID", 9}};
    for (const auto &s : sorts) {
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            list->SortByColumn(9, true); // from the same order every time
            ms.push_back(timeMs([&] { list->SortByColumn(s.column, r % 2 == 0); }));
        }
        std::printf("  sort by %-10s    %9.1f ms\n", s.label, median(ms));
    }
    std::vector<double> clear;
    for (int r = 0; r < runs; ++r) {
        main.FillCustomerList(all);
        waitForFill(main);
        clear.push_back(timeMs([&] { list->DeleteAllRows(); }));
    }
    std::printf("  clear all rows        %9.1f ms\n", median(clear));

    // The other queries, from the call to the last row.
    std::printf("  %-26s %10s %10s %8s %8s\n", "query", "list ms", "bare ms", "ratio", "rows");
    struct Case {
        const char *label;
        int condition;
        QString typed;
    };
    const Case cases[] = {
        {"最近的10个客户", 0, {}},
        {"总消费前100名的客户", 7, {}},
        {"特定名字的客户 (张)", 12, QStringLiteral("张")},
    };
    for (const Case &c : cases) {
        const auto q = CustomerQueries::queryFor(c.condition, c.typed);
        std::vector<double> full, bareq;
        for (int r = 0; r < runs; ++r) {
            full.push_back(timeMs([&] {
                main.FillCustomerList(*q);
                waitForFill(main);
            }));
            bareq.push_back(bareRead(shop.source(), *q));
        }
        std::printf("  %-26s %10.2f %10.2f %8.2f %8d\n", c.label, median(full), median(bareq),
                    median(full) / median(bareq), list->GetItemCount());
    }
}

// One engine, measured in a process of its own, so that its memory figures are the
// window's and not the generator's:
//   bench_customers --engine file|server <data dir> <runs> [server uri]
int runEngine(const QStringList &args) {
    const bool onServer = args.value(2) == QLatin1String("server");
    const Shop::Paths paths = Shop::pathsFor(args.value(3), args.value(3));
    const int runs = args.value(4).toInt();
    const QString select = QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                           QStringLiteral(" FROM kehuxinxilist");
    if (!onServer) {
        Shop shop(paths);
        benchEngine("file", shop, runs, QStringLiteral("sqlite3's own read"), [&] {
            return clientRead(QStringLiteral("sqlite3"), {paths.dbPath, select});
        });
        return 0;
    }
    const auto address = ServerAddress::fromUri(args.value(5));
    if (!address)
        return 1;
    Shop shop(paths, DataSource::onServer(*address));
    const QString psql = QStringLiteral("/usr/lib/postgresql/%1/bin/psql");
    QString psqlPath;
    for (int v = 20; v >= 10 && psqlPath.isEmpty(); --v)
        if (QFile::exists(psql.arg(v)))
            psqlPath = psql.arg(v);
    benchEngine("server", shop, runs, QStringLiteral("psql's own read"), [&] {
        return clientRead(psqlPath,
                          {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                           QStringLiteral("-t"), QStringLiteral("-h"), address->host,
                           QStringLiteral("-p"), QString::number(address->port),
                           QStringLiteral("-U"), address->user, QStringLiteral("-d"),
                           address->database, QStringLiteral("-c"), select});
    });
    return 0;
}

int runChild(const QStringList &args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    fflush(stdout);
    p.start(QCoreApplication::applicationFilePath(), args);
    p.waitForFinished(-1);
    return p.exitCode();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--engine"))
        return runEngine(app.arguments());
    const int customers = argc > 1 ? atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    const bool fileOnly = app.arguments().contains(QStringLiteral("--file-only"));

    QTemporaryDir dir;
    DemoShop::Options opt;
    opt.dataDir = dir.path();
    opt.customers = customers;
    opt.entries = qint64(customers) * 2;
    opt.seed = 7;
    DemoShop::Report report;
    QString error;
    if (!DemoShop::generate(opt, &report, &error)) {
        fprintf(stderr, "generator failed: %s\n", qPrintable(error));
        return 1;
    }
    const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
    printf("shop: %d customers, %lld entries (generated in %.1f s); %d runs, medians\n", customers,
           report.purchases + report.refunds + report.redemptions + report.gifts, report.seconds,
           runs);
    runChild(
        {QStringLiteral("--engine"), QStringLiteral("file"), dir.path(), QString::number(runs)});
    if (fileOnly)
        return 0;

    PgServer pg;
    if (!pg.start(&error, true)) {
        fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    const QString database = pg.createDatabase();
    const ServerAddress address = pg.address(database);
    Shop file(paths);
    const double moved = timeMs([&] {
        if (!ShopBackup::moveToServer(file, address, &error))
            qFatal("move: %s", qPrintable(error));
    });
    printf("\nshop moved to a server of its own in %.1f s\n", moved / 1000);
    pg.psql(database, QStringLiteral("VACUUM ANALYZE"));
    runChild({QStringLiteral("--engine"), QStringLiteral("server"), dir.path(),
              QString::number(runs), address.uri()});
    return 0;
}
