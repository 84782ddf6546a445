#pragma once

#include "store/DataSource.h"

#include <QString>

class Db;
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
// that itself).
void configureServer(QSqlDatabase &db, const ServerAddress &address);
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
// The same as an expression inside the INSERT that uses it, for rows written by many
// operations (the log): one statement, one trip to the server. Beyond the 32-bit range
// the column's own check refuses the row.
QString nextKeyExpression(const Db &db, const QString &table, const QString &column);

enum class Failure {
    Other,          // a real error: reported
    Conflict,       // the server aborted the transaction for another till's: try again
    ConnectionLost, // the connection broke (a pooled one the server has closed)
};
Failure classify(Engine engine, const DbException &e);

// The server's schema: creates the three tables (the same columns, types, range checks
// and indexes as the file), the key sequences and the version table on a database that
// has none of them; brings an older version up to date; refuses a newer one or a
// database whose tables are not the program's. One transaction; two tills starting at
// once wait for each other.
bool prepareServer(const ServerAddress &address, QString *error = nullptr);
// The schema version of the server's tables (0 when there are none).
int serverVersion(Db &db);
// Before the server's rows are replaced or loaded in bulk: other tills may go on reading,
// their changes wait until the load has committed.
void lockForLoad(Db &db);
// After rows were loaded in bulk: every key sequence continues above the highest key (and
// never goes back below a number it has handed out).
void syncKeys(Db &db);
} // namespace Dialect
