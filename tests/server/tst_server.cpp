// The shop on a PostgreSQL server: the customer and ledger operations on both engines,
// several tills at once, the server's schema, backups across engines, a restore that
// fails half-way, and the moves between the file and the server.
#include "PgProxy.h"
#include "PgServer.h"
#include "TestUtil.h"

#include "customers/CustomerOps.h"
#include "customers/CustomerQueries.h"
#include "customers/CustomerReader.h"
#include "ledgers/LedgerOps.h"
#include "settings/ShopBackup.h"
#include "stats/StatsEngine.h"
#include "store/DataDir.h"
#include "store/Database.h"
#include "store/Dialect.h"
#include "store/Schema.h"
#include "store/Transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <cstdio>

namespace {

// The one server every test in the main process shares: initTestCase creates and starts it and
// cleanupTestCase deletes it. EngineShop, the dump helpers and throughProxy all dereference it, so
// they may run only between those two calls. The --till and --booker child processes never set it;
// they reach the same server through the URI passed on their command line.
PgServer *g_pg = nullptr;

// A shop on either engine, in its own data directory (and, for the server, its own
// database), with automatic copies off.
struct EngineShop {
    // Both arguments of pathsFor are this folder, and a file shop's database lives here too. As
    // the first member it is destroyed last, after the shop and the copier built on it.
    QTemporaryDir dir;
    // Stays empty for a file shop; isServer tells the two engines apart by that alone.
    QString database;
    std::unique_ptr<Shop> shop;
    // Declared after shop, so it is destroyed before the shop it was built from.
    // automaticCopiesCoalesced switches copying on through setBackup and setMinimumInterval.
    std::unique_ptr<AutoBackup::Copier> backup;

    // Every failure here calls qFatal, which ends the whole program rather than the current row.
    // The data directory is prepared for both engines. For the server, a fresh database from g_pg
    // gets the schema through prepareServer before the Shop is built on it. Each row therefore
    // starts from empty tables and sees no other row's data.
    explicit EngineShop(bool server) {
        QString error;
        if (!DataDir::prepare(dir.path(), &error))
            qFatal("data directory: %s", qPrintable(error));
        const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
        if (server) {
            database = g_pg->createDatabase();
            if (!DataDir::prepareServer(g_pg->address(database), &error))
                qFatal("server database: %s", qPrintable(error));
            shop = std::make_unique<Shop>(paths, DataSource::onServer(g_pg->address(database)));
        } else {
            shop = std::make_unique<Shop>(paths);
        }
        backup = std::make_unique<AutoBackup::Copier>(*shop);
    }
    bool isServer() const { return !database.isEmpty(); }
    // SQL through an independent client of either engine (psql, sqlite3).
    QString query(const QString &sql) const {
        // Both clients print one row per line with columns joined by '|', as the expected strings
        // in operations_data show. A query with no rows gives an empty string, which is what the
        // drift checks compare against.
        return isServer() ? g_pg->psql(database, sql) : sqlite3(shop->paths().dbPath, sql);
    }
};

// Every row of the three tables, in key order, as the independent clients print them.
QString dumpSql() {
    // Each branch is padded to eleven columns and tagged with a letter, so ORDER BY 1, 2 sorts
    // first by table and then by customer ID or entry serial. The ledgers' ID is cast to TEXT
    // because it stands in the column where the customer branch has 电话, and a UNION on PostgreSQL
    // needs matching column types. Because both clients print the same text, a backup file and a
    // server database can be compared as plain strings.
    return QStringLiteral(
        "SELECT 'K', "
        "\"ID\",\"名字\",\"性别\",\"电话\",\"地址\",\"备注\",\"积分数\",\"总消费\",\"总成本\","
        "\"总盈利\" "
        "FROM kehuxinxilist UNION ALL SELECT 'X', \"序号\",\"日期\",\"时间\",CAST(\"ID\" AS "
        "TEXT),\"操作类型\",\"备注\","
        "\"消费金额\",\"成本\",\"所得积分\",0 FROM xiaofeilist UNION ALL SELECT 'J', "
        "\"序号\",\"日期\",\"时间\","
        "CAST(\"ID\" AS TEXT),\"操作类型\",\"备注\",\"积分数\",0,0,0 FROM jifenlist ORDER BY 1, 2");
}

// The same query goes through psql against a server database here and through sqlite3 against a
// file below, so the two texts can be compared directly.
QString dumpServer(const QString &database) {
    return g_pg->psql(database, dumpSql());
}
QString dumpFile(const QString &path) {
    return sqlite3(path, dumpSql());
}

// Every customer's figures against the sums of his ledgers: rows that disagree.
QString driftSql() {
    // The LEFT JOINs keep customers with no entries, and COALESCE turns their missing sums into 0,
    // so a fresh customer at all zeros passes. A customer is listed when 总消费 or 总成本 differs from
    // the xiaofeilist sums, when 总盈利 differs from their difference, when 积分数 differs from 所得积分
    // plus jifenlist, or when 积分数 is negative. Example: a purchase of 100 at cost 60 and a refund
    // of -30 earning no points give 70, 60, 10 and 100 points, which pass.
    return QStringLiteral(
        "SELECT k.\"ID\" FROM kehuxinxilist k "
        "LEFT JOIN (SELECT \"ID\", sum(\"消费金额\") a, sum(\"成本\") c, sum(\"所得积分\") g FROM "
        "xiaofeilist GROUP BY \"ID\") x "
        "ON x.\"ID\" = k.\"ID\" "
        "LEFT JOIN (SELECT \"ID\", sum(\"积分数\") p FROM jifenlist GROUP BY \"ID\") j ON j.\"ID\" "
        "= k.\"ID\" "
        "WHERE k.\"总消费\" <> COALESCE(x.a, 0) OR k.\"总成本\" <> COALESCE(x.c, 0) "
        "OR k.\"总盈利\" <> COALESCE(x.a, 0) - COALESCE(x.c, 0) "
        "OR k.\"积分数\" <> COALESCE(x.g, 0) + COALESCE(j.p, 0) OR k.\"积分数\" < 0");
}

// Customer and ledger operations as a script: steps split by blanks.
//   C<name>,<phone>   add a customer        M<id>,<name>,<phone>  change his details
//   K<id>             delete a customer     L<id>                 open his consumption ledger
//   P<id>,<amount>,<cost> purchase          R<id>,<amount>        cash refund
//   G<id>,<points>    gift of points        X<id>,<points>        redemption
//   D<id>,<n>         delete his n-th consumption entry (from 0)
//   E<id>,<n>         delete his n-th points entry
// Returns the messages of refused operations, in order.
QStringList runScript(Shop &shop, const QString &script) {
    // Collects refusals only. A successful step leaves no trace, so an empty list means every step
    // was accepted.
    QStringList messages;
    auto note = [&](const DbResult &r) {
        if (!r.ok())
            messages << r.message();
    };
    // SkipEmptyParts lets scripts built by appending " C..." pieces start with a blank or contain
    // double blanks.
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        const QChar op = step[0];
        // These are the arguments after the letter. A missing one becomes an empty string and n()
        // turns it into 0, so "R1,-30" passes cost 0.
        const QStringList a = step.mid(1).split(u',');
        auto n = [&](int i) { return a.value(i).toInt(); };
        if (op == u'C' || op == u'M') {
            CustomerOps::CustomerFields f;
            // For M the first argument is the key, so name and phone move one place right.
            // "M1,张三丰,9" gives id 1, name 张三丰 and phone 9. For C the key stays 0, and "C张三,1"
            // gives name 张三 and phone 1.
            const int base = op == u'M' ? 1 : 0;
            f.id = op == u'M' ? n(0) : 0;
            f.name = a.value(base);
            f.phone = a.value(base + 1);
            // Every scripted customer gets the same 性别, so scripts never need to give it.
            f.sex = QStringLiteral("女");
            note(CustomerOps::SaveCustomer(
                shop, op == u'M' ? CustomerOps::ModifyMode : CustomerOps::AddMode, f));
        } else if (op == u'K') {
            note(CustomerOps::DeleteCustomer(shop, n(0)));
        } else if (op == u'L') {
            LedgerOps::ConsumeLedger l;
            // The ledger is loaded and then dropped. changesReachObservers uses this step to check
            // that reading alone notifies nobody.
            note(LedgerOps::loadConsumeLedger(shop, n(0), l));
        } else if (op == u'P' || op == u'R') {
            // The flag is true for P and false for R. A refund is written with its negative
            // amount, as in "R1,-30". The shop's own points rate is used here, whereas runTill
            // passes 1.
            note(LedgerOps::addConsumeEntry(shop, n(0), op == u'P', n(1), n(2),
                                            QStringLiteral("备注"), shop.settings().pointsRate()));
        } else if (op == u'G' || op == u'X') {
            // true marks a redemption. The points pass as written, so redemptions carry a minus
            // sign ("X1,-30") and gifts do not.
            note(LedgerOps::addPointsEntry(shop, n(0), op == u'X', n(1), QString()));
        } else if (op == u'D') {
            LedgerOps::ConsumeLedger l;
            note(LedgerOps::loadConsumeLedger(shop, n(0), l));
            // The position picks an entry from the freshly loaded ledger, and that entry's serial
            // is what gets deleted, so positions follow the order loadConsumeLedger returns. An
            // out-of-range position yields QList::value's default-constructed entry instead of an
            // out-of-bounds read. Both the load and the delete are noted, so a refused load adds
            // its own message.
            note(LedgerOps::deleteConsumeEntry(shop, n(0), l.entries.value(n(1)).m_nSerial));
        } else if (op == u'E') {
            LedgerOps::PointsLedger l;
            note(LedgerOps::loadPointsLedger(shop, n(0), l));
            // Same for the points ledger. In "C张三,1 G1,50 X1,-30 E1,1", position 0 is the gift and
            // position 1 the redemption, so deleting it brings the balance back to 50.
            note(LedgerOps::deletePointsEntry(shop, n(0), l.entries.value(n(1)).m_nSerial));
        } else {
            // A mistyped script stops the whole program rather than being silently skipped.
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    return messages;
}

// The figures the operations rows compare, one customer per line in key order. They are read
// through the independent client, not through the shop.
const char *const kFigures =
    "SELECT \"ID\", \"名字\", \"电话\", \"积分数\", \"总消费\", \"总成本\", \"总盈利\" "
    "FROM kehuxinxilist ORDER BY \"ID\"";

// Counts the changes the shop reports to its observers.
struct ChangeCounter : ShopObserver {
    // Registers on construction and unregisters in the destructor, so it must be destroyed before
    // the shop it watches. count is the number of dataChanged calls in between.
    explicit ChangeCounter(Shop &s) : shop(s) { shop.addObserver(this); }
    ~ChangeCounter() override { shop.removeObserver(this); }
    void dataChanged() override { ++count; }
    Shop &shop;
    int count = 0;
};

// One till booking for the same few customers as the others (run as its own process).
int runTill(const QStringList &args) {
    // --till <uri> <till> <operations> <customers>
    const auto address = ServerAddress::fromUri(args.value(2));
    // Exit code 3 for an unreadable URI keeps that case apart from 1, which means operations
    // failed.
    if (!address)
        return 3;
    // args[0] is the program and args[1] the flag, so the parameters start at index 2, in the
    // order tillsAtOnce passes them.
    const int till = args.value(3).toInt();
    const int operations = args.value(4).toInt();
    const int customers = args.value(5).toInt();
    QTemporaryDir dir;
    // Each till has its own Shop and throwaway folder but the same server database, so tills only
    // meet on the server.
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(*address));
    // Seeded by the till number, so tills draw different sequences and a rerun repeats each till's
    // sequence.
    QRandomGenerator rnd(quint32(till * 7919 + 1));
    int errors = 0, added = 0, nameTaken = 0;
    for (int i = 0; i < operations; ++i) {
        // bounded excludes its upper bound, so ids run from 1 to customers. Those are the
        // customers tillsAtOnce creates before starting the tills; the customers the tills add are
        // never booked for.
        const qint32 id = rnd.bounded(1, customers + 1);
        DbResult r;
        // Six equally likely choices. Choices 0 and 1 both purchase, so purchases come twice as
        // often as each other kind.
        switch (rnd.bounded(6)) {
        case 0:
        case 1:
            // Amount 1 to 199, cost 0 to 99, points rate 1.
            r = LedgerOps::addConsumeEntry(shop, id, true, rnd.bounded(1, 200), rnd.bounded(0, 100),
                                           {}, 1);
            break;
        case 2:
            // A refund of -1 to -49 with no cost.
            r = LedgerOps::addConsumeEntry(shop, id, false, -rnd.bounded(1, 50), 0, {}, 1);
            break;
        case 3:
            // A redemption of 1 to 149 points. With random amounts the balance is often too small,
            // so that refusal counts as a correct answer and only other failures are errors.
            r = LedgerOps::addPointsEntry(shop, id, true, -rnd.bounded(1, 150), {});
            if (r.text == LedgerOps::Msg::notEnoughPoints())
                r = DbResult::success();
            break;
        case 4:
            // A gift of 1 to 19 points.
            r = LedgerOps::addPointsEntry(shop, id, false, rnd.bounded(1, 20), {});
            break;
        case 5: {
            // Every till adds the same new customers in the same order.
            CustomerOps::CustomerFields f;
            // The index counts every attempt, added or refused, so all tills walk the same names
            // 新客户0, 新客户1, … in step. If another till took 新客户3 first, this till's refusal moves it
            // on to 新客户4. The phone carries the same index padded to four digits (3 gives
            // 13800000003), so name and phone stay paired across tills.
            f.name = QStringLiteral("新客户%1").arg(added + nameTaken);
            f.phone = QStringLiteral("1380000%1").arg(added + nameTaken, 4, 10, QLatin1Char('0'));
            r = CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, f);
            if (r.ok())
                ++added;
            else if (r.status == DbResult::Refused)
                ++nameTaken, r = DbResult::success();
            break;
        }
        }
        if (!r.ok()) {
            ++errors;
            std::fprintf(stderr, "till %d: %s\n", till, qPrintable(r.message()));
        }
    }
    // Prints "added nameTaken errors" on one line. tillsAtOnce splits it on spaces and sums the
    // first two numbers across tills.
    std::printf("%d %d %d\n", added, nameTaken, errors);
    // Nonzero when any operation failed for a reason other than the two tolerated refusals;
    // tillsAtOnce then shows this till's stderr.
    return errors == 0 ? 0 : 1;
}

