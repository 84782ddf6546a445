// Renders a window of the program over a data directory into a PNG file:
//   pointkeeper-screenshot --data-dir DIR --out FILE.png [--window main|consume|points|settings|customer|about|chart]
//                          [--condition N] [--select ROW]
#include "controls/ReportList.h"
#include "customers/CustomerDlg.h"
#include "mainwnd/AboutDlg.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/MainDlg.h"
#include "settings/SettingsDlg.h"
#include "settings/AutoBackup.h"
#include "stats/StatChart.h"
#include "store/Shop.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    p.addOption({"data-dir", "data directory", "DIR"});
    p.addOption({"out", "PNG file", "FILE"});
    p.addOption({"window", "main, consume, points, settings, customer, about or chart", "NAME", "main"});
    p.addOption({"condition", "query condition of the main window", "N", "19"});
    p.addOption({"select", "row of the main list to select", "ROW", "0"});
    p.process(app);
    if (p.value("window") == "chart") // the bar chart alone, with sample bars
        return CStatChart::RenderSample(p.value("out")) ? 0 : 1;
    Shop shop(Shop::pathsFor(p.value("data-dir"), QApplication::applicationDirPath()));
    AutoBackup::Copier backup(shop);
    QFile qss(":/skin.qss");
    if (qss.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(qss.readAll()));

    CMainDlg main(shop, backup);
    main.findChild<QComboBox *>("conditionCombo")->setCurrentIndex(p.value("condition").toInt());
    main.list()->SelectRow(p.value("select").toInt());
    main.show();
    QWidget *target = &main;
    std::unique_ptr<QDialog> dlg;
    const QString window = p.value("window");
    const int id = main.selectedCustomerId();
    if (window == "consume")
        dlg = std::make_unique<CConsumeDlg>(shop, id, &main);
    else if (window == "points")
        dlg = std::make_unique<CPointsDlg>(shop, id, &main);
    else if (window == "settings")
        dlg = std::make_unique<CSettingsDlg>(shop, backup, &main);
    else if (window == "customer")
        dlg = std::make_unique<CCustomerDlg>(shop, CustomerOps::AddMode, CustomerOps::CustomerFields{}, &main);
    else if (window == "about")
        dlg = std::make_unique<CAboutDlg>(&main);
    if (dlg) {
        dlg->show();
        target = dlg.get();
    }
    QTimer::singleShot(300, [&] {
        target->grab().save(p.value("out"));
        app.quit();
    });
    return app.exec();
}
