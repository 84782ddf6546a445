// The statistics: the grouped sums against the per-period loop on awkward dates, and the
// 数据统计 dialog (fields, validation, layouts, titles, failures, export, opening).

#include "DialogDriver.h"
#include "PerPeriodLoop.h"
#include "TestUtil.h"

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "mainwnd/MainDlg.h"
#include "stats/StatChart.h"
#include "stats/StatDlg.h"
#include "stats/StatsEngine.h"
#include "store/Database.h"
#include "ui/PromptRecorder.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// Registers StatRequest with Qt's meta-type system so that QTest::addColumn<StatRequest> and
// QFETCH can carry it in data rows.
Q_DECLARE_METATYPE(StatRequest)

namespace {

// One ledger entry. date is Latin-1 text in the "YYYY-MM-DD" form that the LIKE prefixes match
// against, and the sign of amount decides the operation type written for it.
struct Entry {
    const char *date;
    qint32 id;
    qint32 amount;
    qint32 cost;
};

// Writes customers and entries straight into the file, as an older program (or a
// repair by hand) may have left them: entries may outlive their customer.
void writeLedger(const QString &dbPath, const QList<std::pair<qint32, QString>> &customers,
                 const QList<Entry> &entries, const QList<qint32> &deleteCustomers = {}) {
    // A named connection of its own, so it does not disturb whatever connection the shop keeps on
    // the same file.
    const QString name = QStringLiteral("fixture");
    {
        // The inner block ends the QSqlDatabase and QSqlQuery objects before removeDatabase runs,
        // because Qt warns about, and keeps, a connection that is still referenced.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Foreign-key checks are turned off so that nothing refuses entries whose customer is
        // deleted further down.
        QVERIFY(q.exec(QStringLiteral("PRAGMA foreign_keys=OFF")));
        // All inserts and deletes go into one transaction, committed at the end of the block.
        QVERIFY(db.transaction());
        for (const auto &[id, customer] : customers) {
            q.prepare(QStringLiteral("INSERT INTO kehuxinxilist(ID, 名字) VALUES (?, ?)"));
            q.addBindValue(id);
            q.addBindValue(customer);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        // 序号 counts 1, 2, 3 … in the order the entries are listed.
        int serial = 0;
        for (const Entry &e : entries) {
            q.prepare(QStringLiteral(
                "INSERT INTO xiaofeilist(日期, 时间, ID, 操作类型, 消费金额, 成本, 序号) "
                "VALUES (?, '10:00:00', ?, ?, ?, ?, ?)"));
            q.addBindValue(QString::fromLatin1(e.date));
            q.addBindValue(e.id);
            // A negative amount is stored as a refund and anything else as a purchase, so
            // {"2012-05-10", 1, -50, 0} becomes a refund of -50.
            q.addBindValue(e.amount < 0 ? OpType::refund() : OpType::purchase());
            q.addBindValue(e.amount);
            q.addBindValue(e.cost);
            q.addBindValue(++serial);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        // Customers are deleted only after their entries are written, which leaves those entries
        // orphaned.
        for (qint32 id : deleteCustomers)
            QVERIFY(q.exec(QStringLiteral("DELETE FROM kehuxinxilist WHERE ID=%1").arg(id)));
        QVERIFY(db.commit());
    }
    QSqlDatabase::removeDatabase(name);
}

// Month ends, the leap day, days before 2011, the first and last day of the year range,
// a customer deleted under his entries (4), a day whose consumption sums to 0 with a
// customer at 0 (2012-05-10), negative profits.
void writeAwkwardLedger(const QString &dbPath) {
    // Worked sums. On 2012-05-10, consumption is 50-50+25-25 = 0 for the shop, while customer 1
    // has 0, customer 2 has 25 and customer 3 has -25. Profit on that day is 50-50-5-25 = -30.
    // 2011-12-31 gives customer 3 a profit of 50-60 = -10. Customer 4 keeps entries on 2012-02-28
    // and 2016-02-29 after being deleted.
    writeLedger(
        dbPath,
        {{1, QStringLiteral("张三")},
         {2, QStringLiteral("李四")},
         {3, QStringLiteral("王五")},
         {4, QStringLiteral("已删除")},
         {5, QStringLiteral("赵六")},
         {7, QStringLiteral("钱七")}},
        {
            {"2009-05-05", 1, 100, 10},  {"2010-12-31", 2, 200, 20}, {"2011-01-01", 1, 300, 100},
            {"2011-12-31", 3, 50, 60},   {"2012-01-31", 1, 120, 20}, {"2012-02-01", 2, 80, 30},
            {"2012-02-01", 1, 40, 10},   {"2012-02-28", 4, 60, 10},  {"2012-02-28", 2, 15, 15},
            {"2012-02-29", 1, 90, 95},   {"2012-02-29", 3, 10, 0},   {"2012-03-01", 2, 70, 7},
            {"2012-04-30", 5, 30, 3},    {"2012-05-10", 1, 50, 0},   {"2012-05-10", 1, -50, 0},
            {"2012-05-10", 2, 25, 30},   {"2012-05-10", 3, -25, 0},  {"2012-12-31", 3, 500, 100},
            {"2013-01-01", 5, 400, 100}, {"2016-02-29", 4, 33, 3},   {"2012-02-29", 7, 5, 1},
            {"3000-12-31", 7, 1000, 1},
        },
        {4});
}

// Brace initialisation, so the arguments follow the order of StatRequest's members.
StatRequest request(StatCategory c, StatScope s, StatMode m, int year, int month, int first,
                    int last) {
    return {c, s, m, year, month, first, last};
}

// Turns each row into "key|period|sum|name|id", so that a failed QCOMPARE of two lists shows the
// first differing row as plain text.
QStringList render(const std::vector<StatRow> &rows) {
    QStringList out;
    for (const StatRow &r : rows)
        out << QStringLiteral("%1|%2|%3|%4|%5")
                   .arg(r.key)
                   .arg(r.period)
                   .arg(r.sum)
                   .arg(r.name)
                   .arg(r.id);
    return out;
}

// "start year|month|day|end year|month|day"
StatFields fieldsOf(const QString &text) {
    // QStringList::value returns an empty string past the end, so short inputs fill the missing
    // fields with "". For example, "2012|02|1|||29" yields startYear 2012, startMonth 02, startDay
    // 1, empty end year and month, and endDay 29.
    const QStringList f = text.split(u'|');
    return {f.value(0), f.value(1), f.value(2), f.value(3), f.value(4), f.value(5)};
}

// Row-name words indexed by int(category), int(scope) and int(mode). Index 0 stands for
// consumption, each-customer and day, matching the way the tests cast loop counters to the enums.
const char *const kCategory[] = {"consumption", "profit"};
const char *const kScope[] = {"each", "all"};
const char *const kMode[] = {"day", "month", "year"};

} // namespace

// QtTest runs every private slot as a test and calls init before and cleanup after each data row.
// Because of that, each row writes its ledger into a fresh data directory and starts with a fresh
// prompt recorder.
class TestStats : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void matchesPerPeriodLoop_data();
    void matchesPerPeriodLoop();
    void defaultFields_data();
    void defaultFields();

    void startState();
    void modeFields_data();
    void modeFields();
    void validation_data();
    void validation();
    void titleAndLayout_data();
    void titleAndLayout();
    void sumsBeyond32Bits();
    void failureShowsNothing_data();
    void failureShowsNothing();
    void exportTitle();
    void openedFromButtonAndTray();

private:
    // Made by init and dropped by cleanup, once per test row.
    std::unique_ptr<TestDataDir> m_data;
    // Collects the prompts the dialogs raise. texts() and entries() are read back, and answer()
    // supplies the reply to the next prompt.
    std::unique_ptr<PromptRecorder> m_prompts;

    // Looks a widget up by object name. A missing name stops the whole run with qFatal instead of
    // returning null.
    template <typename T> T *child(QWidget *w, const char *name) {
        T *c = w->findChild<T *>(QLatin1String(name));
        if (!c)
            qFatal("no widget %s", name);
        return c;
    }
    // Writes all six fields whatever the mode, so hidden fields keep whatever text they are given.
    // The "hidden fields ignored" validation rows depend on this.
    void setFields(CStatDlg &dlg, const QString &fields) {
        const StatFields f = fieldsOf(fields);
        child<QLineEdit>(&dlg, "startYearEdit")->setText(f.startYear);
        child<QLineEdit>(&dlg, "startMonthEdit")->setText(f.startMonth);
        child<QLineEdit>(&dlg, "startDayEdit")->setText(f.startDay);
        child<QLineEdit>(&dlg, "endYearEdit")->setText(f.endYear);
        child<QLineEdit>(&dlg, "endMonthEdit")->setText(f.endMonth);
        child<QLineEdit>(&dlg, "endDayEdit")->setText(f.endDay);
    }
    // The combo index is set to int(m). This assumes the combo lists day, month and year in
    // StatMode's order, which startState checks.
    void choose(CStatDlg &dlg, StatCategory c, StatScope s, StatMode m) {
        child<QRadioButton>(&dlg, c == StatCategory::Consumption ? "consumeRadio" : "profitRadio")
            ->setChecked(true);
        child<QRadioButton>(&dlg, s == StatScope::EachCustomer ? "eachCustomerRadio"
                                                               : "allCustomersRadio")
            ->setChecked(true);
        child<QComboBox>(&dlg, "modeCombo")->setCurrentIndex(int(m));
    }
    // The checks that follow read results straight after the click, with no event processing in
    // between.
    void run(CStatDlg &dlg) {
        QTest::mouseClick(child<QPushButton>(&dlg, "runButton"), Qt::LeftButton);
    }
    // The titles; hidden columns marked ",0". Every shown column is 150 pixels wide for a
    // font with 6-pixel digits, widened in step with the list's font.
    QStringList columns(CReportList *list) {
        // Example: the columns 日期, 总盈利额, 名字 and a zero-width ID give {"日期","总盈利额","名字","ID,0"}.
        QStringList out;
        QList<int> widths;
        QStringList shown;
        for (int c = 0; c < list->GetColumnCount(); ++c) {
            const int w = list->GetColumnWidth(c);
            out << list->GetColumnTitle(c) + (w == 0 ? QStringLiteral(",0") : QString());
            if (w != 0) {
                widths << w;
                shown << QString::number(w);
            }
        }
        // A "widths …" entry is appended only when no column is shown, when the first shown column
        // is under 150, or when the shown widths differ. With widths 150 150 120 the list gains
        // "widths 150 150 120", so the comparison fails and shows the widths.
        if (widths.isEmpty() || widths.first() < 150 ||
            widths.count(widths.first()) != widths.size())
            out << QStringLiteral("widths ") + shown.join(u' ');
        return out;
    }
};

void TestStats::init() {
    m_data = std::make_unique<TestDataDir>();
    m_prompts = std::make_unique<PromptRecorder>();
}

void TestStats::cleanup() {
    // The fault hook is cleared first, so a hook set by failureShowsNothing cannot reach the next
    // row's queries. The other members are released in the reverse order of init.
    Store::setFaultHook({});
    m_prompts.reset();
    m_data.reset();
}

// ---- the sums ----

void TestStats::matchesPerPeriodLoop_data() {
    QTest::addColumn<StatRequest>("req");
    // Whether perPeriodLoop returns any row; matchesPerPeriodLoop checks this before comparing
    // with the engine.
    QTest::addColumn<bool>("someRows"); // the range holds entries

    struct Range {
        const char *name;
        StatMode mode;
        int year, month, first, last;
        bool someRows;
        // Only matters for consumption over all customers, where the reference loop drops a period
        // whose sum is null or 0.
        bool zeroForShop; // its consumption sums to 0 for the whole shop
    };
    // Out-of-calendar days reach the key formatting unchanged. Day -3 formats as "2012-02--3" and
    // day 0 as "2012-02-00", and neither matches any entry, so "from day -3" finds only day 1.
    // Month 13 and months 13-14 match nothing. "years 2011-3000" runs 990 periods.
    const Range ranges[] = {
        {"Feb 2012 (leap)", StatMode::Day, 2012, 2, 1, 29, true, false},
        {"Feb 2012 days 0-31", StatMode::Day, 2012, 2, 0, 31, true, false},
        {"Feb 2012 from day -3", StatMode::Day, 2012, 2, -3, 1, true, false},
        {"Apr 2012 days 30-31", StatMode::Day, 2012, 4, 30, 31, true, false},
        {"one day with sum 0", StatMode::Day, 2012, 5, 10, 10, true, true},
        {"Jan 2011 day 1", StatMode::Day, 2011, 1, 1, 1, true, false},
        {"month 13", StatMode::Day, 2012, 13, 1, 31, false, false},
        {"2012 months 1-12", StatMode::Month, 2012, 0, 1, 12, true, false},
        {"2012 months 0-2", StatMode::Month, 2012, 0, 0, 2, true, false},
        {"Dec 2011", StatMode::Month, 2011, 0, 12, 12, true, false},
        {"months 13-14", StatMode::Month, 2012, 0, 13, 14, false, false},
        {"years 2011-3000", StatMode::Year, 0, 0, 2011, 3000, true, false},
        {"years 2009-2011", StatMode::Year, 0, 0, 2009, 2011, true, false},
        {"year 2012", StatMode::Year, 0, 0, 2012, 2012, true, false},
        {"years 2999-3000", StatMode::Year, 0, 0, 2999, 3000, true, false},
    };
    // 2 categories × 2 scopes × 15 ranges gives 60 rows. Only consumption over all customers on
    // 2012-05-10 expects no row. The per-customer form of that day still yields customer 1 at 0,
    // because each grouped row is kept whatever its sum.
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 2; ++s)
            for (const Range &r : ranges)
                QTest::addRow("%s %s %s %s", kCategory[c], kScope[s], kMode[int(r.mode)], r.name)
                    << request(StatCategory(c), StatScope(s), r.mode, r.year, r.month, r.first,
                               r.last)
                    << (r.someRows && !(r.zeroForShop && c == 0 && s == 1));
}

