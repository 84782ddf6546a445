// The two ledgers, driven through their dialogs: what each operation does to the
// entries and to the customer's points and totals, the sign rule, the messages, and
// that a failure half-way leaves the database as it was.
#include "TestUtil.h"

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/LedgerOps.h"
#include "ledgers/PointsDlg.h"
#include "settings/SettingsDlg.h"
#include "stats/StatDlg.h"
#include "store/Database.h"
#include "store/Settings.h"
#include "ui/DigitsOnly.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolTip>

namespace {

// SQL through the sqlite3 command on the test's database.
QString sqlite3(const QString &sql) {
    // The leading :: is needed because unqualified lookup inside this namespace would find this
    // one-argument helper first and stop there; the outer two-argument sqlite3 takes the shop's
    // database path and returns what the command prints, which every expected string below is
    // compared against.
    return ::sqlite3(testShop().paths().dbPath, sql);
}

// Inserts one customer row with a fixed sex, address and note, and a phone made of 1390000 plus
// the id zero-padded to four digits, so id 1 gives 13900000001 (checked in shownAndHidden). It
// returns the id so callers can write const id = addCustomer(...).
qint32 addCustomer(qint32 id, const QString &name, qint32 points = 0) {
    const DbResult r = testShop().write([&](Db &db) {
        db.exec(
            QStringLiteral("INSERT INTO kehuxinxilist (\"ID\",\"名字\",\"性别\",\"电话\",\"地址\","
                           "\"备注\",\"积分数\") VALUES (?,?,?,?,?,?,?)"),
            {id, name, QStringLiteral("女"),
             QStringLiteral("1390000%1").arg(id, 4, 10, QLatin1Char('0')),
             QStringLiteral("青禾路1号"), QStringLiteral("老客户"), points});
    });
    // A failed insert only warns; the calling test goes on and fails at its own comparisons, which
    // then show the real cause.
    if (!r.ok())
        qWarning() << r.message();
    return id;
}

// points|总消费|总成本|总盈利 as sqlite3 prints them.
QString figures(qint32 id) {
    // sqlite3 joins the columns with '|', so a customer with 100 points who bought for 100 at cost
    // 60 reads "100|100|60|40". The expected strings in the data tables use that exact form.
    return sqlite3(
        QStringLiteral("SELECT 积分数, 总消费, 总成本, 总盈利 FROM kehuxinxilist WHERE ID=%1")
            .arg(id));
}

// The table name is spliced into the SQL text, so callers pass only literal table names; the count
// comes back as printed text and is turned into an int.
int rows(const char *table) {
    return sqlite3(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toInt();
}

// The widgets of either ledger dialog, by their object names.
struct Ui {
    // The dialog the widgets were looked up in; Ui does not own it.
    QDialog *dlg;
    // The entry list; its row order is the order entries were booked, which is what the row
    // indexes in scripts refer to.
    CReportList *list;
    // first is the kind picked by P and X in run (purchase, redemption), second the kind picked by
    // R and G (refund, gift).
    QRadioButton *first, *second;
    // cost stays null in the points dialog, because findChild finds no such child there; run
    // checks it before typing a cost.
    QLineEdit *amount, *cost, *note, *date, *time;
    // del is shown only while an entry is loaded; see shownAndHidden.
    QPushButton *add, *del;
    // The dialog's own timer, which tidies the sign of the amount; tests stop it when they need
    // the field to stay exactly as typed or pasted.
    QTimer *timer;

    // Looks every widget up by object name, then shows the dialog and waits until it is exposed,
    // so later mouse clicks land on laid-out widgets with real geometry.
    explicit Ui(QDialog *d) : dlg(d) {
        list = d->findChild<CReportList *>(QStringLiteral("entryList"));
        first = d->findChild<QRadioButton *>(QStringLiteral("firstKindRadio"));
        second = d->findChild<QRadioButton *>(QStringLiteral("secondKindRadio"));
        amount = d->findChild<QLineEdit *>(QStringLiteral("amountEdit"));
        cost = d->findChild<QLineEdit *>(QStringLiteral("costEdit")); // consumption only
        note = d->findChild<QLineEdit *>(QStringLiteral("noteEdit"));
        date = d->findChild<QLineEdit *>(QStringLiteral("dateEdit"));
        time = d->findChild<QLineEdit *>(QStringLiteral("timeEdit"));
        add = d->findChild<QPushButton *>(QStringLiteral("addButton"));
        del = d->findChild<QPushButton *>(QStringLiteral("deleteButton"));
        // No name is given, so this is the first QTimer child found; the dialogs are expected to
        // hold just the sign timer.
        timer = d->findChild<QTimer *>();
        d->show();
        if (!QTest::qWaitForWindowExposed(d))
            qWarning("dialog not exposed");
    }

    // Clicks the centre of the row's first cell in the viewport, as a user would, so the dialog's
    // own click handling selects the row and loads the entry into the fields.
    void clickRow(int row) {
        const QRect r = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Replaces the field's text: it clears first, then either types key by key, which goes through
    // the field's key handling, or inserts the whole text in one go.
    void type(QLineEdit *edit, const QString &text) {
        edit->clear();
        // QTest types Latin-1 only; other texts are set as if pasted.
        bool latin1 = true;
        // Any character at or above 0x80 sends the whole text through insert; "会员's 日" is
        // inserted, while "30" is typed key by key.
        for (QChar c : text)
            latin1 = latin1 && c.unicode() < 0x80;
        if (latin1)
            QTest::keyClicks(edit, text);
        else
            edit->insert(text);
    }
    // Runs a script of steps separated by blanks:
    //   consumption: P<amount>[,<cost>] purchase, R<amount> refund
    //   points:      X<points> redeem, G<points> gift
    //   both:        D<row> delete the list row (confirmed)
    void run(const QString &script) {
        // Empty parts are skipped, so an empty script does nothing; rangeChecks relies on that
        // when only one step is given.
        for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
            // The first character picks the operation; the rest holds the numbers.
            const QChar op = step.at(0);
            // "P100,60" gives the arguments 100 and 60; "P50" gives only 50, and args.value(1)
            // then yields an empty string, so the cost field ends up cleared.
            const QStringList args = step.mid(1).split(u',');
            // A deletion selects the row by a real click and then presses 删除; the confirmation
            // that follows is answered by the PromptRecorder.
            if (op == u'D') {
                clickRow(args[0].toInt());
                del->click();
                continue;
            }
            // Any letter other than P and X, including R and G, picks the second kind. The radio
            // is clicked before the amount is typed, so the sign rule for the new kind applies to
            // what is typed.
            const bool firstKind = op == u'P' || op == u'X';
            (firstKind ? first : second)->click();
            // Only the amount and cost are set; the note field keeps whatever the test typed
            // before calling run.
            type(amount, args[0]);
            // In the points dialog there is no cost field, so a cost given in a script is ignored
            // there.
            if (cost)
                type(cost, args.value(1));
            add->click();
        }
    }
};

} // namespace

// Each slot named with _data feeds its rows to the slot of the same name; init and cleanup run
// around every row, so each row starts with an empty shop.
class TestLedgers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void consumeOperations_data();
    void consumeOperations();
    void pointsOperations_data();
    void pointsOperations();
    void deletionNeverLeavesNegative_data();
    void deletionNeverLeavesNegative();
    void storedEntries();
    void pointsRateTakenBackExactly();
    void signRule_data();
    void signRule();
    void signAppliedAtAdd();
    void noteTakesAtMost255_data();
    void noteTakesAtMost255();
    void serialsRiseAcrossCustomers();
    void messages_data();
    void messages();
    void costTakesNoSign();
    void rangeChecks_data();
    void rangeChecks();
    void vanishedCustomerRefused();
    void keyboardMovedSelection();
    void injectedFailureChangesNothing_data();
    void injectedFailureChangesNothing();
    void shownAndHidden();
    void openingRewritesStaleTotals();
    void contextMenu();
    void enterAndEscapeIgnored();
    void dateTimeStamp();
    void newEntryInSight_data();
    void newEntryInSight();
    void layoutKeptOnModeSwitch_data();
    void layoutKeptOnModeSwitch();
    void closeButton();
    void wholeNumberFields_data();
    void wholeNumberFields();

private:
    // A fresh data directory for each row; it is created in init and deleted in cleanup.
    TestDataDir *m_data = nullptr;
    // Records every message, confirmation and file dialog the code under test raises, and answers
    // them as the test sets with answer().
    PromptRecorder *m_prompts = nullptr;
};

// Created before every test function and data row, so no entry, customer or recorded prompt
// carries over from one row to the next.
void TestLedgers::init() {
    m_data = new TestDataDir;
    m_prompts = new PromptRecorder;
}

// The fault hook is cleared first, so a row that failed while a hook was set cannot make later
// rows fail. The recorder is deleted before the data directory it may refer to.
void TestLedgers::cleanup() {
    Store::setFaultHook({});
    delete m_prompts;
    delete m_data;
}

