// The program as a desktop program: the user guide in its own window, the command line,
// and the guide's pictures kept in step with the windows of the program.
#include "LocalHttpServer.h"
#include "TestUtil.h"

#include "app/CommandLine.h"
#include "app/LoginDlg.h"
#include "controls/ReportList.h"
#include "customers/CustomerDlg.h"
#include "import/ImportDlg.h"
#include "ledgers/ConsumeDlg.h"
#include "ledgers/PointsDlg.h"
#include "mainwnd/AboutDlg.h"
#include "mainwnd/HelpWindow.h"
#include "mainwnd/MainDlg.h"
#include "settings/SettingsDlg.h"
#include "stats/StatDlg.h"
#include "store/Operators.h"
#include "store/Settings.h"
#include "ui/Prompt.h"
#include "ui/PromptRecorder.h"
#include "ui/ScreenFit.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

namespace {
// Reads the build folder from the environment. If PK_BINARY_DIR is unset the result is empty, and
// every path built from it then starts at the root.
QString binaryDir() {
    return qEnvironmentVariable("PK_BINARY_DIR");
}
// The source tree holds the guide and its pictures as they are edited, as opposed to the copies
// the build places under binaryDir().
QString sourceDir() {
    return qEnvironmentVariable("PK_SOURCE_DIR");
}
// The guide as the build ships it, beside the program.
QString shippedGuide() {
    // Several tests point the help window at this file, so they need a finished build.
    return binaryDir() + QStringLiteral("/src/pointguide.html");
}

// Every picture the document shows.
QStringList imagesOf(const QTextDocument *doc) {
    // Collects names in document order, one per occurrence, so a picture used twice is listed
    // twice. An empty document gives an empty list.
    QStringList names;
    // Pictures live inside text fragments, so every fragment of every block has to be visited. The
    // char format of a fragment says whether it is an image, and its name is the picture's src.
    for (QTextBlock b = doc->begin(); b != doc->end(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isImageFormat())
                names << f.toImageFormat().name();
        }
    }
    return names;
}

// The document may hold a loaded resource as a QImage, as a QPixmap or as raw file bytes,
// depending on how it was supplied. Each of these becomes a QImage here.
QImage resourceImage(QTextDocument *doc, const QString &name) {
    // The name is passed as a QUrl, the form under which the document looks up its image
    // resources.
    const QVariant v = doc->resource(QTextDocument::ImageResource, QUrl(name));
    if (v.typeId() == QMetaType::QImage)
        return v.value<QImage>();
    if (v.typeId() == QMetaType::QPixmap)
        return v.value<QPixmap>().toImage();
    // Any other variant, an empty one included, goes through fromData. Bytes that cannot be
    // decoded give a null image, which callers check with isNull().
    return QImage::fromData(v.toByteArray());
}

// The result of a child process. exitCode keeps -1 when the process did not finish in time and is
// set to -2 when it crashed, so neither can be mistaken for a real exit code of 0 or 1.
struct Run {
    int exitCode = -1;
    QString out, err;
};