void TestStats::matchesPerPeriodLoop() {
    QFETCH(StatRequest, req);
    QFETCH(bool, someRows);
    // The fresh ledger for this row. The reference loop runs with maxPeriods at -1, which its
    // counter, starting at 0, never reaches, so it covers the whole range.
    writeAwkwardLedger(testShop().paths().dbPath);

    std::vector<StatRow> expected, actual;
    QVERIFY(perPeriodLoop(testShop(), req, expected).ok());
    // This checks the reference itself against someRows before it is used to judge the engine.
    QCOMPARE(expected.empty(), !someRows);
    const DbResult r = StatsEngine::run(testShop(), req, actual);
    QVERIFY2(r.ok(), qPrintable(r.message()));
    // Keys, periods, sums, names, IDs and row order must all match.
    QCOMPARE(render(actual), render(expected));
}

void TestStats::defaultFields_data() {
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("fields"); // start year, month, day, end year, month, day
    // Expected defaults: the end is today, and the start is two days earlier but never before the
    // 1st of the month. So the 3rd gives 01 to 03, the 1st gives 01 to 01, and the 31st gives 29
    // to 31, all zero-padded.
    QTest::newRow("1st") << QDate(2024, 3, 1) << "2024|03|01|2024|03|01";
    QTest::newRow("2nd") << QDate(2024, 3, 2) << "2024|03|01|2024|03|02";
    QTest::newRow("3rd") << QDate(2024, 3, 3) << "2024|03|01|2024|03|03";
    QTest::newRow("31st") << QDate(2023, 12, 31) << "2023|12|29|2023|12|31";
}

