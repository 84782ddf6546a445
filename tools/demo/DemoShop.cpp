/*
 * Generates a reproducible demo database for a neighbourhood grocery: customers, purchases,
 * refunds and point redemptions and gifts, written to a new SQLite file in the data directory.
 * generate checks the options, measures the period in shop seconds, draws customers with one
 * seeded generator, then scatters entries over them with a second and sorts them by moment. A pass
 * in time order then fixes each entry's kind and amount while keeping each customer's running
 * totals, so refunds and redemptions stay consistent. writeAll inserts everything through raw
 * SQLite statements in one transaction, with the tables' indexes dropped and rebuilt around the
 * inserts, and a failed write deletes the files again.
 */
#include "DemoShop.h"

#include "store/DataDir.h"
#include "store/Database.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: the same numbers on every platform, unlike
// the distributions of the standard library.
class Rng {
public:
    // splitmix64 spreads the one seed over the four state words: each word advances the seed by a
    // fixed step and mixes it, so nearby seeds still give unrelated states.
    explicit Rng(quint64 seed) {
        for (quint64 &s : m_s) {
            seed += 0x9E3779B97F4A7C15ull;
            quint64 z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s = z ^ (z >> 31);
        }
    }
    // One xoshiro256** step: the output is taken from the second state word before the words are
    // mixed into the next state.
    quint64 next() {
        const quint64 result = rotl(m_s[1] * 5, 7) * 9;
        const quint64 t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }
    // Uniform in [0, n) for n > 0.
    quint64 below(quint64 n) { return quint64((unsigned __int128)next() * n >> 64); }
    // Uniform in [lo, hi].
    int range(int lo, int hi) { return lo + int(below(quint64(hi - lo) + 1)); }
    // Uniform in [0, 1).
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    // Since unit() lies in [0, 1), a p of 0 or less is never true and a p of 1 or more always is.
    bool chance(double p) { return unit() < p; }
    // Box–Muller: u1 is kept in (0, 1] so the logarithm never sees zero, and one standard normal
    // value is returned per call.
    double normal() {
        const double u1 = 1.0 - unit(); // (0, 1]
        const double u2 = unit();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    // The returned reference points into v, so it lives only as long as the vector; Entry notes
    // rely on this by pointing into the Words lists.
    template <typename T> const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }

private:
    // k is only ever 7 or 45 here, so neither shift reaches 64 bits.
    static quint64 rotl(quint64 x, int k) { return (x << k) | (x >> (64 - k)); }
    quint64 m_s[4];
};

