/*
 * Keeps point lapses booked. Each award forms a lot that lapses a set number of months later,
 * spending takes from the oldest lot first, lapsed points are booked in jifenlist as negative
 * entries of the lapse type, and the next lapse still to come is kept in jifendaoqi.
 * forEachCustomer merges three queries ordered by ID into each customer's events and bookings.
 * compute() works out what should have lapsed by today, planFor() compares that with what is
 * booked, and Writer applies the difference, including the change to the customer's balance in
 * kehuxinxilist. The month count is stored in dianpushezhi and cached in db.facts().
 */
#include "ledgers/Expiry.h"

#include "ledgers/LedgerOps.h"
#include "store/Dialect.h"
#include "store/Records.h"

#include <QSqlRecord>

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>

namespace {

const QString kMonthsKey = QStringLiteral("积分有效期");
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");

QString dateText(const QDate &d) {
    return d.toString(kDateFormat);
}

// An award not yet spent, with the day it lapses.
struct Lot {
    // lapses is the day the lot's points go; left shrinks as spending takes from the lot.
    QDate lapses;
    qint64 left = 0;
};

// A lapse entry as booked.
struct Booked {
    qint32 serial = 0;
    QString date;
    qint32 points = 0; // stored negative
};

// What a customer has booked: his lapses and his next one.
struct State {
    QList<Booked> lapses;
    std::optional<Expiry::Next> next;
};

// The writes that bring one customer's bookings to what the computation says.
struct Plan {
    qint32 customer = 0;
    QList<qint32> deletes;                    // serials
    QList<std::pair<qint32, qint64>> updates; // serial, new points that lapse
    QList<std::pair<QDate, qint64>> inserts;  // day, points that lapse
    qint64 pointsChange = 0;                  // added to 积分数
    bool nextChanged = false;
    std::optional<Expiry::Next> next;
    bool empty() const {
        return deletes.isEmpty() && updates.isEmpty() && inserts.isEmpty() && pointsChange == 0 &&
               !nextChanged;
    }
};

// Saturates to the qint32 range, so a sum beyond 32 bits is written as the limit instead of
// wrapping.
qint32 clamp32(qint64 v) {
    return qint32(std::clamp<qint64>(v, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

Plan planFor(qint32 customer, const QList<Expiry::Event> &events, const State &state, int months,
             const QDate &today) {
    Plan plan;
    plan.customer = customer;
    Expiry::Outcome o;
    // With months 0 the Outcome stays empty, so the plan deletes every booked lapse and gives its
    // points back.
    if (months > 0)
        o = Expiry::compute(events, months, today);
    qint64 before = 0;
    QMap<QDate, Booked> byDay;
    for (const Booked &b : state.lapses) {
        // before sums the booked lapses as positive points, since they are stored negative. A
        // lapse with an unreadable date, or a second one on the same day, is deleted; its points
        // still count in before, so they go back to the balance.
        before -= b.points;
        const QDate d = QDate::fromString(b.date, kDateFormat);
        if (!d.isValid() || byDay.contains(d))
            plan.deletes << b.serial;
        else
            byDay.insert(d, b);
    }
    qint64 after = 0;
    // A computed lapse whose day already has a booked one updates it only when the amounts differ;
    // otherwise the lapse is inserted. Booked days still left in byDay afterwards have no computed
    // lapse and are deleted.
    for (auto it = o.lapses.cbegin(); it != o.lapses.cend(); ++it) {
        after += it.value();
        const auto b = byDay.constFind(it.key());
        if (b == byDay.cend()) {
            plan.inserts.append({it.key(), it.value()});
        } else {
            if (-qint64(b->points) != it.value())
                plan.updates.append({b->serial, it.value()});
            byDay.erase(b);
        }
    }
    for (const Booked &b : byDay)
        plan.deletes << b.serial;
    // The balance moves by what was booked minus what should be. Booked 30 and computed 50 give
    // pointsChange -20, which takes 20 more from 积分数.
    plan.pointsChange = before - after;
    if (o.nextDate)
        plan.next = Expiry::Next{*o.nextDate, clamp32(o.nextPoints)};
    // Two nexts are the same only when both are absent, or when both have the same date and
    // points.
    const bool same = plan.next.has_value() == state.next.has_value() &&
                      (!plan.next || (plan.next->date == state.next->date &&
                                      plan.next->points == state.next->points));
    plan.nextChanged = !same;
    return plan;
}

// Writes plans, each statement prepared once for all of them (a change of the setting may
// write for every customer of the shop).
class Writer {
public:
    // The note written on each inserted lapse carries the month count, for example 有效期12个月.
    Writer(Db &db, int months) : m_db(db), m_note(QStringLiteral("有效期%1个月").arg(months)) {}

    void apply(const Plan &plan) {
        for (qint32 serial : plan.deletes)
            run(m_delete, "DELETE FROM jifenlist WHERE \"序号\"=?", {serial});
        for (const auto &[serial, points] : plan.updates)
            run(m_update, "UPDATE jifenlist SET \"积分数\"=? WHERE \"序号\"=?",
                {-fit(points), serial});
        for (const auto &[day, points] : plan.inserts) {
            const qint32 serial = nextSerial();
            run(m_insert,
                "INSERT INTO jifenlist (\"日期\",\"时间\",\"ID\",\"操作类型\",\"积分数\",\"备注\","
                "\"序号\") VALUES (?,?,?,?,?,?,?)",
                {dateText(day), QStringLiteral("00:00:00"), plan.customer, Expiry::lapseType(),
                 -fit(points), m_note, serial});
        }
        if (plan.pointsChange != 0) {
            // The column's range check refuses a balance beyond 32 bits.
            run(m_points, "UPDATE kehuxinxilist SET \"积分数\"=\"积分数\"+? WHERE \"ID\"=?",
                {plan.pointsChange, plan.customer});
        }
        if (plan.nextChanged) {
            // The next lapse is replaced by a delete and an insert; when none is to come it is
            // only deleted.
            run(m_nextDelete, "DELETE FROM jifendaoqi WHERE \"ID\"=?", {plan.customer});
            if (plan.next)
                run(m_nextInsert,
                    "INSERT INTO jifendaoqi (\"ID\",\"到期日期\",\"到期积分\") VALUES (?,?,?)",
                    {plan.customer, dateText(plan.next->date), plan.next->points});
        }
    }

private:
    // On the file the write transaction has the database to itself: the serials after the
    // first one counted on here save a query each. The server's sequence hands out each.
    qint32 nextSerial() {
        // The count is asked again from nextKey when there is none yet, on the server, or when the
        // next number would pass the 32-bit maximum.
        if (m_lastSerial && m_db.engine() == DataSource::Engine::Sqlite &&
            *m_lastSerial < std::numeric_limits<qint32>::max())
            return ++*m_lastSerial;
        m_lastSerial = m_db.nextKey(QStringLiteral("jifenlist"), QStringLiteral("序号"));
        return *m_lastSerial;
    }
    static qint32 fit(qint64 points) {
        if (points > std::numeric_limits<qint32>::max())
            throw DbRefusal{LedgerOps::Msg::pointsOutOfRange()};
        return qint32(points);
    }
    void run(std::optional<Db::Statement> &statement, const char *sql, const QVariantList &binds) {
        // Each statement is prepared on its first use and reused for the plans that follow.
        if (!statement)
            statement.emplace(m_db.prepare(QString::fromUtf8(sql)));
        statement->exec(binds);
    }

    Db &m_db;
    QString m_note;
    std::optional<qint32> m_lastSerial;
    std::optional<Db::Statement> m_delete, m_update, m_insert, m_points, m_nextDelete, m_nextInsert;
};

// The entries that give or take points: purchases' points and every points entry but the
// lapses. whereId: "" for every customer, or a condition on one.
const char *const kAwardsSql = "SELECT \"ID\",\"日期\",\"时间\",\"序号\",\"所得积分\" FROM "
                               "xiaofeilist WHERE \"所得积分\"<>0%1 ORDER BY \"ID\"";
const char *const kPointsSql = "SELECT \"ID\",\"日期\",\"时间\",\"序号\",\"积分数\",\"操作类型\" "
                               "FROM jifenlist%1 ORDER BY \"ID\"";
const char *const kNextSql =
    "SELECT \"ID\",\"到期日期\",\"到期积分\" FROM jifendaoqi%1 ORDER BY \"ID\"";

// The rows of a query, read as they come on the file; on the server, whose connection
// gives the rows of one query at a time, read whole before the next query starts.
class Rows {
public:
    // On Postgres every row is copied out and the query finished in the constructor; on the file,
    // rows are read as next() is called.
    Rows(Db &db, const QString &sql, const QVariantList &binds)
        : m_query(db.exec(sql, binds)), m_buffered(db.engine() == DataSource::Engine::Postgres) {
        if (!m_buffered)
            return;
        const int columns = m_query.record().count();
        while (m_query.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row << m_query.value(i);
            m_rows << row;
        }
        m_query.finish();
    }
    bool next() {
        if (!m_buffered)
            return m_query.next();
        // m_at starts at -1, so the first next() moves to row 0.
        return ++m_at < m_rows.size();
    }
    QVariant value(int i) const { return m_buffered ? m_rows.at(m_at).at(i) : m_query.value(i); }

private:
    QSqlQuery m_query;
    bool m_buffered;
    QList<QVariantList> m_rows;
    qsizetype m_at = -1;
};

// Reads the three ordered streams and hands over each customer's events and bookings.
template <typename F> void forEachCustomer(Db &db, std::optional<qint32> only, F &&visit) {
    // The awards query already has a WHERE, so its condition for one customer starts with AND
    // while the other two start with WHERE; all three take the same single bind.
    const QString one = QStringLiteral(" AND \"ID\"=?");
    const QString where = QStringLiteral(" WHERE \"ID\"=?");
    QVariantList binds;
    if (only)
        binds << *only;
    Rows awards(db, QString::fromUtf8(kAwardsSql).arg(only ? one : QString()), binds);
    Rows points(db, QString::fromUtf8(kPointsSql).arg(only ? where : QString()), binds);
    Rows next(db, QString::fromUtf8(kNextSql).arg(only ? where : QString()), binds);
    // Each stream starts on its first row. The loop takes the smallest ID among the streams that
    // still have rows, with kEnd standing for a finished stream, and reads all of that ID's rows
    // from all three. A customer with rows in only one stream is still visited, with the other
    // parts empty.
    bool hasA = awards.next(), hasP = points.next(), hasN = next.next();
    constexpr qint64 kEnd = std::numeric_limits<qint64>::max();
    while (hasA || hasP || hasN) {
        const qint64 id = std::min({hasA ? awards.value(0).toLongLong() : kEnd,
                                    hasP ? points.value(0).toLongLong() : kEnd,
                                    hasN ? next.value(0).toLongLong() : kEnd});
        QList<Expiry::Event> events;
        State state;
        while (hasA && awards.value(0).toLongLong() == id) {
            // Awards get rank 0 and other points entries rank 1, so on the same date and time an
            // award sorts first.
            events.append({awards.value(1).toString(), awards.value(2).toString(), 0,
                           awards.value(3).toInt(), awards.value(4).toInt()});
            hasA = awards.next();
        }
        while (hasP && points.value(0).toLongLong() == id) {
            // Entries of the lapse type are bookings to compare, not events, so compute never
            // counts its own earlier results.
            if (points.value(5).toString() == Expiry::lapseType())
                state.lapses.append(
                    {points.value(3).toInt(), points.value(1).toString(), points.value(4).toInt()});
            else
                events.append({points.value(1).toString(), points.value(2).toString(), 1,
                               points.value(3).toInt(), points.value(4).toInt()});
            hasP = points.next();
        }
        while (hasN && next.value(0).toLongLong() == id) {
            // If a customer has more than one jifendaoqi row, the last one read wins.
            state.next = Expiry::Next{QDate::fromString(next.value(1).toString(), kDateFormat),
                                      next.value(2).toInt()};
            hasN = next.next();
        }
        visit(qint32(id), events, state);
    }
}

} // namespace

namespace Expiry {

Outcome compute(QList<Event> events, int months, const QDate &today) {
    if (months <= 0)
        return {};
    // Dates compare as text, which follows the calendar in yyyy-MM-dd form; ties go by time text,
    // then rank, then serial.
    std::sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return std::tie(a.date, a.time, a.rank, a.serial) <
               std::tie(b.date, b.time, b.rank, b.serial);
    });
    Outcome out;
    QMap<QDate, qint64> all; // every lapse, booked or still to come
    std::deque<Lot> lots;    // oldest first; they lapse in the same order
    // debt counts points spent beyond every lot, and later awards pay it before forming a lot. A
    // lot of 100 and a spending of 150 leave debt 50; an award of 80 then pays the 50 and forms a
    // lot of 30.
    qint64 debt = 0;
    // Points lapse at the start of their day: a redemption on that day finds them gone.
    auto lapseUntil = [&](const QDate &day) {
        while (!lots.empty() && lots.front().lapses <= day) {
            all[lots.front().lapses] += lots.front().left;
            lots.pop_front();
        }
    };
    for (const Event &e : events) {
        QDate day = QDate::fromString(e.date, kDateFormat);
        if (!day.isValid())
            day = QDate(9999, 12, 31); // an unreadable date never lapses
        lapseUntil(day);
        if (e.points > 0) {
            qint64 p = e.points;
            const qint64 paid = std::min(debt, p);
            debt -= paid;
            p -= paid;
            if (p > 0) {
                // addMonths is not applied in year 9999, so such a lot keeps that day.
                const QDate lapses = day.year() >= 9999 ? day : day.addMonths(months);
                lots.push_back({lapses, p});
            }
        } else if (e.points < 0) {
            qint64 s = -qint64(e.points);
            // Spending takes from the oldest lot first; whatever no lot covers becomes debt.
            while (s > 0 && !lots.empty()) {
                const qint64 take = std::min(s, lots.front().left);
                lots.front().left -= take;
                s -= take;
                if (lots.front().left == 0)
                    lots.pop_front();
            }
            debt += s;
        }
    }
    // Lots still left at the end go into all, unless they carry year 9999.
    for (const Lot &l : lots)
        if (l.lapses.year() < 9999)
            all[l.lapses] += l.left;
    // Days up to today become lapses to book. The first later day with points becomes the next
    // lapse, and days after it are not kept. With months 12 and today in month 14: an award of 100
    // in month 0 with 30 spent leaves 70 lapsing in month 12, which is booked, and an award in
    // month 6 lapsing in month 18 becomes next.
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (it.value() <= 0)
            continue;
        if (it.key() <= today) {
            out.lapses.insert(it.key(), it.value());
        } else if (!out.nextDate) {
            out.nextDate = it.key();
            out.nextPoints = it.value();
        }
    }
    return out;
}

QString monthsSql() {
    return QStringLiteral("SELECT \"数值\" FROM dianpushezhi WHERE \"名称\"=?");
}

QString monthsKey() {
    return kMonthsKey;
}

int months(Db &db) {
    // The cached count is used when facts holds one; otherwise the stored value is read.
    if (const auto known = db.facts().expiryMonths)
        return *known;
    return db.scalar(monthsSql(), {kMonthsKey}).toInt();
}

DbResult readMonths(const Shop &shop, int &out) {
    int m = 0;
    // out is set only when the read succeeded.
    DbResult r = shop.read([&](Db &db) { m = months(db); });
    if (r.ok())
        out = m;
    return r;
}

DbResult setMonths(Shop &shop, int m, const QDate &today) {
    // 0 means points never lapse; kMaxMonths is the highest count allowed.
    if (m < 0 || m > kMaxMonths)
        return DbResult::refused(
            QStringLiteral("积分有效期须在0到%1个月之间(0为永不过期)!").arg(kMaxMonths));
    return shop.write([&](Db &db) {
        // On a server every till's bookings wait until the new setting is in.
        Dialect::lockForLoad(db);
        // An unchanged count writes nothing.
        if (months(db) == m)
            return;
        db.exec(QStringLiteral("DELETE FROM dianpushezhi WHERE \"名称\"=?"), {kMonthsKey});
        db.exec(QStringLiteral("INSERT INTO dianpushezhi (\"名称\",\"数值\") VALUES (?,?)"),
                {kMonthsKey, m});
        // The cache is set within the same write, and refreshAll receives m directly.
        db.facts().expiryMonths = m;
        refreshAll(db, m, today);
    });
}

void refresh(Db &db, qint32 customerId, const QDate &today) {
    const int m = months(db);
    // With months 0 nothing lapses here; giving back lapses for that case is done in refreshAll.
    if (m == 0)
        return;
    Plan plan;
    bool seen = false;
    forEachCustomer(db, customerId, [&](qint32 id, const QList<Event> &events, const State &state) {
        plan = planFor(id, events, state, m, today);
        seen = true;
    });
    // seen stays false when the customer has no row in any of the three queries, and then nothing
    // is written.
    if (seen && !plan.empty())
        Writer(db, m).apply(plan);
}

void awarded(Db &db, qint32 customerId, qint32 points, const QDate &today) {
    const int m = months(db);
    if (m == 0)
        return;
    QSqlQuery q =
        db.exec(QStringLiteral("SELECT \"到期日期\",\"到期积分\" FROM jifendaoqi WHERE \"ID\"=?"),
                {customerId});
    // A shortcut when there is a next lapse still to come. An award made today lapses today plus m
    // months, so it joins the next lapse only when that falls on the same day; otherwise the next
    // lapse stays as it is. Points of 0 return without writing. Negative points, a next lapse
    // already due, or no next lapse at all fall through to a full refresh.
    if (q.next() && points >= 0) {
        const QDate next = QDate::fromString(q.value(0).toString(), kDateFormat);
        const qint64 nextPoints = q.value(1).toLongLong();
        q.finish();
        if (next.isValid() && next > today) {
            if (points > 0 && next == today.addMonths(m))
                db.exec(QStringLiteral("UPDATE jifendaoqi SET \"到期积分\"=? WHERE \"ID\"=?"),
                        {clamp32(nextPoints + points), customerId});
            return;
        }
    }
    // finish frees the query before refresh runs its own.
    q.finish();
    refresh(db, customerId, today);
}

void refreshAll(Db &db, int m, const QDate &today) {
    if (m == 0) {
        // Points never lapse: every lapse goes back to its customer, in three statements
        // (the lapse type is a constant of the program; written out, it lets the file use
        // the index of lapses).
        db.exec(QStringLiteral(
            "UPDATE kehuxinxilist SET \"积分数\" = \"积分数\" - (SELECT sum(j.\"积分数\") FROM "
            "jifenlist j WHERE j.\"ID\" = kehuxinxilist.\"ID\" AND j.\"操作类型\" = '积分过期') "
            "WHERE \"ID\" IN (SELECT \"ID\" FROM jifenlist WHERE \"操作类型\" = '积分过期')"));
        // Runs after the balance update, which sums the entries this deletes; the other order
        // would give back nothing.
        db.exec(QStringLiteral("DELETE FROM jifenlist WHERE \"操作类型\" = '积分过期'"));
        db.exec(QStringLiteral("DELETE FROM jifendaoqi"));
        return;
    }
    // Every plan is computed before the first write, so nothing is written while the three queries
    // are still being read.
    QList<Plan> plans;
    forEachCustomer(db, std::nullopt,
                    [&](qint32 id, const QList<Event> &events, const State &state) {
                        Plan p = planFor(id, events, state, m, today);
                        if (!p.empty())
                            plans.append(std::move(p));
                    });
    Writer writer(db, m);
    for (const Plan &p : plans)
        writer.apply(p);
}

DbResult bookDue(Shop &shop, const QDate &today, int *customers) {
    const QString due =
        QStringLiteral("SELECT \"ID\" FROM jifendaoqi WHERE \"到期日期\" <= ? ORDER BY \"ID\"");
    bool any = false;
    // A read first checks for any due row, so a day with nothing due opens no write transaction.
    DbResult r = shop.read([&](Db &db) {
        any = db.scalar(QStringLiteral("SELECT 1 FROM jifendaoqi WHERE \"到期日期\" <= ? LIMIT 1"),
                        {dateText(today)})
                  .isValid();
    });
    if (customers)
        *customers = 0;
    if (!r.ok() || !any)
        return r;
    int booked = 0;
    r = shop.write([&](Db &db) {
        booked = 0;
        QList<qint32> ids;
        // The due IDs are read again inside the write, since the earlier read ran in a separate
        // transaction.
        QSqlQuery q = db.exec(due, {dateText(today)});
        while (q.next())
            ids << q.value(0).toInt();
        // In the order of their IDs, as every till takes them: two runs at once wait for
        // each other customer by customer, and the second finds the lapses booked.
        for (qint32 id : ids) {
            db.lockCustomer(id);
            refresh(db, id, today);
            ++booked;
        }
    });
    // booked counts the customers refreshed, whether or not refresh wrote anything, and is passed
    // out only when the write succeeded.
    if (r.ok() && customers)
        *customers = booked;
    return r;
}

DbResult nextLapse(const Shop &shop, qint32 customerId, std::optional<Next> &out) {
    std::optional<Next> next;
    DbResult r = shop.read([&](Db &db) {
        // Reset inside the read, so a customer without a row gives nullopt.
        next.reset();
        QSqlQuery q = db.exec(
            QStringLiteral("SELECT \"到期日期\",\"到期积分\" FROM jifendaoqi WHERE \"ID\"=?"),
            {customerId});
        if (q.next())
            next = Next{QDate::fromString(q.value(0).toString(), kDateFormat), q.value(1).toInt()};
    });
    // out is set only on success.
    if (r.ok())
        out = next;
    return r;
}

QString hint(const Next &next) {
    return QStringLiteral("其中 %1 分将于 %2 到期").arg(next.points).arg(dateText(next.date));
}

QString lapsingWithinSql() {
    return QStringLiteral(
        "\"ID\" IN (SELECT \"ID\" FROM jifendaoqi WHERE \"到期日期\" <= ? AND \"到期积分\" > 0)");
}

QVariantList lapsingWithinBinds(const QDate &today, int days) {
    // A customer counts when the next lapse falls on or before today plus days and has points
    // above 0; the date is bound as text in yyyy-MM-dd form.
    return {dateText(today.addDays(days))};
}

} // namespace Expiry
