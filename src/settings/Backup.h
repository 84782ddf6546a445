#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <memory>

class SafeFile;

// Backup and restore of the database file. Every copy of the live database is made by
// SQLite itself (its online backup, in steps, so that tills are held up only for a
// moment), written to a temporary file beside the target, checked, synced to disk and
// then renamed over the target: a failed copy leaves the old target as it was and no
// temporary file behind. A target its owner made read-only is refused; the copy gets the
// permission bits of the file it replaces, or those of a new file (0666 less the umask).
namespace Backup {

constexpr int kSafetyCopiesKept = 10;
// How many days the dated generations of a backup are kept by default.
constexpr int kDefaultKeepDays = 30;

enum class Method {
    // SQLite's online backup: a page copy of one committed state, taken in steps between
    // which other connections may write (the copy starts over after a write; after a few
    // such starts the rest is taken in one step).
    OnlineBackup,
    // SQLite's VACUUM INTO: a rebuilt, compacted copy. Slower on big files.
    VacuumInto,
};

struct Options {
    Method method = Method::OnlineBackup;
    // Leave a target that is a backup of another shop as it is, and fail (automatic
    // copies: one computer may keep several shops).
    bool keepOtherShops = false;
    // Dated generations. Negative: none. Otherwise, when the copy replaces a target
    // written on an earlier day, that one is kept beside it as "<name>-yyyy-MM-dd.dbk",
    // and generations more than keepDays days old are removed (0 keeps none). The target
    // itself, the newest copy, is never removed.
    int keepDays = -1;
    // Today, for the generations (tests set it); invalid: the clock.
    QDateTime now;
};

// Copies the live database at dbPath to target. The target must be a regular file or
// not exist yet; its directory must exist. False with a reason on failure.
bool copyDatabase(const QString &dbPath, const QString &target, QString *error = nullptr,
                  const Options &options = {});
bool copyDatabase(const QString &dbPath, const QString &target, QString *error, Method method);

// A backup read through SQLite (a journal or log beside it applied to a private copy),
// checked, and loaded into a database made fresh by the program's own schema, beside
// the database it is to replace. Nothing changes until install().
class RestorePlan {
public:
    RestorePlan();
    ~RestorePlan();
    RestorePlan(const RestorePlan &) = delete;
    RestorePlan &operator=(const RestorePlan &) = delete;

    QString source;
    QDateTime madeAt; // when the backup file was last written
    qint64 customers = 0;
    qint64 consumeEntries = 0;
    qint64 pointsEntries = 0;
    // What was mended on the way, for the owner (empty: nothing).
    QString notice;

    // The checked database, not yet in place.
    QString freshPath() const;
    // Puts the checked database in place of its target, without a safety copy (the
    // private copy of a restore onto a server).
    bool place(QString *error);

private:
    friend std::unique_ptr<RestorePlan> prepareRestore(const QString &, const QString &, QString *);
    friend bool installRestore(RestorePlan &, const QString &, QString *, QString *);
    std::unique_ptr<SafeFile> m_fresh;
};

// Prepares the restore of the backup file source over the database at dbPath (which
// need not exist). Null with the reason, in Chinese, when the backup cannot be used.
std::unique_ptr<RestorePlan> prepareRestore(const QString &source, const QString &dbPath,
                                            QString *error = nullptr);
// Replaces the live database at dbPath by the prepared one. While a write lock on the
// live database is held, a safety copy of it is kept in the data directory (its path in
// *safetyCopy) and the new file is renamed over it, so that no change another connection
// committed is lost between the two; a connection that opened the old file and writes
// afterwards is refused by SQLite and its operation runs again on the new file. A live
// file that SQLite cannot read (damaged) is kept as its plain bytes. The newest
// kSafetyCopiesKept safety copies are kept, older ones removed; a restore that fails
// leaves none, and the live database exactly as it was.
bool installRestore(RestorePlan &plan, const QString &dbPath, QString *safetyCopy = nullptr,
                    QString *error = nullptr);
// Both steps at once.
bool restoreDatabase(const QString &source, const QString &dbPath, QString *safetyCopy = nullptr,
                     QString *error = nullptr);

// "数据库备份-2011年05月03日09时07分02秒.dbk" for that moment.
QString suggestedBackupName(const QDateTime &when);
// The name of the safety copy kept by a restore at that moment.
QString safetyCopyName(const QDateTime &when);
// The dated generation of target written on day: "<folder>/<name>-yyyy-MM-dd.dbk".
QString generationName(const QString &target, const QDate &day);

} // namespace Backup
