#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The program's command line:
//   pointkeeper [--data-dir DIR] [--no-skin] [--server postgresql://user@host:port/database]
//   pointkeeper --help | --version
namespace CommandLine {

struct Options {
    QString dataDir; // empty: the default data directory
    bool noSkin = false;
    QString serverUri; // empty: the database chosen in the settings
};

// What a run of the command line comes to: options to start with, or text to print and
// an exit code (help, version, a mistake in the options).
struct Outcome {
    std::optional<Options> options;
    QString output; // for standard output
    QString error;  // for standard error
    int exitCode = 0;
};

Outcome parse(const QStringList &arguments);

// The arguments without the options that Qt's application object takes for itself
// (-platform NAME, -style NAME, -reverse, ...; also written with two dashes).
QStringList withoutQtOptions(const QStringList &arguments);

// Reads the command line before any window system is needed: --help and --version are
// answered, and a mistake is told with the usage, on a console without a display as well.
// Returns the exit code when the program should end there.
std::optional<int> handleBeforeDisplay(int argc, char **argv);

// Parses the arguments left after the application object took its own; prints any
// mistake with the usage and ends the process with code 1.
Options parseOrExit(const QStringList &arguments);

} // namespace CommandLine
