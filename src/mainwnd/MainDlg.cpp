#include "mainwnd/MainDlg.h"

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "customers/CustomerDlg.h"
#include "customers/CustomerOps.h"
#include "export/ListExport.h"
#include "import/ImportDlg.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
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
#include "store/Database.h"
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
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>

namespace {
constexpr COLORREF kMenuSelection = 0xFF9966;
const char *const kCustomerColumns =
    "名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;总消费,110;总成本,110;总盈利,110;ID,0;";
constexpr int kIdColumn = 9;
// Where the shop uses membership levels, the level follows the figures, before the hidden
// key column that ends every list.
const char *const kLevelColumns = "名字,120;性别,50;电话,120;地址,130;备注,80;积分数,110;总消费,"
                                  "110;总成本,110;总盈利,110;会员等级,90;ID,0;";
constexpr int kLevelColumn = 9;
// The image of each cell of a customer's row.
constexpr int kCustomerImages[CustomerReader::kCells] = {0, -1, 1, -1, -1, 2, 3, 4, 5, -1};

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
    m_condition->setMinimumWidth(180);
    m_searchLabel = new QLabel(QStringLiteral("特定内容:"), this);
    m_searchLabel->setObjectName(QStringLiteral("searchLabel"));
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("searchEdit"));
    m_searchEdit->setMinimumWidth(150);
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

    // The banner with the query box beside it, the buttons in one row under both, and the
    // list under everything: the window fits a small screen, and the list scrolls sideways
    // there rather than pushing its columns out of the window.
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
    // A cashier sees no button for what he may not do.
    settings->setVisible(may(Rights::Right::Settings));
    auto *top = new QHBoxLayout;
    top->addWidget(banner);
    top->addSpacing(16);
    top->addLayout(query, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->addWidget(m_list, 1);
    // Under the list: how many customers it shows, or how far a long reading has come.
    m_listStatus = new QLabel(this);
    m_listStatus->setObjectName(QStringLiteral("listStatus"));
    m_listStatus->hide();
    layout->addWidget(m_listStatus);

    connect(m_condition, &QComboBox::currentIndexChanged, this, &CMainDlg::OnSelchangeCondition);
    connect(m_queryButton, &QPushButton::clicked, this, &CMainDlg::OnQueryButton);
    connect(settings, &QPushButton::clicked, this, &CMainDlg::OnSettings);
    connect(customers, &QPushButton::clicked, this, &CMainDlg::OnCustomerMenu);
    connect(points, &QPushButton::clicked, this, &CMainDlg::OnPoints);
    connect(consume, &QPushButton::clicked, this, &CMainDlg::OnConsume);
    connect(stats, &QPushButton::clicked, this, &CMainDlg::OnStatistics);
    connect(help, &QPushButton::clicked, this, &CMainDlg::OnHelp);
    connect(m_list, &CReportList::rowRightClicked, this, &CMainDlg::OnListRightClick);
    connect(m_list, &CReportList::rowSelectionChanged, this, [this] {
        if (m_reader && !m_restoring)
            m_fillTouched = true;
    });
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
    // Enter in the search field is 查询; nowhere else does Enter do anything.
    KeyFilter::onEnter(m_searchEdit, [this] { OnQueryButton(); });
    // Wide enough for every column where the screen allows (the window is kept inside the
    // screen when it opens); the list scrolls sideways otherwise.
    m_list->setMinimumWidth(300);
    resize(std::max(900, listWidth + 40), 680);

    m_condition->blockSignals(true);
    m_condition->setCurrentIndex(0);
    m_condition->blockSignals(false);
    OnSelchangeCondition();

    // Points lapse once a day while the program runs (the list's refresh books them too).
    auto *daily = new QTimer(this);
    daily->setInterval(10 * 60 * 1000);
    connect(daily, &QTimer::timeout, this, [this] {
        const QDate today = LedgerOps::now().date();
        if (today == m_lapsesBookedOn)
            return;
        if (!m_searchEdit->isVisible()) {
            OnSelchangeCondition(); // books them and shows the new balances
        } else if (Expiry::bookDue(m_shop, today).ok()) {
            m_lapsesBookedOn = today; // the search's rows stay until it runs again
        }
    });
    daily->start();

    // Ask for a newer version (only when the shop has set where to look).
    UpdateCheck::startFor(this, m_shop.settings().updateUrl());
}

