/*
 * Looks up images by resource number in one static table. Icons are stored as one PNG per size,
 * named base-size.png; bitmaps are a single base.png. Each lookup then checks with QFile::exists
 * which size files are present, so a missing size is skipped instead of causing an error. An
 * unknown number gives an empty path, a null icon or a null pixmap.
 */
#include "res/Icons.h"

#include <QFile>
#include <QMap>

namespace {

// One row of the table; bitmap selects the single-file naming instead of the per-size files.
struct Entry {
    const char *file; // base name in :/icons
    bool bitmap;      // a bitmap file rather than an icon in several sizes
    const char *what; // where the program shows it
};

// Resource number -> image. pk-* are this program's own drawings; the other icons come
// from the public-domain Tango icon theme (see icons/README).
const QMap<int, Entry> &table() {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe. It is returned by reference, so lookups never copy the map.
    static const QMap<int, Entry> t = {
        {Icons::kAppIcon,
         {"pk-app", false, "program icon: windows, tray, about box, tray menu 关于系统"}},
        {Icons::kLoginIcon,
         {"system-lock-screen", false, "login dialog; settings: password group"}},
        {Icons::kCustomerRowIcon,
         {"pk-customer", false, "main list: every customer row (name column)"}},
        {Icons::kBanner, {"banner", true, "main window banner, top left"}},
        {Icons::kConsumeIcon,
         {"pk-cart", false, "消费购买: button, menus, consumption ledger rows"}},
        {Icons::kDeleteIcon, {"user-trash", false, "menus: 删除该客户, 删除该条记录"}},
        {Icons::kEditIcon, {"accessories-text-editor", false, "menus: 修改该客户资料"}},
        {Icons::kPointsIcon, {"pk-gift", false, "积分兑换: button, menus, points ledger rows"}},
        {Icons::kNewCustomerIcon,
         {"contact-new", false, "menus and button: 新增一个客户 / 客户管理"}},
        {Icons::kSettingsIcon, {"preferences-system", false, "系统设置: button, tray menu"}},
        {Icons::kExitIcon, {"system-log-out", false, "tray menu: 系统退出"}},
        {Icons::kCustomerCardIcon,
         {"x-office-address-book", false, "customer editor; ledgers: customer group"}},
        {Icons::kStatisticsIcon,
         {"pk-chart", false, "数据统计: button, tray menu, statistics dialog"}},
        {Icons::kProfitIcon, {"pk-profit", false, "总盈利 cells; statistics"}},
        {Icons::kPhoneIcon, {"pk-phone", false, "电话 cells; customer editor phone"}},
        {Icons::kAmountIcon, {"pk-coin", false, "总消费 / 消费金额 cells; statistics"}},
        {Icons::kCostIcon, {"pk-tag", false, "总成本 / 成本 cells; cost field"}},
        {Icons::kPointsFigureIcon, {"pk-star", false, "积分数 cells"}},
        {Icons::kExportIcon, {"x-office-spreadsheet", false, "menus: 导出到EXCEL文件"}},
        {Icons::kDateIcon, {"x-office-calendar", false, "statistics result rows (dates)"}},
        {Icons::kHomeIcon, {"go-home", false, "tray menu: 返回主界面"}},
        {Icons::kHelpIcon, {"help-browser", false, "使用说明: button, tray menu"}},
        {Icons::kBackupIcon, {"document-save", false, "settings: backup group"}},
        {Icons::kQueryIcon, {"system-search", false, "main window: 查询 button"}},
    };
    return t;
}

// The sizes drawn for every icon; the program icon has larger ones as well (for the
// window manager and the installed hicolor icons).
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

// For example, base "pk-app" and size 32 give ":/icons/pk-app-32.png".
QString iconFile(const char *base, int size) {
    return QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(base)).arg(size);
}

} // namespace

namespace Icons {

QString path(int resourceId) {
    const auto it = table().constFind(resourceId);
    if (it == table().cend())
        return QString();
    if (it->bitmap)
        return QStringLiteral(":/icons/%1.png").arg(QLatin1String(it->file));
    // kSizes is in ascending order and each existing file overwrites largest, so the last one
    // found wins. If only the 16 and 48 files exist, the 48 file is returned; if none exist, the
    // result is empty.
    QString largest;
    for (int size : kSizes) {
        const QString f = iconFile(it->file, size);
        if (QFile::exists(f))
            largest = f;
    }
    return largest;
}

QString path(int resourceId, int size) {
    const auto it = table().constFind(resourceId);
    // Bitmaps have no per-size files, so they give an empty text here, just like unknown numbers.
    if (it == table().cend() || it->bitmap)
        return QString();
    const QString f = iconFile(it->file, size);
    return QFile::exists(f) ? f : QString();
}

QIcon icon(int resourceId) {
    // Each size is its own file, loaded only when that size is drawn.
    QIcon result;
    const auto it = table().constFind(resourceId);
    if (it != table().cend()) {
        if (it->bitmap) {
            result = QIcon(path(resourceId));
        } else {
            // Each existing size is registered with its own QSize, which lets QIcon choose the
            // closest size when it draws.
            for (int size : kSizes) {
                const QString f = iconFile(it->file, size);
                if (QFile::exists(f))
                    result.addFile(f, QSize(size, size));
            }
        }
    }
    return result;
}

// For an icon number, path gives the largest size file, so this also returns that image. An empty
// path gives a null pixmap instead of trying to load an empty file name.
QPixmap bitmap(int resourceId) {
    const QString p = path(resourceId);
    return p.isEmpty() ? QPixmap() : QPixmap(p);
}

QList<int> ids() {
    // QMap keeps its keys sorted, so the ids come back in ascending order.
    return table().keys();
}

bool isBitmap(int resourceId) {
    const auto it = table().constFind(resourceId);
    // Also false for unknown numbers.
    return it != table().cend() && it->bitmap;
}

} // namespace Icons
