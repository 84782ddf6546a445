#include "store/Database.h"

#include "store/Dialect.h"
#include "store/ServerLink.h"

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
        return notice;
    case ConnectFailed:
        return explained ? QStringLiteral("数据库连接失败!\n") + text
                         : QStringLiteral("数据库连接失败!");
    case DbError:
        return explained ? text : QStringLiteral("Database error: ") + text;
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
    std::map<QString, QSqlQuery> statements;
};
std::mutex g_poolMutex;
std::vector<Idle> g_pool;
constexpr size_t kMaxIdle = 4;
// Prepared statements kept per connection (the program has a few dozen).
constexpr size_t kMaxStatements = 100;

// The pool goes with the application object: its statements and connections before the
// driver they belong to.
void closePool() {
    std::vector<Idle> idle;
    {
        std::lock_guard guard(g_poolMutex);
        idle.swap(g_pool);
    }
    for (Idle &i : idle) {
        i.statements.clear();
        QSqlDatabase::database(i.name, false).close();
        QSqlDatabase::removeDatabase(i.name);
    }
}

bool onMainThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}
} // namespace

void Db::openServer(const ServerAddress &address) {
    m_engine = DataSource::Engine::Postgres;
    m_answerMs = ServerLink::kAnswerMs;
    const QString key = address.uri();
    if (onMainThread()) {
        static const bool cleanupAtExit = (qAddPostRoutine(closePool), true);
        Q_UNUSED(cleanupAtExit);
        m_poolKey = key;
        std::lock_guard guard(g_poolMutex);
        for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
            if (it->key == key) {
                m_name = it->name;
                m_statements = std::move(it->statements);
                g_pool.erase(it);
                m_db = QSqlDatabase::database(m_name, false);
                m_open = m_db.isOpen();
                if (m_open) {
                    m_backendPid = ServerLink::backendPid(m_db);
                    return;
                }
                m_statements.clear();
                m_db = QSqlDatabase();
                QSqlDatabase::removeDatabase(m_name);
                break;
            }
        }
    }
    m_name = QStringLiteral("pk-%1").arg(++g_connectionCounter);
    m_db = QSqlDatabase::addDatabase(Dialect::driverName(m_engine), m_name);
    if (!m_db.isValid()) {
        m_openError =
            QStringLiteral("本机缺少 PostgreSQL 数据库驱动(QPSQL)，请安装 libqt6sql6-psql。");
        return;
    }
    if (!address.complete()) {
        m_openError = QStringLiteral("服务器连接设置不完整");
        return;
    }
    Dialect::configureServer(m_db, address);
    if (!m_db.open()) {
        const QSqlError e = m_db.lastError();
        m_openError = ServerLink::explain(errorText(e), e.nativeErrorCode());
        return;
    }
    // Texts are exchanged as UTF8 and counted as characters on both engines: a database
    // of another encoding (SQL_ASCII takes any bytes) is not used.
    const QString encoding = ServerLink::parameter(m_db, "server_encoding");
    if (encoding != QLatin1String("UTF8")) {
        m_openError = Dialect::encodingRefusal(address, encoding);
        m_db.close();
        return;
    }
    m_backendPid = ServerLink::backendPid(m_db);
    m_open = true;
    QSqlQuery q(m_db);
    for (const QString &statement : Dialect::sessionSetup(m_engine)) {
        if (!q.exec(statement)) {
            m_openError =
                ServerLink::explain(errorText(q.lastError()), q.lastError().nativeErrorCode());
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

void Db::setLongWork() {
    if (m_engine != DataSource::Engine::Postgres)
        return;
    discard();
    m_answerMs = ServerLink::kLongStepMs + 5000;
    const QString ms = QString::number(ServerLink::kLongStepMs);
    exec(QStringLiteral("SET statement_timeout = ") + ms);
    exec(QStringLiteral("SET idle_in_transaction_session_timeout = ") + ms);
}

void Db::closeConnection() {
    m_statements.clear(); // before the connection they belong to goes
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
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
                g_pool.front().statements.clear();
                g_pool.erase(g_pool.begin());
            }
            g_pool.push_back({m_poolKey, m_name, std::move(m_statements)});
        }
        m_db = QSqlDatabase();
        if (!evicted.isEmpty()) {
            QSqlDatabase::database(evicted, false).close();
            QSqlDatabase::removeDatabase(evicted);
        }
        return;
    }
    closeConnection();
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

