#include "settings/ShopBackup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "store/SafeFile.h"
#include "store/Schema.h"

namespace {

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

// A folder for scratch files beside the shop's settings (same file system as the data,
// removed with everything in it afterwards).
std::unique_ptr<QTemporaryDir> scratchDir(const Shop &shop, QString *error) {
    auto dir = std::make_unique<QTemporaryDir>(SafeFile::scratchPattern(shop.paths().dataDir));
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

bool copy(const Shop &shop, const QString &target, QString *error, const Backup::Options &options) {
    if (!shop.source().isServer())
        return Backup::copyDatabase(shop.source().sqlitePath, target, error, options);
    const auto dir = scratchDir(shop, error);
    if (!dir)
        return false;
    const QString snapshot = dir->filePath(QStringLiteral("snapshot.dbk"));
    return Transfer::serverToFile(shop.source().server, snapshot, {}, error) &&
           Backup::copyDatabase(snapshot, target, error, options);
}

QString nextSafetyCopy(const Shop &shop) {
    return freeName(shop, Backup::safetyCopyName(QDateTime::currentDateTime()));
}

void removeLeftovers(const Shop &shop) {
    SafeFile::removeStale(shop.paths().dataDir);
    if (!shop.backup().target.isEmpty())
        SafeFile::removeStale(QFileInfo(shop.backup().target).absolutePath());
}

std::unique_ptr<Backup::RestorePlan> prepareRestore(const Shop &shop, const QString &source,
                                                    QString *error) {
    if (!shop.source().isServer())
        return Backup::prepareRestore(source, shop.source().sqlitePath, error);
    // The same checks on a private database beside the settings; its rows go to the
    // server afterwards. The plan's file lies in the data directory until then.
    const QString target = QDir(shop.paths().dataDir)
                               .absoluteFilePath(QStringLiteral(".pktmp-") + SafeFile::ownerTag() +
                                                 QStringLiteral("-restore.dbk"));
    return Backup::prepareRestore(source, target, error);
}

bool installRestore(const Shop &shop, Backup::RestorePlan &plan, QString *safetyCopy,
                    QString *error, const Transfer::Progress &progress) {
    if (!shop.source().isServer())
        return Backup::installRestore(plan, shop.source().sqlitePath, safetyCopy, error);
    const QString safety = nextSafetyCopy(shop);
    if (!Transfer::fileToServer(plan.freshPath(), shop.source().server, Transfer::Load::Replace,
                                progress, error, safety))
        return false;
    if (safetyCopy)
        *safetyCopy = safety;
    return true;
}

bool restore(const Shop &shop, const QString &source, QString *safetyCopy, QString *error,
             const Transfer::Progress &progress) {
    const auto plan = prepareRestore(shop, source, error);
    return plan && installRestore(shop, *plan, safetyCopy, error, progress);
}

bool moveToServer(const Shop &shop, const ServerAddress &server, QString *error,
                  const Transfer::Progress &progress) {
    const auto dir = scratchDir(shop, error);
    if (!dir)
        return false;
    // A snapshot of the local file first: its lock is held only for the copy, and the
    // load reads a file nothing else changes.
    const QString snapshot = dir->filePath(QStringLiteral("move.dbk"));
    if (!Backup::copyDatabase(shop.paths().dbPath, snapshot, error))
        return false;
    // A damaged file goes nowhere: the server is not touched.
    QString why;
    if (!Schema::verify(snapshot, &why)) {
        setError(error, QStringLiteral("本机数据库有损坏，不能迁移: ") + why);
        return false;
    }
    return Transfer::fileToServer(snapshot, server, Transfer::Load::IntoEmpty, progress, error);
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
