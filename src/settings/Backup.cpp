#include "settings/Backup.h"

#include "store/Database.h"
#include "store/Journal.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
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

QString uniqueInDir(const QDir &dir, const QString &name) {
    QString candidate = dir.absoluteFilePath(name);
    const QString stem = QFileInfo(name).completeBaseName();
    const QString suffix = QFileInfo(name).suffix();
    for (int i = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++i)
        candidate = dir.absoluteFilePath(QStringLiteral("%1-%2.%3").arg(stem).arg(i).arg(suffix));
    return candidate;
}

enum class Snapshot {
    Copied,
    SqliteFailed, // SQLite could not open or read the live file (the reason says why)
    CopyFailed,   // writing the copy failed
};

// Pages per step of the online backup: a few megabytes, a few milliseconds of reading
// during which a writer waits.
constexpr int kStepPages = 4096;
// A write between two steps starts the copy over; after this many starts the rest is
// taken in one step (writers then wait for the whole copy once).
constexpr int kRestartsBeforeOneStep = 3;
// How long a step waits for a writer that holds the file.
constexpr int kBusyWaitMs = 10000;

// Copies the main database of the open connection src into the empty file destPath
// with SQLite's online backup. src must not be inside a transaction (the steps then
// release the lock between them).
Snapshot onlineBackup(Db &src, const QString &destPath, QString *error) {
    sqlite3 *from = src.sqliteHandle();
    if (!from) {
        setError(error, QStringLiteral("无法读取数据库: 没有SQLite连接"));
        return Snapshot::SqliteFailed;
    }
    sqlite3 *to = nullptr;
    if (sqlite3_open_v2(native(destPath).constData(), &to, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        setError(error,
                 QStringLiteral("无法写入备份文件: ") + QString::fromUtf8(sqlite3_errmsg(to)));
        sqlite3_close(to);
        return Snapshot::CopyFailed;
    }
    // The copy is a new file, synced and renamed into place afterwards: no journal.
    sqlite3_exec(to, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) {
        setError(error,
                 QStringLiteral("无法开始复制数据库: ") + QString::fromUtf8(sqlite3_errmsg(to)));
        sqlite3_close(to);
        return Snapshot::CopyFailed;
    }
    int rc = SQLITE_OK;
    int stepPages = kStepPages;
    int restarts = 0;
    int lastRemaining = -1;
    int busyMs = 0;
    for (;;) {
        rc = sqlite3_backup_step(b, stepPages);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            // A writer is committing: let it finish.
            if (busyMs >= kBusyWaitMs)
                break;
            QThread::msleep(5);
            busyMs += 5;
            continue;
        }
        if (rc != SQLITE_OK)
            break;
        const int remaining = sqlite3_backup_remaining(b);
        if (lastRemaining >= 0 && remaining > lastRemaining && ++restarts >= kRestartsBeforeOneStep)
            stepPages = -1;
        lastRemaining = remaining;
    }
    const bool readFailed = rc != SQLITE_DONE;
    const QString why = QString::fromUtf8(sqlite3_errstr(rc));
    sqlite3_backup_finish(b);
    sqlite3_close(to);
    if (readFailed) {
        const bool destSide = rc == SQLITE_FULL || rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN ||
                              rc == SQLITE_READONLY;
        setError(error, (destSide ? QStringLiteral("写入备份文件失败: ")
                                  : QStringLiteral("读取数据库失败: ")) +
                            why);
        return destSide ? Snapshot::CopyFailed : Snapshot::SqliteFailed;
    }
    return Snapshot::Copied;
}

// The identity of the shop whose database is at path, empty when it has none or the file
// cannot be read as a database of this program.
QString identityOfFile(const QString &path) {
    if (!QFileInfo(path).isFile())
        return {};
    QString id;
    const DbResult r = Store::onFile(path, false, [&](Db &db) {
        if (db.scalar(QStringLiteral("PRAGMA application_id")).toInt() == Schema::kApplicationId &&
            db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                     "name = 'shopinfo'"))
                    .toInt() == 1)
            id = Schema::identity(db);
    });
    return r.ok() ? id : QString();
}

