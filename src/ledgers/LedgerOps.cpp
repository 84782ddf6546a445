#include "ledgers/LedgerOps.h"

#include "ledgers/Expiry.h"
#include "ledgers/Levels.h"
#include "store/AuditLog.h"
#include "store/Settings.h"

#include <QDateTime>
#include <QSqlRecord>

#include <limits>
#include <optional>
#include <utility>

namespace {

std::function<QDateTime()> &testClock() {
    static std::function<QDateTime()> c;
    return c;
}

QDate today() {
    return LedgerOps::now().date();
}

bool fits32(qint64 v) {
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}

// The customer's row, if he is still there. With lock, the same read brings the shop's
// facts a booking needs (Db::facts), so that the levels and the lapses cost no round trip
// of their own while the shop does not use them.
std::optional<CKehuRecordset> findCustomer(Db &db, qint32 customerId, bool lock) {
    QString sql = QStringLiteral("SELECT ") + CKehuRecordset::columns();
    QVariantList binds;
    if (lock) {
        sql += QStringLiteral(", (SELECT count(*) FROM huiyuandengji), (") + Expiry::monthsSql() +
               u')';
        binds << Expiry::monthsKey();
    }
    binds << customerId;
    QSqlQuery q = db.exec(sql + QStringLiteral(" FROM kehuxinxilist WHERE \"ID\"=?") +
                              (lock ? db.forUpdate() : QString()),
                          binds);
    if (!q.next())
        return std::nullopt;
    if (lock) {
        const int facts = q.record().count() - 2;
        db.facts().extraLevels = q.value(facts).toLongLong();
        db.facts().expiryMonths = q.value(facts + 1).toInt();
    }
    return CKehuRecordset::fromQuery(q);
}

// The customer's row, or a refusal when he has gone. With lock, the row is taken for
// the transaction in the same read (Db::lockCustomer), so that no other till changes his
// figures before this transaction ends.
CKehuRecordset customerRow(Db &db, qint32 customerId, bool lock = false) {
    auto c = findCustomer(db, customerId, lock);
    if (!c)
        throw DbRefusal{LedgerOps::Msg::customerGone()};
    return *c;
}

struct Sums {
    qint64 amount = 0;
    qint64 cost = 0;
};

// Writes the three totals that follow from the sums; refuses when one of them does not
// fit the 32-bit columns.
// The operation's log row, if any, goes with the same statement (Db::execWith).
void writeTotals(Db &db, qint32 customerId, const Sums &s, std::optional<qint32> points = {},
                 const std::optional<Db::Rider> &log = {}) {
    const auto run = [&](const QString &sql, const QVariantList &binds) {
        if (log)
            db.execWith(*log, sql, binds);
        else
            db.exec(sql, binds);
    };
    const qint64 profit = s.amount - s.cost;
    if (!fits32(s.amount) || !fits32(s.cost) || !fits32(profit))
        throw DbRefusal{LedgerOps::Msg::totalsOutOfRange()};
    if (points) {
        run(QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=?, \"总消费\"=?, \"总成本\"=?, "
                           "\"总盈利\"=? WHERE \"ID\"=?"),
            {*points, qint32(s.amount), qint32(s.cost), qint32(profit), customerId});
    } else {
        run(QStringLiteral("UPDATE kehuxinxilist SET \"总消费\"=?, \"总成本\"=?, \"总盈利\"=? "
                           "WHERE \"ID\"=?"),
            {qint32(s.amount), qint32(s.cost), qint32(profit), customerId});
    }
}

// A null text would be stored as NULL; the text columns hold '' for "nothing".
QString text(const QString &s) {
    return s.isNull() ? QStringLiteral("") : s;
}

// An entry as the log shows it.
QString describe(const CXiaofeiRecordset &e) {
    return QStringLiteral("%1 %2 %3: 消费金额=%4; 成本=%5; 所得积分=%6; 备注=%7; 序号=%8; 记账=%9")
        .arg(e.m_strDate, e.m_strTime, e.m_strType)
        .arg(e.m_nAmount)
        .arg(e.m_nCost)
        .arg(e.m_nPointsGiven)
        .arg(e.m_strNote)
        .arg(e.m_nSerial)
        .arg(e.m_strOperator);
}

QString describe(const CJifenRecordset &e) {
    return QStringLiteral("%1 %2 %3: 积分数=%4; 备注=%5; 序号=%6; 记账=%7")
        .arg(e.m_strDate, e.m_strTime, e.m_strType)
        .arg(e.m_nPoints)
        .arg(e.m_strNote)
        .arg(e.m_nSerial)
        .arg(e.m_strOperator);
}

qint32 newPoints(qint32 current, qint64 change) {
    auto v = Store::checkedAdd(current, change);
    if (!v)
        throw DbRefusal{LedgerOps::Msg::pointsOutOfRange()};
    return *v;
}

