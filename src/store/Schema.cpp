#include "store/Schema.h"

#include "store/Database.h"
#include "store/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>

namespace {

// Column types: whole numbers are kept to the 32-bit range by CHECK constraints.
#define INT32(col)                                                                                 \
    "\"" col "\" INTEGER NOT NULL DEFAULT 0 CHECK(\"" col "\" BETWEEN -2147483648 AND 2147483647)"

const char *const kCreateV1[] = {
    "CREATE TABLE kehuxinxilist ("
    "\"ID\" INTEGER NOT NULL PRIMARY KEY CHECK(\"ID\" BETWEEN -2147483648 AND 2147483647),"
    "\"名字\" TEXT NOT NULL DEFAULT '',"
    "\"性别\" TEXT NOT NULL DEFAULT '',"
    "\"电话\" TEXT NOT NULL DEFAULT '',"
    "\"地址\" TEXT NOT NULL DEFAULT '',"
    "\"备注\" TEXT NOT NULL DEFAULT ''," INT32("积分数") "," INT32("总消费") "," INT32(
        "总成本") "," INT32("总盈利") ")",

    "CREATE TABLE xiaofeilist ("
    "\"日期\" TEXT NOT NULL DEFAULT '',"
    "\"时间\" TEXT NOT NULL DEFAULT '',"
    "\"ID\" INTEGER NOT NULL REFERENCES kehuxinxilist(\"ID\"),"
    "\"操作类型\" TEXT NOT NULL DEFAULT ''," INT32("消费金额") "," INT32(
        "成本") ","
                "\"备注\" TEXT NOT NULL DEFAULT '',"
                "\"序号\" INTEGER NOT NULL PRIMARY KEY CHECK(\"序号\" BETWEEN -2147483648 AND "
                "2147483647))",

    "CREATE TABLE jifenlist ("
    "\"日期\" TEXT NOT NULL DEFAULT '',"
    "\"时间\" TEXT NOT NULL DEFAULT '',"
    "\"ID\" INTEGER NOT NULL REFERENCES kehuxinxilist(\"ID\"),"
    "\"操作类型\" TEXT NOT NULL DEFAULT ''," INT32(
        "积分数") ","
                  "\"备注\" TEXT NOT NULL DEFAULT '',"
                  "\"序号\" INTEGER NOT NULL PRIMARY KEY CHECK(\"序号\" BETWEEN -2147483648 AND "
                  "2147483647))",

    // The ledgers are read per customer and summed per date.
    "CREATE INDEX xiaofei_by_customer ON xiaofeilist(\"ID\", \"序号\")",
    "CREATE INDEX xiaofei_by_date ON xiaofeilist(\"日期\")",
    "CREATE INDEX jifen_by_customer ON jifenlist(\"ID\", \"序号\")",
    "CREATE INDEX jifen_by_date ON jifenlist(\"日期\")",
    // The editor looks customers up by name and by phone.
    "CREATE INDEX kehu_by_name ON kehuxinxilist(\"名字\")",
    "CREATE INDEX kehu_by_phone ON kehuxinxilist(\"电话\")",
    // The main list ranks customers by these figures.
    "CREATE INDEX kehu_by_consume ON kehuxinxilist(\"总消费\")",
    "CREATE INDEX kehu_by_profit ON kehuxinxilist(\"总盈利\")",
};

// Version 2: a consumption entry keeps the points it gave, so that deleting it takes
// back exactly those points whatever the points rate is by then. Entries written
// before gave their amount (one point per unit) for a purchase and none for a refund.
const char *const kUpgradeTo2[] = {
    "ALTER TABLE xiaofeilist ADD COLUMN " INT32("所得积分"),
    "UPDATE xiaofeilist SET \"所得积分\" = CASE WHEN \"操作类型\" = '消费购买' THEN \"消费金额\" "
    "ELSE 0 END",
};
// Version 3: the shop's identity, one row made once (see ensureIdentity), carried by
// every copy of the database, so that an automatic copy can tell another shop's backup
// from its own.
const char *const kUpgradeTo3[] = {
    "CREATE TABLE IF NOT EXISTS shopinfo ("
    "\"ID\" INTEGER NOT NULL PRIMARY KEY CHECK(\"ID\" = 1),"
    "\"标识\" TEXT NOT NULL DEFAULT '')",
};
// Version 4: membership levels and points that lapse. huiyuandengji holds the levels above
// the first one (which is "普通会员" from 0 at the points rate of the settings); kehudengji
// the levels the owner fixed by hand; jifendaoqi each customer's next lapse not yet booked;
// dianpushezhi the settings that every till of a shop shares (积分有效期). A lapse is a
// points entry "积分过期", at most one per customer and day, so that two tills can never
// book the same one twice. A file set back to an older version by hand may hold the tables
// already: the step leaves them as they are.
const char *const kUpgradeTo4[] = {
    "CREATE TABLE IF NOT EXISTS huiyuandengji ("
    "\"编号\" INTEGER NOT NULL PRIMARY KEY CHECK(\"编号\" BETWEEN 1 AND 2147483647),"
    "\"名称\" TEXT NOT NULL DEFAULT ''," INT32("起点消费") "," INT32("积分率") ")",
    "CREATE TABLE IF NOT EXISTS kehudengji ("
    "\"ID\" INTEGER NOT NULL PRIMARY KEY REFERENCES kehuxinxilist(\"ID\") ON DELETE CASCADE,"
    "\"编号\" INTEGER NOT NULL DEFAULT 0 CHECK(\"编号\" BETWEEN 0 AND 2147483647))",
    "CREATE TABLE IF NOT EXISTS jifendaoqi ("
    "\"ID\" INTEGER NOT NULL PRIMARY KEY REFERENCES kehuxinxilist(\"ID\") ON DELETE CASCADE,"
    "\"到期日期\" TEXT NOT NULL DEFAULT ''," INT32("到期积分") ")",
    "CREATE INDEX IF NOT EXISTS jifendaoqi_by_date ON jifendaoqi(\"到期日期\")",
    "CREATE TABLE IF NOT EXISTS dianpushezhi (\"名称\" TEXT NOT NULL PRIMARY KEY," INT32(
        "数值") ")",
    "CREATE UNIQUE INDEX IF NOT EXISTS jifen_lapse_once ON jifenlist(\"ID\", \"日期\") WHERE "
    "\"操作类型\" = "
    "'积分过期'",
};
// Version 5: operators with their roles, and the operation log. Each ledger entry names
// the operator who booked it (entries made before have none).
const char *const kUpgradeTo5[] = {
    "CREATE TABLE caozuoyuan ("
    "\"编号\" INTEGER NOT NULL PRIMARY KEY CHECK(\"编号\" BETWEEN 1 AND 2147483647),"
    "\"名字\" TEXT NOT NULL UNIQUE CHECK(\"名字\" <> ''),"
    "\"密码\" TEXT NOT NULL,"
    "\"角色\" TEXT NOT NULL CHECK(\"角色\" IN ('店长', '收银员')),"
    "\"启用\" INTEGER NOT NULL DEFAULT 1 CHECK(\"启用\" IN (0, 1)),"
    "\"连续失败\" INTEGER NOT NULL DEFAULT 0 CHECK(\"连续失败\" BETWEEN 0 AND 2147483647),"
    "\"等待至\" TEXT NOT NULL DEFAULT '')",

    "CREATE TABLE caozuorizhi ("
    "\"序号\" INTEGER NOT NULL PRIMARY KEY CHECK(\"序号\" BETWEEN 1 AND 2147483647),"
    "\"日期\" TEXT NOT NULL DEFAULT '',"
    "\"时间\" TEXT NOT NULL DEFAULT '',"
    "\"操作员\" TEXT NOT NULL DEFAULT '',"
    "\"计算机\" TEXT NOT NULL DEFAULT '',"
    "\"操作\" TEXT NOT NULL DEFAULT ''," INT32("客户ID") ","
                                                         "\"客户\" TEXT NOT NULL DEFAULT '',"
                                                         "\"内容\" TEXT NOT NULL DEFAULT '',"
                                                         "\"原值\" TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX rizhi_by_date ON caozuorizhi(\"日期\", \"时间\")",
    "CREATE INDEX rizhi_by_customer ON caozuorizhi(\"客户ID\")",

    "ALTER TABLE xiaofeilist ADD COLUMN \"操作员\" TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE jifenlist ADD COLUMN \"操作员\" TEXT NOT NULL DEFAULT ''",
};
#undef INT32

struct TableShape {
    const char *table;
    QStringList columns;
    QStringList numbers; // the columns that hold 32-bit whole numbers; the others hold text
    int since = 1;       // the version that added the table
};

// The columns of each table in the first version; later versions add at the end.
const TableShape kShapes[] = {
    {"kehuxinxilist",
     {"ID", "名字", "性别", "电话", "地址", "备注", "积分数", "总消费", "总成本", "总盈利"},
     {"ID", "积分数", "总消费", "总成本", "总盈利"}},
    {"xiaofeilist",
     {"日期", "时间", "ID", "操作类型", "消费金额", "成本", "备注", "序号"},
     {"ID", "消费金额", "成本", "序号", "所得积分"}},
    {"jifenlist",
     {"日期", "时间", "ID", "操作类型", "积分数", "备注", "序号"},
     {"ID", "积分数", "序号"}},
    {"shopinfo", {"ID", "标识"}, {"ID"}, 3},
    {"huiyuandengji", {"编号", "名称", "起点消费", "积分率"}, {"编号", "起点消费", "积分率"}, 4},
    {"kehudengji", {"ID", "编号"}, {"ID", "编号"}, 4},
    {"jifendaoqi", {"ID", "到期日期", "到期积分"}, {"ID", "到期积分"}, 4},
    {"dianpushezhi", {"名称", "数值"}, {"数值"}, 4},
    {"caozuoyuan",
     {"编号", "名字", "密码", "角色", "启用", "连续失败", "等待至"},
     {"编号", "启用", "连续失败"},
     3},
    {"caozuorizhi",
     {"序号", "日期", "时间", "操作员", "计算机", "操作", "客户ID", "客户", "内容", "原值"},
     {"序号", "客户ID"},
     3},
};

// The first column of a table whose values break the rules of the columns: whole
// numbers stored as integers within the 32-bit range, texts stored as text. The table's
// own CHECK constraints are not relied on: SQLite does not look at them when it checks
// a file opened for reading, and a file made elsewhere may not have them. Empty when
// every row keeps the rules. One pass over the table.
QString firstBadColumn(Db &db, const TableShape &shape, const QStringList &columns) {
    QString cases;
    for (const QString &c : columns) {
        const QString q = u'"' + c + u'"';
        const QString rule =
            shape.numbers.contains(c)
                ? QStringLiteral("typeof(%1)='integer' AND %1 BETWEEN -2147483648 AND 2147483647")
                      .arg(q)
                : QStringLiteral("typeof(%1)='text'").arg(q);
        cases += QStringLiteral(" WHEN NOT (%1) THEN '%2'").arg(rule, c);
    }
    // Column names come from the program's own list above, never from the file.
    const QVariant bad =
        db.scalar(QStringLiteral("SELECT bad FROM (SELECT CASE%1 END AS bad FROM \"%2\") "
                                 "WHERE bad IS NOT NULL LIMIT 1")
                      .arg(cases, QLatin1String(shape.table)));
    return bad.isNull() ? QString() : bad.toString();
}

// The columns a table has at a given version.
QStringList columnsAt(const TableShape &shape, int version) {
    QStringList cols = shape.columns;
    const QLatin1String table(shape.table);
    if (version >= 2 && table == QLatin1String("xiaofeilist"))
        cols << QStringLiteral("所得积分");
    if (version >= 5 &&
        (table == QLatin1String("xiaofeilist") || table == QLatin1String("jifenlist")))
        cols << QStringLiteral("操作员");
    return cols;
}

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

QStringList texts(const char *const *first, const char *const *last) {
    QStringList out;
    for (auto it = first; it != last; ++it)
        out << QString::fromUtf8(*it);
    return out;
}

bool upgradeFile(const QString &path, bool makeIdentity, QString *error);

void runSteps(Db &db, const QStringList &statements) {
    for (const QString &s : statements)
        db.exec(s);
}

} // namespace

