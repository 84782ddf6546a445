// The data store: schema, allocation, transactions, missing files, settings.
#include "TestUtil.h"

#include "customers/CustomerOps.h"
#include "ledgers/LedgerOps.h"
#include "store/DataDir.h"
#include "store/Database.h"
#include "store/Journal.h"
#include "store/SafeFile.h"
#include "store/Schema.h"
#include "store/Settings.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <sys/stat.h>

namespace {

// Saves a new customer through CustomerOps in add mode on the shared test shop, with a fixed sex
// and empty remaining fields. It returns the id SaveCustomer left in f, or -1 after logging the
// failure message, so callers can compare the result directly against an expected id.
qint32 addCustomer(const QString &name, const QString &phone) {
    CustomerOps::CustomerFields f;
    f.name = name;
    f.sex = QStringLiteral("男");
    f.phone = phone;
    const DbResult r = CustomerOps::SaveCustomer(testShop(), CustomerOps::AddMode, f);
    if (!r.ok())
        qWarning() << r.message();
    return r.ok() ? f.id : -1;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named X_data supplies the rows that X reads
// with QFETCH.
class TestStore : public QObject {
    Q_OBJECT
private slots:
    void schemaColumns_data();
    void schemaColumns();
    void fileIsMarkedAsOurs();
    void newCustomerHasZeroFigures();
    void idAllocationReusesDeletedHighest();
    void serialAllocation();
    void quotesStoredIntact();
    void failedOperationLeavesNothing();
    void missingDatabaseIsReportedNotCreated();
    void upgradeFromFirstVersion();
    void verifyRefusesForeignFiles_data();
    void verifyRefusesForeignFiles();
    void numberConversion_data();
    void numberConversion();
    void passwordNeverStoredInClear();
    void safeReplaceKeepsModeAndLink();
    void safeReplaceFailureLeavesOldFile();
    void everyChangeStartsACopy_data();
    void everyChangeStartsACopy();

    void journalOfAnotherFileIsSetAside_data();
    void journalOfAnotherFileIsSetAside();
    void lockedWritesWaitAndRetry();
};

void TestStore::schemaColumns_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("columns"); // name:type:default for each column, in order
    // Integer key columns have no default. ifnull turns their NULL dflt_value into an empty text,
    // which is why they end in a bare colon.
    QTest::newRow("kehuxinxilist")
        << "kehuxinxilist"
        << "ID:INTEGER:|名字:TEXT:''|性别:TEXT:''|电话:TEXT:''|地址:TEXT:''|备注:TEXT:''|"
           "积分数:INTEGER:0|总消费:INTEGER:0|总成本:INTEGER:0|总盈利:INTEGER:0";
    QTest::newRow("xiaofeilist")
        << "xiaofeilist"
        << "日期:TEXT:''|时间:TEXT:''|ID:INTEGER:|操作类型:TEXT:''|消费金额:INTEGER:0|"
           "成本:INTEGER:0|备注:TEXT:''|序号:INTEGER:|所得积分:INTEGER:0|操作员:TEXT:''";
    QTest::newRow("jifenlist") << "jifenlist"
                               << "日期:TEXT:''|时间:TEXT:''|ID:INTEGER:|操作类型:TEXT:''|"
                                  "积分数:INTEGER:0|备注:TEXT:''|序号:INTEGER:|操作员:TEXT:''";
}

void TestStore::schemaColumns() {
    QFETCH(QString, table);
    QFETCH(QString, columns);
    TestDataDir data;
    const QString out =
        sqlite3(testShop().paths().dbPath, QStringLiteral("SELECT name||':'||type||':'||"
                                                          "ifnull(dflt_value,'') FROM "
                                                          "pragma_table_info('%1')")
                                               .arg(table));
    QCOMPARE(out.split(u'\n').join(u'|'), columns);
}

void TestStore::fileIsMarkedAsOurs() {
    TestDataDir data;
    // Right after TestDataDir sets up the data directory, the file already carries the application
    // id and the current schema version, and it passes verify.
    QCOMPARE(sqlite3(testShop().paths().dbPath, "PRAGMA application_id").toInt(),
             Schema::kApplicationId);
    QCOMPARE(sqlite3(testShop().paths().dbPath, "PRAGMA user_version").toInt(),
             Schema::kCurrentVersion);
    // The "delete" mode means SQLite keeps a rollback journal file beside the database while
    // writing, which journalOfAnotherFileIsSetAside depends on.
    QCOMPARE(sqlite3(testShop().paths().dbPath, "PRAGMA journal_mode"), QStringLiteral("delete"));
    QVERIFY(Schema::verify(testShop().paths().dbPath));
    // A second start finds the database and leaves it alone.
    QVERIFY(sqlite3(testShop().paths().dbPath, "INSERT INTO kehuxinxilist(ID,名字) VALUES(5,'x')")
                .isEmpty());
    // A count of 1 afterwards shows prepare kept the existing file, including the row added behind
    // its back, instead of rebuilding it.
    QVERIFY(DataDir::prepare(data.dir.path()));
    QCOMPARE(sqlite3(testShop().paths().dbPath, "SELECT count(*) FROM kehuxinxilist"),
             QStringLiteral("1"));
}

void TestStore::newCustomerHasZeroFigures() {
    TestDataDir data;
    // The first customer in an empty table gets id 1, and all four running totals start at the
    // column default 0.
    QCOMPARE(addCustomer("张三", "13800000001"), 1);
    QCOMPARE(
        sqlite3(testShop().paths().dbPath, "SELECT 积分数,总消费,总成本,总盈利 FROM kehuxinxilist"),
        QStringLiteral("0|0|0|0"));
}

// Ids come from the highest existing id plus one. With 1, 2 and 3, deleting 3 leaves a maximum of
// 2, so the next id is 3 again. Deleting 1 then leaves {2,3}, so the next is 4.
void TestStore::idAllocationReusesDeletedHighest() {
    TestDataDir data;
    QCOMPARE(addCustomer("甲", "1"), 1);
    QCOMPARE(addCustomer("乙", "2"), 2);
    QCOMPARE(addCustomer("丙", "3"), 3);
    QVERIFY(CustomerOps::DeleteCustomer(testShop(), 3).ok());
    QCOMPARE(addCustomer("丁", "4"), 3);
    QVERIFY(CustomerOps::DeleteCustomer(testShop(), 1).ok());
    QCOMPARE(addCustomer("戊", "5"), 4); // a gap below the maximum is not filled
}

void TestStore::serialAllocation() {
    TestDataDir data;
    QList<qint32> got;
    // nextKey is taken per table and column, so the two empty ledgers each start at 1.
    for (const char *table : {"xiaofeilist", "jifenlist"}) {
        DbResult r = testShop().write(
            [&](Db &db) { got << db.nextKey(QString::fromLatin1(table), QStringLiteral("序号")); });
        QVERIFY(r.ok());
    }
    QCOMPARE(got, (QList<qint32>{1, 1}));
    // Customer 1 is inserted first so the ledger row has an owner. verify rejects a ledger row
    // whose customer is missing.
    QVERIFY(sqlite3(testShop().paths().dbPath, "INSERT INTO kehuxinxilist(ID,名字) VALUES(1,'a');"
                                               "INSERT INTO xiaofeilist(ID,序号) VALUES(1,41)")
                .isEmpty());
    DbResult r = testShop().write([&](Db &db) {
        // With 41 stored, xiaofeilist moves on to 42, while jifenlist still gives 1 because each
        // table counts on its own.
        QCOMPARE(db.nextKey("xiaofeilist", "序号"), 42);
        QCOMPARE(db.nextKey("jifenlist", "序号"), 1);
    });
    QVERIFY(r.ok());
    // The last possible serial is refused rather than wrapped round.
    QVERIFY(
        sqlite3(testShop().paths().dbPath, "INSERT INTO jifenlist(ID,序号) VALUES(1,2147483647)")
            .isEmpty());
    // With 2147483647 already used, the next serial would not fit in a qint32, so the whole write
    // reports Refused rather than DbError.
    r = testShop().write([&](Db &db) { db.nextKey("jifenlist", "序号"); });
    QCOMPARE(r.status, DbResult::Refused);
}

void TestStore::quotesStoredIntact() {
    TestDataDir data;
    // The name holds single and double quotes and text that looks like SQL. If this value were
    // spliced into a statement, it would break the statement or run the DROP. Reading it back
    // unchanged shows it is stored as plain data.
    const QString name = QStringLiteral("O'Brien \"老王\"'); DROP TABLE kehuxinxilist;--");
    QCOMPARE(addCustomer(name, "139"), 1);
    QCOMPARE(sqlite3(testShop().paths().dbPath, "SELECT 名字 FROM kehuxinxilist WHERE ID=1"), name);
}

void TestStore::failedOperationLeavesNothing() {
    TestDataDir data;
    QCOMPARE(addCustomer("甲", "1"), 1);
    // One entry in each ledger gives the customer deletion rows to remove from both ledgers before
    // it reaches the customer table.
    QVERIFY(sqlite3(testShop().paths().dbPath,
                    "INSERT INTO xiaofeilist(ID,序号,消费金额) VALUES(1,1,100);"
                    "INSERT INTO jifenlist(ID,序号,积分数) VALUES(1,1,5)")
                .isEmpty());
    // The result is three lines, one count per table, taken before the failing deletion so it can
    // be compared afterwards.
    const QString before =
        sqlite3(testShop().paths().dbPath, "SELECT count(*) FROM kehuxinxilist UNION ALL "
                                           "SELECT count(*) FROM xiaofeilist UNION ALL "
                                           "SELECT count(*) FROM jifenlist");
    // The deletion fails at its last statement, after the ledgers were emptied.
    Store::setFaultHook([](const QString &sql) -> std::optional<QString> {
        // The hook sees the text of each statement. Returning a message makes that statement fail
        // with it, while nullopt lets the statement run.
        if (sql.startsWith("DELETE FROM kehuxinxilist"))
            return QStringLiteral("disk I/O error");
        return std::nullopt;
    });
    const DbResult r = CustomerOps::DeleteCustomer(testShop(), 1);
    // The hook is process-wide, so it is cleared straight after the call. A failing QCOMPARE
    // returns early and would otherwise leave it set for later tests.
    Store::setFaultHook({});
    QCOMPARE(r.status, DbResult::DbError);
    // The store prefixes the hook's text with "Database error: ", so the message shows the cause
    // as reported.
    QCOMPARE(r.message(), QStringLiteral("Database error: disk I/O error"));
    // Unchanged counts in every table show that the ledger deletions made before the failure were
    // rolled back together with it.
    QCOMPARE(sqlite3(testShop().paths().dbPath, "SELECT count(*) FROM kehuxinxilist UNION ALL "
                                                "SELECT count(*) FROM xiaofeilist UNION ALL "
                                                "SELECT count(*) FROM jifenlist"),
             before);
}

void TestStore::missingDatabaseIsReportedNotCreated() {
    TestDataDir data;
    // Deleting the database file simulates a data directory whose database has gone.
    QVERIFY(QFile::remove(testShop().paths().dbPath));
    CustomerOps::CustomerFields f{0, "甲", "男", "1", "", ""};
    const DbResult r = CustomerOps::SaveCustomer(testShop(), CustomerOps::AddMode, f);
    // The add fails as a connection failure with the user-facing message, rather than as a
    // database error.
    QCOMPARE(r.status, DbResult::ConnectFailed);
    QCOMPARE(r.message(), QStringLiteral("数据库连接失败!"));
    // After the failed add, and again after a read, no file exists at the path, so opening a
    // connection never creates an empty database.
    QVERIFY(!QFile::exists(testShop().paths().dbPath));
    QVERIFY(!testShop().read([](Db &) {}).ok());
    QVERIFY(!QFile::exists(testShop().paths().dbPath));
}

void TestStore::upgradeFromFirstVersion() {
    TestDataDir data;
    // Turn the new file back into a first-version database with two entries.
    QVERIFY(sqlite3(testShop().paths().dbPath,
                    "INSERT INTO kehuxinxilist(ID,名字) VALUES(1,'a');"
                    "INSERT INTO xiaofeilist(ID,序号,操作类型,消费金额) VALUES(1,1,'消费购买',100);"
                    "INSERT INTO xiaofeilist(ID,序号,操作类型,消费金额) VALUES(1,2,'退现返还',30);"
                    "ALTER TABLE xiaofeilist DROP COLUMN 所得积分;"
                    "ALTER TABLE xiaofeilist DROP COLUMN 操作员; ALTER TABLE jifenlist DROP COLUMN "
                    "操作员; DROP TABLE caozuoyuan; DROP TABLE caozuorizhi; PRAGMA user_version=1;")
                .isEmpty());
    // verify accepts an older version, so upgrade can be run on it afterwards.
    QVERIFY(Schema::verify(testShop().paths().dbPath));
    QString error;
    QVERIFY2(Schema::upgrade(testShop().paths().dbPath, &error), qPrintable(error));
    QCOMPARE(sqlite3(testShop().paths().dbPath, "PRAGMA user_version").toInt(),
             Schema::kCurrentVersion);
    // The upgrade fills the new 所得积分 column from each entry. The purchase of 100 gets 100, and the
    // refund of 30 gets 0.
    QCOMPARE(sqlite3(testShop().paths().dbPath,
                     "SELECT group_concat(所得积分) FROM xiaofeilist ORDER BY 序号"),
             QStringLiteral("100,0"));
}

void TestStore::verifyRefusesForeignFiles_data() {
    // Each row either writes raw bytes to a new file, or runs SQL that makes a sound shop database
    // invalid in one particular way.
    QTest::addColumn<QByteArray>("setupSql"); // run on a fresh file; empty: write text instead
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty file") << QByteArray() << QByteArray("");
    QTest::newRow("text file") << QByteArray() << QByteArray(4096, 'x');
    QTest::newRow("foreign database") << QByteArray("CREATE TABLE t(a);") << QByteArray();
    // A version of 99 is newer than the schema this code knows, so the file is refused rather than
    // read.
    QTest::newRow("newer version") << QByteArray("PRAGMA user_version=99;") << QByteArray();
    QTest::newRow("missing table") << QByteArray("DROP TABLE jifenlist;") << QByteArray();
    QTest::newRow("trigger") << QByteArray("CREATE TRIGGER t AFTER INSERT ON xiaofeilist BEGIN "
                                           "DELETE FROM kehuxinxilist; END;")
                             << QByteArray();
    QTest::newRow("view") << QByteArray("CREATE VIEW v AS SELECT 1;") << QByteArray();
    QTest::newRow("column missing at version 2")
        << QByteArray("ALTER TABLE xiaofeilist DROP COLUMN 所得积分;") << QByteArray();
    QTest::newRow("extra column") << QByteArray("ALTER TABLE jifenlist ADD COLUMN x;")
                                  << QByteArray();
    QTest::newRow("entry of a missing customer")
        << QByteArray("INSERT INTO jifenlist(ID,序号) VALUES(99,1);") << QByteArray();
}

void TestStore::verifyRefusesForeignFiles() {
    QFETCH(QByteArray, setupSql);
    QFETCH(QByteArray, text);
    TestDataDir data;
    const QString file = data.path("other.db");
    // The branches pick the kind of file. An empty setup means raw bytes are written. A CREATE
    // TABLE t( setup runs on a brand-new file, giving a database of another program. Any other
    // setup runs on a byte copy of the shop's valid database, so only that one change makes it
    // wrong.
    if (setupSql.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    } else if (setupSql.startsWith("CREATE TABLE t(")) { // a database of another program
        QVERIFY(sqlite3(file, QString::fromUtf8(setupSql)).isEmpty());
    } else {
        QVERIFY(QFile::copy(testShop().paths().dbPath, file));
        QVERIFY(sqlite3(file, QString::fromUtf8(setupSql)).isEmpty());
    }
    QString error;
    // Every case must be refused, and it must also come with a non-empty reason.
    QVERIFY(!Schema::verify(file, &error));
    QVERIFY(!error.isEmpty());
}

void TestStore::numberConversion_data() {
    QTest::addColumn<QString>("text");
    // The saturating reader takes leading blanks, a sign and digits, stops at the first other
    // character and clamps to the qint32 range. The strict parser accepts only a whole valid
    // number and gives no value otherwise.
    QTest::addColumn<int>("saturating");
    QTest::addColumn<bool>("strictOk");
    QTest::addColumn<int>("strict");
    QTest::newRow("plain") << "123" << 123 << true << 123;
    QTest::newRow("blanks and sign") << "  -45" << -45 << true << -45;
    // Here "12ab" reads as 12 in the saturating form, but it has no strict value because letters
    // follow the digits.
    QTest::newRow("digits then letters") << "12ab" << 12 << false << 0;
    QTest::newRow("letters only") << "abc" << 0 << false << 0;
    QTest::newRow("empty") << "" << 0 << false << 0;
    QTest::newRow("too large") << "99999999999" << 2147483647 << false << 0;
    // The minimum is written as -2147483647 - 1 because 2147483648 does not fit in an int, so
    // -2147483648 would not be an int literal.
    QTest::newRow("too small") << "-99999999999" << -2147483647 - 1 << false << 0;
    QTest::newRow("largest") << "2147483647" << 2147483647 << true << 2147483647;
}

void TestStore::numberConversion() {
    QFETCH(QString, text);
    QFETCH(int, saturating);
    QFETCH(bool, strictOk);
    QFETCH(int, strict);
    QCOMPARE(Store::toInt32Saturating(text), saturating);
    const auto parsed = Store::parseInt32(text);
    QCOMPARE(parsed.has_value(), strictOk);
    // The value is only dereferenced when the optional holds one.
    if (strictOk)
        QCOMPARE(*parsed, strict);
}

void TestStore::passwordNeverStoredInClear() {
    TestDataDir data;
    Settings s(testShop().paths().iniPath);
    // The default password is accepted only as exactly "7". A trailing space is enough to refuse
    // it.
    QVERIFY(s.checkPassword("7"));
    QVERIFY(!s.checkPassword("7 "));
    QVERIFY(s.setPassword("秘密Zq9x"));
    // After setPassword the old password stops working, and the comparison is case-sensitive.
    QVERIFY(!s.checkPassword("7"));
    QVERIFY(s.checkPassword("秘密Zq9x"));
    QVERIFY(!s.checkPassword("秘密zq9x"));
    QFile ini(testShop().paths().iniPath);
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray content = ini.readAll();
    // Only the ASCII tail is searched for. The Chinese part could be written to the ini in an
    // escaped form, but the plain ASCII part would show up in any encoding.
    QVERIFY(!content.contains("Zq9x"));
    QVERIFY(content.contains("pbkdf2-sha256"));
    // A damaged settings file does not let the default password in.
    ini.close();
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write("[login\npasswordHash=\"unterminated\n\x01\x02[[[");
    ini.close();
    // The same Settings object refuses the default password after the file is damaged, so
    // checkPassword goes by the file as it now is, and a broken file does not fall back to the
    // default.
    QVERIFY(!s.checkPassword("7"));
    // Known PBKDF2-HMAC-SHA256 vector (password "password", salt "salt", 2 rounds).
    QCOMPARE(Settings::pbkdf2("password", "salt", 2, 32).toHex(),
             QByteArray("ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"));
}

namespace {
QByteArray readAll(const QString &path) {
    QFile f(path);
    // A placeholder text is returned when the file can't be opened, so a comparison fails with a
    // visible value instead of matching an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}
QStringList namesIn(const QString &dir) {
    // Hidden and system entries are included and the list is sorted by name, so any leftover
    // temporary file shows up in the comparison.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}
} // namespace

void TestStore::safeReplaceKeepsModeAndLink() {
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("new.txt"));
    // With umask 027, a new file with mode 0666 ends up as 0640, meaning read and write for the
    // owner and read for the group.
    const mode_t oldMask = ::umask(027);
    QString error;
    const bool ok = SafeFile::writeFile(fresh, "one", &error);
    ::umask(oldMask);
    // The umask is restored before QVERIFY, which may return from the test early.
    QVERIFY2(ok, qPrintable(error));
    // A new file gets the umask's mode, not the 0600 of a private temporary file.
    QCOMPARE(QFileInfo(fresh).permissions() & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);

    const QString kept = dir.filePath(QStringLiteral("kept.txt"));
    QVERIFY(SafeFile::writeFile(kept, "old", &error));
    // A file set to 0604 must keep that mode after its contents are replaced, rather than take the
    // mode of a new file.
    QVERIFY(::chmod(QFile::encodeName(kept).constData(), 0604) == 0);
    QVERIFY(SafeFile::writeFile(kept, "replaced", &error));
    QCOMPARE(readAll(kept), QByteArray("replaced"));
    QCOMPARE(QFileInfo(kept).permissions() & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    // A link stays a link; the file it points to gets the new contents.
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    QVERIFY(QFile::link(kept, link));
    QVERIFY(SafeFile::writeFile(link, "through the link", &error));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readAll(kept), QByteArray("through the link"));
    // Exactly three names remain, so replacing a file through the link left no temporary file in
    // the folder.
    QCOMPARE(namesIn(dir.path()),
             (QStringList{QStringLiteral("kept.txt"), QStringLiteral("link.txt"),
                          QStringLiteral("new.txt")}));
}

void TestStore::safeReplaceFailureLeavesOldFile() {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("t.bin"));
    QString error;
    QVERIFY(SafeFile::writeFile(target, "precious", &error));
    {
        // The limit holds only inside this block, so the later writes run without it. A
        // 100000-byte write cannot fit under the 4096-byte limit.
        FileSizeLimit full(4096); // a full disk
        QVERIFY(!SafeFile::writeFile(target, QByteArray(100000, 'x'), &error));
    }
    QVERIFY(!error.isEmpty());
    // After the failed write, the old contents are intact and no partial or temporary file
    // remains.
    QCOMPARE(readAll(target), QByteArray("precious"));
    QCOMPARE(namesIn(dir.path()), QStringList{QStringLiteral("t.bin")});
    // A folder that takes no files: refused with a reason, nothing made.
    QVERIFY(!SafeFile::writeFile(dir.filePath(QStringLiteral("no/such/dir/x")), "x", &error));
    QVERIFY(error.contains(QStringLiteral("无法在目标位置创建文件")));
}

namespace {
// Counts the changes the shop reports.
struct CountingObserver : ShopObserver {
    // The number of dataDidChange calls is counted while the observer is registered.
    int changes = 0;
    void dataChanged() override { ++changes; }
};

enum class Op {
    // Each value picks one operation in everyChangeStartsACopy. Some change data, some only load,
    // and the rest are refused or fail.
    AddCustomer,
    ModifyCustomer,
    DeleteCustomer,
    Purchase,
    Refund,
    DeleteConsume,
    Redeem,
    Gift,
    DeletePoints,
    LoadWithDrift,
    LoadUnchanged,
    LoadPoints,
    DuplicateName,
    NotEnoughPoints,
    EntryGone,
    CustomerGone,
    FailedWrite
};
} // namespace
// The declaration lets QTest::addColumn<Op> and QFETCH store this enum in a test row.
Q_DECLARE_METATYPE(Op)

void TestStore::everyChangeStartsACopy_data() {
    QTest::addColumn<Op>("op");
    QTest::addColumn<bool>("changes");
    QTest::newRow("add customer") << Op::AddCustomer << true;
    QTest::newRow("modify customer") << Op::ModifyCustomer << true;
    QTest::newRow("delete customer") << Op::DeleteCustomer << true;
    QTest::newRow("purchase") << Op::Purchase << true;
    QTest::newRow("refund") << Op::Refund << true;
    QTest::newRow("delete purchase") << Op::DeleteConsume << true;
    QTest::newRow("redeem") << Op::Redeem << true;
    QTest::newRow("gift") << Op::Gift << true;
    QTest::newRow("delete points entry") << Op::DeletePoints << true;
    QTest::newRow("ledger load mends totals") << Op::LoadWithDrift << true;
    QTest::newRow("ledger load, totals right") << Op::LoadUnchanged << false;
    QTest::newRow("points ledger load") << Op::LoadPoints << false;
    QTest::newRow("refused: name taken") << Op::DuplicateName << false;
    QTest::newRow("refused: too few points") << Op::NotEnoughPoints << false;
    QTest::newRow("refused: entry gone") << Op::EntryGone << false;
    QTest::newRow("refused: customer gone") << Op::CustomerGone << false;
    QTest::newRow("failed write") << Op::FailedWrite << false;
}

// Every operation that changes data reaches the shop's observers (and so starts an
// automatic copy); one that is refused, fails or changes nothing does not.
void TestStore::everyChangeStartsACopy() {
    // Setup adds two customers, one purchase of 100 with cost 60, and one gift of 5 points,
    // keeping their serials. The backup and the observer are only attached afterwards, so setup
    // produces neither a count nor a copy.
    QFETCH(Op, op);
    QFETCH(bool, changes);
    TestDataDir data;
    Shop &shop = testShop();
    const qint32 id = addCustomer(QStringLiteral("甲"), QStringLiteral("1"));
    addCustomer(QStringLiteral("乙"), QStringLiteral("2"));
    qint32 purchase = 0, gift = 0;
    QVERIFY(LedgerOps::addConsumeEntry(shop, id, true, 100, 60, QString(), 1, &purchase).ok());
    QVERIFY(LedgerOps::addPointsEntry(shop, id, false, 5, QString(), &gift).ok());

    // The real copier, after each change, into a target of its own.
    const QString target = data.path(QStringLiteral("auto.dbk"));
    // The target file cannot exist yet, so its existence later shows that a copy was made.
    shop.setBackup({BackupPolicy::AfterEachChange, target});
    CountingObserver counter;
    shop.addObserver(&counter);

    DbResult r;
    // These fields serve the add, modify and duplicate-name cases. The duplicate case reuses the
    // name 乙 of the second customer.
    CustomerOps::CustomerFields f;
    f.name = QStringLiteral("丙");
    f.phone = QStringLiteral("3");
    switch (op) {
    case Op::AddCustomer:
        r = CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, f);
        break;
    case Op::ModifyCustomer:
        f.id = id;
        r = CustomerOps::SaveCustomer(shop, CustomerOps::ModifyMode, f);
        break;
    case Op::DeleteCustomer:
        r = CustomerOps::DeleteCustomer(shop, id);
        break;
    case Op::Purchase:
        r = LedgerOps::addConsumeEntry(shop, id, true, 10, 1, QString(), 1);
        break;
    case Op::Refund:
        // A refund uses the false flag and a negative amount.
        r = LedgerOps::addConsumeEntry(shop, id, false, -10, 0, QString(), 1);
        break;
    case Op::DeleteConsume:
        r = LedgerOps::deleteConsumeEntry(shop, id, purchase);
        break;
    case Op::Redeem:
        r = LedgerOps::addPointsEntry(shop, id, true, -5, QString());
        break;
    case Op::Gift:
        r = LedgerOps::addPointsEntry(shop, id, false, 5, QString());
        break;
    case Op::DeletePoints:
        r = LedgerOps::deletePointsEntry(shop, id, gift);
        break;
    case Op::LoadWithDrift:
    case Op::LoadUnchanged: {
        // Setting every customer's 总消费 to 1 behind the store's back leaves the totals out of step
        // with the entries. Loading the ledger then mends them, which counts as a change. Without
        // this step the load writes nothing.
        if (op == Op::LoadWithDrift)
            QVERIFY(sqlite3(shop.paths().dbPath, "UPDATE kehuxinxilist SET 总消费=1").isEmpty());
        LedgerOps::ConsumeLedger ledger;
        r = LedgerOps::loadConsumeLedger(shop, id, ledger);
        break;
    }
    case Op::LoadPoints: {
        LedgerOps::PointsLedger ledger;
        r = LedgerOps::loadPointsLedger(shop, id, ledger);
        break;
    }
    case Op::DuplicateName:
        f.name = QStringLiteral("乙");
        r = CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, f);
        break;
    case Op::NotEnoughPoints:
        // Redeeming 1000 points is more than the 5 points the gift gave.
        r = LedgerOps::addPointsEntry(shop, id, true, -1000, QString());
        break;
    case Op::EntryGone:
        // Serial 999 and customer 999 do not exist, so these calls are refused.
        r = LedgerOps::deletePointsEntry(shop, id, 999);
        break;
    case Op::CustomerGone:
        r = LedgerOps::addConsumeEntry(shop, 999, true, 10, 1, QString(), 1);
        break;
    case Op::FailedWrite:
        // Every INSERT fails here, so the purchase cannot be stored. The hook is cleared before
        // leaving the case.
        Store::setFaultHook([](const QString &sql) -> std::optional<QString> {
            if (sql.startsWith(QLatin1String("INSERT")))
                return QStringLiteral("disk I/O error");
            return std::nullopt;
        });
        r = LedgerOps::addConsumeEntry(shop, id, true, 10, 1, QString(), 1);
        Store::setFaultHook({});
        break;
    }
    shop.removeObserver(&counter);
    // The copy may still be in progress, so waiting for it prevents the file checks below from
    // racing with it.
    testBackup().waitForPending();
    // The two loads that change nothing still succeed, while refusals and the failed write report
    // not ok.
    QCOMPARE(r.ok(), changes || op == Op::LoadUnchanged || op == Op::LoadPoints);
    // A change reports exactly one dataChanged, and anything else reports none.
    QCOMPARE(counter.changes, changes ? 1 : 0);
    QCOMPARE(QFileInfo::exists(target), changes);
    // Matching counts in all three tables show that the copy was taken after the change.
    if (changes) // the copy holds the change
        QCOMPARE(
            sqlite3(target,
                    "SELECT count(*) FROM xiaofeilist UNION ALL SELECT count(*) FROM jifenlist "
                    "UNION ALL SELECT count(*) FROM kehuxinxilist"),
            sqlite3(shop.paths().dbPath,
                    "SELECT count(*) FROM xiaofeilist UNION ALL SELECT count(*) "
                    "FROM jifenlist UNION ALL SELECT count(*) FROM kehuxinxilist"));
}

