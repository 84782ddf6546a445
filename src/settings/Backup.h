#pragma once

#include <QDateTime>
#include <QString>

// Backup and restore of the database file. Every copy of the live database is one
// consistent snapshot, written to a temporary file beside the target, synced to disk
// and then renamed over the target: a failed copy leaves the old target as it was and
// no temporary file behind. A target its owner made read-only is refused; the copy gets
// the permission bits of the file it replaces, or those of a new file (0666 less the
// umask).
namespace Backup {

constexpr int kSafetyCopiesKept = 10;

enum class Method {
    // A byte copy of the file made while a connection holds SQLite's shared lock, so no
    // writer can change the file during the copy. The default: about as fast as cp.
    LockedFileCopy,
    // The same, for copies made while the user keeps working: the snapshot is always
    // taken beside the database first and moved (same file system) or copied (another
    // one) to the target after the lock has been given up, so writers wait only for the
    // local copy, never for a slow target or its sync.
    StagedFileCopy,
    // SQLite's VACUUM INTO: a rebuilt, compacted copy. Slower on big files.
    VacuumInto,
};

// Copies the live database at dbPath to target. The target must be a regular file or
// not exist yet; its directory must exist. False with a reason on failure.
bool copyDatabase(const QString &dbPath, const QString &target, QString *error = nullptr,
                  Method method = Method::LockedFileCopy);

// Replaces the live database at dbPath by the backup file source. The backup is first
// copied into the data directory and checked (a database of this program, sound); an
// older version is brought up to date; then a safety copy of the live database is kept
// in the data directory (its path in *safetyCopy) and the checked file is renamed over
// the live one. A live file that SQLite cannot read (damaged) is kept as its plain bytes.
// A symbolic link as live database stays a link: the file it points to is replaced. The
// newest kSafetyCopiesKept safety copies are kept, older ones removed; a restore that
// fails leaves none.
// A backup in WAL mode is installed as a rollback-journal database. On any failure the
// live database is left exactly as it was.
bool restoreDatabase(const QString &source, const QString &dbPath, QString *safetyCopy = nullptr,
                     QString *error = nullptr);

// "数据库备份-2011年05月03日09时07分02秒.dbk" for that moment.
QString suggestedBackupName(const QDateTime &when);
// The name of the safety copy kept by a restore at that moment.
QString safetyCopyName(const QDateTime &when);

} // namespace Backup
