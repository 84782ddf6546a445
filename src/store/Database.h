#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <initializer_list>
#include <optional>

// The outcome of one data operation, turned into the user's message by the caller.
struct DbResult {
    enum Status {
        Ok,
        ConnectFailed, // the database could not be opened (missing file, no access)
        DbError,       // the driver reported an error; everything was rolled back
        Refused        // a rule of the program refused the operation; nothing was written
    };
    Status status = Ok;
    QString text; // driver text for DbError, the user's message for Refused

    bool ok() const { return status == Ok; }
    // The text to show the user: "数据库连接失败!", "Database error: ..." or the refusal.
    QString message() const;

    static DbResult success() { return {}; }
    static DbResult refused(const QString &why) { return {Refused, why}; }
};

// Thrown inside an operation body for a driver error.
struct DbException {
    QString text;
    bool busy = false; // the database was locked by another connection
};
// Thrown inside an operation body when a rule refuses the operation.
struct DbRefusal {
    QString text;
};

// One open connection for the length of one user operation. Opening never creates a
// database file: a missing file is a connection failure.
class Db {
public:
    explicit Db(const QString &path, bool readOnly = false);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    bool isOpen() const { return m_open; }
    QString openError() const { return m_openError; }
    // The open failed only because another connection held the database locked.
    bool openBusy() const { return m_openBusy; }
    QSqlDatabase &handle() { return m_db; }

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
        Statement(QSqlQuery query, QString sql) : m_query(std::move(query)), m_sql(std::move(sql)) {}
        QSqlQuery m_query;
        QString m_sql;
    };
    Statement prepare(const QString &sql);
    // The first column of the first row, or an invalid QVariant for no row / NULL.
    QVariant scalar(const QString &sql, std::initializer_list<QVariant> binds = {});
    // max(column)+1 of a table, 1 for an empty table; refuses when the 32-bit range is used up.
    qint32 nextKey(const QString &table, const QString &column);

    void begin(bool write);
    void commit();
    void rollback();

private:
    QString m_name;
    QSqlDatabase m_db;
    bool m_open = false;
    bool m_inTransaction = false;
    bool m_openBusy = false;
    QString m_openError;
};

// Only the shop runs operations on its data (so that every change reaches its
// observers): the key that the two functions below ask for can be made by Shop alone.
class StoreKey {
    friend class Shop;
    StoreKey() = default;
};

namespace Store {
// Runs body in one transaction on its own connection: BEGIN IMMEDIATE for writes, so
// that reading a maximum and writing the new row cannot race another writer. On any
// exception the transaction is rolled back and nothing is left half-written. *changed
// tells whether the committed transaction changed any row.
//
// A database locked by another connection is waited for (SQLite's busy wait, several
// seconds), then tried again a few times with growing pauses before "database is
// locked" is reported: taking the lock at the start and the commit are retried; the
// body itself runs once.
DbResult write(StoreKey, const QString &dbPath, const std::function<void(Db &)> &body,
               bool *changed = nullptr);
// The same for reading only (one consistent snapshot of the data).
DbResult read(StoreKey, const QString &dbPath, const std::function<void(Db &)> &body);
// The same, for a file that is not (yet) a shop's live database: a restore's private
// copy being upgraded, a database being built.
DbResult onFile(const QString &path, bool write, const std::function<void(Db &)> &body);

// A hook for tests: called with each statement before it runs; if it returns a text,
// the statement fails with that text as if the driver had reported it.
using FaultHook = std::function<std::optional<QString>(const QString &sql)>;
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
