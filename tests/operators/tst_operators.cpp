/*
 * Qt Test suite for operator accounts, rights and the operation log of the shop application, run
 * against a file database and a PostgreSQL server that is started once for the whole run. OpShop
 * builds a fresh shop for each case: a manager, a cashier, one customer and one entry in each
 * ledger. operations() pairs each core operation with the right it needs, and rights runs every
 * pair for both engines and both roles. For each pair it compares database dumps, settings bytes
 * and log counts before and after the operation. The remaining slots cover log contents, the
 * last-manager rule, the wait after wrong passwords, the upgrade from version 2, restore notices,
 * and which widgets each role sees. g_pg must be started in initTestCase before any server case
 * runs.
 */
#include "PgServer.h"
#include "TestUtil.h"

#include "app/LoginDlg.h"
#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "customers/CustomerOps.h"
#include "customers/CustomerQueries.h"
#include "import/CustomerImport.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/LedgerOps.h"
#include "mainwnd/LogDlg.h"
#include "mainwnd/MainDlg.h"
#include "settings/ShopAdmin.h"
#include "stats/StatsEngine.h"
#include "store/AuditLog.h"
#include "store/Operators.h"
#include "store/Schema.h"
#include "ui/PromptRecorder.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>

using Rights::Right;
using Rights::Role;

namespace {

// Created in initTestCase and deleted in cleanupTestCase; OpShop(true) and the "move" case
// dereference it, so they can only run between those two slots.
PgServer *g_pg = nullptr;

// A shop on either engine in its own data directory, with its first operator 店长
// (password "7") and a cashier 小李 (password "pw"), and one customer 张三 with one entry
// in each ledger, all booked by the manager.
struct OpShop {
    // Removed with the OpShop, so every case starts from an empty directory; pathsFor gets this
    // directory for both its arguments, so settings and data files all land here.
    QTemporaryDir dir;
    // Stays empty for a file shop; isServer and query rely on that to choose between psql and the
    // sqlite3 helper.
    QString database;
    std::unique_ptr<Shop> shop;
    // Filled by Operators::add during set-up; actAs and the operator-changing cases address the
    // cashier by this id.
    qint32 cashierId = 0;

