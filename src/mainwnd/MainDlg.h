#pragma once

#include <QDialog>

// The program's main window: the customer list with its queries and the buttons that
// open every other dialog. Its modal loop is the life of the program.
class CMainDlg : public QDialog {
    Q_OBJECT
public:
    explicit CMainDlg(QWidget *parent = nullptr);

    void OnClose();

protected:
    void closeEvent(QCloseEvent *event) override;
};
