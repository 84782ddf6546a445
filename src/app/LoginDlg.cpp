#include "app/LoginDlg.h"

#include "res/Icons.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CLoginDlg::CLoginDlg(Shop &shop, QWidget *parent, Clock clock)
    : QDialog(parent), m_shop(shop), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTime(); };
    setObjectName(QStringLiteral("loginDlg"));
    setWindowTitle(QStringLiteral("青禾积分管理系统-请先登录"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    auto *icon = new QLabel(this);
    icon->setPixmap(Icons::icon(Icons::kLoginIcon).pixmap(48, 48));
    m_operatorLabel = new QLabel(QStringLiteral("操作员:"), this);
    m_operator = new QComboBox(this);
    m_operator->setObjectName(QStringLiteral("operatorCombo"));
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

    // The operators who may log in. A database that cannot be read leaves the list empty;
    // the login then says why when it is tried.
    Operators::activeOperators(m_shop, &m_operators);
    for (const Operators::Operator &op : std::as_const(m_operators))
        m_operator->addItem(op.name);
    const bool choice = m_operators.size() > 1;
    m_operatorLabel->setVisible(choice);
    m_operator->setVisible(choice);

    // With one operator the rows are those of the login before operators existed.
    auto *grid = new QGridLayout(this);
    int row = 0;
    if (choice) {
        grid->addWidget(m_operatorLabel, row, 1);
        grid->addWidget(m_operator, row, 2);
        ++row;
    }
    grid->addWidget(label, row, 1);
    grid->addWidget(m_password, row, 2);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_exit);
    grid->addLayout(buttons, row + 1, 1, 1, 2);
    grid->addWidget(icon, 0, 0, row + 2, 1, Qt::AlignTop);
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
    // Nobody to log in as: the operators could not be read, so the database is the cause.
    if (m_operators.isEmpty()) {
        QList<Operators::Operator> ops;
        const DbResult r = Operators::activeOperators(m_shop, &ops);
        Prompt::info(this, r.ok() ? Operators::Msg::unknownOperator() : r.message());
        return;
    }
    const QString name =
        m_operators.size() > 1 ? m_operator->currentText() : m_operators.first().name;
    // Exact comparison: no trimming, case-sensitive.
    const DbResult r = Operators::login(m_shop, name, typed, m_clock());
    if (r.ok()) {
        accept();
        return;
    }
    Prompt::warning(this, r.message());
}