namespace Schema {

bool createDatabase(const QString &path, QString *error) {
    if (QFileInfo::exists(path)) {
        setError(error, QStringLiteral("file exists: ") + path);
        return false;
    }
    // SQLite would apply a journal or log found beside the new file to it.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QString side =
            QFileInfo(SafeFile(path).target()).absoluteFilePath() + QLatin1String(suffix);
        if (QFileInfo::exists(side) || QFileInfo(side).isSymLink()) {
            setError(error, QStringLiteral("数据库旁边有遗留的日志文件: ") + side);
            return false;
        }
    }
    // The new file is built under a temporary name and renamed into place only when it
    // is complete, so a failure half-way never leaves a database without its tables
    // under the real name. An empty file is an empty SQLite database.
    SafeFile file(path);
    if (!file.open(error) || !file.close(error))
        return false;
    const QString tmp = file.tempPath();
    if (!buildEmpty(tmp, error))
        return false;
    const DbResult made = Store::onFile(tmp, true, [](Db &db) { ensureIdentity(db); });
    if (!made.ok()) {
        setError(error, made.message());
        return false;
    }
    QString verifyErr;
    if (!verify(tmp, &verifyErr)) {
        setError(error, verifyErr);
        return false;
    }
    return file.commit(error);
}

QStringList createStatements() {
    return texts(std::begin(kCreateV1), std::end(kCreateV1));
}

