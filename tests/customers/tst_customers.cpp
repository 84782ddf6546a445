// The main window's customer list, the customer editor and deletion.
#include "DialogDriver.h"
#include "TestUtil.h"

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "controls/TextOrder.h"
#include "customers/CustomerDlg.h"
#include "customers/CustomerReader.h"
#include "mainwnd/AboutDlg.h"
#include "mainwnd/MainDlg.h"
#include "mainwnd/TrayIcon.h"
#include "settings/AutoBackup.h"
#include "store/Database.h"
#include "ui/PromptRecorder.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>

namespace {

// One fixture row in the column order that loadFixture inserts; sex and note are not stored here
// and are filled in there.
struct Customer {
    int id;
    const char *name;
    const char *phone;
    const char *address;
    int points, consume, cost, profit;
};

// Eight customers with distinct figures; IDs with a gap.
const Customer kFixture[] = {
    {1, "张三", "13800000001", "北京市朝阳区", 120, 500, 300, 200},
    {2, "李四", "13900000002", "上海市浦东", -30, -30, 0, -30},
    {3, "王五", "13700000003", "广州市", 12, 2000, 1200, 800},
    {4, "赵六", "13600000004", "北京市海淀区", 13, 100, 20, 80},
    {5, "钱七%", "13500000005", "深圳", 0, 0, 0, 0},
    {7, "孙八_", "13400000007", "杭州", 500, 900, 100, 850},
    {8, "张小明", "13300000008", "北京", 11, 50, 40, 10},
    {9, "O'Neil", "13200000009", "天津", 12, 70, 60, 5},
};

// Writes the whole fixture in one write call; each row gets the fixed sex 男 and an empty note
// between the address and the figures, so the columns match the ten list columns checked in
// rowsShowAllColumns.
void loadFixture() {
    const DbResult r = testShop().write([](Db &db) {
        for (const Customer &c : kFixture)
            db.exec("INSERT INTO kehuxinxilist VALUES(?,?,?,?,?,?,?,?,?,?)",
                    {c.id, QString::fromUtf8(c.name), QStringLiteral("男"),
                     QString::fromUtf8(c.phone), QString::fromUtf8(c.address), QString(), c.points,
                     c.consume, c.cost, c.profit});
        // One consumption record for customer 3 and points records for customers 3 and 4, so
        // deleting customer 3 must touch all three tables and leave exactly one jifenlist row
        // behind.
        db.exec("INSERT INTO xiaofeilist(日期,时间,ID,操作类型,消费金额,成本,备注,序号) "
                "VALUES('2026-01-01','10:00:00',3,'消费购买',2000,1200,'',1)");
        db.exec("INSERT INTO jifenlist VALUES('2026-01-02','10:00:00',3,'赠送积分',5,'',1,'店长')");
        db.exec("INSERT INTO jifenlist VALUES('2026-01-02','10:00:00',4,'赠送积分',5,'',2,'店长')");
    });
    // A failed QVERIFY here returns only from loadFixture, but the failure is still recorded for
    // the running test.
    QVERIFY(r.ok());
}

// The ID sits in column 9, the hidden column, so tests can identify rows without reading names.
QStringList listIds(CReportList *list) {
    QStringList ids;
    for (int i = 0; i < list->GetItemCount(); ++i)
        ids << list->GetItemText(i, 9);
    return ids;
}

// Returns the first column of the query's first row as an int; n keeps -1 unless the read callback
// runs.
int countRows(const QString &sql) {
    int n = -1;
    testShop().read([&](Db &db) { n = db.scalar(sql).toInt(); });
    return n;
}

} // namespace

// Each test function gets a fresh data directory with the fixture, a prompt recorder and a shown
// main window from init, and cleanup removes them again.
class TestCustomers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void conditions_data();
    void conditions();
    void searchBoxVisibility();
    void refreshDuringSearchKeepsRows();
    void emptySearchText();
    void rowsShowAllColumns();
    void manyCustomersLimit();
    void fillInBackground();

    void editorRefusals_data();
    void editorRefusals();
    void editorModifyKeepsOwnNameAndPhone();
    void editorPhoneDigitsOnly();
    void editorTakesAtMost255_data();
    void editorTakesAtMost255();
    void continuousAdd();
    void cancelRefreshRules();

    void deleteCustomer();
    void deleteCancelled();
    void deleteFailureLeavesAll();

    void menus();
    void exportList();
    void ledgerNeedsSelection();
    void refillKeepsSelectionAndScroll_data();
    void refillKeepsSelectionAndScroll();
    void helpMissing();
    void enterAndEscapeIgnored();
    void exitCommandClosesLikeCloseBox_data();
    void exitCommandClosesLikeCloseBox();
    void minimiseWithoutTray();
    void trayMenuWaitsForOpenDialog();

