/*
 * Shows the shop's membership levels as rows of a three-column table and the months after which
 * points lapse, and saves both when OK is pressed. The constructor reads the level book and the
 * months once; the first row is locked and stands for the base level, and each row keeps its level
 * id in the name cell. OnOk turns rows 1 onward back into Levels::Level values and saves them with
 * Levels::saveLevels. Only if the months changed does it then call Expiry::setMonths, and the
 * dialog is accepted only after both steps succeed.
 */
#include "settings/LevelsDlg.h"

#include "ledgers/Expiry.h"
#include "ledgers/LedgerOps.h"
#include "res/Icons.h"
#include "store/Database.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
// Table column indices, in the same order as the header labels set in the constructor.
enum Column { NameColumn, FromColumn, RateColumn };
// The item data role under which the name cell keeps a level's id, set in addRow and read back in
// OnOk.
constexpr int kIdRole = Qt::UserRole + 1;
} // namespace

CLevelsDlg::CLevelsDlg(Shop &shop, QWidget *parent) : QDialog(parent), m_shop(shop) {
    setObjectName(QStringLiteral("levelsDlg"));
    setWindowTitle(QStringLiteral("会员等级与积分有效期"));
    setWindowIcon(Icons::icon(Icons::kAppIcon));

    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QStringLiteral("levelTable"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("等级名称"), QStringLiteral("总消费达到"), QStringLiteral("积分率")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->verticalHeader()->hide();
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setMinimumSize(420, 200);
    m_add = new QPushButton(QStringLiteral("新增等级"), this);
    m_add->setObjectName(QStringLiteral("addLevelButton"));
    m_remove = new QPushButton(QStringLiteral("删除等级"), this);
    m_remove->setObjectName(QStringLiteral("removeLevelButton"));
    auto *hint = new QLabel(
        QStringLiteral("客户的总消费达到某等级的起点即升入该等级，消费时按该等级的积分率积分"
                       "(1为消费一元积一分，10为消费十元积一分，0为不计分)。第一个等级"
                       "\"普通会员\"的积分率即系统设置中的积分率。"),
        this);
    hint->setWordWrap(true);

    m_months = new QSpinBox(this);
    m_months->setObjectName(QStringLiteral("monthsSpin"));
    m_months->setRange(0, Expiry::kMaxMonths);
    m_months->setSuffix(QStringLiteral(" 个月"));
    m_months->setSpecialValueText(QStringLiteral("永不过期"));
    auto *monthsHint = new QLabel(
        QStringLiteral("消费和赠送所得的积分在记入后满该月数的当天到期，兑换时先用最早的积分。"),
        this);
    monthsHint->setWordWrap(true);

    m_ok = new QPushButton(QStringLiteral("确定"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    for (QPushButton *b : {m_add, m_remove, m_ok, m_cancel})
        b->setAutoDefault(false);

    auto *rowButtons = new QHBoxLayout;
    rowButtons->addWidget(m_add);
    rowButtons->addWidget(m_remove);
    rowButtons->addStretch();
    auto *monthsRow = new QHBoxLayout;
    monthsRow->addWidget(new QLabel(QStringLiteral("积分有效期:"), this));
    monthsRow->addWidget(m_months);
    monthsRow->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("会员等级:"), this));
    layout->addWidget(m_table, 1);
    layout->addLayout(rowButtons);
    layout->addWidget(hint);
    layout->addSpacing(8);
    layout->addLayout(monthsRow);
    layout->addWidget(monthsHint);
    layout->addLayout(buttons);

    // The settings' points rate is passed in, so the book can be read against the same rate that
    // the locked first row shows.
    Levels::Book book;
    const DbResult read = Levels::readBook(m_shop, m_shop.settings().pointsRate(), book);
    const DbResult months = Expiry::readMonths(m_shop, m_savedMonths);
    // Only the book's first level (i == 0) is added as the locked row.
    for (qsizetype i = 0; i < book.levels.size(); ++i)
        addRow(book.levels.at(i), i == 0);
    // An empty book still gets one locked base row, so row 0 is always the one that OnRemoveLevel
    // refuses and OnOk skips.
    if (book.levels.isEmpty())
        addRow({Levels::kBaseId, Levels::baseName(), 0, m_shop.settings().pointsRate()}, true);
    m_months->setValue(m_savedMonths);
    // If either read fails, OK is disabled so the partly loaded table cannot be saved over the
    // stored levels. The queued call shows the message only once the event loop runs, which is
    // after the constructor has returned.
    if (!read.ok() || !months.ok()) {
        m_ok->setEnabled(false);
        // When both reads fail, the level book's message is the one shown.
        const DbResult &failed = read.ok() ? months : read;
        QMetaObject::invokeMethod(
            this, [this, failed] { Prompt::info(this, failed.message()); }, Qt::QueuedConnection);
    }

    connect(m_add, &QPushButton::clicked, this, &CLevelsDlg::OnAddLevel);
    connect(m_remove, &QPushButton::clicked, this, &CLevelsDlg::OnRemoveLevel);
    connect(m_ok, &QPushButton::clicked, this, &CLevelsDlg::OnOk);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    KeyFilter::install(this);
}

// Appends one row; setItem hands each new item to the table, which then owns it.
void CLevelsDlg::addRow(const Levels::Level &level, bool first) {
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    auto *name = new QTableWidgetItem(level.name);
    name->setData(kIdRole, level.id);
    auto *from = new QTableWidgetItem(QString::number(level.from));
    auto *rate = new QTableWidgetItem(QString::number(level.rate));
    if (first) {
        // The first level is fixed: from 0, at the points rate of the settings.
        for (QTableWidgetItem *item : {name, from, rate}) {
            // Clearing ItemIsEditable and greying the text marks the row as fixed; the row's
            // values are still read from these items.
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            item->setForeground(QApplication::palette().color(QPalette::Disabled, QPalette::Text));
        }
    }
    m_table->setItem(row, NameColumn, name);
    m_table->setItem(row, FromColumn, from);
    m_table->setItem(row, RateColumn, rate);
}

// The new row's start is the largest (from + 1000) over all rows, and never below 1000; its rate
// is copied from the table's last row. Example: rows from 0 and 5000 give 6000, and a table with
// only the base row gives 1000.
void CLevelsDlg::OnAddLevel() {
    // A new level starts above the highest one, at the highest one's rate.
    qint64 from = 1000;
    int rate = 1;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        // The sum is done in qint64 so that a start near the 32-bit limit cannot overflow.
        const qint32 f = Store::toInt32Saturating(m_table->item(row, FromColumn)->text());
        if (f + qint64(1000) > from)
            from = f + qint64(1000);
        rate = Store::toInt32Saturating(m_table->item(row, RateColumn)->text());
    }
    // Clamped back into qint32. Example: a row from 2147483000 gives 2147484000, which becomes
    // 2147483647. The new row carries Levels::kBaseId as its id.
    addRow({Levels::kBaseId, QString(), qint32(std::min<qint64>(from, 2147483647)), rate}, false);
    // Selects the new row and opens its empty name for editing at once.
    m_table->setCurrentCell(m_table->rowCount() - 1, NameColumn);
    m_table->editItem(m_table->item(m_table->rowCount() - 1, NameColumn));
}

