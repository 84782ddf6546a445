#pragma once

#include "store/Operators.h"

#include <QGroupBox>
#include <QList>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

// 操作员, a part of the settings dialog: the shop's operators with their roles; the
// manager adds one, sets a password, changes the role or deactivates one.
class COperatorsPage : public QGroupBox {
    Q_OBJECT
public:
    COperatorsPage(Shop &shop, QWidget *parent = nullptr);

public slots:
    void OnSelectOperator(); // a row of the list chosen
    void OnAddOperator();    // 新增
    void OnChangeOperator(); // 修改 (role and active)
    void OnSetPassword();    // 设密码
    void OnShowLog();        // 操作日志

private:
    void reload(qint32 selectId = 0);
    const Operators::Operator *selected() const;

    Shop &m_shop;
    QList<Operators::Operator> m_operators;
    QListWidget *m_list = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_password = nullptr;
    QComboBox *m_role = nullptr;
    QCheckBox *m_active = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_change = nullptr;
    QPushButton *m_setPassword = nullptr;
    QPushButton *m_log = nullptr;
};
