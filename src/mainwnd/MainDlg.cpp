#include "mainwnd/MainDlg.h"

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "customers/CustomerDlg.h"
#include "customers/CustomerOps.h"
#include "export/ListExport.h"
#include "import/ImportDlg.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/AboutDlg.h"
#include "mainwnd/BackupNotice.h"
#include "mainwnd/HelpWindow.h"
#include "mainwnd/TrayIcon.h"
#include "mainwnd/UpdateCheck.h"
#include "res/Icons.h"
#include "settings/AutoBackup.h"
#include "settings/SettingsDlg.h"
#include "stats/StatDlg.h"
#include "store/Settings.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QApplication>
#include <QCloseEvent>

#include <QComboBox>
#include <QCursor>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>

namespace {
constexpr COLORREF kMenuSelection = 0xFF9966;
const char *const kCustomerColumns =
    "名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;总消费,110;总成本,110;总盈利,110;ID,0;";
constexpr int kIdColumn = 9;

QPushButton *makeButton(const QString &text, const char *name, int iconId, QWidget *parent) {
    auto *b = new QPushButton(Icons::icon(iconId), text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    b->setIconSize(QSize(24, 24));
    b->setMinimumHeight(34);
    return b;
}

// A clickable banner: the about box lives behind it, as the desktop offers no system
// menu of the window to carry that entry.
class Banner : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent *) override {
        if (onClick)
            onClick();
    }
};
} // namespace