void TestStats::defaultFields() {
    QFETCH(QDate, today);
    QFETCH(QString, fields);
    const StatFields f = StatsEngine::defaultFields(today);
    QCOMPARE(QStringList({f.startYear, f.startMonth, f.startDay, f.endYear, f.endMonth, f.endDay})
                 .join(u'|'),
             fields);
}

// ---- the dialog ----

void TestStats::startState() {
    CStatDlg dlg(testShop());
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QStringLiteral("数据统计"));
    // Profit, each customer and day mode are what a new dialog starts with.
    QVERIFY(child<QRadioButton>(&dlg, "profitRadio")->isChecked());
    QVERIFY(child<QRadioButton>(&dlg, "eachCustomerRadio")->isChecked());
    auto *mode = child<QComboBox>(&dlg, "modeCombo");
    QCOMPARE(mode->currentIndex(), 0);
    QStringList items;
    for (int i = 0; i < mode->count(); ++i)
        items << mode->itemText(i);
    QCOMPARE(items, (QStringList{QStringLiteral("按日统计"), QStringLiteral("按月统计"),
                                 QStringLiteral("按年统计")}));

    const StatFields today = StatsEngine::defaultFields(QDate::currentDate());
    QCOMPARE(child<QLineEdit>(&dlg, "startDayEdit")->text(), today.startDay);
    QCOMPARE(child<QLineEdit>(&dlg, "endDayEdit")->text(), today.endDay);
    QCOMPARE(child<QLineEdit>(&dlg, "startYearEdit")->maxLength(), 4);
    QCOMPARE(child<QLineEdit>(&dlg, "endMonthEdit")->maxLength(), 2);
    QCOMPARE(child<QLineEdit>(&dlg, "startDayEdit")->maxLength(), 2);
    auto *year = child<QLineEdit>(&dlg, "startYearEdit");
    year->clear();
    year->setFocus();
    // Non-digits are refused and the field holds at most four characters. Of "2a0-1 3x5" only the
    // digits 20135 would remain, and the length limit leaves 2013.
    QTest::keyClicks(year, QStringLiteral("2a0-1 3x5"));
    QCOMPARE(year->text(), QStringLiteral("2013"));

    // The profit, each-customer layout; the ID column exists but has width 0.
    QCOMPARE(columns(dlg.list()), (QStringList{"日期", "总盈利额", "名字", "ID,0"}));
    // Three small images. After a run, the sum cell uses image 1 for consumption and image 2 for
    // profit.
    QCOMPARE(dlg.list()->GetSmallImageList().GetImageCount(), 3);
    // There is no chart, chart box or save button until a first run.
    QVERIFY(!dlg.chart());
    QVERIFY(!child<QGroupBox>(&dlg, "chartBox")->isVisible());
    QVERIFY(!child<QPushButton>(&dlg, "saveButton")->isVisible());
    QCOMPARE(dlg.StatTitle(), QString());

    // Enter and Escape neither close the dialog nor run the statistics.
    QTest::keyClick(year, Qt::Key_Return);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(year, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    QVERIFY(!dlg.chart());
    QCOMPARE(m_prompts->texts(), QStringList());
}

