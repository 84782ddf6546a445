#include "app/CommandLine.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>

namespace CommandLine {

namespace {

// Qt's help text, with a usage line that names the program the same way wherever it was
// started from.
QString helpText(const QCommandLineParser &parser) {
    QString text = parser.helpText();
    const qsizetype firstLineEnd = text.indexOf(u'\n');
    return QStringLiteral("用法 Usage: pointkeeper [选项 options]") + text.mid(firstLineEnd);
}

void print(FILE *stream, const QString &text) {
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

Outcome parse(const QStringList &arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("青禾客户积分管理系统 v2.0 — 客户资料、消费与积分管理。\n"
                       "Customer records and reward points for small shops."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("显示本说明。 Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("显示版本号。 Show the version."));
    const QCommandLineOption dataDir(
        QStringLiteral("data-dir"),
        QStringLiteral("数据库和设置所在的文件夹 (默认 ~/.local/share/pointkeeper)。\n"
                       "Keep the database and settings in DIR."),
        QStringLiteral("DIR"));
    const QCommandLineOption noSkin(
        QStringLiteral("no-skin"),
        QStringLiteral("不使用皮肤，显示普通外观。 Run without the skin."));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("本次使用 PostgreSQL 服务器上的数据库 (密码来自 ~/.pgpass 或 PGPASSWORD)。\n"
                       "Use the shop database on a PostgreSQL server for this run."),
        QStringLiteral("postgresql://user@host:port/database"));
    parser.addOptions({help, version, dataDir, noSkin, server});
    // "-reverse" or "-platformtheme" (options of Qt itself) are words, not bundles of
    // one-letter options that would read as -v or -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    Outcome out;
    const bool ok = parser.parse(arguments);
    // Help and version answer even when something else on the line is wrong.
    if (parser.isSet(help)) {
        out.output = helpText(parser);
        return out;
    }
    if (parser.isSet(version)) {
        out.output = QStringLiteral("pointkeeper 2.0\n");
        return out;
    }
    if (!ok || !parser.positionalArguments().isEmpty()) {
        const QString what = ok ? QStringLiteral("多余的参数“%1”。 Unexpected argument '%1'.")
                                      .arg(parser.positionalArguments().constFirst())
                                : parser.errorText();
        out.error =
            QStringLiteral("pointkeeper: 命令行参数有误: %1\n\n").arg(what) + helpText(parser);
        out.exitCode = 1;
        return out;
    }
    Options options;
    options.dataDir = parser.value(dataDir);
    options.noSkin = parser.isSet(noSkin);
    options.serverUri = parser.value(server);
    out.options = options;
    return out;
}

std::optional<int> handleInfoOptions(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Only help and version are looked at here: the options of the window system (such
    // as -platform) are taken by the application object later.
    const Outcome out = parse(arguments);
    if (out.output.isEmpty())
        return std::nullopt;
    print(stdout, out.output);
    return out.exitCode;
}

Options parseOrExit(const QStringList &arguments) {
    const Outcome out = parse(arguments);
    if (out.options)
        return *out.options;
    print(stdout, out.output);
    print(stderr, out.error);
    std::exit(out.exitCode);
}

} // namespace CommandLine
