/*
 * Keeps the shop's operators in the table caozuoyuan. Rows are read by name or number through one
 * column list, and a login is checked against a count of wrong passwords in a row and a time to
 * wait. The manager's calls (all, add, change, setPassword) first ask shop.check for the Operators
 * right. The work runs inside shop.read or shop.write callbacks, and every change writes its
 * AuditLog entry in the same write. Slow password hashes are worked out before a write begins,
 * never while it holds the database.
 */
#include "store/Operators.h"

#include "store/AuditLog.h"
#include "store/Records.h"
#include "store/Settings.h"

#include <QSqlQuery>

namespace Operators {

// rowOf reads these by position and the INSERTs bind seven values in this order, so a change to
// the order must be made in all three places.
QString columns() {
    return QStringLiteral("\"编号\",\"名字\",\"密码\",\"角色\",\"启用\",\"连续失败\",\"等待至\"");
}

namespace {

// An operator together with what only the login needs: the stored hash, the wrong passwords in a
// row and the end of a wait.
struct Row {
    Operator op;
    QString hash;
    int failures = 0;
    QString waitUntil; // UTC, ISO form; empty: no wait
};

// When the stored role text is neither role name, roleFromName sets nothing and the role stays at
// Operator's default, Cashier; any nonzero 启用 counts as active.
Row rowOf(const QSqlQuery &q) {
    Row r;
    r.op.id = q.value(0).toInt();
    r.op.name = q.value(1).toString();
    r.hash = q.value(2).toString();
    Rights::roleFromName(q.value(3).toString(), &r.op.role);
    r.op.active = q.value(4).toInt() != 0;
    r.failures = q.value(5).toInt();
    r.waitUntil = q.value(6).toString();
    return r;
}

// An empty result when no row has the name; add keeps names unique, so the first row found is the
// one.
std::optional<Row> rowByName(Db &db, const QString &name) {
    QSqlQuery q = db.exec(QStringLiteral("SELECT ") + columns() +
                              QStringLiteral(" FROM caozuoyuan WHERE \"名字\" = ?"),
                          {name});
    if (!q.next())
        return std::nullopt;
    return rowOf(q);
}

// A missing number throws DbRefusal with operatorGone, which ends the callback that called it.
Row rowById(Db &db, qint32 id) {
    QSqlQuery q = db.exec(QStringLiteral("SELECT ") + columns() +
                              QStringLiteral(" FROM caozuoyuan WHERE \"编号\" = ?"),
                          {id});
    if (!q.next())
        throw DbRefusal{Msg::operatorGone()};
    return rowOf(q);
}

QString describe(const Operator &op) {
    return QStringLiteral("角色=%1; 启用=%2")
        .arg(Rights::roleName(op.role), op.active ? QStringLiteral("是") : QStringLiteral("否"));
}

// ops is cleared at the start of the callback, so rows are not doubled should it run more than
// once; *out is set only on success, so a failure leaves the caller's list as it was.
DbResult list(const Shop &shop, bool activeOnly, QList<Operator> *out) {
    QList<Operator> ops;
    DbResult r = shop.read([&](Db &db) {
        ops.clear();
        QSqlQuery q =
            db.exec(QStringLiteral("SELECT ") + columns() + QStringLiteral(" FROM caozuoyuan") +
                    (activeOnly ? QStringLiteral(" WHERE \"启用\" = 1") : QString()) +
                    QStringLiteral(" ORDER BY \"编号\""));
        while (q.next())
            ops.append(rowOf(q).op);
    });
    if (r.ok())
        *out = std::move(ops);
    return r;
}

QString checkedName(const QString &name) {
    const QString n = name.trimmed();
    if (n.isEmpty())
        throw DbRefusal{Msg::nameEmpty()};
    // The length is counted after trimming: 255 characters pass and 256 are refused.
    if (n.size() > kMaxTextLength)
        throw DbRefusal{QStringLiteral("操作员名字太长！")};
    return n;
}

} // namespace

DbResult ensureFirst(Shop &shop) {
    // Made before the transaction: the slow hash is not worked out while the database is
    // held, and a settings file that cannot be read leaves the shop as it is.
    bool any = false;
    DbResult r = shop.read([&](Db &db) {
        any = db.scalar(QStringLiteral("SELECT 1 FROM caozuoyuan LIMIT 1")).isValid();
    });
    // Returns the read's failure, or its ok result unchanged when the shop already has an
    // operator.
    if (!r.ok() || any)
        return r;
    // The settings hash is stored as it is, so the first operator logs in with the old login
    // password.
    const QString hash = shop.settings().passwordHash();
    if (hash.isEmpty())
        return DbResult::refused(Msg::settingsUnreadable());
    return shop.write([&](Db &db) {
        // Another till may have made him in the meantime.
        if (db.scalar(QStringLiteral("SELECT 1 FROM caozuoyuan LIMIT 1")).isValid())
            return;
        const qint32 id = db.nextKey(QStringLiteral("caozuoyuan"), QStringLiteral("编号"));
        // The new operator starts active, with no wrong passwords and no wait.
        db.exec(QStringLiteral("INSERT INTO caozuoyuan (") + columns() +
                    QStringLiteral(") VALUES (?,?,?,?,1,0,'')"),
                {id, firstName(), hash, Rights::roleName(Rights::Role::Manager)});
        // Nobody is logged in yet, so the entry is written as done by the first operator himself.
        AuditLog::addAs(db, firstName(), shop.computerName(), AuditLog::Action::addOperator(),
                        QStringLiteral("操作员 %1 (店长)，密码为原登录密码").arg(firstName()));
    });
}

DbResult activeOperators(const Shop &shop, QList<Operator> *out) {
    return list(shop, true, out);
}

DbResult all(const Shop &shop, QList<Operator> *out) {
    if (DbResult r = shop.check(Rights::Right::Operators); !r.ok())
        return r;
    return list(shop, false, out);
}

DbResult login(Shop &shop, const QString &name, const QString &password, const QDateTime &now) {
    // The stored hash is read and checked before the write: the slow hash is not worked
    // out while the database is held for writing.
    std::optional<Row> seen;
    DbResult r = shop.read([&](Db &db) { seen = rowByName(db, name); });
    if (!r.ok())
        return r;
    // False when no row has the name; the write below still runs, so the try is logged.
    const bool matches = seen && Settings::matchesHash(seen->hash, password);

    QString refusal;
    Operator loggedIn;
    r = shop.write([&](Db &db) {
        // Cleared on each run of the callback, so only the last run's outcome counts.
        refusal.clear();
        // Takes the operator's row: two tills trying at once count both tries.
        db.exec(
            QStringLiteral("UPDATE caozuoyuan SET \"连续失败\" = \"连续失败\" WHERE \"名字\" = ?"),
            {name});
        const std::optional<Row> row = rowByName(db, name);
        // An unknown name and a deactivated operator get the same message, and the password is not
        // checked.
        if (!row || !row->op.active) {
            refusal = Msg::unknownOperator();
            AuditLog::addAs(db, name, shop.computerName(), AuditLog::Action::loginFailed(),
                            QStringLiteral("没有这个操作员或已停用"));
            return;
        }
        // An empty 等待至 gives an invalid time, which means no wait.
        const QDateTime until = QDateTime::fromString(row->waitUntil, Qt::ISODate);
        if (until.isValid() && now < until) {
            // Rounds up to whole seconds: 1500 ms left gives (1500+999)/1000 = 2, and exactly 1000
            // ms gives 1.
            const qint64 left = (now.msecsTo(until) + 999) / 1000;
            refusal = Msg::mustWait(int(left));
            AuditLog::addAs(db, name, shop.computerName(), AuditLog::Action::loginFailed(),
                            QStringLiteral("等待中，未检查密码"));
            return;
        }
        // A password changed between the read and now is checked again.
        const bool ok = matches && row->hash == seen->hash;
        if (ok) {
            db.exec(QStringLiteral("UPDATE caozuoyuan SET \"连续失败\" = 0, \"等待至\" = '' "
                                   "WHERE \"编号\" = ?"),
                    {row->op.id});
            AuditLog::addAs(db, name, shop.computerName(), AuditLog::Action::login(),
                            Rights::roleName(row->op.role));
            loggedIn = row->op;
            return;
        }
        // With kFailuresBeforeWait 5, a stored count of 4 becomes 5: the wait is set to now plus
        // 30 s and the count goes back to 0, so five more wrong tries after the wait are needed
        // for the next one.
        int failures = row->failures + 1;
        QString wait;
        if (failures >= kFailuresBeforeWait) {
            // Kept in UTC with milliseconds; fromString reads the offset back, so the comparison
            // with now holds in any time zone.
            wait = now.addSecs(kWaitSeconds).toUTC().toString(Qt::ISODateWithMs);
            failures = 0;
            refusal = Msg::mustWait(kWaitSeconds);
        } else {
            refusal = Msg::wrongPassword();
        }
        db.exec(QStringLiteral("UPDATE caozuoyuan SET \"连续失败\" = ?, \"等待至\" = ? "
                               "WHERE \"编号\" = ?"),
                {failures, wait, row->op.id});
        AuditLog::addAs(db, name, shop.computerName(), AuditLog::Action::loginFailed(),
                        QStringLiteral("密码不对"));
    });
    // The operator is set on the shop only after the write succeeded and nothing was refused.
    if (!r.ok())
        return r;
    if (!refusal.isEmpty())
        return DbResult::refused(refusal);
    shop.setOperator({loggedIn.id, loggedIn.name, loggedIn.role});
    return r;
}

DbResult logout(Shop &shop) {
    // Only logs; it does not change which operator the shop works as.
    return shop.write([&](Db &db) { AuditLog::add(db, shop, AuditLog::Action::logout()); });
}

DbResult add(Shop &shop, const QString &name, const QString &password, Rights::Role role,
             qint32 *id) {
    if (DbResult r = shop.check(Rights::Right::Operators); !r.ok())
        return r;
    // Checked before the hash is made, so an empty password costs no slow hash.
    if (password.isEmpty())
        return DbResult::refused(Msg::passwordEmpty());
    const QString hash = Settings::hashPassword(password);
    qint32 newId = 0;
    DbResult r = shop.write([&](Db &db) {
        // The name is trimmed inside the write, so a refusal for it ends the write; uniqueness is
        // checked on the trimmed name.
        const QString n = checkedName(name);
        if (rowByName(db, n))
            throw DbRefusal{Msg::nameTaken()};
        newId = db.nextKey(QStringLiteral("caozuoyuan"), QStringLiteral("编号"));
        db.exec(QStringLiteral("INSERT INTO caozuoyuan (") + columns() +
                    QStringLiteral(") VALUES (?,?,?,?,1,0,'')"),
                {newId, n, hash, Rights::roleName(role)});
        AuditLog::add(db, shop, AuditLog::Action::addOperator(), 0, QString(),
                      QStringLiteral("操作员 %1: %2").arg(n, describe({newId, n, role, true})));
    });
    // *id is set only when the write succeeded.
    if (r.ok() && id)
        *id = newId;
    return r;
}

DbResult change(Shop &shop, qint32 id, Rights::Role role, bool active) {
    if (DbResult r = shop.check(Rights::Right::Operators); !r.ok())
        return r;
    return shop.write([&](Db &db) {
        // Takes the managers' rows: two managers demoting each other at once on two tills
        // must not leave the shop without one.
        db.exec(
            QStringLiteral("UPDATE caozuoyuan SET \"启用\" = \"启用\" WHERE \"角色\" = '店长'"));
        const Row row = rowById(db, id);
        const Operator after{id, row.op.name, role, active};
        // Only an active manager counts; demoting or deactivating an inactive one needs no check.
        const bool wasManager = row.op.active && row.op.role == Rights::Role::Manager;
        const bool staysManager = active && role == Rights::Role::Manager;
        if (wasManager && !staysManager) {
            // The other active managers; with none, this change would leave the shop without one.
            const int others =
                db.scalar(QStringLiteral("SELECT count(*) FROM caozuoyuan WHERE \"角色\" = '店长' "
                                         "AND \"启用\" = 1 AND \"编号\" <> ?"),
                          {id})
                    .toInt();
            if (others == 0)
                throw DbRefusal{Msg::lastManager()};
        }
        // An unchanged role and state writes nothing and logs nothing, after the manager check has
        // passed.
        if (row.op.role == role && row.op.active == active)
            return;
        db.exec(
            QStringLiteral("UPDATE caozuoyuan SET \"角色\" = ?, \"启用\" = ? WHERE \"编号\" = ?"),
            {Rights::roleName(role), active ? 1 : 0, id});
        // The entry holds the state after the change and the state before it.
        AuditLog::add(db, shop, AuditLog::Action::changeOperator(), 0, QString(),
                      QStringLiteral("操作员 %1: %2").arg(row.op.name, describe(after)),
                      QStringLiteral("操作员 %1: %2").arg(row.op.name, describe(row.op)));
    });
}

namespace {
// Shared by setPassword and changeOwnPassword, each of which checks first; the hash is made before
// the write, and rowById refuses the change when the operator is gone.
DbResult writePassword(Shop &shop, qint32 id, const QString &password) {
    const QString hash = Settings::hashPassword(password);
    return shop.write([&](Db &db) {
        const Row row = rowById(db, id);
        // A new password also ends a wait after wrong ones.
        db.exec(QStringLiteral("UPDATE caozuoyuan SET \"密码\" = ?, \"连续失败\" = 0, "
                               "\"等待至\" = '' WHERE \"编号\" = ?"),
                {hash, id});
        AuditLog::add(db, shop, AuditLog::Action::changePassword(), 0, QString(),
                      QStringLiteral("操作员 %1 的密码").arg(row.op.name));
    });
}
} // namespace

// The manager sets anyone's password without knowing the old one.
DbResult setPassword(Shop &shop, qint32 id, const QString &password) {
    if (DbResult r = shop.check(Rights::Right::Operators); !r.ok())
        return r;
    if (password.isEmpty())
        return DbResult::refused(Msg::passwordEmpty());
    return writePassword(shop, id, password);
}

DbResult changeOwnPassword(Shop &shop, const QString &oldPassword, const QString &newPassword) {
    std::optional<Row> row;
    // The operator is looked up by the current operator's name, not by number.
    DbResult r = shop.read([&](Db &db) { row = rowByName(db, shop.currentOperator().name); });
    if (!r.ok())
        return r;
    // A missing row and a wrong password give the same message; a wrong old password is reported
    // before an empty new one.
    if (!row || !Settings::matchesHash(row->hash, oldPassword))
        return DbResult::refused(Msg::oldPasswordWrong());
    if (newPassword.isEmpty())
        return DbResult::refused(QStringLiteral("新密码不能为空！"));
    return writePassword(shop, row->op.id, newPassword);
}

} // namespace Operators