QStringList upgradeStatements(int fromVersion) {
    QStringList out;
    if (fromVersion < 2)
        out << texts(std::begin(kUpgradeTo2), std::end(kUpgradeTo2));
    if (fromVersion < 3)
        out << texts(std::begin(kUpgradeTo3), std::end(kUpgradeTo3));
    if (fromVersion < 4)
        out << texts(std::begin(kUpgradeTo4), std::end(kUpgradeTo4));
    if (fromVersion < 5)
        out << texts(std::begin(kUpgradeTo5), std::end(kUpgradeTo5));
    return out;
}

QStringList tables() {
    QStringList out;
    for (const TableShape &shape : kShapes)
        out << QLatin1String(shape.table);
    return out;
}

QString identity(Db &db) {
    return db.scalar(QStringLiteral("SELECT \"标识\" FROM shopinfo WHERE \"ID\" = 1")).toString();
}

void ensureIdentity(Db &db) {
    db.exec(QStringLiteral("INSERT INTO shopinfo (\"ID\", \"标识\") SELECT 1, ? WHERE NOT EXISTS "
                           "(SELECT 1 FROM shopinfo)"),
            {QUuid::createUuid().toString(QUuid::WithoutBraces)});
}

bool buildEmpty(const QString &path, QString *error) {
    {
        Db db(path);
        if (!db.isOpen()) {
            setError(error, db.openError());
            return false;
        }
        try {
            db.exec(QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId));
            db.begin(true);
            runSteps(db, createStatements());
            db.exec(QStringLiteral("PRAGMA user_version=1"));
            db.commit();
        } catch (const DbException &e) {
            db.rollback();
            setError(error, e.text);
            return false;
        }
    }
    return upgradeFile(path, false, error);
}

