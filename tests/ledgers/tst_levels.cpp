// Membership levels and points that lapse, on the file and on a PostgreSQL server: a
// brute-force model of random histories against the program, the lapse rules on small
// cases, a database of the previous version, and two tills booking the same lapse day.
#include "PgServer.h"
#include "TestUtil.h"

#include "controls/ReportList.h"
#include "customers/CustomerOps.h"
#include "customers/CustomerQueries.h"
#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
#include "ledgers/Levels.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/MainDlg.h"
#include "settings/LevelsDlg.h"
#include "store/DataDir.h"
#include "store/Schema.h"
#include "store/Transfer.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QTableWidget>

#include <cstdio>
#include <map>

namespace {

// Drives the program's ledgers through Shop, LedgerOps, Levels and Expiry, then reads what they
// stored back with plain SQL (held(), sqlite3, psql) and compares it with what replay() and
// levelOf() work out from an in-memory list of entries. All test functions share one PostgreSQL
// server in g_pg, started in initTestCase and deleted in cleanupTestCase, so EngineShop(true) and
// the till processes only work between those two calls. TestClock replaces the ledgers' clock, so
// lapse days are reached by moving its now instead of waiting. The same binary also acts as a
// till: main hands --lapse-till to runLapseTill before any test runs, which lets
// twoTillsBookEachLapseOnce start two copies of itself on one database.
PgServer *g_pg = nullptr;

// A shop with its own data directory, either on the file or in a fresh database on the shared
// server; with server true it needs g_pg started, and it stops the test run on any setup failure.
struct EngineShop {
    // Declared before shop, so the shop is destroyed first and the directory is removed only after
    // the shop is gone.
    QTemporaryDir dir;
    QString database;
    std::unique_ptr<Shop> shop;
    explicit EngineShop(bool server) {
        QString error;
        if (!DataDir::prepare(dir.path(), &error))
            qFatal("data directory: %s", qPrintable(error));
        const Shop::Paths paths = Shop::pathsFor(dir.path(), dir.path());
        if (server) {
            // Set only in server mode; twoTillsBookEachLapseOnce uses it to build the URI for the
            // tills and to query the database with psql.
            database = g_pg->createDatabase();
            if (!DataDir::prepareServer(g_pg->address(database), &error))
                qFatal("server database: %s", qPrintable(error));
            shop = std::make_unique<Shop>(paths, DataSource::onServer(g_pg->address(database)));
        } else {
            shop = std::make_unique<Shop>(paths);
        }
    }
};

// The ledgers' clock, moved by the test.
struct TestClock {
    // Every test that builds a TestClock starts on 2024-01-01 at 09:00, and the dates in the
    // expected results are counted from that morning.
    QDateTime now{QDate(2024, 1, 1), QTime(9, 0)};
    TestClock() {
        // The hook captures this, so the clock must stay where it was built and outlive every
        // ledger call made while it is set.
        LedgerOps::setClockForTests([this] { return now; });
    }
    // Clears the hook, so a later test does not read a clock that no longer exists.
    ~TestClock() { LedgerOps::setClockForTests({}); }
    QDate today() const { return now.date(); }
};

// Adds a customer through the normal save path and returns f.id as it stands after SaveCustomer;
// any failure stops the whole run.
qint32 addCustomer(Shop &shop, const QString &name) {
    static int phones = 0;
    CustomerOps::CustomerFields f;
    f.name = name;
    f.sex = QStringLiteral("男");
    // The static counter gives each customer in the process its own number: the first call gives
    // 13900000001 and the second 13900000002, padded to eight digits after the prefix.
    f.phone = QStringLiteral("139%1").arg(++phones, 8, 10, QLatin1Char('0'));
    const DbResult r = CustomerOps::SaveCustomer(shop, CustomerOps::AddMode, f);
    if (!r.ok())
        qFatal("customer: %s", qPrintable(r.message()));
    return f.id;
}

// ---- the model: a plain list of awards with their days, spent oldest first ----

struct MLevel {
    // from is the lowest total spend that reaches the level, and rate divides a purchase's amount
    // to give its points.
    QString name;
    qint32 from;
    int rate;
};

struct MEntry {
    bool consume = false; // xiaofeilist, else jifenlist
    QDate date;
    // Kept as hh:mm:ss text; because the fields are zero-padded, comparing the text orders the
    // times correctly within a day.
    QString time;
    // The serial the program returned for the booking; deletions pass it back, and it breaks ties
    // in the sort.
    qint32 serial = 0;
    qint32 amount = 0; // consume: 消费金额
    qint32 points = 0; // consume: points given; points ledger: signed points
};

struct MCustomer {
    qint32 id = 0;
    std::optional<QString> fixed; // level fixed by hand
    QList<MEntry> entries;
    // Refunds count too, because their amount is negative: a purchase of 1000 and a refund of -10
    // give 990.
    qint64 total() const {
        qint64 t = 0;
        for (const MEntry &e : entries)
            if (e.consume)
                t += e.amount;
        return t;
    }
};

struct MResult {
    std::map<QDate, qint64> lapses; // booked by today
    // What the customer has after the lapses booked up to today: the sum of all points minus every
    // lapse.
    qint64 balance = 0;
    // The earliest day still to come with points left to lapse, and how many lapse that day.
    std::optional<std::pair<QDate, qint64>> next;
};

// Day by day from the first entry to today: at the start of a day what is left of the
// awards given that many months before lapses; then the day's entries in the order of
// their time (purchases first within one second) take or give.
MResult replay(const QList<MEntry> &entries, int months, const QDate &today) {
    // Entries without points (refunds, small purchases) neither give nor take, so the day walk
    // skips them; they still count in total().
    QList<MEntry> events;
    for (const MEntry &e : entries)
        if (e.points != 0)
            events << e;
    // A purchase sorts before a gift or redemption stamped with the same time, and the serial
    // settles anything still tied.
    std::sort(events.begin(), events.end(), [](const MEntry &a, const MEntry &b) {
        return std::tuple(a.date, a.time, !a.consume, a.serial) <
               std::tuple(b.date, b.time, !b.consume, b.serial);
    });
    MResult out;
    // The raw sum comes first, so with lapses off (months 0) or no entries it is the whole
    // balance.
    for (const MEntry &e : events)
        out.balance += e.points;
    if (months == 0 || events.isEmpty())
        return out;
    // One award per positive entry: the day its remainder lapses and how much of it has not been
    // spent.
    struct Award {
        QDate lapses;
        qint64 left;
    };
    QList<Award> awards;
    // Points redeemed beyond all unspent awards; the next awards pay this back before anything of
    // theirs can lapse.
    qint64 debt = 0;
    // Index of the first sorted entry not yet applied; since entries are sorted by date, the day
    // loop takes each one once.
    qsizetype next = 0;
    // Starts at the first entry's day and ends at today, so awards due after today stay in awards
    // and feed next.
    for (QDate d = events.first().date; d <= today; d = d.addDays(1)) {
        // Lapses are booked before the day's entries, so a redemption on a lapse day can no longer
        // spend those points.
        for (Award &a : awards)
            if (a.lapses == d && a.left > 0) {
                out.lapses[d] += a.left;
                a.left = 0;
            }
        // Entries dated after today are never reached here; they count in balance but cannot lapse
        // or be spent.
        for (; next < events.size() && events.at(next).date == d; ++next) {
            const MEntry &e = events.at(next);
            if (e.points > 0) {
                const qint64 paid = std::min<qint64>(debt, e.points);
                debt -= paid;
                // Example: with debt 30, an award of 100 on 2024-01-11 with months 2 leaves 70
                // that lapse on 2024-03-11.
                awards.append({d.addMonths(months), e.points - paid});
            } else {
                // Takes from the awards in the order they were given, so the oldest is spent
                // first; lapsed or used-up awards give 0.
                qint64 want = -qint64(e.points);
                for (Award &a : awards) {
                    const qint64 take = std::min(want, a.left);
                    a.left -= take;
                    want -= take;
                }
                // What no award could cover becomes debt.
                debt += want;
            }
        }
    }
    // Each lapse removes its points from the balance, which is the gap the lapse rows leave in the
    // program's ledgers.
    for (const auto &[day, points] : out.lapses)
        out.balance -= points;
    // The map is sorted by date, so its first element is the earliest lapse still to come.
    std::map<QDate, qint64> coming;
    for (const Award &a : awards)
        if (a.left > 0)
            coming[a.lapses] += a.left;
    if (!coming.empty())
        out.next = *coming.begin();
    return out;
}

// A level fixed by hand always wins; otherwise the highest level whose threshold the total
// reaches. levels must be in ascending order of from, with the base level first.
QString levelOf(const QList<MLevel> &levels, const MCustomer &c) {
    if (c.fixed)
        return *c.fixed;
    // Example with 0, 800 and 2500: a total of 900 ends on the 800 level, and a negative total
    // stays on the base level.
    QString best = levels.first().name;
    for (const MLevel &l : levels)
        if (l.from <= c.total())
            best = l.name;
    return best;
}

// What the program holds for a customer, read with plain SQL.
struct Held {
    // points is 积分数 as stored, ledgerSum the points in both ledgers together, total the stored
    // 总消费.
    qint64 points = 0, ledgerSum = 0, total = 0;
    std::map<QDate, qint64> lapses;
    std::optional<std::pair<QDate, qint64>> next;
    int lapseRowsPerDayMax = 0;
};

// Collects one customer's stored figures in a single read; lapses come from the points ledger and
// the next lapse from jifendaoqi.
Held held(const Shop &shop, qint32 id) {
    Held h;
    const DbResult r = shop.read([&](Db &db) {
        // Starts from an empty Held each time the callback runs, so the += on lapses never adds to
        // rows read by an earlier run.
        h = Held{};
        h.points =
            db.scalar(QStringLiteral("SELECT \"积分数\" FROM kehuxinxilist WHERE \"ID\"=?"), {id})
                .toLongLong();
        h.total =
            db.scalar(QStringLiteral("SELECT \"总消费\" FROM kehuxinxilist WHERE \"ID\"=?"), {id})
                .toLongLong();
        // COALESCE makes a customer with no rows in a ledger count 0 instead of NULL, so an empty
        // history sums to 0.
        h.ledgerSum = db.scalar(QStringLiteral(
                                    "SELECT (SELECT COALESCE(sum(\"所得积分\"),0) FROM xiaofeilist "
                                    "WHERE \"ID\"=?) + (SELECT COALESCE(sum(\"积分数\"),0) FROM "
                                    "jifenlist WHERE \"ID\"=?)"),
                                {id, id})
                          .toLongLong();
        // Only rows whose 操作类型 is 积分过期 are lapses; each is keyed by its date so it can be compared
        // with the model's map.
        QSqlQuery q = db.exec(QStringLiteral("SELECT \"日期\", \"积分数\" FROM jifenlist WHERE "
                                             "\"ID\"=? AND \"操作类型\"='积分过期'"),
                              {id});
        while (q.next()) {
            const QDate d = QDate::fromString(q.value(0).toString(), QStringLiteral("yyyy-MM-dd"));
            // Lapse rows hold negative points; negating them gives the positive amounts the model
            // records.
            h.lapses[d] += -q.value(1).toLongLong();
        }
        QSqlQuery n = db.exec(
            QStringLiteral("SELECT \"到期日期\", \"到期积分\" FROM jifendaoqi WHERE \"ID\"=?"),
            {id});
        // Only the first row is read, so one row per customer is expected; no row leaves next
        // empty, as the model does when nothing is left.
        if (n.next())
            h.next =
                std::pair(QDate::fromString(n.value(0).toString(), QStringLiteral("yyyy-MM-dd")),
                          n.value(1).toLongLong());
    });
    if (!r.ok())
        qFatal("read: %s", qPrintable(r.message()));
    return h;
}

// Formats lapses as date=points joined by spaces, e.g. "2024-04-10=100 2024-05-01=10", for failure
// messages.
QString describe(const std::map<QDate, qint64> &m) {
    QStringList out;
    for (const auto &[d, p] : m)
        out << d.toString(Qt::ISODate) + u'=' + QString::number(p);
    return out.join(u' ');
}

// Two tills at once: --lapse-till <uri> <yyyy-MM-dd> books the lapses due by that day.
int runLapseTill(const QStringList &args) {
    // args holds the program path, --lapse-till, the URI and the day; a URI that does not parse
    // returns 3.
    const auto address = ServerAddress::fromUri(args.value(2));
    if (!address)
        return 3;
    QTemporaryDir dir;
    // The temporary directory only supplies local paths; the ledgers themselves are on the server.
    Shop shop(Shop::pathsFor(dir.path(), dir.path()), DataSource::onServer(*address));
    int booked = 0;
    // A day that does not parse reaches bookDue as an invalid QDate.
    const DbResult r =
        Expiry::bookDue(shop, QDate::fromString(args.value(3), Qt::ISODate), &booked);
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(r.message()));
        return 1;
    }
    // Prints only the number of lapses this till booked, so the parent can add up what each till
    // did; errors go to stderr with exit code 1.
    std::printf("%d\n", booked);
    return 0;
}

} // namespace

