// Opening a long consumption ledger and adding one purchase, on a database with
// 100,000 customers and 2,000,000 ledger entries, beside the bare cost of the same SQL.
// Then, on the demo shop of the same size (five years of entries), membership levels and
// points that lapse: a purchase with both on beside one with both off, the daily run that
// books the lapses due beside one grouped SQL pass over the points ledger, and setting
// 积分有效期 (every customer's lapses worked out) beside the same pass.
// Then a purchase with the operator's rights check and its log row beside the same
// purchase's statements without them, on the file and on a PostgreSQL server the
// benchmark starts itself (durable settings).
//
//   bench_ledgers [--data-dir DIR] [--demo-dir DIR] [--runs N] [--scale N] [--no-server]
//
// The databases are generated on the first run into DIR (default: folders in the
// temporary directory) and reused afterwards.

#include "BenchShop.h"
#include "DemoShop.h"
#include "PgServer.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
#include "ledgers/Levels.h"
#include "settings/AutoBackup.h"
#include "store/AuditLog.h"
#include "store/DataDir.h"
#include "store/Database.h"
#include "store/Records.h"

#include "BenchUtil.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// --scale N divides the sizes below, for a quick trial.
int kCustomers = 100000;
// With the points entries this gives 2,000,000 ledger entries at full size.
int kConsumeEntries = 1500000;
int kPointsEntries = 500000;
constexpr int kLongLedger = 5000; // entries of the customer whose ledger is opened
// After --scale this becomes min(4242, customers/2). For example, --scale 100 leaves 1,000
// customers, and customer 500 is used.
qint32 kLongCustomer = 4242;      // halved with --scale when there are fewer customers

// n starts at -1, so if the read callback does not run, the result cannot equal kCustomers and
// main regenerates the database.
qint64 count(const QString &table) {
    qint64 n = -1;
    testShop().read([&](Db &db) {
        n = db.scalar(QStringLiteral("SELECT count(*) FROM ") + table).toLongLong();
    });
    return n;
}

