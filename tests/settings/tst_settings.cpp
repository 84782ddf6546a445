// Settings dialog, manual backup and restore, automatic backup and its configuration file.
#include "TestUtil.h"

#include "ledgers/LedgerOps.h"
#include "mainwnd/MainDlg.h"
#include "settings/AutoBackup.h"
#include "settings/Backup.h"
#include "settings/SettingsDlg.h"
#include "store/Database.h"
#include "store/Operators.h"
#include "store/SafeFile.h"
#include "store/Schema.h"
#include "store/Settings.h"
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStringEncoder>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads the whole file. A file that cannot be opened yields the marker text "<unreadable>", not
// empty bytes, so a comparison against expected content fails visibly. Two unreadable files still
// compare equal to each other.
QByteArray bytesOf(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Replaces the file's content with exactly these bytes. A failing QVERIFY or QCOMPARE here returns
// only from this helper: the failure is recorded, but the calling test goes on to its next line.
void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// Every name in a directory, hidden ones included.
QStringList listing(const QString &dir) {
    // Sorted by name so a test can compare the result with an expected list after sorting it.
    // Hidden is needed because leftovers of copies start with a dot, as ".pktmp-". NoDotAndDotDot
    // keeps "." and ".." out.
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// One data change: a new customer, committed through the store as the program does.
void addCustomer(const QString &name) {
    // The ID comes from db.nextKey on kehuxinxilist.ID, not from a fixed value. Repeated calls
    // therefore add distinct rows: three calls read back as "甲,乙,丙" through names().
    const DbResult r = testShop().write([&](Db &db) {
        const qint32 id = db.nextKey(QStringLiteral("kehuxinxilist"), QStringLiteral("ID"));
        db.exec(QStringLiteral("INSERT INTO kehuxinxilist(ID, 名字) VALUES(?, ?)"), {id, name});
    });
    QVERIFY2(r.ok(), qPrintable(r.message()));
}

// What a database holds (schema and rows), whatever its pages look like.
QString dumpOf(const QString &db) {
    // The copy methods may lay pages out differently from the source. Comparing the .dump text
    // lets a copy equal its source even when the bytes differ.
    return sqlite3(db, QStringLiteral(".dump"));
}

// The names are joined with commas in ID order, so the expected strings in the tests, such as
// "甲,丙", are deterministic.
QString names(const QString &db) {
    return sqlite3(db, QStringLiteral("SELECT group_concat(名字, ',') FROM (SELECT 名字 FROM "
                                      "kehuxinxilist ORDER BY ID)"));
}

// A widget is found by its object name. A wrong or renamed name stops the whole run with qFatal
// instead of dereferencing a null pointer in a test.
template <typename T> T *child(QWidget *w, const char *name) {
    T *c = w->findChild<T *>(QLatin1String(name));
    if (!c)
        qFatal("no widget %s", name);
    return c;
}

// Runs a manual backup or restore through the dialog, as the user does.
void runBackupRestore(CSettingsDlg &dlg, bool backup, const QString &path) {
    (backup ? child<QRadioButton>(&dlg, "backupRadio") : child<QRadioButton>(&dlg, "restoreRadio"))
        ->click();
    // The path goes straight into the line edit, with no file dialog in between. The radio button
    // clicked before it decides whether the one button backs up or restores.
    child<QLineEdit>(&dlg, "backupPathEdit")->setText(path);
    child<QPushButton>(&dlg, "backupRestoreButton")->click();
}

// The one message box shown: its first line, and whether a second line (the reason or
// where the safety copy went) follows.
void checkOneMessage(const PromptRecorder &prompts, const QString &firstLine, bool secondLine) {
    // PromptRecorder holds what the code would have shown. Exactly one message box must have
    // appeared for the check to pass.
    const QStringList shown = prompts.messages();
    QCOMPARE(shown.size(), 1);
    // The lines are split on '\n'. The first must match exactly, and there must be exactly one or
    // exactly two lines, never more.
    const QStringList lines = shown.first().split(u'\n');
    QCOMPARE(lines.first(), firstLine);
    QCOMPARE(lines.size(), secondLine ? 2 : 1);
    // A second line of only blanks counts as no reason. The whole message is printed on failure.
    if (secondLine)
        QVERIFY2(!lines.at(1).trimmed().isEmpty(), qPrintable(shown.first()));
}

} // namespace

// Each private slot is one Qt Test case, and each "_data" slot supplies the rows of the case with
// the same name. Every case first opens a TestDataDir. The files the tests expect, such as
// kehu.db, autobk.cfg and pointkeeper.ini, appear in data.dir.
class TestSettings : public QObject {
    Q_OBJECT
private slots:

    // autobk.cfg
    void configFile_data();
    void configFile();
    void configNotCreatable();
    // automatic copies
    void copiesByMode_data();
    void copiesByMode();
    void changesInARowEndInOneUpToDateCopy();
    void failedAutoCopyIsShownInDialog();
    void failingAutoCopiesAreToldOnce();
    // manual backup and restore
    void suggestedName();
    void backupAndRestoreRoundTrip();
    void restoreUpgradesOlderBackup();
    void badRestoreFilesAreRefused_data();
    void badRestoreFilesAreRefused();
    void unwritableTargetKeepsOldBackup_data();
    void unwritableTargetKeepsOldBackup();
    void vacuumSnapshotIsSound();
    void snapshotsTakenDuringWritesAreSound();
    void copyToAnotherFileSystem();
    void leftoverTempOfAKilledCopyIsRemoved();
    void restoreOverDamagedLiveDatabase();
    void copyKeepsOtherConnectionsLocks();
    void restoreWalModeBackup();
    void copyGetsTargetsMode_data();
    void copyGetsTargetsMode();
    void sideFileNamesAreRefused_data();
    void sideFileNamesAreRefused();
    void restoreUnderAWriterIsRefused_data();
    void restoreUnderAWriterIsRefused();
    void newestTenSafetyCopiesKept();
    void restoreReadsTheBackupThroughSqlite_data();
    void restoreReadsTheBackupThroughSqlite();
    void restoreAsksFirst_data();
    void restoreAsksFirst();
    void writersDuringRestoresLoseNothing();
    void autoCopyLeavesAnotherShopsBackup();
    void datedGenerations_data();
    void datedGenerations();
    void killedCopiesLeaveNoHarm_data();
    void killedCopiesLeaveNoHarm();
    // the dialog
    void pathChecks_data();
    void pathChecks();
    void radioSwitchKeepsPath();
    void browseOffersDbkFiles();
    void enterAndEscapeDoNothing();
    void autoGroupShowsMode_data();
    void autoGroupShowsMode();
    void applyAutoBackup_data();
    void applyAutoBackup();
    void applyFailureKeepsSettingForThisRun();
    void changePassword_data();
    void changePassword();
    void pointsRate_data();
    void pointsRate();
    void rateSetHereAppliesToPurchases();
    void failedSettingsWriteChangesNothing_data();
    void failedSettingsWriteChangesNothing();
};

// The rows define how autobk.cfg is read. The first character is the mode and the second is
// skipped as the separator. The rest, up to the first line end, is the target. A mode that is not
// 1 or 2 reads as 0. A missing file is created with mode 1 and the default target.
void TestSettings::configFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    // "<default>" is replaced in the test by AutoBackup::defaultTarget of the test's data
    // directory, which each run creates anew.
    QTest::addColumn<QString>("path"); // "<default>" for the default target

    // No file: mode 1, the default target, and the file is written out (see the last check of
    // configFile).
    QTest::newRow("missing: created with the default") << false << QByteArray() << 1 << "<default>";
    // Every data directory once shared one default target; the line moves to this one's.
    QTest::newRow("the once shared default")
        << true << QByteArray("2|<shared>") << 2 << "<default>";
    // An empty file reads as off with no target, and stays empty.
    QTest::newRow("empty") << true << QByteArray() << 0 << "";
    QTest::newRow("mode 1") << true << QByteArray("1|/srv/bak/a.dbk") << 1 << "/srv/bak/a.dbk";
    QTest::newRow("mode 2") << true << QByteArray("2|/srv/bak/a.dbk") << 2 << "/srv/bak/a.dbk";
    // Only 1 and 2 are modes; 3 reads as 0, but the target after the separator is still taken.
    QTest::newRow("mode 3 means off") << true << QByteArray("3|/x.dbk") << 0 << "/x.dbk";
    QTest::newRow("letter") << true << QByteArray("a|/x.dbk") << 0 << "/x.dbk";
    // Trace: '1' is the mode, '2' is dropped as though it were the separator, and the target is
    // "|/x.dbk". The '|' is never looked for.
    QTest::newRow("separator never searched") << true << QByteArray("12|/x.dbk") << 1 << "|/x.dbk";
    // The path is taken whole after the separator, so a '|' inside it survives.
    QTest::newRow("path holding |") << true << QByteArray("1|/tmp/a|b.dbk") << 1 << "/tmp/a|b.dbk";
    // A single character gives the mode and an empty target.
    QTest::newRow("mode alone") << true << QByteArray("2") << 2 << "";
    // Only up to the first line end is read. The "\r" of a CRLF end is not part of the target, and
    // the second line is ignored.
    QTest::newRow("first line only")
        << true << QByteArray("2|/a.dbk\r\n1|/b.dbk\n") << 2 << "/a.dbk";
    QTest::newRow("chinese path") << true << QByteArray("1|/home/店主/备份 1.dbk") << 1
                                  << "/home/店主/备份 1.dbk";
    // The GBK row is added only when this Qt build has that codec; otherwise it is silently
    // absent. It expects a line in GBK bytes to read back as the same Chinese path.
    QStringEncoder gbk("GBK");
    if (gbk.isValid())
        QTest::newRow("line written by the old program (GBK)")
            << true
            << QByteArray(
                   gbk.encode(QStringLiteral("2|D:\\青禾客户积分管理系统 v2.0-数据库自动备份.dbk")))
            << 2 << "D:\\青禾客户积分管理系统 v2.0-数据库自动备份.dbk";
}

// Writes the row's content as autobk.cfg (unless the row has no file), loads the config into
// testShop(), then checks the mode code, the target, and what is left on disk.
void TestSettings::configFile() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, path);
    TestDataDir data;
    const QString shared =
        QDir::homePath() + QStringLiteral("/青禾客户积分管理系统 v2.0-数据库自动备份.dbk");
    // This is decided before the placeholder is replaced, since afterwards the content no longer
    // contains it.
    const bool migrated = content.contains("<shared>");
    // The shared path is written in UTF-8, as a file written by this program would hold it.
    content.replace("<shared>", shared.toUtf8());
    if (path == QLatin1String("<default>")) {
        // The default depends on the data directory. The checks pin it into the home folder and
        // distinct from the shared name, with the data directory's own folder name in it.
        path = AutoBackup::defaultTarget(data.dir.path());
        // Named after this data directory, in the home folder, never the shared name.
        QVERIFY(path.startsWith(QDir::homePath() + u'/'));
        QVERIFY(path != shared);
        QVERIFY(path.contains(QFileInfo(data.dir.path()).fileName()));
    }
    if (exists)
        writeBytes(testShop().paths().cfgPath, content);
    AutoBackup::LoadAutoBackupConfig(testShop());
    QCOMPARE(testShop().backup().code(), mode);
    QCOMPARE(testShop().backup().target, path);
    // Reading never changes the file but to move the shared default; a missing one gets
    // the default line, no line end.
    QCOMPARE(bytesOf(testShop().paths().cfgPath),
             exists && !migrated ? content : QByteArray::number(mode) + '|' + path.toUtf8());
}

// The config path is pointed into a directory that does not exist. Loading must then fall back to
// off with no target, and must not create the directory.
void TestSettings::configNotCreatable() {
    TestDataDir data;
    {
        // The changed Paths copy only serves to reopen the shop; the block keeps it out of the
        // rest of the test.
        Shop::Paths paths = testShop().paths();
        paths.cfgPath = data.path(QStringLiteral("no-such-dir/autobk.cfg"));
        data.reopen(paths);
    }
    AutoBackup::LoadAutoBackupConfig(testShop());
    QCOMPARE(testShop().backup().code(), 0);
    QVERIFY(testShop().backup().target.isEmpty());
    QVERIFY(!QFileInfo::exists(data.path(QStringLiteral("no-such-dir"))));
}

// Each row holds only the mode character and the separator; the test appends the target path.
void TestSettings::copiesByMode_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("copyAfterChange");
    QTest::addColumn<bool>("copyAtExit");
    QTest::newRow("0 off") << QByteArray("0|") << false << false;
    QTest::newRow("1 after each change") << QByteArray("1|") << true << false;
    QTest::newRow("2 at exit") << QByteArray("2|") << false << true;
    QTest::newRow("3 unknown") << QByteArray("3|") << false << false;
    // A letter is not a mode, so nothing is ever copied.
    QTest::newRow("letter") << QByteArray("x|") << false << false;
}

