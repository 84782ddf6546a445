#include "store/DataDir.h"

#include "store/Dialect.h"
#include "store/Schema.h"
#include "store/Settings.h"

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

bool chooseSource(const Shop::Paths &paths, const QString &serverUri, DataSource *source,
                  QString *error)
{
    if (serverUri.isEmpty()) {
        *source = Settings(paths.iniPath).dataSource(paths.dbPath);
        return true;
    }
    QString why;
    const auto address = ServerAddress::fromUri(serverUri, &why);
    if (!address) {
        if (error)
            *error = QStringLiteral("服务器数据库的地址无法使用: ") + why;
        return false;
    }
    *source = DataSource::onServer(*address);
    return true;
}

bool prepareServer(const ServerAddress &address, QString *error)
{
    return Dialect::prepareServer(address, error);
}

} // namespace DataDir
