/*
 * Builds the file titles and user messages of list exports, and writes an ExportTable into a file
 * through CExcelSheet. ExportTableToFile opens the sheet, reading an existing workbook with
 * progress. It then matches the table's titles to the sheet's header columns, adding missing
 * titles at the header's end. Next it puts every row, either as it is or rearranged into header
 * order, and finally flushes. Progress is reported in permille across three phases, and any
 * CExcelSheet failure becomes an ExportResult carrying the sheet's message or its error text.
 */
#include "export/TableExport.h"

#include "export/ExcelSheet.h"

#include <QFileInfo>

namespace ExportTitle {

QString customers(const QString &listCaption) {
    return QStringLiteral("客户信息表(") + listCaption + u')';
}

QString consumption(const QString &customerName) {
    return QStringLiteral("消费购买表(客户名字-") + customerName + u')';
}

QString points(const QString &customerName) {
    return QStringLiteral("积分兑换表(客户名字-") + customerName + u')';
}

QString statistics(const QString &statTitle) {
    return QStringLiteral("数据统计表(") + statTitle + u')';
}

} // namespace ExportTitle

namespace ExportText {

QStringList filters() {
    return {QStringLiteral("Excel文件 (*.xlsx)"), QStringLiteral("所有文件 (*)")};
}

// Each slash, backslash, C0 control character or DEL becomes an underscore, so "A/B" gives
// "A_B.xlsx"; other characters, such as ':' or '*', are kept as they are.
QString fileName(const QString &title) {
    QString name = title;
    for (QChar &ch : name)
        if (ch == u'/' || ch == u'\\' || ch.unicode() < 0x20 || ch.unicode() == 0x7F)
            ch = u'_';
    return name + QStringLiteral(".xlsx");
}

QString appendQuestion(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    // The question depends on the kind of file. A workbook name tells that the rows go to the end
    // of sheet kSheetName and that its old content is copied once into the backup sheet. Any other
    // name tells of a ".bak" copy of the whole file.
    if (CExcelSheet::IsWorkbookName(path))
        return QStringLiteral(
                   "“%1”已存在。\n导出的行将添加到其中工作表“%2”的末尾，工作簿的其他内容保持不变；"
                   "第一次添加前，“%2”原有的内容会复制到工作表“%3”中保留。\n要继续吗？")
            .arg(name, kSheetName, CExcelSheet::kBackupSheet);
    return QStringLiteral(
               "“%1”已存在。\n导出的行将添加到该文件的末尾；第一次添加前，原文件会复制为“%1."
               "bak”保留。\n"
               "要继续吗？")
        .arg(name);
}

QStringList figureTitles() {
    return {QStringLiteral("积分数"),   QStringLiteral("总消费"),   QStringLiteral("总成本"),
            QStringLiteral("总盈利"),   QStringLiteral("消费金额"), QStringLiteral("成本"),
            QStringLiteral("积分余额"), QStringLiteral("总消费额"), QStringLiteral("总盈利额")};
}

// Zero or a negative count gives the bare success text; otherwise the count and
// Xlsx::kMaxCellChars are filled into an extra line.
QString success(int cutCells) {
    if (cutCells <= 0)
        return kSuccess;
    return kSuccess + QStringLiteral("\n有 %1 个单元格的文字超过 %2 个字符，超出的部分没有导出。")
                          .arg(cutCells)
                          .arg(Xlsx::kMaxCellChars);
}

} // namespace ExportText

namespace {

// For each title, the header column of the same name (each header column used once);
// -1 for a title the header lacks.
QList<int> placeTitles(const QStringList &header, const QStringList &titles) {
    // Matching is exact and greedy in title order. With header {A, B, A} and titles {A, A, C} the
    // result is {0, 2, -1}, so repeated titles land in successive columns of the same name.
    QList<int> positions;
    QList<bool> used(header.size(), false);
    for (const QString &title : titles) {
        int found = -1;
        for (int i = 0; i < header.size(); ++i) {
            if (!used.at(i) && header.at(i) == title) {
                found = i;
                used[i] = true;
                break;
            }
        }
        positions << found;
    }
    return positions;
}

// The sheet's user message is preferred; only when it is empty is the lower-level error text used,
// trimmed of surrounding whitespace.
ExportResult failed(const CExcelSheet &sheet) {
    const QString message = sheet.GetMessage();
    return {ExportResult::Failed, message.isEmpty() ? sheet.GetError().trimmed() : message};
}

} // namespace

