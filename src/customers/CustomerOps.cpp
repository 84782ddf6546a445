#include "customers/CustomerOps.h"

#include "store/Dialect.h"

namespace CustomerOps {

DbResult SaveCustomer(Shop &shop, Mode mode, CustomerFields &fields) {
    qint32 newId = fields.id;
    DbResult r = shop.write([&](Db &db) {
        // Two tills saving the same new name at once: the second checks after the first
        // has committed, and is refused.
        db.lockCustomerNames();
        // The uniqueness checks compare with the other customers only; both in one read.
        const QString others =
            mode == ModifyMode ? QStringLiteral(" AND NOT (\"ID\" = ?)") : QString();
        QVariantList binds{fields.name};
        if (mode == ModifyMode)
            binds << fields.id;
        binds << fields.phone;
        if (mode == ModifyMode)
            binds << fields.id;
        QSqlQuery q = db.exec(
            QStringLiteral("SELECT EXISTS (SELECT 1 FROM kehuxinxilist WHERE \"名字\" = ?%1), "
                           "EXISTS (SELECT 1 FROM kehuxinxilist WHERE \"电话\" = ?%1)")
                .arg(others),
            binds);
        const bool nameTaken = q.next() && q.value(0).toBool();
        const bool phoneTaken = q.isValid() && q.value(1).toBool();
        if (nameTaken)
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该名字，请重新输入其他名字!")};
        if (phoneTaken)
            throw DbRefusal{QStringLiteral("客户信息数据库中已经有该电话，请重新输入其他电话!")};

        if (mode == AddMode) {
            newId = db.insertNew(
                QStringLiteral("kehuxinxilist"), QStringLiteral("ID"),
                {QStringLiteral("名字"), QStringLiteral("性别"), QStringLiteral("电话"),
                 QStringLiteral("地址"), QStringLiteral("备注")},
                {fields.name, fields.sex, fields.phone, fields.address, fields.note});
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
        Dialect::deleteCustomerRows(db, id);
    });
    return r;
}

} // namespace CustomerOps
