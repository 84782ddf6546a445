#include "store/Dialect.h"

#include "store/Database.h"
#include "store/Schema.h"
#include "store/ServerLink.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>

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
constexpr int kLockLoad = 3; // shared by every writing transaction, exclusive for a load

const char *const kVersionTable = "pointkeeper_version";

QString kindName(const QString &kind) {
    if (kind == QLatin1String("r") || kind == QLatin1String("p"))
        return QStringLiteral("表");
    if (kind == QLatin1String("v"))
        return QStringLiteral("视图");
    if (kind == QLatin1String("m"))
        return QStringLiteral("物化视图");
    if (kind == QLatin1String("S"))
        return QStringLiteral("序列");
    if (kind == QLatin1String("i") || kind == QLatin1String("I"))
        return QStringLiteral("索引");
    if (kind == QLatin1String("f"))
        return QStringLiteral("外部表");
    if (kind == QLatin1String("n"))
        return QStringLiteral("模式");
    if (kind == QLatin1String("F"))
        return QStringLiteral("函数");
    return QStringLiteral("类型");
}

// Everything in the database that the program did not make: tables, views, sequences,
// indexes, functions, types and schemas of other programs, in any schema. The program's
// own objects are its tables, the version table, the key sequences and the indexes on
// its tables, all in the schema it uses. Each as "name(kind)".
QStringList foreignObjects(Db &db) {
    const QStringList tables = Schema::tables();
    QStringList ourTables = tables;
    ourTables << QLatin1String(kVersionTable);
    QStringList ourSequences;
    for (const KeyColumn &k : kKeys)
        ourSequences << sequenceOf(QLatin1String(k.table));
    const QString schema = db.scalar(QStringLiteral("SELECT current_schema()")).toString();
    const QString system = QStringLiteral("n.nspname NOT IN ('pg_catalog', 'information_schema') "
                                          "AND n.nspname NOT LIKE 'pg\\_toast%' "
                                          "AND n.nspname NOT LIKE 'pg\\_temp%'");
    QSqlQuery q = db.exec(
        QStringLiteral(
            "SELECT n.nspname, c.relname, c.relkind::text, "
            "(SELECT t.relname FROM pg_index i JOIN pg_class t ON t.oid = i.indrelid "
            "WHERE i.indexrelid = c.oid AND t.relnamespace = c.relnamespace) "
            "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE %1 "
            "AND c.relkind <> 't' "
            "UNION ALL SELECT n.nspname, p.proname, 'F', NULL FROM pg_proc p "
            "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE %1 "
            "UNION ALL SELECT n.nspname, t.typname, 'T', NULL FROM pg_type t "
            "JOIN pg_namespace n ON n.oid = t.typnamespace WHERE %1 "
            "AND (t.typtype IN ('e', 'd', 'r', 'm') OR (t.typtype = 'b' AND t.typcategory <> 'A')) "
            "UNION ALL SELECT n.nspname, n.nspname, 'n', NULL FROM pg_namespace n WHERE %1 "
            "AND n.nspname <> 'public' AND n.nspname <> current_schema() "
            "ORDER BY 1, 2")
            .arg(system));
    QStringList found;
    while (q.next()) {
        const QString ns = q.value(0).toString();
        const QString name = q.value(1).toString();
        const QString kind = q.value(2).toString();
        const QString ofTable = q.value(3).toString();
        if (ns == schema) {
            if (kind == QLatin1String("r") && ourTables.contains(name))
                continue;
            if (kind == QLatin1String("S") && ourSequences.contains(name))
                continue;
            if (kind == QLatin1String("i") && ourTables.contains(ofTable))
                continue;
        }
        // The index of a table that is named anyway says nothing more.
        if (kind == QLatin1String("i") && !ofTable.isEmpty())
            continue;
        const QString shown = ns == schema || kind == QLatin1String("n") ? name : ns + u'.' + name;
        found << shown + u'(' + kindName(kind) + u')';
    }
    return found;
}

// The refusal of a database that holds objects of another program.
QString foreignRefusal(const QStringList &found) {
    QStringList shown = found.mid(0, 8);
    if (found.size() > shown.size())
        shown << QStringLiteral("等共 %1 个").arg(found.size());
    return QStringLiteral("服务器数据库中有不是本程序建立的数据: %1。\n为免改动其他程序的数据，"
                          "本程序不使用这个数据库。请为本程序新建一个空的数据库(见说明书)。")
        .arg(shown.join(QStringLiteral("、")));
}