// Fills the shop in one write transaction. Any failed statement throws DbException, which leaves
// the transaction unfinished and returns a failing result. The fixed seed makes every generation
// produce the same rows.
bool generate() {
    QElapsedTimer t;
    t.start();
    std::fprintf(stderr, "generating %d customers and %d entries...\n", kCustomers,
                 kConsumeEntries + kPointsEntries);
    QRandomGenerator rng(20260101);
    // Running per-customer totals, indexed by ID from 1 (slot 0 unused). The final UPDATE writes
    // them back, so stored totals match the ledgers.
    std::vector<qint64> points(kCustomers + 1, 0), consume(kCustomers + 1, 0),
        cost(kCustomers + 1, 0);
    const QStringList names = {QStringLiteral("张"), QStringLiteral("王"), QStringLiteral("李"),
                               QStringLiteral("赵"), QStringLiteral("刘"), QStringLiteral("陈")};
    DbResult r = testShop().write([&](Db &db) {
        QSqlQuery cust(db.handle());
        cust.prepare(QStringLiteral("INSERT INTO kehuxinxilist (\"ID\",\"名字\",\"性别\",\"电话\","
                                    "\"地址\",\"备注\") VALUES (?,?,?,?,?,?)"));
        for (int id = 1; id <= kCustomers; ++id) {
            cust.bindValue(0, id);
            cust.bindValue(1, names[id % names.size()] + QString::number(id));
            cust.bindValue(2, id % 2 ? QStringLiteral("男") : QStringLiteral("女"));
            // Phone "13" plus a 9-digit zero-padded ID: ID 42 gives "13000000042", so phones are
            // unique per customer.
            cust.bindValue(3, QStringLiteral("13%1").arg(id, 9, 10, QLatin1Char('0')));
            cust.bindValue(4, QStringLiteral("青禾路%1号").arg(id % 500));
            cust.bindValue(5, QStringLiteral(""));
            if (!cust.exec())
                throw DbException{QStringLiteral("customer insert failed: ") +
                                  cust.lastError().text()};
        }
        // The long ledger's entries are spread over the whole table, as they would be
        // after years of business.
        std::vector<int> longSlots;
        for (int i = 0; i < kLongLedger; ++i)
            longSlots.push_back(int(qint64(i) * kConsumeEntries / kLongLedger) + 17);
        size_t nextLong = 0;
        QSqlQuery xf(db.handle());
        xf.prepare(QStringLiteral("INSERT INTO xiaofeilist (") + CXiaofeiRecordset::columns() +
                   QStringLiteral(") VALUES (?,?,?,?,?,?,?,?,?,'店长')"));
        for (int serial = 1; serial <= kConsumeEntries; ++serial) {
            int id;
            // The long customer gets exactly the reserved slots. Every other serial redraws until
            // it picks someone else, so no random entry lands on that customer.
            if (nextLong < longSlots.size() && serial == longSlots[nextLong]) {
                id = kLongCustomer;
                ++nextLong;
            } else {
                do
                    id = 1 + int(rng.bounded(kCustomers));
                while (id == kLongCustomer);
            }
            // One entry in 20 is a refund of 1 to 50, with no cost or points. A purchase is 1 to
            // 500 with cost at 60% by integer division (amount 7 gives cost 4) and points equal to
            // the amount.
            const bool refund = rng.bounded(20) == 0;
            const qint32 amount =
                refund ? -qint32(1 + rng.bounded(50)) : qint32(1 + rng.bounded(500));
            const qint32 c = refund ? 0 : amount * 6 / 10;
            const qint32 given = refund ? 0 : amount;
            const int day = serial * 3650 / kConsumeEntries;
            const QDate d = QDate(2016, 1, 1).addDays(day);
            xf.bindValue(0, d.toString(QStringLiteral("yyyy-MM-dd")));
            // Hour 8 to 19, minute serial%60, second 7*serial%60. Serial 25 gives "09:25:55".
            xf.bindValue(1, QStringLiteral("%1:%2:%3")
                                .arg(8 + serial % 12, 2, 10, QLatin1Char('0'))
                                .arg(serial % 60, 2, 10, QLatin1Char('0'))
                                .arg((serial * 7) % 60, 2, 10, QLatin1Char('0')));
            xf.bindValue(2, id);
            xf.bindValue(3, refund ? OpType::refund() : OpType::purchase());
            xf.bindValue(4, amount);
            xf.bindValue(5, c);
            xf.bindValue(6, QStringLiteral(""));
            xf.bindValue(7, serial);
            xf.bindValue(8, given);
            if (!xf.exec())
                throw DbException{QStringLiteral("entry insert failed: ") + xf.lastError().text()};
            points[id] += given;
            consume[id] += amount;
            cost[id] += c;
        }
        QSqlQuery jf(db.handle());
        jf.prepare(QStringLiteral("INSERT INTO jifenlist (") + CJifenRecordset::columns() +
                   QStringLiteral(") VALUES (?,?,?,?,?,?,?,'店长')"));
        for (int serial = 1; serial <= kPointsEntries; ++serial) {
            const int id = 1 + int(rng.bounded(kCustomers));
            // A redemption takes 1 to 10 points and happens only when the balance is at least 10,
            // so a customer's running points never go below 0.
            const bool gift = rng.bounded(3) == 0 || points[id] < 10;
            const qint32 p = gift ? qint32(1 + rng.bounded(50)) : -qint32(1 + rng.bounded(10));
            // Points entries are spread over 3,650 days from 2016-01-01. Serial 250,000 of 500,000
            // lands on day 1,825.
            const QDate d = QDate(2016, 1, 1).addDays(serial * 3650 / kPointsEntries);
            jf.bindValue(0, d.toString(QStringLiteral("yyyy-MM-dd")));
            jf.bindValue(1, QStringLiteral("12:00:00"));
            jf.bindValue(2, id);
            jf.bindValue(3, gift ? OpType::gift() : OpType::redeem());
            jf.bindValue(4, p);
            jf.bindValue(5, QStringLiteral(""));
            jf.bindValue(6, serial);
            if (!jf.exec())
                throw DbException{QStringLiteral("points insert failed: ") + jf.lastError().text()};
            points[id] += p;
        }
        QSqlQuery up(db.handle());
        up.prepare(
            QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=?, \"总消费\"=?, \"总成本\"=?, "
                           "\"总盈利\"=? WHERE \"ID\"=?"));
        // Totals are narrowed to qint32 on write. Profit is consumption minus cost.
        for (int id = 1; id <= kCustomers; ++id) {
            up.bindValue(0, qint32(points[id]));
            up.bindValue(1, qint32(consume[id]));
            up.bindValue(2, qint32(cost[id]));
            up.bindValue(3, qint32(consume[id] - cost[id]));
            up.bindValue(4, id);
            if (!up.exec())
                throw DbException{QStringLiteral("totals update failed")};
        }
    });
    if (!r.ok()) {
        std::fprintf(stderr, "generation failed: %s\n", qPrintable(r.message()));
        return false;
    }
    // Run after the data is committed, in its own write, so the planner's statistics cover the
    // full tables.
    testShop().write([](Db &db) { db.exec(QStringLiteral("ANALYZE")); });
    std::fprintf(stderr, "generated in %.1f s\n", t.elapsed() / 1000.0);
    return true;
}

