#include "store/Database.h"

#include "store/Dialect.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>

#include <sqlite3.h>

#include <iterator>

#include <limits>
#include <mutex>
#include <vector>

namespace {
Store::FaultHook g_faultHook;
QAtomicInteger<quint64> g_connectionCounter;

QString errorText(const QSqlError &e) {
    QString t = e.databaseText();
    if (t.isEmpty())
        t = e.text();
    return t.trimmed();
}

// SQLITE_BUSY and its extended codes: another connection holds the lock.
bool isBusy(const QSqlError &e) {
    const int code = e.nativeErrorCode().toInt();
    return (code & 0xff) == 5 || errorText(e).contains(QLatin1String("database is locked"));
}

// Pauses between attempts on a locked database, each after a busy wait of its own.
constexpr int kBusyRetryPausesMs[] = {100, 250, 500, 1000};

DbException exceptionOf(const QSqlError &e) {
    DbException x{errorText(e), e.nativeErrorCode()};
    x.busy = isBusy(e);
    return x;
}
} // namespace

QString DbResult::message() const {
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

Db::Db(const QString &path, bool readOnly) {
    openFile(path, readOnly);
}

Db::Db(const DataSource &source, bool readOnly) {
    if (source.isServer())
        openServer(source.server);
    else
        openFile(source.sqlitePath, readOnly);
}

void Db::openFile(const QString &path, bool readOnly) {
    m_engine = DataSource::Engine::Sqlite;
    m_name = QStringLiteral("pk-%1").arg(++g_connectionCounter);
    m_db = QSqlDatabase::addDatabase(Dialect::driverName(m_engine), m_name);
    QFileInfo fi(path);
    if (!fi.exists() || !fi.isFile()) {
        m_openError = QStringLiteral("database file not found: ") + path;
        return;
    }
    // A URI with mode=rw opens an existing file only; SQLite never creates one here.
    QString uri = QStringLiteral("file:") +
                  QString::fromLatin1(QUrl::toPercentEncoding(fi.absoluteFilePath(), "/")) +
                  (readOnly ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=rw"));
    m_db.setDatabaseName(uri);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open()) {
        m_openError = errorText(m_db.lastError());
        return;
    }
    m_open = true;
    // Extended codes tell a file replaced by a restore under an open connection
    // (SQLITE_READONLY_DBMOVED) from other errors.
    if (sqlite3 *h = sqliteHandle())
        sqlite3_extended_result_codes(h, 1);
    QSqlQuery q(m_db);
    for (const QString &statement : Dialect::sessionSetup(m_engine)) {
        if (!q.exec(statement)) {
            m_openError = errorText(q.lastError());
            m_openBusy = isBusy(q.lastError());
            m_open = false;
            return;
        }
    }
}

// Idle server connections of the main thread, kept between operations. Qt lets a
// connection be used only on the thread that opened it; the main thread runs every user
// operation, the few others (automatic copies) open their own.
namespace {
struct Idle {
    QString key;
    QString name;
};
std::mutex g_poolMutex;
std::vector<Idle> g_pool;
constexpr size_t kMaxIdle = 4;

bool onMainThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}
} // namespace

void Db::openServer(const ServerAddress &address) {
    m_engine = DataSource::Engine::Postgres;
    const QString key = address.uri();
    if (onMainThread()) {
        m_poolKey = key;
        std::lock_guard guard(g_poolMutex);
        for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
            if (it->key == key) {
                m_name = it->name;
                g_pool.erase(it);
                m_db = QSqlDatabase::database(m_name, false);
                m_open = m_db.isOpen();
                if (m_open)
                    return;
                m_db = QSqlDatabase();
                QSqlDatabase::removeDatabase(m_name);
                break;
            }
        }
    }
    m_name = QStringLiteral("pk-%1").arg(++g_connectionCounter);
    m_db = QSqlDatabase::addDatabase(Dialect::driverName(m_engine), m_name);
    if (!m_db.isValid()) {
        m_openError = QStringLiteral("PostgreSQL driver (QPSQL) not available");
        return;
    }
    if (!address.complete()) {
        m_openError = QStringLiteral("服务器连接设置不完整");
        return;
    }
    Dialect::configureServer(m_db, address);
    if (!m_db.open()) {
        m_openError = errorText(m_db.lastError()).trimmed();
        return;
    }
    m_open = true;
    QSqlQuery q(m_db);
    for (const QString &statement : Dialect::sessionSetup(m_engine)) {
        if (!q.exec(statement)) {
            m_openError = errorText(q.lastError());
            m_open = false;
            return;
        }
    }
}

