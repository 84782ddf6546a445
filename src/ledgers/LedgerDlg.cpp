#include "ledgers/LedgerDlg.h"

#include <algorithm>

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "export/ListExport.h"
#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
#include "ledgers/Levels.h"
#include "res/Icons.h"
#include "store/Database.h"
#include "ui/DigitsOnly.h"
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
#include <QTimer>
#include <QVBoxLayout>

namespace {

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
    m_custSex->setFixedWidth(m_custSex->fontMetrics().horizontalAdvance(QStringLiteral("男女")) +
                             24);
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
    // Membership: the level held and the next points to lapse, shown only where the shop
    // uses levels or lets points lapse.
    m_custLevelLabel = new QLabel(QStringLiteral("会员等级:"), custBox);
    m_custLevel = readOnlyEdit("levelEdit", custBox);
    m_custLevel->setMaximumWidth(110);
    custGrid->addWidget(m_custLevelLabel, 1, 7);
    custGrid->addWidget(m_custLevel, 1, 8);
    m_lapseHint = new QLabel(custBox);
    m_lapseHint->setObjectName(QStringLiteral("lapseHint"));
    m_lapseHint->setStyleSheet(QStringLiteral("color: #b03000;"));
    custGrid->addWidget(m_lapseHint, 2, 1, 1, 8);
    for (QWidget *w : {static_cast<QWidget *>(m_custLevelLabel),
                       static_cast<QWidget *>(m_custLevel), static_cast<QWidget *>(m_lapseHint)})
        w->hide();
    // Points due to lapse by today are booked before the balances are shown.
    Expiry::bookDue(m_shop, LedgerOps::now().date());

    // The entries.
    auto *listLabel = new QLabel(m_texts.listLabel, this);
    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("entryList"));
    m_list->SetColumns(m_texts.columns);
    // Every column in sight where the screen allows; a narrow screen scrolls them sideways.
    const int listWidth = m_list->FitColumnsToFont() + 30;
    m_list->setMinimumSize(480, 200);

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
    // Digits from the keyboard; the minus sign of the kind that takes away comes from the
    // sign rule.
    DigitsOnly::installSigned(m_amount);
    m_amount->setFixedWidth(numberFieldWidth(m_amount));
    grid->addWidget(new QLabel(m_texts.amountLabel, opBox), 1, 0);
    grid->addWidget(m_amount, 1, 1);
    addExtraFields(grid, 2);
    m_noteEdit = new QLineEdit(opBox);
    m_noteEdit->setObjectName(QStringLiteral("noteEdit"));
    m_noteEdit->setMaxLength(kMaxTextLength); // typed or pasted
    grid->addWidget(new QLabel(QStringLiteral("备注:"), opBox), 3, 0);
    grid->addWidget(m_noteEdit, 3, 1, 1, 4);

    m_dateLabel = new QLabel(QStringLiteral("日期:"), opBox);
    m_dateLabel->setObjectName(QStringLiteral("dateLabel"));
    m_date = readOnlyEdit("dateEdit", opBox);
    m_timeLabel = new QLabel(QStringLiteral("时间:"), opBox);
    m_timeLabel->setObjectName(QStringLiteral("timeLabel"));
    m_time = readOnlyEdit("timeEdit", opBox);
    const int stampWidth =
        m_date->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00")) + 24;
    m_date->setFixedWidth(stampWidth);
    m_time->setFixedWidth(stampWidth);
    auto *stamp = new QHBoxLayout;
    stamp->addWidget(m_date);
    stamp->addSpacing(12);
    stamp->addWidget(m_timeLabel);
    stamp->addWidget(m_time);
    stamp->addStretch();
    grid->addWidget(m_dateLabel, 4, 0);
    grid->addLayout(stamp, 4, 1, 1, 4);
    // The fields keep their width; what is left goes to the note's column.
    grid->setColumnStretch(4, 1);

    m_result = new QLabel(opBox);
    m_result->setObjectName(QStringLiteral("resultLabel"));
    m_result->setWordWrap(true);
    m_result->setStyleSheet(QStringLiteral("color: #1d6b3a;"));
    m_add = new QPushButton(QStringLiteral("新增"), opBox);
    m_add->setObjectName(QStringLiteral("addButton"));
    m_delete = new QPushButton(QStringLiteral("删除"), opBox);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    m_close = new QPushButton(QStringLiteral("关闭"), opBox);
    m_close->setObjectName(QStringLiteral("closeButton"));
    for (QPushButton *b : {m_add, m_delete, m_close}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_result, 1);
    buttons->addWidget(m_add);
    buttons->addWidget(m_delete);
    buttons->addSpacing(16);
    buttons->addWidget(m_close);
    grid->addLayout(buttons, 5, 0, 1, 5);
    // Fields that come and go (the loaded entry's date and time, 删除, the cost of a
    // purchase) keep their place while hidden: nothing moves when the kind changes or a
    // row is loaded.
    for (QWidget *w : opBox->findChildren<QWidget *>()) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }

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
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_list, &CReportList::rowClicked, this, &CLedgerDlg::OnClickList);
    connect(m_list, &CReportList::rowRightClicked, this, &CLedgerDlg::OnRclickList);

    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &CLedgerDlg::OnTimer);

    KeyFilter::install(this);
    resize(std::max(sizeHint().width(), listWidth + 40), sizeHint().height() + 80);
}

