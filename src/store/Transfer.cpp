#include "store/Transfer.h"

#include "store/Database.h"
#include "store/Dialect.h"
#include "store/Records.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

#include <QFile>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>

#include <iterator>

namespace {

struct Table {
    const char *name;
    QString (*columns)();
    int columnCount;
    const char *key;
    const char *figures; // the sums compared after a copy
};

const Table kTables[] = {
    {"kehuxinxilist", &CKehuRecordset::columns, 10, "ID",
     "count(*), sum(\"ID\"), sum(\"积分数\"), sum(\"总消费\"), sum(\"总成本\"), sum(\"总盈利\"), "
     "sum(length(\"名字\") + length(\"性别\") + length(\"电话\") + length(\"地址\") + "
     "length(\"备注\"))"},
    {"xiaofeilist", &CXiaofeiRecordset::columns, 9, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"消费金额\"), sum(\"成本\"), sum(\"所得积分\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\"))"},
    {"jifenlist", &CJifenRecordset::columns, 7, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"积分数\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\"))"},
    {"shopinfo", [] { return QStringLiteral("\"ID\", \"标识\""); }, 2, "ID", "count(*)"},
};
constexpr int kTableCount = int(std::size(kTables));

QList<qint64> sums(Db &db, const Table &t) {
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM %2")
                              .arg(QString::fromUtf8(t.figures), QLatin1String(t.name)));
    QList<qint64> out;
    if (q.next()) {
        for (int i = 0; i < q.record().count(); ++i)
            out << q.value(i).toLongLong(); // NULL (no rows) reads as 0
    }
    return out;
}

qint64 rowCount(Db &db, const Table &t) {
    return db.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(t.name)))
        .toLongLong();
}

// The rows progress is told about: those of the customers and their ledgers.
bool counted(const Table &t) {
    return QLatin1String(t.name) != QLatin1String("shopinfo");
}

QString selectAll(const Table &t) {
    return QStringLiteral("SELECT ") + t.columns() + QStringLiteral(" FROM ") +
           QLatin1String(t.name) + QStringLiteral(" ORDER BY \"") + QString::fromUtf8(t.key) + u'"';
}

QString insertInto(const Table &t, int rows) {
    QString one = QStringLiteral("(?");
    for (int i = 1; i < t.columnCount; ++i)
        one += QStringLiteral(",?");
    one += u')';
    QStringList all;
    for (int i = 0; i < rows; ++i)
        all << one;
    return QStringLiteral("INSERT INTO ") + QLatin1String(t.name) + QStringLiteral(" (") +
           t.columns() + QStringLiteral(") VALUES ") + all.join(u',');
}

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

const QString kCancelled = QStringLiteral("已取消");

// Counts copied rows for the progress callback; throws to cancel.
struct Counter {
    const Transfer::Progress &progress;
    qint64 total = 0;
    qint64 done = 0;
    void step(qint64 n) {
        done += n;
        if (progress && !progress(done, total))
            throw DbRefusal{kCancelled};
    }
};

} // namespace

