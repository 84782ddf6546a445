/*
 * The dialog that takes a customer file through to an import. OnBrowse hands a chosen path to
 * loadFile, which reads the file into m_source and lists its sheets. applySheet then offers that
 * sheet's columns and preselects the mapping that guessMapping suggests. Any change of sheet,
 * header box, column or merge option calls invalidatePreview, which drops the plan and disables
 * the import button. OnPreview runs the dry run and fillPreview shows it row by row. OnImport
 * writes only a plan that is still valid and has accepted rows, and it reruns the preview when the
 * import is refused because the shop changed since the dry run.
 */
#include "import/ImportDlg.h"

#include "controls/ReportList.h"
#include "import/CustomerImport.h"
#include "res/Icons.h"
#include "ui/KeyFilter.h"
#include "ui/Prompt.h"
#include "workbook/Cells.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

using namespace CustomerImport;

namespace {

const QString kCaption = QStringLiteral("导入客户资料");
// An import of at least this many accepted rows shows its progress window at once instead of after
// the usual delay.
constexpr int kShowProgressAtOnce = 5000;
// A COLORREF keeps red in its low byte (0x00BBGGRR), so these constants read back to front.
constexpr COLORREF kAddColour = 0x008000;    // green
constexpr COLORREF kMergeColour = 0xC05000;  // blue
constexpr COLORREF kRefuseColour = 0x0000C0; // red

// One object name per field, indexed by Field, so the order must follow the enum.
const char *const kColumnObjectNames[FieldCount] = {"nameColumnCombo",  "sexColumnCombo",
                                                    "phoneColumnCombo", "addressColumnCombo",
                                                    "noteColumnCombo",  "pointsColumnCombo"};

QString outcomeText(Row::Outcome o) {
    switch (o) {
    case Row::Add:
        return QStringLiteral("新增");
    case Row::Merge:
        return QStringLiteral("合并");
    case Row::Refuse:
        break;
    }
    return QStringLiteral("拒绝");
}

// A progress window over a long step; its function answers false once 取消 is pressed.
class Progress {
public:
    // The bar runs from 0 to 1000. With auto reset and auto close off, the window stays up at the
    // maximum until the Progress object is destroyed at the end of its scope. Without showAtOnce
    // it appears only for a step expected to take longer than 500 ms.
    Progress(QWidget *parent, const QString &text, bool showAtOnce)
        : m_dlg(text, QStringLiteral("取消"), 0, 1000, parent) {
        m_dlg.setObjectName(QStringLiteral("importProgress"));
        m_dlg.setWindowTitle(kCaption);
        m_dlg.setWindowModality(Qt::WindowModal);
        m_dlg.setMinimumDuration(showAtOnce ? 0 : 500);
        m_dlg.setAutoReset(false);
        m_dlg.setAutoClose(false);
        m_dlg.setValue(0);
    }
    bool operator()(qint64 done, qint64 total) {
        // Scales the count to per mille: 250 of 1000 rows gives 250. The max with 1 keeps a total
        // of zero from dividing by zero.
        m_dlg.setValue(int(1000 * done / std::max<qint64>(total, 1)));
        return !m_dlg.wasCanceled();
    }

private:
    QProgressDialog m_dlg;
};

} // namespace

// Title and width pairs for the list. Column 0 holds the line number, and the width-0 序号 column
// holds the row's index into m_plan.rows.
QString CImportDlg::columnSpec() {
    return QStringLiteral(
        "行号,50;结果,50;名字,100;性别,40;电话,110;地址,130;备注,90;积分数,70;说明,260;序号,0;");
}