// A light check of a copy just made: a database of this program whose tables SQLite can
// read. (The pages are SQLite's own copy of a sound database; a full check of a big file
// would take longer than the copy.)
bool checkCopy(const QString &path, QString *error) {
    Db db(path, true);
    QString why = db.openError();
    if (db.isOpen()) {
        try {
            if (db.scalar(QStringLiteral("PRAGMA application_id")).toInt() ==
                    Schema::kApplicationId &&
                db.scalar(QStringLiteral("PRAGMA user_version")).toInt() >= 1) {
                db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master"));
                return true;
            }
            why = QStringLiteral("不是本程序的数据库");
        } catch (const DbException &e) {
            why = e.text;
        }
    }
    setError(error, QStringLiteral("复制出的备份文件未通过检查: ") + why);
    return false;
}

bool vacuumInto(Db &db, const QString &dest, QString *error) {
    try {
        // VACUUM INTO writes into the empty temporary file made for it.
        db.exec(QStringLiteral("VACUUM INTO ?"), {dest});
    } catch (const DbException &e) {
        setError(error, QStringLiteral("复制数据库失败: ") + e.text);
        return false;
    }
    return true;
}

QDate todayOf(const Backup::Options &options) {
    return (options.now.isValid() ? options.now : QDateTime::currentDateTime()).date();
}

// Keeps the target written on an earlier day as its dated generation (before the new
// copy replaces it).
void keepGeneration(const QString &target, const std::optional<struct stat> &old,
                    const Backup::Options &options) {
    const QDate today = todayOf(options);
    if (old && options.keepDays > 0) {
        const QDate written = QDateTime::fromSecsSinceEpoch(old->st_mtime).date();
        if (written < today) {
            const QString dated = Backup::generationName(target, written);
            // A second link to the old file: the target keeps its name until the new
            // copy is renamed over it.
            if (!QFileInfo::exists(dated) &&
                ::link(native(target).constData(), native(dated).constData()) != 0)
                QFile::copy(target, dated);
        }
    }
}

void pruneGenerations(const QString &target, const Backup::Options &options) {
    if (options.keepDays < 0)
        return;
    const QDate today = (options.now.isValid() ? options.now : QDateTime::currentDateTime()).date();
    const QFileInfo fi(target);
    const QRegularExpression name(QStringLiteral("^") +
                                  QRegularExpression::escape(fi.completeBaseName()) +
                                  QStringLiteral("-(\\d{4}-\\d{2}-\\d{2})\\.") +
                                  QRegularExpression::escape(fi.suffix()) + u'$');
    const QDir dir = fi.absoluteDir();
    const QDate oldest = today.addDays(-options.keepDays);
    for (const QString &f : dir.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = name.match(f);
        if (!m.hasMatch())
            continue;
        const QDate day = QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
        if (day.isValid() && (options.keepDays == 0 || day < oldest))
            QFile::remove(dir.absoluteFilePath(f));
    }
}

// Copies the live database to the resolved target. modeOf: the file whose permission
// bits the copy gets (the target it replaces); without one a new file's mode.
bool copyLive(Db &src, const QByteArray &resolved, const std::optional<struct stat> &modeOf,
              Backup::Method method, QString *error,
              const std::function<void()> &beforeCommit = {}) {
    SafeFile tmp(QFile::decodeName(resolved));
    // SQLite writes the copy by its path.
    if (!tmp.open(error) || (modeOf && !tmp.setMode(*modeOf, error)) || !tmp.close(error))
        return false;
    if (method == Backup::Method::VacuumInto) {
        if (!vacuumInto(src, tmp.tempPath(), error))
            return false;
    } else {
        if (onlineBackup(src, tmp.tempPath(), error) != Snapshot::Copied)
            return false;
    }
    if (!checkCopy(tmp.tempPath(), error))
        return false;
    if (beforeCommit)
        beforeCommit();
    return tmp.commit(error);
}

// The bytes of the live file as they are, without SQLite: for a file SQLite cannot read.
bool rawCopy(const QString &dbPath, const QByteArray &target, const struct stat &modeOf,
             QString *error) {
    SafeFile tmp(QFile::decodeName(target));
    if (!tmp.open(error) || !tmp.setMode(modeOf, error))
        return false;
    QFile in(dbPath);
    if (!in.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("无法读取数据库文件: ") + in.errorString());
        return false;
    }
    for (;;) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty())
            break;
        if (!SafeFile::writeAll(tmp.handle(), chunk.constData(), chunk.size())) {
            setError(error, sysError(QStringLiteral("写入文件失败"), errno));
            return false;
        }
    }
    return tmp.commit(error);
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

