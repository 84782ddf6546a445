#pragma once

#include "store/DataSource.h"

#include <QList>
#include <QString>

#include <functional>

class Db;

// Copies a shop's rows between an SQLite file and a server database, each way checked
// by comparing what the two sides hold afterwards.
namespace Transfer {

// Row counts and sums of every figure, key and text length of each of the shop's tables
// (customers, the two ledgers, operators, the operation log): two databases with equal
// figures hold the same data (to any practical doubt).
struct Figures {
    QList<QList<qint64>> tables; // in the order of the store's list of tables
    qint64 rows() const;
    bool operator==(const Figures &) const = default;
    QString describe() const;
};
Figures figures(Db &db);

// Told how many rows of total are copied; returning false cancels (nothing is kept).
using Progress = std::function<bool(qint64 done, qint64 total)>;

// Writes one consistent snapshot of the server's tables into an SQLite database file at
// path (a new file, or one it replaces in one step once the copy is complete and
// checked). The file is of the same format as the program's own database and backups.
bool serverToFile(const ServerAddress &server, const QString &path, const Progress &progress,
                  QString *error);

enum class Load {
    IntoEmpty, // the server's tables must be empty (a shop moving onto the server)
    Replace,   // the server's rows are replaced (a restore)
};
// Loads the rows of an SQLite database file of the current version into the server, in
// one transaction: all of them, checked, or nothing. Other tills keep reading meanwhile;
// their changes are refused with a message until it is done. For Replace with a
// safetyCopy path, the rows being replaced are first written there, in the same
// transaction after other tills' writes have stopped (removed again if the load fails).
bool fileToServer(const QString &file, const ServerAddress &server, Load load,
                  const Progress &progress, QString *error, const QString &safetyCopy = {});

} // namespace Transfer