private:
    std::unique_ptr<TestDataDir> m_data;
    std::unique_ptr<PromptRecorder> m_prompts;
    std::unique_ptr<CMainDlg> m_main;

    // Changing the combo index is what triggers the window's own refresh, so the tests go through
    // the same path a user would.
    void choose(int condition) {
        m_main->findChild<QComboBox *>("conditionCombo")->setCurrentIndex(condition);
    }
    // Sets the text first and then clicks 查询, because choosing a search condition alone does not
    // run the query.
    void search(const QString &text) {
        m_main->findChild<QLineEdit *>("searchEdit")->setText(text);
        QTest::mouseClick(m_main->findChild<QPushButton *>("queryButton"), Qt::LeftButton);
    }
    // Selects every row whose hidden ID matches; if the customer is not in the list, nothing is
    // selected.
    void selectId(int id) {
        CReportList *list = m_main->list();
        for (int i = 0; i < list->GetItemCount(); ++i)
            if (list->GetItemText(i, 9).toInt() == id)
                list->SelectRow(i);
    }
};

// The data directory and fixture come first, so the window's first list already shows the eight
// customers; the recorder exists before the window so that any prompt the window opens is
// captured.
void TestCustomers::init() {
    m_data = std::make_unique<TestDataDir>();
    loadFixture();
    m_prompts = std::make_unique<PromptRecorder>();
    m_main = std::make_unique<CMainDlg>(testShop(), testBackup());
    m_main->show();
}

// Torn down in reverse order of creation, so the window goes before the recorder and the data it
// uses.
void TestCustomers::cleanup() {
    m_main.reset();
    m_prompts.reset();
    m_data.reset();
}

// Worked examples: "15 points above" with 12 keeps 120, 13 and 500 and drops both 12s; "12ab"
// reads as 12 and "abc" as 0; "16 consumption above" with 900 keeps only 2000 because 900 itself
// is excluded; and "99999999999" is capped, so every customer counts as below it.
void TestCustomers::conditions_data() {
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ids"); // in list order; "*" sorts them (natural order is free)
    QTest::addColumn<QString>("caption");
    QTest::newRow("0 latest 10") << 0 << ""
                                 << "9,8,7,5,4,3,2,1"
                                 << "最近的10个客户";
    QTest::newRow("4 top consumption") << 4 << ""
                                       << "3,7,1,4,9,8,5,2"
                                       << "总消费前10名的客户";
    QTest::newRow("8 top profit") << 8 << ""
                                  << "7,3,1,4,8,9,5,2"
                                  << "总盈利前10名的客户";
    QTest::newRow("12 name contains") << 12 << "张"
                                      << "*1,8"
                                      << "特定名字的客户 - 张";
    // The % and _ rows each match only the name that literally contains that character, so the
    // typed text is not taken as a LIKE wildcard.
    QTest::newRow("12 percent literal") << 12 << "%"
                                        << "*5"
                                        << "特定名字的客户 - %";
    QTest::newRow("12 underscore literal") << 12 << "_"
                                           << "*7"
                                           << "特定名字的客户 - _";
    QTest::newRow("12 quote") << 12 << "O'N"
                              << "*9"
                              << "特定名字的客户 - O'N";
    // Every fixture phone contains seven zeros in a row, so all eight customers match.
    QTest::newRow("13 phone") << 13 << "0000000"
                              << "*1,2,3,4,5,7,8,9"
                              << "特定电话的客户 - 0000000";
    // 北京 (ID 8) has no 市, so only IDs 1 and 4 match 北京市.
    QTest::newRow("14 address") << 14 << "北京市"
                                << "*1,4"
                                << "特定地址的客户 - 北京市";
    QTest::newRow("15 points above, strict") << 15 << "12"
                                             << "*1,4,7"
                                             << "大于特定积分数的客户 - 12";
    QTest::newRow("15 leading digits") << 15 << "12ab"
                                       << "*1,4,7"
                                       << "大于特定积分数的客户 - 12ab";
    QTest::newRow("15 letters give 0") << 15 << "abc"
                                       << "*1,3,4,7,8,9"
                                       << "大于特定积分数的客户 - abc";
    QTest::newRow("16 consumption above") << 16 << "900"
                                          << "*3"
                                          << "大于特定总消费的客户 - 900";
    QTest::newRow("17 points below, strict") << 17 << "12"
                                             << "*2,5,8"
                                             << "小于特定积分数的客户 - 12";
    // The caption keeps the typed leading blank, hence the two spaces after the dash.
    QTest::newRow("17 negative") << 17 << " -5"
                                 << "*2"
                                 << "小于特定积分数的客户 -  -5";
    QTest::newRow("18 consumption below") << 18 << "70"
                                          << "*2,5,8"
                                          << "小于特定总消费的客户 - 70";
    QTest::newRow("18 huge saturates") << 18 << "99999999999"
                                       << "*1,2,3,4,5,7,8,9"
                                       << "小于特定总消费的客户 - 99999999999";
    QTest::newRow("19 all") << 19 << ""
                            << "*1,2,3,4,5,7,8,9"
                            << "所有客户";
}