// Pieces are split on single spaces and empty ones are dropped, so repeated spaces add no empty
// words.
std::vector<QString> split(const char *utf8) {
    std::vector<QString> out;
    for (const QString &s : QString::fromUtf8(utf8).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out.push_back(s);
    return out;
}

// Word lists of the shop: a neighbourhood grocery selling grain, oil, tea and produce.
struct Words {
    // The most common surnames come first; they are drawn more often.
    std::vector<QString> surnames = split(
        "王 李 张 刘 陈 杨 黄 赵 吴 周 徐 孙 马 朱 胡 郭 何 高 林 罗 郑 梁 谢 宋 唐 许 韩 冯 邓 曹 "
        "彭 曾 肖 田 董 袁 潘 于 蒋 蔡 余 杜 叶 程 苏 魏 吕 丁 任 沈 姚 卢 姜 崔 钟 谭 陆 汪 范 金 "
        "石 廖 贾 夏 韦 付 方 白 邹 孟 熊 秦 邱 江 尹 薛 闫 段 雷 侯 龙 史 陶 黎 贺 顾 毛 郝 龚 邵 "
        "万 钱 严 覃 武 戴 莫 孔 向 汤 欧阳 司马 诸葛 上官");
    // Single given-name characters; makeName joins one to three of them after a surname.
    std::vector<QString> male = split(
        "伟 强 磊 军 勇 杰 涛 斌 超 明 刚 平 辉 鹏 华 飞 鑫 波 宇 浩 凯 健 俊 帆 帅 旭 宁 龙 林 阳 "
        "建 国 峰 亮 成 志 文 东 海 兵 新 庆 春 德 振 博 晨 毅 昊 然 天 豪 宏 彬 永 卫 忠 江 安 "
        "荣");
    std::vector<QString> female = split(
        "芳 娜 敏 静 丽 艳 娟 霞 秀 玲 桂 英 慧 燕 红 梅 琳 婷 雪 倩 颖 洁 萍 莉 晶 欣 怡 佳 蕾 璐 "
        "瑶 丹 琴 云 月 兰 凤 薇 悦 彤 妍 婧 嘉 晓 思 雅 梦 诗 雨 萱 馨 宁 春 霞 珍 爱 秋 琪 玉 "
        "莹");
    // Three-digit prefixes; makePhone appends eight random digits to make an eleven-digit number.
    std::vector<QString> phonePrefixes =
        split("130 131 132 133 134 135 136 137 138 139 150 151 152 153 155 156 157 158 159 166 "
              "170 171 173 175 176 177 178 180 181 182 183 184 185 186 187 188 189 191 198 199");
    std::vector<QString> districts =
        split("西湖区 上城区 拱墅区 滨江区 余杭区 萧山区 临平区 钱塘区");
    std::vector<QString> roads = split(
        "文三路 文二路 天目山路 教工路 古墩路 莫干山路 湖墅南路 解放路 庆春路 凤起路 建国北路 "
        "秋涛路 江南大道 滨盛路 文一西路 五常大道 人民路 育才路 金城路 学院路 丰潭路 石祥路");
    std::vector<QString> estates =
        split("阳光花园 翠苑小区 嘉绿苑 朝晖小区 金色家园 和家园 桂花城 城市花园 青枫苑 东方郡 "
              "锦绣江南 星洲花园 府苑新村 碧水苑 春江花月 绿城丹桂 风华苑 湖畔居");
    std::vector<QString> customerNotes = split(
        "老客户 VIP会员 喜欢有机蔬菜 需要开发票 常买东北大米 可送货上门 朋友介绍 微信联系 "
        "周末来店 团购负责人 附近小区业主 不要塑料袋 常买茶叶 对花生过敏 公司采购 电话预约取货");
    std::vector<QString> products =
        split("东北大米10kg 五常大米5kg 花生油5L 菜籽油 有机蔬菜 时令水果 水果篮 龙井茶 白茶礼盒 "
              "红枣 枸杞 杂粮礼包 土鸡蛋两盒 纯牛奶一箱 酸奶 蜂蜜 坚果礼盒 面粉 挂面 小米 绿豆 "
              "香菇干货 腊肉 月饼礼盒 粽子礼盒 年货礼包 饮用水 调味品 豆浆粉 燕麦片");
    std::vector<QString> refundNotes =
        split("退货 质量问题退款 多收退还 商品破损退款 过期退换 顾客不满意退款 缺货退款 送错退款");
    std::vector<QString> redeemNotes =
        split("兑换保温杯 兑换环保购物袋 兑换食用油一桶 兑换大米5kg 兑换毛巾礼盒 兑换雨伞 "
              "积分抵现 兑换茶杯套装 兑换鸡蛋一盒 兑换洗衣液");
    std::vector<QString> giftNotes =
        split("新会员赠送 生日赠送 节日活动赠送 推荐新客户奖励 店庆赠送 补偿赠送 年终回馈");
    // Kept in ascending order: the Redeem case counts the affordable sizes from the front, and
    // front() is the smallest redemption.
    std::vector<int> redeemSizes = {50, 100, 200, 300, 500, 800, 1000, 2000};
    std::vector<int> giftSizes = {10, 20, 30, 50, 100, 200};
    const QString male_ = QStringLiteral("男");
    const QString female_ = QStringLiteral("女");
    const QString purchase = QStringLiteral("消费购买");
    const QString refund = QStringLiteral("退现返还");
    const QString redeem = QStringLiteral("积分兑换");
    const QString gift = QStringLiteral("赠送积分");
};

// The shop is open from 08:00 to 22:00. Moments are counted in "shop seconds": seconds
// of opening time since the first day's opening, so that a uniform draw never falls
// into the night.
constexpr qint64 kOpen = 8 * 3600;
// 14 hours, 50400 shop seconds per day: moment 54000 is day 1 at 09:00.
constexpr qint64 kShopDay = 14 * 3600;

// The totals are summed as entries are processed in time order and then written as the customer
// row.
struct Customer {
    QString name, sex, phone, address, note;
    qint64 join = 0;   // shop seconds
    double weight = 0; // how often he comes
    qint64 points = 0, consume = 0, cost = 0;
    // Amount of the last purchase not yet refunded; 0 means there is none, and a refund is only
    // allowed while it is above 0.
    qint32 lastPurchase = 0;
};

enum Kind : quint8 { Purchase, Refund, Redeem, Gift };

struct Entry {
    qint64 moment;     // shop seconds
    qint32 order;      // draw order, the tie-break for equal moments
    qint32 customer;   // index into the customer table (ID - 1)
    // Negative for refunds and redemptions, positive for purchases and gifts.
    qint32 amount = 0; // signed as stored
    qint32 cost = 0;
    // Points into one of the Words lists, or null for an empty note; writeAll uses the pointer as
    // a cache key.
    const QString *note = nullptr;
    Kind kind = Purchase;
    // Such entries can only become purchases or refunds, never point movements.
    bool consumeOnly = false; // the extra entries of the big customer
};

// Draws until an unused name turns up; after 20 attempts every name gets two given characters and
// after 40 three, so the space of names grows once short ones run out.
QString makeName(Rng &rng, const Words &w, bool isMale, QSet<QString> &used) {
    const std::vector<QString> &given = isMale ? w.male : w.female;
    for (int attempt = 0;; ++attempt) {
        // Common surnames come more often: a skewed draw over the ordered list.
        const double u = rng.unit();
        // Squaring the draw skews it toward the front: u below 0.707 lands in the first half of
        // the list, so that half gets about 71% of the surnames.
        const QString &surname = w.surnames[size_t(u * u * double(w.surnames.size()))];
        QString name = surname + rng.pick(given);
        if (attempt >= 20 || rng.chance(0.7))
            name += rng.pick(given);
        if (attempt >= 40)
            name += rng.pick(given);
        if (!used.contains(name)) {
            used.insert(name);
            return name;
        }
    }
}

// Uniqueness is tracked on the numeric value, so a number is never handed out twice.
QString makePhone(Rng &rng, const Words &w, QSet<qint64> &used) {
    for (;;) {
        const QString prefix = rng.pick(w.phonePrefixes);
        const qint64 rest = qint64(rng.below(100'000'000));
        // Prefix 138 and rest 12345678 give 13812345678; adding the rest as a number keeps its
        // leading zeros in place.
        const qint64 number = prefix.toLongLong() * 100'000'000 + rest;
        if (!used.contains(number)) {
            used.insert(number);
            return QString::number(number);
        }
    }
}

// 12% of customers have no address; the rest are split evenly between a road and house number and
// an estate with building, unit and room.
QString makeAddress(Rng &rng, const Words &w) {
    if (rng.chance(0.12))
        return QString();
    const QString &district = rng.pick(w.districts);
    if (rng.chance(0.5))
        return district + rng.pick(w.roads) + QString::number(rng.range(1, 399)) +
               QStringLiteral("号");
    // The room is the floor followed by a two-digit door number, so floor 7 and door 3 give 703.
    return district + rng.pick(w.estates) + QString::number(rng.range(1, 30)) +
           QStringLiteral("幢") + QString::number(rng.range(1, 4)) + QStringLiteral("单元") +
           QString::number(rng.range(1, 18)) +
           QStringLiteral("%1").arg(rng.range(1, 4), 2, 10, QLatin1Char('0')) +
           QStringLiteral("室");
}

// A quarter of customers get a note, a fifth of those a birthday, whose day stops at 28 so it
// exists in every month.
QString makeCustomerNote(Rng &rng, const Words &w) {
    if (!rng.chance(0.25))
        return QString();
    if (rng.chance(0.2))
        return QStringLiteral("生日%1月%2日").arg(rng.range(1, 12)).arg(rng.range(1, 28));
    return rng.pick(w.customerNotes);
}

// Tries the database file and its journal and WAL side files alike; missing ones are fine, and the
// result is false if any existing one could not be removed.
bool removeDatabaseFiles(const QString &dbPath) {
    bool ok = true;
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        const QString p = dbPath + QLatin1String(suffix);
        if (QFileInfo::exists(p) && !QFile::remove(p))
            ok = false;
    }
    return ok;
}

