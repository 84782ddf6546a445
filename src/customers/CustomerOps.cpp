/*
 * Saves and deletes customers. Each operation runs inside one shop write after a rights check, and
 * takes a lock before it reads, so two tills cannot both act on stale data. SaveCustomer checks in
 * a single query that no other customer has the name or phone. In modify mode the same query also
 * fetches the stored row for the log. It then inserts or updates with an audit-log rider attached
 * to the write. DeleteCustomer reads the row and the counts of its entries in two ledgers, then
 * deletes through Dialect::deleteCustomerRows with a log rider.
 */
#include "customers/CustomerOps.h"

#include "store/AuditLog.h"
#include "store/Dialect.h"
#include "store/Records.h"

#include <QSqlRecord>

namespace {

// A customer's details as the log shows them.
QString describe(const QString &name, const QString &sex, const QString &phone,
                 const QString &address, const QString &note) {
    return QStringLiteral("名字=%1; 性别=%2; 电话=%3; 地址=%4; 备注=%5")
        .arg(name, sex, phone, address, note);
}

// The full form adds points and the three totals, which the delete log keeps because they vanish
// with the row.
QString describe(const CKehuRecordset &c) {
    return describe(c.m_strName, c.m_strSex, c.m_strPhone, c.m_strAddress, c.m_strNote) +
           QStringLiteral("; 积分数=%1; 总消费=%2; 总成本=%3; 总盈利=%4")
               .arg(c.m_nPoints)
               .arg(c.m_nTotalConsume)
               .arg(c.m_nTotalCost)
               .arg(c.m_nTotalProfit);
}

} // namespace

