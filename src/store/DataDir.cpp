#include "store/DataDir.h"

#include "store/Schema.h"

#include <QDir>
#include <QFileInfo>

namespace DataDir {

bool prepare(const QString &dataDir, QString *error)
{
    if (!QDir().mkpath(dataDir)) {
        if (error)
            *error = QStringLiteral("无法创建数据目录: ") + dataDir;
        return false;
    }
    const QString db = QDir(dataDir).absoluteFilePath(QStringLiteral("kehu.db"));
    if (!QFileInfo::exists(db))
        return Schema::createDatabase(db, error);
    // An existing file is only ever upgraded, never replaced.
    return Schema::upgrade(db, error);
}

} // namespace DataDir
