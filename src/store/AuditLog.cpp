/*
 * Writes rows of the operations log and reads them back. Each row is one INSERT whose key is
 * worked out inside the statement. add and addAs execute it within a transaction the caller
 * already holds; rider and riderOfNew only return it with its binds for the caller to run; record
 * opens a write transaction of its own. read and operatorNames first check the ReadLog right, then
 * query inside a read and hand out their result only on success.
 */
#include "store/AuditLog.h"

#include "store/Dialect.h"

#include <QDateTime>
#include <QSqlQuery>

namespace AuditLog {

// This column order is shared by the INSERT's VALUES list and by fromQuery's indexes 0 to 9;
// changing one means changing all three.
QString columns() {
    return QStringLiteral("\"序号\",\"日期\",\"时间\",\"操作员\",\"计算机\",\"操作\",\"客户ID\","
                          "\"客户\",\"内容\",\"原值\"");
}

Entry Entry::fromQuery(const QSqlQuery &q) {
    Entry e;
    e.serial = q.value(0).toInt();
    e.date = q.value(1).toString();
    e.time = q.value(2).toString();
    e.operatorName = q.value(3).toString();
    e.computer = q.value(4).toString();
    e.action = q.value(5).toString();
    e.customerId = q.value(6).toInt();
    e.customer = q.value(7).toString();
    e.detail = q.value(8).toString();
    e.before = q.value(9).toString();
    return e;
}

namespace {
// A null text would be bound as NULL; the columns hold '' for "nothing".
QString text(const QString &s) {
    return s.isNull() ? QStringLiteral("") : s;
}

// The row's INSERT. customerIdSql: the customer's ID as an expression of the statement
// (a key handed out in it); empty to bind customerId.
Db::Rider row(const Db &db, const QString &operatorName, const QString &computer,
              const QString &action, qint32 customerId, const QString &customer,
              const QString &detail, const QString &before,
              const QString &customerIdSql = QString()) {
    // Date and time are taken from one reading, so both parts come from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    Db::Rider r;
    // The key is worked out inside the INSERT: a row of the log costs one statement.
    r.insert =
        QStringLiteral("INSERT INTO caozuorizhi (") + columns() + QStringLiteral(") VALUES (") +
        Dialect::nextKeyExpression(db, QStringLiteral("caozuorizhi"), QStringLiteral("序号")) +
        QStringLiteral(",?,?,?,?,?,%1,?,?,?)")
            .arg(customerIdSql.isEmpty() ? QStringLiteral("?") : customerIdSql);
    // The binds follow the placeholders: date, time, operator, computer and action; then the
    // customer ID, only when no SQL stands for it; then customer, detail and previous value. That
    // makes nine binds, or eight.
    r.binds = {now.toString(QStringLiteral("yyyy-MM-dd")), now.toString(QStringLiteral("HH:mm:ss")),
               text(operatorName), text(computer), text(action)};
    if (customerIdSql.isEmpty())
        r.binds << customerId;
    r.binds << text(customer) << text(detail) << text(before);
    return r;
}

void insert(Db &db, const QString &operatorName, const QString &computer, const QString &action,
            qint32 customerId, const QString &customer, const QString &detail,
            const QString &before) {
    const Db::Rider r =
        row(db, operatorName, computer, action, customerId, customer, detail, before);
    db.exec(r.insert, r.binds);
}

// A LIKE pattern that matches the text anywhere, its own % and _ taken literally.
QString containing(const QString &part) {
    // Backslashes are doubled first, so the escapes added for % and _ are not doubled again.
    // Example: 50%_a gives %50\%\_a%.
    QString p = part;
    p.replace(u'\\', QStringLiteral("\\\\"));
    p.replace(u'%', QStringLiteral("\\%"));
    p.replace(u'_', QStringLiteral("\\_"));
    return u'%' + p + u'%';
}
} // namespace

// Runs within the caller's transaction and logs as the shop's current operator on the shop's
// computer name.
void add(Db &db, const Shop &shop, const QString &action, qint32 customerId,
         const QString &customer, const QString &detail, const QString &before) {
    insert(db, shop.currentOperator().name, shop.computerName(), action, customerId, customer,
           detail, before);
}

Db::Rider rider(const Db &db, const Shop &shop, const QString &action, qint32 customerId,
                const QString &customer, const QString &detail, const QString &before) {
    return row(db, shop.currentOperator().name, shop.computerName(), action, customerId, customer,
               detail, before);
}

// For a customer created in the same batch: the customer ID is Db::newKeySql() inside the
// statement instead of a bound value, and there is no previous value.
Db::Rider riderOfNew(const Db &db, const Shop &shop, const QString &action, const QString &customer,
                     const QString &detail) {
    return row(db, shop.currentOperator().name, shop.computerName(), action, 0, customer, detail,
               QString(), Db::newKeySql());
}

// Logs under the given operator and computer names instead of the shop's current ones, with
// customer ID 0 and no customer text.
void addAs(Db &db, const QString &operatorName, const QString &computer, const QString &action,
           const QString &detail) {
    insert(db, operatorName, computer, action, 0, QString(), detail, QString());
}

// Opens its own write transaction around a single row that has no customer.
DbResult record(Shop &shop, const QString &action, const QString &detail, const QString &before) {
    return shop.write([&](Db &db) { add(db, shop, action, 0, QString(), detail, before); });
}

DbResult read(const Shop &shop, const Filter &filter, QList<Entry> *out) {
    if (DbResult r = shop.check(Rights::Right::ReadLog); !r.ok())
        return r;
    QList<Entry> rows;
    DbResult r = shop.read([&](Db &db) {
        // Starts the list afresh each time the callback runs, so rows are never appended twice.
        rows.clear();
        QString where;
        QVariantList binds;
        auto cond = [&](const QString &c) {
            where += (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) + c;
        };
        // Date bounds compare yyyy-MM-dd texts and include both ends; an invalid date leaves that
        // end open.
        if (filter.from.isValid()) {
            cond(QStringLiteral("\"日期\" >= ?"));
            binds << filter.from.toString(QStringLiteral("yyyy-MM-dd"));
        }
        if (filter.to.isValid()) {
            cond(QStringLiteral("\"日期\" <= ?"));
            binds << filter.to.toString(QStringLiteral("yyyy-MM-dd"));
        }
        if (!filter.operatorName.isEmpty()) {
            cond(QStringLiteral("\"操作员\" = ?"));
            binds << filter.operatorName;
        }
        const QString customer = filter.customer.trimmed();
        // A trimmed filter that parses as a number matches that ID or any customer text containing
        // it; 12 matches ID 12 and also a name containing 12. Any other text matches names only.
        if (!customer.isEmpty()) {
            const std::optional<qint32> id = Store::parseInt32(customer);
            if (id) {
                cond(QStringLiteral("(\"客户ID\" = ? OR \"客户\" LIKE ? ESCAPE '\\')"));
                binds << *id << containing(customer);
            } else {
                cond(QStringLiteral("\"客户\" LIKE ? ESCAPE '\\'"));
                binds << containing(customer);
            }
        }
        // Newest first, by serial number descending.
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + columns() + QStringLiteral(" FROM caozuorizhi") +
                        where + QStringLiteral(" ORDER BY \"序号\" DESC"),
                    binds);
        while (q.next())
            rows.append(Entry::fromQuery(q));
    });
    if (r.ok())
        *out = std::move(rows);
    return r;
}

DbResult operatorNames(const Shop &shop, QStringList *out) {
    if (DbResult r = shop.check(Rights::Right::ReadLog); !r.ok())
        return r;
    QStringList names;
    DbResult r = shop.read([&](Db &db) {
        names.clear();
        // UNION returns each name once across both tables, so names that appear only in the log
        // are listed too.
        QSqlQuery q = db.exec(QStringLiteral(
            "SELECT \"名字\" FROM caozuoyuan UNION SELECT DISTINCT \"操作员\" FROM caozuorizhi"));
        while (q.next())
            names << q.value(0).toString();
    });
    // Null names are dropped and the rest sorted; out is set only when the read succeeded.
    names.removeAll(QString());
    names.sort();
    names.removeDuplicates();
    if (r.ok())
        *out = names;
    return r;
}

} // namespace AuditLog