// The per-customer totals are checked with this before anything is written.
bool fitsInt32(qint64 v) {
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
}

// A prepared statement of the SQLite library itself. The millions of rows of a big
// demo shop go in through it: QSqlQuery's per-value binding costs several times the
// insert. Values are still bound, never formatted into the SQL.
class Stmt {
public:
    // A failed prepare throws DbException carrying SQLite's message for the connection.
    Stmt(sqlite3 *db, const char *sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            fail();
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    void bind(int i, qint64 v) { check(sqlite3_bind_int64(m_stmt, i, v)); }
    // SQLITE_STATIC means SQLite does not copy, so the array must stay alive and unchanged until
    // run(); the dates, fixed texts and cached notes passed here all outlive the step.
    void bind(int i, const QByteArray &utf8) {
        check(sqlite3_bind_text(m_stmt, i, utf8.constData(), int(utf8.size()), SQLITE_STATIC));
    }
    // The UTF-8 copy is a temporary, so it goes through the transient overload, which makes SQLite
    // copy the text.
    void bind(int i, const QString &text) {
        const QByteArray utf8 = text.toUtf8();
        bind(i, utf8.constData(), int(utf8.size()));
    }
    void bind(int i, const char *utf8, int size) {
        check(sqlite3_bind_text(m_stmt, i, utf8, size, SQLITE_TRANSIENT));
    }
    // Each insert must finish with SQLITE_DONE; the reset readies the statement for the next row,
    // and the next row's binds replace the old values.
    void run() {
        if (sqlite3_step(m_stmt) != SQLITE_DONE)
            fail();
        sqlite3_reset(m_stmt);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            fail();
    }
    [[noreturn]] void fail() { throw DbException{QString::fromUtf8(sqlite3_errmsg(m_db))}; }
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// dates must hold one entry per day covered by the entry moments, and each Entry customer must
// index into customers.
void writeAll(Db &db, const std::vector<Customer> &customers, const std::vector<Entry> &entries,
              const std::vector<QByteArray> &dates, const Words &w) {
    // The Qt SQLite driver exposes its connection as a QVariant holding sqlite3*; checking the
    // type name first makes the cast below valid.
    const QVariant h = db.handle().driver()->handle();
    if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0)
        throw DbException{QStringLiteral("not an SQLite connection")};
    sqlite3 *raw = *static_cast<sqlite3 *const *>(h.constData());

    // The file is new and is deleted again on failure, so neither the journal nor syncing
    // is needed while it fills; the normal settings come back at the end. The indexes are
    // built once the rows are in, which is much quicker than keeping them up row by row,
    // and every entry refers to a customer written before it, so the per-row check of the
    // foreign key is left out here as well.
    db.exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    db.exec(QStringLiteral("PRAGMA journal_mode=OFF"));
    db.exec(QStringLiteral("PRAGMA synchronous=OFF"));
    // A negative cache_size is in KiB, so this asks for 256 MiB of page cache.
    db.exec(QStringLiteral("PRAGMA cache_size=-262144"));
    db.begin(true);
    QStringList indexNames, indexSql;
    {
        // Automatic indexes of UNIQUE and primary-key constraints have no SQL and stay; the others
        // are remembered so the same statements can rebuild them after the inserts.
        QSqlQuery q = db.exec(QStringLiteral(
            "SELECT name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND "
            "tbl_name IN ('kehuxinxilist','xiaofeilist','jifenlist') ORDER BY name"));
        while (q.next()) {
            indexNames << q.value(0).toString();
            indexSql << q.value(1).toString();
        }
    }
    for (const QString &name : indexNames)
        db.exec(QStringLiteral("DROP INDEX \"%1\"").arg(name));

    {
        Stmt ins(raw, "INSERT INTO kehuxinxilist(\"ID\",\"名字\",\"性别\",\"电话\",\"地址\","
                      "\"备注\",\"积分数\",\"总消费\",\"总成本\",\"总盈利\") "
                      "VALUES(?,?,?,?,?,?,?,?,?,?)");
        for (size_t i = 0; i < customers.size(); ++i) {
            const Customer &c = customers[i];
            // IDs are the vector index plus one, which is what entries store as customer + 1.
            ins.bind(1, qint64(i + 1));
            ins.bind(2, c.name);
            ins.bind(3, c.sex);
            ins.bind(4, c.phone);
            ins.bind(5, c.address);
            ins.bind(6, c.note);
            ins.bind(7, c.points);
            ins.bind(8, c.consume);
            ins.bind(9, c.cost);
            // Profit is stored as consume minus cost.
            ins.bind(10, c.consume - c.cost);
            ins.run();
        }
    }
    {
        Stmt xf(raw, "INSERT INTO xiaofeilist(\"日期\",\"时间\",\"ID\",\"操作类型\",\"消费金额\","
                     "\"成本\",\"备注\",\"序号\",\"所得积分\") VALUES(?,?,?,?,?,?,?,?,?)");
        Stmt jf(raw, "INSERT INTO jifenlist(\"日期\",\"时间\",\"ID\",\"操作类型\",\"积分数\","
                     "\"备注\",\"序号\") VALUES(?,?,?,?,?,?,?)");
        // The few fixed texts, converted once.
        const QByteArray purchase = w.purchase.toUtf8(), refund = w.refund.toUtf8(),
                         redeem = w.redeem.toUtf8(), gift = w.gift.toUtf8();
        // Notes are converted once per distinct text, keyed by their address in Words; the cached
        // arrays stay put while bound as static text.
        QHash<const QString *, QByteArray> notes;
        auto noteOf = [&notes](const QString *n) -> const QByteArray & {
            // A null note is bound as empty text, not as SQL NULL.
            static const QByteArray none("");
            if (!n)
                return none;
            auto it = notes.find(n);
            if (it == notes.end())
                it = notes.insert(n, n->toUtf8());
            return *it;
        };
        // Serial numbers count from 1 in each table separately, in the time order of the sorted
        // entries.
        qint64 xiaofeiSerial = 0, jifenSerial = 0;
        // HH:MM:SS needs 8 characters and the terminator, well within 16.
        char time[16];
        for (const Entry &e : entries) {
            // Moment 100000 is day 1 (100000 / 50400) with 49600 left, and 28800 + 49600 = 78400
            // seconds gives 21:46:40.
            const QByteArray &date = dates[size_t(e.moment / kShopDay)];
            const qint64 sec = kOpen + e.moment % kShopDay;
            const int timeLen = std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(sec / 3600),
                                              int(sec / 60 % 60), int(sec % 60));
            if (e.kind == Purchase || e.kind == Refund) {
                xf.bind(1, date);
                xf.bind(2, time, timeLen);
                xf.bind(3, qint64(e.customer) + 1);
                xf.bind(4, e.kind == Purchase ? purchase : refund);
                xf.bind(5, e.amount);
                xf.bind(6, e.cost);
                xf.bind(7, noteOf(e.note));
                xf.bind(8, ++xiaofeiSerial);
                // Only purchases earn points, one per unit of amount; refunds record 0.
                xf.bind(9, e.kind == Purchase ? e.amount : 0);
                xf.run();
            } else {
                jf.bind(1, date);
                jf.bind(2, time, timeLen);
                jf.bind(3, qint64(e.customer) + 1);
                jf.bind(4, e.kind == Redeem ? redeem : gift);
                jf.bind(5, e.amount);
                jf.bind(6, noteOf(e.note));
                jf.bind(7, ++jifenSerial);
                jf.run();
            }
        }
    }
    // The indexes are rebuilt inside the same transaction, after all rows are in.
    for (const QString &sql : indexSql)
        db.exec(sql);
    // The journal mode is restored only after the commit, as SQLite does not change it inside a
    // transaction.
    db.commit();
    db.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
    db.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    db.exec(QStringLiteral("PRAGMA foreign_keys=ON"));
}

} // namespace

