#pragma once

#include "store/Shop.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

// Automatic backup. Its setting is the one line "%d|%s" of autobk.cfg (mode, target):
// mode 1 copies the database after every change of customer or ledger data, mode 2 once
// when the program closes, any other mode (0 in particular) never. The copies are silent;
// the time and outcome of the last one are kept in the settings file for the settings
// dialog to show.
namespace AutoBackup {

// Reads the shop's autobk.cfg into its backup setting, creating the file (copies after
// each change, to the default target) when it is missing. A file naming the target that
// every data directory shared before is moved to this data directory's own.
void LoadAutoBackupConfig(Shop &shop);

struct Config {
    int mode = 0;
    QString path;
};
// The file name of the default target, and the default target itself (in the home
// directory). The default data directory keeps the plain name; any other gets its own
// (its folder name and a digest of its path), so two shops on one account never share
// a target.
QString defaultFileName();
QString defaultFileName(const QString &dataDir);
QString defaultTarget(const QString &dataDir);
// Reads the first line of a configuration file: the mode is the value of its first
// character alone (a non-digit gives 0), the target everything from the third character
// on. nullopt when the file cannot be read.
std::optional<Config> readConfig(const QString &cfgPath);
// Writes "%d|%s" without a line end, replacing the file whole. False when it cannot.
bool writeConfig(const QString &cfgPath, int mode, const QString &path);

// Makes the shop's automatic copies. It watches the shop: with copies after each change,
// every committed change starts a copy on a worker thread, so the operation returns at
// once; changes that come while a copy is under way share the next copy, so the last
// copy always holds the last change. With copies at exit, atExit() makes the one copy.
// When copies start failing, and when they succeed again, it says so once.
class Copier : public QObject, public ShopObserver {
    Q_OBJECT
public:
    explicit Copier(Shop &shop);
    ~Copier() override;
    Copier(const Copier &) = delete;
    Copier &operator=(const Copier &) = delete;

    void dataChanged() override;
    // The step at close: waits for a copy under way, then copies in the at-exit policy.
    void atExit();
    // Waits for a copy still under way.
    void waitForPending();
    // Makes one copy now, on this thread, and records its outcome in the settings file.
    bool copyNow();
    // The least time from the start of one automatic copy to the start of the next;
    // changes meanwhile share the next copy. 0 (a local file) copies at once.
    void setMinimumInterval(std::chrono::milliseconds interval);

signals:
    // Automatic copies have started failing (ok false, with the reason of the first
    // failure) or succeed again after failing (ok true). Emitted on the thread that made
    // the copy; a receiver on the user-interface thread gets it queued.
    void stateChanged(bool ok, const QString &reason);

private:
    struct Worker;
    void noteOutcome(bool ok, const QString &error);

    Shop &m_shop;
    std::unique_ptr<Worker> m_worker;
    std::mutex m_stateMutex;
    bool m_failing = false;
};

} // namespace AutoBackup
