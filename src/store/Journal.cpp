#include "store/Journal.h"

#include "store/SafeFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// SQLite's lock bytes: a writer holds the byte after the pending byte (RESERVED) for
// the whole of its transaction.
constexpr off_t kReservedByte = 0x40000001;

void setText(QString *out, const QString &text) {
    if (out)
        *out = text;
}

quint32 be32(const unsigned char *p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// An open file, closed on leaving.
class Fd {
public:
    explicit Fd(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    qint64 size() const {
        struct stat st {};
        return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
    }
    // Exactly n bytes at offset, or nothing.
    std::optional<QByteArray> read(qint64 offset, qint64 n) const {
        QByteArray b(n, '\0');
        qint64 done = 0;
        while (done < n) {
            const ssize_t r =
                ::pread(m_fd, b.data() + done, size_t(n - done), off_t(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return std::nullopt;
            done += r;
        }
        return b;
    }

private:
    int m_fd;
};

// A link is followed, as SQLite does: its side files lie beside the file itself.
QString realPath(const QString &dbPath) {
    const QFileInfo fi(dbPath);
    const QString canonical = fi.canonicalFilePath();
    return canonical.isEmpty() ? fi.absoluteFilePath() : canonical;
}

bool validPageSize(quint32 n) {
    return n >= 512 && n <= 65536 && (n & (n - 1)) == 0;
}

// Whether a connection (of any process) is in a write transaction on the file.
bool writerActive(const Fd &db) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kReservedByte;
    fl.l_len = 1;
    return ::fcntl(db.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

struct Record {
    quint32 page;
    qint64 offset; // of the page's bytes in the journal
};

// The pages a rollback of this journal writes, read as SQLite reads a hot journal: one
// or more segments, each a header of one sector followed by its records.
std::vector<Record> recordsOf(const Fd &journal, quint32 pageSize, quint32 sectorSize) {
    std::vector<Record> records;
    const qint64 size = journal.size();
    const qint64 recordSize = qint64(pageSize) + 8;
    qint64 header = 0;
    while (header + 28 <= size) {
        const auto h = journal.read(header, 28);
        if (!h || memcmp(h->constData(), kJournalMagic, 8) != 0)
            break;
        const auto *p = reinterpret_cast<const unsigned char *>(h->constData());
        qint64 count = be32(p + 8);
        qint64 offset = header + sectorSize;
        if (count == 0xffffffff)
            count = (size - offset) / recordSize;
        for (qint64 i = 0; i < count && offset + recordSize <= size; ++i, offset += recordSize) {
            const auto pg = journal.read(offset, 4);
            if (!pg)
                break;
            records.push_back(
                {be32(reinterpret_cast<const unsigned char *>(pg->constData())), offset + 4});
        }
        // The next segment starts at the next sector boundary.
        header = (offset + sectorSize - 1) / sectorSize * sectorSize;
        if (count == 0)
            break;
    }
    return records;
}

Journal::State checkRollbackJournal(const QString &db, const QString &journalPath, QString *why) {
    using Journal::State;
    const Fd journal(journalPath);
    if (journal.get() < 0)
        return QFileInfo::exists(journalPath) ? State::Foreign : State::None;
    const auto head = journal.read(0, 28);
    // Empty, zeroed (SQLite ignores a journal whose first byte is 0) or not a journal
    // header at all: SQLite rolls back nothing from it.
    if (!head || head->at(0) == '\0' || memcmp(head->constData(), kJournalMagic, 8) != 0)
        return State::Harmless;
    const auto *h = reinterpret_cast<const unsigned char *>(head->constData());
    const quint32 initialPages = be32(h + 16);
    const quint32 sectorSize = be32(h + 20);
    const quint32 pageSize = be32(h + 24);
    if (!validPageSize(pageSize) || sectorSize < 32 || sectorSize > 65536 ||
        (sectorSize & (sectorSize - 1)))
        return State::Harmless;

    const Fd file(db);
    if (file.get() < 0) {
        setText(why, QStringLiteral("数据库文件不存在"));
        return State::Foreign;
    }
    const qint64 fileSize = file.size();
    // SQLite removes a journal beside an empty file without applying it.
    if (fileSize == 0)
        return State::Harmless;
    if (writerActive(file))
        return State::InUse;
    const auto dbHead = file.read(0, 100);
    if (!dbHead) {
        setText(why, QStringLiteral("数据库文件太短"));
        return State::Foreign;
    }
    const auto *d = reinterpret_cast<const unsigned char *>(dbHead->constData());
    const quint32 dbPageSize =
        (quint32(d[16]) << 8 | d[17]) == 1 ? 65536 : (quint32(d[16]) << 8 | d[17]);
    if (dbPageSize != pageSize) {
        setText(why, QStringLiteral("页大小不同"));
        return State::Foreign;
    }
    const std::vector<Record> records = recordsOf(journal, pageSize, sectorSize);
    for (const Record &r : records) {
        if (r.page != 1)
            continue;
        const auto saved = journal.read(r.offset, pageSize);
        const auto now = file.read(0, pageSize);
        if (!saved || !now) {
            setText(why, QStringLiteral("无法读取"));
            return State::Foreign;
        }
        if (*saved == *now)
            return State::Belongs;
        const quint32 savedCounter =
            be32(reinterpret_cast<const unsigned char *>(saved->constData()) + 24);
        if (be32(d + 24) == savedCounter + 1)
            return State::Belongs;
        setText(why, QStringLiteral("修改计数不符"));
        return State::Foreign;
    }
    // No page 1: the transaction had not begun to commit and had not made the file
    // longer, so the file still has the size in pages the journal recorded.
    const bool sizeValid = be32(d + 92) == be32(d + 24);
    if ((sizeValid && be32(d + 28) != initialPages) ||
        fileSize != qint64(initialPages) * pageSize) {
        setText(why, QStringLiteral("页数不符"));
        return State::Foreign;
    }
    return State::Belongs;
}

} // namespace

namespace Journal {

bool isSideFileName(const QString &fileName) {
    const QString n = fileName.toLower();
    return n.endsWith(QLatin1String("-journal")) || n.endsWith(QLatin1String("-wal")) ||
           n.endsWith(QLatin1String("-shm"));
}

State check(const QString &dbPath, QString *why) {
    const QString db = realPath(dbPath);
    const State journal = checkRollbackJournal(db, db + QLatin1String("-journal"), why);
    if (journal == State::Foreign || journal == State::InUse)
        return journal;
    // The program never uses a write-ahead log: SQLite makes one only for a file that
    // says so in its header (bytes 18 and 19 are 2), and turns the header back only
    // after the log has been written into the file and removed. A log beside a file
    // that is missing or marked for a rollback journal belongs to another file.
    const QString wal = db + QLatin1String("-wal");
    const QFileInfo walInfo(wal);
    if (walInfo.exists() && walInfo.size() > 0) {
        const Fd file(db);
        const auto head = file.get() >= 0 ? file.read(18, 2) : std::nullopt;
        if (file.get() >= 0 && file.size() == 0)
            return State::Harmless; // SQLite removes a log beside an empty file
        if (!head || head->at(0) != 2 || head->at(1) != 2) {
            setText(why, QStringLiteral("数据库不使用预写日志"));
            return State::Foreign;
        }
        return journal == State::None ? State::Belongs : journal;
    }
    return journal;
}

QString setAside(const QString &dbPath, QString *error) {
    const QString db = realPath(dbPath);
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy年MM月dd日hh时mm分ss秒"));
    QString first;
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QString side = db + QLatin1String(suffix);
        if (!QFileInfo::exists(side) && !QFileInfo(side).isSymLink())
            continue;
        QString moved = side + QStringLiteral(".已移开-") + stamp;
        for (int i = 2; QFileInfo::exists(moved) || QFileInfo(moved).isSymLink(); ++i)
            moved = side + QStringLiteral(".已移开-%1-%2").arg(stamp).arg(i);
        if (::rename(QFile::encodeName(side).constData(), QFile::encodeName(moved).constData()) !=
            0) {
            setText(error,
                    QStringLiteral("无法移开日志文件 %1: %2").arg(side, qt_error_string(errno)));
            return QString();
        }
        if (first.isEmpty())
            first = moved;
    }
    SafeFile::syncFolder(QFileInfo(db).absolutePath());
    return first;
}

} // namespace Journal
