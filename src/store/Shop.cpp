/*
 * Builds a shop's paths, turns backup policies to and from their file codes, and routes every data
 * read and write through Store. write() tells the registered observers only after an operation
 * committed a change; rights are checked against the current operator's role, either as a returned
 * refusal or as a thrown one inside an operation.
 */
#include "store/Shop.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>

BackupSetting BackupSetting::fromCode(int code, const QString &target) {
    BackupSetting s;
    // Codes other than 1 and 2, including negative ones, give Off, and code() then writes Off back
    // as 0.
    s.policy = code == 1   ? BackupPolicy::AfterEachChange
               : code == 2 ? BackupPolicy::AtExit
                           : BackupPolicy::Off;
    s.target = target;
    return s;
}

int BackupSetting::code() const {
    switch (policy) {
    case BackupPolicy::AfterEachChange:
        return 1;
    case BackupPolicy::AtExit:
        return 2;
    case BackupPolicy::Off:
        break;
    }
    return 0;
}

Shop::Paths Shop::pathsFor(const QString &dataDir, const QString &helpDir) {
    const QDir dir(dataDir);
    Paths p;
    p.dataDir = dir.absolutePath();
    p.dbPath = dir.absoluteFilePath(QStringLiteral("kehu.db"));
    p.cfgPath = dir.absoluteFilePath(QStringLiteral("autobk.cfg"));
    p.iniPath = dir.absoluteFilePath(QStringLiteral("pointkeeper.ini"));
    // Without a help directory the guide is looked for in the data directory.
    p.helpPath = QDir(helpDir.isEmpty() ? dataDir : helpDir)
                     .absoluteFilePath(QStringLiteral("pointguide.html"));
    return p;
}

QString Shop::defaultDataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

namespace {
QString thisComputer() {
    const QString name = QSysInfo::machineHostName();
    // A fixed local name stands in when the system reports no host name.
    return name.isEmpty() ? QStringLiteral("本机") : name;
}
} // namespace

Shop::Shop(const Paths &paths)
    : m_paths(paths), m_source(DataSource::file(paths.dbPath)), m_computer(thisComputer()) {}

Shop::Shop(const Paths &paths, const DataSource &source)
    : m_paths(paths), m_source(source), m_computer(thisComputer()) {
    // A server source is kept as given; a file source with no path gets the shop's own kehu.db.
    if (!m_source.isServer() && m_source.sqlitePath.isEmpty())
        m_source.sqlitePath = paths.dbPath;
}

DbResult Shop::write(const std::function<void(Db &)> &body) {
    bool changed = false;
    const DbResult r = Store::write(StoreKey(), m_source, body, &changed);
    // A failed operation, or one that committed without changing anything, tells no observer.
    if (r.ok() && changed) {
        // A copy of the vector: an observer may remove itself while being told.
        const std::vector<ShopObserver *> observers = m_observers;
        for (ShopObserver *o : observers)
            o->dataChanged();
    }
    return r;
}

DbResult Shop::read(const std::function<void(Db &)> &body) const {
    return Store::read(StoreKey(), m_source, body);
}

DbResult Shop::check(Rights::Right right) const {
    if (Rights::allowed(m_operator.role, right))
        return DbResult::success();
    return DbResult::refused(Rights::refusal(m_operator.role, right));
}

void Shop::require(Rights::Right right) const {
    const DbResult r = check(right);
    if (!r.ok())
        throw DbRefusal{r.text};
}

void Shop::addObserver(ShopObserver *observer) {
    // Adding an observer already registered does nothing, so it is told once per change; removing
    // erases every entry and ignores one not registered.
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void Shop::removeObserver(ShopObserver *observer) {
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer),
                      m_observers.end());
}