    // The order matters: the directory and server database are prepared before Shop opens them,
    // and the manager logs in before Operators::add, because add needs Right::Operators and a
    // cashier is refused it.
    explicit OpShop(bool server) {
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
        // Every log row records this computer name; rights and logRowsOfChanges expect "收银台1" in
        // the rows written after set-up.
        shop->setComputerName(QStringLiteral("收银台1"));
        expectOk(Operators::ensureFirst(*shop));
        expectOk(Operators::login(*shop, QStringLiteral("店长"), QStringLiteral("7"),
                                  QDateTime::currentDateTime()));
        expectOk(Operators::add(*shop, QStringLiteral("小李"), QStringLiteral("pw"), Role::Cashier,
                                &cashierId));
        // Id 0 with AddMode creates a new customer; the operation cases and logRowsOfChanges
        // address that customer as id 1.
        CustomerOps::CustomerFields c{0,
                                      QStringLiteral("张三"),
                                      QStringLiteral("男"),
                                      QStringLiteral("13800000001"),
                                      QStringLiteral("东街1号"),
                                      QString()};
        expectOk(CustomerOps::SaveCustomer(*shop, CustomerOps::AddMode, c));
        // Both entries are booked by the logged-in manager, so the deletion, statistics and
        // ledger-display cases have data, and the entry's booker shows as 店长.
        expectOk(LedgerOps::addConsumeEntry(*shop, 1, true, 100, 60, QString(), 1));
        expectOk(LedgerOps::addPointsEntry(*shop, 1, false, 5, QString()));
    }
    // qFatal aborts the whole test binary rather than failing one case, so a broken set-up can
    // never be mistaken for a rights result.
    static void expectOk(const DbResult &r) {
        if (!r.ok())
            qFatal("set-up: %s", qPrintable(r.message()));
    }
    bool isServer() const { return !database.isEmpty(); }
    // Reads through an independent client rather than through Shop, so comparisons see what is
    // actually stored; tests compare the text with columns joined by '|' and rows by '\n'.
    QString query(const QString &sql) const {
        return isServer() ? g_pg->psql(database, sql) : sqlite3(shop->paths().dbPath, sql);
    }
    // Every row of every table, as an independent client prints them.
    QString dump() const {
        QString out;
        for (const char *t :
             {"kehuxinxilist", "xiaofeilist", "jifenlist", "caozuoyuan", "caozuorizhi"})
            out +=
                query(QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(QLatin1String(t))) + u'\n';
        return out;
    }
    // Sets the current operator directly instead of logging in, so no login rows are written; the
    // manager is taken to be id 1, the operator created by ensureFirst.
    void actAs(Role role) {
        if (role == Role::Cashier)
            shop->setOperator({cashierId, QStringLiteral("小李"), Role::Cashier});
        else
            shop->setOperator({1, QStringLiteral("店长"), Role::Manager});
    }
};

// An unreadable or missing file yields an empty array, so a file that is absent both before and
// after still compares equal.
QByteArray bytesOf(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A bool operation with its reason, as a result.
DbResult asResult(bool ok, const QString &error) {
    // Lets the ShopAdmin calls that return bool plus an error string be checked with the same
    // Refused and text comparisons as DbResult calls.
    return ok ? DbResult::success() : DbResult::refused(error);
}

using Operation = std::function<DbResult(OpShop &)>;

// name becomes part of the data-row name, right is checked with Rights::allowed to choose the
// expected outcome, and run performs the operation on a prepared OpShop.
struct OpCase {
    const char *name;
    Right right;
    Operation run;
};

// Built anew on each call: rights_data stores only an index and rights rebuilds the list and picks
// that index, so the order of entries must stay fixed.
QList<OpCase> operations() {
    return {
        {"list customers", Right::ListCustomers,
         [](OpShop &s) {
             std::vector<CKehuRecordset> rows;
             return CustomerQueries::fetch(*s.shop, *CustomerQueries::queryFor(0), rows);
         }},
        {"add customer", Right::EditCustomers,
         [](OpShop &s) {
             CustomerOps::CustomerFields c{0,
                                           QStringLiteral("李四"),
                                           QStringLiteral("女"),
                                           QStringLiteral("13800000002"),
                                           QString(),
                                           QString()};
             return CustomerOps::SaveCustomer(*s.shop, CustomerOps::AddMode, c);
         }},
        {"change customer", Right::EditCustomers,
         [](OpShop &s) {
             // ModifyMode with id 1 rewrites the customer from set-up; compared with set-up, only
             // the phone changes and the address is cleared.
             CustomerOps::CustomerFields c{1,
                                           QStringLiteral("张三"),
                                           QStringLiteral("男"),
                                           QStringLiteral("13800000009"),
                                           QString(),
                                           QString()};
             return CustomerOps::SaveCustomer(*s.shop, CustomerOps::ModifyMode, c);
         }},
        {"delete customer", Right::DeleteCustomer,
         [](OpShop &s) { return CustomerOps::DeleteCustomer(*s.shop, 1); }},
        {"purchase", Right::Book,
         [](OpShop &s) {
             // A purchase is booked with the flag true and a positive amount (50 with 20); a
             // refund below uses false and a negative amount.
             return LedgerOps::addConsumeEntry(*s.shop, 1, true, 50, 20, QString(), 1);
         }},
        {"refund", Right::Book,
         [](OpShop &s) {
             return LedgerOps::addConsumeEntry(*s.shop, 1, false, -10, 0, QString(), 1);
         }},
        {"delete consumption entry", Right::DeleteEntry,
         [](OpShop &s) { return LedgerOps::deleteConsumeEntry(*s.shop, 1, 1); }},
        {"redemption", Right::Book,
         [](OpShop &s) { return LedgerOps::addPointsEntry(*s.shop, 1, true, -3, QString()); }},
        {"gift", Right::Book,
         [](OpShop &s) { return LedgerOps::addPointsEntry(*s.shop, 1, false, 3, QString()); }},
        {"delete points entry", Right::DeleteEntry,
         [](OpShop &s) { return LedgerOps::deletePointsEntry(*s.shop, 1, 1); }},
        {"statistics", Right::Statistics,
         [](OpShop &s) {
             // Years 2000 to 2100 cover any entry booked on the day the test runs.
             StatRequest req;
             req.scope = StatScope::AllCustomers;
             req.mode = StatMode::Year;
             req.first = 2000;
             req.last = 2100;
             std::vector<StatRow> rows;
             return StatsEngine::run(*s.shop, req, rows);
         }},
        {"import", Right::Import,
         [](OpShop &s) {
             // The plan is built by hand instead of being read from a file; adds is set to 1 to
             // match its single Add row, and line only labels that row.
             CustomerImport::Plan plan;
             CustomerImport::Row row;
             row.line = 2;
             row.outcome = CustomerImport::Row::Add;
             row.name = QStringLiteral("王五");
             row.sex = QStringLiteral("男");
             row.phone = QStringLiteral("13800000003");
             plan.rows << row;
             plan.adds = 1;
             return CustomerImport::import(*s.shop, plan, nullptr);
         }},
        {"points rate", Right::Settings,
         [](OpShop &s) { return ShopAdmin::setPointsRate(*s.shop, 10); }},
        {"automatic backup", Right::Settings,
         [](OpShop &s) {
             // Changes the backup configuration, which the refused path checks by comparing the
             // cfg file bytes.
             return ShopAdmin::setAutoBackup(
                 *s.shop, {BackupPolicy::AtExit, s.dir.filePath(QStringLiteral("auto.dbk"))});
         }},
        {"database location", Right::Settings,
         [](OpShop &s) {
             return ShopAdmin::setDataSource(*s.shop, false, s.shop->settings().serverAddress());
         }},
        {"backup", Right::Backup,
         [](OpShop &s) {
             // The refused path checks that hand.dbk does not exist afterwards, so a refused
             // cashier must not create the backup file.
             QString error;
             const bool ok =
                 ShopAdmin::backup(*s.shop, s.dir.filePath(QStringLiteral("hand.dbk")), &error);
             return asResult(ok, error);
         }},
        {"restore", Right::Restore,
         [](OpShop &s) {
             // Restores before.dbk, which rights writes as the manager before switching roles.
             QString error;
             const bool ok = ShopAdmin::restore(
                 *s.shop, s.dir.filePath(QStringLiteral("before.dbk")), nullptr, &error);
             return asResult(ok, error);
         }},
        {"move", Right::Restore,
         [](OpShop &s) {
             QString error;
             // A new server database is created on every run of this case; a file shop moves into
             // it, while a server shop moves to a file instead.
             const ServerAddress other = g_pg->address(g_pg->createDatabase());
             const bool ok = s.isServer() ? ShopAdmin::moveToFile(*s.shop, s.shop->source().server,
                                                                  nullptr, &error)
                                          : ShopAdmin::moveToServer(*s.shop, other, &error);
             return asResult(ok, error);
         }},
        {"add operator", Right::Operators,
         [](OpShop &s) {
             return Operators::add(*s.shop, QStringLiteral("小王"), QStringLiteral("x"),
                                   Role::Cashier);
         }},
        {"change operator", Right::Operators,
         [](OpShop &s) { return Operators::change(*s.shop, s.cashierId, Role::Cashier, false); }},
        {"set password", Right::Operators,
         [](OpShop &s) {
             return Operators::setPassword(*s.shop, s.cashierId, QStringLiteral("n"));
         }},
        {"read log", Right::ReadLog,
         [](OpShop &s) {
             // An empty filter reads every log row.
             QList<AuditLog::Entry> rows;
             return AuditLog::read(*s.shop, {}, &rows);
         }},
    };
}

// Rows of the log with these values in these columns.
QString logRows(const OpShop &s, const QString &columns, const QString &where = QString()) {
    return s.query(
        QStringLiteral("SELECT %1 FROM caozuorizhi %2 ORDER BY \"序号\"").arg(columns, where));
}

} // namespace

// QTest runs initTestCase first and cleanupTestCase last; each _data slot fills the rows for the
// slot of the same name.
class TestOperators : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void rights_data();
    void rights();
    void logRowsOfChanges_data();
    void logRowsOfChanges();
    void lastManagerStays();
    void waitAfterWrongPasswords();
    void upgradeKeepsOldPassword();
    void restoreSaysWhosePasswordCameBack();
    void loginDialog_data();
    void loginDialog();
    void cashierSeesNoButton_data();
    void cashierSeesNoButton();
    void logWindow();
};

