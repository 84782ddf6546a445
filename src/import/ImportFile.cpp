/*
 * Opens a file of customers and turns it into sheets of row texts. read() first resets the Source,
 * so nothing of an earlier file remains. It then checks that the path is an existing regular file.
 * Names ending in xlsx or xlsm go to the workbook reader, xls is refused with its own message, and
 * every other name is read as CSV text.
 */
#include "import/ImportFile.h"

#include "workbook/BookReader.h"
#include "workbook/Cells.h"
#include "workbook/Csv.h"

#include <QFileInfo>

namespace ImportFile {

// A sheet named 工作表 wins only when it holds data; otherwise the first shown sheet with data is
// chosen. The fallback 0 is returned even when there are no sheets at all, so a caller must check
// sheets before indexing with it.
int Source::preferredSheet() const {
    for (int i = 0; i < sheets.size(); ++i)
        if (sheets.at(i).name == QStringLiteral("工作表") && !sheets.at(i).isEmpty())
            return i;
    for (int i = 0; i < sheets.size(); ++i)
        if (!sheets.at(i).hidden && !sheets.at(i).isEmpty())
            return i;
    return 0;
}

bool parseCsv(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding,
              QString *error) {
    return Csv::parse(bytes, rows, encoding, error);
}

namespace {

ReadResult readCsv(const QString &path, Source *out, const ProgressFn &progress) {
    // The size is compared with Xlsx::maxUnpackedBytes(); the shift by 20 turns that byte count
    // into whole MB for the message.
    if (QFileInfo(path).size() > Xlsx::maxUnpackedBytes())
        return {ReadResult::Failed, QStringLiteral("文件太大（超过 %1 MB），无法导入!")
                                        .arg(Xlsx::maxUnpackedBytes() >> 20)};
    Sheet sheet;
    // completeBaseName drops only the last suffix, so "a.b.csv" gives the sheet name "a.b".
    sheet.name = QFileInfo(path).completeBaseName();
    const Csv::FileResult r = Csv::readFile(path, &sheet, &out->encoding, progress);
    if (r.status == Csv::FileResult::Cancelled)
        return {ReadResult::Cancelled, {}};
    if (r.status == Csv::FileResult::Failed)
        return {ReadResult::Failed, r.error};
    // Sheets are set only on success; Csv::readFile may already have written the encoding.
    out->sheets = {std::move(sheet)};
    return {};
}

ReadResult readWorkbook(const QString &path, Source *out, const ProgressFn &progress) {
    QString error;
    bool cancelled = false;
    out->encoding.clear();
    if (!Xlsx::readBook(path, &out->sheets, &error, progress, &cancelled)) {
        if (cancelled)
            return {ReadResult::Cancelled, {}};
        return {ReadResult::Failed, QStringLiteral("无法读取该EXCEL文件: ") + error};
    }
    return {};
}

} // namespace

ReadResult read(const QString &path, Source *out, const ProgressFn &progress) {
    *out = Source();
    const QFileInfo info(path);
    if (!info.exists())
        return {ReadResult::Failed, QStringLiteral("文件不存在: ") + path};
    // A folder, a device (a link to /dev/zero), a pipe or a socket is no file of customers,
    // and reading some of them would never end.
    if (!info.isFile())
        return {
            ReadResult::Failed,
            QStringLiteral("“%1”不是普通文件（可能是文件夹、设备或管道），无法导入!").arg(path)};
    const QString suffix = info.suffix().toLower();
    if (suffix == u"xlsx" || suffix == u"xlsm")
        return readWorkbook(path, out, progress);
    if (suffix == u"xls")
        return {ReadResult::Failed,
                QStringLiteral("不能读取旧的.xls格式，请在EXCEL中另存为.xlsx或CSV文件后再导入!")};
    return readCsv(path, out, progress);
}

} // namespace ImportFile
