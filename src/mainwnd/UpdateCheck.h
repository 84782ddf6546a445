#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

class CMainDlg;
class QNetworkAccessManager;
class QNetworkReply;

// The check for a newer version: once per run the program fetches a short text (the
// newest version number) from the address the shop has set. Every failure is silent;
// without an address nothing is fetched at all.
namespace UpdateCheck {

// This program's own version, compared with the published number.
constexpr double kOwnVersion = 2.0;
// A check that has not finished after this long gives up.
constexpr int kDefaultTimeoutMs = 10000;
// Only this much of a response body is read.
constexpr qint64 kMaxBodyBytes = 64 * 1024;

// The published text when it announces a newer version: its leading decimal number is
// above kOwnVersion and the text is shorter than 5 characters. nullopt otherwise.
std::optional<QString> newerVersionIn(const QByteArray &body);

// The leading decimal number of a text (blanks, sign, digits, a point, digits, an
// exponent); 0 when the text does not start with one.
double leadingNumber(const QByteArray &text);

// The message shown when a newer version is out.
QString newerVersionMessage(const QString &text);

// Starts the check for the main window when versionUrl is set: once a newer version is
// found and no dialog or operation is under way, it shows the message, removes the tray
// icon and closes the main window through its normal close path. Returns the check (a
// child of the window) or nullptr when no address is set.
class CUpdateCheck;
CUpdateCheck *startFor(CMainDlg *dlg, const QString &versionUrl);

// Opens the home page in the browser; nothing when no address is set.
void openHomePage(const QString &homePageUrl);

// One fetch of the version text. Emits newerVersion (when there is one) and then
// finished, exactly once, whatever happened.
class CUpdateCheck : public QObject {
    Q_OBJECT
public:
    explicit CUpdateCheck(const QUrl &versionUrl, QObject *parent = nullptr);
    ~CUpdateCheck() override;

    // Applies to a check already under way as well (counted from this call).
    void setTimeout(int ms);
    // Sends the request on the next turn of the event loop.
    void start();
    bool isFinished() const { return m_finished; }

signals:
    void newerVersion(const QString &text);
    void finished();

private:
    void send();
    void onReadyRead();
    void onReplyFinished();
    void finish(const std::optional<QString> &newer);

    QUrl m_url;
    QTimer m_deadline;
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    QByteArray m_body;
    bool m_finished = false;
};

} // namespace UpdateCheck