// A failure here ends the whole run, since no server case could work without the server.
void TestOperators::initTestCase() {
    g_pg = new PgServer;
    QString error;
    if (!g_pg->start(&error))
        QFAIL(qPrintable(error));
}

void TestOperators::cleanupTestCase() {
    delete g_pg;
    g_pg = nullptr;
}

// Adds one row for each engine, operation and role, so 22 operations give 88 rows, named like
// "server purchase cashier".
void TestOperators::rights_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("role");
    const QList<OpCase> ops = operations();
    for (bool server : {false, true})
        for (int i = 0; i < ops.size(); ++i)
            for (Role role : {Role::Manager, Role::Cashier})
                QTest::addRow("%s %s %s", server ? "server" : "file", ops.at(i).name,
                              role == Role::Manager ? "manager" : "cashier")
                    << server << i << int(role);
}

// Every core operation for each role: allowed and logged, or refused with the reason and
// nothing written anywhere (database, settings, backup configuration, backup file).
void TestOperators::rights() {
    QFETCH(bool, server);
    QFETCH(int, index);
    QFETCH(int, role);
    // A new shop for every row keeps one operation's side effects out of every other row.
    const OpCase op = operations().at(index);
    OpShop s(server);
    QString error;
    // Still logged in as the manager from set-up, so this backup always succeeds; it gives the
    // restore case its source and exists before any snapshot is taken.
    QVERIFY2(ShopAdmin::backup(*s.shop, s.dir.filePath(QStringLiteral("before.dbk")), &error),
             qPrintable(error));
    s.actAs(Role(role));
    // The snapshots are taken after actAs, so only op.run can account for any later difference.
    const QString before = s.dump();
    const QByteArray ini = bytesOf(s.shop->paths().iniPath);
    const QByteArray cfg = bytesOf(s.shop->paths().cfgPath);
    const int logBefore = s.query(QStringLiteral("SELECT count(*) FROM caozuorizhi")).toInt();

    const DbResult r = op.run(s);
    if (Rights::allowed(Role(role), op.right)) {
        QVERIFY2(r.ok(), qPrintable(r.message()));
        // A change leaves its row in the log, under the operator who made it (a move's row
        // is in the data at their new place).
        const bool reads = op.right == Right::ListCustomers || op.right == Right::Statistics ||
                           op.right == Right::ReadLog;
        // The newest row by 序号 must carry the current operator's name and the set-up computer
        // name.
        if (!reads && QLatin1String(op.name) != QLatin1String("move"))
            QCOMPARE(s.query(QStringLiteral("SELECT \"操作员\", \"计算机\" FROM caozuorizhi "
                                            "ORDER BY \"序号\" DESC LIMIT 1")),
                     s.shop->currentOperator().name + QStringLiteral("|收银台1"));
        return;
    }
    // The expected text is built for Role::Cashier, so this branch assumes only the cashier is
    // ever refused.
    QCOMPARE(r.status, DbResult::Refused);
    QCOMPARE(r.text, Rights::refusal(Role::Cashier, op.right));
    QCOMPARE(s.dump(), before);
    QCOMPARE(s.query(QStringLiteral("SELECT count(*) FROM caozuorizhi")).toInt(), logBefore);
    QCOMPARE(bytesOf(s.shop->paths().iniPath), ini);
    QCOMPARE(bytesOf(s.shop->paths().cfgPath), cfg);
    QVERIFY(!QFile::exists(s.dir.filePath(QStringLiteral("hand.dbk"))));
}

