#pragma once

#include "store/Database.h"

#include <QString>

#include <optional>

// Automatic backup. Its setting is the one line "%d|%s" of autobk.cfg (mode, target):
// mode 1 copies the database after every change of customer or ledger data, mode 2 once
// when the program closes, any other mode (0 in particular) never. The copies are silent;
// the time and outcome of the last one are kept in the settings file for the settings
// dialog to show.
namespace AutoBackup {

// Reads autobk.cfg into g_nBackupMode and g_strBackupPath, creating it when missing.
void LoadAutoBackupConfig();
// The step after every change of customer or ledger data: a copy in mode 1. The copy
// runs on a worker thread, so the operation returns at once; changes that come while a
// copy is under way share the next copy.
void afterDataChange();
// One operation that changes customer or ledger data: Store::write on the live database
// and, once it has committed, the step above. Every such operation goes through here.
DbResult changeData(const std::function<void(Db &)> &body);
// The step at close: a copy in mode 2 (and the end of a copy still under way).
void atExit();
// Waits for a copy still under way.
void waitForPending();

struct Config {
    int mode = 0;
    QString path;
};
// The file name of the default target, and the default target itself (in the home
// directory).
QString defaultFileName();
QString defaultTarget();
// Reads the first line of a configuration file: the mode is the value of its first
// character alone (a non-digit gives 0), the target everything from the third character
// on. nullopt when the file cannot be read.
std::optional<Config> readConfig(const QString &cfgPath);
// Writes "%d|%s" without a line end, replacing the file whole. False when it cannot.
bool writeConfig(const QString &cfgPath, int mode, const QString &path);

// Makes one copy of g_strDbPath to g_strBackupPath now, on this thread, and records its
// outcome. Returns whether it succeeded.
bool copyNow();

} // namespace AutoBackup
