/*
 * Builds the dialog that adds a customer or edits one, and carries the typed data through saving.
 * The constructor lays out the fields. It adds a level box only when the shop's level book reads
 * and is enabled. It sets the length limits and, in modify mode, fills the fields from the
 * customer passed in. OnSaveButton checks that the name and phone are given and copies the texts
 * into m_fields. It then saves through SaveCustomer, which also counts each save. If the level
 * choice changed, it writes that too. Finally it either clears the form for the next add or
 * closes. After an add, m_fields.id holds the new ID, and the level write uses that ID.
 */
#include "customers/CustomerDlg.h"

#include "ledgers/Levels.h"

#include "res/Icons.h"
#include "store/Records.h"
#include "ui/DigitsOnly.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

CCustomerDlg::CCustomerDlg(Shop &shop, CustomerOps::Mode mode,
                           const CustomerOps::CustomerFields &fields, QWidget *parent)
    : QDialog(parent), m_shop(shop), m_mode(mode), m_fields(fields) {
    setObjectName(QStringLiteral("customerDlg"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    auto *icon = new QLabel(this);
    icon->setPixmap(Icons::icon(Icons::kCustomerCardIcon).pixmap(48, 48));
    auto *phoneIcon = new QLabel(this);
    phoneIcon->setPixmap(Icons::icon(Icons::kPhoneIcon).pixmap(24, 24));

    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("nameEdit"));
    m_sex = new QComboBox(this);
    m_sex->setObjectName(QStringLiteral("sexCombo"));
    m_sex->addItems({QStringLiteral("男"), QStringLiteral("女")});
    m_phone = new QLineEdit(this);
    m_phone->setObjectName(QStringLiteral("phoneEdit"));
    // Digits only: letters and signs cannot be typed into the phone.
    DigitsOnly::install(m_phone);
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("addressEdit"));
    m_note = new QLineEdit(this);
    m_note->setObjectName(QStringLiteral("noteEdit"));
    m_continuous = new QCheckBox(QStringLiteral("连续新增"), this);
    m_continuous->setObjectName(QStringLiteral("continuousCheck"));
    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    // With auto-default off, focusing a button does not make it the dialog's default, so Enter in
    // a field does not press OK or Cancel by itself.
    for (QPushButton *b : {m_ok, m_cancel})
        b->setAutoDefault(false);

    auto *grid = new QGridLayout;
    int row = 0;
    // Puts the label in column 0, the field in column 1 and an optional extra widget in column 2,
    // then moves to the next grid row, so rows appear in the order of the calls.
    auto addRow = [&](const QString &label, QWidget *field, QWidget *extra = nullptr) {
        grid->addWidget(new QLabel(label, this), row, 0);
        grid->addWidget(field, row, 1);
        if (extra)
            grid->addWidget(extra, row, 2);
        ++row;
    };
    addRow(QStringLiteral("名字:"), m_name);
    addRow(QStringLiteral("性别:"), m_sex);
    addRow(QStringLiteral("电话:"), m_phone, phoneIcon);
    addRow(QStringLiteral("地址:"), m_address);
    addRow(QStringLiteral("备注:"), m_note);
    // The level, where the shop has levels: by 总消费, or fixed by the owner's hand.
    Levels::Book book;
    // If the book cannot be read or levels are disabled, m_level stays null, and both OnSaveButton
    // and clearForNext then skip everything about levels.
    if (Levels::readBook(m_shop, m_shop.settings().pointsRate(), book).ok() && book.enabled()) {
        // Starts as the book's first level; only modify mode asks customerLevel for the customer's
        // actual level and any fixed one, so an add always shows the first level's name.
        Levels::Level byTotal = book.levels.front();
        std::optional<qint32> fixed;
        if (m_mode == CustomerOps::ModifyMode)
            Levels::customerLevel(m_shop, m_fields.id, m_shop.settings().pointsRate(), byTotal,
                                  fixed);
        m_level = new QComboBox(this);
        m_level->setObjectName(QStringLiteral("levelCombo"));
        // This first item carries no data, so its currentData is invalid, which OnSaveButton reads
        // as "no fixed level"; every later item carries its level's id, and the one equal to the
        // stored fixed id is preselected.
        m_level->addItem(QStringLiteral("按总消费(现为%1)").arg(byTotal.name));
        for (const Levels::Level &l : book.levels) {
            m_level->addItem(QStringLiteral("固定为") + l.name, l.id);
            if (fixed && *fixed == l.id)
                m_level->setCurrentIndex(m_level->count() - 1);
        }
        // Keeps the stored choice so a save in modify mode writes the level only when the
        // selection differs from it.
        m_fixedLevel = fixed;
        addRow(QStringLiteral("会员等级:"), m_level);
    }
    grid->setColumnMinimumWidth(1, 240);

    auto *top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(grid);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_continuous);
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // At most kMaxTextLength characters per field, typed or pasted. A longer text stored
    // before the limit existed is shown whole and kept as it is unless it is edited.
    const std::pair<QLineEdit *, const QString *> limited[] = {{m_name, &m_fields.name},
                                                               {m_phone, &m_fields.phone},
                                                               {m_address, &m_fields.address},
                                                               {m_note, &m_fields.note}};
    // A stored text longer than kMaxTextLength raises that one edit's limit to the text's own
    // length, so showing it does not cut it off.
    for (const auto &[edit, stored] : limited)
        edit->setMaxLength(std::max<int>(kMaxTextLength, int(stored->size())));

    if (m_mode == CustomerOps::AddMode) {
        setWindowTitle(QStringLiteral("新增一个客户"));
        m_sex->setCurrentIndex(0);
    } else {
        setWindowTitle(QStringLiteral("修改当前客户资料"));
        m_name->setText(m_fields.name);
        m_phone->setText(m_fields.phone);
        m_address->setText(m_fields.address);
        m_note->setText(m_fields.note);
        // Falls back to the first item; the loop then selects the first item whose text starts
        // with the stored sex, and an empty stored sex keeps the first item.
        m_sex->setCurrentIndex(0);
        for (int i = 0; i < m_sex->count(); ++i) {
            if (!m_fields.sex.isEmpty() && m_sex->itemText(i).startsWith(m_fields.sex)) {
                m_sex->setCurrentIndex(i);
                break;
            }
        }
        // Continuous adding only applies to add mode, which is also the only mode OnSaveButton
        // checks it in.
        m_continuous->hide();
    }

    connect(m_ok, &QPushButton::clicked, this, &CCustomerDlg::OnSaveButton);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    KeyFilter::install(this);
    m_name->setFocus();
}