// Runs a program without any display: no X, no Wayland, no Qt platform chosen.
Run runHeadless(const QString &program, const QStringList &args) {
    // Starts from the current environment so that PATH and the library paths still reach the
    // child.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these removed the child cannot reach any display and no platform plugin is forced. The
    // program therefore has to finish its option handling before it creates anything graphical.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    // Waits up to 60 seconds. On timeout the Run keeps its defaults: exit code -1 and empty
    // output.
    if (!p.waitForFinished(60000))
        return r;
    // A crash maps to -2 instead of whatever exitCode() would report.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the rows that the slot of
// the same name reads back with QFETCH.
class TestDesktop : public QObject {
    Q_OBJECT
private slots:
    void helpShowsGuide();
    void helpLinks();
    void helpMissing_data();
    void helpMissing();
    void guideFoundWhereInstalled();
    void commandLine_data();
    void commandLine();
    void infoOptionsNeedNoDisplay();
    void mistakesNeedNoDisplay_data();
    void mistakesNeedNoDisplay();
    void qtOptionsLeftToQt_data();
    void qtOptionsLeftToQt();
    void guidePicturesInStep();
    void guidePicturesWithoutGaps();
    void searchOnEnter();
    void windowsFitSmallScreen();
    void windowOpensInsideScreen();
    void messageBoxes_data();
    void messageBoxes();
};

void TestDesktop::helpShowsGuide() {
    // Each test gets its own data folder, so settings and the database do not carry over from one
    // test to the next.
    TestDataDir data;
    {
        // Points the help path at the built guide and reopens the data, so the testShop() used
        // below sees the new path. The block scope drops the copied Paths afterwards.
        Shop::Paths paths = testShop().paths();
        paths.helpPath = shippedGuide();
        data.reopen(paths);
    }
    PromptRecorder prompts;
    // Takes over the http, https and mailto handlers of QDesktopServices, so any address the
    // program hands to the desktop lands in browser.opened instead of a real browser.
    UrlRecorder browser;
    CMainDlg main(testShop(), testBackup());
    main.show();
    auto *help = main.findChild<QPushButton *>("helpButton");
    // The click has to open the help window as a child of main, since findChild below only
    // searches main's children.
    QTest::mouseClick(help, Qt::LeftButton);

    auto *window = main.findChild<CHelpWindow *>();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QVERIFY(prompts.entries().isEmpty());
    // An empty browser.opened together with a visible window shows the guide was rendered inside
    // the program.
    QVERIFY(browser.opened.isEmpty()); // shown by the program itself, not handed to a browser
    QTextDocument *doc = window->browser()->document();
    QCOMPARE(doc->metaInformation(QTextDocument::DocumentTitle),
             QStringLiteral("青禾客户积分管理系统 v2.0 使用说明"));
    const QString text = doc->toPlainText();
    // Each topic is checked on its own so that the failure message names the missing one.
    for (const char *topic : {"登录", "主界面与查询客户", "消费购买", "积分兑换", "数据统计",
                              "导出到EXCEL文件", "自动备份", "使用说明", "新版本", "安装"})
        QVERIFY2(text.contains(QString::fromUtf8(topic)), topic);
    // Every picture of the guide is there and loads.
    const QStringList images = imagesOf(doc);
    // At least ten pictures, so that a guide whose images were stripped fails instead of passing
    // on an empty list.
    QVERIFY(images.size() >= 10);
    for (const QString &name : images) {
        const QImage img = resourceImage(doc, name);
        QVERIFY2(!img.isNull() && img.width() > 100, qPrintable(name));
    }
    // PK_HELP_SHOT=file.png keeps a picture of the window, to look at it by eye.
    if (qEnvironmentVariableIsSet("PK_HELP_SHOT")) {
        // Scrolls to the "main" anchor so the saved picture shows a section with a screenshot. The
        // short wait lets the scroll repaint before grab().
        window->browser()->scrollToAnchor(QStringLiteral("main"));
        QTest::qWait(100);
        window->grab().save(qEnvironmentVariable("PK_HELP_SHOT"));
    }

    // The tray menu's entry opens the same window again, not a second one.
    main.OnCommand(CMainDlg::ID_HELP);
    QCOMPARE(main.findChildren<CHelpWindow *>().size(), 1);
}

void TestDesktop::helpLinks() {
    TestDataDir data;
    PromptRecorder prompts;
    UrlRecorder browser;
    // Built directly with no parent, which is enough for testing navigation without the main
    // window.
    CHelpWindow window(shippedGuide(), nullptr);
    // The guide's local file URL is kept as the reference that the later comparisons return to.
    const QUrl guide = window.browser()->source();
    QVERIFY(guide.isLocalFile());

    // A place in the guide stays in the window.
    window.openLink(QUrl(QStringLiteral("#backup")));
    // A fragment-only link changes just the fragment. With the fragment stripped, the source must
    // still be the same guide file.
    QCOMPARE(window.browser()->source().adjusted(QUrl::RemoveFragment), guide);
    QCOMPARE(window.browser()->source().fragment(), QStringLiteral("backup"));
    QVERIFY(browser.opened.isEmpty());
    // Back returns to where the reader was.
    window.findChild<QPushButton *>("backButton")->click();
    QCOMPARE(window.browser()->source(), guide);

    // A web page goes to the browser; the window keeps the guide.
    const QUrl outside(QStringLiteral("https://www.debian.org/"));
    // A web address must be recorded exactly once by the https handler, while the window's source
    // stays on the guide.
    window.openLink(outside);
    QCOMPARE(browser.opened, QList<QUrl>{outside});
    QCOMPARE(window.browser()->source(), guide);
    QVERIFY(prompts.entries().isEmpty());
}

// Both rows give a help path that cannot be opened as a file: one that does not exist, and one
// that names a directory.
void TestDesktop::helpMissing_data() {
    QTest::addColumn<QString>("guide");
    QTest::newRow("no file") << QStringLiteral("no-such-guide.html");
    QTest::newRow("a folder of that name") << QStringLiteral("folder");
}

void TestDesktop::helpMissing() {
    QFETCH(QString, guide);
    TestDataDir data;
    // The folder is created in every row, but only the "folder" row points the help path at it.
    QDir(data.dir.path()).mkdir(QStringLiteral("folder"));
    {
        Shop::Paths paths = testShop().paths();
        paths.helpPath = data.path(guide);
        data.reopen(paths);
    }
    PromptRecorder prompts;
    CMainDlg main(testShop(), testBackup());
    main.show();
    // Calls the handler directly, so the test does not depend on the button.
    main.OnHelp();
    // Exactly one message is expected. Two messages, or another text, fail the comparison.
    QCOMPARE(prompts.messages(), QStringList{"无法打开使用说明，请保证它在当前目录下!"});
    // No half-built help window may be left behind, and the main window must stay open.
    QVERIFY(!main.findChild<CHelpWindow *>());
    QVERIFY(main.isVisible());
}

// The guide beside the program (a build) wins; an installed program finds it in
// ../share/pointkeeper; without either the message names the program's folder.
void TestDesktop::guideFoundWhereInstalled() {
    // A throwaway tree shaped like an install: a bin folder, a share/pointkeeper folder and an
    // unrelated opt/app folder.
    QTemporaryDir prefix;
    const QDir root(prefix.path());
    QVERIFY(root.mkpath("usr/bin") && root.mkpath("usr/share/pointkeeper") &&
            root.mkpath("opt/app"));
    const QString bin = root.filePath("usr/bin");
    // With no guide anywhere, the program's own folder is returned. That is the folder the
    // missing-guide message then names.
    QCOMPARE(CHelpWindow::findGuideDir(bin), bin);
    QFile installed(root.filePath("usr/share/pointkeeper/pointguide.html"));
    QVERIFY(installed.open(QIODevice::WriteOnly));
    installed.close();
    // Once only the installed copy exists, the lookup goes from usr/bin through .. to
    // share/pointkeeper.
    QCOMPARE(CHelpWindow::findGuideDir(bin), root.filePath("usr/share/pointkeeper"));
    QFile beside(root.filePath("usr/bin/pointguide.html"));
    QVERIFY(beside.open(QIODevice::WriteOnly));
    beside.close();
    // With both files present, the copy beside the program wins. The three checks depend on this
    // order, because each step adds a file.
    QCOMPARE(CHelpWindow::findGuideDir(bin), bin);
}

// exitCode -1 means parsing must produce options and the program goes on to start. 0 and 1 are the
// codes it ends with. output is a piece of text expected in stdout for code 0 and in the error
// text for code 1.
void TestDesktop::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode"); // -1: the program starts
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<bool>("noSkin");
    QTest::newRow("nothing") << QStringList{} << -1 << ""
                             << "" << false;
    QTest::newRow("data dir and no skin")
        << QStringList{"--data-dir", "/srv/shop", "--no-skin"} << -1 << ""
        << "/srv/shop" << true;
    // The = form must carry a non-ASCII folder name through unchanged.
    QTest::newRow("data dir with =") << QStringList{"--data-dir=/srv/店"} << -1 << ""
                                     << "/srv/店" << false;
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "pointkeeper 2.0\n"
                               << "" << false;
    QTest::newRow("-v") << QStringList{"-v"} << 0 << "pointkeeper 2.0\n"
                        << "" << false;
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "--data-dir"
                            << "" << false;
    // -h comes after an unknown option and still wins, so help is chosen before mistakes are
    // reported.
    QTest::newRow("help wins over a mistake") << QStringList{"--bogus", "-h"} << 0 << "--no-skin"
                                              << "" << false;
    // Single-dash words must not be read as bundles of short flags. Otherwise the v in -reverse
    // would act as -v, and the h in -platformtheme as -h. Left in the list, they are one unknown
    // option and end with code 1.
    QTest::newRow("Qt's -reverse is no -v") << QStringList{"-reverse"} << 1 << "reverse"
                                            << "" << false;
    QTest::newRow("Qt's -platformtheme is no -h")
        << QStringList{"-platformtheme", "gtk3"} << 1 << "platformtheme"
        << "" << false;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "bogus"
                                    << "" << false;
    QTest::newRow("data dir without value") << QStringList{"--data-dir"} << 1 << "data-dir"
                                            << "" << false;
    // A bare argument is not accepted as a folder. The error must name it.
    QTest::newRow("stray argument") << QStringList{"kehu.db"} << 1 << "kehu.db"
                                    << "" << false;
}

