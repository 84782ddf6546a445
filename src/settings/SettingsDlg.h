#pragma once

#include "settings/AutoBackup.h"
#include "store/Settings.h"
#include "store/Shop.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

// 系统设置: the login password, the points rate, and the database's backup, restore and
// automatic backup. The opener reloads its customer list when restored() is true after
// the dialog has ended.
class CSettingsDlg : public QDialog {
    Q_OBJECT
public:
    CSettingsDlg(Shop &shop, AutoBackup::Copier &backup, QWidget *parent = nullptr);

    // True once a restore has succeeded in this run of the dialog.
    bool restored() const { return m_bRestored; }

public slots:
    void OnChangePassword();   // 修改
    void OnSetPointsRate();    // 设置
    void OnBackupRadio();      // 备份数据库 / 恢复数据库
    void OnBrowseBackup();     // 浏览 of the manual backup
    void OnBackupRestore();    // 备份 / 恢复
    void OnAutoBackupCheck();  // 自动备份
    void OnBrowseAutoBackup(); // 浏览 of the automatic backup
    void OnApplyAutoBackup();  // 应用
    void OnSetKeepDays();      // how long dated generations of backups are kept

private:
    void OnInitDialog();
    void showLastAutoBackup();

    Shop &m_shop;
    AutoBackup::Copier &m_backup;
    Settings m_settings;
    bool m_bRestored = false;

    QLineEdit *m_oldPassword = nullptr;      // 1007
    QLineEdit *m_newPassword = nullptr;      // 1011
    QPushButton *m_changePassword = nullptr; // 1000
    QLineEdit *m_rate = nullptr;             // 1012
    QPushButton *m_setRate = nullptr;        // 1001
    QRadioButton *m_backupRadio = nullptr;   // 1014
    QRadioButton *m_restoreRadio = nullptr;  // 1015
    QLabel *m_pathLabel = nullptr;           // 1044
    QLineEdit *m_path = nullptr;             // 1013
    QPushButton *m_browse = nullptr;         // 1002
    QPushButton *m_backupRestore = nullptr;  // 1003
    QCheckBox *m_autoCheck = nullptr;        // 1017
    QLabel *m_autoPathLabel = nullptr;       // 1045
    QLineEdit *m_autoPath = nullptr;         // 1016
    QPushButton *m_autoBrowse = nullptr;     // 1004
    QRadioButton *m_onChange = nullptr;      // 1035
    QRadioButton *m_onExit = nullptr;        // 1036
    QPushButton *m_apply = nullptr;          // 1005
    QSpinBox *m_keepDays = nullptr;          // days the dated generations are kept
    QPushButton *m_setKeepDays = nullptr;
    QLabel *m_lastAuto = nullptr; // the last automatic copy
};