// A till giving one point at a time, each gift marked with its own note, until the stop
// file appears; prints the note of every gift it was told succeeded, and on stderr every
// refusal (run as its own process).
int runBooker(const QStringList &args) {
    // --booker <uri> <till> <customers> <stop file>
    const auto address = ServerAddress::fromUri(args.value(2));
    if (!address)
        return 3;
    // The parameters start at index 2, in the order restoreWhileTillsBookLosesNothing passes them.
    const int till = args.value(3).toInt();
    const int customers = args.value(4).toInt();
    const QString stop = args.value(5);
    QTemporaryDir dir;
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(*address));
    // The file is checked before each gift, so the loop ends at the first check after it appears.
    // i keeps counting, so a till never repeats a note.
    for (int i = 0; !QFileInfo::exists(stop); ++i) {
        // A note like "t2-17" combines the till number and the attempt, so it is unique across all
        // bookers. That uniqueness lets the parent find each acknowledged gift again in the data.
        const QString note = QStringLiteral("t%1-%2").arg(till).arg(i);
        // Customers are taken in turn: with 4 customers, attempts 0, 4 and 8 go to customer 1.
        const DbResult r = LedgerOps::addPointsEntry(shop, 1 + i % customers, false, 1, note);
        if (r.ok())
            std::printf("%s\n", qPrintable(note));
        else
            std::fprintf(stderr, "%s\n", qPrintable(r.message()));
        // Flushed after every gift, so each line reaches the pipe when its outcome is known rather
        // than at exit.
        std::fflush(stdout);
        QThread::msleep(5);
    }
    // Always 0: the parent judges refusals from stderr.
    return 0;
}

} // namespace

// QTest runs the private slots in declaration order, and each *_data slot supplies the rows for
// the slot of the same name. initTestCase and cleanupTestCase wrap all of them, and cleanup runs
// after each one.
class TestServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void operations_data();
    void operations();
    void queries_data();
    void queries();
    void changesReachObservers_data();
    void changesReachObservers();
    void readerInBatches_data();
    void readerInBatches();

    void schemaOnEmptyDatabase();
    void schemaVersionChecked();
    void conflictRetried();
    void droppedConnectionReopened();
    void tillsAtOnce();

    void backupRestoresOnEitherEngine();
    void restoreFailingHalfWayChangesNothing();
    void restoreWhileTillsBookLosesNothing();
    void damagedFileIsNotMoved();
    void moveBothWays();
    void automaticCopiesCoalesced();
    void statisticsAgree_data();
    void statisticsAgree();
    void malformedDatesIgnored_data();
    void malformedDatesIgnored();
    void addressText_data();
    void addressText();

    void othersDatabaseUntouched_data();
    void othersDatabaseUntouched();
    void onlyUtf8Databases();
    void rightsToldByTest();
    void connectFailuresExplained_data();
    void connectFailuresExplained();
    void frozenServerBounded();
    void lostCommitLookedUp_data();
    void lostCommitLookedUp();
    void roundTripsOfBookings();
};

// Starts the one server for the whole run. A QFAIL here makes QTest skip every test function.
void TestServer::initTestCase() {
    g_pg = new PgServer;
    QString error;
    if (!g_pg->start(&error))
        QFAIL(qPrintable(error));
}

void TestServer::cleanupTestCase() {
    delete g_pg;
    // Cleared so that no code running after the run can reach the deleted object through it.
    g_pg = nullptr;
}

void TestServer::cleanup() {
    // A failing QVERIFY or QCOMPARE returns from the test before its own setFaultHook({}).
    // Clearing the hook here keeps an injected failure from reaching the next row or test.
    Store::setFaultHook({});
}

// Each case runs on both engines with the same expected figures and messages, so the file and the
// server must refuse the same steps with the same texts.
void TestServer::operations_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("figures"); // ID|名字|电话|积分数|总消费|总成本|总盈利 per customer
    QTest::addColumn<QStringList>("messages");
    const QStringList none;
    struct Case {
        const char *name;
        const char *script;
        const char *figures;
        QStringList messages;
    };
    // The exact texts SaveCustomer returns for a duplicate name and a duplicate phone. Rows
    // compare the message lists word for word.
    const QString nameTaken = QStringLiteral("客户信息数据库中已经有该名字，请重新输入其他名字!");
    const QString phoneTaken = QStringLiteral("客户信息数据库中已经有该电话，请重新输入其他电话!");
    // In "purchase and refund", 100 at cost 60 earns 100 points and the -30 refund none, giving
    // 100|70|60|10. In "deleted purchase would leave a negative balance", 100 points minus 80
    // leaves 20, so removing the purchase's 100 is refused. In "totals out of range", the points
    // reach 2147483647 after the big purchase, and the refund lowers 总消费 but not the points. The
    // last purchase would then push points past the 32-bit limit, so it is refused and nothing
    // changes.
    const Case cases[] = {
        {"customers get rising IDs", "C张三,1 C李四,2", "1|张三|1|0|0|0|0\n2|李四|2|0|0|0|0", none},
        {"name taken", "C张三,1 C张三,2", "1|张三|1|0|0|0|0", {nameTaken}},
        {"phone taken", "C张三,1 C李四,1", "1|张三|1|0|0|0|0", {phoneTaken}},
        {"change details", "C张三,1 M1,张三丰,9", "1|张三丰|9|0|0|0|0", none},
        {"change to another's name",
         "C张三,1 C李四,2 M2,张三,2",
         "1|张三|1|0|0|0|0\n2|李四|2|0|0|0|0",
         {nameTaken}},
        {"delete with ledgers", "C张三,1 C李四,2 P1,100,60 G1,5 P2,10,0 K1", "2|李四|2|10|10|0|10",
         none},
        {"purchase and refund", "C张三,1 P1,100,60 R1,-30", "1|张三|1|100|70|60|10", none},
        {"delete the purchase", "C张三,1 P1,100,60 R1,-30 D1,0", "1|张三|1|0|-30|0|-30", none},
        {"delete the last entry", "C张三,1 P1,100,60 D1,0", "1|张三|1|0|0|0|0", none},
        {"redeem the balance", "C张三,1 G1,50 X1,-30 X1,-20", "1|张三|1|0|0|0|0", none},
        {"redeem too much",
         "C张三,1 G1,50 X1,-51",
         "1|张三|1|50|0|0|0",
         {QStringLiteral("该客户的当前积分数不足,无法兑换!")}},
        {"deleted redemption gives back", "C张三,1 G1,50 X1,-30 E1,1", "1|张三|1|50|0|0|0", none},
        {"deleted gift would leave a negative balance",
         "C张三,1 G1,50 X1,-50 E1,0",
         "1|张三|1|0|0|0|0",
         {LedgerOps::Msg::deletionLeavesNegative(50, 0, 50)}},
        {"deleted purchase would leave a negative balance",
         "C张三,1 P1,100,60 X1,-80 D1,0",
         "1|张三|1|20|100|60|40",
         {LedgerOps::Msg::deletionLeavesNegative(100, 20, 80)}},
        {"points out of range",
         "C张三,1 G1,2147483647 G1,1",
         "1|张三|1|2147483647|0|0|0",
         {LedgerOps::Msg::pointsOutOfRange()}},
        {"totals out of range",
         "C张三,1 X1,0 P1,2147483647,0 R1,-1 P1,1,0",
         "1|张三|1|2147483647|2147483646|0|2147483646",
         {LedgerOps::Msg::pointsOutOfRange()}},
        {"vanished customer",
         "C张三,1 K1 P1,10,0 G1,5",
         "",
         {LedgerOps::Msg::customerGone(), LedgerOps::Msg::customerGone()}},
    };
    // File rows come first, then server rows, named "<case>/file" and "<case>/server" from the
    // same Case array.
    for (bool server : {false, true}) {
        for (const Case &c : cases)
            QTest::addRow("%s/%s", c.name, server ? "server" : "file")
                << server << QString::fromUtf8(c.script) << QString::fromUtf8(c.figures)
                << c.messages;
    }
}

