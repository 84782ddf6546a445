/*
 * Keeps the program's settings in one INI file, opening a fresh QSettings on the path for every
 * read and write. Changes to the password, points rate, backup keep days and automatic-backup
 * record go through store(), which writes, syncs, reads the bytes back through a private copy and
 * undoes the in-memory values when they differ. Passwords are stored as
 * "pbkdf2-sha256$iterations$salt$hash" and checked by recomputing the hash with the stored salt
 * and iterations. Numeric reads fall back to their defaults when a value is missing, not a number,
 * or negative.
 */
#include "store/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include <optional>

namespace {
// Dated generations of backups kept, in days.
constexpr int kDefaultKeepDays = 30;

const char *kPasswordKey = "login/passwordHash";
const char *kRateKey = "points/rate";
const char *kUpdateKey = "update/versionUrl";
const char *kHomeKey = "update/homePage";
const char *kBackupTimeKey = "autobackup/lastTime";
const char *kBackupOkKey = "autobackup/lastOk";
const char *kBackupErrorKey = "autobackup/lastError";
const char *kEngineKey = "database/engine";
const char *kHostKey = "database/host";
const char *kPortKey = "database/port";
const char *kNameKey = "database/name";
const char *kUserKey = "database/user";
constexpr int kIterations = 60000;

// Unequal lengths return at once; otherwise every byte pair is visited and the differences are
// ORed together, so the loop runs to the end whatever position the first mismatch is at.
bool sameBytes(const QByteArray &a, const QByteArray &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
// The values as a fresh reader finds them in the file's bytes on disk. QSettings keeps
// what it read of a file in memory for the whole process, so the file is read through a
// private copy under a name nothing else uses.
bool fileHolds(const QString &path, const std::vector<std::pair<QString, QVariant>> &values) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/pointkeeper-ini-XXXXXX.ini"));
    if (!copy.open() || copy.write(file.readAll()) < 0 || !copy.flush())
        return false;
    QSettings check(copy.fileName(), QSettings::IniFormat);
    for (const auto &[key, value] : values) {
        // Compared as text, so an int written as 5 and read back from the file as the string "5"
        // still counts as held.
        if (check.value(key).toString() != value.toString())
            return false;
    }
    // A value may be found while the parser still reported a problem, so the status is checked
    // after all keys match.
    return check.status() == QSettings::NoError;
}
} // namespace

Settings::Settings(const QString &iniPath) : m_path(iniPath) {}

bool Settings::store(const std::vector<std::pair<QString, QVariant>> &values) {
    QSettings s(m_path, QSettings::IniFormat);
    // Taken before any setValue, so each key remembers whether it existed: a key absent before the
    // failed write is removed again rather than left set to an empty value.
    std::vector<std::optional<QVariant>> old;
    for (const auto &[key, value] : values)
        old.push_back(s.contains(key) ? std::optional<QVariant>(s.value(key)) : std::nullopt);
    for (const auto &[key, value] : values)
        s.setValue(key, value);
    // QSettings replaces the file in one step (a new file renamed over the old one), so
    // on failure the file on disk is as it was.
    s.sync();
    // Success needs both QSettings' own status and the read-back from disk; either failing leads
    // to the rollback below.
    if (s.status() == QSettings::NoError && fileHolds(m_path, values))
        return true;
    // What this process remembers of the file goes back to what the file holds: a failed
    // write must not leave a new password or rate in effect that the disk never got.
    for (size_t i = 0; i < values.size(); ++i) {
        if (old[i])
            s.setValue(values[i].first, *old[i]);
        else
            s.remove(values[i].first);
    }
    return false;
}

