#include "store/Database.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>

#include <iterator>

#include <limits>

namespace {
Store::FaultHook g_faultHook;
QAtomicInteger<quint64> g_connectionCounter;

QString errorText(const QSqlError &e)
{
    QString t = e.databaseText();
    if (t.isEmpty())
        t = e.text();
    return t;
}

// SQLITE_BUSY and its extended codes: another connection holds the lock.
bool isBusy(const QSqlError &e)
{
    const int code = e.nativeErrorCode().toInt();
    return (code & 0xff) == 5 || errorText(e).contains(QLatin1String("database is locked"));
}

// Pauses between attempts on a locked database, each after a busy wait of its own.
constexpr int kBusyRetryPausesMs[] = {100, 250, 500, 1000};
} // namespace

QString DbResult::message() const
{
    switch (status) {
    case Ok:
        return QString();
    case ConnectFailed:
        return QStringLiteral("数据库连接失败!");
    case DbError:
        return QStringLiteral("Database error: ") + text;
    case Refused:
        return text;
    }
    return text;
}

Db::Db(const QString &path, bool readOnly)
{
    m_name = QStringLiteral("pk-%1").arg(++g_connectionCounter);
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    QFileInfo fi(path);
    if (!fi.exists() || !fi.isFile()) {
        m_openError = QStringLiteral("database file not found: ") + path;
        return;
    }
    // A URI with mode=rw opens an existing file only; SQLite never creates one here.
    QString uri = QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(fi.absoluteFilePath(), "/")) +
                  (readOnly ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=rw"));
    m_db.setDatabaseName(uri);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open()) {
        m_openError = errorText(m_db.lastError());
        return;
    }
    m_open = true;
    QSqlQuery q(m_db);
    for (const char *pragma : {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=DELETE",
                               "PRAGMA synchronous=FULL"}) {
        if (!q.exec(QString::fromLatin1(pragma))) {
            m_openError = errorText(q.lastError());
            m_openBusy = isBusy(q.lastError());
            m_open = false;
            return;
        }
    }
    // An existing file that is not a database fails here rather than mid-operation.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
        m_openError = errorText(q.lastError());
        m_openBusy = isBusy(q.lastError());
        m_open = false;
    }
}

