#pragma once

#include "ledgers/LedgerDlg.h"

// The consumption ledger of one customer: purchases (amount and cost; they give points)
// and cash refunds (a negative amount, no cost, no points).
class CConsumeDlg : public CLedgerDlg {
    Q_OBJECT
public:
    CConsumeDlg(Shop &shop, qint32 customerId, QWidget *parent = nullptr);

public slots:
    // Shows the cost field for a purchase only.
    void OnTypeRadio();

protected:
    void addExtraFields(QGridLayout *grid, int row) override;
    bool negativeMode() const override;
    bool RefreshList() override;
    void loadRow(int row) override;
    DbResult AddEntry(qint32 amount, const QString &note, qint32 *serial) override;
    QString addedText(qint32 amount) const override;
    DbResult deleteEntry(qint32 serial) override;
    bool readExtraFields() override;
    void clearExtraFields() override;

private:
    qint32 m_nAmount = 0;
    qint32 m_nCost = 0;
    // What the last 新增 booked: a purchase (and the points it gave) or a refund.
    bool m_bAddedPurchase = true;
    qint32 m_nGiven = 0;
    QLabel *m_costLabel = nullptr; // 1023
    QLabel *m_costIcon = nullptr;  // 1026
    QLineEdit *m_cost = nullptr;   // 1016
};
