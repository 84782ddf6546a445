#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class Settings;

// Asks for the login password before the main window opens.
class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLoginDlg(const Settings &settings, QWidget *parent = nullptr);

    QLineEdit *passwordEdit() const { return m_password; }

public slots:
    void OnLoginOK();

private:
    const Settings &m_settings;
    QLineEdit *m_password;
    QPushButton *m_ok;
    QPushButton *m_exit;
};
