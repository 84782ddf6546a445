/*
 * Exports tables to .xlsx workbooks and to CSV or text files, then reads the results back with
 * outside tools to check cell values, cell types, formats, sheet order and the parts of the
 * package. A helper Python script, run through runTool(), does the reading and writing with
 * openpyxl and prints JSON; dump(), textRows(), csvSheet() and partsDiff() turn that into Qt
 * values that QCOMPARE can compare. LibreOffice, run headless, converts workbooks and CSV files so
 * the tests see what a spreadsheet program shows. Most cases first make an existing file, export
 * into it, and check both what changed and what had to stay: other sheets, the backup sheet, the
 * .bak file, the old bytes after a refusal or failure, and no stray scratch files. initTestCase
 * must pass first, since every read-back needs python3, the script and openpyxl.
 */
#include "TestUtil.h"
#include "store/SafeFile.h"

#include "controls/ReportList.h"
#include "export/ExcelSheet.h"
#include "export/ListExport.h"
#include "export/TableExport.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <sys/resource.h>

namespace {

// This is the sheet name every export writes to. Each dump lookup and tool call below uses it.
const QString kSheet = QStringLiteral("工作表");

// Values that a naive writer breaks: quotes, apostrophes, the old separator
// sequence, line breaks, leading zeros and long digit strings.
const QStringList kTricky = {
    QStringLiteral("O'Brien"),     QStringLiteral("say \"hi\""),     QStringLiteral("a\",;.?\"b"),
    QStringLiteral("x,;.?y"),      QStringLiteral("第一行\n第二行"), QStringLiteral("0012"),
    QStringLiteral("13800138000"), QStringLiteral("  两边空格  "),   QStringLiteral("a,b"),
};

// The path comes from PK_SOURCE_DIR. If the variable is unset, the path starts at /tests and
// initTestCase fails on its existence check.
QString tool() {
    return qEnvironmentVariable("PK_SOURCE_DIR") + QStringLiteral("/tests/export/xlsx_tool.py");
}

// The script's standard output is returned. On a timeout after 120 s, a crash or a non-zero exit,
// stderr is logged and an empty array comes back, which the JSON parsers below read as an empty
// document. The calling comparison then fails rather than the test crashing.
QByteArray runTool(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{tool()} + args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << "xlsx_tool failed:" << p.readAllStandardError();
        return {};
    }
    return p.readAllStandardOutput();
}

// The workbook as openpyxl sees it: sheet name -> rows of values (null for no value).
struct Dumped {
    QStringList names;
    QList<QJsonArray> sheets;
    // An unknown sheet name gives an empty array, so a missing sheet shows up as a failed
    // comparison.
    QJsonArray sheet(const QString &name) const {
        const int i = int(names.indexOf(name));
        return i < 0 ? QJsonArray() : sheets.at(i);
    }
};

// The script prints an object with a "sheets" array of {name, rows}. An empty or invalid output
// leaves both lists empty.
Dumped dump(const QString &path) {
    Dumped d;
    const QJsonObject root =
        QJsonDocument::fromJson(runTool({QStringLiteral("dump"), path})).object();
    for (const QJsonValue &s : root.value(QStringLiteral("sheets")).toArray()) {
        d.names << s[QStringLiteral("name")].toString();
        d.sheets << s[QStringLiteral("rows")].toArray();
    }
    return d;
}

// Builds the expected read-back of sheets written only as text. Cases with figure columns turn
// those columns into numbers separately.
QJsonArray textRows(const QList<QStringList> &rows) {
    QJsonArray out;
    // Empty texts are empty cells.
    for (const QStringList &row : rows) {
        QJsonArray r;
        for (const QString &v : row)
            r.append(v.isEmpty() ? QJsonValue() : QJsonValue(v));
        out.append(r);
    }
    return out;
}

// The layout travels as one compact JSON argument. QVERIFY2 here returns only from this helper, so
// a caller goes on after a failed fixture and fails on its own checks instead.
void makeWorkbook(const QString &path, const QJsonObject &layout) {
    runTool({QStringLiteral("make"), path,
             QString::fromUtf8(QJsonDocument(layout).toJson(QJsonDocument::Compact))});
    QVERIFY2(QFile::exists(path), "fixture workbook not made");
}

// An unreadable or missing file gives empty bytes, so comparing it with the old contents fails.
QByteArray readBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only if the file opened and every byte was written.
bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Row i has nine texts with its figures derived from i. For example, i = 3 gives "客户3", "女",
// "13800000003", "青禾路3号", an empty note, then 30, 300, 180 and 120, so total sales minus cost
// equals profit. figures is left unset, so every column is exported as text.
ExportTable customerTable(int rows, const QString &prefix = QStringLiteral("客户")) {
    ExportTable t;
    t.titles = {QStringLiteral("名字"),   QStringLiteral("性别"),   QStringLiteral("电话"),
                QStringLiteral("地址"),   QStringLiteral("备注"),   QStringLiteral("积分数"),
                QStringLiteral("总消费"), QStringLiteral("总成本"), QStringLiteral("总盈利")};
    for (int i = 0; i < rows; ++i)
        t.rows << QStringList{prefix + QString::number(i),
                              i % 2 ? QStringLiteral("女") : QStringLiteral("男"),
                              QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                              QStringLiteral("青禾路%1号").arg(i),
                              QString(),
                              QString::number(i * 10),
                              QString::number(i * 100),
                              QString::number(i * 60),
                              QString::number(i * 40)};
    return t;
}

// A write failure may be reported with any of these three prefixes, English or Chinese, so each
// one counts.
bool isWriteFailure(const QString &error) {
    return error.startsWith(QStringLiteral("Error writing file")) ||
           error.startsWith(QStringLiteral("写入新的工作簿时出错")) ||
           error.startsWith(QStringLiteral("写入文件时出错"));
}

// The titles become the first row, as the sheet holds them.
QList<QStringList> withHeader(const ExportTable &t) {
    return QList<QStringList>{t.titles} + t.rows;
}

// Files in dir other than the ones named: left-over temporary files.
QStringList strayFiles(const QString &dir, const QStringList &expected) {
    QStringList out;
    // QDir::Hidden is needed because scratch files, such as the .pktmp- files in
    // leftoversOfKilledRunsGo, start with a dot.
    for (const QString &name :
         QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        if (!expected.contains(name))
            out << name;
    return out;
}

// LibreOffice, headless, with a profile of its own; it starts slowly, so each call
// handles several files.
bool libreOffice(const QStringList &args) {
    // The profile directory exists only for this call and is removed when the function returns.
    QTemporaryDir profile;
    QProcess p;
    p.start(QStringLiteral("soffice"),
            QStringList{QStringLiteral("-env:UserInstallation=") +
                            QUrl::fromLocalFile(profile.path()).toString(),
                        QStringLiteral("--headless"), QStringLiteral("--norestore")} +
                args);
    // Up to five minutes are allowed because a single LibreOffice start converts several files.
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        qWarning() << "soffice failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

// Every sheet of each file as a CSV file of its own: <outDir>/<base>-<sheet>.csv.
bool toCsvByLibreOffice(const QStringList &files, const QString &outDir,
                        const QString &infilter = {}) {
    QStringList args;
    if (!infilter.isEmpty())
        args << QStringLiteral("--infilter=") + infilter;
    args << QStringLiteral("--convert-to")
         << QStringLiteral(
                "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1")
         << QStringLiteral("--outdir") << outDir;
    // The files go last, after the options, so one LibreOffice start handles all of them.
    return libreOffice(args + files);
}

// A sheet as LibreOffice shows it (texts as displayed), trailing empty fields dropped.
QList<QStringList> csvSheet(const QString &dir, const QString &base, const QString &sheet) {
    // The name matches the <base>-<sheet>.csv files that toCsvByLibreOffice() writes.
    const QString path = dir + u'/' + base + u'-' + sheet + QStringLiteral(".csv");
    const QByteArray json = runTool({QStringLiteral("plaincsv"), path});
    QList<QStringList> rows;
    for (const QJsonValue &row : QJsonDocument::fromJson(json).array()) {
        QStringList fields;
        for (const QJsonValue &v : row.toArray())
            fields << v.toString();
        // Trailing empty fields are dropped, so ["甲", "", ""] becomes ["甲"] and compares with
        // expected rows that end at their last value.
        while (!fields.isEmpty() && fields.last().isEmpty())
            fields.removeLast();
        rows << fields;
    }
    return rows;
}

// These are names of parts inside the workbook's zip package, sorted into three lists by how they
// differ between two files.
struct Parts {
    QStringList changed, added, removed;
};

Parts partsDiff(const QString &oldFile, const QString &newFile) {
    const QJsonObject o =
        QJsonDocument::fromJson(runTool({QStringLiteral("parts"), oldFile, newFile})).object();
    // A key missing from the output gives an empty list.
    auto list = [&](const char *key) {
        QStringList out;
        for (const QJsonValue &v : o.value(QLatin1String(key)).toArray())
            out << v.toString();
        return out;
    };
    return {list("changed"), list("added"), list("removed")};
}

// A report list like the main window's customer list.
void fillList(CReportList &list, const ExportTable &t) {
    // Each entry is a title and a number. The tenth, ID, is not exported, as
    // listExportThroughSaveDialog shows with its nine columns.
    list.SetColumns(QStringLiteral(
        "名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;总消费,110;总成本,110;"
        "总盈利,110;ID,0;"));
    for (int r = 0; r < t.rows.size(); ++r) {
        // The returned index, not r, is used for the remaining cells of the row.
        const int row = list.InsertRow(r, t.rows.at(r).at(0));
        for (int c = 1; c < t.rows.at(r).size(); ++c)
            list.SetCellText(row, c, t.rows.at(r).at(c));
        // Column 9 receives r + 1 as the row's ID.
        list.SetCellText(row, 9, QString::number(r + 1));
    }
}

} // namespace

// The slots fall into groups in the order they run: names and titles, appending to workbooks, CSV
// files, figure columns, failures and refusals, and the list export through its dialogs.
class TestExport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void workbookNames_data();
    void workbookNames();
    void titles_data();
    void titles();

    void newWorkbookHoldsHeaderAndRows();
    void appendTwiceMakesBackupOnce();
    void otherSheetsSurvive();
    void oldRowsKeepTheirTypes();
    void numberFormatsAndHiddenSheetsSurvive();
    void sharedFormulasSurvive();
    void differentColumnsGoUnderTheirTitles();
    void gapsAndStrayCellsAreKept();
    void writerRowRules();
    void escapedTextsReadBack();
    void foreignWorkbooksKeepEveryPart();
    void charactersReadBack();
    void csvGuardHoldsInLibreOffice();
    void refusalsLeaveTheFile_data();
    void refusalsLeaveTheFile();
    void leftoversOfKilledRunsGo();

    void csvQuoting_data();
    void csvQuoting();
    void csvAppendKeepsBak();
    void csvOldEncodings_data();
    void csvOldEncodings();
    void csvAppendReadsQuotesInFields_data();
    void csvAppendReadsQuotesInFields();

    void figureColumnsOfEveryList_data();
    void figureColumnsOfEveryList();
    void appendRecalculatesTotals();
    void newRowsFollowLastValue();
    void macroWorkbooks();

    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();
    void shortScratchFilesAreRefused_data();
    void shortScratchFilesAreRefused();
    void longestNamesWork_data();
    void longestNamesWork();
    void unreadableWorkbookIsNotReplaced();
    void oversizedWorkbookIsRefused_data();
    void oversizedWorkbookIsRefused();
    void replaceKeepsLinkAndPermissions();
    void cancelLeavesNoBrokenFile_data();
    void cancelLeavesNoBrokenFile();

    void listExportThroughSaveDialog();
    void listExportRefusesEmptyList();
    void listExportCancelledDialog();
    void listExportReportsFailure();
    void listExportProgressCancel();
    void listExportAddsSuffix();
    void listExportFileNames_data();
    void listExportFileNames();
};

