#include "ledgers/LedgerDlg.h"

#include <algorithm>

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "export/ListExport.h"
#include "ledgers/LedgerOps.h"
#include "res/Icons.h"
#include "store/Database.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Lets only digits through from the keyboard; the minus sign comes from the sign rule.
class DigitKeys : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            const QString t = key->text();
            if (!t.isEmpty() && t.at(0).isPrint() &&
                !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
                for (QChar c : t)
                    if (c < u'0' || c > u'9')
                        return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

QLabel *iconLabel(int resourceId, int size, QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setPixmap(Icons::icon(resourceId).pixmap(size, size));
    l->setFixedSize(size, size);
    return l;
}

QLineEdit *readOnlyEdit(const char *name, QWidget *parent) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setReadOnly(true);
    // Shown only: the typing starts in the amount field, not here.
    e->setFocusPolicy(Qt::ClickFocus);
    return e;
}

} // namespace

CLedgerDlg::CLedgerDlg(Shop &shop, qint32 customerId, const Texts &texts, QWidget *parent)
    : QDialog(parent), m_shop(shop), m_texts(texts), m_nCustomerId(customerId) {}

CLedgerDlg::~CLedgerDlg() = default;

void CLedgerDlg::build() {
    setWindowTitle(m_texts.title);
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    // The customer.
    auto *custBox = new QGroupBox(QStringLiteral("当前客户信息"), this);
    auto *custGrid = new QGridLayout(custBox);
    m_custName = readOnlyEdit("nameEdit", custBox);
    m_custSex = readOnlyEdit("sexEdit", custBox);
    m_custPhone = readOnlyEdit("phoneEdit", custBox);
    m_custAddress = readOnlyEdit("addressEdit", custBox);
    m_custNote = readOnlyEdit("customerNoteEdit", custBox);
    custGrid->addWidget(iconLabel(Icons::kPhoneIcon, 32, custBox), 0, 0, 2, 1, Qt::AlignTop);
    custGrid->addWidget(new QLabel(QStringLiteral("名字:"), custBox), 0, 1);
    custGrid->addWidget(m_custName, 0, 2);
    custGrid->addWidget(new QLabel(QStringLiteral("性别:"), custBox), 0, 3);
    custGrid->addWidget(m_custSex, 0, 4);
    custGrid->addWidget(new QLabel(QStringLiteral("电话:"), custBox), 0, 5);
    custGrid->addWidget(m_custPhone, 0, 6);
    custGrid->addWidget(new QLabel(QStringLiteral("地址:"), custBox), 1, 1);
    custGrid->addWidget(m_custAddress, 1, 2, 1, 3);
    custGrid->addWidget(new QLabel(QStringLiteral("备注:"), custBox), 1, 5);
    custGrid->addWidget(m_custNote, 1, 6);
    m_custPoints = readOnlyEdit("currentPointsEdit", custBox);
    m_custPoints->setMaximumWidth(110);
    custGrid->addWidget(new QLabel(QStringLiteral("当前积分:"), custBox), 0, 7);
    custGrid->addWidget(m_custPoints, 0, 8);

    // The entries.
    auto *listLabel = new QLabel(m_texts.listLabel, this);
    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("entryList"));
    m_list->SetColumns(m_texts.columns);
    m_list->setMinimumSize(std::max(640, m_list->FitColumnsToFont() + 30), 260);

    // The entry being added or the one last clicked.
    auto *opBox = new QGroupBox(QStringLiteral("操作选择"), this);
    auto *grid = new QGridLayout(opBox);
    m_first = new QRadioButton(m_texts.firstKind, opBox);
    m_first->setObjectName(QStringLiteral("firstKindRadio"));
    m_second = new QRadioButton(m_texts.secondKind, opBox);
    m_second->setObjectName(QStringLiteral("secondKindRadio"));
    auto *kinds = new QHBoxLayout;
    kinds->addWidget(iconLabel(Icons::kCustomerCardIcon, 32, opBox));
    kinds->addWidget(iconLabel(m_texts.firstIcon, 24, opBox));
    kinds->addWidget(m_first);
    kinds->addSpacing(16);
    kinds->addWidget(iconLabel(m_texts.secondIcon, 24, opBox));
    kinds->addWidget(m_second);
    kinds->addStretch();
    grid->addLayout(kinds, 0, 0, 1, 4);

    m_amount = new QLineEdit(opBox);
    m_amount->setObjectName(QStringLiteral("amountEdit"));
    digitsOnly(m_amount, true);
    grid->addWidget(new QLabel(m_texts.amountLabel, opBox), 1, 0);
    grid->addWidget(m_amount, 1, 1);
    addExtraFields(grid, 2);
    m_noteEdit = new QLineEdit(opBox);
    m_noteEdit->setObjectName(QStringLiteral("noteEdit"));
    m_noteEdit->setMaxLength(kMaxTextLength); // typed or pasted
    grid->addWidget(new QLabel(QStringLiteral("备注:"), opBox), 3, 0);
    grid->addWidget(m_noteEdit, 3, 1, 1, 3);

    m_dateLabel = new QLabel(QStringLiteral("日期:"), opBox);
    m_dateLabel->setObjectName(QStringLiteral("dateLabel"));
    m_date = readOnlyEdit("dateEdit", opBox);
    m_timeLabel = new QLabel(QStringLiteral("时间:"), opBox);
    m_timeLabel->setObjectName(QStringLiteral("timeLabel"));
    m_time = readOnlyEdit("timeEdit", opBox);
    grid->addWidget(m_dateLabel, 4, 0);
    grid->addWidget(m_date, 4, 1);
    grid->addWidget(m_timeLabel, 4, 2);
    grid->addWidget(m_time, 4, 3);

    m_add = new QPushButton(QStringLiteral("新增"), opBox);
    m_add->setObjectName(QStringLiteral("addButton"));
    m_delete = new QPushButton(QStringLiteral("删除"), opBox);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    for (QPushButton *b : {m_add, m_delete}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_add);
    buttons->addWidget(m_delete);
    grid->addLayout(buttons, 5, 0, 1, 4);

    auto *main = new QVBoxLayout(this);
    main->addWidget(custBox);
    main->addWidget(listLabel);
    main->addWidget(m_list, 1);
    main->addWidget(opBox);

    // The state at the start: the first kind chosen, nothing loaded.
    m_first->setChecked(true);
    setLoadedVisible(false);

    connect(m_add, &QPushButton::clicked, this, &CLedgerDlg::OnAdd);
    connect(m_delete, &QPushButton::clicked, this, &CLedgerDlg::OnDelete);
    connect(m_list, &CReportList::rowClicked, this, &CLedgerDlg::OnClickList);
    connect(m_list, &CReportList::rowRightClicked, this, &CLedgerDlg::OnRclickList);

    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &CLedgerDlg::OnTimer);

    KeyFilter::install(this);
}