namespace {
// What a database holds, as the sqlite3 command reads it: its soundness, the number of
// customers, the length of all notes and the note of customer 5.
QString contents(const QString &db) {
    // Two databases count as equal here when their integrity result, customer count, total note
    // length and customer 5's note all match. total() yields 0.0 rather than NULL for an empty
    // table.
    return sqlite3(db, QStringLiteral("PRAGMA integrity_check")) + u' ' +
           sqlite3(db, QStringLiteral(
                           "SELECT count(*), total(length(备注)), "
                           "(SELECT 备注 FROM kehuxinxilist WHERE ID=5) FROM kehuxinxilist"));
}

void addCustomers(int from, int to) {
    // All ids from from up to to, not including to, are inserted in one write, each with the note
    // 'a'. A failure stops the calling test through QVERIFY2.
    const DbResult r = testShop().write([&](Db &db) {
        for (int id = from; id < to; ++id)
            db.exec(
                QStringLiteral("INSERT INTO kehuxinxilist(ID,名字,电话,备注) VALUES(?,?,?,'a')"),
                {id, QStringLiteral("客户%1").arg(id), QString::number(id)});
    });
    QVERIFY2(r.ok(), qPrintable(r.message()));
}
} // namespace

void TestStore::journalOfAnotherFileIsSetAside_data() {
    // The write killed in the middle: "grow" makes the notes longer (the file grows and
    // already holds part of the change), "in place" changes every note in place (part
    // written, page 1 untouched), "one row" changes one note (nothing written yet).
    QTest::addColumn<QString>("write");
    QTest::addColumn<QString>("replacement"); // what is put where the database was
    QTest::addColumn<bool>("setAside");
    // The database's own journal is kept and used, and so is a byte copy of the exact state before
    // the write, because that journal still fits it.
    QTest::newRow("own journal, file grown") << "grow"
                                             << "" << false;
    QTest::newRow("own journal, changed in place") << "in place"
                                                   << "" << false;
    QTest::newRow("own journal, file not yet written") << "one row"
                                                       << "" << false;
    QTest::newRow("copy of the state before the write") << "grow"
                                                        << "before" << false;
    // An older copy with other contents doesn't fit the journal, so the journal must be moved
    // aside rather than rolled into it.
    QTest::newRow("older backup with fewer rows") << "grow"
                                                  << "fewer" << true;
    QTest::newRow("older backup with fewer rows, changed in place") << "in place"
                                                                    << "fewer" << true;
    QTest::newRow("older backup of the same size") << "grow"
                                                   << "same size" << true;
    // When nothing had been written yet, the journal is never applied, so nothing needs to be set
    // aside over an older copy.
    QTest::newRow("older backup, file not yet written") << "one row"
                                                        << "fewer" << false;
    QTest::newRow("database of another install") << "grow"
                                                 << "other" << true;
    QTest::newRow("database deleted") << "grow"
                                      << "deleted" << true;
    // A deleted database has its journal moved aside even when nothing was written, and a new
    // database is made in its place.
    QTest::newRow("database deleted, file not yet written") << "one row"
                                                            << "deleted" << true;
}