// Test functions run in declaration order; all of them depend on the server started in
// initTestCase.
class TestLevels : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void lapseRules_data();
    void lapseRules();
    void modelAgrees_data();
    void modelAgrees();
    void levelsFollowTotals_data();
    void levelsFollowTotals();
    void lapseNotDeletedByHand();
    void previousVersionOpensUnchanged();
    void dataTravelsWithMoves();
    void twoTillsBookEachLapseOnce();
    void windowsShowMembership();
};

// Starts the one server that server-mode shops, the tills and the transfer test share; if it
// fails, every test in this class fails.
void TestLevels::initTestCase() {
    g_pg = new PgServer;
    QString error;
    if (!g_pg->start(&error))
        QFAIL(qPrintable(error));
}

void TestLevels::cleanupTestCase() {
    delete g_pg;
    g_pg = nullptr;
}

// Small histories for the rules themselves: "date points" entries, N months, today; the
// lapses booked and the next one.
void TestLevels::lapseRules_data() {
    // history is a ;-separated list of "yyyy-MM-dd points", today the day lapses are booked up to,
    // and lapses and next are written in the describe() format.
    QTest::addColumn<QString>("history");
    QTest::addColumn<int>("months");
    QTest::addColumn<QString>("today");
    QTest::addColumn<QString>("lapses");
    QTest::addColumn<QString>("next");
    // 100 given on 2024-01-10 with 3 months lapses on 2024-04-10, which is today, so it is booked
    // and nothing is left to come.
    QTest::newRow("unspent lapses on its day") << "2024-01-10 100" << 3 << "2024-04-10"
                                               << "2024-04-10=100"
                                               << "";
    QTest::newRow("not before its day") << "2024-01-10 100" << 3 << "2024-04-09"
                                        << ""
                                        << "2024-04-10=100";
    // 100 (lapses 04-10) and 50 (lapses 05-10); the 120 redeemed on 03-01 take all 100 and 20 of
    // the 50, so 30 lapse on 05-10.
    QTest::newRow("redemption takes the oldest first")
        << "2024-01-10 100;2024-02-10 50;2024-03-01 -120" << 3 << "2024-06-01"
        << "2024-05-10=30"
        << "";
    // On 04-10 the 100 lapse first; the 30 redeemed that day then come out of the 40, so 10 lapse
    // on 05-01.
    QTest::newRow("redemption on the lapse day finds them gone")
        << "2024-01-10 100;2024-02-01 40;2024-04-10 -30" << 3 << "2024-06-01"
        << "2024-04-10=100 2024-05-01=10"
        << "";
    // Adding one month to 01-31 or 01-30 lands on 2024-02-29, since QDate::addMonths clamps to the
    // month's last day; both awards lapse together as 15.
    QTest::newRow("end of month: the last day of a shorter month")
        << "2024-01-31 10;2024-01-30 5" << 1 << "2024-03-01"
        << "2024-02-29=15"
        << "";
    // 30 redeemed with no points at all become debt; the next day's 100 first pays it, so only 70
    // lapse two months later.
    QTest::newRow("debt paid by the next award")
        << "2024-01-10 -30;2024-01-11 100" << 2 << "2024-03-20"
        << "2024-03-11=70"
        << "";
    // With 0 months nothing lapses however old the points, and there is no next lapse.
    QTest::newRow("never with 0 months") << "2020-01-10 100" << 0 << "2024-01-01"
                                         << ""
                                         << "";
}