CImportDlg::CImportDlg(Shop &shop, QWidget *parent) : QDialog(parent), m_shop(shop) {
    setObjectName(QStringLiteral("importDlg"));
    setWindowTitle(kCaption);
    setWindowIcon(Icons::icon(128));

    // The file.
    m_file = new QLineEdit(this);
    m_file->setObjectName(QStringLiteral("fileEdit"));
    m_file->setReadOnly(true);
    auto *browse = new QPushButton(QStringLiteral("浏览..."), this);
    browse->setObjectName(QStringLiteral("browseButton"));
    m_sheet = new QComboBox(this);
    m_sheet->setObjectName(QStringLiteral("sheetCombo"));
    m_header = new QCheckBox(QStringLiteral("第一行是列标题"), this);
    m_header->setObjectName(QStringLiteral("headerCheck"));
    m_header->setChecked(true);
    auto *fileGrid = new QGridLayout;
    fileGrid->addWidget(new QLabel(QStringLiteral("文件:"), this), 0, 0);
    fileGrid->addWidget(m_file, 0, 1, 1, 2);
    fileGrid->addWidget(browse, 0, 3);
    fileGrid->addWidget(new QLabel(QStringLiteral("工作表:"), this), 1, 0);
    fileGrid->addWidget(m_sheet, 1, 1);
    fileGrid->addWidget(m_header, 1, 2);
    fileGrid->setColumnStretch(1, 1);

    // Which column fills which field.
    auto *mapBox = new QGroupBox(QStringLiteral("文件中的列"), this);
    auto *mapGrid = new QGridLayout(mapBox);
    for (int f = 0; f < FieldCount; ++f) {
        auto *combo = new QComboBox(mapBox);
        combo->setObjectName(QLatin1String(kColumnObjectNames[f]));
        combo->setMinimumContentsLength(10);
        m_columns[f] = combo;
        // The points column fills the opening balance, so its label says so.
        const QString title = f == Points ? QStringLiteral("期初积分数:") : fieldTitle(f) + u':';
        // Three label and combo pairs per grid row: field 4 (Note) goes to row 1, columns 2 and 3.
        // The merge box then takes row 2 across all six columns.
        mapGrid->addWidget(new QLabel(title, mapBox), f / 3, (f % 3) * 2);
        mapGrid->addWidget(combo, f / 3, (f % 3) * 2 + 1);
    }
    m_merge = new QCheckBox(
        QStringLiteral("电话与已有客户相同时，合并到该客户(补充空的地址、备注，记入期初积分)"),
        mapBox);
    m_merge->setObjectName(QStringLiteral("mergeCheck"));
    mapGrid->addWidget(m_merge, 2, 0, 1, 6);

    // The dry run.
    m_preview = new QPushButton(QStringLiteral("预览"), this);
    m_preview->setObjectName(QStringLiteral("previewButton"));
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("summaryLabel"));
    m_summary->setWordWrap(true);
    auto *previewRow = new QHBoxLayout;
    previewRow->addWidget(m_preview);
    previewRow->addWidget(m_summary, 1);
    m_list = new CReportList(this);
    m_list->setObjectName(QStringLiteral("previewList"));
    m_list->SetColumns(columnSpec());
    // Every column in sight where the screen allows; a small screen scrolls them sideways.
    const int listWidth = m_list->FitColumnsToFont() + 30;
    m_list->setMinimumSize(480, 240);

    m_import = new QPushButton(QStringLiteral("开始导入"), this);
    m_import->setObjectName(QStringLiteral("importButton"));
    m_close = new QPushButton(QStringLiteral("关闭"), this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_import);
    buttons->addWidget(m_close);
    // None of these buttons becomes the dialog's default when it takes focus.
    for (QPushButton *b : {browse, m_preview, m_import, m_close})
        b->setAutoDefault(false);

    auto *main = new QVBoxLayout(this);
    main->addLayout(fileGrid);
    main->addWidget(mapBox);
    main->addLayout(previewRow);
    main->addWidget(m_list, 1);
    main->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, &CImportDlg::OnBrowse);
    connect(m_preview, &QPushButton::clicked, this, &CImportDlg::OnPreview);
    connect(m_import, &QPushButton::clicked, this, &CImportDlg::OnImport);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    // A new sheet or a toggled header box changes the column titles, so both rebuild the choices
    // through applySheet. Column and merge changes only discard the preview.
    connect(m_sheet, &QComboBox::currentIndexChanged, this, &CImportDlg::applySheet);
    connect(m_header, &QCheckBox::toggled, this, &CImportDlg::applySheet);
    for (QComboBox *c : m_columns)
        connect(c, &QComboBox::currentIndexChanged, this, &CImportDlg::invalidatePreview);
    connect(m_merge, &QCheckBox::toggled, this, &CImportDlg::invalidatePreview);

    KeyFilter::install(this);
    // With no file loaded yet this offers only (不导入) and asks for a file.
    applySheet();
    // Wide enough for the fitted list columns where the screen allows.
    resize(std::max(sizeHint().width(), listWidth + 30), sizeHint().height() + 60);
}

CImportDlg::~CImportDlg() = default;

void CImportDlg::OnBrowse() {
    const QString path = Prompt::openFileName(
        this, QStringLiteral("选择要导入的客户资料文件"), QString(),
        {QStringLiteral("客户资料 (*.xlsx *.csv *.txt)"), QStringLiteral("所有文件 (*)")});
    if (!path.isEmpty())
        loadFile(path);
}

