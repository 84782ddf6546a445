#pragma once
#include <QString>

// Process-wide values set once at start-up.
extern QString g_strDataDir;   // the data directory (holds the database and the settings)
extern QString g_strDbPath;    // <data dir>/kehu.db
extern QString g_strCfgPath;   // <data dir>/autobk.cfg
extern QString g_strHelpPath;  // the user guide beside the installed program
extern QString g_strIniPath;   // <data dir>/pointkeeper.ini
extern int g_nBackupMode;      // automatic backup mode (0 off, 1 after each change, 2 at exit)
extern QString g_strBackupPath;// automatic backup target

namespace AppPaths {
// Points every path above into dataDir; helpDir is where the user guide lies.
void init(const QString &dataDir, const QString &helpDir);
// The data directory used when no --data-dir is given.
QString defaultDataDir();
} // namespace AppPaths