void Db::runBounded(QSqlQuery &q, const QString *sql) {
    bool done;
    bool expired;
    {
        ServerLink::Deadline deadline(m_db, m_answerMs);
        done = sql ? q.exec(*sql) : q.exec();
        expired = deadline.expired();
    }
    if (expired) {
        discard();
        throw DbException{errorText(q.lastError()), QLatin1String(ServerLink::kNoAnswerCode)};
    }
    if (!done)
        throw exceptionOf(q.lastError());
}

QSqlQuery Db::exec(const QString &sql, const QVariantList &binds) {
    checkFault(sql);
    if (m_engine == DataSource::Engine::Postgres) {
        if (binds.isEmpty()) {
            QSqlQuery q(m_db);
            q.setForwardOnly(true);
            runBounded(q, &sql);
            countChanges(q);
            return q;
        }
        // Prepared once per connection (one round trip, the first time only), then each
        // run is one round trip.
        auto it = m_statements.find(sql);
        if (it == m_statements.end()) {
            // Texts made up at run time (a load's batches) must not pile up for ever.
            if (m_statements.size() >= kMaxStatements)
                m_statements.clear();
            QSqlQuery q(m_db);
            q.setForwardOnly(true);
            bool prepared;
            bool expired;
            {
                ServerLink::Deadline deadline(m_db, m_answerMs);
                prepared = q.prepare(sql);
                expired = deadline.expired();
            }
            if (expired) {
                discard();
                throw DbException{errorText(q.lastError()),
                                  QLatin1String(ServerLink::kNoAnswerCode)};
            }
            if (!prepared)
                throw exceptionOf(q.lastError());
            it = m_statements.emplace(sql, std::move(q)).first;
        }
        QSqlQuery &q = it->second;
        bindAll(q, binds);
        runBounded(q, nullptr);
        countChanges(q);
        // The caller reads the result through a second handle on the same statement; the
        // statement stays with the connection for the next run.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        return QSqlQuery(q);
        QT_WARNING_POP
    }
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

void Db::copyOut(const QString &sql, const std::function<bool(const char *, int)> &row) {
    checkFault(sql);
    QString error;
    bool ok;
    bool expired;
    {
        ServerLink::Deadline deadline(m_db, m_answerMs);
        ok = ServerLink::copyOut(m_db, sql, row, &error);
        expired = deadline.expired();
    }
    if (expired) {
        discard();
        throw DbException{error, QLatin1String(ServerLink::kNoAnswerCode)};
    }
    if (!ok)
        throw DbException{error.isEmpty() ? QStringLiteral("已取消") : error};
}

void Db::copyIn(const QString &sql, const std::function<bool(QByteArray *)> &next) {
    checkFault(sql);
    QString error;
    bool ok;
    bool expired;
    {
        ServerLink::Deadline deadline(m_db, m_answerMs);
        ok = ServerLink::copyIn(m_db, sql, next, &error);
        expired = deadline.expired();
    }
    if (expired) {
        discard();
        throw DbException{error, QLatin1String(ServerLink::kNoAnswerCode)};
    }
    if (!ok)
        throw DbException{error};
    m_changes += 1; // rows went in (the load checks their number itself)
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

qint32 Db::insertNew(const QString &table, const QString &keyColumn, const QStringList &columns,
                     QVariantList values) {
    // Table and column names come from the program's own constants, never from input.
    QString names, marks;
    for (const QString &c : columns) {
        names += u'"' + c + QStringLiteral("\",");
        marks += QStringLiteral("?,");
    }
    names += u'"' + keyColumn + u'"';
    if (m_engine == DataSource::Engine::Postgres) {
        const QString sql =
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3%4) RETURNING \"%5\"")
                .arg(table, names, marks, Dialect::nextKeyExpression(table), keyColumn);
        try {
            QSqlQuery q = exec(sql, values);
            if (!q.next())
                throw DbException{QStringLiteral("INSERT gave no key")};
            noteChanges(1);
            return q.value(0).toInt();
        } catch (const DbException &e) {
            if (e.code == QLatin1String("2200H")) // the sequence has reached its end
                throw DbRefusal{QStringLiteral("编号已用完，无法再新增记录!")};
            throw;
        }
    }
    const qint32 key = nextKey(table, keyColumn);
    values << key;
    exec(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3?)").arg(table, names, marks), values);
    return key;
}