// Three checks per row: the refusals in order, the figures as the other client reads them, and no
// drift between figures and ledgers. The drift check catches a step that changed a total without
// its entry, or the reverse.
void TestServer::operations() {
    QFETCH(bool, server);
    QFETCH(QString, script);
    QFETCH(QString, figures);
    QFETCH(QStringList, messages);
    // A fresh shop for each row, so every script starts from key 1.
    EngineShop s(server);
    QCOMPARE(runScript(*s.shop, script), messages);
    QCOMPARE(s.query(QString::fromUtf8(kFigures)), figures);
    QCOMPARE(s.query(driftSql()), QString());
}

// Each row gives a condition number for CustomerQueries::queryFor, the typed text and the expected
// keys as a space-separated list. Every case runs on both engines.
void TestServer::queries_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ids");
    struct Case {
        const char *name;
        int condition;
        const char *typed;
        const char *ids;
    };
    const Case cases[] = {
        {"latest ten", 0, "", "12 11 10 9 8 7 6 5 4 3"},
        {"top consumption", 4, "", "12 11 10 9 8 7 6 5 4 3"},
        {"name with percent taken literally", 12, "100%", "5"},
        {"name part", 12, "客户1", "1 10 11 12"},
        {"latin name, other case", 12, "anna", "7 8"},
        {"latin name, upper case typed", 12, "ANNA-W", "7"},
        {"letters beyond a-z keep their case", 12, "ärger", ""},
        {"letters beyond a-z, same case", 12, "Ärg", "9"},
        {"more points than", 15, "100", "11 12"},
        {"less consumption than", 18, "30", "1 2"},
        {"all", 19, "", "1 2 3 4 5 6 7 8 9 10 11 12"},
    };
    for (bool server : {false, true}) {
        for (const Case &c : cases)
            QTest::addRow("%s/%s", c.name, server ? "server" : "file")
                << server << c.condition << QString::fromUtf8(c.typed) << QString::fromUtf8(c.ids);
    }
}

