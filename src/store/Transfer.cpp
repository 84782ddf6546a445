#include "store/Transfer.h"

#include "store/AuditLog.h"
#include "store/Database.h"
#include "store/Dialect.h"
#include "store/Operators.h"
#include "store/Records.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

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
    {"xiaofeilist", &CXiaofeiRecordset::columns, 10, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"消费金额\"), sum(\"成本\"), sum(\"所得积分\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\") + "
     "length(\"操作员\"))"},
    {"jifenlist", &CJifenRecordset::columns, 8, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"积分数\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\") + "
     "length(\"操作员\"))"},
    // Operators and the operation log travel with the data they belong to.
    {"caozuoyuan", &Operators::columns, 7, "编号",
     "count(*), sum(\"编号\"), sum(\"启用\"), sum(\"连续失败\"), "
     "sum(length(\"名字\") + length(\"密码\") + length(\"角色\") + length(\"等待至\"))"},
    {"caozuorizhi", &AuditLog::columns, 10, "序号",
     "count(*), sum(\"序号\"), sum(\"客户ID\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作员\") + length(\"计算机\") + "
     "length(\"操作\") + length(\"客户\") + length(\"内容\") + length(\"原值\"))"},
};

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
    QStringList out;
    for (qsizetype i = 0; i < tables.size(); ++i)
        out << QLatin1String(kTables[i].name) + u' ' + list(tables.at(i));
    return out.join(QStringLiteral("; "));
}

Figures figures(Db &db) {
    Figures f;
    for (const Table &t : kTables)
        f.tables << sums(db, t);
    return f;
}

qint64 Figures::rows() const {
    qint64 n = 0;
    for (const QList<qint64> &t : tables)
        n += t.value(0);
    return n;
}

bool serverToFile(const ServerAddress &server, const QString &path, const Progress &progress,
                  QString *error) {
    SafeFile file(path);
    if (!file.open(error) || !file.close(error))
        return false;
    if (!Schema::buildEmpty(file.tempPath(), error))
        return false;
    Db src(DataSource::onServer(server));
    if (!src.isOpen()) {
        setError(error, QStringLiteral("无法连接服务器数据库: ") + src.openError());
        return false;
    }
    Db dst(file.tempPath());
    if (!dst.isOpen()) {
        setError(error, dst.openError());
        return false;
    }
    try {
        // One snapshot of the whole server database: tills booking meanwhile are not
        // held up, and the copy holds no half of their work.
        src.begin(false);
        if (Dialect::serverVersion(src) != Schema::kCurrentVersion)
            throw DbRefusal{QStringLiteral("服务器数据库的版本与本程序不符")};
        const Figures expected = figures(src);
        Counter counter{progress};
        counter.total = expected.rows();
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
            counter.step(n % 5000);
        }
        const Figures copied = figures(dst);
        if (!(copied == expected))
            throw DbException{QStringLiteral("校验失败: 服务器 %1, 副本 %2")
                                  .arg(expected.describe(), copied.describe())};
        dst.commit();
        src.commit();
    } catch (const DbException &e) {
        dst.rollback();
        src.rollback();
        setError(error, e.text);
        return false;
    } catch (const DbRefusal &r) {
        dst.rollback();
        src.rollback();
        setError(error, r.text);
        return false;
    }
    return file.commit(error);
}

bool fileToServer(const QString &file, const ServerAddress &server, Load load,
                  const Progress &progress, QString *error) {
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
    const Figures expected = figures(src);
    const DbResult r = Store::onServer(server, [&](Db &db) {
        Counter counter{progress};
        counter.total = expected.rows();
        Dialect::lockForLoad(db);
        if (load == Load::IntoEmpty) {
            for (const Table &t : kTables)
                if (rowCount(db, t) != 0)
                    throw DbRefusal{
                        QStringLiteral("服务器数据库中已有数据，只能迁移到空的服务器数据库")};
        } else {
            // In the reverse order: the ledgers refer to the customers.
            for (auto t = std::rbegin(kTables); t != std::rend(kTables); ++t)
                db.exec(QStringLiteral("DELETE FROM ") + QLatin1String(t->name));
        }
        constexpr int kBatch = 250;
        for (const Table &t : kTables) {
            QSqlQuery in = src.exec(selectAll(t));
            QVariantList values;
            int rows = 0;
            auto flush = [&] {
                if (rows == 0)
                    return;
                db.exec(insertInto(t, rows), values);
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
        const Figures loaded = figures(db);
        if (!(loaded == expected))
            throw DbException{QStringLiteral("校验失败: 文件 %1, 服务器 %2")
                                  .arg(expected.describe(), loaded.describe())};
    });
    src.rollback();
    if (!r.ok())
        setError(error, r.status == DbResult::Refused ? r.text : r.message());
    return r.ok();
}

} // namespace Transfer