// The reason a row of the backup does not fit the program's own tables, in the owner's
// words.
QString loadRefusal(const QString &table, const QString &sqliteText) {
    if (sqliteText.contains(QLatin1String("UNIQUE constraint failed")))
        return QStringLiteral("备份中的表 %1 有重复的编号，不能恢复").arg(table);
    if (sqliteText.contains(QLatin1String("NOT NULL constraint failed")))
        return QStringLiteral("备份中的表 %1 有空值，不能恢复").arg(table);
    if (sqliteText.contains(QLatin1String("CHECK constraint failed")))
        return QStringLiteral("备份中的表 %1 有超出范围的值，不能恢复").arg(table);
    if (sqliteText.contains(QLatin1String("FOREIGN KEY constraint failed")))
        return QStringLiteral("备份中有消费或积分记录指向不存在的客户，不能恢复");
    return QStringLiteral("读取备份文件失败: ") + sqliteText;
}

QString quoted(const QString &name) {
    return u'"' + name + u'"';
}

QStringList columnsOf(Db &db, const QString &schema, const QString &table) {
    QStringList cols;
    // Names come from the program's own list and from the file's own catalogue.
    QSqlQuery q = db.exec(QStringLiteral("PRAGMA %1.table_info(%2)").arg(schema, quoted(table)));
    while (q.next())
        cols << q.value(1).toString();
    return cols;
}

// Customers whose points differ from the sum of their entries.
QString pointsMismatch(Db &db) {
    QSqlQuery q = db.exec(QStringLiteral(
        "SELECT k.\"ID\", k.\"名字\", k.\"积分数\", "
        "COALESCE(x.p, 0) + COALESCE(j.p, 0) FROM kehuxinxilist k "
        "LEFT JOIN (SELECT \"ID\", sum(\"所得积分\") AS p FROM xiaofeilist GROUP BY \"ID\") x "
        "ON x.\"ID\" = k.\"ID\" "
        "LEFT JOIN (SELECT \"ID\", sum(\"积分数\") AS p FROM jifenlist GROUP BY \"ID\") j "
        "ON j.\"ID\" = k.\"ID\" "
        "WHERE k.\"积分数\" <> COALESCE(x.p, 0) + COALESCE(j.p, 0) ORDER BY k.\"ID\""));
    QStringList named;
    int n = 0;
    while (q.next()) {
        if (++n <= 10)
            named << QStringLiteral("%1(编号 %2，积分数 %3，记录合计 %4)")
                         .arg(q.value(1).toString())
                         .arg(q.value(0).toLongLong())
                         .arg(q.value(2).toLongLong())
                         .arg(q.value(3).toLongLong());
    }
    if (n == 0)
        return {};
    return QStringLiteral("备份中有 %1 位客户的积分数与其积分记录不符: %2%3。该备份不能恢复。")
        .arg(n)
        .arg(named.join(QStringLiteral("、")), n > 10 ? QStringLiteral(" 等") : QString());
}

// Rewrites the totals of customers whose totals differ from the sums of their
// consumption entries; returns how many.
qint64 mendTotals(Db &db) {
    const QString sums = QStringLiteral(
        "(SELECT COALESCE(sum(x.\"消费金额\"), 0) FROM xiaofeilist x WHERE x.\"ID\" = k.\"ID\") AS "
        "c, "
        "(SELECT COALESCE(sum(x.\"成本\"), 0) FROM xiaofeilist x WHERE x.\"ID\" = k.\"ID\") AS s");
    const qint64 n =
        db.scalar(
              QStringLiteral("SELECT count(*) FROM (SELECT k.\"总消费\" AS a, k.\"总成本\" AS b, "
                             "k.\"总盈利\" AS p, %1 FROM kehuxinxilist k) WHERE a <> c OR b <> s "
                             "OR p <> c - s")
                  .arg(sums))
            .toLongLong();
    if (n == 0)
        return 0;
    db.exec(QStringLiteral(
        "UPDATE kehuxinxilist AS k SET \"总消费\" = t.c, \"总成本\" = t.s, \"总盈利\" = t.c - t.s "
        "FROM (SELECT k2.\"ID\" AS id, "
        "(SELECT COALESCE(sum(\"消费金额\"), 0) FROM xiaofeilist WHERE \"ID\" = k2.\"ID\") AS c, "
        "(SELECT COALESCE(sum(\"成本\"), 0) FROM xiaofeilist WHERE \"ID\" = k2.\"ID\") AS s "
        "FROM kehuxinxilist k2) AS t "
        "WHERE t.id = k.\"ID\" AND (k.\"总消费\" <> t.c OR k.\"总成本\" <> t.s OR "
        "k.\"总盈利\" <> t.c - t.s)"));
    return n;
}