// Each tool is checked up front so that a missing one fails here with a clear message, not as
// empty dumps in every case.
void TestExport::initTestCase() {
    QVERIFY2(QFile::exists(QStringLiteral("/usr/bin/python3")),
             "python3 is needed to read workbooks");
    QVERIFY2(QFile::exists(tool()), qPrintable(tool()));
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, "openpyxl (python3-openpyxl) is needed to read workbooks");
}

void TestExport::workbookNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("workbook");
    // Only a name ending in ".xlsx", in any mix of case, counts as a workbook. "a.xlsx.bak" does
    // not, and neither does "xlsx" without a dot.
    QTest::newRow("lower") << "a.xlsx" << true;
    QTest::newRow("upper") << "/x/A.XLSX" << true;
    QTest::newRow("mixed") << "b.XlSx" << true;
    QTest::newRow("old xls") << "a.xls" << false;
    QTest::newRow("csv") << "a.csv" << false;
    QTest::newRow("xlsx inside") << "a.xlsx.bak" << false;
    QTest::newRow("no suffix") << "xlsx" << false;
}

void TestExport::workbookNames() {
    QFETCH(QString, name);
    QFETCH(bool, workbook);
    QCOMPARE(CExcelSheet::IsWorkbookName(name), workbook);
}

// The title keeps a slash, but the file name turns it into "_", as in "a/b" → "a_b". A statistics
// title with no run gives "数据统计表()".
void TestExport::titles_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("customers") << ExportTitle::customers(QStringLiteral("所有客户"))
                               << QStringLiteral("客户信息表(所有客户)")
                               << QStringLiteral("客户信息表(所有客户).xlsx");
    QTest::newRow("search with slash") << ExportTitle::customers(QStringLiteral("按名字查询 - a/b"))
                                       << QStringLiteral("客户信息表(按名字查询 - a/b)")
                                       << QStringLiteral("客户信息表(按名字查询 - a_b).xlsx");
    QTest::newRow("consumption") << ExportTitle::consumption(QStringLiteral("张三"))
                                 << QStringLiteral("消费购买表(客户名字-张三)")
                                 << QStringLiteral("消费购买表(客户名字-张三).xlsx");
    QTest::newRow("points") << ExportTitle::points(QStringLiteral("李四"))
                            << QStringLiteral("积分兑换表(客户名字-李四)")
                            << QStringLiteral("积分兑换表(客户名字-李四).xlsx");
    QTest::newRow("statistics")
        << ExportTitle::statistics(QStringLiteral("总消费额 - 按日统计 - 所有客户"))
        << QStringLiteral("数据统计表(总消费额 - 按日统计 - 所有客户)")
        << QStringLiteral("数据统计表(总消费额 - 按日统计 - 所有客户).xlsx");
    QTest::newRow("statistics before a run")
        << ExportTitle::statistics(QString()) << QStringLiteral("数据统计表()")
        << QStringLiteral("数据统计表().xlsx");
}

void TestExport::titles() {
    QFETCH(QString, title);
    QFETCH(QString, expected);
    QFETCH(QString, fileName);
    QCOMPARE(title, expected);
    // fileName() adds ".xlsx" to the title, after replacing characters a file name cannot hold.
    QCOMPARE(ExportText::fileName(title), fileName);
}

void TestExport::newWorkbookHoldsHeaderAndRows() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.xlsx"));
    ExportTable t = customerTable(3);
    // kTricky has nine values, one for each of the nine titles, so it forms one more full row.
    t.rows << kTricky; // nine values, one per column
    const ExportResult r = ExportTableToFile(path, t);
    QCOMPARE(r.status, ExportResult::Ok);

    const Dumped d = dump(path);
    // A new workbook gets only kSheet, without a backup sheet.
    QCOMPARE(d.names, QStringList{kSheet});
    // With no figure columns, "0012" and "13800138000" read back as texts, with leading zeros and
    // all digits intact.
    QCOMPARE(d.sheet(kSheet), textRows(withHeader(t)));
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("new.xlsx")}), QStringList());
}

void TestExport::appendTwiceMakesBackupOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("客户信息表(所有客户).xlsx"));
    const ExportTable a = customerTable(2, QStringLiteral("甲"));
    const ExportTable b = customerTable(1, QStringLiteral("乙"));
    const ExportTable c = customerTable(2, QStringLiteral("丙"));

    // The first export makes the file; the second finds it and appends.
    QCOMPARE(ExportTableToFile(path, a).status, ExportResult::Ok);
    QCOMPARE(ExportTableToFile(path, b).status, ExportResult::Ok);
    Dumped d = dump(path);
    // The first append adds the backup sheet after kSheet. It holds the sheet as it was before
    // that append: a's header and rows.
    QCOMPARE(d.names, (QStringList{kSheet, CExcelSheet::kBackupSheet}));
    // b's rows follow a's without a second header row, since the titles match.
    QCOMPARE(d.sheet(kSheet), textRows(withHeader(a) + b.rows));
    QCOMPARE(d.sheet(CExcelSheet::kBackupSheet), textRows(withHeader(a)));

    // The second append finds the backup sheet and leaves it alone.
    QCOMPARE(ExportTableToFile(path, c).status, ExportResult::Ok);
    d = dump(path);
    QCOMPARE(d.names, (QStringList{kSheet, CExcelSheet::kBackupSheet}));
    QCOMPARE(d.sheet(kSheet), textRows(withHeader(a) + b.rows + c.rows));
    QCOMPARE(d.sheet(CExcelSheet::kBackupSheet), textRows(withHeader(a)));
}

void TestExport::otherSheetsSurvive() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    // The prices sheet mixes numbers, a boolean, a formula, quotes and a line break, all of which
    // must come back unchanged.
    const QJsonArray prices = QJsonDocument::fromJson(R"js([
        ["商品", "单价", "库存", "在售"],
        ["大米", 3.25, 120, true],
        ["O'Neil \"特价\"", -7, 12345678901, false],
        [null, null, "=SUM(B2:B3)", null],
        ["第二行\n换行", 0.1, null, null]])js")
                                  .array();
    // The notes sheet has an empty row and a cell two columns to the right, gaps that must also
    // survive.
    const QJsonArray notes =
        QJsonDocument::fromJson(R"js([["备注"], [null], [null, null, "隔开的单元格"]])js").array();
    // The same figure is stored once as the text "15" and once as the number 20. The comparison
    // below requires each to keep its own type.
    const QJsonArray oldRows =
        QJsonDocument::fromJson(R"js([["名字", "积分数"], ["老客户", "15"], ["另一位", 20]])js")
            .array();
    makeWorkbook(path, QJsonObject{{QStringLiteral("sheets"),
                                    QJsonArray{QJsonObject{{"name", "价格"}, {"rows", prices}},
                                               QJsonObject{{"name", kSheet}, {"rows", oldRows}},
                                               QJsonObject{{"name", "备注"}, {"rows", notes}}}}});
    // The workbook is read before the export, so the later comparisons are against openpyxl's own
    // view of the untouched sheets.
    const Dumped before = dump(path);

    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("积分数")};
    t.rows = {{QStringLiteral("新客户"), QStringLiteral("30")}};
    const ExportResult r = ExportTableToFile(path, t);
    QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));

    const Dumped d = dump(path);
    // The backup sheet goes last, after every existing sheet, and the order of the others is
    // unchanged.
    QCOMPARE(d.names, (QStringList{QStringLiteral("价格"), kSheet, QStringLiteral("备注"),
                                   CExcelSheet::kBackupSheet}));
    QCOMPARE(d.sheet(QStringLiteral("价格")), before.sheet(QStringLiteral("价格")));
    QCOMPARE(d.sheet(QStringLiteral("备注")), before.sheet(QStringLiteral("备注")));
    // The backup is the old sheet as it was, numbers included.
    QCOMPARE(d.sheet(CExcelSheet::kBackupSheet), before.sheet(kSheet));
    // The sheet itself: the old rows as they were (a number stays a number), then the new one.
    QCOMPARE(d.sheet(kSheet),
             QJsonDocument::fromJson(R"js([["名字", "积分数"], ["老客户", "15"], ["另一位", 20],
                                                         ["新客户", "30"]])js")
                 .array());
}

