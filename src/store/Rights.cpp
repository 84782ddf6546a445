/*
 * Decides what each role may do and names roles and rights for storage and for messages. allowed
 * lets the manager do everything and a cashier only the daily work at the till. roleName and
 * roleFromName convert between a role and the text stored in 角色. refusal builds a refusal message
 * from the role's name and the right's name.
 */
#include "store/Rights.h"

namespace Rights {

bool allowed(Role role, Right right) {
    if (role == Role::Manager)
        return true;
    // Each right is listed without a default; the rights listed under the break, and any right not
    // listed, fall through to false.
    switch (right) {
    case Right::ListCustomers:
    case Right::EditCustomers:
    case Right::Book:
    case Right::Statistics:
    case Right::Export:
        return true;
    case Right::DeleteCustomer:
    case Right::DeleteEntry:
    case Right::Settings:
    case Right::Backup:
    case Right::Restore:
    case Right::Import:
    case Right::Operators:
    case Right::ReadLog:
        break;
    }
    return false;
}

// Every role other than Manager is named 收银员.
QString roleName(Role role) {
    return role == Role::Manager ? QStringLiteral("店长") : QStringLiteral("收银员");
}

// An unknown text returns false and leaves *role untouched, so the caller's default stays.
bool roleFromName(const QString &name, Role *role) {
    if (name == roleName(Role::Manager))
        *role = Role::Manager;
    else if (name == roleName(Role::Cashier))
        *role = Role::Cashier;
    else
        return false;
    return true;
}

QString rightName(Right right) {
    switch (right) {
    case Right::ListCustomers:
        return QStringLiteral("查询客户");
    case Right::EditCustomers:
        return QStringLiteral("新增或修改客户");
    case Right::DeleteCustomer:
        return QStringLiteral("删除客户");
    case Right::Book:
        return QStringLiteral("记账");
    case Right::DeleteEntry:
        return QStringLiteral("删除记录");
    case Right::Statistics:
        return QStringLiteral("数据统计");
    case Right::Export:
        return QStringLiteral("导出");
    case Right::Settings:
        return QStringLiteral("修改系统设置");
    case Right::Backup:
        return QStringLiteral("备份数据库");
    case Right::Restore:
        return QStringLiteral("恢复或迁移数据库");
    case Right::Import:
        return QStringLiteral("导入客户");
    case Right::Operators:
        return QStringLiteral("管理操作员");
    case Right::ReadLog:
        return QStringLiteral("查看操作日志");
    }
    // Reached only for a value outside the enum, which gets an empty name.
    return QString();
}

QString refusal(Role role, Right right) {
    return QStringLiteral("当前操作员(%1)没有权限%2!").arg(roleName(role), rightName(right));
}

} // namespace Rights
