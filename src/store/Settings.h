#pragma once

#include "store/DataSource.h"

#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

// The program's settings file (pointkeeper.ini in the data directory), with every key
// and its default in this one place.
class Settings {
public:
    explicit Settings(const QString &iniPath);

    // The login password. Until it is changed it is the default below; once changed, only
    // a salted PBKDF2 hash is stored, never the password itself.
    static QString defaultPassword() { return QStringLiteral("7"); }
    bool checkPassword(const QString &typed) const;
    bool setPassword(const QString &password);
    // The stored hash of the login password (that of the default password while none is
    // stored); empty when the file cannot be read. The shop's first operator takes it over.
    QString passwordHash() const;
    // A salted PBKDF2 hash of a password in the stored form, and its check.
    static QString hashPassword(const QString &password);
    static bool matchesHash(const QString &stored, const QString &typed);

    // Points per purchase: 0 gives none, n gives one point per n units (remainder dropped).
    int pointsRate() const;
    bool setPointsRate(int rate);
    static int pointsFor(qint32 amount, int rate);

    // Where the program looks for a newer version (a short text holding the newest version
    // number), and the home page opened when the program closes. Both are empty until the
    // shop sets them ([update] versionUrl=..., homePage=...); empty means no check and no
    // page.
    QString updateUrl() const;
    QString homePageUrl() const;
    bool setUpdateAddresses(const QString &versionUrl, const QString &homePageUrl);

    // Where the shop's data live: the file dbPath unless a server is chosen. The server's
    // address is kept while the file is in use, ready to be chosen again.
    DataSource dataSource(const QString &dbPath) const;
    ServerAddress serverAddress() const;
    bool setDataSource(bool useServer, const ServerAddress &address);

    // How many days the dated generations of a backup are kept (0: only the newest copy).
    int backupKeepDays() const;
    bool setBackupKeepDays(int days);

    // The last automatic copy: when it was made and whether it succeeded.
    QString lastAutoBackupTime() const;
    bool lastAutoBackupOk() const;
    QString lastAutoBackupError() const;
    bool recordAutoBackup(const QString &time, bool ok, const QString &error);

    // PBKDF2-HMAC-SHA256, exposed for tests.
    static QByteArray pbkdf2(const QByteArray &password, const QByteArray &salt, int iterations,
                             int length);

private:
    // Writes the values into the file. True once the file on disk holds them (read back);
    // otherwise the file and the values this process sees are left as they were.
    bool store(const std::vector<std::pair<QString, QVariant>> &values);

    QString m_path;
};
