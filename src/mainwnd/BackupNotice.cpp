/*
 * A hidden label that appears when the automatic copier reports a change of state. It shows the
 * time with either recovery in green or the failure reason in bold red, and repeats this as a tray
 * balloon when a tray is given.
 */
#include "mainwnd/BackupNotice.h"

#include "mainwnd/TrayIcon.h"
#include "settings/AutoBackup.h"

#include <QTime>

CBackupNotice::CBackupNotice(AutoBackup::Copier &copier, CTrayIcon *tray, QWidget *parent)
    : QLabel(parent), m_tray(tray) {
    setObjectName(QStringLiteral("backupNotice"));
    setWordWrap(true);
    hide();
    // The copier reports from its worker thread; the connection hands it to this one.
    connect(&copier, &AutoBackup::Copier::stateChanged, this, &CBackupNotice::OnBackupState,
            Qt::QueuedConnection);
}

void CBackupNotice::OnBackupState(bool ok, const QString &reason) {
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    if (ok) {
        setText(QStringLiteral("%1 自动备份已恢复正常。").arg(time));
        setStyleSheet(QStringLiteral("color: #006000;"));
    } else {
        setText(
            QStringLiteral("%1 自动备份失败: "
                           "%2\n营业不受影响，但备份不再更新，请在“系统设置”中检查自动备份的位置。")
                .arg(time, reason));
        setStyleSheet(QStringLiteral("color: #c00000; font-weight: bold;"));
    }
    show();
    if (m_tray)
        m_tray->ShowBalloon(ok ? QStringLiteral("自动备份已恢复正常")
                               : QStringLiteral("自动备份失败"),
                            ok ? text() : reason, !ok);
}