QString scratchFailure(const QTemporaryDir &dir) {
    return QStringLiteral("无法在数据目录中建立临时文件夹: ") + dir.errorString();
}

// Copies the backup file and the journal or log beside it into the private folder, so
// that SQLite applies them to the private copy and never touches the user's file.
bool privateCopy(const QString &source, const QString &copy, QString *error) {
    if (!QFile::copy(source, copy)) {
        setError(error, QStringLiteral("无法读取备份文件: ") + source);
        return false;
    }
    for (const char *suffix : {"-journal", "-wal"}) {
        const QString side = source + QLatin1String(suffix);
        if (QFileInfo(side).isFile() && !QFile::copy(side, copy + QLatin1String(suffix))) {
            setError(error, QStringLiteral("无法读取备份文件旁边的日志文件: ") + side);
            return false;
        }
    }
    return true;
}

} // namespace

namespace Backup {

bool copyDatabase(const QString &dbPath, const QString &target, QString *error,
                  const Options &options) {
    QByteArray resolved;
    std::optional<struct stat> existing;
    if (!resolveTarget(dbPath, target, &resolved, &existing, error))
        return false;
    if (!QFileInfo(dbPath).isFile()) {
        setError(error, QStringLiteral("数据库文件不存在: ") + dbPath);
        return false;
    }
    Db src(dbPath);
    if (!src.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + src.openError());
        return false;
    }
    const QString resolvedPath = QFile::decodeName(resolved);
    if (options.keepOtherShops && existing) {
        QString ours;
        try {
            ours = Schema::identity(src);
        } catch (const DbException &) {
            // A database without an identity cannot tell; the copy goes ahead.
        }
        const QString theirs = identityOfFile(resolvedPath);
        if (!ours.isEmpty() && !theirs.isEmpty() && ours != theirs) {
            setError(error, QStringLiteral("备份位置已有另一个店铺的备份文件，没有覆盖它: ") +
                                QDir::toNativeSeparators(target));
            return false;
        }
    }
    if (!copyLive(src, resolved, existing, options.method, error,
                  [&] { keepGeneration(resolvedPath, existing, options); }))
        return false;
    pruneGenerations(resolvedPath, options);
    return true;
}

bool copyDatabase(const QString &dbPath, const QString &target, QString *error, Method method) {
    Options o;
    o.method = method;
    return copyDatabase(dbPath, target, error, o);
}

RestorePlan::RestorePlan() = default;
RestorePlan::~RestorePlan() = default;

QString RestorePlan::freshPath() const {
    return m_fresh ? m_fresh->tempPath() : QString();
}

bool RestorePlan::place(QString *error) {
    if (!m_fresh) {
        setError(error, QStringLiteral("没有要恢复的数据库"));
        return false;
    }
    return m_fresh->commit(error);
}