// Checks Expiry::compute directly on the small histories, with no database involved.
void TestLevels::lapseRules() {
    QFETCH(QString, history);
    QFETCH(int, months);
    QFETCH(QString, today);
    QFETCH(QString, lapses);
    QFETCH(QString, next);
    QList<Expiry::Event> events;
    qint32 serial = 0;
    for (const QString &e : history.split(u';')) {
        const QStringList f = e.split(u' ');
        // Each entry gets the same time of day and a rising serial, so entries on one day keep the
        // order of the history string.
        events.append({f.at(0), QStringLiteral("12:00:00"), 1, ++serial, f.at(1).toInt()});
    }
    const Expiry::Outcome o =
        Expiry::compute(events, months, QDate::fromString(today, Qt::ISODate));
    QStringList got;
    // The keys of o.lapses are iterated in ascending order, giving the same text as the expected
    // date=points list.
    for (auto it = o.lapses.cbegin(); it != o.lapses.cend(); ++it)
        got << it.key().toString(Qt::ISODate) + u'=' + QString::number(it.value());
    QCOMPARE(got.join(u' '), lapses);
    // No next date compares as the empty string, matching the rows that expect nothing to come.
    QCOMPARE(o.nextDate ? o.nextDate->toString(Qt::ISODate) + u'=' + QString::number(o.nextPoints)
                        : QString(),
             next);
}

void TestLevels::modelAgrees_data() {
    // Three seeds run on the file and two on the server, so both storage back ends meet the same
    // random histories.
    QTest::addColumn<bool>("server");
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u})
        QTest::newRow(qPrintable(QStringLiteral("file %1").arg(seed))) << false << seed;
    for (quint32 seed : {4u, 5u})
        QTest::newRow(qPrintable(QStringLiteral("server %1").arg(seed))) << true << seed;
}