// Each expected value is points, 总消费, 总成本 and 总盈利 as figures() prints them, with the shop's
// default points rate giving one point per unit bought.
void TestLedgers::consumeOperations_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected"); // 积分数|总消费|总成本|总盈利
    // A purchase of 100 with cost 60 adds 100 points, 100 to the totals and 60 to the cost, which
    // leaves a profit of 40.
    QTest::newRow("purchase 100 cost 60") << "P100,60"
                                          << "100|100|60|40";
    // An empty cost field counts as a cost of 0, so the whole amount is profit.
    QTest::newRow("purchase without cost") << "P50"
                                           << "50|50|0|50";
    // The refund lowers the totals by 30 and the profit to 10, and it takes no points back.
    QTest::newRow("refund 30") << "P100,60 R30"
                               << "100|70|60|10";
    // Deleting the purchase takes back its 100 points, its 100 of turnover and its 60 of cost, so
    // the refund alone remains: 0|-30|0|-30.
    QTest::newRow("delete the purchase") << "P100,60 R30 D0"
                                         << "0|-30|0|-30";
    // Deleting the refund brings back exactly the figures after the purchase alone.
    QTest::newRow("delete the refund") << "P100,60 R30 D1"
                                       << "100|100|60|40";
    // Deleting the only entry brings every figure back to zero.
    QTest::newRow("delete the last entry") << "P100,60 D0"
                                           << "0|0|0|0";
    // Only the second purchase (20 at cost 5) remains, so there are 20 points and a profit of 15.
    QTest::newRow("two purchases, first deleted") << "P100,60 P20,5 D0"
                                                  << "20|20|5|15";
    // A refund of zero is accepted without any message and changes no figure.
    QTest::newRow("refund of nothing") << "R0"
                                       << "0|0|0|0";
}

// Runs the script on a new customer and expects no message at all. Scripts with D still expect an
// empty list, so the confirmation a deletion asks is not counted among messages().
void TestLedgers::consumeOperations() {
    QFETCH(QString, script);
    QFETCH(QString, expected);
    const qint32 id = addCustomer(7, QStringLiteral("张三"));
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    ui.run(script);
    QCOMPARE(m_prompts->messages(), QStringList());
    QCOMPARE(figures(id), expected);
    // The list shows what the table holds.
    QCOMPARE(ui.list->GetItemCount(),
             sqlite3(QStringLiteral("SELECT count(*) FROM xiaofeilist")).toInt());
}

// start is the customer's points before the script, points the balance after it, entries the
// stored points entries, and messages the messages shown in order.
void TestLedgers::pointsOperations_data() {
    QTest::addColumn<qint32>("start");
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint32>("points");
    QTest::addColumn<int>("entries");
    QTest::addColumn<QStringList>("messages");
    const QStringList none;
    const QStringList notEnough = {QStringLiteral("该客户的当前积分数不足,无法兑换!")};
    // The whole balance can be redeemed; the balance then reaches exactly zero.
    QTest::newRow("redeem exactly the balance") << 50 << "X50" << 0 << 1 << none;
    // Redeeming one more point than the customer holds is refused: nothing is stored and the
    // balance stays at 50.
    QTest::newRow("redeem one more") << 50 << "X51" << 50 << 0 << notEnough;
    QTest::newRow("gift") << 50 << "G20" << 70 << 1 << none;
    // Deleting a gift takes its points back again.
    QTest::newRow("gift deleted") << 50 << "G20 D0" << 50 << 0 << none;
    // Deleting a redemption gives its points back.
    QTest::newRow("redemption deleted gives back") << 50 << "X30 D0" << 50 << 0 << none;
    // 50 plus 20 is 70, and redeeming 70 leaves 0; deleting the gift would take 20 and leave -20,
    // so it is refused, with the gift's 20, the balance 0 and the 20 missing.
    QTest::newRow("gift not deleted below zero")
        << 50 << "G20 X70 D0" << 0 << 2
        << QStringList{LedgerOps::Msg::deletionLeavesNegative(20, 0, 20)};
    // A redemption of zero at a balance of zero is stored as an entry.
    QTest::newRow("redeem nothing at zero") << 0 << "X0" << 0 << 1 << none;
    // At a negative balance even a redemption of zero is refused as not enough points.
    QTest::newRow("redeem nothing below zero") << -5 << "X0" << -5 << 0 << notEnough;
}

// The points ledger never touches the consumption totals, so these stay at 0|0|0 while only the
// points change.
void TestLedgers::pointsOperations() {
    QFETCH(qint32, start);
    QFETCH(QString, script);
    QFETCH(qint32, points);
    QFETCH(int, entries);
    QFETCH(QStringList, messages);
    const qint32 id = addCustomer(3, QStringLiteral("李四"), start);
    CPointsDlg dlg(testShop(), id);
    Ui ui(&dlg);
    ui.run(script);
    QCOMPARE(m_prompts->messages(), messages);
    QCOMPARE(figures(id), QStringLiteral("%1|0|0|0").arg(points));
    QCOMPARE(rows("jifenlist"), entries);
    QCOMPARE(ui.list->GetItemCount(), entries);
}

// Calls LedgerOps directly, without a dialog, so the refusal can be checked on its own and the
// points rate is given per row rather than read from the settings.
void TestLedgers::deletionNeverLeavesNegative_data() {
    // The customer's points before the first step.
    QTest::addColumn<qint32>("start"); // the customer's points
    QTest::addColumn<int>("rate");     // points rate of the purchases
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint32>("points"); // after the script
    QTest::addColumn<QString>("message");
    using LedgerOps::Msg::deletionLeavesNegative;
    // P<amount> purchase, G<n> gift, X<n> redemption; C<i> and J<i> delete the customer's
    // i-th consumption or points entry. Only the last step may be refused.
    QTest::newRow("gift redeemed, then deleted")
        << 0 << 1 << "G50 X50 J0" << 0 << deletionLeavesNegative(50, 0, 50);
    // 50 minus 30 leaves 20; taking the gift's 50 would reach -30, so the message carries 50, 20
    // and 30.
    QTest::newRow("gift partly redeemed")
        << 0 << 1 << "G50 X30 J0" << 20 << deletionLeavesNegative(50, 20, 30);
    // 10 plus 50 minus 10 is 50, and deleting the gift leaves exactly 0, which is allowed.
    QTest::newRow("gift deleted down to exactly zero") << 10 << 1 << "G50 X10 J0" << 0 << "";
    // The purchase gave 100 points and 80 were redeemed; deleting it would reach -80.
    QTest::newRow("purchase redeemed, then deleted")
        << 0 << 1 << "P100 X80 C0" << 20 << deletionLeavesNegative(100, 20, 80);
    // At a rate of 10 the purchase of 125 gives 12 points; after redeeming 5 the balance is 7, and
    // taking the 12 would reach -5.
    QTest::newRow("purchase at a rate of 10")
        << 0 << 10 << "P125 X5 C0" << 7 << deletionLeavesNegative(12, 7, 5);
    // 30 plus 100 minus 20 is 110, and deleting the purchase leaves 10.
    QTest::newRow("purchase deleted with enough left") << 30 << 1 << "P100 X20 C0" << 10 << "";
    // J1 is the redemption, and deleting it puts its 50 back: 0 plus 50 minus 50 plus 50.
    QTest::newRow("redemption deleted gives back") << 0 << 1 << "G50 X50 J1" << 50 << "";
    // Starting at -5, the gift of 3 gives -2; deleting it would reach -5, so it is refused even
    // though the balance was already below zero.
    QTest::newRow("balance already negative: no further")
        << -5 << 1 << "G3 J0" << -2 << deletionLeavesNegative(3, -2, 5);
}