std::unique_ptr<RestorePlan> prepareRestore(const QString &source, const QString &dbPath,
                                            QString *error) {
    const QFileInfo src(source);
    if (!src.exists()) {
        setError(error, QStringLiteral("备份文件不存在: ") + source);
        return nullptr;
    }
    if (!src.isFile()) {
        setError(error, QStringLiteral("备份文件不是普通文件: ") + source);
        return nullptr;
    }
    const QFileInfo live(dbPath);
    {
        struct stat st {
        }, srcSt{};
        // Another name (a hard link) of the live file is the live file all the same.
        if ((live.exists() && src.canonicalFilePath() == live.canonicalFilePath()) ||
            (::stat(native(live.absoluteFilePath()).constData(), &st) == 0 &&
             ::stat(native(source).constData(), &srcSt) == 0 && srcSt.st_dev == st.st_dev &&
             srcSt.st_ino == st.st_ino)) {
            setError(error, QStringLiteral("不能用数据库文件本身恢复"));
            return nullptr;
        }
    }
    {
        QFile f(source);
        if (!f.open(QIODevice::ReadOnly) || src.size() < 512 ||
            f.read(16) != QByteArray("SQLite format 3\0", 16)) {
            setError(error, QStringLiteral("所选文件不是数据库备份文件"));
            return nullptr;
        }
    }
    // 1. A private copy, with its journal or log, read through SQLite.
    QTemporaryDir scratch(SafeFile::scratchPattern(live.absolutePath()));
    if (!scratch.isValid()) {
        setError(error, scratchFailure(scratch));
        return nullptr;
    }
    const QString copy = scratch.filePath(QStringLiteral("backup.dbk"));
    if (!privateCopy(source, copy, error))
        return nullptr;
    int version = 0;
    {
        Db db(copy);
        QString why = db.openError();
        if (db.isOpen()) {
            try {
                // The first read applies a journal or log that lies beside the copy.
                version = db.scalar(QStringLiteral("PRAGMA user_version")).toInt();
                if (db.scalar(QStringLiteral("PRAGMA journal_mode")).toString() ==
                    QLatin1String("wal"))
                    db.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
                why.clear();
            } catch (const DbException &e) {
                why = e.text;
            }
        }
        if (!why.isEmpty()) {
            setError(error, QStringLiteral("无法读取备份文件(文件或其日志文件已损坏): ") + why);
            return nullptr;
        }
        if (!Schema::verify(db, &why)) {
            setError(error, QStringLiteral("所选文件不是本程序的有效数据库备份: ") + why);
            return nullptr;
        }
    }
    QString why;
    if (!Schema::upgrade(copy, &why)) {
        setError(error, QStringLiteral("无法升级所选的数据库备份: ") + why);
        return nullptr;
    }
    // 2. A fresh database of the program's own schema beside the live one, and the rows.
    auto plan = std::make_unique<RestorePlan>();
    plan->source = src.absoluteFilePath();
    plan->madeAt = src.lastModified();
    plan->m_fresh = std::make_unique<SafeFile>(dbPath);
    SafeFile &fresh = *plan->m_fresh;
    if (!fresh.open(error))
        return nullptr;
    {
        struct stat st {};
        if (::stat(native(fresh.target()).constData(), &st) == 0 && !fresh.setMode(st, error))
            return nullptr;
    }
    if (!fresh.close(error) || !Schema::buildEmpty(fresh.tempPath(), error))
        return nullptr;
    // The shop it is restored into stays that shop.
    const QString keepIdentity = identityOfFile(dbPath);
    {
        Db db(fresh.tempPath());
        if (!db.isOpen()) {
            setError(error, db.openError());
            return nullptr;
        }
        QString table;
        try {
            db.exec(QStringLiteral("ATTACH DATABASE ? AS bk"), {copy});
            db.begin(true);
            for (const QString &t : Schema::tables()) {
                table = t;
                const QStringList cols = columnsOf(db, QStringLiteral("main"), t);
                const QStringList theirs = columnsOf(db, QStringLiteral("bk"), t);
                QStringList list;
                for (const QString &c : cols) {
                    if (!theirs.contains(c))
                        throw DbRefusal{
                            QStringLiteral("备份中的表 %1 缺少 %2 列，不能恢复").arg(t, c)};
                    list << quoted(c);
                }
                db.exec(QStringLiteral("INSERT INTO main.%1 (%2) SELECT %2 FROM bk.%1")
                            .arg(quoted(t), list.join(u',')));
            }
            table.clear();
            if (!keepIdentity.isEmpty())
                db.exec(QStringLiteral("UPDATE shopinfo SET \"标识\" = ?"), {keepIdentity});
            Schema::ensureIdentity(db);
            // Points entries of the first version were not kept with their purchases: the
            // upgrade could only guess them, so only later backups are held to them.
            if (version >= 2) {
                const QString off = pointsMismatch(db);
                if (!off.isEmpty())
                    throw DbRefusal{off};
            }
            if (const qint64 mended = mendTotals(db))
                plan->notice =
                    QStringLiteral("备份中有 %1 位客户的总消费、总成本或总盈利与其消费记录"
                                   "不符，已按消费记录重新计算。")
                        .arg(mended);
            plan->customers =
                db.scalar(QStringLiteral("SELECT count(*) FROM kehuxinxilist")).toLongLong();
            plan->consumeEntries =
                db.scalar(QStringLiteral("SELECT count(*) FROM xiaofeilist")).toLongLong();
            plan->pointsEntries =
                db.scalar(QStringLiteral("SELECT count(*) FROM jifenlist")).toLongLong();
            db.commit();
            db.exec(QStringLiteral("DETACH DATABASE bk"));
        } catch (const DbException &e) {
            db.rollback();
            setError(error, table.isEmpty() ? QStringLiteral("读取备份文件失败: ") + e.text
                                            : loadRefusal(table, e.text));
            return nullptr;
        } catch (const DbRefusal &r) {
            db.rollback();
            setError(error, r.text);
            return nullptr;
        }
    }
    if (!fresh.sync(error))
        return nullptr;
    return plan;
}