// The user may create the program's tables in the schema it uses; else the refusal.
QString missingCreateRight(Db &db) {
    QSqlQuery q = db.exec(QStringLiteral(
        "SELECT current_user, current_database(), current_schema(), "
        "current_schema() IS NOT NULL AND has_schema_privilege(current_schema(), 'CREATE')"));
    if (!q.next() || q.value(3).toBool())
        return QString();
    return QStringLiteral("数据库用户 %1 没有在数据库 %2 中建立数据表的权限。\n"
                          "请让数据库管理员把这个数据库交给该用户，例如执行:\n"
                          "ALTER DATABASE %2 OWNER TO %1;\n"
                          "(PostgreSQL 15 起，普通用户不能在别人的数据库的 public 模式中建表。)")
        .arg(q.value(0).toString(), q.value(1).toString());
}

// The rights on the program's existing tables that the user lacks, as "table(rights)".
QStringList missingTableRights(Db &db) {
    QStringList missing;
    for (const QString &t : Schema::tables()) {
        if (!db.scalar(QStringLiteral("SELECT has_table_privilege(CAST(? AS text), "
                                      "'SELECT,INSERT,UPDATE,DELETE')"),
                       {t})
                 .toBool())
            missing << t + QStringLiteral("(读写)");
    }
    if (!db.scalar(QStringLiteral("SELECT has_table_privilege(CAST(? AS text), 'SELECT')"),
                   {QLatin1String(kVersionTable)})
             .toBool())
        missing << QLatin1String(kVersionTable) + QStringLiteral("(读)");
    for (const KeyColumn &k : kKeys) {
        const QString seq = sequenceOf(QLatin1String(k.table));
        if (!db.scalar(QStringLiteral("SELECT has_sequence_privilege(CAST(? AS text), 'USAGE')"),
                       {seq})
                 .toBool())
            missing << seq + QStringLiteral("(使用)");
    }
    return missing;
}

QAtomicInteger<quint64> g_lookups;

} // namespace

