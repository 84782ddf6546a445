// Start-up: the login dialog and the single-instance guard with real processes.
#include "TestUtil.h"

#include "app/LoginDlg.h"
#include "store/Operators.h"
#include "store/Settings.h"
#include "ui/PromptRecorder.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

// Each dialog case builds its own TestDataDir, so testShop() and the ini path belong to that case
// alone; singleInstance and unreachableServerAtStart instead start the built program as separate
// processes, each with its own runtime and data folders.
class TestApp : public QObject {
    Q_OBJECT
private slots:
    void login_data();
    void login();
    void enterAndEscapeIgnored();
    void enterLogsIn_data();
    void enterLogsIn();
    void exitButtonCancels();
    void singleInstance();
    void unreachableServerAtStart();

private:
    // Found under PK_BINARY_DIR; if that variable is unset the path starts at "/src", and
    // singleInstance fails its first check.
    QString program() const {
        return qEnvironmentVariable("PK_BINARY_DIR") + QStringLiteral("/src/pointkeeper");
    }
    // The same program with its prompts answered and written to POINTKEEPER_PROMPT_LOG.
    QString unattended() const {
        return qEnvironmentVariable("PK_BINARY_DIR") +
               QStringLiteral("/tests/app/pointkeeper-unattended");
    }
};

// "7" is the password a freshly prepared shop accepts. Blanks are not trimmed, so "7 " and " 7"
// count as wrong, while the empty text gets its own message.
void TestApp::login_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::newRow("right") << "7" << true << "";
    QTest::newRow("empty") << "" << false << "登录密码不能为空！";
    QTest::newRow("trailing blank") << "7 " << false << "登录密码不对，请输入正确的登录密码！";
    QTest::newRow("leading blank") << " 7" << false << "登录密码不对，请输入正确的登录密码！";
    QTest::newRow("wrong") << "77" << false << "登录密码不对，请输入正确的登录密码！";
}

void TestApp::login() {
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    TestDataDir data;
    // Each case sets up the first operator before it builds the dialog, and stops if that fails.
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    // Made before the dialog, so every message the dialog would show is recorded rather than
    // shown; each case expects at most one.
    PromptRecorder prompts;
    CLoginDlg dlg(testShop());
    QCOMPARE(dlg.windowTitle(), QStringLiteral("青禾积分管理系统-请先登录"));
    dlg.show();
    dlg.passwordEdit()->setText(typed);
    QTest::mouseClick(dlg.findChild<QPushButton *>("okButton"), Qt::LeftButton);
    // Acceptance closes the dialog; a refused password leaves it open.
    QCOMPARE(dlg.result() == QDialog::Accepted, accepted);
    QCOMPARE(dlg.isVisible(), !accepted);
    QCOMPARE(prompts.messages(), message.isEmpty() ? QStringList() : QStringList{message});
    if (!accepted)
        QCOMPARE(dlg.passwordEdit()->text(), typed); // the typed text stays
}

// Escape anywhere, and Enter anywhere but in the password field, close nothing.
void TestApp::enterAndEscapeIgnored() {
    TestDataDir data;
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    PromptRecorder prompts;
    CLoginDlg dlg(testShop());
    dlg.show();
    // Waits until the window is exposed, so that the key events below reach a shown window with
    // focus.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.passwordEdit()->setFocus();
    dlg.passwordEdit()->setText("7");
    // Escape is tried on the field and on the dialog itself, then Return on the dialog, before the
    // same three keys go to each button.
    QTest::keyClick(dlg.passwordEdit(), Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Return);
    for (const char *name : {"okButton", "exitButton"}) {
        auto *button = dlg.findChild<QPushButton *>(name);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Return);
        QTest::keyClick(button, Qt::Key_Enter);
        QTest::keyClick(button, Qt::Key_Escape);
    }
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), 0);
    QVERIFY(prompts.entries().isEmpty());
}

void TestApp::enterLogsIn_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    // The key is kept as an int because the column is declared int; it is cast back to Qt::Key
    // when pressed.
    QTest::newRow("Return, right") << int(Qt::Key_Return) << "7" << true << "";
    QTest::newRow("keypad Enter, right") << int(Qt::Key_Enter) << "7" << true << "";
    QTest::newRow("Return, empty") << int(Qt::Key_Return) << "" << false << "登录密码不能为空！";
    QTest::newRow("Return, wrong")
        << int(Qt::Key_Return) << "8" << false << "登录密码不对，请输入正确的登录密码！";
}