void TestDesktop::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, dataDir);
    QFETCH(bool, noSkin);
    // The program name goes first, as argv[0], because parse is given the whole argument list.
    const CommandLine::Outcome r = CommandLine::parse(QStringList{"pointkeeper"} + args);
    // Rows that start the program must yield options, with the expected data folder and skin flag,
    // and print nothing.
    if (exitCode < 0) {
        QVERIFY(r.options.has_value());
        QCOMPARE(r.options->dataDir, dataDir);
        QCOMPARE(r.options->noSkin, noSkin);
        QVERIFY(r.output.isEmpty() && r.error.isEmpty());
        return;
    }
    QVERIFY(!r.options);
    QCOMPARE(r.exitCode, exitCode);
    // Code 0 reports through output, and a mistake through error. The row's expected text is
    // searched in whichever applies.
    const QString shown = exitCode == 0 ? r.output : r.error;
    QVERIFY2(shown.contains(output), qPrintable(shown));
    // Only the help rows expect text beginning with a dash. For them the whole help text must open
    // with the usage line.
    if (exitCode == 0 && output.startsWith(u'-')) // the help text
        QVERIFY(shown.startsWith(QStringLiteral("用法 Usage: pointkeeper")));
}

// --help and --version work on a console without any display; a mistake ends with code 1.
void TestDesktop::infoOptionsNeedNoDisplay() {
    // Runs the built binary itself, so the check covers what happens before any window code runs.
    const QString program = binaryDir() + QStringLiteral("/src/pointkeeper");
    // The comparison is exact: the version line and one newline, nothing more.
    Run r = runHeadless(program, {"--version"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("pointkeeper 2.0\n"));
    r = runHeadless(program, {"--help"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains(QStringLiteral("--data-dir <DIR>")));
    QVERIFY(r.out.contains(QStringLiteral("数据库和设置所在的文件夹")));
}

// Every window the screenshot tool knows has its picture in the guide, the picture is
// the tool's current rendering size of that window, and the tool renders them all.
void TestDesktop::guidePicturesInStep() {
    // The screenshot tool's --list prints one line per window, with the window name before the
    // first tab.
    const QString tool = binaryDir() + QStringLiteral("/tools/screenshot/pointkeeper-screenshot");
    QProcess list;
    list.start(tool, {"--list"});
    QVERIFY(list.waitForFinished(60000));
    QStringList names;
    for (const QString &line :
         QString::fromUtf8(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        names << line.section(u'\t', 0, 0);
    // Guards against an empty or broken list, which would let the loop below pass without checking
    // anything.
    QVERIFY(names.contains("main") && names.contains("help") && names.contains("settings"));

    // The guide is read from the source tree, since that is where the pictures it refers to are
    // kept.
    QFile guideFile(sourceDir() + QStringLiteral("/src/res/help/pointguide.html"));
    QVERIFY(guideFile.open(QIODevice::ReadOnly));
    const QString guide = QString::fromUtf8(guideFile.readAll());

    // A small demo shop to render over.
    QTemporaryDir shop;
    // The demo tool fills a temporary shop with a fixed number of customers and entries up to a
    // fixed time, so every render starts from the same data.
    QProcess demo;
    demo.start(binaryDir() + QStringLiteral("/tools/demo/pointkeeper-demo"),
               {"--data-dir", shop.path(), "--customers", "8", "--entries", "80", "--until",
                "2026-06-30 18:00:00"});
    QVERIFY(demo.waitForFinished(60000));
    QCOMPARE(demo.exitCode(), 0);
    QTemporaryDir out;
    QProcess all;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tool renders on Qt's offscreen platform, so no display is needed.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    all.setProcessEnvironment(env);
    // --all renders every listed window into out. --guide gives the help window the built guide to
    // show.
    all.start(tool, {"--data-dir", shop.path(), "--all", "--out-dir", out.path(), "--guide",
                     shippedGuide()});
    // Rendering every window may take longer, so the wait is two minutes instead of one.
    QVERIFY(all.waitForFinished(120000));
    QCOMPARE(all.exitCode(), 0);

    // For each window: the guide has to refer to pointguide-images/<name>.png, the shipped picture
    // has to load, a fresh render has to exist, and the two sizes have to match. Pixels are not
    // compared.
    for (const QString &name : names) {
        const QString picture = QStringLiteral("pointguide-images/%1.png").arg(name);
        QVERIFY2(guide.contains(QStringLiteral("src=\"%1\"").arg(picture)),
                 qPrintable(picture + " not in the guide"));
        const QImage shipped(sourceDir() + QStringLiteral("/src/res/help/") + picture);
        QVERIFY2(!shipped.isNull(), qPrintable(picture));
        const QImage rendered(out.filePath(name + QStringLiteral(".png")));
        QVERIFY2(!rendered.isNull(), qPrintable(name));
        // The guide shows the window as it is laid out now.
        QVERIFY2(rendered.size() == shipped.size(),
                 qPrintable(name + ": render the guide's pictures again"));
    }
}

// Each row gives arguments with one mistake and the word the error message must contain.
void TestDesktop::mistakesNeedNoDisplay_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("named"); // what the message names
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("stray argument") << QStringList{"kehu.db"} << "kehu.db";
    QTest::newRow("data dir without value") << QStringList{"--data-dir"} << "data-dir";
    // -platform xcb is consumed together with its value, and --bogus is still reported. Without a
    // display, creating a GUI application on xcb would abort the program instead.
    QTest::newRow("after Qt's own option") << QStringList{"-platform", "xcb", "--bogus"} << "bogus";
}

// A mistake in the options is told by the program itself and ends with code 1, on a
// console without any display (not with Qt's abort for a missing platform).
void TestDesktop::mistakesNeedNoDisplay() {
    QFETCH(QStringList, args);
    QFETCH(QString, named);
    // Each case runs the real binary without any display.
    const Run r = runHeadless(binaryDir() + QStringLiteral("/src/pointkeeper"), args);
    QCOMPARE(r.exitCode, 1);
    // The message is written by the program itself: its fixed prefix, the offending word, then the
    // usage text.
    QVERIFY2(r.err.startsWith(QStringLiteral("pointkeeper: 命令行参数有误：")), qPrintable(r.err));
    QVERIFY2(r.err.contains(named), qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("用法 Usage: pointkeeper")), qPrintable(r.err));
    // Nothing may reach stdout. The error and the usage go to stderr only.
    QVERIFY(r.out.isEmpty());
}

// Each row gives the arguments after the program name, and what must remain once Qt's own options
// are removed.
void TestDesktop::qtOptionsLeftToQt_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("none") << QStringList{"--data-dir", "/srv/shop"}
                          << QStringList{"--data-dir", "/srv/shop"};
    // An option that takes a value is removed together with that value.
    QTest::newRow("-platform with its value")
        << QStringList{"-platform", "offscreen", "--no-skin"} << QStringList{"--no-skin"};
    // The two-dash spelling of a Qt option is recognised as well.
    QTest::newRow("--style with two dashes")
        << QStringList{"--style", "fusion", "--data-dir", "/x"} << QStringList{"--data-dir", "/x"};
    QTest::newRow("-reverse alone")
        << QStringList{"-reverse", "--no-skin"} << QStringList{"--no-skin"};
    // -qwindowtitle always takes the next word as its value, even one that looks like an option.
    // Both words go, and nothing is left.
    QTest::newRow("a value that looks like an option is the value")
        << QStringList{"-qwindowtitle", "--bogus"} << QStringList{};
    // An unknown option stays for the parser to report, while a Qt option after it is still
    // removed.
    QTest::newRow("an unknown option stays")
        << QStringList{"--bogus", "-style", "fusion"} << QStringList{"--bogus"};
}

void TestDesktop::qtOptionsLeftToQt() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, left);
    // argv[0] must survive unchanged at the front.
    QCOMPARE(CommandLine::withoutQtOptions(QStringList{"pointkeeper"} + args),
             QStringList{"pointkeeper"} + left);
}

