#pragma once

#include "store/Shop.h"

#include <QGroupBox>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// 数据库位置, a part of the settings dialog: this computer's database file or a database
// on a PostgreSQL server that several tills share, with the server's address, a
// connection test, and the moves of a shop's data from the file to the server and back.
// A changed choice holds from the next start of the program.
class CServerPage : public QGroupBox {
    Q_OBJECT
public:
    CServerPage(Shop &shop, QWidget *parent = nullptr);

public slots:
    void OnTestConnection(); // 测试连接
    void OnApplyDatabase();  // 应用
    void OnMoveToServer();   // 本机数据迁移到服务器
    void OnMoveToFile();     // 服务器数据迁移到本机

private:
    // The address in the fields, or nothing after telling the user what is missing.
    std::optional<ServerAddress> typedAddress();

    Shop &m_shop;
    QRadioButton *m_local = nullptr;
    QRadioButton *m_server = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_database = nullptr;
    QLineEdit *m_user = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_apply = nullptr;
    QPushButton *m_toServer = nullptr;
    QPushButton *m_toFile = nullptr;
};
