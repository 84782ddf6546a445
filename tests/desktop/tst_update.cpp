// The check for a newer version against a real HTTP server on this machine, and what the
// main window does with its answer.
#include "LocalHttpServer.h"
#include "TestUtil.h"

#include "DialogDriver.h"
#include "mainwnd/AboutDlg.h"
#include "mainwnd/MainDlg.h"
#include "mainwnd/TrayIcon.h"
#include "mainwnd/UpdateCheck.h"
#include "settings/AutoBackup.h"
#include "store/Settings.h"
#include "ui/PromptRecorder.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>

using UpdateCheck::CUpdateCheck;

// Each private slot is one Qt Test case, run in the order declared. A slot ending in _data fills
// the rows that the slot of the same name then runs once per row.
class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rule_data();
    void rule();
    void fetch_data();
    void fetch();
    void request();
    void announce_data();
    void announce();
    void waitsForOpenDialog();
    void noAddresses_data();
    void noAddresses();
};

// This runs once, before any check object or network manager in this process exists. Every request
// made by the cases below therefore sees the variable.
void TestUpdate::initTestCase() {
    // The requests go straight to 127.0.0.1, whatever proxy the machine may have.
    qputenv("no_proxy", "127.0.0.1,localhost");
}

// The rows accept bodies of up to four characters that begin with a decimal number above 2.0, and
// refuse bodies of five or six characters. For example, " 2.5" (four characters, leading blank)
// and "2e1" (twenty) pass, while "2.1\r\n" (five) and "0x3" do not.
void TestUpdate::rule_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("newer");
    QTest::newRow("2.1") << QByteArray("2.1") << true;
    QTest::newRow("2.0 is not newer") << QByteArray("2.0") << false;
    QTest::newRow("1.9") << QByteArray("1.9") << false;
    QTest::newRow("2.1 CR LF is 5 characters") << QByteArray("2.1\r\n") << false;
    QTest::newRow("10.0.1 is too long") << QByteArray("10.0.1") << false;
    QTest::newRow("2.01") << QByteArray("2.01") << true;
    QTest::newRow("whole number") << QByteArray("3") << true;
    QTest::newRow("point without decimals") << QByteArray("3.") << true;
    QTest::newRow("leading blank") << QByteArray(" 2.5") << true;
    QTest::newRow("sign") << QByteArray("+3") << true;
    QTest::newRow("negative") << QByteArray("-3") << false;
    QTest::newRow("exponent") << QByteArray("2e1") << true;
    QTest::newRow("text after the number") << QByteArray("3.0x") << true;
    QTest::newRow("comma is no decimal point") << QByteArray("2,5") << false;
    QTest::newRow("no number") << QByteArray("abc") << false;
    QTest::newRow("Error") << QByteArray("Error") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("hexadecimal is not decimal") << QByteArray("0x3") << false;
    QTest::newRow("infinity is not decimal") << QByteArray("inf") << false;
}

// Only a yes or no comes from each row. The text is checked just for the rows that announce a
// version.
void TestUpdate::rule() {
    QFETCH(QByteArray, body);
    QFETCH(bool, newer);
    // An empty optional means nothing is announced. Otherwise the optional holds the text that the
    // main window puts in its message.
    const std::optional<QString> text = UpdateCheck::newerVersionIn(body);
    QCOMPARE(text.has_value(), newer);
    // The announced text is the whole body as received, leading blank or trailing "x" included,
    // not a number rewritten from it.
    if (newer)
        QCOMPARE(*text, QString::fromUtf8(body));
}

