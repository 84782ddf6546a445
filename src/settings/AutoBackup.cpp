#include "settings/AutoBackup.h"

#include "settings/Backup.h"
#include "settings/ShopBackup.h"
#include "store/SafeFile.h"
#include "store/Settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// One copy: where from, where to, and where its outcome is recorded.
struct CopyJob {
    const Shop *shop = nullptr;
    QString target;
    QString ini;
};

bool runCopy(const CopyJob &job, QString &error) {
    Backup::Options options;
    options.keepOtherShops = true;
    options.keepDays = Settings(job.ini).backupKeepDays();
    const bool ok = ShopBackup::copy(*job.shop, job.target, &error, options);
    if (!job.ini.isEmpty()) {
        Settings(job.ini).recordAutoBackup(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), ok,
            ok ? QString() : error);
    }
    return ok;
}

QString decodeLine(const QByteArray &bytes) {
    // The file is UTF-8; a line written by the old Windows program is GBK.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        QStringDecoder gbk("GBK");
        if (gbk.isValid()) {
            const QString alt = gbk.decode(bytes);
            if (!gbk.hasError())
                text = alt;
        }
    }
    return text;
}

} // namespace

namespace AutoBackup {

QString defaultFileName() {
    return QStringLiteral("青禾客户积分管理系统 v2.0-数据库自动备份.dbk");
}

QString defaultFileName(const QString &dataDir) {
    const QString dir = QFileInfo(dataDir).absoluteFilePath();
    if (dir == QFileInfo(Shop::defaultDataDir()).absoluteFilePath())
        return defaultFileName();
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    return QStringLiteral("青禾客户积分管理系统 v2.0-数据库自动备份-") + QFileInfo(dir).fileName() +
           u'-' + digest + QStringLiteral(".dbk");
}

QString defaultTarget(const QString &dataDir) {
    return QDir::homePath() + u'/' + defaultFileName(dataDir);
}

std::optional<Config> readConfig(const QString &cfgPath) {
    QFile f(cfgPath);
    if (!QFileInfo(cfgPath).isFile() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray line = f.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    const QString text = decodeLine(line);
    Config c;
    if (!text.isEmpty() && text[0] >= u'0' && text[0] <= u'9')
        c.mode = text[0].unicode() - u'0';
    c.path = text.mid(2);
    return c;
}

bool writeConfig(const QString &cfgPath, int mode, const QString &path) {
    return SafeFile::writeFile(cfgPath, (QString::number(mode) + u'|' + path).toUtf8(), nullptr);
}

void LoadAutoBackupConfig(Shop &shop) {
    const QString cfg = shop.paths().cfgPath;
    shop.setBackup({});
    if (cfg.isEmpty())
        return;
    if (QFileInfo::exists(cfg) || QFileInfo(cfg).isSymLink()) {
        // A file that is there but cannot be read is left alone: automatic copies stay
        // off for this run rather than overwrite the user's setting.
        if (auto c = readConfig(cfg)) {
            // Every data directory once had the same default target: another shop on this
            // account would overwrite this one's copy there.
            const QString shared = QDir::homePath() + u'/' + defaultFileName();
            const QString own = defaultTarget(shop.paths().dataDir);
            if (c->path == shared && own != shared) {
                c->path = own;
                writeConfig(cfg, c->mode, own);
            }
            shop.setBackup(BackupSetting::fromCode(c->mode, c->path));
        }
        return;
    }
    const QString target = defaultTarget(shop.paths().dataDir);
    if (writeConfig(cfg, 1, target))
        shop.setBackup({BackupPolicy::AfterEachChange, target});
}

// The background copier. A request while a copy runs is remembered and served by one
// more copy afterwards, so the last change is always in the last copy. With a minimum
// interval, a copy starts no sooner than that after the one before; the requests of the
// time between share it. wait() has a waiting request copied at once.
struct Copier::Worker {
    explicit Worker(std::function<void(bool, const QString &)> outcome)
        : m_outcome(std::move(outcome)) {}
    ~Worker() { wait(); }

    void request(const CopyJob &job) {
        std::unique_lock lock(m_mutex);
        m_job = job;
        m_requested = true;
        if (m_running)
            return;
        if (m_thread.joinable())
            m_thread.join(); // a finished earlier run
        m_running = true;
        m_thread = std::thread([this] { loop(); });
    }

    void wait() {
        std::unique_lock lock(m_mutex);
        m_flush = true;
        m_wake.notify_all();
        m_idle.wait(lock, [this] { return !m_running; });
        m_flush = false;
        if (m_thread.joinable())
            m_thread.join();
    }

    void loop() {
        std::unique_lock lock(m_mutex);
        while (m_requested) {
            if (m_minInterval.count() > 0 && m_copied)
                m_wake.wait_until(lock, m_lastStart + m_minInterval, [this] { return m_flush; });
            m_lastStart = std::chrono::steady_clock::now();
            m_copied = true;
            m_requested = false;
            const CopyJob job = m_job;
            lock.unlock();
            // The user keeps working meanwhile: keep the lock on the database short.
            QString error;
            const bool ok = runCopy(job, error);
            m_outcome(ok, error);
            lock.lock();
        }
        m_running = false;
        m_idle.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::condition_variable m_wake;
    std::chrono::milliseconds m_minInterval{0};
    std::chrono::steady_clock::time_point m_lastStart;
    bool m_copied = false; // a copy has started before, at m_lastStart
    bool m_flush = false;
    std::thread m_thread;
    bool m_running = false;
    bool m_requested = false;
    CopyJob m_job;
    std::function<void(bool, const QString &)> m_outcome;
};

namespace {
CopyJob jobOf(const Shop &shop) {
    return {&shop, shop.backup().target, shop.paths().iniPath};
}
} // namespace

Copier::Copier(Shop &shop)
    : m_shop(shop), m_worker(std::make_unique<Worker>(
                        [this](bool ok, const QString &error) { noteOutcome(ok, error); })) {
    m_shop.addObserver(this);
    // Every copy of a server database is a snapshot of all of it, while several tills
    // change it all day: at most one per interval.
    if (shop.source().isServer())
        setMinimumInterval(std::chrono::seconds(ShopBackup::kServerCopyIntervalSeconds));
}

void Copier::setMinimumInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(m_worker->m_mutex);
    m_worker->m_minInterval = interval;
}

void Copier::noteOutcome(bool ok, const QString &error) {
    {
        std::lock_guard guard(m_stateMutex);
        if (ok != m_failing)
            return; // no change: told once already, or nothing to tell
        m_failing = !ok;
    }
    emit stateChanged(ok, error);
}

Copier::~Copier() {
    m_shop.removeObserver(this);
    m_worker->wait();
}

void Copier::dataChanged() {
    if (m_shop.backup().policy != BackupPolicy::AfterEachChange)
        return;
    m_worker->request(jobOf(m_shop));
}

void Copier::atExit() {
    waitForPending();
    if (m_shop.backup().policy == BackupPolicy::AtExit)
        copyNow();
}

void Copier::waitForPending() {
    m_worker->wait();
}

bool Copier::copyNow() {
    QString error;
    const bool ok = runCopy(jobOf(m_shop), error);
    noteOutcome(ok, error);
    return ok;
}

} // namespace AutoBackup
