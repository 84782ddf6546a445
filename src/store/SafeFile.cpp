#include "store/SafeFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kTempMark[] = ".pktmp-";

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

QString sysError(const QString &what, int err) {
    return what + QStringLiteral(": ") + qt_error_string(err);
}

// A link is followed (also a chain of them), so the file it points to is replaced.
QString resolve(const QString &target) {
    QFileInfo fi(target);
    if (fi.isSymLink()) {
        const QString canonical = fi.canonicalFilePath();
        if (!canonical.isEmpty())
            return canonical;
        // A link to a file not there yet: the file is made where the link points.
        const QString linked = fi.symLinkTarget();
        if (!linked.isEmpty())
            return QFileInfo(linked).absoluteFilePath();
    }
    return fi.absoluteFilePath();
}

} // namespace

SafeFile::SafeFile(const QString &target) : m_target(resolve(target)) {}

SafeFile::~SafeFile() {
    discard();
}

bool SafeFile::isTempName(const QString &fileName) {
    return fileName.startsWith(QLatin1String(kTempMark));
}

namespace {
const char kScratchMark[] = ".pk-scratch-";

QString hostName() {
    // Only characters that cannot be mistaken for the separators of the name.
    QString host = QSysInfo::machineHostName();
    for (QChar &c : host)
        if (!(c.isLetterOrNumber() || c == u'.' || c == u'_'))
            c = u'_';
    return host.isEmpty() ? QStringLiteral("localhost") : host;
}

// Whether the temporary file or scratch folder named rest ("<pid>@<host>-XXXXXX", or the
// older "<pid>-XXXXXX") was left by a process of this computer that has ended.
bool leftByEndedProcess(const QString &rest) {
    // The host holds no '-' (see hostName); whatever follows it (the random part, a side
    // file of SQLite such as a super-journal "-mj…") does not matter.
    const int at = rest.indexOf(u'@');
    const int dash = at < 0 ? -1 : int(rest.indexOf(u'-', at + 1));
    if (at <= 0 || dash <= at)
        return false; // no host: cannot tell whose it is; only its age counts
    if (rest.mid(at + 1, dash - at - 1) != hostName())
        return false;
    bool ok = false;
    const qint64 pid = rest.left(at).toLongLong(&ok);
    return ok && pid > 0 && pid != ::getpid() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}
} // namespace

QString SafeFile::ownerTag() {
    return QString::number(::getpid()) + u'@' + hostName();
}

QString SafeFile::scratchPattern(const QString &folder) {
    return QDir(folder).absoluteFilePath(QLatin1String(kScratchMark) + ownerTag() +
                                         QStringLiteral("-XXXXXX"));
}

void SafeFile::removeStale(const QString &folder) {
    const QDir dir(folder);
    const QDateTime dayAgo = QDateTime::currentDateTime().addDays(-1);
    const QFileInfoList found = dir.entryInfoList({QLatin1String(kTempMark) + QLatin1Char('*'),
                                                   QLatin1String(kScratchMark) + QLatin1Char('*')},
                                                  QDir::Files | QDir::Dirs | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &t : found) {
        if (t.isSymLink())
            continue;
        const bool scratch = t.fileName().startsWith(QLatin1String(kScratchMark));
        if (scratch != t.isDir())
            continue;
        // A side file of SQLite may follow the name: only the owner part matters.
        QString rest = t.fileName().mid(int(scratch ? sizeof kScratchMark : sizeof kTempMark) - 1);
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            if (rest.endsWith(QLatin1String(suffix)))
                rest.chop(int(qstrlen(suffix)));
        if (t.lastModified() >= dayAgo && !leftByEndedProcess(rest))
            continue;
        if (scratch)
            QDir(t.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(t.absoluteFilePath());
    }
}

void SafeFile::syncFolder(const QString &folder) {
    const int dfd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool SafeFile::open(QString *error) {
    discard();
    const QString folder = QFileInfo(m_target).absolutePath();
    removeStale(folder);
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray base =
        QFile::encodeName(folder) + '/' + kTempMark + QFile::encodeName(ownerTag()) + '-';
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name = base;
        for (int i = 0; i < 6; ++i)
            name += chars[QRandomGenerator::global()->bounded(int(sizeof chars - 1))];
        // 0666: the kernel takes the umask off, as for any new file.
        m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temp = name;
            m_modeSet = false;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    setError(error, sysError(QStringLiteral("无法在目标位置创建文件"), errno));
    return false;
}

bool SafeFile::setMode(const struct stat &st, QString *error) {
    const int rc = m_fd >= 0 ? ::fchmod(m_fd, st.st_mode & 07777)
                             : ::chmod(m_temp.constData(), st.st_mode & 07777);
    if (rc != 0) {
        setError(error, sysError(QStringLiteral("无法设置文件的权限"), errno));
        return false;
    }
    m_modeSet = true;
    return true;
}

bool SafeFile::sync(QString *error) {
    int fd = m_fd;
    bool own = false;
    if (fd < 0) {
        // Written by path and closed: open it again to flush it.
        fd = ::open(m_temp.constData(), O_RDONLY | O_CLOEXEC);
        own = true;
    }
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (own && fd >= 0)
        ::close(fd);
    if (!ok)
        setError(error, sysError(QStringLiteral("写入文件失败"), err));
    return ok;
}

bool SafeFile::close(QString *error) {
    if (m_fd < 0)
        return true;
    const int rc = ::close(m_fd);
    m_fd = -1;
    if (rc != 0) {
        setError(error, sysError(QStringLiteral("写入文件失败"), errno));
        return false;
    }
    return true;
}

bool SafeFile::renameOver(const QString &path) {
    if (m_temp.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    // SQLite may have left a journal beside a database written here.
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        ::unlink((m_temp + suffix).constData());
    const QByteArray native = QFile::encodeName(path);
    if (::rename(m_temp.constData(), native.constData()) != 0)
        return false;
    m_temp.clear();
    close();
    syncFolder(QFileInfo(path).absolutePath());
    return true;
}

bool SafeFile::commit(QString *error) {
    if (m_temp.isEmpty()) {
        setError(error, QStringLiteral("没有要写入的文件"));
        return false;
    }
    if (!m_modeSet) {
        struct stat st {};
        if (::stat(QFile::encodeName(m_target).constData(), &st) == 0 && !setMode(st, error))
            return false;
    }
    if (!sync(error) || !close(error))
        return false;
    if (!renameOver(m_target)) {
        setError(error, sysError(QStringLiteral("无法替换目标文件"), errno));
        return false;
    }
    return true;
}

void SafeFile::discard() {
    close();
    if (!m_temp.isEmpty()) {
        ::unlink(m_temp.constData());
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            ::unlink((m_temp + suffix).constData());
        m_temp.clear();
    }
}

bool SafeFile::writeFile(const QString &target, const QByteArray &bytes, QString *error) {
    SafeFile f(target);
    if (!f.open(error))
        return false;
    if (!writeAll(f.handle(), bytes.constData(), bytes.size())) {
        setError(error, sysError(QStringLiteral("写入文件失败"), errno));
        return false;
    }
    return f.commit(error);
}

bool SafeFile::writeAll(int fd, const char *data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}
