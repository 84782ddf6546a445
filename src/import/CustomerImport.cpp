#include "import/CustomerImport.h"

#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
#include "store/AuditLog.h"
#include "store/Database.h"
#include "store/Records.h"
#include "workbook/Numbers.h"

#include <QSet>

#include <algorithm>
#include <limits>

namespace CustomerImport {

QString fieldTitle(int field) {
    static const char *const titles[FieldCount] = {"名字", "性别", "电话",
                                                   "地址", "备注", "积分数"};
    return field >= 0 && field < FieldCount ? QString::fromUtf8(titles[field]) : QString();
}

namespace {

// The column titles each field is known by, most likely first; compared after blanks
// and a trailing colon are removed and letters are made small.
const QStringList &titlesOf(int field) {
    static const QList<QStringList> titles = {
        {"名字", "姓名", "客户名字", "客户姓名", "客户名", "会员名", "会员姓名", "会员名字", "名称",
         "name", "customer", "customer name"},
        {"性别", "sex", "gender"},
        {"电话", "手机", "手机号", "手机号码", "电话号码", "联系电话", "联系方式", "phone",
         "mobile", "tel", "telephone"},
        {"地址", "住址", "联系地址", "家庭住址", "address"},
        {"备注", "说明", "附注", "note", "notes", "remark", "remarks", "comment"},
        {"积分数", "积分", "当前积分", "积分余额", "剩余积分", "可用积分", "期初积分", "points",
         "balance"},
    };
    return titles.at(field);
}

QString normalTitle(const QString &title) {
    QString t = title.simplified().toLower();
    while (t.endsWith(u':') || t.endsWith(u'：'))
        t.chop(1);
    return t.trimmed();
}

} // namespace

Mapping guessMapping(const QStringList &header) {
    Mapping m;
    QList<QString> titles;
    for (const QString &h : header)
        titles << normalTitle(h);
    QList<bool> used(titles.size(), false);
    auto take = [&](int field, auto matches) {
        if (m.column[field] >= 0)
            return;
        for (const QString &known : titlesOf(field))
            for (int c = 0; c < titles.size(); ++c)
                if (!used.at(c) && !titles.at(c).isEmpty() && matches(titles.at(c), known)) {
                    m.column[field] = c;
                    used[c] = true;
                    return;
                }
    };
    // Exact titles first for every field, then titles that hold a known one
    // ("会员手机号" for 电话): an exact title is never taken by a looser match elsewhere.
    for (int f = 0; f < FieldCount; ++f)
        take(f, [](const QString &t, const QString &k) { return t == k; });
    for (int f = 0; f < FieldCount; ++f)
        take(f, [](const QString &t, const QString &k) { return k.size() > 1 && t.contains(k); });
    return m;
}

qsizetype headerRow(const ImportFile::Sheet &sheet) {
    qsizetype first = -1;
    for (qsizetype i = 0; i < sheet.rowCount() && sheet.line(i) <= kHeaderSearchLines; ++i) {
        if (sheet.isBlank(i))
            continue;
        if (first < 0)
            first = i;
        const Mapping m = guessMapping(sheet.cells(i));
        if (std::count_if(m.column.begin(), m.column.end(), [](int c) { return c >= 0; }) >= 2)
            return i;
    }
    if (first < 0)
        for (qsizetype i = 0; i < sheet.rowCount() && first < 0; ++i)
            if (!sheet.isBlank(i))
                first = i;
    return first;
}

namespace {

// What the shop holds that the checks compare with.
struct Existing {
    qint32 id = 0;
    QString name;
    QString address;
    QString note;
    qint32 points = 0;
    bool hasOpening = false; // he has an opening-balance entry already
};

struct ShopIndex {
    QHash<QString, qint32> idByName;
    QHash<QString, Existing> byPhone;
};

// openings: also find who has an opening-balance entry already (only merges need it, and
// it reads the whole points ledger).
void loadIndex(Db &db, ShopIndex *ix, bool openings) {
    QSqlQuery q = db.exec(QStringLiteral(
        "SELECT \"ID\",\"名字\",\"电话\",\"地址\",\"备注\",\"积分数\" FROM kehuxinxilist"));
    while (q.next()) {
        Existing e;
        e.id = q.value(0).toInt();
        e.name = q.value(1).toString();
        e.address = q.value(3).toString();
        e.note = q.value(4).toString();
        e.points = q.value(5).toInt();
        ix->idByName.insert(e.name, e.id);
        ix->byPhone.insert(q.value(2).toString(), std::move(e));
    }
    if (!openings)
        return;
    QSet<qint32> opened;
    QSqlQuery o = db.exec(
        QStringLiteral("SELECT DISTINCT \"ID\" FROM jifenlist WHERE \"操作类型\"=? AND \"备注\"=?"),
        {OpType::gift(), openingNote()});
    while (o.next())
        opened.insert(o.value(0).toInt());
    if (!opened.isEmpty())
        for (Existing &e : ix->byPhone)
            e.hasOpening = opened.contains(e.id);
}

bool isDigits(const QString &s) {
    for (QChar ch : s)
        if (ch < u'0' || ch > u'9')
            return false;
    return !s.isEmpty();
}

// 男 or 女 for the usual ways of writing them; nothing given is 男, as the editor starts.
std::optional<QString> sexOf(const QString &text) {
    const QString t = text.toLower();
    if (t.isEmpty() || t == u"男" || t == u"男性" || t == u"m" || t == u"male")
        return QStringLiteral("男");
    if (t == u"女" || t == u"女性" || t == u"f" || t == u"female")
        return QStringLiteral("女");
    return std::nullopt;
}

enum class PointsCheck { Ok, NotWhole, Negative, OutOfRange };

// A whole number of points: digits with an optional sign, and "100.0" as a spreadsheet
// may write a whole number. Empty is 0.
PointsCheck pointsOf(const QString &text, qint32 *points) {
    *points = 0;
    Numbers::WholeRules rules;
    rules.minus = rules.plus = rules.zeroFraction = rules.emptyIsZero = true;
    rules.maxDigits = 10;
    rules.max = std::numeric_limits<qint32>::max();
    qint64 v = 0;
    switch (Numbers::readWhole(text, rules, &v)) {
    case Numbers::Whole::NotWhole:
        return PointsCheck::NotWhole;
    case Numbers::Whole::OutOfRange:
        return text.startsWith(u'-') ? PointsCheck::Negative : PointsCheck::OutOfRange;
    case Numbers::Whole::Ok:
        break;
    }
    if (v < 0)
        return PointsCheck::Negative;
    *points = qint32(v);
    return PointsCheck::Ok;
}

// Decides one row; seenName and seenPhone hold the first line of every name and phone
// of the file met so far.
void decide(Row &r, const ShopIndex &ix, const Options &options,
            const QHash<QString, int> &seenName, const QHash<QString, int> &seenPhone) {
    auto refuse = [&r](const QString &why) {
        r.outcome = Row::Refuse;
        r.reason = why;
    };
    if (r.name.isEmpty())
        return refuse(Msg::nameEmpty());
    if (r.phone.isEmpty())
        return refuse(Msg::phoneEmpty());
    if (!isDigits(r.phone))
        return refuse(Msg::phoneNotDigits());
    const std::optional<QString> sex = sexOf(r.sex);
    if (!sex)
        return refuse(Msg::sexUnknown());
    r.sex = *sex;
    const std::pair<const QString *, int> texts[] = {
        {&r.name, Name}, {&r.phone, Phone}, {&r.address, Address}, {&r.note, Note}};
    // The editor's limit, so that a customer typed there imports back from an export.
    for (const auto &[text, field] : texts)
        if (text->size() > kMaxTextLength)
            return refuse(Msg::tooLong(fieldTitle(field)));
    switch (pointsOf(r.pointsText, &r.points)) {
    case PointsCheck::Ok:
        break;
    case PointsCheck::NotWhole:
        return refuse(Msg::pointsNotWhole());
    case PointsCheck::Negative:
        return refuse(Msg::pointsNegative());
    case PointsCheck::OutOfRange:
        return refuse(Msg::pointsOutOfRange());
    }
    if (const int line = seenName.value(r.name); line && line != r.line)
        return refuse(Msg::nameInFile(line));
    if (const int line = seenPhone.value(r.phone); line && line != r.line)
        return refuse(Msg::phoneInFile(line));

    const auto owner = ix.byPhone.constFind(r.phone);
    if (owner == ix.byPhone.cend()) {
        if (ix.idByName.contains(r.name))
            return refuse(Msg::nameInShop());
        r.outcome = Row::Add;
        r.bookPoints = r.points > 0;
        return;
    }
    if (!options.mergeByPhone)
        return refuse(Msg::phoneInShop());
    // The row goes to the customer who has the phone; its name may not be another's.
    const Existing &e = owner.value();
    if (const auto other = ix.idByName.constFind(r.name);
        other != ix.idByName.cend() && *other != e.id)
        return refuse(Msg::nameInShop());
    QStringList changes;
    if (r.points > 0) {
        if (e.hasOpening) {
            changes << QStringLiteral("已有期初积分，不再记入");
        } else {
            if (!Store::checkedAdd(e.points, r.points))
                return refuse(Msg::mergedPointsOutOfRange());
            r.bookPoints = true;
            changes << QStringLiteral("记入期初积分%1").arg(r.points);
        }
    }
    r.fillAddress = !r.address.isEmpty() && e.address.isEmpty();
    r.fillNote = !r.note.isEmpty() && e.note.isEmpty();
    if (r.fillAddress)
        changes << QStringLiteral("补充地址");
    if (r.fillNote)
        changes << QStringLiteral("补充备注");
    if (changes.isEmpty())
        changes << QStringLiteral("没有需要改变的资料");
    r.outcome = Row::Merge;
    r.mergeId = e.id;
    r.mergeName = e.name;
    r.reason =
        QStringLiteral("合并到已有客户“%1”: ").arg(e.name) + changes.join(QStringLiteral("，"));
}

void planWith(const ShopIndex &ix, const ImportFile::Sheet &sheet, const Mapping &mapping,
              const Options &options, Plan *out) {
    Plan p;
    qsizetype first = 0;
    while (first < sheet.rowCount() && sheet.isBlank(first))
        ++first;
    if (options.hasHeader) {
        const qsizetype header = headerRow(sheet);
        if (header >= 0) {
            for (qsizetype i = first; i < header; ++i)
                if (!sheet.isBlank(i))
                    p.skippedLines << sheet.line(i);
            p.headerLine = sheet.line(header);
            first = header + 1;
        }
    }
    // Lines after the titles (or from the first that holds anything) to the last.
    const int firstLine = p.headerLine > 0           ? p.headerLine + 1
                          : first < sheet.rowCount() ? sheet.line(first)
                                                     : 1;
    QHash<QString, int> seenName, seenPhone;
    p.rows.reserve(sheet.rowCount() - std::min(first, sheet.rowCount()));
    for (qsizetype i = first; i < sheet.rowCount(); ++i) {
        if (sheet.isBlank(i))
            continue;
        auto cell = [&](int field) {
            const int c = mapping.column[field];
            return c >= 0 ? sheet.cell(i, c).trimmed() : QString();
        };
        Row r;
        r.line = sheet.line(i);
        r.name = cell(Name);
        r.sex = cell(Sex);
        r.phone = cell(Phone);
        r.address = cell(Address);
        r.note = cell(Note);
        r.pointsText = cell(Points);
        // Every name and phone of the file counts from its first row on, whatever
        // becomes of that row: two rows of one customer are a question for the user.
        if (!r.name.isEmpty())
            seenName.insert(r.name, seenName.value(r.name, r.line));
        if (!r.phone.isEmpty())
            seenPhone.insert(r.phone, seenPhone.value(r.phone, r.line));
        decide(r, ix, options, seenName, seenPhone);
        // A formula whose result the file does not hold gives no value to trust.
        if (sheet.hasNoResults())
            for (int f = 0; f < FieldCount; ++f)
                if (mapping.column[f] >= 0 && sheet.noResult(r.line, mapping.column[f])) {
                    r.outcome = Row::Refuse;
                    r.reason = Msg::noResult(fieldTitle(f));
                    r.bookPoints = false;
                    break;
                }
        switch (r.outcome) {
        case Row::Add:
            ++p.adds;
            break;
        case Row::Merge:
            ++p.merges;
            break;
        case Row::Refuse:
            ++p.refused;
            break;
        }
        if (r.bookPoints) {
            ++p.openingEntries;
            p.openingPoints += r.points;
        }
        p.rows.append(std::move(r));
    }
    if (sheet.lastLine() >= firstLine)
        p.blankRows = int(sheet.lastLine() - firstLine + 1 - p.rows.size());
    *out = std::move(p);
}

// The rows of one INSERT of the import: a statement of several rows is prepared once for
// them all, but the driver looks up each bound value by its position among all of the
// statement's parameters, so that a statement of many rows costs more per row again.
constexpr int kRowsPerStatement = 10;

QString insertSql(const QString &head, int columns, int rows) {
    QString one = QStringLiteral("(?");
    for (int c = 1; c < columns; ++c)
        one += QStringLiteral(",?");
    one += u')';
    QString sql = head;
    sql.reserve(head.size() + rows * (one.size() + 1));
    for (int r = 0; r < rows; ++r) {
        if (r)
            sql += u',';
        sql += one;
    }
    return sql;
}

// Runs one multi-row INSERT for each chunk of values: the statement of a whole chunk is
// prepared once, the last, shorter chunk has its own.
class ChunkedInsert {
public:
    ChunkedInsert(Db &db, const QString &head, int columns)
        : m_db(db), m_head(head), m_columns(columns),
          m_full(db.prepare(insertSql(head, columns, kRowsPerStatement))) {
        m_values.reserve(columns * kRowsPerStatement);
    }
    void add(std::initializer_list<QVariant> values) {
        for (const QVariant &v : values)
            m_values.append(v);
        if (m_values.size() == qsizetype(m_columns) * kRowsPerStatement) {
            m_full.exec(m_values);
            m_values.clear();
        }
    }
    void flush() {
        if (m_values.isEmpty())
            return;
        m_db.exec(insertSql(m_head, m_columns, int(m_values.size() / m_columns)), m_values);
        m_values.clear();
    }

private:
    Db &m_db;
    QString m_head;
    int m_columns;
    Db::Statement m_full;
    QVariantList m_values;
};

// The new keys of a table for the rows of the import. A write transaction of the file has
// the database to itself, so the keys are one run after the highest; a server hands out
// each key from its sequence, as other tills may be taking keys meanwhile.
class NewKeys {
public:
    NewKeys(Db &db, const char *table, const char *column, qint64 count)
        : m_db(db), m_table(QString::fromUtf8(table)), m_column(QString::fromUtf8(column)),
          m_each(db.engine() != DataSource::Engine::Sqlite) {
        if (m_each || count == 0)
            return;
        m_next = db.nextKey(m_table, m_column);
        if (m_next + count - 1 > std::numeric_limits<qint32>::max())
            throw DbRefusal{Msg::idsUsedUp()};
    }
    qint32 take() { return m_each ? m_db.nextKey(m_table, m_column) : qint32(m_next++); }

private:
    Db &m_db;
    QString m_table, m_column;
    bool m_each;
    qint64 m_next = 0;
};

// Checks inside the transaction that every accepted row would still be decided the same.
bool stillHolds(const Row &r, const ShopIndex &ix) {
    const auto owner = ix.byPhone.constFind(r.phone);
    const auto named = ix.idByName.constFind(r.name);
    if (r.outcome == Row::Add)
        return owner == ix.byPhone.cend() && named == ix.idByName.cend();
    if (owner == ix.byPhone.cend() || owner->id != r.mergeId)
        return false;
    if (named != ix.idByName.cend() && *named != r.mergeId)
        return false;
    const bool wouldBook = r.points > 0 && !owner->hasOpening;
    if (wouldBook != r.bookPoints)
        return false;
    return !r.bookPoints || Store::checkedAdd(owner->points, r.points).has_value();
}

} // namespace

DbResult plan(const Shop &shop, const ImportFile::Sheet &sheet, const Mapping &mapping,
              const Options &options, Plan *out) {
    ShopIndex ix;
    const DbResult r = shop.read([&](Db &db) { loadIndex(db, &ix, options.mergeByPhone); });
    if (r.ok())
        planWith(ix, sheet, mapping, options, out);
    return r;
}

DbResult import(Shop &shop, const Plan &plan, Result *result, const ProgressFn &progress) {
    if (DbResult r = shop.check(Rights::Right::Import); !r.ok()) {
        if (result)
            *result = Result{};
        return r;
    }
    Result res;
    bool cancelled = false;
    const qint64 total = plan.accepted() + plan.openingEntries;
    qint64 done = 0;
    auto step = [&](qint64 rows) {
        done += rows;
        if (progress && !progress(done, total)) {
            cancelled = true;
            throw DbRefusal{Msg::cancelled()};
        }
    };
    DbResult r = shop.write([&](Db &db) {
        if (plan.accepted() == 0)
            throw DbRefusal{Msg::nothingToImport()};
        // On a server other tills may save customers or book for the merged ones
        // meanwhile: the names and those customers are held until the commit.
        db.lockCustomerNames();
        for (const Row &row : plan.rows)
            if (row.outcome == Row::Merge)
                db.lockCustomer(row.mergeId);
        ShopIndex ix;
        loadIndex(db, &ix, plan.merges > 0);
        for (const Row &row : plan.rows)
            if (row.outcome != Row::Refuse && !stillHolds(row, ix))
                throw DbRefusal{Msg::shopChanged()};

        NewKeys newIds(db, "kehuxinxilist", "ID", plan.adds);
        NewKeys newSerials(db, "jifenlist", "序号", plan.openingEntries);

        // New customers get their IDs in the order of the file; their points are
        // the opening balance that the entry below books.
        QList<qint32> ids(plan.rows.size(), 0);
        ChunkedInsert customers(
            db,
            QStringLiteral("INSERT INTO kehuxinxilist (\"ID\",\"名字\",\"性别\",\"电话\","
                           "\"地址\",\"备注\",\"积分数\") VALUES "),
            7);
        qint64 sinceStep = 0;
        for (qsizetype i = 0; i < plan.rows.size(); ++i) {
            const Row &row = plan.rows.at(i);
            if (row.outcome != Row::Add)
                continue;
            const qint32 id = newIds.take();
            ids[i] = id;
            customers.add({id, row.name, row.sex, row.phone, row.address, row.note,
                           row.bookPoints ? row.points : 0});
            if (++sinceStep == 1000) {
                step(sinceStep);
                sinceStep = 0;
            }
        }
        customers.flush();
        step(sinceStep);
        sinceStep = 0;

        for (const Row &row : plan.rows) {
            if (row.outcome != Row::Merge)
                continue;
            db.exec(QStringLiteral("UPDATE kehuxinxilist SET "
                                   "\"地址\"=CASE WHEN \"地址\"='' THEN ? ELSE \"地址\" END,"
                                   "\"备注\"=CASE WHEN \"备注\"='' THEN ? ELSE \"备注\" END,"
                                   "\"积分数\"=\"积分数\"+? WHERE \"ID\"=?"),
                    {row.fillAddress ? row.address : QString(), row.fillNote ? row.note : QString(),
                     row.bookPoints ? row.points : 0, row.mergeId});
            step(1);
        }

        QString date, time;
        LedgerOps::GetDateTimeStamp(date, time);
        ChunkedInsert entries(
            db,
            QStringLiteral("INSERT INTO jifenlist (\"日期\",\"时间\",\"ID\",\"操作类型\","
                           "\"积分数\",\"备注\",\"序号\",\"操作员\") VALUES "),
            8);
        int booked = 0;
        for (qsizetype i = 0; i < plan.rows.size(); ++i) {
            const Row &row = plan.rows.at(i);
            if (!row.bookPoints)
                continue;
            const qint32 owner = row.outcome == Row::Add ? ids.at(i) : row.mergeId;
            entries.add({date, time, owner, OpType::gift(), row.points, openingNote(),
                         newSerials.take(), shop.currentOperator().name});
            ++booked;
            if (++sinceStep == 1000) {
                step(sinceStep);
                sinceStep = 0;
            }
        }
        entries.flush();
        step(sinceStep);
        // Opening balances lapse like gifts: their customers' next lapse is set now.
        if (booked > 0 && Expiry::months(db) > 0) {
            for (qsizetype i = 0; i < plan.rows.size(); ++i) {
                const Row &row = plan.rows.at(i);
                if (row.bookPoints)
                    Expiry::refresh(db, row.outcome == Row::Add ? ids.at(i) : row.mergeId,
                                    LedgerOps::now().date());
            }
        }
        res.added = plan.adds;
        res.merged = plan.merges;
        res.openingEntries = booked;
        AuditLog::add(db, shop, AuditLog::Action::importCustomers(), 0, QString(),
                      QStringLiteral("新增客户%1个，合并客户%2个，期初积分记录%3条")
                          .arg(plan.adds)
                          .arg(plan.merges)
                          .arg(booked));
    });
    if (!r.ok())
        res = Result{};
    res.cancelled = cancelled;
    if (result)
        *result = res;
    return r;
}

} // namespace CustomerImport
