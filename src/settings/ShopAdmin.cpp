/*
 * Carries out the 系统设置 operations on a Shop. Each public function first checks the operator's
 * right through shop.check, then hands the work to Settings, AutoBackup or ShopBackup. Each one
 * that writes an audit row does so only after that work has succeeded, so a failed step leaves no
 * row. A restore is split into prepareRestore and installRestore: installRestore reads the
 * operators and their password hashes before the install, refills an empty operator table from
 * them, and compares the hashes afterwards to name whose password changed. Moves log on the
 * destination database through a second Shop.
 */
#include "settings/ShopAdmin.h"

#include "settings/AutoBackup.h"
#include "settings/ShopBackup.h"
#include "store/AuditLog.h"
#include "store/Operators.h"

#include <QDir>
#include <QMap>
#include <QSqlQuery>

namespace {

// Returns true when the right is refused, copying the reason into *error when error is not null;
// callers then return false or nullptr at once.
bool refused(const Shop &shop, Rights::Right right, QString *error) {
    const DbResult r = shop.check(right);
    if (r.ok())
        return false;
    if (error)
        *error = r.text;
    return true;
}

// Builds the readable text of a policy for the audit log; Off breaks out of the switch and gets
// 不自动备份.
QString policyText(const BackupSetting &s) {
    switch (s.policy) {
    case BackupPolicy::AfterEachChange:
        return QStringLiteral("每次客户数据有变更时备份到 ") + QDir::toNativeSeparators(s.target);
    case BackupPolicy::AtExit:
        return QStringLiteral("每次系统退出时备份到 ") + QDir::toNativeSeparators(s.target);
    case BackupPolicy::Off:
        break;
    }
    return QStringLiteral("不自动备份");
}

// Each operator's password hash by name.
QMap<QString, QString> passwordHashes(const Shop &shop) {
    QMap<QString, QString> out;
    // The map is cleared inside the callback, so it holds one pass's rows even if read calls the
    // callback more than once.
    shop.read([&](Db &db) {
        out.clear();
        QSqlQuery q = db.exec(QStringLiteral("SELECT \"名字\", \"密码\" FROM caozuoyuan"));
        while (q.next())
            out.insert(q.value(0).toString(), q.value(1).toString());
    });
    return out;
}

// Every operator's row as stored.
QList<QVariantList> operatorRows(const Shop &shop) {
    QList<QVariantList> rows;
    shop.read([&](Db &db) {
        rows.clear();
        QSqlQuery q = db.exec(QStringLiteral("SELECT ") + Operators::columns() +
                              QStringLiteral(" FROM caozuoyuan ORDER BY 1"));
        while (q.next()) {
            QVariantList row;
            // Seven values per row, to match the seven placeholders of the INSERT in
            // installRestore, so Operators::columns() must name exactly seven columns.
            for (int i = 0; i < 7; ++i)
                row << q.value(i);
            rows << row;
        }
    });
    return rows;
}

// Logs a change on another database than the shop's (the target of a move).
void logOn(const Shop &shop, const DataSource &where, const QString &action,
           const QString &detail) {
    // A second Shop on the destination, given the same operator and computer name so that its log
    // row names who made the move.
    Shop other(shop.paths(), where);
    other.setOperator(shop.currentOperator());
    other.setComputerName(shop.computerName());
    AuditLog::record(other, action, detail);
}

} // namespace