void TestStats::modeFields_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("shown"); // start year, month, day, end year, month, day
    // Day mode shows start year, month and day plus the end day. Month mode shows start year and
    // month plus the end month. Year mode shows the start and end years.
    QTest::newRow("day") << 0 << "1|1|1|0|0|1";
    QTest::newRow("month") << 1 << "1|1|0|0|1|0";
    QTest::newRow("year") << 2 << "1|0|0|1|0|0";
}

void TestStats::modeFields() {
    QFETCH(int, mode);
    QFETCH(QString, shown);
    CStatDlg dlg(testShop());
    dlg.show();
    auto *combo = child<QComboBox>(&dlg, "modeCombo");
    // Through another mode first, so that every field has been switched once.
    combo->setCurrentIndex((mode + 1) % 3);
    combo->setCurrentIndex(mode);
    QStringList visible;
    for (const char *name : {"startYearEdit", "startMonthEdit", "startDayEdit", "endYearEdit",
                             "endMonthEdit", "endDayEdit"})
        visible << QString::number(child<QLineEdit>(&dlg, name)->isVisible());
    QCOMPARE(visible.join(u'|'), shown);
}

void TestStats::validation_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("fields");  // start year, month, day, end year, month, day
    QTest::addColumn<QString>("message"); // empty: the run goes through

    // Each row makes its own check fail and every later one too, so the order shows.
    QTest::newRow("day: year empty") << 0 << "||||"
                                     << "年份不能为空!";
    QTest::newRow("day: year below 2011") << 0 << "2010||||"
                                          << "年份不能小于2011!";
    QTest::newRow("day: month empty") << 0 << "2012||||"
                                      << "月份不能为空!";
    // Fields "2012|02||||" produce six pieces, with the sixth taken as empty by fieldsOf.
    QTest::newRow("day: start day empty") << 0 << "2012|02||||"
                                          << "起始日期不能为空!";
    QTest::newRow("day: end day empty") << 0 << "2012|02|40|||"
                                        << "终止日期不能为空!";
    // Start day 40 is not refused by any earlier check, so the end-day limit of 31 is what fails.
    // Start day 0 in the "hidden fields ignored" row shows that no lower bound applies to it.
    QTest::newRow("day: end day 32") << 0 << "2012|02|40|||32"
                                     << "终止日期不能大于31!";
    QTest::newRow("day: 5 to 3") << 0 << "2012|02|5|||3"
                                 << "起始日期不能大于终止日期!";
    QTest::newRow("day: hidden fields ignored") << 0 << "2012|02|0|||31"
                                                << "";
    QTest::newRow("month: year empty") << 1 << "||||"
                                       << "年份不能为空!";
    QTest::newRow("month: year below 2011") << 1 << "2010||||"
                                            << "年份不能小于2011!";
    QTest::newRow("month: start empty") << 1 << "2012||||"
                                        << "起始月份不能为空!";
    QTest::newRow("month: end empty") << 1 << "2012|9||||"
                                      << "终止月份不能为空!";
    // Start month 99 also passes until the end month's limit of 12 fails.
    QTest::newRow("month: end 13") << 1 << "2012|99|||13|"
                                   << "终止月份不能大于12!";
    QTest::newRow("month: 9 to 3") << 1 << "2012|9|||3|"
                                   << "起始月份不能大于终止月份!";
    QTest::newRow("month: hidden fields ignored") << 1 << "2012|0|||12|"
                                                  << "";
    QTest::newRow("year: start empty") << 2 << "||||"
                                       << "起始年份不能为空!";
    QTest::newRow("year: start 2010") << 2 << "2010||||"
                                      << "起始年份不能小于2011!";
    QTest::newRow("year: end empty") << 2 << "2013||||"
                                     << "终止年份不能为空!";
    // Start year 3002 is not checked against 3000; only the end year is.
    QTest::newRow("year: end 3001") << 2 << "3002|||3001||"
                                    << "终止年份不能大于3000!";
    QTest::newRow("year: 2013 to 2012") << 2 << "2013|||2012||"
                                        << "起始年份不能大于终止年份!";
    QTest::newRow("year: hidden fields ignored") << 2 << "2011|||3000||"
                                                 << "";
}

