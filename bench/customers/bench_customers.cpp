// Times the main window's customer queries on a shop of 100,000 customers, from the core
// call to the last row in the list, beside a plain query loop over the same SQL.
//   bench_customers [customers] [runs]
#include "BenchShop.h"
#include "DemoShop.h"

#include "controls/ReportList.h"
#include "customers/CustomerQueries.h"
#include "mainwnd/MainDlg.h"
#include "store/DataDir.h"
#include "store/Dialect.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The bare cost: the same SQL read with a plain query loop into plain texts.
double bareRead(const CustomerQueries::Query &q) {
    QElapsedTimer t;
    t.start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bare");
        db.setDatabaseName(testShop().paths().dbPath);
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

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int customers = argc > 1 ? atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? atoi(argv[2]) : 7;

    QTemporaryDir dir;
    DemoShop::Options opt;
    opt.dataDir = dir.path();
    opt.customers = customers;
    opt.entries = customers * 2;
    opt.seed = 7;
    DemoShop::Report report;
    QString error;
    if (!DemoShop::generate(opt, &report, &error)) {
        fprintf(stderr, "generator failed: %s\n", qPrintable(error));
        return 1;
    }
    BenchShop::open(Shop::pathsFor(dir.path(), dir.path()));
    printf("shop: %d customers, %lld entries (generated in %.1f s)\n", customers,
           report.purchases + report.refunds + report.redemptions + report.gifts, report.seconds);

    CMainDlg main(testShop(), testBackup());
    struct Case {
        const char *label;
        int condition;
        QString typed;
    };
    const Case cases[] = {
        {"最近的10个客户", 0, {}},
        {"所有客户", 19, {}},
        {"总消费前100名的客户", 7, {}},
        {"特定名字的客户 (张)", 12, QStringLiteral("张")},
    };
    printf("%-26s %10s %10s %10s %8s %8s\n", "query", "list ms", "core ms", "bare ms", "ratio",
           "rows");
    for (const Case &c : cases) {
        const auto q = CustomerQueries::queryFor(c.condition, c.typed);
        std::vector<double> full, core, bare;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            main.FillCustomerList(*q);
            full.push_back(t.nsecsElapsed() / 1e6);
            // The query alone, through the shop, without the list.
            std::vector<CKehuRecordset> rows;
            t.restart();
            CustomerQueries::fetch(testShop(), *q, rows);
            core.push_back(t.nsecsElapsed() / 1e6);
            bare.push_back(bareRead(*q));
        }
        const double f = median(full), k = median(core), b = median(bare);
        printf("%-26s %10.2f %10.2f %10.2f %8.2f %8d\n", c.label, f, k, b, f / b,
               main.list()->GetItemCount());
    }
    return 0;
}
