/*
 * Brings up a throwaway PostgreSQL server for one test object: start finds the newest installed
 * server programs, makes a temporary folder, runs initdb and then pg_ctl on a chosen port with the
 * socket in that folder. address, psql, dump and createDatabase all reach the server through that
 * folder and port, so they need a start that got past making the folder. Every server program goes
 * through run, which switches to the postgres user under root; stop runs only after a successful
 * start, and the destructor calls it before the folder is removed.
 */
#pragma once

// A PostgreSQL server of the test's own: a new cluster made by initdb in a temporary
// folder, started on a free port with its socket in that folder (no TCP listener), and
// stopped when the object goes. PostgreSQL refuses to run as root, so under root the
// cluster belongs to the "postgres" user and its programs run through runuser.

#include "store/DataSource.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <unistd.h>

class PgServer {
public:
    PgServer() = default;
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;
    ~PgServer() { stop(); }

    // Starts the server; fsync off unless durable (tests need speed, not crash safety).
    bool start(QString *error, bool durable = false) {
        // Returns false so each step can report and leave with one statement; error may be null.
        auto fail = [&](const QString &why) {
            if (error)
                *error = why;
            return false;
        };
        m_bin = findBin();
        if (m_bin.isEmpty())
            return fail(
                QStringLiteral("PostgreSQL (initdb) not found; install the package postgresql"));
        // The folder is removed with m_dir, which the members' destruction does after the
        // destructor body has already stopped the server.
        m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/pk-pg-XXXXXX"));
        if (!m_dir->isValid())
            return fail(QStringLiteral("no temporary folder"));
        m_asRoot = ::geteuid() == 0;
        if (m_asRoot) {
            // Under root the folder is handed to postgres so that user can write the data folder,
            // log and socket in it.
            if (QProcess::execute(QStringLiteral("chown"),
                                  {QStringLiteral("postgres:postgres"), m_dir->path()}) != 0)
                return fail(QStringLiteral("cannot give the folder to the postgres user"));
            m_user = QStringLiteral("postgres");
        } else {
            // Without root the cluster's superuser is named after USER, falling back to
            // "postgres".
            m_user = qEnvironmentVariable("USER", QStringLiteral("postgres"));
        }
        QString out;
        // Trust authentication lets every client connect without a password; --no-sync skips
        // flushing the new cluster to disk.
        if (!run(m_bin + QStringLiteral("/initdb"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), m_user,
                  QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"),
                  QStringLiteral("--no-sync")},
                 &out))
            return fail(QStringLiteral("initdb failed: ") + out);
        m_port = freePort();
        // -k puts the socket in the temporary folder and an empty listen_addresses turns TCP off,
        // while -p still names the socket file; a durable start leaves %3 empty.
        const QString options =
            QStringLiteral("-p %1 -k %2 -c listen_addresses='' -c max_connections=60 %3")
                .arg(m_port)
                .arg(m_dir->path(), durable
                                        ? QString()
                                        : QStringLiteral("-c fsync=off -c synchronous_commit=off "
                                                         "-c full_page_writes=off"));
        // -w waits until the server takes connections; on failure the tail of the server log is
        // appended to the message.
        if (!run(m_bin + QStringLiteral("/pg_ctl"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-o"), options,
                  QStringLiteral("-l"), m_dir->filePath(QStringLiteral("log")),
                  QStringLiteral("-w"), QStringLiteral("start")},
                 &out))
            return fail(QStringLiteral("pg_ctl start failed: ") + out + log());
        // Set only on success, so stop does nothing after a failed start.
        m_running = true;
        return true;
    }

    void stop() {
        if (!m_running)
            return;
        m_running = false;
        run(m_bin + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("fast"),
             QStringLiteral("-w"), QStringLiteral("stop")},
            nullptr);
    }

    // A new, empty database on the server.
    QString createDatabase() {
        // Names are shop1, shop2 and so on, counted per object; psql's result is not checked.
        const QString name = QStringLiteral("shop%1").arg(++m_databases);
        psql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name));
        return name;
    }
    ServerAddress address(const QString &database) const {
        return ServerAddress{m_dir->path(), m_port, database, m_user};
    }

    // Runs SQL through psql, an independent client: rows one a line, fields split by
    // '|', or a text saying that it failed.
    QString psql(const QString &database, const QString &sql) const {
        QProcess p;
        // -X skips any psqlrc, -A and -t give bare unaligned rows, and ON_ERROR_STOP makes failing
        // SQL exit non-zero; -h with a path means the socket folder.
        p.start(m_bin + QStringLiteral("/psql"),
                {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                 QStringLiteral("-t"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                 QStringLiteral("-h"), m_dir->path(), QStringLiteral("-p"), QString::number(m_port),
                 QStringLiteral("-U"), m_user, QStringLiteral("-d"), database, QStringLiteral("-c"),
                 sql});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return QStringLiteral("<psql failed: %1>")
                .arg(QString::fromUtf8(p.readAllStandardError()));
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // pg_dump of a database: its schema and every row, as text.
    QString dump(const QString &database) const {
        QProcess p;
        p.start(m_bin + QStringLiteral("/pg_dump"),
                {QStringLiteral("-h"), m_dir->path(), QStringLiteral("-p"), QString::number(m_port),
                 QStringLiteral("-U"), m_user, QStringLiteral("-d"), database});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return QStringLiteral("<pg_dump failed: %1>")
                .arg(QString::fromUtf8(p.readAllStandardError()));
        QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
        // Newer pg_dump marks its output with a random key on these lines.
        lines.removeIf([](const QString &l) {
            return l.startsWith(QLatin1String("\\restrict ")) ||
                   l.startsWith(QLatin1String("\\unrestrict "));
        });
        return lines.join(u'\n');
    }

    QString log() const {
        QFile f(m_dir->filePath(QStringLiteral("log")));
        // Only the last 4000 bytes of the log; empty when there is no log yet.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
    }

private:
    static QString findBin() {
        const QDir base(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Version folders are sorted by number, newest first, e.g. "9", "17", "16" become 17, 16,
        // 9; names that are not numbers count as 0 and go last.
        std::sort(versions.begin(), versions.end(),
                  [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
        for (const QString &v : versions) {
            const QString bin = base.absoluteFilePath(v + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/initdb")))
                return bin;
        }
        return {};
    }
    static int freePort() {
        QTcpServer s;
        // Port 0 lets the system pick a free port; the listener closes when the function returns.
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }
    QString dataDir() const { return m_dir->filePath(QStringLiteral("data")); }
    bool run(const QString &program, const QStringList &args, QString *out) const {
        QProcess p;
        // Merged channels put stdout and stderr together into out.
        p.setProcessChannelMode(QProcess::MergedChannels);
        if (m_asRoot)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                QStringLiteral("--"), program} +
                        args);
        else
            p.start(program, args);
        // Success needs a finish within two minutes, a normal exit and exit code 0; out is filled
        // even on failure.
        const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit &&
                        p.exitCode() == 0;
        if (out)
            *out = QString::fromLocal8Bit(p.readAll());
        return ok;
    }

    QString m_bin;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_user;
    int m_port = 0;
    int m_databases = 0;
    bool m_asRoot = false;
    bool m_running = false;
};
