/*
 * Specializes CLedgerDlg for the consumption ledger. consumeTexts() gives the base dialog its
 * titles, icons, column spec and messages. The overrides add a cost field that is shown only for a
 * purchase, fill the list from LedgerOps::loadConsumeLedger, and book or delete entries through
 * LedgerOps. AddEntry records whether it booked a purchase and how many points that gave, and
 * addedText reports from those two fields.
 */
#include "ledgers/ConsumeDlg.h"

#include "controls/ReportList.h"
#include "ledgers/LedgerOps.h"
#include "res/Icons.h"
#include "store/Records.h"
#include "store/Settings.h"
#include "ui/DigitsOnly.h"
#include "ui/Prompt.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>

namespace {
// The column spec has eight columns: 序号 is last, at index 7, with width 0.
CLedgerDlg::Texts consumeTexts() {
    return {
        QStringLiteral("消费购买"),
        QStringLiteral("当前客户消费购买记录:"),
        QStringLiteral("消费购买"),
        QStringLiteral("退现返还"),
        Icons::kConsumeIcon,
        Icons::kAmountIcon,
        QStringLiteral("消费金额:"),
        QStringLiteral(
            "日期,120;时间,120;操作类型,100;消费金额,120;成本,120;备注,120;操作员,80;序号,0;"),
        7,
        QStringLiteral("消费金额不能为空！"),
        LedgerOps::Msg::amountOutOfRange(),
        QStringLiteral("请先选择一条消费购买记录后再操作!"),
        QStringLiteral("是否要删除该条消费购买记录?"),
        QStringLiteral("消费购买表("),
    };
}
} // namespace

CConsumeDlg::CConsumeDlg(Shop &shop, qint32 customerId, QWidget *parent)
    : CLedgerDlg(shop, customerId, consumeTexts(), parent) {
    setObjectName(QStringLiteral("consumeDlg"));
    build();
    // Images are added in a fixed order: the consume icon is index 0, the amount icon 1 and the
    // cost icon 2.
    CImageList images(QSize(24, 24));
    images.Add(Icons::icon(Icons::kConsumeIcon));
    images.Add(Icons::icon(Icons::kAmountIcon));
    images.Add(Icons::icon(Icons::kCostIcon));
    m_list->SetSmallImageList(images);
    connect(m_first, &QRadioButton::clicked, this, &CConsumeDlg::OnTypeRadio);
    connect(m_second, &QRadioButton::clicked, this, &CConsumeDlg::OnTypeRadio);
    // Run once so that the cost field's visibility matches the radio checked before any click.
    OnTypeRadio();
    RefreshList();
    m_timer->start();
}

void CConsumeDlg::addExtraFields(QGridLayout *grid, int row) {
    // The cost widgets are parented to the amount field's box so they sit in the same group.
    QWidget *box = m_amount->parentWidget();
    m_costLabel = new QLabel(QStringLiteral("成本:"), box);
    m_costLabel->setObjectName(QStringLiteral("costLabel"));
    m_costIcon = new QLabel(box);
    m_costIcon->setObjectName(QStringLiteral("costIcon"));
    m_costIcon->setPixmap(Icons::icon(Icons::kCostIcon).pixmap(24, 24));
    m_costIcon->setFixedSize(24, 24);
    m_cost = new QLineEdit(box);
    m_cost->setObjectName(QStringLiteral("costEdit"));
    DigitsOnly::install(m_cost); // a cost is never negative
    m_cost->setFixedWidth(numberFieldWidth(m_cost));
    grid->addWidget(m_costLabel, row, 0);
    grid->addWidget(m_cost, row, 1);
    grid->addWidget(m_costIcon, row, 2);
}

bool CConsumeDlg::negativeMode() const {
    return m_second->isChecked();
}

void CConsumeDlg::OnTypeRadio() {
    const bool purchase = m_first->isChecked();
    m_costLabel->setVisible(purchase);
    m_costIcon->setVisible(purchase);
    m_cost->setVisible(purchase);
}