// Enter in the password field does what 确定 does.
void TestApp::enterLogsIn() {
    QFETCH(int, key);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    TestDataDir data;
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    PromptRecorder prompts;
    CLoginDlg dlg(testShop());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.passwordEdit()->setFocus();
    // Types the text key by key, unlike setText in login, so the field sees real input before
    // Enter.
    QTest::keyClicks(dlg.passwordEdit(), typed);
    QTest::keyClick(dlg.passwordEdit(), Qt::Key(key));
    QCOMPARE(dlg.result() == QDialog::Accepted, accepted);
    QCOMPARE(dlg.isVisible(), !accepted);
    QCOMPARE(prompts.messages(), message.isEmpty() ? QStringList() : QStringList{message});
}

void TestApp::exitButtonCancels() {
    TestDataDir data;
    // The password is changed to "neu" before the dialog exists, so the typed text would be
    // accepted; only the exit button then decides the result, and no message may appear.
    Settings settings(testShop().paths().iniPath);
    settings.setPassword("neu");
    QVERIFY(Operators::ensureFirst(testShop()).ok());
    PromptRecorder prompts;
    CLoginDlg dlg(testShop());
    dlg.show();
    dlg.passwordEdit()->setText("neu");
    QTest::mouseClick(dlg.findChild<QPushButton *>("exitButton"), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(prompts.entries().isEmpty());
}

void TestApp::singleInstance() {
    QVERIFY(QFile::exists(program()));
    QTemporaryDir runtime;
    QTemporaryDir dataDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The lock lives in the private XDG_RUNTIME_DIR, so other instances running on the machine
    // cannot block or be blocked by this test.
    const QString lock = runtime.path() + "/pointkeeper1.lock";
    const QStringList args{"--data-dir", dataDir.path()};

    // The first instance waits at its login dialog, holding the lock.
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(program(), args);
    QVERIFY(first.waitForStarted());
    // Polls for up to 10 s, since the lock appears only once the first process has started up.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), 10000);

    // A second start shows the message and ends with code 0, before any login.
    const QString log = dataDir.path() + "/prompts.log";
    QProcessEnvironment env2 = env;
    env2.insert("POINTKEEPER_PROMPT_LOG", log);
    QProcess second;
    second.setProcessEnvironment(env2);
    // The unattended build writes each prompt to the log as its kind, a tab and its text, one line
    // per prompt.
    second.start(unattended(), args);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()),
             QStringLiteral("info\t已经运行了一个青禾客户积分管理系统!\n"));
    // The refused second start leaves the first instance untouched.
    QCOMPARE(first.state(), QProcess::Running);

    // A killed run leaves its lock behind; the next start is not blocked by it.
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    // The lock file outlives the killed process, so the third start must see it as stale rather
    // than merely absent.
    QVERIFY(QFile::exists(lock));
    QFile::remove(log);
    QProcess third;
    third.setProcessEnvironment(env2);
    third.start(unattended(), args);
    QVERIFY(third.waitForStarted());
    // It reaches the login without a message on the way.
    auto logText = [&] {
        QFile l(log);
        return l.open(QIODevice::ReadOnly) ? QString::fromUtf8(l.readAll()) : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(logText(), QStringLiteral("shown\tloginDlg\n"), 20000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    third.waitForFinished(5000);
}

// A server that cannot be reached at start: one question (try again, this computer's
// database, or stop) that names the server and the cause, and no login and no main window
// with an empty list. The unattended run answers with the last choice, 退出.
void TestApp::unreachableServerAtStart() {
    QTemporaryDir runtime;
    QTemporaryDir dataDir;
    // Listening on port 0 gets a free port from the system; closing it at once leaves a port where
    // a connection is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close(); // nobody listens there now
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QString log = dataDir.path() + "/prompts.log";
    env.insert("POINTKEEPER_PROMPT_LOG", log);
    QProcess run;
    run.setProcessEnvironment(env);
    // Server user kasse, database kehu; the expected message names them as database@host:port.
    run.start(unattended(), {"--data-dir", dataDir.path(), "--server",
                             QStringLiteral("postgresql://kasse@127.0.0.1:%1/kehu").arg(port)});
    QVERIFY(run.waitForFinished(30000));
    // Code 2 is how choosing 退出 ends the run, unlike the 0 of singleInstance's refused second
    // start.
    QCOMPARE(run.exitCode(), 2);
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString shown = QString::fromUtf8(f.readAll());
    // On failure the whole log is printed, to show what was asked instead.
    QVERIFY2(shown.startsWith(QStringLiteral("choose\t无法使用服务器数据库 kehu@127.0.0.1:%1。\n"
                                             "数据库连接失败!\n服务器拒绝连接")
                                  .arg(port)),
             qPrintable(shown));
    // Exactly one question, and the login dialog is never reached.
    QCOMPARE(shown.count(QStringLiteral("choose\t")), 1);
    QVERIFY(!shown.contains(QLatin1String("loginDlg")));
}

// Creates the application object the widget cases need; the moc include is required because
// Q_OBJECT is declared in this .cpp.
QTEST_MAIN(TestApp)
#include "tst_app.moc"
