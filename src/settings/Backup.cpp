#include "settings/Backup.h"

#include "store/Database.h"
#include "store/Schema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString sysError(const QString &what, int err)
{
    return what + QStringLiteral(": ") + qt_error_string(err);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Temporary files are "<target>.pktmp-XXXXXX". One left behind by a run that was killed
// mid-copy is removed by the next copy to the same target; a young one may belong to a
// copy still under way and is left alone.
const char kTempMark[] = ".pktmp-";

void removeStaleTemps(const QString &base)
{
    const QFileInfo fi(base);
    const QString prefix = fi.fileName() + QLatin1String(kTempMark);
    const QDateTime old = QDateTime::currentDateTime().addSecs(-15 * 60);
    const QFileInfoList found = fi.absoluteDir().entryInfoList(
        {QStringLiteral("*") + QLatin1String(kTempMark) + QStringLiteral("*")},
        QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &t : found) {
        const QString name = t.fileName();
        if (name.size() == prefix.size() + 6 && name.startsWith(prefix) && !t.isSymLink() &&
            t.lastModified() < old)
            QFile::remove(t.absoluteFilePath());
    }
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
public:
    // Creates a new empty file "<base>.pktmp-XXXXXX" beside base.
    bool create(const QString &base, QString *error)
    {
        removeStaleTemps(base);
        QByteArray templ = native(base) + kTempMark + "XXXXXX";
        m_fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (m_fd < 0) {
            setError(error, sysError(QStringLiteral("无法在目标位置创建文件"), errno));
            return false;
        }
        m_path = templ;
        return true;
    }
    ~TempFile()
    {
        closeFd();
        if (!m_path.isEmpty())
            ::unlink(m_path.constData());
    }
    int fd() const { return m_fd; }
    QString path() const { return QFile::decodeName(m_path); }
    QByteArray nativePath() const { return m_path; }
    bool closeFd(QString *error = nullptr)
    {
        if (m_fd < 0)
            return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        if (rc != 0) {
            setError(error, sysError(QStringLiteral("写入备份文件失败"), errno));
            return false;
        }
        return true;
    }
    bool sync(QString *error)
    {
        if (::fsync(m_fd) != 0) {
            setError(error, sysError(QStringLiteral("写入备份文件失败"), errno));
            return false;
        }
        return true;
    }
    // Renames the finished file over target; afterwards nothing is removed.
    bool commit(const QByteArray &target, QString *error)
    {
        if (m_fd >= 0 && (!sync(error) || !closeFd(error)))
            return false;
        if (::rename(m_path.constData(), target.constData()) != 0) {
            setError(error, sysError(QStringLiteral("无法替换目标文件"), errno));
            return false;
        }
        m_path.clear();
        syncDirectory(target);
        return true;
    }
    static void syncDirectory(const QByteArray &file)
    {
        const QByteArray dir = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absolutePath());
        const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }

private:
    int m_fd = -1;
    QByteArray m_path;
};

// Copies everything from in to out; false with a reason on a read or write error.
bool copyBytes(int in, int out, qint64 *copied, QString *error)
{
    qint64 total = 0;
    bool kernelCopy = true;
    QByteArray buffer;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP)) {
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
            n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                setError(error, sysError(QStringLiteral("读取数据库文件失败"), errno));
                return false;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.constData() + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    setError(error, sysError(QStringLiteral("写入备份文件失败"), w < 0 ? errno : ENOSPC));
                    return false;
                }
                done += w;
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

// The target of a copy: a regular file or nothing yet, never the live database itself.
// A symbolic link is followed, so the copy lands where the link points.
bool resolveTarget(const QString &dbPath, const QString &target, QByteArray *resolved,
                   QString *error)
{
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
    if (!QFileInfo(fi.absolutePath()).isDir()) {
        setError(error, QStringLiteral("备份位置所在的文件夹不存在: ") + fi.absolutePath());
        return false;
    }
    if (fi.exists() && fi.canonicalFilePath() == QFileInfo(dbPath).canonicalFilePath()) {
        setError(error, QStringLiteral("备份位置不能是数据库文件本身"));
        return false;
    }
    *resolved = native(path);
    return true;
}

bool sameFileSystem(const QString &a, const QString &b)
{
    struct stat sa {}, sb {};
    if (::stat(native(a).constData(), &sa) != 0 || ::stat(native(b).constData(), &sb) != 0)
        return true;
    return sa.st_dev == sb.st_dev;
}

bool lockedFileCopy(const QString &dbPath, TempFile &tmp, QString *error)
{
    Db db(dbPath);
    if (!db.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + db.openError());
        return false;
    }
    try {
        // The first read of the transaction takes SQLite's shared lock (rolling back a
        // hot journal first). Until the transaction ends no writer can change the file,
        // so the bytes copied below are one committed state of the database.
        db.begin(false);
        db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        const int in = ::open(native(dbPath).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            setError(error, sysError(QStringLiteral("无法读取数据库文件"), errno));
            db.rollback();
            return false;
        }
        struct stat st {};
        qint64 copied = 0;
        bool ok = ::fstat(in, &st) == 0 && copyBytes(in, tmp.fd(), &copied, error);
        if (ok && copied != qint64(st.st_size)) {
            setError(error, QStringLiteral("复制数据库文件失败: 长度不符"));
            ok = false;
        }
        // Keep this descriptor open until the lock is given up: closing any descriptor of
        // the file drops the process's POSIX locks on it at the system level. (Within this
        // process SQLite keeps its own lock accounting, and only one instance of the
        // program runs, so the short moment after the close does not matter.)
        db.rollback();
        ::close(in);
        return ok;
    } catch (const DbException &e) {
        setError(error, QStringLiteral("读取数据库失败: ") + e.text);
        return false;
    }
}