void TestOperators::logRowsOfChanges_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("file") << false;
    QTest::newRow("server") << true;
}

// One row per change, with operator, computer, customer and the before-values of changes
// and deletions; the ledgers name who booked each entry.
void TestOperators::logRowsOfChanges() {
    QFETCH(bool, server);
    OpShop s(server);
    // Rows written during set-up give a positive maximum; only rows with a higher 序号 are examined
    // later.
    const int first = s.query(QStringLiteral("SELECT max(\"序号\") FROM caozuorizhi")).toInt();
    QVERIFY(first > 0);
    // As cashier: the modify, purchase and redemption are allowed, while the customer deletion
    // further down is refused.
    s.actAs(Role::Cashier);
    CustomerOps::CustomerFields c{1,
                                  QStringLiteral("张三"),
                                  QStringLiteral("男"),
                                  QStringLiteral("13900000000"),
                                  QStringLiteral("西街2号"),
                                  QStringLiteral("老客户")};
    QVERIFY(CustomerOps::SaveCustomer(*s.shop, CustomerOps::ModifyMode, c).ok());
    qint32 serial = 0;
    QVERIFY(LedgerOps::addConsumeEntry(*s.shop, 1, true, 30, 10, QStringLiteral("茶叶"), 1, &serial)
                .ok());
    QVERIFY(LedgerOps::addPointsEntry(*s.shop, 1, true, -2, QString()).ok());
    // A refused operation leaves no row.
    QCOMPARE(CustomerOps::DeleteCustomer(*s.shop, 1).status, DbResult::Refused);
    // The computer name changes between the two groups, so the last two rows must show 办公室 while
    // the first three show 收银台1.
    s.shop->setComputerName(QStringLiteral("办公室"));
    s.actAs(Role::Manager);
    // serial, returned by addConsumeEntry, names the cashier's purchase, so the manager deletes
    // that entry and not the one from set-up.
    QVERIFY(LedgerOps::deleteConsumeEntry(*s.shop, 1, serial).ok());
    QVERIFY(CustomerOps::DeleteCustomer(*s.shop, 1).ok());

    const QString rows =
        logRows(s, QStringLiteral("\"操作员\",\"计算机\",\"操作\",\"客户ID\",\"客户\",\"原值\""),
                QStringLiteral("WHERE \"序号\" > %1").arg(first));
    // Expects 5 rows: modify, purchase, redemption, entry deletion and customer deletion; the
    // refused deletion adds none.
    const QStringList lines = rows.split(u'\n');
    QVERIFY2(lines.size() == 5, qPrintable(rows));
    // 原值 of a modification holds the previous values from set-up (phone 13800000001, address
    // 东街1号), not the new ones.
    QVERIFY2(lines[0].startsWith(QStringLiteral("小李|收银台1|修改客户|1|张三|名字=张三; 性别=男; "
                                                "电话=13800000001; 地址=东街1号; 备注=")),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("小李|收银台1|消费购买|1|张三|"));
    QCOMPARE(lines[2], QStringLiteral("小李|收银台1|积分兑换|1|张三|"));
    // The deleted entry's before-values include its booker, 记账=小李, even though the manager deleted
    // it.
    QVERIFY2(lines[3].startsWith(QStringLiteral("店长|办公室|删除消费记录|1|张三|")) &&
                 lines[3].contains(QStringLiteral("消费金额=30; 成本=10")) &&
                 lines[3].contains(QStringLiteral("备注=茶叶")) &&
                 lines[3].contains(QStringLiteral("记账=小李")),
             qPrintable(lines[3]));
    QVERIFY2(lines[4].startsWith(QStringLiteral("店长|办公室|删除客户|1|张三|名字=张三")) &&
                 lines[4].contains(QStringLiteral("电话=13900000000")) &&
                 lines[4].contains(QStringLiteral("积分数=")),
             qPrintable(lines[4]));
    // Every row has its time.
    QCOMPARE(s.query(QStringLiteral(
                 "SELECT count(*) FROM caozuorizhi WHERE \"日期\" = '' OR \"时间\" = ''")),
             QStringLiteral("0"));
}

