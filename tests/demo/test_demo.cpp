// The demo shop generator: every customer's figures agree with his ledgers, the
// ledgers themselves are sound, the same seed gives the same shop, and an existing
// database is never overwritten without --force. The database is read back with the
// sqlite3 command, not with the code that wrote it.
#include "DemoShop.h"
#include "store/Schema.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The fixed end of every generated period, shared through options(); with years = 3 the date check
// in shopIsConsistent expects nothing after 2025-06-30 18:30:00 and nothing before 2022-06-30.
const QDateTime kUntil(QDate(2025, 6, 30), QTime(18, 30, 0));

// Runs one query with the sqlite3 command and returns its output, trimmed.
QString sql(const QString &db, const QString &query) {
    // Calls the sqlite3 command in -batch mode with the database path and one query. A failed or
    // timed-out run only logs a warning, and whatever output exists is still returned, so a broken
    // query shows up as a mismatch in the QCOMPARE that uses it.
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), db, query});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        qWarning("sqlite3 failed: %s", p.readAllStandardError().constData());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Hashes the text dump of the whole database with SHA-256, so two databases can be compared by
// content.
QByteArray dumpHash(const QString &db) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), db, QStringLiteral(".dump")});
    p.waitForFinished(60000);
    // Every shop has an identity of its own, whatever its seed.
    QByteArrayList lines = p.readAllStandardOutput().split('\n');
    // Drops the shopinfo insert lines so the identity each shop gets does not make two same-seed
    // shops differ. Any other difference in the dump still changes the hash.
    lines.removeIf([](const QByteArray &l) { return l.startsWith("INSERT INTO shopinfo"); });
    return QCryptographicHash::hash(lines.join('\n'), QCryptographicHash::Sha256);
}

// Fills in the generator options with the shared end time and a three-year span, so tests vary
// only the directory, the counts and the seed.
DemoShop::Options options(const QString &dir, qint32 customers, qint64 entries, quint64 seed) {
    DemoShop::Options o;
    o.dataDir = dir;
    o.customers = customers;
    o.entries = entries;
    o.seed = seed;
    o.until = kUntil;
    o.years = 3;
    return o;
}

// Exit code and both output streams of one tool run, kept apart so a test can check stderr alone
// or both together.
struct Run {
    int code = -1;
    QString out, err;
};