// Rows marked with '*' compare the IDs after sorting them by number, so only the order of the
// ranked conditions is pinned; no row may raise a prompt.
void TestCustomers::conditions() {
    QFETCH(int, condition);
    QFETCH(QString, typed);
    QFETCH(QString, ids);
    QFETCH(QString, caption);
    choose(condition);
    if (!typed.isEmpty())
        search(typed);
    QStringList got = listIds(m_main->list());
    if (ids.startsWith('*')) {
        ids.remove(0, 1);
        std::sort(got.begin(), got.end(),
                  [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    }
    QCOMPARE(got.join(','), ids);
    QCOMPARE(m_main->listCaption(), caption);
    QVERIFY(m_prompts->entries().isEmpty());
}

void TestCustomers::searchBoxVisibility() {
    auto *edit = m_main->findChild<QLineEdit *>("searchEdit");
    auto *label = m_main->findChild<QLabel *>("searchLabel");
    auto *button = m_main->findChild<QPushButton *>("queryButton");
    // The edit is set to "x" before each change, so the check that a search condition empties it
    // actually tests something; only conditions 12 to 18 show the search controls.
    for (int c = 0; c < 20; ++c) {
        edit->setText("x");
        choose(c);
        const bool search = c >= 12 && c <= 18;
        QCOMPARE(edit->isVisible(), search);
        QCOMPARE(label->isVisible(), search);
        QCOMPARE(button->isVisible(), search);
        if (search)
            QCOMPARE(edit->text(), QString());
    }
}

// After a search, OnSelchangeCondition runs the last search again instead of going back to the
// unfiltered rows, and it empties the search edit.
void TestCustomers::refreshDuringSearchKeepsRows() {
    QCOMPARE(m_main->list()->GetItemCount(), 8);
    choose(13); // the rows stay until "查询"
    QCOMPARE(m_main->list()->GetItemCount(), 8);
    QCOMPARE(m_main->listCaption(), QStringLiteral("最近的10个客户"));
    search("138");
    QCOMPARE(listIds(m_main->list()), QStringList{"1"});
    m_main->OnSelchangeCondition(); // the refresh others call
    QCOMPARE(listIds(m_main->list()), QStringList{"1"});
    QCOMPARE(m_main->findChild<QLineEdit *>("searchEdit")->text(), QString());
}

// An empty search is refused with a prompt and leaves the eight rows as they were.
void TestCustomers::emptySearchText() {
    choose(12);
    search("");
    QCOMPARE(m_prompts->messages(), QStringList{"请输入要查询的特定内容!"});
    QCOMPARE(m_main->list()->GetItemCount(), 8);
}

// The ID column has width 0, so it stays hidden yet is readable; -1 in the image list means the
// cell has no image.
void TestCustomers::rowsShowAllColumns() {
    CReportList *list = m_main->list();
    QCOMPARE(list->GetColumnCount(), 10);
    QCOMPARE(list->GetColumnTitle(9), QStringLiteral("ID"));
    QCOMPARE(list->GetColumnWidth(9), 0);
    selectId(2);
    const int row = list->GetFirstSelectedRow();
    QStringList cells;
    for (int c = 0; c < 10; ++c)
        cells << list->GetItemText(row, c);
    QCOMPARE(cells.join('|'), QStringLiteral("李四|男|13900000002|上海市浦东||-30|-30|0|-30|2"));
    QList<int> images;
    for (int c = 0; c < 10; ++c)
        images << list->GetCellImage(row, c);
    QCOMPARE(images, (QList<int>{0, -1, 1, -1, -1, 2, 3, 4, 5, -1}));
}

// 150 more customers (IDs 100 to 249) give 158 in all; condition 3 shows the hundred newest, which
// is 249 down to 150.
void TestCustomers::manyCustomersLimit() {
    testShop().write([](Db &db) {
        for (int id = 100; id < 250; ++id)
            db.exec("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(?,?,?)",
                    {id, QStringLiteral("客户%1").arg(id), QString::number(id)});
    });
    choose(3);
    QStringList ids = listIds(m_main->list());
    QCOMPARE(ids.size(), 100);
    QCOMPARE(ids.first(), QStringLiteral("249"));
    QCOMPARE(ids.last(), QStringLiteral("150"));
    choose(19);
    QCOMPARE(m_main->list()->GetItemCount(), 158);
}

// A long list shows its first rows at once and takes the rest while the window answers;
// a header click and an export wait for the last row; a new query stops the old reading.
void TestCustomers::fillInBackground() {
    // 5000 customers through one prepared statement give 5008 with the fixture; the names repeat
    // every 997 IDs, so sorting by name meets many equal keys.
    QVERIFY(
        testShop()
            .write([](Db &db) {
                Db::Statement insert =
                    db.prepare("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(?,?,?)");
                for (int id = 100; id < 5100; ++id)
                    insert.exec({id, QStringLiteral("客户%1").arg(id % 997), QString::number(id)});
            })
            .ok());
    // The pause between batches keeps the fill running long enough to catch it half way; the scope
    // guard resets it even when a check fails and returns early.
    CustomerReader::setBatchPauseForTests(40);
    auto restore = qScopeGuard([] { CustomerReader::setBatchPauseForTests(0); });
    CReportList *list = m_main->list();
    auto *status = m_main->findChild<QLabel *>("listStatus");

    choose(CustomerQueries::kAllCustomers);
    QVERIFY(m_main->isFilling());
    QCOMPARE(list->GetItemCount(), CustomerReader::kFirstRows);
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QStringLiteral("正在读取… 1,000 / 5,008"));

    QHeaderView *header = list->horizontalHeader();
    // The header click and the export are issued while rows are still arriving: the sort column
    // stays -1 and no save prompt appears yet, so both are held until the last row.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(0) + 10, header->height() / 2));
    QCOMPARE(list->GetSortColumn(), -1);
    const QString file = m_data->path("all.csv");
    m_prompts->answer(file);
    m_main->OnCommand(CMainDlg::ID_EXPORT);
    QVERIFY(m_prompts->entries().isEmpty());

    // Waits up to 20 seconds for the reading to end.
    QTRY_VERIFY_WITH_TIMEOUT(!m_main->isFilling(), 20000);
    QCOMPARE(list->GetItemCount(), 5008);
    QCOMPARE(status->text(), QStringLiteral("共 5008 个客户"));
    // The held header click is applied once filling ends, so the whole list is sorted by column 0
    // in TextOrder's ascending order.
    QCOMPARE(list->GetSortColumn(), 0);
    for (int r = 1; r < list->GetItemCount(); ++r)
        QVERIFY(TextOrder::compare(list->GetItemText(r - 1, 0), list->GetItemText(r, 0)) <= 0);
    QCOMPARE(m_prompts->entries().first().kind, QStringLiteral("save"));
    QCOMPARE(m_prompts->messages(), QStringList{"导出到EXCEL成功!"});
    m_prompts->clear();
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // 5009 lines are the header plus all 5008 customers, so the held export saw the full list.
    QCOMPARE(QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts).size(), 5009);

    // The same query again, then another one before the first has finished.
    m_main->OnSelchangeCondition();
    QVERIFY(m_main->isFilling());
    choose(0);
    QVERIFY(!m_main->isFilling());
    QTest::qWait(200);
    QStringList latest;
    for (int id = 5099; id > 5089; --id)
        latest << QString::number(id);
    QCOMPARE(listIds(list), latest);
    QCOMPARE(status->text(), QStringLiteral("共 10 个客户"));
    QVERIFY(m_prompts->messages().isEmpty());
}