// Loads a mode, makes one change, and waits. It checks whether a copy appeared after the change
// and whether one appeared at exit, then what files the data directory holds.
void TestSettings::copiesByMode() {
    QFETCH(QByteArray, config);
    QFETCH(bool, copyAfterChange);
    QFETCH(bool, copyAtExit);
    TestDataDir data;
    // The '|' in the file name checks that the target is read whole after the separator.
    const QString target = data.path(QStringLiteral("auto|copy.dbk"));
    writeBytes(testShop().paths().cfgPath, config + target.toUtf8());
    AutoBackup::LoadAutoBackupConfig(testShop());
    QCOMPARE(testShop().backup().target, target);

    addCustomer(QStringLiteral("张三"));
    // waitForPending is needed so the file check below does not race a copy still in flight.
    testBackup().dataChanged();
    testBackup().waitForPending();
    QCOMPARE(QFileInfo::exists(target), copyAfterChange);
    if (copyAfterChange) {
        // A snapshot of the committed file, byte for byte, and a database of ours.
        QCOMPARE(dumpOf(target), dumpOf(testShop().paths().dbPath));
        QCOMPARE(names(target), QStringLiteral("张三"));
        // Removed so that the at-exit check sees only a copy that atExit itself made.
        QFile::remove(target);
    }
    testBackup().atExit();
    QCOMPARE(QFileInfo::exists(target), copyAtExit);
    if (copyAtExit)
        QCOMPARE(dumpOf(target), dumpOf(testShop().paths().dbPath));
    // kehu.db and autobk.cfg are always there. pointkeeper.ini appears only when a copy ran, since
    // it records the outcome. For mode 1 the copy was removed above, so only mode 2 leaves the
    // target behind.
    QStringList expected = {QStringLiteral("autobk.cfg"), QStringLiteral("kehu.db")};
    if (copyAfterChange || copyAtExit)
        expected << QStringLiteral("pointkeeper.ini"); // the outcome of the copy
    if (copyAtExit)
        expected << QStringLiteral("auto|copy.dbk");
    expected.sort();
    QCOMPARE(listing(data.dir.path()), expected);
}

// Twenty-five commits, each followed by dataChanged with no wait in between. However the copies
// overlap or merge, the final copy must equal the database and hold all 25 customers.
void TestSettings::changesInARowEndInOneUpToDateCopy() {
    TestDataDir data;
    // Two steps: first the policy is taken from code 1, keeping the current target; then that
    // policy is kept while the target moves into the data directory.
    testShop().setBackup(BackupSetting::fromCode(1, testShop().backup().target));
    testShop().setBackup({testShop().backup().policy, data.path(QStringLiteral("auto.dbk"))});
    for (int i = 0; i < 25; ++i) {
        addCustomer(QStringLiteral("客户%1").arg(i));
        testBackup().dataChanged();
    }
    testBackup().waitForPending();
    // However many copies the changes shared, the last one holds the last change.
    QCOMPARE(dumpOf(testShop().backup().target), dumpOf(testShop().paths().dbPath));
    QCOMPARE(
        sqlite3(testShop().backup().target, QStringLiteral("SELECT count(*) FROM kehuxinxilist")),
        QStringLiteral("25"));
    // The outcome is read back from the ini file: the last automatic copy succeeded and has a time
    // recorded.
    Settings s(testShop().paths().iniPath);
    QVERIFY(s.lastAutoBackupOk());
    QVERIFY(!s.lastAutoBackupTime().isEmpty());
}

// An automatic copy into a folder that does not exist fails without any prompt, and the commit
// still stands. The failure shows only in the settings dialog's label; a later good copy turns the
// label to success.
void TestSettings::failedAutoCopyIsShownInDialog() {
    TestDataDir data;
    PromptRecorder prompts;
    testShop().setBackup(BackupSetting::fromCode(1, testShop().backup().target));
    testShop().setBackup(
        {testShop().backup().policy, data.path(QStringLiteral("missing-dir/auto.dbk"))});
    addCustomer(QStringLiteral("张三"));
    testBackup().dataChanged();
    testBackup().waitForPending();
    // Silent: no prompt, the change itself stands.
    QVERIFY(prompts.entries().isEmpty());
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("张三"));
    {
        // The dialog lives in its own block, and a new one is built after the second copy to read
        // the label again.
        CSettingsDlg dlg(testShop(), testBackup());
        const QString text = child<QLabel>(&dlg, "lastAutoBackupLabel")->text();
        QVERIFY2(text.contains(QStringLiteral("失败")), qPrintable(text));
    }
    testShop().setBackup({testShop().backup().policy, data.path(QStringLiteral("auto.dbk"))});
    // Only dataChanged is called here, with no new data. A copy after a failure runs even without
    // a change.
    testBackup().dataChanged();
    testBackup().waitForPending();
    CSettingsDlg dlg(testShop(), testBackup());
    const QString text = child<QLabel>(&dlg, "lastAutoBackupLabel")->text();
    QVERIFY2(text.contains(QStringLiteral("成功")), qPrintable(text));
}

// The spy counts stateChanged signals, not copies. A run of failed copies must raise one signal,
// and the first good copy after it one more. The first argument is whether copies now succeed.
void TestSettings::failingAutoCopiesAreToldOnce() {
    TestDataDir data;
    PromptRecorder prompts;
    QSignalSpy told(&testBackup(), &AutoBackup::Copier::stateChanged);
    CMainDlg main(testShop(), testBackup());
    main.show();
    auto *notice = child<QLabel>(&main, "backupNotice");
    QVERIFY(!notice->isVisible());
    // One commit, then a wait for any copy it started, so each step is settled before the spy is
    // read.
    const auto change = [](const QString &name) {
        addCustomer(name);
        testBackup().waitForPending();
    };

    // Good copies: nothing to tell.
    testShop().setBackup({BackupPolicy::AfterEachChange, data.path(QStringLiteral("auto.dbk"))});
    change(QStringLiteral("甲"));
    QCOMPARE(told.count(), 0);
    // The target's folder is gone: told once, whatever the number of failed copies.
    testShop().setBackup(
        {BackupPolicy::AfterEachChange, data.path(QStringLiteral("gone/auto.dbk"))});
    // Two failing copies, one signal, with false as its first argument.
    change(QStringLiteral("乙"));
    change(QStringLiteral("丙"));
    QCOMPARE(told.count(), 1);
    QCOMPARE(told.at(0).at(0).toBool(), false);
    // QTRY_VERIFY polls, since the notice label may only update through the event loop after the
    // signal.
    QTRY_VERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QStringLiteral("自动备份失败")) &&
                 notice->text().contains(QStringLiteral("不存在")),
             qPrintable(notice->text()));
    // Nothing stops the till: no message box, the changes are all there.
    QVERIFY(prompts.entries().isEmpty());
    // The failed copies held back no commit; all three customers are in order.
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("甲,乙,丙"));
    // Copies succeed again: told once more.
    QVERIFY(QDir().mkpath(data.path(QStringLiteral("gone"))));
    change(QStringLiteral("丁"));
    change(QStringLiteral("戊"));
    QCOMPARE(told.count(), 2);
    QCOMPARE(told.at(1).at(0).toBool(), true);
    QTRY_VERIFY2(notice->text().contains(QStringLiteral("恢复正常")), qPrintable(notice->text()));
    QVERIFY(prompts.entries().isEmpty());
}

// A fixed moment, with single-digit month, day, hour, minute and second, shows that each field is
// written with two digits and a leading zero.
void TestSettings::suggestedName() {
    QCOMPARE(Backup::suggestedBackupName(QDateTime(QDate(2011, 5, 3), QTime(9, 7, 2))),
             QStringLiteral("数据库备份-2011年05月03日09时07分02秒.dbk"));
}

// Backs up through the dialog and adds a customer, then restores. The live data must return to the
// backup, the prior state must be kept as a safety copy, and nothing else may be left. A later
// failed restore must not clear the dialog's restored flag.
void TestSettings::backupAndRestoreRoundTrip() {
    TestDataDir data;
    PromptRecorder prompts;
    addCustomer(QStringLiteral("甲"));
    const QString bak = data.path(QStringLiteral("备份 one.dbk"));
    // An existing file at the target must be replaced by the backup, not refused.
    writeBytes(bak, "an older file that the backup replaces");

    CSettingsDlg dlg(testShop(), testBackup());
    // The backup is the database as it was; the row that logs it comes after.
    const QString beforeBackup = dumpOf(testShop().paths().dbPath);
    runBackupRestore(dlg, true, bak);
    QCOMPARE(prompts.messages(), QStringList{QStringLiteral("备份成功!")});
    QCOMPARE(dumpOf(bak), beforeBackup);
    // A backup never sets the restored flag; only a successful restore does.
    QVERIFY(!dlg.restored());

    addCustomer(QStringLiteral("乙"));
    const QString beforeRestore = dumpOf(testShop().paths().dbPath);
    prompts.clear();
    runBackupRestore(dlg, false, bak);
    // On success the second line is where the safety copy went.
    checkOneMessage(prompts, QStringLiteral("恢复成功!"), true);
    QVERIFY(dlg.restored());
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("甲"));
    QVERIFY(Schema::verify(testShop().paths().dbPath));
    // The database as it was before the restore is kept in the data directory.
    const QStringList safety =
        QDir(data.dir.path()).entryList({QStringLiteral("恢复前的数据库-*.dbk")}, QDir::Files);
    QCOMPARE(safety.size(), 1);
    QCOMPARE(dumpOf(data.path(safety.first())), beforeRestore);
    // ... and the message says where.
    QVERIFY2(prompts.messages().first().split(u'\n').at(1).endsWith(data.path(safety.first())),
             qPrintable(prompts.messages().first()));
    // The backup itself is untouched, and nothing else is left behind.
    QCOMPARE(names(bak), QStringLiteral("甲"));
    // The listing holds only the database, the backup and the safety copy: no temporary file or
    // journal is left behind.
    QStringList expected = {QStringLiteral("kehu.db"), QStringLiteral("备份 one.dbk"),
                            safety.first()};
    expected.sort();
    QCOMPARE(listing(data.dir.path()), expected);

    // The program keeps working on the restored file.
    addCustomer(QStringLiteral("丙"));
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("甲,丙"));
    // A failed restore later on does not clear the flag.
    prompts.clear();
    // Restoring from a missing file fails with a reason on the second line, and the flag set by
    // the earlier success stays.
    runBackupRestore(dlg, false, data.path(QStringLiteral("gone.dbk")));
    checkOneMessage(prompts, QStringLiteral("恢复失败!"), true);
    QVERIFY(dlg.restored());
}

// Builds a backup in an older layout from a copy of the live file: a customer and a purchase of
// 80, with columns and tables dropped and user_version 1. Restoring it must bring the live file to
// the current version.
void TestSettings::restoreUpgradesOlderBackup() {
    TestDataDir data;
    const QString bak = data.path(QStringLiteral("old.dbk"));
    QVERIFY(QFile::copy(testShop().paths().dbPath, bak));
    QCOMPARE(
        sqlite3(
            bak,
            QStringLiteral(
                "INSERT INTO kehuxinxilist(ID,名字) VALUES(1,'老');"
                "INSERT INTO xiaofeilist(ID,序号,操作类型,消费金额) VALUES(1,1,'消费购买',80);"
                "ALTER TABLE xiaofeilist DROP COLUMN 所得积分;"
                "ALTER TABLE xiaofeilist DROP COLUMN 操作员; ALTER TABLE jifenlist DROP COLUMN "
                "操作员; DROP TABLE caozuoyuan; DROP TABLE caozuorizhi; PRAGMA user_version=1;")),
        QString());
    QString error;
    // nullptr for the safety-copy path is accepted; the error text is printed if the restore
    // fails.
    QVERIFY2(Backup::restoreDatabase(bak, testShop().paths().dbPath, nullptr, &error),
             qPrintable(error));
    QCOMPARE(sqlite3(testShop().paths().dbPath, QStringLiteral("PRAGMA user_version")).toInt(),
             Schema::kCurrentVersion);
    // The dropped column exists again and holds 80 for the purchase of 80: the upgrade fills it
    // rather than leaving it empty.
    QCOMPARE(sqlite3(testShop().paths().dbPath, QStringLiteral("SELECT 所得积分 FROM xiaofeilist")),
             QStringLiteral("80"));
    // The chosen file is left as the user had it.
    QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA user_version")), QStringLiteral("1"));
}

