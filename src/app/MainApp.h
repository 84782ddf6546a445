#pragma once

#include <QString>

#include <memory>

class QApplication;
class QLockFile;

// The life of the process: single-instance guard, skin, paths, login, configuration,
// then the main window as the program's one modal loop.
class CMainApp {
public:
    CMainApp(int &argc, char **argv);
    ~CMainApp();

    // Runs the program and returns the process exit code.
    int InitInstance();

    // Qt's Chinese texts for Qt's own dialogs (the package depends on them).
    static void loadQtTranslations(QApplication &app);

    // The lock that marks a running instance ("pointkeeper1" in the runtime directory).
    static QString lockFilePath();

private:
    bool acquireInstanceLock();
    void applySkin();

    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<QLockFile> m_lock;
    QString m_dataDir;
    bool m_noSkin = false;
    QString m_serverUri; // --server: the shop's server database for this run
};
