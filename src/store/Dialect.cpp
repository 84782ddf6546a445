#include "store/Dialect.h"

#include "store/Database.h"
#include "store/Schema.h"

#include <QSqlDatabase>
#include <QStringList>

#include <limits>

namespace {

bool isServer(const Db &db) {
    return db.engine() == Dialect::Engine::Postgres;
}

// The sequence that hands out the keys of a table on the server.
QString sequenceOf(const QString &table) {
    return table + QStringLiteral("_key");
}

struct KeyColumn {
    const char *table;
    const char *column;
};
const KeyColumn kKeys[] = {
    {"kehuxinxilist", "ID"}, {"xiaofeilist", "序号"}, {"jifenlist", "序号"},
    {"caozuoyuan", "编号"},  {"caozuorizhi", "序号"},
};

QString refusedKeys() {
    return QStringLiteral("编号已用完，无法再新增记录!");
}

// Advisory lock numbers of the program on the server (first key "PK").
constexpr int kLockSpace = 0x504B;
constexpr int kLockNames = 1;
constexpr int kLockSchema = 2;

} // namespace

namespace Dialect {

QString driverName(Engine engine) {
    return engine == Engine::Postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
}

void configureServer(QSqlDatabase &db, const ServerAddress &address) {
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setDatabaseName(address.database);
    if (!address.user.isEmpty())
        db.setUserName(address.user);
    // No password here: libpq reads ~/.pgpass, PGPASSWORD or a service file itself. A
    // server that cannot be reached is given up after a few seconds, not minutes.
    db.setConnectOptions(QStringLiteral("connect_timeout=5;application_name=pointkeeper"));
}

QStringList sessionSetup(Engine engine) {
    if (engine == Engine::Postgres) {
        // A till that hangs in the middle of an operation must not stop the others for
        // good: a lock not granted within this time fails the waiting operation.
        return {QStringLiteral("SET lock_timeout = '20s'"),
                QStringLiteral("SET client_min_messages = warning")};
    }
    return {QStringLiteral("PRAGMA foreign_keys=ON"), QStringLiteral("PRAGMA journal_mode=DELETE"),
            QStringLiteral("PRAGMA synchronous=FULL"),
            // An existing file that is not a database fails here rather than mid-operation.
            QStringLiteral("SELECT count(*) FROM sqlite_master")};
}

QString beginStatement(Engine engine, bool write) {
    if (engine == Engine::Postgres) {
        return write ? QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED")
                     : QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    return write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN");
}

void lockCustomer(Db &db, qint32 id) {
    // A customer who has gone is found missing by the operation's own read.
    if (isServer(db))
        db.exec(QStringLiteral("SELECT 1 FROM kehuxinxilist WHERE \"ID\" = ? FOR UPDATE"), {id});
}

void lockCustomerNames(Db &db) {
    // Held until the end of the transaction; only saves of customer details take it.
    if (isServer(db))
        db.exec(
            QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)").arg(kLockSpace).arg(kLockNames));
}

qint32 nextKey(Db &db, const QString &table, const QString &column) {
    // Table and column names come from the program's own constants, never from input.
    if (isServer(db)) {
        try {
            return db.scalar(QStringLiteral("SELECT nextval('%1')").arg(sequenceOf(table))).toInt();
        } catch (const DbException &e) {
            if (e.code == QLatin1String("2200H")) // the sequence has reached its end
                throw DbRefusal{refusedKeys()};
            throw;
        }
    }
    QVariant max = db.scalar(QStringLiteral("SELECT max(\"%1\") FROM \"%2\"").arg(column, table));
    if (max.isNull())
        return 1;
    qint64 next = max.toLongLong() + 1;
    if (next > std::numeric_limits<qint32>::max())
        throw DbRefusal{refusedKeys()};
    return qint32(next);
}

QString nextKeyExpression(const Db &db, const QString &table, const QString &column) {
    // Table and column names come from the program's own constants, never from input.
    if (isServer(db))
        return QStringLiteral("nextval('%1')").arg(sequenceOf(table));
    return QStringLiteral("(SELECT coalesce(max(\"%1\"), 0) + 1 FROM \"%2\")").arg(column, table);
}

Failure classify(Engine engine, const DbException &e) {
    if (engine != Engine::Postgres)
        return Failure::Other;
    const QString &c = e.code;
    // serialization failure, deadlock, a key taken by another till at the same moment
    if (c == QLatin1String("40001") || c == QLatin1String("40P01") || c == QLatin1String("23505"))
        return Failure::Conflict;
    // connection exceptions, the server shutting down or ending this session
    if (c.startsWith(QLatin1String("08")) || c == QLatin1String("57P01") ||
        c == QLatin1String("57P02") || c == QLatin1String("57P03"))
        return Failure::ConnectionLost;
    // libpq's own errors carry no SQLSTATE
    if (c.isEmpty() && (e.text.contains(QLatin1String("server closed the connection")) ||
                        e.text.contains(QLatin1String("no connection to the server")) ||
                        e.text.contains(QLatin1String("connection to server"))))
        return Failure::ConnectionLost;
    return Failure::Other;
}

int serverVersion(Db &db) {
    if (db.scalar(QStringLiteral("SELECT to_regclass('pointkeeper_version') IS NOT NULL")).toBool())
        return db.scalar(QStringLiteral("SELECT max(version) FROM pointkeeper_version")).toInt();
    return 0;
}

void lockForLoad(Db &db) {
    if (isServer(db))
        db.exec(QStringLiteral("LOCK TABLE kehuxinxilist, xiaofeilist, jifenlist, caozuoyuan, "
                               "caozuorizhi IN EXCLUSIVE MODE"));
}

void syncKeys(Db &db) {
    if (!isServer(db))
        return;
    for (const KeyColumn &k : kKeys) {
        const QString table = QLatin1String(k.table);
        const QString seq = sequenceOf(table);
        // setval is not undone by a rollback: going up only, it can never hand out a
        // number that a row already has.
        db.exec(QStringLiteral(
                    "SELECT setval('%1', GREATEST((SELECT COALESCE(max(\"%2\"), 0) FROM %3), "
                    "(SELECT last_value FROM %1)))")
                    .arg(seq, QString::fromUtf8(k.column), table));
    }
}

bool prepareServer(const ServerAddress &address, QString *error) {
    const DbResult r = Store::onServer(address, [](Db &db) {
        db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)")
                    .arg(kLockSpace)
                    .arg(kLockSchema));
        int version = serverVersion(db);
        if (version > Schema::kCurrentVersion)
            throw DbRefusal{QStringLiteral("数据库版本比本程序新，请升级本程序!")};
        if (version == 0) {
            const int ours =
                db.scalar(QStringLiteral(
                              "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() "
                              "AND tablename IN ('kehuxinxilist','xiaofeilist','jifenlist')"))
                    .toInt();
            if (ours != 0)
                throw DbRefusal{QStringLiteral("服务器数据库中已有同名的表，但不是本程序建立的")};
            for (const QString &statement : Schema::createStatements())
                db.exec(statement);
            db.exec(QStringLiteral("CREATE TABLE pointkeeper_version (version INTEGER NOT NULL)"));
            db.exec(QStringLiteral("INSERT INTO pointkeeper_version VALUES (1)"));
            version = 1;
        }
        if (version < Schema::kCurrentVersion) {
            for (const QString &statement : Schema::upgradeStatements(version))
                db.exec(statement);
            db.exec(QStringLiteral("UPDATE pointkeeper_version SET version = ?"),
                    {Schema::kCurrentVersion});
        }
        // The key sequences, those of tables a newer version added included.
        for (const KeyColumn &k : kKeys)
            db.exec(QStringLiteral(
                        "CREATE SEQUENCE IF NOT EXISTS %1 AS integer MINVALUE 0 START WITH 1")
                        .arg(sequenceOf(QLatin1String(k.table))));
    });
    if (!r.ok() && error)
        *error = r.message();
    return r.ok();
}

} // namespace Dialect
