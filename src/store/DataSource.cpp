#include "store/DataSource.h"

#include <QUrl>

QString ServerAddress::display() const {
    return QStringLiteral("%1@%2:%3").arg(database, host).arg(port);
}

QString ServerAddress::uri() const {
    auto pct = [](const QString &t) { return QString::fromLatin1(QUrl::toPercentEncoding(t)); };
    QString h = pct(host); // a socket folder is percent-encoded, as libpq writes it
    // The raw host is wrapped in brackets here, because percent-encoding would turn its colons
    // into %3A; "::1" becomes "[::1]".
    if (host.contains(u':'))
        h = u'[' + host + u']'; // IPv6
    // An empty user is left out entirely, so libpq falls back to the login name.
    return QStringLiteral("postgresql://") + (user.isEmpty() ? QString() : pct(user) + u'@') + h +
           u':' + QString::number(port) + u'/' + pct(database);
}

std::optional<ServerAddress> ServerAddress::fromUri(const QString &text, QString *error) {
    auto fail = [&](const QString &why) -> std::optional<ServerAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString t = text.trimmed();
    const bool schemeOk =
        t.startsWith(QLatin1String("postgresql://")) || t.startsWith(QLatin1String("postgres://"));
    if (!schemeOk)
        return fail(QStringLiteral("服务器地址应写成 postgresql://用户名@主机:端口/数据库名"));
    // The host of a socket folder is percent-encoded ("%2Frun%2Fpostgresql"), which QUrl
    // does not take as a host name: it is cut out and decoded by hand.
    const int start = t.indexOf(QLatin1String("://")) + 3;
    // The authority runs up to the first '/' after the scheme, or to the end of the text. rest
    // keeps that leading '/'.
    int end = t.indexOf(u'/', start);
    if (end < 0)
        end = t.size();
    QString authority = t.mid(start, end - start);
    const QString rest = t.mid(end);
    ServerAddress a;
    // The last '@' is used, so a literal '@' earlier in the text stays with the user part.
    const int at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        if (userInfo.contains(u':'))
            return fail(
                QStringLiteral("连接中不能写密码，请把密码放在 ~/.pgpass 中或使用 PGPASSWORD"));
        a.user = QUrl::fromPercentEncoding(userInfo.toUtf8());
        authority = authority.mid(at + 1);
    }
    // The port follows the last colon, unless that colon is part of an IPv6 address.
    const int colon = authority.lastIndexOf(u':');
    // For "[::1]:5433" the last colon comes after ']', so the port is 5433. For "[::1]" it comes
    // before, so no port is read and the default 5432 stays.
    if (colon >= 0 && colon > authority.lastIndexOf(u']')) {
        bool ok = false;
        // "host:" leaves an empty port text; toInt then fails and the address is refused.
        a.port = authority.mid(colon + 1).toInt(&ok);
        if (!ok || a.port <= 0 || a.port > 65535)
            return fail(QStringLiteral("端口必须是 1 到 65535 之间的整数"));
        authority = authority.left(colon);
    }
    a.host = QUrl::fromPercentEncoding(authority.toUtf8());
    if (a.host.startsWith(u'[') && a.host.endsWith(u']'))
        a.host = a.host.mid(1, a.host.size() - 2);
    const int query = rest.indexOf(u'?');
    if (query >= 0)
        return fail(QStringLiteral("连接中不能写其他参数"));
    // mid(1) drops the '/'. With no path at all, database is empty and is refused below.
    a.database = QUrl::fromPercentEncoding(rest.mid(1).toUtf8());
    if (a.host.isEmpty())
        return fail(QStringLiteral("服务器地址不能为空"));
    if (a.database.isEmpty())
        return fail(QStringLiteral("数据库名不能为空"));
    return a;
}

DataSource DataSource::file(const QString &path) {
    DataSource s;
    s.sqlitePath = path;
    return s;
}

// sqlitePath stays empty; only server is read for this engine.
DataSource DataSource::onServer(const ServerAddress &address) {
    DataSource s;
    s.engine = Engine::Postgres;
    s.server = address;
    return s;
}

QString DataSource::describe() const {
    return isServer() ? QStringLiteral("服务器数据库 ") + server.display()
                      : QStringLiteral("本机数据库");
}