// Runs the executable whose path comes from the PK_DEMO_EXE definition and waits up to two
// minutes. The exit code is read whether or not the process finished in that time.
Run runTool(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral(PK_DEMO_EXE), args);
    p.waitForFinished(120000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

// Qt Test runs each private slot as a test function, and a slot ending in _data supplies the rows
// for the slot of the same name.
class TestDemo : public QObject {
    Q_OBJECT
private slots:
    void shopIsConsistent_data();
    void shopIsConsistent();
    void sameSeedSameShop();
    void commandLine_data();
    void commandLine();
    void refusesExistingDatabase();
};

// The rows cover a regular shop, a few customers sharing many entries, customer 1 taking `big`
// extra entries, and customers with no ledger entries at all.
void TestDemo::shopIsConsistent_data() {
    QTest::addColumn<int>("customers");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("big");
    QTest::newRow("shop") << 300 << 12000 << 0;
    QTest::newRow("few customers, many entries") << 3 << 3000 << 0;
    QTest::newRow("big customer") << 50 << 1000 << 2000;
    QTest::newRow("customers only") << 20 << 0 << 0;
}

// Generates a shop with seed 7 into a fresh temporary directory and checks the schema. Every later
// check goes through sqlite3, and most of them count violating rows, which must come to 0.
void TestDemo::shopIsConsistent() {
    QFETCH(int, customers);
    QFETCH(int, entries);
    QFETCH(int, big);
    QTemporaryDir dir;
    DemoShop::Options o = options(dir.path(), customers, entries, 7);
    o.bigCustomer = big;
    DemoShop::Report r;
    QString error;
    QVERIFY2(DemoShop::generate(o, &r, &error), qPrintable(error));
    const QString db = dir.filePath(QStringLiteral("kehu.db"));
    QVERIFY2(Schema::verify(db, &error), qPrintable(error));

    // What was reported is what is there.
    QCOMPARE(sql(db, "SELECT count(*) FROM kehuxinxilist").toLongLong(), qint64(customers));
    // Each operation type is counted separately, so a report that swaps two types fails even when
    // the totals match.
    QCOMPARE(sql(db, "SELECT count(*) FROM xiaofeilist WHERE 操作类型='消费购买'").toLongLong(),
             r.purchases);
    QCOMPARE(sql(db, "SELECT count(*) FROM xiaofeilist WHERE 操作类型='退现返还'").toLongLong(),
             r.refunds);
    QCOMPARE(sql(db, "SELECT count(*) FROM jifenlist WHERE 操作类型='积分兑换'").toLongLong(),
             r.redemptions);
    QCOMPARE(sql(db, "SELECT count(*) FROM jifenlist WHERE 操作类型='赠送积分'").toLongLong(),
             r.gifts);
    // Every entry has exactly one of the four types, and the big customer's entries come on top of
    // the regular ones. For example, the row "big customer" needs 1000 + 2000 = 3000 entries in
    // total.
    QCOMPARE(r.purchases + r.refunds + r.redemptions + r.gifts, qint64(entries) + big);
    // The extra entries land on customer ID 1, which must hold at least `big` rows in xiaofeilist.
    if (big > 0)
        QVERIFY(sql(db, "SELECT count(*) FROM xiaofeilist WHERE ID=1").toInt() >= big);
    // Any nonzero entry count must produce at least one refund, one redemption and one gift.
    if (entries > 0)
        QVERIFY(r.redemptions > 0 && r.gifts > 0 && r.refunds > 0);

    // Every customer's figures are the sums of his ledgers (0 without entries).
    QCOMPARE(
        sql(db,
            "SELECT count(*) FROM kehuxinxilist k WHERE "
            "积分数 <> (SELECT coalesce(sum(所得积分),0) FROM xiaofeilist x WHERE x.ID=k.ID)"
            " + (SELECT coalesce(sum(积分数),0) FROM jifenlist j WHERE j.ID=k.ID)"
            " OR 总消费 <> (SELECT coalesce(sum(消费金额),0) FROM xiaofeilist x WHERE x.ID=k.ID)"
            " OR 总成本 <> (SELECT coalesce(sum(成本),0) FROM xiaofeilist x WHERE x.ID=k.ID)"
            " OR 总盈利 <> 总消费 - 总成本"),
        QStringLiteral("0"));
    // Entries of the right shapes: purchases positive with points = amount, refunds
    // negative with cost 0 and no points, redemptions negative, gifts positive.
    QCOMPARE(sql(db, "SELECT count(*) FROM xiaofeilist WHERE NOT ("
                     "(操作类型='消费购买' AND 消费金额>0 AND 成本 BETWEEN 0 AND 消费金额 AND "
                     "所得积分=消费金额)"
                     " OR (操作类型='退现返还' AND 消费金额<0 AND 成本=0 AND 所得积分=0))"),
             QStringLiteral("0"));
    // Ledger rows for points must carry a sign that matches their type: redemptions below zero and
    // gifts above.
    QCOMPARE(sql(db, "SELECT count(*) FROM jifenlist WHERE NOT ("
                     "(操作类型='积分兑换' AND 积分数<0) OR (操作类型='赠送积分' AND 积分数>0))"),
             QStringLiteral("0"));
    // UNION ALL keeps every ledger row, so the count is the number of rows in both tables whose ID
    // has no customer.
    QCOMPARE(sql(db, "SELECT count(*) FROM (SELECT ID FROM xiaofeilist UNION ALL "
                     "SELECT ID FROM jifenlist) WHERE ID NOT IN (SELECT ID FROM kehuxinxilist)"),
             QStringLiteral("0"));

    // Customers: unique names and 11-digit mobile numbers, a sex, IDs 1..N.
    QCOMPARE(sql(db, "SELECT count(DISTINCT 电话) || ' ' || count(DISTINCT 名字) || ' ' || "
                     "min(ID) || ' ' || max(ID) FROM kehuxinxilist"),
             QStringLiteral("%1 %1 1 %1").arg(customers));
    // Phone numbers must have 11 characters: a 1, then a digit from 3 to 9, then nine more digits.
    // length() counts characters, so every name needs at least two.
    QCOMPARE(sql(db,
                 "SELECT count(*) FROM kehuxinxilist WHERE 电话 NOT GLOB "
                 "'1[3-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]' OR 性别 NOT IN ('男','女')"
                 " OR length(名字) < 2"),
             QStringLiteral("0"));

    // On empty ledgers, max(序号) is NULL and the serial check below would print an empty line
    // instead of 1, so the time checks stop here.
    if (entries + big == 0)
        return;
    // Dates and times in their forms, inside the period, serials 1..n rising with time.
    for (const char *table : {"xiaofeilist", "jifenlist"}) {
        const QString t = QLatin1String(table);
        // The patterns fix the width of each date and time, so plain string comparison follows
        // time order. date() returning NULL rejects text that SQLite cannot read as a date.
        QCOMPARE(
            sql(db, QStringLiteral(
                        "SELECT count(*) FROM %1 WHERE 日期 NOT GLOB "
                        "'[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]' OR 时间 NOT GLOB "
                        "'[0-2][0-9]:[0-5][0-9]:[0-5][0-9]' OR date(日期) IS NULL "
                        "OR 日期 || ' ' || 时间 > '2025-06-30 18:30:00' OR 日期 < '2022-06-30'")
                        .arg(t)),
            QStringLiteral("0"));
        // SQLite prints a true comparison as 1. For example, 400 rows pass only with min 1 and max
        // 400.
        QCOMPARE(
            sql(db, QStringLiteral("SELECT count(*) = max(序号) AND min(序号) = 1 FROM %1").arg(t)),
            QStringLiteral("1"));
        // lag() gives each row the date and time of the row before it in serial order. A row
        // earlier in time than its predecessor breaks the rule that serials rise with time.
        // Joining the two columns without a space still sorts correctly because both have fixed
        // widths.
        QCOMPARE(sql(db, QStringLiteral("SELECT count(*) FROM (SELECT 日期||时间 AS t, "
                                        "lag(日期||时间) OVER (ORDER BY 序号) AS p FROM %1) "
                                        "WHERE p > t")
                             .arg(t)),
                 QStringLiteral("0"));
    }
    // No redemption ever took more points than the customer had at that moment. At equal
    // times the gains are counted first, which is the order most generous to the check.
    QCOMPARE(sql(db, "SELECT count(*) FROM (SELECT sum(d) OVER (PARTITION BY ID ORDER BY "
                     "ts, neg, src, sn ROWS UNBOUNDED PRECEDING) AS bal FROM ("
                     "SELECT ID, 日期||时间 AS ts, 0 AS neg, 0 AS src, 序号 AS sn, 所得积分 AS d "
                     "FROM xiaofeilist UNION ALL "
                     "SELECT ID, 日期||时间, 积分数 < 0, 1, 序号, 积分数 FROM jifenlist)) "
                     "WHERE bal < 0"),
             QStringLiteral("0"));
}

// Two runs with seed 42 must give identical dumps, and seed 43 must give a different one. No
// report is requested here.
void TestDemo::sameSeedSameShop() {
    QTemporaryDir a, b, c;
    QString error;
    QVERIFY2(DemoShop::generate(options(a.path(), 100, 3000, 42), nullptr, &error),
             qPrintable(error));
    QVERIFY2(DemoShop::generate(options(b.path(), 100, 3000, 42), nullptr, &error),
             qPrintable(error));
    QVERIFY2(DemoShop::generate(options(c.path(), 100, 3000, 43), nullptr, &error),
             qPrintable(error));
    const QByteArray ha = dumpHash(a.filePath(QStringLiteral("kehu.db")));
    QCOMPARE(dumpHash(b.filePath(QStringLiteral("kehu.db"))), ha);
    QVERIFY(dumpHash(c.filePath(QStringLiteral("kehu.db"))) != ha);
}

// Each row gives extra arguments, the expected exit code, and a text that must appear in stdout or
// stderr. The rows expect 2 for a rejected argument and 1 for a run refused for lack of customers.
void TestDemo::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // a part of what the tool prints
    const QStringList base = {QStringLiteral("--until"), QStringLiteral("2025-06-30 18:30:00")};
    // The big customer of 50 here matches the at-least-50 check that commandLine makes on customer
    // 1.
    QTest::newRow("good") << (base + QStringList{"--customers", "30", "--entries", "400", "--seed",
                                                 "5", "--big-customer", "50"})
                          << 0 << QStringLiteral("客户: 30");
    QTest::newRow("negative customers")
        << (base + QStringList{"--customers", "-1"}) << 2 << QStringLiteral("--customers");
    QTest::newRow("not a number") << (base + QStringList{"--entries", "12x"}) << 2
                                  << QStringLiteral("--entries");
    QTest::newRow("entries without customers")
        << (base + QStringList{"--customers", "0", "--entries", "10"}) << 1
        << QStringLiteral("没有客户");
    // This row leaves out base because the bad --until is the argument under test.
    QTest::newRow("bad end time") << QStringList{"--until", "2025-13-01"} << 2
                                  << QStringLiteral("--until");
}