// The first group holds files that are not a sound database of this program. The second holds
// sound files where one value breaks its column's rule. Every row must be refused before anything
// changes.
void TestSettings::badRestoreFilesAreRefused_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind :
         {"missing", "empty", "truncated", "corrupt", "foreign database", "text file",
          "newer version", "other application id", "directory", "another name of the live file"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
    // Sound files whose values break the rules of their columns (the rules are not
    // enforced by whatever wrote them).
    for (const char *kind :
         {"points beyond 32 bits", "total that is no number", "amount with a fraction",
          "serial beyond 32 bits", "earned points as text", "name as bytes"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Makes a sound multi-page backup, spoils it in the row's way, then restores it through the
// dialog. The restore must fail with a reason, leave the live file's bytes as they were, and add
// no file to the data directory.
void TestSettings::badRestoreFilesAreRefused() {
    QFETCH(QString, kind);
    TestDataDir data;
    addCustomer(QStringLiteral("留下"));
    const QString bak = data.path(QStringLiteral("work/bad.dbk"));
    QVERIFY(QDir().mkpath(data.path(QStringLiteral("work"))));
    // A sound backup with enough rows for several pages, to be spoiled below.
    const QString good = data.path(QStringLiteral("work/good.dbk"));
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, good));
    // IDs 2 through 400, 399 rows, each with a 200-character note. The file then outgrows eight
    // 4096-byte pages, which the next check ensures before parts are spoiled.
    QCOMPARE(
        sqlite3(good, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 "
                                     "FROM n WHERE i<400) INSERT INTO kehuxinxilist(ID,名字,备注) "
                                     "SELECT i, 'x'||i, printf('%.200c','y') FROM n")),
        QString());
    const QByteArray sound = bytesOf(good);
    QVERIFY(sound.size() > 8 * 4096);

    // For "missing" no branch runs, so bak is never created.
    if (kind == "empty") {
        writeBytes(bak, QByteArray());
    } else if (kind == "truncated") {
        // Half the bytes: the header survives but later pages are gone.
        writeBytes(bak, sound.left(sound.size() / 2));
    } else if (kind == "corrupt") {
        QByteArray spoiled = sound;
        // Bytes 8192 through 24575 are overwritten, so the header page is intact and SQLite still
        // opens the file, but pages further on are garbage.
        for (int i = 2 * 4096; i < 6 * 4096; ++i)
            spoiled[i] = char(i * 7);
        writeBytes(bak, spoiled);
    } else if (kind == "foreign database") {
        // bak does not exist yet, so this creates a new database holding only a table this program
        // does not know.
        QCOMPARE(sqlite3(bak, QStringLiteral(
                                  "CREATE TABLE kunden(a, b); INSERT INTO kunden VALUES(1,2);")),
                 QString());
    } else if (kind == "text file") {
        // Five hundred CSV lines: a text file big enough to look like something.
        writeBytes(bak, QByteArray("1,张三,男\n").repeated(500));
    } else if (kind == "newer version") {
        writeBytes(bak, sound);
        QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA user_version=99")), QString());
    } else if (kind == "other application id") {
        writeBytes(bak, sound);
        QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA application_id=1")), QString());
    } else if (kind.contains(QLatin1String("32 bits")) || kind.contains(QLatin1String(" as ")) ||
               kind.contains(QLatin1String("no number")) ||
               kind.contains(QLatin1String("fraction"))) {
        const QMap<QString, QString> breakRule = {
            {"points beyond 32 bits", "UPDATE kehuxinxilist SET 积分数=99999999999 WHERE ID=7"},
            {"total that is no number", "UPDATE kehuxinxilist SET 总消费='abc' WHERE ID=7"},
            {"amount with a fraction",
             "INSERT INTO xiaofeilist(ID,序号,操作类型,消费金额) VALUES(7,1,'消费购买',1.5)"},
            {"serial beyond 32 bits",
             "INSERT INTO jifenlist(ID,序号,操作类型,积分数) VALUES(7,3000000000,'赠送积分',5)"},
            {"earned points as text", "INSERT INTO xiaofeilist(ID,序号,操作类型,消费金额,所得积分) "
                                      "VALUES(7,1,'消费购买',5,'五')"},
            {"name as bytes", "UPDATE kehuxinxilist SET 名字=x'41' WHERE ID=7"},
        };
        writeBytes(bak, sound);
        // ignore_check_constraints=1 lets SQLite store values that the columns' CHECK constraints
        // would refuse. Customer 7 is one of the 399 rows inserted above.
        QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA ignore_check_constraints=1;") +
                                  breakRule.value(kind)),
                 QString());
    } else if (kind == "directory") {
        // A directory under the chosen name.
        QVERIFY(QDir().mkpath(bak));
    } else if (kind == "another name of the live file") {
        // A hard link: bak is a second name for the live file itself. The restore must notice this
        // rather than replace the file with itself.
        QCOMPARE(::link(QFile::encodeName(testShop().paths().dbPath).constData(),
                        QFile::encodeName(bak).constData()),
                 0);
    }

    // Snapshots taken after spoiling and before the dialog, so any change by the restore shows up.
    const QByteArray live = bytesOf(testShop().paths().dbPath);
    const QStringList before = listing(data.dir.path());
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, false, bak);
    checkOneMessage(prompts, QStringLiteral("恢复失败!"), true);
    QVERIFY(!dlg.restored());
    QCOMPARE(bytesOf(testShop().paths().dbPath), live);
    // No temporary file and no safety copy: nothing was begun.
    QCOMPARE(listing(data.dir.path()), before);
}

// Each row makes the target unwritable in a different way.
void TestSettings::unwritableTargetKeepsOldBackup_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("disk full") << "disk full";
    QTest::newRow("device /dev/full") << "/dev/full";
    QTest::newRow("folder missing") << "folder missing";
    QTest::newRow("parent is a file") << "parent is a file";
    QTest::newRow("read-only folder") << "read-only folder";
    QTest::newRow("target is a folder") << "target is a folder";
    QTest::newRow("read-only target file") << "read-only target file";
}

// Writes old.dbk, then makes the copy fail in the row's way. Both the direct call and the dialog
// must report the failure. The old file must survive byte for byte, and no temporary file may be
// left beside it.
void TestSettings::unwritableTargetKeepsOldBackup() {
    QFETCH(QString, kind);
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    const QString dir = data.path(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(dir));
    QString target = dir + QStringLiteral("/old.dbk");
    const QByteArray oldBackup("the old backup, to be kept");
    writeBytes(target, oldBackup);

    // Held in a unique_ptr so the limit can be lifted before the checks.
    std::unique_ptr<FileSizeLimit> limit;
    if (kind == "disk full") {
        limit = std::make_unique<FileSizeLimit>(4096);
    } else if (kind == "/dev/full") {
        target = QStringLiteral("/dev/full");
    } else if (kind == "folder missing") {
        target = data.path(QStringLiteral("nowhere/x.dbk"));
    } else if (kind == "parent is a file") {
        // The target becomes ".../old.dbk/x.dbk", whose parent is a regular file.
        target += QStringLiteral("/x.dbk");
    } else if (kind == "read-only folder") {
        // Read and search only: files in the folder cannot be created or renamed.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
        // Some accounts ignore folder permissions. If the folder is still writable, its mode is
        // restored and the row is skipped.
        if (::access(QFile::encodeName(dir).constData(), W_OK) == 0) {
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QSKIP("running with rights that ignore folder permissions");
        }
    } else if (kind == "target is a folder") {
        // The target is the folder itself.
        target = dir;
    } else if (kind == "read-only target file") {
        // The folder is writable, so a rename could replace it: the owner's mark counts.
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup));
    }

    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    QString error;
    // Called directly so that the result and the error text can be checked for every row.
    const bool ok = Backup::copyDatabase(testShop().paths().dbPath, target, &error);
    // Only .dbk names go through the dialog; /dev/full and the folder would be refused by its name
    // check before any copy.
    if (target.endsWith(QLatin1String(".dbk"))) {
        runBackupRestore(dlg, true, target);
        checkOneMessage(prompts, QStringLiteral("备份失败!"), true);
    }
    // The limit is lifted and the folder's rights restored before the checks. Otherwise a failing
    // check would return early and leave them in place for what follows and for the data
    // directory's removal.
    limit.reset();
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());
    QCOMPARE(bytesOf(dir + QStringLiteral("/old.dbk")), oldBackup);
    QCOMPARE(listing(dir), QStringList{QStringLiteral("old.dbk")});
    // The device must still be a character device, and no temporary file may have been created
    // beside it in /dev.
    if (kind == "/dev/full") {
        struct stat st {};
        QCOMPARE(::stat("/dev/full", &st), 0);
        QVERIFY(S_ISCHR(st.st_mode));
        QVERIFY(QDir(QStringLiteral("/dev"))
                    .entryList({QStringLiteral("full.*")}, QDir::AllEntries | QDir::System)
                    .isEmpty());
    }
}

// The VACUUM INTO method must also replace an existing file with a database that passes
// Schema::verify and holds the data.
void TestSettings::vacuumSnapshotIsSound() {
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    const QString target = data.path(QStringLiteral("v.dbk"));
    writeBytes(target, "old");
    QString error;
    QVERIFY2(
        Backup::copyDatabase(testShop().paths().dbPath, target, &error, Backup::Method::VacuumInto),
        qPrintable(error));
    QVERIFY(Schema::verify(target, &error));
    QCOMPARE(names(target), QStringLiteral("甲"));
}

// A writer thread keeps updating while copies are taken. Each copy must pass Schema::verify and
// show, for every class of rows, the effect of one write only.
void TestSettings::snapshotsTakenDuringWritesAreSound() {
    TestDataDir data;
    // Enough data that a copy takes a while, and a writer that keeps rewriting a twentieth
    // of the rows with texts of new lengths, so that pages split and merge.
    QCOMPARE(sqlite3(testShop().paths().dbPath,
                     QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                                    "i+1 FROM n WHERE i<20000) INSERT INTO kehuxinxilist"
                                    "(ID,名字,备注) SELECT i, 'x'||i, hex(randomblob(150)) "
                                    "FROM n")),
             QString());
    // Shared with the writer thread; atomic because both threads touch them without a lock.
    std::atomic<bool> stop = false;
    std::atomic<int> writes = 0;
    std::thread writer([&] {
        // Round r sets 积分数 to r on every row whose ID % 20 equals r % 20. Worked case: round 23
        // sets 23 on class 3. The notes get 50 to 299 random bytes, 100 to 598 hex characters, so
        // rows change size.
        for (int round = 1; !stop; ++round) {
            const DbResult r = testShop().write([&](Db &db) {
                db.exec(QStringLiteral(
                            "UPDATE kehuxinxilist SET 积分数=?, "
                            "备注=hex(randomblob(50 + abs(random()) % 250)) WHERE ID % 20 = ?"),
                        {round, round % 20});
            });
            // Only committed writes count; a write refused while a copy holds the file does not.
            if (r.ok())
                ++writes;
            // A user's pace, not a tight loop that would starve every reader.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const QString target = data.path(QStringLiteral("snap.dbk"));
    QStringList bad;
    // Up to 25 copies, stopping at the first bad one so its message stays readable.
    for (int i = 0; i < 25 && bad.isEmpty(); ++i) {
        QString error;
        if (!Backup::copyDatabase(testShop().paths().dbPath, target, &error))
            bad << QStringLiteral("copy %1: %2").arg(i).arg(error);
        else if (!Schema::verify(target, &error))
            bad << QStringLiteral("snapshot %1: %2").arg(i).arg(error);
        // Each write changes one class of rows at once: no class may show two writes.
        else if (const QString mixed = sqlite3(
                     target,
                     QStringLiteral("SELECT count(*) FROM (SELECT ID % 20, count(DISTINCT "
                                    "积分数) AS c FROM kehuxinxilist GROUP BY 1) WHERE c > 1"));
                 mixed != QLatin1String("0"))
            bad << QStringLiteral("snapshot %1 mixes writes: %2").arg(i).arg(mixed);
    }
    // The thread is stopped and joined before any check. A failing check returns early, and
    // destroying a joinable std::thread would call std::terminate.
    stop = true;
    writer.join();
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join(u'\n')));
    // Shows the writer really ran while the copies were taken.
    QVERIFY(writes > 0);
}