// The guide's pictures are shown at their own size, with no gap under them; the guide shows
// no temporary paths and names no message in English.
void TestDesktop::guidePicturesWithoutGaps() {
    TestDataDir data;
    CHelpWindow window(shippedGuide(), nullptr);
    // The window is shown so the document is laid out at a real width before the block heights are
    // measured.
    window.show();
    QTextDocument *doc = window.browser()->document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    int pictures = 0;
    for (QTextBlock b = doc->begin(); b != doc->end(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (!f.isImageFormat())
                continue;
            const QTextImageFormat img = f.toImageFormat();
            const QImage picture = resourceImage(doc, img.name());
            QVERIFY2(!picture.isNull(), qPrintable(img.name()));
            // No width or height of its own: the picture keeps its size (and is never shrunk
            // until its text cannot be read).
            QVERIFY2(img.width() == 0 && img.height() == 0, qPrintable(img.name()));
            // The block holding a picture may be at most 40 px taller than the picture. For
            // example, a 300 px picture allows a block of up to 340 px, and anything taller counts
            // as a gap.
            const qreal blockHeight = layout->blockBoundingRect(b).height();
            QVERIFY2(blockHeight <= picture.height() + 40,
                     qPrintable(QStringLiteral("%1: %2 px for a picture of %3 px")
                                    .arg(img.name())
                                    .arg(blockHeight)
                                    .arg(picture.height())));
            ++pictures;
        }
    }
    // At least ten pictures, so a guide with missing images cannot pass by checking nothing.
    QVERIFY(pictures >= 10);
    const QString text = doc->toPlainText();
    // Text captured during rendering must not leak into the guide: no English error message and no
    // temporary path.
    QVERIFY(!text.contains(QStringLiteral("Database error")));
    QVERIFY(!text.contains(QStringLiteral("/tmp/")));
}