// Deleting an entry whose points have meanwhile been spent is refused, saying how many
// points are missing; nothing is written. A deletion that leaves enough goes through.
void TestLedgers::deletionNeverLeavesNegative() {
    // The script is split on single blanks without skipping empty parts, so each item has its own
    // address in steps, which is what tells the last step apart below.
    QFETCH(qint32, start);
    QFETCH(int, rate);
    QFETCH(QString, script);
    QFETCH(qint32, points);
    QFETCH(QString, message);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), start);
    // The loop walks this very list by reference, so comparing addresses with steps.last() picks
    // out the final step even when two steps have the same text.
    const QStringList steps = script.split(u' ');
    QString before;
    DbResult last;
    for (const QString &step : steps) {
        // The whole database is dumped just before the last step, so a refusal can be checked for
        // having written nothing at all.
        if (&step == &steps.last())
            before = sqlite3(QStringLiteral(".dump"));
        // For P, G and X, n is the amount; for C and J it is the entry's position in the
        // customer's ledger.
        const qint32 n = step.mid(1).toInt();
        switch (step.at(0).unicode()) {
        case 'P':
            // The rate is passed straight in, so the settings' points rate plays no part here; the
            // cost is 0 and the note empty.
            last = LedgerOps::addConsumeEntry(testShop(), id, true, n, 0, QString(), rate);
            break;
        case 'G':
        case 'X':
            // X books a redemption with the amount negated, the same sign the dialog stores for
            // redemptions (-40 in storedEntries); G books a gift with a positive amount.
            last = LedgerOps::addPointsEntry(testShop(), id, step.at(0) == u'X',
                                             step.at(0) == u'X' ? -n : n, QString());
            break;
        case 'C': {
            // Deletion works by serial number, not by position, so the ledger is loaded to find
            // the serial of the n-th entry.
            LedgerOps::ConsumeLedger l;
            QVERIFY(LedgerOps::loadConsumeLedger(testShop(), id, l).ok());
            last = LedgerOps::deleteConsumeEntry(testShop(), id, l.entries.at(n).m_nSerial);
            break;
        }
        // J, and any letter not handled above, deletes from the points ledger.
        default: {
            LedgerOps::PointsLedger l;
            QVERIFY(LedgerOps::loadPointsLedger(testShop(), id, l).ok());
            last = LedgerOps::deletePointsEntry(testShop(), id, l.entries.at(n).m_nSerial);
        }
        }
        // Every step before the last has to succeed; a failure reports the step and the database's
        // message.
        if (&step != &steps.last())
            QVERIFY2(last.ok(), qPrintable(step + u' ' + last.message()));
    }
    // A success compares as an empty string, so the rows with "" expect the last step to succeed.
    QCOMPARE(last.ok() ? QString() : last.message(), message);
    // Only a refusal has to leave the dump untouched; a deletion that succeeds changes it, of
    // course.
    if (!message.isEmpty())
        QCOMPARE(sqlite3(QStringLiteral(".dump")), before);
    // The first field of figures() is the points balance.
    QCOMPARE(figures(id).section(u'|', 0, 0).toInt(), points);
}

// The customer starts with no points; the consumption dialog is opened first, then the points
// dialog, each inside its own scope, so the first is destroyed before the second is opened.
void TestLedgers::storedEntries() {
    const qint32 id = addCustomer(9, QStringLiteral("王五"));
    {
        CConsumeDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // The note is typed before run, which leaves the note field alone, so it goes with the
        // purchase. The apostrophe checks that the text is stored exactly as typed.
        ui.type(ui.note, QStringLiteral("会员's 日"));
        ui.run(QStringLiteral("P100,60"));
        ui.type(ui.note, QStringLiteral("退货"));
        ui.run(QStringLiteral("R30"));
        // Column 3 is the amount and column 4 the cost; a refund lists -30 and a cost of 0.
        QCOMPARE(ui.list->GetItemText(1, 3), QStringLiteral("-30"));
        QCOMPARE(ui.list->GetItemText(1, 4), QStringLiteral("0"));
        QCOMPARE(ui.list->GetCellImage(1, 3), 1);
        QCOMPARE(ui.list->GetCellImage(1, 4), 2);
    }
    {
        CPointsDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // The purchase gave 100 points; redeeming 40 and then getting a gift of 5 leaves 65.
        ui.run(QStringLiteral("X40 G5"));
        QCOMPARE(ui.list->GetItemText(0, 3), QStringLiteral("-40"));
        QCOMPARE(ui.list->GetCellImage(0, 3), 1);
    }
    // The stored date is today's local date in yyyy-MM-dd form.
    const QString date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    // The refund is stored with a negative amount, a cost of 0 and 0 所得积分; the serials of this
    // table run 1, 2.
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT 日期, ID, 操作类型, 消费金额, 成本, 备注, 序号, 所得积分 FROM "
                 "xiaofeilist ORDER BY 序号")),
             QStringLiteral("%1|9|消费购买|100|60|会员's 日|1|100\n%1|9|退现返还|-30|0|退货|2|0")
                 .arg(date));
    // The points table counts its own serials from 1, separately from the consumption table.
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT 日期, ID, 操作类型, 积分数, 序号 FROM jifenlist ORDER BY 序号")),
             QStringLiteral("%1|9|积分兑换|-40|1\n%1|9|赠送积分|5|2").arg(date));
    // 100 minus 40 plus 5 is 65 points; 100 minus 30 gives 70 of turnover, the cost is 60 and the
    // profit 10.
    QCOMPARE(figures(id), QStringLiteral("65|70|60|10"));
    // An entry without any note text is stored with an empty note.
    QVERIFY(LedgerOps::addConsumeEntry(testShop(), id, true, 1, 0, QString(), 1).ok());
    QVERIFY(LedgerOps::addPointsEntry(testShop(), id, false, 1, QString()).ok());
    QCOMPARE(sqlite3(QStringLiteral("SELECT count(*) FROM xiaofeilist WHERE 备注=''")),
             QStringLiteral("1"));
}

// The rate is changed in the settings while the dialog stays open, so each 新增 has to read the rate
// current at that moment.
void TestLedgers::pointsRateTakenBackExactly() {
    const qint32 id = addCustomer(4, QStringLiteral("赵六"), 1000);
    // Writes to the same settings file the shop was set up with, the one the dialog reads the rate
    // from.
    Settings settings(testShop().paths().iniPath);
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    QVERIFY(settings.setPointsRate(10));
    // 125 divided by 10 gives 12 points; the remaining 5 gives none.
    ui.run(QStringLiteral("P125,100")); // one point per ten units, the remainder dropped
    QVERIFY(settings.setPointsRate(0));
    // At a rate of 0 the purchase of 80 gives no points.
    ui.run(QStringLiteral("P80,10")); // no points at all
    // 1000 plus 12 is 1012; the turnover is 125 plus 80, the cost 100 plus 10, and the profit 205
    // minus 110.
    QCOMPARE(figures(id), QStringLiteral("1012|205|110|95"));
    // The points each purchase gave are stored with it, in the order the purchases were made.
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT group_concat(所得积分) FROM (SELECT * FROM xiaofeilist ORDER BY 序号)")),
             QStringLiteral("12,0"));
    // The rate is now 1, so taking back 125 points instead of the stored 12 would show up as 887
    // below.
    QVERIFY(settings.setPointsRate(1));
    ui.run(QStringLiteral("D0")); // takes back the 12 it gave, not 125
    // 1012 minus 12 is 1000 again, and the purchase of 80 remains.
    QCOMPARE(figures(id), QStringLiteral("1000|80|10|70"));
    // After the first deletion the second purchase is row 0; it gave no points, so the balance
    // stays at 1000.
    ui.run(QStringLiteral("D0"));
    QCOMPARE(figures(id), QStringLiteral("1000|0|0|0"));
}

// Each row sets a text in the amount field and gives the text the dialog's timer has to turn it
// into for that ledger and kind.
void TestLedgers::signRule_data() {
    QTest::addColumn<bool>("points");    // which ledger
    QTest::addColumn<bool>("firstKind"); // radio 1014 chosen
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // A refund takes a minus sign in front of the amount.
    QTest::newRow("refund gets a minus") << false << false << "30"
                                         << "-30";
    // Even an empty field gets the minus in refund mode, leaving a lone "-".
    QTest::newRow("refund, empty") << false << false << ""
                                   << "-";
    // A minus inside the number is moved to the front: "3-0" becomes "-30".
    QTest::newRow("refund, minus inside") << false << false << "3-0"
                                          << "-30";
    // Several signs are reduced to one.
    QTest::newRow("refund, two minus") << false << false << "--5"
                                       << "-5";
    // A purchase drops any minus sign.
    QTest::newRow("purchase loses the minus") << false << true << "-30"
                                              << "30";
    // A redemption, the first kind of the points ledger, takes the minus sign as a refund does.
    QTest::newRow("redeem gets a minus") << true << true << "12"
                                         << "-12";
    // A minus already in front is kept once, not doubled.
    QTest::newRow("redeem keeps one minus") << true << true << "-12"
                                            << "-12";
    QTest::newRow("gift loses the minus") << true << false << "-12"
                                          << "12";
}

// The text is put in with setText, which does not go through the field's validator, so texts like
// "3-0" reach the field and only the timer can tidy them.
void TestLedgers::signRule() {
    QFETCH(bool, points);
    QFETCH(bool, firstKind);
    QFETCH(QString, before);
    QFETCH(QString, after);
    addCustomer(1, QStringLiteral("甲"));
    // The same test body serves both dialogs; the unique_ptr deletes whichever one was made.
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), 1))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), 1)));
    Ui ui(dlg.get());
    (firstKind ? ui.first : ui.second)->click();
    ui.amount->setText(before);
    // The dialog's own timer tidies the sign within a second.
    QTRY_COMPARE_WITH_TIMEOUT(ui.amount->text(), after, 2500);
}