// After a deletion that gave (change < 0: takes back) or took points, and the lapses it
// affects: taking back more than the customer has left is refused, so his balance never
// goes below zero. Where points lapse, the balance that counts is the one after the lapses
// are worked out again (points that had lapsed anyway are not missing). A deletion that
// gives points back is always allowed, even to a balance that was negative before (data
// from older versions).
void settleDeletion(Db &db, qint32 customerId, qint32 before, qint64 change, qint32 after) {
    Expiry::refresh(db, customerId, today());
    if (change >= 0 || after >= 0)
        return;
    qint64 balance = after;
    if (Expiry::months(db) > 0)
        balance = db.scalar(QStringLiteral("SELECT \"积分数\" FROM kehuxinxilist WHERE \"ID\"=?"),
                            {customerId})
                      .toLongLong();
    if (balance < 0 && balance < before)
        throw DbRefusal{LedgerOps::Msg::deletionLeavesNegative(-change, before, -balance)};
}

} // namespace

namespace LedgerOps {

QDateTime now() {
    return testClock() ? testClock()() : QDateTime::currentDateTime();
}

void setClockForTests(std::function<QDateTime()> c) {
    testClock() = std::move(c);
}

void GetDateTimeStamp(QString &date, QString &time) {
    const QDateTime stamp = now();
    const QDate d = stamp.date();
    const QTime t = stamp.time();
    date = QString::asprintf("%04d-%02d-%02d", d.year(), d.month(), d.day());
    time = QString::asprintf("%02d:%02d:%02d", t.hour(), t.minute(), t.second());
}

QString applySignRule(const QString &text, bool negativeMode) {
    QString t = text;
    if (negativeMode) {
        if (!t.startsWith(u'-'))
            t.prepend(u'-');
        if (t.indexOf(u'-', 1) >= 0) {
            t.remove(0, 1);
            t.remove(u'-');
            t.prepend(u'-');
        }
    } else {
        t.remove(u'-');
    }
    return t;
}

std::optional<qint32> parseTypedNumber(const QString &text) {
    return Store::parseInt32(text);
}

DbResult loadConsumeLedger(Shop &shop, qint32 customerId, ConsumeLedger &out) {
    ConsumeLedger ledger;
    // A load that finds the totals right changes nothing and starts no copy.
    DbResult r = shop.write([&](Db &db) {
        ledger = ConsumeLedger{}; // a conflict runs the body again
        ledger.customer = customerRow(db, customerId, true);
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + CXiaofeiRecordset::columns() +
                        QStringLiteral(" FROM xiaofeilist WHERE \"ID\"=? ORDER BY \"序号\""),
                    {customerId});
        Sums s;
        while (q.next()) {
            CXiaofeiRecordset e = CXiaofeiRecordset::fromQuery(q);
            s.amount += e.m_nAmount;
            s.cost += e.m_nCost;
            ledger.entries.append(std::move(e));
        }
        const qint64 profit = s.amount - s.cost;
        // Figures that cannot be held in the 32-bit columns are left as they are; the
        // operations themselves refuse to get there.
        if (!fits32(s.amount) || !fits32(s.cost) || !fits32(profit))
            return;
        CKehuRecordset &c = ledger.customer;
        if (c.m_nTotalConsume == s.amount && c.m_nTotalCost == s.cost && c.m_nTotalProfit == profit)
            return;
        writeTotals(db, customerId, s);
        c.m_nTotalConsume = qint32(s.amount);
        c.m_nTotalCost = qint32(s.cost);
        c.m_nTotalProfit = qint32(profit);
    });
    if (r.ok())
        out = std::move(ledger);
    return r;
}

QList<qint64> runningBalances(const QList<CJifenRecordset> &entries,
                              const QList<Earning> &earnings) {
    QList<qint64> balances;
    balances.reserve(entries.size());
    qint64 balance = 0;
    qsizetype next = 0;
    for (const CJifenRecordset &e : entries) {
        while (next < earnings.size() &&
               std::pair(earnings.at(next).date, earnings.at(next).time) <=
                   std::pair(e.m_strDate, e.m_strTime))
            balance += earnings.at(next++).points;
        balance += e.m_nPoints;
        balances.append(balance);
    }
    return balances;
}