namespace Dialect {

QString driverName(Engine engine) {
    return engine == Engine::Postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
}

void configureServer(QSqlDatabase &db, const ServerAddress &address, int connectSeconds) {
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setDatabaseName(address.database);
    if (!address.user.isEmpty())
        db.setUserName(address.user);
    // No password here: libpq reads ~/.pgpass, PGPASSWORD or a service file itself.
    // Every wait is bounded: connecting; a network that goes dead under an open
    // connection (keepalives and a user timeout, on this side and, for the tills' locks,
    // on the server's); a statement of ours (statement_timeout); a lock another till holds
    // (lock_timeout); a till that stops in the middle of a transaction, whose locks the
    // server frees (idle_in_transaction_session_timeout). The connection speaks UTF8.
    const int userTimeoutMs = 10000;
    db.setConnectOptions(
        QStringLiteral("connect_timeout=%1;application_name=pointkeeper;client_encoding=UTF8;"
                       "keepalives=1;keepalives_idle=5;keepalives_interval=2;keepalives_count=3;"
                       "tcp_user_timeout=%2;"
                       "options='-c statement_timeout=%3 -c lock_timeout=5000 "
                       "-c idle_in_transaction_session_timeout=%3 -c tcp_keepalives_idle=5 "
                       "-c tcp_keepalives_interval=2 -c tcp_keepalives_count=3 "
                       "-c tcp_user_timeout=%2 -c client_min_messages=warning'")
            .arg(connectSeconds)
            .arg(userTimeoutMs)
            .arg(ServerLink::kStatementMs));
}

QStringList sessionSetup(Engine engine) {
    if (engine == Engine::Postgres)
        return {}; // given with the connection (configureServer): no extra round trip
    return {QStringLiteral("PRAGMA foreign_keys=ON"), QStringLiteral("PRAGMA journal_mode=DELETE"),
            QStringLiteral("PRAGMA synchronous=FULL"),
            // An existing file that is not a database fails here rather than mid-operation.
            QStringLiteral("SELECT count(*) FROM sqlite_master")};
}

QString wellFormedDate(Engine engine, const QString &column) {
    // Digits are listed, not given as a range: what a range covers can depend on the
    // collation, and only ASCII digits stand in the ledger's dates.
    const QString d = QStringLiteral("[0123456789]");
    if (engine == Engine::Postgres)
        return QStringLiteral("%1 ~ '^%2{4}-%2{2}-%2{2}([^0123456789]|$)'").arg(column, d);
    const QString date = d.repeated(4) + u'-' + d.repeated(2) + u'-' + d.repeated(2);
    return QStringLiteral("(%1 GLOB '%2' OR %1 GLOB '%2[^0123456789]*')").arg(column, date);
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

QString nextKeyExpression(const QString &table) {
    return QStringLiteral("nextval('%1')").arg(sequenceOf(table));
}

void deleteCustomerRows(Db &db, qint32 id, const Db::Rider *log) {
    if (isServer(db)) {
        // One statement, one round trip: the references are checked at its end, when
        // the entries have gone with the row.
        const QString sql = QStringLiteral("WITH x AS (DELETE FROM xiaofeilist WHERE \"ID\" = ?), "
                                           "j AS (DELETE FROM jifenlist WHERE \"ID\" = ?), "
                                           "k AS (DELETE FROM kehudengji WHERE \"ID\" = ?), "
                                           "d AS (DELETE FROM jifendaoqi WHERE \"ID\" = ?) "
                                           "DELETE FROM kehuxinxilist WHERE \"ID\" = ?");
        const QVariantList binds{id, id, id, id, id};
        if (log)
            db.execWith(*log, sql, binds);
        else
            db.exec(sql, binds);
        return;
    }
    if (log)
        db.exec(log->insert, log->binds);
    // The entries go first: they refer to the customer's row.
    db.exec(QStringLiteral("DELETE FROM xiaofeilist WHERE \"ID\" = ?"), {id});
    db.exec(QStringLiteral("DELETE FROM jifenlist WHERE \"ID\" = ?"), {id});
    db.exec(QStringLiteral("DELETE FROM kehudengji WHERE \"ID\" = ?"), {id});
    db.exec(QStringLiteral("DELETE FROM jifendaoqi WHERE \"ID\" = ?"), {id});
    db.exec(QStringLiteral("DELETE FROM kehuxinxilist WHERE \"ID\" = ?"), {id});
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
    if (c == QLatin1String(ServerLink::kNoAnswerCode))
        return Failure::NoAnswer;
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
    if (!isServer(db))
        return;
    db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)").arg(kLockSpace).arg(kLockLoad));
    // Table names come from the program's own list.
    db.exec(QStringLiteral("LOCK TABLE %1 IN EXCLUSIVE MODE").arg(Schema::tables().join(u',')));
}

QString restoreInProgress() {
    return QStringLiteral("正在恢复数据库，请稍后再试。");
}

QString writerNumberStatement() {
    return QStringLiteral("SELECT CASE WHEN pg_try_advisory_xact_lock_shared(%1, %2) THEN "
                          "txid_current() ELSE -1 END")
        .arg(kLockSpace)
        .arg(kLockLoad);
}

void enterWrite(Db &db) {
    if (!isServer(db))
        return;
    if (!db.scalar(QStringLiteral("SELECT pg_try_advisory_xact_lock_shared(%1, %2)")
                       .arg(kLockSpace)
                       .arg(kLockLoad))
             .toBool())
        throw DbRefusal{restoreInProgress()};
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
        const QStringList foreign = foreignObjects(db);
        if (!foreign.isEmpty())
            throw DbRefusal{foreignRefusal(foreign)};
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
            const QString noRight = missingCreateRight(db);
            if (!noRight.isEmpty())
                throw DbRefusal{noRight};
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
        Schema::ensureIdentity(db);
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

Outcome commitOutcome(const ServerAddress &address, qint64 transactionId, int backendPid) {
    Outcome outcome = Outcome::Unknown;
    const QString name = QStringLiteral("pk-outcome-%1").arg(++g_lookups);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driverName(Engine::Postgres), name);
        configureServer(db, address, 3);
        if (db.open()) {
            auto ask = [&](const QString &sql, const QVariantList &binds, QVariant *value) {
                QSqlQuery q(db);
                q.setForwardOnly(true);
                ServerLink::Deadline deadline(db, 4000);
                if (!q.prepare(sql))
                    return false;
                for (int i = 0; i < binds.size(); ++i)
                    q.bindValue(i, binds.at(i));
                if (!q.exec() || deadline.expired())
                    return false;
                if (value)
                    *value = q.next() ? q.value(0) : QVariant();
                return true;
            };
            for (int attempt = 0; attempt < 4; ++attempt) {
                QVariant status;
                if (!ask(QStringLiteral("SELECT txid_status(?)"), {transactionId}, &status))
                    break;
                const QString s = status.toString();
                if (s == QLatin1String("committed")) {
                    outcome = Outcome::Committed;
                    break;
                }
                if (s == QLatin1String("aborted")) {
                    outcome = Outcome::NotCommitted;
                    break;
                }
                if (s != QLatin1String("in progress"))
                    break; // too old to know: unknown
                // The old session still holds the transaction open (the server has not
                // yet noticed its connection is gone): it is ended, so that the
                // transaction ends one way or the other, and asked again.
                if (!ask(QStringLiteral(
                             "SELECT pg_terminate_backend(pid, 3000) FROM pg_stat_activity "
                             "WHERE pid = ? AND backend_xid::text::bigint = ?"),
                         {backendPid, transactionId & 0xFFFFFFFFLL}, nullptr))
                    QThread::msleep(500);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return outcome;
}

QString encodingRefusal(const ServerAddress &address, const QString &encoding) {
    return QStringLiteral("服务器数据库 %1 的编码是 %2，不是 UTF8。本程序只使用 UTF8 编码的数据库"
                          "(否则中文的名字和记录无法正确保存和核对)。\n请让数据库管理员新建一个 "
                          "UTF8 编码的数据库，例如:\n"
                          "createdb -O %3 -E UTF8 --locale=C.UTF-8 -T template0 %4")
        .arg(address.display(), encoding.isEmpty() ? QStringLiteral("未知") : encoding,
             address.user.isEmpty() ? QStringLiteral("用户名") : address.user, address.database);
}

QString caseBlindLike(Engine engine, const QString &column) {
    const QString quoted = u'"' + column + u'"';
    if (engine == Engine::Postgres) {
        const QString fold = QStringLiteral(
            "translate(%1, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')");
        return fold.arg(quoted) + QStringLiteral(" LIKE ") + fold.arg(QStringLiteral("?")) +
               QStringLiteral(" ESCAPE '\\'");
    }
    return quoted + QStringLiteral(" LIKE ? ESCAPE '\\'");
}

bool probe(const ServerAddress &address, QString *report) {
    Db db(DataSource::onServer(address));
    if (!db.isOpen()) {
        *report = QStringLiteral("连接失败!\n") + db.openError();
        return false;
    }
    bool usable = true;
    try {
        db.begin(false);
        const QStringList foreign = foreignObjects(db);
        // The program's tables are there: the user must be allowed to use them (before
        // their version can even be read).
        const QStringList missing =
            foreign.isEmpty() &&
                    db.scalar(
                          QStringLiteral("SELECT to_regclass('pointkeeper_version') IS NOT NULL"))
                        .toBool()
                ? missingTableRights(db)
                : QStringList();
        const int version = foreign.isEmpty() && missing.isEmpty() ? serverVersion(db) : 0;
        if (!foreign.isEmpty()) {
            *report =
                QStringLiteral("连接成功，但不能使用这个数据库。\n") + foreignRefusal(foreign);
            usable = false;
        } else if (!missing.isEmpty()) {
            *report = QStringLiteral("连接成功，但数据库用户缺少以下权限: %1。\n"
                                     "请让数据库管理员授予这些权限，或把这个数据库交给该用户。")
                          .arg(missing.join(QStringLiteral("、")));
            usable = false;
        } else if (version == 0) {
            const QString noRight = missingCreateRight(db);
            if (noRight.isEmpty()) {
                *report = QStringLiteral("连接成功!\n该数据库中还没有本程序的数据表，"
                                         "应用或迁移时会自动建立。");
            } else {
                *report = QStringLiteral("连接成功，但不能使用这个数据库。\n") + noRight;
                usable = false;
            }
        } else if (version > Schema::kCurrentVersion) {
            *report = QStringLiteral("连接成功!\n但该数据库的版本比本程序新，请升级本程序。");
            usable = false;
        } else {
            *report = QStringLiteral("连接成功!\n该数据库中有 %1 个客户。")
                          .arg(db.scalar(QStringLiteral("SELECT count(*) FROM kehuxinxilist"))
                                   .toLongLong());
            if (version < Schema::kCurrentVersion)
                *report += QStringLiteral("\n数据表是旧版本的，应用时会自动升级。");
        }
        db.commit();
    } catch (const DbException &e) {
        db.rollback();
        *report = QStringLiteral("连接失败!\n") + ServerLink::explain(e.text, e.code);
        return false;
    }
    return usable;
}

} // namespace Dialect
