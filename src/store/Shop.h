#pragma once

#include "store/DataSource.h"
#include "store/Database.h"
#include "store/Rights.h"
#include "store/Settings.h"

#include <QString>

#include <functional>
#include <vector>

// When the database is copied to the automatic backup target. Stored in autobk.cfg as
// the codes 0, 1 and 2.
enum class BackupPolicy { Off, AfterEachChange, AtExit };

struct BackupSetting {
    BackupPolicy policy = BackupPolicy::Off;
    QString target;

    // The code of the configuration file: 1 after each change, 2 at exit, anything else off.
    static BackupSetting fromCode(int code, const QString &target);
    int code() const;
    bool operator==(const BackupSetting &) const = default;
};

// Told after every committed change of customer or ledger data.
class ShopObserver {
public:
    virtual ~ShopObserver() = default;
    virtual void dataChanged() = 0;
};

// The operator logged in at this till.
struct OperatorIdentity {
    qint32 id = 0; // 0: no operator row (a shop made without a login: tools and tests)
    QString name = QStringLiteral("店长");
    Rights::Role role = Rights::Role::Manager;
};

// One shop: where its data live, its settings and its backup policy, and the one way
// to change its data. Made once after the login and handed to every dialog and core
// operation that needs it; tests make their own.
class Shop {
public:
    struct Paths {
        QString dataDir;  // holds the database, autobk.cfg and the settings file
        QString dbPath;   // <data dir>/kehu.db
        QString cfgPath;  // <data dir>/autobk.cfg
        QString iniPath;  // <data dir>/pointkeeper.ini
        QString helpPath; // the user guide shipped with the program
    };
    // The paths of a data directory; helpDir is where the user guide lies.
    static Paths pathsFor(const QString &dataDir, const QString &helpDir = QString());
    // The data directory used when no other is given.
    static QString defaultDataDir();

    // A shop whose data are the file <data dir>/kehu.db.
    explicit Shop(const Paths &paths);
    // A shop whose data are where source says (the file, or a database on a server).
    Shop(const Paths &paths, const DataSource &source);
    Shop(const Shop &) = delete;
    Shop &operator=(const Shop &) = delete;

    const Paths &paths() const { return m_paths; }
    const DataSource &source() const { return m_source; }
    Settings settings() const { return Settings(m_paths.iniPath); }

    const BackupSetting &backup() const { return m_backup; }
    void setBackup(const BackupSetting &setting) { m_backup = setting; }

    // Runs one operation that changes data in one transaction on its own connection;
    // once it has committed a change, every observer is told. Nothing else writes the
    // shop's data.
    DbResult write(const std::function<void(Db &)> &body);
    // Runs one operation that only reads, on one consistent snapshot of the data.
    DbResult read(const std::function<void(Db &)> &body) const;

    // Who works at this till and on which computer: every change is logged with both, and
    // every operation checks the operator's rights through check() before it starts.
    const OperatorIdentity &currentOperator() const { return m_operator; }
    void setOperator(const OperatorIdentity &op) { m_operator = op; }
    const QString &computerName() const { return m_computer; }
    void setComputerName(const QString &name) { m_computer = name; }
    // Ok when the operator may do this; otherwise a refusal saying why.
    DbResult check(Rights::Right right) const;
    // The same inside an operation's body: throws the refusal.
    void require(Rights::Right right) const;

    void addObserver(ShopObserver *observer);
    void removeObserver(ShopObserver *observer);

private:
    Paths m_paths;
    DataSource m_source;
    BackupSetting m_backup;
    OperatorIdentity m_operator;
    QString m_computer;
    std::vector<ShopObserver *> m_observers;
};