// The customer starts with 100 points, so the points dialog later has enough to redeem 50.
void TestLedgers::signAppliedAtAdd() {
    const qint32 id = addCustomer(2, QStringLiteral("乙"), 100);
    {
        CConsumeDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // With the timer stopped, only what 新增 itself does to the sign can affect what is stored.
        ui.timer->stop(); // no tick between typing and 新增
        ui.run(QStringLiteral("P100,60"));
        ui.second->click();
        // Typed in refund mode without a minus; it is stored as -30 all the same.
        QTest::keyClicks(ui.amount, QStringLiteral("30"));
        ui.add->click();
        // Switched back to purchase with the minus still showing: a purchase again.
        ui.first->click();
        ui.amount->setText(QStringLiteral("-20"));
        ui.add->click();
        // A lone minus left by the timer in refund mode is no amount at all.
        ui.second->click();
        ui.amount->setText(QStringLiteral("-"));
        ui.add->click();
        QCOMPARE(m_prompts->messages(), QStringList{QStringLiteral("消费金额不能为空！")});
        // Digits only from the keyboard.
        ui.first->click();
        // Typed key by key, the minus, the letter and the plus are each refused; only the 5
        // remains.
        ui.amount->clear();
        QTest::keyClicks(ui.amount, QStringLiteral("-a5+"));
        QCOMPARE(ui.amount->text(), QStringLiteral("5"));
    }
    // Stored in order: the purchase of 100, the refund typed as 30, and the purchase typed as -20.
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT group_concat(消费金额) FROM (SELECT * FROM xiaofeilist ORDER BY 序号)")),
             QStringLiteral("100,-30,20"));
    {
        CPointsDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // The timer is stopped here too, so the redemption typed as 50 gets its minus only from
        // 新增.
        ui.timer->stop();
        ui.first->click();
        QTest::keyClicks(ui.amount, QStringLiteral("50"));
        ui.add->click();
    }
    // The redemption is stored negative even though no minus was ever typed.
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT group_concat(积分数) FROM (SELECT * FROM jifenlist ORDER BY 序号)")),
             QStringLiteral("-50"));
    // 100 plus 100 plus 20 minus 50 is 170 points; the turnover is 100 minus 30 plus 20, the cost
    // only 60 because the later entries had no cost, and the profit 30.
    QCOMPARE(figures(id), QStringLiteral("170|90|60|30"));
}

// The same check runs once for each dialog.
void TestLedgers::noteTakesAtMost255_data() {
    QTest::addColumn<bool>("points");
    QTest::newRow("consumption") << false;
    QTest::newRow("points") << true;
}

// The customer has 10 points, but a gift needs none; the note is the only thing under test here.
void TestLedgers::noteTakesAtMost255() {
    QFETCH(bool, points);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 10);
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    // Pasted: a 300-character text from the clipboard.
    QApplication::clipboard()->setText(QString(300, u'注'));
    ui.note->setFocus();
    ui.note->paste();
    // The field keeps the first 255 characters of the paste.
    QCOMPARE(ui.note->text().size(), 255);
    // A gift or a purchase of 5 is booked with that long note.
    ui.run(points ? QStringLiteral("G5") : QStringLiteral("P5"));
    QCOMPARE(m_prompts->messages(), QStringList());
    // sqlite's length counts characters, so the whole 255-character note is stored.
    QCOMPARE(sqlite3(QStringLiteral("SELECT length(备注) FROM %1")
                         .arg(points ? "jifenlist" : "xiaofeilist")),
             QStringLiteral("255"));
}

// Serials are handed out per table and across all customers: each new entry takes the next number
// after any customer's entries.
void TestLedgers::serialsRiseAcrossCustomers() {
    const qint32 a = addCustomer(1, QStringLiteral("甲"), 100);
    const qint32 b = addCustomer(2, QStringLiteral("乙"), 100);
    {
        CConsumeDlg dlg(testShop(), a);
        // A temporary Ui is enough here: it shows the dialog, runs the step and is gone before the
        // dialog is.
        Ui(&dlg).run(QStringLiteral("P1"));
    }
    {
        CConsumeDlg dlg(testShop(), b);
        Ui ui(&dlg);
        ui.run(QStringLiteral("P2 R3"));
        // Column 7 is the serial; customer 1 already took 1, so customer 2's entries get 2 and 3.
        QCOMPARE(ui.list->GetItemText(0, 7), QStringLiteral("2"));
        QCOMPARE(ui.list->GetItemText(1, 7), QStringLiteral("3"));
    }
    {
        CPointsDlg dlg(testShop(), b);
        Ui(&dlg).run(QStringLiteral("G1"));
    }
    {
        // Customer 1 now redeems 1 of the 100 points it started with and the 1 the purchase gave.
        CPointsDlg dlg(testShop(), a);
        Ui ui(&dlg);
        ui.run(QStringLiteral("X1"));
        // The points table's serial 1 went to customer 2's gift, so customer 1's redemption is 2.
        QCOMPARE(ui.list->GetItemText(0, 7), QStringLiteral("2"));
    }
    {
        CConsumeDlg dlg(testShop(), a);
        Ui(&dlg).run(QStringLiteral("P4"));
    }
    // Customers 1 and 2 take turns in the consumption table, yet the serials run 1 to 4 without a
    // gap.
    QCOMPARE(sqlite3(QStringLiteral("SELECT group_concat(ID || ':' || 序号, ' ') FROM "
                                    "(SELECT * FROM xiaofeilist ORDER BY 序号)")),
             QStringLiteral("1:1 2:2 2:3 1:4"));
    // Points table: customer 2's gift is 1 and customer 1's redemption 2.
    QCOMPARE(sqlite3(QStringLiteral("SELECT group_concat(ID || ':' || 序号, ' ') FROM "
                                    "(SELECT * FROM jifenlist ORDER BY 序号)")),
             QStringLiteral("2:1 1:2"));
}

// The script letters belong to messages() alone: E empties the amount, M inserts a lone minus, S
// or SS puts that many minus signs in the kind that takes away, and N presses 删除 with no row
// selected.
void TestLedgers::messages_data() {
    QTest::addColumn<bool>("points");
    QTest::addColumn<QString>("script"); // run after one entry has been added
    QTest::addColumn<QString>("message");
    QTest::newRow("empty amount") << false << "E"
                                  << "消费金额不能为空！";
    QTest::newRow("empty points") << true << "E"
                                  << "积分数不能为空！";
    QTest::newRow("only a minus pasted, purchase") << false << "M"
                                                   << "消费金额不能为空！";
    QTest::newRow("only a minus pasted, gift") << true << "M"
                                               << "积分数不能为空！";
    QTest::newRow("only the sign, refund") << false << "S"
                                           << "消费金额不能为空！";
    QTest::newRow("only the sign, redemption") << true << "S"
                                               << "积分数不能为空！";
    QTest::newRow("two signs, refund") << false << "SS"
                                       << "消费金额不能为空！";
    QTest::newRow("delete without a row, consumption") << false << "N"
                                                       << "请先选择一条消费购买记录后再操作!";
    QTest::newRow("delete without a row, points") << true << "N"
                                                  << "请先选择一条记录后再操作!";
}

// An entry is added first, so there is a row to delete and something that a wrong write would
// change.
void TestLedgers::messages() {
    QFETCH(bool, points);
    QFETCH(QString, script);
    QFETCH(QString, message);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 10);
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    ui.run(points ? QStringLiteral("G5") : QStringLiteral("P5"));
    // The dump is taken after that entry, so any write made by the refused action shows up as a
    // difference.
    const QString before = sqlite3(QStringLiteral(".dump"));
    if (script == QLatin1String("E")) {
        ui.amount->clear();
        ui.add->click();
    } else if (script.startsWith(QLatin1Char('S'))) {
        // The kind that takes away: the field holds the sign the timer put there.
        (points ? ui.first : ui.second)->click();
        // "S" gives "-" and "SS" gives "--": signs with no digits at all.
        ui.amount->setText(QString(script.size(), u'-'));
        ui.add->click();
    } else if (script == QLatin1String("M")) {
        ui.amount->clear();
        // insert goes through the field's validator like a paste, and 新增 follows at once, before
        // the timer can tidy the field.
        ui.amount->insert(QStringLiteral("-")); // pasted, and 新增 before the timer ran
        ui.add->click();
    } else {
        // After 新增 the new entry is left selected, so the selection is cleared to reach the no-row
        // message.
        ui.list->ClearSelection(); // the entry just added is selected
        ui.del->click();
    }
    // Exactly one message, with the expected text, and nothing else.
    QCOMPARE(m_prompts->messages(), QStringList{message});
    QCOMPARE(sqlite3(QStringLiteral(".dump")), before);

    // A deletion asks first, and Cancel keeps the entry.
    m_prompts->clear();
    // The next question is answered with No, so the deletion has to stop after asking.
    m_prompts->answer(false);
    ui.clickRow(0);
    ui.del->click();
    // Only one prompt is recorded: the confirmation, with no message after it.
    QCOMPARE(m_prompts->entries().size(), 1);
    QCOMPARE(m_prompts->entries()[0].kind, QStringLiteral("confirm"));
    QCOMPARE(m_prompts->entries()[0].text, points ? QStringLiteral("是否要删除该条记录?")
                                                  : QStringLiteral("是否要删除该条消费购买记录?"));
    QCOMPARE(m_prompts->entries()[0].caption, QStringLiteral("删除提示"));
    // The entry is still there after the answer No.
    QCOMPARE(sqlite3(QStringLiteral(".dump")), before);
}

