#include "export/ListExport.h"

#include "controls/ReportList.h"
#include "ui/Prompt.h"

#include <QFileInfo>
#include <QProgressDialog>

namespace {

constexpr int kShowProgressAtOnce = 5000;

// Reads the list; progress gets 0..100 and may cancel (then false is returned).
bool readList(const CReportList &list, const QStringList &figureTitles, ExportTable *table,
              const std::function<bool(int)> &progress) {
    // Every list ends with its hidden key column, which is left out.
    const int columns = list.GetColumnCount() - 1;
    for (int c = 0; c < columns; ++c) {
        table->titles << list.GetColumnTitle(c);
        if (figureTitles.contains(table->titles.last()))
            table->figures << c;
    }
    const int rows = list.CountRows(rowAny);
    table->rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        QStringList texts;
        texts.reserve(columns);
        for (int c = 0; c < columns; ++c)
            texts << list.GetItemText(r, c);
        table->rows << texts;
        if (progress && (r + 1) % 1024 == 0 && !progress(int(100LL * (r + 1) / rows)))
            return false;
    }
    return true;
}

} // namespace

ExportTable ReadListTable(const CReportList &list, const QStringList &figureTitles) {
    ExportTable table;
    readList(list, figureTitles, &table, {});
    return table;
}

void ExportListToExcel(CReportList &list, const QString &title, const QStringList &figureTitles) {
    QWidget *parent = list.window();
    if (list.CountRows(rowAny) == 0) {
        Prompt::info(parent, ExportText::kEmptyList);
        return;
    }
    QString path = Prompt::saveFileName(parent, ExportText::kDialogCaption,
                                        ExportText::fileName(title), ExportText::filters(), false);
    if (path.isEmpty())
        return;
    // A name typed without the workbook's extension gets it ("报表(1.5月)" too); only an
    // explicit .csv or .txt asks for a text file, and .xlsm names a workbook with macros.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != u"xlsx" && suffix != u"xlsm" && suffix != u"csv" && suffix != u"txt")
        path += QStringLiteral(".xlsx");
    // An existing file is added to, not replaced: the question says so.
    if (QFileInfo::exists(path) &&
        !Prompt::confirm(parent, ExportText::appendQuestion(path), ExportText::kDialogCaption))
        return;

    QProgressDialog progress(ExportText::kProgress, ExportText::kCancel, 0, 1100, parent);
    progress.setObjectName(QStringLiteral("exportProgress"));
    progress.setWindowTitle(ExportText::kDialogCaption);
    progress.setWindowModality(Qt::WindowModal);
    // A long list shows its progress at once; a short one only when it takes a while.
    progress.setMinimumDuration(list.CountRows(rowAny) >= kShowProgressAtOnce ? 0 : 500);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.setValue(0);

    ExportTable table;
    const bool read = readList(list, figureTitles, &table, [&progress](int percent) {
        progress.setValue(percent);
        return !progress.wasCanceled();
    });
    if (!read)
        return;
    const ExportResult result = ExportTableToFile(path, table, [&progress](int permille) {
        progress.setValue(100 + permille);
        return !progress.wasCanceled();
    });
    progress.close();

    switch (result.status) {
    case ExportResult::Ok:
        Prompt::info(parent, ExportText::success(result.cutCells));
        break;
    case ExportResult::Failed:
        Prompt::info(parent, ExportText::kFailure + u'\n' + result.error);
        break;
    case ExportResult::Cancelled:
        break; // the file is as it was
    }
}