CMainDlg::~CMainDlg() {
    // The readers' threads end before the window goes.
    m_reader.reset();
    m_retired.clear();
}

QString CMainDlg::customerCountText(int count) {
    return QStringLiteral("共 %1 个客户").arg(count);
}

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

void CMainDlg::updateMembership() {
    // Lapses due by today are booked before any balance is shown.
    const QDate today = LedgerOps::now().date();
    if (Expiry::bookDue(m_shop, today).ok())
        m_lapsesBookedOn = today;
    Levels::Book book;
    int months = 0;
    if (!Levels::readBook(m_shop, m_shop.settings().pointsRate(), book).ok() ||
        !Expiry::readMonths(m_shop, months).ok())
        return;
    const bool levels = book.enabled();
    m_levels = std::move(book);
    if (levels != m_showLevels) {
        m_showLevels = levels;
        m_list->SetColumns(QString::fromUtf8(levels ? kLevelColumns : kCustomerColumns));
        m_shownQuery.reset();
    }
    // The conditions beyond the twenty are offered where they mean something.
    const QStringList extra{levels ? CustomerQueries::levelConditionText() : QString(),
                            months > 0 ? CustomerQueries::lapsingConditionText() : QString()};
    QStringList wanted;
    for (const QString &t : extra)
        if (!t.isEmpty())
            wanted << t;
    QStringList shown;
    for (int i = CustomerQueries::kConditionCount; i < m_condition->count(); ++i)
        shown << m_condition->itemText(i);
    if (shown != wanted) {
        const QString current = m_condition->currentText();
        m_condition->blockSignals(true);
        while (m_condition->count() > CustomerQueries::kConditionCount)
            m_condition->removeItem(m_condition->count() - 1);
        m_condition->addItems(wanted);
        const int again = m_condition->findText(current);
        m_condition->setCurrentIndex(again >= 0 ? again : 0);
        m_condition->blockSignals(false);
    }
}

int CMainDlg::idColumn() const {
    return m_showLevels ? kIdColumn + 1 : kIdColumn;
}

int CMainDlg::conditionNumber() const {
    // The extra entries are numbered by their text, whichever of them is offered.
    const int i = m_condition->currentIndex();
    if (i < CustomerQueries::kConditionCount)
        return i;
    const QString t = m_condition->currentText();
    if (t == CustomerQueries::levelConditionText())
        return CustomerQueries::kLevelCondition;
    if (t == CustomerQueries::lapsingConditionText())
        return CustomerQueries::kLapsingCondition;
    return -1;
}

void CMainDlg::FillCustomerList(const CustomerQueries::Query &query) {
    updateMembership();
    stopFill();
    if (query.maxRows > 0) {
        // A hundred rows at most: read at once, on the window's own (pooled) connection.
        std::vector<CKehuRecordset> rows;
        const DbResult r = CustomerQueries::fetch(m_shop, query, rows);
        if (r.status == DbResult::ConnectFailed) {
            Prompt::warning(this, r.message()); // the list keeps its rows
            return;
        }
        const CReportList::Place place = m_list->GetPlace(idColumn());
        const bool sameQuery = m_shownQuery == query;
        m_shownQuery = query;
        m_list->setUpdatesEnabled(false);
        m_list->DeleteAllRows();
        for (const CKehuRecordset &c : rows) {
            const QString numbers[5] = {QString::number(c.m_nPoints),
                                        QString::number(c.m_nTotalConsume),
                                        QString::number(c.m_nTotalCost),
                                        QString::number(c.m_nTotalProfit), QString::number(c.m_ID)};
            const QStringView cells[CustomerReader::kCells] = {
                c.m_strName, c.m_strSex, c.m_strPhone, c.m_strAddress, c.m_strNote,
                numbers[0],  numbers[1], numbers[2],   numbers[3],     numbers[4]};
            appendCustomerRow(cells);
        }
        m_list->RestorePlace(place, sameQuery);
        m_list->setUpdatesEnabled(true);
        setListStatus(customerCountText(m_list->GetItemCount()));
        if (!r.ok())
            Prompt::warning(this, r.message());
        return;
    }
    auto reader = std::make_unique<CustomerReader>(m_shop, query, [this] {
        QMetaObject::invokeMethod(this, &CMainDlg::takeRows, Qt::QueuedConnection);
    });
    // The first screen is waited for; a short result is then read completely.
    reader->waitFor(CustomerReader::kFirstRows);
    if (reader->finished() && reader->result().status == DbResult::ConnectFailed) {
        Prompt::warning(this, reader->result().message()); // the list keeps its rows
        return;
    }
    // A refill keeps the selected customers selected, and the same query keeps the view
    // where it was.
    m_fillPlace = m_list->GetPlace(idColumn());
    m_fillSameQuery = m_shownQuery == query;
    m_shownQuery = query;
    m_reader = std::move(reader);
    m_filledRows = 0;
    m_fillAsync = false;
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    m_list->SetFilling(true);
    takeRows();
    if (m_reader) { // more to come
        m_fillAsync = true;
        m_restoring = true;
        m_list->RestorePlace(m_fillPlace, m_fillSameQuery);
        m_restoring = false;
        m_fillTouched = false;
    }
    m_list->setUpdatesEnabled(true);
}