// No Ui is used, so the dialog is not shown; the field's validator works even so.
void TestLedgers::costTakesNoSign() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    CConsumeDlg dlg(testShop(), id);
    auto *cost = dlg.findChild<QLineEdit *>(QStringLiteral("costEdit"));
    // insert is checked by the validator as one piece, so "-60" is refused whole and nothing of it
    // is kept.
    cost->insert(QStringLiteral("-60")); // pasted: refused as a whole
    QCOMPARE(cost->text(), QString());
    cost->insert(QStringLiteral("60"));
    QCOMPARE(cost->text(), QStringLiteral("60"));
}

// In each row every step but the last has to go through; the last one has to be refused with the
// given message and write nothing.
void TestLedgers::rangeChecks_data() {
    QTest::addColumn<bool>("points");
    QTest::addColumn<qint32>("start"); // the customer's points
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    // The message is fetched once because several rows use it.
    const QString pointsRange = LedgerOps::Msg::pointsOutOfRange();
    // 2147483648 is one more than the largest qint32, 2147483647.
    QTest::newRow("amount too long")
        << false << 0 << "P2147483648" << LedgerOps::Msg::amountOutOfRange();
    // A cost with eleven digits is beyond the range the ledger accepts.
    QTest::newRow("cost too long")
        << false << 0 << "P10,99999999999" << LedgerOps::Msg::costOutOfRange();
    // The points field of the points ledger has its own range message, not the one for the
    // balance.
    QTest::newRow("points too long")
        << true << 0 << "G2147483648" << LedgerOps::Msg::pointsInputOutOfRange();
    // 2147483600 plus the 100 points the purchase would give is beyond 2147483647, so the purchase
    // is refused as a whole.
    QTest::newRow("purchase overflows points") << false << 2147483600 << "P100" << pointsRange;
    QTest::newRow("gift overflows points") << true << 2147483600 << "G100" << pointsRange;
    // The first refund takes the turnover to -2000000000; the second would take it to -4000000000,
    // beyond the smallest qint32.
    QTest::newRow("totals overflow")
        << false << 0 << "R2000000000 R2000000000" << LedgerOps::Msg::totalsOutOfRange();
    // The purchase with a cost of 2000000000 gives a profit of -2000000000; the refund would take
    // the profit to -4000000000 while the turnover alone would still fit.
    QTest::newRow("profit overflows")
        << false << 0 << "P0,2000000000 R2000000000" << LedgerOps::Msg::totalsOutOfRange();
    // 2147483637 minus 100 is 2147483537, plus 105 is 2147483642; giving the 100 back would reach
    // 2147483742, beyond the range.
    QTest::newRow("deleting a redemption overflows")
        << true << 2147483637 << "X100 G105 D0" << pointsRange;
}

// The range checks run through the dialogs, so the messages come from the dialogs rather than from
// LedgerOps return values.
void TestLedgers::rangeChecks() {
    QFETCH(bool, points);
    QFETCH(qint32, start);
    QFETCH(QString, script);
    QFETCH(QString, message);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), start);
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    const QStringList steps = script.split(u' ');
    // Everything before the last step succeeds (apart from expected refusals).
    ui.run(QStringList(steps.mid(0, steps.size() - 1)).join(u' '));
    // The snapshot is taken right before the step expected to be refused.
    const QString before = sqlite3(QStringLiteral(".dump"));
    ui.run(steps.last());
    // Joining with '|' makes an extra or missing message show up in the compared text.
    QCOMPARE(m_prompts->messages().join(u'|'), message);
    QCOMPARE(sqlite3(QStringLiteral(".dump")), before);
}

// Both dialogs are opened while the customer still exists; the row is then deleted behind their
// backs.
void TestLedgers::vanishedCustomerRefused() {
    const qint32 id = addCustomer(5, QStringLiteral("丙"), 100);
    CConsumeDlg consume(testShop(), id);
    CPointsDlg points(testShop(), id);
    Ui c(&consume), p(&points);
    // The write goes through the shop, so the dialogs still hold their open state while the row is
    // gone.
    testShop().write(
        [&](Db &db) { db.exec(QStringLiteral("DELETE FROM kehuxinxilist WHERE \"ID\"=?"), {id}); });
    const QString before = sqlite3(QStringLiteral(".dump"));
    // Each of the three attempts is refused with the same message and writes nothing.
    c.run(QStringLiteral("P10"));
    p.run(QStringLiteral("X10"));
    p.run(QStringLiteral("G10"));
    const QString gone = LedgerOps::Msg::customerGone();
    QCOMPARE(m_prompts->messages(), (QStringList{gone, gone, gone}));
    QCOMPARE(sqlite3(QStringLiteral(".dump")), before);
}

// The customer starts with 50 points.
void TestLedgers::keyboardMovedSelection() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 50);
    {
        CConsumeDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // Refund first, then purchase: 50 plus 100 is 150 points, with a turnover of 70, a cost of
        // 60 and a profit of 10.
        ui.run(QStringLiteral("R30 P100,60"));
        // The refund is loaded by the click, then the keyboard moves to the purchase.
        ui.clickRow(0);
        QCOMPARE(ui.amount->text(), QStringLiteral("-30"));
        // The arrow key moves the selection to row 1 without a click; 删除 then acts on the row now
        // selected, not on the one the click loaded.
        QTest::keyClick(ui.list, Qt::Key_Down);
        QCOMPARE(ui.list->GetFirstSelectedRow(), 1);
        ui.del->click();
        // The purchase went, and with it its 100 points.
        QCOMPARE(
            sqlite3(QStringLiteral(
                "SELECT group_concat(消费金额) FROM (SELECT * FROM xiaofeilist ORDER BY 序号)")),
            QStringLiteral("-30"));
        // 150 minus the purchase's 100 is 50 points; only the refund is left in the totals.
        QCOMPARE(figures(id), QStringLiteral("50|-30|0|-30"));
    }
    {
        CPointsDlg dlg(testShop(), id);
        Ui ui(&dlg);
        // 50 minus 30 plus 20 is 40 points; the consumption totals are left alone.
        ui.run(QStringLiteral("X30 G20"));
        QCOMPARE(figures(id), QStringLiteral("40|-30|0|-30"));
        ui.clickRow(1); // the gift
        // Up from the gift reaches the redemption in row 0.
        QTest::keyClick(ui.list, Qt::Key_Up);
        QCOMPARE(ui.list->GetFirstSelectedRow(), 0);
        ui.del->click();
        // The redemption went: its 30 points come back.
        QCOMPARE(sqlite3(QStringLiteral(
                     "SELECT group_concat(积分数) FROM (SELECT * FROM jifenlist ORDER BY 序号)")),
                 QStringLiteral("20"));
        // 40 plus the 30 given back is 70.
        QCOMPARE(figures(id), QStringLiteral("70|-30|0|-30"));
    }
    // No message was shown anywhere along the way; the confirmations are not counted here.
    QCOMPARE(m_prompts->messages(), QStringList());
}

// Each row names an operation and the start of the SQL statement that is to fail during it.
void TestLedgers::injectedFailureChangesNothing_data() {
    QTest::addColumn<bool>("points");
    QTest::addColumn<QString>("script");  // the operation under test
    QTest::addColumn<QString>("failing"); // the statement that fails
    QTest::newRow("purchase, customer update fails") << false << "P100,60"
                                                     << "UPDATE kehuxinxilist";
    QTest::newRow("purchase, insert fails") << false << "P100,60"
                                            << "INSERT INTO xiaofeilist";
    QTest::newRow("refund, customer update fails") << false << "R5"
                                                   << "UPDATE kehuxinxilist";
    QTest::newRow("delete purchase, update fails") << false << "D0"
                                                   << "UPDATE kehuxinxilist";
    QTest::newRow("delete purchase, commit fails") << false << "D0"
                                                   << "COMMIT";
    QTest::newRow("redeem, update fails") << true << "X10"
                                          << "UPDATE kehuxinxilist";
    QTest::newRow("gift, commit fails") << true << "G10"
                                        << "COMMIT";
    QTest::newRow("delete gift, update fails") << true << "D0"
                                               << "UPDATE kehuxinxilist";
}

