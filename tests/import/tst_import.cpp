// Customer import: files written by other programs (openpyxl, Python's csv module in GBK)
// and by our own export, every refusal of the dry run, merging by phone, one transaction
// for the whole import (a fault at its last statement, a cancel, a shop changed since the
// dry run), 100,000 rows; the sign rules of the ledgers' core and the running balance of
// the points ledger.
#include "PgServer.h"
#include "TestUtil.h"

#include "controls/ReportList.h"
#include "customers/CustomerOps.h"
#include "export/ListExport.h"
#include "export/TableExport.h"
#include "import/CustomerImport.h"
#include "import/ImportDlg.h"
#include "import/ImportFile.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/LedgerOps.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/MainDlg.h"
#include "store/DataDir.h"
#include "store/Database.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringEncoder>
#include <QUrl>

#include "../../bench/BenchUtil.h"

#include <sys/stat.h>

using namespace CustomerImport;

namespace {

// Locates the Python generator under the source tree named by the PK_SOURCE_DIR environment
// variable; every helper below that writes a file goes through it.
QString tool() {
    return qEnvironmentVariable("PK_SOURCE_DIR") + QStringLiteral("/tests/import/make_files.py");
}

// Runs the generator with python3 and waits up to 300000 ms. A timeout or a nonzero exit logs the
// script's standard error and returns false. Callers wrap this in QVERIFY, so a broken generator
// fails the test before any file is read.
bool runTool(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{tool()} + args);
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        qWarning("make_files.py failed: %s", p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// A workbook written by openpyxl: sheets of rows, numbers kept as numbers.
bool makeWorkbook(const QString &path, const QJsonArray &sheets) {
    // The whole sheet list travels as one compact JSON argument after the "xlsx" subcommand and
    // the path. Cell values keep their JSON types, so a double such as 13800000001.0 reaches
    // openpyxl as a number, not as text.
    return runTool(
        {QStringLiteral("xlsx"), path,
         QString::fromUtf8(
             QJsonDocument(QJsonObject{{"sheets", sheets}}).toJson(QJsonDocument::Compact))});
}

// Builds one sheet object for makeWorkbook: its name, its rows as arrays of cell values, and
// whether it is hidden, which defaults to false.
QJsonObject sheet(const QString &name, const QJsonArray &rows, bool hidden = false) {
    return QJsonObject{{"name", name}, {"rows", rows}, {"hidden", hidden}};
}

// Counts the changes the shop tells its observers about.
struct ChangeCounter : ShopObserver {
    Shop &shop;
    int changes = 0;
    // Registers on construction and unregisters in the destructor, so the count covers only the
    // counter's lifetime. Tests create it after their setup, so setup's own saves are not counted.
    explicit ChangeCounter(Shop &s) : shop(s) { shop.addObserver(this); }
    ~ChangeCounter() override { shop.removeObserver(this); }
    // Each notification adds one. Tests expect one per successful import and none for a failed,
    // cancelled or refused one.
    void dataChanged() override { ++changes; }
};

// Adds a customer through the normal save path with the sex fixed to 男 and returns the ID left in
// the fields by the save. A failed save calls qFatal, which aborts the whole run, not just the
// current test.
qint32 addCustomer(Shop &shop, const QString &name, const QString &phone,
                   const QString &address = QString()) {
    CustomerOps::CustomerFields f;
    f.name = name;
    f.sex = QStringLiteral("男");
    f.phone = phone;
    f.address = address;
    const DbResult r = CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, f);
    if (!r.ok())
        qFatal("cannot add a customer: %s", qPrintable(r.message()));
    return f.id;
}

// Reads a file and returns its preferred sheet. A failed read only warns; QList::value then yields
// an empty Sheet, so the caller's later checks fail rather than this helper.
ImportFile::Sheet readSheet(const QString &path) {
    ImportFile::Source source;
    const ImportFile::ReadResult r = ImportFile::read(path, &source);
    if (r.status != ImportFile::ReadResult::Ok)
        qWarning("cannot read %s: %s", qPrintable(path), qPrintable(r.error));
    return source.sheets.value(source.preferredSheet());
}

// Customers as "name|sex|phone|address|note|points" lines, by ID, read by sqlite3.
QString customers(const QString &db) {
    // Lists every customer, ordered by ID, as one text for whole-table comparison. In SQLite a
    // NULL in any joined column makes that customer's line NULL, and group_concat leaves it out.
    // The expected texts with empty fields therefore imply empty strings are stored, not NULLs.
    return sqlite3(
        db, QStringLiteral(
                "SELECT group_concat(l, char(10)) FROM (SELECT 名字||'|'||性别||'|'||电话||'|'||"
                "地址||'|'||备注||'|'||积分数 AS l FROM kehuxinxilist ORDER BY ID)"));
}

// Customers whose 积分数 is not the sum of their ledgers' points (purchases and entries).
const QString kPointsDrift = QStringLiteral(
    "SELECT count(*) FROM kehuxinxilist k WHERE \"积分数\" <> "
    "coalesce((SELECT sum(\"积分数\") FROM jifenlist j WHERE j.\"ID\"=k.\"ID\"),0) + "
    "coalesce((SELECT sum(\"所得积分\") FROM xiaofeilist x WHERE x.\"ID\"=k.\"ID\"),0)");
// Returns the count of drifting customers as text, so "0" means each customer's 积分数 equals his
// points entries plus the points earned by his purchases. The coalesce calls make a customer with
// no entries compare against 0. The quoted identifiers let the same query run on PostgreSQL in
// importsOnServer.
QString pointsDrift(const QString &db) {
    return sqlite3(db, kPointsDrift);
}

// Runs the dry run with the mapping guessed from the first non-blank row, as a user who accepts
// the guess would. A failing dry run only warns and returns p as plan() left it, so the caller's
// counts then fail.
Plan planOf(Shop &shop, const ImportFile::Sheet &s, const Options &options = {}) {
    QStringList header;
    for (qsizetype i = 0; i < s.rowCount(); ++i)
        if (!s.isBlank(i)) {
            header = s.cells(i);
            break;
        }
    Plan p;
    const DbResult r = CustomerImport::plan(shop, s, guessMapping(header), options, &p);
    if (!r.ok())
        qWarning("dry run failed: %s", qPrintable(r.message()));
    return p;
}

} // namespace

// QtTest runs the private slots in declaration order. It calls initTestCase once before the first
// test function and cleanup after each one.
class TestImport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void guessesMapping_data();
    void guessesMapping();
    void readsCsv_data();
    void readsCsv();
    void importsWorkbookFromOpenpyxl();
    void readsCellsAsShown_data();
    void readsCellsAsShown();
    void sparseWorkbooksCostLittleMemory_data();
    void sparseWorkbooksCostLittleMemory();
    void csvMemoryIsBounded();
    void refusesWhatIsNoFile_data();
    void refusesWhatIsNoFile();
    void importsGbkCsv();
    void importsOwnExport_data();
    void importsOwnExport();
    void refusesWithReasons();
    void mergesByPhoneOnlyWhenAsked();
    void faultAtLastStatementLeavesDatabase_data();
    void faultAtLastStatementLeavesDatabase();
    void cancelAndChangedShopWriteNothing();
    void hundredThousandRows();
    void importsOnServer();
    void dialogPreviewAndImport();

    void coreRefusesWrongSigns_data();
    void coreRefusesWrongSigns();
    void runningBalanceAgreesWithPoints();
};