void TestExport::oldRowsKeepTheirTypes() {
    // The user's own sheet: numbers, a date serial, true/false and formulas.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("typed.xlsx"));
    const QJsonArray rows = QJsonDocument::fromJson(R"js([
        ["名字", "电话", "积分数", "会员", "合计"],
        ["张三", 13900000000, 45292, true, "=C2*2"],
        ["李四", "0012", 1.5, false, "=SUM(C2:C3)"]])js")
                                .array();
    makeWorkbook(path, QJsonObject{{QStringLiteral("sheets"),
                                    QJsonArray{QJsonObject{{"name", kSheet}, {"rows", rows}}}}});
    // The "types" tool prints one array per row of [value, type] pairs: "s" for text, "n" for a
    // number and "f" for a formula, as the checks below use them.
    const QJsonArray before =
        QJsonDocument::fromJson(runTool({QStringLiteral("types"), path, kSheet})).array();
    QCOMPARE(before.size(), 3);

    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("电话"), QStringLiteral("积分数"),
                QStringLiteral("会员"), QStringLiteral("合计")};
    // Values that look like a number, a boolean and a formula are written as plain texts, since
    // figures is empty.
    t.rows = {{QStringLiteral("王五"), QStringLiteral("13700000000"), QStringLiteral("7"),
               QStringLiteral("TRUE"), QStringLiteral("=1+1")}};
    // The second pass appends into a workbook that already has its backup sheet. After pass p the
    // sheet has 3 + p rows: header, two old rows and p new ones.
    for (int pass = 1; pass <= 2; ++pass) {
        const ExportResult r = ExportTableToFile(path, t);
        QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
        const QJsonArray after =
            QJsonDocument::fromJson(runTool({QStringLiteral("types"), path, kSheet})).array();
        QCOMPARE(after.size(), 3 + pass);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(after.at(i), before.at(i)); // [value, type] of every old cell
        // The new rows are texts, a formula-like text included.
        for (const QJsonValue &cell : after.at(3).toArray())
            QCOMPARE(cell.toArray().at(1).toString(), QStringLiteral("s"));
    }
}

void TestExport::numberFormatsAndHiddenSheetsSurvive() {
    // Dates, percentages and money keep their look in every sheet that is written back.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("formats.xlsx"));
    // Each object gives a value and its number format. The text cell "名字" has no format and reads
    // back as General.
    const QJsonArray cells = QJsonDocument::fromJson(R"js([
        ["名字", {"v": 45296, "fmt": "yyyy-mm-dd"}, {"v": 0.125, "fmt": "0%"}, {"v": 12.5, "fmt": "#,##0.00\"元\""}]])js")
                                 .array();
    // The first sheet is hidden, and stays so.
    makeWorkbook(
        path,
        QJsonObject{{QStringLiteral("sheets"),
                     QJsonArray{QJsonObject{{"name", "价格"}, {"rows", cells}, {"hidden", true}},
                                QJsonObject{{"name", kSheet}, {"rows", cells}}}}});
    const QJsonArray expected =
        QJsonDocument::fromJson(R"js([["General", "yyyy-mm-dd", "0%", "#,##0.00\"元\""]])js")
            .array();
    // The fixture's formats are checked first, so a problem in the tool is not blamed on the
    // export.
    QCOMPARE(
        QJsonDocument::fromJson(runTool({QStringLiteral("formats"), path, QStringLiteral("价格")}))
            .array(),
        expected);

    ExportTable t;
    t.titles = {QStringLiteral("名字")};
    t.rows = {{QStringLiteral("张三")}};
    const ExportResult r = ExportTableToFile(path, t);
    QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
    // The backup sheet, copied from kSheet, must carry the same four formats as both original
    // sheets.
    for (const QString &sheet : {QStringLiteral("价格"), kSheet, CExcelSheet::kBackupSheet}) {
        const QJsonArray formats =
            QJsonDocument::fromJson(runTool({QStringLiteral("formats"), path, sheet})).array();
        QCOMPARE(formats.at(0), expected.at(0));
    }
    // States come in sheet order: the hidden first sheet stays hidden, and the new backup sheet is
    // visible.
    QCOMPARE(QJsonDocument::fromJson(runTool({QStringLiteral("states"), path})).array(),
             (QJsonArray{"hidden", "visible", "visible"}));
}

void TestExport::sharedFormulasSurvive() {
    // A column filled down in a spreadsheet program is stored as one shared formula.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.xlsx"));
    // Row 1 is an inline text header. Rows 2 to 5 hold A = r and a shared formula in B. Only B2
    // carries the formula text and the range B2:B5; the others carry just the shared index. The
    // cached value is r*2+2: for r = 3 that is 8, the same as A3*2+$A$2 = 6 + 2.
    QString rows =
        QStringLiteral(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名字</t></is></c></row>)");
    for (int r = 2; r <= 5; ++r)
        rows +=
            QStringLiteral(
                R"(<row r="%1"><c r="A%1"><v>%1</v></c><c r="B%1"><f t="shared" si="0"%2>%3</f><v>%4</v></c></row>)")
                .arg(r)
                .arg(r == 2 ? QStringLiteral(R"( ref="B2:B5")") : QString())
                .arg(r == 2 ? QStringLiteral("A2*2+$A$2") : QString())
                .arg(r * 2 + 2);
    runTool({QStringLiteral("raw"), path, rows});
    // A second sheet that is copied, and the export's own sheet where the rows are old rows.
    ExportTable t;
    t.titles = {QStringLiteral("名字")};
    t.rows = {{QStringLiteral("张三")}};
    const ExportResult r = ExportTableToFile(path, t);
    QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
    const QJsonArray after =
        QJsonDocument::fromJson(runTool({QStringLiteral("types"), path, kSheet})).array();
    // Index row-1 is row number row, since index 0 is the header. Each B cell must read back as
    // its own formula, for example "=A4*2+$A$2" in row 4.
    for (int row = 2; row <= 5; ++row)
        QCOMPARE(after.at(row - 1).toArray().at(1).toArray(),
                 (QJsonArray{QStringLiteral("=A%1*2+$A$2").arg(row), QStringLiteral("f")}));
    const QJsonArray backup =
        QJsonDocument::fromJson(runTool({QStringLiteral("types"), path, CExcelSheet::kBackupSheet}))
            .array();
    // Index 4 is row 5 of the backup sheet: the copy also keeps the shared formula expanded for
    // the last row of its range.
    QCOMPARE(backup.at(4).toArray().at(1).toArray(),
             (QJsonArray{QStringLiteral("=A5*2+$A$2"), QStringLiteral("f")}));
}

void TestExport::differentColumnsGoUnderTheirTitles() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    ExportTable first;
    first.titles = {QStringLiteral("名字"), QStringLiteral("电话")};
    first.rows = {{QStringLiteral("张三"), QStringLiteral("111")}};
    QCOMPARE(ExportTableToFile(path, first).status, ExportResult::Ok);

    ExportTable second;
    // The second table's titles come in a different order and include 性别, which the sheet has no
    // column for.
    second.titles = {QStringLiteral("电话"), QStringLiteral("性别"), QStringLiteral("名字")};
    second.rows = {{QStringLiteral("222"), QStringLiteral("女"), QStringLiteral("李四")}};
    const ExportResult r = ExportTableToFile(path, second);
    QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
    // Each value lands under its matching title. The new title is added at the end of the header,
    // and the old row gets an empty cell under it.
    QCOMPARE(dump(path).sheet(kSheet),
             QJsonDocument::fromJson(R"js([["名字", "电话", "性别"], ["张三", "111", null],
                                                                   ["李四", "222", "女"]])js")
                 .array());
}

void TestExport::gapsAndStrayCellsAreKept() {
    // A sheet filled by hand: empty header cells and a cell far to the right.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hand.xlsx"));
    // Builds a 62-cell row with the given columns set and every other cell empty. This matches how
    // dump() pads rows to the widest column.
    auto row = [](std::initializer_list<std::pair<int, const char *>> cells) {
        QJsonArray r;
        for (int i = 0; i < 62; ++i)
            r.append(QJsonValue());
        for (const auto &[column, text] : cells)
            r[column] = QString::fromUtf8(text);
        return r;
    };
    // The header leaves column 1 empty even though row 2 has "x" there, and "远" sits alone in
    // column 60.
    const QJsonArray old{row({{0, "名字"}, {2, "备注"}}), row({{0, "张三"}, {1, "x"}, {60, "远"}})};
    QJsonArray fixture;
    for (const QJsonValue &r : old) {
        // Trailing empty cells are cut off, so the fixture writes only up to each row's last
        // value.
        QJsonArray trimmed = r.toArray();
        while (trimmed.last().isNull())
            trimmed.removeLast();
        fixture.append(trimmed);
    }
    makeWorkbook(path, QJsonObject{{QStringLiteral("sheets"),
                                    QJsonArray{QJsonObject{{"name", kSheet}, {"rows", fixture}}}}});
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("电话")};
    t.rows = {{QStringLiteral("李四"), QStringLiteral("222")}};
    const ExportResult r = ExportTableToFile(path, t);
    QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
    // 电话 goes to column 61, the first after every used column including the stray one at 60. It
    // does not go into the empty header cell at column 1. 李四's row leaves column 1 empty.
    const QJsonArray expected{row({{0, "名字"}, {2, "备注"}, {61, "电话"}}),
                              row({{0, "张三"}, {1, "x"}, {60, "远"}}),
                              row({{0, "李四"}, {61, "222"}})};
    QCOMPARE(dump(path).sheet(kSheet), expected);
}

