#include "settings/AutoBackup.h"

namespace AutoBackup {
void LoadAutoBackupConfig() {}
void afterDataChange() {}
void atExit() {}
void waitForPending() {}
} // namespace AutoBackup
