#pragma once

#include "store/DataSource.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

// The outcome of one data operation, turned into the user's message by the caller.
struct DbResult {
    enum Status {
        Ok,
        ConnectFailed, // the database could not be opened (missing file, no access)
        DbError,       // the driver reported an error; everything was rolled back
        Refused        // a rule of the program refused the operation; nothing was written
    };
    DbResult() = default;
    DbResult(Status s, QString t = QString()) : status(s), text(std::move(t)) {}

    Status status = Ok;
    QString text; // driver text for DbError, the user's message for Refused
    // The text is already the user's words (a server's failure told with its cause).
    bool explained = false;
    // For a success the user must still hear of: a commit whose answer was lost, found
    // on the server afterwards ("已记录").
    QString notice;

    bool ok() const { return status == Ok; }
    // The text to show the user: "数据库连接失败!", "Database error: ..." or the refusal;
    // for a success, its notice (usually empty).
    QString message() const;

    static DbResult success() { return {}; }
    static DbResult refused(const QString &why) { return {Refused, why}; }
};

// Thrown inside an operation body for a driver error. code: the server's SQLSTATE, when
// it gave one (it tells a conflict worth retrying from a real error).
struct DbException {
    DbException(QString t = QString(), QString c = QString())
        : text(std::move(t)), code(std::move(c)) {}
    QString text;
    QString code;
    bool busy = false; // the file was locked by another connection
};
// Thrown inside an operation body when a rule refuses the operation.
struct DbRefusal {
    QString text;
};

// One open connection for the length of one user operation. Opening never creates a
// database file: a missing file is a connection failure. A server connection of the
// program's main thread goes back to a small pool afterwards (opening one costs more than
// most operations); nothing of a transaction outlives the operation.
class Db {
public:
    explicit Db(const QString &path, bool readOnly = false);
    explicit Db(const DataSource &source, bool readOnly = false);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    bool isOpen() const { return m_open; }
    QString openError() const { return m_openError; }
    // The open failed only because another connection held the database locked.
    bool openBusy() const { return m_openBusy; }
    QSqlDatabase &handle() { return m_db; }
    // SQLite's own handle of a file connection (for its online backup), else null.
    struct sqlite3 *sqliteHandle();
    DataSource::Engine engine() const { return m_engine; }
    // Drops a connection that failed, so that it does not go back to the pool.
    void discard();
    // For long work (a backup, a move, a restore): each statement may take up to
    // ServerLink::kLongStepMs on the server. The connection is not kept afterwards.
    void setLongWork();
    // How long the program waits for one answer of the server on this connection.
    int answerMs() const { return m_answerMs; }
    // The server's number of this transaction (0 on the file, or before begin): the key
    // by which the outcome of a commit whose answer was lost is found afterwards.
    qint64 transactionId() const { return m_xid; }
    int backendPid() const { return m_backendPid; }
    // COMMIT was sent (its answer may not have come back).
    bool commitSent() const { return m_commitSent; }

    // Runs one statement with bound values; throws DbException on error.
    QSqlQuery exec(const QString &sql, std::initializer_list<QVariant> binds = {});
    QSqlQuery exec(const QString &sql, const QVariantList &binds);

    // A statement prepared once and run many times with other values, for writes of many
    // rows in one operation. Runs like exec (bound values, DbException on error).
    class Statement {
    public:
        void exec(const QVariantList &binds);

    private:
        friend class Db;
        Statement(Db &db, QSqlQuery query, QString sql)
            : m_db(&db), m_query(std::move(query)), m_sql(std::move(sql)) {}
        Db *m_db;
        QSqlQuery m_query;
        QString m_sql;
    };
    Statement prepare(const QString &sql);
    // COPY on a server connection (streams rows without a round trip each). copyOut
    // hands each data row to row as COPY's text format writes it; copyIn sends what next
    // appends to its buffer until next returns false. Both throw DbException on error.
    void copyOut(const QString &sql, const std::function<bool(const char *, int)> &row);
    void copyIn(const QString &sql, const std::function<bool(QByteArray *)> &next);
    // The first column of the first row, or an invalid QVariant for no row / NULL.
    QVariant scalar(const QString &sql, std::initializer_list<QVariant> binds = {});
    // max(column)+1 of a table, 1 for an empty table; refuses when the 32-bit range is used up.
    qint32 nextKey(const QString &table, const QString &column);

    // Inserts one row whose key column gets the table's next free key (nextKey) and
    // returns that key; on the server in the same round trip as the insert.
    qint32 insertNew(const QString &table, const QString &keyColumn, const QStringList &columns,
                     QVariantList values);
    // A row written together with another change (the log's row of it): an INSERT with its
    // bound values. It may name the key that insertNew hands out as newKeySql().
    struct Rider {
        QString insert;
        QVariantList binds;
    };
    static QString newKeySql() { return QStringLiteral("(SELECT k FROM newkey)"); }
    // insertNew with a rider: on the server in the same statement (one round trip).
    qint32 insertNew(const QString &table, const QString &keyColumn, const QStringList &columns,
                     QVariantList values, const Rider &rider);
    // Runs sql with the rider: on the server as one statement (the rider in a WITH of it;
    // sql may begin with a WITH of its own), on the file the two one after the other.
    // Gives sql's result.
    QSqlQuery execWith(const Rider &rider, const QString &sql, const QVariantList &binds);