namespace Transfer {

QString Figures::describe() const {
    auto list = [](const QList<qint64> &l) {
        QStringList s;
        for (qint64 v : l)
            s << QString::number(v);
        return s.join(u'/');
    };
    return QStringLiteral("客户 %1; 消费 %2; 积分 %3")
        .arg(list(customers), list(consume), list(points));
}

Figures figures(Db &db) {
    return {sums(db, kTables[0]), sums(db, kTables[1]), sums(db, kTables[2])};
}

namespace {

// Writes the rows src sees (in its open transaction) into a new SQLite file at path,
// checked against the server's figures, and puts it in place.
bool snapshotInto(Db &src, const QString &path, const Progress &progress, QString *error) {
    SafeFile file(path);
    if (!file.open(error) || !file.close(error))
        return false;
    if (!Schema::buildEmpty(file.tempPath(), error))
        return false;
    Db dst(file.tempPath());
    if (!dst.isOpen()) {
        setError(error, dst.openError());
        return false;
    }
    try {
        if (Dialect::serverVersion(src) != Schema::kCurrentVersion)
            throw DbRefusal{QStringLiteral("服务器数据库的版本与本程序不符")};
        const Figures expected = figures(src);
        Counter counter{progress};
        counter.total =
            expected.customers.value(0) + expected.consume.value(0) + expected.points.value(0);
        dst.begin(true);
        for (const Table &t : kTables) {
            QSqlQuery in = src.exec(selectAll(t));
            QSqlQuery out(dst.handle());
            if (!out.prepare(insertInto(t, 1)))
                throw DbException{out.lastError().text()};
            qint64 n = 0;
            while (in.next()) {
                for (int i = 0; i < t.columnCount; ++i)
                    out.bindValue(i, in.value(i));
                if (!out.exec())
                    throw DbException{out.lastError().text()};
                if (++n % 5000 == 0)
                    counter.step(5000);
            }
            if (in.lastError().isValid())
                throw DbException{in.lastError().text()};
            if (counted(t))
                counter.step(n % 5000);
        }
        const Figures copied = figures(dst);
        if (!(copied == expected))
            throw DbException{QStringLiteral("校验失败: 服务器 %1, 副本 %2")
                                  .arg(expected.describe(), copied.describe())};
        dst.commit();
    } catch (const DbException &e) {
        dst.rollback();
        setError(error, e.text);
        return false;
    } catch (const DbRefusal &r) {
        dst.rollback();
        setError(error, r.text);
        return false;
    }
    return file.commit(error);
}

} // namespace

bool serverToFile(const ServerAddress &server, const QString &path, const Progress &progress,
                  QString *error) {
    Db src(DataSource::onServer(server));
    if (!src.isOpen()) {
        setError(error, QStringLiteral("无法连接服务器数据库: ") + src.openError());
        return false;
    }
    try {
        // One snapshot of the whole server database: tills booking meanwhile are not
        // held up, and the copy holds no half of their work.
        src.begin(false);
    } catch (const DbException &e) {
        setError(error, e.text);
        return false;
    }
    const bool ok = snapshotInto(src, path, progress, error);
    src.rollback();
    return ok;
}

bool fileToServer(const QString &file, const ServerAddress &server, Load load,
                  const Progress &progress, QString *error, const QString &safetyCopy) {
    if (!Dialect::prepareServer(server, error))
        return false;
    Db src(file, true);
    if (!src.isOpen()) {
        setError(error, src.openError());
        return false;
    }
    try {
        src.begin(false);
        if (src.scalar(QStringLiteral("PRAGMA user_version")).toInt() != Schema::kCurrentVersion)
            throw DbRefusal{QStringLiteral("数据库文件的版本与本程序不符")};
    } catch (const DbException &e) {
        setError(error, e.text);
        return false;
    } catch (const DbRefusal &r) {
        setError(error, r.text);
        return false;
    }
    Figures expected;
    try {
        expected = figures(src);
    } catch (const DbException &e) {
        src.rollback();
        setError(error, QStringLiteral("读取数据库文件失败: ") + e.text);
        return false;
    }
    bool safetyWritten = false;
    const DbResult r = Store::onServer(server, [&](Db &db) {
        Counter counter{progress};
        counter.total =
            expected.customers.value(0) + expected.consume.value(0) + expected.points.value(0);
        // Other tills' writes stop first; only then is the state they leave kept, in
        // this same transaction, so that nothing they were told had succeeded is lost.
        Dialect::lockForLoad(db);
        QString previousIdentity;
        if (load == Load::IntoEmpty) {
            for (const Table &t : kTables)
                if (QLatin1String(t.name) != QLatin1String("shopinfo") && rowCount(db, t) != 0)
                    throw DbRefusal{
                        QStringLiteral("服务器数据库中已有数据，只能迁移到空的服务器数据库")};
        } else {
            previousIdentity = Schema::identity(db);
            if (!safetyCopy.isEmpty()) {
                QString why;
                if (!snapshotInto(db, safetyCopy, {}, &why))
                    throw DbRefusal{QStringLiteral("无法保留当前数据库的安全副本: ") + why};
                safetyWritten = true;
            }
        }
        // Those that refer to others last in, first out.
        for (int i = kTableCount - 1; i >= 0; --i)
            db.exec(QStringLiteral("DELETE FROM ") + QLatin1String(kTables[i].name));
        constexpr int kBatch = 250;
        for (const Table &t : kTables) {
            QSqlQuery in = src.exec(selectAll(t));
            QVariantList values;
            int rows = 0;
            auto flush = [&] {
                if (rows == 0)
                    return;
                db.exec(insertInto(t, rows), values);
                if (counted(t))
                    counter.step(rows);
                values.clear();
                rows = 0;
            };
            while (in.next()) {
                for (int i = 0; i < t.columnCount; ++i)
                    values << in.value(i);
                if (++rows == kBatch)
                    flush();
            }
            flush();
        }
        Dialect::syncKeys(db);
        // A restore keeps the shop it restores into.
        if (!previousIdentity.isEmpty())
            db.exec(QStringLiteral("UPDATE shopinfo SET \"标识\" = ?"), {previousIdentity});
        Schema::ensureIdentity(db);
        const Figures loaded = figures(db);
        if (!(loaded == expected))
            throw DbException{QStringLiteral("校验失败: 文件 %1, 服务器 %2")
                                  .arg(expected.describe(), loaded.describe())};
    });
    src.rollback();
    if (!r.ok() && safetyWritten)
        QFile::remove(safetyCopy); // it would keep a state that was never replaced
    if (!r.ok())
        setError(error, r.status == DbResult::Refused ? r.text : r.message());
    return r.ok();
}

} // namespace Transfer
