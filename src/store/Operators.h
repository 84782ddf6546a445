#pragma once

#include "store/Rights.h"
#include "store/Shop.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The operators of a shop (table caozuoyuan): each logs in as himself with his own
// password and works with the rights of his role. Passwords are kept as salted slow
// hashes, never as text. Operators are never removed (the log names them); one who
// leaves is deactivated.
namespace Operators {

// The columns of a whole row, in order.
QString columns();

struct Operator {
    qint32 id = 0;
    QString name;
    Rights::Role role = Rights::Role::Cashier;
    bool active = true;
};

// The first operator of every shop, who takes over the shop's login password.
inline QString firstName() {
    return QStringLiteral("店长");
}
// After this many wrong passwords in a row, an operator's next try waits kWaitSeconds.
constexpr int kFailuresBeforeWait = 5;
constexpr int kWaitSeconds = 30;

// Gives a shop without operators (a new one, or one just upgraded from the version
// before operators) its first operator 店长, whose password is the login password of
// the settings file. Changes nothing when the shop has operators.
DbResult ensureFirst(Shop &shop);

// The active operators by name, for the login's choice. Anyone may ask.
DbResult activeOperators(const Shop &shop, QList<Operator> *out);
// Every operator, for the operators page (the manager only).
DbResult all(const Shop &shop, QList<Operator> *out);

// Checks the operator's password at the moment now. On success the shop works as this
// operator from then on. Every try is logged; after kFailuresBeforeWait wrong passwords
// in a row the operator's next try is refused until kWaitSeconds have passed.
DbResult login(Shop &shop, const QString &name, const QString &password, const QDateTime &now);
// Logs the current operator's logout.
DbResult logout(Shop &shop);

// The manager's work on operators. Names are unique; the last active manager can be
// neither demoted nor deactivated.
DbResult add(Shop &shop, const QString &name, const QString &password, Rights::Role role,
             qint32 *id = nullptr);
DbResult change(Shop &shop, qint32 id, Rights::Role role, bool active);
DbResult setPassword(Shop &shop, qint32 id, const QString &password);
// Any operator may change his own password, knowing the old one.
DbResult changeOwnPassword(Shop &shop, const QString &oldPassword, const QString &newPassword);

namespace Msg {
inline QString wrongPassword() {
    return QStringLiteral("登录密码不对，请输入正确的登录密码！");
}
inline QString unknownOperator() {
    return QStringLiteral("没有这个操作员，或该操作员已停用！");
}
inline QString mustWait(int seconds) {
    return QStringLiteral("密码已连续输错%1次，请%2秒后再试！")
        .arg(kFailuresBeforeWait)
        .arg(seconds);
}
inline QString lastManager() {
    return QStringLiteral("至少要保留一个启用的店长！");
}
inline QString nameEmpty() {
    return QStringLiteral("操作员名字不能为空！");
}
inline QString nameTaken() {
    return QStringLiteral("已经有这个名字的操作员，请输入其他名字！");
}
inline QString passwordEmpty() {
    return QStringLiteral("密码不能为空！");
}
inline QString operatorGone() {
    return QStringLiteral("该操作员已不存在！");
}
inline QString oldPasswordWrong() {
    return QStringLiteral("原密码不对，请输入正确的原密码！");
}
inline QString settingsUnreadable() {
    return QStringLiteral("无法读取设置文件中的登录密码！");
}
} // namespace Msg

} // namespace Operators