// Only a 200 answer with an acceptable body may announce. Error statuses, oversized bodies,
// silence and refusal must each end with finished and no newerVersion.
void TestUpdate::fetch_data() {
    QTest::addColumn<int>("mode"); // LocalHttpServer::Mode, or -1 for a refused connection
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("newer"); // the announced text, empty for none
    // The column is an int, so the enum value is taken once as an int for the rows that answer.
    const int answer = LocalHttpServer::Answer;
    QTest::newRow("2.1") << answer << 200 << QByteArray("2.1") << "2.1";
    QTest::newRow("2.0") << answer << 200 << QByteArray("2.0") << "";
    QTest::newRow("1.9") << answer << 200 << QByteArray("1.9") << "";
    QTest::newRow("2.1 CR LF") << answer << 200 << QByteArray("2.1\r\n") << "";
    QTest::newRow("10.0.1") << answer << 200 << QByteArray("10.0.1") << "";
    QTest::newRow("empty body") << answer << 200 << QByteArray() << "";
    QTest::newRow("404 page") << answer << 404
                              << QByteArray("<html><body><h1>404 Not Found</h1></body></html>")
                              << "";
    // An error page whose whole text is a number is not a version.
    QTest::newRow("404 saying 404") << answer << 404 << QByteArray("404") << "";
    QTest::newRow("500 saying 3.0") << answer << 500 << QByteArray("3.0") << "";
    // This body is "2.1" followed by 102400 spaces, 102403 bytes in all, which is more than 65536.
    QTest::newRow("body beyond 64 KiB")
        << answer << 200 << QByteArray("2.1").append(100 * 1024, ' ') << "";
    // The server accepts the connection but sends nothing. fetch() lowers the timeout for this row
    // so the check ends on its own.
    QTest::newRow("never answers") << int(LocalHttpServer::NeverAnswer) << 0 << QByteArray() << "";
    // With -1 no server is contacted at all. The check is sent to refusedUrl() instead.
    QTest::newRow("refused") << -1 << 0 << QByteArray() << "";
}

void TestUpdate::fetch() {
    QFETCH(int, mode);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, newer);
    // The refused row still builds a server, in Answer mode. Its address is not used, and its
    // connection count is not checked for that row.
    LocalHttpServer server(mode < 0 ? LocalHttpServer::Answer : LocalHttpServer::Mode(mode), status,
                           body);
    QVERIFY(server.isListening());
    const QUrl url = mode < 0 ? LocalHttpServer::refusedUrl() : server.url();

    CUpdateCheck check(url);
    // With 300 ms, the timeout ends the check long before the 20 s wait below gives up.
    if (mode == LocalHttpServer::NeverAnswer)
        check.setTimeout(300);
    // Both spies connect before start(), so even a signal emitted during start() itself is
    // counted.
    QSignalSpy announced(&check, &CUpdateCheck::newerVersion);
    QSignalSpy finished(&check, &CUpdateCheck::finished);
    check.start();
    QVERIFY(finished.wait(20000));
    // Every outcome, timeout and refusal included, must end in exactly one finished signal.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(announced.count(), newer.isEmpty() ? 0 : 1);
    if (!newer.isEmpty())
        QCOMPARE(announced.first().first().toString(), newer);
    // One connection for every row that has a server: no retry after an error status or a bad
    // body.
    if (mode >= 0)
        QCOMPARE(server.connections(), 1);
    // Nothing more arrives after the end.
    QTest::qWait(50);
    // qWait keeps the event loop running for 50 ms, so a second finished from a late reply or
    // timer would be counted here.
    QCOMPARE(finished.count(), 1);
}

// The body 1.0 is not newer, so only the request the server recorded is examined, not the answer.
void TestUpdate::request() {
    LocalHttpServer server(LocalHttpServer::Answer, 200, "1.0");
    CUpdateCheck check(server.url());
    QSignalSpy finished(&check, &CUpdateCheck::finished);
    check.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(server.requests().size(), 1);
    // The raw request is split on line feeds, so each line still ends in a carriage return;
    // trimmed() removes it before comparing.
    const QList<QByteArray> lines = server.requests().first().split('\n');
    QCOMPARE(lines.first().trimmed(), QByteArray("GET /version/pointguide.txt HTTP/1.1"));
    QHash<QByteArray, QByteArray> headers;
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        // Header names are lowered because HTTP header names are case-insensitive and the sender
        // may capitalise them in any way.
        headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    QCOMPARE(headers.value("accept"), QByteArray("*/*"));
    // The user agent must be "Agent" followed only by digits. Anything more, such as a library's
    // default text, fails the anchored match.
    QVERIFY2(QRegularExpression("^Agent[0-9]+$")
                 .match(QString::fromLatin1(headers.value("user-agent")))
                 .hasMatch(),
             headers.value("user-agent"));
    QCOMPARE(headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(headers.value("pragma"), QByteArray("no-cache"));
}

void TestUpdate::announce_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("typedWithoutScheme");
    QTest::addColumn<bool>("closes");
    QTest::newRow("2.1") << QByteArray("2.1") << false << true;
    // The address stored without a scheme must still reach the local server.
    QTest::newRow("2.1 at an address typed without http://") << QByteArray("2.1") << true << true;
    // The file's line break does not break the notice's line.
    QTest::newRow("2.1 LF") << QByteArray("2.1\n") << false << true;
    // 2.0 is the running version, so the window stays open and shows nothing.
    QTest::newRow("2.0") << QByteArray("2.0") << false << false;
}

