#pragma once

#include "controls/ReportList.h"
#include "customers/CustomerQueries.h"
#include "customers/CustomerReader.h"

#include <QDate>
#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

#include "ledgers/Levels.h"
#include "settings/AutoBackup.h"
#include "store/Shop.h"

class CPopupMenu;
class CReportList;
class CTrayIcon;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The program's main window: the customer list with its query box, the buttons that open
// every other dialog, the list and tray menus. Its modal loop is the life of the program.
class CMainDlg : public QDialog {
    Q_OBJECT
public:
    // Command identifiers of the menus.
    enum Command {
        ID_MODIFY_CUSTOMER = 32771,
        ID_DELETE_CUSTOMER = 32772,
        ID_POINTS = 32773,
        ID_CONSUME = 32774,
        ID_ADD_CUSTOMER = 32775,
        ID_EXPORT = 32776,
        ID_SHOW_MAIN = 32777,
        ID_SETTINGS = 32778,
        ID_STATISTICS = 32779,
        ID_EXIT = 32780,
        ID_HELP = 32781,
        ID_ABOUT = 32782,
        ID_IMPORT = 32783,
    };

    CMainDlg(Shop &shop, AutoBackup::Copier &backup, QWidget *parent = nullptr);
    ~CMainDlg() override;

    // Runs the window until it is closed. Hiding it to the tray does not end the loop.
    int exec() override;

    // The customer list and its queries. The first rows show when FillCustomerList
    // returns (a short result is complete then); the rest arrive while the window keeps
    // answering, with the count under the list. A new query stops the old reading.
    void FillCustomerList(const CustomerQueries::Query &query);
    // Rows of the last query are still arriving.
    bool isFilling() const { return m_reader != nullptr; }
    // The line under the list (progress of the reading; empty hides it).
    void setListStatus(const QString &text);
    void OnSelchangeCondition();
    void OnQueryButton();
    QString listCaption() const { return m_strListCaption; }
    // The line under the list: "共 N 个客户" after each fill; other news about the list
    // (such as the progress of a long fill) can take its place.
    static QString customerCountText(int count);

    // Customer commands.
    void OnAddCustomer();
    void OnModifyCustomer();
    void OnDeleteCustomer();
    void OnConsume();
    void OnPoints();
    void OnSettings();
    void OnStatistics();
    void OnExport();
    void OnImport();
    void OnHelp();
    void OnAbout();
    void OnExitCommand();
    void OnClose();
    // Carries out a menu command.
    void OnCommand(int command);

    // The menus, built for the current state (the caller shows and deletes them).
    std::unique_ptr<CPopupMenu> buildListMenu(bool onRow) const;
    std::unique_ptr<CPopupMenu> buildCustomerMenu() const;
    std::unique_ptr<CPopupMenu> buildTrayMenu() const;

    CReportList *list() const { return m_list; }
    CTrayIcon *trayIcon() const { return m_tray; }
    // The ID of the selected customer (first selected row), or -1 when none is selected.
    int selectedCustomerId() const;

    // A mouse message on the tray icon (CTrayIcon::MouseMessage).
    void OnTrayNotification(int message);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Whether the operator may do this: what he may not do is not offered at all.
    bool may(Rights::Right right) const;
    void OnListRightClick(int row, const QPoint &globalPos);
    void OnCustomerMenu();
    void showMenu(CPopupMenu &menu, const QPoint &globalPos);
    void showFromTray();
    void takeRows();
    void appendCustomerRow(const QStringView (&cells)[CustomerReader::kCells]);
    void finishFill();
    void stopFill();
    // Books the lapses due, reads the levels, and shows the level column and the extra
    // conditions where the shop uses them.
    void updateMembership();
    // The selected condition's number (CustomerQueries), -1 for none.
    int conditionNumber() const;
    // The hidden column of the customer's ID: the last one.
    int idColumn() const;

    Shop &m_shop;
    AutoBackup::Copier &m_backup;
    CReportList *m_list;
    QComboBox *m_condition;
    QLabel *m_searchLabel;
    QLineEdit *m_searchEdit;
    QPushButton *m_queryButton;
    QLabel *m_listStatus;
    CTrayIcon *m_tray;
    bool m_hasTray = false;
    QString m_strListCaption;
    std::optional<CustomerQueries::Query> m_shownQuery; // what the list shows
    // The reading of the list's rows, while they arrive; readers given up on finish on
    // their own (a server may still be sending) and are dropped when they have.
    std::unique_ptr<CustomerReader> m_reader;
    std::vector<std::unique_ptr<CustomerReader>> m_retired;
    qint64 m_filledRows = 0;
    CReportList::Place m_fillPlace;
    bool m_fillSameQuery = false;
    bool m_fillAsync = false;   // rows arrived after FillCustomerList returned
    bool m_fillTouched = false; // the user changed the selection while they did
    bool m_restoring = false;
    bool m_exportAfterFill = false;
    Levels::Book m_levels;
    bool m_showLevels = false;
    QDate m_lapsesBookedOn;
};
