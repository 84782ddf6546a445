#include "app/CommandLine.h"
#include "app/MainApp.h"

#ifdef POINTKEEPER_UNATTENDED
#include "ui/PromptRecorder.h"

#include <QApplication>
#include <QEvent>
#include <QFile>

namespace {
// Notes in the log when the login dialog shows, so that a test knows the run got there.
class LoginShownLogger : public QObject {
public:
    explicit LoginShownLogger(const QString &path) : m_path(path) {}
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("loginDlg") &&
            !m_path.isEmpty()) {
            QFile f(m_path);
            if (f.open(QIODevice::Append))
                f.write("shown\tloginDlg\n");
        }
        return false;
    }

private:
    QString m_path;
};
} // namespace
#endif

int main(int argc, char *argv[]) {
    // --help, --version and mistakes in the options are answered without a display.
    if (const auto exitCode = CommandLine::handleBeforeDisplay(argc, argv))
        return *exitCode;
    CMainApp app(argc, argv);
#ifdef POINTKEEPER_UNATTENDED
    // The test build answers every prompt with OK and writes what would have been shown
    // to the file named by POINTKEEPER_PROMPT_LOG, so that its tests can run it as a
    // process. The program itself has no such switch.
    PromptRecorder prompts;
    prompts.setLogFile(qEnvironmentVariable("POINTKEEPER_PROMPT_LOG"));
    LoginShownLogger loginShown(qEnvironmentVariable("POINTKEEPER_PROMPT_LOG"));
    qApp->installEventFilter(&loginShown);
#endif
    return app.InitInstance();
}
