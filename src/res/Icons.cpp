#include "res/Icons.h"

#include <QFile>
#include <QMap>

namespace {

struct Entry {
    const char *file; // base name in :/icons
    bool bitmap;      // a bitmap file rather than an icon in several sizes
    const char *what; // where the program shows it
};

// Resource number -> image. pk-* are this program's own drawings; the other icons come
// from the public-domain Tango icon theme (see icons/README).
const QMap<int, Entry> &table()
{
    static const QMap<int, Entry> t = {
        {128, {"pk-app", false, "program icon: windows, tray, about box, tray menu 关于系统"}},
        {131, {"system-lock-screen", false, "login dialog; settings: password group"}},
        {133, {"pk-customer", false, "main list: every customer row (name column)"}},
        {135, {"banner", true, "main window banner, top left"}},
        {142, {"pk-cart", false, "消费购买: button, menus, consumption ledger rows"}},
        {143, {"user-trash", false, "menus: 删除该客户, 删除该条记录"}},
        {144, {"accessories-text-editor", false, "menus: 修改该客户资料"}},
        {145, {"pk-gift", false, "积分兑换: button, menus, points ledger rows"}},
        {147, {"contact-new", false, "menus and button: 新增一个客户 / 客户管理"}},
        {149, {"preferences-system", false, "系统设置: button, tray menu"}},
        {150, {"system-log-out", false, "tray menu: 系统退出"}},
        {151, {"x-office-address-book", false, "customer editor; ledgers: customer group"}},
        {152, {"pk-chart", false, "数据统计: button, tray menu, statistics dialog"}},
        {163, {"pk-profit", false, "总盈利 cells; statistics"}},
        {164, {"pk-phone", false, "电话 cells; customer editor phone"}},
        {165, {"pk-coin", false, "总消费 / 消费金额 cells; statistics"}},
        {166, {"pk-tag", false, "总成本 / 成本 cells; cost field"}},
        {167, {"pk-star", false, "积分数 cells"}},
        {168, {"x-office-spreadsheet", false, "menus: 导出到EXCEL文件"}},
        {170, {"x-office-calendar", false, "statistics result rows (dates)"}},
        {174, {"go-home", false, "tray menu: 返回主界面"}},
        {175, {"help-browser", false, "使用说明: button, tray menu"}},
        {176, {"document-save", false, "settings: backup group"}},
        {Icons::kQueryIcon, {"system-search", false, "main window: 查询 button"}},
    };
    return t;
}

// The sizes drawn for every icon; the program icon has larger ones as well (for the
// window manager and the installed hicolor icons).
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

QString iconFile(const char *base, int size)
{
    return QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(base)).arg(size);
}

} // namespace

namespace Icons {

QString path(int resourceId)
{
    const auto it = table().constFind(resourceId);
    if (it == table().cend())
        return QString();
    if (it->bitmap)
        return QStringLiteral(":/icons/%1.png").arg(QLatin1String(it->file));
    QString largest;
    for (int size : kSizes) {
        const QString f = iconFile(it->file, size);
        if (QFile::exists(f))
            largest = f;
    }
    return largest;
}

QString path(int resourceId, int size)
{
    const auto it = table().constFind(resourceId);
    if (it == table().cend() || it->bitmap)
        return QString();
    const QString f = iconFile(it->file, size);
    return QFile::exists(f) ? f : QString();
}

QIcon icon(int resourceId)
{
    // Each size is its own file, loaded only when that size is drawn.
    QIcon result;
    const auto it = table().constFind(resourceId);
    if (it != table().cend()) {
        if (it->bitmap) {
            result = QIcon(path(resourceId));
        } else {
            for (int size : kSizes) {
                const QString f = iconFile(it->file, size);
                if (QFile::exists(f))
                    result.addFile(f, QSize(size, size));
            }
        }
    }
    return result;
}

QPixmap bitmap(int resourceId)
{
    const QString p = path(resourceId);
    return p.isEmpty() ? QPixmap() : QPixmap(p);
}

QList<int> ids()
{
    return table().keys();
}

bool isBitmap(int resourceId)
{
    const auto it = table().constFind(resourceId);
    return it != table().cend() && it->bitmap;
}

} // namespace Icons