void TestStore::journalOfAnotherFileIsSetAside() {
    QFETCH(QString, write);
    QFETCH(QString, replacement);
    QFETCH(bool, setAside);
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    QTemporaryDir other;
    // A second, fresh data directory provides a database of another install, and the contents that
    // a brand-new database has.
    QVERIFY(DataDir::prepare(other.path()));
    // Byte copies of the database at three moments.
    addCustomers(1, 1950);
    QVERIFY(QFile::copy(db, data.path("fewer.dbk")));
    addCustomers(1950, 2000);
    QVERIFY(QFile::copy(db, data.path("same size.dbk")));
    testShop().write(
        [](Db &d) { d.exec(QStringLiteral("UPDATE kehuxinxilist SET 备注='c' WHERE ID=5")); });
    QVERIFY(QFile::copy(db, data.path("before.dbk")));
    const QString before = contents(db);

    // A write killed in the middle: its journal stays beside the file.
    {
        const QMap<QString, QString> sql = {
            {"grow", "UPDATE kehuxinxilist SET 备注=printf('%.300c','z');"},
            {"in place", "UPDATE kehuxinxilist SET 备注='b';"},
            {"one row", "UPDATE kehuxinxilist SET 备注='d' WHERE ID=5;"},
        };
        SqliteWriter writer;
        QVERIFY(writer.start(db, sql.value(write)));
        // The writer is stopped in the middle of its transaction, and it is destroyed at the end
        // of the block.
        writer.kill();
    }
    // A non-empty journal beside the file confirms that the write stopped after it had started.
    QVERIFY(QFileInfo(db + "-journal").size() > 0);
    QString expected = before;
    if (replacement == "deleted") {
        QVERIFY(QFile::remove(db));
        expected = contents(other.filePath("kehu.db"));
    } else if (!replacement.isEmpty()) {
        // Copied over by hand, as cp does: the same file, new contents.
        const QString from =
            replacement == "other" ? other.filePath("kehu.db") : data.path(replacement + ".dbk");
        expected = contents(from);
        QFile in(from), out(db);
        QVERIFY(in.open(QIODevice::ReadOnly) &&
                out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(out.write(in.readAll()) > 0);
    }

    QString error;
    QStringList notices;
    // prepare decides whether the journal belongs to the file, and sets it aside with a notice if
    // it does not.
    QVERIFY2(DataDir::prepare(data.dir.path(), &error, &notices), qPrintable(error));
    QCOMPARE(contents(db), expected);
    // A journal still there is one SQLite never applies (it was not yet synced: its
    // header is still zeroed).
    if (QFileInfo::exists(db + "-journal")) {
        QFile j(db + "-journal");
        QVERIFY(j.open(QIODevice::ReadOnly));
        // A first byte of zero marks a journal header that was never synced, which SQLite does not
        // roll back.
        QCOMPARE(j.read(1), QByteArray(1, '\0'));
    }
    const QStringList moved =
        QDir(data.dir.path()).entryList({"kehu.db-journal.已移开-*"}, QDir::Files);
    QCOMPARE(moved.size(), setAside ? 1 : 0);
    QCOMPARE(notices.size(), setAside ? 1 : 0);
    if (setAside) {
        QVERIFY2(notices.first().contains(moved.first()), qPrintable(notices.first()));
        // The notice names the moved file. It also says whether a new database was made or the
        // file was left unchanged.
        QVERIFY(notices.first().contains(replacement == "deleted" ? QStringLiteral("新建")
                                                                  : QStringLiteral("没有改动")));
    }
    // The store works on the file as it is now.
    addCustomers(5000, 5001);
    // A write after the check shows that the store uses the file as prepare left it.
    QCOMPARE(sqlite3(db, "SELECT count(*) FROM kehuxinxilist WHERE ID=5000"), QStringLiteral("1"));
}

void TestStore::lockedWritesWaitAndRetry() {
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    // Another program holds the write lock longer than one busy wait lasts.
    {
        SqliteWriter writer;
        // The writer inserts customer 1000, and its shell sleep holds the transaction open for six
        // seconds before the commit.
        QVERIFY(writer.start(
            db, QStringLiteral("INSERT INTO kehuxinxilist(ID,名字) VALUES(1000,'长事务');")));
        writer.send(QStringLiteral(".shell sleep 6"));
        writer.commit(false);
        // This add has to wait out the lock and retry, and still succeed.
        QVERIFY(addCustomer(QStringLiteral("等到了"), QStringLiteral("1")) > 0);
        QVERIFY(writer.process.waitForFinished(60000));
    }

    // Four processes writing at once, every write one transaction.
    constexpr int kWriters = 4, kWrites = 60;
    // QProcess can't be copied or moved, so each one is held through a unique_ptr.
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(std::make_unique<QProcess>());
        // Each child is this same test executable started in writer mode, with the data folder and
        // the number of writes.
        writers.back()->start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--writer"), data.dir.path(), QString::number(kWrites)});
    }
    for (auto &w : writers) {
        QVERIFY(w->waitForFinished(300000));
        // A child's exit code is its count of failed writes, so 0 means every write succeeded. Its
        // stderr is shown if not.
        QVERIFY2(w->exitCode() == 0, w->readAllStandardError().constData());
    }
    // The 2 rows are customer 1000 and the customer that waited for the lock. Each of the 60
    // writes of each of the 4 children adds one more.
    QCOMPARE(sqlite3(db, QStringLiteral("SELECT count(*) FROM kehuxinxilist")),
             QString::number(2 + kWriters * kWrites));
    QCOMPARE(sqlite3(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// The child of lockedWritesWaitAndRetry: adds customers one transaction each to the shop
// in dataDir; reports every failure and exits with their number.
static int writerChild(const QString &dataDir, int writes) {
    // Each child opens its own Shop on the shared data folder, so the processes compete for the
    // same database.
    Shop shop(Shop::pathsFor(dataDir));
    int failures = 0;
    for (int i = 0; i < writes; ++i) {
        const DbResult r = shop.write([&](Db &db) {
            // The id is taken inside the same write as the insert that uses it.
            const qint32 id = db.nextKey(QStringLiteral("kehuxinxilist"), QStringLiteral("ID"));
            db.exec(QStringLiteral("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(?,?,?)"),
                    {id, QStringLiteral("并发%1").arg(id), QString::number(id)});
        });
        if (!r.ok()) {
            ++failures;
            fprintf(stderr, "%s\n", qPrintable(r.message()));
        }
    }
    return failures;
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Only the exact form "--writer dir count" runs the child. Any other command line runs the
    // tests.
    if (argc == 4 && qstrcmp(argv[1], "--writer") == 0)
        return writerChild(QString::fromLocal8Bit(argv[2]), atoi(argv[3]));
    TestStore test;
    // This macro records the source folder for QFINDTESTDATA lookups before the tests run.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_store.moc"