// A newer version: the message, then the window closes through its own close path, so
// the copy at exit is made and the home page opens once.
void TestUpdate::announce() {
    QFETCH(QByteArray, body);
    QFETCH(bool, typedWithoutScheme);
    QFETCH(bool, closes);
    // TestDataDir gives this case its own shop data. The settings and backup target changed below
    // go only into it.
    TestDataDir data;
    LocalHttpServer server(LocalHttpServer::Answer, 200, body);
    QString versionUrl = server.url().toString();
    if (typedWithoutScheme)
        versionUrl.remove(QStringLiteral("http://"));
    const QUrl home = server.url(QStringLiteral("/"));
    // The addresses are written to the shop's ini file before CMainDlg is built. findChild just
    // after construction finds the check, so the dialog has read them by then.
    QVERIFY(Settings(testShop().paths().iniPath).setUpdateAddresses(versionUrl, home.toString()));
    // The first call changes only the policy and keeps the target. The second keeps that policy
    // and moves the target to exit-copy.dbk in the test's data directory, so its existence later
    // shows whether the exit copy was made.
    testShop().setBackup(BackupSetting::fromCode(2, testShop().backup().target));
    testShop().setBackup({testShop().backup().policy, data.path("exit-copy.dbk")});
    // Both recorders collect the messages and opened addresses the dialog produces, so the test
    // can compare them instead of showing them.
    PromptRecorder prompts;
    UrlRecorder browser;

    CMainDlg dlg(testShop(), testBackup());
    // QPointer turns null if the dialog deletes the check once it is done. waitsForOpenDialog
    // depends on that.
    QPointer<CUpdateCheck> check = dlg.findChild<CUpdateCheck *>();
    QVERIFY(check);
    QSignalSpy checked(check.data(), &CUpdateCheck::finished);
    QSignalSpy closed(&dlg, &QDialog::finished);
    dlg.show();
    // The check finishes first; the close, if any, follows from its answer.
    QVERIFY(checked.wait(20000));
    if (closes) {
        QVERIFY(closed.wait(20000));
        // The expected text holds "2.1" for the "2.1\n" row too, so the line feed from the file
        // does not reach the message.
        QCOMPARE(prompts.messages(),
                 QStringList{"已推出最新的2.1版本,请到官方网站下载使用最新版本!"});
        QVERIFY(!dlg.trayIcon()->IsCreated());
        // The exit step of the automatic backup ran: the copy holds the database.
        testBackup().waitForPending();
        QVERIFY(QFile::exists(testShop().backup().target));
        // sqlite3 .dump output is compared instead of bytes, so the copy must hold the same schema
        // and rows even if the file layout differs.
        QCOMPARE(sqlite3(testShop().backup().target, QStringLiteral(".dump")),
                 sqlite3(testShop().paths().dbPath, QStringLiteral(".dump")));
        // The home page opens exactly once, though the window closed itself rather than through
        // the user.
        QCOMPARE(browser.opened, QList<QUrl>{home});
    } else {
        // The event loop runs 300 ms longer, enough for a wrongly scheduled close or message to
        // appear before the checks.
        QTest::qWait(300);
        QCOMPARE(closed.count(), 0);
        QVERIFY(dlg.isVisible());
        QVERIFY(prompts.entries().isEmpty());
        // Without a close, the exit step of the backup has not run, so its copy does not exist.
        QVERIFY(!QFile::exists(testShop().backup().target));
        QVERIFY(browser.opened.isEmpty());
        dlg.close();
        // The home page opens on every close, whether or not a newer version was found.
        QCOMPARE(browser.opened, QList<QUrl>{home}); // the page at close
    }
    // One dialog makes one request, never a second one on close.
    QCOMPARE(server.connections(), 1);
}