namespace DemoShop {

// Returns false with a message in error when given; report is written only on success.
bool generate(const Options &o, Report *report, QString *error) {
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    QElapsedTimer clock;
    clock.start();

    if (o.dataDir.isEmpty())
        return fail(QStringLiteral("请用 --data-dir 指定数据目录。"));
    if (o.customers < 0 || o.customers > kMaxCustomers)
        return fail(QStringLiteral("客户数必须在 0 到 %1 之间。").arg(kMaxCustomers));
    if (o.entries < 0 || o.entries > kMaxEntries)
        return fail(QStringLiteral("记录数必须在 0 到 %1 之间。").arg(kMaxEntries));
    if (o.bigCustomer < 0 || o.bigCustomer > kMaxEntries)
        return fail(QStringLiteral("--big-customer 必须在 0 到 %1 之间。").arg(kMaxEntries));
    if (o.years < 1 || o.years > kMaxYears)
        return fail(QStringLiteral("年数必须在 1 到 %1 之间。").arg(kMaxYears));
    // Every entry is assigned to a customer, so entries need at least one.
    if (o.customers == 0 && (o.entries > 0 || o.bigCustomer > 0))
        return fail(QStringLiteral("没有客户就不能生成消费和积分记录。"));

    // The period: from the same day some years back up to the end moment.
    const QDateTime until = o.until.isValid() ? o.until : QDateTime::currentDateTime();
    const QDate lastDay = until.date();
    // The same calendar day the given number of years earlier.
    const QDate firstDay = lastDay.addYears(-o.years);
    const qint64 days = firstDay.daysTo(lastDay) + 1;
    // Opening seconds that have passed on the last day, counting the end second itself: an end of
    // 12:00:00 gives 43200 + 1 − 28800 = 14401; before opening gives 0, after closing the full
    // 50400.
    const qint64 untilInDay =
        std::clamp<qint64>(until.time().msecsSinceStartOfDay() / 1000 + 1 - kOpen, 0, kShopDay);
    // For example 366 days ending at 12:00:00 give 365 × 50400 + 14401 shop seconds.
    const qint64 span = (days - 1) * kShopDay + untilInDay; // shop seconds available
    if (span <= 0)
        return fail(QStringLiteral("结束时间不对。"));

    // The database: never over an existing one unless asked to.
    const QString dbPath = QDir(o.dataDir).absoluteFilePath(QStringLiteral("kehu.db"));
    // An existing database is only replaced with force, and then its side files are deleted
    // together with it.
    if (QFileInfo::exists(dbPath)) {
        if (!o.force)
            return fail(
                QStringLiteral("数据目录中已有数据库 %1，不会覆盖它；要替换它请加 --force。")
                    .arg(QDir::toNativeSeparators(dbPath)));
        if (!removeDatabaseFiles(dbPath))
            return fail(QStringLiteral("无法删除原有的数据库 %1。").arg(dbPath));
    }

    const Words w;

    // Customers: IDs rise with the day they first came. A few were there at the opening.
    Rng crng(o.seed ^ 0xC0FFEE1234ull);
    std::vector<Customer> customers(static_cast<size_t>(o.customers));
    {
        QSet<QString> names;
        QSet<qint64> phones;
        names.reserve(o.customers);
        phones.reserve(o.customers);
        // One customer in thirty, at least one, joins during the first day's opening; after
        // sorting, customer 0 (ID 1) therefore always joins on the first day.
        const qint64 founders = std::max<qint64>(1, o.customers / 30);
        std::vector<qint64> joins(customers.size());
        for (size_t i = 0; i < joins.size(); ++i)
            joins[i] = qint64(i) < founders ? qint64(crng.below(quint64(std::min(span, kShopDay))))
                                            : qint64(crng.below(quint64(span)));
        std::sort(joins.begin(), joins.end());
        for (size_t i = 0; i < customers.size(); ++i) {
            Customer &c = customers[i];
            const bool isMale = crng.chance(0.46);
            c.sex = isMale ? w.male_ : w.female_;
            c.name = makeName(crng, w, isMale, names);
            c.phone = makePhone(crng, w, phones);
            c.address = makeAddress(crng, w);
            c.note = makeCustomerNote(crng, w);
            c.join = joins[i];
            // Regulars and occasional visitors: a log-normal liking for the shop, and a
            // tenth who signed up and hardly ever came back.
            double liking = std::exp(0.9 * crng.normal());
            if (crng.chance(0.1))
                liking *= 0.05;
            // join is below span, so every weight is positive; a customer who joined early has
            // more time to come back.
            c.weight = liking * double(span - c.join);
        }
    }

    // Entries: each goes to a customer in proportion to his liking and the time he has
    // known the shop, at a moment after he first came.
    Rng erng(o.seed ^ 0x5EED5EEDull);
    std::vector<Entry> entries;
    entries.reserve(size_t(o.entries + o.bigCustomer));
    if (!customers.empty()) {
        // Running sums for a weighted pick: weights 2, 3, 5 give 2, 5, 10, and x = 4.2 finds the
        // first sum above it, index 1.
        std::vector<double> cumulative(customers.size());
        double total = 0;
        for (size_t i = 0; i < customers.size(); ++i) {
            total += customers[i].weight;
            cumulative[i] = total;
        }
        qint32 order = 0;
        for (qint64 n = 0; n < o.entries; ++n) {
            const double x = erng.unit() * total;
            size_t ci = size_t(std::upper_bound(cumulative.begin(), cumulative.end(), x) -
                               cumulative.begin());
            // Keeps the index in range should rounding put x at or past the last sum.
            ci = std::min(ci, customers.size() - 1);
            const Customer &c = customers[ci];
            Entry e;
            // A moment in [join, span), so no entry comes before its customer first came.
            e.moment = c.join + qint64(erng.below(quint64(span - c.join)));
            e.order = order++;
            e.customer = qint32(ci);
            entries.push_back(e);
        }
        // The big customer is customer 0, who has the longest time since joining in which to place
        // these entries.
        for (qint64 n = 0; n < o.bigCustomer; ++n) {
            Entry e;
            e.moment = customers[0].join + qint64(erng.below(quint64(span - customers[0].join)));
            e.order = order++;
            e.customer = 0;
            e.consumeOnly = true;
            entries.push_back(e);
        }
    }
    // std::sort is not stable, so draw order breaks ties and keeps the result the same on every
    // run.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.moment != b.moment ? a.moment < b.moment : a.order < b.order;
    });

    // In time order: what each entry is, so that a refund follows a purchase and a
    // redemption never takes more points than the customer has at that moment.
    Report r;
    for (Entry &e : entries) {
        Customer &c = customers[size_t(e.customer)];
        const double roll = erng.unit();
        Kind kind;
        if (e.consumeOnly)
            kind = roll < 0.95 ? Purchase : Refund;
        else
            kind = roll < 0.83 ? Purchase : roll < 0.86 ? Refund : roll < 0.95 ? Redeem : Gift;
        // A refund without an unrefunded purchase, or a redemption the points cannot cover,
        // becomes a purchase instead.
        if (kind == Refund && c.lastPurchase <= 0)
            kind = Purchase;
        if (kind == Redeem && c.points < w.redeemSizes.front())
            kind = Purchase;
        e.kind = kind;
        switch (kind) {
        case Purchase: {
            // Log-normal with median 58, clamped to 2 to 3000.
            const double a = std::exp(std::log(58.0) + 0.85 * erng.normal());
            e.amount = qint32(std::clamp(std::lround(a), 2L, 3000L));
            // Cost is 55% to 85% of the amount: amount 100 with a draw of 0.5 costs 70.
            e.cost = qint32(std::lround(e.amount * (0.55 + 0.3 * erng.unit())));
            e.note = erng.chance(0.35) ? &erng.pick(w.products) : nullptr;
            c.consume += e.amount;
            c.cost += e.cost;
            c.points += e.amount; // one point per unit
            c.lastPurchase = e.amount;
            ++r.purchases;
            break;
        }
        case Refund: {
            // 60% of refunds return the whole last purchase, the rest 1 up to its amount.
            const qint32 back =
                erng.chance(0.6) ? c.lastPurchase : 1 + qint32(erng.below(quint64(c.lastPurchase)));
            e.amount = -back;
            e.cost = 0;
            e.note = &erng.pick(w.refundNotes);
            c.consume -= back;
            c.lastPurchase = 0; // one refund per purchase at most
            ++r.refunds;
            break;
        }
        case Redeem: {
            size_t allowed = 0;
            // Counts the affordable sizes, at least one thanks to the check above: 350 points
            // allow 50, 100, 200 and 300, so allowed is 4.
            while (allowed < w.redeemSizes.size() && w.redeemSizes[allowed] <= c.points)
                ++allowed;
            const int p = w.redeemSizes[erng.below(allowed)];
            e.amount = -p;
            e.note = &erng.pick(w.redeemNotes);
            c.points -= p;
            ++r.redemptions;
            break;
        }
        case Gift: {
            const int p = erng.pick(w.giftSizes);
            e.amount = p;
            e.note = &erng.pick(w.giftNotes);
            c.points += p;
            ++r.gifts;
            break;
        }
        }
    }
    // Checked before the directory or file is touched, so a refusal here leaves the data directory
    // as it was.
    for (const Customer &c : customers) {
        if (!fitsInt32(c.points) || !fitsInt32(c.consume) || !fitsInt32(c.cost) ||
            !fitsInt32(c.consume - c.cost))
            return fail(QStringLiteral("记录太多而客户太少：有客户的合计超出了 32 位整数的范围，"
                                       "请增加客户数或减少记录数。"));
    }

    // Write everything in one transaction on the fresh file.
    if (!QDir().mkpath(o.dataDir))
        return fail(QStringLiteral("无法创建数据目录 %1。").arg(o.dataDir));
    QString prepErr;
    if (!DataDir::prepare(o.dataDir, &prepErr))
        return fail(QStringLiteral("无法建立数据库: ") + prepErr);

    // One date string per day, indexed by moment / kShopDay as writeAll does.
    std::vector<QByteArray> dates(static_cast<size_t>(days));
    for (qint64 d = 0; d < days; ++d)
        dates[size_t(d)] = firstDay.addDays(d).toString(QStringLiteral("yyyy-MM-dd")).toUtf8();

    QString writeErr;
    {
        Db db(dbPath);
        if (!db.isOpen()) {
            writeErr = db.openError();
        } else {
            try {
                writeAll(db, customers, entries, dates, w);
            } catch (const DbException &e) {
                // An exception without text still gives a non-empty writeErr, which is what marks
                // the write as failed.
                writeErr = e.text.isEmpty() ? QStringLiteral("unknown error") : e.text;
            } catch (const DbRefusal &e) {
                writeErr = e.text;
            }
        }
    }
    if (!writeErr.isEmpty()) {
        // A half-written file is deleted before reporting the failure.
        removeDatabaseFiles(dbPath);
        return fail(QStringLiteral("写入数据库失败: ") + writeErr);
    }

    r.customers = o.customers;
    r.dbPath = dbPath;
    if (!entries.empty()) {
        // Entries are sorted by moment, so the first and last give the covered date range.
        r.firstDate = QString::fromUtf8(dates[size_t(entries.front().moment / kShopDay)]);
        r.lastDate = QString::fromUtf8(dates[size_t(entries.back().moment / kShopDay)]);
    }
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (report)
        *report = r;
    return true;
}

} // namespace DemoShop
