// Import figures: 100,000 customers with opening balances from a CSV file into an empty
// shop and into the 100,000-customer demo shop (2,000,000 ledger entries): reading the
// file, the dry run and the import's transaction, beside the floor of inserting the same
// rows (customers and their opening entries) with one prepared statement per table in one
// transaction; peak memory growth of each, measured in a fresh process.
//
//   bench_import [runs]        (default 3 runs; medians are printed)
//   bench_import --prepare DIR (only the empty shop and the file, for a profiler:
//                               then bench_import --peak empty|floor-empty DIR)

#include "DemoShop.h"
#include "import/CustomerImport.h"
#include "import/ImportFile.h"
#include "store/DataDir.h"
#include "store/Shop.h"

#include "BenchUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Row count of the generated file. runImport fails unless the dry run counts exactly this many
// adds, and the header line prints it as the customer total.
constexpr int kRows = 100'000;

// One generated customer, used for both the CSV text and the floor's bound values. A null note
// becomes an empty cell in the file and an empty string in the floor, so both paths store the same
// value.
struct Customer {
    QString name, sex, phone, address, note;
    qint32 points;
};

// The customers to import; names and phones of their own, so that none clashes with the
// demo shop's.
std::vector<Customer> customers() {
    std::vector<Customer> v;
    v.reserve(kRows);
    // Worked rows: i=5 gives sex "男" (5%3≠0), phone "14000000005", note "老客户" (5%5==0) and 5
    // points. i=7 and i=5000 give 0 points, because i%7==0 and 5000%5000==0. Rows with 0 points
    // get no opening entry in the floor.
    for (int i = 1; i <= kRows; ++i)
        v.push_back({QStringLiteral("迁入客户%1").arg(i),
                     i % 3 ? QStringLiteral("男") : QStringLiteral("女"),
                     QStringLiteral("140%1").arg(i, 8, 10, QLatin1Char('0')),
                     QStringLiteral("青禾市幸福路%1号").arg(i % 997),
                     i % 5 ? QString() : QStringLiteral("老客户"), i % 7 ? i % 5000 : 0});
    return v;
}

