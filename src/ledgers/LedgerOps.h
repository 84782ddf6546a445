#pragma once

#include "store/Records.h"
#include "store/Shop.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The two ledgers of a customer: purchases and cash refunds (xiaofeilist), redemptions
// and gifts of points (jifenlist). Each function is one user operation in one
// transaction: the entry, the customer's points and his totals change together or not
// at all.
namespace LedgerOps {

// Today's date "yyyy-mm-dd" and the time "hh:mm:ss", local time. Every new entry of
// both ledgers is stamped with it.
void GetDateTimeStamp(QString &date, QString &time);
// The local time the ledgers go by (entries' stamps, the day up to which points lapse).
QDateTime now();
// Tests set the clock; an empty function gives the real one back.
void setClockForTests(std::function<QDateTime()> clock);

// The sign rule of the amount and points fields: in the negative mode (refund, redeem)
// the text gets exactly one leading minus, otherwise every minus is removed.
QString applySignRule(const QString &text, bool negativeMode);

// The value of a typed amount: a whole number with an optional sign that fits in 32
// bits; nullopt for anything else (a sign alone included).
std::optional<qint32> parseTypedNumber(const QString &text);

struct ConsumeLedger {
    CKehuRecordset customer;          // with the totals as rewritten by the load
    QList<CXiaofeiRecordset> entries; // in the order of their serials
};

struct PointsLedger {
    CKehuRecordset customer;
    QList<CJifenRecordset> entries;
    QList<qint64> balances; // the customer's points after each entry (see runningBalances)
};

// Points a purchase gave, at the moment of its entry.
struct Earning {
    QString date, time;
    qint32 points = 0;
};

// The customer's points after each points entry: the entries and the purchases' points
// added up in the order they were made (each ledger in the order of its serials, the two
// put together by date and time; a purchase of the same second comes first, since points
// can only be redeemed once they are there). After the last entry of both ledgers this is
// the customer's 积分数.
QList<qint64> runningBalances(const QList<CJifenRecordset> &entries,
                              const QList<Earning> &earnings);

// Loads the customer and his consumption entries, and rewrites his 总消费, 总成本 and
// 总盈利 from the sums of those entries (0 when there are none) in the same transaction.
DbResult loadConsumeLedger(Shop &shop, qint32 customerId, ConsumeLedger &out);
// Loads the customer and his points entries with the running balance. Changes nothing.
DbResult loadPointsLedger(const Shop &shop, qint32 customerId, PointsLedger &out);

// Adds a purchase (amount and cost >= 0, points by the rate of the customer's level, the
// first level's rate being pointsRate) or a cash refund (amount
// <= 0, cost 0, no points); other signs are refused; the customer's totals move by the entry, so
// that they stay the sums over his entries (which loadConsumeLedger has made them). pointsRate as
// Settings::pointsRate(). On success *serial holds the new entry's 序号.
DbResult addConsumeEntry(Shop &shop, qint32 customerId, bool purchase, qint32 amount, qint32 cost,
                         const QString &note, int pointsRate, qint32 *serial = nullptr);
// Deletes the consumption entry with this serial: the customer loses exactly the points
// that entry gave, and his totals lose the entry (all three are 0 once no entry is left).
// The entry must belong to customerId. Refused when the customer has fewer points left
// than the entry gave (Msg::deletionLeavesNegative): no balance goes below zero.
DbResult deleteConsumeEntry(Shop &shop, qint32 customerId, qint32 serial);

// Adds a redemption (points <= 0, refused beyond the customer's current points) or a
// gift of points (>= 0); other signs are refused. The customer's points change by the
// stored value.
DbResult addPointsEntry(Shop &shop, qint32 customerId, bool redeem, qint32 points,
                        const QString &note, qint32 *serial = nullptr);
// Deletes the points entry with this serial and subtracts its stored value from the
// customer's points. A gift is not taken back beyond the customer's current points
// (refused as for a consumption entry). A lapse is not deleted by hand: it follows the
// other entries.
//
// With points that lapse, every operation above also books again the customer's lapses
// that its change affects (a redemption first books those due today), in its transaction.
DbResult deletePointsEntry(Shop &shop, qint32 customerId, qint32 serial);

// The messages of refused operations.
namespace Msg {
inline QString notEnoughPoints() {
    return QStringLiteral("该客户的当前积分数不足,无法兑换!");
}
// Deleting an entry would take back `taken` points from a customer who has `current`:
// says how many are missing.
inline QString deletionLeavesNegative(qint64 taken, qint64 current, qint64 missing) {
    return QStringLiteral("删除该条记录要扣回%1积分，该客户当前只有%2积分，还差%3积分，无法删除!")
        .arg(taken)
        .arg(current)
        .arg(missing);
}
inline QString customerGone() {
    return QStringLiteral("该客户已不存在，无法操作!");
}
inline QString lapseNotDeleted() {
    return QStringLiteral("积分过期记录由系统按积分有效期自动记入，不能删除!");
}
inline QString entryGone() {
    return QStringLiteral("该条记录已不存在，可能已被删除!");
}
inline QString pointsOutOfRange() {
    return QStringLiteral("操作后该客户的积分数将超出允许的范围，无法操作!");
}
inline QString totalsOutOfRange() {
    return QStringLiteral("操作后该客户的总消费、总成本或总盈利将超出允许的范围，无法操作!");
}
inline QString amountOutOfRange() {
    return QStringLiteral("消费金额超出允许的范围，请重新输入!");
}
inline QString costOutOfRange() {
    return QStringLiteral("成本超出允许的范围，请重新输入!");
}
inline QString pointsInputOutOfRange() {
    return QStringLiteral("积分数超出允许的范围，请重新输入!");
}
inline QString negativePurchase() {
    return QStringLiteral("消费购买的消费金额不能是负数!");
}
inline QString negativeCost() {
    return QStringLiteral("成本不能是负数!");
}
inline QString positiveRefund() {
    return QStringLiteral("退现返还的金额不能是正数!");
}
inline QString positiveRedemption() {
    return QStringLiteral("积分兑换的积分数不能是正数!");
}
inline QString negativeGift() {
    return QStringLiteral("赠送积分的积分数不能是负数!");
}
} // namespace Msg

} // namespace LedgerOps
