/*
 * Holds the process-wide paths and backup settings; init points the file paths into one data
 * directory.
 */
#include "store/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

QString g_strDataDir;
QString g_strDbPath;
QString g_strCfgPath;
QString g_strHelpPath;
QString g_strIniPath;
int g_nBackupMode = 0;
QString g_strBackupPath;

namespace AppPaths {

// A relative dataDir is resolved against the current directory. The backup mode and path are not
// set here.
void init(const QString &dataDir, const QString &helpDir)
{
    QDir dir(dataDir);
    g_strDataDir = dir.absolutePath();
    g_strDbPath = dir.absoluteFilePath(QStringLiteral("kehu.db"));
    g_strCfgPath = dir.absoluteFilePath(QStringLiteral("autobk.cfg"));
    g_strIniPath = dir.absoluteFilePath(QStringLiteral("pointkeeper.ini"));
    g_strHelpPath = QDir(helpDir).absoluteFilePath(QStringLiteral("pointguide.html"));
}

QString defaultDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace AppPaths