// Twelve customers are created; customer i has phone i and one purchase of i*10. As in
// operations_data, the points equal the amount, so customer 11 has 110 and 12 has 120. "more
// points than 100" therefore gives 11 12, and "less consumption than 30" gives 1 2 (10 and 20).
// Names 5, 7, 8 and 9 test a literal %, case folding of Latin letters, and case kept beyond a-z.
void TestServer::queries() {
    QFETCH(bool, server);
    QFETCH(int, condition);
    QFETCH(QString, typed);
    QFETCH(QString, ids);
    EngineShop s(server);
    QString script;
    for (int i = 1; i <= 12; ++i) {
        const QString name = i == 5   ? QStringLiteral("满100%送")
                             : i == 7 ? QStringLiteral("Anna-Wang")
                             : i == 8 ? QStringLiteral("joanna-LEE")
                             : i == 9 ? QStringLiteral("Ärger")
                                      : QStringLiteral("客户%1").arg(i);
        script += QStringLiteral(" C%1,%2 P%2,%3,0").arg(name).arg(i).arg(i * 10);
    }
    // The setup must pass without refusals, or the expected keys would not hold.
    QCOMPARE(runScript(*s.shop, script), QStringList());
    const auto query = CustomerQueries::queryFor(condition, typed);
    // An unknown condition gives no query, and the row fails here instead of dereferencing
    // nothing.
    QVERIFY(query);
    std::vector<CKehuRecordset> rows;
    QVERIFY(CustomerQueries::fetch(*s.shop, *query, rows).ok());
    QStringList got;
    for (const auto &r : rows)
        got << QString::number(r.m_ID);
    // The comparison is numeric, so 10 sorts after 9 rather than after 1.
    if (condition >= 12) // no order is asked for
        std::sort(got.begin(), got.end(),
                  [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    QCOMPARE(got.join(u' '), ids);
}

// Three readings per engine: all customers, a name search and the latest 100.
void TestServer::readerInBatches_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("typed");
    for (bool server : {false, true}) {
        const char *e = server ? "server" : "file";
        QTest::addRow("all customers/%s", e)
            << server << int(CustomerQueries::kAllCustomers) << QString();
        QTest::addRow("search/%s", e) << server << 12 << QStringLiteral("客户1");
        QTest::addRow("latest 100/%s", e) << server << 3 << QString();
    }
}

// The reading of the main list in the background gives the rows of the plain query, as
// the list's texts, in the query's order; a cancelled reading stops early on either engine.
void TestServer::readerInBatches() {
    QFETCH(bool, server);
    QFETCH(int, condition);
    QFETCH(QString, typed);
    EngineShop s(server);
    // Twelve thousand rows go in with one write, directly rather than through CustomerOps, so the
    // reading spans many batches. The values follow the table's column order: ID, 名字, 性别, 电话, 地址,
    // 备注, 积分数, 总消费, 总成本, 总盈利. Negative 积分数 (id % 7 - 3) and 总盈利 (-id) are written as they are,
    // which is why drift is not checked here.
    const DbResult made = s.shop->write([](Db &db) {
        Db::Statement insert = db.prepare("INSERT INTO kehuxinxilist VALUES(?,?,?,?,?,?,?,?,?,?)");
        for (int id = 1; id <= 12000; ++id)
            insert.exec({id, QStringLiteral("客户%1").arg(id), QStringLiteral("女"),
                         QString::number(id), QStringLiteral("路%1号").arg(id % 13), QString(),
                         id % 7 - 3, id % 5, 0, -id});
    });
    QVERIFY2(made.ok(), qPrintable(made.message()));
    const auto query = CustomerQueries::queryFor(condition, typed);
    std::vector<CKehuRecordset> expected;
    // The plain fetch of the same query is the reference for both the order and the content of the
    // rows.
    QVERIFY(CustomerQueries::fetch(*s.shop, *query, expected).ok());
    {
        // This scope destroys the first reader before the cancelled reading below starts.
        CustomerReader reader(*s.shop, *query);
        // Waits for the first rows, then each round take() drains the batches gathered so far
        // until done(). Each row's cells are joined with '|' in the reader's column order.
        reader.waitFor(CustomerReader::kFirstRows);
        QStringList got;
        while (!reader.done()) {
            reader.waitFor(1);
            for (const CustomerReader::Batch &b : reader.take())
                for (int r = 0; r < b.rows(); ++r) {
                    QStringList cells;
                    for (int c = 0; c < CustomerReader::kCells; ++c)
                        cells << b.cell(r, c).toString();
                    got << cells.join(u'|');
                }
        }
        QVERIFY(reader.result().ok());
        QCOMPARE(got.size(), qsizetype(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const CKehuRecordset &c = expected[i];
            // The expected text puts the cells in the reader's order: the displayed fields first
            // and the key last.
            const QString want = QStringList{c.m_strName,
                                             c.m_strSex,
                                             c.m_strPhone,
                                             c.m_strAddress,
                                             c.m_strNote,
                                             QString::number(c.m_nPoints),
                                             QString::number(c.m_nTotalConsume),
                                             QString::number(c.m_nTotalCost),
                                             QString::number(c.m_nTotalProfit),
                                             QString::number(c.m_ID)}
                                     .join(u'|');
            // Stops at the first differing row and shows both texts, rather than reporting
            // thousands of comparisons.
            if (got[qsizetype(i)] != want)
                QFAIL(qPrintable(got[qsizetype(i)] + " != " + want));
        }
        // total() is the row count only for the all-customers reading; the other readings report
        // -1.
        QCOMPARE(reader.total(),
                 condition == CustomerQueries::kAllCustomers ? qint64(expected.size()) : -1);
    }
    // When every row fits in the first rows, the cancel below could not stop anything early.
    if (expected.size() <= size_t(CustomerReader::kFirstRows))
        return;
    // Cancelled after the first rows: the reading ends without the rest.
    CustomerReader::setBatchPauseForTests(50);
    auto restore = qScopeGuard([] { CustomerReader::setBatchPauseForTests(0); });
    CustomerReader reader(*s.shop, *query);
    reader.waitFor(CustomerReader::kFirstRows);
    reader.cancel();
    QElapsedTimer t;
    t.start();
    // Polls for up to ten seconds for the reading to end after the cancel.
    while (!reader.finished() && t.elapsed() < 10000)
        QThread::msleep(5);
    QVERIFY(reader.finished());
    size_t rows = 0;
    for (const CustomerReader::Batch &b : reader.take())
        rows += size_t(b.rows());
    // Fewer rows than the full result shows the reading stopped early.
    QVERIFY(rows < expected.size());
}

// Only the committed purchase is told to observers. A redemption refused because the customer has
// no points, loading a ledger, deleting customer 9 who does not exist and a duplicate name all
// leave the count at 0.
void TestServer::changesReachObservers_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("told");
    for (bool server : {false, true}) {
        const char *e = server ? "server" : "file";
        QTest::addRow("purchase/%s", e) << server << "P1,10,0" << 1;
        QTest::addRow("refused redemption/%s", e) << server << "X1,-5" << 0;
        QTest::addRow("ledger with right totals/%s", e) << server << "L1" << 0;
        QTest::addRow("missing customer deleted/%s", e) << server << "K9" << 0;
        QTest::addRow("name taken/%s", e) << server << "C张三,7" << 0;
    }
}

void TestServer::changesReachObservers() {
    QFETCH(bool, server);
    QFETCH(QString, script);
    QFETCH(int, told);
    EngineShop s(server);
    // The customer is added before the counter attaches, so his creation is not counted. Refusals
    // in these scripts are ignored; only the notifications matter.
    runScript(*s.shop, QStringLiteral("C张三,1"));
    ChangeCounter counter(*s.shop);
    runScript(*s.shop, script);
    QCOMPARE(counter.count, told);
}

void TestServer::schemaOnEmptyDatabase() {
    // A fresh server database prepared by EngineShop. Every check below reads the catalog through
    // psql, outside the shop.
    EngineShop s(true);
    // The same columns in the same order, the same types and checks and indexes.
    QCOMPARE(g_pg->psql(s.database,
                        QStringLiteral(
                            "SELECT table_name, string_agg(column_name || ':' || data_type, ',' "
                            "ORDER BY ordinal_position) FROM information_schema.columns "
                            "WHERE table_schema = 'public' AND table_name LIKE '%list' "
                            "GROUP BY table_name ORDER BY table_name")),
             QStringLiteral("jifenlist|日期:text,时间:text,ID:integer,操作类型:text,积分数:integer,"
                            "备注:text,序号:integer,操作员:text\n"
                            "kehuxinxilist|ID:integer,名字:text,性别:text,电话:text,地址:text,备注:"
                            "text,积分数:integer,"
                            "总消费:integer,总成本:integer,总盈利:integer\n"
                            "xiaofeilist|日期:text,时间:text,ID:integer,操作类型:text,消费金额:"
                            "integer,成本:integer,"
                            "备注:text,序号:integer,所得积分:integer,操作员:text"));
    // Primary-key indexes, named …pkey, are left out; every other index must match by name one for
    // one.
    QCOMPARE(g_pg->psql(s.database,
                        QStringLiteral(
                            "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                            "WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey'")),
             QStringLiteral("caozuoyuan_名字_key jifen_by_customer jifen_by_date jifen_lapse_once "
                            "jifendaoqi_by_date kehu_by_consume kehu_by_name kehu_by_phone "
                            "kehu_by_profit rizhi_by_customer rizhi_by_date xiaofei_by_customer "
                            "xiaofei_by_date"));
    // The version row must hold the current schema version after a first prepare.
    QCOMPARE(g_pg->psql(s.database, QStringLiteral("SELECT version FROM pointkeeper_version")),
             QString::number(Schema::kCurrentVersion));
    // The range checks hold on the server too (beyond 32 bits the column type refuses).
    QVERIFY(g_pg->psql(s.database,
                       QStringLiteral(
                           "INSERT INTO kehuxinxilist (\"ID\", \"积分数\") VALUES (1, 2147483648)"))
                .startsWith(QLatin1String("<psql failed")));
    // Preparing again changes nothing.
    QVERIFY(DataDir::prepareServer(g_pg->address(s.database)));
}

void TestServer::schemaVersionChecked() {
    EngineShop s(true);
    const ServerAddress a = g_pg->address(s.database);
    // A purchase of 100 and a refund of -10 give two xiaofeilist rows. After the downgrade below
    // and a fresh prepare, their 所得积分 must read back as 100 and 0, in serial order.
    runScript(*s.shop, QStringLiteral("C张三,1 P1,100,0 R1,-10"));
    // An older version: the first one, without 所得积分, operators or the log.
    g_pg->psql(s.database, QStringLiteral("ALTER TABLE xiaofeilist DROP COLUMN \"所得积分\"; "
                                          "ALTER TABLE xiaofeilist DROP COLUMN \"操作员\"; "
                                          "ALTER TABLE jifenlist DROP COLUMN \"操作员\"; "
                                          "DROP TABLE caozuoyuan; DROP TABLE caozuorizhi; "
                                          "UPDATE pointkeeper_version SET version = 1"));
    QString error;
    // prepareServer on the older database must upgrade it in place and succeed.
    QVERIFY2(DataDir::prepareServer(a, &error), qPrintable(error));
    QCOMPARE(
        g_pg->psql(
            s.database,
            QStringLiteral(
                "SELECT string_agg(\"所得积分\"::text, ',' ORDER BY \"序号\") FROM xiaofeilist")),
        QStringLiteral("100,0"));
    QCOMPARE(g_pg->psql(s.database, QStringLiteral("SELECT version FROM pointkeeper_version")),
             QString::number(Schema::kCurrentVersion));
    // A newer version is refused, and so is a database whose tables are another program's.
    g_pg->psql(s.database, QStringLiteral("UPDATE pointkeeper_version SET version = %1")
                               .arg(Schema::kCurrentVersion + 1));
    // A database newer than the program is refused with the exact text below.
    QVERIFY(!DataDir::prepareServer(a, &error));
    QCOMPARE(error, QStringLiteral("数据库版本比本程序新，请升级本程序!"));
    // A separate database holding a table named like the shop's but with other columns.
    const QString other = g_pg->createDatabase();
    g_pg->psql(other, QStringLiteral("CREATE TABLE kehuxinxilist (x int)"));
    QVERIFY(!DataDir::prepareServer(g_pg->address(other), &error));
    QCOMPARE(error, QStringLiteral("服务器数据库中已有同名的表，但不是本程序建立的"));
}

void TestServer::conflictRetried() {
    EngineShop s(true);
    runScript(*s.shop, QStringLiteral("C张三,1"));
    // The server aborts the first two tries as a deadlock: the third one books once.
    int tries = 0;
    // The hook sees the SQL of each statement and may return an exception in its place. Only the
    // INSERT into xiaofeilist is hit, so reading the customer's row works normally. 40P01 is
    // PostgreSQL's deadlock code.
    Store::setFaultHook([&](const QString &sql) -> std::optional<DbException> {
        if (sql.startsWith(QLatin1String("INSERT INTO xiaofeilist")) && ++tries <= 2)
            return DbException{QStringLiteral("deadlock detected"), QStringLiteral("40P01")};
        return std::nullopt;
    });
    QVERIFY(LedgerOps::addConsumeEntry(*s.shop, 1, true, 100, 0, {}, 1).ok());
    // Three tries, two aborted and one booked; the figures show the 100 exactly once.
    QCOMPARE(tries, 3);
    QCOMPARE(s.query(QString::fromUtf8(kFigures)), QStringLiteral("1|张三|1|100|100|0|100"));
    // A conflict that does not go away is reported after the last try; a real error at once.
    tries = 0;
    // tries is never 0 after the increment, so every try fails. 40001 is the serialization failure
    // code.
    Store::setFaultHook([&](const QString &sql) -> std::optional<DbException> {
        if (sql.startsWith(QLatin1String("INSERT INTO xiaofeilist")) && ++tries)
            return DbException{QStringLiteral("could not serialize access"),
                               QStringLiteral("40001")};
        return std::nullopt;
    });
    // Told in Chinese with its cause; the server's text is a detail line.
    QCOMPARE(LedgerOps::addConsumeEntry(*s.shop, 1, true, 5, 0, {}, 1).message(),
             QStringLiteral("与另一台收银机同时修改了同样的数据，请再试一次。\n"
                            "(详细信息: could not serialize access 40001)"));
    // tries equal to kConflictAttempts means every allowed attempt was made, and no more.
    QCOMPARE(tries, Store::kConflictAttempts);
    tries = 0;
    // 53100 is the disk-full code, not a conflict, so only one try is made.
    Store::setFaultHook([&](const QString &sql) -> std::optional<DbException> {
        if (sql.startsWith(QLatin1String("INSERT INTO xiaofeilist")) && ++tries)
            return DbException{QStringLiteral("disk full"), QStringLiteral("53100")};
        return std::nullopt;
    });
    QVERIFY(!LedgerOps::addConsumeEntry(*s.shop, 1, true, 5, 0, {}, 1).ok());
    QCOMPARE(tries, 1);
    // Both failed bookings left the figures at their value after the first booking.
    QCOMPARE(s.query(QString::fromUtf8(kFigures)), QStringLiteral("1|张三|1|100|100|0|100"));
}

void TestServer::droppedConnectionReopened() {
    EngineShop s(true);
    QCOMPARE(runScript(*s.shop, QStringLiteral("C张三,1")), QStringList());
    // Its connection is kept for the next operation (one, however many operations ran).
    const QString others =
        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND pid <> pg_backend_pid()");
    QCOMPARE(runScript(*s.shop, QStringLiteral("L1 G1,1 X1,-1")), QStringList());
    // One session remains: the shop's kept connection, however many operations ran before.
    QCOMPARE(g_pg->psql(s.database, others), QStringLiteral("1"));
    // The server ends every session of the database (a restart, an administrator).
    g_pg->psql(s.database,
               QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    // The next operations must reconnect on their own and book both purchases: 10 + 5 gives 15.
    QCOMPARE(runScript(*s.shop, QStringLiteral("P1,10,0 P1,5,0")), QStringList());
    QCOMPARE(s.query(QString::fromUtf8(kFigures)), QStringLiteral("1|张三|1|15|15|0|15"));
}

void TestServer::tillsAtOnce() {
    EngineShop s(true);
    constexpr int kCustomers = 4, kTills = 4, kOperations = 150;
    // Customers 1 to 4 exist before the tills start, matching runTill's choice of ids.
    for (int i = 1; i <= kCustomers; ++i)
        runScript(*s.shop, QStringLiteral("C老客户%1,%1").arg(i));
    const QString uri = g_pg->address(s.database).uri();
    std::vector<std::unique_ptr<QProcess>> tills;
    for (int t = 0; t < kTills; ++t) {
        auto p = std::make_unique<QProcess>();
        // Each till is this same program started with --till as its first argument, which main
        // routes to runTill.
        p->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--till"), uri, QString::number(t), QString::number(kOperations),
                  QString::number(kCustomers)});
        tills.push_back(std::move(p));
    }
    int added = 0, taken = 0;
    for (auto &p : tills) {
        // Waits up to 300 seconds per till. Its stdout is read before the exit code is checked,
        // and its stderr is shown when it failed.
        QVERIFY(p->waitForFinished(300000));
        const QStringList out = QString::fromUtf8(p->readAllStandardOutput()).split(u' ');
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
        added += out.value(0).toInt();
        taken += out.value(1).toInt();
    }
    // Every total is the sum of the ledgers, no points went below zero, no key twice, and
    // each new name was added by exactly one till.
    QCOMPARE(s.query(driftSql()), QString());
    // 名字 and 电话 must each be unique across all rows, new customers included.
    QCOMPARE(s.query(QStringLiteral(
                 "SELECT count(*) - count(DISTINCT \"名字\"), count(*) - count(DISTINCT \"电话\") "
                 "FROM kehuxinxilist")),
             QStringLiteral("0|0"));
    // Every customer a till reported as added is in the table, and nothing else was added.
    QCOMPARE(s.query(QStringLiteral("SELECT count(*) FROM kehuxinxilist")).toInt(),
             kCustomers + added);
    // At least one till met a name already taken by another.
    QVERIFY(taken > 0);
    // The consumption entries from all tills together must exceed one till's number of operations.
    QVERIFY(s.query(QStringLiteral("SELECT count(*) FROM xiaofeilist")).toInt() > kOperations);
    // The keys go on above every key that exists.
    QCOMPARE(runScript(*s.shop, QStringLiteral("C最后,999 P1,1,0")), QStringList());
    QCOMPARE(s.query(QStringLiteral("SELECT max(\"ID\") = (SELECT \"ID\" FROM kehuxinxilist WHERE "
                                    "\"名字\" = '最后') FROM kehuxinxilist")),
             QStringLiteral("t"));
}

void TestServer::backupRestoresOnEitherEngine() {
    EngineShop server(true), file(false);
    // Two customers with a purchase, a gift and a refund on the server; one unrelated customer in
    // the file.
    runScript(*server.shop, QStringLiteral("C张三,1 P1,100,60 G1,7 C李四,2 R2,-5"));
    runScript(*file.shop, QStringLiteral("C王五,5"));
    // The backup file goes into the file shop's folder.
    const QString dbk = file.dir.filePath(QStringLiteral("server.dbk"));
    QString error;
    QVERIFY2(ShopBackup::copy(*server.shop, dbk, &error), qPrintable(error));
    // The copy must pass the schema check, and its rows must equal the server's.
    QVERIFY2(Schema::verify(dbk, &error), qPrintable(error));
    QCOMPARE(dumpFile(dbk), dumpServer(server.database));
    // The server's backup restores into a local shop...
    QString safety;
    // safety receives the path of the copy made before restoring; this first restore does not
    // check it.
    QVERIFY2(ShopBackup::restore(*file.shop, dbk, &safety, &error), qPrintable(error));
    QCOMPARE(dumpFile(file.shop->paths().dbPath), dumpServer(server.database));
    // ... and a local backup into the server, after a safety copy of the server's data.
    runScript(*file.shop, QStringLiteral("C赵六,6 P3,50,0"));
    const QString local = file.dir.filePath(QStringLiteral("local.dbk"));
    QVERIFY(ShopBackup::copy(*file.shop, local, &error));
    const QString before = dumpServer(server.database);
    QVERIFY2(ShopBackup::restore(*server.shop, local, &safety, &error), qPrintable(error));
    QCOMPARE(dumpServer(server.database), dumpFile(local));
    // The safety copy must hold the server's rows as they were before the restore.
    QCOMPARE(dumpFile(safety), before);
    // New keys continue above the restored ones.
    QCOMPARE(runScript(*server.shop, QStringLiteral("C新客户,9")), QStringList());
    // The restored data has keys 1 to 3, so the new customer's key must lie above 3.
    QVERIFY(
        server.query(QStringLiteral("SELECT \"ID\" FROM kehuxinxilist WHERE \"名字\" = '新客户'"))
            .toInt() > 3);
}

void TestServer::restoreFailingHalfWayChangesNothing() {
    EngineShop server(true), file(false);
    runScript(*server.shop, QStringLiteral("C张三,1 P1,100,60 G1,7"));
    QString script;
    // Thirty customers, each with a purchase equal to his number and a gift of 1.
    for (int i = 1; i <= 30; ++i)
        script += QStringLiteral(" C客户%1,%1 P%1,%1,0 G%1,1").arg(i);
    runScript(*file.shop, script);
    const QString dbk = file.dir.filePath(QStringLiteral("b.dbk"));
    QString error;
    QVERIFY(ShopBackup::copy(*file.shop, dbk, &error));
    const QString before = dumpServer(server.database);
    // The customers and purchases are in when the points entries fail (they are streamed
    // into the emptied tables).
    Store::setFaultHook([](const QString &sql) -> std::optional<DbException> {
        if (sql.startsWith(QLatin1String("INSERT INTO jifenlist")) ||
            sql.startsWith(QLatin1String("COPY jifenlist")))
            return DbException{QStringLiteral("injected failure")};
        return std::nullopt;
    });
    // nullptr: no safety copy path is asked for.
    QVERIFY(!ShopBackup::restore(*server.shop, dbk, nullptr, &error));
    QVERIFY2(error.contains(QLatin1String("injected failure")), qPrintable(error));
    Store::setFaultHook({});
    // The server must hold exactly what it held before the restore began.
    QCOMPARE(dumpServer(server.database), before);
    // The shop must still book after the failed restore.
    QCOMPARE(runScript(*server.shop, QStringLiteral("P1,1,0")), QStringList());
}

void TestServer::restoreWhileTillsBookLosesNothing() {
    EngineShop s(true);
    constexpr int kCustomers = 4, kTills = 4, kRestores = 4;
    QString script;
    for (int i = 1; i <= kCustomers; ++i)
        script += QStringLiteral(" C客户%1,%1 G%1,10").arg(i);
    QCOMPARE(runScript(*s.shop, script), QStringList());
    // The backup: enough rows that loading it takes a moment.
    EngineShop file(false);
    // The same script is reused with a purchase per customer appended, so the file holds the same
    // customers and gifts plus one purchase each.
    for (int i = 1; i <= kCustomers; ++i)
        script += QStringLiteral(" P%1,5,1").arg(i);
    QCOMPARE(runScript(*file.shop, script), QStringList());
    // Twenty thousand extra jifenlist rows for customer 1 with 0 points, so the figures still
    // agree. Their serials start at 101, clear of the script's entries. Their note '老' does not
    // match the LIKE 't%' used below. An empty answer means the insert succeeded.
    QCOMPARE(file.query(QStringLiteral(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                 "INSERT INTO jifenlist(日期,时间,ID,操作类型,积分数,备注,序号) SELECT "
                 "'2026-01-01','00:00:00',1,'赠送积分',0,'老',i+100 FROM n")),
             QString());
    // The backup sits in the server shop's folder, where the stop file also goes.
    const QString dbk = s.dir.filePath(QStringLiteral("b.dbk"));
    QString error;
    QVERIFY2(ShopBackup::copy(*file.shop, dbk, &error), qPrintable(error));

    const QString stop = s.dir.filePath(QStringLiteral("stop"));
    const QString uri = g_pg->address(s.database).uri();
    std::vector<std::unique_ptr<QProcess>> tills;
    for (int t = 0; t < kTills; ++t) {
        auto p = std::make_unique<QProcess>();
        // Each booker is this program started with --booker, routed by main to runBooker.
        p->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--booker"), uri, QString::number(t), QString::number(kCustomers),
                  stop});
        tills.push_back(std::move(p));
    }
    // Lets the bookers run before the first restore.
    QTest::qWait(300);
    QStringList safetyCopies;
    // Four restores 200 ms apart, each saving the server's rows first. The safety paths are kept
    // so they can be searched afterwards.
    for (int r = 0; r < kRestores; ++r) {
        QString safety;
        QVERIFY2(ShopBackup::restore(*s.shop, dbk, &safety, &error), qPrintable(error));
        safetyCopies << safety;
        QTest::qWait(200);
    }
    // Creating the stop file ends every booker at its next check.
    QFile f(stop);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QSet<QString> acknowledged;
    QStringList refusals;
    for (auto &p : tills) {
        // Up to 120 seconds per booker; then its stdout gives the acknowledged notes and its
        // stderr the refusals.
        QVERIFY(p->waitForFinished(120000));
        QCOMPARE(p->exitCode(), 0);
        for (const QString &l : QString::fromUtf8(p->readAllStandardOutput()).split(u'\n'))
            if (!l.isEmpty())
                acknowledged.insert(l);
        for (const QString &l : QString::fromUtf8(p->readAllStandardError()).split(u'\n'))
            if (!l.isEmpty())
                refusals << l;
    }
    // More than 20 acknowledged gifts, so the search below has something to find.
    QVERIFY(acknowledged.size() > 20);
    // Tills that met a restore were told so, in Chinese, at once.
    for (const QString &l : std::as_const(refusals))
        QCOMPARE(l, Dialect::restoreInProgress());
    // Every gift a till was told had succeeded is in a safety copy or in the result.
    QSet<QString> found;
    // Only booker notes start with t.
    const QString notes = QStringLiteral("SELECT \"备注\" FROM jifenlist WHERE \"备注\" LIKE 't%'");
    // A gift counts as found in the final server data or in any safety copy. A gift acknowledged
    // before a restore can survive only in the copy that restore made.
    for (const QString &l : s.query(notes).split(u'\n'))
        found.insert(l);
    for (const QString &c : std::as_const(safetyCopies))
        for (const QString &l : sqlite3(c, notes).split(u'\n'))
            found.insert(l);
    QStringList lost;
    for (const QString &a : std::as_const(acknowledged))
        if (!found.contains(a))
            lost << a;
    // At most ten of the lost notes are shown.
    QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 lost: %3")
                                            .arg(lost.size())
                                            .arg(acknowledged.size())
                                            .arg(lost.mid(0, 10).join(u' '))));
    // Neither the final data nor any safety copy may show drift between figures and ledgers.
    QCOMPARE(s.query(driftSql()), QString());
    for (const QString &c : std::as_const(safetyCopies))
        QCOMPARE(sqlite3(c, driftSql()), QString());
}

