#include "stats/StatsEngine.h"

#include "store/Database.h"
#include "store/Dialect.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {

// The ledger keeps an entry's date as the text "YYYY-MM-DD" (GetDateTimeStamp), so a
// period is a prefix of it: "YYYY" a year, "YYYY-MM" a month, "YYYY-MM-DD" a day.
// Everything that relies on that form lives here.
namespace LedgerDate {

// The length of a period's key.
int keyLength(StatMode mode) {
    switch (mode) {
    case StatMode::Day:
        return 10;
    case StatMode::Month:
        return 7;
    case StatMode::Year:
        break;
    }
    return 4;
}

// The largest number the last part of a key can hold (four digits for a year, two
// for a month or a day).
int maxPart(StatMode mode) {
    return mode == StatMode::Year ? 9999 : 99;
}

// The key of period n. Numbers are formatted as the dates are, so a number outside
// 0..maxPart, or a year or month that does not fit its digits, gives a key that no
// date begins with.
QString key(StatMode mode, int year, int month, int n) {
    switch (mode) {
    case StatMode::Day:
        return QString::asprintf("%04d-%02d-%02d", year, month, n);
    case StatMode::Month:
        return QString::asprintf("%04d-%02d", year, n);
    case StatMode::Year:
        break;
    }
    return QString::asprintf("%04d", n);
}

// The number at the end of a key.
int periodOf(StatMode mode, const QString &key) {
    return mode == StatMode::Year ? key.left(4).toInt() : key.right(2).toInt();
}

// The dates of periods first..last form one range of texts: from the first key up to,
// not including, the text after every text that begins with the last key (its last
// character one higher). Only the numbers that can stand in a date count; false when
// none is left.
bool range(const StatRequest &r, QString *from, QString *before) {
    if (r.mode != StatMode::Year) {
        if (r.year < 0 || r.year > 9999)
            return false;
        if (r.mode == StatMode::Day && (r.month < 0 || r.month > 99))
            return false;
    }
    const int first = std::max(r.first, 0);
    const int last = std::min(r.last, maxPart(r.mode));
    if (first > last)
        return false;
    *from = key(r.mode, r.year, r.month, first);
    QString upper = key(r.mode, r.year, r.month, last);
    upper.back() = QChar(upper.back().unicode() + 1);
    *before = upper;
    return true;
}

} // namespace LedgerDate

// The summed expression of a category (a constant of the program, never input).
QString expression(StatCategory category) {
    return category == StatCategory::Consumption ? QStringLiteral("\"消费金额\"")
                                                 : QStringLiteral("\"消费金额\"-\"成本\"");
}

} // namespace