// Runs on the file engine only.
void TestOperators::lastManagerStays() {
    OpShop s(false);
    s.actAs(Role::Manager);
    // The last argument is the active flag, as the deactivation at the end shows; demoting or
    // deactivating the only manager both return lastManager.
    QCOMPARE(Operators::change(*s.shop, 1, Role::Cashier, true).text,
             Operators::Msg::lastManager());
    QCOMPARE(Operators::change(*s.shop, 1, Role::Manager, false).text,
             Operators::Msg::lastManager());
    // With a second manager, the first may step down.
    QVERIFY(Operators::change(*s.shop, s.cashierId, Role::Manager, true).ok());
    QVERIFY(Operators::change(*s.shop, 1, Role::Cashier, true).ok());
    QCOMPARE(Operators::change(*s.shop, s.cashierId, Role::Manager, false).text,
             Operators::Msg::lastManager());
    // 小李 already exists from set-up, so adding the name again is refused with nameTaken.
    QCOMPARE(
        Operators::add(*s.shop, QStringLiteral("小李"), QStringLiteral("a"), Role::Cashier).text,
        Operators::Msg::nameTaken());
    // A deactivated operator cannot log in.
    QVERIFY(Operators::change(*s.shop, 1, Role::Cashier, false).ok());
    QCOMPARE(Operators::login(*s.shop, QStringLiteral("店长"), QStringLiteral("7"),
                              QDateTime::currentDateTime())
                 .text,
             Operators::Msg::unknownOperator());
}

// Five wrong passwords in a row make that operator's next try wait 30 s, on every till;
// another operator logs in meanwhile. Every try is logged.
void TestOperators::waitAfterWrongPasswords() {
    OpShop s(false);
    // login takes the time as an argument, so the waits are exact numbers of seconds from t0
    // rather than depending on the clock.
    const QDateTime t0(QDate(2024, 3, 1), QTime(9, 0, 0));
    const QString boss = QStringLiteral("店长");
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(Operators::login(*s.shop, boss, QStringLiteral("x"), t0.addSecs(i)).text,
                 Operators::Msg::wrongPassword());
    // The fifth wrong try in a row, at t0+5, starts a 30 s wait that lasts until t0+35.
    QCOMPARE(Operators::login(*s.shop, boss, QStringLiteral("x"), t0.addSecs(5)).text,
             Operators::Msg::mustWait(30));
    // The right password does not help during the wait, here nor at another till.
    QCOMPARE(Operators::login(*s.shop, boss, QStringLiteral("7"), t0.addSecs(15)).text,
             Operators::Msg::mustWait(20));
    // A second Shop on the same paths still sees the wait, so it is kept in the database; at t0+34
    // it has 1 s left.
    Shop other(s.shop->paths());
    QCOMPARE(Operators::login(other, boss, QStringLiteral("7"), t0.addSecs(34)).text,
             Operators::Msg::mustWait(1));
    // The cashier is not held up.
    QVERIFY(Operators::login(*s.shop, QStringLiteral("小李"), QStringLiteral("pw"), t0.addSecs(16))
                .ok());
    QCOMPARE(s.shop->currentOperator().name, QStringLiteral("小李"));
    QCOMPARE(s.shop->currentOperator().role, Role::Cashier);
    // At t0+35 the wait has ended, and the login switches the current operator back to the
    // manager.
    QVERIFY(Operators::login(*s.shop, boss, QStringLiteral("7"), t0.addSecs(35)).ok());
    QCOMPARE(s.shop->currentOperator().role, Role::Manager);
    // A success starts the count again: four wrong ones do not make a wait.
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(Operators::login(*s.shop, boss, QStringLiteral("x"), t0.addSecs(40 + i)).text,
                 Operators::Msg::wrongPassword());
    QVERIFY(Operators::login(*s.shop, boss, QStringLiteral("7"), t0.addSecs(45)).ok());
    QVERIFY(Operators::logout(*s.shop).ok());
    // Expected tally: 3 logins (set-up, t0+35, t0+45); 11 failures (t0+1 to t0+5, t0+15, t0+34,
    // t0+41 to t0+44); 1 logout.
    QCOMPARE(s.query(QStringLiteral("SELECT \"操作\", count(*) FROM caozuorizhi WHERE "
                                    "\"操作员\" = '店长' AND \"操作\" LIKE '%登%' GROUP BY "
                                    "\"操作\" ORDER BY \"操作\""))
                 .split(u'\n'),
             (QStringList{QStringLiteral("登录|3"), QStringLiteral("登录失败|11"),
                          QStringLiteral("退出登录|1")}));
}

