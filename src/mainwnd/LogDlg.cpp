/*
 * Shows the operation log in a dialog. Its filter inputs build an AuditLog::Filter, and OnQuery
 * reads the matching entries, keeps them in m_entries and rewrites the list. OnExport sends the
 * list as shown to an Excel file. The constructor runs one query, so the dialog opens showing the
 * last thirty days.
 */
#include "mainwnd/LogDlg.h"

#include "controls/ReportList.h"
#include "export/ListExport.h"
#include "res/Icons.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Neither default nor auto-default, so Enter in the dialog does not press the button.
QPushButton *makeButton(const QString &text, const char *name, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QDateEdit *makeDate(const char *name, const QDate &date, QWidget *parent) {
    auto *d = new QDateEdit(date, parent);
    d->setObjectName(QLatin1String(name));
    d->setCalendarPopup(true);
    d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    return d;
}
} // namespace

CLogDlg::CLogDlg(const Shop &shop, QWidget *parent) : QDialog(parent), m_shop(shop) {
    setObjectName(QStringLiteral("logDlg"));
    setWindowTitle(QStringLiteral("操作日志"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    const QDate today = QDate::currentDate();
    // The default range is today and the 30 days before it.
    m_from = makeDate("logFromEdit", today.addDays(-30), this);
    m_to = makeDate("logToEdit", today, this);
    m_operator = new QComboBox(this);
    m_operator->setObjectName(QStringLiteral("logOperatorCombo"));
    // The empty data of 全部 sets no operator filter; if the names cannot be read, this stays the
    // only entry.
    m_operator->addItem(QStringLiteral("全部"), QString());
    QStringList names;
    if (AuditLog::operatorNames(shop, &names).ok())
        for (const QString &n : std::as_const(names))
            m_operator->addItem(n, n);
    m_customer = new QLineEdit(this);
    m_customer->setObjectName(QStringLiteral("logCustomerEdit"));
    m_customer->setPlaceholderText(QStringLiteral("客户名字或编号"));
    m_query = makeButton(QStringLiteral("查询"), "logQueryButton", this);
    m_export = makeButton(QStringLiteral("导出到EXCEL文件"), "logExportButton", this);

    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("logList"));
    // The last column, 序号, has width 0, so the serial is kept in the row but not shown.
    m_list->SetColumns(QStringLiteral("日期,80;时间,64;操作员,70;计算机,90;操作,80;客户,70;"
                                      "内容,260;原值,260;序号,0"));

    auto *filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("从:"), this));
    filters->addWidget(m_from);
    filters->addWidget(new QLabel(QStringLiteral("到:"), this));
    filters->addWidget(m_to);
    filters->addWidget(new QLabel(QStringLiteral("操作员:"), this));
    filters->addWidget(m_operator);
    filters->addWidget(new QLabel(QStringLiteral("客户:"), this));
    filters->addWidget(m_customer, 1);
    filters->addWidget(m_query);
    filters->addWidget(m_export);
    auto *v = new QVBoxLayout(this);
    v->addLayout(filters);
    v->addWidget(m_list, 1);
    resize(960, 520);

    connect(m_query, &QPushButton::clicked, this, &CLogDlg::OnQuery);
    connect(m_export, &QPushButton::clicked, this, &CLogDlg::OnExport);
    KeyFilter::install(this);
    OnQuery();
}

void CLogDlg::OnQuery() {
    AuditLog::Filter f;
    f.from = m_from->date();
    f.to = m_to->date();
    f.operatorName = m_operator->currentData().toString();
    f.customer = m_customer->text();
    QList<AuditLog::Entry> rows;
    const DbResult r = AuditLog::read(m_shop, f, &rows);
    // On failure the message is shown, and the list and m_entries keep the previous query's rows.
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    m_entries = rows;
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    for (const AuditLog::Entry &e : std::as_const(m_entries)) {
        // The date goes into column 0 when the row is made; the other cells fill columns 1 onwards
        // in header order.
        const int row = m_list->InsertRow(m_list->GetItemCount(), e.date);
        // A customer id of 0 shows the name alone; otherwise the id follows in brackets, as in
        // name (12).
        const QString customer = e.customerId == 0
                                     ? e.customer
                                     : QStringLiteral("%1 (%2)").arg(e.customer).arg(e.customerId);
        const QStringList cells{e.time,   e.operatorName, e.computer, e.action,
                                customer, e.detail,       e.before,   QString::number(e.serial)};
        for (int c = 0; c < cells.size(); ++c)
            m_list->SetCellText(row, c + 1, cells.at(c));
    }
    m_list->setUpdatesEnabled(true);
}

void CLogDlg::OnExport() {
    // Exports the list's rows, so the file holds whatever the last query showed.
    ExportListToExcel(*m_list, QStringLiteral("操作日志"));
}