ExportResult ExportTableToFile(const QString &path, const ExportTable &table,
                               const ExportProgressFn &progress) {
    // Progress: reading an existing workbook 0..300, putting the rows ..400, writing ..1000.
    CExcelSheet::ProgressFn loadProgress;
    // The load phase maps done/total onto 0..300; total is raised to at least 1, so a zero size
    // cannot divide by zero.
    if (progress)
        loadProgress = [&progress](qint64 done, qint64 total) {
            return progress(int(300 * done / std::max<qint64>(total, 1)));
        };
    CExcelSheet sheet(path, ExportText::kSheetName, true, loadProgress);
    // Cancellation is checked before readiness, so a cancelled load is reported as Cancelled
    // rather than as Failed.
    if (sheet.WasCancelled())
        return {ExportResult::Cancelled, {}};
    if (!sheet.IsReady())
        return failed(sheet);
    sheet.StartBatch();

    // The header: a new sheet takes the titles; an existing one keeps its columns and
    // gets the titles it does not have yet added at its end.
    if (!sheet.HasContent()) {
        if (!sheet.SetHeaderRow(table.titles, false))
            return failed(sheet);
    } else {
        // Titles already in the header are placed first; only those with no column become new
        // header fields, appended after the existing ones.
        const QList<int> positions = placeTitles(sheet.GetHeaderFields(), table.titles);
        QStringList missing;
        for (int i = 0; i < positions.size(); ++i)
            if (positions.at(i) < 0)
                missing << table.titles.at(i);
        if (!missing.isEmpty() && !sheet.SetHeaderRow(missing, false))
            return failed(sheet);
    }
    // The header is read again after any addition and the titles are placed anew. A title that
    // still has no column makes the export fail with its name.
    const QStringList header = sheet.GetHeaderFields();
    const QList<int> positions = placeTitles(header, table.titles);
    // straight stays true only while title i sits in column i for every title; rows can then be
    // put as they are, without rearranging.
    bool straight = true;
    for (int i = 0; i < positions.size(); ++i) {
        if (positions.at(i) < 0)
            return {ExportResult::Failed,
                    QStringLiteral("No column for field:%1").arg(table.titles.at(i))};
        straight = straight && positions.at(i) == i;
    }
    QList<int> figures;
    // Figure indexes refer to table columns; they are translated into sheet columns through
    // positions, and out-of-range indexes are dropped.
    for (int i : table.figures)
        if (i >= 0 && i < positions.size())
            figures << positions.at(i);
    sheet.SetFigureColumns(figures);

    const qint64 rowCount = table.rows.size();
    for (qint64 r = 0; r < rowCount; ++r) {
        const QStringList &texts = table.rows.at(r);
        bool ok;
        if (straight) {
            ok = sheet.PutRow(texts, 0, false);
        } else {
            // A rearranged row starts with a blank field for every header column, then each text
            // moves to its title's column; texts beyond the titles are ignored. For example,
            // positions {2, 0} put texts {x, y} as {y, "", x} under a three-column header.
            QStringList fields(header.size());
            for (int i = 0; i < positions.size() && i < texts.size(); ++i)
                fields[positions.at(i)] = texts.at(i);
            ok = sheet.PutRow(fields, 0, false);
        }
        if (!ok)
            return failed(sheet);
        // Every 1024 rows, progress gets 300 plus the share of rows put, scaled to 100; 2048 of
        // 4096 rows gives 350.
        if (progress && (r + 1) % 1024 == 0 && !progress(300 + int(100 * (r + 1) / rowCount)))
            return {ExportResult::Cancelled, {}};
    }

    // 400 marks all rows as put; the flush then reports 400..1000 through the sheet's progress
    // handler. When the flush fails, WasCancelled tells a cancel apart from a failure.
    if (progress) {
        if (!progress(400))
            return {ExportResult::Cancelled, {}};
        sheet.SetProgressHandler([&progress](qint64 done, qint64 total) {
            return progress(400 + int(600 * done / std::max<qint64>(total, 1)));
        });
    }
    if (!sheet.Flush()) {
        if (sheet.WasCancelled())
            return {ExportResult::Cancelled, {}};
        return failed(sheet);
    }
    if (progress)
        progress(1000);
    // A default ExportResult has status Ok; only the count of cut cells is filled in.
    ExportResult ok;
    ok.cutCells = sheet.GetCutCells();
    return ok;
}