// Rows show that the name is checked before the phone and emptiness before taken values; the rows
// named "modify" edit customer 1 in mode 1, so its own name 张三 passes and only the other
// customer's value is refused.
void TestCustomers::editorRefusals_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty name") << 0 << 0 << ""
                                << "1"
                                << "名字不能为空！";
    QTest::newRow("empty phone") << 0 << 0 << "新人"
                                 << ""
                                 << "电话不能为空！";
    QTest::newRow("both empty: name first") << 0 << 0 << ""
                                            << ""
                                            << "名字不能为空！";
    QTest::newRow("name taken") << 0 << 0 << "张三"
                                << "111"
                                << "客户信息数据库中已经有该名字，请重新输入其他名字!";
    QTest::newRow("name and phone taken: name first")
        << 0 << 0 << "张三"
        << "13900000002"
        << "客户信息数据库中已经有该名字，请重新输入其他名字!";
    QTest::newRow("phone taken") << 0 << 0 << "新人"
                                 << "13900000002"
                                 << "客户信息数据库中已经有该电话，请重新输入其他电话!";
    QTest::newRow("modify to other's phone") << 1 << 1 << "张三"
                                             << "13900000002"
                                             << "客户信息数据库中已经有该电话，请重新输入其他电话!";
    QTest::newRow("modify to other's name") << 1 << 1 << "李四"
                                            << "1"
                                            << "客户信息数据库中已经有该名字，请重新输入其他名字!";
    QTest::newRow("modify vanished customer") << 1 << 77 << "新人"
                                              << "1"
                                              << "该客户已不存在，无法修改!";
}

// The snapshot joins ID, name and phone of every customer, so any insert or change in those
// columns would show up as a difference afterwards.
void TestCustomers::editorRefusals() {
    QFETCH(int, mode);
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, phone);
    QFETCH(QString, message);
    const int before = countRows("SELECT total_changes()");
    Q_UNUSED(before);
    const QString snapshot = [] {
        QString s;
        testShop().read([&](Db &db) {
            QSqlQuery q = db.exec("SELECT group_concat(ID||名字||电话, ';') FROM kehuxinxilist");
            q.next();
            s = q.value(0).toString();
        });
        return s;
    }();
    // The starting name "x" and phone "1" are overwritten by the texts typed below before OK is
    // clicked.
    CustomerOps::CustomerFields f;
    f.id = id;
    f.name = "x";
    f.phone = "1";
    CCustomerDlg dlg(testShop(), CustomerOps::Mode(mode), f);
    dlg.show();
    dlg.findChild<QLineEdit *>("nameEdit")->setText(name);
    dlg.findChild<QLineEdit *>("phoneEdit")->setText(phone);
    QTest::mouseClick(dlg.findChild<QPushButton *>("okButton"), Qt::LeftButton);
    QCOMPARE(m_prompts->messages(), QStringList{message});
    // A refusal leaves the dialog open with the typed values, so the user can correct them.
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.findChild<QLineEdit *>("nameEdit")->text(), name); // typed values stay
    QString after;
    testShop().read([&](Db &db) {
        QSqlQuery q = db.exec("SELECT group_concat(ID||名字||电话, ';') FROM kehuxinxilist");
        q.next();
        after = q.value(0).toString();
    });
    QCOMPARE(after, snapshot);
}

