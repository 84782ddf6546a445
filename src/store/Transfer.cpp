#include "store/Transfer.h"

#include "store/Database.h"
#include "store/Dialect.h"
#include "store/Records.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>

#include <optional>

#include <sqlite3.h>

namespace {

struct Table {
    const char *name;
    QString (*columns)();
    int columnCount;
    const char *key;
    const char *figures; // the sums compared after a copy
    unsigned numbers;    // bit i: column i holds whole numbers (the others hold text)
    bool isNumber(int i) const { return (numbers >> i) & 1u; }
};

const Table kTables[] = {
    {"kehuxinxilist", &CKehuRecordset::columns, 10, "ID",
     "count(*), sum(\"ID\"), sum(\"积分数\"), sum(\"总消费\"), sum(\"总成本\"), sum(\"总盈利\"), "
     "sum(length(\"名字\") + length(\"性别\") + length(\"电话\") + length(\"地址\") + "
     "length(\"备注\"))",
     0b1111000001},
    {"xiaofeilist", &CXiaofeiRecordset::columns, 9, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"消费金额\"), sum(\"成本\"), sum(\"所得积分\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\"))",
     0b110110100},
    {"jifenlist", &CJifenRecordset::columns, 7, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"积分数\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\"))",
     0b1010100},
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

// COPY's text format: fields split by tabs, a backslash before the characters that would
// break a line or a field.
void appendCopyField(QByteArray &out, const QVariant &v) {
    if (v.typeId() == QMetaType::QString) {
        const QByteArray utf8 = v.toString().toUtf8();
        for (char c : utf8) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
            }
        }
        return;
    }
    out += QByteArray::number(v.toLongLong());
}

// The fields of one row of COPY's text format (line end included or not).
QList<QByteArray> copyFields(const char *data, int size) {
    QList<QByteArray> fields;
    QByteArray field;
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\t') {
            fields << field;
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (c == '\\' && i + 1 < size) {
            const char e = data[++i];
            switch (e) {
            case 't':
                field += '\t';
                break;
            case 'n':
                field += '\n';
                break;
            case 'r':
                field += '\r';
                break;
            case 'b':
                field += '\b';
                break;
            case 'f':
                field += '\f';
                break;
            case 'v':
                field += '\v';
                break;
            default:
                if (e >= '0' && e <= '7') { // up to three octal digits
                    int v = e - '0';
                    for (int k = 0;
                         k < 2 && i + 1 < size && data[i + 1] >= '0' && data[i + 1] <= '7'; ++k)
                        v = v * 8 + (data[++i] - '0');
                    field += char(v);
                } else {
                    field += e;
                }
            }
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

// One INSERT of a row on an SQLite connection of Qt's driver, run through SQLite itself:
// the values are bound from the text the server sent, without a detour through QVariant.
// (Qt's driver uses the system's SQLite library, the one this program links.)
class LiteInsert {
public:
    LiteInsert(QSqlDatabase &db, const QString &sql) {
        const QVariant v = db.driver()->handle();
        if (v.isValid() && qstrcmp(v.typeName(), "sqlite3*") == 0)
            m_db = *static_cast<sqlite3 *const *>(v.constData());
        if (!m_db ||
            sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &m_stmt, nullptr) != SQLITE_OK)
            throw DbException{m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                   : QStringLiteral("no SQLite connection")};
    }
    ~LiteInsert() { sqlite3_finalize(m_stmt); }
    LiteInsert(const LiteInsert &) = delete;
    LiteInsert &operator=(const LiteInsert &) = delete;

    template <typename T> void insert(const QList<QByteArray> &fields, const T &table) {
        for (int i = 0; i < int(fields.size()); ++i) {
            const QByteArray &f = fields.at(i);
            if (table.isNumber(i))
                sqlite3_bind_int64(m_stmt, i + 1, f.toLongLong());
            else // an empty text is a text, not NULL
                sqlite3_bind_text(m_stmt, i + 1, f.isNull() ? "" : f.constData(), int(f.size()),
                                  SQLITE_TRANSIENT);
        }
        const int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        if (rc != SQLITE_DONE)
            throw DbException{QString::fromUtf8(sqlite3_errmsg(m_db))};
    }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
};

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
        src.setLongWork();
        src.begin(false);
        if (Dialect::serverVersion(src) != Schema::kCurrentVersion)
            throw DbRefusal{QStringLiteral("服务器数据库的版本与本程序不符")};
        const Figures expected = figures(src);
        Counter counter{progress};
        counter.total =
            expected.customers.value(0) + expected.consume.value(0) + expected.points.value(0);
        dst.begin(true);
        // The server streams each table with COPY (no round trip per row); the rows go
        // into the file in key order.
        for (const Table &t : kTables) {
            // Each row goes straight from the server's text into SQLite's statement.
            LiteInsert out(dst.handle(), insertInto(t, 1));
            qint64 n = 0;
            std::optional<DbException> failed;
            std::optional<DbRefusal> stopped;
            try {
                src.copyOut(QStringLiteral("COPY (") + selectAll(t) + QStringLiteral(") TO STDOUT"),
                            [&](const char *data, int size) {
                                try {
                                    const QList<QByteArray> f = copyFields(data, size);
                                    if (f.size() != t.columnCount)
                                        throw DbException{
                                            QStringLiteral("COPY: %1 fields").arg(f.size())};
                                    out.insert(f, t);
                                    if (++n % 5000 == 0)
                                        counter.step(5000);
                                    return true;
                                } catch (const DbException &e) {
                                    failed = e;
                                } catch (const DbRefusal &r) {
                                    stopped = r;
                                }
                                return false;
                            });
            } catch (const DbException &) {
                if (!failed && !stopped)
                    throw;
            }
            if (stopped)
                throw *stopped;
            if (failed)
                throw *failed;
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
        db.setLongWork();
        Counter counter{progress};
        counter.total =
            expected.customers.value(0) + expected.consume.value(0) + expected.points.value(0);
        Dialect::lockForLoad(db);
        if (load == Load::IntoEmpty) {
            for (const Table &t : kTables)
                if (rowCount(db, t) != 0)
                    throw DbRefusal{
                        QStringLiteral("服务器数据库中已有数据，只能迁移到空的服务器数据库")};
        } else {
            // The ledgers first: they refer to the customers.
            for (int i = 2; i >= 0; --i)
                db.exec(QStringLiteral("DELETE FROM ") + QLatin1String(kTables[i].name));
        }
        if (load == Load::IntoEmpty) {
            // Into empty tables: each streamed with COPY, no round trip per row.
            for (const Table &t : kTables) {
                QSqlQuery in = src.exec(selectAll(t));
                db.copyIn(QStringLiteral("COPY ") + QLatin1String(t.name) + QStringLiteral(" (") +
                              t.columns() + QStringLiteral(") FROM STDIN"),
                          [&](QByteArray *buffer) {
                              int batch = 0;
                              while (batch < 2000 && in.next()) {
                                  for (int i = 0; i < t.columnCount; ++i) {
                                      if (i > 0)
                                          *buffer += '\t';
                                      appendCopyField(*buffer, in.value(i));
                                  }
                                  *buffer += '\n';
                                  ++batch;
                              }
                              if (batch > 0)
                                  counter.step(batch);
                              return batch == 2000;
                          });
                if (in.lastError().isValid())
                    throw DbException{in.lastError().text()};
            }
        } else {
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