CMainDlg::CMainDlg(Shop &shop, AutoBackup::Copier &backup, QWidget *parent)
    : QDialog(parent), m_shop(shop), m_backup(backup) {
    setObjectName(QStringLiteral("mainDlg"));
    // Which database the tills share (or this computer's own) shows in the title.
    setWindowTitle(QStringLiteral("青禾客户积分管理系统 v2.0 - ") + m_shop.source().describe());
    setWindowIcon(Icons::icon(Icons::kAppIcon));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    auto *banner = new Banner(this);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setPixmap(Icons::bitmap(Icons::kBanner));
    banner->setToolTip(QStringLiteral("关于青禾客户积分管理系统..."));
    banner->onClick = [this] { OnAbout(); };

    m_condition = new QComboBox(this);
    m_condition->setObjectName(QStringLiteral("conditionCombo"));
    m_condition->addItems(CustomerQueries::conditionTexts());
    m_condition->setMaxVisibleItems(20);
    m_condition->setMinimumWidth(200);
    m_searchLabel = new QLabel(QStringLiteral("特定内容:"), this);
    m_searchLabel->setObjectName(QStringLiteral("searchLabel"));
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("searchEdit"));
    m_searchEdit->setMinimumWidth(180);
    m_queryButton = makeButton(QStringLiteral("查询"), "queryButton", Icons::kQueryIcon, this);

    QPushButton *settings =
        makeButton(QStringLiteral("系统设置"), "settingsButton", Icons::kSettingsIcon, this);
    QPushButton *customers =
        makeButton(QStringLiteral("客户管理"), "customerButton", Icons::kNewCustomerIcon, this);
    QPushButton *points =
        makeButton(QStringLiteral("积分兑换"), "pointsButton", Icons::kPointsIcon, this);
    QPushButton *consume =
        makeButton(QStringLiteral("消费购买"), "consumeButton", Icons::kConsumeIcon, this);
    QPushButton *stats =
        makeButton(QStringLiteral("数据统计"), "statsButton", Icons::kStatisticsIcon, this);
    QPushButton *help =
        makeButton(QStringLiteral("使用说明"), "helpButton", Icons::kHelpIcon, this);

    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("customerList"));
    m_list->SetColumns(QString::fromUtf8(kCustomerColumns));
    const int listWidth = m_list->FitColumnsToFont();
    CImageList images(QSize(24, 24));
    for (int id : {Icons::kCustomerRowIcon, Icons::kPhoneIcon, Icons::kPointsFigureIcon,
                   Icons::kAmountIcon, Icons::kCostIcon, Icons::kProfitIcon})
        images.Add(Icons::icon(id));
    m_list->SetSmallImageList(images);

    auto *query = new QHBoxLayout;
    query->addWidget(new QLabel(QStringLiteral("查询条件:"), this));
    query->addWidget(m_condition);
    query->addSpacing(12);
    query->addWidget(m_searchLabel);
    query->addWidget(m_searchEdit);
    query->addWidget(m_queryButton);
    query->addStretch();
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {settings, customers, points, consume, stats, help})
        buttons->addWidget(b);
    auto *right = new QVBoxLayout;
    right->addStretch();
    right->addLayout(query);
    right->addSpacing(6);
    right->addLayout(buttons);
    auto *top = new QHBoxLayout;
    top->addWidget(banner);
    top->addSpacing(10);
    top->addLayout(right, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_list, 1);

    connect(m_condition, &QComboBox::currentIndexChanged, this, &CMainDlg::OnSelchangeCondition);
    connect(m_queryButton, &QPushButton::clicked, this, &CMainDlg::OnQueryButton);
    connect(settings, &QPushButton::clicked, this, &CMainDlg::OnSettings);
    connect(customers, &QPushButton::clicked, this, &CMainDlg::OnCustomerMenu);
    connect(points, &QPushButton::clicked, this, &CMainDlg::OnPoints);
    connect(consume, &QPushButton::clicked, this, &CMainDlg::OnConsume);
    connect(stats, &QPushButton::clicked, this, &CMainDlg::OnStatistics);
    connect(help, &QPushButton::clicked, this, &CMainDlg::OnHelp);
    connect(m_list, &CReportList::rowRightClicked, this, &CMainDlg::OnListRightClick);
    connect(m_list, &CReportList::rowDoubleClicked, this, [this](int row) {
        if (row >= 0)
            OnModifyCustomer();
    });

    // The tray icon. Without a notification area the program runs without it and the
    // window minimises as any other window does.
    m_tray = new CTrayIcon(this);
    m_hasTray = m_tray->Create(QStringLiteral("青禾客户积分管理系统"), this, Icons::kAppIcon, 173,
                               -1, false);
    connect(m_tray, &CTrayIcon::notify, this,
            [this](CTrayIcon::MouseMessage m) { OnTrayNotification(m); });
    // Failing automatic copies are told below the list.
    layout->addWidget(new CBackupNotice(m_backup, m_hasTray ? m_tray : nullptr, this));

    KeyFilter::install(this);
    resize(std::max(1060, listWidth + 60), 680);

    m_condition->blockSignals(true);
    m_condition->setCurrentIndex(0);
    m_condition->blockSignals(false);
    OnSelchangeCondition();

    // Ask for a newer version (only when the shop has set where to look).
    UpdateCheck::startFor(this, m_shop.settings().updateUrl());
}

CMainDlg::~CMainDlg() = default;

int CMainDlg::exec() {
    // An own loop instead of QDialog's: hiding the window to the tray must not end it.
    setResult(0);
    show();
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::DialogExec);
    return result();
}

// ---- the customer list ----

void CMainDlg::FillCustomerList(const CustomerQueries::Query &query) {
    std::vector<CKehuRecordset> rows;
    const DbResult r = CustomerQueries::fetch(m_shop, query, rows);
    if (r.status == DbResult::ConnectFailed) {
        Prompt::info(this, r.message()); // the list keeps its rows
        return;
    }
    // A refill keeps the selected customers selected, and the same query keeps the view
    // where it was.
    const CReportList::Place place = m_list->GetPlace(kIdColumn);
    const bool sameQuery = m_shownQuery == query;
    m_shownQuery = query;
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    for (const CKehuRecordset &c : rows) {
        const int row = m_list->InsertRow(m_list->GetItemCount(), c.m_strName);
        m_list->SetCellImage(row, 0, 0);
        m_list->SetCellText(row, 1, c.m_strSex);
        m_list->SetCellText(row, 2, c.m_strPhone);
        m_list->SetCellImage(row, 2, 1);
        m_list->SetCellText(row, 3, c.m_strAddress);
        m_list->SetCellText(row, 4, c.m_strNote);
        m_list->SetCellText(row, 5, QString::number(c.m_nPoints));
        m_list->SetCellImage(row, 5, 2);
        m_list->SetCellText(row, 6, QString::number(c.m_nTotalConsume));
        m_list->SetCellImage(row, 6, 3);
        m_list->SetCellText(row, 7, QString::number(c.m_nTotalCost));
        m_list->SetCellImage(row, 7, 4);
        m_list->SetCellText(row, 8, QString::number(c.m_nTotalProfit));
        m_list->SetCellImage(row, 8, 5);
        m_list->SetCellText(row, kIdColumn, QString::number(c.m_ID));
    }
    m_list->RestorePlace(place, sameQuery);
    m_list->setUpdatesEnabled(true);
    if (!r.ok())
        Prompt::info(this, r.message());
}

