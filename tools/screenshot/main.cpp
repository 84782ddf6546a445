// Renders windows of the program over a data directory into PNG files (offscreen), for
// the user guide and the README:
//   pointkeeper-screenshot --data-dir DIR --out FILE.png [--window NAME] [--condition N] [--select
//   ROW] pointkeeper-screenshot --data-dir DIR --all --out-dir DIR     (every window, NAME.png
//   each)
// --guide FILE points the help window at a guide other than the installed one.
// --list prints the names of the windows it knows; --window chart renders the bar chart
// alone with sample bars.
#include "app/LoginDlg.h"
#include "controls/PopupMenu.h"
#include "controls/ReportList.h"
#include "customers/CustomerDlg.h"
#include "import/ImportDlg.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/AboutDlg.h"
#include "mainwnd/HelpWindow.h"
#include "mainwnd/LogDlg.h"
#include "mainwnd/MainDlg.h"
#include "settings/AutoBackup.h"
#include "settings/LevelsDlg.h"
#include "settings/SettingsDlg.h"
#include "stats/StatChart.h"
#include "stats/StatDlg.h"
#include "store/Operators.h"
#include "store/Settings.h"
#include "store/Shop.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// What the windows are made over: the main window, with a customer selected.
struct Scene {
    Shop &shop;
    AutoBackup::Copier &backup;
    CMainDlg &main;
    Settings settings{shop.settings()};
};

struct Shot {
    const char *name;
    const char *what;
    std::function<std::unique_ptr<QWidget>(Scene &)> make; // nullptr for the main window
};

CustomerOps::CustomerFields selectedFields(const CMainDlg &main) {
    CustomerOps::CustomerFields f;
    const int row = main.list()->GetFirstSelectedRow();
    if (row < 0)
        return f;
    CReportList *list = main.list();
    f.name = list->GetItemText(row, 0);
    f.sex = list->GetItemText(row, 1);
    f.phone = list->GetItemText(row, 2);
    f.address = list->GetItemText(row, 3);
    f.note = list->GetItemText(row, 4);
    f.id = main.selectedCustomerId();
    return f;
}

// A menu of the main window, opened beside it.
std::unique_ptr<QWidget> openMenu(std::unique_ptr<CPopupMenu> menu, const CMainDlg &main) {
    menu->popup(main.mapToGlobal(QPoint(40, 40)));
    return menu;
}

// The import dialog after the dry run of a small file: rows that will be added, one whose
// phone a customer of the shop has, and rows with mistakes.
std::unique_ptr<QWidget> importPreview(Scene &s) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("老会员名单.csv"));
    const QString takenPhone = s.main.list()->GetItemText(0, 2);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return nullptr;
    f.write(QStringLiteral("姓名,手机号码,性别,住址,备注,积分\n"
                           "林晓燕,13957100001,女,西湖区文三路12号,老会员,1280\n"
                           "周建国,13957100002,男,拱墅区湖墅南路8号,,560\n"
                           "陈思雨,13957100003,女,,喜欢绿茶,0\n"
                           "王海涛,%1,男,滨江区,,300\n"
                           ",13957100005,女,,,20\n"
                           "赵敏,1395710000x,女,,,15\n"
                           "孙立,13957100007,男,,,12.5\n")
                .arg(takenPhone)
                .toUtf8());
    f.close();
    auto dlg = std::make_unique<CImportDlg>(s.shop, &s.main);
    dlg->loadFile(path);
    dlg->OnPreview();
    // The picture shows the file where a shop keeps it, not the tool's temporary folder.
    if (auto *file = dlg->findChild<QLineEdit *>(QStringLiteral("fileEdit")))
        file->setText(QStringLiteral("/home/qinghe/文档/老会员名单.csv"));
    return dlg;
}

// The consumption ledger right after 新增 of a purchase: the new entry selected and the
// line that says what was booked (the demo shop is a copy made for the pictures).
std::unique_ptr<QWidget> consumeAfterAdd(Scene &s) {
    auto dlg = std::make_unique<CConsumeDlg>(s.shop, s.main.selectedCustomerId(), &s.main);
    dlg->show();
    const std::pair<const char *, const char *> fields[] = {
        {"amountEdit", "128"}, {"costEdit", "96"}, {"noteEdit", "茶叶礼盒"}};
    for (const auto &[name, text] : fields)
        dlg->findChild<QLineEdit *>(QLatin1String(name))->setText(QString::fromUtf8(text));
    dlg->OnAdd();
    return dlg;
}

// The statistics window after a run: every day of June 2026 for the whole shop (the demo
// shop of the guide ends on 2026-06-30).
std::unique_ptr<QWidget> statistics(Scene &s) {
    auto dlg = std::make_unique<CStatDlg>(s.shop, &s.main);
    dlg->findChild<QRadioButton *>("allCustomersRadio")->click();
    const std::pair<const char *, const char *> fields[] = {
        {"startYearEdit", "2026"}, {"startMonthEdit", "6"}, {"startDayEdit", "1"},
        {"endYearEdit", "2026"},   {"endMonthEdit", "6"},   {"endDayEdit", "30"}};
    for (const auto &[name, text] : fields)
        dlg->findChild<QLineEdit *>(QLatin1String(name))->setText(QLatin1String(text));
    dlg->show();
    dlg->OnRun();
    return dlg;
}