// The answer comes while a dialog is open: nothing is shown and nothing closes until the
// dialog has been closed.
void TestUpdate::waitsForOpenDialog() {
    // Only a version address is set; the empty home page is why nothing is expected in the browser
    // at the end.
    TestDataDir data;
    LocalHttpServer server(LocalHttpServer::Answer, 200, "2.5");
    QVERIFY(Settings(testShop().paths().iniPath)
                .setUpdateAddresses(server.url().toString(), QString()));
    PromptRecorder prompts;
    UrlRecorder browser;
    CMainDlg dlg(testShop(), testBackup());
    QPointer<CUpdateCheck> check = dlg.findChild<CUpdateCheck *>();
    QVERIFY(check);
    QSignalSpy closed(&dlg, &QDialog::finished);
    dlg.show();

    bool sawAnswerWhileOpen = false;
    // The handler runs when the about dialog appears. The scope guard accepts the dialog even when
    // a QVERIFY inside the lambda fails and returns early, so OnAbout cannot block forever.
    onNextDialog<CAboutDlg>([&](CAboutDlg *about) {
        auto done = qScopeGuard([about] { about->accept(); });
        // A null check counts as done, since the dialog may already have deleted it.
        QTRY_VERIFY_WITH_TIMEOUT(!check || check->isFinished(), 20000);
        QTest::qWait(400); // several rounds of the main window's wait
        sawAnswerWhileOpen = true;
        QVERIFY(prompts.entries().isEmpty());
        QCOMPARE(closed.count(), 0);
    });
    // OnAbout returns only after the handler has accepted the about dialog, so sawAnswerWhileOpen
    // is settled by the next line.
    dlg.OnAbout();
    QVERIFY(sawAnswerWhileOpen);
    // Only now, with the about dialog gone, may the announcement be shown and the window close.
    QVERIFY(closed.wait(20000));
    QCOMPARE(prompts.messages(), QStringList{"已推出最新的2.5版本,请到官方网站下载使用最新版本!"});
    QVERIFY(browser.opened.isEmpty()); // no home page set
}

// "not a web address" is a path with no http scheme, so it is expected never to be opened.
void TestUpdate::noAddresses_data() {
    QTest::addColumn<QString>("homePage");
    QTest::newRow("nothing set") << QString();
    QTest::newRow("home page only") << QStringLiteral("http://127.0.0.1:9/");
    QTest::newRow("not a web address") << QStringLiteral("/etc/passwd");
}

// Without a version address no request is made at all; the home page opens at close only
// when one is set.
void TestUpdate::noAddresses() {
    QFETCH(QString, homePage);
    TestDataDir data;
    // Nothing is written for the row without a home page, so both addresses stay unset there.
    if (!homePage.isEmpty())
        QVERIFY(Settings(testShop().paths().iniPath).setUpdateAddresses(QString(), homePage));
    // In every row the version address is empty. That is the condition this case is about.
    QVERIFY(Settings(testShop().paths().iniPath).updateUrl().isEmpty());
    PromptRecorder prompts;
    UrlRecorder browser;
    CMainDlg dlg(testShop(), testBackup());
    dlg.show();
    // The loop runs 200 ms so that any check started late, from a timer, would exist by the
    // lookups below.
    QTest::qWait(200);
    QVERIFY(!dlg.findChild<CUpdateCheck *>());
    // With no network manager as a child either, the dialog has not even prepared a request.
    QVERIFY(!dlg.findChild<QNetworkAccessManager *>());
    dlg.close();
    // A home page is expected to open only when it starts with "http". For the "/etc/passwd" row
    // nothing opens.
    const bool opens = homePage.startsWith(QStringLiteral("http"));
    QCOMPARE(browser.opened, opens ? QList<QUrl>{QUrl(homePage)} : QList<QUrl>{});
    QVERIFY(prompts.entries().isEmpty());
}

QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