namespace CustomerOps {

DbResult SaveCustomer(Shop &shop, Mode mode, CustomerFields &fields) {
    // The rights check comes before any transaction, and its refusal is returned unchanged.
    if (DbResult r = shop.check(Rights::Right::EditCustomers); !r.ok())
        return r;
    // Kept outside the transaction and copied to fields only once the write succeeds, so a refused
    // add leaves fields.id as it was.
    qint32 newId = fields.id;
    DbResult r = shop.write([&](Db &db) {
        // Two tills saving the same new name at once: the second checks after the first
        // has committed, and is refused.
        db.lockCustomerNames();
        // The uniqueness checks compare with the other customers only; both in one read,
        // which on a change also brings the customer's row as stored (for the log).
        const QString others =
            mode == ModifyMode ? QStringLiteral(" AND NOT (\"ID\" = ?)") : QString();
        // Bind values follow the placeholders in order; for a change to ID 7 the list ends up
        // name, 7, phone, 7, 7, where the last 7 serves the join's ON clause.
        QVariantList binds{fields.name};
        if (mode == ModifyMode)
            binds << fields.id;
        binds << fields.phone;
        if (mode == ModifyMode)
            binds << fields.id;
        const QString taken =
            QStringLiteral("EXISTS (SELECT 1 FROM kehuxinxilist WHERE \"名字\" = ?%1), "
                           "EXISTS (SELECT 1 FROM kehuxinxilist WHERE \"电话\" = ?%1)")
                .arg(others);
        QSqlQuery q;
        int at = 0;
        if (mode == ModifyMode) {
            binds << fields.id;
            // Joining to the one-row derived table always yields a row, even if the customer is
            // gone; then the customer's columns are null, and the two EXISTS flags are the last
            // two columns.
            q = db.exec(QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                            QStringLiteral(", ") + taken +
                            QStringLiteral(" FROM (SELECT 1 AS one) o LEFT JOIN kehuxinxilist "
                                           "ON \"ID\" = ?"),
                        binds);
            at = q.record().count() - 2;
        } else {
            // An add needs only the two flags, at columns 0 and 1.
            q = db.exec(QStringLiteral("SELECT ") + taken, binds);
        }
        // If no row came, q is not valid and both flags read false.
        const bool nameTaken = q.next() && q.value(at).toBool();
        const bool phoneTaken = q.isValid() && q.value(at + 1).toBool();
        std::optional<CKehuRecordset> before;
        // Column 0 is the ID; null means the LEFT JOIN found no stored customer.
        if (mode == ModifyMode && q.isValid() && !q.value(0).isNull())
            before = CKehuRecordset::fromQuery(q);
        q.finish();
        // The name is checked first, so when both are taken only the name message appears.
        if (nameTaken)
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该名字，请重新输入其他名字!")};
        if (phoneTaken)
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该电话，请重新输入其他电话!")};

        const QString after =
            describe(fields.name, fields.sex, fields.phone, fields.address, fields.note);
        if (mode == AddMode) {
            newId = db.insertNew(
                QStringLiteral("kehuxinxilist"), QStringLiteral("ID"),
                {QStringLiteral("名字"), QStringLiteral("性别"), QStringLiteral("电话"),
                 QStringLiteral("地址"), QStringLiteral("备注")},
                {fields.name, fields.sex, fields.phone, fields.address, fields.note},
                AuditLog::riderOfNew(db, shop, AuditLog::Action::addCustomer(), fields.name,
                                     after));
        } else {
            // The customer was deleted after the list showed him.
            if (!before)
                throw DbRefusal{QStringLiteral("该客户已不存在，无法修改!")};
            const CKehuRecordset &b = *before;
            QSqlQuery u = db.execWith(
                AuditLog::rider(
                    db, shop, AuditLog::Action::changeCustomer(), fields.id, fields.name, after,
                    describe(b.m_strName, b.m_strSex, b.m_strPhone, b.m_strAddress, b.m_strNote)),
                QStringLiteral("UPDATE kehuxinxilist SET \"名字\"=?, \"性别\"=?, "
                               "\"电话\"=?, \"地址\"=?, \"备注\"=? WHERE \"ID\"=?"),
                {fields.name, fields.sex, fields.phone, fields.address, fields.note, fields.id});
            // An UPDATE that touched no row also means the customer is gone.
            if (u.numRowsAffected() != 1)
                throw DbRefusal{QStringLiteral("该客户已不存在，无法修改!")};
        }
    });
    // In modify mode newId still equals fields.id, so only an add changes it.
    if (r.ok())
        fields.id = newId;
    return r;
}

DbResult DeleteCustomer(Shop &shop, qint32 id) {
    if (DbResult r = shop.check(Rights::Right::DeleteCustomer); !r.ok())
        return r;
    DbResult r = shop.write([&](Db &db) {
        // No till books for him while his entries go.
        db.lockCustomer(id);
        // His row as stored and the number of his entries, in one read after the lock.
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + CKehuRecordset::columns() +
                        QStringLiteral(", (SELECT count(*) FROM xiaofeilist WHERE \"ID\" = ?), "
                                       "(SELECT count(*) FROM jifenlist WHERE \"ID\" = ?) "
                                       "FROM kehuxinxilist WHERE \"ID\" = ?"),
                    {id, id, id});
        // With no stored row, the delete still runs for the ID but without a log rider, and the
        // result is success.
        if (!q.next()) {
            q.finish();
            Dialect::deleteCustomerRows(db, id);
            return;
        }
        const CKehuRecordset before = CKehuRecordset::fromQuery(q);
        // The two ledger counts are the last two columns, after the record's own.
        const int counts = q.record().count() - 2;
        const qint64 consume = q.value(counts).toLongLong();
        const qint64 points = q.value(counts + 1).toLongLong();
        q.finish();
        // The log names how many consumption and points entries go with the customer, and keeps
        // his full record as the old value.
        const Db::Rider log = AuditLog::rider(
            db, shop, AuditLog::Action::deleteCustomer(), id, before.m_strName,
            QStringLiteral("连同消费记录%1条、积分记录%2条").arg(consume).arg(points),
            describe(before));
        Dialect::deleteCustomerRows(db, id, &log);
    });
    return r;
}

} // namespace CustomerOps