void TestStats::validation() {
    QFETCH(int, mode);
    QFETCH(QString, fields);
    QFETCH(QString, message);
    writeAwkwardLedger(testShop().paths().dbPath);
    CStatDlg dlg(testShop());
    dlg.show();

    // A first run fills the list and the chart.
    choose(dlg, StatCategory::Profit, StatScope::EachCustomer, StatMode::Day);
    // A valid profit run by day over 2012-02-01 to 29, to compare against afterwards.
    setFields(dlg, QStringLiteral("2012|02|1|||29"));
    run(dlg);
    QVERIFY(dlg.chart());
    CStatChart *chart = dlg.chart();
    const int bars = chart->Data().Count();
    QVERIFY(bars > 0);
    QCOMPARE(dlg.list()->GetItemCount(), bars);
    const QString title = dlg.StatTitle();

    // The second run asks for all customers' consumption.
    choose(dlg, StatCategory::Consumption, StatScope::AllCustomers, StatMode(mode));
    setFields(dlg, fields);
    run(dlg);
    // The list switches to the new layout in both branches, including when validation refuses the
    // run.
    QCOMPARE(columns(dlg.list()), (QStringList{"日期", "总消费额", "ID,0"}));
    QCOMPARE(dlg.chart(), chart);
    // A refused run shows exactly one prompt and empties the list. The chart keeps its bars and
    // its title, and the dialog keeps its title.
    if (!message.isEmpty()) {
        QCOMPARE(m_prompts->texts(), QStringList{message});
        QCOMPARE(dlg.list()->GetItemCount(), 0);
        QCOMPARE(chart->Data().Count(), bars);
        QCOMPARE(chart->GetTitle(), title);
        QCOMPARE(dlg.StatTitle(), title);
    } else {
        QCOMPARE(m_prompts->texts(), QStringList());
        QVERIFY(dlg.list()->GetItemCount() > 0);
        // A run that passes reuses the same chart, with one bar per list row and a new title.
        QCOMPARE(chart->Data().Count(), dlg.list()->GetItemCount());
        QVERIFY(dlg.StatTitle() != title);
    }
}