void TestDemo::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    // The data directory is a subdirectory that does not exist yet, so only a successful run
    // should leave kehu.db in it.
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("shop"));
    const Run r = runTool(QStringList{QStringLiteral("--data-dir"), data} + args);
    QCOMPARE(r.code, code);
    QVERIFY2((r.out + r.err).contains(message), qPrintable(r.out + r.err));
    // A refused run leaves no database behind.
    QCOMPARE(QFile::exists(data + QStringLiteral("/kehu.db")), code == 0);
    if (code == 0)
        QCOMPARE(
            sql(data + QStringLiteral("/kehu.db"), "SELECT count(*) FROM xiaofeilist WHERE ID=1")
                    .toInt() >= 50,
            true);
}

// The first run creates a database. A second run without --force must exit 1, name --force on
// stderr and leave the dump unchanged. A run with --force must replace it. --until given as a date
// alone is accepted.
void TestDemo::refusesExistingDatabase() {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("kehu.db"));
    const QStringList args = {QStringLiteral("--data-dir"),  dir.path(),
                              QStringLiteral("--customers"), QStringLiteral("10"),
                              QStringLiteral("--entries"),   QStringLiteral("100"),
                              QStringLiteral("--until"),     QStringLiteral("2025-06-30")};
    QCOMPARE(runTool(args).code, 0);
    const QByteArray before = dumpHash(db);

    // --seed 9 is added so that an overwrite would show up as a changed dump hash.
    const Run again = runTool(args + QStringList{QStringLiteral("--seed"), QStringLiteral("9")});
    QCOMPARE(again.code, 1);
    QVERIFY(again.err.contains(QStringLiteral("--force")));
    QCOMPARE(dumpHash(db), before);

    const Run forced = runTool(args + QStringList{QStringLiteral("--seed"), QStringLiteral("9"),
                                                  QStringLiteral("--force")});
    QCOMPARE(forced.code, 0);
    QVERIFY(dumpHash(db) != before);
    // The forced run built a complete shop from the same arguments, with 10 customers again.
    QCOMPARE(sql(db, "SELECT count(*) FROM kehuxinxilist"), QStringLiteral("10"));
}

// QTEST_GUILESS_MAIN supplies a main() without a GUI, and the moc include provides the meta-object
// code for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestDemo)
#include "test_demo.moc"
