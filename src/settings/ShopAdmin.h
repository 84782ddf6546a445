#pragma once

#include "settings/Backup.h"
#include "store/Shop.h"
#include "store/Transfer.h"

#include <QString>

// What the manager does in 系统设置, as core operations: each checks the operator's
// right before it starts and records what it did in the operation log.
namespace ShopAdmin {

// The points rate (settings file), with the rate before in the log.
DbResult setPointsRate(Shop &shop, int rate);
// The automatic backup policy, for this run and in autobk.cfg.
DbResult setAutoBackup(Shop &shop, const BackupSetting &setting);
// Which database the shop uses from the next start.
DbResult setDataSource(Shop &shop, bool useServer, const ServerAddress &address);

// A backup by hand. False with the reason (a refusal included) in *error.
bool backup(Shop &shop, const QString &target, QString *error = nullptr);
// A restore in two steps: the backup checked and loaded (its figures can then be shown
// to the manager), then put in place. The backup brings its own operators: *notice names those
// whose password is now the one they had when the backup was made (empty when none).
std::unique_ptr<Backup::RestorePlan> prepareRestore(Shop &shop, const QString &source,
                                                    QString *error = nullptr);
bool installRestore(Shop &shop, Backup::RestorePlan &plan, QString *safetyCopy = nullptr,
                    QString *error = nullptr, QString *notice = nullptr,
                    const Transfer::Progress &progress = {});
// Both steps at once.
bool restore(Shop &shop, const QString &source, QString *safetyCopy = nullptr,
             QString *error = nullptr, QString *notice = nullptr,
             const Transfer::Progress &progress = {});
// Moves of the shop's data between the file and a server.
bool moveToServer(Shop &shop, const ServerAddress &server, QString *error = nullptr,
                  const Transfer::Progress &progress = {});
bool moveToFile(Shop &shop, const ServerAddress &server, QString *safetyCopy = nullptr,
                QString *error = nullptr, const Transfer::Progress &progress = {});

} // namespace ShopAdmin