int CLedgerDlg::numberFieldWidth(const QLineEdit *edit) {
    // The longest whole number a field takes, with room for the frame.
    return edit->fontMetrics().horizontalAdvance(QStringLiteral("-2147483648")) + 24;
}

bool CLedgerDlg::selectEntry(qint32 serial) {
    const QString key = QString::number(serial);
    for (int row = m_list->GetItemCount() - 1; row >= 0; --row) {
        if (m_list->GetItemText(row, m_texts.serialColumn) == key) {
            m_list->SelectRow(row);
            m_list->scrollTo(m_list->model()->index(row, 0));
            return true;
        }
    }
    return false;
}

QString CLedgerDlg::currentPoints() const {
    return m_custPoints->text();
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
    showMembership(c);
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    return true;
}

void CLedgerDlg::showMembership(const CKehuRecordset &c) {
    Levels::Book book;
    const bool levels =
        Levels::readBook(m_shop, m_shop.settings().pointsRate(), book).ok() && book.enabled();
    m_custLevelLabel->setVisible(levels);
    m_custLevel->setVisible(levels);
    if (levels)
        m_custLevel->setText(book.held(c.m_ID, c.m_nTotalConsume).name);
    std::optional<Expiry::Next> next;
    const bool lapses = Expiry::nextLapse(m_shop, c.m_ID, next).ok() && next && next->points > 0;
    m_lapseHint->setVisible(lapses);
    m_lapseHint->setText(lapses ? Expiry::hint(*next) : QString());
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
    // Deleting entries is the manager's: a cashier is not offered the button at all.
    if (!m_shop.check(Rights::Right::DeleteEntry).ok())
        m_delete->setVisible(false);
}

void CLedgerDlg::clearFields() {
    m_amount->clear();
    m_noteEdit->clear();
    clearExtraFields();
    setLoadedVisible(false);
}

void CLedgerDlg::showResult(const DbResult &r) {
    if (!r.ok())
        Prompt::warning(this, r.message());
    else if (!r.notice.isEmpty()) // a booking found saved after a lost answer says so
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
    m_result->clear();
}

void CLedgerDlg::OnAdd() {
    const QString typed = m_amount->text();
    if (typed.isEmpty()) {
        Prompt::warning(this, m_texts.emptyAmount);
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
        Prompt::warning(this, m_texts.emptyAmount);
        return;
    }
    const std::optional<qint32> amount = LedgerOps::parseTypedNumber(signedText);
    if (!amount) {
        Prompt::warning(this, m_texts.amountRange);
        return;
    }
    if (!readExtraFields())
        return;
    m_strNote = m_noteEdit->text();
    qint32 serial = 0;
    const DbResult r = AddEntry(*amount, m_strNote, &serial);
    if (!r.ok()) {
        m_result->clear();
        showResult(r);
        return;
    }
    showResult(r);
    clearFields();
    // The new entry in sight and a word of what was booked, so that nobody books it twice.
    if (RefreshList())
        selectEntry(serial);
    m_result->setText(addedText(*amount));
    m_amount->setFocus();
}

void CLedgerDlg::OnDelete() {
    const int row = m_list->GetFirstSelectedRow();
    if (row < 0) {
        Prompt::warning(this, m_texts.noRow);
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
    showResult(r);
    const bool loaded = RefreshList();
    if (r.ok())
        m_result->setText(loaded
                              ? QStringLiteral("已删除该条记录，当前积分 %1。").arg(currentPoints())
                              : QStringLiteral("已删除该条记录。"));
    else
        m_result->clear();
}

void CLedgerDlg::OnRclickList(int row, const QPoint &globalPos) {
    CPopupMenu menu(this);
    menu.SetSelectedBackground(0xFF9966);
    if (row >= 0 && m_list->IsValidRow(row)) {
        // The row under the mouse becomes the selected one and is loaded, so that the
        // delete command acts on exactly this row.
        m_list->SelectRow(row);
        OnClickList(row);
        if (m_shop.check(Rights::Right::DeleteEntry).ok())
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