namespace ShopAdmin {

DbResult setPointsRate(Shop &shop, int rate) {
    if (DbResult r = shop.check(Rights::Right::Settings); !r.ok())
        return r;
    Settings settings = shop.settings();
    // The old rate is read before it is replaced, so the log holds both: moving from 100 to 50
    // records 积分率=50 with 积分率=100 as the value before.
    const int before = settings.pointsRate();
    if (!settings.setPointsRate(rate))
        return DbResult::refused(QStringLiteral("积分率设置失败！无法保存设置。"));
    AuditLog::record(shop, AuditLog::Action::settings(), QStringLiteral("积分率=%1").arg(rate),
                     QStringLiteral("积分率=%1").arg(before));
    return DbResult::success();
}

DbResult setAutoBackup(Shop &shop, const BackupSetting &setting) {
    if (DbResult r = shop.check(Rights::Right::Settings); !r.ok())
        return r;
    // Captured before setBackup, since shop.backup() returns the new setting after that call.
    const BackupSetting before = shop.backup();
    // The new setting holds for this run at once, even when it cannot be stored.
    shop.setBackup(setting);
    if (!AutoBackup::writeConfig(shop.paths().cfgPath, setting.code(), setting.target))
        return DbResult::refused(QStringLiteral("应用失败!"));
    AuditLog::record(shop, AuditLog::Action::settings(),
                     QStringLiteral("自动备份: ") + policyText(setting),
                     QStringLiteral("自动备份: ") + policyText(before));
    return DbResult::success();
}

DbResult setDataSource(Shop &shop, bool useServer, const ServerAddress &address) {
    if (DbResult r = shop.check(Rights::Right::Settings); !r.ok())
        return r;
    Settings settings = shop.settings();
    if (!settings.setDataSource(useServer, address))
        return DbResult::refused(QStringLiteral("应用失败!无法保存设置。"));
    AuditLog::record(shop, AuditLog::Action::settings(),
                     useServer ? QStringLiteral("下次启动起使用服务器数据库 ") + address.display()
                               : QStringLiteral("下次启动起使用本机数据库"));
    return DbResult::success();
}

bool backup(Shop &shop, const QString &target, QString *error) {
    if (refused(shop, Rights::Right::Backup, error))
        return false;
    if (!ShopBackup::copy(shop, target, error))
        return false;
    // The backup itself does not hold this row: it records a copy that exists.
    AuditLog::record(shop, AuditLog::Action::backup(), QDir::toNativeSeparators(target));
    return true;
}

std::unique_ptr<Backup::RestorePlan> prepareRestore(Shop &shop, const QString &source,
                                                    QString *error) {
    if (refused(shop, Rights::Right::Restore, error))
        return nullptr;
    return ShopBackup::prepareRestore(shop, source, error);
}

bool installRestore(Shop &shop, Backup::RestorePlan &plan, QString *safetyCopy, QString *error,
                    QString *notice, const Transfer::Progress &progress) {
    if (refused(shop, Rights::Right::Restore, error))
        return false;
    // Both snapshots are taken before the install, because the install replaces the operator table
    // along with everything else.
    const QMap<QString, QString> before = passwordHashes(shop);
    const QList<QVariantList> operatorsBefore = operatorRows(shop);
    if (!ShopBackup::installRestore(shop, plan, safetyCopy, error, progress))
        return false;
    // A backup of the version before operators has none: the shop keeps the operators it
    // had, with their passwords of today, rather than falling back to an old password.
    // (Their keys came from the server's key sequence, which never goes back.)
    shop.write([&](Db &db) {
        // A restored database that has any operator row keeps its own operators; only an empty
        // table is refilled from the rows read before.
        if (db.scalar(QStringLiteral("SELECT 1 FROM caozuoyuan LIMIT 1")).isValid())
            return;
        for (const QVariantList &row : operatorsBefore) {
            db.exec(QStringLiteral("INSERT INTO caozuoyuan (") + Operators::columns() +
                        QStringLiteral(") VALUES (?,?,?,?,?,?,?)"),
                    row);
        }
    });
    // A backup made before a password was changed brings the old password back: the
    // manager is told whose, so that nobody is surprised by a password he thought gone.
    const QMap<QString, QString> after = passwordHashes(shop);
    QStringList changed;
    // Lists only names found both before and after with a different hash: with before {A:h1, B:h2}
    // and after {A:h9, C:h3}, changed is [A]; operators new from the backup or gone after it are
    // not named.
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (before.contains(it.key()) && before.value(it.key()) != it.value())
            changed << it.key();
    // The notice is cleared even when nothing changed, so the caller can tell "none" from a value
    // left over from an earlier call.
    if (notice) {
        notice->clear();
        if (!changed.isEmpty())
            *notice = QStringLiteral("注意: 以下操作员的密码已恢复为备份时的密码: ") +
                      changed.join(QStringLiteral("、"));
    }
    AuditLog::record(shop, AuditLog::Action::restore(),
                     QStringLiteral("从 %1 恢复").arg(QDir::toNativeSeparators(plan.source)) +
                         (changed.isEmpty() ? QString()
                                            : QStringLiteral("; 密码恢复为备份时的操作员: ") +
                                                  changed.join(QStringLiteral("、"))));
    return true;
}

bool restore(Shop &shop, const QString &source, QString *safetyCopy, QString *error,
             QString *notice, const Transfer::Progress &progress) {
    const auto plan = prepareRestore(shop, source, error);
    // A null plan means a refusal or a failed preparation with *error already set, and
    // installRestore is then not called.
    return plan && installRestore(shop, *plan, safetyCopy, error, notice, progress);
}

bool moveToServer(Shop &shop, const ServerAddress &server, QString *error,
                  const Transfer::Progress &progress) {
    // Moves are guarded by the Restore right, like a restore, since both replace the shop's data.
    if (refused(shop, Rights::Right::Restore, error))
        return false;
    if (!ShopBackup::moveToServer(shop, server, error, progress))
        return false;
    // Logged on the server that now holds the data, not on the local file the shop was using.
    logOn(shop, DataSource::onServer(server), AuditLog::Action::move(),
          QStringLiteral("本机数据库迁移到服务器数据库 ") + server.display());
    return true;
}

bool moveToFile(Shop &shop, const ServerAddress &server, QString *safetyCopy, QString *error,
                const Transfer::Progress &progress) {
    if (refused(shop, Rights::Right::Restore, error))
        return false;
    if (!ShopBackup::moveToFile(shop, server, safetyCopy, error, progress))
        return false;
    // Logged on the local file at dbPath, which holds the data once it has been brought back from
    // the server.
    logOn(shop, DataSource::file(shop.paths().dbPath), AuditLog::Action::move(),
          QStringLiteral("服务器数据库 %1 迁移到本机数据库").arg(server.display()));
    return true;
}

} // namespace ShopAdmin
