#pragma once

#include <QString>

#include <functional>

class QWidget;

// Runs work that waits for a server (connecting, a connection test) on a thread of its
// own while the window keeps painting. After a short moment a small window says what
// the program is waiting for; meanwhile the user's input to the program's windows waits
// too. Returns when the work is done. work must not touch widgets; a database connection
// it opens is its own (connections belong to the thread that opens them).
namespace WaitFor {
void run(QWidget *parent, const QString &text, const std::function<void()> &work);
}