// The customer starts with 50 points, so redeeming 10 would otherwise succeed.
void TestLedgers::injectedFailureChangesNothing() {
    QFETCH(bool, points);
    QFETCH(QString, script);
    QFETCH(QString, failing);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 50);
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    // One entry is booked first, so D0 has something to delete.
    ui.run(points ? QStringLiteral("G20") : QStringLiteral("P30,10"));
    const QString before = sqlite3(QStringLiteral(".dump"));
    // The list's size is kept as well, because the dialog must show the same number of entries
    // after the failure.
    const int listRows = ui.list->GetItemCount();
    // Set by the hook once it has failed a statement, proving the named statement was really
    // reached.
    bool hit = false;
    // The hook sees each statement's SQL. As the message check below shows, returning a text makes
    // that statement fail with it; nullopt lets the statement run.
    Store::setFaultHook([&](const QString &sql) -> std::optional<QString> {
        // Only the operation's own statement fails, not the reload after it.
        if (!hit && sql.startsWith(failing)) {
            hit = true;
            return QStringLiteral("disk I/O error (injected)");
        }
        return std::nullopt;
    });
    ui.run(script);
    // Cleared right after the operation, so nothing done afterwards is affected by it.
    Store::setFaultHook({});
    QVERIFY(hit);
    // The dialog shows the database's error text behind the prefix "Database error: ".
    QCOMPARE(m_prompts->messages(),
             QStringList{QStringLiteral("Database error: disk I/O error (injected)")});
    // Whatever ran before the failing statement, COMMIT included, has left no trace in the
    // database.
    QCOMPARE(sqlite3(QStringLiteral(".dump")), before);
    QCOMPARE(ui.list->GetItemCount(), listRows);
}

// A customer with id 1, so the phone number shown is 13900000001.
void TestLedgers::shownAndHidden() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("消费购买"));
    QCOMPARE(dlg.findChild<QLineEdit *>(QStringLiteral("nameEdit"))->text(), QStringLiteral("甲"));
    QCOMPARE(dlg.findChild<QLineEdit *>(QStringLiteral("phoneEdit"))->text(),
             QStringLiteral("13900000001"));
    // The entries show who booked them; the serial stays hidden at the end.
    QCOMPARE(ui.list->GetColumnCount(), 8);
    QCOMPARE(ui.list->GetColumnTitle(3), QStringLiteral("消费金额"));
    QCOMPARE(ui.list->GetColumnTitle(6), QStringLiteral("操作员"));
    QCOMPARE(ui.list->GetColumnWidth(7), 0);
    // The dialog opens with the first kind (purchase) chosen.
    QVERIFY(ui.first->isChecked());
    // The date, time and 删除 are shown only while an entry is loaded; these two lambdas check all
    // three at once.
    auto loadedShown = [&] {
        return ui.date->isVisible() && ui.time->isVisible() && ui.del->isVisible();
    };
    auto loadedHidden = [&] {
        return !ui.date->isVisible() && !ui.time->isVisible() && !ui.del->isVisible();
    };
    // Nothing is loaded yet, so all three are hidden.
    QVERIFY(loadedHidden());
    QVERIFY(ui.cost->isVisible());
    // A refund has no cost: both the field and its label are hidden.
    ui.second->click();
    QVERIFY(!ui.cost->isVisible());
    QVERIFY(!dlg.findChild<QLabel *>(QStringLiteral("costLabel"))->isVisible());
    ui.first->click();
    QVERIFY(ui.cost->isVisible());

    // The note goes only with the purchase: after each 新增 the fields are emptied, so the refund is
    // booked with an empty note.
    ui.type(ui.note, QStringLiteral("首单"));
    ui.run(QStringLiteral("P100,60 R30"));
    QVERIFY(loadedHidden());
    // After 新增 the fields are emptied and nothing is left loaded.
    QVERIFY(ui.amount->text().isEmpty() && ui.cost->text().isEmpty() && ui.note->text().isEmpty());
    // A click on the purchase loads it; a click on the refund switches the kind.
    ui.clickRow(0);
    QVERIFY(loadedShown());
    QCOMPARE(ui.amount->text(), QStringLiteral("100"));
    QCOMPARE(ui.cost->text(), QStringLiteral("60"));
    QCOMPARE(ui.note->text(), QStringLiteral("首单"));
    QCOMPARE(ui.date->text(), ui.list->GetItemText(0, 0));
    QCOMPARE(ui.time->text(), ui.list->GetItemText(0, 1));
    // Loading a refund switches the radio to refund, and with it hides the cost.
    ui.clickRow(1);
    QVERIFY(ui.second->isChecked());
    QVERIFY(!ui.cost->isVisible());
    QCOMPARE(ui.amount->text(), QStringLiteral("-30"));
    // Clicking empty space changes nothing.
    QTest::mouseClick(ui.list->viewport(), Qt::LeftButton, {},
                      QPoint(5, ui.list->viewport()->height() - 5));
    QCOMPARE(ui.amount->text(), QStringLiteral("-30"));
    // A loaded entry added again is a new entry; the fields are hidden afterwards.
    ui.add->click();
    QVERIFY(loadedHidden());
    QCOMPARE(ui.list->GetItemCount(), 3);
    // Deleting that third entry also leaves nothing loaded.
    ui.clickRow(2);
    ui.del->click();
    QVERIFY(loadedHidden());
    QCOMPARE(ui.list->GetItemCount(), 2);

    // The points dialog for the same customer has its own title, radio texts and the columns 积分数
    // and 积分余额.
    CPointsDlg pdlg(testShop(), id);
    Ui pui(&pdlg);
    QCOMPARE(pdlg.windowTitle(), QStringLiteral("积分兑换"));
    QCOMPARE(pui.first->text(), QStringLiteral("积分兑换"));
    QCOMPARE(pui.second->text(), QStringLiteral("赠送积分"));
    QCOMPARE(pui.list->GetColumnCount(), 8);
    QCOMPARE(pui.list->GetColumnTitle(3), QStringLiteral("积分数"));
    QCOMPARE(pui.list->GetColumnTitle(4), QStringLiteral("积分余额"));
    QCOMPARE(pui.list->GetColumnTitle(6), QStringLiteral("操作员"));
    QCOMPARE(pui.list->GetColumnWidth(7), 0);
    // Nothing is loaded when the dialog opens, so 删除 is hidden.
    QVERIFY(!pui.del->isVisible());
}

// Customer 1 holds 7 points and customer 2 none; one entry is written for each, and all totals are
// then set to 1, 2 and 3, numbers no entry supports.
void TestLedgers::openingRewritesStaleTotals() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 7);
    const qint32 other = addCustomer(2, QStringLiteral("乙"));
    // The entries are written straight into the table, with 40 所得积分, but without adding those
    // points to the customer.
    testShop().write([&](Db &db) {
        db.exec(QStringLiteral(
            "INSERT INTO xiaofeilist (\"日期\",\"时间\",\"ID\",\"操作类型\",\"消费金额\","
            "\"成本\",\"备注\",\"序号\",\"所得积分\") VALUES "
            "('2020-01-01','10:00:00',1,'消费购买',40,25,'',1,40),"
            "('2020-01-02','10:00:00',2,'消费购买',99,1,'',2,99)"));
        db.exec(
            QStringLiteral("UPDATE kehuxinxilist SET \"总消费\"=1, \"总成本\"=2, \"总盈利\"=3"));
    });
    {
        // Only constructing the dialog, without showing it, already recomputes the totals.
        CConsumeDlg dlg(testShop(), id);
        QCOMPARE(dlg.list()->GetItemCount(), 1);
    }
    // The totals are recomputed from customer 1's entry alone: 40 of turnover, a cost of 25 and a
    // profit of 15. The points are left at 7 and are not recomputed.
    QCOMPARE(figures(id), QStringLiteral("7|40|25|15"));
    // Customer 2 keeps its wrong totals, because only the opened customer's totals are rewritten.
    QCOMPARE(figures(other), QStringLiteral("0|1|2|3")); // only the opened customer
    // With all entries gone, opening the dialog again sets the totals to zero.
    testShop().write([&](Db &db) { db.exec(QStringLiteral("DELETE FROM xiaofeilist")); });
    {
        CConsumeDlg dlg(testShop(), id);
        QCOMPARE(dlg.list()->GetItemCount(), 0);
    }
    QCOMPARE(figures(id), QStringLiteral("7|0|0|0"));

    // Deleting the last entry leaves totals of 0 even when the figures had gone wrong
    // behind the dialog's back.
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    // The purchase gives 10 points, for 17 in all.
    ui.run(QStringLiteral("P10,4"));
    // The totals are made wrong behind the open dialog.
    testShop().write([&](Db &db) {
        db.exec(QStringLiteral(
            "UPDATE kehuxinxilist SET \"总消费\"=500, \"总成本\"=9, \"总盈利\"=491"));
    });
    // Deleting the last entry brings the totals to 0 instead of subtracting 10, 4 and 6 from the
    // wrong figures; the 10 points are taken back, which leaves 7.
    ui.run(QStringLiteral("D0"));
    QCOMPARE(figures(id), QStringLiteral("7|0|0|0"));
    QCOMPARE(m_prompts->messages(), QStringList());
}

