#include "settings/Backup.h"

#include "store/Database.h"
#include "store/Journal.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

QString sysError(const QString &what, int err) {
    return what + QStringLiteral(": ") + qt_error_string(err);
}

QByteArray native(const QString &path) {
    return QFile::encodeName(path);
}

// Copies everything from in (from its start, leaving its file offset alone, so that
// threads may share the descriptor) to out; false with a reason on a read or write error.
bool copyBytes(int in, int out, qint64 *copied, QString *error) {
    qint64 total = 0;
    off_t inOffset = 0;
    bool kernelCopy = true;
    QByteArray buffer;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
            n = ::copy_file_range(in, &inOffset, out, nullptr, 8 << 20, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // Not supported between these files: copy through a buffer from here on.
                kernelCopy = false;
                buffer.resize(1 << 20);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                setError(error, sysError(QStringLiteral("复制数据库文件失败"), errno));
                return false;
            }
        } else {
            n = ::pread(in, buffer.data(), buffer.size(), inOffset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                setError(error, sysError(QStringLiteral("读取数据库文件失败"), errno));
                return false;
            }
            inOffset += n;
            if (!SafeFile::writeAll(out, buffer.constData(), n)) {
                setError(error, sysError(QStringLiteral("写入备份文件失败"), errno));
                return false;
            }
        }
        if (n == 0)
            break;
        total += n;
    }
    if (copied)
        *copied = total;
    return true;
}

// Descriptors of live database files. On POSIX, closing any descriptor of a file drops
// every lock this process holds on it, those of SQLite's connections included (another
// thread may be in the middle of a write). So a descriptor of a database file is opened
// once per file (inode) and kept for the life of the process. The one exception is a
// file that has no name any more (replaced by a restore, or deleted): nobody can open
// it again, so no lock on it protects anything, and its descriptor is closed once no
// copy is reading from it.
class LiveFiles {
public:
    struct Entry {
        dev_t dev;
        ino_t ino;
        int fd;
        int users;
    };

