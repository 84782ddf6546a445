#include "export/TableExport.h"

#include "export/ExcelSheet.h"

#include <QFileInfo>

namespace ExportTitle {

QString customers(const QString &listCaption)
{
    return QStringLiteral("客户信息表(") + listCaption + u')';
}

QString consumption(const QString &customerName)
{
    return QStringLiteral("消费购买表(客户名字-") + customerName + u')';
}

QString points(const QString &customerName)
{
    return QStringLiteral("积分兑换表(客户名字-") + customerName + u')';
}

QString statistics(const QString &statTitle)
{
    return QStringLiteral("数据统计表(") + statTitle + u')';
}

} // namespace ExportTitle

namespace ExportText {

QStringList filters()
{
    return {QStringLiteral("Excel文件 (*.xlsx)"), QStringLiteral("所有文件 (*)")};
}

QString fileName(const QString &title)
{
    QString name = title;
    for (QChar &ch : name)
        if (ch == u'/' || ch == u'\\' || ch.unicode() < 0x20 || ch.unicode() == 0x7F)
            ch = u'_';
    return name + QStringLiteral(".xlsx");
}

QString replaceQuestion(const QString &path)
{
    return QStringLiteral("%1 已存在。\n要替换它吗？").arg(QFileInfo(path).fileName());
}

} // namespace ExportText

namespace {

// For each title, the header column of the same name (each header column used once);
// -1 for a title the header lacks.
QList<int> placeTitles(const QStringList &header, const QStringList &titles)
{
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

ExportResult failed(const CExcelSheet &sheet)
{
    return {ExportResult::Failed, sheet.GetError().trimmed()};
}

} // namespace

ExportResult ExportTableToFile(const QString &path, const ExportTable &table,
                               const ExportProgressFn &progress)
{
    // Progress: reading an existing workbook 0..300, putting the rows ..400, writing ..1000.
    CExcelSheet::ProgressFn loadProgress;
    if (progress)
        loadProgress = [&progress](qint64 done, qint64 total) {
            return progress(int(300 * done / std::max<qint64>(total, 1)));
        };
    CExcelSheet sheet(path, ExportText::kSheetName, true, loadProgress);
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
        const QList<int> positions = placeTitles(sheet.GetHeaderFields(), table.titles);
        QStringList missing;
        for (int i = 0; i < positions.size(); ++i)
            if (positions.at(i) < 0)
                missing << table.titles.at(i);
        if (!missing.isEmpty() && !sheet.SetHeaderRow(missing, false))
            return failed(sheet);
    }
    const QStringList header = sheet.GetHeaderFields();
    const QList<int> positions = placeTitles(header, table.titles);
    bool straight = true;
    for (int i = 0; i < positions.size(); ++i) {
        if (positions.at(i) < 0)
            return {ExportResult::Failed, QStringLiteral("No column for field:%1").arg(table.titles.at(i))};
        straight = straight && positions.at(i) == i;
    }

    const qint64 rowCount = table.rows.size();
    for (qint64 r = 0; r < rowCount; ++r) {
        const QStringList &texts = table.rows.at(r);
        bool ok;
        if (straight) {
            ok = sheet.PutRow(texts, 0, false);
        } else {
            QStringList fields(header.size());
            for (int i = 0; i < positions.size() && i < texts.size(); ++i)
                fields[positions.at(i)] = texts.at(i);
            ok = sheet.PutRow(fields, 0, false);
        }
        if (!ok)
            return failed(sheet);
        if (progress && (r + 1) % 1024 == 0 && !progress(300 + int(100 * (r + 1) / rowCount)))
            return {ExportResult::Cancelled, {}};
    }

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
    return {};
}