void TestExport::writerRowRules() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rules.xlsx"));
    CExcelSheet sheet(path, kSheet, true);
    QVERIFY(sheet.IsReady());
    // In a batch, rows stay in memory until Flush(). The check that no file exists before Flush
    // depends on this.
    sheet.StartBatch();

    // A row before any header fails, and GetError() reports why.
    QVERIFY(!sheet.PutRow({QStringLiteral("x")}, 0, false));
    QCOMPARE(sheet.GetError(), QStringLiteral("No header row. Add header row first\n"));
    // Two equal titles are refused before any header is set.
    QVERIFY(!sheet.SetHeaderRow({QStringLiteral("名字"), QStringLiteral("名字")}, false));
    QCOMPARE(sheet.GetError(), QStringLiteral("Duplicate header row field:名字\n"));
    QVERIFY(sheet.SetHeaderRow({QStringLiteral("名字"), QStringLiteral("电话")}, false));
    // Three fields do not fit under two titles.
    QVERIFY(
        !sheet.PutRow({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 0, false));
    QCOMPARE(sheet.GetError(),
             QStringLiteral(
                 "Number of columns to be added cannot be greater than the number of fields\n"));
    // With the last argument true, the row is taken as a new header row. One field is fewer than
    // the two titles already set.
    QVERIFY(!sheet.PutRow({QStringLiteral("only")}, 1, true));
    QCOMPARE(sheet.GetError(),
             QStringLiteral("Number of columns in new header row cannot be less than the "
                            "number of columns in previous header row"));

    // Row 5 on a table of 2 rows: two blank rows, then the row.
    QVERIFY(sheet.PutRow({QStringLiteral("张三"), QStringLiteral("1")}, 0, false));
    // The row count includes the header: header, 张三, two blank rows, then 王五 as row 5.
    QVERIFY(sheet.PutRow({QStringLiteral("王五"), QStringLiteral("5")}, 5, false));
    QCOMPARE(sheet.GetRowCount(), 5);
    QStringList fields;
    QVERIFY(sheet.GetRowFields(fields, 3));
    // Blank filler rows hold one space per field, not empty texts.
    QCOMPARE(fields, (QStringList{QStringLiteral(" "), QStringLiteral(" ")}));
    // Inserting before row 2, and reading on from the cursor.
    QVERIFY(sheet.PutRow({QStringLiteral("李四"), QStringLiteral("2")}, 2, false));
    // Putting 李四 at row 2 pushed 张三 down to row 3.
    QVERIFY(sheet.GetRowFields(fields, 2));
    QCOMPARE(fields.first(), QStringLiteral("李四"));
    // Index 0 reads the row after the last one read. After row 2 that is 张三 in row 3.
    QVERIFY(sheet.GetRowFields(fields, 0));
    QCOMPARE(fields.first(), QStringLiteral("张三"));
    // The sheet has six rows by now, so row 7 fails.
    QVERIFY(!sheet.GetRowFields(fields, 7));
    QCOMPARE(sheet.GetError(),
             QStringLiteral("Desired row is greater than total number of rows in spreadsheet\n"));

    QVERIFY(!QFile::exists(path)); // nothing written during the batch
    QVERIFY(sheet.Flush());
    QCOMPARE(dump(path).sheet(kSheet),
             QJsonDocument::fromJson(R"js([["名字", "电话"], ["李四", "2"], ["张三", "1"],
                                                                   [" ", " "], [" ", " "], ["王五", "5"]])js")
                 .array());

    // Without a batch every row is written at once.
    QVERIFY(sheet.PutRow({QStringLiteral("赵六"), QStringLiteral("6")}, 0, false));
    // Once Flush() has ended the batch, each PutRow writes the file. Without a new batch, the
    // seventh row is on disk at once.
    QCOMPARE(dump(path).sheet(kSheet).size(), 7);
}

void TestExport::escapedTextsReadBack() {
    // Look-alikes of the workbook's own escape that are none, and one that is: each
    // reads back as it was written.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("esc.xlsx"));
    ExportTable t;
    t.titles = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                QStringLiteral("e")};
    // Only "_x0041_" has the exact form of the workbook's character escape. The others differ in
    // sign, spacing, digit count or surrounding underscores.
    t.rows = {{QStringLiteral("_x0041_"), QStringLiteral("_x+041_"), QStringLiteral("_x 41 _"),
               QStringLiteral("_x-001_ _x41_"), QStringLiteral("__x0041__")}};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    // Appending rereads the rows written by the first export. Every escape-like text must survive
    // that round trip too.
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok); // appended
    const QJsonObject d =
        QJsonDocument::fromJson(runTool({QStringLiteral("dump"), path, QStringLiteral("1")}))
            .object();
    const QJsonArray rows =
        d[QStringLiteral("sheets")].toArray().at(0)[QStringLiteral("rows")].toArray();
    // The header comes once, then the same row from each of the two exports.
    QCOMPARE(rows, textRows(withHeader(t) + t.rows));
}

void TestExport::foreignWorkbooksKeepEveryPart() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("lo")) &&
            QDir(dir.path()).mkpath(QStringLiteral("cmp")));
    const QString byOpenpyxl = dir.filePath(QStringLiteral("rich.xlsx"));
    // The "rich" fixture is written by openpyxl. LibreOffice then saves a second version of it, so
    // the export is checked against two ways of laying out the package.
    runTool({QStringLiteral("rich"), byOpenpyxl});
    QVERIFY(QFile::exists(byOpenpyxl));
    // The same workbook as LibreOffice saves it: shared strings, its own part names.
    QVERIFY(
        libreOffice({QStringLiteral("--convert-to"), QStringLiteral("xlsx"),
                     QStringLiteral("--outdir"), dir.filePath(QStringLiteral("lo")), byOpenpyxl}));
    const QString byLibreOffice = dir.filePath(QStringLiteral("lo/rich.xlsx"));
    QVERIFY(QFile::exists(byLibreOffice));
    QVERIFY(readBytes(byLibreOffice).size() > 0);

    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("电话"), QStringLiteral("积分数")};
    t.rows = {{QStringLiteral("王五"), QStringLiteral("13700137000"), QStringLiteral("30")},
              {QStringLiteral("赵六"), QStringLiteral("13600136000"), QStringLiteral("-5")}};
    // Column 2, 积分数, is a figure column, so "-5" must read back as the number -5 and not as text.
    t.figures = {2};
    // These three parts list the sheets of a workbook, so adding the backup sheet has to change
    // them.
    const QStringList indexParts{QStringLiteral("[Content_Types].xml"),
                                 QStringLiteral("xl/_rels/workbook.xml.rels"),
                                 QStringLiteral("xl/workbook.xml")};
    QStringList converted;
    const QStringList makers{QStringLiteral("openpyxl"), QStringLiteral("libreoffice")};
    for (const QString &maker : makers) {
        const QString source = maker == makers.first() ? byOpenpyxl : byLibreOffice;
        const QString before = dir.filePath(QStringLiteral("cmp/o-%1.xlsx").arg(maker));
        const QString once = dir.filePath(QStringLiteral("once-%1.xlsx").arg(maker));
        const QString after = dir.filePath(QStringLiteral("cmp/a-%1.xlsx").arg(maker));
        // before stays untouched for the comparisons; after is the copy the export writes into.
        QVERIFY(QFile::copy(source, before) && QFile::copy(source, after));

        ExportResult r = ExportTableToFile(after, t);
        QVERIFY2(r.status == ExportResult::Ok, qPrintable(maker + u' ' + r.error));
        // First time: the sheet, the backup made beside it and the parts listing sheets.
        Parts p = partsDiff(before, after);
        QCOMPARE(p.removed, QStringList());
        QCOMPARE(p.added.size(), 1);
        QVERIFY2(p.added.first().startsWith(QStringLiteral("xl/worksheets/")),
                 qPrintable(p.added.first()));
        QCOMPARE(p.changed.size(), 4);
        QStringList sheetPart = p.changed;
        for (const QString &part : indexParts)
            QVERIFY2(sheetPart.removeOne(part), qPrintable(maker + u' ' + part));
        // After the index parts are removed from the list, the one part left must be a worksheet.
        QVERIFY(sheetPart.first().startsWith(QStringLiteral("xl/worksheets/sheet")));
        // Second time: only the sheet.
        QVERIFY(QFile::copy(after, once));
        r = ExportTableToFile(after, t);
        QVERIFY2(r.status == ExportResult::Ok, qPrintable(maker + u' ' + r.error));
        p = partsDiff(once, after);
        // The second export changes the same sheet part and nothing else, since the backup sheet
        // already exists.
        QCOMPARE(p.changed, sheetPart);
        QCOMPARE(p.added + p.removed, QStringList());

        // openpyxl reads it: the rows added, figures as numbers, the date system kept.
        const QJsonArray rows =
            QJsonDocument::fromJson(runTool({QStringLiteral("types"), after, kSheet})).array();
        // Two exports of two rows each make 7 rows, so the fixture's kSheet started with 3.
        QCOMPARE(rows.size(), 7);
        QCOMPARE(rows.at(6).toArray().at(1).toArray(), (QJsonArray{"13600136000", "s"}));
        QCOMPARE(rows.at(6).toArray().at(2).toArray(), (QJsonArray{-5, "n"}));
        // Row 1, column 3 still reads as the date 1990-05-01, so the workbook's date system was
        // not changed by rewriting it.
        QCOMPARE(rows.at(1).toArray().at(3).toArray().at(0).toString(),
                 QStringLiteral("1990-05-01T00:00:00"));
        converted << before << after;
    }

    // LibreOffice opens them and shows the same values, plus the new rows.
    const QString out = dir.filePath(QStringLiteral("csv"));
    QVERIFY(toCsvByLibreOffice(converted, out));
    for (const QString &maker : makers) {
        const QString o = QStringLiteral("o-") + maker, a = QStringLiteral("a-") + maker;
        const QList<QStringList> prices = csvSheet(out, o, QStringLiteral("价格"));
        QVERIFY(prices.size() >= 6);
        QCOMPARE(prices.at(1).value(3), QStringLiteral("2024-01-05")); // counted from 1904
        QCOMPARE(csvSheet(out, a, QStringLiteral("价格")), prices);
        const QList<QStringList> old = csvSheet(out, o, kSheet);
        QCOMPARE(old.at(1).value(3), QStringLiteral("1990-05-01"));
        // LibreOffice must show the old rows as before, then both exports' rows as typed, phone
        // numbers as texts and -5 as "-5".
        QList<QStringList> expected = old;
        for (int pass = 0; pass < 2; ++pass)
            for (const QStringList &row : t.rows)
                expected << row;
        QCOMPARE(csvSheet(out, a, kSheet), expected);
        QCOMPARE(csvSheet(out, a, CExcelSheet::kBackupSheet), old);
    }
}

