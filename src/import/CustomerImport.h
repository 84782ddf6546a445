#pragma once

#include "import/ImportFile.h"
#include "store/Records.h"
#include "store/Shop.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <functional>

// Moving a shop's customers in: the rows of a sheet become customers with an opening
// points balance. The dry run (plan) says for every row what an import would do with it
// and writes nothing; the import writes every accepted row in one transaction or none.
//
// An opening balance is booked as a points entry of its own, a gift ("赠送积分") with the
// note "期初积分", so that a customer's points are still the sum of his ledger entries.
namespace CustomerImport {

// The customer fields a column can fill.
enum Field { Name, Sex, Phone, Address, Note, Points, FieldCount };
// 名字, 性别, 电话, 地址, 备注, 积分数: the titles of our own customer list.
QString fieldTitle(int field);

inline QString openingNote() {
    return QStringLiteral("期初积分");
}

// For each field the 0-based column of the sheet that fills it, or -1.
struct Mapping {
    std::array<int, FieldCount> column{-1, -1, -1, -1, -1, -1};
    bool operator==(const Mapping &) const = default;
};
// The mapping that the column titles suggest: the titles of our own export and the
// usual other names (姓名, 手机, 积分, ...). Each column fills at most one field.
Mapping guessMapping(const QStringList &header);

// The row (an index into the sheet's rows) that gives the column titles: the first of
// the first rows whose cells name at least two known fields; where none does, the first
// row that holds anything. -1 for an empty sheet.
qsizetype headerRow(const ImportFile::Sheet &sheet);
// How many of the first lines headerRow looks through.
constexpr int kHeaderSearchLines = 20;

struct Options {
    bool hasHeader = true;     // headerRow gives the column titles; rows above it are skipped
    bool mergeByPhone = false; // a row whose phone an existing customer has goes to him
};

struct Row {
    enum Outcome { Add, Merge, Refuse };
    int line = 0; // the row's number in the file (1 = first row)
    Outcome outcome = Refuse;
    // The values as they would be stored (trimmed; the sex as 男 or 女).
    QString name, sex, phone, address, note;
    qint32 points = 0;
    QString pointsText;                         // the points as the file has them
    qint32 mergeId = 0;                         // Merge: the customer the row goes to
    QString mergeName;                          // his name
    bool fillAddress = false, fillNote = false; // Merge: his empty fields get the row's
    bool bookPoints = false;                    // an opening-balance entry is written
    QString reason;                             // Refuse: why; Merge: what changes
};

struct Plan {
    QList<Row> rows; // every row after the header that holds anything
    int adds = 0;
    int merges = 0;
    int refused = 0;
    int blankRows = 0;        // rows with nothing in them, skipped
    int headerLine = 0;       // the line of the column titles (0: none)
    QList<int> skippedLines;  // lines above the titles that hold something, not imported
    qint64 openingPoints = 0; // the points the opening entries will book
    int openingEntries = 0;
    int accepted() const { return adds + merges; }
};

// The dry run: what importing the sheet with this mapping would do, against the shop as
// it is now. Writes nothing.
DbResult plan(const Shop &shop, const ImportFile::Sheet &sheet, const Mapping &mapping,
              const Options &options, Plan *out);

struct Result {
    int added = 0;
    int merged = 0;
    int openingEntries = 0;
    bool cancelled = false; // stopped through the progress function: nothing was written
};

// Told (done, total) rows as the import goes on; return false to cancel.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Writes the accepted rows of a plan in one transaction. The rows are checked against
// the shop again inside it; if the shop has changed since the dry run so that a row
// would now be refused or go elsewhere, nothing is written and the import is refused.
// A cancel through progress is a refusal with Msg::cancelled() and result->cancelled.
DbResult import(Shop &shop, const Plan &plan, Result *result, const ProgressFn &progress = {});

namespace Msg {
inline QString nameEmpty() {
    return QStringLiteral("名字为空");
}
inline QString phoneEmpty() {
    return QStringLiteral("电话为空");
}
inline QString phoneNotDigits() {
    return QStringLiteral("电话只能是数字");
}
inline QString sexUnknown() {
    return QStringLiteral("性别只能是“男”或“女”");
}
inline QString tooLong(const QString &field) {
    return QStringLiteral("%1太长(最多%2个字)").arg(field).arg(kMaxTextLength);
}
inline QString pointsNotWhole() {
    return QStringLiteral("积分数不是整数");
}
inline QString pointsNegative() {
    return QStringLiteral("积分数不能是负数");
}
inline QString pointsOutOfRange() {
    return QStringLiteral("积分数超出允许的范围");
}
inline QString nameInFile(int line) {
    return QStringLiteral("名字与文件第%1行重复").arg(line);
}
inline QString phoneInFile(int line) {
    return QStringLiteral("电话与文件第%1行重复").arg(line);
}
inline QString nameInShop() {
    return QStringLiteral("客户信息数据库中已经有该名字");
}
inline QString phoneInShop() {
    return QStringLiteral("客户信息数据库中已经有该电话");
}
inline QString mergedPointsOutOfRange() {
    return QStringLiteral("合并后该客户的积分数将超出允许的范围");
}
inline QString shopChanged() {
    return QStringLiteral("客户资料在预览之后已有变化，请重新预览后再导入!");
}
inline QString noResult(const QString &field) {
    return QStringLiteral(
               "%1是公式，但文件中没有保存计算结果（请在电子表格程序中打开并保存后再导入）")
        .arg(field);
}
inline QString cancelled() {
    return QStringLiteral("导入已取消，没有写入任何数据。");
}
inline QString nothingToImport() {
    return QStringLiteral("没有可以导入的客户!");
}
inline QString idsUsedUp() {
    return QStringLiteral("编号已用完，无法再新增记录!");
}
} // namespace Msg

} // namespace CustomerImport