// After the purchase and the refund the customer has 100 points, 70 of turnover, a cost of 60 and
// a profit of 10.
void TestLedgers::contextMenu() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    ui.run(QStringLiteral("P100,60 R30"));

    // Opens the menu at a point of the list, reads its items and chooses one (or none).
    auto rightClick = [&](const QPoint &pos, const QString &choose) {
        // Filled by the timer while the menu is open. The comparisons below rely on sendEvent
        // returning only once the menu has closed.
        QStringList items;
        // 50 ms gives the menu time to open and become the active popup before it is read.
        QTimer::singleShot(50, [&] {
            auto *menu = qobject_cast<CPopupMenu *>(QApplication::activePopupWidget());
            // With no popup open, items stays empty and the comparison that follows fails.
            if (!menu)
                return;
            QAction *chosen = nullptr;
            for (QAction *a : menu->actions()) {
                items << a->text();
                if (a->text() == choose)
                    chosen = a;
            }
            if (chosen) {
                // The action is chosen through the keyboard, as a user would do it, so the menu's
                // own triggering runs.
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                // Closing without a choice ends the menu so that sendEvent can return.
                menu->close();
            }
        });
        // A mouse-reason event with the point in viewport coordinates and its global position,
        // sent straight to the viewport.
        QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, ui.list->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(ui.list->viewport(), &ev);
        return items;
    };

    // Near the bottom-left of the viewport, below the two rows, so no row is under it.
    const QPoint empty(5, ui.list->viewport()->height() - 5);
    // Over empty space only the export is offered, and no row is loaded.
    QCOMPARE(rightClick(empty, QString()), QStringList{QStringLiteral("导出到EXCEL文件")});
    QVERIFY(!ui.del->isVisible());

    // Row 1 is the refund.
    const QPoint refundRow = ui.list->visualRect(ui.list->model()->index(1, 0)).center();
    // Over a row the delete entry comes first, then the export.
    QCOMPARE(rightClick(refundRow, QString()),
             (QStringList{QStringLiteral("删除该条记录"), QStringLiteral("导出到EXCEL文件")}));
    // The row is loaded and selected as by a click.
    QVERIFY(ui.del->isVisible());
    QCOMPARE(ui.amount->text(), QStringLiteral("-30"));
    QCOMPARE(ui.list->GetFirstSelectedRow(), 1);

    // The confirmation is answered by the recorder; after it only the purchase is left, with its
    // figures.
    rightClick(refundRow, QStringLiteral("删除该条记录"));
    QCOMPARE(m_prompts->entries().size(), 1);
    QCOMPARE(m_prompts->entries()[0].kind, QStringLiteral("confirm"));
    QCOMPARE(sqlite3(QStringLiteral(
                 "SELECT group_concat(消费金额) FROM (SELECT * FROM xiaofeilist ORDER BY 序号)")),
             QStringLiteral("100"));
    QCOMPARE(figures(id), QStringLiteral("100|100|60|40"));

    // Export from the menu: the file dialog offers the ledger's title, and the workbook
    // holds the visible columns, read back by an independent reader.
    m_prompts->clear();
    // The file path the recorder will give as the save dialog's answer.
    const QString path = m_data->path(QStringLiteral("export.xlsx"));
    m_prompts->answer(path);
    rightClick(empty, QStringLiteral("导出到EXCEL文件"));
    QVERIFY(!m_prompts->entries().isEmpty());
    QCOMPARE(m_prompts->entries()[0].kind, QStringLiteral("save"));
    // The initial path offered carries the ledger's title and the customer's name.
    QVERIFY2(
        m_prompts->entries()[0].initialPath.contains(QStringLiteral("消费购买表(客户名字-甲)")),
        qPrintable(m_prompts->entries()[0].initialPath));
    // openpyxl reads the workbook separately from the code that wrote it and prints each row with
    // '|' between the cells and empty text for empty cells.
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import openpyxl,sys\n"
                             "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                             "for r in ws.iter_rows(values_only=True):\n"
                             "    print('|'.join('' if v is None else str(v) for v in r))\n"),
              path});
    // Waits up to 30 seconds for the Python process.
    QVERIFY(py.waitForFinished(30000));
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split(u'\n');
    // One header row and one row for the single entry left.
    QCOMPARE(lines.size(), 2);
    // The header lists the seven visible columns; the hidden serial column is not exported.
    QCOMPARE(lines[0], QStringLiteral("日期|时间|操作类型|消费金额|成本|备注|操作员"));
    // Date and time change from run to run, so only the end of the row is compared; the empty note
    // shows as nothing between 60 and the operator.
    QVERIFY2(lines[1].endsWith(QStringLiteral("|消费购买|100|60||店长")), qPrintable(lines[1]));
}

// Return, Enter and Escape reach the amount field, and Escape also reaches the dialog; none of
// them books an entry or closes the dialog.
void TestLedgers::enterAndEscapeIgnored() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    CConsumeDlg dlg(testShop(), id);
    Ui ui(&dlg);
    ui.type(ui.amount, QStringLiteral("10"));
    QTest::keyClick(ui.amount, Qt::Key_Return);
    QTest::keyClick(ui.amount, Qt::Key_Enter);
    QTest::keyClick(ui.amount, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    // The dialog was never closed, so its result is still Rejected.
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(rows("xiaofeilist"), 0);
    // The typed amount is still in the field.
    QCOMPARE(ui.amount->text(), QStringLiteral("10"));
}

// The stamp is taken after the time is read, so it may differ from it only by the time the call
// itself takes.
void TestLedgers::dateTimeStamp() {
    QString date, time;
    const QDateTime before = QDateTime::currentDateTime();
    LedgerOps::GetDateTimeStamp(date, time);
    // The date has four digits for the year and two each for month and day, with nothing around
    // them.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$")).match(date).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{2}:\\d{2}:\\d{2}$")).match(time).hasMatch());
    // Date and time are parsed together with one format, which also catches values such as a month
    // 13.
    const QDateTime stamped =
        QDateTime::fromString(date + u' ' + time, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY(stamped.isValid());
    // Two seconds of slack allow for the change of second between the two readings.
    QVERIFY(qAbs(stamped.secsTo(before)) <= 2);
}

// The message shown after 新增 is compared after filling in the customer's balance, read from the
// database afterwards.
void TestLedgers::newEntryInSight_data() {
    QTest::addColumn<bool>("points");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("said"); // %1: the customer's points afterwards
    // At the default rate a purchase of 100 gives +100 points.
    QTest::newRow("purchase") << false << "P100,60"
                              << "已记入消费购买：金额 100，成本 60，积分 +100，当前积分 %1。";
    // A refund leaves the points unchanged.
    QTest::newRow("refund") << false << "R30"
                            << "已记入退现返还：金额 -30，积分不变，当前积分 %1。";
    QTest::newRow("redemption") << true << "X50"
                                << "已记入积分兑换：积分 -50，当前积分 %1。";
    QTest::newRow("gift") << true << "G20"
                          << "已记入赠送积分：积分 +20，当前积分 %1。";
}

// After 新增 in a long ledger the new entry is selected and in sight, and the dialog says
// what was booked.
void TestLedgers::newEntryInSight() {
    QFETCH(bool, points);
    QFETCH(QString, script);
    QFETCH(QString, said);
    const qint32 id = addCustomer(4, QStringLiteral("王五"), 5000);
    // The seeded entries go to the ledger under test, with every column the INSERT needs.
    const QString table = points ? QStringLiteral("jifenlist") : QStringLiteral("xiaofeilist");
    const QString columns = points
                                ? QStringLiteral("日期,时间,ID,操作类型,积分数,备注,序号")
                                : QStringLiteral("日期,时间,ID,操作类型,消费金额,成本,备注,序号");
    // i is the counter of the recursive CTE and becomes the serial, so the seeded entries take the
    // serials 1 to 5000.
    const QString values =
        points ? QStringLiteral("'赠送积分',1,'',i") : QStringLiteral("'消费购买',1,0,'',i");
    // The 5000 entries are written through the sqlite3 command in a single statement, before the
    // dialog is opened.
    sqlite3(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i<5000) INSERT INTO %1 (%2) SELECT '2019-01-01','09:00:00',4,%3 "
                           "FROM n;")
                .arg(table, columns, values));
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    QCOMPARE(ui.list->GetItemCount(), 5000);
    // Scrolled to the top, so the new entry at the end is out of sight unless the dialog brings it
    // into view itself.
    ui.list->scrollToTop();
    ui.run(script);
    QCOMPARE(m_prompts->messages(), QStringList());
    QCOMPARE(ui.list->GetItemCount(), 5001);
    const int row = ui.list->GetFirstSelectedRow();
    // The new entry is selected, and it is the only row selected.
    QCOMPARE(ui.list->GetSelectedRows().size(), 1);
    // The last column is the serial; the next serial after the 5000 seeded entries is 5001.
    QCOMPARE(ui.list->GetItemText(row, ui.list->GetColumnCount() - 1), QStringLiteral("5001"));
    const QRect cell = ui.list->visualRect(ui.list->model()->index(row, 0));
    // The whole first cell of the selected row has to lie inside the viewport.
    QVERIFY2(ui.list->viewport()->rect().contains(cell), "the new entry is out of sight");
    // The balance is read from the database, so the text is compared against what was stored.
    const QString pointsNow =
        sqlite3(QStringLiteral("SELECT 积分数 FROM kehuxinxilist WHERE ID=%1").arg(id));
    QCOMPARE(dlg->findChild<QLabel *>(QStringLiteral("resultLabel"))->text(), said.arg(pointsNow));
}