void TestExport::charactersReadBack() {
    // Characters XML cannot hold, and a text longer than a cell takes, in a new workbook
    // and appended to it; openpyxl and LibreOffice read them back.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("chars.xlsx"));
    // There are 40000 copies of one character, more than Xlsx::kMaxCellChars, so this is the one
    // cell that gets cut.
    const QString longText = QString(40000, QChar(0x957F));
    ExportTable t;
    t.titles = {QStringLiteral("文字"), QStringLiteral("积分数"), QStringLiteral("电话")};
    const QStringList texts{QStringLiteral("a") + QChar(0xFFFE) + u'b',
                            QStringLiteral("c") + QChar(0xFFFF) + u'd',
                            QStringLiteral("e") + QChar(0) + u'f',
                            QStringLiteral("g\x01h\x1Fi\x7Fj"),
                            QStringLiteral("k\rl\nm\tn"),
                            QStringLiteral("_x0041_"),
                            longText};
    // Row i gets the figure i*100-50 (-50, 50, …, 550 for i = 0 to 6) and a phone number ending in
    // i.
    for (int i = 0; i < texts.size(); ++i)
        t.rows << QStringList{texts.at(i), QString::number(i * 100 - 50),
                              QStringLiteral("1380013800%1").arg(i)};
    // Column 1 is a figure column, so the numbers are stored as numbers and can be summed.
    t.figures = {1};
    for (int pass = 0; pass < 2; ++pass) {
        const ExportResult r = ExportTableToFile(path, t);
        QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
        // Each pass reports one cut cell, the long text. The other characters are kept, not
        // counted as cut.
        QCOMPARE(r.cutCells, 1);
    }
    // The success text for one cut cell names that count.
    QVERIFY(ExportText::success(1).contains(QStringLiteral("1 个单元格")));

    QList<QStringList> expected{t.titles};
    for (int pass = 0; pass < 2; ++pass)
        for (QStringList row : t.rows) {
            if (row.first() == longText)
                row.first().truncate(Xlsx::kMaxCellChars);
            expected << row;
        }
    const QJsonObject d =
        QJsonDocument::fromJson(runTool({QStringLiteral("dump"), path, QStringLiteral("1")}))
            .object();
    const QJsonArray rows =
        d[QStringLiteral("sheets")].toArray().at(0)[QStringLiteral("rows")].toArray();
    QCOMPARE(rows.size(), expected.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonArray row = rows.at(i).toArray();
        // The first column must equal the original text exactly, including NUL, U+FFFE, U+FFFF and
        // control characters.
        QCOMPARE(row.at(0).toString(), expected.at(i).at(0));
        if (i > 0)
            QCOMPARE(row.at(1).toDouble(), expected.at(i).at(1).toDouble()); // a number
        QCOMPARE(row.at(2).toString(), expected.at(i).at(2));                // a text
    }

    // Sums over the figure column work in LibreOffice; phone numbers stay as written.
    const QString sums = dir.filePath(QStringLiteral("sums.xlsx"));
    QVERIFY(QFile::copy(path, sums));
    // The "addsum" tool is given column B and the row count. The total is read back below from the
    // row right after the data.
    runTool({QStringLiteral("addsum"), sums, kSheet, QStringLiteral("B"),
             QString::number(expected.size())});
    const QString out = dir.filePath(QStringLiteral("csv"));
    QVERIFY(toCsvByLibreOffice({path, sums}, out));
    const QList<QStringList> shown = csvSheet(out, QStringLiteral("chars"), kSheet);
    QCOMPARE(shown.size(), expected.size());
    for (int i = 0; i < shown.size(); ++i) {
        QStringList row = expected.at(i);
        // Apart from this change, LibreOffice shows every cell exactly as written, cut long text
        // included.
        row.first().replace(u'\r', u'\n'); // LibreOffice keeps a line break as a line feed
        QCOMPARE(shown.at(i), row);
    }
    // Each pass adds -50 + 50 + 150 + 250 + 350 + 450 + 550 = 1750, so two passes total 3500.
    int total = 0;
    for (int i = 1; i < expected.size(); ++i)
        total += expected.at(i).at(1).toInt();
    QCOMPARE(csvSheet(out, QStringLiteral("sums"), kSheet).value(expected.size()).value(1),
             QString::number(total));
}

void TestExport::csvGuardHoldsInLibreOffice() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("guard.csv"));
    ExportTable t;
    t.titles = {QStringLiteral("值")};
    // Each value begins with a sign or a tab that a spreadsheet program may take as the start of a
    // formula. "-4" and "12.5" are plain numbers.
    const QStringList values{QStringLiteral("=1+1"),
                             QStringLiteral("=HYPERLINK(\"http://example.com\";\"点我\")"),
                             QStringLiteral("+2+3"),
                             QStringLiteral("-4+1"),
                             QStringLiteral("@SUM(1;2)"),
                             QStringLiteral("\t=1+2"),
                             QStringLiteral("-4"),
                             QStringLiteral("12.5"),
                             QStringLiteral("a") + QChar(0) + u'b'};
    for (const QString &v : values)
        t.rows << QStringList{v};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    // The NUL character of the last value is not written into the CSV file.
    QVERIFY(!readBytes(path).contains('\0'));
    // A file written without the guard shows that formulas are evaluated.
    const QString bare = dir.filePath(QStringLiteral("bare.csv"));
    QFile f(bare);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // This line is written by hand, so it lacks whatever the export adds in front of a formula.
    f.write("\"=1+1\"\r\n");
    f.close();
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(toCsvByLibreOffice(
        {path, bare}, out,
        QStringLiteral("CSV:44,34,76,1,,1033,false,false,false,false,false,false,true")));
    // The unguarded file shows 2. This proves the import options below evaluate formulas, so the
    // guarded rows are a real test.
    QCOMPARE(csvSheet(out, QStringLiteral("bare"), QStringLiteral("bare")).value(0).value(0),
             QStringLiteral("2"));
    const QList<QStringList> shown =
        csvSheet(out, QStringLiteral("guard"), QStringLiteral("guard"));
    // The guarded file shows its header plus one row per value.
    QCOMPARE(shown.size(), values.size() + 1);
    for (int i = 0; i < values.size(); ++i) {
        const QString cell = shown.at(i + 1).value(0);
        QString value = values.at(i);
        value.remove(QChar(0));
        // The two plain numbers must show as written. Every other cell must end with the value and
        // add at most one character in front of it.
        if (value == u"-4" || value == u"12.5")
            QCOMPARE(cell, value); // numbers stay numbers
        else
            QVERIFY2(cell.endsWith(value.trimmed()) && cell.size() <= value.size() + 1,
                     qPrintable(cell));
    }
}

void TestExport::refusalsLeaveTheFile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // cfb is the eight given bytes followed by zeros, 512 bytes in all. Both rows start with it.
    const QByteArray cfb = QByteArray::fromHex("D0CF11E0A1B11AE1") + QByteArray(504, '\0');
    const QByteArray info =
        QByteArray::fromHex("45006E006300720079007000740069006F006E0049006E0066006F00");
    // Only the encrypted row contains the info bytes, placed after 1000 zero bytes. The old xls
    // row has the same start without them, and gets the other refusal.
    QTest::newRow("encrypted") << cfb + QByteArray(1000, '\0') + info + QByteArray(100, '\0')
                               << QStringLiteral("该工作簿设有打开密码（已加密）");
    QTest::newRow("old xls") << cfb + QByteArray(2000, '\x01')
                             << QStringLiteral("旧格式的Excel文件(.xls)");
}

void TestExport::refusalsLeaveTheFile() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // The name ends in .xlsx, so the refusal comes from the bytes, not from the name.
    const QString path = dir.filePath(QStringLiteral("locked.xlsx"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    const ExportResult r = ExportTableToFile(path, customerTable(2));
    QCOMPARE(r.status, ExportResult::Failed);
    QVERIFY2(r.error.contains(message), qPrintable(r.error));
    // After a refusal the file is byte for byte what was written.
    QCOMPARE(readBytes(path), bytes);
}

void TestExport::leftoversOfKilledRunsGo() {
    // What a killed export leaves beside its target: the next export removes it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.xlsx"));
    QCOMPARE(ExportTableToFile(path, customerTable(2)).status, ExportResult::Ok);
    // Named after the process and the computer that made it (this one; the process gone).
    const QString stale = dir.filePath(
        QStringLiteral(".pktmp-2147483000@%1-abcdef").arg(SafeFile::ownerTag().section(u'@', 1)));
    QFile f(stale);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("PK half a workbook");
    f.close();
    QCOMPARE(ExportTableToFile(path, customerTable(1)).status, ExportResult::Ok);
    // The next export removes the stale file as well as its own scratch files, leaving only the
    // workbook.
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("list.xlsx")}), QStringList());
}

void TestExport::csvQuoting_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("field");
    // Every field is quoted, even plain text. Embedded quotes are doubled, and line breaks stay
    // inside the quotes.
    QTest::newRow("plain") << "张三" << QByteArray("\"张三\"");
    QTest::newRow("comma") << "a,b" << QByteArray("\"a,b\"");
    QTest::newRow("quotes doubled") << "say \"hi\"" << QByteArray("\"say \"\"hi\"\"\"");
    QTest::newRow("apostrophe") << "O'Brien" << QByteArray("\"O'Brien\"");
    QTest::newRow("old separator") << "a\",;.?\"b" << QByteArray("\"a\"\",;.?\"\"b\"");
    QTest::newRow("line break") << "一\n二" << QByteArray("\"一\n二\"");
    QTest::newRow("crlf") << "一\r\n二" << QByteArray("\"一\r\n二\"");
    QTest::newRow("empty") << "" << QByteArray("\"\"");
    QTest::newRow("sheet name") << "工作表" << QByteArray("\"工作表\"");
}

void TestExport::csvQuoting() {
    QFETCH(QString, value);
    QFETCH(QByteArray, field);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.csv"));
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("备注")};
    t.rows = {{value, QStringLiteral("x")}};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);

    // The file begins with the UTF-8 byte-order mark, and every line ends in CR LF, including the
    // last.
    const QByteArray expected = "\xEF\xBB\xBF\"名字\",\"备注\"\r\n" + field + ",\"x\"\r\n";
    QCOMPARE(readBytes(path), expected);
    // Python's csv module reads the value back intact.
    const QJsonArray rows = QJsonDocument::fromJson(runTool({QStringLiteral("csv"), path})).array();
    QCOMPARE(rows, (QJsonArray{QJsonArray{"名字", "备注"}, QJsonArray{value, "x"}}));
    // So does the writer itself.
    CExcelSheet again(path, kSheet, false);
    QStringList fields;
    QVERIFY(again.GetRowFields(fields, 2));
    QCOMPARE(fields, (QStringList{value, QStringLiteral("x")}));
}

void TestExport::csvAppendKeepsBak() {
    QTemporaryDir dir;
    // A .txt name is written the same way as CSV, as the csv tool reads it below.
    const QString path = dir.filePath(QStringLiteral("list.txt"));
    const ExportTable a = customerTable(2, QStringLiteral("甲"));
    const ExportTable b = customerTable(1, QStringLiteral("乙"));
    QCOMPARE(ExportTableToFile(path, a).status, ExportResult::Ok);
    // A new file gets no .bak; only an append makes one.
    QVERIFY(!QFile::exists(path + QStringLiteral(".bak")));
    const QByteArray first = readBytes(path);

    QCOMPARE(ExportTableToFile(path, b).status, ExportResult::Ok);
    // The .bak holds the file exactly as it was before the append.
    QCOMPARE(readBytes(path + QStringLiteral(".bak")), first);
    QJsonArray expected;
    // The appended rows follow under the one header row.
    for (const QStringList &row : withHeader(a) + b.rows)
        expected.append(QJsonArray::fromStringList(row));
    QCOMPARE(QJsonDocument::fromJson(runTool({QStringLiteral("csv"), path})).array(), expected);
}