sqlite3 *Db::sqliteHandle() {
    if (m_engine != DataSource::Engine::Sqlite || !m_db.isOpen())
        return nullptr;
    const QVariant v = m_db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

void Db::discard() {
    m_poolKey.clear();
}

Db::~Db() {
    if (m_inTransaction)
        rollback();
    if (!m_poolKey.isEmpty() && m_open && m_db.isOpen()) {
        QString evicted;
        {
            std::lock_guard guard(g_poolMutex);
            // The connection used last is kept; the one idle longest makes room.
            if (g_pool.size() >= kMaxIdle) {
                evicted = g_pool.front().name;
                g_pool.erase(g_pool.begin());
            }
            g_pool.push_back({m_poolKey, m_name});
        }
        m_db = QSqlDatabase();
        if (!evicted.isEmpty()) {
            QSqlDatabase::database(evicted, false).close();
            QSqlDatabase::removeDatabase(evicted);
        }
        return;
    }
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

QSqlQuery Db::exec(const QString &sql, std::initializer_list<QVariant> binds) {
    return exec(sql, QVariantList(binds));
}

namespace {

void checkFault(const QString &sql) {
    if (g_faultHook) {
        if (auto fault = g_faultHook(sql))
            throw *fault;
    }
}

void bindAll(QSqlQuery &q, const QVariantList &binds) {
    for (int i = 0; i < binds.size(); ++i) {
        const QVariant &v = binds.at(i);
        // An empty text is stored as an empty text, never as NULL.
        if (v.typeId() == QMetaType::QString && v.toString().isNull())
            q.bindValue(i, QStringLiteral(""));
        else
            q.bindValue(i, v);
    }
}

} // namespace

QSqlQuery Db::exec(const QString &sql, const QVariantList &binds) {
    checkFault(sql);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (binds.isEmpty()) {
        // Nothing to bind: one trip to the server instead of prepare, run and release.
        if (!q.exec(sql))
            throw exceptionOf(q.lastError());
        countChanges(q);
        return q;
    }
    if (!q.prepare(sql))
        throw exceptionOf(q.lastError());
    bindAll(q, binds);
    if (!q.exec())
        throw exceptionOf(q.lastError());
    countChanges(q);
    return q;
}

void Db::countChanges(const QSqlQuery &q) {
    if (m_inTransaction && !q.isSelect())
        m_changes += qMax(0, q.numRowsAffected());
}

Db::Statement Db::prepare(const QString &sql) {
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw exceptionOf(q.lastError());
    return Statement(*this, std::move(q), sql);
}

void Db::Statement::exec(const QVariantList &binds) {
    checkFault(m_sql);
    bindAll(m_query, binds);
    if (!m_query.exec())
        throw exceptionOf(m_query.lastError());
    m_db->countChanges(m_query);
}

QVariant Db::scalar(const QString &sql, std::initializer_list<QVariant> binds) {
    QSqlQuery q = exec(sql, binds);
    if (!q.next())
        return {};
    return q.value(0);
}

qint32 Db::nextKey(const QString &table, const QString &column) {
    return Dialect::nextKey(*this, table, column);
}

void Db::lockCustomer(qint32 id) {
    Dialect::lockCustomer(*this, id);
}

void Db::lockCustomerNames() {
    Dialect::lockCustomerNames(*this);
}

void Db::begin(bool write) {
    exec(Dialect::beginStatement(m_engine, write));
    m_inTransaction = true;
    m_changes = 0;
    if (write)
        Dialect::enterWrite(*this);
    // A reading transaction of the file takes its lock at its first read: here, where a
    // locked database can be waited for, rather than in the middle of the operation.
    if (!write && m_engine == DataSource::Engine::Sqlite)
        exec(QStringLiteral("SELECT count(*) FROM sqlite_master"));
}

void Db::commit() {
    exec(QStringLiteral("COMMIT"));
    m_inTransaction = false;
}

void Db::rollback() {
    m_inTransaction = false;
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("ROLLBACK")))
        discard(); // a connection in an unknown state never goes back to the pool
}