bool installRestore(RestorePlan &plan, const QString &dbPath, QString *safetyCopy, QString *error) {
    if (!plan.m_fresh) {
        setError(error, QStringLiteral("没有要恢复的数据库"));
        return false;
    }
    SafeFile &fresh = *plan.m_fresh;
    const QFileInfo live(dbPath);
    const QDir dataDir = live.absoluteDir();
    struct stat liveStat {};
    if (::stat(native(live.absoluteFilePath()).constData(), &liveStat) != 0) {
        // No database yet: nothing to keep.
        if (!fresh.commit(error))
            return false;
        if (safetyCopy)
            safetyCopy->clear();
        return true;
    }
    // A journal or log of another file beside the live one would be applied by SQLite to
    // the live file (for the safety copy): out of the way first.
    QString why;
    if (Journal::check(dbPath, &why) == Journal::State::Foreign &&
        Journal::setAside(dbPath, &why).isEmpty()) {
        setError(error, why);
        return false;
    }
    const QByteArray realDb = native(fresh.target());
    const QString safety = uniqueInDir(dataDir, safetyCopyName(QDateTime::currentDateTime()));
    const QByteArray safetyPath = native(safety);
    std::vector<std::pair<QByteArray, QByteArray>> movedSideFiles; // (from, to)
    auto undoSafetyCopy = [&] {
        for (const auto &[from, to] : movedSideFiles)
            ::rename(to.constData(), from.constData());
        QFile::remove(safety);
    };
    {
        // The write lock: from here to the swap no other connection commits, so every
        // change committed before is in the safety copy. (Readers go on.)
        Db lock(dbPath);
        bool locked = false;
        bool busy = false;
        QString lockWhy = lock.openError();
        busy = lock.openBusy();
        if (lock.isOpen()) {
            for (int attempt = 0; attempt < 3 && !locked; ++attempt) {
                try {
                    lock.exec(QStringLiteral("BEGIN IMMEDIATE"));
                    locked = true;
                } catch (const DbException &e) {
                    lockWhy = e.text;
                    busy = e.busy;
                    if (!busy)
                        break;
                }
            }
        }
        if (locked) {
            Db reader(dbPath, true);
            if (!reader.isOpen() ||
                !copyLive(reader, safetyPath, liveStat, Method::OnlineBackup, &why)) {
                if (!reader.isOpen())
                    why = reader.openError();
                QFile::remove(safety);
                setError(error, QStringLiteral("无法保留当前数据库的安全副本: ") + why);
                return false;
            }
            // One rename replaces the live database (a link stays, the file it points to
            // is replaced) while the lock is still held.
            if (!fresh.commit(error)) {
                undoSafetyCopy();
                return false;
            }
            try {
                lock.exec(QStringLiteral("ROLLBACK"));
            } catch (const DbException &) {
                // The lock goes with the connection.
            }
        } else if (busy) {
            setError(error, QStringLiteral("数据库正在使用中，请稍后再试: ") + lockWhy);
            return false;
        } else {
            // A live file that SQLite cannot read (damaged) must not stand in the way of
            // the good backup: its bytes are kept as they are, with its journal.
            QString rawWhy;
            if (!rawCopy(dbPath, safetyPath, liveStat, &rawWhy)) {
                QFile::remove(safety);
                setError(error, QStringLiteral("无法保留当前数据库的安全副本: ") + lockWhy +
                                    QStringLiteral("; ") + rawWhy);
                return false;
            }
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
            if (!fresh.commit(error)) {
                undoSafetyCopy();
                return false;
            }
        }
    }
    if (safetyCopy)
        *safetyCopy = safety;
    pruneSafetyCopies(dataDir.absolutePath(), kSafetyCopiesKept);
    return true;
}

bool restoreDatabase(const QString &source, const QString &dbPath, QString *safetyCopy,
                     QString *error) {
    const auto plan = prepareRestore(source, dbPath, error);
    return plan && installRestore(*plan, dbPath, safetyCopy, error);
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

QString generationName(const QString &target, const QDate &day) {
    const QFileInfo fi(target);
    return fi.absoluteDir().absoluteFilePath(fi.completeBaseName() + u'-' +
                                             day.toString(QStringLiteral("yyyy-MM-dd")) + u'.' +
                                             fi.suffix());
}

} // namespace Backup