// Enter in the search field runs the query; elsewhere in the main window it does nothing.
void TestDesktop::searchOnEnter() {
    TestDataDir data;
    // Three customers with IDs 1 to 3, each named 客户 followed by the number, with a phone number
    // ending in that number.
    for (int i = 1; i <= 3; ++i)
        sqlite3(testShop().paths().dbPath,
                QStringLiteral("INSERT INTO kehuxinxilist (ID,名字,性别,电话) VALUES "
                               "(%1,'客户%1','男','1390000000%1');")
                    .arg(i));
    PromptRecorder prompts;
    CMainDlg main(testShop(), testBackup());
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    auto *status = main.findChild<QLabel *>(QStringLiteral("listStatus"));
    QVERIFY(status);
    auto *combo = main.findChild<QComboBox *>(QStringLiteral("conditionCombo"));
    // Choosing this condition already lists all three customers, with no Enter pressed.
    combo->setCurrentIndex(combo->findText(QStringLiteral("所有客户")));
    QCOMPARE(main.list()->GetItemCount(), 3);
    QCOMPARE(status->text(), QStringLiteral("共 3 个客户"));

    // Choosing the name condition must show the search field. The next check relies on it being
    // visible.
    combo->setCurrentIndex(combo->findText(QStringLiteral("特定名字的客户")));
    auto *search = main.findChild<QLineEdit *>(QStringLiteral("searchEdit"));
    QVERIFY(search->isVisible());
    // Enter with an empty field prompts for a search text instead of running an empty query.
    QTest::keyClick(search, Qt::Key_Return); // nothing typed yet
    QCOMPARE(prompts.messages(), QStringList{QStringLiteral("请输入要查询的特定内容!")});
    // Cleared so that the later check for no prompts only sees what happens after this point.
    prompts.clear();
    search->setText(QStringLiteral("客户2"));
    QTest::keyClick(search, Qt::Key_Return);
    QCOMPARE(main.list()->GetItemCount(), 1);
    QCOMPARE(main.list()->GetItemText(0, 0), QStringLiteral("客户2"));
    QCOMPARE(status->text(), QStringLiteral("共 1 个客户"));
    QCOMPARE(main.listCaption(), QStringLiteral("特定名字的客户 - 客户2"));
    // "客户" matches all three names, so a name search also matches part of a name, not only the
    // whole name.
    search->setText(QStringLiteral("客户"));
    // Key_Enter is the keypad key. It must work like Return.
    QTest::keyClick(search, Qt::Key_Enter);
    QCOMPARE(main.list()->GetItemCount(), 3);

    // Enter and Escape anywhere else close nothing and run nothing.
    search->setText(QStringLiteral("客户3"));
    // The casts give the initializer list one common element type.
    for (QWidget *w : {static_cast<QWidget *>(combo), static_cast<QWidget *>(main.list()),
                       static_cast<QWidget *>(&main)}) {
        QTest::keyClick(w, Qt::Key_Return);
        // By default Escape closes a dialog. The main window must stay visible anyway.
        QTest::keyClick(w, Qt::Key_Escape);
    }
    QVERIFY(main.isVisible());
    QCOMPARE(main.list()->GetItemCount(), 3);
    QVERIFY(prompts.entries().isEmpty());
}

