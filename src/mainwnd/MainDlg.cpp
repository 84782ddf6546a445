#include "mainwnd/MainDlg.h"

#include "res/Icons.h"
#include "settings/AutoBackup.h"
#include "ui/KeyFilter.h"

#include <QCloseEvent>

CMainDlg::CMainDlg(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("mainDlg"));
    setWindowTitle(QStringLiteral("青禾客户积分管理系统 v2.0"));
    setWindowIcon(Icons::icon(128));
    resize(1000, 660);
    KeyFilter::install(this);
}

void CMainDlg::OnClose()
{
    AutoBackup::atExit();
}

void CMainDlg::closeEvent(QCloseEvent *event)
{
    OnClose();
    QDialog::closeEvent(event);
}