QByteArray Settings::pbkdf2(const QByteArray &password, const QByteArray &salt, int iterations,
                            int length) {
    QByteArray out;
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password);
    // One 32-byte SHA-256 block per round, numbered from 1 and written big-endian into the
    // counter: length 32 takes block 1 only, length 40 takes blocks 1 and 2 and left() trims 64
    // bytes to 40.
    for (quint32 block = 1; out.size() < length; ++block) {
        QByteArray counter(4, '\0');
        counter[0] = char(block >> 24);
        counter[1] = char(block >> 16);
        counter[2] = char(block >> 8);
        counter[3] = char(block);
        // The same HMAC object is reused with the password as its key; reset() clears the previous
        // message while keeping the key.
        mac.reset();
        mac.addData(salt);
        mac.addData(counter);
        QByteArray u = mac.result();
        QByteArray t = u;
        // iterations - 1 further HMACs, each over the previous output, XORed into t; with
        // iterations 1 the block is just the first HMAC.
        for (int i = 1; i < iterations; ++i) {
            mac.reset();
            mac.addData(u);
            u = mac.result();
            for (int j = 0; j < t.size(); ++j)
                t[j] = char(t[j] ^ u[j]);
        }
        out += t;
    }
    return out.left(length);
}

bool Settings::checkPassword(const QString &typed) const {
    // A settings file that is there but cannot be read must not fall back to the
    // default password.
    const QFileInfo file(m_path);
    // A missing file is allowed and reads as empty, so a fresh install accepts the default
    // password; only a path that exists yet is a directory or unreadable is refused.
    if (file.exists() && (!file.isFile() || !file.isReadable()))
        return false;
    QSettings s(m_path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        return false;
    const QString stored = s.value(QLatin1String(kPasswordKey)).toString();
    // No stored hash means the password was never changed, so the plain default is compared.
    if (stored.isEmpty())
        return typed == defaultPassword();
    return matchesHash(stored, typed);
}

QString Settings::passwordHash() const {
    const QFileInfo file(m_path);
    if (file.exists() && (!file.isFile() || !file.isReadable()))
        return QString();
    QSettings s(m_path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        return QString();
    const QString stored = s.value(QLatin1String(kPasswordKey)).toString();
    // Always hands out the stored form, hashing the default with a fresh salt when nothing is
    // stored, so two calls on an unchanged file give different texts that both match the default.
    return stored.isEmpty() ? hashPassword(defaultPassword()) : stored;
}

bool Settings::matchesHash(const QString &stored, const QString &typed) {
    // pbkdf2-sha256$<iterations>$<salt>$<hash>, salt and hash in base64
    const QStringList parts = stored.split(u'$');
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1)
        return false;
    // The hash length decides how many bytes pbkdf2 derives, so hashes of any length in this form
    // are checked against their own size.
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray hash = QByteArray::fromBase64(parts[3].toLatin1());
    if (hash.isEmpty())
        return false;
    return sameBytes(pbkdf2(typed.toUtf8(), salt, iterations, hash.size()), hash);
}

QString Settings::hashPassword(const QString &password) {
    QByteArray salt(16, '\0');
    // 16 bytes filled as four 32-bit words from the system generator.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), 4);
    const QByteArray hash = pbkdf2(password.toUtf8(), salt, kIterations, 32);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool Settings::setPassword(const QString &password) {
    return store({{QLatin1String(kPasswordKey), hashPassword(password)}});
}

int Settings::pointsRate() const {
    QSettings s(m_path, QSettings::IniFormat);
    bool ok = false;
    // Missing key, text that is not a number, or a negative value all give 1; an explicit 0 is
    // kept and means no points.
    const int rate = s.value(QLatin1String(kRateKey), 1).toInt(&ok);
    return ok && rate >= 0 ? rate : 1;
}

int Settings::backupKeepDays() const {
    QSettings s(m_path, QSettings::IniFormat);
    bool ok = false;
    // Same fallbacks as the rate, with 30 days as the default; 0 is kept.
    const int days = s.value(QStringLiteral("backup/keepDays"), kDefaultKeepDays).toInt(&ok);
    return ok && days >= 0 ? days : kDefaultKeepDays;
}

bool Settings::setBackupKeepDays(int days) {
    if (days < 0)
        return false;
    return store({{QStringLiteral("backup/keepDays"), days}});
}

bool Settings::setPointsRate(int rate) {
    if (rate < 0)
        return false;
    return store({{QLatin1String(kRateKey), rate}});
}

int Settings::pointsFor(qint32 amount, int rate) {
    if (rate <= 0)
        return 0;
    // Integer division drops the remainder: amount 250 at rate 100 gives 2 points; a negative
    // amount gives a negative or zero count.
    return amount / rate;
}

QString Settings::updateUrl() const {
    QSettings s(m_path, QSettings::IniFormat);
    return s.value(QLatin1String(kUpdateKey)).toString();
}

QString Settings::homePageUrl() const {
    QSettings s(m_path, QSettings::IniFormat);
    return s.value(QLatin1String(kHomeKey)).toString();
}

// Written directly with one sync rather than through store(); the result is only what QSettings
// reports after sync.
bool Settings::setUpdateAddresses(const QString &versionUrl, const QString &homePageUrl) {
    QSettings s(m_path, QSettings::IniFormat);
    s.setValue(QLatin1String(kUpdateKey), versionUrl);
    s.setValue(QLatin1String(kHomeKey), homePageUrl);
    s.sync();
    return s.status() == QSettings::NoError;
}

QString Settings::lastAutoBackupTime() const {
    return QSettings(m_path, QSettings::IniFormat).value(QLatin1String(kBackupTimeKey)).toString();
}

bool Settings::lastAutoBackupOk() const {
    // True until a backup has been recorded, so a shop that never ran one is not shown a failure.
    return QSettings(m_path, QSettings::IniFormat)
        .value(QLatin1String(kBackupOkKey), true)
        .toBool();
}

QString Settings::lastAutoBackupError() const {
    return QSettings(m_path, QSettings::IniFormat).value(QLatin1String(kBackupErrorKey)).toString();
}

bool Settings::recordAutoBackup(const QString &time, bool ok, const QString &error) {
    // The three keys go through one store() call, so on failure all three return together to their
    // earlier values in this process.
    return store({{QLatin1String(kBackupTimeKey), time},
                  {QLatin1String(kBackupOkKey), ok},
                  {QLatin1String(kBackupErrorKey), error}});
}

ServerAddress Settings::serverAddress() const {
    QSettings s(m_path, QSettings::IniFormat);
    ServerAddress a;
    a.host = s.value(QLatin1String(kHostKey)).toString();
    bool ok = false;
    // Port 5432 when the key is missing or not a number.
    a.port = s.value(QLatin1String(kPortKey), 5432).toInt(&ok);
    if (!ok)
        a.port = 5432;
    a.database = s.value(QLatin1String(kNameKey)).toString();
    a.user = s.value(QLatin1String(kUserKey)).toString();
    return a;
}

DataSource Settings::dataSource(const QString &dbPath) const {
    QSettings s(m_path, QSettings::IniFormat);
    // Only the exact engine text "postgresql" selects the server; a missing or any other value
    // means the file.
    if (s.value(QLatin1String(kEngineKey)).toString() == QLatin1String("postgresql"))
        return DataSource::onServer(serverAddress());
    return DataSource::file(dbPath);
}

bool Settings::setDataSource(bool useServer, const ServerAddress &address) {
    QSettings s(m_path, QSettings::IniFormat);
    // The address keys are written in both cases, so choosing the file keeps the server address
    // for later.
    s.setValue(QLatin1String(kEngineKey),
               useServer ? QStringLiteral("postgresql") : QStringLiteral("sqlite"));
    s.setValue(QLatin1String(kHostKey), address.host);
    s.setValue(QLatin1String(kPortKey), address.port);
    s.setValue(QLatin1String(kNameKey), address.database);
    s.setValue(QLatin1String(kUserKey), address.user);
    s.sync();
    return s.status() == QSettings::NoError;
}
