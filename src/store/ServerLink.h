#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QSqlDatabase;

// What the program needs of a server connection below Qt's QPSQL driver: its socket, its
// server process, the server's settings, a bound on every wait, and COPY for moving many
// rows. Nothing of libpq shows outside this file and its source.
namespace ServerLink {

// The server process of a connection (0 when it is not a server connection).
int backendPid(QSqlDatabase &db);
// A setting the server reported when the connection was made ("server_encoding", ...).
QString parameter(QSqlDatabase &db, const char *name);

// How long the program waits for one answer of the server. The server gives up a
// statement of ours after kStatementMs (statement_timeout); should no answer come at all
// (a frozen machine, a proxy that passes nothing) the connection is cut after kAnswerMs.
constexpr int kStatementMs = 10000;
constexpr int kAnswerMs = 12000;
// Long work (backups, moves, restores) waits this long for one step.
constexpr int kLongStepMs = 600000;
// The code a DbException carries when the program gave up waiting for the server.
inline const char *const kNoAnswerCode = "PKWAIT";

// While it lives, the connection is cut once ms have passed, so that a call blocked on
// the server returns with an error. expired() tells whether that happened.
class Deadline {
public:
    Deadline(QSqlDatabase &db, int ms);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    bool expired() const;

private:
    int m_token = 0;
    mutable bool m_expired = false;
};

// Runs statements given as one text in one round trip and gives the first value of the
// last one's result. False with the server's text and SQLSTATE when one failed.
bool execLast(QSqlDatabase &db, const QString &sql, QString *value, QString *error, QString *code);

// COPY ... TO STDOUT on the connection: chunk is called with each data row as the
// server sends it (text format, one line). False with the server's text in *error.
bool copyOut(QSqlDatabase &db, const QString &sql,
             const std::function<bool(const char *, int)> &row, QString *error);
// COPY ... FROM STDIN: rows are asked for until next returns false; each call appends
// whole lines in COPY's text format to *buffer. False with the server's text in *error.
bool copyIn(QSqlDatabase &db, const QString &sql, const std::function<bool(QByteArray *)> &next,
            QString *error);

// A server's error in the shop owner's words: the cause first, then the technical text
// as a detail line. code is the SQLSTATE when the server gave one.
QString explain(const QString &raw, const QString &code);
// Only the cause (no detail line).
QString cause(const QString &raw, const QString &code);

} // namespace ServerLink
