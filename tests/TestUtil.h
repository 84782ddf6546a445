#pragma once

#include "store/AppPaths.h"
#include "store/DataDir.h"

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
