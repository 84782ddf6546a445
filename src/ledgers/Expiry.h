#pragma once

#include "store/Shop.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// Points that lapse. With 积分有效期 set to N months, the points a purchase or a gift
// (opening balances included) gives lapse N months after the day of their entry.
// Redemptions draw from the oldest points still valid; what is left of an award on its
// lapse day is booked as one entry "积分过期" per customer and day in the points ledger,
// dated that day, so that the ledgers still sum to 积分数. A redemption that finds too
// little (an award deleted after it) leaves a debt that the next award pays first.
//
// The lapses are a function of the entries: every change of them, and every change of the
// setting, computes the lapses of the customers it touches again and books the difference
// in the same transaction. Lapses are booked up to today; the next one is kept per customer
// (jifendaoqi), so that the daily run finds the customers it has to book for at once.
namespace Expiry {

inline QString lapseType() {
    return QStringLiteral("积分过期");
}
// The longest 积分有效期 the settings take, in months.
constexpr int kMaxMonths = 1200;

// One entry that gives or takes points, as the computation sees it.
struct Event {
    QString date, time;
    int rank = 0; // within one second: purchases (0) before points entries (1)
    qint32 serial = 0;
    qint32 points = 0;
};

struct Outcome {
    QMap<QDate, qint64> lapses;    // booked by today: day -> points that lapse (> 0)
    std::optional<QDate> nextDate; // the first lapse after today
    qint64 nextPoints = 0;         // the points that lapse then, unless redeemed first
};

// The lapses of one customer's entries (in any order) up to today.
Outcome compute(QList<Event> events, int months, const QDate &today);

// The setting, in the caller's transaction; 0 means points never lapse. Known from
// Db::facts when the transaction has read them.
int months(Db &db);
// The query of the setting, its key bound as monthsKey() (for reading it within another).
QString monthsSql();
QString monthsKey();
DbResult readMonths(const Shop &shop, int &months);
// Sets 积分有效期 and computes every customer's lapses again, in one transaction.
DbResult setMonths(Shop &shop, int months, const QDate &today);

// Computes one customer's lapses again and books the difference (with his 积分数); in the
// caller's transaction, after Db::lockCustomer. Nothing to do while points never lapse.
void refresh(Db &db, qint32 customerId, const QDate &today);
// After an entry of today that gives points (0 for one that gives none): the same as
// refresh, but without reading the customer's entries when nothing is due (his next lapse
// lies after today). Unspent points mean there is no debt, and the new points lapse after
// all of them: only the next lapse's points can grow.
void awarded(Db &db, qint32 customerId, qint32 points, const QDate &today);
// The same for every customer; with months 0 it takes every lapse back.
void refreshAll(Db &db, int months, const QDate &today);

// Books every lapse due by today. Reads only, unless a lapse is due; on a server two tills
// at once book each lapse once. *customers: how many customers had one.
DbResult bookDue(Shop &shop, const QDate &today, int *customers = nullptr);

// The customer's next lapse not yet booked (date, points), for the redemption's hint.
struct Next {
    QDate date;
    qint32 points = 0;
};
DbResult nextLapse(const Shop &shop, qint32 customerId, std::optional<Next> &out);
// "其中 120 分将于 2027-03-31 到期"
QString hint(const Next &next);

// The customers whose next lapse comes within days of today, as a condition on
// kehuxinxilist ("WHERE" left out) with its bound values.
QString lapsingWithinSql();
QVariantList lapsingWithinBinds(const QDate &today, int days);

} // namespace Expiry