void CMainDlg::OnSelchangeCondition() {
    const int condition = m_condition->currentIndex();
    const bool search = CustomerQueries::isSearchCondition(condition);
    if (search) {
        // The search runs when "查询" is pressed; the list stays as it is until then.
        m_searchEdit->clear();
        m_searchEdit->show();
        m_searchLabel->show();
        m_queryButton->show();
        m_searchEdit->setFocus();
        return;
    }
    m_searchEdit->hide();
    m_searchLabel->hide();
    m_queryButton->hide();
    if (condition >= 0) {
        if (auto q = CustomerQueries::queryFor(condition))
            FillCustomerList(*q);
    }
    m_strListCaption = m_condition->currentText();
}

void CMainDlg::OnQueryButton() {
    const int condition = m_condition->currentIndex();
    const QString typed = m_searchEdit->text();
    if (typed.isEmpty()) {
        Prompt::info(this, QStringLiteral("请输入要查询的特定内容!"));
        return;
    }
    if (auto q = CustomerQueries::queryFor(condition, typed))
        FillCustomerList(*q);
    m_strListCaption = m_condition->currentText() + QStringLiteral(" - ") + typed;
}

int CMainDlg::selectedCustomerId() const {
    const int row = m_list->GetFirstSelectedRow();
    if (row < 0)
        return -1;
    return Store::toInt32Saturating(m_list->GetItemText(row, kIdColumn));
}

// ---- customer commands ----

void CMainDlg::OnAddCustomer() {
    CCustomerDlg dlg(m_shop, CustomerOps::AddMode, {}, this);
    dlg.exec();
    OnSelchangeCondition();
}

void CMainDlg::OnModifyCustomer() {
    const int row = m_list->GetFirstSelectedRow();
    if (row < 0)
        return;
    CustomerOps::CustomerFields f;
    f.name = m_list->GetItemText(row, 0);
    f.sex = m_list->GetItemText(row, 1);
    f.phone = m_list->GetItemText(row, 2);
    f.address = m_list->GetItemText(row, 3);
    f.note = m_list->GetItemText(row, 4);
    f.id = Store::toInt32Saturating(m_list->GetItemText(row, kIdColumn));
    CCustomerDlg dlg(m_shop, CustomerOps::ModifyMode, f, this);
    if (dlg.exec() == QDialog::Accepted)
        OnSelchangeCondition();
}

void CMainDlg::OnDeleteCustomer() {
    const int id = selectedCustomerId();
    if (id < 0)
        return;
    if (!Prompt::confirm(
            this,
            QStringLiteral("是否要删除该客户?删除后,该客户的所有信息、积分及消费记录都将清除!"),
            QStringLiteral("删除提示")))
        return;
    const DbResult r = CustomerOps::DeleteCustomer(m_shop, id);
    if (r.status == DbResult::ConnectFailed) {
        Prompt::info(this, r.message());
        return;
    }
    if (!r.ok())
        Prompt::info(this, r.message());
    OnSelchangeCondition();
}

void CMainDlg::OnConsume() {
    const int id = selectedCustomerId();
    if (id < 0) {
        Prompt::info(this, QStringLiteral("请先选择一个客户后再操作!"));
        return;
    }
    {
        CConsumeDlg dlg(m_shop, id, this);
        dlg.exec();
    }
    OnSelchangeCondition();
}