// One customer's row from the cells of the columns up to the ID; where the shop uses
// levels, the level (from the customer's ID and 总消费) comes before the ID.
void CMainDlg::appendCustomerRow(const QStringView (&cells)[CustomerReader::kCells]) {
    if (!m_showLevels) {
        m_list->AppendRow(cells, kCustomerImages);
        return;
    }
    static constexpr int images[CustomerReader::kCells + 1] = {0, -1, 1, -1, -1, 2,
                                                               3, 4,  5, -1, -1};
    const qint32 id = Store::toInt32Saturating(cells[kIdColumn].toString());
    const qint32 consume = Store::toInt32Saturating(cells[6].toString());
    const QString level = m_levels.held(id, consume).name;
    QStringView withLevel[CustomerReader::kCells + 1];
    std::copy(std::begin(cells), std::end(cells), withLevel);
    withLevel[kIdColumn + 1] = cells[kIdColumn];
    withLevel[kLevelColumn] = level;
    m_list->AppendRow(withLevel, images);
}

// Appends the rows that have arrived; called again whenever more are ready.
void CMainDlg::takeRows() {
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const auto &r) { return r->finished(); }),
                    m_retired.end());
    if (!m_reader)
        return;
    QStringView cells[CustomerReader::kCells];
    for (const CustomerReader::Batch &batch : m_reader->take()) {
        for (int row = 0; row < batch.rows(); ++row) {
            for (int c = 0; c < CustomerReader::kCells; ++c)
                cells[c] = batch.cell(row, c);
            appendCustomerRow(cells);
        }
        m_filledRows += batch.rows();
    }
    if (m_reader->done()) {
        finishFill();
        return;
    }
    const QLocale numbers(QLocale::English);
    QString text = QStringLiteral("正在读取… ") + numbers.toString(m_filledRows);
    if (m_reader->total() >= 0)
        text += QStringLiteral(" / ") + numbers.toString(m_reader->total());
    setListStatus(text);
}

void CMainDlg::finishFill() {
    const DbResult r = m_reader->result();
    m_reader.reset();
    m_restoring = true;
    if (!m_fillAsync) {
        m_list->RestorePlace(m_fillPlace, m_fillSameQuery); // all rows came at once
    } else if (!m_fillTouched) {
        // The customers selected before the refill may have arrived only now; the view
        // stays where the user has it.
        CReportList::Place place = m_fillPlace;
        place.scroll = m_list->verticalScrollBar()->value();
        place.hscroll = m_list->horizontalScrollBar()->value();
        m_list->RestorePlace(place, true);
    }
    m_restoring = false;
    m_list->setUpdatesEnabled(true);
    setListStatus(customerCountText(m_list->GetItemCount()));
    m_list->SetFilling(false); // a header clicked meanwhile sorts now
    if (!r.ok())
        Prompt::info(this, r.message());
    if (m_exportAfterFill) {
        m_exportAfterFill = false;
        OnExport();
    }
}

// Gives up the reading under way (a new query replaces it).
void CMainDlg::stopFill() {
    m_exportAfterFill = false;
    if (!m_reader)
        return;
    m_reader->cancel();
    m_retired.push_back(std::move(m_reader));
    m_list->SetFilling(false);
    setListStatus(QString());
}

