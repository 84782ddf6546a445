/*
 * Gets the shop's data store ready before anything opens it. prepare creates the directory, moves
 * a stray journal aside through Journal, then creates or upgrades the SQLite file through Schema.
 * chooseSource decides between the settings file's choice and a server URI given for this run. The
 * two server functions pass straight through to Dialect. prepare has to run before any connection
 * is made, because a journal is only harmless once it has been moved before SQLite reads it.
 */
#include "store/DataDir.h"

#include "store/Dialect.h"
#include "store/Journal.h"
#include "store/Schema.h"
#include "store/Settings.h"

#include <QDir>
#include <QFileInfo>

namespace DataDir {

bool prepare(const QString &dataDir, QString *error, QStringList *notices) {
    if (!QDir().mkpath(dataDir)) {
        if (error)
            *error = QStringLiteral("无法创建数据目录: ") + dataDir;
        return false;
    }
    // The file name is fixed, so the database is always kehu.db directly inside dataDir.
    const QString db = QDir(dataDir).absoluteFilePath(QStringLiteral("kehu.db"));
    const bool exists = QFileInfo::exists(db);
    QString why;
    // why holds Journal's reason and ends up in the notice, so the user learns which file was
    // moved.
    const Journal::State state = Journal::check(db, &why);
    // Without a database every side file is left over from a file that has gone; with
    // one, only those of another file are moved.
    if ((!exists && state != Journal::State::None) || state == Journal::State::Foreign) {
        QString moveError;
        const QString moved = Journal::setAside(db, &moveError);
        // An empty path from setAside means the move failed, and moveError then says why.
        if (moved.isEmpty()) {
            // Opening the database now would let SQLite apply the journal to it.
            if (error)
                *error = moveError;
            return false;
        }
        if (notices) {
            *notices
                << (exists
                        ? QStringLiteral("数据库旁边有一个不属于它的日志文件(%1)"
                                         "，可能是上次写入中断后数据库文件被替换所留下的。"
                                         "为免损坏数据库，已把它移到:\n%2\n数据库本身没有改动。")
                              .arg(why, QDir::toNativeSeparators(moved))
                        : QStringLiteral(
                              "数据库文件不存在，但留有上次写入中断时的日志文件。已把它移到:\n%1\n"
                              "并新建了一个空的数据库。如需找回原来的数据，请在“系统设置”中从备份恢"
                              "复数据库。")
                              .arg(QDir::toNativeSeparators(moved)));
        }
    }
    // Existence was checked before the journal was moved, so moving a side file never makes a
    // present database count as missing.
    if (!exists)
        return Schema::createDatabase(db, error);
    // An existing file is only ever upgraded, never replaced.
    return Schema::upgrade(db, error);
}

bool chooseSource(const Shop::Paths &paths, const QString &serverUri, DataSource *source,
                  QString *error) {
    // With no URI, the settings file decides; paths.dbPath is passed along for the file case.
    if (serverUri.isEmpty()) {
        *source = Settings(paths.iniPath).dataSource(paths.dbPath);
        return true;
    }
    QString why;
    const auto address = ServerAddress::fromUri(serverUri, &why);
    // A URI that will not parse stops the start with fromUri's reason instead of falling back to
    // the settings file.
    if (!address) {
        if (error)
            *error = QStringLiteral("服务器数据库的地址无法使用: ") + why;
        return false;
    }
    *source = DataSource::onServer(*address);
    return true;
}

bool prepareServer(const ServerAddress &address, QString *error) {
    return Dialect::prepareServer(address, error);
}

bool probeServer(const ServerAddress &address, QString *report) {
    return Dialect::probe(address, report);
}

} // namespace DataDir