void CLedgerDlg::digitsOnly(QLineEdit *edit, bool signAllowed) {
    edit->installEventFilter(new DigitKeys(edit));
    // Pasted text: digits only, and minus signs where the sign rule tidies them.
    edit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(signAllowed ? QStringLiteral("[-0-9]*") : QStringLiteral("[0-9]*")),
        edit));
}

bool CLedgerDlg::beginFill(const DbResult &loaded, const CKehuRecordset &c) {
    if (!loaded.ok()) {
        if (loaded.status != DbResult::ConnectFailed)
            m_list->DeleteAllRows();
        showResult(loaded);
        return false;
    }
    showCustomer(c.m_strName, c.m_strSex, c.m_strPhone, c.m_strAddress, c.m_strNote);
    m_custPoints->setText(QString::number(c.m_nPoints));
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    return true;
}

void CLedgerDlg::addRow(const QStringList &cells,
                        std::initializer_list<std::pair<int, int>> images) {
    const int row = m_list->InsertRow(m_list->GetItemCount(), cells.value(0));
    for (int c = 1; c < cells.size(); ++c)
        m_list->SetCellText(row, c, cells.at(c));
    for (const auto &[column, image] : images)
        m_list->SetCellImage(row, column, image);
}

void CLedgerDlg::endFill() {
    m_list->setUpdatesEnabled(true);
}

void CLedgerDlg::showCustomer(const QString &name, const QString &sex, const QString &phone,
                              const QString &address, const QString &note) {
    m_custName->setText(name);
    m_custSex->setText(sex);
    m_custPhone->setText(phone);
    m_custAddress->setText(address);
    m_custNote->setText(note);
    m_strExportTitle = QStringLiteral("客户名字-") + name;
}

