#pragma once

#include <QString>

namespace DataDir {
// Makes the data directory ready: creates it and, on the very first start (no database
// there yet), a new empty database; brings an older database up to date. Returns false
// with a reason when the directory cannot be used.
bool prepare(const QString &dataDir, QString *error = nullptr);
} // namespace DataDir
