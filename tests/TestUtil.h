#pragma once

#include "settings/AutoBackup.h"
#include "store/DataDir.h"
#include "store/Shop.h"

#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

// A fresh data directory with an empty database, and a shop over it (automatic copies
// off) with its copier. The test case that makes one reaches it through the helpers
// below for as long as it lives.
struct TestDataDir {
    QTemporaryDir dir;
    std::unique_ptr<Shop> shop;
    std::unique_ptr<AutoBackup::Copier> backup;
    TestDataDir() {
        if (!dir.isValid())
            qFatal("no temporary directory");
        QString error;
        if (!DataDir::prepare(dir.path(), &error))
            qFatal("cannot prepare the data directory: %s", qPrintable(error));
        shop = std::make_unique<Shop>(Shop::pathsFor(dir.path(), dir.path()));
        backup = std::make_unique<AutoBackup::Copier>(*shop);
        s_current = this;
    }
    ~TestDataDir() {
        backup.reset();
        if (s_current == this)
            s_current = nullptr;
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    // Makes the shop anew over other paths.
    void reopen(const Shop::Paths &paths) {
        backup.reset();
        shop = std::make_unique<Shop>(paths);
        backup = std::make_unique<AutoBackup::Copier>(*shop);
    }

    static TestDataDir &current() {
        if (!s_current)
            qFatal("no test data directory");
        return *s_current;
    }
    static inline TestDataDir *s_current = nullptr;
};

// The shop and copier of the test case under way.
inline Shop &testShop() {
    return *TestDataDir::current().shop;
}
inline AutoBackup::Copier &testBackup() {
    return *TestDataDir::current().backup;
}

// Runs SQL through the sqlite3 command, an independent reader of the file; returns its
// output, trimmed, or a text saying that it failed.
inline QString sqlite3(const QString &db, const QString &sql) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {db, sql});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return QStringLiteral("<sqlite3 failed: %1>")
            .arg(QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A sqlite3 process in the middle of a write transaction on a database: it has run
// sql after BEGIN IMMEDIATE (with a small page cache, so that a big change already
// writes into the file) and waits for more input. commit() ends the transaction;
// kill() ends the process at once, as a crash does, leaving its journal behind.
struct SqliteWriter {
    QProcess process;
    QString marker;
    bool start(const QString &db, const QString &sql) {
        marker = db + QStringLiteral(".writer-ready");
        QFile::remove(marker);
        process.start(QStringLiteral("sqlite3"), {db});
        if (!process.waitForStarted())
            return false;
        process.write((QStringLiteral("PRAGMA cache_size=10;\nBEGIN IMMEDIATE;\n") + sql +
                       QStringLiteral("\n.shell touch '") + marker + QStringLiteral("'\n"))
                          .toUtf8());
        for (int i = 0; i < 3000 && !QFileInfo::exists(marker); ++i)
            QTest::qWait(10);
        const bool ready = QFileInfo::exists(marker);
        QFile::remove(marker);
        return ready;
    }
    // Hands more input (dot-commands included) to the process, to run in the same
    // transaction; returns once the process can read it.
    void send(const QString &input) {
        process.write((input + u'\n').toUtf8());
        process.waitForBytesWritten();
    }
    // Ends the transaction once the input sent before has run; with wait, returns when
    // the process has ended.
    bool commit(bool wait = true) {
        send(QStringLiteral("COMMIT;"));
        process.closeWriteChannel();
        return !wait || (process.waitForFinished(60000) && process.exitCode() == 0);
    }
    void kill() {
        process.kill();
        process.waitForFinished();
    }
    ~SqliteWriter() {
        if (process.state() != QProcess::NotRunning)
            kill();
    }
};

// Writes beyond `bytes` fail with EFBIG for as long as this lives, even for root: a full
// disk for the code under test.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};