// Customer 4 keeps his own name and phone without a "taken" prompt; the address is stored with its
// blanks, index 1 of the sex box stores 女, and points and consumption are left alone.
void TestCustomers::editorModifyKeepsOwnNameAndPhone() {
    selectId(4);
    onNextDialog<CCustomerDlg>([](CCustomerDlg *dlg) {
        QCOMPARE(dlg->windowTitle(), QStringLiteral("修改当前客户资料"));
        QVERIFY(!dlg->findChild<QCheckBox *>("continuousCheck")->isVisible());
        QCOMPARE(dlg->findChild<QLineEdit *>("nameEdit")->text(), QStringLiteral("赵六"));
        dlg->findChild<QLineEdit *>("addressEdit")->setText(" 新地址 ");
        dlg->findChild<QComboBox *>("sexCombo")->setCurrentIndex(1);
        QTest::mouseClick(dlg->findChild<QPushButton *>("okButton"), Qt::LeftButton);
    });
    m_main->OnModifyCustomer();
    QVERIFY(m_prompts->entries().isEmpty());
    QCOMPARE(
        countRows("SELECT count(*) FROM kehuxinxilist WHERE ID=4 AND 地址=' 新地址 ' AND 性别='女' "
                  "AND 积分数=13 AND 总消费=100"),
        1);
    // The list was re-read after OK.
    selectId(4);
    QCOMPARE(m_main->list()->GetItemText(m_main->list()->GetFirstSelectedRow(), 3),
             QStringLiteral(" 新地址 "));
}

// Only digits get through, so "13a8-0 0+x9" becomes "138009".
void TestCustomers::editorPhoneDigitsOnly() {
    CCustomerDlg dlg(testShop(), CustomerOps::AddMode, {});
    dlg.show();
    auto *phone = dlg.findChild<QLineEdit *>("phoneEdit");
    phone->setFocus();
    QTest::keyClicks(phone, "13a8-0 0+x9");
    QCOMPARE(phone->text(), QStringLiteral("138009"));
}

// The name and address use a Chinese fill character, so the limit is counted in characters both in
// the edit and in SQLite's length().
void TestCustomers::editorTakesAtMost255_data() {
    QTest::addColumn<QString>("field");  // the edit
    QTest::addColumn<QString>("column"); // where it is stored
    QTest::addColumn<QChar>("fill");
    QTest::newRow("name") << "nameEdit"
                          << "名字" << QChar(u'名');
    QTest::newRow("phone") << "phoneEdit"
                           << "电话" << QChar(u'7');
    QTest::newRow("address") << "addressEdit"
                             << "地址" << QChar(u'址');
    QTest::newRow("note") << "noteEdit"
                          << "备注" << QChar(u'x');
}

// The new customer is expected to receive ID 10, one above the fixture's highest ID, 9; for the
// phone row the preset "4242" is cleared before the paste.
void TestCustomers::editorTakesAtMost255() {
    QFETCH(QString, field);
    QFETCH(QString, column);
    QFETCH(QChar, fill);
    {
        CCustomerDlg dlg(testShop(), CustomerOps::AddMode, {});
        dlg.show();
        dlg.findChild<QLineEdit *>("nameEdit")->setText("限长");
        dlg.findChild<QLineEdit *>("phoneEdit")->setText("4242");
        auto *edit = dlg.findChild<QLineEdit *>(field);
        edit->clear();
        edit->setFocus();
        // Pasting 300 characters leaves 255.
        QApplication::clipboard()->setText(QString(300, fill));
        edit->paste();
        QCOMPARE(edit->text().size(), 255);
        // Typing on at the end changes nothing either.
        QTest::keyClicks(edit, "12");
        QCOMPARE(edit->text(), QString(255, fill));
        QTest::mouseClick(dlg.findChild<QPushButton *>("okButton"), Qt::LeftButton);
        QCOMPARE(m_prompts->messages(), QStringList());
    }
    QCOMPARE(countRows("SELECT length(" + column + ") FROM kehuxinxilist WHERE ID=10"), 255);

    // A longer text stored before the limit is kept whole when another field is edited.
    testShop().write([&](Db &db) {
        db.exec("UPDATE kehuxinxilist SET " + column + "=? WHERE ID=10", {QString(400, fill)});
    });
    m_main->OnSelchangeCondition();
    selectId(10);
    onNextDialog<CCustomerDlg>([](CCustomerDlg *dlg) {
        dlg->findChild<QComboBox *>("sexCombo")->setCurrentIndex(1);
        QTest::mouseClick(dlg->findChild<QPushButton *>("okButton"), Qt::LeftButton);
    });
    m_main->OnModifyCustomer();
    QCOMPARE(
        countRows("SELECT length(" + column + ") FROM kehuxinxilist WHERE ID=10 AND 性别='女'"),
        400);
}

