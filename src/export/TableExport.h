#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The export of a list, without the list: the column titles and the rows of texts of
// what the user sees, written into the sheet "工作表" of a workbook (or a CSV file).

// The titles the lists' export commands give their files.
namespace ExportTitle {
// Main window: "客户信息表(" + the list's caption + ")", e.g. 客户信息表(所有客户).
QString customers(const QString &listCaption);
// Consumption ledger: "消费购买表(客户名字-" + name + ")".
QString consumption(const QString &customerName);
// Points ledger: "积分兑换表(客户名字-" + name + ")".
QString points(const QString &customerName);
// Statistics dialog: "数据统计表(" + the statistics title + ")".
QString statistics(const QString &statTitle);
} // namespace ExportTitle

namespace ExportText {
inline const QString kDialogCaption = QStringLiteral("导出当前列表内容到EXCEL文件");
inline const QString kEmptyList = QStringLiteral("当前列表框内容为空，无法导出!");
inline const QString kSuccess = QStringLiteral("导出到EXCEL成功!");
inline const QString kFailure = QStringLiteral("导出到EXCEL失败!");
inline const QString kSheetName = QStringLiteral("工作表");
inline const QString kProgress = QStringLiteral("正在导出到EXCEL文件...");
inline const QString kCancel = QStringLiteral("取消");
// The save dialog's file types: workbooks first, then every file.
QStringList filters();
// The file name offered for a title: title + ".xlsx", with characters that cannot be
// part of a file name ("/", "\" and control characters) replaced by "_".
QString fileName(const QString &title);
// The question before writing into a file that exists: what will happen to it.
QString appendQuestion(const QString &path);
// The titles of the columns that hold figures, in every list of the program (积分数,
// 总消费, 积分余额, the statistics' sums, ...): exported into a workbook as numbers,
// so that the spreadsheet program can sum them. A figure column added to a list later
// is added here.
QStringList figureTitles();
// The success message; it tells how many texts were cut at the cell limit.
QString success(int cutCells);
} // namespace ExportText

struct ExportTable {
    QStringList titles;      // one per exported column
    QList<QStringList> rows; // in the order they are shown
    QList<int> figures;      // the columns (indexes into titles) that hold figures
};

struct ExportResult {
    enum Status { Ok, Failed, Cancelled };
    Status status = Ok;
    QString error;    // the writer's reason when Failed
    int cutCells = 0; // texts cut at the cell limit
};

// Called as the export goes on with 0..1000; return false to cancel. A cancelled
// export leaves the file as it was.
using ExportProgressFn = std::function<bool(int permille)>;

// Writes the table into path: into the sheet "工作表" (kept and appended to when the
// workbook has it, its old content first copied to "SheetBackup" once) for ".xlsx"
// names, as CSV otherwise. Rows go under the columns of the same title: an existing
// sheet whose header already holds the titles gets the rows appended below; titles it
// lacks are added to its header. In a workbook the figure columns hold numbers.
ExportResult ExportTableToFile(const QString &path, const ExportTable &table,
                               const ExportProgressFn &progress = {});
