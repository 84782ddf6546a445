#pragma once

#include <QLabel>

class CTrayIcon;
namespace AutoBackup {
class Copier;
}

// A line in the main window that tells the person at the till when automatic copies of
// the database start failing, and again when they succeed again. It never blocks the
// till: no message box, only this line and, where there is a tray icon, a balloon.
class CBackupNotice : public QLabel {
    Q_OBJECT
public:
    CBackupNotice(AutoBackup::Copier &copier, CTrayIcon *tray, QWidget *parent = nullptr);

    void OnBackupState(bool ok, const QString &reason);

private:
    CTrayIcon *m_tray;
};
