/*
 * Reads and writes a shop's membership levels and the levels fixed by hand, and works out which
 * level a customer holds. load builds the list with the first level in front and the rest by
 * rising 总消费, and Book::held walks it, letting a fixed level win while it still names a listed
 * level. heldBy, readBook and customerLevel wrap these reads for one customer or many. saveLevels
 * and setFixedLevel check their input and then change the tables in a write.
 */
#include "ledgers/Levels.h"

#include <QSet>

#include <algorithm>

namespace Levels {

const Level &Book::held(qint32 customerId, qint32 totalConsume) const {
    // Returned when the book holds no levels; being static, the returned reference stays valid
    // after the call.
    static const Level kNone{kBaseId, baseName(), 0, 1};
    if (levels.isEmpty())
        return kNone;
    const auto fixed = fixedById.constFind(customerId);
    if (fixed != fixedById.cend()) {
        // A fixed id that names no listed level is ignored, and the customer falls back to his
        // 总消费.
        if (const Level *l = byId(*fixed))
            return *l;
    }
    // The highest level reached; a negative 总消费 (after refunds) holds the first.
    const Level *best = &levels.front();
    // Relies on levels rising by from, so the last one reached wins: with froms 0, 500 and 2000, a
    // 总消费 of 800 ends on the 500 level.
    for (const Level &l : levels)
        if (l.from <= totalConsume)
            best = &l;
    return *best;
}

const Level *Book::byId(qint32 id) const {
    for (const Level &l : levels)
        if (l.id == id)
            return &l;
    return nullptr;
}

QList<Level> load(Db &db, int baseRate) {
    // The first level is never stored: it is built here with id 0, from 0 and the caller's rate,
    // and stays in front because saved levels start above 0.
    QList<Level> out{Level{kBaseId, baseName(), 0, baseRate}};
    // Known from the customer's locked read: a shop without levels of its own.
    if (db.facts().extraLevels == 0)
        return out;
    // Sorted by 起点消费 so that held can take the last level reached; 编号 only breaks ties.
    QSqlQuery q = db.exec(QStringLiteral("SELECT \"编号\",\"名称\",\"起点消费\",\"积分率\" FROM "
                                         "huiyuandengji ORDER BY \"起点消费\", \"编号\""));
    while (q.next())
        out.append(Level{q.value(0).toInt(), q.value(1).toString(), q.value(2).toInt(),
                         q.value(3).toInt()});
    return out;
}

std::optional<qint32> fixedLevel(Db &db, qint32 customerId) {
    const QVariant v =
        db.scalar(QStringLiteral("SELECT \"编号\" FROM kehudengji WHERE \"ID\"=?"), {customerId});
    if (!v.isValid())
        return std::nullopt;
    return v.toInt();
}

Level heldBy(Db &db, qint32 customerId, qint32 totalConsume, int baseRate) {
    Book book;
    book.levels = load(db, baseRate);
    // With the first level alone there is nothing to choose, so the fixed table is not read.
    if (!book.enabled())
        return book.levels.front();
    if (const auto fixed = fixedLevel(db, customerId))
        book.fixedById.insert(customerId, *fixed);
    return book.held(customerId, totalConsume);
}

DbResult readBook(const Shop &shop, int baseRate, Book &out) {
    Book book;
    DbResult r = shop.read([&](Db &db) {
        // Starts empty each time the callback runs, so no rows from an earlier run remain.
        book = Book{};
        book.levels = load(db, baseRate);
        QSqlQuery q = db.exec(QStringLiteral("SELECT \"ID\",\"编号\" FROM kehudengji"));
        while (q.next())
            book.fixedById.insert(q.value(0).toInt(), q.value(1).toInt());
    });
    // out is replaced only on success; on failure the caller's book is left as it was.
    if (r.ok())
        out = std::move(book);
    return r;
}

DbResult customerLevel(const Shop &shop, qint32 customerId, int baseRate, Level &byTotal,
                       std::optional<qint32> &fixed) {
    Level level;
    std::optional<qint32> hand;
    DbResult r = shop.read([&](Db &db) {
        Book book;
        book.levels = load(db, baseRate);
        const qint32 total =
            db.scalar(QStringLiteral("SELECT \"总消费\" FROM kehuxinxilist WHERE \"ID\"=?"),
                      {customerId})
                .toInt();
        // This book has no fixed levels, so this is the level by 总消费 alone; the fixed one is
        // returned separately.
        level = book.held(customerId, total);
        hand = fixedLevel(db, customerId);
    });
    if (r.ok()) {
        byTotal = level;
        fixed = hand;
    }
    return r;
}

DbResult saveLevels(Shop &shop, const QList<Level> &higher) {
    // Seeded with the first level's name so no higher level can take it; names are compared after
    // trimming.
    QSet<QString> names{baseName()};
    QSet<qint32> froms;
    for (const Level &l : higher) {
        const QString name = l.name.trimmed();
        if (name.isEmpty())
            return DbResult::refused(Msg::emptyName());
        if (names.contains(name))
            return DbResult::refused(Msg::duplicateName());
        names.insert(name);
        // For example, froms 500 and 500 are refused here, as is a from of 0, which belongs to the
        // first level.
        if (l.from <= 0 || froms.contains(l.from))
            return DbResult::refused(Msg::badFrom());
        froms.insert(l.from);
        if (l.rate < 0)
            return DbResult::refused(Msg::badRate());
    }
    return shop.write([&](Db &db) {
        db.facts().extraLevels.reset();
        QSet<qint32> kept;
        for (const Level &l : higher)
            if (l.id != kBaseId)
                kept.insert(l.id);
        // Levels that are gone take their fixed customers with them.
        QList<qint32> gone;
        QSqlQuery q = db.exec(QStringLiteral("SELECT \"编号\" FROM huiyuandengji"));
        while (q.next())
            if (!kept.contains(q.value(0).toInt()))
                gone << q.value(0).toInt();
        // Each gone level's fixed customers are deleted before the level itself, so they follow
        // their 总消费 again.
        for (qint32 id : gone) {
            db.exec(QStringLiteral("DELETE FROM kehudengji WHERE \"编号\"=?"), {id});
            db.exec(QStringLiteral("DELETE FROM huiyuandengji WHERE \"编号\"=?"), {id});
        }
        // Read after the deletions; with no row left, max is NULL, toInt gives 0, and the first
        // new level gets 1.
        qint32 next = db.scalar(QStringLiteral("SELECT max(\"编号\") FROM huiyuandengji")).toInt();
        for (const Level &l : higher) {
            const QString name = l.name.trimmed();
            // An update touching exactly one row keeps that level's key; otherwise the level is
            // inserted under the next key.
            if (l.id != kBaseId &&
                db.exec(QStringLiteral("UPDATE huiyuandengji SET \"名称\"=?, \"起点消费\"=?, "
                                       "\"积分率\"=? WHERE \"编号\"=?"),
                        {name, l.from, l.rate, l.id})
                        .numRowsAffected() == 1)
                continue;
            // A level new to the list (or one another till has just removed).
            db.exec(QStringLiteral("INSERT INTO huiyuandengji (\"编号\",\"名称\",\"起点消费\","
                                   "\"积分率\") VALUES (?,?,?,?)"),
                    {++next, name, l.from, l.rate});
        }
    });
}

DbResult setFixedLevel(Shop &shop, qint32 customerId, std::optional<qint32> levelId) {
    return shop.write([&](Db &db) {
        db.lockCustomer(customerId);
        if (!db.scalar(QStringLiteral("SELECT 1 FROM kehuxinxilist WHERE \"ID\"=?"), {customerId})
                 .isValid())
            throw DbRefusal{QStringLiteral("该客户已不存在，无法操作!")};
        // The first level has no row in huiyuandengji, so id 0 passes without a lookup.
        if (levelId && *levelId != kBaseId &&
            !db.scalar(QStringLiteral("SELECT 1 FROM huiyuandengji WHERE \"编号\"=?"), {*levelId})
                 .isValid())
            throw DbRefusal{Msg::levelGone()};
        const auto now = fixedLevel(db, customerId);
        if (now == levelId)
            return;
        // The old row is removed before any new one goes in, so a customer has at most one row;
        // nullopt leaves none.
        db.exec(QStringLiteral("DELETE FROM kehudengji WHERE \"ID\"=?"), {customerId});
        if (levelId)
            db.exec(QStringLiteral("INSERT INTO kehudengji (\"ID\",\"编号\") VALUES (?,?)"),
                    {customerId, *levelId});
    });
}

std::optional<Condition> holdersOf(const QList<Level> &levels, const QString &name) {
    // Only an exact name after trimming matches; with duplicate names the first in the list wins.
    const QString wanted = name.trimmed();
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const Level &l = levels.at(i);
        if (l.name != wanted)
            continue;
        // Fixed by hand to this level, or not fixed (to a level that exists) and in its
        // range of 总消费 (the first level takes everything below the second).
        Condition c;
        // A fixed row naming a removed level counts as no fixed level, so that customer is judged
        // by 总消费.
        c.sql =
            QStringLiteral("(\"ID\" IN (SELECT \"ID\" FROM kehudengji WHERE \"编号\"=?) OR "
                           "(\"ID\" NOT IN (SELECT k.\"ID\" FROM kehudengji k WHERE k.\"编号\"=0 "
                           "OR k.\"编号\" IN (SELECT \"编号\" FROM huiyuandengji))");
        c.binds << l.id;
        // Binds follow the placeholders' order. With froms 0, 500 and 2000, the 500 level adds >=
        // 500 and < 2000; the first level has no lower bound, so negative totals fall there, and
        // the last level has no upper bound.
        if (i > 0) {
            c.sql += QStringLiteral(" AND \"总消费\" >= ?");
            c.binds << l.from;
        }
        if (i + 1 < levels.size()) {
            c.sql += QStringLiteral(" AND \"总消费\" < ?");
            c.binds << levels.at(i + 1).from;
        }
        c.sql += QStringLiteral("))");
        return c;
    }
    return std::nullopt;
}

} // namespace Levels
