#pragma once

#include <QDesktopServices>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A small HTTP server on 127.0.0.1 for the tests, in the test's own thread: it answers
// every request with the status and body it was given, or never answers at all.
class LocalHttpServer : public QObject {
public:
    enum Mode { Answer, NeverAnswer };

    explicit LocalHttpServer(Mode mode = Answer, int status = 200, QByteArray body = {})
        : m_mode(mode), m_status(status), m_body(std::move(body)) {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    bool isListening() const { return m_server.isListening(); }
    QUrl url(const QString &path = QStringLiteral("/version/pointguide.txt")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    int connections() const { return m_connections; }
    // The head (request line and header lines) of every request received.
    const QList<QByteArray> &requests() const { return m_requests; }

    // An address where nothing listens: a port that was free a moment ago.
    static QUrl refusedUrl() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return QUrl(QStringLiteral("http://127.0.0.1:%1/version/pointguide.txt").arg(port));
    }

private:
    void accept() {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { read(socket); });
        }
    }

    void read(QTcpSocket *socket) {
        QByteArray &head = m_pending[socket];
        head += socket->readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_requests << head.left(end);
        head.clear();
        if (m_mode == NeverAnswer)
            return; // the connection stays open and silent
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(m_status) +
                           (m_status == 200   ? " OK"
                            : m_status == 404 ? " Not Found"
                                              : " Error");
        reply +=
            "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(m_body.size()) +
            "\r\nConnection: close\r\n\r\n" + m_body;
        socket->write(reply);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    Mode m_mode;
    int m_status;
    QByteArray m_body;
    int m_connections = 0;
    QList<QByteArray> m_requests;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// Stands in for the desktop's browser: records every address the program asks it to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    UrlRecorder() {
        for (const char *scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlRecorder() override {
        for (const char *scheme : {"http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
public slots:
    void open(const QUrl &url) { opened << url; }
};
