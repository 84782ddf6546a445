#include "app/LoginDlg.h"

#include "res/Icons.h"
#include "store/Settings.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CLoginDlg::CLoginDlg(const Settings &settings, QWidget *parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName(QStringLiteral("loginDlg"));
    setWindowTitle(QStringLiteral("青禾积分管理系统-请先登录"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    auto *icon = new QLabel(this);
    icon->setPixmap(Icons::icon(Icons::kLoginIcon).pixmap(48, 48));
    auto *label = new QLabel(QStringLiteral("登录密码:"), this);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumWidth(180);
    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_exit = new QPushButton(QStringLiteral("退出"), this);
    m_exit->setObjectName(QStringLiteral("exitButton"));
    // Neither button is the default; Enter in the password field logs in (below), and
    // Enter or Escape anywhere else does nothing.
    for (QPushButton *b : {m_ok, m_exit}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto *grid = new QGridLayout(this);
    grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(label, 0, 1);
    grid->addWidget(m_password, 0, 2);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_exit);
    grid->addLayout(buttons, 1, 1, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_ok, &QPushButton::clicked, this, &CLoginDlg::OnLoginOK);
    connect(m_exit, &QPushButton::clicked, this, &QDialog::reject);
    KeyFilter::install(this);
    KeyFilter::onEnter(m_password, [this] { OnLoginOK(); });
    m_password->setFocus();
}

void CLoginDlg::OnLoginOK() {
    const QString typed = m_password->text();
    if (typed.isEmpty()) {
        Prompt::warning(this, QStringLiteral("登录密码不能为空！"));
        return;
    }
    // Exact comparison: no trimming, case-sensitive.
    if (m_settings.checkPassword(typed)) {
        accept();
        return;
    }
    Prompt::warning(this, QStringLiteral("登录密码不对，请输入正确的登录密码！"));
}
