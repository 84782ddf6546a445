/*
 * Shows and edits one customer's points ledger on top of the shared ledger dialog. The texts and
 * column layout go to the base class, and the overrides fill the list from LedgerOps, load a
 * chosen row back into the inputs, and book or delete entries. The first radio button means
 * redemption and the second means a gift; the kind booked last decides the message shown after 新增.
 */
#include "ledgers/PointsDlg.h"

#include "controls/ReportList.h"
#include "ledgers/LedgerOps.h"
#include "res/Icons.h"
#include "store/Records.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>

namespace {
CLedgerDlg::Texts pointsTexts() {
    return {
        QStringLiteral("积分兑换"),
        QStringLiteral("当前客户积分兑换记录:"),
        QStringLiteral("积分兑换"),
        QStringLiteral("赠送积分"),
        Icons::kPointsIcon,
        Icons::kPointsFigureIcon,
        QStringLiteral("积分数:"),
        QStringLiteral(
            "日期,120;时间,120;操作类型,100;积分数,120;积分余额,120;备注,120;操作员,80;序号,0;"),
        7,
        QStringLiteral("积分数不能为空！"),
        LedgerOps::Msg::pointsInputOutOfRange(),
        QStringLiteral("请先选择一条记录后再操作!"),
        QStringLiteral("是否要删除该条记录?"),
        QStringLiteral("积分兑换表("),
    };
}
} // namespace

// The list is built before its image list is set and before the first fill, and the timer starts
// last.
CPointsDlg::CPointsDlg(Shop &shop, qint32 customerId, QWidget *parent)
    : CLedgerDlg(shop, customerId, pointsTexts(), parent) {
    setObjectName(QStringLiteral("pointsDlg"));
    build();
    CImageList images(QSize(24, 24));
    images.Add(Icons::icon(Icons::kPointsIcon));
    images.Add(Icons::icon(Icons::kPointsFigureIcon));
    m_list->SetSmallImageList(images);
    RefreshList();
    m_timer->start();
}

bool CPointsDlg::negativeMode() const {
    return m_first->isChecked();
}

bool CPointsDlg::RefreshList() {
    LedgerOps::PointsLedger ledger;
    const DbResult r = LedgerOps::loadPointsLedger(m_shop, m_nCustomerId, ledger);
    if (!beginFill(r, ledger.customer))
        return false;
    // balances holds the running balance for each entry at the same index.
    for (qsizetype i = 0; i < ledger.entries.size(); ++i) {
        const CJifenRecordset &e = ledger.entries.at(i);
        addRow({e.m_strDate, e.m_strTime, e.m_strType, QString::number(e.m_nPoints),
                QString::number(ledger.balances.at(i)), e.m_strNote, e.m_strOperator,
                QString::number(e.m_nSerial)},
               {{3, 1}});
    }
    endFill();
    return true;
}

void CPointsDlg::loadRow(int row) {
    // A redemption row checks the first radio button; any other type checks the second.
    const bool redeem = m_strType == OpType::redeem();
    m_first->setChecked(redeem);
    m_second->setChecked(!redeem);
    const QString points = m_list->GetItemText(row, 3);
    m_amount->setText(points);
    m_nPoints = Store::toInt32Saturating(points);
    m_strNote = m_list->GetItemText(row, 5);
    m_noteEdit->setText(m_strNote);
}

DbResult CPointsDlg::AddEntry(qint32 amount, const QString &note, qint32 *serial) {
    m_nPoints = amount;
    // Remembered so that addedText reports the kind actually booked, even if the radio buttons
    // change afterwards.
    m_bAddedRedemption = m_first->isChecked();
    return LedgerOps::addPointsEntry(m_shop, m_nCustomerId, m_bAddedRedemption, amount, note,
                                     serial);
}

QString CPointsDlg::addedText(qint32 amount) const {
    if (m_bAddedRedemption)
        return QStringLiteral("已记入积分兑换：积分 %1，当前积分 %2。")
            .arg(amount)
            .arg(currentPoints());
    return QStringLiteral("已记入赠送积分：积分 +%1，当前积分 %2。")
        .arg(amount)
        .arg(currentPoints());
}

DbResult CPointsDlg::deleteEntry(qint32 serial) {
    return LedgerOps::deletePointsEntry(m_shop, m_nCustomerId, serial);
}