void CMainDlg::OnPoints() {
    const int id = selectedCustomerId();
    if (id < 0) {
        Prompt::info(this, QStringLiteral("请先选择一个客户后再操作!"));
        return;
    }
    {
        CPointsDlg dlg(m_shop, id, this);
        dlg.exec();
    }
    OnSelchangeCondition();
}

void CMainDlg::OnSettings() {
    CSettingsDlg dlg(m_shop, m_backup, this);
    dlg.exec();
    // The list is re-read only when a restore replaced the data.
    if (dlg.restored())
        OnSelchangeCondition();
}

void CMainDlg::OnStatistics() {
    CStatDlg dlg(m_shop, this);
    dlg.exec();
}

void CMainDlg::OnExport() {
    ExportListToExcel(*m_list, ExportTitle::customers(m_strListCaption));
}

// Customers and their opening points from a workbook or CSV file; the list shows them
// once the import has written them.
void CMainDlg::OnImport() {
    CImportDlg dlg(m_shop, this);
    dlg.exec();
    if (dlg.imported())
        OnSelchangeCondition();
}

void CMainDlg::OnHelp() {
    CHelpWindow::showGuide(this, m_shop.paths().helpPath);
}

void CMainDlg::OnAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}

void CMainDlg::OnExitCommand() {
    // The same path as the window's close box.
    close();
}

void CMainDlg::OnCommand(int command) {
    switch (command) {
    case ID_MODIFY_CUSTOMER:
        OnModifyCustomer();
        break;
    case ID_DELETE_CUSTOMER:
        OnDeleteCustomer();
        break;
    case ID_POINTS:
        OnPoints();
        break;
    case ID_CONSUME:
        OnConsume();
        break;
    case ID_ADD_CUSTOMER:
        OnAddCustomer();
        break;
    case ID_EXPORT:
        OnExport();
        break;
    case ID_IMPORT:
        OnImport();
        break;
    case ID_SHOW_MAIN:
        showFromTray();
        break;
    case ID_SETTINGS:
        OnSettings();
        break;
    case ID_STATISTICS:
        OnStatistics();
        break;
    case ID_EXIT:
        OnExitCommand();
        break;
    case ID_HELP:
        OnHelp();
        break;
    case ID_ABOUT:
        OnAbout();
        break;
    default:
        break;
    }
}

// ---- menus ----

static std::unique_ptr<CPopupMenu> newMenu(QWidget *parent) {
    auto menu = std::make_unique<CPopupMenu>(parent);
    menu->SetSelectedBackground(kMenuSelection);
    return menu;
}

std::unique_ptr<CPopupMenu> CMainDlg::buildListMenu(bool onRow) const {
    auto menu = newMenu(const_cast<CMainDlg *>(this));
    menu->AppendODMenu(QStringLiteral("新增一个客户"), ID_ADD_CUSTOMER,
                       Icons::icon(Icons::kNewCustomerIcon), 32);
    if (onRow) {
        menu->AppendODMenu(QStringLiteral("修改该客户资料"), ID_MODIFY_CUSTOMER,
                           Icons::icon(Icons::kEditIcon), 32);
        menu->AppendODMenu(QStringLiteral("删除该客户"), ID_DELETE_CUSTOMER,
                           Icons::icon(Icons::kDeleteIcon), 32);
        menu->AppendODMenu(QStringLiteral("积分兑换"), ID_POINTS, Icons::icon(Icons::kPointsIcon),
                           32);
        menu->AppendODMenu(QStringLiteral("消费购买"), ID_CONSUME, Icons::icon(Icons::kConsumeIcon),
                           32);
    }
    menu->AppendODMenu(QStringLiteral("导出到EXCEL文件"), ID_EXPORT,
                       Icons::icon(Icons::kExportIcon), 32);
    return menu;
}