// With the box checked, each OK stores a customer and leaves the dialog open with name and phone
// cleared and sex back to 男; the three new customers get IDs 10 to 12 and top the newest-first
// list only after Cancel.
void TestCustomers::continuousAdd() {
    const int shownBefore = m_main->list()->GetItemCount();
    onNextDialog<CCustomerDlg>([this, shownBefore](CCustomerDlg *dlg) {
        QCOMPARE(dlg->windowTitle(), QStringLiteral("新增一个客户"));
        dlg->findChild<QCheckBox *>("continuousCheck")->setChecked(true);
        const char *names[] = {"甲一", "乙二", "丙三"};
        for (int i = 0; i < 3; ++i) {
            dlg->findChild<QComboBox *>("sexCombo")->setCurrentIndex(1);
            dlg->findChild<QLineEdit *>("nameEdit")->setText(QString::fromUtf8(names[i]));
            dlg->findChild<QLineEdit *>("phoneEdit")->setText(QString::number(500 + i));
            QTest::mouseClick(dlg->findChild<QPushButton *>("okButton"), Qt::LeftButton);
            QVERIFY(dlg->isVisible());
            QCOMPARE(dlg->findChild<QLineEdit *>("nameEdit")->text(), QString());
            QCOMPARE(dlg->findChild<QLineEdit *>("phoneEdit")->text(), QString());
            QCOMPARE(dlg->findChild<QComboBox *>("sexCombo")->currentText(), QStringLiteral("男"));
        }
        // The main list is refreshed only when the dialog closes.
        QCOMPARE(m_main->list()->GetItemCount(), shownBefore);
        QTest::mouseClick(dlg->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
    });
    m_main->OnAddCustomer();
    QCOMPARE(listIds(m_main->list()).mid(0, 3), (QStringList{"12", "11", "10"}));
    QCOMPARE(
        countRows("SELECT count(*) FROM kehuxinxilist WHERE ID>=10 AND 性别='女' AND 积分数=0"), 3);
}

// Cancel after modifying leaves the list as it was, but Cancel after adding refreshes it, because
// continuous adding may already have stored customers.
void TestCustomers::cancelRefreshRules() {
    // A customer appears behind the list's back: only a refresh shows him.
    testShop().write(
        [](Db &db) { db.exec("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(20,'新','20')"); });
    selectId(1);
    onNextDialog<CCustomerDlg>([](CCustomerDlg *dlg) {
        QTest::mouseClick(dlg->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
    });
    m_main->OnModifyCustomer();
    QCOMPARE(listIds(m_main->list()).first(), QStringLiteral("9")); // not refreshed
    onNextDialog<CCustomerDlg>([](CCustomerDlg *dlg) {
        QTest::mouseClick(dlg->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
    });
    m_main->OnAddCustomer();
    QCOMPARE(listIds(m_main->list()).first(), QStringLiteral("20")); // refreshed
}

// One confirmation with this exact text and caption; after it, customer 3's rows are gone from all
// three tables, while customer 4's points record stays.
void TestCustomers::deleteCustomer() {
    selectId(3);
    m_prompts->answer(true);
    m_main->OnDeleteCustomer();
    QCOMPARE(m_prompts->entries().size(), 1);
    QCOMPARE(m_prompts->entries().first().kind, QStringLiteral("confirm"));
    QCOMPARE(m_prompts->entries().first().text,
             QStringLiteral("是否要删除该客户?删除后,该客户的所有信息、积分及消费记录都将清除!"));
    QCOMPARE(m_prompts->entries().first().caption, QStringLiteral("删除提示"));
    QCOMPARE(countRows("SELECT (SELECT count(*) FROM kehuxinxilist WHERE ID=3) + "
                       "(SELECT count(*) FROM xiaofeilist WHERE ID=3) + "
                       "(SELECT count(*) FROM jifenlist WHERE ID=3)"),
             0);
    QCOMPARE(countRows("SELECT count(*) FROM jifenlist"), 1); // others keep theirs
    QVERIFY(!listIds(m_main->list()).contains("3"));
}

// The customer inserted after selecting is a marker: answering no must neither delete nor re-read
// the list, so 9 is still first.
void TestCustomers::deleteCancelled() {
    selectId(3);
    testShop().write(
        [](Db &db) { db.exec("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(20,'新','20')"); });
    m_prompts->answer(false);
    m_main->OnDeleteCustomer();
    QCOMPARE(countRows("SELECT count(*) FROM kehuxinxilist WHERE ID=3"), 1);
    QCOMPARE(listIds(m_main->list()).first(), QStringLiteral("9")); // not refreshed
}

// The hook makes the jifenlist delete fail; all three of customer 3's rows survive (1 + 1 + 1 =
// 3), so the deletes are undone together, and the hook is cleared before countRows reads the data.
void TestCustomers::deleteFailureLeavesAll() {
    selectId(3);
    Store::setFaultHook([](const QString &sql) -> std::optional<QString> {
        if (sql.contains("DELETE FROM jifenlist"))
            return QStringLiteral("database is locked");
        return std::nullopt;
    });
    m_main->OnDeleteCustomer();
    Store::setFaultHook({});
    QCOMPARE(m_prompts->messages(), QStringList{"Database error: database is locked"});
    QCOMPARE(countRows("SELECT (SELECT count(*) FROM kehuxinxilist WHERE ID=3) + "
                       "(SELECT count(*) FROM xiaofeilist WHERE ID=3) + "
                       "(SELECT count(*) FROM jifenlist WHERE ID=3)"),
             3);
    QVERIFY(listIds(m_main->list()).contains("3"));
}

// Actions with empty text are separators, written as "-"; in the tray menu the regular expression
// drops the first entry when 返回主界面 follows it, so that entry's text is not pinned.
void TestCustomers::menus() {
    auto texts = [](CPopupMenu &menu) {
        QStringList t;
        for (QAction *a : menu.actions())
            t << (a->text().isEmpty() ? QStringLiteral("-") : a->text());
        return t.join('|');
    };
    QCOMPARE(texts(*m_main->buildListMenu(false)), QStringLiteral("新增一个客户|导出到EXCEL文件"));
    QCOMPARE(
        texts(*m_main->buildListMenu(true)),
        QStringLiteral("新增一个客户|修改该客户资料|删除该客户|积分兑换|消费购买|导出到EXCEL文件"));
    m_main->list()->ClearSelection();
    QCOMPARE(texts(*m_main->buildCustomerMenu()), QStringLiteral("新增一个客户|导入客户资料"));
    selectId(1);
    QCOMPARE(texts(*m_main->buildCustomerMenu()),
             QStringLiteral("新增一个客户|修改该客户资料|删除该客户|导入客户资料"));
    auto tray = m_main->buildTrayMenu();
    QVERIFY(tray->GetSideBar());
    QCOMPARE(tray->GetSideBar()->text, QStringLiteral("青禾客户积分管理系统"));
    QCOMPARE(texts(*tray).remove(QRegularExpression("^[^|]*\\|(?=返回)")),
             QStringLiteral("返回主界面|-|系统设置|数据统计|-|使用说明|关于系统|-|系统退出"));
}

// The save prompt proposes a .xlsx name built from the list caption, while the file written is CSV
// text; the byte-order mark is removed before splitting, and the hidden ID column is left out.
void TestCustomers::exportList() {
    choose(12);
    search("张");
    const QString file = m_data->path("out.csv");
    m_prompts->answer(file);
    m_main->OnCommand(CMainDlg::ID_EXPORT);
    QCOMPARE(m_prompts->entries().first().kind, QStringLiteral("save"));
    QVERIFY(
        m_prompts->entries().first().initialPath.endsWith("客户信息表(特定名字的客户 - 张).xlsx"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(f.readAll()).remove(QChar(0xFEFF)).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3); // header and the two customers, without the hidden ID column
    QVERIFY(QString(lines.first())
                .remove(u'"')
                .startsWith("名字,性别,电话,地址,备注,积分数,总消费,总成本,总盈利"));
    QVERIFY(!lines.first().contains("ID"));
}

void TestCustomers::refillKeepsSelectionAndScroll_data() {
    QTest::addColumn<QString>("refill");
    QTest::newRow("query run again") << "query";
    QTest::newRow("consumption ledger closed") << "consume";
    QTest::newRow("points ledger closed") << "points";
    QTest::newRow("customer edited") << "modify";
    QTest::newRow("selected customer gone") << "gone";
}

// 80 more customers make the list scroll; customer 140 is selected and the list scrolled to the
// middle, then each way of re-reading must keep both, except when 140 has been deleted, where
// nothing stays selected.
void TestCustomers::refillKeepsSelectionAndScroll() {
    QFETCH(QString, refill);
    testShop().write([](Db &db) {
        for (int id = 100; id < 180; ++id)
            db.exec("INSERT INTO kehuxinxilist(ID,名字,电话) VALUES(?,?,?)",
                    {id, QStringLiteral("客户%1").arg(id), QString::number(id)});
    });
    choose(CustomerQueries::kAllCustomers);
    CReportList *list = m_main->list();
    QVERIFY(list->GetItemCount() > 80);
    selectId(140);
    QScrollBar *bar = list->verticalScrollBar();
    QVERIFY(bar->maximum() > 10);
    bar->setValue(bar->maximum() / 2);
    const int scroll = bar->value();

    // Closing the ledger at once is enough to trigger the re-read that happens when it closes.
    const auto closeLedger = [](QDialog *dlg) { dlg->close(); };
    if (refill == "query") {
        m_main->OnSelchangeCondition();
    } else if (refill == "consume") {
        onNextDialog<QDialog>(closeLedger);
        m_main->OnConsume();
    } else if (refill == "points") {
        onNextDialog<QDialog>(closeLedger);
        m_main->OnPoints();
    } else if (refill == "modify") {
        onNextDialog<CCustomerDlg>([](CCustomerDlg *dlg) {
            dlg->findChild<QLineEdit *>("noteEdit")->setText("改");
            QTest::mouseClick(dlg->findChild<QPushButton *>("okButton"), Qt::LeftButton);
        });
        m_main->OnModifyCustomer();
    } else {
        testShop().write([](Db &db) { db.exec("DELETE FROM kehuxinxilist WHERE ID=140"); });
        m_main->OnSelchangeCondition();
    }
    QVERIFY(m_prompts->messages().isEmpty());
    QCOMPARE(m_main->selectedCustomerId(), refill == "gone" ? -1 : 140);
    QCOMPARE(bar->value(), scroll);

    // Another query keeps the customer selected and shows him.
    choose(3); // the hundred newest
    if (refill != "gone") {
        QCOMPARE(m_main->selectedCustomerId(), 140);
        const int row = list->GetFirstSelectedRow();
        QVERIFY(
            list->viewport()->rect().intersects(list->visualRect(list->model()->index(row, 0))));
    }
}

// Without a selection both ledgers refuse with the same prompt and no dialog opens.
void TestCustomers::ledgerNeedsSelection() {
    m_main->list()->ClearSelection();
    m_main->OnConsume();
    m_main->OnPoints();
    QCOMPARE(m_prompts->messages(),
             (QStringList{"请先选择一个客户后再操作!", "请先选择一个客户后再操作!"}));
}

void TestCustomers::helpMissing() {
    QTest::mouseClick(m_main->findChild<QPushButton *>("helpButton"), Qt::LeftButton);
    QCOMPARE(m_prompts->messages(), QStringList{"无法打开使用说明，请保证它在当前目录下!"});
    QVERIFY(m_main->isVisible());
}

// Neither Escape nor Return may close the main window, which a dialog would otherwise do on these
// keys.
void TestCustomers::enterAndEscapeIgnored() {
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
    QTest::keyClick(m_main->list(), Qt::Key_Escape);
    QTest::keyClick(m_main->list(), Qt::Key_Return);
    QTest::keyClick(m_main.get(), Qt::Key_Escape);
    QVERIFY(m_main->isVisible());
    QVERIFY(m_prompts->entries().isEmpty());
}

// Only mode 2 leaves a backup copy on exit; closing by the tray command and by the close box must
// behave the same.
void TestCustomers::exitCommandClosesLikeCloseBox_data() {
    QTest::addColumn<bool>("viaTrayCommand");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("copied");
    QTest::newRow("tray exit, mode 2") << true << 2 << true;
    QTest::newRow("close box, mode 2") << false << 2 << true;
    QTest::newRow("tray exit, mode 1") << true << 1 << false;
    QTest::newRow("close box, mode 0") << false << 0 << false;
}

void TestCustomers::exitCommandClosesLikeCloseBox() {
    QFETCH(bool, viaTrayCommand);
    QFETCH(int, mode);
    QFETCH(bool, copied);
    // The first call sets the policy and keeps the target, the second sets the test target and
    // keeps the policy.
    testShop().setBackup(BackupSetting::fromCode(mode, testShop().backup().target));
    testShop().setBackup({testShop().backup().policy, m_data->path("exit-copy.dbk")});
    QSignalSpy finished(m_main.get(), &QDialog::finished);
    if (viaTrayCommand)
        m_main->OnCommand(CMainDlg::ID_EXIT);
    else
        m_main->close();
    // The copy can still be running after the window has closed, so the file is checked only after
    // waiting for it.
    testBackup().waitForPending();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!m_main->isVisible());
    QCOMPARE(QFile::exists(testShop().backup().target), copied);
    // Mode 0 is set again, so no later test makes a copy on closing.
    testShop().setBackup(BackupSetting::fromCode(0, testShop().backup().target));
}

void TestCustomers::minimiseWithoutTray() {
    // The test platform has no notification area: minimising must not hide the window
    // for good, or the program could not be reached again.
    QVERIFY(!m_main->trayIcon()->IsCreated());
    // Processing events lets the window handle its minimised state before visibility is checked.
    m_main->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    QVERIFY(m_main->isVisible());
}

void TestCustomers::trayMenuWaitsForOpenDialog() {
    bool menuOpened = false;
    bool stillOpen = false;
    onNextDialog<CAboutDlg>([&](CAboutDlg *about) {
        // Were a menu to open, its own event loop would run this at once, which closes it
        // again and tells the test; without a menu it runs in the processEvents below.
        QTimer::singleShot(0, [&] {
            if (QWidget *popup = QApplication::activePopupWidget()) {
                menuOpened = true;
                popup->close();
            }
        });
        // A right click on the tray while the About dialog is open must not open the tray menu.
        m_main->OnTrayNotification(CTrayIcon::RightButtonUp);
        QCoreApplication::processEvents();
        stillOpen = about->isVisible();
        about->accept();
    });
    m_main->OnAbout();
    // No menu was opened and the About dialog was still open when the tray click had been handled.
    QVERIFY(!menuOpened);
    QVERIFY(stillOpen);
}

QTEST_MAIN(TestCustomers)
#include "tst_customers.moc"
