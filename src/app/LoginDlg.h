#pragma once

#include "store/Operators.h"

#include <QDateTime>
#include <QDialog>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the operator and his password before the main window opens. While the shop has
// one active operator, only the password is asked for, as before operators existed.
class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // clock: the time of each try (tests give their own); the system clock by default.
    explicit CLoginDlg(Shop &shop, QWidget *parent = nullptr, Clock clock = {});

    QLineEdit *passwordEdit() const { return m_password; }
    // The choice of operator; hidden while there is only one.
    QComboBox *operatorCombo() const { return m_operator; }

public slots:
    void OnLoginOK();

private:
    Shop &m_shop;
    Clock m_clock;
    QList<Operators::Operator> m_operators;
    QLabel *m_operatorLabel;
    QComboBox *m_operator;
    QLineEdit *m_password;
    QPushButton *m_ok;
    QPushButton *m_exit;
};
