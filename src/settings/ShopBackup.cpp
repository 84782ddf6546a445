#include "settings/ShopBackup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

// A folder for scratch files beside the shop's settings (same file system as the data,
// removed with everything in it afterwards).
std::unique_ptr<QTemporaryDir> scratchDir(const Shop &shop, QString *error) {
    auto dir = std::make_unique<QTemporaryDir>(
        QDir(shop.paths().dataDir).absoluteFilePath(QStringLiteral(".pk-scratch-XXXXXX")));
    if (!dir->isValid()) {
        setError(error, QStringLiteral("无法在数据目录中建立临时文件夹: ") + dir->errorString());
        return nullptr;
    }
    return dir;
}

// A name in the data directory that no file has yet, for a safety copy.
QString freeName(const Shop &shop, const QString &name) {
    const QDir dir(shop.paths().dataDir);
    QString path = dir.absoluteFilePath(name);
    const QFileInfo fi(name);
    for (int i = 2; QFileInfo::exists(path); ++i)
        path = dir.absoluteFilePath(
            QStringLiteral("%1-%2.%3").arg(fi.completeBaseName()).arg(i).arg(fi.suffix()));
    return path;
}

} // namespace

namespace ShopBackup {

bool copy(const Shop &shop, const QString &target, QString *error, Backup::Method method) {
    if (!shop.source().isServer())
        return Backup::copyDatabase(shop.source().sqlitePath, target, error, method);
    const auto dir = scratchDir(shop, error);
    if (!dir)
        return false;
    const QString snapshot = dir->filePath(QStringLiteral("snapshot.dbk"));
    return Transfer::serverToFile(shop.source().server, snapshot, {}, error) &&
           Backup::copyDatabase(snapshot, target, error);
}

bool restore(const Shop &shop, const QString &source, QString *safetyCopy, QString *error,
             const Transfer::Progress &progress) {
    if (!shop.source().isServer())
        return Backup::restoreDatabase(source, shop.source().sqlitePath, safetyCopy, error);
    const auto dir = scratchDir(shop, error);
    if (!dir)
        return false;
    // The same checks and upgrade as a restore of the local file, on a private copy.
    const QString checked = dir->filePath(QStringLiteral("restore.dbk"));
    if (!Backup::restoreDatabase(source, checked, nullptr, error))
        return false;
    const QString safety = freeName(shop, Backup::safetyCopyName(QDateTime::currentDateTime()));
    QString why;
    if (!Transfer::serverToFile(shop.source().server, safety, {}, &why)) {
        setError(error, QStringLiteral("无法保留当前数据库的安全副本: ") + why);
        return false;
    }
    if (!Transfer::fileToServer(checked, shop.source().server, Transfer::Load::Replace, progress,
                                error))
        return false;
    if (safetyCopy)
        *safetyCopy = safety;
    return true;
}

bool moveToServer(const Shop &shop, const ServerAddress &server, QString *error,
                  const Transfer::Progress &progress) {
    const auto dir = scratchDir(shop, error);
    if (!dir)
        return false;
    // A snapshot of the local file first: its lock is held only for the copy, and the
    // load reads a file nothing else changes.
    const QString snapshot = dir->filePath(QStringLiteral("move.dbk"));
    return Backup::copyDatabase(shop.paths().dbPath, snapshot, error) &&
           Transfer::fileToServer(snapshot, server, Transfer::Load::IntoEmpty, progress, error);
}

bool moveToFile(const Shop &shop, const ServerAddress &server, QString *safetyCopy, QString *error,
                const Transfer::Progress &progress) {
    const QString live = shop.paths().dbPath;
    QString safety;
    if (QFileInfo::exists(live)) {
        safety = freeName(shop, QStringLiteral("迁移前的本机数据库-") +
                                    QDateTime::currentDateTime().toString(
                                        QStringLiteral("yyyy年MM月dd日hh时mm分ss秒")) +
                                    QStringLiteral(".dbk"));
        if (!Backup::copyDatabase(live, safety, error))
            return false;
    }
    // Built beside the live file under a temporary name, checked, then renamed over it.
    if (!Transfer::serverToFile(server, live, progress, error))
        return false;
    if (safetyCopy)
        *safetyCopy = safety;
    return true;
}

} // namespace ShopBackup
