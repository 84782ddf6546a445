/*
 * Turns the positions of the condition box into SQL queries over the customer table and runs them.
 * Conditions 0–3 list the newest customers by ID, 4–7 the highest total consumption, and 8–11 the
 * highest total profit. Conditions 12–14 search a text column, 15–18 compare points or consumption
 * with a number, and 19 lists all. queryFor builds a Query value. run adds the engine's case-blind
 * LIKE and the LIMIT. fetch reads the rows into records inside a shop read.
 */
#include "customers/CustomerQueries.h"

#include "ledgers/Expiry.h"
#include "store/Dialect.h"

namespace CustomerQueries {

// Built once; its order is the numbering that queryFor and isSearchCondition rely on.
const QStringList &conditionTexts() {
    static const QStringList texts = {
        QStringLiteral("最近的10个客户"),       QStringLiteral("最近的20个客户"),
        QStringLiteral("最近的50个客户"),       QStringLiteral("最近的100个客户"),
        QStringLiteral("总消费前10名的客户"),   QStringLiteral("总消费前20名的客户"),
        QStringLiteral("总消费前50名的客户"),   QStringLiteral("总消费前100名的客户"),
        QStringLiteral("总盈利前10名的客户"),   QStringLiteral("总盈利前20名的客户"),
        QStringLiteral("总盈利前50名的客户"),   QStringLiteral("总盈利前100名的客户"),
        QStringLiteral("特定名字的客户"),       QStringLiteral("特定电话的客户"),
        QStringLiteral("特定地址的客户"),       QStringLiteral("大于特定积分数的客户"),
        QStringLiteral("大于特定总消费的客户"), QStringLiteral("小于特定积分数的客户"),
        QStringLiteral("小于特定总消费的客户"), QStringLiteral("所有客户"),
    };
    return texts;
}

bool isSearchCondition(int condition) {
    return condition >= 12 && condition <= 18;
}

// Makes a typed text match itself only: %, _ and the escape character lose their
// pattern meaning.
static QString likePattern(const QString &typed) {
    // Each %, _ or backslash gets a backslash in front, and the result is wrapped in % signs:
    // "5%_a" becomes "%5\%\_a%".
    QString escaped;
    escaped.reserve(typed.size() + 2);
    for (QChar c : typed) {
        if (c == u'%' || c == u'_' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    return u'%' + escaped + u'%';
}

std::optional<Query> queryFor(int condition, const QString &typed) {
    const QString select = QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                           QStringLiteral(" FROM kehuxinxilist");
    // Each group of four uses the same limits; for example, condition 6 maps to limits[2] = 50,
    // the top 50 by total consumption.
    static const int limits[4] = {10, 20, 50, 100};
    if (condition >= 0 && condition <= 3)
        return Query{select + QStringLiteral(" ORDER BY \"ID\" DESC"), {}, limits[condition], {}};
    if (condition >= 4 && condition <= 7)
        return Query{
            select + QStringLiteral(" ORDER BY \"总消费\" DESC"), {}, limits[condition - 4], {}};
    if (condition >= 8 && condition <= 11)
        return Query{
            select + QStringLiteral(" ORDER BY \"总盈利\" DESC"), {}, limits[condition - 8], {}};
    if (condition == kAllCustomers)
        return Query{select, {}, 0, {}};
    // Gives nothing for a search with an empty text, and for any number not handled above,
    // including negatives and 20 and up.
    if (!isSearchCondition(condition) || typed.isEmpty())
        return std::nullopt;
    // Condition 12 maps to 名字, 13 to 电话 and 14 to 地址; the SQL gets no WHERE here, because run adds
    // it from likeColumn with the pattern as the first bind.
    if (condition <= 14) {
        static const char *const columns[3] = {"名字", "电话", "地址"};
        return Query{select, {likePattern(typed)}, 0, QString::fromUtf8(columns[condition - 12])};
    }
    // Condition 15 is points above the number, 16 consumption above, 17 points below and 18
    // consumption below.
    static const char *const comparisons[4] = {"\"积分数\" > ?", "\"总消费\" > ?", "\"积分数\" < ?",
                                               "\"总消费\" < ?"};
    return Query{select + QStringLiteral(" WHERE ") +
                     QString::fromUtf8(comparisons[condition - 15]),
                 {Store::toInt32Saturating(typed)},
                 0,
                 {}};
}

QString countSqlFor(const Query &query) {
    // Compares the whole query with condition 19's; any other query gets an empty string, so the
    // caller skips counting.
    if (query == queryFor(kAllCustomers))
        return QStringLiteral("SELECT count(*) FROM kehuxinxilist");
    return QString();
}

QString levelConditionText() {
    return QStringLiteral("特定会员等级的客户");
}

QString lapsingConditionText() {
    return QStringLiteral("积分将于30天内到期的客户");
}

std::optional<Query> levelQuery(const QList<Levels::Level> &levels, const QString &typed) {
    // If holdersOf gives nothing, there is no query.
    const auto holders = Levels::holdersOf(levels, typed);
    if (!holders)
        return std::nullopt;
    return Query{QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                     QStringLiteral(" FROM kehuxinxilist WHERE ") + holders->sql,
                 holders->binds,
                 0,
                 {}};
}

Query lapsingQuery(const QDate &today) {
    return Query{QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                     QStringLiteral(" FROM kehuxinxilist WHERE ") + Expiry::lapsingWithinSql(),
                 Expiry::lapsingWithinBinds(today, 30),
                 0,
                 {}};
}

// Clauses are appended in order: the WHERE with LIKE, used only for text searches whose SQL has
// none, then LIMIT, whose value is bound last after any ORDER BY.
QSqlQuery run(Db &db, const Query &query) {
    QString sql = query.sql;
    if (!query.likeColumn.isEmpty())
        sql += QStringLiteral(" WHERE ") + Dialect::caseBlindLike(db.engine(), query.likeColumn);
    QVariantList binds = query.binds;
    if (query.maxRows > 0) {
        sql += QStringLiteral(" LIMIT ?");
        binds << query.maxRows;
    }
    return db.exec(sql, binds);
}

DbResult fetch(const Shop &shop, const Query &query, std::vector<CKehuRecordset> &out) {
    const size_t start = out.size();
    return shop.read([&](Db &db) {
        // Truncating to the size at entry drops the partial rows of a failed earlier attempt but
        // keeps whatever out held before the call.
        out.resize(start); // the rows of an earlier try are not kept twice
        QSqlQuery q = run(db, query);
        while (q.next())
            out.push_back(CKehuRecordset::fromQuery(q));
    });
}

} // namespace CustomerQueries
