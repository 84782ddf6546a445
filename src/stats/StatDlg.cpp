/*
 * Builds and drives the statistics dialog: option radios, a mode combo and six date fields sit on
 * the left, a report list beside them, and a chart area below. OnSelchangeMode shows only the date
 * fields the chosen mode uses. OnRun reads the radios and fields, lets StatsEngine validate them
 * into a StatRequest and run it, and on success showResult fills the list and the chart together.
 * The chart is created inside m_chartArea on the first successful run and reused afterwards; that
 * run also reveals the hidden save and print box. The list's context menu offers an export of its
 * rows.
 */
#include "stats/StatDlg.h"

#include <algorithm>

#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "export/ListExport.h"
#include "res/Icons.h"
#include "stats/StatChart.h"
#include "ui/DigitsOnly.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QVBoxLayout>

namespace {

// The chart's background in every run (0x00BBGGRR: a light ivory).
constexpr COLORREF kChartBackground = 0xF0FFFF;
// The selection colour of the context menus.
constexpr COLORREF kMenuSelection = 0xFF9966;

// Shows the wait cursor for as long as it lives. The cursor is put on screen at once,
// before the work begins; no input is taken meanwhile.
struct WaitCursor {
    WaitCursor() {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    // Restores on destruction, so leaving the scope by return or exception brings the normal
    // cursor back.
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// A label of fixed size showing the icon of resourceId scaled to size by size pixels.
QLabel *iconLabel(int resourceId, int size, QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setPixmap(Icons::icon(resourceId).pixmap(size, size));
    l->setFixedSize(size, size);
    return l;
}

QRadioButton *radio(const QString &text, const char *name, QWidget *parent) {
    auto *r = new QRadioButton(text, parent);
    r->setObjectName(QLatin1String(name));
    return r;
}

// Not auto-default, so focusing it never makes it the dialog's default button; at least 80 by 36
// pixels.
QPushButton *button(const QString &text, const char *name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    b->setMinimumSize(80, 36);
    return b;
}

} // namespace

// The edit and its unit label are always shown or hidden together.
void CStatDlg::Field::setVisible(bool on) const {
    edit->setVisible(on);
    unit->setVisible(on);
}

// Lays out the widgets, sets the starting choices, and only then connects the signals, so the
// starting setup fires no slots.
CStatDlg::CStatDlg(Shop &shop, QWidget *parent) : QDialog(parent), m_shop(shop) {
    setObjectName(QStringLiteral("statDlg"));
    setWindowTitle(QStringLiteral("数据统计"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    // The options, framed by 数据统计.
    auto *optionsBox = new QGroupBox(QStringLiteral("数据统计"), this);
    auto *options = new QGridLayout(optionsBox);

    auto *categoryBox = new QGroupBox(QStringLiteral("类别"), optionsBox);
    auto *categoryLayout = new QVBoxLayout(categoryBox);
    m_consume =
        radio(StatsEngine::categoryName(StatCategory::Consumption), "consumeRadio", categoryBox);
    m_profit = radio(StatsEngine::categoryName(StatCategory::Profit), "profitRadio", categoryBox);
    categoryLayout->addWidget(m_consume);
    categoryLayout->addWidget(m_profit);

    auto *scopeBox = new QGroupBox(QStringLiteral("选项"), optionsBox);
    auto *scopeLayout = new QVBoxLayout(scopeBox);
    m_eachCustomer = radio(QStringLiteral("每个客户单独统计"), "eachCustomerRadio", scopeBox);
    m_allCustomers = radio(QStringLiteral("统计所有客户"), "allCustomersRadio", scopeBox);
    scopeLayout->addWidget(m_eachCustomer);
    scopeLayout->addWidget(m_allCustomers);

    m_chartBox = new QGroupBox(QStringLiteral("图表操作"), optionsBox);
    m_chartBox->setObjectName(QStringLiteral("chartBox"));
    auto *chartButtons = new QVBoxLayout(m_chartBox);
    m_save = button(QStringLiteral("另存"), "saveButton", m_chartBox);
    m_print = button(QStringLiteral("打印"), "printButton", m_chartBox);
    chartButtons->addWidget(m_save);
    chartButtons->addWidget(m_print);

    m_mode = new QComboBox(optionsBox);
    m_mode->setObjectName(QStringLiteral("modeCombo"));
    for (StatMode mode : {StatMode::Day, StatMode::Month, StatMode::Year})
        m_mode->addItem(StatsEngine::modeName(mode));

    m_startYear = makeField("startYearEdit", QStringLiteral("年"), 4);
    m_startMonth = makeField("startMonthEdit", QStringLiteral("月"), 2);
    m_startDay = makeField("startDayEdit", QStringLiteral("日"), 2);
    m_endYear = makeField("endYearEdit", QStringLiteral("年"), 4);
    m_endMonth = makeField("endMonthEdit", QStringLiteral("月"), 2);
    m_endDay = makeField("endDayEdit", QStringLiteral("日"), 2);
    m_run = button(QStringLiteral("统计"), "runButton", optionsBox);

    auto *range = new QGridLayout;
    auto addRow = [&](int row, const QString &lead, const Field &y, const Field &m,
                      const Field &d) {
        range->addWidget(new QLabel(lead, optionsBox), row, 0);
        int col = 1;
        for (const Field *f : {&y, &m, &d}) {
            range->addWidget(f->edit, row, col++);
            range->addWidget(f->unit, row, col++);
        }
    };
    addRow(0, QStringLiteral("从"), m_startYear, m_startMonth, m_startDay);
    addRow(1, QStringLiteral("到"), m_endYear, m_endMonth, m_endDay);

    options->addWidget(iconLabel(Icons::kStatisticsIcon, 32, optionsBox), 0, 0, Qt::AlignTop);
    options->addWidget(categoryBox, 0, 1);
    options->addWidget(scopeBox, 0, 2);
    options->addWidget(m_chartBox, 0, 3);
    options->addWidget(m_mode, 1, 1);
    options->addLayout(range, 2, 1, 1, 2);
    options->addWidget(m_run, 2, 3, Qt::AlignCenter);
    options->setRowStretch(3, 1);

    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("resultList"));
    // Starts with the profit, per-customer columns, matching the starting choice, so the width fit
    // below measures the layout the dialog opens with.
    m_list->SetColumns(StatsEngine::columnSpec(StatCategory::Profit, StatScope::EachCustomer));
    // Every column in sight where the screen allows; on a small screen the list scrolls
    // sideways rather than pushing the window out of the screen.
    const int listWidth = m_list->FitColumnsToFont() + 30;
    // Example: if the columns fit in 450 pixels, listWidth is 480 and the minimum is 360, so the
    // list may shrink below its full width and scroll.
    m_list->setMinimumWidth(std::min(listWidth, 360));

    // The chart comes here on the first complete run.
    m_chartArea = new QWidget(this);
    m_chartArea->setObjectName(QStringLiteral("chartArea"));
    m_chartArea->setMinimumHeight(280);
    auto *chartLayout = new QVBoxLayout(m_chartArea);
    chartLayout->setContentsMargins(10, 0, 0, 40);

    auto *top = new QHBoxLayout;
    top->addWidget(optionsBox);
    top->addWidget(m_list, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chartArea, 1);
    // Makes the window at least wide enough for the options box plus the list at its full fitted
    // width, with 30 pixels of margin.
    resize(std::max(sizeHint().width(), optionsBox->sizeHint().width() + listWidth + 30),
           sizeHint().height());

    // Start: profit, each customer, by day; the image list of the result rows.
    m_profit->setChecked(true);
    m_eachCustomer->setChecked(true);
    // The combo's items were added Day, Month, Year, so an item index equals the StatMode value
    // and the casts both ways hold.
    m_mode->setCurrentIndex(int(StatMode::Day));
    // Called by hand because the combo's signal is not connected yet; it hides the fields the day
    // mode does not use.
    OnSelchangeMode();
    // Three icons at indexes 0 to 2; showResult puts index 1 on consumption rows and index 2 on
    // profit rows.
    CImageList images(QSize(24, 24));
    for (int id : {170, 165, 163})
        images.Add(Icons::icon(id));
    m_list->SetSmallImageList(images);
    // Example: on the 2nd of a month the start day is 01, because today.day() - 2 = 0 is raised to
    // 1.
    setFields(StatsEngine::defaultFields(QDate::currentDate()));
    // The chart box keeps its place while hidden, so the layout does not shift when the first
    // complete run shows it.
    QSizePolicy keepPlace = m_chartBox->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_chartBox->setSizePolicy(keepPlace);
    m_chartBox->hide();

    // Connected after the starting index was set, so setting it fired no slot.
    connect(m_mode, &QComboBox::currentIndexChanged, this, &CStatDlg::OnSelchangeMode);
    connect(m_run, &QPushButton::clicked, this, &CStatDlg::OnRun);
    connect(m_save, &QPushButton::clicked, this, &CStatDlg::OnSaveChart);
    connect(m_print, &QPushButton::clicked, this, &CStatDlg::OnPrintChart);
    connect(m_list, &CReportList::rowRightClicked, this, &CStatDlg::OnRclickList);
    KeyFilter::install(this);
    resize(1080, 640);
}

CStatDlg::~CStatDlg() = default;

// The edit takes at most maxLength characters: 4 for a year (60 pixels wide), 2 for a month or day
// (44 pixels).
CStatDlg::Field CStatDlg::makeField(const char *name, const QString &unit, int maxLength) {
    Field f;
    f.edit = new QLineEdit(this);
    f.edit->setObjectName(QLatin1String(name));
    f.edit->setMaxLength(maxLength);
    DigitsOnly::install(f.edit, maxLength);
    f.edit->setFixedWidth(maxLength == 4 ? 60 : 44);
    f.unit = new QLabel(unit, this);
    // A hidden field keeps its place, so the others do not move when the mode changes.
    for (QWidget *w : {static_cast<QWidget *>(f.edit), static_cast<QWidget *>(f.unit)}) {
        QSizePolicy p = w->sizePolicy();
        p.setRetainSizeWhenHidden(true);
        w->setSizePolicy(p);
    }
    return f;
}

// Reads all six texts as typed, hidden ones included; validate uses only the ones the mode needs.
StatFields CStatDlg::fields() const {
    StatFields f;
    f.startYear = m_startYear.edit->text();
    f.startMonth = m_startMonth.edit->text();
    f.startDay = m_startDay.edit->text();
    f.endYear = m_endYear.edit->text();
    f.endMonth = m_endMonth.edit->text();
    f.endDay = m_endDay.edit->text();
    return f;
}

void CStatDlg::setFields(const StatFields &f) {
    m_startYear.edit->setText(f.startYear);
    m_startMonth.edit->setText(f.startMonth);
    m_startDay.edit->setText(f.startDay);
    m_endYear.edit->setText(f.endYear);
    m_endMonth.edit->setText(f.endMonth);
    m_endDay.edit->setText(f.endDay);
}

QString CStatDlg::exportTitle() const {
    return QStringLiteral("数据统计表(") + m_strStatTitle + u')';
}

// Day mode shows the start year, month and day and the end day. Month mode shows the start year
// and month and the end month. Year mode shows the start and end years. Hidden fields keep their
// text.
void CStatDlg::OnSelchangeMode() {
    // The start year is always there; a day range lies in one month of one year, a
    // month range in one year, a year range spans years.
    const auto mode = StatMode(m_mode->currentIndex());
    m_startMonth.setVisible(mode != StatMode::Year);
    m_startDay.setVisible(mode == StatMode::Day);
    m_endDay.setVisible(mode == StatMode::Day);
    m_endMonth.setVisible(mode == StatMode::Month);
    m_endYear.setVisible(mode == StatMode::Year);
}

// Category and scope come from the radios. The list's columns are rebuilt for them before
// validation, so the columns change even when the run is refused.
void CStatDlg::OnRun() {
    StatRequest request;
    request.category = m_consume->isChecked() ? StatCategory::Consumption : StatCategory::Profit;
    request.scope = m_eachCustomer->isChecked() ? StatScope::EachCustomer : StatScope::AllCustomers;
    m_list->DeleteAllColumns();
    m_list->SetColumns(StatsEngine::columnSpec(request.category, request.scope));
    m_list->FitColumnsToFont();

    // An empty text means the fields made a request; otherwise the first failing field's message
    // is shown and nothing is run.
    const QString refusal =
        StatsEngine::validate(StatMode(m_mode->currentIndex()), fields(), request);
    if (!refusal.isEmpty()) {
        Prompt::info(this, refusal);
        return;
    }

    std::vector<StatRow> rows;
    DbResult r;
    {
        WaitCursor wait;
        r = StatsEngine::run(m_shop, request, rows);
        // The list and the chart show the whole result or nothing of it.
        if (r.ok())
            showResult(request, rows);
    }
    if (!r.ok())
        Prompt::info(this, r.message());
}

// Fills the list first with repaints held off. It then creates or clears the chart and adds one
// bar per row, in the same order as the list.
void CStatDlg::showResult(const StatRequest &request, const std::vector<StatRow> &rows) {
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    const int image = request.category == StatCategory::Consumption ? 1 : 2;
    const bool perCustomer = request.scope == StatScope::EachCustomer;
    // Column 0 holds the period key and column 1 the sum with the category's icon. Per customer,
    // columns 2 and 3 take the name and the ID; for the whole shop, column 2 takes 所有客户.
    for (const StatRow &row : rows) {
        const int i = m_list->InsertRow(m_list->GetItemCount(), row.key);
        m_list->SetCellText(i, 1, QString::number(row.sum));
        m_list->SetCellImage(i, 1, image);
        if (perCustomer) {
            m_list->SetCellText(i, 2, row.name);
            m_list->SetCellText(i, 3, QString::number(row.id));
        } else {
            m_list->SetCellText(i, 2, QStringLiteral("所有客户"));
        }
    }
    m_list->setUpdatesEnabled(true);

    // Created only on the first complete run; later runs clear and refill the same chart.
    if (!m_chart) {
        m_chart = new CStatChart(m_chartArea);
        m_chart->setObjectName(QStringLiteral("statChart"));
        m_chart->Create(QRect(), m_chartArea, 0, QString());
        m_chartArea->layout()->addWidget(m_chart);
    } else {
        m_chart->Clear();
    }
    // Also kept for StatTitle and exportTitle, so they name the last complete run.
    m_strStatTitle = StatsEngine::title(request);
    m_chart->SetTitle(m_strStatTitle);
    m_chart->SetPeriod(StatsEngine::periodText(request));
    m_chart->SetBackColor(kChartBackground);
    m_chart->EnableTip(true);
    m_chart->ShowGrid(false, false);
    // Bars get random colours, different from run to run.
    QRandomGenerator random(quint32(QDateTime::currentSecsSinceEpoch()));
    for (const StatRow &row : rows)
        m_chart->AddSum(row.sum, StatsEngine::barLabel(request, row),
                        CStatChart::RandomColor(random));
    m_chart->Redraw();
    m_chartBox->show();
}

// Does nothing before the first complete run; when a save fails, the chart's own error text is
// shown.
void CStatDlg::OnSaveChart() {
    if (m_chart && !m_chart->SaveBitmap(QString()))
        Prompt::info(this, m_chart->GetErrorText());
}

void CStatDlg::OnPrintChart() {
    if (m_chart)
        m_chart->Print();
}

// Named after the last run, e.g. 数据统计表(总盈利额 - 按日统计 - 单个客户); before any run it is 数据统计表().
void CStatDlg::OnExport() {
    ExportListToExcel(*m_list, exportTitle());
}

// The menu has a single item; only choosing it (TrackPopupMenu returns ID_EXPORT) exports, and
// dismissing the menu does nothing.
void CStatDlg::OnRclickList(int /*row*/, const QPoint &globalPos) {
    CPopupMenu menu(this);
    menu.SetSelectedBackground(kMenuSelection);
    menu.AppendODMenu(QStringLiteral("导出到EXCEL文件"), ID_EXPORT, Icons::icon(Icons::kExportIcon),
                      32);
    if (menu.TrackPopupMenu(globalPos, this) == ID_EXPORT)
        OnExport();
}
