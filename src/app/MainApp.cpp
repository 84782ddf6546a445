#include "app/MainApp.h"

#include "app/CommandLine.h"
#include "app/LoginDlg.h"
#include "mainwnd/HelpWindow.h"
#include "mainwnd/MainDlg.h"
#include "settings/AutoBackup.h"
#include "settings/ShopBackup.h"
#include "store/DataDir.h"
#include "store/Operators.h"
#include "store/Settings.h"
#include "ui/Prompt.h"
#include "ui/ScreenFit.h"
#include "ui/WaitFor.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QStandardPaths>
#include <QTranslator>

CMainApp::CMainApp(int &argc, char **argv) {
    QApplication::setApplicationName(QStringLiteral("pointkeeper"));
    QApplication::setApplicationVersion(QStringLiteral("2.0"));
    // Ties the windows to the installed menu entry (and its icon) on Wayland desktops.
    QApplication::setDesktopFileName(QStringLiteral("invalid.pointkeeper.PointKeeper"));
    m_app = std::make_unique<QApplication>(argc, argv);
    // The program ends when the main window closes, not when the last visible window
    // does: with the main window hidden in the tray, closing a dialog opened from the
    // tray must not end the run.
    m_app->setQuitOnLastWindowClosed(false);
    loadQtTranslations(*m_app);
    // Every window opens inside its screen, however small the screen is.
    ScreenFit::install();

    const CommandLine::Options options = CommandLine::parseOrExit(m_app->arguments());
    m_dataDir = options.dataDir.isEmpty() ? Shop::defaultDataDir() : options.dataDir;
    m_noSkin = options.noSkin;
    m_serverUri = options.serverUri;
}

void CMainApp::loadQtTranslations(QApplication &app) {
    // Qt's own dialogs (file dialogs, print dialog, standard buttons) in Chinese like the
    // rest of the program, whatever language the desktop runs in; numbers and sizes shown
    // by those dialogs follow the same locale.
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);
    auto *qtTexts = new QTranslator(&app);
    if (qtTexts->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(qtTexts);
    else
        delete qtTexts;
}

CMainApp::~CMainApp() {
    if (m_lock)
        m_lock->unlock();
}

QString CMainApp::lockFilePath() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return QDir(dir).absoluteFilePath(QStringLiteral("pointkeeper1.lock"));
}

bool CMainApp::acquireInstanceLock() {
    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // A lock is stale only when its process is gone; age alone never frees it.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return true;
    if (m_lock->error() == QLockFile::LockFailedError)
        return false;
    // The runtime directory is not writable: run without the guard rather than not at all.
    m_lock.reset();
    return true;
}

void CMainApp::applySkin() {
    if (m_noSkin)
        return;
    QFile qss(QStringLiteral(":/skin.qss"));
    if (!qss.open(QIODevice::ReadOnly))
        return; // no skin: the program runs with the plain look
    m_app->setStyleSheet(QString::fromUtf8(qss.readAll()));
}

int CMainApp::InitInstance() {
    // 1. Only one instance at a time.
    if (!acquireInstanceLock()) {
        Prompt::info(nullptr, QStringLiteral("已经运行了一个青禾客户积分管理系统!"));
        return 0;
    }
    // 2. Skin.
    applySkin();
    // 3. Paths; the first start makes the data directory and its database.
    const Shop::Paths paths =
        Shop::pathsFor(m_dataDir, CHelpWindow::findGuideDir(QApplication::applicationDirPath()));
    QString error;
    DataSource source;
    if (!DataDir::chooseSource(paths, m_serverUri, &source, &error)) {
        Prompt::info(nullptr, error);
        return 2;
    }
    QStringList notices;
    const bool ready = DataDir::prepare(paths.dataDir, &error, &notices);
    for (const QString &notice : std::as_const(notices))
        Prompt::info(nullptr, notice);
    if (!ready && !source.isServer())
        Prompt::warning(nullptr, QStringLiteral("数据库无法使用：") + error);
    // A server that cannot be used is never shown as a shop without customers: the owner
    // tries again, runs on this computer's database this time, or stops.
    while (source.isServer()) {
        bool serverReady = false;
        WaitFor::run(nullptr,
                     QStringLiteral("正在连接服务器数据库 %1 ...").arg(source.server.display()),
                     [&] { serverReady = DataDir::prepareServer(source.server, &error); });
        if (serverReady)
            break;
        const int choice = Prompt::choose(
            nullptr,
            QStringLiteral("无法使用服务器数据库 %1。\n%2\n\n可以重试，或者这次先使用本机数据库"
                           "(本机数据库中的客户和记录与服务器上的不同)，或者退出。")
                .arg(source.server.display(), error),
            {QStringLiteral("重试"), QStringLiteral("使用本机数据库"), QStringLiteral("退出")});
        if (choice == 1) {
            if (!ready) {
                Prompt::warning(nullptr, QStringLiteral("本机数据库也无法使用：") + error);
                return 2;
            }
            source = DataSource::file(paths.dbPath);
        } else if (choice != 0) {
            return 2;
        }
    }
    Shop shop(paths, source);

    // 4. Login. A shop of the version before operators gets its first operator 店长, who
    // keeps the login password of the settings file.
    // (A database that cannot be used has been reported just above.)
    if (const DbResult first = Operators::ensureFirst(shop); first.status == DbResult::Refused)
        Prompt::info(nullptr, first.message());
    {
        CLoginDlg login(shop);
        if (login.exec() != QDialog::Accepted)
            return 0;
    }
    // 5. Automatic backup configuration.
    AutoBackup::LoadAutoBackupConfig(shop);
    // What a copy or restore killed half-way left behind goes now.
    ShopBackup::removeLeftovers(shop);
    AutoBackup::Copier backup(shop);
    // 6. The main window: the whole run happens inside its modal loop.
    {
        CMainDlg dlg(shop, backup);
        dlg.exec();
    }
    Operators::logout(shop);
    backup.waitForPending();
    return 0;
}
