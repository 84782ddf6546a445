#include "customers/CustomerOps.h"

namespace CustomerOps {

DbResult SaveCustomer(Shop &shop, Mode mode, CustomerFields &fields) {
    qint32 newId = fields.id;
    DbResult r = shop.write([&](Db &db) {
        // Two tills saving the same new name at once: the second checks after the first
        // has committed, and is refused.
        db.lockCustomerNames();
        // The uniqueness checks compare with the other customers only.
        const QString others =
            mode == ModifyMode ? QStringLiteral(" AND NOT (\"ID\" = ?)") : QString();
        auto taken = [&](const char *column, const QString &value) {
            QVariantList binds{value};
            if (mode == ModifyMode)
                binds << fields.id;
            QSqlQuery q = db.exec(QStringLiteral("SELECT 1 FROM kehuxinxilist WHERE \"%1\" = ?")
                                          .arg(QString::fromUtf8(column)) +
                                      others + QStringLiteral(" LIMIT 1"),
                                  binds);
            return q.next();
        };
        if (taken("名字", fields.name))
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该名字，请重新输入其他名字!")};
        if (taken("电话", fields.phone))
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该电话，请重新输入其他电话!")};

        if (mode == AddMode) {
            newId = db.nextKey(QStringLiteral("kehuxinxilist"), QStringLiteral("ID"));
            db.exec(QStringLiteral("INSERT INTO kehuxinxilist (\"ID\",\"名字\",\"性别\",\"电话\","
                                   "\"地址\",\"备注\") VALUES (?,?,?,?,?,?)"),
                    {newId, fields.name, fields.sex, fields.phone, fields.address, fields.note});
        } else {
            QSqlQuery q = db.exec(
                QStringLiteral("UPDATE kehuxinxilist SET \"名字\"=?, \"性别\"=?, "
                               "\"电话\"=?, \"地址\"=?, \"备注\"=? WHERE \"ID\"=?"),
                {fields.name, fields.sex, fields.phone, fields.address, fields.note, fields.id});
            if (q.numRowsAffected() != 1)
                throw DbRefusal{QStringLiteral("该客户已不存在，无法修改!")};
        }
    });
    if (r.ok())
        fields.id = newId;
    return r;
}

DbResult DeleteCustomer(Shop &shop, qint32 id) {
    DbResult r = shop.write([&](Db &db) {
        // No till books for him while his entries go.
        db.lockCustomer(id);
        // The entries go first: they refer to the customer's row.
        db.exec(QStringLiteral("DELETE FROM xiaofeilist WHERE \"ID\" = ?"), {id});
        db.exec(QStringLiteral("DELETE FROM jifenlist WHERE \"ID\" = ?"), {id});
        db.exec(QStringLiteral("DELETE FROM kehudengji WHERE \"ID\" = ?"), {id});
        db.exec(QStringLiteral("DELETE FROM jifendaoqi WHERE \"ID\" = ?"), {id});
        db.exec(QStringLiteral("DELETE FROM kehuxinxilist WHERE \"ID\" = ?"), {id});
    });
    return r;
}

} // namespace CustomerOps