// Builds the whole file in memory and writes it in one call. It returns false if the file cannot
// be opened or if fewer bytes are written than built.
bool writeCsv(const QString &path) {
    QByteArray out("\xEF\xBB\xBF\"名字\",\"性别\",\"电话\",\"地址\",\"备注\",\"积分数\"\r\n");
    // The first arg() fills %1 to %5 from the strings and the second fills %6 with the points. A
    // null note renders as an empty cell.
    for (const Customer &c : customers())
        out += QStringLiteral("\"%1\",\"%2\",\"%3\",\"%4\",\"%5\",\"%6\"\r\n")
                   .arg(c.name, c.sex, c.phone, c.address, c.note)
                   .arg(c.points)
                   .toUtf8();
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// A fresh copy of a shop's database to work on.
QString freshCopy(const QString &dir, const QString &base) {
    const QString work = dir + QStringLiteral("/work");
    // The work folder is removed first, so each case starts from an unchanged copy of its base
    // shop's kehu.db and never from an earlier case's result.
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    QFile::copy(dir + u'/' + base + QStringLiteral("/kehu.db"), work + QStringLiteral("/kehu.db"));
    return work;
}

// Milliseconds per phase. Each field holds only its own phase, not a running total. The floor
// cases leave all three at 0.
struct Phases {
    double read = 0, plan = 0, write = 0;
};

// Times the three import phases off one timer. Each phase is the elapsed time minus the phases
// already stored. The import works on the shop in dir/work, so freshCopy must have run first.
bool runImport(const QString &dir, Phases *phases) {
    QElapsedTimer t;
    t.start();
    ImportFile::Source source;
    if (ImportFile::read(dir + QStringLiteral("/customers.csv"), &source).status !=
        ImportFile::ReadResult::Ok)
        return false;
    phases->read = t.nsecsElapsed() / 1e6;
    Shop shop(Shop::pathsFor(dir + QStringLiteral("/work")));
    const ImportFile::Sheet &sheet = source.sheets.at(0);
    CustomerImport::Plan plan;
    if (!CustomerImport::plan(shop, sheet, CustomerImport::guessMapping(sheet.lineCells(1)), {},
                              &plan)
             .ok())
        return false;
    // Every row must be an add. Otherwise it prints the first refused row (if any) with the
    // refused count, and the case fails.
    if (plan.adds != kRows) {
        for (const CustomerImport::Row &r : plan.rows)
            if (r.outcome == CustomerImport::Row::Refuse) {
                std::fprintf(stderr, "%d refused, e.g. line %d: %s\n", plan.refused, r.line,
                             qPrintable(r.reason));
                break;
            }
        return false;
    }
    // Dry-run time: total so far minus the read phase.
    phases->plan = t.nsecsElapsed() / 1e6 - phases->read;
    CustomerImport::Result result;
    const DbResult r = CustomerImport::import(shop, plan, &result);
    if (!r.ok()) {
        std::fprintf(stderr, "import: %s\n", qPrintable(r.message()));
        return false;
    }
    // Write time: whatever elapsed after the dry run, which covers the import's transaction.
    phases->write = t.nsecsElapsed() / 1e6 - phases->read - phases->plan;
    return true;
}

// The floor: the same rows, already in memory, through one prepared INSERT per table.
bool runFloor(const QString &dir, const std::vector<Customer> &rows) {
    // The inner block destroys the connection handle and both queries before removeDatabase drops
    // the named "floor" connection, which Qt needs in order to remove it cleanly.
    bool ok = true;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("floor"));
        db.setDatabaseName(dir + QStringLiteral("/work/kehu.db"));
        ok = db.open();
        QSqlQuery q(db);
        // Same durability settings for every case. BEGIN IMMEDIATE takes the write lock at once,
        // and everything up to COMMIT is one transaction.
        for (const char *sql : {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=DELETE",
                                "PRAGMA synchronous=FULL", "BEGIN IMMEDIATE"})
            ok = ok && q.exec(QString::fromLatin1(sql));
        // Next free customer ID and next ledger 序号 in one query. On the empty shop both are 1 via
        // coalesce.
        ok = ok &&
             q.exec(QStringLiteral(
                 "SELECT coalesce(max(ID),0)+1, (SELECT coalesce(max(序号),0)+1 FROM "
                 "jifenlist) FROM kehuxinxilist")) &&
             q.next();
        qint32 id = q.value(0).toInt(), serial = q.value(1).toInt();
        // Kept so the second loop can give each opening entry the ID its customer was given in the
        // first loop.
        const qint32 firstId = id;
        QSqlQuery ins(db);
        ok = ok && ins.prepare(QStringLiteral(
                       "INSERT INTO kehuxinxilist (ID,名字,性别,电话,地址,备注,积分数) "
                       "VALUES (?,?,?,?,?,?,?)"));
        for (const Customer &c : rows) {
            if (!ok)
                break;
            ins.bindValue(0, id++);
            ins.bindValue(1, c.name);
            ins.bindValue(2, c.sex);
            ins.bindValue(3, c.phone);
            // A null string would bind as SQL NULL, so null fields are stored as empty strings
            // instead.
            ins.bindValue(4, c.address.isNull() ? QStringLiteral("") : c.address);
            ins.bindValue(5, c.note.isNull() ? QStringLiteral("") : c.note);
            ins.bindValue(6, c.points);
            ok = ins.exec();
        }
        QSqlQuery entry(db);
        ok = ok && entry.prepare(QStringLiteral(
                       "INSERT INTO jifenlist (日期,时间,ID,操作类型,积分数,备注,序号) "
                       "VALUES (?,?,?,?,?,?,?)"));
        id = firstId;
        // id advances for every customer, including those skipped for 0 points, so owner stays
        // equal to the ID that customer got above. The number of entries equals the count of
        // customers with a nonzero balance.
        for (const Customer &c : rows) {
            if (!ok)
                break;
            const qint32 owner = id++;
            if (c.points == 0)
                continue;
            // Every opening entry carries the same fixed date, time, operation type and note. Only
            // the owner, the points and the serial differ.
            entry.bindValue(0, QStringLiteral("2024-01-01"));
            entry.bindValue(1, QStringLiteral("09:00:00"));
            entry.bindValue(2, owner);
            entry.bindValue(3, QStringLiteral("赠送积分"));
            entry.bindValue(4, c.points);
            entry.bindValue(5, QStringLiteral("期初积分"));
            entry.bindValue(6, serial++);
            ok = entry.exec();
        }
        // COMMIT runs only if every step so far succeeded. On failure the last driver error is
        // printed.
        ok = ok && q.exec(QStringLiteral("COMMIT"));
        if (!ok)
            std::fprintf(stderr, "floor: %s\n", qPrintable(db.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("floor"));
    return ok;
}

// One benchmark case. name is what --peak looks up and what the results are keyed by. base is the
// folder freshCopy copies from. floor chooses runFloor over runImport.
struct Case {
    const char *name;
    const char *base; // the shop it starts from
    bool floor;
};
// Run in this order on every pass. main reports each shop beside the case named "floor-" plus that
// shop.
const Case kCases[] = {{"empty", "empty", false},
                       {"floor-empty", "empty", true},
                       {"demo", "demo", false},
                       {"floor-demo", "demo", true}};

// The floor ignores phases, so its read, plan and write stay 0.
bool runCase(const Case &c, const QString &dir, const std::vector<Customer> &rows, Phases *phases) {
    return c.floor ? runFloor(dir, rows) : runImport(dir, phases);
}

// Reruns this program with --peak so each peak is measured in a fresh process. It waits up to
// 600,000 ms (10 minutes) and returns -1 on timeout or nonzero exit, which prints as a negative
// figure. Otherwise it returns the kilobytes the child printed.
qint64 peakGrowthKb(const char *name, const QString &dir) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--peak"), QLatin1String(name), dir});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return -1;
    return p.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Child mode for peakGrowthKb: run one named case once and print its peak growth in kB.
    if (argc == 4 && qstrcmp(argv[1], "--peak") == 0) {
        const QString dir = QString::fromLocal8Bit(argv[3]);
        for (const Case &c : kCases) {
            if (qstrcmp(c.name, argv[2]) != 0)
                continue;
            freshCopy(dir, QLatin1String(c.base));
            resetPeak();
            // Baseline resident size, taken after the copy and after the peak is reset. The
            // printed figure is the VmHWM reading minus this value.
            const qint64 base = statusKb("VmRSS:");
            Phases phases;
            // The floor's rows are made in memory as part of its run here, as the
            // import's are read from the file.
            if (!runCase(c, dir, c.floor ? customers() : std::vector<Customer>{}, &phases))
                return 1;
            std::printf("%lld\n", statusKb("VmHWM:") - base);
            return 0;
        }
        // An unknown case name exits with 1, which peakGrowthKb turns into -1.
        return 1;
    }

    // The empty shop and the file alone, for a profiler run of "--peak empty DIR".
    if (argc == 3 && qstrcmp(argv[1], "--prepare") == 0) {
        const QString dir = QString::fromLocal8Bit(argv[2]);
        // Prepares only the empty shop and the file. There is no demo shop here, so only the empty
        // cases can be run against this folder.
        return DataDir::prepare(dir + QStringLiteral("/empty")) &&
                       writeCsv(dir + QStringLiteral("/customers.csv"))
                   ? 0
                   : 1;
    }

    // A non-numeric or non-positive count gives 1 run, because atoi returns 0 and max raises it to
    // 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // Under the current folder, with a random suffix. The whole tree, including the demo shop, is
    // removed when tmp goes out of scope.
    QTemporaryDir tmp(QDir::currentPath() + QStringLiteral("/bench_import-XXXXXX"));
    const QString dir = tmp.path();
    QString error;
    if (!DataDir::prepare(dir + QStringLiteral("/empty"), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    DemoShop::Options demo;
    demo.dataDir = dir + QStringLiteral("/demo");
    demo.customers = 100'000;
    demo.entries = 2'000'000;
    DemoShop::Report report;
    QDir().mkpath(demo.dataDir);
    if (!DemoShop::generate(demo, &report, &error) ||
        !writeCsv(dir + QStringLiteral("/customers.csv"))) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    // Built once outside the timed runs, so the floor's timing here excludes making the rows. The
    // --peak child makes them inside its run instead.
    const std::vector<Customer> rows = customers();
    std::printf(
        "import: %d runs, medians; %d customers (%lld with a balance) from a %.1f MB CSV file; "
        "demo shop "
        "%.1f MB\n",
        runs, kRows,
        qint64(std::count_if(rows.begin(), rows.end(), [](const Customer &c) { return c.points; })),
        QFile(dir + QStringLiteral("/customers.csv")).size() / 1048576.0,
        QFile(demo.dataDir + QStringLiteral("/kehu.db")).size() / 1048576.0);

    // Per-case samples keyed by case name, from which the medians are taken after all runs.
    std::map<std::string, std::vector<double>> total, read, plan, write;
    for (int i = 0; i < runs; ++i) {
        for (const Case &c : kCases) {
            // The copy is made before the timer starts, so total covers only the case itself.
            freshCopy(dir, QLatin1String(c.base));
            Phases phases;
            QElapsedTimer t;
            t.start();
            if (!runCase(c, dir, rows, &phases)) {
                std::fprintf(stderr, "%s failed\n", c.name);
                return 1;
            }
            total[c.name].push_back(t.nsecsElapsed() / 1e6);
            read[c.name].push_back(phases.read);
            plan[c.name].push_back(phases.plan);
            write[c.name].push_back(phases.write);
        }
    }
    for (const char *shop : {"empty", "demo"}) {
        const std::string name = shop, floorName = "floor-" + name;
        // The write ratio sets the import's transaction alone beside the floor's whole run.
        // Example: write 800 ms against floor 400 ms gives 2.00.
        const double ours = median(total[name]), floor = median(total[floorName]),
                     w = median(write[name]);
        std::printf("into the %-5s shop: total %7.1f ms (read %6.1f, dry run %6.1f, write %6.1f)  "
                    "floor %7.1f ms  "
                    "ratio total %4.2f, write %4.2f\n",
                    shop, ours, median(read[name]), median(plan[name]), w, floor, ours / floor,
                    w / floor);
        // Two extra child processes per shop, run after all timings so that they do not affect
        // them.
        std::printf("%20s peak growth %6.1f MB (floor, rows made in memory: %6.1f MB)\n", "",
                    peakGrowthKb(name.c_str(), dir) / 1024.0,
                    peakGrowthKb(floorName.c_str(), dir) / 1024.0);
    }
    return 0;
}