// Checks for python3 and openpyxl once, before any test. If either is missing, the remaining tests
// are skipped with a message naming what to install, instead of every workbook test failing inside
// runTool.
void TestImport::initTestCase() {
    QVERIFY2(QFile::exists(QStringLiteral("/usr/bin/python3")),
             "python3 is needed to write workbooks");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, "openpyxl (python3-openpyxl) is needed to write workbooks");
}

// Clears any fault hook after every test. A QVERIFY that fails between setFaultHook and its reset
// returns early, and a hook left behind would inject errors into later tests or count their
// statements.
void TestImport::cleanup() {
    Store::setFaultHook({});
}

// Each expected list gives, for 名字 性别 电话 地址 备注 积分数 in that order, the header index the guess
// should pick, or -1. In "other names", 会员姓名 at 1 gives the name, 手机号码： at 2 the phone, 积分 at 3
// the points and 住址 at 4 the address. 序号 matches nothing, and sex and note stay -1.
void TestImport::guessesMapping_data() {
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<QList<int>>("columns"); // 名字 性别 电话 地址 备注 积分数
    QTest::newRow("our export") << QStringList{"名字",   "性别",   "电话",   "地址",  "备注",
                                               "积分数", "总消费", "总成本", "总盈利"}
                                << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("other names") << QStringList{"序号", "会员姓名", "手机号码：", "积分", "住址"}
                                 << QList<int>{1, -1, 2, 4, -1, 3};
    // " Name " still maps to the name despite its spaces and capital letter. Phone at 1 becomes
    // the phone, Gender at 2 the sex, Points at 3 and Remarks at 4 the points and note; no column
    // maps to the address.
    QTest::newRow("english") << QStringList{" Name ", "Phone", "Gender", "Points", "Remarks"}
                             << QList<int>{0, 2, 1, -1, 4, 3};
    // "积分余额" holds 积分 but the exact 积分 wins; "会员手机号" holds 手机号.
    QTest::newRow("loose and exact") << QStringList{"积分余额", "积分", "会员手机号", "客户名"}
                                     << QList<int>{3, -1, 2, -1, -1, 1};
    // A data row taken for a header matches no title, so every field stays unmapped.
    QTest::newRow("no titles") << QStringList{"张三", "13800000000"}
                               << QList<int>{-1, -1, -1, -1, -1, -1};
}

void TestImport::guessesMapping() {
    QFETCH(QStringList, header);
    QFETCH(QList<int>, columns);
    const Mapping m = guessMapping(header);
    // The mapping's column container is copied into a QList<int> so it compares with the fetched
    // list of the same type.
    QCOMPARE(QList<int>(m.column.begin(), m.column.end()), columns);
}

// Each case gives the raw bytes, the encoding name parseCsv should report, and the parsed rows. In
// "line break in a field, blank line", the quoted "1\n2" stays one field. The blank line becomes
// an empty row between two slashes, and "x," ends in an empty field.
void TestImport::readsCsv_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("rows"); // rows joined by "/", fields by "|"
    // The BOM is dropped and CRLF ends rows. A doubled quote inside a quoted field becomes one
    // quote, and the comma inside the quotes stays part of the text.
    QTest::newRow("utf-8 with BOM, CRLF, quotes")
        << QByteArray("\xEF\xBB\xBF\"名字\",\"备注\"\r\n\"张三\",\"说 \"\"好\"\", 是\"\r\n")
        << QString("UTF-8") << QString("名字|备注/张三|说 \"好\", 是");
    QTest::newRow("line break in a field, blank line")
        << QByteArray("a,b\n\"1\n2\",3\n\nx,\n") << QString("UTF-8") << QString("a|b/1\n2|3//x|");
    // The delimiter is taken from the data: semicolons here, tabs in the next case. That case's
    // last line has no line break and is still read.
    QTest::newRow("semicolons") << QByteArray("名字;电话\n李四;139\n") << QString("UTF-8")
                                << QString("名字|电话/李四|139");
    QTest::newRow("tabs") << QByteArray("名字\t电话\n李四\t139") << QString("UTF-8")
                          << QString("名字|电话/李四|139");
    // Our export's apostrophe before a text that looks like a formula comes off again;
    // before a number (which it never guards) or another text it stays.
    QTest::newRow("formula guard") << QByteArray("\"'=李四\",\"'-5\",\"'abc\",'@x\n")
                                   << QString("UTF-8") << QString("=李四|'-5|'abc|@x");
    // Text encoded as GBK is reported as GB18030.
    QTest::newRow("gbk") << QByteArray(QStringEncoder("GBK").encode(
                                QStringLiteral("名字,地址\n王五,青禾市\n")))
                         << QString("GB18030") << QString("名字|地址/王五|青禾市");
    // A file saved by a Windows program in code page 936, where 0x80 is the euro sign.
    QTest::newRow("cp936 euro") << QByteArray("\xc3\xfb\xd7\xd6,\xb1\xb8\xd7\xa2\r\n"
                                              "\xcd\xf5\xce\xe5,\x80"
                                              "5\xd3\xc5\xbb\xdd\r\n")
                                << QString("GBK (CP936)") << QString("名字|备注/王五|€5优惠");
    // A quote inside a field that does not begin with one is part of the text.
    QTest::newRow("quote inside a field")
        << QByteArray("名字,备注\n张三,12\" pizza\n李四,\"好\"\n") << QString("UTF-8")
        << QString("名字|备注/张三|12\" pizza/李四|好");
}

void TestImport::readsCsv() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    QFETCH(QString, rows);
    QList<QStringList> parsed;
    QString enc, error;
    QVERIFY(ImportFile::parseCsv(bytes, &parsed, &enc, &error));
    QCOMPARE(enc, encoding);
    QStringList joined;
    for (const QStringList &r : parsed)
        joined << r.join(u'|');
    QCOMPARE(joined.join(u'/'), rows);
    // Bytes with NUL (UTF-16, a binary file) are no text.
    QVERIFY(!ImportFile::parseCsv(QByteArray("a\0b", 3), &parsed, &enc, &error));
    QVERIFY(error.contains(QStringLiteral("UTF-8或GBK")));
}