void TestServer::damagedFileIsNotMoved() {
    EngineShop file(false);
    QString script;
    // Three hundred customers make the file larger than eight 4096-byte pages, so the overwrite
    // below falls inside it.
    for (int i = 1; i <= 300; ++i)
        script += QStringLiteral(" C客户%1,%1").arg(i);
    QCOMPARE(runScript(*file.shop, script), QStringList());
    // Pages in the middle of the customers' table overwritten.
    {
        // The block closes the file before the move reads it.
        QFile f(file.shop->paths().dbPath);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.size() > 8 * 4096);
        // With 4096-byte pages this is pages 4 and 5, bytes 16384 to 24575.
        f.seek(4 * 4096);
        f.write(QByteArray(2 * 4096, 'J'));
    }
    // A new, empty database as the target; its dump before the attempt is the reference.
    const QString database = g_pg->createDatabase();
    const QString before = g_pg->dump(database);
    QString error;
    QVERIFY(!ShopBackup::moveToServer(*file.shop, g_pg->address(database), &error));
    // The message must name the damage (损坏).
    QVERIFY2(error.contains(QStringLiteral("损坏")), qPrintable(error));
    // The failed move must leave the target exactly as dumped before.
    QCOMPARE(g_pg->dump(database), before);
}

void TestServer::moveBothWays() {
    EngineShop file(false);
    QString script;
    for (int i = 1; i <= 20; ++i)
        script += QStringLiteral(" C客户%1,%1 P%1,%2,3 G%1,2 X%1,-1").arg(i).arg(i * 11);
    // Customer 20 is deleted, customer 3's first consumption entry is deleted, and a name holding
    // both ' and " exercises quoting on both engines.
    script += QStringLiteral(" K20 D3,0 C带'引号\"的名字,99");
    QCOMPARE(runScript(*file.shop, script), QStringList());
    const QString local = dumpFile(file.shop->paths().dbPath);

    // Into an empty server database, checked; a second move finds it not empty.
    const QString database = g_pg->createDatabase();
    const ServerAddress a = g_pg->address(database);
    QString error;
    qint64 lastDone = 0, lastTotal = 0;
    // The callback receives progress; returning true lets the move go on. The last report must
    // have done equal to total.
    QVERIFY2(ShopBackup::moveToServer(*file.shop, a, &error,
                                      [&](qint64 done, qint64 total) {
                                          lastDone = done;
                                          lastTotal = total;
                                          return true;
                                      }),
             qPrintable(error));
    QCOMPARE(dumpServer(database), local);
    QCOMPARE(lastDone, lastTotal);
    // A second move into the same database is refused with the exact text below.
    QVERIFY(!ShopBackup::moveToServer(*file.shop, a, &error));
    QCOMPARE(error, QStringLiteral("服务器数据库中已有数据，只能迁移到空的服务器数据库"));
    // A cancelled move leaves the server empty.
    const QString empty = g_pg->createDatabase();
    // The callback returns true only while nothing is done, so the move is cancelled at its first
    // report after work starts.
    QVERIFY(!ShopBackup::moveToServer(*file.shop, g_pg->address(empty), &error,
                                      [](qint64 done, qint64) { return done == 0; }));
    QCOMPARE(g_pg->psql(empty, QStringLiteral("SELECT count(*) FROM xiaofeilist")),
             QStringLiteral("0"));

    // Work goes on on the server, then the shop moves back into a file.
    Shop onServer(file.shop->paths(), DataSource::onServer(a));
    QCOMPARE(runScript(onServer, QStringLiteral("C新客户,100 P1,5,0")), QStringList());
    EngineShop back(false);
    // The target shop holds its own data first, so the move back must replace it and keep it in
    // the safety copy.
    runScript(*back.shop, QStringLiteral("C旧的,1"));
    const QString old = dumpFile(back.shop->paths().dbPath);
    QString safety;
    QVERIFY2(ShopBackup::moveToFile(*back.shop, a, &safety, &error), qPrintable(error));
    // The file after the move must equal the server, including the changes made there.
    QCOMPARE(dumpFile(back.shop->paths().dbPath), dumpServer(database));
    QCOMPARE(dumpFile(safety), old);
    // The new file must pass the schema check and accept further bookings.
    QVERIFY(Schema::verify(back.shop->paths().dbPath, &error));
    QCOMPARE(runScript(*back.shop, QStringLiteral("P1,1,0")), QStringList());
}

