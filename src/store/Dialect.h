#pragma once

#include "store/DataSource.h"
#include "store/Database.h"

#include <QString>

class QSqlDatabase;
struct DbException;

// Everything the SQLite file and the PostgreSQL server do differently lives here: how a
// connection is opened, how a transaction begins, locks, key allocation, the server's
// schema and its version, and which errors are worth another try. The operations write
// plain SQL that both engines take (quoted Chinese column names, "?" values, LIMIT).
namespace Dialect {
using Engine = DataSource::Engine;

// The Qt driver of an engine.
QString driverName(Engine engine);
// Gives a server connection its address and options (never a password: libpq finds
// that itself); connecting is given up after connectSeconds.
void configureServer(QSqlDatabase &db, const ServerAddress &address, int connectSeconds = 5);
// The statements every new connection runs once, before any transaction.
QStringList sessionSetup(Engine engine);

// The statement that starts a transaction. Reads on the server see one snapshot of the
// whole database; writes see each other's committed rows and take the locks they need.
QString beginStatement(Engine engine, bool write);

void lockCustomer(Db &db, qint32 id);
void lockCustomerNames(Db &db);
// The next free key of a table. On the file: max+1, safe because a write transaction
// has the file to itself. On the server: a sequence per key, which never hands out a
// number twice and never makes two tills wait for each other (a lock on the maximum would
// have to be held until the commit's disk write, letting only one till book at a time).
// Refuses when the 32-bit range is used up.
qint32 nextKey(Db &db, const QString &table, const QString &column);
// The server's expression for the next key of a table (within an INSERT).
QString nextKeyExpression(const QString &table);
// Deletes a customer's ledger entries and then his row (the caller holds his lock); with
// log, that row of the operation log goes in with them (on the server in the same
// statement).
void deleteCustomerRows(Db &db, qint32 id, const Db::Rider *log = nullptr);

// A condition that holds for the rows whose date column begins with a date of the form
// "YYYY-MM-DD" (ASCII digits), followed by nothing or by something other than a digit.
// Dates put into the file by hand or by another program ("2026-1-5") fail it.
QString wellFormedDate(Engine engine, const QString &column);
// The same as an expression inside the INSERT that uses it, for rows written by many
// operations (the log): one statement, one trip to the server. Beyond the 32-bit range
// the column's own check refuses the row.
QString nextKeyExpression(const Db &db, const QString &table, const QString &column);

enum class Failure {
    Other,          // a real error: reported
    Conflict,       // the server aborted the transaction for another till's: try again
    ConnectionLost, // the connection broke (a pooled one the server has closed)
    NoAnswer,       // the server did not answer in time; the program cut the connection
};
Failure classify(Engine engine, const DbException &e);

// How a transaction ended whose COMMIT was sent but whose answer never came back, asked
// of the server on a new connection by the transaction's number. A transaction still
// open on the server (its connection not yet noticed as dead) is ended first: the old
// session is terminated, so the answer is final.
enum class Outcome { Committed, NotCommitted, Unknown };
Outcome commitOutcome(const ServerAddress &address, qint64 transactionId, int backendPid);

// The user's message for a server database whose encoding is not UTF8.
QString encodingRefusal(const ServerAddress &address, const QString &encoding);

// A condition that a text column holds the bound pattern (LIKE, with '\\' as escape),
// latin letters matched without regard to case on both engines (what SQLite's LIKE does;
// the server is told to fold A-Z alike, whatever its locale). The pattern is bound as
// given.
QString caseBlindLike(Engine engine, const QString &column);

// What a connection test found out about a server database, in the user's words: the
// program's tables and their version, the customers, and whether the user has the rights
// the program needs. False with the reason when the database cannot be used.
bool probe(const ServerAddress &address, QString *report);

// The server's schema: creates the three tables (the same columns, types, range checks
// and indexes as the file), the key sequences and the version table on a database that
// has none of them; brings an older version up to date; refuses a newer one or a
// database whose tables are not the program's. One transaction; two tills starting at
// once wait for each other.
bool prepareServer(const ServerAddress &address, QString *error = nullptr);
// The schema version of the server's tables (0 when there are none).
int serverVersion(Db &db);
// Before the server's rows are replaced or loaded in bulk: waits for the changes other
// tills have under way, then stops new ones (they are refused at once with
// restoreInProgress() rather than left waiting); other tills may go on reading.
void lockForLoad(Db &db);
// At the start of every writing transaction on the server: refused with
// restoreInProgress() while a restore or a move holds lockForLoad.
// On the server, the statement that begins a write (after BEGIN, in its round trip): the
// transaction's number, or -1 when a restore holds the load lock.
QString writerNumberStatement();
void enterWrite(Db &db);
QString restoreInProgress();
// After rows were loaded in bulk: every key sequence continues above the highest key (and
// never goes back below a number it has handed out).
void syncKeys(Db &db);
} // namespace Dialect