void TestStats::titleAndLayout_data() {
    QTest::addColumn<int>("category");
    QTest::addColumn<int>("scope");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("columns");

    const QString fields[] = {"2012|02|1|||29", "2012|1|||12|", "2011|||3000||"};
    const char *modes[] = {"按日统计", "按月统计", "按年统计"};
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 2; ++s)
            for (int m = 0; m < 3; ++m) {
                // Example title: "总消费额 - 按日统计 - 单个客户". The 名字 column appears only for
                // each-customer rows.
                const QString sum =
                    c == 0 ? QStringLiteral("总消费额") : QStringLiteral("总盈利额");
                QStringList cols{"日期", sum};
                if (s == 0)
                    cols << "名字";
                cols << "ID,0";
                QTest::addRow("%s %s %s", kCategory[c], kScope[s], kMode[m])
                    << c << s << m
                    << sum + " - " + modes[m] + (s == 0 ? " - 单个客户" : " - 所有客户") << cols;
            }
}

void TestStats::titleAndLayout() {
    QFETCH(int, category);
    QFETCH(int, scope);
    QFETCH(int, mode);
    QFETCH(QString, title);
    QFETCH(QStringList, columns);
    writeAwkwardLedger(testShop().paths().dbPath);
    CStatDlg dlg(testShop());
    dlg.show();

    // One valid field set per mode index: February 2012 by day, 2012 months 1 to 12, and years
    // 2011 to 3000.
    const QString fields[] = {"2012|02|1|||29", "2012|1|||12|", "2011|||3000||"};
    choose(dlg, StatCategory(category), StatScope(scope), StatMode(mode));
    setFields(dlg, fields[mode]);
    run(dlg);
    QCOMPARE(m_prompts->texts(), QStringList());
    QCOMPARE(dlg.StatTitle(), title);
    QVERIFY(dlg.chart());
    QCOMPARE(dlg.chart()->GetTitle(), title);
    // The period asked for goes under the title.
    const QString periods[] = {"2012年2月1日至29日", "2012年1月至12月", "2011年至3000年"};
    QCOMPARE(dlg.chart()->GetPeriod(), periods[mode]);
    QCOMPARE(dlg.chart()->GetBackColor(), COLORREF(0xF0FFFF));
    QCOMPARE(this->columns(dlg.list()), columns);
    QVERIFY(child<QPushButton>(&dlg, "saveButton")->isVisible());
    QVERIFY(child<QPushButton>(&dlg, "printButton")->isVisible());

    // The list and the bars hold the engine's rows; a deleted customer has an empty name.
    StatRequest req;
    req.category = StatCategory(category);
    req.scope = StatScope(scope);
    // validate fills the rest of req from the same fields the dialog used, and an empty result
    // means they passed. The reference loop then gives the rows the dialog should show.
    QCOMPARE(StatsEngine::validate(StatMode(mode), fieldsOf(fields[mode]), req), QString());
    std::vector<StatRow> rows;
    QVERIFY(perPeriodLoop(testShop(), req, rows).ok());
    QVERIFY(!rows.empty());
    CReportList *list = dlg.list();
    const CChartData &bars = dlg.chart()->Data();
    QCOMPARE(list->GetItemCount(), int(rows.size()));
    QCOMPARE(bars.Count(), int(rows.size()));
    // A bar label is the period plus its unit, with "-name" added for each-customer rows. Day 29
    // for 张三 gives "29日-张三". Deleted customer 4 on day 28 gives "28日-", which is what deletedSeen
    // detects.
    const QString unit = QStringList{"日", "月", "年"}[mode];
    bool deletedSeen = false;
    for (int i = 0; i < int(rows.size()); ++i) {
        const StatRow &r = rows[size_t(i)];
        QCOMPARE(list->GetItemText(i, 0), r.key);
        QCOMPARE(list->GetItemText(i, 1), QString::number(r.sum));
        QCOMPARE(list->GetCellImage(i, 1), category == 0 ? 1 : 2);
        QString label = QString::number(r.period) + unit;
        if (scope == 0) {
            QCOMPARE(list->GetItemText(i, 2), r.name);
            QCOMPARE(list->GetItemText(i, 3), QString::number(r.id));
            label += u'-' + r.name;
            deletedSeen |= r.id == 4 && label.endsWith(u'-');
        } else {
            // In the all-customers layout, column 2 is the hidden ID column, and it holds 所有客户.
            QCOMPARE(list->GetItemText(i, 2), QStringLiteral("所有客户"));
        }
        QCOMPARE(bars.GetLabel(i), label);
        QCOMPARE(bars.GetValue(i), double(r.sum));
    }
    // Customer 4 has entries inside every mode's range (2012-02-28, and 2016 for years), so
    // each-customer runs must show him.
    QCOMPARE(deletedSeen, scope == 0);

    // A second run reuses the chart; its buttons stay.
    CStatChart *chart = dlg.chart();
    // Same fields again: the same chart object, the same bar count, and the save button stays
    // visible.
    run(dlg);
    QCOMPARE(dlg.chart(), chart);
    QCOMPARE(chart->Data().Count(), int(rows.size()));
    QVERIFY(child<QPushButton>(&dlg, "saveButton")->isVisible());
}

