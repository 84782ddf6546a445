// pointkeeper-demo: fills a data directory with a realistic demo shop.
//   pointkeeper-demo --data-dir DIR --customers N --entries M --seed S
//                    [--big-customer K] [--until "YYYY-MM-DD HH:MM:SS"] [--years Y] [--force]
#include "DemoShop.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// Leaves *out untouched when the option is absent, so the caller's default stands; otherwise the
// value must parse as an integer within [lo, hi], e.g. --years 0 fails because lo is 1.
bool readNumber(const QCommandLineParser &p, const QString &name, qint64 lo, qint64 hi, qint64 *out,
                QString *error) {
    if (!p.isSet(name))
        return true;
    bool ok = false;
    // trimmed() lets " 300 " parse, while "12.5", "abc" or a number beyond qint64 make toLongLong
    // clear ok.
    const qint64 v = p.value(name).trimmed().toLongLong(&ok);
    if (!ok || v < lo || v > hi) {
        *error = QStringLiteral("--%1 必须是 %2 到 %3 之间的整数。").arg(name).arg(lo).arg(hi);
        return false;
    }
    *out = v;
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    // The application object must exist before p.process(), which reads its arguments.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pointkeeper-demo"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("为青禾客户积分管理系统生成演示数据：客户、消费记录和积分记录。"));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("data-dir"), QStringLiteral("数据目录（在其中建立 kehu.db）。"),
         QStringLiteral("DIR")},
        {QStringLiteral("customers"), QStringLiteral("客户数，默认 200。"), QStringLiteral("N")},
        {QStringLiteral("entries"), QStringLiteral("消费和积分记录的总条数，默认 5000。"),
         QStringLiteral("M")},
        {QStringLiteral("seed"), QStringLiteral("随机种子，默认 1；同一种子生成相同的数据。"),
         QStringLiteral("S")},
        {QStringLiteral("big-customer"), QStringLiteral("另给 ID 为 1 的客户 K 条消费记录。"),
         QStringLiteral("K")},
        {QStringLiteral("until"),
         QStringLiteral("最后一条记录的最晚时间 \"YYYY-MM-DD HH:MM:SS\"，默认现在。"),
         QStringLiteral("TIME")},
        {QStringLiteral("years"), QStringLiteral("记录覆盖的年数，默认 5。"), QStringLiteral("Y")},
        {QStringLiteral("force"), QStringLiteral("删除数据目录中已有的 kehu.db 后重新生成。")},
    });
    // Handles --help and rejects unknown options by exiting before any work is done.
    p.process(app);

    DemoShop::Options o;
    o.dataDir = p.value(QStringLiteral("data-dir"));
    o.force = p.isSet(QStringLiteral("force"));
    // Defaults used when an option is not given; all are qint64 so the one readNumber serves every
    // option.
    qint64 customers = 200, entries = 5000, seed = 1, big = 0, years = 5;
    QString error;
    // The checks short-circuit, so only the first bad option is reported and the later ones stay
    // unchecked.
    if (!readNumber(p, QStringLiteral("customers"), 0, DemoShop::kMaxCustomers, &customers,
                    &error) ||
        !readNumber(p, QStringLiteral("entries"), 0, DemoShop::kMaxEntries, &entries, &error) ||
        !readNumber(p, QStringLiteral("seed"), 0, std::numeric_limits<qint64>::max(), &seed,
                    &error) ||
        !readNumber(p, QStringLiteral("big-customer"), 0, DemoShop::kMaxEntries, &big, &error) ||
        !readNumber(p, QStringLiteral("years"), 1, DemoShop::kMaxYears, &years, &error)) {
        err << error << Qt::endl;
        // Exit code 2 means bad arguments; 1 below means generation failed.
        return 2;
    }
    // The bounds checked above keep each value inside qint32 or int, and seed is at least 0, so
    // these casts keep the values unchanged.
    o.customers = qint32(customers);
    o.entries = entries;
    o.seed = quint64(seed);
    o.bigCustomer = qint32(big);
    o.years = int(years);
    if (p.isSet(QStringLiteral("until"))) {
        const QString t = p.value(QStringLiteral("until")).trimmed();
        // The full timestamp is tried first; a bare date falls back to that day's last second, so
        // "2026-06-30" becomes 2026-06-30 23:59:59.
        o.until = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (!o.until.isValid())
            o.until =
                QDateTime(QDate::fromString(t, QStringLiteral("yyyy-MM-dd")), QTime(23, 59, 59));
        if (!o.until.isValid()) {
            err << QStringLiteral("--until 的格式应为 \"YYYY-MM-DD HH:MM:SS\" 或 \"YYYY-MM-DD\"。")
                << Qt::endl;
            return 2;
        }
    }
    // Checked after the numbers, so a bad number is reported before a missing directory.
    if (o.dataDir.isEmpty()) {
        err << QStringLiteral("请用 --data-dir 指定数据目录。") << Qt::endl;
        return 2;
    }

    DemoShop::Report r;
    if (!DemoShop::generate(o, &r, &error)) {
        err << error << Qt::endl;
        return 1;
    }
    out << QStringLiteral("已生成演示数据: %1").arg(r.dbPath) << Qt::endl;
    out << QStringLiteral("  客户: %1").arg(r.customers) << Qt::endl;
    // Consumption entries are purchases plus refunds; points entries below are redemptions plus
    // gifts.
    out << QStringLiteral("  消费记录: %1 (消费购买 %2, 退现返还 %3)")
               .arg(r.purchases + r.refunds)
               .arg(r.purchases)
               .arg(r.refunds)
        << Qt::endl;
    out << QStringLiteral("  积分记录: %1 (积分兑换 %2, 赠送积分 %3)")
               .arg(r.redemptions + r.gifts)
               .arg(r.redemptions)
               .arg(r.gifts)
        << Qt::endl;
    // The date range line is skipped when generate left firstDate empty.
    if (!r.firstDate.isEmpty())
        out << QStringLiteral("  日期: %1 至 %2").arg(r.firstDate, r.lastDate) << Qt::endl;
    // Elapsed seconds, printed with two decimals.
    out << QStringLiteral("  用时: %1 秒").arg(r.seconds, 0, 'f', 2) << Qt::endl;
    return 0;
}