// The statements of opening the ledger, run bare on one connection.
double bareOpen() {
    QElapsedTimer t;
    t.start();
    int rows = 0;
    testShop().write([&](Db &db) {
        QSqlQuery c = db.exec(QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                                  QStringLiteral(" FROM kehuxinxilist WHERE \"ID\"=?"),
                              {kLongCustomer});
        c.next();
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + CXiaofeiRecordset::columns() +
                        QStringLiteral(" FROM xiaofeilist WHERE \"ID\"=? ORDER BY \"序号\""),
                    {kLongCustomer});
        while (q.next())
            ++rows;
    });
    Q_UNUSED(rows);
    return t.nsecsElapsed() / 1e6;
}

// The statements of adding a purchase, run bare in one transaction (withLog: and the
// row of the operation log).
double bareAdd(Shop &shop = testShop(), qint32 customer = kLongCustomer, bool withLog = false) {
    QElapsedTimer t;
    t.start();
    shop.write([&](Db &db) {
        QSqlQuery c = db.exec(QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                                  QStringLiteral(" FROM kehuxinxilist WHERE \"ID\"=?"),
                              {customer});
        c.next();
        const qint32 points = c.value(6).toInt();
        // Example: stored totals 1,000 and 600 become 1,010 and 606, so the UPDATE writes profit
        // 404 and points +10.
        const qint64 sa = c.value(7).toLongLong() + 10, sc = c.value(8).toLongLong() + 6;
        c.finish();
        const qint32 serial = db.nextKey(QStringLiteral("xiaofeilist"), QStringLiteral("序号"));
        db.exec(QStringLiteral("INSERT INTO xiaofeilist (") + CXiaofeiRecordset::columns() +
                    QStringLiteral(") VALUES (?,?,?,?,?,?,?,?,?,?)"),
                {QStringLiteral("2026-12-12"), QStringLiteral("12:00:00"), customer,
                 OpType::purchase(), 10, 6, QStringLiteral(""), serial, 10, QStringLiteral("")});
        db.exec(QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=?, \"总消费\"=?, \"总成本\"=?, "
                               "\"总盈利\"=? WHERE \"ID\"=?"),
                {points + 10, qint32(sa), qint32(sc), qint32(sa - sc), customer});
        if (withLog)
            AuditLog::add(db, shop, OpType::purchase(), customer, QStringLiteral("bench"),
                          QStringLiteral("消费金额=10; 成本=6"));
    });
    return t.nsecsElapsed() / 1e6;
}