// Every window fits a screen of 1,024 × 768 pixels with its frame: what it asks for and
// the least it needs.
void TestDesktop::windowsFitSmallScreen() {
    TestDataDir data;
    sqlite3(testShop().paths().dbPath,
            QStringLiteral("INSERT INTO kehuxinxilist (ID,名字,性别,电话) VALUES "
                           "(1,'甲','男','13900000001');"));
    PromptRecorder prompts;
    CMainDlg main(testShop(), testBackup());
    // The first operator must be created successfully before the login dialog is built.
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    // Declared after main, so these are destroyed first. Each dialog then leaves its parent main
    // before main is destroyed, and no dialog is deleted twice.
    std::vector<std::unique_ptr<QWidget>> windows;
    windows.push_back(std::make_unique<CLoginDlg>(testShop()));
    windows.push_back(std::make_unique<CCustomerDlg>(testShop(), CustomerOps::AddMode,
                                                     CustomerOps::CustomerFields{}, &main));
    // Customer ID 1 is the row inserted above.
    windows.push_back(std::make_unique<CConsumeDlg>(testShop(), 1, &main));
    windows.push_back(std::make_unique<CPointsDlg>(testShop(), 1, &main));
    windows.push_back(std::make_unique<CStatDlg>(testShop(), &main));
    windows.push_back(std::make_unique<CImportDlg>(testShop(), &main));
    windows.push_back(std::make_unique<CSettingsDlg>(testShop(), testBackup(), &main));
    windows.push_back(std::make_unique<CAboutDlg>(&main));
    windows.push_back(std::make_unique<CHelpWindow>(shippedGuide(), &main));
    QList<QWidget *> all{&main};
    for (const auto &w : windows)
        all << w.get();
    // The frame a desktop puts around a window: borders and a title bar.
    const QSize room(1024 - 8, 768 - 40);
    for (QWidget *w : all) {
        const QString name = w->metaObject()->className();
        // Both the least size and the asked-for size must fit, and the failure message names the
        // window and its size.
        QVERIFY2(w->minimumSizeHint().width() <= room.width() &&
                     w->minimumSizeHint().height() <= room.height(),
                 qPrintable(name + QStringLiteral(" needs %1 × %2")
                                       .arg(w->minimumSizeHint().width())
                                       .arg(w->minimumSizeHint().height())));
        QVERIFY2(w->sizeHint().width() <= room.width() && w->sizeHint().height() <= room.height(),
                 qPrintable(name + QStringLiteral(" asks for %1 × %2")
                                       .arg(w->sizeHint().width())
                                       .arg(w->sizeHint().height())));
    }
}

