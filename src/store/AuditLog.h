#pragma once

#include "store/Shop.h"

#include <QDate>
#include <QList>
#include <QString>

class QSqlQuery;

// The operation log (操作日志, table caozuorizhi): one row per change of the shop's data
// and per login, failed login and logout, with the time, the operator, the computer, what
// was done, the customer, and for changes and deletions what was there before. Rows are
// only ever added, in the transaction of the change they record; nothing in the program
// changes or deletes them.
namespace AuditLog {

// The columns of a whole row, in order.
QString columns();

struct Entry {
    qint32 serial = 0; // 序号
    QString date;      // 日期 "yyyy-mm-dd"
    QString time;      // 时间 "hh:mm:ss"
    QString operatorName;
    QString computer;
    QString action;        // 操作: "消费购买", "删除客户", "登录", ...
    qint32 customerId = 0; // 0: no customer
    QString customer;      // the customer's name at the time
    QString detail;        // 内容: what was done
    QString before;        // 原值: what was there before a change or deletion

    static Entry fromQuery(const QSqlQuery &q);
};

// What the log calls the operations.
namespace Action {
inline QString login() {
    return QStringLiteral("登录");
}
inline QString loginFailed() {
    return QStringLiteral("登录失败");
}
inline QString logout() {
    return QStringLiteral("退出登录");
}
inline QString addCustomer() {
    return QStringLiteral("新增客户");
}
inline QString changeCustomer() {
    return QStringLiteral("修改客户");
}
inline QString deleteCustomer() {
    return QStringLiteral("删除客户");
}
inline QString deleteConsume() {
    return QStringLiteral("删除消费记录");
}
inline QString deletePoints() {
    return QStringLiteral("删除积分记录");
}
inline QString importCustomers() {
    return QStringLiteral("导入客户");
}
inline QString addOperator() {
    return QStringLiteral("新增操作员");
}
inline QString changeOperator() {
    return QStringLiteral("修改操作员");
}
inline QString changePassword() {
    return QStringLiteral("修改密码");
}
inline QString settings() {
    return QStringLiteral("系统设置");
}
inline QString backup() {
    return QStringLiteral("备份数据库");
}
inline QString restore() {
    return QStringLiteral("恢复数据库");
}
inline QString move() {
    return QStringLiteral("迁移数据库");
}
} // namespace Action

// Adds one row in the transaction of db, as the shop's current operator on its computer.
void add(Db &db, const Shop &shop, const QString &action, qint32 customerId = 0,
         const QString &customer = QString(), const QString &detail = QString(),
         const QString &before = QString());
// The same row, to go with the statement that makes the change (Db::execWith): on the
// server it costs no round trip of its own.
Db::Rider rider(const Db &db, const Shop &shop, const QString &action, qint32 customerId,
                const QString &customer, const QString &detail = QString(),
                const QString &before = QString());
// The row of a customer being added, whose ID is the key Db::insertNew hands out with it.
Db::Rider riderOfNew(const Db &db, const Shop &shop, const QString &action, const QString &customer,
                     const QString &detail);
// The same for a named operator (a login of someone not yet logged in).
void addAs(Db &db, const QString &operatorName, const QString &computer, const QString &action,
           const QString &detail = QString());

// Records a change that is not kept in the database (a setting, a backup) in a
// transaction of its own.
DbResult record(Shop &shop, const QString &action, const QString &detail,
                const QString &before = QString());

struct Filter {
    QDate from, to;       // either may be null: no limit on that side
    QString operatorName; // empty: every operator
    QString customer;     // empty: every row; else a part of the name, or the customer's ID
};
// The rows that match, newest first. Only an operator who may read the log.
DbResult read(const Shop &shop, const Filter &filter, QList<Entry> *out);
// The operators named in the log, for the filter's choice.
DbResult operatorNames(const Shop &shop, QStringList *out);

} // namespace AuditLog