// Random histories of purchases, refunds, gifts, redemptions, deletions, levels fixed by
// hand and changes of 积分有效期; after every step each customer's balance, lapses, next
// lapse and level are those of the model, and the ledgers sum to 积分数.
void TestLevels::modelAgrees() {
    QFETCH(bool, server);
    QFETCH(quint32, seed);
    // The shop lives as long as this test function, and its directory and any server database are
    // made fresh for each row.
    EngineShop s(server);
    Shop &shop = *s.shop;
    TestClock clock;
    QRandomGenerator rnd(seed);
    // The base level's rate; every readBook and purchase here passes the same value, so the
    // model's base level matches the program's.
    constexpr int kBaseRate = 10;
    QVERIFY(Levels::saveLevels(
                shop, {{0, QStringLiteral("银卡"), 800, 5}, {0, QStringLiteral("金卡"), 2500, 2}})
                .ok());
    Levels::Book book;
    QVERIFY(Levels::readBook(shop, kBaseRate, book).ok());
    // The two saved levels plus the base level that readBook adds in front.
    QCOMPARE(book.levels.size(), 3);
    // The model's copy of the levels, in the same order as book.levels; the fixed-level step
    // relies on that order.
    const QList<MLevel> levels{{Levels::baseName(), 0, kBaseRate},
                               {QStringLiteral("银卡"), 800, 5},
                               {QStringLiteral("金卡"), 2500, 2}};
    // The model's idea of 积分有效期; it must change whenever setMonths is called, or replay would use
    // the old value.
    int months = 2;
    QVERIFY(Expiry::setMonths(shop, months, clock.today()).ok());

    QList<MCustomer> customers;
    // Three customers, each starting with no entries and no fixed level.
    for (int i = 0; i < 3; ++i)
        customers.append({addCustomer(shop, QStringLiteral("客户%1").arg(i)), {}, {}});

    // Books the lapses due by today, then compares each customer with the model; returns an empty
    // string when all agree, otherwise the first difference.
    auto check = [&](int step, const QString &what) -> QString {
        int booked = 0;
        // Booking happens before reading, so lapses due on the step's day are in the ledgers as
        // the model expects.
        const DbResult r = Expiry::bookDue(shop, clock.today(), &booked);
        if (!r.ok())
            return QStringLiteral("bookDue: ") + r.message();
        Levels::Book b;
        if (!Levels::readBook(shop, kBaseRate, b).ok())
            return QStringLiteral("readBook");
        for (const MCustomer &c : customers) {
            const MResult m = replay(c.entries, months, clock.today());
            const Held h = held(shop, c.id);
            const QString where =
                QStringLiteral("step %1 (%2), customer %3: ").arg(step).arg(what).arg(c.id);
            // Checks both that 积分数 equals the model's balance and that it equals the ledgers' sum,
            // so a lapse must be both booked as a row and taken off the balance.
            if (h.points != m.balance || h.ledgerSum != h.points)
                return where + QStringLiteral("points %1, ledgers %2, model %3")
                                   .arg(h.points)
                                   .arg(h.ledgerSum)
                                   .arg(m.balance);
            if (h.lapses != m.lapses)
                return where + QStringLiteral("lapses [%1], model [%2]")
                                   .arg(describe(h.lapses), describe(m.lapses));
            if (h.next != m.next)
                return where + QStringLiteral("next lapse differs");
            if (h.total != c.total())
                return where + QStringLiteral("总消费 %1, model %2").arg(h.total).arg(c.total());
            // b.held is given the stored total, so the level must come from the fixed level or
            // from 总消费.
            const QString level = b.held(c.id, qint32(h.total)).name;
            if (level != levelOf(levels, c))
                return where + QStringLiteral("level %1, model %2").arg(level, levelOf(levels, c));
            // The main list's condition of that level finds him.
            const auto cond = Levels::holdersOf(b.levels, level);
            std::vector<CKehuRecordset> rows;
            CustomerQueries::Query q{QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                                         QStringLiteral(" FROM kehuxinxilist WHERE \"ID\"=? AND ") +
                                         cond->sql,
                                     QVariantList{c.id} + cond->binds,
                                     0,
                                     {}};
            if (!CustomerQueries::fetch(shop, q, rows).ok() || rows.size() != 1)
                return where + QStringLiteral("not listed under his level");
            // Every other level's condition must find nobody with this ID, so the customer is
            // listed under exactly one level.
            for (const Levels::Level &other : b.levels) {
                if (other.name == level)
                    continue;
                const auto oc = Levels::holdersOf(b.levels, other.name);
                rows.clear();
                q.sql = QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                        QStringLiteral(" FROM kehuxinxilist WHERE \"ID\"=? AND ") + oc->sql;
                q.binds = QVariantList{c.id} + oc->binds;
                if (!CustomerQueries::fetch(shop, q, rows).ok() || !rows.empty())
                    return where + QStringLiteral("listed under level ") + other.name;
            }
        }
        return QString();
    };

    // Counters used only at the end, to show the random walk did reach lapses and refusals.
    int lapsesSeen = 0, refusals = 0;
    for (int step = 0; step < 140; ++step) {
        // Time goes on: mostly days, now and then weeks.
        const int days = rnd.bounded(10) == 0 ? rnd.bounded(20, 60) : rnd.bounded(0, 6);
        const QDate day = clock.today().addDays(days);
        // On the same day the time moves forward 1 to 119 seconds; on a new day it is between
        // 08:00 and 17:59:59.
        const QTime time = days == 0 ? clock.now.time().addSecs(rnd.bounded(1, 120))
                                     : QTime(8, 0).addSecs(rnd.bounded(36000));
        // If the seconds wrapped past midnight, it moves to 08:00 the next day, so stamps always
        // increase and the booking order is the order the model sorts by.
        if (days == 0 && time < clock.now.time())
            clock.now = QDateTime(day.addDays(1), QTime(8, 0));
        else
            clock.now = QDateTime(day, time);
        // One customer acts per step.
        MCustomer &c = customers[rnd.bounded(customers.size())];
        const QString stamp = clock.now.time().toString(QStringLiteral("hh:mm:ss"));
        const int op = rnd.bounded(100);
        QString what;
        DbResult r;
        // 30 in 100 steps are purchases, 7 refunds, 15 gifts, 25 redemptions, 15 deletions, 5
        // level changes and 3 changes of the months.
        if (op < 30) {
            const qint32 amount = rnd.bounded(1, 900);
            const MLevel *lv = nullptr;
            const QString name = levelOf(levels, c);
            for (const MLevel &l : levels)
                if (l.name == name)
                    lv = &l;
            qint32 serial = 0;
            what = QStringLiteral("purchase %1 at %2").arg(amount).arg(name);
            r = LedgerOps::addConsumeEntry(shop, c.id, true, amount, amount / 2, {}, kBaseRate,
                                           &serial);
            // The model's points use the level held before this purchase: 899 at the base rate 10
            // gives 89, at rate 5 gives 179.
            c.entries.append({true, clock.today(), stamp, serial, amount, amount / lv->rate});
        } else if (op < 37) {
            // A refund carries a negative amount and no points; it only lowers 总消费.
            const qint32 amount = -rnd.bounded(1, 300);
            qint32 serial = 0;
            what = QStringLiteral("refund %1").arg(amount);
            r = LedgerOps::addConsumeEntry(shop, c.id, false, amount, 0, {}, kBaseRate, &serial);
            c.entries.append({true, clock.today(), stamp, serial, amount, 0});
        } else if (op < 52) {
            // A gift adds 1 to 199 points that lapse like any other award.
            const qint32 points = rnd.bounded(1, 200);
            qint32 serial = 0;
            what = QStringLiteral("gift %1").arg(points);
            r = LedgerOps::addPointsEntry(shop, c.id, false, points, {}, &serial);
            c.entries.append({false, clock.today(), stamp, serial, 0, points});
        } else if (op < 77) {
            // The balance after the lapses already booked; the request can be up to 29 points more
            // than that, so some redemptions must be refused.
            const qint64 balance = replay(c.entries, months, clock.today()).balance;
            // With a zero or negative balance the range is 1 to 29, and every such redemption is
            // refused.
            const qint32 points = -qint32(rnd.bounded(1, int(std::max<qint64>(balance, 0)) + 30));
            qint32 serial = 0;
            what = QStringLiteral("redeem %1 of %2").arg(points).arg(balance);
            r = LedgerOps::addPointsEntry(shop, c.id, true, points, {}, &serial);
            // A refused redemption must say why and leaves the model untouched; it counts as
            // success so the step goes on.
            if (-points > balance) {
                QCOMPARE(r.text, LedgerOps::Msg::notEnoughPoints());
                ++refusals;
                r = DbResult::success();
            } else {
                c.entries.append({false, clock.today(), stamp, serial, 0, points});
            }
        } else if (op < 92) {
            // A customer with nothing to delete skips the step without any check.
            if (c.entries.isEmpty())
                continue;
            const qsizetype i = rnd.bounded(c.entries.size());
            const MEntry e = c.entries.at(i);
            what = QStringLiteral("delete %1 %2").arg(e.consume).arg(e.serial);
            r = e.consume ? LedgerOps::deleteConsumeEntry(shop, c.id, e.serial)
                          : LedgerOps::deletePointsEntry(shop, c.id, e.serial);
            // A deletion that would leave the customer fewer than no points is refused.
            QList<MEntry> without = c.entries;
            without.removeAt(i);
            // The rule compares the balance with and without the entry, both with lapses booked by
            // today.
            const qint64 before = replay(c.entries, months, clock.today()).balance;
            const qint64 after = replay(without, months, clock.today()).balance;
            // Refused only when the deletion ends below zero and lowers the balance; the message
            // must name the missing points, e.g. 还差15积分 when after is -15.
            if (after < 0 && after < before) {
                QVERIFY2(!r.ok() && r.text.contains(QStringLiteral("还差%1积分").arg(-after)),
                         qPrintable(what + QStringLiteral(": ") + r.message()));
                ++refusals;
                r = DbResult::success();
            } else {
                c.entries = without;
            }
        } else if (op < 97) {
            // 0, 1 and 2 fix the base, 银卡 and 金卡 levels; 3 gives the level back to 总消费.
            const int pick = rnd.bounded(4);
            if (pick == 3) {
                what = QStringLiteral("level follows 总消费");
                r = Levels::setFixedLevel(shop, c.id, std::nullopt);
                c.fixed.reset();
            } else {
                what = QStringLiteral("level fixed to ") + levels.at(pick).name;
                // Uses the id of the same position in book.levels, which is in the same order as
                // levels.
                r = Levels::setFixedLevel(shop, c.id, book.levels.at(pick).id);
                c.fixed = levels.at(pick).name;
            }
        } else {
            // 0 to 3 months; 0 turns lapses off, and the model then books none.
            months = rnd.bounded(4);
            what = QStringLiteral("积分有效期 %1").arg(months);
            r = Expiry::setMonths(shop, months, clock.today());
        }
        // Every operation that was meant to succeed must succeed before the state is compared.
        QVERIFY2(r.ok(), qPrintable(what + QStringLiteral(": ") + r.message()));
        const QString diff = check(step, what);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // Adds up lapse days over all customers after each step; the same lapse counts again on
        // later steps, which is enough for the greater-than-zero check.
        for (const MCustomer &m : customers)
            lapsesSeen += int(replay(m.entries, months, clock.today()).lapses.size());
    }
    // The histories did reach the cases that matter.
    QVERIFY(lapsesSeen > 0);
    // At least one redemption or deletion was refused along the way.
    QVERIFY(refusals > 0);
}