// Copies into a directory under /dev/shm. The row is skipped unless stat shows a device number
// different from the data directory's.
void TestSettings::copyToAnotherFileSystem() {
    TestDataDir data;
    QTemporaryDir other(QStringLiteral("/dev/shm/pk-settings-XXXXXX"));
    struct stat a {
    }, b{};
    if (!other.isValid() || ::stat(QFile::encodeName(data.dir.path()).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        QSKIP("no second file system at hand");
    addCustomer(QStringLiteral("甲"));
    const QString target = other.filePath(QStringLiteral("x.dbk"));
    writeBytes(target, "old");
    QString error;
    QVERIFY2(Backup::copyDatabase(testShop().paths().dbPath, target, &error), qPrintable(error));
    QCOMPARE(names(target), QStringLiteral("甲"));
    // Only the target is left in the other folder: whatever temporary file the copy used there is
    // gone.
    QCOMPARE(listing(other.path()), QStringList{QStringLiteral("x.dbk")});
    // Nothing is left beside the database.
    QCOMPARE(listing(data.dir.path()), QStringList{QStringLiteral("kehu.db")});
}

// Sets up leftovers of earlier copies beside a target: from a dead process of this host, a live
// one, an old one, another host, and no host. A user's file and a dead scratch folder are added.
// One copy must remove exactly the first, the third and the scratch folder.
void TestSettings::leftoverTempOfAKilledCopyIsRemoved() {
    TestDataDir data;
    const QString dir = data.path(QStringLiteral("t"));
    QVERIFY(QDir().mkpath(dir));
    const QString target = dir + QStringLiteral("/a.dbk");
    // Temporaries are named after the process and the computer that made them.
    const QString host = SafeFile::ownerTag().section(u'@', 1);
    // A process number far above any running process, so this run counts as ended.
    const QString deadRun = dir + QStringLiteral("/.pktmp-999999999@%1-Ab12Cd").arg(host);
    // Process 1 exists on a Unix system, so this one counts as still running.
    const QString liveRun = dir + QStringLiteral("/.pktmp-1@%1-Ef34Gh").arg(host);
    // Same live process number as liveRun, but its time is set two days back below; it must still
    // be removed.
    const QString oldRun = dir + QStringLiteral("/.pktmp-1@%1-Ij56Kl").arg(host);
    // A folder shared by several computers: another computer's copy under way, whose
    // process number means nothing here.
    const QString otherHost = dir + QStringLiteral("/.pktmp-999999999@other-till-Qr90St");
    const QString unknownHost = dir + QStringLiteral("/.pktmp-999999999-Uv12Wx");
    // It does not start with ".pktmp-", so the program did not make it and it stays.
    const QString usersFile = dir + QStringLiteral("/a.dbk.pktmp-Mn78Op");
    // A scratch folder of the dead run, not empty; it must go with its content.
    const QString deadScratch = dir + QStringLiteral("/.pk-scratch-999999999@%1-Yz34Ab").arg(host);
    QVERIFY(QDir().mkpath(deadScratch));
    writeBytes(deadScratch + QStringLiteral("/snapshot.dbk"), "half a snapshot");
    for (const QString &f : {deadRun, liveRun, oldRun, otherHost, unknownHost, usersFile})
        writeBytes(f, "half a copy");
    {
        // setFileTime needs an open file, so the file is opened read-write only to set its time.
        QFile file(oldRun);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-2),
                                 QFileDevice::FileModificationTime));
    }
    // The cleanup happens as part of this copy; no other call is made.
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, target));
    // A leftover of a run of this computer that has ended goes; one of a run still going
    // stays, so does one of another computer (or of none named), and every file the
    // program did not make.
    QStringList kept = {QFileInfo(liveRun).fileName(), QFileInfo(otherHost).fileName(),
                        QFileInfo(unknownHost).fileName(), QStringLiteral("a.dbk"),
                        QStringLiteral("a.dbk.pktmp-Mn78Op")};
    kept.sort();
    QCOMPARE(listing(dir), kept);
}

// The live file's header is ruined, so SQLite cannot open it. A restore from a good backup must
// still succeed, log itself, and keep the damaged bytes as the safety copy.
void TestSettings::restoreOverDamagedLiveDatabase() {
    TestDataDir data;
    addCustomer(QStringLiteral("好"));
    const QString bak = data.path(QStringLiteral("good.dbk"));
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, bak));
    // The live file's header is overwritten: SQLite no longer takes it for a database.
    QByteArray damaged = bytesOf(testShop().paths().dbPath);
    // The first 100 bytes, the whole SQLite header, become a cycle of the letters 'J' through 'P'.
    for (int i = 0; i < 100; ++i)
        damaged[i] = char('J' + i % 7);
    writeBytes(testShop().paths().dbPath, damaged);
    // The sqlite3 helper's text starting with "<sqlite3 failed" is the proof that SQLite refuses
    // the file.
    QVERIFY(sqlite3(testShop().paths().dbPath, QStringLiteral("SELECT count(*) FROM sqlite_master"))
                .startsWith(QLatin1String("<sqlite3 failed")));

    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, false, bak);
    checkOneMessage(prompts, QStringLiteral("恢复成功!"), true);
    // The backup's data, and the row that logs the restore.
    for (const char *table : {"kehuxinxilist", "xiaofeilist", "jifenlist", "caozuoyuan"})
        QCOMPARE(sqlite3(testShop().paths().dbPath,
                         QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table))),
                 sqlite3(bak, QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table))));
    QCOMPARE(
        sqlite3(testShop().paths().dbPath,
                QStringLiteral("SELECT \"操作\" FROM caozuorizhi ORDER BY \"序号\" DESC LIMIT 1")),
        QStringLiteral("恢复数据库"));
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("好"));
    // The damaged file is kept byte for byte, for whoever wants to rescue it.
    const QStringList safety =
        QDir(data.dir.path()).entryList({QStringLiteral("恢复前的数据库-*.dbk")}, QDir::Files);
    QCOMPARE(safety.size(), 1);
    // Compared as bytes, not as a dump: the damaged file cannot be dumped, and it must be kept
    // exactly as it was.
    QCOMPARE(bytesOf(data.path(safety.first())), damaged);
    QStringList expected = {QStringLiteral("kehu.db"), QStringLiteral("good.dbk"), safety.first()};
    expected.sort();
    QCOMPARE(listing(data.dir.path()), expected);
}

// A read transaction in this process holds SQLite's shared lock. Copies made in the same process
// must not drop it, since POSIX record locks are per process and closing any descriptor of the
// file can release them.
void TestSettings::copyKeepsOtherConnectionsLocks() {
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    // Another process that wants the whole file, as a second writer would.
    auto exclusiveFromOutside = [] {
        QProcess p;
        p.start(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sqlite3, sys\n"
                            "c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
                            "try:\n"
                            "    c.execute('BEGIN EXCLUSIVE')\n"
                            "    c.execute('ROLLBACK')\n"
                            "    print('got')\n"
                            "except sqlite3.OperationalError:\n"
                            "    print('locked')\n"),
             testShop().paths().dbPath});
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    Db reader(testShop().paths().dbPath);
    QVERIFY(reader.isOpen());
    // The SELECT inside the transaction is what takes the shared lock that the outside process
    // must run into.
    reader.begin(false);
    QCOMPARE(reader.scalar(QStringLiteral("SELECT count(*) FROM kehuxinxilist")).toInt(), 1);
    QCOMPARE(exclusiveFromOutside(), QStringLiteral("locked"));
    // Copies made in this process while the reader is inside its transaction (the
    // automatic copy runs beside the user's own operations) must keep its lock.
    for (Backup::Method method : {Backup::Method::OnlineBackup, Backup::Method::VacuumInto}) {
        QString error;
        QVERIFY2(Backup::copyDatabase(testShop().paths().dbPath, data.path(QStringLiteral("a.dbk")),
                                      &error, method),
                 qPrintable(error));
        QCOMPARE(exclusiveFromOutside(), QStringLiteral("locked"));
    }
    reader.rollback();
    // After the rollback the outside process gets the file, so "locked" above came from the
    // reader.
    QCOMPARE(exclusiveFromOutside(), QStringLiteral("got"));
}

// A backup switched to WAL mode by another tool and checkpointed must restore. The live file comes
// back in rollback-journal mode, the backup is left untouched, and no side file remains.
void TestSettings::restoreWalModeBackup() {
    TestDataDir data;
    addCustomer(QStringLiteral("现在"));
    const QString bak = data.path(QStringLiteral("wal.dbk"));
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, bak));
    // Another tool turned the backup into a WAL database and wrote to it; closing it
    // checkpointed everything into the file.
    QCOMPARE(sqlite3(bak, QStringLiteral(
                              "PRAGMA journal_mode=WAL; UPDATE kehuxinxilist SET 名字='备份里的'")),
             QStringLiteral("wal"));
    // Bytes 18 and 19 of an SQLite header are the write and read format versions: 2 and 2 mark
    // WAL, 1 and 1 a rollback journal.
    QCOMPARE(bytesOf(bak).mid(18, 2), QByteArray("\x02\x02"));
    const QByteArray chosen = bytesOf(bak);

    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, false, bak);
    checkOneMessage(prompts, QStringLiteral("恢复成功!"), true);
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("备份里的"));
    QCOMPARE(bytesOf(testShop().paths().dbPath).mid(18, 2), QByteArray("\x01\x01"));
    QCOMPARE(bytesOf(bak), chosen);
    // Nothing of the check is left in the data directory: no temporary file, WAL or index.
    const QStringList left = listing(data.dir.path());
    // Three entries: kehu.db, wal.dbk and the safety copy of the restore; any -wal, -shm or
    // temporary file would make more.
    QCOMPARE(left.size(), 3);
    QVERIFY2(left.contains(QStringLiteral("kehu.db")) && left.contains(QStringLiteral("wal.dbk")),
             qPrintable(left.join(u' ')));
    addCustomer(QStringLiteral("之后"));
    QCOMPARE(names(testShop().paths().dbPath), QStringLiteral("备份里的,之后"));
}

// Both methods. A replaced target keeps its own mode whatever the umask. A new one gets 0666
// without the umask's bits: 022 gives 0644 and 027 gives 0640.
void TestSettings::copyGetsTargetsMode_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("oldMode"); // -1: no target yet
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");
    for (int m : {int(Backup::Method::OnlineBackup), int(Backup::Method::VacuumInto)}) {
        QTest::addRow("method %d, replaced 0640", m) << m << 0640 << 022 << 0640;
        // Under umask 077 the result would be 0600; 0604 shows the mode came from the file
        // replaced.
        QTest::addRow("method %d, replaced 0604", m) << m << 0604 << 077 << 0604;
        QTest::addRow("method %d, new, umask 022", m) << m << -1 << 022 << 0644;
        QTest::addRow("method %d, new, umask 027", m) << m << -1 << 027 << 0640;
    }
}

void TestSettings::copyGetsTargetsMode() {
    QFETCH(int, method);
    QFETCH(int, oldMode);
    QFETCH(int, umask);
    QFETCH(int, mode);
    TestDataDir data;
    const QString target = data.path(QStringLiteral("m.dbk"));
    if (oldMode >= 0) {
        writeBytes(target, "old");
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(oldMode)), 0);
    }
    // The umask is set only around the copy and put back at once, before any check can return
    // early.
    const mode_t oldMask = ::umask(mode_t(umask));
    QString error;
    const bool ok =
        Backup::copyDatabase(testShop().paths().dbPath, target, &error, Backup::Method(method));
    ::umask(oldMask);
    QVERIFY2(ok, qPrintable(error));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Masked with 07777 so the file-type bits of st_mode are left out of the comparison.
    QCOMPARE(int(st.st_mode & 07777), mode);
    QVERIFY(Schema::verify(target, &error));
}

// Names that SQLite uses for a database's side files: -journal, -wal and -shm in any case, for
// this database or another. The database's own name in another case is refused too.
void TestSettings::sideFileNamesAreRefused_data() {
    QTest::addColumn<QString>("name"); // in the data directory
    QTest::newRow("journal of the database") << "kehu.db-journal";
    QTest::newRow("log of the database") << "kehu.db-wal";
    QTest::newRow("log index of the database") << "kehu.db-shm";
    QTest::newRow("journal, upper case") << "KEHU.DB-JOURNAL";
    QTest::newRow("journal of another name") << "备份.dbk-journal";
    QTest::newRow("log of another name, mixed case") << "x.dbk-Wal";
    QTest::newRow("the database in another case") << "Kehu.DB";
}

