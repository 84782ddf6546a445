#pragma once

#include <QString>
#include <QStringList>

class Db;

namespace Schema {
// "PKEH" in the file header marks a database of this program.
constexpr int kApplicationId = 0x504B4548;
// 1: the three tables; 2: each consumption entry also records the points it gave;
// 3: the shop's identity; 4: membership levels and points that lapse (four tables of
// their own); 5: operators, the operation log, and the operator of each ledger entry.
constexpr int kCurrentVersion = 5;

// The tables of the current version, those others refer to first: the order in which a
// copy loads them and the reverse of the order in which it empties them. Every copy of
// rows between databases (restore, moves) goes over this one list.
QStringList tables();
// The shop's identity (a random text made once, kept in the database and in every copy
// of it): tells two shops' backups apart. Empty for a database that has none.
QString identity(Db &db);
// Gives a database of the current version its identity if it has none yet.
void ensureIdentity(Db &db);

// Creates a new database file with the three tables at path. The only place where a
// database file is ever created; fails if the file exists already.
bool createDatabase(const QString &path, QString *error = nullptr);
// Builds the tables of the current version into an empty file (one that SQLite sees as
// a database without tables), in one transaction.
bool buildEmpty(const QString &path, QString *error = nullptr);
// The program's tables, in the order in which they are loaded (customers first).
QStringList tables();
// The statements that create the three tables and their indexes of the first version,
// and those that bring the tables from a version up to the current one. SQLite and
// PostgreSQL take them alike.
QStringList createStatements();
QStringList upgradeStatements(int fromVersion);
// Brings a database of an older version up to date, one step at a time, in one
// transaction. A database newer than this program is refused.
bool upgrade(const QString &path, QString *error = nullptr);
// Checks that a file is a sound database of this program: header, application id,
// version, the three tables with their columns, every value of the kind and range of
// its column, and SQLite's integrity check.
bool verify(const QString &path, QString *error = nullptr);
// The same for an open connection (its main database).
bool verify(Db &db, QString *error = nullptr);
} // namespace Schema
