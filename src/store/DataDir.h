#pragma once

#include <QString>
#include <QStringList>

namespace DataDir {
// Makes the data directory ready: creates it and, on the very first start (no database
// there yet), a new empty database; brings an older database up to date. Returns false
// with a reason when the directory cannot be used.
//
// Before SQLite opens the database, a journal or log left beside it that belongs to
// another file is moved out of the way (a new database is never made beside any), and
// notices gets a message for the user saying so.
bool prepare(const QString &dataDir, QString *error = nullptr, QStringList *notices = nullptr);
} // namespace DataDir