// A copy to such a name must fail with a reason, create nothing and leave the live file as it was.
// The automatic copy must fail the same way.
void TestSettings::sideFileNamesAreRefused() {
    QFETCH(QString, name);
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    const QByteArray live = bytesOf(testShop().paths().dbPath);
    const QStringList before = listing(data.dir.path());
    QString error;
    QVERIFY(!Backup::copyDatabase(testShop().paths().dbPath, data.path(name), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(listing(data.dir.path()), before);
    QCOMPARE(bytesOf(testShop().paths().dbPath), live);
    // The automatic copy to such a target fails the same way.
    testShop().setBackup({BackupPolicy::AfterEachChange, data.path(name)});
    // copyNow returns whether the copy succeeded; it must fail and create nothing.
    QVERIFY(!testBackup().copyNow());
    QVERIFY(!QFileInfo::exists(data.path(name)));
    QCOMPARE(bytesOf(testShop().paths().dbPath), live);
}

void TestSettings::restoreUnderAWriterIsRefused_data() {
    QTest::addColumn<bool>("linked"); // kehu.db is a symbolic link to a file elsewhere
    QTest::newRow("plain file") << false;
    QTest::newRow("symbolic link") << true;
}

// While another program holds a write transaction on the real file, a restore must be refused and
// change nothing. After its commit the restore must succeed and keep what was written in the
// safety copy. When kehu.db is a symbolic link it stays one.
void TestSettings::restoreUnderAWriterIsRefused() {
    QFETCH(bool, linked);
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    QString real = db;
    if (linked) {
        // The database moves elsewhere and kehu.db becomes a link to it, so the writer's journal
        // lies beside the real file, not beside the link.
        QVERIFY(QDir().mkpath(data.path("elsewhere")));
        real = data.path("elsewhere/shop.db");
        QVERIFY(QFile::rename(db, real));
        QVERIFY(QFile::link(real, db));
    }
    addCustomer(QStringLiteral("甲"));
    const QString bak = data.path("甲.dbk");
    QVERIFY(Backup::copyDatabase(db, bak));
    addCustomer(QStringLiteral("乙"));

    // Another program is writing: its journal lies beside the file itself.
    SqliteWriter writer;
    // The writer's transaction stays open until commit; the live bytes below are taken with it
    // still open.
    QVERIFY(writer.start(
        real, QStringLiteral("INSERT INTO kehuxinxilist(ID,名字) VALUES(100,'写入中');")));
    const QByteArray live = bytesOf(real);
    const QStringList before = listing(data.dir.path());
    QString error, safety;
    QVERIFY(!Backup::restoreDatabase(bak, db, &safety, &error));
    QVERIFY2(error.contains(QStringLiteral("正在使用中")), qPrintable(error));
    // Nothing replaced and no safety copy of a restore that did not happen.
    QCOMPARE(bytesOf(real), live);
    QCOMPARE(listing(data.dir.path()), before);
    QVERIFY(writer.commit());
    // The writer's row is committed on top of the two customers.
    QCOMPARE(names(db), QStringLiteral("甲,乙,写入中"));

    QVERIFY2(Backup::restoreDatabase(bak, db, &safety, &error), qPrintable(error));
    // The restore replaced the file behind the link, not the link itself.
    QCOMPARE(QFileInfo(db).isSymLink(), linked);
    QCOMPARE(names(real), QStringLiteral("甲"));
    QCOMPARE(names(safety), QStringLiteral("甲,乙,写入中"));
    // Even when the real file lives elsewhere, the safety copy goes into the data directory.
    QVERIFY(safety.startsWith(data.dir.path() + u'/'));
    QCOMPARE(sqlite3(real, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// With eleven older safety copies, a restore adds one and must leave the newest
// Backup::kSafetyCopiesKept. A .txt file with the same prefix is not a safety copy and stays.
void TestSettings::newestTenSafetyCopiesKept() {
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    const QString bak = data.path("甲.dbk");
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, bak));
    // Eleven older safety copies, two of them made in the same second, and a file that
    // only looks like one.
    QStringList old;
    // Day numbers are padded to two digits so these names match the program's own pattern.
    for (int day = 1; day <= 10; ++day)
        old << QStringLiteral("恢复前的数据库-2020年01月%1日08时00分00秒.dbk")
                   .arg(day, 2, 10, QLatin1Char('0'));
    // Same second as the day-10 copy, with "-2" added; it counts as newer than that copy.
    old << QStringLiteral("恢复前的数据库-2020年01月10日08时00分00秒-2.dbk");
    for (const QString &name : old)
        writeBytes(data.path(name), "old");
    writeBytes(data.path("恢复前的数据库-说明.txt"), "keep");

    QString safety, error;
    QVERIFY2(Backup::restoreDatabase(bak, testShop().paths().dbPath, &safety, &error),
             qPrintable(error));
    const QStringList kept =
        QDir(data.dir.path()).entryList({QStringLiteral("恢复前的数据库-*.dbk")}, QDir::Files);
    // Eleven old copies plus the new one make twelve; keeping ten removes the two oldest, days 1
    // and 2.
    QCOMPARE(kept.size(), Backup::kSafetyCopiesKept);
    QVERIFY(kept.contains(QFileInfo(safety).fileName()));
    // The oldest two went; the one of the same second with the higher number is newer.
    for (const QString &name : old.mid(0, 2))
        QVERIFY2(!kept.contains(name), qPrintable(name));
    QVERIFY(kept.contains(old.last()));
    QVERIFY(QFileInfo::exists(data.path("恢复前的数据库-说明.txt")));
}

namespace {
// A small shop of three customers whose figures agree with their ledgers, and 400 more
// with long notes so that a change of every row spills out of a small page cache.
void fillShop(const QString &db) {
    QCOMPARE(
        sqlite3(db,
                QStringLiteral(
                    "INSERT INTO kehuxinxilist(ID,名字,积分数,总消费,总成本,总盈利) VALUES"
                    "(1,'甲',25,30,10,20),(2,'乙',0,0,0,0),(3,'丙',5,0,0,0);"
                    "INSERT INTO xiaofeilist(日期,时间,ID,操作类型,消费金额,成本,序号,所得积分) "
                    "VALUES('2026-12-01','10:00:00',1,'消费购买',30,10,1,30);"
                    "INSERT INTO jifenlist(日期,时间,ID,操作类型,积分数,序号) VALUES"
                    "('2026-12-02','10:00:00',1,'积分兑换',-5,1),"
                    "('2026-12-02','11:00:00',3,'赠送积分',5,2);"
                    "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i+1 FROM n WHERE "
                    "i<400) INSERT INTO kehuxinxilist(ID,名字,备注) SELECT i, 'x'||i, "
                    "printf('%.300c','y') FROM n;")),
        QString());
}

// Leaves a change committed in WAL mode in the log beside db: the process ends without
// closing the connection, so nothing is checkpointed into the file itself.
bool leaveWal(const QString &db, const QString &sql) {
    // Python opens the file in WAL mode, runs the SQL and leaves with os._exit, so the connection
    // is never closed and the change stays only in the -wal file.
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sqlite3, sys, os\n"
                            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                            "c.execute('PRAGMA journal_mode=WAL')\n"
                            "c.execute(sys.argv[2])\n"
                            "os._exit(0)\n"),
             db, sql});
    // True only if the process ended within 20 seconds with exit code 0 and left a -wal file.
    return p.waitForFinished(20000) && p.exitCode() == 0 && QFileInfo::exists(db + "-wal");
}
} // namespace

void TestSettings::restoreReadsTheBackupThroughSqlite_data() {
    // "wal" and "hot journal" are handled by the test itself; every other value is SQL run on the
    // backup.
    QTest::addColumn<QString>("spoil");  // SQL run on the backup, or a special kind
    QTest::addColumn<QString>("shown");  // a part of the message the owner sees
    QTest::addColumn<QString>("check");  // SQL on the restored file ...
    // An empty result marks a row whose restore must be refused.
    QTest::addColumn<QString>("result"); // ... and its answer; empty: refused
    // The change lies only in the WAL. Seeing it in the restored file shows the backup was read
    // through SQLite, not copied as bytes.
    QTest::newRow("changes in a WAL beside it") << "wal"
                                                << "恢复成功!"
                                                << "SELECT 名字 FROM kehuxinxilist WHERE ID=1"
                                                << "WAL里的";
    // A hot journal is rolled back when SQLite opens the file, so none of the half-written change
    // may show.
    QTest::newRow("hot journal of a tool that died half-way")
        << "hot journal"
        << "恢复成功!"
        << "SELECT count(*) FROM kehuxinxilist WHERE 名字='半途' OR 积分数 > 1000"
        << "0";
    // CREATE TABLE AS drops the primary key, so a second customer with ID 2 can be stored. The
    // restore must refuse it and name the duplicate.
    QTest::newRow("lost key: two customers with one ID")
        << "PRAGMA foreign_keys=OFF; CREATE TABLE k2 AS SELECT * FROM kehuxinxilist; "
           "DROP TABLE kehuxinxilist; ALTER TABLE k2 RENAME TO kehuxinxilist; "
           "INSERT INTO kehuxinxilist(ID,名字,积分数,总消费,总成本,总盈利,性别,电话,地址,备注) "
           "VALUES(2,'重号',0,0,0,0,'','','','');"
        << "重复的编号"
        << ""
        << "";
    // The same key loss without a duplicate: the restored table must have ID as its primary key
    // again.
    QTest::newRow("lost key, values still unique: mended by the program's schema")
        << "PRAGMA foreign_keys=OFF; CREATE TABLE k2 AS SELECT * FROM kehuxinxilist; "
           "DROP TABLE kehuxinxilist; ALTER TABLE k2 RENAME TO kehuxinxilist;"
        << "恢复成功!"
        << "SELECT count(*) FROM pragma_table_info('kehuxinxilist') WHERE name='ID' AND pk=1"
        << "1";
    // The rebuilt table has no defaults. A new row with only ID and name must read 0/0 after the
    // restore, so the program's own definitions were used.
    QTest::newRow("lost defaults")
        << "PRAGMA foreign_keys=OFF; CREATE TABLE k2(ID INTEGER PRIMARY KEY, 名字, 性别, 电话, "
           "地址, 备注, 积分数, 总消费, 总成本, 总盈利); INSERT INTO k2 SELECT * FROM "
           "kehuxinxilist; DROP TABLE kehuxinxilist; ALTER TABLE k2 RENAME TO kehuxinxilist;"
        << "恢复成功!"
        << "INSERT INTO kehuxinxilist(ID,名字) VALUES(999,'新'); SELECT 积分数||'/'||总消费 "
           "FROM kehuxinxilist WHERE ID=999"
        << "0/0";
    // The backup's extra unique index must not come along: a second "甲" is accepted and counts 2.
    QTest::newRow("extra unique index")
        << "CREATE UNIQUE INDEX one_per_name ON kehuxinxilist(名字);"
        << "恢复成功!"
        << "INSERT INTO kehuxinxilist(ID,名字) VALUES(998,'甲'); SELECT count(*) FROM "
           "kehuxinxilist WHERE 名字='甲'"
        << "2";
    // Points 1000025 against a ledger sum of 25 are refused, and the message names the customer
    // with both figures.
    QTest::newRow("points off their ledger")
        << "UPDATE kehuxinxilist SET 积分数=积分数+1000000 WHERE ID=1;"
        << "甲(编号 1，积分数 1000025，记录合计 25)"
        << ""
        << "";
    // Totals that disagree with the consumption ledger are recomputed to 30/10/20, and the message
    // says so.
    QTest::newRow("totals off their ledger: recomputed, and said")
        << "UPDATE kehuxinxilist SET 总消费=999, 总盈利=5 WHERE ID=1;"
        << "已按消费记录重新计算"
        << "SELECT 总消费||'/'||总成本||'/'||总盈利 FROM kehuxinxilist WHERE ID=1"
        << "30/10/20";
    // A backup made by a newer version is refused.
    QTest::newRow("made by a newer version") << "PRAGMA user_version=99;"
                                             << "较新版本的本程序制作"
                                             << ""
                                             << "";
}

// Each row builds a backup from the live file emptied and refilled by fillShop, spoils it, and
// restores through the dialog. Refused rows must change nothing. Accepted ones must pass the row's
// check, pass integrity_check, and end with the program's own schema.
void TestSettings::restoreReadsTheBackupThroughSqlite() {
    QFETCH(QString, spoil);
    QFETCH(QString, shown);
    QFETCH(QString, check);
    QFETCH(QString, result);
    TestDataDir data;
    addCustomer(QStringLiteral("现在的"));
    const QString bak = data.path(QStringLiteral("work/bak.dbk"));
    QVERIFY(QDir().mkpath(data.path(QStringLiteral("work"))));
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, bak));
    // The live customer is removed from the backup, so only fillShop's data is in it.
    QCOMPARE(sqlite3(bak, QStringLiteral("DELETE FROM kehuxinxilist")), QString());
    fillShop(bak);
    if (spoil == QLatin1String("wal")) {
        QVERIFY(
            leaveWal(bak, QStringLiteral("UPDATE kehuxinxilist SET 名字='WAL里的' WHERE ID=1")));
    } else if (spoil == QLatin1String("hot journal")) {
        const QByteArray before = bytesOf(bak);
        SqliteWriter writer;
        // The change touches all 400 rows with longer notes, more than a small cache holds, so
        // pages reach the file before the commit.
        QVERIFY(writer.start(bak, QStringLiteral("UPDATE kehuxinxilist SET 积分数=积分数+1000000, "
                                                 "名字='半途', 备注=printf('%.310c','z');")));
        // Killed before commit: the journal stays beside the file, and the next check shows part
        // of the change already inside it.
        writer.kill();
        QVERIFY(QFileInfo::exists(bak + QStringLiteral("-journal")));
        QVERIFY(bytesOf(bak) != before); // half of the change is in the file itself
    } else {
        // SQL spoils must print nothing; any output would mean the statement failed.
        QCOMPARE(sqlite3(bak, spoil), QString());
    }
    const QByteArray chosen = bytesOf(bak);
    const QByteArray live = bytesOf(testShop().paths().dbPath);
    const QStringList before = listing(data.dir.path());

    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, false, bak);
    QCOMPARE(prompts.messages().size(), 1);
    const QString message = prompts.messages().first();
    QVERIFY2(message.contains(shown), qPrintable(message));
    // The user's file is left as it was, with its side files.
    QCOMPARE(bytesOf(bak), chosen);
    // Refused: the message begins with the failure line and a line break, and neither the flag,
    // the live file nor the directory has changed.
    if (result.isEmpty()) {
        QVERIFY2(message.startsWith(QStringLiteral("恢复失败!\n")), qPrintable(message));
        QVERIFY(!dlg.restored());
        QCOMPARE(bytesOf(testShop().paths().dbPath), live);
        QCOMPARE(listing(data.dir.path()), before);
        return;
    }
    QVERIFY2(message.startsWith(QStringLiteral("恢复成功!")), qPrintable(message));
    QCOMPARE(sqlite3(testShop().paths().dbPath, check), result);
    QCOMPARE(sqlite3(testShop().paths().dbPath, QStringLiteral("PRAGMA integrity_check")),
             QStringLiteral("ok"));
    // The program's own schema, whatever the backup had: its indexes, no others.
    QCOMPARE(
        sqlite3(testShop().paths().dbPath,
                QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name='one_per_name'")),
        QStringLiteral("0"));
    QVERIFY(Schema::verify(testShop().paths().dbPath));
}