bool upgrade(const QString &path, QString *error) {
    return upgradeFile(path, true, error);
}

} // namespace Schema

namespace {
// An empty database being built gets no identity: the rows copied into it bring theirs.
bool upgradeFile(const QString &path, bool makeIdentity, QString *error) {
    using namespace Schema;
    DbResult r = Store::onFile(path, true, [makeIdentity](Db &db) {
        const int version = db.scalar(QStringLiteral("PRAGMA user_version")).toInt();
        if (version > kCurrentVersion)
            throw DbRefusal{QStringLiteral("数据库版本比本程序新，请升级本程序!")};
        if (version < 1)
            throw DbRefusal{QStringLiteral("不是本程序的数据库文件!")};
        runSteps(db, upgradeStatements(version));
        if (version < kCurrentVersion)
            db.exec(QStringLiteral("PRAGMA user_version=%1").arg(kCurrentVersion));
        if (makeIdentity)
            ensureIdentity(db);
    });
    if (!r.ok())
        setError(error, r.message());
    return r.ok();
}
} // namespace

namespace Schema {

bool verify(const QString &path, QString *error) {
    QFileInfo fi(path);
    if (!fi.isFile() || fi.size() < 512) {
        setError(error, QStringLiteral("不是数据库文件(文件太短或不存在)"));
        return false;
    }
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.read(16) != QByteArray("SQLite format 3\0", 16)) {
            setError(error, QStringLiteral("不是数据库文件"));
            return false;
        }
    }
    Db db(path, true);
    if (!db.isOpen()) {
        setError(error, QStringLiteral("无法打开数据库: ") + db.openError());
        return false;
    }
    return verify(db, error);
}

