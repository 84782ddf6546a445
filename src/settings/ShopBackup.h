#pragma once

#include "settings/Backup.h"
#include "store/Shop.h"
#include "store/Transfer.h"

#include <QString>

#include <memory>

// Backup, restore and moving of a shop, whichever engine holds its data. A backup is the
// same .dbk file (an SQLite database) in both cases, so one backup restores on either.
namespace ShopBackup {

// Copies the shop's data to target. For a server, one consistent snapshot of its tables
// is built beside the settings first, then placed at the target as a local copy is.
bool copy(const Shop &shop, const QString &target, QString *error = nullptr,
          const Backup::Options &options = {});

// Replaces the shop's data by the backup file source, after keeping a safety copy of the
// current data in the data directory (its path in *safetyCopy). On a server the backup
// is checked and brought up to date as for the file, then loaded in one transaction: all
// of its rows or none.
bool restore(const Shop &shop, const QString &source, QString *safetyCopy = nullptr,
             QString *error = nullptr, const Transfer::Progress &progress = {});
// The same in two steps: the backup read, checked and loaded into a fresh database (what
// the owner is asked about), then installed. On a server the safety copy is taken in the
// transaction that replaces the rows, after the other tills' writes have stopped.
std::unique_ptr<Backup::RestorePlan> prepareRestore(const Shop &shop, const QString &source,
                                                    QString *error = nullptr);
bool installRestore(const Shop &shop, Backup::RestorePlan &plan, QString *safetyCopy = nullptr,
                    QString *error = nullptr, const Transfer::Progress &progress = {});
// Where the safety copy of a restore started now will be kept.
QString nextSafetyCopy(const Shop &shop);
// Removes what copies and restores of processes of this computer that were killed left
// in the data directory and the automatic backup's folder (temporary files, scratch
// folders).
void removeLeftovers(const Shop &shop);

// Copies the shop's local database file into an empty server database and checks it.
bool moveToServer(const Shop &shop, const ServerAddress &server, QString *error = nullptr,
                  const Transfer::Progress &progress = {});
// Copies a server database into the shop's local database file (the old file kept as a
// safety copy in the data directory, its path in *safetyCopy) and checks it.
bool moveToFile(const Shop &shop, const ServerAddress &server, QString *safetyCopy = nullptr,
                QString *error = nullptr, const Transfer::Progress &progress = {});

// The least time between two automatic copies of a server database (each is a full
// snapshot of data that several tills change all day).
constexpr int kServerCopyIntervalSeconds = 10 * 60;

} // namespace ShopBackup
