/*
 * A settings group that lists the shop's operators and edits them through the Operators store
 * calls. reload() fills m_operators from Operators::all before it adds one list row per entry, so
 * list row i always matches m_operators[i], which selected() relies on. Choosing a row copies that
 * operator's name, role and active flag into the fields. Add, change and set-password work from
 * those fields and report through Prompt; add and change then reload the list and reselect the
 * operator they touched, by id.
 */
#include "settings/OperatorsPage.h"

#include "mainwnd/LogDlg.h"
#include "store/Records.h"
#include "ui/Prompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {
// autoDefault is off so that pressing Enter in a field does not press one of these buttons.
QPushButton *makeButton(const QString &text, const char *name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}
} // namespace

COperatorsPage::COperatorsPage(Shop &shop, QWidget *parent)
    : QGroupBox(QStringLiteral("操作员"), parent), m_shop(shop) {
    setObjectName(QStringLiteral("operatorsPage"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("operatorList"));
    m_list->setMaximumHeight(110);
    m_list->setMaximumWidth(150); // names and roles; the page fits beside the others
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("operatorNameEdit"));
    m_name->setMaxLength(kMaxTextLength);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("operatorPasswordEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    m_role = new QComboBox(this);
    m_role->setObjectName(QStringLiteral("operatorRoleCombo"));
    // Each item's data is the role's int value: OnSelectOperator finds it with findData, and the
    // slots read it back with currentData().toInt().
    m_role->addItem(Rights::roleName(Rights::Role::Cashier), int(Rights::Role::Cashier));
    m_role->addItem(Rights::roleName(Rights::Role::Manager), int(Rights::Role::Manager));
    m_active = new QCheckBox(QStringLiteral("启用"), this);
    m_active->setObjectName(QStringLiteral("operatorActiveCheck"));
    m_active->setChecked(true);
    m_add = makeButton(QStringLiteral("新增"), "addOperatorButton", this);
    m_change = makeButton(QStringLiteral("修改"), "changeOperatorButton", this);
    m_setPassword = makeButton(QStringLiteral("设密码"), "setOperatorPasswordButton", this);
    m_log = makeButton(QStringLiteral("操作日志"), "showLogButton", this);

    auto *g = new QGridLayout(this);
    g->addWidget(m_list, 0, 0, 5, 1);
    g->addWidget(new QLabel(QStringLiteral("名字:"), this), 0, 1);
    g->addWidget(m_name, 0, 2);
    g->addWidget(new QLabel(QStringLiteral("密码:"), this), 1, 1);
    g->addWidget(m_password, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("角色:"), this), 2, 1);
    auto *roleRow = new QHBoxLayout;
    roleRow->addWidget(m_role);
    roleRow->addWidget(m_active);
    g->addLayout(roleRow, 2, 2);
    auto *buttons = new QGridLayout;
    buttons->addWidget(m_add, 0, 0);
    buttons->addWidget(m_change, 0, 1);
    buttons->addWidget(m_setPassword, 1, 0);
    buttons->addWidget(m_log, 1, 1);
    g->addLayout(buttons, 3, 1, 2, 2);
    g->setColumnStretch(0, 1);
    g->setColumnStretch(2, 1);

    connect(m_list, &QListWidget::currentRowChanged, this, &COperatorsPage::OnSelectOperator);
    connect(m_add, &QPushButton::clicked, this, &COperatorsPage::OnAddOperator);
    connect(m_change, &QPushButton::clicked, this, &COperatorsPage::OnChangeOperator);
    connect(m_setPassword, &QPushButton::clicked, this, &COperatorsPage::OnSetPassword);
    connect(m_log, &QPushButton::clicked, this, &COperatorsPage::OnShowLog);
    reload();
}

// Rebuilds the list from the store; the row whose id equals selectId becomes current.
void COperatorsPage::reload(qint32 selectId) {
    m_list->clear();
    const DbResult r = Operators::all(m_shop, &m_operators);
    // On a failed read the list and m_operators are both left empty, so selected() returns null.
    // No message is shown here.
    if (!r.ok()) {
        m_operators.clear();
        return;
    }
    for (const Operators::Operator &op : std::as_const(m_operators)) {
        QString text = op.name + QStringLiteral(" (") + Rights::roleName(op.role) + u')';
        if (!op.active)
            text += QStringLiteral(" 已停用");
        m_list->addItem(text);
        // m_operators is already complete at this point, so the currentRowChanged signal this
        // emits lets OnSelectOperator fill the fields from the reloaded entry.
        if (op.id == selectId)
            m_list->setCurrentRow(m_list->count() - 1);
    }
}

const Operators::Operator *COperatorsPage::selected() const {
    const int row = m_list->currentRow();
    // The bounds check covers row -1 (nothing selected) and any row beyond m_operators.
    return row >= 0 && row < m_operators.size() ? &m_operators.at(row) : nullptr;
}

void COperatorsPage::OnSelectOperator() {
    const Operators::Operator *op = selected();
    if (!op)
        return;
    m_name->setText(op->name);
    // A role that is neither of the two items gives -1, which leaves the combo with no current
    // item.
    m_role->setCurrentIndex(m_role->findData(int(op->role)));
    m_active->setChecked(op->active);
    // The password is never shown; the field is emptied so that a new password is typed on
    // purpose.
    m_password->clear();
}

void COperatorsPage::OnAddOperator() {
    const auto role = Rights::Role(m_role->currentData().toInt());
    qint32 id = 0;
    // id receives the new operator's id, used to select it once the list is reloaded.
    const DbResult r = Operators::add(m_shop, m_name->text(), m_password->text(), role, &id);
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    m_password->clear();
    reload(id);
    Prompt::info(this, QStringLiteral("操作员新增成功！"));
}

void COperatorsPage::OnChangeOperator() {
    const Operators::Operator *op = selected();
    if (!op) {
        Prompt::info(this, QStringLiteral("请先在列表中选择一个操作员！"));
        return;
    }
    // The id is copied first, because reload() replaces m_operators and leaves op pointing at
    // freed storage.
    const qint32 id = op->id;
    // The role and active flag come from the fields; the name field is not passed, so a changed
    // name is not saved here.
    const DbResult r = Operators::change(m_shop, id, Rights::Role(m_role->currentData().toInt()),
                                         m_active->isChecked());
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    reload(id);
    Prompt::info(this, QStringLiteral("操作员修改成功！下次登录起生效。"));
}

void COperatorsPage::OnSetPassword() {
    const Operators::Operator *op = selected();
    if (!op) {
        Prompt::info(this, QStringLiteral("请先在列表中选择一个操作员！"));
        return;
    }
    // Whatever is in the field, even an empty string, is passed on, and setPassword's result
    // decides.
    const DbResult r = Operators::setPassword(m_shop, op->id, m_password->text());
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    m_password->clear();
    Prompt::info(this, QStringLiteral("密码设置成功！"));
}

void COperatorsPage::OnShowLog() {
    // Modal log dialog, created on the stack and gone once exec() returns.
    CLogDlg dlg(m_shop, this);
    dlg.exec();
}