// Every window of the program. When a new window is built, add it here and take its
// picture into the user guide.
const std::vector<Shot> &shots() {
    static const std::vector<Shot> all = {
        {"main", "主界面", nullptr},
        {"login", "登录窗口",
         [](Scene &s) {
             // The shop's one operator 店长: the login asks for the password only.
             Operators::ensureFirst(s.shop);
             return std::make_unique<CLoginDlg>(s.shop);
         }},
        {"customer", "新增一个客户",
         [](Scene &s) {
             return std::make_unique<CCustomerDlg>(s.shop, CustomerOps::AddMode,
                                                   CustomerOps::CustomerFields{}, &s.main);
         }},
        {"modify", "修改该客户资料",
         [](Scene &s) {
             return std::make_unique<CCustomerDlg>(s.shop, CustomerOps::ModifyMode,
                                                   selectedFields(s.main), &s.main);
         }},
        {"consume", "消费购买", consumeAfterAdd},
        {"points", "积分兑换",
         [](Scene &s) {
             return std::make_unique<CPointsDlg>(s.shop, s.main.selectedCustomerId(), &s.main);
         }},
        {"stats", "数据统计", [](Scene &s) { return statistics(s); }},
        {"import", "导入客户资料", importPreview},
        {"settings", "系统设置",
         [](Scene &s) { return std::make_unique<CSettingsDlg>(s.shop, s.backup, &s.main); }},
        {"levels", "会员等级与积分有效期",
         [](Scene &s) { return std::make_unique<CLevelsDlg>(s.shop, &s.main); }},
        {"log", "操作日志", [](Scene &s) { return std::make_unique<CLogDlg>(s.shop, &s.main); }},
        {"about", "关于系统", [](Scene &s) { return std::make_unique<CAboutDlg>(&s.main); }},
        {"help", "使用说明",
         [](Scene &s) { return std::make_unique<CHelpWindow>(s.shop.paths().helpPath, &s.main); }},
        {"listmenu", "客户列表的右键菜单",
         [](Scene &s) { return openMenu(s.main.buildListMenu(true), s.main); }},
        {"traymenu", "托盘图标的右键菜单",
         [](Scene &s) { return openMenu(s.main.buildTrayMenu(), s.main); }},
    };
    return all;
}

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool take(Scene &scene, const Shot &shot, const QString &file) {
    std::unique_ptr<QWidget> window;
    QWidget *target = &scene.main;
    if (shot.make) {
        window = shot.make(scene);
        if (!qobject_cast<QMenu *>(window.get()))
            window->show();
        target = window.get();
    }
    settle(300);
    const bool ok = target->grab().save(file);
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    p.addOption({"data-dir", "data directory", "DIR"});
    p.addOption({"out", "PNG file", "FILE"});
    p.addOption({"window", "the window to render (see --list)", "NAME", "main"});
    p.addOption({"all", "render every window into --out-dir"});
    p.addOption({"out-dir", "folder for --all", "DIR"});
    p.addOption({"list", "print the windows it knows"});
    p.addOption({"guide", "the user guide the help window shows", "FILE"});
    p.addOption({"condition", "query condition of the main window", "N", "19"});
    p.addOption({"select", "row of the main list to select", "ROW", "0"});
    p.process(app);
    if (p.value("window") == "chart") // the bar chart alone, with sample bars
        return CStatChart::RenderSample(p.value("out")) ? 0 : 1;

    if (p.isSet("list")) {
        QTextStream out(stdout);
        for (const Shot &s : shots())
            out << s.name << '\t' << QString::fromUtf8(s.what) << '\n';
        return 0;
    }

    Shop::Paths paths = Shop::pathsFor(
        p.value("data-dir"), CHelpWindow::findGuideDir(QApplication::applicationDirPath()));
    if (p.isSet("guide"))
        paths.helpPath = QFileInfo(p.value("guide")).absoluteFilePath();
    Shop shop(paths);
    AutoBackup::Copier backup(shop);
    QFile qss(":/skin.qss");
    if (qss.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(qss.readAll()));

    CMainDlg main(shop, backup);
    main.findChild<QComboBox *>("conditionCombo")->setCurrentIndex(p.value("condition").toInt());
    main.list()->SelectRow(p.value("select").toInt());
    main.show();
    Scene scene{shop, backup, main};

    if (p.isSet("all")) {
        const QDir dir(p.value("out-dir"));
        if (!dir.mkpath(".")) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(dir.path()));
            return 1;
        }
        bool ok = true;
        for (const Shot &s : shots())
            ok = take(scene, s, dir.filePath(QString::fromLatin1(s.name) + ".png")) && ok;
        return ok ? 0 : 1;
    }
    for (const Shot &s : shots()) {
        if (p.value("window") == QLatin1String(s.name))
            return take(scene, s, p.value("out")) ? 0 : 1;
    }
    std::fprintf(stderr, "unknown window %s (see --list)\n", qPrintable(p.value("window")));
    return 1;
}