void TestExport::csvOldEncodings_data() {
    // A list written by an older program: GBK, no byte-order mark.
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<bool>("text");
    const QByteArray gbk(
        "\xc3\xfb\xd7\xd6,\xb5\xe7\xbb\xb0\r\n\xd5\xc5\xc8\xfd,111\r\n"); // 名字,电话 / 张三,111
    // true means the old file is read as text and appended to. false means the export is refused.
    QTest::newRow("gbk") << gbk << true;
    QTest::newRow("utf-8 without mark") << QByteArray("名字,电话\n张三,111\n") << true;
    // The explicit lengths keep the zero bytes that a plain string literal would cut off.
    QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << false;
    QTest::newRow("utf-16") << QByteArray("\xff\xfeT\x54,\0", 6) << false;
    QTest::newRow("neither") << QByteArray("\xff\xff\xff,\x80\r\n") << false;
}

void TestExport::csvOldEncodings() {
    QFETCH(QByteArray, old);
    QFETCH(bool, text);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(old);
    f.close();
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("电话")};
    t.rows = {{QStringLiteral("李四"), QStringLiteral("222")}};
    const ExportResult r = ExportTableToFile(path, t);
    // A refused file keeps its bytes, and no scratch file stays beside it.
    if (!text) {
        QCOMPARE(r.status, ExportResult::Failed);
        QVERIFY2(r.error.contains(QStringLiteral("文件不是文本文件")), qPrintable(r.error));
        QCOMPARE(readBytes(path), old);
        QCOMPARE(strayFiles(dir.path(), {QStringLiteral("list.csv")}), QStringList());
        return;
    }
    QCOMPARE(r.status, ExportResult::Ok);
    QCOMPARE(QJsonDocument::fromJson(runTool({QStringLiteral("csv"), path})).array(),
             QJsonDocument::fromJson(R"js([["名字", "电话"], ["张三", "111"], ["李四", "222"]])js")
                 .array());
    // The rewrite keeps the original bytes, in their old encoding, in the .bak file.
    QCOMPARE(readBytes(path + QStringLiteral(".bak")), old);
    // Later exports leave the first .bak, the file as the older program left it.
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    QCOMPARE(readBytes(path + QStringLiteral(".bak")), old);
    // Four rows: the header, 张三, and 李四 from each of the two exports.
    QCOMPARE(QJsonDocument::fromJson(runTool({QStringLiteral("csv"), path})).array().size(), 4);
}

// A CSV file written by another program: a quote inside a field that does not begin with
// one is part of the text, and the rows after it stay rows of their own.
void TestExport::csvAppendReadsQuotesInFields_data() {
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QString>("rows"); // the file's rows afterwards, joined by "/" and "|"
    // The quote in "12\" pizza" is part of the text. The rows after it stay separate rows and are
    // not swallowed into one quoted field.
    QTest::newRow("inch mark") << QByteArray(
                                      "名字,备注\r\n张三,12\" pizza\r\n李四,好\r\n王五,x\r\n")
                               << QString("名字|备注/张三|12\" pizza/李四|好/王五|x/新|n");
    // The first field ends with a quote. The second is properly quoted, and its doubled quotes
    // read as b,"c".
    QTest::newRow("quote last") << QByteArray("名字,备注\n张三,a\"\n李四,\"b,\"\"c\"\"\"\n")
                                << QString("名字|备注/张三|a\"/李四|b,\"c\"/新|n");
}

void TestExport::csvAppendReadsQuotesInFields() {
    QFETCH(QByteArray, old);
    QFETCH(QString, rows);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.csv"));
    QVERIFY(writeBytes(path, old));
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("备注")};
    t.rows = {{QStringLiteral("新"), QStringLiteral("n")}};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    QStringList joined;
    for (const QJsonValue &row :
         QJsonDocument::fromJson(runTool({QStringLiteral("csv"), path})).array()) {
        QStringList fields;
        for (const QJsonValue &v : row.toArray())
            fields << v.toString();
        joined << fields.join(u'|');
    }
    QCOMPARE(joined.join(u'/'), rows);
    // The .bak keeps the other program's bytes exactly.
    QCOMPARE(readBytes(path + QStringLiteral(".bak")), old);
}

// Every figure column of every list goes into a workbook as a number, so that SUM and
// MAX count it: the statistics' sums and the points ledger's 积分余额 too.
void TestExport::figureColumnsOfEveryList_data() {
    QTest::addColumn<QString>("columns");
    QTest::addColumn<QStringList>("row");
    QTest::addColumn<QList<bool>>("numbers");
    // Each row has one value fewer than the column list, leaving ID out. The cell count below
    // confirms ID is not exported.
    QTest::newRow("customers")
        << "名字,120;电话,120;积分数,110;总消费,110;总成本,110;总盈利,110;ID,0;"
        << QStringList{"张三", "13800138000", "15", "200", "120", "80"}
        << QList<bool>{false, false, true, true, true, true};
    QTest::newRow("consumption ledger")
        << "日期,120;时间,120;操作类型,100;消费金额,120;成本,120;备注,120;序号,0;"
        << QStringList{"2024-01-05", "10:00:00", "消费购买", "268", "150", "x"}
        << QList<bool>{false, false, false, true, true, false};
    QTest::newRow("points ledger")
        << "日期,120;时间,120;操作类型,100;积分数,120;积分余额,120;备注,120;序号,0;"
        << QStringList{"2024-01-05", "10:00:00", "赠送积分", "50", "887391", "x"}
        << QList<bool>{false, false, false, true, true, false};
    // "2021" under 日期 stays text, while "154545" under 总消费额 becomes a number. The column, not how
    // the text looks, decides.
    QTest::newRow("consumption sums")
        << "日期,150;总消费额,150;名字,150;ID,0" << QStringList{"2021", "154545", "张三"}
        << QList<bool>{false, true, false};
    QTest::newRow("profit sums") << "日期,150;总盈利额,150;ID,0"
                                 << QStringList{"2021-05", "-887391"} << QList<bool>{false, true};
}

void TestExport::figureColumnsOfEveryList() {
    QFETCH(QString, columns);
    QFETCH(QStringList, row);
    QFETCH(QList<bool>, numbers);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.xlsx"));
    CReportList list;
    list.SetColumns(columns);
    const int r = list.InsertRow(0, row.at(0));
    for (int c = 1; c < row.size(); ++c)
        list.SetCellText(r, c, row.at(c));
    // ReadListTable() turns the list into the table given to the export, figure columns included.
    QCOMPARE(ExportTableToFile(path, ReadListTable(list)).status, ExportResult::Ok);
    const QJsonArray types =
        QJsonDocument::fromJson(runTool({QStringLiteral("types"), path, kSheet})).array();
    // Index 1 is the data row, after the header.
    const QJsonArray cells = types.at(1).toArray();
    QCOMPARE(cells.size(), row.size());
    for (int c = 0; c < row.size(); ++c)
        QCOMPARE(cells.at(c).toArray().at(1).toString(),
                 numbers.at(c) ? QStringLiteral("n") : QStringLiteral("s"));
}

// Totals on another sheet that use the appended sheet count the new rows as soon as
// LibreOffice opens the workbook, without a forced recalculation.
void TestExport::appendRecalculatesTotals() {
    QTemporaryDir dir;
    const QString made = dir.filePath(QStringLiteral("made.xlsx"));
    runTool({QStringLiteral("totals"), made});
    // LibreOffice saves the fixture again, so the totals sheet carries values LibreOffice
    // computed.
    QVERIFY(libreOffice({QStringLiteral("--convert-to"), QStringLiteral("xlsx"),
                         QStringLiteral("--outdir"), dir.filePath(QStringLiteral("lo")), made}));
    const QString path = dir.filePath(QStringLiteral("lo/made.xlsx"));
    const QString out = dir.filePath(QStringLiteral("csv"));
    QVERIFY(toCsvByLibreOffice({path}, out));
    // The result is one row with two totals.
    QCOMPARE(csvSheet(out, QStringLiteral("made"), QStringLiteral("合计")),
             (QList<QStringList>{{QStringLiteral("21025"), QStringLiteral("30")}}));

    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("积分数")};
    t.rows = {{QStringLiteral("新一"), QStringLiteral("12")},
              {QStringLiteral("新二"), QStringLiteral("25")},
              {QStringLiteral("新三"), QStringLiteral("0")}};
    t.figures = {1};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    QVERIFY(toCsvByLibreOffice({path}, out));
    // The first total grows by 12 + 25 + 0 = 37, from 21025 to 21062. The second grows by 3, one
    // per new row.
    QCOMPARE(csvSheet(out, QStringLiteral("made"), QStringLiteral("合计")),
             (QList<QStringList>{{QStringLiteral("21062"), QStringLiteral("33")}}));
}

// Rows that only carry formatting (borders down to row 200, cells cleared with the
// Delete key) do not push the new rows down; the formatting beyond them stays.
void TestExport::newRowsFollowLastValue() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bordered.xlsx"));
    // The "formatted" fixture holds 甲 and 乙 under a header, with formatting that reaches down to
    // row 200.
    runTool({QStringLiteral("formatted"), path});
    ExportTable t;
    t.titles = {QStringLiteral("名字"), QStringLiteral("积分数")};
    t.rows = {{QStringLiteral("新一"), QStringLiteral("7")},
              {QStringLiteral("新二"), QStringLiteral("8")}};
    t.figures = {1};
    QCOMPARE(ExportTableToFile(path, t).status, ExportResult::Ok);
    QCOMPARE(dump(path).sheet(kSheet),
             (QJsonArray{QJsonArray{"名字", "积分数"}, QJsonArray{"甲", 1}, QJsonArray{"乙", 2},
                         QJsonArray{"新一", 7}, QJsonArray{"新二", 8}}));
    const QJsonObject last =
        QJsonDocument::fromJson(runTool({QStringLiteral("lastvalues"), path, kSheet})).object();
    // The last value sits in row 5: the header, two old rows and two new ones.
    QCOMPARE(last.value(QStringLiteral("last")).toInt(), 5);
    QCOMPARE(last.value(QStringLiteral("rows")).toInt(), 200);
    // Of the 200 rows, only the 2 new ones carry no style.
    QCOMPARE(last.value(QStringLiteral("styled")).toInt(), 198); // rows 4 and 5 are new
}