DbResult loadPointsLedger(const Shop &shop, qint32 customerId, PointsLedger &out) {
    PointsLedger ledger;
    DbResult r = shop.read([&](Db &db) {
        ledger = PointsLedger{};
        ledger.customer = customerRow(db, customerId);
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + CJifenRecordset::columns() +
                        QStringLiteral(" FROM jifenlist WHERE \"ID\"=? ORDER BY \"日期\", "
                                       "\"时间\", \"序号\""),
                    {customerId});
        // By their day: a lapse is booked after the day it is dated.
        while (q.next())
            ledger.entries.append(CJifenRecordset::fromQuery(q));
        QList<Earning> earnings;
        QSqlQuery e =
            db.exec(QStringLiteral("SELECT \"日期\",\"时间\",\"所得积分\" FROM xiaofeilist "
                                   "WHERE \"ID\"=? AND \"所得积分\"<>0 ORDER BY \"序号\""),
                    {customerId});
        while (e.next())
            earnings.append({e.value(0).toString(), e.value(1).toString(), e.value(2).toInt()});
        ledger.balances = runningBalances(ledger.entries, earnings);
    });
    if (r.ok())
        out = std::move(ledger);
    return r;
}

DbResult addConsumeEntry(Shop &shop, qint32 customerId, bool purchase, qint32 amount, qint32 cost,
                         const QString &note, int pointsRate, qint32 *serial) {
    // The signs the dialogs give: a purchase and its cost are not negative, a refund is
    // not positive. Every caller is held to them, not only the dialogs.
    if (purchase && amount < 0)
        return DbResult::refused(Msg::negativePurchase());
    if (purchase && cost < 0)
        return DbResult::refused(Msg::negativeCost());
    if (!purchase && amount > 0)
        return DbResult::refused(Msg::positiveRefund());
    if (DbResult r = shop.check(Rights::Right::Book); !r.ok())
        return r;
    qint32 newSerial = 0;
    DbResult r = shop.write([&](Db &db) {
        const CKehuRecordset c = customerRow(db, customerId, true);
        const qint32 storedCost = purchase ? cost : 0;
        // At the rate of the level the customer holds when the purchase is booked.
        const qint32 given =
            purchase
                ? Settings::pointsFor(
                      amount, Levels::heldBy(db, customerId, c.m_nTotalConsume, pointsRate).rate)
                : 0;
        const qint32 points = newPoints(c.m_nPoints, given);
        // The totals are the sums over the customer's entries; opening the ledger has
        // just made them so, and each operation moves them by its own entry, in the
        // same transaction (summing thousands of entries again would cost more than
        // the whole rest of the operation).
        Sums s{qint64(c.m_nTotalConsume) + amount, qint64(c.m_nTotalCost) + storedCost};
        QString date, time;
        GetDateTimeStamp(date, time);
        CXiaofeiRecordset e;
        e.m_strDate = date;
        e.m_strTime = time;
        e.m_ID = customerId;
        e.m_strType = purchase ? OpType::purchase() : OpType::refund();
        e.m_nAmount = amount;
        e.m_nCost = storedCost;
        e.m_strNote = text(note);
        e.m_nPointsGiven = given;
        e.m_strOperator = shop.currentOperator().name;
        newSerial = db.insertNew(
            QStringLiteral("xiaofeilist"), QStringLiteral("序号"),
            {QStringLiteral("日期"), QStringLiteral("时间"), QStringLiteral("ID"),
             QStringLiteral("操作类型"), QStringLiteral("消费金额"), QStringLiteral("成本"),
             QStringLiteral("备注"), QStringLiteral("所得积分"), QStringLiteral("操作员")},
            {date, time, customerId, e.m_strType, amount, storedCost, e.m_strNote, given,
             e.m_strOperator});
        e.m_nSerial = newSerial;
        writeTotals(db, customerId, s, points,
                    AuditLog::rider(db, shop, e.m_strType, customerId, c.m_strName, describe(e)));
        Expiry::awarded(db, customerId, given, today());
    });
    if (r.ok() && serial)
        *serial = newSerial;
    return r;
}

// Deletes one entry of a customer's ledger by its serial and gives it as it was
// stored; refused when it has gone. *othersLeft: whether the customer has other entries
// in that ledger. One round trip.
template <typename Record>
Record takeEntry(Db &db, qint32 customerId, qint32 serial, bool *othersLeft) {
    const QString table = QLatin1String(Record::kTable);
    QSqlQuery q = db.exec(QStringLiteral("DELETE FROM ") + table +
                              QStringLiteral(" WHERE \"序号\"=? AND \"ID\"=? RETURNING ") +
                              Record::columns() + QStringLiteral(", EXISTS (SELECT 1 FROM ") +
                              table + QStringLiteral(" WHERE \"ID\"=? AND \"序号\"<>?)"),
                          {serial, customerId, customerId, serial});
    if (!q.next())
        throw DbRefusal{Msg::entryGone()};
    db.noteChanges(1);
    Record r = Record::fromQuery(q);
    *othersLeft = q.value(q.record().count() - 1).toBool();
    return r;
}