void TestSettings::restoreAsksFirst_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("是") << true;
    QTest::newRow("否 changes nothing") << false;
}

// The restore first asks, naming the file, its modification time, its counts and where the live
// data will be saved. Answering no must change nothing; yes must restore.
void TestSettings::restoreAsksFirst() {
    QFETCH(bool, yes);
    TestDataDir data;
    const QString bak = data.path(QStringLiteral("周五的备份.dbk"));
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, bak));
    fillShop(bak);
    // The backup's modification time is set to this moment; the question must show it as
    // "2026-12-11 18:30:05".
    const QDateTime made(QDate(2026, 12, 11), QTime(18, 30, 5));
    {
        QFile f(bak);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(made, QFileDevice::FileModificationTime));
    }
    addCustomer(QStringLiteral("今天的"));
    const QByteArray live = bytesOf(testShop().paths().dbPath);
    const QStringList before = listing(data.dir.path());

    PromptRecorder prompts;
    // The answer is queued before the click, so the question is answered without any user.
    prompts.answer(yes);
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, false, bak);
    const auto entries = prompts.entries();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.first().kind, QStringLiteral("question"));
    const QString q = entries.first().text;
    // The counts follow from fillShop: 400 customers, one consumption record and two point
    // records. The safety location starts with the data directory's path.
    for (const QString &part : {QStringLiteral("备份文件: 周五的备份.dbk"),
                                QStringLiteral("制作时间: 2026-12-11 18:30:05"),
                                QStringLiteral("其中有 400 个客户、1 条消费记录、2 条积分记录"),
                                QStringLiteral("现有数据会先保存到:\n") + data.dir.path() +
                                    QStringLiteral("/恢复前的数据库-")})
        QVERIFY2(q.contains(part), qPrintable(q));
    // On no, the question is the only entry: no message follows.
    if (!yes) {
        QCOMPARE(entries.size(), 1);
        QVERIFY(!dlg.restored());
        QCOMPARE(bytesOf(testShop().paths().dbPath), live);
        QCOMPARE(listing(data.dir.path()), before);
        return;
    }
    // messages() does not count the question, so the success message is the one message.
    checkOneMessage(prompts, QStringLiteral("恢复成功!"), true);
    QCOMPARE(
        sqlite3(testShop().paths().dbPath, QStringLiteral("SELECT count(*) FROM kehuxinxilist")),
        QStringLiteral("400"));
}

// Four writer processes insert rows and print each one only after its commit returned, while the
// file is restored fifty times. Every printed row must be in the final file or in one of the
// safety copies.
void TestSettings::writersDuringRestoresLoseNothing() {
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    const QString bak = data.path(QStringLiteral("base.dbk"));
    QVERIFY(Backup::copyDatabase(db, bak));
    const QString kept = data.path(QStringLiteral("kept"));
    QVERIFY(QDir().mkpath(kept));
    // Four writer processes, each booking rows of its own and saying so only once the
    // commit has returned. A connection whose file was replaced under it is refused by
    // SQLite before it writes; the writer then opens the file anew, as the program does.
    const QString script = QStringLiteral(
        "import sqlite3, sys, time\n"
        "db, me, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
        "import os\n"
        "c = None\n"
        "n = 0\n"
        "while not os.path.exists(stop):\n"
        "    if c is None:\n"
        "        c = sqlite3.connect(db, timeout=30, isolation_level=None)\n"
        "    try:\n"
        "        c.execute('BEGIN IMMEDIATE')\n"
        "        c.execute('INSERT INTO kehuxinxilist(ID, 名字) VALUES(?, ?)', (me * 1000000 + n, "
        "'w%d-%d' % (me, n)))\n"
        "        c.execute('COMMIT')\n"
        "    except sqlite3.Error as e:\n"
        "        try: c.execute('ROLLBACK')\n"
        "        except sqlite3.Error: pass\n"
        "        c.close(); c = None\n"
        "        continue\n"
        "    print('w%d-%d' % (me, n), flush=True)\n"
        "    n += 1\n"
        "    time.sleep(0.002)\n");
    // The writers stop once this file exists.
    const QString stop = data.path(QStringLiteral("stop"));
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int w = 1; w <= 4; ++w) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), script, db, QString::number(w), stop});
        QVERIFY(p->waitForStarted());
        writers.push_back(std::move(p));
    }
    QStringList failures;
    // Each restore puts the base backup back, so rows committed before it survive only in that
    // restore's safety copy.
    for (int i = 0; i < 50; ++i) {
        QString error, safety;
        if (!Backup::restoreDatabase(bak, db, &safety, &error)) {
            failures << error;
            continue;
        }
        // Every safety copy is kept for the count below (the data directory keeps ten).
        QVERIFY(QFile::rename(safety, kept + QStringLiteral("/%1.dbk").arg(i)));
        // A short wait so that writers get commits in between restores.
        QTest::qWait(20);
    }
    writeBytes(stop, "stop");
    QSet<QString> acknowledged;
    for (auto &p : writers) {
        QVERIFY(p->waitForFinished(60000));
        for (const QString &line : QString::fromUtf8(p->readAllStandardOutput()).split(u'\n'))
            if (!line.trimmed().isEmpty())
                acknowledged.insert(line.trimmed());
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    // More than fifty printed rows shows the writers made progress beside the restores.
    QVERIFY(acknowledged.size() > 50);
    QSet<QString> found;
    // The live file and every kept safety copy are searched. ID >= 1000000 picks out the writers'
    // rows only.
    QStringList files = {db};
    for (const QString &f : QDir(kept).entryList(QDir::Files))
        files << kept + u'/' + f;
    for (const QString &f : files)
        for (const QString &name :
             sqlite3(f, QStringLiteral("SELECT 名字 FROM kehuxinxilist WHERE ID >= 1000000"))
                 .split(u'\n'))
            found.insert(name);
    QStringList lost;
    for (const QString &a : std::as_const(acknowledged))
        if (!found.contains(a))
            lost << a;
    // At most ten lost rows are named, with the counts.
    QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 lost: %3")
                                            .arg(lost.size())
                                            .arg(acknowledged.size())
                                            .arg(lost.mid(0, 10).join(u' '))));
}

// The automatic target holds another shop's database, with a different 标识 in shopinfo. The
// automatic copy must leave it alone and record a failure, but a manual backup there is allowed,
// and after it automatic copies go on.
void TestSettings::autoCopyLeavesAnotherShopsBackup() {
    TestDataDir data;
    addCustomer(QStringLiteral("本店"));
    // Another shop's database (its own identity) sits where this shop's copies go.
    const QString other = data.path(QStringLiteral("other/kehu.db"));
    QVERIFY(QDir().mkpath(data.path(QStringLiteral("other"))));
    // A newly created database has its own shopinfo identity, which the next check shows differs
    // from the live one.
    QVERIFY(Schema::createDatabase(other));
    const QString target = data.path(QStringLiteral("auto.dbk"));
    QVERIFY(Backup::copyDatabase(other, target));
    const QByteArray theirs = bytesOf(target);
    QVERIFY(sqlite3(target, QStringLiteral("SELECT 标识 FROM shopinfo")) !=
            sqlite3(testShop().paths().dbPath, QStringLiteral("SELECT 标识 FROM shopinfo")));

    QSignalSpy told(&testBackup(), &AutoBackup::Copier::stateChanged);
    testShop().setBackup({BackupPolicy::AfterEachChange, target});
    // Refused with no byte changed, and exactly one state change whose second argument explains
    // that the file belongs to another shop.
    QVERIFY(!testBackup().copyNow());
    QCOMPARE(bytesOf(target), theirs);
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().at(1).toString().contains(QStringLiteral("另一个店铺")),
             qPrintable(told.first().at(1).toString()));
    // Not counted as done: the settings dialog shows the failure.
    const Settings settings = testShop().settings();
    QVERIFY(!settings.lastAutoBackupOk());
    // A manual backup there is the owner's own choice; after it, this shop's copies go on.
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, target));
    addCustomer(QStringLiteral("之后"));
    QVERIFY(testBackup().copyNow());
    QCOMPARE(names(target), QStringLiteral("本店,之后"));
}

// ages are days before now of generations already present, and kept are the days present
// afterwards. Only generations up to keepDays days old stay. A target written today is replaced
// without making a generation.
void TestSettings::datedGenerations_data() {
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("targetAge");   // days since the target was written
    QTest::addColumn<QList<int>>("ages"); // days of generations there already
    QTest::addColumn<QList<int>>("kept"); // days of the generations afterwards
    QTest::newRow("written today: no generation") << 30 << 0 << QList<int>{} << QList<int>{};
    QTest::newRow("yesterday's kept") << 30 << 1 << QList<int>{} << QList<int>{1};
    // The replaced target becomes the generation of 2 days. 3 and 30 are within 30 days and stay;
    // 31 and 400 are removed.
    QTest::newRow("old ones pruned, newer kept")
        << 30 << 2 << QList<int>{3, 30, 31, 400} << QList<int>{2, 3, 30};
    // With 0, the target is replaced and every generation, including the one it would make, is
    // gone.
    QTest::newRow("0 keeps only the newest") << 0 << 5 << QList<int>{6, 7} << QList<int>{};
}

// Sets the target's time to targetAge days before now, adds the listed generations and a
// look-alike file, and copies with keepDays and a fixed now.
void TestSettings::datedGenerations() {
    QFETCH(int, keepDays);
    QFETCH(int, targetAge);
    QFETCH(QList<int>, ages);
    QFETCH(QList<int>, kept);
    TestDataDir data;
    // now is passed in through the options, so ages count from this moment and not from the clock.
    const QDateTime now(QDate(2026, 12, 13), QTime(9, 0));
    const QString folder = data.path(QStringLiteral("bk"));
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/自动备份.dbk");
    QVERIFY(Backup::copyDatabase(testShop().paths().dbPath, target));
    const QByteArray previous = bytesOf(target);
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(now.addDays(-targetAge), QFileDevice::FileModificationTime));
    }
    // Backup::generationName gives each dated file's name from the target and a date; only names
    // built this way are generations.
    for (int age : ages)
        writeBytes(Backup::generationName(target, now.date().addDays(-age)), "an older copy");
    // A name like a generation's that is not one must survive the pruning.
    writeBytes(folder + QStringLiteral("/自动备份-说明.dbk"), "not a generation");
    addCustomer(QStringLiteral("新"));

    Backup::Options options;
    options.keepDays = keepDays;
    options.now = now;
    QString error;
    QVERIFY2(Backup::copyDatabase(testShop().paths().dbPath, target, &error, options),
             qPrintable(error));
    QCOMPARE(names(target), QStringLiteral("新"));
    QStringList expected = {QStringLiteral("自动备份.dbk"), QStringLiteral("自动备份-说明.dbk")};
    for (int age : kept)
        expected << QFileInfo(Backup::generationName(target, now.date().addDays(-age))).fileName();
    expected.sort();
    QCOMPARE(listing(folder), expected);
    // The target replaced is kept as it was, under the day it was written.
    if (kept.contains(targetAge) && targetAge > 0)
        QCOMPARE(bytesOf(Backup::generationName(target, now.date().addDays(-targetAge))), previous);
}

// The same checks hold for backup and restore: an empty path is refused. Only a lower-case ".dbk"
// at the very end passes, so ".DBK" and a trailing blank are refused.
void TestSettings::pathChecks_data() {
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    for (bool backup : {true, false}) {
        const char *what = backup ? "backup: " : "restore: ";
        QTest::addRow("%sempty", what) << backup << ""
                                       << "文件位置不能为空!";
        QTest::addRow("%supper-case extension", what) << backup << "/tmp/a.DBK"
                                                      << "文件类型不是.dbk!请重新浏览选择!";
        QTest::addRow("%sother extension", what) << backup << "/tmp/a.db"
                                                 << "文件类型不是.dbk!请重新浏览选择!";
        QTest::addRow("%strailing blank", what) << backup << "/tmp/a.dbk "
                                                << "文件类型不是.dbk!请重新浏览选择!";
    }
}