// A purchase with the rights check and its log row (the core operation) beside its
// statements alone, alternating so that both see the same state of the caches.
void compareChecked(const char *engine, Shop &shop, qint32 customer, int runs,
                    const std::function<void()> &trim) {
    // Each run does bare, bare with log row, then the core purchase, with trim after each. Every
    // variant therefore starts from the same ledger length and sees the cache state the one before
    // it left.
    std::vector<double> bare, bareLogged, core;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(bareAdd(shop, customer));
        trim();
        bareLogged.push_back(bareAdd(shop, customer, true));
        trim();
        QElapsedTimer t;
        t.start();
        const DbResult r =
            LedgerOps::addConsumeEntry(shop, customer, true, 10, 6, QStringLiteral(""), 1);
        core.push_back(t.nsecsElapsed() / 1e6);
        // The time is recorded even when the purchase fails. The failure is only printed.
        if (!r.ok())
            std::fprintf(stderr, "purchase failed: %s\n", qPrintable(r.message()));
        trim();
    }
    const double b = median(bare);
    std::printf("%s: purchase without check or log row (bare)    median %7.2f ms\n", engine, b);
    std::printf("%s: bare statements + log row                   median %7.2f ms (ratio %.2f)\n",
                engine, median(bareLogged), median(bareLogged) / b);
    std::printf("%s: core purchase, rights check + log row       median %7.2f ms (ratio %.2f)\n",
                engine, median(core), median(core) / b);
}

// The same on a PostgreSQL server of the benchmark's own, with a small shop (a purchase
// touches one customer's row and the ends of two indexes, whatever the size).
void serverComparison(int runs) {
    PgServer pg;
    QString error;
    if (!pg.start(&error, true)) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(error));
        return;
    }
    // A database created on the benchmark's own server and prepared with the shop's tables before
    // any rows go in.
    const ServerAddress address = pg.address(pg.createDatabase());
    if (!DataDir::prepareServer(address, &error)) {
        std::fprintf(stderr, "server database: %s\n", qPrintable(error));
        return;
    }
    QTemporaryDir dir;
    // The shop's paths point at a temporary folder, while its data source is the server database.
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(address));
    shop.write([](Db &db) {
        // IDs are inserted explicitly, so setval moves kehuxinxilist_key to 1000 and keys
        // generated later follow the inserted rows.
        for (int id = 1; id <= 1000; ++id)
            db.exec(QStringLiteral("INSERT INTO kehuxinxilist (\"ID\",\"名字\",\"性别\",\"电话\","
                                   "\"地址\",\"备注\") VALUES (?,?,'男',?,'','')"),
                    {id, QStringLiteral("客户%1").arg(id), QStringLiteral("13%1").arg(id)});
        db.exec(QStringLiteral("SELECT setval('kehuxinxilist_key', 1000)"));
    });
    // No trim is needed here: each run adds rows, but only to one customer of a small table.
    compareChecked("server", shop, 500, runs, [] {});
}

// Takes the entries added by a run back out, so that every run sees 5,000 entries.
void trimLongLedger() {
    testShop().write([](Db &db) {
        db.exec(QStringLiteral("DELETE FROM xiaofeilist WHERE \"序号\" > ?"), {kConsumeEntries});
        QSqlQuery s = db.exec(
            QStringLiteral("SELECT coalesce(sum(\"消费金额\"),0), coalesce(sum(\"成本\"),0), "
                           "coalesce(sum(\"所得积分\"),0) FROM xiaofeilist WHERE \"ID\"=?"),
            {kLongCustomer});
        s.next();
        const qint64 sa = s.value(0).toLongLong(), sc = s.value(1).toLongLong();
        const qint64 given = s.value(2).toLongLong();
        s.finish();
        const qint64 redeemed =
            db.scalar(QStringLiteral("SELECT coalesce(sum(\"积分数\"),0) FROM jifenlist "
                                     "WHERE \"ID\"=?"),
                      {kLongCustomer})
                .toLongLong();
        db.exec(QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=?, \"总消费\"=?, \"总成本\"=?, "
                               "\"总盈利\"=? WHERE \"ID\"=?"),
                {qint32(given + redeemed), qint32(sa), qint32(sc), qint32(sa - sc), kLongCustomer});
    });
}