    // A descriptor of the file now at path, or -1 with errno set.
    static int acquire(const QByteArray &path) {
        std::lock_guard guard(s_mutex);
        pruneUnlinked();
        struct stat st {};
        if (::stat(path.constData(), &st) != 0)
            return -1;
        for (Entry &e : s_entries) {
            if (e.dev == st.st_dev && e.ino == st.st_ino) {
                ++e.users;
                return e.fd;
            }
        }
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat fst {};
        if (::fstat(fd, &fst) != 0)
            fst = st;
        // Kept even if the name moved on to another file meanwhile: see above.
        s_entries.push_back({fst.st_dev, fst.st_ino, fd, 1});
        return fd;
    }
    static void release(int fd) {
        std::lock_guard guard(s_mutex);
        for (Entry &e : s_entries) {
            if (e.fd == fd && e.users > 0) {
                --e.users;
                break;
            }
        }
    }

private:
    static void pruneUnlinked() {
        for (auto it = s_entries.begin(); it != s_entries.end();) {
            struct stat st {};
            if (it->users == 0 && ::fstat(it->fd, &st) == 0 && st.st_nlink == 0) {
                ::close(it->fd);
                it = s_entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    static inline std::mutex s_mutex;
    static inline std::vector<Entry> s_entries;
};

class LiveFile {
public:
    explicit LiveFile(const QString &path) : m_fd(LiveFiles::acquire(native(path))) {}
    ~LiveFile() {
        if (m_fd >= 0)
            LiveFiles::release(m_fd);
    }
    LiveFile(const LiveFile &) = delete;
    LiveFile &operator=(const LiveFile &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The target of a copy: a regular file or nothing yet, never the live database itself,
// never a file its owner has made read-only. A symbolic link is followed, so the copy
// lands where the link points. *existing gets the target's status when it is there.
bool resolveTarget(const QString &dbPath, const QString &target, QByteArray *resolved,
                   std::optional<struct stat> *existing, QString *error) {
    if (target.isEmpty()) {
        setError(error, QStringLiteral("备份位置为空"));
        return false;
    }
    QFileInfo fi(target);
    QString path = fi.absoluteFilePath();
    if (fi.isSymLink()) {
        const QString linked = fi.canonicalFilePath();
        path = linked.isEmpty() ? fi.symLinkTarget() : linked;
        fi = QFileInfo(path);
    }
    if (fi.exists() && !fi.isFile()) {
        setError(error, QStringLiteral("备份位置不是普通文件: ") + target);
        return false;
    }
    // SQLite takes a file named like one of its side files for one, and deletes it.
    if (Journal::isSideFileName(QFileInfo(target).fileName()) ||
        Journal::isSideFileName(fi.fileName())) {
        setError(
            error,
            QStringLiteral(
                "备份文件的名字不能以 -journal、-wal 或 -shm 结尾(这是数据库日志文件的名字): ") +
                target);
        return false;
    }
    // The database under its own name in another letter case is the database itself
    // where the file system ignores case.
    for (const QFileInfo &live : {QFileInfo(dbPath), QFileInfo(SafeFile(dbPath).target())}) {
        if (QFileInfo(fi.absolutePath()).canonicalFilePath() ==
                QFileInfo(live.absolutePath()).canonicalFilePath() &&
            fi.fileName().compare(live.fileName(), Qt::CaseInsensitive) == 0) {
            setError(error, QStringLiteral("备份位置不能是数据库文件本身"));
            return false;
        }
    }
    if (!QFileInfo(fi.absolutePath()).isDir()) {
        setError(error, QStringLiteral("备份位置所在的文件夹不存在: ") + fi.absolutePath());
        return false;
    }
    if (fi.exists() && fi.canonicalFilePath() == QFileInfo(dbPath).canonicalFilePath()) {
        setError(error, QStringLiteral("备份位置不能是数据库文件本身"));
        return false;
    }
    existing->reset();
    struct stat st {};
    if (::stat(native(path).constData(), &st) == 0) {
        // Replacing needs only the right to write the folder; a file its owner made
        // read-only is meant to stay as it is.
        if (!(st.st_mode & S_IWUSR)) {
            setError(error, QStringLiteral("备份位置的文件是只读的: ") + target);
            return false;
        }
        *existing = st;
    }
    *resolved = native(path);
    return true;
}

bool sameFileSystem(const QString &a, const QString &b) {
    struct stat sa {
    }, sb{};
    if (::stat(native(a).constData(), &sa) != 0 || ::stat(native(b).constData(), &sb) != 0)
        return true;
    return sa.st_dev == sb.st_dev;
}

enum class Snapshot {
    Copied,
    SqliteFailed, // SQLite could not open or read the live file (the reason says why)
    CopyFailed,   // reading or writing the bytes failed
};

Snapshot lockedFileCopy(const QString &dbPath, SafeFile &tmp, QString *error) {
    Db db(dbPath);
    if (!db.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + db.openError());
        return Snapshot::SqliteFailed;
    }
    try {
        // A reading transaction starts with a read, which takes SQLite's shared lock
        // (rolling back a hot journal first). Until the transaction ends no writer can
        // change the file, so the bytes copied below are one committed state of it.
        db.begin(false);
    } catch (const DbException &e) {
        setError(error, QStringLiteral("读取数据库失败: ") + e.text);
        return Snapshot::SqliteFailed;
    }
    // The shared descriptor of the live file: never closed here (see LiveFiles).
    const LiveFile in(dbPath);
    if (in.fd() < 0) {
        setError(error, sysError(QStringLiteral("无法读取数据库文件"), errno));
        db.rollback();
        return Snapshot::CopyFailed;
    }
    struct stat st {};
    qint64 copied = 0;
    bool ok = ::fstat(in.fd(), &st) == 0 && copyBytes(in.fd(), tmp.handle(), &copied, error);
    if (ok && copied != qint64(st.st_size)) {
        setError(error, QStringLiteral("复制数据库文件失败: 长度不符"));
        ok = false;
    }
    db.rollback();
    return ok ? Snapshot::Copied : Snapshot::CopyFailed;
}

bool vacuumInto(const QString &dbPath, SafeFile &tmp, QString *error) {
    Db db(dbPath);
    if (!db.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + db.openError());
        return false;
    }
    try {
        // VACUUM INTO writes into the empty temporary file made for it.
        db.exec(QStringLiteral("VACUUM INTO ?"), {tmp.tempPath()});
    } catch (const DbException &e) {
        setError(error, QStringLiteral("复制数据库失败: ") + e.text);
        return false;
    }
    return true;
}

QString uniqueInDir(const QDir &dir, const QString &name) {
    QString candidate = dir.absoluteFilePath(name);
    const QString stem = QFileInfo(name).completeBaseName();
    const QString suffix = QFileInfo(name).suffix();
    for (int i = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++i)
        candidate = dir.absoluteFilePath(QStringLiteral("%1-%2.%3").arg(stem).arg(i).arg(suffix));
    return candidate;
}

// Copies the live database to the resolved target. modeOf: the file whose permission
// bits the copy gets (the target it replaces); without one a new file's mode.
bool copyLive(const QString &dbPath, const QByteArray &resolved,
              const std::optional<struct stat> &modeOf, Backup::Method method, QString *error,
              Snapshot *outcome = nullptr) {
    if (outcome)
        *outcome = Snapshot::CopyFailed;
    const QString targetPath = QFile::decodeName(resolved);
    SafeFile tmp(targetPath);
    auto createTmp = [&] { return tmp.open(error) && (!modeOf || tmp.setMode(*modeOf, error)); };
    if (method == Backup::Method::VacuumInto)
        return createTmp() && vacuumInto(dbPath, tmp, error) && tmp.commit(error);
    if (method == Backup::Method::StagedFileCopy) {
        // Writers wait while the shared lock is held, and a big file or a slow target
        // must not make them wait long: the snapshot is taken beside the database, then
        // the lock is given up, then the snapshot is moved (same file system) or copied
        // to the target. The stage is never committed over the database itself.
        SafeFile stage(QFileInfo(dbPath).absoluteFilePath());
        QString stageError;
        if (stage.open(&stageError)) {
            const Snapshot s = lockedFileCopy(dbPath, stage, &stageError);
            if (s == Snapshot::Copied) {
                if (outcome)
                    *outcome = s;
                if (sameFileSystem(QFileInfo(dbPath).absolutePath(),
                                   QFileInfo(targetPath).absolutePath())) {
                    if ((modeOf && !stage.setMode(*modeOf, error)) || !stage.sync(error))
                        return false;
                    if (stage.renameOver(targetPath))
                        return true;
                    // Two mounts of one file system: no rename between them, so copy.
                    if (errno != EXDEV) {
                        setError(error, sysError(QStringLiteral("无法替换目标文件"), errno));
                        return false;
                    }
                }
                return createTmp() && copyBytes(stage.handle(), tmp.handle(), nullptr, error) &&
                       tmp.commit(error);
            }
            if (s == Snapshot::SqliteFailed) {
                setError(error, stageError);
                if (outcome)
                    *outcome = s;
                return false;
            }
        }
        // No room beside the database: copy straight to the target instead.
    }
    if (!createTmp())
        return false;
    const Snapshot s = lockedFileCopy(dbPath, tmp, error);
    if (outcome)
        *outcome = s;
    return s == Snapshot::Copied && tmp.commit(error);
}

// The bytes of the live file as they are, without SQLite: for a file SQLite cannot read.
bool rawCopy(const QString &dbPath, const QByteArray &target, const struct stat &modeOf,
             QString *error) {
    SafeFile tmp(QFile::decodeName(target));
    if (!tmp.open(error) || !tmp.setMode(modeOf, error))
        return false;
    const LiveFile in(dbPath);
    if (in.fd() < 0) {
        setError(error, sysError(QStringLiteral("无法读取数据库文件"), errno));
        return false;
    }
    return copyBytes(in.fd(), tmp.handle(), nullptr, error) && tmp.commit(error);
}

// A database in WAL mode says so in bytes 18 and 19 of its header. A backup file alone
// (without its -wal) is a complete, checkpointed state; marked as a rollback-journal
// database it opens as the program's own files do, without a WAL beside it.
bool clearWalMark(int fd, QString *error) {
    unsigned char version[2] = {0, 0};
    const ssize_t n = ::pread(fd, version, 2, 18);
    if (n != 2 || version[0] != 2 || version[1] != 2)
        return true;
    const unsigned char rollback[2] = {1, 1};
    if (::pwrite(fd, rollback, 2, 18) != 2) {
        setError(error, sysError(QStringLiteral("写入数据库文件失败"), errno));
        return false;
    }
    return true;
}

// Safety copies of restores, newest first: "恢复前的数据库-<time>[-<n>].dbk".
void pruneSafetyCopies(const QString &folder, int keep) {
    static const QRegularExpression name(QStringLiteral(
        "^恢复前的数据库-(\\d{4}年\\d{2}月\\d{2}日\\d{2}时\\d{2}分\\d{2}秒)(?:-(\\d+))?\\.dbk$"));
    struct Copy {
        QString time;
        int n;
        QString path;
    };
    std::vector<Copy> copies;
    const QDir dir(folder);
    for (const QString &f : dir.entryList(QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch m = name.match(f);
        if (m.hasMatch())
            copies.push_back({m.captured(1), m.captured(2).isEmpty() ? 1 : m.captured(2).toInt(),
                              dir.absoluteFilePath(f)});
    }
    if (int(copies.size()) <= keep)
        return;
    std::sort(copies.begin(), copies.end(), [](const Copy &a, const Copy &b) {
        return a.time != b.time ? a.time > b.time : a.n > b.n;
    });
    for (size_t i = size_t(keep); i < copies.size(); ++i) {
        QFile::remove(copies[i].path);
        // A journal kept with the copy of a damaged database goes with it.
        for (const char *suffix : {"-journal", "-wal"})
            QFile::remove(copies[i].path + QLatin1String(suffix));
    }
}

} // namespace

namespace Backup {

bool copyDatabase(const QString &dbPath, const QString &target, QString *error, Method method) {
    QByteArray resolved;
    std::optional<struct stat> existing;
    if (!resolveTarget(dbPath, target, &resolved, &existing, error))
        return false;
    if (!QFileInfo(dbPath).isFile()) {
        setError(error, QStringLiteral("数据库文件不存在: ") + dbPath);
        return false;
    }
    return copyLive(dbPath, resolved, existing, method, error);
}

bool restoreDatabase(const QString &source, const QString &dbPath, QString *safetyCopy,
                     QString *error) {
    const QFileInfo src(source);
    if (!src.exists()) {
        setError(error, QStringLiteral("备份文件不存在: ") + source);
        return false;
    }
    if (!src.isFile()) {
        setError(error, QStringLiteral("备份文件不是普通文件: ") + source);
        return false;
    }
    const QFileInfo live(dbPath);
    if (live.exists() && src.canonicalFilePath() == live.canonicalFilePath()) {
        setError(error, QStringLiteral("不能用数据库文件本身恢复"));
        return false;
    }
    const QDir dataDir = live.absoluteDir();
    std::optional<struct stat> liveStat;
    {
        struct stat st {
        }, srcSt{};
        if (::stat(native(live.absoluteFilePath()).constData(), &st) == 0) {
            liveStat = st;
            // Another name (a hard link) of the live file is the live file all the same.
            if (::stat(native(source).constData(), &srcSt) == 0 && srcSt.st_dev == st.st_dev &&
                srcSt.st_ino == st.st_ino) {
                setError(error, QStringLiteral("不能用数据库文件本身恢复"));
                return false;
            }
        }
    }

    // 1. A private copy of the chosen file beside the live database: what is checked is
    //    exactly what gets installed, and the user's file is never touched.
    SafeFile tmp(live.absoluteFilePath());
    if (!tmp.open(error))
        return false;
    if (liveStat && !tmp.setMode(*liveStat, error))
        return false;
    {
        const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            setError(error, sysError(QStringLiteral("无法读取备份文件"), errno));
            return false;
        }
        const bool ok = copyBytes(in, tmp.handle(), nullptr, error);
        ::close(in);
        if (!ok || !clearWalMark(tmp.handle(), error) || !tmp.sync(error) || !tmp.close(error))
            return false;
    }
    // 2. It must be a sound database of this program; an older one is brought up to date.
    QString why;
    if (!Schema::verify(tmp.tempPath(), &why)) {
        setError(error, QStringLiteral("所选文件不是本程序的有效数据库备份: ") + why);
        return false;
    }
    if (!Schema::upgrade(tmp.tempPath(), &why)) {
        setError(error, QStringLiteral("无法升级所选的数据库备份: ") + why);
        return false;
    }
    // 3. A journal or log of another file beside the live one would be applied by SQLite
    //    to the live file (for the safety copy) and then to the new one: out of the way.
    QString why2;
    if (Journal::check(dbPath, &why2) == Journal::State::Foreign &&
        Journal::setAside(dbPath, &why2).isEmpty()) {
        setError(error, why2);
        return false;
    }
    // 4. Keep the current database before it is replaced. Its side files lie beside the
    //    file itself, which for a link is where the link points.
    const QByteArray realDb = native(tmp.target());
    QString safety;
    std::vector<std::pair<QByteArray, QByteArray>> movedSideFiles; // (from, to)
    // Any failure from here on takes the safety copy back: it would keep a state that
    // was never replaced.
    auto undoSafetyCopy = [&] {
        for (const auto &[from, to] : movedSideFiles)
            ::rename(to.constData(), from.constData());
        if (!safety.isEmpty())
            QFile::remove(safety);
    };
    if (liveStat) {
        safety = uniqueInDir(dataDir, safetyCopyName(QDateTime::currentDateTime()));
        const QByteArray safetyPath = native(safety);
        Snapshot how = Snapshot::CopyFailed;
        if (!copyLive(dbPath, safetyPath, liveStat, Method::LockedFileCopy, &why, &how)) {
            // A live file that SQLite cannot read (damaged) must not stand in the way of
            // the good backup: its bytes are kept as they are. A file that is merely busy
            // is not replaced under its writer.
            QString rawWhy;
            if (how != Snapshot::SqliteFailed || why.contains(QLatin1String("locked")) ||
                !rawCopy(dbPath, safetyPath, *liveStat, &rawWhy)) {
                QFile::remove(safety); // a copy that failed half-way is no safety copy
                setError(error, QStringLiteral("无法保留当前数据库的安全副本: ") + why +
                                    (rawWhy.isEmpty() ? QString() : QStringLiteral("; ") + rawWhy));
                return false;
            }
            // A journal of the damaged file belongs with its copy, not with the new file.
            for (const char *suffix : {"-journal", "-wal"}) {
                const QByteArray j = realDb + suffix;
                if (::access(j.constData(), F_OK) != 0)
                    continue;
                if (::rename(j.constData(), (safetyPath + suffix).constData()) != 0) {
                    setError(error,
                             sysError(QStringLiteral("无法移走损坏数据库的日志文件"), errno));
                    undoSafetyCopy();
                    return false;
                }
                movedSideFiles.emplace_back(j, safetyPath + suffix);
            }
        }
    }
    // Taking the safety copy rolled back any hot journal of the live file. A journal that
    // is still there belongs to a writer at work and must not be applied to the new
    // file, so stop rather than guess.
    for (const char *suffix : {"-journal", "-wal"}) {
        if (::access((realDb + suffix).constData(), F_OK) == 0) {
            setError(error,
                     QStringLiteral("数据库正在使用中: ") + QFile::decodeName(realDb + suffix));
            undoSafetyCopy();
            return false;
        }
    }
    // 5. One rename replaces the live database (a link stays, the file it points to is
    //    replaced).
    if (!tmp.commit(error)) {
        undoSafetyCopy();
        return false;
    }
    if (safetyCopy)
        *safetyCopy = safety;
    pruneSafetyCopies(dataDir.absolutePath(), kSafetyCopiesKept);
    return true;
}

QString suggestedBackupName(const QDateTime &when) {
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf("数据库备份-%04d年%02d月%02d日%02d时%02d分%02d秒.dbk", d.year(),
                             d.month(), d.day(), t.hour(), t.minute(), t.second());
}

QString safetyCopyName(const QDateTime &when) {
    return QStringLiteral("恢复前的数据库-") +
           when.toString(QStringLiteral("yyyy年MM月dd日hh时mm分ss秒")) + QStringLiteral(".dbk");
}

} // namespace Backup