// A workbook with macros is appended to in place, its macros kept; a new one cannot be
// made, and the refusal says why, with no file written under any name.
void TestExport::macroWorkbooks() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.xlsm"));
    runTool({QStringLiteral("xlsm"), path});
    const QString before = dir.filePath(QStringLiteral("before.xlsm"));
    QVERIFY(QFile::copy(path, before));
    CReportList list;
    fillList(list, customerTable(2));
    {
        // Answers are used in order: the path for the save dialog, then true to the question
        // whether to add to the existing workbook.
        PromptRecorder prompts;
        prompts.answer(path);
        prompts.answer(true);
        ExportListToExcel(list, QStringLiteral("x"));
        QCOMPARE(prompts.messages().last(), ExportText::kSuccess);
    }
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("a.xlsm"), QStringLiteral("before.xlsm")}),
             QStringList());
    const Parts p = partsDiff(before, path);
    // The macro part is left as it was.
    QVERIFY(!p.changed.contains(QStringLiteral("xl/vbaProject.bin")));
    // The content-types list may change only when one part, the backup sheet, was added.
    QVERIFY(!p.changed.contains(QStringLiteral("[Content_Types].xml")) ||
            p.added.size() == 1); // a backup sheet adds its content type, nothing else
    QCOMPARE(dump(path).sheet(kSheet).size(), 4);

    const QString fresh = dir.filePath(QStringLiteral("new.xlsm"));
    PromptRecorder prompts;
    prompts.answer(fresh);
    ExportListToExcel(list, QStringLiteral("x"));
    // For a new .xlsm file there is no question, only one message: a failure that names the
    // suffix.
    QCOMPARE(prompts.messages().size(), 1);
    QVERIFY2(prompts.messages().first().startsWith(ExportText::kFailure) &&
                 prompts.messages().first().contains(QStringLiteral(".xlsm")),
             qPrintable(prompts.messages().first()));
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("a.xlsm"), QStringLiteral("before.xlsm")}),
             QStringList());
}

void TestExport::failedWriteKeepsOldFile_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("workbook") << "list.xlsx";
    QTest::newRow("csv") << "list.csv";
}

void TestExport::failedWriteKeepsOldFile() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QCOMPARE(ExportTableToFile(path, customerTable(5)).status, ExportResult::Ok);
    const QByteArray old = readBytes(path);
    QVERIFY(!old.isEmpty());

    // r is declared outside the block so the result outlives the size limit set inside it.
    ExportResult r;
    {
        // As on a full disk: no file may grow beyond a few kilobytes.
        FileSizeLimit limit(4096);
        // 3000 rows cannot fit in 4096 bytes. The limit ends with the block, before the checks
        // run.
        r = ExportTableToFile(path, customerTable(3000, QStringLiteral("新")));
    }
    QCOMPARE(r.status, ExportResult::Failed);
    QVERIFY2(isWriteFailure(r.error), qPrintable(r.error));
    QVERIFY2(r.error.contains(QStringLiteral("large")), qPrintable(r.error)); // the system's reason
    // Despite the failure, the old file keeps every byte.
    QCOMPARE(readBytes(path), old);
    QStringList expected{name};
    // For CSV, a .bak made during the attempt is allowed here, not required.
    if (name.endsWith(QLatin1String(".csv")))
        expected << name + QStringLiteral(".bak");
    QCOMPARE(strayFiles(dir.path(), expected), QStringList());

    // Not a read-only directory for root, but for everybody else.
    if (::geteuid() != 0) {
        // With read and search only, nothing new can be created in the directory, including
        // scratch files beside the target.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        r = ExportTableToFile(path, customerTable(3));
        // Permissions are restored before the checks, so a failed QCOMPARE cannot leave a
        // directory QTemporaryDir cannot clean up.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(r.status, ExportResult::Failed);
        QCOMPARE(readBytes(path), old);
    }
}

void TestExport::shortScratchFilesAreRefused_data() {
    QTest::addColumn<int>("limit");
    QTest::newRow("16 KB") << 16 * 1024;
    QTest::newRow("64 KB") << 64 * 1024;
    QTest::newRow("256 KB") << 256 * 1024;
    QTest::newRow("1 MB") << 1024 * 1024;
}

void TestExport::shortScratchFilesAreRefused() {
    // The library's scratch files hold the sheet unpacked and are much larger than the
    // packed workbook: a limit between the two cuts them short while the workbook itself
    // still fits. Such a workbook must not replace the old one.
    QFETCH(int, limit);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.xlsx"));
    // Five rows give a small old workbook. It must survive each of the limits below.
    QCOMPARE(ExportTableToFile(path, customerTable(5)).status, ExportResult::Ok);
    const QByteArray old = readBytes(path);
    ExportResult r;
    {
        FileSizeLimit lim(limit);
        // 20000 rows make scratch files far larger than any of the four limits.
        r = ExportTableToFile(path, customerTable(20000, QStringLiteral("新")));
    }
    QCOMPARE(r.status, ExportResult::Failed);
    QVERIFY2(isWriteFailure(r.error), qPrintable(r.error));
    QCOMPARE(readBytes(path), old);
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("list.xlsx")}), QStringList());
}

void TestExport::longestNamesWork_data() {
    // Names of 255 bytes, the most a file name may have here.
    QTest::addColumn<QString>("name");
    // U+5BA2 takes three bytes in UTF-8. 83 × 3 = 249, plus "x.xlsx" (6) makes 255; "xx.csv" makes
    // 255 for the CSV row.
    QTest::newRow("workbook") << QString(83, QChar(0x5BA2)) + QStringLiteral("x.xlsx");
    QTest::newRow("csv") << QString(83, QChar(0x5BA2)) + QStringLiteral("xx.csv");
}

void TestExport::longestNamesWork() {
    QFETCH(QString, name);
    // This checks the name's length before anything is written.
    QCOMPARE(name.toUtf8().size(), 255);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    for (int pass = 1; pass <= 2; ++pass) {
        const ExportResult r = ExportTableToFile(path, customerTable(2));
        QVERIFY2(r.status == ExportResult::Ok, qPrintable(r.error));
    }
    CExcelSheet sheet(path, kSheet, false);
    // Five rows: the header and two rows from each pass.
    QCOMPARE(sheet.GetRowCount(), 5);
    QStringList expected{name};
    QCOMPARE(strayFiles(dir.path(), expected), QStringList());
}

void TestExport::unreadableWorkbookIsNotReplaced() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.xlsx"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("these are not the bytes of a workbook");
    f.close();
    // A name ending in .xlsx whose contents are plain text is refused, not overwritten.
    const ExportResult r = ExportTableToFile(path, customerTable(2));
    QCOMPARE(r.status, ExportResult::Failed);
    QVERIFY2(r.error.startsWith(QStringLiteral("该文件不是Excel工作簿(.xlsx)")),
             qPrintable(r.error));
    QCOMPARE(readBytes(path), QByteArray("these are not the bytes of a workbook"));
}

void TestExport::oversizedWorkbookIsRefused_data() {
    QTest::addColumn<QString>("rows");   // sheetData of a tiny workbook
    QTest::addColumn<QString>("chunk");  // repeated after the rows ...
    QTest::addColumn<int>("count");      // ... this many times
    QTest::addColumn<QString>("reason"); // part of the failure's text
    const QString head =
        QStringLiteral(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名字</t></is></c></row>)");
    // Row one billion is within 32 bits but far beyond a sheet's last row, so the workbook is
    // called damaged.
    QTest::newRow("row one billion")
        << head + R"(<row r="1000000000"><c r="A1000000000"><v>1</v></c></row>)" << QString() << 0
        << "已损坏";
    QTest::newRow("row at INT_MAX") << head + R"(<row r="2147483647"><c><v>1</v></c></row>)"
                                    << QString() << 0 << "row number 2147483647";
    QTest::newRow("row beyond 32 bits") << head + R"(<row r="4294967297"><c><v>1</v></c></row>)"
                                        << QString() << 0 << "row number 4294967297";
    // A sheet's last row is 1048576, so A1048577 is one past it. XFE is one column past the last
    // column, XFD.
    QTest::newRow("cell beyond the last row") << head + R"(<row><c r="A1048577"><v>1</v></c></row>)"
                                              << QString() << 0 << "cell reference A1048577";
    QTest::newRow("column beyond XFD") << head + R"(<row r="2"><c r="XFE2"><v>1</v></c></row>)"
                                       << QString() << 0 << "cell reference XFE2";
    QTest::newRow("signed cell row") << head + R"(<row r="2"><c r="A+2"><v>1</v></c></row>)"
                                     << QString() << 0 << "cell reference A+2";
    // Unpacks to about 3 MB with the limit lowered to 1 MB for the test.
    QTest::newRow("zip bomb") << head << QStringLiteral("<row><c><v>1</v></c></row>") << 120000
                              << "工作簿太大";
    // The last row of a worksheet is taken; the export's rows do not fit after it. A
    // sheet whose size says so is refused before its rows are read.
    QTest::newRow("sheet full") << head + R"(<row r="1048576"><c r="A1048576"><v>1</v></c></row>)"
                                << QString() << 0 << "已满";
    QTest::newRow("sheet full by its size")
        << QStringLiteral("<!--full-->") << QStringLiteral("<row><c><v>1</v></c></row>") << 120000
        << "已满";
}

void TestExport::oversizedWorkbookIsRefused() {
    QFETCH(QString, rows);
    QFETCH(QString, chunk);
    QFETCH(int, count);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("far.xlsx"));
    QStringList args{QStringLiteral("raw"), path, rows};
    // With count 0 the script gets only the rows, without a chunk to repeat.
    if (count)
        args << chunk << QString::number(count);
    runTool(args);
    const QByteArray old = readBytes(path);
    // The packed file stays under 64 KiB, so any refusal comes from the contents, not the file
    // size.
    QVERIFY(!old.isEmpty() && old.size() < 64 * 1024);

    // The limit is lowered to 1 MiB (1 << 20 bytes) for this call only. It is set back to 0 right
    // after, before any check can return early.
    Xlsx::setMaxUnpackedBytes(1 << 20);
    ExportTable t;
    t.titles = {QStringLiteral("名字")};
    t.rows = {{QStringLiteral("张三")}};
    const ExportResult r = ExportTableToFile(path, t);
    Xlsx::setMaxUnpackedBytes(0);
    QCOMPARE(r.status, ExportResult::Failed);
    QVERIFY2(r.error.contains(reason), qPrintable(r.error));
    QCOMPARE(readBytes(path), old);
    // A refused workbook leaves no scratch file behind.
    QCOMPARE(strayFiles(dir.path(), {QStringLiteral("far.xlsx")}), QStringList());
}