std::unique_ptr<CPopupMenu> CMainDlg::buildCustomerMenu() const {
    auto menu = newMenu(const_cast<CMainDlg *>(this));
    menu->AppendODMenu(QStringLiteral("新增一个客户"), ID_ADD_CUSTOMER,
                       Icons::icon(Icons::kNewCustomerIcon), 32);
    if (m_list->GetFirstSelectedRow() >= 0) {
        menu->AppendODMenu(QStringLiteral("修改该客户资料"), ID_MODIFY_CUSTOMER,
                           Icons::icon(Icons::kEditIcon), 32);
        menu->AppendODMenu(QStringLiteral("删除该客户"), ID_DELETE_CUSTOMER,
                           Icons::icon(Icons::kDeleteIcon), 32);
    }
    menu->AppendODMenu(QStringLiteral("导入客户资料"), ID_IMPORT, Icons::icon(168), 32);
    return menu;
}

std::unique_ptr<CPopupMenu> CMainDlg::buildTrayMenu() const {
    auto menu = newMenu(const_cast<CMainDlg *>(this));
    menu->AddSideBar(new CPopupMenuItem(0, QStringLiteral("青禾客户积分管理系统"), QIcon(), 24));
    menu->AppendODMenu(QStringLiteral("返回主界面"), ID_SHOW_MAIN, Icons::icon(Icons::kHomeIcon),
                       32);
    menu->AppendSeparator();
    menu->AppendODMenu(QStringLiteral("系统设置"), ID_SETTINGS, Icons::icon(Icons::kSettingsIcon),
                       32);
    menu->AppendODMenu(QStringLiteral("数据统计"), ID_STATISTICS,
                       Icons::icon(Icons::kStatisticsIcon), 32);
    menu->AppendSeparator();
    menu->AppendODMenu(QStringLiteral("使用说明"), ID_HELP, Icons::icon(Icons::kHelpIcon), 32);
    menu->AppendODMenu(QStringLiteral("关于系统"), ID_ABOUT, Icons::icon(Icons::kAppIcon), 32);
    menu->AppendSeparator();
    menu->AppendODMenu(QStringLiteral("系统退出"), ID_EXIT, Icons::icon(Icons::kExitIcon), 32);
    return menu;
}

void CMainDlg::showMenu(CPopupMenu &menu, const QPoint &globalPos) {
    const int command = menu.TrackPopupMenu(globalPos, this);
    if (command != 0)
        OnCommand(command);
}

void CMainDlg::OnListRightClick(int row, const QPoint &globalPos) {
    auto menu = buildListMenu(row >= 0);
    showMenu(*menu, globalPos);
}

void CMainDlg::OnCustomerMenu() {
    auto menu = buildCustomerMenu();
    showMenu(*menu, QCursor::pos());
}

void CMainDlg::OnTrayNotification(int message) {
    // While a dialog is open, the tray only brings the program forward: a command from
    // its menu (exit, settings with a restore) must not run underneath that dialog.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal != this) {
        if (message == CTrayIcon::LeftButtonUp || message == CTrayIcon::RightButtonUp) {
            showFromTray();
            modal->raise();
            modal->activateWindow();
        }
        return;
    }
    if (message == CTrayIcon::LeftButtonUp) {
        showFromTray();
    } else if (message == CTrayIcon::RightButtonUp) {
        auto menu = buildTrayMenu();
        const int command = menu->TrackPopupMenu(QCursor::pos(), nullptr);
        menu.reset();
        if (command != 0)
            OnCommand(command);
    }
}

void CMainDlg::showFromTray() {
    showNormal();
    raise();
    activateWindow();
}

// ---- minimise and close ----

void CMainDlg::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && m_hasTray &&
        (windowState() & Qt::WindowMinimized)) {
        // Minimising hides the window; the tray icon brings it back.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        hide();
    }
}

void CMainDlg::OnClose() {
    m_backup.atExit();
    UpdateCheck::openHomePage(m_shop.settings().homePageUrl());
}

void CMainDlg::closeEvent(QCloseEvent *event) {
    OnClose();
    event->accept();
    done(QDialog::Rejected);
}
