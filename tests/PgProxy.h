#pragma once

// A TCP proxy on 127.0.0.1 in front of the test's PostgreSQL (its local socket), that can
// play a network that goes wrong: it stops passing bytes (a frozen server or a dead
// link), or cuts the connection at a COMMIT, just before it reaches the server or just
// after the server has committed and before the answer gets back. It also counts the
// round trips a client makes: the queries and syncs it sends.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <thread>

class PgProxy {
public:
    enum class Cut { None, BeforeCommit, AfterCommit };

    PgProxy() = default;
    PgProxy(const PgProxy &) = delete;
    PgProxy &operator=(const PgProxy &) = delete;
    ~PgProxy() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (Link &l : m_links)
            l.close();
        if (m_listen >= 0)
            ::close(m_listen);
    }

    // Listens on a free port of 127.0.0.1 and passes to the server's local socket.
    bool start(const QString &socketPath) {
        m_socketPath = socketPath.toLocal8Bit();
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0)
            return false;
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    int port() const { return m_port; }

    // Stops passing bytes and taking new connections (the server seems frozen).
    void freeze(bool frozen) { m_frozen = frozen; }
    // What happens at the next COMMIT a client sends.
    void cutAtNextCommit(Cut cut) { m_cut = int(cut); }
    int roundTrips() const { return m_roundTrips; }
    void resetRoundTrips() { m_roundTrips = 0; }

private:
    struct Link {
        int client = -1;
        int server = -1;
        QByteArray fromClient;      // bytes not yet passed on (an incomplete message)
        bool started = false;       // the startup message has gone by
        bool swallowAnswer = false; // drop the server's next answer, then cut
        void close() {
            if (client >= 0)
                ::close(client);
            if (server >= 0)
                ::close(server);
            client = server = -1;
        }
    };

    static bool sendAll(int fd, const char *data, qsizetype n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= w;
        }
        return true;
    }
    // Callers check the length first; GCC cannot see that through QByteArray's shared empty
    // array and warns about it in optimised sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    static qint32 be32(const char *p) {
        quint32 v;
        std::memcpy(&v, p, 4);
        return qint32(ntohl(v));
    }
#pragma GCC diagnostic pop

    void accept() {
        const int c = ::accept(m_listen, nullptr, nullptr);
        if (c < 0)
            return;
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::strncpy(u.sun_path, m_socketPath.constData(), sizeof u.sun_path - 1);
        if (::connect(s, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0) {
            ::close(c);
            ::close(s);
            return;
        }
        Link l;
        l.client = c;
        l.server = s;
        m_links.push_back(l);
    }

    // Passes the whole messages the client has sent; false when the link is to be cut.
    bool passFromClient(Link &l) {
        for (;;) {
            const QByteArray &b = l.fromClient;
            qsizetype size;
            bool commit = false;
            if (!l.started) {
                if (b.size() < 8)
                    return true;
                size = be32(b.constData());
                const qint32 code = be32(b.constData() + 4);
                if (code != 80877103 && code != 80877104) // not an SSL or GSS request
                    l.started = true;
            } else {
                if (b.size() < 5)
                    return true;
                size = 1 + be32(b.constData() + 1);
                if (b.size() < size)
                    return true;
                const char type = b.at(0);
                if (type == 'Q' || type == 'S' || type == 'F')
                    ++m_roundTrips;
                if (type == 'Q')
                    commit = QByteArray(b.constData() + 5, int(size - 5))
                                 .trimmed()
                                 .toUpper()
                                 .startsWith("COMMIT");
            }
            if (b.size() < size)
                return true;
            if (commit && m_cut == int(Cut::BeforeCommit)) {
                m_cut = int(Cut::None);
                return false;
            }
            if (!sendAll(l.server, b.constData(), size))
                return false;
            if (commit && m_cut == int(Cut::AfterCommit)) {
                m_cut = int(Cut::None);
                l.swallowAnswer = true;
            }
            l.fromClient.remove(0, size);
        }
    }

    void run() {
        char buf[65536];
        while (!m_stop) {
            std::vector<pollfd> fds;
            fds.push_back({m_listen, short(m_frozen ? 0 : POLLIN), 0});
            for (Link &l : m_links) {
                fds.push_back({l.client, short(m_frozen ? 0 : POLLIN), 0});
                fds.push_back({l.server, short(m_frozen ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0 || m_frozen)
                continue;
            size_t i = 1;
            for (auto it = m_links.begin(); it != m_links.end(); i += 2) {
                Link &l = *it;
                bool keep = true;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
                    if (n <= 0) {
                        keep = false;
                    } else {
                        l.fromClient.append(buf, n);
                        keep = passFromClient(l);
                    }
                }
                if (keep && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(l.server, buf, sizeof buf, 0);
                    if (n <= 0)
                        keep = false;
                    else if (l.swallowAnswer)
                        keep = false; // the server has committed; its answer is lost
                    else
                        keep = sendAll(l.client, buf, n);
                }
                if (keep) {
                    ++it;
                } else {
                    l.close();
                    it = m_links.erase(it);
                }
            }
            // A new link only after the links polled above: it has no entry in fds yet.
            if (fds[0].revents & POLLIN)
                accept();
        }
    }

    QByteArray m_socketPath;
    int m_listen = -1;
    int m_port = 0;
    std::list<Link> m_links;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_frozen{false};
    std::atomic<int> m_cut{int(Cut::None)};
    std::atomic<int> m_roundTrips{0};
    std::thread m_thread;
};
