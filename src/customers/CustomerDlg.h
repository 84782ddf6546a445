#pragma once

#include "customers/CustomerOps.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// Adds a customer (add mode) or changes the selected customer's data (modify mode).
class CCustomerDlg : public QDialog {
    Q_OBJECT
public:
    // In modify mode fields holds the customer as the list shows him.
    CCustomerDlg(Shop &shop, CustomerOps::Mode mode, const CustomerOps::CustomerFields &fields,
                 QWidget *parent = nullptr);

    CustomerOps::Mode mode() const { return m_mode; }
    const CustomerOps::CustomerFields &fields() const { return m_fields; }
    // Customers saved during this run of the dialog (continuous add saves several).
    int savedCount() const { return m_saved; }

public slots:
    void OnSaveButton();

private:
    bool SaveCustomer();
    void clearForNext();

    Shop &m_shop;
    CustomerOps::Mode m_mode;
    CustomerOps::CustomerFields m_fields;
    int m_saved = 0;
    QLineEdit *m_name;
    QComboBox *m_sex;
    QLineEdit *m_phone;
    QLineEdit *m_address;
    QLineEdit *m_note;
    QCheckBox *m_continuous;
    QComboBox *m_level = nullptr; // where the shop has levels
    std::optional<qint32> m_fixedLevel;
    QPushButton *m_ok;
    QPushButton *m_cancel;
};