// A window larger than its screen opens smaller and inside it, title bar and all.
void TestDesktop::windowOpensInsideScreen() {
    TestDataDir data;
    PromptRecorder prompts;
    // ScreenFit is installed before the window is created and shown, so the oversized placement
    // below goes through it.
    ScreenFit::install();
    CMainDlg main(testShop(), testBackup());
    // Both the size and the position put the window well outside any usual screen.
    main.resize(3000, 2000);
    main.move(-500, -300);
    main.show();
    // The available geometry leaves out panels and docks, so the window must fit the usable area.
    const QRect free = main.screen()->availableGeometry();
    // The frame geometry includes the title bar, so the title bar must be on screen too.
    QVERIFY2(free.contains(main.frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3×%4 on a screen of %5×%6")
                            .arg(main.frameGeometry().x())
                            .arg(main.frameGeometry().y())
                            .arg(main.frameGeometry().width())
                            .arg(main.frameGeometry().height())
                            .arg(free.width())
                            .arg(free.height())));
    // The client area must also lie inside the usable area.
    QVERIFY(free.contains(main.geometry()));
}

// The icon and the buttons are stored as int, so the table needs no registered enum or flag types.
// messageBoxes() casts them back.
void TestDesktop::messageBoxes_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("buttonTexts");
    QTest::newRow("message") << int(QMessageBox::Information) << int(QMessageBox::Ok)
                             << Prompt::appTitle() << QStringList{"确定"};
    QTest::newRow("warning") << int(QMessageBox::Warning) << int(QMessageBox::Ok)
                             << Prompt::appTitle() << QStringList{"确定"};
    QTest::newRow("deletion") << int(QMessageBox::Question)
                              << int(QMessageBox::Ok | QMessageBox::Cancel) << "删除提示"
                              << QStringList{"确定", "取消"};
    QTest::newRow("question") << int(QMessageBox::Question)
                              << int(QMessageBox::Yes | QMessageBox::No) << "导入客户资料"
                              << QStringList{"是", "否"};
}