void TestServer::automaticCopiesCoalesced() {
    EngineShop s(true);
    runScript(*s.shop, QStringLiteral("C张三,1"));
    const QString target = s.dir.filePath(QStringLiteral("auto.dbk"));
    // A copy to target after each change.
    s.shop->setBackup({BackupPolicy::AfterEachChange, target});
    // At most one copy per 30 seconds.
    s.backup->setMinimumInterval(std::chrono::seconds(30));
    runScript(*s.shop, QStringLiteral("P1,1,0"));
    // Waits up to 20 seconds for the first copy to appear.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(target), 20000);
    QTest::qWait(300); // the first copy is complete once its file is in place
    const QString first = dumpFile(target);
    // Three changes inside the interval.
    runScript(*s.shop, QStringLiteral("P1,2,0 P1,3,0 G1,4"));
    QTest::qWait(500);
    // Within the interval no new copy is made...
    QCOMPARE(dumpFile(target), first);
    // ... and the changes meanwhile share the next one, made at once at the end.
    s.backup->waitForPending();
    QCOMPARE(dumpFile(target), dumpServer(s.database));
}

void TestServer::statisticsAgree_data() {
    QTest::addColumn<int>("category");
    QTest::addColumn<int>("scope");
    QTest::addColumn<int>("mode");
    // 2 categories × 2 scopes × 3 modes give 12 rows.
    for (int c = 0; c < 2; ++c)
        for (int sc = 0; sc < 2; ++sc)
            for (int m = 0; m < 3; ++m)
                QTest::addRow("%s/%s/%s", c ? "profit" : "consumption", sc ? "all" : "each",
                              m == 0   ? "day"
                              : m == 1 ? "month"
                                       : "year")
                    << c << sc << m;
}

// The statistics give the same rows on the server as on the file.
void TestServer::statisticsAgree() {
    QFETCH(int, category);
    QFETCH(int, scope);
    QFETCH(int, mode);
    // Six purchases and one refund, seven consumption entries in all. The write below gives them
    // dates by serial 1 to 7. K3 then removes 丙.
    const QString script = QStringLiteral("C甲,1 C乙,2 C丙,3 P1,100,60 P2,50,70 P1,30,0 P3,7,1 "
                                          "P2,20,5 R1,-10 P3,1000,1 K3");
    // dates[k-1] goes to serial k. The leap day appears twice, along with the days around the end
    // of February, the end of 2023 and the start of 2025, so buckets and their edges are all
    // reached.
    const char *dates[] = {"2024-02-01", "2024-02-29", "2024-02-29", "2024-03-01",
                           "2023-12-31", "2024-02-15", "2025-01-01"};
    StatRequest request;
    request.category = category ? StatCategory::Profit : StatCategory::Consumption;
    request.scope = scope ? StatScope::AllCustomers : StatScope::EachCustomer;
    request.mode = mode == 0 ? StatMode::Day : mode == 1 ? StatMode::Month : StatMode::Year;
    // February 2024. first and last bound the days, months or years asked for: 1..29, 1..12 or
    // 2023..2025.
    request.year = 2024;
    request.month = 2;
    request.first = mode == 0 ? 1 : mode == 1 ? 1 : 2023;
    request.last = mode == 0 ? 29 : mode == 1 ? 12 : 2025;
    QStringList results[2];
    for (bool server : {false, true}) {
        EngineShop e(server);
        QCOMPARE(runScript(*e.shop, script), QStringList());
        QVERIFY(e.shop
                    ->write([&](Db &db) {
                        for (int serial = 1; serial <= int(std::size(dates)); ++serial)
                            db.exec(QStringLiteral(
                                        "UPDATE xiaofeilist SET \"日期\" = ? WHERE \"序号\" = ?"),
                                    {QString::fromLatin1(dates[serial - 1]), serial});
                    })
                    .ok());
        std::vector<StatRow> rows;
        const DbResult r = StatsEngine::run(*e.shop, request, rows);
        QVERIFY2(r.ok(), qPrintable(r.message()));
        // Each row becomes "key sum name id", the same text for both engines.
        for (const StatRow &row : rows)
            results[server] << QStringLiteral("%1 %2 %3 %4")
                                   .arg(row.key)
                                   .arg(row.sum)
                                   .arg(row.name)
                                   .arg(row.id);
    }
    // The result must not be empty, so two engines that both answer nothing cannot pass.
    QVERIFY(!results[0].isEmpty());
    QCOMPARE(results[1], results[0]);
}

void TestServer::malformedDatesIgnored_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<int>("scope");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("rows"); // key sum name id
    const char *const modes[] = {"day", "month", "year"};
    // Only 2026-01-05 (100) and "2026-01-05 10:00" (40) fall on the day and the month, giving 140.
    // The year view adds 2027 with 640 alone.
    const QStringList expected[] = {{"2026-01-05 140"}, {"2026-01 140"}, {"2026 140", "2027 640"}};
    for (bool server : {false, true})
        for (int scope = 0; scope < 2; ++scope)
            for (int mode = 0; mode < 3; ++mode) {
                QStringList rows = expected[mode];
                for (QString &r : rows)
                    r += scope ? QStringLiteral("  0") : QStringLiteral(" 甲 1");
                QTest::addRow("%s/%s/%s", server ? "server" : "file", scope ? "all" : "each",
                              modes[mode])
                    << server << scope << mode << rows;
            }
}

// Dates written by hand or by another program count nowhere, whatever the period: only
// "YYYY-MM-DD" (with anything but a digit after it) divides into days, months and years.
void TestServer::malformedDatesIgnored() {
    QFETCH(bool, server);
    QFETCH(int, scope);
    QFETCH(int, mode);
    QFETCH(QStringList, rows);
    const struct {
        const char *date;
        int amount;
    } entries[] = {
        {"2026-01-05", 100}, {"2026-1-5", 10},        {"2026-01-5", 20},   {"2026-01-05 10:00", 40},
        {"2026-01-051", 80}, {"２０２６-01-05", 160}, {"2026/01/05", 320}, {"2027-12-31", 640},
        {"2026-01-0", 1280}, {"2026-01-05x", 0},      {"", 2560},          {"2026-1-05", 5120},
    };
    EngineShop e(server);
    QString script = QStringLiteral("C甲,1");
    // One purchase per entry, in order, so serial k of the write below gets the k-th date.
    for (const auto &entry : entries)
        script += QStringLiteral(" P1,%1,0").arg(entry.amount);
    QCOMPARE(runScript(*e.shop, script), QStringList());
    QVERIFY(e.shop
                ->write([&](Db &db) {
                    int serial = 0;
                    for (const auto &entry : entries)
                        db.exec(QStringLiteral(
                                    "UPDATE xiaofeilist SET \"日期\" = ? WHERE \"序号\" = ?"),
                                {QString::fromUtf8(entry.date), ++serial});
                })
                .ok());
    StatRequest request;
    request.category = StatCategory::Consumption;
    request.scope = scope ? StatScope::AllCustomers : StatScope::EachCustomer;
    // mode is cast straight to StatMode, in the order day, month, year that the row names use.
    request.mode = StatMode(mode);
    request.year = 2026;
    request.month = 1;
    // Years 2011 to 3000 cover both 2026 and 2027; days 1 to 31 and months 1 to 12 cover all of
    // them.
    request.first = mode == 2 ? 2011 : 1;
    request.last = mode == 0 ? 31 : mode == 1 ? 12 : 3000;
    std::vector<StatRow> got;
    const DbResult r = StatsEngine::run(*e.shop, request, got);
    QVERIFY2(r.ok(), qPrintable(r.message()));
    QStringList shown;
    for (const StatRow &row : got)
        shown << QStringLiteral("%1 %2 %3 %4").arg(row.key).arg(row.sum).arg(row.name).arg(row.id);
    QCOMPARE(shown, rows);
}