// A workbook as another program leaves it: other titles, numbers for phones and points,
// a blank row, a title row that does not start in the first row, a hidden sheet.
void TestImport::importsWorkbookFromOpenpyxl() {
    TestDataDir data;
    const QString path = data.path(QStringLiteral("会员.xlsx"));
    QVERIFY(makeWorkbook(
        path,
        QJsonArray{
            sheet("旧资料", QJsonArray{QJsonArray{"x"}}, true),
            sheet("会员",
                  QJsonArray{
                      QJsonArray{},
                      QJsonArray{"姓名", "手机", "性别", "住址", "备注", "积分"},
                      QJsonArray{"张三", 13800000001.0, "男", "青禾市一路1号", QJsonValue(), 120},
                      QJsonArray{},
                      QJsonArray{" 李四 ", "13800000002", "女", QJsonValue(), "老顾客", 0},
                      QJsonArray{"王五", 13800000003.0, QJsonValue(), QJsonValue(), QJsonValue(),
                                 35.0},
                  })}));
    ImportFile::Source source;
    QCOMPARE(ImportFile::read(path, &source).status, ImportFile::ReadResult::Ok);
    // Both sheets are read, but the preferred one is index 1, the visible sheet, not the hidden
    // first one.
    QCOMPARE(source.sheets.size(), 2);
    QCOMPARE(source.preferredSheet(), 1);
    const ImportFile::Sheet s = source.sheets.at(1);
    // lineCells takes the file's line number, so 2 is the title row. The mapping puts the name at
    // 0, the sex at 2, the phone at 1, and the address, note and points at 3, 4 and 5.
    QCOMPARE(guessMapping(s.lineCells(2)).column, (Mapping{{0, 2, 1, 3, 4, 5}}).column);

    const Plan p = planOf(testShop(), s);
    QCOMPARE(p.adds, 3);
    QCOMPARE(p.refused, 0);
    QCOMPARE(p.blankRows, 1);
    QCOMPARE(p.openingEntries, 2); // a balance of 0 books nothing
    QCOMPARE(p.rows.at(1).line, 5);

    ChangeCounter counter(testShop());
    Result result;
    QVERIFY(CustomerImport::import(testShop(), p, &result).ok());
    QCOMPARE(result.added, 3);
    // The shop notifies its observers once for the whole import, not once per customer.
    QCOMPARE(counter.changes, 1);
    const QString db = testShop().paths().dbPath;
    // 李四's surrounding spaces are trimmed and 王五's empty sex is stored as 男. The doubles come back
    // without a decimal part: 13800000001.0 as 13800000001 and 35.0 as 35.
    QCOMPARE(customers(db), QStringLiteral("张三|男|13800000001|青禾市一路1号||120\n"
                                           "李四|女|13800000002||老顾客|0\n"
                                           "王五|男|13800000003|||35"));
    const char *entries =
        "SELECT group_concat(ID||':'||操作类型||':'||积分数||':'||备注||':'||序号, ' ') "
        "FROM jifenlist";
    // The two opening entries go to customers 1 and 3 as 赠送积分 with the note 期初积分, numbered 1 and 2
    // in file order.
    QCOMPARE(sqlite3(db, entries),
             QStringLiteral("1:赠送积分:120:期初积分:1 3:赠送积分:35:期初积分:2"));
    QCOMPARE(pointsDrift(db), QStringLiteral("0"));
}

// What a shop's own workbook holds, read as the spreadsheet shows it: by openpyxl (which
// stores no formula results) and the same file saved again by LibreOffice.
void TestImport::readsCellsAsShown_data() {
    QTest::addColumn<bool>("libreOffice");
    QTest::newRow("openpyxl") << false;
    QTest::newRow("libreoffice") << true;
}

void TestImport::readsCellsAsShown() {
    QFETCH(bool, libreOffice);
    TestDataDir data;
    QString path = data.path(QStringLiteral("会员.xlsx"));
    QVERIFY(runTool({QStringLiteral("shown"), path}));
    if (libreOffice) {
        // LibreOffice gets a private profile in a temporary directory, so it does not touch the
        // user's own profile. It writes to a separate output directory because the converted file
        // keeps the input's name. The copy then replaces the original, so the rest of the test
        // reads the same path.
        QTemporaryDir profile, out;
        QProcess p;
        p.start(QStringLiteral("soffice"),
                {QStringLiteral("-env:UserInstallation=") +
                     QUrl::fromLocalFile(profile.path()).toString(),
                 QStringLiteral("--headless"), QStringLiteral("--norestore"),
                 QStringLiteral("--convert-to"), QStringLiteral("xlsx"), QStringLiteral("--outdir"),
                 out.path(), path});
        QVERIFY(p.waitForFinished(300000) && p.exitCode() == 0);
        QFile::remove(path);
        QVERIFY(QFile::copy(out.filePath(QStringLiteral("会员.xlsx")), path));
    }
    const ImportFile::Sheet s = readSheet(path);
    // The title and the blank row above the column titles are skipped, and said so.
    QCOMPARE(s.line(headerRow(s)), 3);
    Plan p;
    QVERIFY(CustomerImport::plan(testShop(), s, guessMapping(s.cells(headerRow(s))), {}, &p).ok());
    QCOMPARE(p.headerLine, 3);
    QCOMPARE(p.skippedLines, QList<int>{1});
    QCOMPARE(p.rows.size(), 3);
    const Row &a = p.rows.at(0), &b = p.rows.at(1);
    // The cell holds a number that the format shows with a leading zero. The phone is taken as
    // displayed, and the dates in the notes are likewise taken as their displayed text.
    QCOMPARE(a.phone, QStringLiteral("05718888666")); // as the format 00000000000 shows it
    QCOMPARE(a.note, QStringLiteral("2023-05-01"));
    QCOMPARE(b.note, QStringLiteral("2024-02-29"));
    // 性别 and 地址 merged over both customers.
    QCOMPARE(b.sex, QStringLiteral("女"));
    QCOMPARE(b.address, QStringLiteral("青禾路1号"));
    QCOMPARE(p.rows.at(2).points, 30);
    // openpyxl writes the formula without a stored result, so the points cell has nothing to read
    // and the row is refused with noResult. LibreOffice's saved copy holds the formula's result,
    // 120, so the row is added.
    if (libreOffice) {
        QCOMPARE(b.outcome, Row::Add);
        QCOMPARE(b.points, 120); // the formula's stored result
    } else {
        QCOMPARE(b.outcome, Row::Refuse);
        QCOMPARE(b.reason, Msg::noResult(QStringLiteral("积分数")));
    }
}

// Workbooks of a few kilobytes that name the last row or column: their cells cost memory,
// their row and column numbers do not.
void TestImport::sparseWorkbooksCostLittleMemory_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("sheets");
    QTest::addColumn<int>("cells"); // in the first sheet
    QTest::addColumn<int>("lastLine");
    QTest::addColumn<int>("columns");
    QTest::newRow("one cell in the last row") << "lastrow" << 1 << 1 << 1048576 << 1;
    QTest::newRow("200 sheets") << "sheets200" << 200 << 1 << 1048576 << 16384;
    QTest::newRow("a cell in column XFD") << "columnxfd" << 1 << 2 << 1 << 16384;
    QTest::newRow("20000 rows in column XFD") << "rows20000xfd" << 1 << 20000 << 20000 << 16384;
}

void TestImport::sparseWorkbooksCostLittleMemory() {
    QFETCH(QString, kind);
    QFETCH(int, sheets);
    QFETCH(int, cells);
    QFETCH(int, lastLine);
    QFETCH(int, columns);
    TestDataDir data;
    const QString path = data.path(QStringLiteral("far.xlsx"));
    QVERIFY(runTool({QStringLiteral("sparse"), kind, path}));
    // The file stays under 200 KiB, so any large memory growth comes from the row and column
    // numbers it names, not from its content.
    QVERIFY(QFileInfo(path).size() < 200 * 1024);
    // After resetPeak, the VmRSS reading is the baseline. The VmHWM reading taken right after the
    // read, minus that baseline, is the growth the read caused.
    resetPeak();
    const qint64 before = statusKb("VmRSS:");
    qint64 peak = 0;
    {
        ImportFile::Source source;
        const ImportFile::ReadResult r = ImportFile::read(path, &source);
        peak = statusKb("VmHWM:") - before;
        QVERIFY2(r.status == ImportFile::ReadResult::Ok, qPrintable(r.error));
        QCOMPARE(source.sheets.size(), sheets);
        QCOMPARE(source.sheets.first().cellCount(), qint64(cells));
        QCOMPARE(source.sheets.first().lastLine(), lastLine);
        QCOMPARE(source.sheets.first().columnCount(), columns);
    }
    qInfo("peak memory growth %lld kB", peak);
#if !defined(__SANITIZE_ADDRESS__)
    // The bound is 50 × 1024 kB. Under AddressSanitizer, whose shadow memory inflates resident
    // size, only the counts are checked.
    QVERIFY2(peak < 50 * 1024, qPrintable(QString::number(peak)));
#endif
}