void TestStats::sumsBeyond32Bits() {
    // Each amount fits in qint32, but the sums do not.
    writeLedger(testShop().paths().dbPath,
                {{1, QStringLiteral("张三")}, {2, QStringLiteral("李四")}},
                {{"2012-07-01", 1, 2000000000, 0},
                 {"2012-07-01", 1, 2000000000, 0},
                 {"2012-07-01", 1, 2000000000, 0},
                 {"2012-07-01", 2, 294967296, 0},
                 {"2012-07-02", 2, -2000000000, 0},
                 {"2012-07-02", 2, -2000000000, 0},
                 {"2012-07-02", 2, -294967296, 0}});
    CStatDlg dlg(testShop());
    dlg.show();
    auto texts = [&] {
        QStringList out;
        for (int i = 0; i < dlg.list()->GetItemCount(); ++i)
            out << dlg.list()->GetItemText(i, 0) + u'=' + dlg.list()->GetItemText(i, 1);
        return out;
    };
    // 2012-07-01 sums to 6294967296 = 2^32 + 2000000000: a 32-bit sum would show 2000000000
    // for the whole shop; the next day's -4294967296 would read as 0 and vanish.
    choose(dlg, StatCategory::Consumption, StatScope::AllCustomers, StatMode::Day);
    setFields(dlg, QStringLiteral("2012|07|1|||2"));
    run(dlg);
    QCOMPARE(texts(), (QStringList{"2012-07-01=6294967296", "2012-07-02=-4294967296"}));
    QCOMPARE(dlg.chart()->Data().GetValue(0), 6294967296.0);
    // Profit for 2012 per customer: customer 1 has 3 × 2000000000 = 6000000000, and customer 2 has
    // 294967296 - 4294967296 = -4000000000. Rows are ordered by ID.
    choose(dlg, StatCategory::Profit, StatScope::EachCustomer, StatMode::Year);
    setFields(dlg, QStringLiteral("2012|||2012||"));
    run(dlg);
    QCOMPARE(texts(), (QStringList{"2012=6000000000", "2012=-4000000000"}));
    QCOMPARE(m_prompts->texts(), QStringList());
}

void TestStats::failureShowsNothing_data() {
    QTest::addColumn<bool>("connectFails");
    QTest::addColumn<QString>("message");
    // A failing statement's text is shown wrapped as "Database error: …". A missing database file
    // shows 数据库连接失败! instead.
    QTest::newRow("driver error") << false << "Database error: disk I/O error";
    QTest::newRow("no database") << true << "数据库连接失败!";
}