DbResult deleteConsumeEntry(Shop &shop, qint32 customerId, qint32 serial) {
    if (DbResult r = shop.check(Rights::Right::DeleteEntry); !r.ok())
        return r;
    DbResult r = shop.write([&](Db &db) {
        const auto customer = findCustomer(db, customerId, true);
        // The entry as stored decides what is taken back, not what the dialog shows.
        bool othersLeft = false;
        const auto e = takeEntry<CXiaofeiRecordset>(db, customerId, serial, &othersLeft);
        if (!customer)
            throw DbRefusal{LedgerOps::Msg::customerGone()};
        const CKehuRecordset &c = *customer;
        const qint64 change = -qint64(e.m_nPointsGiven);
        const qint32 points = newPoints(c.m_nPoints, change);
        Sums s{qint64(c.m_nTotalConsume) - e.m_nAmount, qint64(c.m_nTotalCost) - e.m_nCost};
        // Without entries the sums are 0, whatever the figures said before.
        if (!othersLeft)
            s = Sums{};
        writeTotals(db, customerId, s, points,
                    AuditLog::rider(db, shop, AuditLog::Action::deleteConsume(), customerId,
                                    c.m_strName, QStringLiteral("序号=%1").arg(serial),
                                    describe(e)));
        settleDeletion(db, customerId, c.m_nPoints, change, points);
    });
    return r;
}

DbResult addPointsEntry(Shop &shop, qint32 customerId, bool redeem, qint32 points,
                        const QString &note, qint32 *serial) {
    // A redemption takes points (stored negative), a gift gives them.
    if (redeem && points > 0)
        return DbResult::refused(Msg::positiveRedemption());
    if (!redeem && points < 0)
        return DbResult::refused(Msg::negativeGift());
    if (DbResult r = shop.check(Rights::Right::Book); !r.ok())
        return r;
    qint32 newSerial = 0;
    DbResult r = shop.write([&](Db &db) {
        CKehuRecordset c = customerRow(db, customerId, true);
        if (redeem && Expiry::months(db) > 0) {
            // Points that lapsed by today are not there to be redeemed.
            Expiry::refresh(db, customerId, today());
            c = customerRow(db, customerId);
        }
        // Redeeming exactly the current points is allowed.
        if (redeem && -qint64(points) > c.m_nPoints)
            throw DbRefusal{Msg::notEnoughPoints()};
        const qint32 after = newPoints(c.m_nPoints, points);
        QString date, time;
        GetDateTimeStamp(date, time);
        CJifenRecordset e;
        e.m_strDate = date;
        e.m_strTime = time;
        e.m_ID = customerId;
        e.m_strType = redeem ? OpType::redeem() : OpType::gift();
        e.m_nPoints = points;
        e.m_strNote = text(note);
        e.m_strOperator = shop.currentOperator().name;
        newSerial = db.insertNew(
            QStringLiteral("jifenlist"), QStringLiteral("序号"),
            {QStringLiteral("日期"), QStringLiteral("时间"), QStringLiteral("ID"),
             QStringLiteral("操作类型"), QStringLiteral("积分数"), QStringLiteral("备注"),
             QStringLiteral("操作员")},
            {date, time, customerId, e.m_strType, points, e.m_strNote, e.m_strOperator});
        e.m_nSerial = newSerial;
        db.execWith(AuditLog::rider(db, shop, e.m_strType, customerId, c.m_strName, describe(e)),
                    QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=? WHERE \"ID\"=?"),
                    {after, customerId});
        if (redeem)
            Expiry::refresh(db, customerId, today());
        else
            Expiry::awarded(db, customerId, points, today());
    });
    if (r.ok() && serial)
        *serial = newSerial;
    return r;
}

DbResult deletePointsEntry(Shop &shop, qint32 customerId, qint32 serial) {
    if (DbResult r = shop.check(Rights::Right::DeleteEntry); !r.ok())
        return r;
    DbResult r = shop.write([&](Db &db) {
        const auto customer = findCustomer(db, customerId, true);
        bool othersLeft = false;
        const auto e = takeEntry<CJifenRecordset>(db, customerId, serial, &othersLeft);
        if (!customer)
            throw DbRefusal{LedgerOps::Msg::customerGone()};
        if (e.m_strType == Expiry::lapseType())
            throw DbRefusal{Msg::lapseNotDeleted()};
        // A deleted redemption gives its points back; a deleted gift takes them away.
        const qint64 change = -qint64(e.m_nPoints);
        const qint32 after = newPoints(customer->m_nPoints, change);
        db.execWith(AuditLog::rider(db, shop, AuditLog::Action::deletePoints(), customerId,
                                    customer->m_strName, QStringLiteral("序号=%1").arg(serial),
                                    describe(e)),
                    QStringLiteral("UPDATE kehuxinxilist SET \"积分数\"=? WHERE \"ID\"=?"),
                    {after, customerId});
        settleDeletion(db, customerId, customer->m_nPoints, change, after);
    });
    return r;
}

} // namespace LedgerOps
