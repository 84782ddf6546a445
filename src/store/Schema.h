#pragma once

#include <QString>
#include <QStringList>

class Db;

namespace Schema {
// "PKEH" in the file header marks a database of this program.
constexpr int kApplicationId = 0x504B4548;
// 1: the three tables; 2: each consumption entry also records the points it gave;
// 3: operators, the operation log, and the operator of each ledger entry.
constexpr int kCurrentVersion = 3;

// Creates a new database file with the three tables at path. The only place where a
// database file is ever created; fails if the file exists already.
bool createDatabase(const QString &path, QString *error = nullptr);
// Builds the tables of the current version into an empty file (one that SQLite sees as
// a database without tables), in one transaction.
bool buildEmpty(const QString &path, QString *error = nullptr);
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
} // namespace Schema