// A purchase earns at the rate of the level held when it is booked; refunds, deletions and
// the owner's hand move the level; the stored points never change afterwards.
void TestLevels::levelsFollowTotals_data() {
    QTest::addColumn<QString>("script"); // amounts booked in order ("-" refund, "d" delete last)
    QTest::addColumn<QString>("points"); // points given by each purchase, in order
    QTest::addColumn<QString>("level");
    // 500 and 600 are booked at the base rate 10 (50 and 60); the total is then 1100, so the 100
    // is booked at 银卡's rate 5 and gives 20.
    QTest::newRow("reaches 银卡 on the purchase after") << "500 600 100"
                                                        << "50 60 20"
                                                        << "银卡";
    // 1000 reaches the 1000 threshold itself, so the next 100 earns at rate 5.
    QTest::newRow("exactly the threshold") << "1000 100"
                                           << "100 20"
                                           << "银卡";
    // The refund brings the total to 990, below 银卡, so the 100 earns 10; the refund has no
    // positive amount and is not listed among the points.
    QTest::newRow("a refund takes it back") << "1000 -10 100"
                                            << "100 10"
                                            << "银卡";
    // d deletes the 1000 purchase, so only the 100 remains, earning 10 at the base level, and the
    // total stays below 银卡.
    QTest::newRow("deleting the purchase takes it back") << "1000 d 100"
                                                         << "10"
                                                         << "普通会员";
    // The level fixed to 金卡 before buying makes 100 earn at rate 2, giving 50, although the total
    // is only 100.
    QTest::newRow("fixed by hand") << "fix 100"
                                   << "50"
                                   << "金卡";
}