bool CImportDlg::loadFile(const QString &path) {
    // The file is read into a local source, so a failed or cancelled read leaves m_source and the
    // combos as they were.
    ImportFile::Source source;
    ImportFile::ReadResult r;
    {
        // The progress window lives in its own scope, so it is gone before any error prompt
        // appears.
        Progress progress(this, QStringLiteral("正在读取文件..."), false);
        r = ImportFile::read(path, &source, std::ref(progress));
    }
    // A cancel is silent; only a failure is reported.
    if (r.status == ImportFile::ReadResult::Cancelled)
        return false;
    if (r.status == ImportFile::ReadResult::Failed) {
        Prompt::info(this, r.error, kCaption);
        return false;
    }
    m_source = std::move(source);
    m_file->setText(path);
    // Blocked so that clearing and refilling the combo does not call applySheet for each change;
    // it is called once below.
    const QSignalBlocker block(m_sheet);
    m_sheet->clear();
    for (const ImportFile::Sheet &s : std::as_const(m_source.sheets))
        m_sheet->addItem(s.hidden ? s.name + QStringLiteral(" (隐藏)") : s.name);
    m_sheet->setCurrentIndex(m_source.preferredSheet());
    // A single sheet leaves nothing to choose.
    m_sheet->setEnabled(m_source.sheets.size() > 1);
    applySheet();
    return true;
}

// Offers the columns of the chosen sheet and guesses which holds which field.
void CImportDlg::applySheet() {
    const int index = m_sheet->currentIndex();
    // The index is -1 while the combo is empty, before any file is loaded.
    const ImportFile::Sheet *sheet =
        index >= 0 && index < m_source.sheets.size() ? &m_source.sheets.at(index) : nullptr;
    QStringList header;
    int columns = 0;
    if (sheet) {
        columns = sheet->columnCount();
        // With the header box unchecked no titles are read: every column is named by its letter,
        // and guessMapping gets an empty header.
        if (m_header->isChecked())
            if (const qsizetype row = CustomerImport::headerRow(*sheet); row >= 0)
                header = sheet->cells(row);
    }
    QStringList choices{QStringLiteral("(不导入)")};
    for (int c = 0; c < columns; ++c) {
        const QString title = header.value(c).simplified();
        // Each entry is the column's name from Xlsx::columnName, followed by its title when the
        // header row gives one.
        choices << (title.isEmpty()
                        ? QStringLiteral("第%1列").arg(QLatin1String(Xlsx::columnName(c)))
                        : QStringLiteral("%1: %2").arg(QLatin1String(Xlsx::columnName(c)), title));
    }
    const Mapping guess = guessMapping(header);
    for (int f = 0; f < FieldCount; ++f) {
        const QSignalBlocker block(m_columns[f]);
        m_columns[f]->clear();
        m_columns[f]->addItems(choices);
        // The combo index is the column plus 1, so a guess of -1 selects (不导入); mapping() reverses
        // this.
        m_columns[f]->setCurrentIndex(guess.column[f] + 1);
    }
    invalidatePreview();
}

CustomerImport::Mapping CImportDlg::mapping() const {
    Mapping m;
    for (int f = 0; f < FieldCount; ++f)
        m.column[f] = m_columns[f]->currentIndex() - 1;
    return m;
}

void CImportDlg::invalidatePreview() {
    m_planValid = false;
    // Emptying the plan as well as the flag keeps a stale dry run from reaching OnImport.
    m_plan = Plan();
    m_list->DeleteAllRows();
    m_import->setEnabled(false);
    m_preview->setEnabled(!m_source.sheets.isEmpty());
    m_summary->setText(m_source.sheets.isEmpty()
                           ? QStringLiteral("请先选择要导入的文件(.xlsx 或 .csv)。")
                           : QStringLiteral("请选好各列后按“预览”，确认无误再导入。"));
}

void CImportDlg::OnPreview() {
    const int index = m_sheet->currentIndex();
    if (index < 0 || index >= m_source.sheets.size())
        return;
    const Mapping m = mapping();
    // Name and phone must come from a column. The other fields may be left unmapped.
    if (m.column[Name] < 0 || m.column[Phone] < 0) {
        Prompt::info(this, QStringLiteral("请选择名字和电话所在的列!"), kCaption);
        return;
    }
    Options options;
    options.hasHeader = m_header->isChecked();
    options.mergeByPhone = m_merge->isChecked();
    Plan p;
    // The dry run is made against the shop as it is now. On failure the earlier plan and list stay
    // as they were.
    const DbResult r = CustomerImport::plan(m_shop, m_source.sheets.at(index), m, options, &p);
    if (!r.ok()) {
        Prompt::info(this, r.message(), kCaption);
        return;
    }
    m_plan = std::move(p);
    m_planValid = true;
    fillPreview();
}

