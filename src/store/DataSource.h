#pragma once

#include <QString>

#include <optional>

// Where a PostgreSQL server keeps a shop's data. The password is never part of it: libpq
// finds it on its own (~/.pgpass, PGPASSWORD, a service file).
struct ServerAddress {
    QString host; // a name, an address, or the folder of a local socket ("/run/postgresql")
    int port = 5432;
    QString database;
    QString user; // empty: the login name of the computer's user

    bool operator==(const ServerAddress &) const = default;
    // What the user needs to fill in before a connection can be tried.
    bool complete() const {
        return !host.isEmpty() && !database.isEmpty() && port > 0 && port < 65536;
    }
    // "kehu@192.168.1.5:5432" for the title bar and messages.
    QString display() const;
    // postgresql://user@host:port/database
    QString uri() const;
    // Reads the form above (user and port optional; a socket folder percent-encoded as the
    // host). A password in the text is refused: it would end up in the shell history and
    // the process list. nullopt with a reason in *error for anything else.
    static std::optional<ServerAddress> fromUri(const QString &text, QString *error = nullptr);
};

// Where the shop's data live: the SQLite file (the default), or a database on a
// PostgreSQL server shared by several tills. The operations never need to know which.
struct DataSource {
    enum class Engine { Sqlite, Postgres };
    Engine engine = Engine::Sqlite;
    QString sqlitePath; // the database file (kehu.db)
    ServerAddress server;

    bool isServer() const { return engine == Engine::Postgres; }
    static DataSource file(const QString &path);
    static DataSource onServer(const ServerAddress &address);
    // "本机数据库" or "服务器数据库 kehu@host:5432".
    QString describe() const;
};