void CLevelsDlg::OnRemoveLevel() {
    const int row = m_table->currentRow();
    // row <= 0 covers both no selection (-1) and the locked first row.
    if (row <= 0) {
        Prompt::info(this, QStringLiteral("请先选择要删除的等级(第一个等级不能删除)!"));
        return;
    }
    m_table->removeRow(row);
}

void CLevelsDlg::OnOk() {
    QList<Levels::Level> higher;
    // Starts at row 1: the base level is not saved here, because its rate comes from the settings.
    for (int row = 1; row < m_table->rowCount(); ++row) {
        Levels::Level l;
        // The id loaded with the row, or kBaseId for a row added in this dialog.
        l.id = m_table->item(row, NameColumn)->data(kIdRole).toInt();
        l.name = m_table->item(row, NameColumn)->text();
        const auto from = Store::parseInt32(m_table->item(row, FromColumn)->text());
        const auto rate = Store::parseInt32(m_table->item(row, RateColumn)->text());
        // The first cell that is not an integer stops the whole save; the message gives the row
        // number as shown, counting from 1.
        if (!from) {
            Prompt::info(this, QStringLiteral("第%1行的总消费必须是整数!").arg(row + 1));
            return;
        }
        if (!rate) {
            Prompt::info(this, QStringLiteral("第%1行的积分率必须是整数!").arg(row + 1));
            return;
        }
        l.from = *from;
        l.rate = *rate;
        higher << l;
    }
    // The levels are saved before the months. If setMonths then fails, the levels stay saved and
    // the dialog stays open.
    DbResult r = Levels::saveLevels(m_shop, higher);
    if (!r.ok()) {
        Prompt::info(this, r.message());
        return;
    }
    const int months = m_months->value();
    if (months != m_savedMonths) {
        // Every customer's lapses are worked out again; on a big shop that takes a while.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The lapses are recomputed as of today's date from LedgerOps::now().
        r = Expiry::setMonths(m_shop, months, LedgerOps::now().date());
        QApplication::restoreOverrideCursor();
        if (!r.ok()) {
            Prompt::info(this, r.message());
            return;
        }
        m_savedMonths = months;
    }
    accept();
}