// The same check runs once for each dialog.
void TestLedgers::layoutKeptOnModeSwitch_data() {
    QTest::addColumn<bool>("points");
    QTest::newRow("消费购买 / 退现返还") << false;
    QTest::newRow("积分兑换 / 赠送积分") << true;
}

// Switching the kind, or loading an entry of the other kind, moves no widget.
void TestLedgers::layoutKeptOnModeSwitch() {
    // 100 points, so the redemption of 5 succeeds.
    QFETCH(bool, points);
    const qint32 id = addCustomer(1, QStringLiteral("甲"), 100);
    std::unique_ptr<QDialog> dlg(points ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                        : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
    Ui ui(dlg.get());
    // One entry of each kind is booked, so rows 0 and 1 load entries of different kinds.
    ui.run(points ? QStringLiteral("G20 X5") : QStringLiteral("P100,60 R30"));
    // The timer is stopped and nothing is selected, so the first snapshot is taken with nothing
    // loaded and nothing changing the fields.
    ui.timer->stop();
    ui.list->ClearSelection();
    // Records every named widget of the dialog's own window, hidden ones included, by its position
    // inside the dialog and its size; widgets in other windows, such as popups, are left out.
    auto geometries = [&] {
        QMap<QString, QRect> out;
        for (QWidget *w : dlg->findChildren<QWidget *>()) {
            if (w->objectName().isEmpty() || w->window() != dlg.get())
                continue;
            out.insert(w->objectName(), QRect(w->mapTo(dlg.get(), QPoint(0, 0)), w->size()));
        }
        return out;
    };
    ui.first->click();
    // Lets pending layout work finish before the geometries are read.
    QApplication::processEvents();
    const QMap<QString, QRect> first = geometries();
    // The snapshot has to contain the main widgets, or the comparisons below would prove nothing.
    QVERIFY(first.contains(QStringLiteral("amountEdit")) && first.contains("addButton"));
    ui.second->click();
    QApplication::processEvents();
    QCOMPARE(geometries(), first);
    // Loading shows the date, time and 删除, but may move nothing.
    ui.clickRow(0); // loads an entry: its date, time and 删除 appear
    QApplication::processEvents();
    QVERIFY(ui.del->isVisible());
    QCOMPARE(geometries(), first);
    // Row 1 is of the other kind, so the radio switches while an entry is loaded.
    ui.clickRow(1);
    QApplication::processEvents();
    QCOMPARE(geometries(), first);
    // The amount field is sized for a number, not for the window.
    QVERIFY2(ui.amount->width() < 200, qPrintable(QString::number(ui.amount->width())));
}

// The same checks run once for each dialog.
void TestLedgers::closeButton() {
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    for (bool points : {false, true}) {
        std::unique_ptr<QDialog> dlg(points
                                         ? static_cast<QDialog *>(new CPointsDlg(testShop(), id))
                                         : static_cast<QDialog *>(new CConsumeDlg(testShop(), id)));
        Ui ui(dlg.get());
        auto *close = dlg->findChild<QPushButton *>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QCOMPARE(close->text(), QStringLiteral("关闭"));
        // Neither default nor autoDefault, so Enter in a field cannot close the dialog through
        // this button.
        QVERIFY(!close->isDefault() && !close->autoDefault());
        close->click();
        QVERIFY(!dlg->isVisible());
        // Closing through the button rejects the dialog.
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
    }
}

// Each row gives the field, the kind chosen, whether the input is pasted or typed, the text
// expected in the field afterwards, and whether the digits-only hint is shown.
void TestLedgers::wholeNumberFields_data() {
    // amount, cost (消费购买), rate (系统设置) or year (数据统计)
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("refund"); // 退现返还 chosen
    QTest::addColumn<bool>("paste");  // pasted through the clipboard, else typed
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("hint");
    // Typed key by key, only the dot is refused, so "268.5" becomes "2685" and the hint is shown.
    QTest::newRow("268.5 typed: the dot refused with a hint")
        << "amount" << false << false << "268.5"
        << "2685" << true;
    // A paste is taken whole or not at all: "268.5" leaves the field empty.
    QTest::newRow("268.5 pasted: refused whole") << "amount" << false << true << "268.5"
                                                 << "" << true;
    QTest::newRow("268 pasted") << "amount" << false << true << "268"
                                << "268" << false;
    // In refund mode a pasted minus sign in front is accepted.
    QTest::newRow("-30 pasted for a refund") << "amount" << true << true << "-30"
                                             << "-30" << false;
    // A minus inside the number makes the whole paste refused.
    QTest::newRow("3-0 pasted: refused whole") << "amount" << true << true << "3-0"
                                               << "" << true;
    QTest::newRow("1,000 pasted: refused whole") << "amount" << false << true << "1,000"
                                                 << "" << true;
    // A blank in front of the digits is enough to refuse the whole paste.
    QTest::newRow("blank around pasted digits") << "amount" << false << true << " 50"
                                                << "" << true;
    QTest::newRow("-60 pasted as a cost") << "cost" << false << true << "-60"
                                          << "" << true;
    QTest::newRow("12元 pasted as a cost") << "cost" << false << true << "12元"
                                           << "" << true;
    QTest::newRow("0.5 pasted as 积分率") << "rate" << false << true << "0.5"
                                          << "" << true;
    // Typed, the dot is dropped and "0.5" becomes "05".
    QTest::newRow("0.5 typed as 积分率") << "rate" << false << false << "0.5"
                                         << "05" << true;
    QTest::newRow("10 typed as 积分率") << "rate" << false << false << "10"
                                        << "10" << false;
    // Five digits are refused whole rather than cut down to a four-digit year.
    QTest::newRow("20265 pasted as a year: not cut to 2026") << "year" << false << true << "20265"
                                                             << "" << true;
    QTest::newRow("2026 pasted as a year") << "year" << false << true << "2026"
                                           << "2026" << false;
}

// Whole-number fields take digits only and say so when they refuse something; a paste is
// taken whole or not at all, never cut into another number.
void TestLedgers::wholeNumberFields() {
    // The same checks run on four different fields in three dialogs.
    QFETCH(QString, field);
    QFETCH(bool, refund);
    QFETCH(bool, paste);
    QFETCH(QString, input);
    QFETCH(QString, shown);
    QFETCH(bool, hint);
    const qint32 id = addCustomer(1, QStringLiteral("甲"));
    std::unique_ptr<QDialog> dlg;
    QLineEdit *edit = nullptr;
    // The statistics and settings dialogs are shown here directly, since Ui looks up widgets only
    // the ledger dialogs have.
    if (field == QLatin1String("year")) {
        dlg = std::make_unique<CStatDlg>(testShop());
        edit = dlg->findChild<QLineEdit *>(QStringLiteral("startYearEdit"));
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    } else if (field == QLatin1String("rate")) {
        dlg = std::make_unique<CSettingsDlg>(testShop(), testBackup());
        edit = dlg->findChild<QLineEdit *>(QStringLiteral("pointsRateEdit"));
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    } else {
        dlg = std::make_unique<CConsumeDlg>(testShop(), id);
        // Ui shows the dialog, and the dialog stays alive in dlg after ui goes out of scope.
        Ui ui(dlg.get());
        // With the timer stopped no minus is added behind the test's back, so the field holds only
        // the typed or pasted text.
        ui.timer->stop();
        (refund ? ui.second : ui.first)->click();
        edit = field == QLatin1String("cost") ? ui.cost : ui.amount;
    }
    QVERIFY(edit);
    // Emptied, focused and with any tooltip gone, so a tooltip seen afterwards can only come from
    // this input.
    edit->clear();
    edit->setFocus();
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    if (paste) {
        QApplication::clipboard()->setText(input);
        // The paste goes through the key sequence, as a user's paste does, and so through the
        // field's own paste handling.
        QTest::keySequence(edit, QKeySequence::Paste);
    } else {
        QTest::keyClicks(edit, input);
    }
    QCOMPARE(edit->text(), shown);
    QCOMPARE(QToolTip::isVisible(), hint);
    // The tooltip shown is the digits-only hint and no other text.
    if (hint)
        QCOMPARE(QToolTip::text(), DigitsOnly::hintText());
}

// Creates the application the widgets need and runs every private slot with its data rows.
QTEST_MAIN(TestLedgers)
#include "tst_ledgers.moc"