void TestServer::addressText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // host|port|database|user, or the error
    QTest::newRow("full") << "postgresql://kasse@192.168.1.5:5433/kehu"
                          << "192.168.1.5|5433|kehu|kasse";
    QTest::newRow("default port, no user") << "postgres://db.shop.lan/kehu"
                                           << "db.shop.lan|5432|kehu|";
    // %2F decodes to /, so the host is a socket folder.
    QTest::newRow("socket folder") << "postgresql://pk@%2Frun%2Fpostgresql:5432/kehu"
                                   << "/run/postgresql|5432|kehu|pk";
    QTest::newRow("ipv6") << "postgresql://[::1]:5432/kehu"
                          << "::1|5432|kehu|";
    QTest::newRow("password refused")
        << "postgresql://kasse:geheim@h/kehu"
        << "连接中不能写密码，请把密码放在 ~/.pgpass 中或使用 PGPASSWORD";
    QTest::newRow("no database") << "postgresql://h:5432/"
                                 << "数据库名不能为空";
    QTest::newRow("bad port") << "postgresql://h:99999/kehu"
                              << "端口必须是 1 到 65535 之间的整数";
    QTest::newRow("other parameters") << "postgresql://h/kehu?sslmode=disable"
                                      << "连接中不能写其他参数";
    QTest::newRow("not a uri") << "kehu"
                               << "服务器地址应写成 postgresql://用户名@主机:端口/数据库名";
}

void TestServer::addressText() {
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QString error;
    const auto a = ServerAddress::fromUri(text, &error);
    const QString got =
        a ? QStringLiteral("%1|%2|%3|%4").arg(a->host).arg(a->port).arg(a->database, a->user)
          : error;
    QCOMPARE(got, parsed);
    // A parsed address must write back to a URI that parses to the same address.
    if (a) // and back
        QCOMPARE(ServerAddress::fromUri(a->uri()), a);
}

// The address of the test's server through a proxy on 127.0.0.1.
ServerAddress throughProxy(const PgProxy &proxy, const QString &database) {
    // Keeps the database and user from the server's address; only host and port point at the
    // proxy.
    ServerAddress a = g_pg->address(database);
    a.host = QStringLiteral("127.0.0.1");
    a.port = proxy.port();
    return a;
}

void TestServer::othersDatabaseUntouched_data() {
    QTest::addColumn<bool>("oursFirst"); // the program's tables were made before
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("named");
    // Each expected item appears as name(kind) in the messages.
    QTest::newRow("another program's tables")
        << false
        << "CREATE TABLE customers (id int PRIMARY KEY, name text); "
           "CREATE TABLE orders (id int PRIMARY KEY, customer int REFERENCES customers); "
           "INSERT INTO customers VALUES (1, 'Anna'); INSERT INTO orders VALUES (7, 1)"
        << QStringList{"customers(表)", "orders(表)"};
    QTest::newRow("a view") << false << "CREATE VIEW report AS SELECT 1 AS x"
                            << QStringList{"report(视图)"};
    QTest::newRow("a function") << false
                                << "CREATE FUNCTION add_one(int) RETURNS int LANGUAGE sql "
                                   "AS 'SELECT $1 + 1'"
                                << QStringList{"add_one(函数)"};
    QTest::newRow("a schema of its own")
        << false << "CREATE SCHEMA billing; CREATE TABLE billing.bills (id int)"
        << QStringList{"billing(模式)", "billing.bills(表)"};
    QTest::newRow("a stranger beside the shop's tables")
        << true << "CREATE TABLE orders (id int)" << QStringList{"orders(表)"};
}

// A database that holds anything not made by the program is refused untouched: at
// start, on 应用, by a move and by the connection test, named in the message.
void TestServer::othersDatabaseUntouched() {
    QFETCH(bool, oursFirst);
    QFETCH(QString, setup);
    QFETCH(QStringList, named);
    const QString database = g_pg->createDatabase();
    const ServerAddress a = g_pg->address(database);
    // In the last row the shop's schema goes in first, so a stranger beside it must still be
    // refused.
    if (oursFirst)
        QVERIFY(DataDir::prepareServer(a));
    // The setup must succeed, and the dump taken now is compared after every refused attempt.
    QVERIFY(!g_pg->psql(database, setup).startsWith(QLatin1String("<psql failed")));
    const QString before = g_pg->dump(database);
    QVERIFY(!before.startsWith(QLatin1String("<pg_dump failed")));

    QString error;
    QVERIFY(!DataDir::prepareServer(a, &error));
    for (const QString &name : named)
        QVERIFY2(error.contains(name), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("不是本程序建立的")), qPrintable(error));
    QString report;
    // The connection test must also refuse and name at least the first item.
    QVERIFY(!DataDir::probeServer(a, &report));
    QVERIFY2(report.contains(named.first()), qPrintable(report));
    EngineShop file(false);
    // A file shop with a customer and a purchase, to attempt a move.
    QCOMPARE(runScript(*file.shop, QStringLiteral("C张三,1 P1,10,0")), QStringList());
    QVERIFY(!ShopBackup::moveToServer(*file.shop, a, &error));
    QVERIFY2(error.contains(named.first()), qPrintable(error));

    // Start, move and connection test all left the database as dumped before.
    QCOMPARE(g_pg->dump(database), before);
}

// Only UTF8 databases: others are refused at connect, saying how to make a UTF8 one.
void TestServer::onlyUtf8Databases() {
    for (const char *encoding : {"SQL_ASCII", "LATIN1"}) {
        // The names become enc_sql_ascii and enc_latin1.
        const QString database = QStringLiteral("enc_%1").arg(QLatin1String(encoding)).toLower();
        // Created from the postgres database with TEMPLATE template0, which PostgreSQL needs when
        // the encoding differs from its template's. The 'C' locale accepts any encoding.
        QCOMPARE(g_pg->psql(QStringLiteral("postgres"),
                            QStringLiteral("CREATE DATABASE %1 ENCODING '%2' LC_COLLATE 'C' "
                                           "LC_CTYPE 'C' TEMPLATE template0")
                                .arg(database, QLatin1String(encoding))),
                 QString());
        const ServerAddress a = g_pg->address(database);
        QString error;
        QVERIFY(!DataDir::prepareServer(a, &error));
        QVERIFY2(error.contains(QLatin1String(encoding)) &&
                     error.contains(QLatin1String("-E UTF8")),
                 qPrintable(error));
        QString report;
        QVERIFY(!DataDir::probeServer(a, &report));
        QVERIFY2(report.startsWith(QStringLiteral("连接失败!")) &&
                     report.contains(QLatin1String(encoding)),
                 qPrintable(report));
        QTemporaryDir dir;
        Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(a));
        // A booking through a Shop on that database fails with ConnectFailed, naming the encoding.
        const DbResult r = LedgerOps::addPointsEntry(shop, 1, false, 5, {});
        QCOMPARE(r.status, DbResult::ConnectFailed);
        QVERIFY2(r.message().contains(QLatin1String(encoding)), qPrintable(r.message()));
        // None of the attempts created a table in public.
        QCOMPARE(g_pg->psql(database, QStringLiteral("SELECT count(*) FROM pg_tables WHERE "
                                                     "schemaname = 'public'")),
                 QStringLiteral("0"));
    }
}

// On PostgreSQL 15 a user may not create tables in another's database: the connection
// test says so, and what the README says to do makes it work.
void TestServer::rightsToldByTest() {
    // A login role with no rights of its own on the new database.
    g_pg->psql(QStringLiteral("postgres"), QStringLiteral("CREATE ROLE kasse LOGIN"));
    const QString database = g_pg->createDatabase();
    ServerAddress a = g_pg->address(database);
    a.user = QStringLiteral("kasse");
    QString report;
    QVERIFY(!DataDir::probeServer(a, &report));
    // The report must name the database and give the statement that grants the rights.
    QVERIFY2(report.contains(QStringLiteral("没有在数据库 %1 中建立数据表的权限").arg(database)) &&
                 report.contains(QStringLiteral("ALTER DATABASE %1 OWNER TO kasse;").arg(database)),
             qPrintable(report));
    QString error;
    QVERIFY(!DataDir::prepareServer(a, &error));
    QVERIFY2(error.contains(QStringLiteral("建立数据表的权限")), qPrintable(error));

    // Making kasse the owner gives it the right to create tables there.
    g_pg->psql(QStringLiteral("postgres"),
               QStringLiteral("ALTER DATABASE %1 OWNER TO kasse").arg(database));
    QVERIFY2(DataDir::probeServer(a, &report), qPrintable(report));
    QVERIFY2(DataDir::prepareServer(a, &error), qPrintable(error));
    QTemporaryDir dir;
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(a));
    QCOMPARE(runScript(shop, QStringLiteral("C张三,1 P1,10,0")), QStringList());

    // The tables are there, but another user may not use them.
    g_pg->psql(QStringLiteral("postgres"), QStringLiteral("CREATE ROLE gast LOGIN"));
    a.user = QStringLiteral("gast");
    QVERIFY(!DataDir::probeServer(a, &report));
    QVERIFY2(report.contains(QStringLiteral("kehuxinxilist(读写)")), qPrintable(report));
}

void TestServer::connectFailuresExplained_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("nobody listens") << "port"
                                    << "服务器拒绝连接";
    QTest::newRow("no such database") << "database"
                                      << "服务器上没有这个数据库";
    QTest::newRow("no such user") << "user"
                                  << "服务器上没有这个用户";
    QTest::newRow("server silent") << "silent"
                                   << "服务器没有响应: 连接超时";
}

// Connecting fails with the cause in Chinese, in the connection test and in an operation.
void TestServer::connectFailuresExplained() {
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    PgProxy proxy;
    // The proxy is started for every row but used only by the silent one.
    QVERIFY(proxy.start(g_pg->socketPath()));
    ServerAddress a = g_pg->address(g_pg->createDatabase());
    if (kind == QLatin1String("port")) {
        // A free port from the system, closed again before use.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        a.host = QStringLiteral("127.0.0.1");
        a.port = probe.serverPort();
        probe.close(); // nobody listens there now
    } else if (kind == QLatin1String("database")) {
        a.database = QStringLiteral("no_such_shop");
    } else if (kind == QLatin1String("user")) {
        a.user = QStringLiteral("no_such_user");
    } else {
        // For a silent server the address goes through the proxy, which is frozen.
        a = throughProxy(proxy, a.database);
        proxy.freeze(true);
    }
    QString report;
    QVERIFY(!DataDir::probeServer(a, &report));
    // The report must start with the fixed prefix followed by the cause.
    QVERIFY2(report.startsWith(QStringLiteral("连接失败!\n") + cause), qPrintable(report));
    QTemporaryDir dir;
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(a));
    std::vector<CKehuRecordset> rows;
    // Condition 19 with no typed text; the operation's message carries the same cause after its
    // own prefix.
    const DbResult r = CustomerQueries::fetch(shop, *CustomerQueries::queryFor(19), rows);
    QVERIFY2(r.message().startsWith(QStringLiteral("数据库连接失败!\n") + cause),
             qPrintable(r.message()));
}