// A message box shows the icon of its kind, Chinese buttons, room for its whole caption
// and a margin around its text.
void TestDesktop::messageBoxes() {
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(QString, caption);
    QFETCH(QStringList, buttonTexts);
    // The call returns an owning pointer. The box is shown without a parent and without exec(), so
    // the test can inspect it while it is open.
    auto box = Prompt::messageBox(QMessageBox::Icon(icon), caption, QStringLiteral("备份成功!"),
                                  QMessageBox::StandardButtons(buttons), nullptr);
    box->show();
    // Waiting until the box is exposed lets its layout and size settle before they are measured.
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    // PK_BOX_SHOT=dir keeps a picture of each box, to look at it by eye.
    if (qEnvironmentVariableIsSet("PK_BOX_SHOT"))
        box->grab().save(qEnvironmentVariable("PK_BOX_SHOT") + u'/' + QTest::currentDataTag() +
                         QStringLiteral(".png"));
    QCOMPARE(int(box->icon()), icon);
    QVERIFY(!box->iconPixmap().isNull());
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    // Both lists are sorted, so the order in which the platform places the buttons does not
    // matter.
    texts.sort();
    buttonTexts.sort();
    QCOMPARE(texts, buttonTexts);
    // The caption fits in the title bar beside the title bar's own buttons.
    QVERIFY2(box->width() >= box->fontMetrics().horizontalAdvance(caption) + 120,
             qPrintable(QString::number(box->width())));
    // qt_msgbox_label is the object name of the label QMessageBox uses for its text.
    const QLabel *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(label);
    // The label's origin is mapped into the box's coordinates so its margins can be measured
    // against the box edges.
    const QRect text = QRect(label->mapTo(box.get(), QPoint(0, 0)), label->size());
    // The text needs at least 16 px on the left, 12 px at the top and 16 px on the right.
    // QRect::right() is left + width − 1, so the right margin is the box width minus that value.
    QVERIFY2(text.left() >= 16 && text.top() >= 12 && box->width() - text.right() >= 16,
             qPrintable(QStringLiteral("%1,%2 %3×%4 in %5")
                            .arg(text.x())
                            .arg(text.y())
                            .arg(text.width())
                            .arg(text.height())
                            .arg(box->width())));
    box->close();
}

// Creates the application object that the widget tests need, then runs every test slot of
// TestDesktop.
QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
