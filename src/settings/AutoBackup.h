#pragma once

#include <QString>

namespace AutoBackup {
// Reads autobk.cfg into g_nBackupMode and g_strBackupPath, creating it when missing.
void LoadAutoBackupConfig();
// The step after every change of customer or ledger data: a copy in mode 1.
void afterDataChange();
// The step at close: a copy in mode 2.
void atExit();
// Waits for a copy still under way.
void waitForPending();
} // namespace AutoBackup