void CLedgerDlg::setLoadedVisible(bool visible) {
    for (QWidget *w : {static_cast<QWidget *>(m_dateLabel), static_cast<QWidget *>(m_date),
                       static_cast<QWidget *>(m_timeLabel), static_cast<QWidget *>(m_time),
                       static_cast<QWidget *>(m_delete)})
        w->setVisible(visible);
}

void CLedgerDlg::clearFields() {
    m_amount->clear();
    m_noteEdit->clear();
    clearExtraFields();
    setLoadedVisible(false);
}

void CLedgerDlg::showResult(const DbResult &r) {
    if (!r.ok())
        Prompt::info(this, r.message());
}

void CLedgerDlg::OnTimer() {
    const QString t = m_amount->text();
    const QString signedText = LedgerOps::applySignRule(t, negativeMode());
    if (signedText != t)
        m_amount->setText(signedText);
}

void CLedgerDlg::OnClickList(int row) {
    if (row < 0 || !m_list->IsValidRow(row))
        return;
    m_strDate = m_list->GetItemText(row, 0);
    m_strTime = m_list->GetItemText(row, 1);
    m_strType = m_list->GetItemText(row, 2);
    m_date->setText(m_strDate);
    m_time->setText(m_strTime);
    loadRow(row);
    m_nSerial = Store::toInt32Saturating(m_list->GetItemText(row, m_texts.serialColumn));
    setLoadedVisible(true);
}

void CLedgerDlg::OnAdd() {
    const QString typed = m_amount->text();
    if (typed.isEmpty()) {
        Prompt::info(this, m_texts.emptyAmount);
        return;
    }
    // The sign follows the chosen kind even when the timer has not yet run since the
    // last key press.
    const QString signedText = LedgerOps::applySignRule(typed, negativeMode());
    if (signedText != typed)
        m_amount->setText(signedText);
    // A field that holds no digit (nothing but the sign, as the refund and redemption
    // modes leave it) is empty: a refund or redemption of nothing is not booked.
    if (signedText.isEmpty() || signedText == QLatin1String("-")) {
        Prompt::info(this, m_texts.emptyAmount);
        return;
    }
    const std::optional<qint32> amount = LedgerOps::parseTypedNumber(signedText);
    if (!amount) {
        Prompt::info(this, m_texts.amountRange);
        return;
    }
    if (!readExtraFields())
        return;
    m_strNote = m_noteEdit->text();
    const DbResult r = AddEntry(*amount, m_strNote);
    if (!r.ok()) {
        showResult(r);
        return;
    }
    clearFields();
    RefreshList();
}

void CLedgerDlg::OnDelete() {
    const int row = m_list->GetFirstSelectedRow();
    if (row < 0) {
        Prompt::info(this, m_texts.noRow);
        return;
    }
    if (!Prompt::confirm(this, m_texts.confirmDelete, QStringLiteral("删除提示")))
        return;
    // The entry is identified by its serial alone; what it gave or took is read back
    // from the database, not from whatever row was loaded into the fields last.
    m_nSerial = Store::toInt32Saturating(m_list->GetItemText(row, m_texts.serialColumn));
    const DbResult r = deleteEntry(m_nSerial);
    if (r.status == DbResult::ConnectFailed) {
        showResult(r);
        return;
    }
    if (r.ok())
        clearFields();
    else
        showResult(r);
    RefreshList();
}

void CLedgerDlg::OnRclickList(int row, const QPoint &globalPos) {
    CPopupMenu menu(this);
    menu.SetSelectedBackground(0xFF9966);
    if (row >= 0 && m_list->IsValidRow(row)) {
        // The row under the mouse becomes the selected one and is loaded, so that the
        // delete command acts on exactly this row.
        m_list->SelectRow(row);
        OnClickList(row);
        menu.AppendODMenu(new CPopupMenuItem(ID_DELETE_ENTRY, QStringLiteral("删除该条记录"),
                                             Icons::icon(Icons::kDeleteIcon), 32));
    }
    menu.AppendODMenu(new CPopupMenuItem(ID_EXPORT_LIST, QStringLiteral("导出到EXCEL文件"),
                                         Icons::icon(Icons::kExportIcon), 32));
    const int command = menu.TrackPopupMenu(globalPos, this);
    if (command == ID_DELETE_ENTRY)
        OnDelete();
    else if (command == ID_EXPORT_LIST)
        OnExport();
}

void CLedgerDlg::OnExport() {
    ExportListToExcel(*m_list, m_texts.exportPrefix + m_strExportTitle + QStringLiteral(")"));
}
