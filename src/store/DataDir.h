#pragma once

#include "store/Shop.h"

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
// Where the shop's data live: the server of serverUri when one is given (for this run
// only), else the choice of the settings file. False with the user's message for an
// address that cannot be used.
bool chooseSource(const Shop::Paths &paths, const QString &serverUri, DataSource *source,
                  QString *error);
// Makes a server database ready: the tables on an empty one, an older version brought up
// to date; a newer version or tables of another program refused.
bool prepareServer(const ServerAddress &address, QString *error = nullptr);
// Tries a connection to a server database and says in the user's words what it found:
// whether it could connect, and whether the database holds this program's tables, of a
// newer version, or how many customers. False when no connection could be made.
bool probeServer(const ServerAddress &address, QString *report);
} // namespace DataDir