void CCustomerDlg::OnSaveButton() {
    // The checks look at the raw text, so a name or phone made only of spaces passes them.
    if (m_name->text().isEmpty()) {
        Prompt::info(this, QStringLiteral("名字不能为空！"));
        return;
    }
    if (m_phone->text().isEmpty()) {
        Prompt::info(this, QStringLiteral("电话不能为空！"));
        return;
    }
    // Texts are taken as typed, without trimming.
    m_fields.name = m_name->text();
    m_fields.sex = m_sex->currentText();
    m_fields.phone = m_phone->text();
    m_fields.address = m_address->text();
    m_fields.note = m_note->text();
    // On failure the message has already been shown, and the dialog stays open with the typed
    // texts; m_fields already holds them, and no level is written.
    if (!SaveCustomer())
        return;
    if (m_level) {
        const QVariant chosen = m_level->currentData();
        const std::optional<qint32> wanted =
            chosen.isValid() ? std::optional<qint32>(chosen.toInt()) : std::nullopt;
        // Add mode writes only when a fixed level was picked; modify mode writes whenever the
        // choice differs. For example, a stored fixed level 3 with the first item now chosen gives
        // nullopt, which clears it. The ID used is the one SaveCustomer just set for a new
        // customer.
        if (m_mode == CustomerOps::AddMode ? wanted.has_value() : wanted != m_fixedLevel) {
            const DbResult r = Levels::setFixedLevel(m_shop, m_fields.id, wanted);
            // The customer itself is saved and counted by now; only the level failed, and the
            // dialog stays open.
            if (!r.ok()) {
                Prompt::info(this, r.message());
                return;
            }
            m_fixedLevel = wanted;
        }
    }
    // In continuous add the dialog stays open for the next customer; savedCount tells the caller
    // how many were stored.
    if (m_mode == CustomerOps::AddMode && m_continuous->isChecked()) {
        clearForNext();
        return;
    }
    accept();
}

bool CCustomerDlg::SaveCustomer() {
    const DbResult r = CustomerOps::SaveCustomer(m_shop, m_mode, m_fields);
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return false;
    }
    if (!r.notice.isEmpty()) // saved, though the answer of the server was lost on the way
        Prompt::info(this, r.notice);
    // Counts every successful save, including one whose notice reports a lost server answer.
    ++m_saved;
    return true;
}

// Clears the four texts and resets sex and level to their first items; m_fields keeps the last
// saved values, which the next add overwrites before saving.
void CCustomerDlg::clearForNext() {
    m_name->clear();
    m_phone->clear();
    m_address->clear();
    m_note->clear();
    m_sex->setCurrentIndex(0);
    if (m_level)
        m_level->setCurrentIndex(0);
    m_name->setFocus();
}
