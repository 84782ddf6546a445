#include "mainwnd/UpdateCheck.h"

#include "mainwnd/MainDlg.h"
#include "mainwnd/TrayIcon.h"
#include "ui/Prompt.h"

#include <QApplication>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <ctime>

namespace UpdateCheck {

namespace {

// The proxy the system is set up with, asked for each request; kept to this check's own
// network access instead of changing the setting for the whole program.
class SystemProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override {
        return systemProxyForQuery(query);
    }
};

// Milliseconds since the system started (time spent suspended included).
qint64 msSinceSystemStart() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An address from the settings, as the shop may type it ("www.example.cn/version.txt"
// works too). Only web addresses are used; anything else counts as no address.
QUrl webAddress(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QUrl url = QUrl::fromUserInput(trimmed);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return {};
    return url;
}

} // namespace

double leadingNumber(const QByteArray &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    const qsizetype start = i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    qsizetype end = i;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        qsizetype j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j]))
                ++j;
            end = j;
        }
    }
    // QByteArray::toDouble reads the C locale's point whatever the user's locale is.
    bool ok = false;
    const double value = text.mid(start, end - start).toDouble(&ok);
    return ok ? value : 0;
}

std::optional<QString> newerVersionIn(const QByteArray &body) {
    const QString text = QString::fromUtf8(body);
    if (text.size() >= 5 || leadingNumber(body) <= kOwnVersion)
        return std::nullopt;
    return text;
}

QString newerVersionMessage(const QString &text) {
    // The file's own line break ("2.1\n") is no part of the version the notice names.
    QString version = text;
    version.remove(u'\r').remove(u'\n');
    return QStringLiteral("已推出最新的") + version.trimmed() +
           QStringLiteral("版本,请到官方网站下载使用最新版本!");
}

CUpdateCheck::CUpdateCheck(const QUrl &versionUrl, QObject *parent)
    : QObject(parent), m_url(versionUrl) {
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(kDefaultTimeoutMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort(); // ends in onReplyFinished
        else
            finish(std::nullopt);
    });
}

CUpdateCheck::~CUpdateCheck() {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void CUpdateCheck::setTimeout(int ms) {
    m_deadline.setInterval(ms); // restarts a running deadline
}

void CUpdateCheck::start() {
    if (m_finished || m_deadline.isActive())
        return;
    m_deadline.start();
    QTimer::singleShot(0, this, &CUpdateCheck::send);
}

void CUpdateCheck::send() {
    if (m_finished)
        return;
    m_manager = new QNetworkAccessManager(this);
    m_manager->setProxyFactory(new SystemProxyFactory);
    QNetworkRequest request(m_url);
    request.setRawHeader("Accept", "*/*");
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Agent%1").arg(msSinceSystemStart()));
    // Always from the server, never from or into a cache (Qt then also sends
    // "Cache-Control: no-cache" and "Pragma: no-cache").
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &CUpdateCheck::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &CUpdateCheck::onReplyFinished);
}

void CUpdateCheck::onReadyRead() {
    if (!m_reply)
        return;
    m_body += m_reply->read(kMaxBodyBytes + 1 - m_body.size());
    if (m_body.size() > kMaxBodyBytes)
        m_reply->abort(); // a version text is a few bytes; this is not one
}

void CUpdateCheck::onReplyFinished() {
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->deleteLater();
    m_deadline.stop();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        // No answer, refused, timed out, too long, or an error page: silent. An error
        // page's own text (a plain "404", say) is never taken for a version number.
        finish(std::nullopt);
        return;
    }
    m_body += reply->read(kMaxBodyBytes + 1 - m_body.size());
    if (m_body.size() > kMaxBodyBytes) {
        finish(std::nullopt);
        return;
    }
    finish(newerVersionIn(m_body));
}

void CUpdateCheck::finish(const std::optional<QString> &newer) {
    if (m_finished)
        return;
    m_finished = true;
    m_deadline.stop();
    if (newer)
        emit newerVersion(*newer);
    emit finished();
}

// The main window learns of a newer version only when nothing is under way: no dialog,
// message, menu or progress window is open (every operation that changes data runs
// inside one of them or in a single step of the event loop). Then the message, the tray
// icon goes, and the window closes the normal way, so the exit step of the automatic
// backup runs and the home page opens.
static void announceWhenIdle(CMainDlg *dlg, CUpdateCheck *check, const QString &text) {
    auto *poll = new QTimer(check);
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, dlg, [dlg, poll, text] {
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
            return;
        poll->stop();
        poll->deleteLater();
        Prompt::info(dlg, newerVersionMessage(text));
        dlg->trayIcon()->RemoveIcon();
        dlg->OnExitCommand();
    });
    poll->start();
}

CUpdateCheck *startFor(CMainDlg *dlg, const QString &versionUrl) {
    const QUrl url = webAddress(versionUrl);
    if (url.isEmpty())
        return nullptr;
    auto *check = new CUpdateCheck(url, dlg);
    QObject::connect(check, &CUpdateCheck::newerVersion, dlg,
                     [dlg, check](const QString &text) { announceWhenIdle(dlg, check, text); });
    // A window that has closed learns of nothing more.
    QObject::connect(dlg, &QDialog::finished, check, &QObject::deleteLater);
    check->start();
    return check;
}

void openHomePage(const QString &homePageUrl) {
    const QUrl url = webAddress(homePageUrl);
    if (!url.isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace UpdateCheck
