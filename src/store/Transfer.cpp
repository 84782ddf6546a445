#include "store/Transfer.h"

#include "store/AuditLog.h"
#include "store/Database.h"
#include "store/Dialect.h"
#include "store/Operators.h"
#include "store/Records.h"
#include "store/SafeFile.h"
#include "store/Schema.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>

#include <iterator>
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
    {"xiaofeilist", &CXiaofeiRecordset::columns, 10, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"消费金额\"), sum(\"成本\"), sum(\"所得积分\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\") + "
     "length(\"操作员\"))",
     0b110110100},
    {"jifenlist", &CJifenRecordset::columns, 8, "序号",
     "count(*), sum(\"序号\"), sum(\"ID\"), sum(\"积分数\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作类型\") + length(\"备注\") + "
     "length(\"操作员\"))",
     0b1010100},
    // The shop's identity: carried, but not compared (a restore keeps the target's own).
    {"shopinfo", [] { return QStringLiteral("\"ID\", \"标识\""); }, 2, "ID", nullptr, 0b01},
    // Membership levels and lapses: the levels before the customers' fixed levels.
    {"huiyuandengji", [] { return QStringLiteral("\"编号\",\"名称\",\"起点消费\",\"积分率\""); }, 4,
     "编号", "count(*), sum(\"编号\"), sum(\"起点消费\"), sum(\"积分率\"), sum(length(\"名称\"))",
     0b1101},
    {"kehudengji", [] { return QStringLiteral("\"ID\",\"编号\""); }, 2, "ID",
     "count(*), sum(\"ID\"), sum(\"编号\")", 0b11},
    {"jifendaoqi", [] { return QStringLiteral("\"ID\",\"到期日期\",\"到期积分\""); }, 3, "ID",
     "count(*), sum(\"ID\"), sum(\"到期积分\"), sum(length(\"到期日期\"))", 0b101},
    {"dianpushezhi", [] { return QStringLiteral("\"名称\",\"数值\""); }, 2, "名称",
     "count(*), sum(\"数值\"), sum(length(\"名称\"))", 0b10},
    // Operators and the operation log travel with the data they belong to.
    {"caozuoyuan", &Operators::columns, 7, "编号",
     "count(*), sum(\"编号\"), sum(\"启用\"), sum(\"连续失败\"), "
     "sum(length(\"名字\") + length(\"密码\") + length(\"角色\") + length(\"等待至\"))",
     0b0110001},
    {"caozuorizhi", &AuditLog::columns, 10, "序号",
     "count(*), sum(\"序号\"), sum(\"客户ID\"), "
     "sum(length(\"日期\") + length(\"时间\") + length(\"操作员\") + length(\"计算机\") + "
     "length(\"操作\") + length(\"客户\") + length(\"内容\") + length(\"原值\"))",
     0b0001000001},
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
    QStringList out;
    qsizetype i = 0;
    for (const Table &t : kTables)
        if (t.figures && i < tables.size())
            out << QLatin1String(t.name) + u' ' + list(tables.at(i++));
    return out.join(QStringLiteral("; "));
}

Figures figures(Db &db) {
    Figures f;
    for (const Table &t : kTables)
        if (t.figures)
            f.tables << sums(db, t);
    return f;
}

qint64 Figures::rows() const {
    qint64 n = 0;
    for (const QList<qint64> &t : tables)
        n += t.value(0);
    return n;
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
        counter.total = expected.rows();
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
        src.setLongWork();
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
        db.setLongWork();
        Counter counter{progress};
        counter.total = expected.rows();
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
        // Into the emptied tables: each streamed with COPY, no round trip per row.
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
                          if (batch > 0 && counted(t))
                              counter.step(batch);
                          return batch == 2000;
                      });
            if (in.lastError().isValid())
                throw DbException{in.lastError().text()};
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