namespace Store {

namespace {
enum class Attempt { Done, Retry, RetryNewConnection, RetryBusy };

DbResult runOnce(Db &db, bool write, const std::function<void(Db &)> &body, bool *changed,
                 Attempt *next) {
    *next = Attempt::Done;
    bool started = false;
    try {
        db.begin(write);
        started = true;
        body(db);
        const bool didChange = db.changes() > 0;
        // A commit of the file that finds readers still on it is tried again: the
        // transaction stays open until it succeeds.
        for (int c = 0;; ++c) {
            try {
                db.commit();
                break;
            } catch (const DbException &e) {
                if (!e.busy || c >= int(std::size(kBusyRetryPausesMs)))
                    throw;
                QThread::msleep(kBusyRetryPausesMs[c]);
            }
        }
        if (changed)
            *changed = didChange;
    } catch (const DbException &e) {
        db.rollback();
        const Dialect::Failure f = Dialect::classify(db.engine(), e);
        if (f == Dialect::Failure::ConnectionLost) {
            db.discard();
            // A pooled connection the server has closed in the meantime fails at BEGIN:
            // the same operation on a new one. Once the body has run, a lost connection
            // may have lost the COMMIT or its answer; running it again could book twice.
            if (!started)
                *next = Attempt::RetryNewConnection;
        } else if (f == Dialect::Failure::Conflict && write) {
            *next = Attempt::Retry;
        } else if (db.engine() == DataSource::Engine::Sqlite &&
                   e.code.toInt() == SQLITE_READONLY_DBMOVED) {
            // A restore replaced the file under this connection. SQLite refuses to write
            // to a file that has lost its name before anything is written, so nothing
            // was committed: the same operation on the new file.
            *next = Attempt::RetryNewConnection;
        } else if (e.busy && !started) {
            // The file is locked by another connection: nothing has run yet.
            *next = Attempt::RetryBusy;
        }
        return {DbResult::DbError, e.text};
    } catch (const DbRefusal &r) {
        db.rollback();
        return DbResult::refused(r.text);
    }
    return DbResult::success();
}
} // namespace

static DbResult run(const DataSource &source, bool write, const std::function<void(Db &)> &body,
                    bool *changed = nullptr) {
    if (changed)
        *changed = false;
    DbResult r;
    bool newConnectionTried = false;
    int busyRetries = 0;
    for (int attempt = 1;; ++attempt) {
        Attempt next = Attempt::Done;
        {
            Db db(source);
            if (!db.isOpen()) {
                if (db.openBusy() && busyRetries < int(std::size(kBusyRetryPausesMs))) {
                    QThread::msleep(kBusyRetryPausesMs[busyRetries++]);
                    --attempt;
                    continue;
                }
                return {DbResult::ConnectFailed, db.openError()};
            }
            r = runOnce(db, write, body, changed, &next);
        }
        if (next == Attempt::Done)
            return r;
        if (next == Attempt::RetryBusy) {
            if (busyRetries >= int(std::size(kBusyRetryPausesMs)))
                return r;
            QThread::msleep(kBusyRetryPausesMs[busyRetries++]);
            --attempt;
            continue;
        }
        if (next == Attempt::RetryNewConnection) {
            if (newConnectionTried)
                return r;
            newConnectionTried = true;
            --attempt;
            continue;
        }
        if (attempt >= kConflictAttempts)
            return r;
        // The other till is about to commit: give it a moment, a little longer each
        // time and not in step with it.
        QThread::msleep(QRandomGenerator::global()->bounded(5, 20) * attempt);
    }
}

DbResult write(StoreKey, const DataSource &source, const std::function<void(Db &)> &body,
               bool *changed) {
    return run(source, true, body, changed);
}

DbResult read(StoreKey, const DataSource &source, const std::function<void(Db &)> &body) {
    return run(source, false, body);
}

DbResult onFile(const QString &path, bool write, const std::function<void(Db &)> &body) {
    return run(DataSource::file(path), write, body);
}

DbResult onServer(const ServerAddress &address, const std::function<void(Db &)> &body) {
    return run(DataSource::onServer(address), true, body);
}

void setFaultHook(FaultHook hook) {
    g_faultHook = std::move(hook);
}

qint32 toInt32Saturating(const QString &text) {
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
    const qint64 limit =
        neg ? qint64(std::numeric_limits<qint32>::max()) + 1 : std::numeric_limits<qint32>::max();
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        v = v * 10 + (text[i].unicode() - u'0');
        if (v > limit)
            v = limit;
        ++i;
    }
    return qint32(neg ? -v : v);
}

std::optional<qint32> parseInt32(const QString &text) {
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

std::optional<qint32> checkedAdd(qint64 a, qint64 b) {
    qint64 s = a + b;
    if (s < std::numeric_limits<qint32>::min() || s > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(s);
}

} // namespace Store