qint32 Db::insertNew(const QString &table, const QString &keyColumn, const QStringList &columns,
                     QVariantList values, const Rider &rider) {
    if (m_engine != DataSource::Engine::Postgres) {
        const qint32 key = insertNew(table, keyColumn, columns, std::move(values));
        QVariantList binds{key};
        binds << rider.binds;
        exec(QStringLiteral("WITH newkey AS (SELECT ? AS k) ") + rider.insert, binds);
        return key;
    }
    // Table and column names come from the program's own constants, never from input.
    QString names, marks;
    for (const QString &c : columns) {
        names += u'"' + c + QStringLiteral("\",");
        marks += QStringLiteral("?,");
    }
    names += u'"' + keyColumn + u'"';
    // The key is taken once and shared by the row and its rider.
    const QString sql = QStringLiteral("WITH newkey AS (SELECT %1 AS k), rider AS (%2) "
                                       "INSERT INTO %3 (%4) VALUES (%5%6) RETURNING \"%7\"")
                            .arg(Dialect::nextKeyExpression(table), rider.insert, table, names,
                                 marks, newKeySql(), keyColumn);
    QVariantList binds = rider.binds;
    binds << values;
    try {
        QSqlQuery q = exec(sql, binds);
        if (!q.next())
            throw DbException{QStringLiteral("INSERT gave no key")};
        noteChanges(2);
        return q.value(0).toInt();
    } catch (const DbException &e) {
        if (e.code == QLatin1String("2200H")) // the sequence has reached its end
            throw DbRefusal{QStringLiteral("编号已用完，无法再新增记录!")};
        throw;
    }
}

QSqlQuery Db::execWith(const Rider &rider, const QString &sql, const QVariantList &binds) {
    if (m_engine != DataSource::Engine::Postgres) {
        QSqlQuery q = exec(sql, binds);
        exec(rider.insert, rider.binds);
        return q;
    }
    const QString with = QStringLiteral("WITH ");
    QString joined = with + QStringLiteral("rider AS (") + rider.insert + u')';
    joined += sql.startsWith(with) ? QStringLiteral(", ") + sql.mid(with.size()) : u' ' + sql;
    QVariantList all = rider.binds;
    all << binds;
    QSqlQuery q = exec(joined, all);
    noteChanges(1); // the rider's row (the statement counts only its own)
    return q;
}

QString Db::forUpdate() const {
    return m_engine == DataSource::Engine::Postgres ? QStringLiteral(" FOR UPDATE") : QString();
}

void Db::lockCustomer(qint32 id) {
    Dialect::lockCustomer(*this, id);
}

void Db::lockCustomerNames() {
    Dialect::lockCustomerNames(*this);
}

void Db::begin(bool write) {
    m_xid = 0;
    m_facts = {};
    m_commitSent = false;
    if (m_engine == DataSource::Engine::Postgres && write) {
        // The transaction's number comes with its BEGIN (one round trip): should the
        // answer to its COMMIT be lost, the server can still tell whether it committed.
        // In the same round trip, a write that meets a restore under way is refused at once
        // (the restore holds the load lock exclusively): then the number comes back as -1.
        const QString sql = Dialect::beginStatement(m_engine, write) + QStringLiteral("; ") +
                            Dialect::writerNumberStatement();
        checkFault(sql);
        QString value, error, code;
        bool ok;
        bool expired;
        {
            ServerLink::Deadline deadline(m_db, m_answerMs);
            ok = ServerLink::execLast(m_db, sql, &value, &error, &code);
            expired = deadline.expired();
        }
        if (expired) {
            discard();
            throw DbException{error, QLatin1String(ServerLink::kNoAnswerCode)};
        }
        if (!ok)
            throw DbException{error, code};
        m_inTransaction = true;
        m_changes = 0;
        m_xid = value.toLongLong();
        if (m_xid < 0) {
            m_xid = 0;
            throw DbRefusal{Dialect::restoreInProgress()};
        }
        return;
    }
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
    m_commitSent = true;
    exec(QStringLiteral("COMMIT"));
    m_inTransaction = false;
}