void CImportDlg::fillPreview() {
    // Painting is held off while a possibly long list is filled.
    m_list->setUpdatesEnabled(false);
    m_list->DeleteAllRows();
    for (qsizetype i = 0; i < m_plan.rows.size(); ++i) {
        const Row &r = m_plan.rows.at(i);
        const int row = m_list->InsertRow(m_list->GetItemCount(), QString::number(r.line));
        // A refused row shows its points as the file has them (they may be no number).
        const QString points = r.outcome == Row::Refuse ? r.pointsText : QString::number(r.points);
        // These texts go to columns 1 to 9; column 0 got the line number from InsertRow.
        const QString texts[] = {
            outcomeText(r.outcome), r.name, r.sex, r.phone, r.address, r.note, points, r.reason,
            QString::number(i)};
        for (int c = 0; c < int(std::size(texts)); ++c)
            m_list->SetCellText(row, c + 1, texts[c]);
        const COLORREF colour = r.outcome == Row::Add     ? kAddColour
                                : r.outcome == Row::Merge ? kMergeColour
                                                          : kRefuseColour;
        // Only the result column is coloured, and it keeps the background that the row already
        // has.
        m_list->SetCellColors(row, 1, colour, m_list->GetRowData(row)->cellBackColors.at(1));
    }
    m_list->setUpdatesEnabled(true);

    QString text = QStringLiteral("将新增 %1 个客户，合并 %2 个，拒绝 %3 行")
                       .arg(m_plan.adds)
                       .arg(m_plan.merges)
                       .arg(m_plan.refused);
    if (m_plan.openingEntries)
        text += QStringLiteral("；记入 %1 条期初积分，共 %2 分")
                    .arg(m_plan.openingEntries)
                    .arg(m_plan.openingPoints);
    if (m_plan.blankRows)
        text += QStringLiteral("；跳过 %1 个空行").arg(m_plan.blankRows);
    if (!m_plan.skippedLines.isEmpty()) {
        QStringList lines;
        // At most ten line numbers are listed, then an ellipsis: twelve skipped lines show the
        // first ten and "…".
        for (int line : std::as_const(m_plan.skippedLines)
                            .first(std::min<qsizetype>(m_plan.skippedLines.size(), 10)))
            lines << QString::number(line);
        if (m_plan.skippedLines.size() > 10)
            lines << QStringLiteral("…");
        text += QStringLiteral("；列标题在第%1行，跳过其上方的第%2行")
                    .arg(m_plan.headerLine)
                    .arg(lines.join(QStringLiteral("、")));
    }
    text += QStringLiteral("。");
    if (m_plan.accepted() == 0)
        text += QStringLiteral("没有可以导入的客户。");
    m_summary->setText(text);
    // A plan in which every row is refused cannot be imported.
    m_import->setEnabled(m_plan.accepted() > 0);
}

void CImportDlg::OnImport() {
    // A second guard besides the disabled button: only a current plan with accepted rows goes on.
    if (!m_planValid || m_plan.accepted() == 0)
        return;
    QString question =
        QStringLiteral("确定导入吗?\n将新增 %1 个客户，合并 %2 个客户，记入 %3 条期初积分。")
            .arg(m_plan.adds)
            .arg(m_plan.merges)
            .arg(m_plan.openingEntries);
    if (m_plan.refused)
        question += QStringLiteral("\n被拒绝的 %1 行不会导入。").arg(m_plan.refused);
    if (!Prompt::confirm(this, question, kCaption))
        return;
    Result result;
    DbResult r;
    {
        // A large import shows its window at once; a small one only if it takes a while.
        Progress progress(this, QStringLiteral("正在导入客户资料..."),
                          m_plan.accepted() >= kShowProgressAtOnce);
        r = CustomerImport::import(m_shop, m_plan, &result, std::ref(progress));
    }
    // Checked before r.ok(), because a cancel also comes back as a refusal.
    if (result.cancelled) {
        Prompt::info(this, Msg::cancelled(), kCaption);
        return;
    }
    if (!r.ok()) {
        Prompt::info(this, r.message(), kCaption);
        // The shop has changed since the dry run: show what an import would do now.
        if (r.status == DbResult::Refused && r.text == Msg::shopChanged())
            OnPreview();
        return;
    }
    // Set before accept() so that whoever opened the dialog can tell an import took place.
    m_imported = true;
    Prompt::info(this,
                 QStringLiteral("导入完成: 新增 %1 个客户，合并 %2 个客户，记入 %3 条期初积分。")
                     .arg(result.added)
                     .arg(result.merged)
                     .arg(result.openingEntries),
                 kCaption);
    accept();
}