    // What a booking needs to know of the shop's settings, read with the customer's locked
    // row (LedgerOps) rather than by a query of its own; unknown until then, forgotten at
    // each begin(). An operation that changes a setting keeps its fact up to date.
    struct ShopFacts {
        std::optional<qint64> extraLevels; // levels above the first one
        std::optional<int> expiryMonths;   // 积分有效期, 0 for points that never lapse
    };
    ShopFacts &facts() { return m_facts; }

    // " FOR UPDATE" on the server, where a read of a customer's row also takes it for
    // the transaction (see lockCustomer); nothing on the file.
    QString forUpdate() const;

    // Takes the customer's row for this transaction before his points or totals are
    // read, so that two tills booking for him at once never lose an update and a
    // redemption never spends points another till has just spent. (A write transaction
    // of the file already has the whole database to itself.)
    void lockCustomer(qint32 id);
    // Serialises the checks that a name or phone is not taken with the save that follows.
    void lockCustomerNames();

    void begin(bool write);
    void commit();
    void rollback();
    // How many rows the statements of this transaction have inserted, changed or deleted.
    qint64 changes() const { return m_changes; }
    // Counts rows a statement with RETURNING changed (its rows are read as a result).
    void noteChanges(qint64 rows) { m_changes += rows; }

private:
    void openFile(const QString &path, bool readOnly);
    // Adds the rows a statement of the transaction changed to changes().
    void countChanges(const QSqlQuery &q);
    void openServer(const ServerAddress &address);
    // Runs a query on the server within the time the program waits for an answer.
    void runBounded(QSqlQuery &q, const QString *sql);
    void closeConnection();

    DataSource::Engine m_engine = DataSource::Engine::Sqlite;
    QString m_name;
    QString m_poolKey; // set for a server connection that may go back to the pool
    QSqlDatabase m_db;
    // The statements this server connection has prepared, kept with it for its life: a
    // statement is prepared once per connection and from then on costs one round trip.
    std::map<QString, QSqlQuery> m_statements;
    int m_answerMs = 0;
    qint64 m_xid = 0;
    int m_backendPid = 0;
    bool m_commitSent = false;
    bool m_open = false;
    bool m_inTransaction = false;
    bool m_openBusy = false;
    qint64 m_changes = 0;
    ShopFacts m_facts;
    QString m_openError;
};

// Only the shop runs operations on its data (so that every change reaches its
// observers): the key that the two functions below ask for can be made by Shop alone.
class StoreKey {
    friend class Shop;
    StoreKey() = default;
};

namespace Store {
// Runs body in one transaction on its own connection: on the file BEGIN IMMEDIATE for
// writes, so that reading a maximum and writing the new row cannot race another writer;
// on a server the body takes the locks it needs (Db::lockCustomer). On any exception the
// transaction is rolled back and nothing is left half-written. A transaction the server
// aborts for a conflict with another till (deadlock, serialization failure, a key taken
// at the same moment) runs again from the start a few times before its error is given:
// a body may therefore run more than once and must start from a clean state.
// A file locked by another connection is waited for (SQLite's busy wait, several
// seconds), then tried again a few times with growing pauses before "database is locked"
// is reported: opening, taking the lock at the start and the commit are retried.
// *changed tells whether the committed transaction changed any row.
DbResult write(StoreKey, const DataSource &source, const std::function<void(Db &)> &body,
               bool *changed = nullptr);
// The same for reading only (one consistent snapshot of the data).
DbResult read(StoreKey, const DataSource &source, const std::function<void(Db &)> &body);
// The same, for a file that is not (yet) a shop's live database: a restore's private
// copy being upgraded, a database being built.
DbResult onFile(const QString &path, bool write, const std::function<void(Db &)> &body);
// One write transaction on a server database that no shop uses yet (its schema, a move).
DbResult onServer(const ServerAddress &address, const std::function<void(Db &)> &body);

// A hook for tests: called with each statement before it runs; if it returns an error,
// the statement fails with it as if the driver had reported it.
using FaultHook = std::function<std::optional<DbException>(const QString &sql)>;
// How many times an operation is tried when the server aborts it for a conflict.
constexpr int kConflictAttempts = 5;
void setFaultHook(FaultHook hook);

// Saturating conversion of a decimal text as the rest of the program reads numbers:
// optional blanks and sign, then the leading digits; no digits gives 0.
qint32 toInt32Saturating(const QString &text);
// Strict parse of a typed number: blanks around it allowed, sign, digits only, must fit
// in 32 bits. Returns nullopt for anything else.
std::optional<qint32> parseInt32(const QString &text);
// Adds with a check of the 32-bit range.
std::optional<qint32> checkedAdd(qint64 a, qint64 b);
} // namespace Store