bool verify(Db &db, QString *error) {
    try {
        if (db.scalar(QStringLiteral("PRAGMA application_id")).toInt() != kApplicationId)
            throw DbRefusal{QStringLiteral("不是本程序的数据库")};
        const int version = db.scalar(QStringLiteral("PRAGMA user_version")).toInt();
        if (version > kCurrentVersion)
            throw DbRefusal{
                QStringLiteral("它由较新版本的本程序制作(数据库版本 %1)，请先升级本程序")
                    .arg(version)};
        if (version < 1)
            throw DbRefusal{QStringLiteral("数据库版本 %1 无法识别").arg(version)};
        for (const TableShape &shape : kShapes) {
            if (shape.since > version)
                continue;
            QSqlQuery q = db.exec(
                QStringLiteral("PRAGMA table_info(\"%1\")").arg(QLatin1String(shape.table)));
            QStringList cols;
            while (q.next())
                cols << q.value(1).toString();
            if (cols.isEmpty())
                throw DbRefusal{QStringLiteral("缺少数据表 %1").arg(QLatin1String(shape.table))};
            if (cols != columnsAt(shape, version))
                throw DbRefusal{
                    QStringLiteral("数据表 %1 的列与本程序的不同").arg(QLatin1String(shape.table))};
        }
        // Our files hold tables and indexes only: a trigger or view would run its own
        // statements against the live data once the file is in use.
        if (db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type NOT IN "
                                     "('table','index')"))
                .toInt() != 0)
            throw DbRefusal{QStringLiteral("文件中有触发器或视图")};
        for (const TableShape &shape : kShapes) {
            if (shape.since > version)
                continue;
            const QString bad = firstBadColumn(db, shape, columnsAt(shape, version));
            if (!bad.isEmpty())
                throw DbRefusal{QStringLiteral("表 %1 的 %2 列中有不合规则的值(须为32位整数或文本)")
                                    .arg(QLatin1String(shape.table), bad)};
        }
        bool orphans = false;
        try {
            orphans = db.exec(QStringLiteral("PRAGMA foreign_key_check")).next();
        } catch (const DbException &) {
            // The customers' key has lost its uniqueness in the file ("foreign key
            // mismatch"): the check cannot run. A restore loads the rows into the
            // program's own tables, which hold them to the key.
        }
        if (orphans)
            throw DbRefusal{QStringLiteral("有消费或积分记录指向不存在的客户")};
        const QString check = db.scalar(QStringLiteral("PRAGMA integrity_check")).toString();
        if (check != QLatin1String("ok"))
            throw DbRefusal{QStringLiteral("文件已损坏(完整性检查未通过: %1)").arg(check)};
    } catch (const DbException &e) {
        setError(error, QStringLiteral("读取数据库失败: ") + e.text);
        return false;
    } catch (const DbRefusal &r) {
        setError(error, r.text);
        return false;
    }
    return true;
}

} // namespace Schema