// Writes a database of the version before operators, with one customer and one entry in
// each ledger.
static QString makeVersion2(const QString &path) {
    // upgradeStatements(1) minus the tail that upgradeStatements(2) shares leaves only the step
    // from version 1 to 2: with 7 and 5 statements, mid(0, 2) keeps the first two.
    QStringList sql = Schema::createStatements();
    const QStringList toCurrent = Schema::upgradeStatements(1);
    sql += toCurrent.mid(0, toCurrent.size() - Schema::upgradeStatements(2).size());
    sql << QStringLiteral("PRAGMA application_id=%1").arg(Schema::kApplicationId)
        << QStringLiteral("PRAGMA user_version=2")
        << QStringLiteral(
               "INSERT INTO kehuxinxilist VALUES (1,'张三','男','138','','',7,100,60,40)")
        << QStringLiteral("INSERT INTO xiaofeilist VALUES ('2020-01-02','10:00:00',1,'消费购买',"
                          "100,60,'',1,100)")
        << QStringLiteral("INSERT INTO jifenlist VALUES ('2020-01-03','11:00:00',1,'积分兑换',-93,"
                          "'',1)");
    // Statements are joined with ";\n" and closed with ';'; callers expect an empty string back on
    // success.
    return sqlite3(path, sql.join(QStringLiteral(";\n")) + u';');
}

// A data directory of the version before operators: its password logs in as 店长, and
// the customers and entries are as they were.
void TestOperators::upgradeKeepsOldPassword() {
    // No OpShop here: the directory starts with only the old database and settings, and no
    // operators.
    QTemporaryDir dir;
    const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
    QCOMPARE(makeVersion2(paths.dbPath), QString());
    // The old password lives in the settings file, which the upgrade reads.
    QVERIFY(Settings(paths.iniPath).setPassword(QStringLiteral("旧密码")));
    // The ledgers are read by their old column names only, so columns added by the upgrade stay
    // out of the comparison.
    const QString oldRows = QStringLiteral("SELECT * FROM kehuxinxilist; SELECT \"日期\",\"时间\","
                                           "\"ID\",\"操作类型\",\"消费金额\",\"成本\",\"备注\","
                                           "\"序号\",\"所得积分\" FROM xiaofeilist; SELECT "
                                           "\"日期\",\"时间\",\"ID\",\"操作类型\",\"积分数\","
                                           "\"备注\",\"序号\" FROM jifenlist");
    const QString before = sqlite3(paths.dbPath, oldRows);

    QString error;
    // prepare upgrades the old database, so user_version must then equal kCurrentVersion.
    QVERIFY2(DataDir::prepare(dir.path(), &error), qPrintable(error));
    QCOMPARE(sqlite3(paths.dbPath, QStringLiteral("PRAGMA user_version")),
             QString::number(Schema::kCurrentVersion));
    QVERIFY2(Schema::verify(paths.dbPath, &error), qPrintable(error));
    Shop shop(paths);
    // The second call must not add another operator: activeOperators still lists exactly one.
    QVERIFY(Operators::ensureFirst(shop).ok());
    QVERIFY(Operators::ensureFirst(shop).ok()); // once only
    QList<Operators::Operator> ops;
    QVERIFY(Operators::activeOperators(shop, &ops).ok());
    QCOMPARE(ops.size(), 1);
    QCOMPARE(ops.first().name, QStringLiteral("店长"));
    QCOMPARE(ops.first().role, Role::Manager);
    // The password "7" from a new shop must fail here; only the old settings password logs in.
    QCOMPARE(Operators::login(shop, QStringLiteral("店长"), QStringLiteral("7"),
                              QDateTime::currentDateTime())
                 .text,
             Operators::Msg::wrongPassword());
    QVERIFY(Operators::login(shop, QStringLiteral("店长"), QStringLiteral("旧密码"),
                             QDateTime::currentDateTime())
                .ok());
    QCOMPARE(sqlite3(paths.dbPath, oldRows), before);
    // Entries booked before the upgrade have no booker, so the query returns no text.
    QCOMPARE(sqlite3(paths.dbPath, QStringLiteral("SELECT DISTINCT \"操作员\" FROM xiaofeilist")),
             QString());
    // The password is kept as a hash only.
    QVERIFY(!bytesOf(paths.dbPath).contains(QStringLiteral("旧密码").toUtf8()));
}