// A refused path shows exactly its one message, sets no flag and leaves the live file as it was.
void TestSettings::pathChecks() {
    QFETCH(bool, backup);
    QFETCH(QString, path);
    QFETCH(QString, message);
    TestDataDir data;
    const QByteArray live = bytesOf(testShop().paths().dbPath);
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    runBackupRestore(dlg, backup, path);
    QCOMPARE(prompts.messages(), QStringList{message});
    QVERIFY(!dlg.restored());
    QCOMPARE(bytesOf(testShop().paths().dbPath), live);
}

// The radio buttons change the label and the button text, but not what was typed in the path.
void TestSettings::radioSwitchKeepsPath() {
    TestDataDir data;
    CSettingsDlg dlg(testShop(), testBackup());
    auto *label = child<QLabel>(&dlg, "backupPathLabel");
    auto *button = child<QPushButton>(&dlg, "backupRestoreButton");
    auto *edit = child<QLineEdit>(&dlg, "backupPathEdit");
    QVERIFY(child<QRadioButton>(&dlg, "backupRadio")->isChecked());
    QCOMPARE(label->text(), QStringLiteral("备份位置:"));
    QCOMPARE(button->text(), QStringLiteral("备份"));
    edit->setText(QStringLiteral("/tmp/typed.dbk"));
    child<QRadioButton>(&dlg, "restoreRadio")->click();
    QCOMPARE(label->text(), QStringLiteral("恢复位置:"));
    QCOMPARE(button->text(), QStringLiteral("恢复"));
    QCOMPARE(edit->text(), QStringLiteral("/tmp/typed.dbk"));
    child<QRadioButton>(&dlg, "backupRadio")->click();
    QCOMPARE(button->text(), QStringLiteral("备份"));
    QCOMPARE(edit->text(), QStringLiteral("/tmp/typed.dbk"));
}

// Each click shows one file dialog through PromptRecorder, whose answer is queued first. The
// dialog's kind, title, filter and initial path depend on the mode and on which button was
// clicked.
void TestSettings::browseOffersDbkFiles() {
    TestDataDir data;
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    auto *edit = child<QLineEdit>(&dlg, "backupPathEdit");
    const QString filter = QStringLiteral("数据库备份文件(*.dbk)");

    prompts.answer(data.path(QStringLiteral("chosen.dbk")));
    child<QPushButton>(&dlg, "browseBackupButton")->click();
    QCOMPARE(prompts.entries().size(), 1);
    PromptRecorder::Entry e = prompts.entries().last();
    QCOMPARE(e.kind, QStringLiteral("save"));
    QCOMPARE(e.text, QStringLiteral("备份当前数据库"));
    QCOMPARE(e.filters, QStringList{filter});
    // The initial path ends with the suggested name, with the date and time fields of fixed
    // widths.
    QVERIFY2(
        QRegularExpression(
            QStringLiteral("/数据库备份-\\d{4}年\\d\\d月\\d\\d日\\d\\d时\\d\\d分\\d\\d秒\\.dbk$"))
            .match(e.initialPath)
            .hasMatch(),
        qPrintable(e.initialPath));
    QCOMPARE(edit->text(), data.path(QStringLiteral("chosen.dbk")));

    // A name typed without extension gets .dbk; a cancelled dialog changes nothing.
    prompts.answer(data.path(QStringLiteral("noext")));
    child<QPushButton>(&dlg, "browseBackupButton")->click();
    QCOMPARE(edit->text(), data.path(QStringLiteral("noext.dbk")));
    // Clicked with no answer queued, the dialog counts as cancelled and the path stays.
    child<QPushButton>(&dlg, "browseBackupButton")->click();
    QCOMPARE(edit->text(), data.path(QStringLiteral("noext.dbk")));

    child<QRadioButton>(&dlg, "restoreRadio")->click();
    prompts.answer(data.path(QStringLiteral("from.dbk")));
    child<QPushButton>(&dlg, "browseBackupButton")->click();
    e = prompts.entries().last();
    QCOMPARE(e.kind, QStringLiteral("open"));
    QCOMPARE(e.text, QStringLiteral("恢复当前数据库"));
    QCOMPARE(e.filters, QStringList{filter});
    QCOMPARE(edit->text(), data.path(QStringLiteral("from.dbk")));

    prompts.answer(data.path(QStringLiteral("auto.dbk")));
    // The automatic-backup browser starts at AutoBackup::defaultFileName for this data directory
    // and fills the automatic path field.
    child<QPushButton>(&dlg, "browseAutoBackupButton")->click();
    e = prompts.entries().last();
    QCOMPARE(e.kind, QStringLiteral("save"));
    QCOMPARE(e.text, QStringLiteral("数据库自动备份"));
    QCOMPARE(QFileInfo(e.initialPath).fileName(), AutoBackup::defaultFileName(data.dir.path()));
    QCOMPARE(child<QLineEdit>(&dlg, "autoBackupPathEdit")->text(),
             data.path(QStringLiteral("auto.dbk")));
}

// Return, Enter and Escape in each of the three fields must not close the dialog or start anything
// that would show a prompt.
void TestSettings::enterAndEscapeDoNothing() {
    TestDataDir data;
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    dlg.show();
    // Keys go to a shown window only, so the test waits until it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    for (const char *name : {"oldPasswordEdit", "pointsRateEdit", "backupPathEdit"}) {
        auto *edit = child<QLineEdit>(&dlg, name);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Enter);
        QTest::keyClick(edit, Qt::Key_Escape);
    }
    QVERIFY(dlg.isVisible());
    QVERIFY(prompts.entries().isEmpty());
}

// How a stored setting shows in the dialog: code 3 shows as off, like 0, and the target is shown
// in every case.
void TestSettings::autoGroupShowsMode_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("onChange");
    QTest::addColumn<bool>("onExit");
    QTest::addColumn<QString>("shownPath");
    QTest::newRow("mode 1") << 1 << true << true << false << "/b/a.dbk";
    QTest::newRow("mode 2") << 2 << true << false << true << "/b/a.dbk";
    QTest::newRow("mode 3 means off") << 3 << false << false << false << "/b/a.dbk";
    QTest::newRow("off (0) keeps the target") << 0 << false << false << false << "/b/a.dbk";
}

// The checkbox and the two radios follow the stored mode. The path field and its browse button are
// hidden while the box is clear, but the apply button stays, since applying with the box clear
// turns backup off.
void TestSettings::autoGroupShowsMode() {
    QFETCH(int, mode);
    QFETCH(bool, checked);
    QFETCH(bool, onChange);
    QFETCH(bool, onExit);
    QFETCH(QString, shownPath);
    TestDataDir data;
    const BackupSetting before = BackupSetting::fromCode(mode, QStringLiteral("/b/a.dbk"));
    testShop().setBackup(before);
    CSettingsDlg dlg(testShop(), testBackup());
    auto *check = child<QCheckBox>(&dlg, "autoBackupCheck");
    QCOMPARE(check->isChecked(), checked);
    QCOMPARE(child<QRadioButton>(&dlg, "onChangeRadio")->isChecked(), onChange);
    QCOMPARE(child<QRadioButton>(&dlg, "onExitRadio")->isChecked(), onExit);
    QCOMPARE(child<QLineEdit>(&dlg, "autoBackupPathEdit")->text(), shownPath);
    // The target's controls follow the box; 应用 stays, it also turns backup off.
    QCOMPARE(child<QLineEdit>(&dlg, "autoBackupPathEdit")->isHidden(), !checked);
    QCOMPARE(child<QPushButton>(&dlg, "browseAutoBackupButton")->isHidden(), !checked);
    QVERIFY(!child<QPushButton>(&dlg, "applyAutoBackupButton")->isHidden());
    // Toggling the box flips those controls' visibility but changes nothing stored until apply.
    check->click();
    QCOMPARE(child<QLineEdit>(&dlg, "autoBackupPathEdit")->isHidden(), checked);
    QCOMPARE(child<QRadioButton>(&dlg, "onExitRadio")->isHidden(), checked);
    QCOMPARE(testShop().backup(), before); // the box alone changes nothing
}

// mode is the code expected after apply, and -1 marks rows whose refusal must keep both the
// setting and the file.
void TestSettings::applyAutoBackup_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("radio"); // "change", "exit" or "" for neither
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("mode"); // -1: nothing changes
    QTest::newRow("on change") << true << "change"
                               << "/srv/a.dbk"
                               << "应用成功!" << 1;
    QTest::newRow("at exit") << true << "exit"
                             << "/srv/a.dbk"
                             << "应用成功!" << 2;
    // With the box checked and neither radio chosen, apply stores mode 2.
    QTest::newRow("neither radio: at exit") << true << ""
                                            << "/srv/a.dbk"
                                            << "应用成功!" << 2;
    QTest::newRow("path holding |") << true << "change"
                                    << "/srv/a|b/c.dbk"
                                    << "应用成功!" << 1;
    QTest::newRow("box cleared: off") << false << "change"
                                      << "/srv/a.dbk"
                                      << "应用成功!" << 0;
    // With the box clear, even an empty path is accepted and stored as off.
    QTest::newRow("box cleared, no path: off") << false << ""
                                               << ""
                                               << "应用成功!" << 0;
    QTest::newRow("empty path") << true << "change"
                                << ""
                                << "文件位置不能为空!" << -1;
    QTest::newRow("not .dbk") << true << "change"
                              << "/srv/a.DBK"
                              << "文件类型不是.dbk!请重新浏览选择!" << -1;
}

// Sets the dialog's controls and clicks apply. The message must match; a success must set the mode
// and target in memory and write "mode|path" to autobk.cfg, and reloading must give them back.
void TestSettings::applyAutoBackup() {
    QFETCH(bool, checked);
    QFETCH(QString, radio);
    QFETCH(QString, path);
    QFETCH(QString, message);
    QFETCH(int, mode);
    TestDataDir data;
    // Load is called only so the default file exists and the refused rows have bytes to keep.
    AutoBackup::LoadAutoBackupConfig(testShop()); // creates the default file
    const QByteArray before = bytesOf(testShop().paths().cfgPath);
    // Off with a known target, so the dialog opens with the box clear and a refused row has
    // something to keep.
    testShop().setBackup({BackupPolicy::Off, QStringLiteral("/kept.dbk")}); // as it was before
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    if (checked)
        child<QCheckBox>(&dlg, "autoBackupCheck")->click();
    if (radio == "change")
        child<QRadioButton>(&dlg, "onChangeRadio")->click();
    else if (radio == "exit")
        child<QRadioButton>(&dlg, "onExitRadio")->click();
    child<QLineEdit>(&dlg, "autoBackupPathEdit")->setText(path);
    child<QPushButton>(&dlg, "applyAutoBackupButton")->click();
    QCOMPARE(prompts.messages(), QStringList{message});
    if (mode < 0) {
        QCOMPARE(testShop().backup(),
                 (BackupSetting{BackupPolicy::Off, QStringLiteral("/kept.dbk")}));
        QCOMPARE(bytesOf(testShop().paths().cfgPath), before);
        return;
    }
    QCOMPARE(testShop().backup().code(), mode);
    QCOMPARE(testShop().backup().target, path);
    // No line end is written after the path.
    QCOMPARE(bytesOf(testShop().paths().cfgPath),
             QString::number(mode).toUtf8() + '|' + path.toUtf8());
    // The next start reads back exactly what was applied.
    testShop().setBackup(BackupSetting::fromCode(9, testShop().backup().target));
    testShop().setBackup({testShop().backup().policy, QString()});
    AutoBackup::LoadAutoBackupConfig(testShop());
    QCOMPARE(testShop().backup().code(), mode);
    QCOMPARE(testShop().backup().target, path);
}

// When autobk.cfg cannot be written, apply reports failure but the setting is still used in memory
// for the rest of this run.
void TestSettings::applyFailureKeepsSettingForThisRun() {
    TestDataDir data;
    {
        Shop::Paths paths = testShop().paths();
        paths.cfgPath = data.path(QStringLiteral("no-such-dir/autobk.cfg"));
        data.reopen(paths);
    }
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    child<QCheckBox>(&dlg, "autoBackupCheck")->click();
    child<QRadioButton>(&dlg, "onChangeRadio")->click();
    child<QLineEdit>(&dlg, "autoBackupPathEdit")->setText(data.path(QStringLiteral("a.dbk")));
    child<QPushButton>(&dlg, "applyAutoBackupButton")->click();
    QCOMPARE(prompts.messages(), QStringList{QStringLiteral("应用失败!")});
    QCOMPARE(testShop().backup().code(), 1);
    QCOMPARE(testShop().backup().target, data.path(QStringLiteral("a.dbk")));
}

