#pragma once

#include "ledgers/Levels.h"
#include "store/Shop.h"

#include <QDialog>

class QPushButton;
class QSpinBox;
class QTableWidget;

// The owner's list of membership levels (name, the 总消费 from which a customer holds it,
// its points rate) and 积分有效期, the months after which points lapse. The first level,
// "普通会员" from 0, earns at the points rate of the settings.
class CLevelsDlg : public QDialog {
    Q_OBJECT
public:
    CLevelsDlg(Shop &shop, QWidget *parent = nullptr);

    QTableWidget *table() const { return m_table; }
    QSpinBox *monthsBox() const { return m_months; }

public slots:
    void OnAddLevel();
    void OnRemoveLevel();
    // Saves both; the dialog closes once they are saved.
    void OnOk();

private:
    void addRow(const Levels::Level &level, bool first);

    Shop &m_shop;
    int m_savedMonths = 0;
    QTableWidget *m_table;
    QSpinBox *m_months;
    QPushButton *m_add, *m_remove, *m_ok, *m_cancel;
};
