#pragma once

#include "store/AppPaths.h"
#include "store/DataDir.h"

#include <QProcess>

#include <csignal>
#include <sys/resource.h>
#include <QTemporaryDir>
#include <QTest>

// A fresh data directory with an empty database, with the program's paths pointed at it.
struct TestDataDir {
    QTemporaryDir dir;
    TestDataDir()
    {
        if (!dir.isValid())
            qFatal("no temporary directory");
        AppPaths::init(dir.path(), dir.path());
        g_nBackupMode = 0;
        g_strBackupPath.clear();
        QString error;
        if (!DataDir::prepare(dir.path(), &error))
            qFatal("cannot prepare the data directory: %s", qPrintable(error));
    }
    QString path(const QString &name) const { return dir.filePath(name); }
};

// Runs SQL through the sqlite3 command, an independent reader of the file; returns its
// output, trimmed, or a text saying that it failed.
inline QString sqlite3(const QString &db, const QString &sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {db, sql});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return QStringLiteral("<sqlite3 failed: %1>").arg(QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Writes beyond `bytes` fail with EFBIG for as long as this lives, even for root: a full
// disk for the code under test.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};