// A server that stops answering in the middle of an operation (here: a proxy that passes
// nothing more) holds the till for a bounded time only; the server frees its lock, and
// another till books for the same customer.
void TestServer::frozenServerBounded() {
    EngineShop s(true);
    QCOMPARE(runScript(*s.shop, QStringLiteral("C张三,1 P1,10,0")), QStringList());
    PgProxy proxy;
    QVERIFY(proxy.start(g_pg->socketPath()));
    // A second shop on the same paths reaching the server through the proxy.
    Shop till(s.shop->paths(), DataSource::onServer(throughProxy(proxy, s.database)));
    // The first booking through the proxy goes through normally, so its connection is open before
    // the freeze.
    QCOMPARE(runScript(till, QStringLiteral("P1,1,0")), QStringList());
    bool frozen = false;
    // The hook is global, so the flag makes the freeze happen once, on the till's purchase INSERT.
    Store::setFaultHook([&](const QString &sql) -> std::optional<DbException> {
        // The customer's row is taken; the purchase itself gets no answer.
        if (!frozen && sql.startsWith(QLatin1String("INSERT INTO xiaofeilist"))) {
            frozen = true;
            proxy.freeze(true);
        }
        return std::nullopt;
    });
    QElapsedTimer t;
    t.start();
    const DbResult r = LedgerOps::addConsumeEntry(till, 1, true, 5, 0, {}, 1);
    const qint64 waited = t.elapsed();
    Store::setFaultHook({});
    QVERIFY(frozen);
    QVERIFY(!r.ok());
    // The till must give up within 20 seconds.
    QVERIFY2(waited < 20000, qPrintable(QString::number(waited)));
    QVERIFY2(r.message().startsWith(QStringLiteral("本次操作未记录")) &&
                 r.message().contains(QStringLiteral("服务器没有响应")),
             qPrintable(r.message()));
    // The main shop books 7 for the same customer: 10 + 1 + 7 = 18. The frozen purchase of 5 was
    // therefore not saved, and its lock was released.
    QCOMPARE(runScript(*s.shop, QStringLiteral("P1,7,0")), QStringList());
    QCOMPARE(s.query(QString::fromUtf8(kFigures)), QStringLiteral("1|张三|1|18|18|0|18"));
    // Unfreezes before the proxy is destroyed.
    proxy.freeze(false);
}

void TestServer::lostCommitLookedUp_data() {
    QTest::addColumn<bool>("purchase"); // else a new customer
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("recorded");
    // AfterCommit means the commit reached the server and the booking is recorded; BeforeCommit
    // means it did not.
    for (bool purchase : {true, false}) {
        const char *op = purchase ? "purchase" : "new customer";
        QTest::addRow("%s, answer of the commit lost", op)
            << purchase << int(PgProxy::Cut::AfterCommit) << true;
        QTest::addRow("%s, commit lost", op)
            << purchase << int(PgProxy::Cut::BeforeCommit) << false;
    }
}

// The connection breaks while the commit is under way: the till finds out on the server
// whether the booking was saved and says so.
void TestServer::lostCommitLookedUp() {
    QFETCH(bool, purchase);
    QFETCH(int, cut);
    QFETCH(bool, recorded);
    EngineShop s(true);
    QCOMPARE(runScript(*s.shop, QStringLiteral("C张三,1")), QStringList());
    PgProxy proxy;
    QVERIFY(proxy.start(g_pg->socketPath()));
    Shop till(s.shop->paths(), DataSource::onServer(throughProxy(proxy, s.database)));
    // Counts only the till's notifications; it must see one only when the booking was recorded.
    ChangeCounter told(till);
    // The proxy breaks the connection at the next commit, before or after passing it on.
    proxy.cutAtNextCommit(PgProxy::Cut(cut));
    DbResult r;
    if (purchase) {
        r = LedgerOps::addConsumeEntry(till, 1, true, 10, 0, {}, 1);
    } else {
        CustomerOps::CustomerFields f;
        f.name = QStringLiteral("李四");
        f.phone = QStringLiteral("2");
        r = CustomerOps::SaveCustomer(till, CustomerOps::AddMode, f);
    }
    if (recorded) {
        QVERIFY2(r.ok(), qPrintable(r.message()));
        QVERIFY2(r.message().contains(QStringLiteral("本次操作已记录")), qPrintable(r.message()));
    } else {
        QVERIFY(!r.ok());
        QVERIFY2(r.message().contains(QStringLiteral("本次操作未记录")), qPrintable(r.message()));
    }
    QCOMPARE(told.count, recorded ? 1 : 0);
    // xiaofeilist starts empty and kehuxinxilist holds 张三, and one more row is expected when
    // recorded. A new customer cut after the commit therefore gives 2.
    QCOMPARE(s.query(QStringLiteral("SELECT count(*) FROM ") +
                     (purchase ? QStringLiteral("xiaofeilist") : QStringLiteral("kehuxinxilist"))),
             QString::number((purchase ? 0 : 1) + (recorded ? 1 : 0)));
    QCOMPARE(s.query(driftSql()), QString());
}

// Statements are prepared once per connection: every booking then costs at most five
// round trips (BEGIN, the customer's row, the change, the figures, COMMIT), counted on
// the wire.
void TestServer::roundTripsOfBookings() {
    EngineShop s(true);
    // A balance of 1000 points, so the redemptions below are never refused.
    QCOMPARE(runScript(*s.shop, QStringLiteral("C张三,1 G1,1000 P1,50,10")), QStringList());
    PgProxy proxy;
    QVERIFY(proxy.start(g_pg->socketPath()));
    Shop till(s.shop->paths(), DataSource::onServer(throughProxy(proxy, s.database)));
    int serial = 0;
    int customer = 100;
    // Name and phone both derive from the key, so each id gives distinct values.
    const auto fields = [&](qint32 id) {
        CustomerOps::CustomerFields f;
        f.id = id;
        f.name = QStringLiteral("客户%1").arg(id);
        f.phone = QString::number(id);
        return f;
    };
    struct Booking {
        const char *name;
        std::function<void()> setup; // done directly, not counted
        std::function<DbResult()> op;
    };
    // Each booking either runs on the till alone or gets a setup on the direct shop first; setup
    // traffic never passes the proxy.
    const Booking bookings[] = {
        {"purchase", {}, [&] { return LedgerOps::addConsumeEntry(till, 1, true, 10, 1, {}, 1); }},
        {"refund", {}, [&] { return LedgerOps::addConsumeEntry(till, 1, false, -5, 0, {}, 1); }},
        {"gift", {}, [&] { return LedgerOps::addPointsEntry(till, 1, false, 5, {}); }},
        {"redemption", {}, [&] { return LedgerOps::addPointsEntry(till, 1, true, -1, {}); }},
        {"delete a purchase",
         [&] { LedgerOps::addConsumeEntry(*s.shop, 1, true, 3, 0, {}, 1, &serial); },
         [&] { return LedgerOps::deleteConsumeEntry(till, 1, serial); }},
        {"delete a gift", [&] { LedgerOps::addPointsEntry(*s.shop, 1, false, 3, {}, &serial); },
         [&] { return LedgerOps::deletePointsEntry(till, 1, serial); }},
        {"new customer",
         {},
         [&] {
             // The counter makes the names 客户101 and 客户102 over the two runs; the key is left to
             // the shop.
             auto f = fields(++customer);
             f.id = 0;
             return CustomerOps::SaveCustomer(till, CustomerOps::AddMode, f);
         }},
        {"change a customer",
         {},
         [&] {
             // Customer 1 is renamed to 客户1 followed by the counter, so each run makes a new name.
             auto f = fields(1);
             f.name += QString::number(++customer);
             return CustomerOps::SaveCustomer(till, CustomerOps::ModifyMode, f);
         }},
        {"delete a customer",
         [&] {
             // The setup adds 走了105 and then 走了106, each with a purchase and a gift, so the
             // deletion removes ledgers too.
             auto f = fields(0);
             f.name = QStringLiteral("走了%1").arg(++customer);
             f.phone = QString::number(customer);
             CustomerOps::SaveCustomer(*s.shop, CustomerOps::AddMode, f);
             // The key read from f after the save is the one the booking deletes.
             serial = f.id;
             LedgerOps::addConsumeEntry(*s.shop, serial, true, 3, 0, {}, 1);
             LedgerOps::addPointsEntry(*s.shop, serial, false, 3, {});
         },
         [&] { return CustomerOps::DeleteCustomer(till, serial); }},
    };
    for (const Booking &b : bookings) {
        // The first time prepares the connection's statements; the second is counted.
        for (int time = 0; time < 2; ++time) {
            // The setup runs before the counter is reset, so none of its work is counted.
            if (b.setup)
                b.setup();
            proxy.resetRoundTrips();
            const DbResult r = b.op();
            QVERIFY2(r.ok(), qPrintable(QLatin1String(b.name) + u' ' + r.message()));
            if (time == 1) {
                // qInfo logs each count even when it is within the limit.
                qInfo("%s: %d round trips", b.name, proxy.roundTrips());
                QVERIFY2(proxy.roundTrips() <= 5, qPrintable(QStringLiteral("%1: %2")
                                                                 .arg(QLatin1String(b.name))
                                                                 .arg(proxy.roundTrips())));
            }
        }
    }
    // The mix of bookings left every figure matching its ledgers. In the log check below, 客户101
    // and 客户102 are the two customers added here, so the expected answer is 2 matching keys and
    // none differing.
    QCOMPARE(s.query(driftSql()), QString());
    // The log's rows of the new customers, written in the statements that add them, name
    // their keys.
    QCOMPARE(
        s.query(QStringLiteral(
            "SELECT count(*) FILTER (WHERE k.\"ID\" = l.\"客户ID\"), count(*) FILTER "
            "(WHERE k.\"ID\" <> l.\"客户ID\") FROM caozuorizhi l JOIN kehuxinxilist k ON "
            "k.\"名字\" = l.\"客户\" WHERE l.\"操作\" = '新增客户' AND k.\"名字\" LIKE '客户%'")),
        QStringLiteral("2|0"));
}

int main(int argc, char *argv[]) {
    // Only argv[1] is checked, before any application object exists, so the flag must come first,
    // as the parent tests pass it. The child modes get a QCoreApplication; otherwise QApplication
    // runs the test class through QTest::qExec.
    if (argc > 1 && qstrcmp(argv[1], "--booker") == 0) {
        QCoreApplication app(argc, argv);
        return runBooker(app.arguments());
    }
    if (argc > 1 && qstrcmp(argv[1], "--till") == 0) {
        QCoreApplication app(argc, argv);
        return runTill(app.arguments());
    }
    QApplication app(argc, argv);
    TestServer t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_server.moc"