// Prints the ratio only when a positive bare figure is given. Otherwise only the median is
// printed.
void report(const char *what, const std::vector<double> &ms, double bare) {
    const double m = median(ms);
    if (bare > 0)
        std::printf("%-46s median %8.2f ms   (bare SQL %7.2f ms, ratio %.2f)\n", what, m, bare,
                    m / bare);
    else
        std::printf("%-46s median %8.2f ms\n", what, m);
}

// The demo shop's part: levels and lapses. Leaves the shop with both off again.
int lapseBench(const QString &dir, int runs) {
    // Fixed moment for the whole lapse part. setClockForTests below returns it, so purchases and
    // lapses get the same dates on every run.
    const QDateTime until(QDate(2026, 12, 1), QTime(22, 0));
    const QDate today = until.date();
    BenchShop::open(Shop::pathsFor(dir, dir));
    QString error;
    if (!QFile::exists(testShop().paths().dbPath) ||
        count(QStringLiteral("kehuxinxilist")) != kCustomers) {
        DemoShop::Options o;
        o.dataDir = dir;
        o.customers = kCustomers;
        o.entries = kConsumeEntries + kPointsEntries;
        o.until = until;
        o.force = true;
        std::fprintf(stderr, "generating the demo shop in %s...\n", qPrintable(dir));
        if (!DemoShop::generate(o, nullptr, &error)) {
            std::fprintf(stderr, "demo shop: %s\n", qPrintable(error));
            return 1;
        }
    }
    if (!DataDir::prepare(dir, &error)) {
        std::fprintf(stderr, "cannot prepare %s: %s\n", qPrintable(dir), qPrintable(error));
        return 1;
    }
    LedgerOps::setClockForTests([until] { return until; });
    // Back to both off, whatever an interrupted run left.
    Expiry::setMonths(testShop(), 0, today);
    Levels::saveLevels(testShop(), {});

    // One grouped pass over the points ledger, every row read by the program.
    auto groupedPass = [] {
        QElapsedTimer t;
        t.start();
        testShop().read([](Db &db) {
            QSqlQuery q = db.exec(
                QStringLiteral("SELECT \"ID\", sum(\"积分数\") FROM jifenlist GROUP BY \"ID\""));
            qint64 sum = 0;
            while (q.next())
                sum += q.value(1).toLongLong();
            if (sum == -1)
                std::printf("!");
        });
        return t.nsecsElapsed() / 1e6;
    };
    std::vector<double> passMs;
    // At least 3 passes: 21 runs gives 7.
    for (int i = 0; i < std::max(3, runs / 3); ++i)
        passMs.push_back(groupedPass());
    const double pass = median(passMs);

    // A purchase for an ordinary customer (a few dozen entries), with both off and on.
    const qint32 customer = kCustomers / 2;
    auto purchases = [&] {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            // The result is not checked. Each purchase adds an entry that this part never takes
            // back.
            LedgerOps::addConsumeEntry(testShop(), customer, true, 88, 50, QString(), 1);
            ms.push_back(t.nsecsElapsed() / 1e6);
        }
        return ms;
    };
    const std::vector<double> offMs = purchases();

    QElapsedTimer t;
    t.start();
    // settingMs covers saving both levels and setting 12 months together.
    Levels::saveLevels(
        testShop(), {{0, QStringLiteral("银卡"), 5000, 1}, {0, QStringLiteral("金卡"), 20000, 1}});
    const DbResult on = Expiry::setMonths(testShop(), 12, today);
    const double settingMs = t.nsecsElapsed() / 1e6;
    if (!on.ok()) {
        std::fprintf(stderr, "setting: %s\n", qPrintable(on.message()));
        return 1;
    }
    qint64 lapses = 0, pending = 0;
    // Counts after the setting: points entries of type 积分过期, and rows in jifendaoqi.
    testShop().read([&](Db &db) {
        lapses = db.scalar(QStringLiteral("SELECT count(*) FROM jifenlist WHERE "
                                          "\"操作类型\"='积分过期'"))
                     .toLongLong();
        pending = db.scalar(QStringLiteral("SELECT count(*) FROM jifendaoqi")).toLongLong();
    });
    const std::vector<double> onMs = purchases();

    // The daily run, one day after another: each books the lapses due that day.
    std::vector<double> dailyMs;
    int due = 0;
    // Each run books a following day once, from today+1 to today+runs. due sums the bookings, and
    // its per-day average is printed below.
    for (int i = 1; i <= runs; ++i) {
        int booked = 0;
        t.restart();
        Expiry::bookDue(testShop(), today.addDays(i), &booked);
        dailyMs.push_back(t.nsecsElapsed() / 1e6);
        due += booked;
    }
    t.restart();
    int idle = 0;
    // Repeats the last day already booked above, timing a run that finds that day done.
    Expiry::bookDue(testShop(), today.addDays(runs), &idle);
    const double idleMs = t.nsecsElapsed() / 1e6;

    t.restart();
    // Timed separately. Levels are then cleared and the clock returned to its default, leaving the
    // shop with both off.
    Expiry::setMonths(testShop(), 0, today);
    const double offSettingMs = t.nsecsElapsed() / 1e6;
    Levels::saveLevels(testShop(), {});
    LedgerOps::setClockForTests({});

    std::printf("demo shop %s: %lld lapses booked and %lld customers with a next lapse after "
                "setting 12 months\n",
                qPrintable(testShop().paths().dbPath), lapses, pending);
    std::printf("%-46s median %8.2f ms\n", "grouped SQL pass over the points ledger", pass);
    report("add purchase, levels and lapses on", onMs, median(offMs));
    std::printf("%-46s   (the bare figure is the same purchase with both off)\n", "");
    std::printf("%-46s median %8.2f ms   (%d customers a day; ratio to the pass %.2f)\n",
                "daily lapse run", median(dailyMs), due / std::max(1, runs),
                median(dailyMs) / pass);
    std::printf("%-46s        %8.2f ms   (ratio to the pass %.2f)\n",
                "daily lapse run, nothing due", idleMs, idleMs / pass);
    std::printf("%-46s        %8.2f ms   (ratio to the pass %.2f)\n",
                "setting 积分有效期 12 months (whole shop)", settingMs, settingMs / pass);
    std::printf("%-46s        %8.2f ms   (ratio to the pass %.2f)\n",
                "setting 积分有效期 back to 0 (whole shop)", offSettingMs, offSettingMs / pass);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A QApplication, not a core one, because CConsumeDlg widgets are built and clicked below.
    QApplication app(argc, argv);
    QString dir = QDir::temp().filePath(QStringLiteral("pk-bench-ledgers"));
    QString demoDir = QDir::temp().filePath(QStringLiteral("pk-bench-lapses"));
    int runs = 21;
    bool withServer = true;
    const QStringList args = app.arguments();
    if (args.contains(QLatin1String("--no-server")))
        withServer = false;
    // i+1 < size: a valued flag given last, without its value, is ignored. --no-server is honoured
    // anywhere.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--data-dir"))
            dir = args[++i];
        else if (args[i] == QLatin1String("--demo-dir"))
            demoDir = args[++i];
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--scale")) {
            // Divides all three sizes. --scale 10 gives 10,000 customers and 150,000 + 50,000
            // entries, and the long customer stays 4242 (below 5,000).
            const int scale = std::max(1, args[++i].toInt());
            kCustomers /= scale;
            kConsumeEntries /= scale;
            kPointsEntries /= scale;
            kLongCustomer = std::min(kLongCustomer, kCustomers / 2);
        }
    }
    BenchShop::open(Shop::pathsFor(dir, dir)); // measured without automatic backup
    QString error;
    if (!DataDir::prepare(dir, &error)) {
        std::fprintf(stderr, "cannot prepare %s: %s\n", qPrintable(dir), qPrintable(error));
        return 1;
    }
    // A count that differs, for example after a different --scale, removes the file and
    // regenerates from scratch.
    if (count(QStringLiteral("kehuxinxilist")) != kCustomers) {
        QFile::remove(testShop().paths().dbPath);
        if (!DataDir::prepare(dir, &error) || !generate())
            return 1;
    }
    // Undoes any entries an interrupted earlier run left, so the long customer starts with its
    // generated 5,000 entries.
    trimLongLedger();
    std::printf("database %s: %lld customers, %lld + %lld ledger entries, customer %d has %lld\n",
                qPrintable(testShop().paths().dbPath), count(QStringLiteral("kehuxinxilist")),
                count(QStringLiteral("xiaofeilist")), count(QStringLiteral("jifenlist")),
                kLongCustomer, [] {
                    qint64 n = 0;
                    testShop().read([&](Db &db) {
                        n = db.scalar(
                                  QStringLiteral("SELECT count(*) FROM xiaofeilist WHERE \"ID\"=?"),
                                  {kLongCustomer})
                                .toLongLong();
                    });
                    return n;
                }());

    // Warm the page cache once, as any second opening would find it.
    bareOpen();

    std::vector<double> bareOpenMs, coreOpenMs, dlgOpenMs, bareAddMs, coreAddMs, clickAddMs;
    // Each run times the bare reads, then the core load, then building the dialog. The dialog is
    // destroyed when the inner block ends, outside the timer.
    for (int i = 0; i < runs; ++i) {
        bareOpenMs.push_back(bareOpen());
        QElapsedTimer t;
        t.start();
        LedgerOps::ConsumeLedger ledger;
        LedgerOps::loadConsumeLedger(testShop(), kLongCustomer, ledger);
        coreOpenMs.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        {
            CConsumeDlg dlg(testShop(), kLongCustomer);
            dlgOpenMs.push_back(t.nsecsElapsed() / 1e6);
        }
    }
    // The trims come after each timing, so every add starts from the 5,000-entry ledger.
    for (int i = 0; i < runs; ++i) {
        bareAddMs.push_back(bareAdd());
        trimLongLedger();
        QElapsedTimer t;
        t.start();
        LedgerOps::addConsumeEntry(testShop(), kLongCustomer, true, 10, 6, QStringLiteral(""), 1);
        coreAddMs.push_back(t.nsecsElapsed() / 1e6);
        trimLongLedger();
    }
    {
        CConsumeDlg dlg(testShop(), kLongCustomer);
        auto *amount = dlg.findChild<QLineEdit *>(QStringLiteral("amountEdit"));
        auto *costEdit = dlg.findChild<QLineEdit *>(QStringLiteral("costEdit"));
        auto *add = dlg.findChild<QPushButton *>(QStringLiteral("addButton"));
        // The clicks are not trimmed between runs, so the ledger grows by one entry per click. The
        // trim after the loop takes them back.
        for (int i = 0; i < runs; ++i) {
            amount->setText(QStringLiteral("10"));
            costEdit->setText(QStringLiteral("6"));
            QElapsedTimer t;
            t.start();
            add->click();
            clickAddMs.push_back(t.nsecsElapsed() / 1e6);
        }
    }
    trimLongLedger();

    std::printf("runs: %d (medians)\n", runs);
    report("open ledger, core load", coreOpenMs, median(bareOpenMs));
    report("open ledger, dialog incl. list of 5,000 rows", dlgOpenMs, median(bareOpenMs));
    report("add purchase, core", coreAddMs, median(bareAddMs));
    report("add purchase, click incl. list reload", clickAddMs, median(bareAddMs));

    // On the file the trim runs between variants, because every purchase goes to the long
    // customer.
    compareChecked("file  ", testShop(), kLongCustomer, runs, trimLongLedger);
    if (withServer)
        serverComparison(runs);
    // Writes out the figures so far before the lapse part, which may first spend a long time
    // generating the demo shop.
    std::fflush(stdout);
    // The program's exit code comes from the lapse part: 1 if it could not generate, prepare or
    // set up the demo shop.
    return lapseBench(demoDir, runs);
}