void CMainDlg::setListStatus(const QString &text) {
    m_listStatus->setText(text);
    m_listStatus->setVisible(!text.isEmpty());
}

void CMainDlg::OnSelchangeCondition() {
    const int condition = conditionNumber();
    const bool search = CustomerQueries::isSearchCondition(condition) ||
                        condition == CustomerQueries::kLevelCondition;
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
    if (condition == CustomerQueries::kLapsingCondition) {
        FillCustomerList(CustomerQueries::lapsingQuery(LedgerOps::now().date()));
    } else if (condition >= 0) {
        if (auto q = CustomerQueries::queryFor(condition))
            FillCustomerList(*q);
    }
    m_strListCaption = m_condition->currentText();
}

void CMainDlg::OnQueryButton() {
    const int condition = conditionNumber();
    const QString typed = m_searchEdit->text();
    if (typed.isEmpty()) {
        Prompt::warning(this, QStringLiteral("请输入要查询的特定内容!"));
        return;
    }
    if (condition == CustomerQueries::kLevelCondition) {
        const auto q = CustomerQueries::levelQuery(m_levels.levels, typed);
        if (!q) {
            QStringList names;
            for (const Levels::Level &l : m_levels.levels)
                names << l.name;
            Prompt::info(this, QStringLiteral("没有这个会员等级，请输入以下等级名称之一: ") +
                                   names.join(QStringLiteral("、")));
            return;
        }
        FillCustomerList(*q);
        m_strListCaption = m_condition->currentText() + QStringLiteral(" - ") + typed;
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
    return Store::toInt32Saturating(m_list->GetItemText(row, idColumn()));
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
    f.id = Store::toInt32Saturating(m_list->GetItemText(row, idColumn()));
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
        Prompt::warning(this, r.message());
        return;
    }
    if (!r.ok())
        Prompt::warning(this, r.message());
    else if (!r.notice.isEmpty())
        Prompt::info(this, r.message());
    OnSelchangeCondition();
}

void CMainDlg::OnConsume() {
    const int id = selectedCustomerId();
    if (id < 0) {
        Prompt::warning(this, QStringLiteral("请先选择一个客户后再操作!"));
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
        Prompt::warning(this, QStringLiteral("请先选择一个客户后再操作!"));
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
    if (m_reader) {
        // The whole list goes out: the export follows once the last rows are in.
        m_exportAfterFill = true;
        return;
    }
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

bool CMainDlg::may(Rights::Right right) const {
    return Rights::allowed(m_shop.currentOperator().role, right);
}

std::unique_ptr<CPopupMenu> CMainDlg::buildListMenu(bool onRow) const {
    auto menu = newMenu(const_cast<CMainDlg *>(this));
    menu->AppendODMenu(QStringLiteral("新增一个客户"), ID_ADD_CUSTOMER,
                       Icons::icon(Icons::kNewCustomerIcon), 32);
    if (onRow) {
        menu->AppendODMenu(QStringLiteral("修改该客户资料"), ID_MODIFY_CUSTOMER,
                           Icons::icon(Icons::kEditIcon), 32);
        if (may(Rights::Right::DeleteCustomer))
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
        if (may(Rights::Right::DeleteCustomer))
            menu->AppendODMenu(QStringLiteral("删除该客户"), ID_DELETE_CUSTOMER,
                               Icons::icon(Icons::kDeleteIcon), 32);
    }
    if (may(Rights::Right::Import))
        menu->AppendODMenu(QStringLiteral("导入客户资料"), ID_IMPORT, Icons::icon(168), 32);
    return menu;
}

std::unique_ptr<CPopupMenu> CMainDlg::buildTrayMenu() const {
    auto menu = newMenu(const_cast<CMainDlg *>(this));
    menu->AddSideBar(new CPopupMenuItem(0, QStringLiteral("青禾客户积分管理系统"), QIcon(), 24));
    menu->AppendODMenu(QStringLiteral("返回主界面"), ID_SHOW_MAIN, Icons::icon(Icons::kHomeIcon),
                       32);
    menu->AppendSeparator();
    if (may(Rights::Right::Settings))
        menu->AppendODMenu(QStringLiteral("系统设置"), ID_SETTINGS,
                           Icons::icon(Icons::kSettingsIcon), 32);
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
