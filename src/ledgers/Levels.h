#pragma once

#include "store/Shop.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// Membership levels. The first level, "普通会员", starts at a 总消费 of 0 and earns at the
// points rate of the settings; the owner may add levels above it, each from a 总消费 of its
// own and with its own rate. A customer holds the highest level his 总消费 reaches, unless
// the owner fixed his level by hand. A shop with no level of its own has the first level
// only, and everything works as it did before levels existed.
namespace Levels {

constexpr qint32 kBaseId = 0;

inline QString baseName() {
    return QStringLiteral("普通会员");
}

struct Level {
    qint32 id = kBaseId; // 0 for the first level; the key of the others
    QString name;
    qint32 from = 0; // the 总消费 from which a customer holds it
    int rate = 1;    // as Settings::pointsRate()
    bool operator==(const Level &) const = default;
};

// The levels of a shop and the levels fixed by hand, read once for many customers.
struct Book {
    QList<Level> levels;             // by rising 总消费, the first level first
    QHash<qint32, qint32> fixedById; // customer -> level
    bool enabled() const { return levels.size() > 1; }
    // The level a customer with this 总消费 (and maybe a fixed level) holds.
    const Level &held(qint32 customerId, qint32 totalConsume) const;
    const Level *byId(qint32 id) const;
};

// The levels, the first one at baseRate; in the caller's transaction.
QList<Level> load(Db &db, int baseRate);
// The level fixed by hand for a customer, if any.
std::optional<qint32> fixedLevel(Db &db, qint32 customerId);
// The level a customer holds when his 总消费 is totalConsume.
Level heldBy(Db &db, qint32 customerId, qint32 totalConsume, int baseRate);

DbResult readBook(const Shop &shop, int baseRate, Book &out);
// The level a customer holds by his 总消费 alone, and the level fixed for him by hand.
DbResult customerLevel(const Shop &shop, qint32 customerId, int baseRate, Level &byTotal,
                       std::optional<qint32> &fixed);

// Replaces the levels above the first one. Each needs a name of its own (not the first
// level's), a 总消费 above 0 that no other level starts from, and a rate of 0 or more.
// A level keeps its key when its id is given; customers fixed to a level that is gone
// follow their 总消费 again.
DbResult saveLevels(Shop &shop, const QList<Level> &higher);
// Fixes a customer's level by hand (levelId), or lets it follow his 总消费 again (nullopt).
DbResult setFixedLevel(Shop &shop, qint32 customerId, std::optional<qint32> levelId);

// The customers holding a level, as a condition on kehuxinxilist ("WHERE" left out) with
// its bound values.
struct Condition {
    QString sql;
    QVariantList binds;
};
std::optional<Condition> holdersOf(const QList<Level> &levels, const QString &name);

namespace Msg {
inline QString emptyName() {
    return QStringLiteral("会员等级的名称不能为空！");
}
inline QString duplicateName() {
    return QStringLiteral("会员等级的名称不能重复!");
}
inline QString badFrom() {
    return QStringLiteral("会员等级的起点消费须大于0，且各等级不能相同!");
}
inline QString badRate() {
    return QStringLiteral("会员等级的积分率不能是负数!");
}
inline QString levelGone() {
    return QStringLiteral("该会员等级已不存在，请重新选择!");
}
} // namespace Msg

} // namespace Levels