// A CSV file takes memory in proportion to its size (it took 12 to 22 times as much).
void TestImport::csvMemoryIsBounded() {
    TestDataDir data;
    const QString path = data.path(QStringLiteral("many.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray block;
    // Writes 200,000 lines with no title row, so line n holds i = n − 1. The phone ends in i mod
    // 10000 as four digits, the address number is i mod 100 and the points are i mod 5000.
    for (int i = 0; i < 200'000; ++i)
        block += QStringLiteral("客户%1,1390000%2,男,青禾路%3号,,%4\n")
                     .arg(i)
                     .arg(i % 10000, 4, 10, QLatin1Char('0'))
                     .arg(i % 100)
                     .arg(i % 5000)
                     .toUtf8();
    f.write(block);
    f.close();
    // The size is taken before the buffer is cleared and squeezed, so the generated text no longer
    // occupies memory when the baseline is read.
    const qint64 sizeKb = block.size() / 1024;
    block.clear();
    block.squeeze();
    resetPeak();
    const qint64 before = statusKb("VmRSS:");
    ImportFile::Source source;
    QCOMPARE(ImportFile::read(path, &source).status, ImportFile::ReadResult::Ok);
    const qint64 peak = statusKb("VmHWM:") - before;
    QCOMPARE(source.sheets.first().rowCount(), 200'000);
    QCOMPARE(source.sheets.first().lineCells(200'000).value(3), QStringLiteral("青禾路99号"));
    qInfo("file %lld kB, peak memory growth %lld kB", sizeKb, peak);
#if !defined(__SANITIZE_ADDRESS__)
    // Growth must stay under eight times the file size in kB; a file of 10,000 kB may add up to
    // 80,000 kB.
    QVERIFY2(peak < 8 * sizeKb, qPrintable(QString::number(peak)));
#endif
}

void TestImport::refusesWhatIsNoFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
}

// A folder, a FIFO and a link to /dev/zero each sit at a .csv path. Opening a FIFO for reading
// blocks until a writer appears, and /dev/zero never ends. read must therefore refuse them by
// type, or this test would hang.
void TestImport::refusesWhatIsNoFile() {
    QFETCH(QString, kind);
    TestDataDir data;
    const QString path = data.path(QStringLiteral("客户.csv"));
    if (kind == u"folder")
        QVERIFY(QDir().mkpath(path));
    else if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    ImportFile::Source source;
    const ImportFile::ReadResult r = ImportFile::read(path, &source);
    QCOMPARE(r.status, ImportFile::ReadResult::Failed);
    QVERIFY2(r.error.contains(QStringLiteral("不是普通文件")), qPrintable(r.error));
}

void TestImport::importsGbkCsv() {
    TestDataDir data;
    const QString path = data.path(QStringLiteral("客户.csv"));
    // The cells carry a quote, a comma and a line break, so the GBK CSV must quote them. The
    // second row's empty points imports as 0.
    const QJsonArray rows{QJsonArray{"名字", "电话", "地址", "积分数"},
                          QJsonArray{"赵六", "13900000001", "青禾市\"南街\", 3号", "7"},
                          QJsonArray{"钱七", "13900000002", "两行\n地址", ""}};
    QVERIFY(runTool({QStringLiteral("csv"), path, QStringLiteral("gbk"),
                     QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact))}));
    ImportFile::Source source;
    QCOMPARE(ImportFile::read(path, &source).status, ImportFile::ReadResult::Ok);
    QCOMPARE(source.encoding, QStringLiteral("GB18030"));
    const Plan p = planOf(testShop(), source.sheets.at(0));
    QCOMPARE(p.adds, 2);
    // A null Result pointer is accepted when the caller needs no counts.
    QVERIFY(CustomerImport::import(testShop(), p, nullptr).ok());
    QCOMPARE(customers(testShop().paths().dbPath),
             QStringLiteral(
                 "赵六|男|13900000001|青禾市\"南街\", 3号||7\n钱七|男|13900000002|两行\n地址||0"));
}

void TestImport::importsOwnExport_data() {
    QTest::addColumn<QString>("fileName");
    QTest::newRow("workbook") << QString("客户信息表(所有客户).xlsx");
    QTest::newRow("csv") << QString("客户信息表(所有客户).csv");
}

// What the main list exports imports back into an empty shop with the guessed mapping
// unchanged: the same customers with the same points.
void TestImport::importsOwnExport() {
    QFETCH(QString, fileName);
    TestDataDir from;
    // The values check escaping on the way out and back: a quote and an apostrophe in a name, a
    // leading = that the export guards as a formula, a phone with a leading zero, and an address
    // with a comma.
    const qint32 a = addCustomer(*from.shop, QStringLiteral("张'三\""),
                                 QStringLiteral("13800000001"), QStringLiteral("一路, 1号"));
    const qint32 b =
        addCustomer(*from.shop, QStringLiteral("=李四"), QStringLiteral("013800000002"));
    addCustomer(*from.shop, QStringLiteral("王五"), QStringLiteral("13800000003"));
    // These ledger entries give the exported 积分数 values that come from the ledgers, so the round
    // trip carries points as well as text.
    QVERIFY(LedgerOps::addConsumeEntry(*from.shop, a, true, 300, 100, QString(), 1).ok());
    QVERIFY(LedgerOps::addPointsEntry(*from.shop, a, true, -50, QString()).ok());
    QVERIFY(LedgerOps::addPointsEntry(*from.shop, b, false, 8, QString()).ok());
    const QString path = from.path(fileName);
    {
        CMainDlg main(*from.shop, *from.backup);
        main.findChild<QComboBox *>(QStringLiteral("conditionCombo"))->setCurrentIndex(19);
        QCOMPARE(main.list()->GetItemCount(), 3);
        // As the list's export command writes it: the figures as numbers in a workbook.
        const ExportTable table =
            ReadListTable(*main.list(), {QStringLiteral("积分数"), QStringLiteral("总消费"),
                                         QStringLiteral("总成本"), QStringLiteral("总盈利")});
        QCOMPARE(ExportTableToFile(path, table).status, ExportResult::Ok);
    }

    TestDataDir to;
    const ImportFile::Sheet s = readSheet(path);
    // The export's titles map straight across, columns 0 to 5 in field order, so the import runs
    // with the guess unchanged.
    QCOMPARE(guessMapping(s.lineCells(1)).column, (Mapping{{0, 1, 2, 3, 4, 5}}).column);
    const Plan p = planOf(*to.shop, s);
    QCOMPARE(p.adds, 3);
    QVERIFY(CustomerImport::import(*to.shop, p, nullptr).ok());
    const QString imported = customers(to.shop->paths().dbPath);
    QCOMPARE(imported.split(u'\n').size(), 3);
    // The list's order is its own; the customers and their points are the same.
    QStringList expected = customers(from.shop->paths().dbPath).split(u'\n');
    QStringList got = imported.split(u'\n');
    expected.sort();
    got.sort();
    QCOMPARE(got, expected);
    // The new shop has no ledger entries except those the import wrote. Drift 0 therefore means
    // each nonzero balance came with an opening entry.
    QCOMPARE(pointsDrift(to.shop->paths().dbPath), QStringLiteral("0"));
}

// One row for every reason of a refusal, each with its message, beside rows that pass.
void TestImport::refusesWithReasons() {
    TestDataDir data;
    addCustomer(testShop(), QStringLiteral("老客户"), QStringLiteral("13700000000"));
    // One character over kMaxTextLength is refused, while exactly kMaxTextLength characters still
    // fit. The limit is counted in characters, not UTF-8 bytes, since these CJK characters take
    // three bytes each.
    const QString longName = QString(kMaxTextLength + 1, QChar(0x5F20));
    const QString longestAddress = QString(kMaxTextLength, QChar(0x8DEF)); // still fits
    const QString path = data.path(QStringLiteral("refusals.xlsx"));
    QVERIFY(makeWorkbook(
        path,
        QJsonArray{sheet(
            "Sheet1",
            QJsonArray{
                QJsonArray{"名字", "性别", "电话", "地址", "备注", "积分数"},
                QJsonArray{"甲", "男", "13900000001", longestAddress, "", 10},   // 2 accepted
                QJsonArray{"", "男", "13900000002"},                             // 3
                QJsonArray{"乙", "男", ""},                                      // 4
                QJsonArray{"丙", "男", "139-0000-0003"},                         // 5
                QJsonArray{"丁", "未知", "13900000004"},                         // 6
                QJsonArray{longName, "女", "13900000005"},                       // 7
                QJsonArray{"戊", "女", "13900000006", longName},                 // 8
                QJsonArray{"己", "女", "13900000007", "", "", 12.5},             // 9
                QJsonArray{"庚", "女", "13900000008", "", "", "十"},             // 10
                QJsonArray{"辛", "女", "13900000009", "", "", -3},               // 11
                QJsonArray{"壬", "女", "13900000010", "", "", 3000000000.0},     // 12
                QJsonArray{"甲", "女", "13900000011"},                           // 13
                QJsonArray{"癸", "f", "13900000001"},                            // 14
                QJsonArray{"老客户", "女", "13900000012"},                       // 15
                QJsonArray{"新客户", "女", "13700000000"},                       // 16
                QJsonArray{"子", "Female", "13900000013", "", "", "2147483647"}, // 17 accepted
            })}));
    // Each row prints as "line outcome reason". In the expected list, outcome 0 is an added row
    // and 2 a refused one, and an accepted row's reason is empty.
    const Plan p = planOf(testShop(), readSheet(path));
    QStringList got;
    for (const Row &r : p.rows)
        got << QStringLiteral("%1 %2 %3").arg(r.line).arg(int(r.outcome)).arg(r.reason);
    const QStringList expected{
        "2 0 ",
        "3 2 " + Msg::nameEmpty(),
        "4 2 " + Msg::phoneEmpty(),
        "5 2 " + Msg::phoneNotDigits(),
        "6 2 " + Msg::sexUnknown(),
        "7 2 " + Msg::tooLong(QStringLiteral("名字")),
        "8 2 " + Msg::tooLong(QStringLiteral("地址")),
        "9 2 " + Msg::pointsNotWhole(),
        "10 2 " + Msg::pointsNotWhole(),
        "11 2 " + Msg::pointsNegative(),
        "12 2 " + Msg::pointsOutOfRange(),
        "13 2 " + Msg::nameInFile(2),
        "14 2 " + Msg::phoneInFile(2),
        "15 2 " + Msg::nameInShop(),
        "16 2 " + Msg::phoneInShop(),
        "17 0 ",
    };
    QCOMPARE(got, expected);
    // "Female" on the last row is stored as 女.
    QCOMPARE(p.rows.last().sex, QStringLiteral("女"));
    QVERIFY(CustomerImport::import(testShop(), p, nullptr).ok());
    // Only the two accepted rows are written, beside the customer added before the dry run with 0
    // points.
    QCOMPARE(sqlite3(testShop().paths().dbPath,
                     "SELECT group_concat(名字||':'||积分数, ' ') FROM kehuxinxilist"),
             QStringLiteral("老客户:0 甲:10 子:2147483647"));
}

void TestImport::mergesByPhoneOnlyWhenAsked() {
    TestDataDir data;
    const qint32 id =
        addCustomer(testShop(), QStringLiteral("张三"), QStringLiteral("13800000001"));
    addCustomer(testShop(), QStringLiteral("李四"), QStringLiteral("13800000002"),
                QStringLiteral("老地址"));
    // This purchase gives 张三 points from the ledger before the import; his 150 afterwards is these
    // 50 plus the opening 100.
    QVERIFY(LedgerOps::addConsumeEntry(testShop(), id, true, 50, 0, QString(), 1).ok());
    const QString path = data.path(QStringLiteral("merge.csv"));
    QVERIFY(runTool({QStringLiteral("csv"), path, QStringLiteral("utf-8"),
                     QStringLiteral(R"([["名字","电话","地址","备注","积分数"],)"
                                    R"(["张三","13800000001","新地址","VIP","100"],)"
                                    R"(["李四2","13800000002","别处","","5"],)"
                                    R"(["李四","13800000001","","",""]])")}));
    const ImportFile::Sheet s = readSheet(path);
    Plan p = planOf(testShop(), s);
    // Without merging, every row collides with a shop customer, so all three are refused.
    QCOMPARE(p.refused, 3);
    QCOMPARE(p.rows.at(0).reason, Msg::phoneInShop());

    Options merge;
    merge.mergeByPhone = true;
    p = planOf(testShop(), s, merge);
    QCOMPARE(p.merges, 2);
    // A merge books the file's points as an opening entry and fills only fields the customer has
    // empty. 张三 had no address or note, so both are filled; 李四 keeps 老地址 and his name, and the
    // file's 别处 and 李四2 are not used.
    QCOMPARE(p.rows.at(0).reason,
             QStringLiteral("合并到已有客户“张三”: 记入期初积分100，补充地址，补充备注"));
    QCOMPARE(p.rows.at(1).reason,
             QStringLiteral("合并到已有客户“李四”: 记入期初积分5")); // his address stays
    QCOMPARE(p.rows.at(2).reason, Msg::phoneInFile(2));
    QVERIFY(CustomerImport::import(testShop(), p, nullptr).ok());
    const QString db = testShop().paths().dbPath;
    QCOMPARE(customers(db),
             QStringLiteral("张三|男|13800000001|新地址|VIP|150\n李四|男|13800000002|老地址||5"));
    QCOMPARE(pointsDrift(db), QStringLiteral("0"));

    // The same file again: the opening balances are there already and are not doubled.
    p = planOf(testShop(), s, merge);
    QCOMPARE(p.openingEntries, 0);
    QCOMPARE(p.rows.at(0).reason, QStringLiteral("合并到已有客户“张三”: 已有期初积分，不再记入"));
}

// A shop with customers and entries, and a file that adds, merges and books balances.
static Plan faultFixture(TestDataDir &data) {
    const qint32 id =
        addCustomer(*data.shop, QStringLiteral("老客户"), QStringLiteral("13700000000"));
    LedgerOps::addConsumeEntry(*data.shop, id, true, 40, 10, QString(), 1);
    ImportFile::Sheet s;
    s << QStringList{"名字", "电话", "积分数"};
    for (int i = 1; i <= 250; ++i)
        s << QStringList{QStringLiteral("客户%1").arg(i),
                         QStringLiteral("1390000%1").arg(i, 4, 10, QLatin1Char('0')),
                         QString::number(i)};
    s << QStringList{"老客户", "13700000000", "9"};
    Options merge;
    merge.mergeByPhone = true;
    return planOf(*data.shop, s, merge);
}

void TestImport::faultAtLastStatementLeavesDatabase_data() {
    QTest::addColumn<QString>("prefix");
    // Each prefix names a kind of statement, and the fault is placed at the last statement of that
    // kind. COMMIT is included, so a rollback is checked at the latest point where one can still
    // happen.
    QTest::newRow("last customers") << QString("INSERT INTO kehuxinxilist");
    QTest::newRow("merge") << QString("UPDATE kehuxinxilist");
    QTest::newRow("last opening entries") << QString("INSERT INTO jifenlist");
    QTest::newRow("commit") << QString("COMMIT");
}

void TestImport::faultAtLastStatementLeavesDatabase() {
    QFETCH(QString, prefix);
    // Where the last statement of that kind comes, learnt from an import that succeeds.
    int last = -1;
    {
        TestDataDir probe;
        const Plan p = faultFixture(probe);
        int n = 0;
        Store::setFaultHook([&](const QString &sql) -> std::optional<QString> {
            if (sql.startsWith(prefix))
                last = n;
            ++n;
            return std::nullopt;
        });
        QVERIFY(CustomerImport::import(*probe.shop, p, nullptr).ok());
        Store::setFaultHook({});
        // The probe must really import: 251 customers are the shop's one plus the 250 added.
        QCOMPARE(sqlite3(probe.shop->paths().dbPath, "SELECT count(*) FROM kehuxinxilist"),
                 QStringLiteral("251"));
    }
    // last stays -1 when no statement began with the prefix; requiring it to exceed 0 also keeps
    // the fault past the first statement.
    QVERIFY(last > 0);

    TestDataDir data;
    const Plan p = faultFixture(data);
    QCOMPARE(p.accepted(), 251);
    const QString db = data.shop->paths().dbPath;
    const QString before = sqlite3(db, ".dump");
    ChangeCounter counter(*data.shop);
    int n = 0;
    // The hook counts every statement and turns only the one at index last into "disk I/O error".
    // The import reports that as a DbError carrying the text.
    Store::setFaultHook([&](const QString &) -> std::optional<QString> {
        return n++ == last ? std::optional<QString>(QStringLiteral("disk I/O error"))
                           : std::nullopt;
    });
    Result result;
    const DbResult r = CustomerImport::import(*data.shop, p, &result);
    Store::setFaultHook({});
    QCOMPARE(r.status, DbResult::DbError);
    QCOMPARE(r.message(), QStringLiteral("Database error: disk I/O error"));
    // After the failure nothing counts as added, the dump equals the one taken before, and no
    // observer was told of a change.
    QCOMPARE(result.added, 0);
    QCOMPARE(sqlite3(db, ".dump"), before);
    QCOMPARE(counter.changes, 0);
}

void TestImport::cancelAndChangedShopWriteNothing() {
    TestDataDir data;
    const Plan p = faultFixture(data);
    const QString db = data.shop->paths().dbPath;
    const QString before = sqlite3(db, ".dump");
    ChangeCounter counter(*data.shop);

    // Cancelled once the customers are written, before the entries.
    Result result;
    qint64 lastDone = 0;
    // The callback returns true while done is below p.adds and false from then on, and returning
    // false cancels. lastDone shows the import reached that point before rolling back.
    DbResult r = CustomerImport::import(*data.shop, p, &result, [&](qint64 done, qint64) {
        lastDone = done;
        return done < p.adds;
    });
    QVERIFY(result.cancelled);
    QCOMPARE(r.message(), Msg::cancelled());
    QVERIFY(lastDone >= p.adds);
    QCOMPARE(sqlite3(db, ".dump"), before);

    // A customer with a phone of the file came in after the dry run.
    addCustomer(*data.shop, QStringLiteral("后来的"), QStringLiteral("13900000250"));
    const QString changed = sqlite3(db, ".dump");
    // Reusing the old Plan is refused with shopChanged, and the dump stays as it was after the
    // hand-added customer. result.cancelled must read false after this call, although the previous
    // call set it.
    r = CustomerImport::import(*data.shop, p, &result);
    QCOMPARE(r.message(), Msg::shopChanged());
    QVERIFY(!result.cancelled);
    QCOMPARE(sqlite3(db, ".dump"), changed);
    // Neither the cancelled import nor the refused one notified observers.
    QCOMPARE(counter.changes, 1); // the customer added by hand
}

void TestImport::hundredThousandRows() {
    TestDataDir data;
    const QString path = data.path(QStringLiteral("big.xlsx"));
    QVERIFY(runTool({QStringLiteral("big"), path, QStringLiteral("100000")}));
    addCustomer(testShop(), QStringLiteral("客户7"),
                QStringLiteral("13700000000")); // row 8 is refused
    // The timer spans reading, planning and importing; the time is logged, not checked.
    QElapsedTimer t;
    t.start();
    const ImportFile::Sheet s = readSheet(path);
    const Plan p = planOf(testShop(), s);
    QCOMPARE(p.adds, 99999);
    QCOMPARE(p.refused, 1);
    QCOMPARE(p.rows.at(6).reason, Msg::nameInShop());
    ChangeCounter counter(testShop());
    Result result;
    QVERIFY(CustomerImport::import(testShop(), p, &result).ok());
    qInfo("100,000 rows read, checked and imported in %lld ms", t.elapsed());
    QCOMPARE(counter.changes, 1);
    const QString db = testShop().paths().dbPath;
    // The 100000 customers are the 99,999 added plus the one from before, so the highest ID is
    // 100000.
    QCOMPARE(sqlite3(db, "SELECT count(*), sum(积分数), max(ID) FROM kehuxinxilist"),
             QStringLiteral("100000|249949993|100000")); // the points i mod 5000, without row 8's 7
    QCOMPARE(sqlite3(db, "SELECT 名字||'|'||电话||'|'||积分数 FROM kehuxinxilist WHERE ID=100000"),
             QStringLiteral("客户100000|13900100000|0"));
    QCOMPARE(pointsDrift(db), QStringLiteral("0"));
    // integrity_check answers "ok" only when SQLite finds the file consistent after the large
    // transaction.
    QCOMPARE(sqlite3(db, "PRAGMA integrity_check"), QStringLiteral("ok"));
}

// On a server the keys come from its sequences: customers saved after an import (by
// another till, say) get keys of their own, and the merged customer's row is held.
void TestImport::importsOnServer() {
    // A server that fails to start fails the test rather than skipping it.
    PgServer pg;
    QString error;
    if (!pg.start(&error))
        QFAIL(qPrintable(error));
    const QString database = pg.createDatabase();
    QVERIFY2(DataDir::prepareServer(pg.address(database), &error), qPrintable(error));
    TestDataDir data;
    // The Shop uses the test directory's local paths but keeps its data in the server database
    // prepared above.
    Shop shop(data.shop->paths(), DataSource::onServer(pg.address(database)));
    const qint32 old = addCustomer(shop, QStringLiteral("老客户"), QStringLiteral("13700000000"));
    QVERIFY(LedgerOps::addPointsEntry(shop, old, false, 4, QString()).ok());
    ImportFile::Sheet s;
    s << QStringList{"名字", "电话", "积分数"};
    // i % 3 is 0 for i = 3, 6, …, 24; these eight rows book nothing, so 17 of the 25 get an
    // opening entry.
    for (int i = 1; i <= 25; ++i)
        s << QStringList{QStringLiteral("客户%1").arg(i),
                         QStringLiteral("1390000%1").arg(i, 4, 10, QLatin1Char('0')),
                         QString::number(i % 3)};
    s << QStringList{"老客户", "13700000000", "9"};
    Options merge;
    merge.mergeByPhone = true;
    const Plan p = planOf(shop, s, merge);
    QCOMPARE(p.adds, 25);
    QCOMPARE(p.merges, 1);
    Result result;
    const DbResult r = CustomerImport::import(shop, p, &result);
    QVERIFY2(r.ok(), qPrintable(r.message()));
    // 18 is those 17 plus the merged customer's 9.
    QCOMPARE(result.openingEntries, 18); // 17 of the 25 have points, and the merge
    // A customer and an entry saved after the import must take fresh keys. The 27 rows with 27
    // distinct IDs are the old customer, the 25 imported and this one.
    addCustomer(shop, QStringLiteral("后来的"), QStringLiteral("13800000000"));
    QVERIFY(LedgerOps::addPointsEntry(shop, old, false, 1, QString()).ok());
    QCOMPARE(pg.psql(database, "SELECT count(*), count(DISTINCT \"ID\") FROM kehuxinxilist"),
             QStringLiteral("27|27"));
    // 14 is the gift of 4 before the import, the merged 9 and the gift of 1 after it.
    QCOMPARE(pg.psql(database, "SELECT \"积分数\" FROM kehuxinxilist WHERE \"名字\"='老客户'"),
             QStringLiteral("14"));
    QCOMPARE(pg.psql(database, kPointsDrift), QStringLiteral("0"));
}

void TestImport::dialogPreviewAndImport() {
    TestDataDir data;
    // PromptRecorder supplies the answers queued with answer() and records the texts and messages
    // the dialogs show.
    PromptRecorder prompts;
    const QString path = data.path(QStringLiteral("dlg.xlsx"));
    QVERIFY(makeWorkbook(
        path, QJsonArray{sheet("工作表", QJsonArray{QJsonArray{"名字", "电话", "积分数"},
                                                    QJsonArray{"甲", "13900000001", 5},
                                                    QJsonArray{"", "13900000002", 1}})}));

    CImportDlg dlg(testShop());
    auto *preview = dlg.findChild<QPushButton *>(QStringLiteral("previewButton"));
    auto *importButton = dlg.findChild<QPushButton *>(QStringLiteral("importButton"));
    // Preview stays disabled until a file is loaded.
    QVERIFY(!preview->isEnabled());
    prompts.answer(path);
    // OnBrowse takes the queued path as the chosen file, loads it and guesses the mapping. The
    // phone combo shows the column letter and title, and the sex combo stays at 0 because the file
    // has no sex column.
    dlg.OnBrowse();
    QCOMPARE(dlg.findChild<QLineEdit *>(QStringLiteral("fileEdit"))->text(), path);
    QCOMPARE(dlg.findChild<QComboBox *>(QStringLiteral("phoneColumnCombo"))->currentText(),
             QStringLiteral("B: 电话"));
    QCOMPARE(dlg.findChild<QComboBox *>(QStringLiteral("sexColumnCombo"))->currentIndex(), 0);
    QVERIFY(!importButton->isEnabled());

    // Nothing is written by the dry run; the list shows each row with its outcome.
    preview->click();
    QCOMPARE(sqlite3(testShop().paths().dbPath, "SELECT count(*) FROM kehuxinxilist"),
             QStringLiteral("0"));
    CReportList *list = dlg.previewList();
    QCOMPARE(list->GetItemCount(), 2);
    QCOMPARE(list->GetItemText(0, 1), QStringLiteral("新增"));
    QCOMPARE(list->GetItemText(1, 0), QStringLiteral("3"));
    QCOMPARE(list->GetItemText(1, 8), Msg::nameEmpty());
    // The summary counts one add, no merge, one refusal and one opening entry of 5 points.
    QCOMPARE(dlg.findChild<QLabel *>(QStringLiteral("summaryLabel"))->text(),
             QStringLiteral("将新增 1 个客户，合并 0 个，拒绝 1 行；记入 1 条期初积分，共 5 分。"));
    QVERIFY(importButton->isEnabled());

    // A changed mapping needs a new dry run; without a name column there is none.
    dlg.findChild<QComboBox *>(QStringLiteral("nameColumnCombo"))->setCurrentIndex(0);
    // Setting the name combo to index 0, no column, drops the preview: the import button disables
    // and the list empties.
    QVERIFY(!importButton->isEnabled());
    QCOMPARE(list->GetItemCount(), 0);
    preview->click();
    // Without both a name and a phone column, no dry run starts, and the message says why.
    QCOMPARE(prompts.messages().last(), QStringLiteral("请选择名字和电话所在的列!"));
    // Index 1 restores the name column, and the preview runs again.
    dlg.findChild<QComboBox *>(QStringLiteral("nameColumnCombo"))->setCurrentIndex(1);
    preview->click();

    prompts.answer(false); // 确定导入吗? — no
    importButton->click();
    // Declining the confirmation leaves the table empty.
    QCOMPARE(sqlite3(testShop().paths().dbPath, "SELECT count(*) FROM kehuxinxilist"),
             QStringLiteral("0"));
    prompts.answer(true);
    importButton->click();
    // The confirmation is the second-last text, since the completion message follows it, and it
    // repeats the summary.
    QVERIFY(prompts.texts()
                .at(prompts.texts().size() - 2)
                .startsWith(QStringLiteral("确定导入吗?\n将新增 1 个客户")));
    QCOMPARE(prompts.messages().last(),
             QStringLiteral("导入完成: 新增 1 个客户，合并 0 个客户，记入 1 条期初积分。"));
    // The dialog records that it imported and closes as accepted.
    QVERIFY(dlg.imported());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(customers(testShop().paths().dbPath), QStringLiteral("甲|男|13900000001|||5"));

    // A file that cannot be read says why and leaves the dialog as it was.
    QFile bad(data.path(QStringLiteral("bad.xlsx")));
    // A few bytes of plain text under an .xlsx name make the read fail.
    QVERIFY(bad.open(QIODevice::WriteOnly) && bad.write("not a workbook") > 0);
    bad.close();
    QVERIFY(!dlg.loadFile(bad.fileName()));
    QVERIFY(prompts.messages().last().startsWith(QStringLiteral("无法读取该EXCEL文件")));
    QCOMPARE(dlg.findChild<QLineEdit *>(QStringLiteral("fileEdit"))->text(), path);
}

// firstKind chooses between the two kinds of each ledger: purchase or refund for consume entries,
// redemption or gift for points entries. Each row gives the sign the core must refuse for that
// kind.
void TestImport::coreRefusesWrongSigns_data() {
    QTest::addColumn<bool>("consume");
    QTest::addColumn<bool>("firstKind"); // purchase / redemption
    QTest::addColumn<int>("amount");
    QTest::addColumn<int>("cost");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative purchase")
        << true << true << -5 << 0 << LedgerOps::Msg::negativePurchase();
    QTest::newRow("negative cost") << true << true << 5 << -1 << LedgerOps::Msg::negativeCost();
    QTest::newRow("positive refund") << true << false << 5 << 0 << LedgerOps::Msg::positiveRefund();
    QTest::newRow("positive redemption")
        << false << true << 5 << 0 << LedgerOps::Msg::positiveRedemption();
    QTest::newRow("negative gift") << false << false << -5 << 0 << LedgerOps::Msg::negativeGift();
}

void TestImport::coreRefusesWrongSigns() {
    QFETCH(bool, consume);
    QFETCH(bool, firstKind);
    QFETCH(int, amount);
    QFETCH(int, cost);
    QFETCH(QString, message);
    TestDataDir data;
    const qint32 id = addCustomer(testShop(), QStringLiteral("甲"), QStringLiteral("1"));
    // The customer holds 100 points before the entry under test. The dump taken next shows that a
    // refusal writes nothing.
    QVERIFY(LedgerOps::addPointsEntry(testShop(), id, false, 100, QString()).ok());
    const QString before = sqlite3(testShop().paths().dbPath, ".dump");
    const DbResult r =
        consume ? LedgerOps::addConsumeEntry(testShop(), id, firstKind, amount, cost, QString(), 1)
                : LedgerOps::addPointsEntry(testShop(), id, firstKind, amount, QString());
    QCOMPARE(r.status, DbResult::Refused);
    QCOMPARE(r.message(), message);
    QCOMPARE(sqlite3(testShop().paths().dbPath, ".dump"), before);
    // Zero is allowed in both directions (the dialogs store a lone "-" as 0).
    QVERIFY((consume ? LedgerOps::addConsumeEntry(testShop(), id, firstKind, 0, 0, QString(), 1)
                     : LedgerOps::addPointsEntry(testShop(), id, firstKind, 0, QString()))
                .ok());
}

// Purchases, refunds, gifts, redemptions and deletions of each, at known moments: after
// each points entry the running balance is what the customer had then, and after the last
// entry it is his 积分数. Both ledger dialogs show his current points.
void TestImport::runningBalanceAgreesWithPoints() {
    TestDataDir data;
    PromptRecorder prompts;
    const QString db = testShop().paths().dbPath;
    const qint32 id = addCustomer(testShop(), QStringLiteral("甲"), QStringLiteral("1"));
    const qint32 other = addCustomer(testShop(), QStringLiteral("乙"), QStringLiteral("2"));
    int minute = 0;
    // Each booking gets its own minute, so that the two ledgers have one order.
    auto stamp = [&](const char *table, qint32 serial) {
        const QString t = QStringLiteral("10:%1:00").arg(minute++, 2, 10, QLatin1Char('0'));
        QCOMPARE(
            sqlite3(db, QStringLiteral("UPDATE %1 SET 日期='2024-01-02', 时间='%2' WHERE 序号=%3")
                            .arg(QLatin1String(table), t)
                            .arg(serial)),
            QString());
    };
    qint32 s = 0, firstPurchase = 0, redemption = 0;
    // Both helpers get the new entry's serial back in s through the last argument and stamp it at
    // once. points books a redemption when the value is negative and a gift otherwise.
    auto purchase = [&](qint32 who, qint32 amount, bool buy = true) {
        QVERIFY(LedgerOps::addConsumeEntry(testShop(), who, buy, amount, 0, QString(), 1, &s).ok());
        stamp("xiaofeilist", s);
    };
    auto points = [&](qint32 who, qint32 value, const QString &note = QString()) {
        QVERIFY(LedgerOps::addPointsEntry(testShop(), who, value < 0, value, note, &s).ok());
        stamp("jifenlist", s);
    };
    points(id, 100, "开业"); // 100
    purchase(id, 50);        // 150
    firstPurchase = s;
    points(id, -30); // 120
    redemption = s;
    purchase(other, 999);     // another customer's: not his
    purchase(id, -20, false); // a refund gives no points
    purchase(id, 20);         // 140
    points(id, 5);            // 145
    // Deleting the purchase of 50 and the redemption of 30 leaves the points entries 100, 5 and
    // the one that follows.
    QVERIFY(LedgerOps::deleteConsumeEntry(testShop(), id, firstPurchase).ok());
    QVERIFY(LedgerOps::deletePointsEntry(testShop(), id, redemption).ok());
    points(id, -60); // 100 - 60 + 20 + 5 = 65

    LedgerOps::PointsLedger ledger;
    QVERIFY(LedgerOps::loadPointsLedger(testShop(), id, ledger).ok());
    // There is one balance per remaining points entry. It is 100 after the opening gift, 125 after
    // the purchase of 20 and the gift of 5, and 65 after the redemption of 60. The refund and the
    // other customer's 999 add nothing.
    QCOMPARE(ledger.balances, (QList<qint64>{100, 125, 65}));
    const QString current =
        sqlite3(db, QStringLiteral("SELECT 积分数 FROM kehuxinxilist WHERE ID=%1").arg(id));
    QCOMPARE(QString::number(ledger.balances.last()), current);

    // A purchase in the same second as a redemption counts before it.
    QList<CJifenRecordset> entries(1);
    entries[0].m_strDate = QStringLiteral("2024-01-03");
    entries[0].m_strTime = QStringLiteral("09:00:00");
    entries[0].m_nPoints = -10;
    // The redemption of 10 at 09:00:00 counts the purchase of the same second before itself,
    // giving 0 + 10 − 10 = 0. The purchase a second later is not counted, so the only balance is
    // 0.
    QCOMPARE(LedgerOps::runningBalances(
                 entries, {{"2024-01-03", "09:00:00", 10}, {"2024-01-03", "09:00:01", 7}}),
             (QList<qint64>{0}));

    // The points dialog's fifth column holds the running balance, so its last row matches the
    // stored 积分数, as does the current-points field.
    CPointsDlg pointsDlg(testShop(), id);
    CReportList *list = pointsDlg.list();
    QCOMPARE(list->GetColumnTitle(4), QStringLiteral("积分余额"));
    QCOMPARE(list->GetItemText(list->GetItemCount() - 1, 4), current);
    QCOMPARE(pointsDlg.findChild<QLineEdit *>(QStringLiteral("currentPointsEdit"))->text(),
             current);
    // A row click still loads its note from the column after the balance.
    pointsDlg.OnClickList(0);
    QCOMPARE(pointsDlg.findChild<QLineEdit *>(QStringLiteral("noteEdit"))->text(),
             QStringLiteral("开业"));
    CConsumeDlg consumeDlg(testShop(), id);
    QCOMPARE(consumeDlg.findChild<QLineEdit *>(QStringLiteral("currentPointsEdit"))->text(),
             current);
    // Neither dialog showed a message while loading.
    QVERIFY(prompts.messages().isEmpty());
}

QTEST_MAIN(TestImport)
#include "tst_import.moc"