bool vacuumInto(const QString &dbPath, TempFile &tmp, QString *error)
{
    Db db(dbPath);
    if (!db.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + db.openError());
        return false;
    }
    try {
        // VACUUM INTO writes into the empty temporary file made for it.
        db.exec(QStringLiteral("VACUUM INTO ?"), {tmp.path()});
    } catch (const DbException &e) {
        setError(error, QStringLiteral("复制数据库失败: ") + e.text);
        return false;
    }
    return true;
}

QString uniqueInDir(const QDir &dir, const QString &name)
{
    QString candidate = dir.absoluteFilePath(name);
    const QString stem = QFileInfo(name).completeBaseName();
    const QString suffix = QFileInfo(name).suffix();
    for (int i = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++i)
        candidate = dir.absoluteFilePath(QStringLiteral("%1-%2.%3").arg(stem).arg(i).arg(suffix));
    return candidate;
}

} // namespace

namespace Backup {

bool copyDatabase(const QString &dbPath, const QString &target, QString *error, Method method)
{
    QByteArray resolved;
    if (!resolveTarget(dbPath, target, &resolved, error))
        return false;
    if (!QFileInfo(dbPath).isFile()) {
        setError(error, QStringLiteral("数据库文件不存在: ") + dbPath);
        return false;
    }
    TempFile tmp;
    if (!tmp.create(QFile::decodeName(resolved), error))
        return false;
    if (method == Method::VacuumInto)
        return vacuumInto(dbPath, tmp, error) && tmp.commit(resolved, error);
    // Writers wait while the shared lock is held; a slow target must not make them wait
    // long. (A manual backup blocks the user anyway, so it copies straight.)
    if (method == Method::StagedFileCopy &&
        !sameFileSystem(dbPath, QFileInfo(tmp.path()).absolutePath())) {
        TempFile stage;
        QString stageError;
        if (stage.create(QFileInfo(dbPath).absoluteFilePath(), &stageError) &&
            lockedFileCopy(dbPath, stage, &stageError)) {
            if (::lseek(stage.fd(), 0, SEEK_SET) != 0) {
                setError(error, sysError(QStringLiteral("复制数据库文件失败"), errno));
                return false;
            }
            return copyBytes(stage.fd(), tmp.fd(), nullptr, error) && tmp.commit(resolved, error);
        }
        // No room beside the database: copy straight to the target instead.
    }
    return lockedFileCopy(dbPath, tmp, error) && tmp.commit(resolved, error);
}

bool restoreDatabase(const QString &source, const QString &dbPath, QString *safetyCopy,
                     QString *error)
{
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

    // 1. A private copy of the chosen file beside the live database: what is checked is
    //    exactly what gets installed, and the user's file is never touched.
    TempFile tmp;
    if (!tmp.create(live.absoluteFilePath(), error))
        return false;
    {
        const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            setError(error, sysError(QStringLiteral("无法读取备份文件"), errno));
            return false;
        }
        const bool ok = copyBytes(in, tmp.fd(), nullptr, error);
        ::close(in);
        if (!ok || !tmp.sync(error) || !tmp.closeFd(error))
            return false;
    }
    // 2. It must be a sound database of this program; an older one is brought up to date.
    QString why;
    if (!Schema::verify(tmp.path(), &why)) {
        setError(error, QStringLiteral("所选文件不是本程序的有效数据库备份: ") + why);
        return false;
    }
    if (!Schema::upgrade(tmp.path(), &why)) {
        setError(error, QStringLiteral("无法升级所选的数据库备份: ") + why);
        return false;
    }
    // 3. Keep the current database before it is replaced.
    QString safety;
    if (live.exists()) {
        safety = uniqueInDir(dataDir, safetyCopyName(QDateTime::currentDateTime()));
        if (!copyDatabase(dbPath, safety, &why)) {
            setError(error, QStringLiteral("无法保留当前数据库的安全副本: ") + why);
            return false;
        }
    }
    // Taking the safety copy rolled back any hot journal of the live file. A journal that
    // is still there must not be applied to the new file, so stop rather than guess.
    for (const char *suffix : {"-journal", "-wal"}) {
        if (QFileInfo::exists(dbPath + QLatin1String(suffix))) {
            setError(error, QStringLiteral("数据库正在使用中: ") + dbPath + QLatin1String(suffix));
            return false;
        }
    }
    // 4. One rename replaces the live database.
    QFile::remove(tmp.path() + QStringLiteral("-journal"));
    if (!tmp.commit(native(live.absoluteFilePath()), error))
        return false;
    if (safetyCopy)
        *safetyCopy = safety;
    return true;
}

QString suggestedBackupName(const QDateTime &when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf("数据库备份-%04d年%02d月%02d日%02d时%02d分%02d秒.dbk", d.year(),
                             d.month(), d.day(), t.hour(), t.minute(), t.second());
}

QString safetyCopyName(const QDateTime &when)
{
    return QStringLiteral("恢复前的数据库-") + when.toString(QStringLiteral("yyyy年MM月dd日hh时mm分ss秒")) +
           QStringLiteral(".dbk");
}

} // namespace Backup
