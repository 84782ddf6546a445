#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>

// The program's icons and bitmaps by their resource numbers (128 the program icon,
// 135 the banner, ...). The table in Icons.cpp maps each number to a file in res/icons.
namespace Icons {
QIcon icon(int resourceId);
QPixmap bitmap(int resourceId);
// The file behind a resource number (for an icon its largest image), or an empty text for
// an unknown number.
QString path(int resourceId);
// The file drawn for one size of an icon (16, 24, 32, 48; the program icon also 64 and
// 128), or an empty text when there is none.
QString path(int resourceId, int size);

// Every resource number in the table, in ascending order.
QList<int> ids();
// True for the bitmaps (the banner), false for icons.
bool isBitmap(int resourceId);

// The resource numbers by what they show.
enum Id : int {
    kAppIcon = 128,          // the program icon: windows, tray, about box
    kLoginIcon = 131,        // login dialog; settings: password group
    kCustomerRowIcon = 133,  // main list: every customer row
    kBanner = 135,           // main window banner (a bitmap)
    kConsumeIcon = 142,      // 消费购买
    kDeleteIcon = 143,       // 删除
    kEditIcon = 144,         // 修改该客户资料
    kPointsIcon = 145,       // 积分兑换
    kNewCustomerIcon = 147,  // 新增一个客户 / 客户管理
    kSettingsIcon = 149,     // 系统设置
    kExitIcon = 150,         // 系统退出
    kCustomerCardIcon = 151, // customer editor; ledgers: customer group
    kStatisticsIcon = 152,   // 数据统计
    kProfitIcon = 163,       // 总盈利 cells
    kPhoneIcon = 164,        // 电话 cells; customer editor phone
    kAmountIcon = 165,       // 总消费 / 消费金额 cells
    kCostIcon = 166,         // 总成本 / 成本 cells
    kPointsFigureIcon = 167, // 积分数 cells
    kExportIcon = 168,       // 导出到EXCEL文件
    kDateIcon = 170,         // statistics rows (dates)
    kHomeIcon = 174,         // 返回主界面
    kHelpIcon = 175,         // 使用说明
    kBackupIcon = 176,       // settings: backup group
    // The icon of the query button "查询": not one of the old resource numbers, so it
    // has a number of its own after them.
    kQueryIcon = 177,
};
} // namespace Icons