Db::~Db()
{
    if (m_inTransaction)
        rollback();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlQuery Db::exec(const QString &sql, std::initializer_list<QVariant> binds)
{
    return exec(sql, QVariantList(binds));
}

namespace {

void checkFault(const QString &sql)
{
    if (g_faultHook) {
        if (auto fault = g_faultHook(sql))
            throw DbException{*fault};
    }
}

void bindAndRun(QSqlQuery &q, const QVariantList &binds)
{
    for (int i = 0; i < binds.size(); ++i) {
        const QVariant &v = binds.at(i);
        // An empty text is stored as an empty text, never as NULL.
        if (v.typeId() == QMetaType::QString && v.toString().isNull())
            q.bindValue(i, QStringLiteral(""));
        else
            q.bindValue(i, v);
    }
    if (!q.exec())
        throw DbException{errorText(q.lastError()), isBusy(q.lastError())};
}

QSqlQuery prepared(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw DbException{errorText(q.lastError()), isBusy(q.lastError())};
    return q;
}

} // namespace

QSqlQuery Db::exec(const QString &sql, const QVariantList &binds)
{
    checkFault(sql);
    QSqlQuery q = prepared(m_db, sql);
    bindAndRun(q, binds);
    return q;
}

Db::Statement Db::prepare(const QString &sql)
{
    return Statement(prepared(m_db, sql), sql);
}

void Db::Statement::exec(const QVariantList &binds)
{
    checkFault(m_sql);
    bindAndRun(m_query, binds);
}

QVariant Db::scalar(const QString &sql, std::initializer_list<QVariant> binds)
{
    QSqlQuery q = exec(sql, binds);
    if (!q.next())
        return {};
    return q.value(0);
}

qint32 Db::nextKey(const QString &table, const QString &column)
{
    // Table and column names come from the program's own constants, never from input.
    QVariant max = scalar(QStringLiteral("SELECT max(\"%1\") FROM \"%2\"").arg(column, table));
    if (max.isNull())
        return 1;
    qint64 next = max.toLongLong() + 1;
    if (next > std::numeric_limits<qint32>::max())
        throw DbRefusal{QStringLiteral("编号已用完，无法再新增记录!")};
    return qint32(next);
}

void Db::begin(bool write)
{
    exec(write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
    m_inTransaction = true;
    // A reading transaction takes its lock at its first read: here, where a locked
    // database can be waited for, rather than in the middle of the operation.
    if (!write)
        exec(QStringLiteral("SELECT count(*) FROM sqlite_master"));
}

void Db::commit()
{
    exec(QStringLiteral("COMMIT"));
    m_inTransaction = false;
}

void Db::rollback()
{
    m_inTransaction = false;
    QSqlQuery q(m_db);
    q.exec(QStringLiteral("ROLLBACK"));
}

namespace Store {

static DbResult run(const QString &dbPath, bool write, const std::function<void(Db &)> &body,
                    bool *changed = nullptr)
{
    if (changed)
        *changed = false;
    constexpr int retries = int(std::size(kBusyRetryPausesMs));
    for (int attempt = 0;; ++attempt) {
        const bool mayRetry = attempt < retries;
        Db db(dbPath);
        if (!db.isOpen()) {
            if (db.openBusy() && mayRetry) {
                QThread::msleep(kBusyRetryPausesMs[attempt]);
                continue;
            }
            return {DbResult::ConnectFailed, db.openError()};
        }
        try {
            db.begin(write);
        } catch (const DbException &e) {
            db.rollback();
            if (e.busy && mayRetry) {
                QThread::msleep(kBusyRetryPausesMs[attempt]);
                continue;
            }
            return {DbResult::DbError, e.text};
        }
        try {
            // How many rows this connection has changed so far: an operation that finds
            // nothing to change (a ledger whose totals are right) is not a change.
            const qint64 before =
                changed ? db.scalar(QStringLiteral("SELECT total_changes()")).toLongLong() : 0;
            body(db);
            if (changed)
                *changed = db.scalar(QStringLiteral("SELECT total_changes()")).toLongLong() != before;
            // A commit that finds readers still on the file may be tried again: the
            // transaction stays open until it succeeds.
            for (int c = 0;; ++c) {
                try {
                    db.commit();
                    break;
                } catch (const DbException &e) {
                    if (!e.busy || c >= retries)
                        throw;
                    QThread::msleep(kBusyRetryPausesMs[c]);
                }
            }
        } catch (const DbException &e) {
            db.rollback();
            if (changed)
                *changed = false;
            return {DbResult::DbError, e.text};
        } catch (const DbRefusal &r) {
            db.rollback();
            if (changed)
                *changed = false;
            return DbResult::refused(r.text);
        }
        return DbResult::success();
    }
}

DbResult write(StoreKey, const QString &dbPath, const std::function<void(Db &)> &body,
               bool *changed)
{
    return run(dbPath, true, body, changed);
}

DbResult read(StoreKey, const QString &dbPath, const std::function<void(Db &)> &body)
{
    return run(dbPath, false, body);
}

DbResult onFile(const QString &path, bool write, const std::function<void(Db &)> &body)
{
    return run(path, write, body);
}

void setFaultHook(FaultHook hook)
{
    g_faultHook = std::move(hook);
}

qint32 toInt32Saturating(const QString &text)
{
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r'))
        ++i;
    bool neg = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        neg = text[i] == u'-';
        ++i;
    }
    qint64 v = 0;
    const qint64 limit = neg ? qint64(std::numeric_limits<qint32>::max()) + 1
                             : std::numeric_limits<qint32>::max();
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        v = v * 10 + (text[i].unicode() - u'0');
        if (v > limit)
            v = limit;
        ++i;
    }
    return qint32(neg ? -v : v);
}

std::optional<qint32> parseInt32(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    int i = 0;
    if (t[0] == u'+' || t[0] == u'-')
        i = 1;
    if (i >= t.size())
        return std::nullopt;
    for (int j = i; j < t.size(); ++j)
        if (t[j] < u'0' || t[j] > u'9')
            return std::nullopt;
    if (t.size() - i > 11)
        return std::nullopt;
    bool ok = false;
    qint64 v = t.toLongLong(&ok);
    if (!ok || v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(v);
}

std::optional<qint32> checkedAdd(qint64 a, qint64 b)
{
    qint64 s = a + b;
    if (s < std::numeric_limits<qint32>::min() || s > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(s);
}

} // namespace Store
