/*
 * Turns the program's arguments into Options, or into text to print with an exit code.
 * handleBeforeDisplay strips the options Qt's application object keeps for itself, runs parse, and
 * lets main go on only when parse yields Options. parseOrExit then runs parse again on the
 * arguments the application object left, and ends the process when they yield no Options. Inside
 * parse, --help is answered before --version, and both are answered before any mistake is
 * reported.
 */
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
    // Everything from the first newline on (the description and the option list) is kept, and only
    // Qt's own usage line is replaced.
    const qsizetype firstLineEnd = text.indexOf(u'\n');
    return QStringLiteral("用法 Usage: pointkeeper [选项 options]") + text.mid(firstLineEnd);
}

// Empty text writes nothing, so a stream with nothing to say stays untouched.
void print(FILE *stream, const QString &text) {
    if (text.isEmpty())
        return;
    // Written in the local 8-bit encoding and flushed at once, so the text is out before main
    // returns or std::exit runs.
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
    // A false result is kept rather than acted on here, so that --help or --version found on the
    // same line still wins.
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
    // parse takes the first argument as the program name, so any further plain word is an error.
    // For example, "pointkeeper foo bar" reports only 'foo' and exits with code 1.
    if (!ok || !parser.positionalArguments().isEmpty()) {
        const QString what = ok ? QStringLiteral("多余的参数“%1”。 Unexpected argument '%1'.")
                                      .arg(parser.positionalArguments().constFirst())
                                : parser.errorText();
        out.error =
            QStringLiteral("pointkeeper: 命令行参数有误：%1\n\n").arg(what) + helpText(parser);
        out.exitCode = 1;
        return out;
    }
    Options options;
    // An option that was not given reads as an empty string, which is the Options meaning of "use
    // the default".
    options.dataDir = parser.value(dataDir);
    options.noSkin = parser.isSet(noSkin);
    options.serverUri = parser.value(server);
    out.options = options;
    return out;
}

QStringList withoutQtOptions(const QStringList &arguments) {
    // Qt's options that take the next argument as their value, and those that stand alone.
    static const QStringList withValue = {QStringLiteral("platform"),
                                          QStringLiteral("platformpluginpath"),
                                          QStringLiteral("platformtheme"),
                                          QStringLiteral("plugin"),
                                          QStringLiteral("qwindowgeometry"),
                                          QStringLiteral("qwindowicon"),
                                          QStringLiteral("qwindowtitle"),
                                          QStringLiteral("session"),
                                          QStringLiteral("style"),
                                          QStringLiteral("stylesheet"),
                                          QStringLiteral("display"),
                                          QStringLiteral("geometry"),
                                          QStringLiteral("name"),
                                          QStringLiteral("visual")};
    static const QStringList alone = {QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                      QStringLiteral("nograb"),  QStringLiteral("dograb"),
                                      QStringLiteral("sync"),    QStringLiteral("testability")};
    QStringList out;
    // Index 0 is the program name and is always kept; words without a leading dash and a bare "--"
    // pass through unchanged.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (i == 0 || !arg.startsWith(u'-') || arg == QLatin1String("--")) {
            out << arg;
            continue;
        }
        // Strips one or two dashes, so "-style" and "--style" both become "style". A joined form
        // such as "-style=fusion" stays "style=fusion", matches neither list and is kept.
        const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        if (alone.contains(name) || name.startsWith(QLatin1String("qmljsdebugger=")))
            continue;
        // An option that needs a value and comes last has nothing to swallow, so it is kept and
        // parse reports it. Example: pointkeeper -style fusion --data-dir d becomes pointkeeper
        // --data-dir d.
        if (withValue.contains(name) && i + 1 < arguments.size()) {
            ++i; // and its value
            continue;
        }
        out << arg;
    }
    return out;
}

std::optional<int> handleBeforeDisplay(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The window system's options are the application object's; everything else is read
    // here, so that a mistake never waits for a display that may not be there.
    const Outcome out = parse(withoutQtOptions(arguments));
    // Options mean a normal start; the caller constructs the application object and the command
    // line is read a second time there.
    if (out.options)
        return std::nullopt;
    print(stdout, out.output);
    print(stderr, out.error);
    // The code is 0 after help or version and 1 after a mistake.
    return out.exitCode;
}

Options parseOrExit(const QStringList &arguments) {
    const Outcome out = parse(arguments);
    if (out.options)
        return *out.options;
    print(stdout, out.output);
    print(stderr, out.error);
    // Never returns: help and version end the process with code 0, and a mistake ends it with code
    // 1.
    std::exit(out.exitCode);
}

} // namespace CommandLine