bool CConsumeDlg::RefreshList() {
    LedgerOps::ConsumeLedger ledger;
    const DbResult r = LedgerOps::loadConsumeLedger(m_shop, m_nCustomerId, ledger);
    if (!beginFill(r, ledger.customer))
        return false;
    for (const CXiaofeiRecordset &e : std::as_const(ledger.entries))
        addRow({e.m_strDate, e.m_strTime, e.m_strType, QString::number(e.m_nAmount),
                QString::number(e.m_nCost), e.m_strNote, e.m_strOperator,
                QString::number(e.m_nSerial)},
               {{3, 1}, {4, 2}});
    endFill();
    return true;
}

void CConsumeDlg::loadRow(int row) {
    // Any type other than OpType::purchase() is loaded as a refund.
    const bool purchase = m_strType == OpType::purchase();
    m_first->setChecked(purchase);
    m_second->setChecked(!purchase);
    OnTypeRadio();
    const QString amount = m_list->GetItemText(row, 3);
    const QString cost = m_list->GetItemText(row, 4);
    m_amount->setText(amount);
    // List texts are converted with saturation, so a value beyond 32 bits becomes the nearest
    // limit instead of failing.
    m_nAmount = Store::toInt32Saturating(amount);
    m_cost->setText(cost);
    m_nCost = Store::toInt32Saturating(cost);
    m_strNote = m_list->GetItemText(row, 5);
    m_noteEdit->setText(m_strNote);
}

bool CConsumeDlg::readExtraFields() {
    // Reset first, so a refund or an empty cost field gives 0 and no earlier cost stays behind.
    m_nCost = 0;
    // The cost counts for a purchase only; a refund is stored with cost 0.
    if (!m_first->isChecked())
        return true;
    const QString text = m_cost->text().trimmed();
    if (text.isEmpty())
        return true;
    const std::optional<qint32> cost = LedgerOps::parseTypedNumber(text);
    // Text that parseTypedNumber does not accept shows the cost warning and returns false, with
    // m_nCost left at 0.
    if (!cost) {
        Prompt::warning(this, LedgerOps::Msg::costOutOfRange());
        return false;
    }
    m_nCost = *cost;
    return true;
}

void CConsumeDlg::clearExtraFields() {
    m_cost->clear();
}

DbResult CConsumeDlg::AddEntry(qint32 amount, const QString &note, qint32 *serial) {
    // m_nCost here is whatever readExtraFields last set. The kind of entry and its points are kept
    // for addedText; a refund gives no points. Points come from Settings::pointsFor at the shop's
    // current rate, and that same rate is passed to addConsumeEntry.
    m_nAmount = amount;
    const int rate = m_shop.settings().pointsRate();
    const bool purchase = m_first->isChecked();
    m_bAddedPurchase = purchase;
    m_nGiven = purchase ? Settings::pointsFor(amount, rate) : 0;
    return LedgerOps::addConsumeEntry(m_shop, m_nCustomerId, purchase, amount, m_nCost, note, rate,
                                      serial);
}

QString CConsumeDlg::addedText(qint32 amount) const {
    // The text follows m_bAddedPurchase, the kind that AddEntry last booked, not the radio's
    // current state.
    if (!m_bAddedPurchase)
        return QStringLiteral("已记入退现返还：金额 %1，积分不变，当前积分 %2。")
            .arg(amount)
            .arg(currentPoints());
    return QStringLiteral("已记入消费购买：金额 %1，成本 %2，积分 +%3，当前积分 %4。")
        .arg(amount)
        .arg(m_nCost)
        .arg(m_nGiven)
        .arg(currentPoints());
}

DbResult CConsumeDlg::deleteEntry(qint32 serial) {
    return LedgerOps::deleteConsumeEntry(m_shop, m_nCustomerId, serial);
}