void Db::rollback() {
    m_inTransaction = false;
    if (m_engine == DataSource::Engine::Postgres && !m_db.isOpen()) {
        discard();
        return;
    }
    QSqlQuery q(m_db);
    bool ok;
    if (m_engine == DataSource::Engine::Postgres) {
        ServerLink::Deadline deadline(m_db, 3000);
        ok = q.exec(QStringLiteral("ROLLBACK"));
        ok = ok && !deadline.expired();
    } else {
        ok = q.exec(QStringLiteral("ROLLBACK"));
    }
    if (!ok)
        discard(); // a connection in an unknown state never goes back to the pool
}

namespace Store {

namespace {
enum class Attempt { Done, Retry, RetryNewConnection, RetryBusy };

// What the cashier is told when the connection broke while the commit was under way,
// once the server has been asked how the transaction ended.
DbResult afterLostCommit(const DataSource &source, Db &db, const DbException &e, bool didChange,
                         bool *changed) {
    const Dialect::Outcome outcome =
        Dialect::commitOutcome(source.server, db.transactionId(), db.backendPid());
    switch (outcome) {
    case Dialect::Outcome::Committed: {
        if (changed)
            *changed = didChange;
        DbResult r = DbResult::success();
        r.notice =
            QStringLiteral("与服务器的连接在保存时中断了，但重新连接核对后确认: 本次操作已记录。"
                           "请不要再做一次。");
        return r;
    }
    case Dialect::Outcome::NotCommitted: {
        DbResult r{
            DbResult::DbError,
            QStringLiteral("与服务器的连接在保存时中断了。重新连接核对后确认: 本次操作未记录，"
                           "请再做一次。\n") +
                ServerLink::explain(e.text, e.code)};
        r.explained = true;
        return r;
    }
    case Dialect::Outcome::Unknown:
        break;
    }
    DbResult r{DbResult::DbError,
               QStringLiteral("与服务器的连接在保存时中断了，暂时无法核对本次操作是否已记录。"
                              "请在服务器恢复后打开该客户的记录查看: 没有这一笔时再做一次，"
                              "以免重复记录。\n") +
                   ServerLink::explain(e.text, e.code)};
    r.explained = true;
    return r;
}

DbResult runOnce(const DataSource &source, Db &db, bool write,
                 const std::function<void(Db &)> &body, bool *changed, Attempt *next) {
    *next = Attempt::Done;
    bool started = false;
    bool didChange = false;
    try {
        db.begin(write);
        started = true;
        body(db);
        didChange = db.changes() > 0;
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
        const Dialect::Failure f = Dialect::classify(db.engine(), e);
        const bool lost = f == Dialect::Failure::ConnectionLost || f == Dialect::Failure::NoAnswer;
        if (lost)
            db.discard();
        db.rollback();
        if (lost) {
            // The COMMIT (or its answer) may be lost: the server is asked how the
            // transaction ended before the cashier is told anything.
            if (write && db.commitSent() && db.transactionId() != 0)
                return afterLostCommit(source, db, e, didChange, changed);
            // A pooled connection the server has closed in the meantime fails at BEGIN:
            // the same operation on a new one (not when the server did not answer at all:
            // that would only wait as long again).
            if (!started && f == Dialect::Failure::ConnectionLost)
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
        if (db.engine() == DataSource::Engine::Postgres) {
            QString text = ServerLink::explain(e.text, e.code);
            if (lost && write && started)
                text = QStringLiteral("本次操作未记录，请在连接恢复后再做一次。\n") + text;
            DbResult r{DbResult::DbError, text};
            r.explained = true;
            return r;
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
                DbResult failed{DbResult::ConnectFailed, db.openError()};
                failed.explained = source.isServer();
                return failed;
            }
            r = runOnce(source, db, write, body, changed, &next);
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