void TestStats::failureShowsNothing() {
    QFETCH(bool, connectFails);
    QFETCH(QString, message);
    writeAwkwardLedger(testShop().paths().dbPath);
    CStatDlg dlg(testShop());
    dlg.show();
    choose(dlg, StatCategory::Consumption, StatScope::EachCustomer, StatMode::Month);
    setFields(dlg, QStringLiteral("2012|1|||12|"));
    run(dlg);
    // A successful month run first, so that there is something to keep.
    QVERIFY(dlg.list()->GetItemCount() > 0);
    const int bars = dlg.chart()->Data().Count();
    const QString title = dlg.StatTitle();

    // The rows are read one by one; a failure after the first of them shows none.
    if (connectFails)
        QVERIFY(QFile::remove(testShop().paths().dbPath));
    else
        Store::setFaultHook([](const QString &sql) -> std::optional<QString> {
            // Fails any statement containing "substr(" and passes every other one. The year run is
            // expected to issue such a statement.
            if (sql.contains(QStringLiteral("substr(")))
                return QStringLiteral("disk I/O error");
            return std::nullopt;
        });
    choose(dlg, StatCategory::Profit, StatScope::EachCustomer, StatMode::Year);
    setFields(dlg, QStringLiteral("2011|||3000||"));
    run(dlg);
    // One prompt with the error, an empty list, and the earlier chart bars and title left as they
    // were.
    QCOMPARE(m_prompts->texts(), QStringList{message});
    QCOMPARE(dlg.list()->GetItemCount(), 0);
    QCOMPARE(dlg.chart()->Data().Count(), bars);
    QCOMPARE(dlg.StatTitle(), title);
}

void TestStats::exportTitle() {
    writeAwkwardLedger(testShop().paths().dbPath);
    CStatDlg dlg(testShop());
    dlg.show();
    // Before any run the title has empty parentheses.
    QCOMPARE(dlg.exportTitle(), QStringLiteral("数据统计表()"));

    choose(dlg, StatCategory::Consumption, StatScope::AllCustomers, StatMode::Month);
    setFields(dlg, QStringLiteral("2012|1|||12|"));
    run(dlg);
    QCOMPARE(dlg.exportTitle(), QStringLiteral("数据统计表(总消费额 - 按月统计 - 所有客户)"));

    // The list's context menu: one item, which exports under that title.
    QStringList items;
    // Set before the event is sent. items is checked right after sendEvent returns, so this
    // handler must find the menu open. It records the actions and triggers the first one with
    // Return, and with no popup open it does nothing.
    QTimer::singleShot(50, [&] {
        auto *menu = qobject_cast<CPopupMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *a : menu->actions())
            items << a->text();
        if (!menu->actions().isEmpty()) {
            menu->setActiveAction(menu->actions().constFirst());
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            menu->close();
        }
    });
    // The next prompt answers with an empty path, which counts as cancelling the save dialog.
    m_prompts->answer(QString()); // the file dialog is cancelled
    // A right-click at the centre of the first row's first cell.
    const QPoint pos = dlg.list()->visualRect(dlg.list()->model()->index(0, 0)).center();
    QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, dlg.list()->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(dlg.list()->viewport(), &ev);
    QCOMPARE(items, QStringList{QStringLiteral("导出到EXCEL文件")});
    // Exactly one prompt, a save dialog whose proposed path contains the export title.
    QCOMPARE(m_prompts->entries().size(), 1);
    QCOMPARE(m_prompts->entries()[0].kind, QStringLiteral("save"));
    QVERIFY2(m_prompts->entries()[0].initialPath.contains(
                 QStringLiteral("数据统计表(总消费额 - 按月统计 - 所有客户)")),
             qPrintable(m_prompts->entries()[0].initialPath));
}

void TestStats::openedFromButtonAndTray() {
    CMainDlg main(testShop(), testBackup());
    main.show();
    QStringList opened;
    auto expectDialog = [&] {
        // Records the dialog's title and modality, then rejects it so that its run ends and
        // control returns to the test.
        onNextDialog<CStatDlg>([&](CStatDlg *d) {
            opened << d->windowTitle() + (d->isModal() ? "/modal" : "");
            d->reject();
        });
    };
    expectDialog();
    QTest::mouseClick(child<QPushButton>(&main, "statsButton"), Qt::LeftButton);
    QCOMPARE(opened, QStringList{"数据统计/modal"});

    // The tray menu's item carries the command that opens it too.
    const auto tray = main.buildTrayMenu();
    int command = 0;
    // Each tray item carries its command number in its data; the 数据统计 item is picked by its text.
    for (QAction *a : tray->actions())
        if (a->text() == QStringLiteral("数据统计"))
            command = a->data().toInt();
    QCOMPARE(command, int(CMainDlg::ID_STATISTICS));
    // Fixes the numeric value of ID_STATISTICS as well as its match with the tray item.
    QCOMPARE(command, 32779);
    expectDialog();
    // Sending that command opens the same modal dialog as the button.
    main.OnCommand(command);
    QCOMPARE(opened, (QStringList{"数据统计/modal", "数据统计/modal"}));
}

// Creates the application object and runs every private slot. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestStats)
#include "tst_stats.moc"