namespace StatsEngine {

StatFields defaultFields(const QDate &today) {
    StatFields f;
    f.startYear = f.endYear = QString::asprintf("%04d", today.year());
    f.startMonth = f.endMonth = QString::asprintf("%02d", today.month());
    f.startDay = QString::asprintf("%02d", std::max(today.day() - 2, 1));
    f.endDay = QString::asprintf("%02d", today.day());
    return f;
}

QString validate(StatMode mode, const StatFields &f, StatRequest &request) {
    auto num = [](const QString &text) { return int(Store::toInt32Saturating(text)); };
    request.mode = mode;
    switch (mode) {
    case StatMode::Day:
        if (f.startYear.isEmpty())
            return QStringLiteral("年份不能为空!");
        if (num(f.startYear) < 2011)
            return QStringLiteral("年份不能小于2011!");
        if (f.startMonth.isEmpty())
            return QStringLiteral("月份不能为空!");
        if (f.startDay.isEmpty())
            return QStringLiteral("起始日期不能为空!");
        if (f.endDay.isEmpty())
            return QStringLiteral("终止日期不能为空!");
        if (num(f.endDay) > 31)
            return QStringLiteral("终止日期不能大于31!");
        if (num(f.startDay) > num(f.endDay))
            return QStringLiteral("起始日期不能大于终止日期!");
        request.year = num(f.startYear);
        request.month = num(f.startMonth);
        request.first = num(f.startDay);
        request.last = num(f.endDay);
        break;
    case StatMode::Month:
        if (f.startYear.isEmpty())
            return QStringLiteral("年份不能为空!");
        if (num(f.startYear) < 2011)
            return QStringLiteral("年份不能小于2011!");
        if (f.startMonth.isEmpty())
            return QStringLiteral("起始月份不能为空!");
        if (f.endMonth.isEmpty())
            return QStringLiteral("终止月份不能为空!");
        if (num(f.endMonth) > 12)
            return QStringLiteral("终止月份不能大于12!");
        if (num(f.startMonth) > num(f.endMonth))
            return QStringLiteral("起始月份不能大于终止月份!");
        request.year = num(f.startYear);
        request.month = 0;
        request.first = num(f.startMonth);
        request.last = num(f.endMonth);
        break;
    case StatMode::Year:
        if (f.startYear.isEmpty())
            return QStringLiteral("起始年份不能为空!");
        if (num(f.startYear) < 2011)
            return QStringLiteral("起始年份不能小于2011!");
        if (f.endYear.isEmpty())
            return QStringLiteral("终止年份不能为空!");
        if (num(f.endYear) > 3000)
            return QStringLiteral("终止年份不能大于3000!");
        if (num(f.startYear) > num(f.endYear))
            return QStringLiteral("起始年份不能大于终止年份!");
        request.year = 0;
        request.month = 0;
        request.first = num(f.startYear);
        request.last = num(f.endYear);
        break;
    }
    return QString();
}

Query query(const StatRequest &request, DataSource::Engine engine) {
    Query q;
    QString from, before;
    if (!LedgerDate::range(request, &from, &before)) {
        q.empty = true;
        return q;
    }
    // The date index gives the asked range in date order. For the whole shop a first
    // grouping by the whole date needs no sorting, so only its far fewer groups are
    // sorted into periods. Per customer nearly every entry is a group of its own anyway,
    // so the rows are grouped by period and customer at once; the names are looked up
    // for the groups only.
    const QString expr = expression(request.category);
    const QString dated = Dialect::wellFormedDate(engine, QStringLiteral("\"日期\""));
    if (request.scope == StatScope::AllCustomers) {
        q.sql =
            QStringLiteral("SELECT substr(d, 1, ?) AS k, sum(s) AS t FROM ("
                           "SELECT \"日期\" AS d, sum(%1) AS s FROM xiaofeilist "
                           "WHERE \"日期\" >= ? AND \"日期\" < ? AND %2 GROUP BY \"日期\") AS days "
                           "GROUP BY k HAVING sum(s) <> 0 ORDER BY k")
                .arg(expr, dated);
    } else {
        q.sql =
            QStringLiteral(
                "SELECT g.k, g.t, g.id, coalesce(c.\"名字\", '') FROM ("
                "SELECT substr(\"日期\", 1, ?) AS k, \"ID\" AS id, sum(%1) AS t FROM xiaofeilist "
                "WHERE \"日期\" >= ? AND \"日期\" < ? AND %2 GROUP BY k, id) AS g "
                "LEFT JOIN kehuxinxilist AS c ON c.\"ID\" = g.id ORDER BY g.k, g.id")
                .arg(expr, dated);
    }
    q.binds = {LedgerDate::keyLength(request.mode), from, before};
    return q;
}

DbResult run(const Shop &shop, const StatRequest &request, std::vector<StatRow> &out) {
    out.clear();
    const Query q = query(request, shop.source().engine);
    std::vector<StatRow> rows;
    const bool perCustomer = request.scope == StatScope::EachCustomer;
    const DbResult r = shop.read([&](Db &db) {
        if (q.empty)
            return;
        QSqlQuery result = db.exec(q.sql, q.binds);
        while (result.next()) {
            StatRow row;
            row.key = result.value(0).toString();
            row.period = LedgerDate::periodOf(request.mode, row.key);
            row.sum = result.value(1).toLongLong();
            if (perCustomer) {
                row.id = result.value(2).toInt();
                row.name = result.value(3).toString();
            }
            rows.push_back(std::move(row));
        }
        if (result.lastError().isValid())
            throw DbException{result.lastError().text()};
    });
    if (r.ok())
        out = std::move(rows);
    return r;
}

QString categoryName(StatCategory category) {
    return category == StatCategory::Consumption ? QStringLiteral("总消费额")
                                                 : QStringLiteral("总盈利额");
}

QString modeName(StatMode mode) {
    switch (mode) {
    case StatMode::Day:
        return QStringLiteral("按日统计");
    case StatMode::Month:
        return QStringLiteral("按月统计");
    case StatMode::Year:
        break;
    }
    return QStringLiteral("按年统计");
}

QString title(const StatRequest &request) {
    return categoryName(request.category) + QStringLiteral(" - ") + modeName(request.mode) +
           (request.scope == StatScope::EachCustomer ? QStringLiteral(" - 单个客户")
                                                     : QStringLiteral(" - 所有客户"));
}

QString periodText(const StatRequest &r) {
    const bool one = r.first == r.last;
    switch (r.mode) {
    case StatMode::Day:
        return one ? QStringLiteral("%1年%2月%3日").arg(r.year).arg(r.month).arg(r.first)
                   : QStringLiteral("%1年%2月%3日至%4日")
                         .arg(r.year)
                         .arg(r.month)
                         .arg(r.first)
                         .arg(r.last);
    case StatMode::Month:
        return one ? QStringLiteral("%1年%2月").arg(r.year).arg(r.first)
                   : QStringLiteral("%1年%2月至%3月").arg(r.year).arg(r.first).arg(r.last);
    case StatMode::Year:
        break;
    }
    return one ? QStringLiteral("%1年").arg(r.first)
               : QStringLiteral("%1年至%2年").arg(r.first).arg(r.last);
}

QString columnSpec(StatCategory category, StatScope scope) {
    return QStringLiteral("日期,150;%1,150;").arg(categoryName(category)) +
           (scope == StatScope::EachCustomer ? QStringLiteral("名字,150;ID,0")
                                             : QStringLiteral("ID,0"));
}

QString barLabel(const StatRequest &request, const StatRow &row) {
    static const QString units[] = {QStringLiteral("日"), QStringLiteral("月"),
                                    QStringLiteral("年")};
    QString label = QString::number(row.period) + units[int(request.mode)];
    if (request.scope == StatScope::EachCustomer)
        label += u'-' + row.name;
    return label;
}

QString periodKey(const StatRequest &request, int n) {
    return LedgerDate::key(request.mode, request.year, request.month, n);
}

} // namespace StatsEngine
