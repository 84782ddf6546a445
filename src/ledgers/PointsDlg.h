#pragma once

#include "ledgers/LedgerDlg.h"

// The points ledger of one customer: redemptions (negative, refused beyond the
// customer's current points) and gifts of points.
class CPointsDlg : public CLedgerDlg {
    Q_OBJECT
public:
    CPointsDlg(Shop &shop, qint32 customerId, QWidget *parent = nullptr);

protected:
    bool negativeMode() const override;
    bool RefreshList() override;
    void loadRow(int row) override;
    DbResult AddEntry(qint32 amount, const QString &note, qint32 *serial) override;
    QString addedText(qint32 amount) const override;
    DbResult deleteEntry(qint32 serial) override;

private:
    qint32 m_nPoints = 0;
    bool m_bAddedRedemption = true; // the kind the last 新增 booked
};