void TestLevels::levelsFollowTotals() {
    QFETCH(QString, script);
    QFETCH(QString, points);
    QFETCH(QString, level);
    // Each row gets its own data directory behind testShop().
    TestDataDir data;
    Shop &shop = testShop();
    QVERIFY(Levels::saveLevels(
                shop, {{0, QStringLiteral("银卡"), 1000, 5}, {0, QStringLiteral("金卡"), 5000, 2}})
                .ok());
    Levels::Book book;
    QVERIFY(Levels::readBook(shop, 10, book).ok());
    const qint32 id = addCustomer(shop, QStringLiteral("张三"));
    qint32 last = 0;
    // last always holds the serial of the latest booking, which is what d deletes.
    for (const QString &step : script.split(u' ')) {
        if (step == QLatin1String("d")) {
            QVERIFY(LedgerOps::deleteConsumeEntry(shop, id, last).ok());
        } else if (step == QLatin1String("fix")) {
            // Position 2 in the book is 金卡, after the base level and 银卡.
            QVERIFY(Levels::setFixedLevel(shop, id, book.levels.at(2).id).ok());
        } else {
            const qint32 amount = step.toInt();
            // The flag is false for a negative amount, so the same call books purchases and
            // refunds.
            QVERIFY(
                LedgerOps::addConsumeEntry(shop, id, amount >= 0, amount, 0, {}, 10, &last).ok());
        }
    }
    // The owner's later change of rates rewrites nothing that is booked.
    QVERIFY(Levels::saveLevels(shop, {{book.levels.at(1).id, QStringLiteral("银卡"), 1000, 1},
                                      {book.levels.at(2).id, QStringLiteral("金卡"), 5000, 1}})
                .ok());
    // Only purchases are listed, in the order of their serials, joined by spaces as in the points
    // column.
    QCOMPARE(
        sqlite3(shop.paths().dbPath, QStringLiteral("SELECT group_concat(\"所得积分\", ' ') "
                                                    "FROM (SELECT \"所得积分\" FROM xiaofeilist "
                                                    "WHERE \"消费金额\" > 0 ORDER BY \"序号\")")),
        points);
    QVERIFY(Levels::readBook(shop, 10, book).ok());
    // The data directory holds this one customer, so the query returns just his 总消费.
    const qint32 total =
        sqlite3(shop.paths().dbPath, QStringLiteral("SELECT \"总消费\" FROM kehuxinxilist"))
            .toInt();
    // The level is read after the rates changed; the thresholds stayed the same, so it depends
    // only on the total or the fixed level.
    QCOMPARE(book.held(id, total).name, level);
    // Undoing the hand's level lets 总消费 decide again.
    QVERIFY(Levels::setFixedLevel(shop, id, std::nullopt).ok());
    QVERIFY(Levels::readBook(shop, 10, book).ok());
    // Every row's total stays below 5000, so once the fixed level is gone 金卡 cannot come back.
    QVERIFY(book.held(id, total).name != QLatin1String("金卡"));
}

void TestLevels::lapseNotDeletedByHand() {
    TestDataDir data;
    Shop &shop = testShop();
    TestClock clock;
    const qint32 id = addCustomer(shop, QStringLiteral("李四"));
    // 80 points given on 2024-01-01, the clock's starting day.
    QVERIFY(LedgerOps::addPointsEntry(shop, id, false, 80, {}).ok());
    QVERIFY(Expiry::setMonths(shop, 1, clock.today()).ok());
    // Two months on, at 2024-03-01, the one-month lapse of 2024-02-01 is due.
    clock.now = clock.now.addMonths(2);
    int booked = 0;
    QVERIFY(Expiry::bookDue(shop, clock.today(), &booked).ok());
    // One customer with one award gives one lapse row.
    QCOMPARE(booked, 1);
    const QString db = shop.paths().dbPath;
    // The lapse row is dated on the lapse day, not on the day it was booked, and carries the
    // points as negative.
    QCOMPARE(sqlite3(db, "SELECT \"日期\",\"积分数\" FROM jifenlist WHERE \"操作类型\"='积分过期'"),
             QStringLiteral("2024-02-01|-80"));
    const qint32 serial =
        sqlite3(db, "SELECT \"序号\" FROM jifenlist WHERE \"操作类型\"='积分过期'").toInt();
    // A lapse row cannot be removed like a gift or redemption; the deletion is refused with its
    // own message.
    QCOMPARE(LedgerOps::deletePointsEntry(shop, id, serial).text,
             LedgerOps::Msg::lapseNotDeleted());
    // Nothing more is due; a second run writes nothing.
    QVERIFY(Expiry::bookDue(shop, clock.today(), &booked).ok());
    QCOMPARE(booked, 0);
    // Turning the setting off gives the lapsed points back.
    QVERIFY(Expiry::setMonths(shop, 0, clock.today()).ok());
    // 积分数 is back to 80 and no lapse rows remain.
    QCOMPARE(sqlite3(db, "SELECT \"积分数\", (SELECT count(*) FROM jifenlist WHERE "
                         "\"操作类型\"='积分过期') FROM kehuxinxilist"),
             QStringLiteral("80|0"));
}