// A restore brings the backup's operators back; the manager is told whose password is now
// the one of the backup.
void TestOperators::restoreSaysWhosePasswordCameBack() {
    OpShop s(false);
    QString error;
    const QString backup = s.dir.filePath(QStringLiteral("b.dbk"));
    // The backup holds the cashier's password "pw"; the password set after it is what the restore
    // undoes.
    QVERIFY2(ShopAdmin::backup(*s.shop, backup, &error), qPrintable(error));
    QVERIFY(Operators::setPassword(*s.shop, s.cashierId, QStringLiteral("new")).ok());
    QString notice;
    QVERIFY2(ShopAdmin::restore(*s.shop, backup, nullptr, &error, &notice), qPrintable(error));
    QCOMPARE(notice, QStringLiteral("注意: 以下操作员的密码已恢复为备份时的密码: 小李"));
    // This login makes the cashier the current operator, which is why the restore attempt below is
    // refused.
    QVERIFY(Operators::login(*s.shop, QStringLiteral("小李"), QStringLiteral("pw"),
                             QDateTime::currentDateTime())
                .ok());
    // The restore itself is in the log of the restored data.
    QCOMPARE(logRows(s, QStringLiteral("\"操作员\",\"操作\""),
                     QStringLiteral("WHERE \"操作\" = '恢复数据库'")),
             QStringLiteral("店长|恢复数据库"));
    // Nothing changed, nothing to tell (and a cashier may not restore at all).
    QVERIFY(!ShopAdmin::restore(*s.shop, backup, nullptr, &error, &notice));
    QCOMPARE(error, Rights::refusal(Role::Cashier, Right::Restore));
    // Restoring the same backup again changes no password, so the notice must come back empty.
    s.actAs(Role::Manager);
    QVERIFY2(ShopAdmin::restore(*s.shop, backup, nullptr, &error, &notice), qPrintable(error));
    QCOMPARE(notice, QString());
    // A backup of the version before operators keeps today's operators and passwords.
    const QString old = s.dir.filePath(QStringLiteral("old.dbk"));
    QCOMPARE(makeVersion2(old), QString());
    // A version-2 backup has no operators, so the restore keeps both current operators, ordered by
    // name, and the cashier's password stays "pw".
    QVERIFY2(ShopAdmin::restore(*s.shop, old, nullptr, &error, &notice), qPrintable(error));
    QCOMPARE(s.query(QStringLiteral("SELECT \"名字\" FROM caozuoyuan ORDER BY 1")),
             QStringLiteral("小李\n店长"));
    QVERIFY(Operators::login(*s.shop, QStringLiteral("小李"), QStringLiteral("pw"),
                             QDateTime::currentDateTime())
                .ok());
}

void TestOperators::loginDialog_data() {
    QTest::addColumn<bool>("twoOperators");
    QTest::newRow("one operator, as before") << false;
    QTest::newRow("two operators, a choice") << true;
}

void TestOperators::loginDialog() {
    // Uses the shared test shop from TestUtil instead of OpShop; ensureFirst creates 店长 with the
    // password "7".
    QFETCH(bool, twoOperators);
    TestDataDir data;
    Shop &shop = testShop();
    QVERIFY(Operators::ensureFirst(shop).ok());
    if (twoOperators)
        QVERIFY(
            Operators::add(shop, QStringLiteral("小李"), QStringLiteral("pw"), Role::Cashier).ok());
    PromptRecorder prompts;
    CLoginDlg dlg(shop);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // With a single operator the combo stays hidden, so the dialog looks as it did before
    // operators.
    QCOMPARE(dlg.operatorCombo()->isVisible(), twoOperators);
    // Saves a screenshot of each variant into the directory named by PK_LOGIN_SHOTS.
    dlg.grab().save(QDir(QStringLiteral(PK_LOGIN_SHOTS))
                        .absoluteFilePath(twoOperators ? QStringLiteral("login-two.png")
                                                       : QStringLiteral("login-one.png")));
    if (twoOperators) {
        QCOMPARE(dlg.operatorCombo()->count(), 2);
        dlg.operatorCombo()->setCurrentText(QStringLiteral("小李"));
    }
    const QString password = twoOperators ? QStringLiteral("pw") : QStringLiteral("7");
    // The first click uses a wrong password (an extra 'x') and must produce exactly one
    // wrongPassword prompt; the second click must accept.
    dlg.passwordEdit()->setText(password + u'x');
    dlg.findChild<QPushButton *>("okButton")->click();
    QCOMPARE(prompts.messages(), QStringList{Operators::Msg::wrongPassword()});
    dlg.passwordEdit()->setText(password);
    dlg.findChild<QPushButton *>("okButton")->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(shop.currentOperator().name,
             twoOperators ? QStringLiteral("小李") : QStringLiteral("店长"));
}

void TestOperators::cashierSeesNoButton_data() {
    QTest::addColumn<int>("role");
    QTest::newRow("manager") << int(Role::Manager);
    QTest::newRow("cashier") << int(Role::Cashier);
}

