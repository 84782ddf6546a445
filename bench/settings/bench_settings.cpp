// Backup of a big database beside cp of the same file, and how soon a purchase returns
// with automatic backup after every change.
//
// bench_settings [database]  — without an argument a database with 2,000,000 ledger rows
// is generated once as bench-settings.db in the current directory and reused.
#include "BenchShop.h"
#include "ledgers/LedgerOps.h"
#include "settings/AutoBackup.h"
#include "settings/Backup.h"
#include "store/Database.h"
#include "store/Schema.h"

#include "BenchUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double timeMs(const std::function<void()> &f) {
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

// Creates the database, then fills the three tables in one Store::onFile call; a failed insert
// throws DbException, which turns r into a failure, and the file is then removed so the next run
// generates it again instead of reusing a partial one.
bool generate(const QString &path, int customers, int purchases, int pointEntries) {
    QString error;
    if (!Schema::createDatabase(path, &error)) {
        std::fprintf(stderr, "cannot create %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    std::printf("generating %d customers, %d purchases, %d points entries ...\n", customers,
                purchases, pointEntries);
    std::fflush(stdout);
    const DbResult r = Store::onFile(path, true, [&](Db &db) {
        QSqlQuery c(db.handle());
        c.prepare(QStringLiteral("INSERT INTO kehuxinxilist(ID,名字,性别,电话,地址,备注,积分数) "
                                 "VALUES(?,?,?,?,?,?,?)"));
        // Ids run from 1 to customers, gender alternates with parity, and the phone is 139 plus i
        // padded to 8 digits: i = 42 gives 13900000042.
        for (int i = 1; i <= customers; ++i) {
            c.bindValue(0, i);
            c.bindValue(1, QStringLiteral("客户%1").arg(i));
            c.bindValue(2, i % 2 ? QStringLiteral("男") : QStringLiteral("女"));
            c.bindValue(3, QStringLiteral("139%1").arg(i, 8, 10, QLatin1Char('0')));
            c.bindValue(4, QStringLiteral("青禾路%1号").arg(i));
            c.bindValue(5, QStringLiteral(""));
            c.bindValue(6, 0);
            if (!c.exec())
                throw DbException{c.lastError().text()};
        }
        QSqlQuery x(db.handle());
        x.prepare(QStringLiteral("INSERT INTO xiaofeilist(日期,时间,ID,操作类型,消费金额,成本,备注,"
                                 "序号,所得积分) VALUES(?,?,?,?,?,?,?,?,?)"));
        for (int i = 1; i <= purchases; ++i) {
            // day cycles through 3650 values: year is 2015 + day/365, month 1 + day%12, day of
            // month 1 + day%28; i = 400 gives 2016-05-09.
            const int day = i % 3650;
            x.bindValue(0, QStringLiteral("%1-%2-%3")
                               .arg(2015 + day / 365)
                               .arg(1 + day % 12, 2, 10, QLatin1Char('0'))
                               .arg(1 + day % 28, 2, 10, QLatin1Char('0')));
            // Minutes come from i%60 and seconds from (i/60)%60, so i = 61 gives 12:01:01.
            x.bindValue(1, QStringLiteral("12:%1:%2")
                               .arg(i % 60, 2, 10, QLatin1Char('0'))
                               .arg((i / 60) % 60, 2, 10, QLatin1Char('0')));
            // Purchases go round robin: customer 1 + i%customers, so i = customers lands on
            // customer 1.
            x.bindValue(2, 1 + i % customers);
            x.bindValue(3, QStringLiteral("消费购买"));
            // Amounts run from 10 to 509 and costs from 5 to 304; the points column gets the same
            // value as the amount.
            x.bindValue(4, 10 + i % 500);
            x.bindValue(5, 5 + i % 300);
            x.bindValue(6, QStringLiteral(""));
            x.bindValue(7, i);
            x.bindValue(8, 10 + i % 500);
            if (!x.exec())
                throw DbException{x.lastError().text()};
        }
        QSqlQuery j(db.handle());
        j.prepare(QStringLiteral("INSERT INTO jifenlist(日期,时间,ID,操作类型,积分数,备注,序号) "
                                 "VALUES(?,?,?,?,?,?,?)"));
        for (int i = 1; i <= pointEntries; ++i) {
            // Points entries fall on days 1 to 28 of one month, each worth 5 points, spread round
            // robin like the purchases.
            j.bindValue(0, QStringLiteral("2020-05-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
            j.bindValue(1, QStringLiteral("09:30:00"));
            j.bindValue(2, 1 + i % customers);
            j.bindValue(3, QStringLiteral("赠送积分"));
            j.bindValue(4, 5);
            j.bindValue(5, QStringLiteral(""));
            j.bindValue(6, i);
            if (!j.exec())
                throw DbException{j.lastError().text()};
        }
    });
    if (!r.ok()) {
        std::fprintf(stderr, "generation failed: %s\n", qPrintable(r.message()));
        QFile::remove(path);
        return false;
    }
    return true;
}

// Both cp and sync run as separate processes, so their start-up time is inside the measured time.
double runCp(const QString &from, const QString &to, bool sync) {
    return timeMs([&] {
        QProcess::execute(QStringLiteral("cp"), {from, to});
        if (sync)
            QProcess::execute(QStringLiteral("sync"), {to});
    });
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QString db = argc > 1 ? QString::fromLocal8Bit(argv[1])
                          : QDir::current().absoluteFilePath(QStringLiteral("bench-settings.db"));
    // The database is generated only when missing: 20,000 customers, 1,500,000 purchases and
    // 500,000 points entries, 2,000,000 ledger rows in all.
    if (!QFileInfo::exists(db) && !generate(db, 20000, 1500000, 500000))
        return 1;
    const double mb = QFileInfo(db).size() / 1048576.0;
    std::printf("database %s: %.1f MB\n", qPrintable(db), mb);

    // The copy targets sit beside the database, on the same file system as the source.
    const QString dir = QFileInfo(db).absolutePath();
    const QString cpTarget = dir + QStringLiteral("/bench-cp.dbk");
    const QString bkTarget = dir + QStringLiteral("/bench-backup.dbk");
    const int runs = 7;

    std::vector<double> cp, cpSync, locked, vacuum;
    // This first copy is not measured; it only brings the file into the page cache.
    runCp(db, cpTarget, false); // warm the page cache
    // Each of the 7 rounds times cp, cp with sync and the SQLite online backup in turn, so the
    // three are measured interleaved.
    for (int i = 0; i < runs; ++i) {
        cp.push_back(runCp(db, cpTarget, false));
        cpSync.push_back(runCp(db, cpTarget, true));
        locked.push_back(timeMs([&] {
            QString error;
            if (!Backup::copyDatabase(db, bkTarget, &error))
                std::fprintf(stderr, "backup failed: %s\n", qPrintable(error));
        }));
    }
    // VACUUM INTO is timed on only 3 runs, and all its runs write the same target as the online
    // backup.
    for (int i = 0; i < 3; ++i)
        vacuum.push_back(timeMs([&] {
            QString error;
            if (!Backup::copyDatabase(db, bkTarget, &error, Backup::Method::VacuumInto))
                std::fprintf(stderr, "vacuum backup failed: %s\n", qPrintable(error));
        }));
    std::printf("\nmanual backup (medians; %d runs, VACUUM INTO 3)\n", runs);
    std::printf("  cp                          %8.1f ms\n", median(cp));
    std::printf("  cp + sync of the copy       %8.1f ms\n", median(cpSync));
    std::printf("  backup, SQLite online backup %7.1f ms   ratio to cp %.2f, to cp+sync %.2f\n",
                median(locked), median(locked) / median(cp), median(locked) / median(cpSync));
    std::printf("  backup, VACUUM INTO         %8.1f ms   ratio to cp %.2f\n", median(vacuum),
                median(vacuum) / median(cp));

    // A target on another file system.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        const QString shmCp = QStringLiteral("/dev/shm/bench-settings-cp.dbk");
        const QString shmBk = QStringLiteral("/dev/shm/bench-settings-backup.dbk");
        std::vector<double> cpOther, bkOther;
        for (int i = 0; i < 5; ++i) {
            cpOther.push_back(runCp(db, shmCp, false));
            bkOther.push_back(timeMs([&] {
                QString error;
                if (!Backup::copyDatabase(db, shmBk, &error))
                    std::fprintf(stderr, "backup failed: %s\n", qPrintable(error));
            }));
        }
        QFile::remove(shmCp);
        QFile::remove(shmBk);
        std::printf("  to another file system (/dev/shm, medians of 5):\n");
        std::printf("    cp                        %8.1f ms\n", median(cpOther));
        std::printf("    backup                    %8.1f ms   ratio to cp %.2f\n", median(bkOther),
                    median(bkOther) / median(cpOther));
    }

    // A purchase with automatic backup after every change.
    QTemporaryDir iniDir;
    // The shop opens the benchmark database itself, with its ini file in a temporary directory
    // that goes away with iniDir.
    Shop::Paths paths = Shop::pathsFor(dir, dir);
    paths.iniPath = iniDir.filePath(QStringLiteral("pointkeeper.ini"));
    paths.dbPath = db;
    BenchShop::open(paths);
    // Keeps the current backup policy and changes only the target.
    testShop().setBackup({testShop().backup().policy, dir + QStringLiteral("/bench-auto.dbk")});
    // The purchase as the consumption ledger's 新增 does it: the entry, then the reload of
    // the customer's list that rewrites his totals. In mode 1 the entry's operation runs
    // the automatic backup step itself.
    auto click = [](int customer) {
        const DbResult r =
            LedgerOps::addConsumeEntry(testShop(), customer, true, 100, 60, QStringLiteral(""), 1);
        if (!r.ok())
            std::fprintf(stderr, "purchase failed: %s\n", qPrintable(r.message()));
        LedgerOps::ConsumeLedger ledger;
        LedgerOps::loadConsumeLedger(testShop(), customer, ledger);
    };
    std::vector<double> bare, withAuto, stepOnly, copyDone, duringCopy;
    // 21 rounds; each books one purchase in mode 0 and then one in mode 1, for a different
    // customer each round.
    for (int i = 0; i < runs * 3; ++i) {
        testShop().setBackup(BackupSetting::fromCode(0, testShop().backup().target));
        bare.push_back(timeMs([&] { click(1 + i); }));
        testShop().setBackup(BackupSetting::fromCode(1, testShop().backup().target));
        // t starts before the mode 1 purchase, so copyDone spans both purchases and their copies
        // until waitForPending returns.
        QElapsedTimer t;
        t.start();
        withAuto.push_back(timeMs([&] { click(1 + i); }));
        // The next purchase, made while that copy still runs, waits at most for one step
        // of SQLite's online backup.
        QThread::msleep(50);
        duringCopy.push_back(timeMs([&] { click(2 + i); }));
        testBackup().waitForPending();
        copyDone.push_back(t.nsecsElapsed() / 1e6);
        // Times dataChanged alone; the wait that follows lets its copy finish so the next round
        // starts with no copy running.
        stepOnly.push_back(timeMs([] { testBackup().dataChanged(); }));
        testBackup().waitForPending();
    }
    // Mode 0 again, so the restore and cleanup below start no automatic backup.
    testShop().setBackup(BackupSetting::fromCode(0, testShop().backup().target));
    std::printf("\npurchase (add + list reload) with automatic backup mode 1 (medians of %d)\n",
                runs * 3);
    std::printf("  purchase, no backup                 %8.2f ms\n", median(bare));
    std::printf("  purchase in mode 1, until it returns %7.2f ms   ratio %.2f\n", median(withAuto),
                median(withAuto) / median(bare));
    std::printf("  afterDataChange() alone             %8.3f ms\n", median(stepOnly));
    std::printf("  a purchase made while a copy runs   %8.2f ms\n", median(duringCopy));
    std::printf("  both purchases' copies done after   %8.1f ms\n", median(copyDone));

    // The generated shop gives its customers no points; a restore holds every customer's
    // points to his ledgers, so the backup restored below gets them first.
    Store::onFile(bkTarget, true, [](Db &db) {
        db.exec(QStringLiteral(
            "UPDATE kehuxinxilist SET 积分数 = (SELECT COALESCE(sum(所得积分), 0) FROM xiaofeilist "
            "x WHERE x.ID = kehuxinxilist.ID) + (SELECT COALESCE(sum(积分数), 0) FROM jifenlist j "
            "WHERE j.ID = kehuxinxilist.ID)"));
    });
    QString safety;
    // The restore goes into a fresh copy of the database, so db itself is left as it was; the time
    // includes that copy.
    const double restore = timeMs([&] {
        QString error;
        const QString live = dir + QStringLiteral("/bench-live.db");
        QFile::remove(live);
        QFile::copy(db, live);
        if (!Backup::restoreDatabase(bkTarget, live, &safety, &error))
            std::fprintf(stderr, "restore failed: %s\n", qPrintable(error));
        QFile::remove(live);
    });
    // restoreDatabase returned the path of its safety copy in safety; it is removed here.
    QFile::remove(safety);
    std::printf("\nrestore (private copy, checks, load into a fresh database, safety copy, "
                "rename; incl. a plain copy to set up): %.1f ms\n",
                restore);
    // Removes the copies and backup targets; the generated database stays for the next run.
    for (const QString &f : {cpTarget, bkTarget, testShop().backup().target})
        QFile::remove(f);
    return 0;
}