// A database of the previous version opens with the same balances, and without levels or
// lapses everything is booked as before.
void TestLevels::previousVersionOpensUnchanged() {
    // The data are first made with the current schema, so the balances are booked by today's code.
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    const qint32 id = addCustomer(testShop(), QStringLiteral("王五"));
    // 250 at the base rate 10 gives 25 points, and the gift adds 7.
    QVERIFY(LedgerOps::addConsumeEntry(testShop(), id, true, 250, 100, {}, 10).ok());
    QVERIFY(LedgerOps::addPointsEntry(testShop(), id, false, 7, {}).ok());
    // Removing the membership tables, the lapse index and the 操作员 columns and setting user_version
    // to 2 makes the file look like the previous version; the sqlite3 helper prints nothing when
    // it succeeds.
    QCOMPARE(sqlite3(db, "DROP TABLE kehudengji; DROP TABLE huiyuandengji; DROP TABLE jifendaoqi; "
                         "DROP TABLE dianpushezhi; DROP INDEX jifen_lapse_once; "
                         "DROP TABLE shopinfo; DROP TABLE caozuoyuan; DROP TABLE caozuorizhi; "
                         "ALTER TABLE xiaofeilist DROP COLUMN 操作员; "
                         "ALTER TABLE jifenlist DROP COLUMN 操作员; PRAGMA user_version=2;"),
             QString());
    // The customer rows are kept as text to show that upgrading does not change them.
    const QString before = sqlite3(db, "SELECT * FROM kehuxinxilist");
    QString error;
    // Preparing the directory again has to upgrade the file to Schema::kCurrentVersion.
    QVERIFY2(DataDir::prepare(data.dir.path(), &error), qPrintable(error));
    QCOMPARE(sqlite3(db, "PRAGMA user_version").toInt(), Schema::kCurrentVersion);
    QCOMPARE(sqlite3(db, "SELECT * FROM kehuxinxilist"), before);
    QVERIFY(LedgerOps::addConsumeEntry(testShop(), id, true, 100, 0, {}, 10).ok());
    QVERIFY(LedgerOps::addPointsEntry(testShop(), id, true, -42, {}).ok());
    // 25 + 7 + 10 from the new purchase of 100 gives 42, and redeeming 42 leaves exactly 0, so
    // without levels points are still booked at the rate passed in.
    QCOMPARE(sqlite3(db, "SELECT \"积分数\" FROM kehuxinxilist"), QStringLiteral("0"));
    // No next lapse, fixed level or lapse row was written, because no levels or 积分有效期 are set.
    QCOMPARE(sqlite3(db, "SELECT (SELECT count(*) FROM jifendaoqi) + (SELECT count(*) FROM "
                         "kehudengji) + (SELECT count(*) FROM jifenlist WHERE "
                         "\"操作类型\"='积分过期')"),
             QStringLiteral("0"));
}

// Levels, fixed levels, the setting, lapses and next lapses go to the server and back.
void TestLevels::dataTravelsWithMoves() {
    TestDataDir data;
    Shop &shop = testShop();
    TestClock clock;
    // One extra level, 银卡 from 100 at rate 1, next to the base level.
    QVERIFY(Levels::saveLevels(shop, {{0, QStringLiteral("银卡"), 100, 1}}).ok());
    Levels::Book book;
    QVERIFY(Levels::readBook(shop, 1, book).ok());
    const qint32 a = addCustomer(shop, QStringLiteral("甲"));
    const qint32 b = addCustomer(shop, QStringLiteral("乙"));
    // Customer a gets a fixed level, so kehudengji has a row to move.
    QVERIFY(Levels::setFixedLevel(shop, a, book.levels.at(1).id).ok());
    // b's 50 points are given on 2024-01-01 and lapse on 2024-02-01.
    QVERIFY(LedgerOps::addConsumeEntry(shop, b, true, 50, 0, {}, 1).ok());
    QVERIFY(Expiry::setMonths(shop, 1, clock.today()).ok());
    // On 2024-02-10 b's lapse is due, while a's 9 points given that day lapse only on 2024-03-10
    // and become a next-lapse row.
    clock.now = clock.now.addDays(40);
    QVERIFY(LedgerOps::addPointsEntry(shop, a, false, 9, {}).ok());
    QVERIFY(Expiry::bookDue(shop, clock.today()).ok());
    // One query over all the membership tables, each row tagged L, F, N, S or J and sorted, so the
    // same text must come out of the file, the server and the file made from the server.
    const QString tables = QStringLiteral(
        "SELECT 'L',\"编号\",\"名称\",\"起点消费\",\"积分率\" FROM huiyuandengji UNION ALL "
        "SELECT 'F',\"ID\",CAST(\"编号\" AS TEXT),0,0 FROM kehudengji UNION ALL "
        "SELECT 'N',\"ID\",\"到期日期\",\"到期积分\",0 FROM jifendaoqi UNION ALL "
        "SELECT 'S',0,\"名称\",\"数值\",0 FROM dianpushezhi UNION ALL "
        "SELECT 'J',\"序号\",\"日期\",\"积分数\",\"ID\" FROM jifenlist ORDER BY 1,2,3");
    const QString original = sqlite3(shop.paths().dbPath, tables);
    // The settings table must contain the 积分有效期 setting.
    QVERIFY(original.contains(QStringLiteral("积分有效期")));
    // The N tag followed by a separator shows at least one next-lapse row is there to move.
    QVERIFY(original.contains(QStringLiteral("N|")));
    const QString database = g_pg->createDatabase();
    QString error;
    // Loads into the freshly created empty server database.
    QVERIFY2(Transfer::fileToServer(shop.paths().dbPath, g_pg->address(database),
                                    Transfer::Load::IntoEmpty, {}, &error),
             qPrintable(error));
    QCOMPARE(g_pg->psql(database, tables), original);
    const QString back = data.path(QStringLiteral("back.db"));
    QVERIFY2(Transfer::serverToFile(g_pg->address(database), back, {}, &error), qPrintable(error));
    QCOMPARE(sqlite3(back, tables), original);
    // The file made from the server must also pass the schema check, not only show the same rows.
    QVERIFY2(Schema::verify(back, &error), qPrintable(error));
}