void TestOperators::cashierSeesNoButton() {
    QFETCH(int, role);
    const bool manager = Role(role) == Role::Manager;
    TestDataDir data;
    Shop &shop = testShop();
    CustomerOps::CustomerFields c{
        0,        QStringLiteral("张三"), QStringLiteral("男"), QStringLiteral("138"), QString(),
        QString()};
    // The customer and entry are added before setOperator, and the ledger below expects 店长 as the
    // entry's booker whatever role then views it.
    QVERIFY(CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, c).ok());
    QVERIFY(LedgerOps::addConsumeEntry(shop, 1, true, 10, 0, QString(), 1).ok());
    shop.setOperator({2, manager ? QStringLiteral("店长") : QStringLiteral("小李"), Role(role)});
    // Keeps only actions with text, so separators do not enter the lists compared below.
    auto texts = [](CPopupMenu &menu) {
        QStringList t;
        for (QAction *a : menu.actions())
            if (!a->text().isEmpty())
                t << a->text();
        return t;
    };
    {
        // Kept in its own scope so the main window is destroyed before the ledger dialog opens.
        CMainDlg main(shop, testBackup());
        main.show();
        QCOMPARE(main.findChild<QPushButton *>("settingsButton")->isVisible(), manager);
        // Selecting a row makes the customer menu offer the actions for that customer, including
        // deletion.
        main.list()->SelectRow(0);
        const QStringList customerMenu = texts(*main.buildCustomerMenu());
        QCOMPARE(customerMenu.contains(QStringLiteral("删除该客户")), manager);
        QCOMPARE(customerMenu.contains(QStringLiteral("导入客户资料")), manager);
        QCOMPARE(texts(*main.buildListMenu(true)).contains(QStringLiteral("删除该客户")), manager);
        QCOMPARE(texts(*main.buildTrayMenu()).contains(QStringLiteral("系统设置")), manager);
        main.hide();
    }
    CConsumeDlg ledger(shop, 1);
    ledger.show();
    ledger.list()->SelectRow(0);
    // Clicking the first entry makes the delete button relevant, so its visibility depends only on
    // the role.
    ledger.OnClickList(0);
    QCOMPARE(ledger.findChild<QPushButton *>("deleteButton")->isVisible(), manager);
    // The entry shows who booked it.
    QCOMPARE(ledger.list()->GetItemText(0, 6), QStringLiteral("店长"));
}

void TestOperators::logWindow() {
    OpShop s(false);
    s.actAs(Role::Manager);
    CustomerOps::CustomerFields c{
        0,        QStringLiteral("李四"), QStringLiteral("女"), QStringLiteral("139"), QString(),
        QString()};
    s.actAs(Role::Cashier);
    QVERIFY(CustomerOps::SaveCustomer(*s.shop, CustomerOps::AddMode, c).ok());
    s.actAs(Role::Manager);
    PromptRecorder prompts;
    CLogDlg dlg(*s.shop);
    // Set-up rows plus the cashier's new customer give at least 6 entries, and the list must show
    // each of them.
    QVERIFY(dlg.entries().size() >= 6);
    QCOMPARE(dlg.list()->GetItemCount(), int(dlg.entries().size()));
    auto *op = dlg.findChild<QComboBox *>("logOperatorCombo");
    // Filtering by 小李 leaves only the customer the cashier added.
    op->setCurrentText(QStringLiteral("小李"));
    dlg.OnQuery();
    QCOMPARE(dlg.entries().size(), 1);
    QCOMPARE(dlg.entries().first().action, QStringLiteral("新增客户"));
    // Index 0 returns the operator combo to its first item before the customer filter is set; 张
    // then matches 张三's creation, purchase and gift, 3 rows.
    op->setCurrentIndex(0);
    dlg.findChild<QLineEdit *>("logCustomerEdit")->setText(QStringLiteral("张"));
    dlg.OnQuery();
    QCOMPARE(dlg.entries().size(), 3); // the customer, his purchase and his gift
    // An operator's name with LIKE's wildcards is taken literally.
    dlg.findChild<QLineEdit *>("logCustomerEdit")->setText(QStringLiteral("%"));
    dlg.OnQuery();
    QCOMPARE(dlg.entries().size(), 0);
    // Dates: nothing before today.
    dlg.findChild<QLineEdit *>("logCustomerEdit")->clear();
    // Every row was written today, so an end date of yesterday leaves none, and no prompt appears.
    dlg.findChild<QDateEdit *>("logToEdit")->setDate(QDate::currentDate().addDays(-1));
    dlg.OnQuery();
    QCOMPARE(dlg.entries().size(), 0);
    QVERIFY(prompts.messages().isEmpty());
    // A cashier is refused the log.
    s.actAs(Role::Cashier);
    dlg.OnQuery();
    QCOMPARE(prompts.messages(), QStringList{Rights::refusal(Role::Cashier, Right::ReadLog)});
}

QTEST_MAIN(TestOperators)
#include "tst_operators.moc"
