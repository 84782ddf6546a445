/*
 * Reaches the libpq connection behind a Qt SQL database and runs on it what plain QSqlQuery calls
 * do not give: the server process id and parameters, one statement with its first value and
 * SQLSTATE, and COPY out and in streamed through callbacks. Deadlines are kept by one watchdog
 * thread shared by the whole program. A Deadline arms it when made and disarms it in expired() or
 * its destructor, so a call made between the two fails on a shut-down socket once the time has
 * passed. cause and explain turn a raw libpq text and SQLSTATE into a sentence for the user.
 */
#include "store/ServerLink.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <libpq-fe.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Null when the database has no driver, or when the driver's handle is not a libpq connection (for
// instance an SQLite database); every caller below reads null as "no server connection".
PGconn *connOf(QSqlDatabase &db) {
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    // The driver registers the type under its struct's name.
    if (!v.isValid() ||
        (qstrcmp(v.typeName(), "PGconn*") != 0 && qstrcmp(v.typeName(), "pg_conn*") != 0))
        return nullptr;
    // The variant holds the PGconn pointer itself; constData points at that pointer, which is read
    // through once.
    return *static_cast<PGconn *const *>(v.constData());
}

// One thread for the whole program watches the deadlines of the calls that wait for a
// server; when one passes, it shuts the connection's socket down, and the waiting call
// returns at once with a broken connection.
class Watchdog {
public:
    // A function-local static is made on first use with thread-safe initialisation, and that is
    // when the thread starts; it is destroyed at program exit.
    static Watchdog &instance() {
        static Watchdog w;
        return w;
    }
    // Tokens start at 1 and only rise, which leaves 0 free to mean "not armed" in Deadline. The
    // notify wakes run so that it takes the new deadline into account: a 5 s deadline armed while
    // only a 30 s one waits would otherwise be seen only after 30 s.
    int arm(int socket, int ms) {
        std::lock_guard lock(m_mutex);
        const int token = ++m_next;
        m_armed[token] = {socket, Clock::now() + std::chrono::milliseconds(ms), false};
        m_wake.notify_all();
        return token;
    }
    // True when the deadline had passed and the socket was shut down.
    bool disarm(int token) {
        // An unknown token gives false, so disarming a token twice does no harm.
        std::lock_guard lock(m_mutex);
        auto it = m_armed.find(token);
        if (it == m_armed.end())
            return false;
        const bool fired = it->second.fired;
        m_armed.erase(it);
        return fired;
    }
    ~Watchdog() {
        {
            // m_stop is set under the lock, so run cannot miss it between its check and its wait.
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_wake.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        int socket;
        Clock::time_point deadline;
        bool fired;
    };
    Watchdog() : m_thread([this] { run(); }) {}
    // Each pass shuts down the socket of every overdue entry not yet fired, marking it so that it
    // is shut only once. It then sleeps until the earliest remaining deadline, or until arm or the
    // destructor wakes it. Fired entries stay in the map until disarm, which is how disarm learns
    // they fired.
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto &[token, e] : m_armed) {
                if (e.fired)
                    continue;
                if (e.deadline <= now) {
                    e.fired = true;
                    ::shutdown(e.socket, SHUT_RDWR);
                } else if (e.deadline < next) {
                    next = e.deadline;
                }
            }
            // With nothing pending the wait has no time limit; only a notify ends it.
            if (next == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Keyed by token, so two deadlines on the same socket are kept apart.
    std::map<int, Entry> m_armed;
    int m_next = 0;
    bool m_stop = false;
    std::thread m_thread; // last: starts once everything above is made
};

// Prefers the result's own message, and falls back to the connection's message when there is no
// result or its text is blank.
QString resultError(PGconn *conn, PGresult *res) {
    QString t = QString::fromUtf8(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
    if (t.trimmed().isEmpty())
        t = QString::fromUtf8(PQerrorMessage(conn));
    return t.trimmed();
}

bool has(const QString &raw, const char *part) {
    return raw.contains(QLatin1String(part), Qt::CaseInsensitive);
}

} // namespace

namespace ServerLink {

int backendPid(QSqlDatabase &db) {
    PGconn *c = connOf(db);
    return c ? PQbackendPID(c) : 0;
}

QString parameter(QSqlDatabase &db, const char *name) {
    PGconn *c = connOf(db);
    const char *v = c ? PQparameterStatus(c, name) : nullptr;
    return v ? QString::fromUtf8(v) : QString();
}

// With no libpq connection or no open socket, m_token stays 0, nothing is armed, and expired()
// reports false.
Deadline::Deadline(QSqlDatabase &db, int ms) {
    PGconn *c = connOf(db);
    const int socket = c ? PQsocket(c) : -1;
    if (socket >= 0)
        m_token = Watchdog::instance().arm(socket, ms);
}

Deadline::~Deadline() {
    expired();
}

// The first call disarms and clears the token; later calls, including the destructor's, only
// return the stored answer, and once true it stays true.
bool Deadline::expired() const {
    if (m_token != 0) {
        m_expired = Watchdog::instance().disarm(m_token) || m_expired;
        const_cast<Deadline *>(this)->m_token = 0;
    }
    return m_expired;
}

// On success value gets the first column of the first row, or empty text when there is none. On
// failure error gets the message and code gets the SQLSTATE (empty when absent), and value is left
// as it was. A null result counts as a failure.
bool execLast(QSqlDatabase &db, const QString &sql, QString *value, QString *error, QString *code) {
    PGconn *conn = connOf(db);
    if (!conn) {
        *error = QStringLiteral("no server connection");
        return false;
    }
    PGresult *res = PQexec(conn, sql.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(res);
    const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if (ok) {
        *value = PQntuples(res) > 0 && PQnfields(res) > 0 ? QString::fromUtf8(PQgetvalue(res, 0, 0))
                                                          : QString();
    } else {
        *error = resultError(conn, res);
        const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        *code = state ? QString::fromLatin1(state) : QString();
    }
    PQclear(res);
    return ok;
}

bool copyOut(QSqlDatabase &db, const QString &sql,
             const std::function<bool(const char *, int)> &row, QString *error) {
    PGconn *conn = connOf(db);
    if (!conn) {
        *error = QStringLiteral("no server connection");
        return false;
    }
    PGresult *res = PQexec(conn, sql.toUtf8().constData());
    if (PQresultStatus(res) != PGRES_COPY_OUT) {
        *error = resultError(conn, res);
        PQclear(res);
        return false;
    }
    PQclear(res);
    bool wanted = true;
    for (;;) {
        char *buf = nullptr;
        // Blocking read: it returns the length of one row, -1 when the copy is done, or -2 on an
        // error; both negatives end the loop, and the final status comes from PQgetResult below.
        const int n = PQgetCopyData(conn, &buf, 0);
        if (n < 0)
            break;
        if (wanted && !row(buf, n))
            wanted = false; // the rest is read and dropped: the connection stays usable
        PQfreemem(buf);
    }
    bool ok = true;
    // Every pending result must be drained before the connection takes another command.
    while ((res = PQgetResult(conn)) != nullptr) {
        if (PQresultStatus(res) != PGRES_COMMAND_OK) {
            ok = false;
            *error = resultError(conn, res);
        }
        PQclear(res);
    }
    if (ok && PQstatus(conn) != CONNECTION_OK) {
        ok = false;
        *error = resultError(conn, nullptr);
    }
    // A stop asked for by the callback is reported as false with an empty error, so the caller can
    // tell its own stop from a failure.
    if (ok && !wanted) {
        ok = false;
        error->clear();
    }
    return ok;
}

// next fills the buffer and returns whether more follows. The buffer of the last call is still
// sent, and an empty buffer sends nothing.
bool copyIn(QSqlDatabase &db, const QString &sql, const std::function<bool(QByteArray *)> &next,
            QString *error) {
    PGconn *conn = connOf(db);
    if (!conn) {
        *error = QStringLiteral("no server connection");
        return false;
    }
    PGresult *res = PQexec(conn, sql.toUtf8().constData());
    if (PQresultStatus(res) != PGRES_COPY_IN) {
        *error = resultError(conn, res);
        PQclear(res);
        return false;
    }
    PQclear(res);
    QByteArray buffer;
    bool sent = true;
    QString stopped;
    for (;;) {
        buffer.clear();
        bool more = false;
        try {
            more = next(&buffer);
        } catch (...) {
            // The copy is ended with an error, so that the server drops what it got;
            // the caller's exception goes on.
            PQputCopyEnd(conn, "cancelled");
            while ((res = PQgetResult(conn)) != nullptr)
                PQclear(res);
            throw;
        }
        if (!buffer.isEmpty() && PQputCopyData(conn, buffer.constData(), int(buffer.size())) != 1) {
            sent = false;
            break;
        }
        if (!more)
            break;
    }
    bool ok = sent;
    // Ending with an error text makes the server abandon the COPY, so a send that failed half-way
    // stores none of the rows.
    if (PQputCopyEnd(conn, sent ? nullptr : "failed") != 1)
        ok = false;
    while ((res = PQgetResult(conn)) != nullptr) {
        if (PQresultStatus(res) != PGRES_COMMAND_OK) {
            ok = false;
            *error = resultError(conn, res);
        }
        PQclear(res);
    }
    // Covers a failed send or end that left no result message of its own.
    if (!ok && error->isEmpty())
        *error = resultError(conn, nullptr);
    return ok;
}

// Earlier tests win. A text that names the connection and also a failed password gets the password
// sentence, because the broad connection fragments and the "08" class are tested last.
// kNoAnswerCode is tested before any text of raw.
QString cause(const QString &raw, const QString &code) {
    if (code == QLatin1String(kNoAnswerCode))
        return QStringLiteral("服务器没有响应(等了%1秒仍无回答)。请检查服务器电脑和网络是否正常。")
            .arg(kAnswerMs / 1000);
    if (has(raw, "could not translate host name") || has(raw, "Name or service not known") ||
        has(raw, "Temporary failure in name resolution"))
        return QStringLiteral("找不到服务器: 无法识别这个服务器地址，请检查服务器地址。");
    if (has(raw, "Connection refused"))
        return QStringLiteral("服务器拒绝连接: 这个地址和端口上没有数据库服务在运行。"
                              "请检查服务器地址、端口，以及服务器上的 PostgreSQL 是否已启动。");
    if (has(raw, "No such file or directory") && has(raw, ".s.PGSQL"))
        return QStringLiteral("本机上没有运行数据库服务(找不到它的连接文件)。"
                              "请检查服务器地址和端口，以及 PostgreSQL 是否已启动。");
    if (has(raw, "timeout expired") || has(raw, "timed out"))
        return QStringLiteral("服务器没有响应: 连接超时。请检查服务器电脑是否开着、网络是否通畅。");
    if (has(raw, "No route to host") || has(raw, "Network is unreachable") ||
        has(raw, "Host is unreachable"))
        return QStringLiteral("无法到达服务器: 网络不通。请检查网线或无线网络。");
    if (has(raw, "password authentication failed") || has(raw, "no password supplied") ||
        has(raw, "authentication failed") || code == QLatin1String("28P01"))
        return QStringLiteral("用户名或密码不对。密码请写在 ~/.pgpass 文件中，或设置环境变量 "
                              "PGPASSWORD。");
    if ((has(raw, "role") && has(raw, "does not exist")) || code == QLatin1String("28000"))
        return QStringLiteral("服务器上没有这个用户，或不允许这个用户从本机连接。");
    if ((has(raw, "database") && has(raw, "does not exist")) || code == QLatin1String("3D000"))
        return QStringLiteral("服务器上没有这个数据库。请检查数据库名。");
    if (code == QLatin1String("53300") || has(raw, "too many clients"))
        return QStringLiteral("服务器的连接数已满，请稍后再试。");
    if (code == QLatin1String("57P01") || code == QLatin1String("57P02") ||
        code == QLatin1String("57P03") || has(raw, "shutting down") || has(raw, "starting up") ||
        has(raw, "in recovery mode"))
        return QStringLiteral("服务器正在关闭或重新启动，请稍后再试。");
    if (code == QLatin1String("55P03"))
        return QStringLiteral("所需的数据正被另一台收银机使用，或服务器正在恢复、迁移数据。"
                              "请稍后再试。");
    if (code == QLatin1String("57014"))
        return QStringLiteral("服务器处理时间过长，已取消这次操作。");
    if (code == QLatin1String("40001") || code == QLatin1String("40P01"))
        return QStringLiteral("与另一台收银机同时修改了同样的数据，请再试一次。");
    if (code == QLatin1String("42501") || has(raw, "permission denied"))
        return QStringLiteral("数据库用户没有所需的权限。请让数据库管理员把这个数据库交给该用户"
                              "(ALTER DATABASE 数据库名 OWNER TO 用户名)。");
    if (code == QLatin1String("53100") || has(raw, "No space left"))
        return QStringLiteral("服务器的磁盘已满。");
    if (code.startsWith(QLatin1String("08")) || has(raw, "server closed the connection") ||
        has(raw, "no connection to the server") || has(raw, "connection to server") ||
        has(raw, "terminating connection"))
        return QStringLiteral("与服务器的连接中断了。");
    return QStringLiteral("服务器数据库出错。");
}

QString explain(const QString &raw, const QString &code) {
    QString detail = raw.trimmed();
    // libpq's texts run over several lines; the first says what happened.
    const int nl = detail.indexOf(u'\n');
    // nl > 0 is enough: after trimming, a newline cannot come first.
    if (nl > 0)
        detail = detail.left(nl).trimmed();
    if (detail.isEmpty())
        return cause(raw, code);
    // For raw "FATAL: database \"x\" does not exist\nmore" and code "3D000", the result is the
    // no-database sentence, a newline, then "(详细信息: FATAL: database "x" does not exist 3D000)".
    // The code is left out when empty or when it is kNoAnswerCode.
    return cause(raw, code) + QStringLiteral("\n(详细信息: ") + detail +
           (code.isEmpty() || code == QLatin1String(kNoAnswerCode) ? QString() : u' ' + code) +
           u')';
}

} // namespace ServerLink
