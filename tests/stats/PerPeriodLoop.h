#pragma once

// The statistics the slow way, as a reference for the grouped query: for every period
// of the range one LIKE scan of the whole ledger for the keys that begin its dates,
// per customer one name look-up per result row. Keys are formatted here on their own.

#include "stats/StatsEngine.h"
#include "store/Database.h"

#include <QSqlQuery>

#include <vector>

inline QString loopKey(const StatRequest &r, int n) {
    switch (r.mode) {
    case StatMode::Day:
        return QString::asprintf("%04d-%02d-%02d", r.year, r.month, n);
    case StatMode::Month:
        return QString::asprintf("%04d-%02d", r.year, n);
    case StatMode::Year:
        break;
    }
    return QString::asprintf("%04d", n);
}

inline DbResult perPeriodLoop(const Shop &shop, const StatRequest &r, std::vector<StatRow> &out,
                              int maxPeriods = -1) {
    out.clear();
    const QString expr = r.category == StatCategory::Consumption ? QStringLiteral("消费金额")
                                                                 : QStringLiteral("消费金额-成本");
    return shop.read([&](Db &db) {
        // The look-up is prepared once: the loop's cost is its scans and its many
        // look-ups, not the preparing.
        QSqlQuery lookup(db.handle());
        lookup.prepare(QStringLiteral("select 名字 from kehuxinxilist where ID=?"));
        int periods = 0;
        for (int n = r.first; n <= r.last && periods != maxPeriods; ++n, ++periods) {
            const QString key = loopKey(r, n);
            const QString like = key + u'%';
            if (r.scope == StatScope::AllCustomers) {
                const QVariant sum = db.scalar(
                    QStringLiteral("select sum(%1) from xiaofeilist where 日期 like ?").arg(expr),
                    {like});
                if (!sum.isNull() && sum.toLongLong() != 0)
                    out.push_back({key, n, sum.toLongLong(), QString(), 0});
                continue;
            }
            QSqlQuery q = db.exec(
                QStringLiteral(
                    "select sum(%1), ID from xiaofeilist where 日期 like ? group by ID order by ID")
                    .arg(expr),
                {like});
            while (q.next()) {
                const qint32 id = q.value(1).toInt();
                lookup.bindValue(0, id);
                if (!lookup.exec())
                    throw DbException{QStringLiteral("look-up failed")};
                const QString name = lookup.next() ? lookup.value(0).toString() : QString();
                lookup.finish();
                out.push_back({key, n, q.value(0).toLongLong(), name, id});
            }
        }
    });
}