void TestExport::replaceKeepsLinkAndPermissions() {
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real.xlsx"));
    const QString link = dir.filePath(QStringLiteral("link.xlsx"));
    QCOMPARE(ExportTableToFile(real, customerTable(1)).status, ExportResult::Ok);
    // Owner read and write plus group read, a mix a new file would not get by default.
    const auto perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(real, perms));
    QVERIFY(QFile::link(real, link));
    const auto before = QFile::permissions(real);

    QCOMPARE(ExportTableToFile(link, customerTable(2)).status, ExportResult::Ok);
    // The export goes through the link and replaces the target's contents. The link itself stays a
    // link.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFile::permissions(real), before);
    // The real file has four rows: the header, one row from the first export and two from the
    // second.
    QCOMPARE(dump(real).sheet(kSheet).size(), 4);
}

void TestExport::cancelLeavesNoBrokenFile_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("existingRows"); // 0: no file yet
    // cancelAt is in thousandths of the whole export.
    QTest::addColumn<int>("cancelAt");     // permille
    QTest::newRow("new workbook, while writing") << "a.xlsx" << 0 << 500;
    // 10000 existing rows make reading the old workbook a large part of the work.
    QTest::newRow("old workbook, while reading it") << "a.xlsx" << 10000 << 150;
    QTest::newRow("old workbook, while putting rows") << "a.xlsx" << 4 << 350;
    QTest::newRow("old workbook, while writing") << "a.xlsx" << 4 << 600;
    QTest::newRow("old csv, while writing") << "a.csv" << 4 << 600;
}

void TestExport::cancelLeavesNoBrokenFile() {
    QFETCH(QString, name);
    QFETCH(int, existingRows);
    QFETCH(int, cancelAt);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const bool existing = existingRows > 0;
    if (existing)
        QCOMPARE(ExportTableToFile(path, customerTable(existingRows)).status, ExportResult::Ok);
    const QByteArray old = readBytes(path);

    int calls = 0;
    // The callback keeps going while permille is below cancelAt. For cancelAt 600, a call with 599
    // continues and a call with 600 cancels.
    const ExportResult r = ExportTableToFile(path, customerTable(20000), [&](int permille) {
        ++calls;
        return permille < cancelAt;
    });
    QCOMPARE(r.status, ExportResult::Cancelled);
    // The export called back more than once, so it was cancelled mid-way, not at the start.
    QVERIFY(calls > 1);
    // A new file must not appear; an existing one must keep its bytes.
    QCOMPARE(QFile::exists(path), existing);
    QCOMPARE(readBytes(path), old);
    QCOMPARE(strayFiles(dir.path(), existing ? QStringList{name} : QStringList()), QStringList());
}

void TestExport::listExportThroughSaveDialog() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("customers.xlsx"));
    CReportList list;
    ExportTable t = customerTable(4);
    // Row 2's name is changed, so the sort and the displayed order can be told apart from the
    // insertion order.
    t.rows[2][0] = QStringLiteral("阿");
    fillList(list, t);
    // Points are 0, 10, 20 and 30, so after sorting by column 5 the first row shown has 30.
    list.SortByColumn(5, false); // by points, descending
    PromptRecorder prompts;
    prompts.answer(path);
    ExportListToExcel(list, ExportTitle::customers(QStringLiteral("所有客户")));

    QCOMPARE(prompts.messages(), QStringList{ExportText::kSuccess});
    // There are two entries: the save dialog and the success message.
    QCOMPARE(prompts.entries().size(), 2);
    const PromptRecorder::Entry &save = prompts.entries().first();
    QCOMPARE(save.kind, QStringLiteral("save"));
    QCOMPARE(save.text, QStringLiteral("导出当前列表内容到EXCEL文件"));
    // The proposed file name is built from the title, as in titles().
    QCOMPARE(save.initialPath, QStringLiteral("客户信息表(所有客户).xlsx"));
    QCOMPARE(save.filters,
             (QStringList{QStringLiteral("Excel文件 (*.xlsx)"), QStringLiteral("所有文件 (*)")}));

    // Nine columns (no ID), the rows as the list shows them.
    QList<QStringList> shown{t.titles};
    // The rows are read in display order, so the sheet must follow the sort.
    for (int r = 0; r < list.GetItemCount(); ++r) {
        QStringList row;
        for (int c = 0; c < 9; ++c)
            row << list.GetItemText(r, c);
        shown << row;
    }
    QCOMPARE(shown.at(1).at(5), QStringLiteral("30"));
    // The figure columns (积分数 and the three totals) are numbers.
    QJsonArray expected = textRows(shown);
    for (int r = 1; r < expected.size(); ++r) {
        QJsonArray row = expected.at(r).toArray();
        // Columns 5 to 8 are figure columns and read back as numbers.
        for (int c = 5; c < 9; ++c)
            row[c] = row.at(c).toString().toInt();
        expected[r] = row;
    }
    QCOMPARE(dump(path).sheet(kSheet), expected);
}

void TestExport::listExportRefusesEmptyList() {
    CReportList list;
    fillList(list, customerTable(0));
    PromptRecorder prompts;
    ExportListToExcel(list, ExportTitle::customers(QStringLiteral("所有客户")));
    // An empty list gets only this message; no save dialog opens.
    QCOMPARE(prompts.texts(), QStringList{QStringLiteral("当前列表框内容为空，无法导出!")});
}

void TestExport::listExportCancelledDialog() {
    QTemporaryDir dir;
    CReportList list;
    fillList(list, customerTable(2));
    PromptRecorder prompts;
    // An empty answer stands for a cancelled save dialog. Nothing more is asked or shown.
    prompts.answer(QString());
    ExportListToExcel(list, QStringLiteral("x"));
    QCOMPARE(prompts.entries().size(), 1);
    QCOMPARE(prompts.messages(), QStringList());
}

void TestExport::listExportReportsFailure() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.xlsx"));
    CReportList list;
    // 300 rows do not fit within the 4096-byte limit set below.
    fillList(list, customerTable(300));
    QCOMPARE(ExportTableToFile(path, customerTable(3)).status, ExportResult::Ok);
    const QByteArray old = readBytes(path);

    PromptRecorder prompts;
    prompts.answer(path);
    // true confirms appending to the existing workbook.
    prompts.answer(true); // add to the workbook
    {
        FileSizeLimit limit(4096);
        ExportListToExcel(list, QStringLiteral("x"));
    }
    const QStringList messages = prompts.messages();
    QCOMPARE(messages.size(), 1);
    // The message starts with the failure prefix, followed by the writer's own error text.
    QVERIFY2(messages.first().startsWith(QStringLiteral("导出到EXCEL失败!\n写入新的工作簿时出错")),
             qPrintable(messages.first()));
    QCOMPARE(readBytes(path), old);
}

void TestExport::listExportProgressCancel() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.xlsx"));
    CReportList list;
    fillList(list, customerTable(20000));
    PromptRecorder prompts;
    prompts.answer(path);

    // Presses the progress dialog's cancel button as soon as it takes events.
    bool pressed = false;
    QTimer timer;
    // With interval 0 the timer fires whenever the event loop runs, so it finds the progress
    // dialog as soon as the export lets events through.
    timer.setInterval(0);
    connect(&timer, &QTimer::timeout, [&]() {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *p = qobject_cast<QProgressDialog *>(w);
                p && p->objectName() == u"exportProgress") {
                p->cancel();
                pressed = true;
                // Stopping the timer makes the cancel happen once.
                timer.stop();
            }
        }
    });
    timer.start();
    ExportListToExcel(list, QStringLiteral("x"));
    QVERIFY(pressed);
    QCOMPARE(prompts.messages(), QStringList());
    // A cancelled export to a new file leaves neither the file nor any scratch file.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(strayFiles(dir.path(), {}), QStringList());
}

void TestExport::listExportAddsSuffix() {
    QTemporaryDir dir;
    CReportList list;
    fillList(list, customerTable(2));
    const QString typed = dir.filePath(QStringLiteral("导出"));
    {
        PromptRecorder prompts;
        prompts.answer(typed);
        ExportListToExcel(list, QStringLiteral("x"));
        QCOMPARE(prompts.messages(), QStringList{ExportText::kSuccess});
    }
    // A name typed without a suffix gets ".xlsx".
    QVERIFY(QFile::exists(typed + QStringLiteral(".xlsx")));
    // The second time the workbook exists, and the user is asked first.
    PromptRecorder prompts;
    prompts.answer(typed);
    // false declines adding to the existing workbook.
    prompts.answer(false);
    ExportListToExcel(list, QStringLiteral("x"));
    QCOMPARE(prompts.entries().size(), 2);
    QCOMPARE(prompts.entries().at(1).kind, QStringLiteral("confirm"));
    // The sheet still has three rows, the header and two, so declining wrote nothing.
    QCOMPARE(dump(typed + QStringLiteral(".xlsx")).sheet(kSheet).size(), 3);
}

void TestExport::listExportFileNames_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("dot inside") << "报表(1.5月)"
                                << "报表(1.5月).xlsx";
    // ".xls" is not a suffix the export writes, so ".xlsx" is added after it. The dot inside
    // "报表(1.5月)" does not count as a suffix either.
    QTest::newRow("other suffix") << "list.xls"
                                  << "list.xls.xlsx";
    QTest::newRow("workbook, upper case") << "list.XLSX"
                                          << "list.XLSX";
    QTest::newRow("csv") << "list.csv"
                         << "list.csv";
    QTest::newRow("txt, upper case") << "list.TXT"
                                     << "list.TXT";
}

void TestExport::listExportFileNames() {
    QFETCH(QString, typed);
    QFETCH(QString, written);
    QTemporaryDir dir;
    CReportList list;
    fillList(list, customerTable(2));
    PromptRecorder prompts;
    prompts.answer(dir.filePath(typed));
    ExportListToExcel(list, QStringLiteral("x"));
    QCOMPARE(prompts.messages(), QStringList{ExportText::kSuccess});
    QCOMPARE(strayFiles(dir.path(), {written}), QStringList());
    QVERIFY(QFile::exists(dir.filePath(written)));
    // The workbook and the CSV file each hold three rows: the header and two data rows.
    if (CExcelSheet::IsWorkbookName(written))
        QCOMPARE(dump(dir.filePath(written)).sheet(kSheet).size(), 3);
    else
        QCOMPARE(QJsonDocument::fromJson(runTool({QStringLiteral("csv"), dir.filePath(written)}))
                     .array()
                     .size(),
                 3);
}

// Qt Test's main builds the application object these widget cases need, then runs every slot in
// order.
QTEST_MAIN(TestExport)
#include "tst_export.moc"