// The first operator's password is "7". Neither the old nor the new password is trimmed, so "7 "
// is wrong.
void TestSettings::changePassword_data() {
    QTest::addColumn<QString>("oldPw");
    QTest::addColumn<QString>("newPw");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("changed");
    QTest::newRow("success") << "7"
                             << "新密码 9"
                             << "密码修改成功！下次登录请使用新密码。" << true;
    QTest::newRow("old empty") << ""
                               << "abc"
                               << "原密码不能为空！" << false;
    QTest::newRow("old wrong") << "8"
                               << "abc"
                               << "原密码不对，请输入正确的原密码！" << false;
    QTest::newRow("old with blank") << "7 "
                                    << "abc"
                                    << "原密码不对，请输入正确的原密码！" << false;
    QTest::newRow("new empty") << "7"
                               << ""
                               << "新密码不能为空！" << false;
}

// Changes the logged-in operator's password through the dialog. Operators::login must then accept
// only the new one, exactly. The password must not appear in plain bytes in the database, and a
// second change must check against the new one.
void TestSettings::changePassword() {
    QFETCH(QString, oldPw);
    QFETCH(QString, newPw);
    QFETCH(QString, message);
    QFETCH(bool, changed);
    TestDataDir data;
    // The password is the logged-in operator's (here the shop's first, 店长).
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    auto logsIn = [](const QString &pw) {
        return Operators::login(testShop(), QStringLiteral("店长"), pw,
                                QDateTime::currentDateTime())
            .ok();
    };
    PromptRecorder prompts;
    CSettingsDlg dlg(testShop(), testBackup());
    child<QLineEdit>(&dlg, "oldPasswordEdit")->setText(oldPw);
    child<QLineEdit>(&dlg, "newPasswordEdit")->setText(newPw);
    child<QPushButton>(&dlg, "changePasswordButton")->click();
    QCOMPARE(prompts.messages(), QStringList{message});
    // The next login, as the login dialog checks it.
    QCOMPARE(logsIn(QStringLiteral("7")), !changed);
    if (!changed)
        return;
    QVERIFY(logsIn(newPw));
    QVERIFY(!logsIn(newPw + u' '));
    // The new password's UTF-8 bytes are nowhere in the database file.
    QVERIFY(!bytesOf(testShop().paths().dbPath).contains(newPw.toUtf8()));
    // The new-password field is emptied after a success.
    QVERIFY(child<QLineEdit>(&dlg, "newPasswordEdit")->text().isEmpty());
    // A second change must match the new password, not the old one.
    prompts.clear();
    child<QLineEdit>(&dlg, "oldPasswordEdit")->setText(QStringLiteral("7"));
    child<QLineEdit>(&dlg, "newPasswordEdit")->setText(QStringLiteral("x"));
    child<QPushButton>(&dlg, "changePasswordButton")->click();
    QCOMPARE(prompts.messages(), QStringList{QStringLiteral("原密码不对，请输入正确的原密码！")});
    QVERIFY(logsIn(newPw));
}

// stored is the rate afterwards. A refused row keeps the starting rate of 1. "007" is stored as 7,
// and a value above 2147483647 is refused.
void TestSettings::pointsRate_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("stored");
    QTest::newRow("10") << "10"
                        << "积分率设置成功！" << 10;
    QTest::newRow("0: no points") << "0"
                                  << "积分率设置成功！" << 0;
    QTest::newRow("leading zeros") << "007"
                                   << "积分率设置成功！" << 7;
    QTest::newRow("empty") << ""
                           << "积分率不能为空！" << 1;
    QTest::newRow("too big") << "99999999999"
                             << "积分率必须是0或正整数(最大2147483647)！" << 1;
}

// The rate field starts at 1 and takes digits only. The stored value is read from the ini file
// after the dialog is gone, and a new dialog shows it.
void TestSettings::pointsRate() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(int, stored);
    TestDataDir data;
    PromptRecorder prompts;
    {
        CSettingsDlg dlg(testShop(), testBackup());
        auto *edit = child<QLineEdit>(&dlg, "pointsRateEdit");
        QCOMPARE(edit->text(), QStringLiteral("1"));
        // The field takes digits only.
        QTest::keyClicks(edit, QStringLiteral("-x"));
        QCOMPARE(edit->text(), QStringLiteral("1"));
        edit->setText(typed);
        child<QPushButton>(&dlg, "setRateButton")->click();
        QCOMPARE(prompts.messages(), QStringList{message});
    }
    QCOMPARE(Settings(testShop().paths().iniPath).pointsRate(), stored);
    CSettingsDlg again(testShop(), testBackup());
    QCOMPARE(child<QLineEdit>(&again, "pointsRateEdit")->text(), QString::number(stored));
}

// A rate of 10 makes a purchase of 95 earn 9 points. Later, with the rate 1, deleting that
// purchase takes back the 9 it earned, not 95. The purchase's automatic copy must also hold the 9
// points.
void TestSettings::rateSetHereAppliesToPurchases() {
    TestDataDir data;
    addCustomer(QStringLiteral("甲"));
    testShop().setBackup(BackupSetting::fromCode(1, testShop().backup().target));
    testShop().setBackup({testShop().backup().policy, data.path(QStringLiteral("auto.dbk"))});
    PromptRecorder prompts;
    // Each call opens a fresh dialog, as the user would.
    auto setRate = [](const QString &rate) {
        CSettingsDlg dlg(testShop(), testBackup());
        child<QLineEdit>(&dlg, "pointsRateEdit")->setText(rate);
        child<QPushButton>(&dlg, "setRateButton")->click();
    };
    auto points = [] {
        return sqlite3(testShop().paths().dbPath,
                       QStringLiteral("SELECT 积分数 FROM kehuxinxilist WHERE ID=1"));
    };
    // The consumption ledger reads the rate from the settings for each new purchase.
    setRate(QStringLiteral("10"));
    qint32 serial = 0;
    // The rate read from the settings is passed in. With 10 and 95: 95 / 10 gives 9, the remainder
    // dropped.
    DbResult r =
        LedgerOps::addConsumeEntry(testShop(), 1, true, 95, 50, QString(),
                                   Settings(testShop().paths().iniPath).pointsRate(), &serial);
    QVERIFY2(r.ok(), qPrintable(r.message()));
    QCOMPARE(points(), QStringLiteral("9"));
    // The purchase started an automatic copy that holds it.
    testBackup().waitForPending();
    QCOMPARE(sqlite3(testShop().backup().target,
                     QStringLiteral("SELECT 积分数 FROM kehuxinxilist WHERE ID=1")),
             QStringLiteral("9"));
    // A later rate does not change what deleting that purchase takes back.
    setRate(QStringLiteral("1"));
    // Points fall from 9 to 0, so the points earned are taken back, not recomputed with the rate
    // of 1.
    r = LedgerOps::deleteConsumeEntry(testShop(), 1, serial);
    QVERIFY2(r.ok(), qPrintable(r.message()));
    QCOMPARE(points(), QStringLiteral("0"));
    QCOMPARE(prompts.messages(),
             (QStringList{QStringLiteral("积分率设置成功！"), QStringLiteral("积分率设置成功！")}));
    // Waited for so that no copy is still writing when the data directory is removed.
    testBackup().waitForPending(); // the deletion's copy, before the data directory goes
}

void TestSettings::failedSettingsWriteChangesNothing_data() {
    QTest::addColumn<QString>("setting");
    QTest::newRow("password") << "password";
    QTest::newRow("points rate") << "rate";
    QTest::newRow("last automatic copy") << "record";
}

// With the disk full, each settings write must fail and change nothing, neither the file nor the
// Settings object that tried. With room again, the same write must go through.
void TestSettings::failedSettingsWriteChangesNothing() {
    QFETCH(QString, setting);
    TestDataDir data;
    const QString ini = testShop().paths().iniPath;
    Settings settings(ini);
    QVERIFY(settings.setPassword(QStringLiteral("旧密码")));
    QVERIFY(settings.setPointsRate(3));
    QVERIFY(settings.recordAutoBackup(QStringLiteral("2026-01-01 08:00:00"), true, QString()));
    const QByteArray disk = bytesOf(ini);
    const auto change = [&] {
        if (setting == "password")
            return settings.setPassword(QStringLiteral("新密码"));
        if (setting == "rate")
            return settings.setPointsRate(10);
        return settings.recordAutoBackup(QStringLiteral("2026-01-02 09:00:00"), false,
                                         QStringLiteral("磁盘已满"));
    };
    {
        // Scoped so the 16-byte limit is lifted as soon as the failed write returns.
        FileSizeLimit full(16); // a full disk
        QVERIFY(!change());
    }
    // On disk and for the rest of the run: the settings as they were.
    QCOMPARE(bytesOf(ini), disk);
    // The object that failed and a fresh reader of the file must both still show the old values.
    for (const Settings &s : {settings, Settings(ini)}) {
        QVERIFY(s.checkPassword(QStringLiteral("旧密码")));
        QVERIFY(!s.checkPassword(QStringLiteral("新密码")));
        QCOMPARE(s.pointsRate(), 3);
        QCOMPARE(s.lastAutoBackupTime(), QStringLiteral("2026-01-01 08:00:00"));
        QVERIFY(s.lastAutoBackupOk());
    }
    // With room again the change goes through.
    QVERIFY(change());
    QCOMPARE(Settings(ini).checkPassword(QStringLiteral("新密码")), setting == "password");
    QCOMPARE(Settings(ini).pointsRate(), setting == "rate" ? 10 : 3);
    // Only the "record" row wrote a failed copy, so only it reads false.
    QCOMPARE(Settings(ini).lastAutoBackupOk(), setting != "record");
}

void TestSettings::killedCopiesLeaveNoHarm_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("backup") << "backup";
    QTest::newRow("restore") << "restore";
}

// A copy or restore loop runs in another process and is killed three times at different moments.
// After stale files are removed, no hidden or journal file may remain, and the backup's content
// and the database's 30000 rows must be intact.
void TestSettings::killedCopiesLeaveNoHarm() {
    QFETCH(QString, kind);
    TestDataDir data;
    const QString db = testShop().paths().dbPath;
    // Thirty thousand rows with 200-character notes, so a copy takes long enough to be killed
    // part-way.
    QCOMPARE(sqlite3(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                                        "FROM n WHERE i<30000) INSERT INTO kehuxinxilist(ID,名字,"
                                        "备注) SELECT i, 'x'||i, printf('%.200c','y') FROM n")),
             QString());
    const QString folder = data.path(QStringLiteral("bk"));
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/a.dbk");
    QVERIFY(Backup::copyDatabase(db, target));
    const QString content = dumpOf(target);
    // Another process copies (or restores) over and over, and is killed at some moment.
    for (int round = 0; round < 3; ++round) {
        QProcess p;
        // The test binary itself is started in --copy-loop mode, which main hands to copyLoop.
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--copy-loop"), kind, db, target});
        QVERIFY(p.waitForStarted());
        // The kill comes 150, 320 and then 490 milliseconds after the start, at a different point
        // each round.
        QTest::qWait(150 + 170 * round);
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished());
        // The next start removes what the dead process left; the files are sound.
        SafeFile::removeStale(folder);
        SafeFile::removeStale(data.dir.path());
        for (const QString &dir : {folder, data.dir.path()})
            for (const QString &f : listing(dir))
                QVERIFY2(!f.startsWith(u'.') && !f.endsWith(QLatin1String("-journal")),
                         qPrintable(f));
        // A backup copies the same data and a restore reads it, so the target's content never
        // changes.
        QCOMPARE(dumpOf(target), content);
        QCOMPARE(sqlite3(db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(sqlite3(db, QStringLiteral("SELECT count(*) FROM kehuxinxilist")),
                 QStringLiteral("30000"));
    }
}

// --copy-loop <backup|restore> <database> <backup file>: copies the database to the file
// (or restores it from the file) until killed.
int copyLoop(const QStringList &args) {
    // Index 0 is the program and 1 is "--copy-loop"; the kind, database and backup file follow.
    const QString kind = args.value(2), db = args.value(3), target = args.value(4);
    for (;;) {
        QString error;
        // A restore passes nullptr, so no safety-copy path is asked for.
        const bool ok = kind == QLatin1String("backup")
                            ? Backup::copyDatabase(db, target, &error)
                            : Backup::restoreDatabase(target, db, nullptr, &error);
        // The loop ends only when the process is killed or an operation fails; a failure prints
        // its reason and exits with 1.
        if (!ok) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
}

// The --copy-loop child needs no window, so it runs under a QCoreApplication and never reaches the
// test runner. Otherwise a QApplication is made, since the tests build widgets, and QTest::qExec
// runs every slot of TestSettings.
int main(int argc, char *argv[]) {
    if (argc > 1 && qstrcmp(argv[1], "--copy-loop") == 0) {
        QCoreApplication app(argc, argv);
        return copyLoop(app.arguments());
    }
    QApplication app(argc, argv);
    TestSettings t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_settings.moc"