// Two tills on a server book the lapses of the same day at the same moment: each lapse is
// booked once and every balance is right.
void TestLevels::twoTillsBookEachLapseOnce() {
    EngineShop s(true);
    Shop &shop = *s.shop;
    TestClock clock;
    // Enough customers that the two tills are likely to overlap while booking.
    constexpr int kCustomers = 60;
    QVERIFY(Expiry::setMonths(shop, 1, clock.today()).ok());
    QList<qint32> ids;
    for (int i = 0; i < kCustomers; ++i) {
        ids << addCustomer(shop, QStringLiteral("客%1").arg(i));
        // Gift 100 + i and redeem i, so every customer keeps exactly 100 points, all given on
        // 2024-01-01.
        QVERIFY(LedgerOps::addPointsEntry(shop, ids.last(), false, 100 + i, {}).ok());
        QVERIFY(LedgerOps::addPointsEntry(shop, ids.last(), true, -i, {}).ok());
    }
    const QString uri = g_pg->address(s.database).uri();
    // 2024-02-01, the day every customer's 100 points lapse with 1 month.
    const QString day = clock.today().addMonths(1).toString(Qt::ISODate);
    // The second round books the same day again and must find nothing left to book.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<QProcess>> tills;
        for (int t = 0; t < 2; ++t) {
            auto p = std::make_unique<QProcess>();
            // Each till is a copy of this binary in --lapse-till mode, started one after the other
            // with no wait in between.
            p->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--lapse-till"), uri, day});
            tills.push_back(std::move(p));
        }
        int booked = 0;
        for (auto &p : tills) {
            // Waits up to 300000 ms, five minutes, for each till.
            QVERIFY(p->waitForFinished(300000));
            QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
            // Adds what each till printed; an exit code other than 0 fails with the till's stderr.
            booked += QString::fromUtf8(p->readAllStandardOutput()).trimmed().toInt();
        }
        // The first round's two tills found the customers due between them; none after.
        if (round == 0)
            QVERIFY(booked >= kCustomers);
        else
            QCOMPARE(booked, 0);
    }
    // Exactly one lapse row per customer, and 60 × -100 = -6000 points in all, so no lapse was
    // booked twice.
    QCOMPARE(
        g_pg->psql(s.database,
                   QStringLiteral("SELECT count(*), count(DISTINCT \"ID\"), sum(\"积分数\") FROM "
                                  "jifenlist WHERE \"操作类型\"='积分过期'")),
        QStringLiteral("%1|%1|%2").arg(kCustomers).arg(-100 * kCustomers));
    // No customer keeps points: with no rows the sum is empty and the count 0.
    QCOMPARE(g_pg->psql(s.database, QStringLiteral("SELECT sum(\"积分数\"), count(*) FROM "
                                                   "kehuxinxilist WHERE \"积分数\" <> 0")),
             QStringLiteral("|0"));
}

// The owner sets levels and 积分有效期 in their window; the main list, its conditions and
// the points ledger then show them.
void TestLevels::windowsShowMembership() {
    TestDataDir data;
    Shop &shop = testShop();
    TestClock clock;
    PromptRecorder prompts;
    // If PK_SHOTS names a directory, screenshots of the three windows are saved there.
    const QString shots = qEnvironmentVariable("PK_SHOTS");
    {
        CLevelsDlg dlg(shop);
        QTableWidget *table = dlg.table();
        // A fresh shop lists only the base level, whose threshold cannot be edited.
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 0)->text(), Levels::baseName());
        // Column 1 is the threshold; the base level always starts from 0.
        QVERIFY(!(table->item(0, 1)->flags() & Qt::ItemIsEditable));
        dlg.findChild<QPushButton *>(QStringLiteral("addLevelButton"))->click();
        QCOMPARE(table->rowCount(), 2);
        // A level without a name is refused, and nothing is saved.
        dlg.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
        // The empty name is refused with exactly one prompt, and the dialog stays open.
        QCOMPARE(prompts.messages(), QStringList{Levels::Msg::emptyName()});
        table->item(1, 0)->setText(QStringLiteral("银卡"));
        table->item(1, 1)->setText(QStringLiteral("500"));
        dlg.monthsBox()->setValue(6);
        if (!shots.isEmpty())
            dlg.grab().save(shots + QStringLiteral("/levels.png"));
        dlg.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
        // The new level and the 6 months are saved when the dialog is accepted.
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    int months = 0;
    // The months set in the dialog are read back from the store.
    QVERIFY(Expiry::readMonths(shop, months).ok());
    QCOMPARE(months, 6);
    const qint32 id = addCustomer(shop, QStringLiteral("赵六"));
    // 600 at rate 1 gives 600 points and reaches 银卡 from 500; with the 50 gift that is 650 points,
    // all given on 2024-01-01.
    QVERIFY(LedgerOps::addConsumeEntry(shop, id, true, 600, 0, {}, 1).ok());
    QVERIFY(LedgerOps::addPointsEntry(shop, id, false, 50, {}).ok());
    // 2024-06-21, ten days before the points lapse on 2024-07-01.
    clock.now = clock.now.addMonths(6).addDays(-10);
    {
        CMainDlg main(shop, testBackup());
        CReportList *list = main.list();
        QCOMPARE(list->GetItemCount(), 1);
        // Column 9 is the level and column 10 the customer's ID.
        QCOMPARE(list->GetItemText(0, 9), QStringLiteral("银卡"));
        QCOMPARE(list->GetItemText(0, 10).toInt(), id);
        auto *condition = main.findChild<QComboBox *>(QStringLiteral("conditionCombo"));
        // The level conditions add two entries to the standard conditions.
        QCOMPARE(condition->count(), CustomerQueries::kConditionCount + 2);
        condition->setCurrentIndex(condition->findText(CustomerQueries::lapsingConditionText()));
        // The lapse is 10 days away, inside the 30 days this condition looks at, so the customer
        // is listed.
        QCOMPARE(list->GetItemCount(), 1);
        if (!shots.isEmpty())
            main.grab().save(shots + QStringLiteral("/main.png"));
        // Not yet within 30 days: nobody.
        clock.now = clock.now.addDays(-60);
        // Called directly, because the combo's index did not change and would not run the query
        // again.
        main.OnSelchangeCondition();
        QCOMPARE(list->GetItemCount(), 0);
        clock.now = clock.now.addDays(60);
    }
    {
        CPointsDlg dlg(shop, id);
        auto *hint = dlg.findChild<QLabel *>(QStringLiteral("lapseHint"));
        QVERIFY(!hint->isHidden());
        // The hint adds up every point lapsing on 2024-07-01: the 600 earned and the 50 given.
        QCOMPARE(hint->text(), QStringLiteral("其中 650 分将于 2024-07-01 到期"));
        if (!shots.isEmpty())
            dlg.grab().save(shots + QStringLiteral("/points.png"));
    }
    // The empty name stays the only prompt shown during the whole test.
    QCOMPARE(prompts.messages(), QStringList{Levels::Msg::emptyName()});
}

int main(int argc, char **argv) {
    // Till mode needs no widgets, so it runs on a QCoreApplication and exits before any test
    // starts.
    if (argc > 1 && qstrcmp(argv[1], "--lapse-till") == 0) {
        QCoreApplication app(argc, argv);
        return runLapseTill(app.arguments());
    }
    // The window tests need a QApplication for their dialogs.
    QApplication app(argc, argv);
    TestLevels t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_levels.moc"
