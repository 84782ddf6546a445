/*
 * Implements the recording prompt handler: construction swaps it in as the Prompt handler and
 * destruction puts the one it replaced back. Each override first stores an Entry through record().
 * record() also appends a tab-separated line to the log file when one is set. The override then
 * takes its answer from next(), which dequeues the oldest queued answer or falls back to that
 * override's default.
 */
#include "ui/PromptRecorder.h"

#include <QFile>
#include <QPrinter>

PromptRecorder::PromptRecorder() {
    // The handler that was installed before is kept so the destructor can reinstate it.
    m_previous = Prompt::setHandler(this);
}

PromptRecorder::~PromptRecorder() {
    Prompt::setHandler(m_previous);
}

QStringList PromptRecorder::texts() const {
    QStringList out;
    for (const Entry &e : m_entries)
        out << e.text;
    return out;
}

// warning() is not overridden here, so the base Handler sends warnings to info() and they are
// recorded as "info" too; this list therefore holds warnings as well.
QStringList PromptRecorder::messages() const {
    QStringList out;
    for (const Entry &e : m_entries)
        if (e.kind == QLatin1String("info"))
            out << e.text;
    return out;
}

void PromptRecorder::record(const Entry &e) {
    m_entries << e;
    // The entry is kept in memory first. The file is opened and closed for each prompt, so every
    // line reaches disk at once; a file that cannot be opened is skipped without a word.
    if (!m_logFile.isEmpty()) {
        QFile f(m_logFile);
        if (f.open(QIODevice::Append | QIODevice::Text))
            f.write((e.kind + u'\t' + e.text + u'\n').toUtf8());
    }
}

QVariant PromptRecorder::next(const QVariant &fallback) {
    // The queue does not know prompt kinds: answers are used strictly in order, so they must be
    // queued in the order the prompts come, each of a type the caller's toBool, toInt or toString
    // converts.
    return m_answers.isEmpty() ? fallback : m_answers.dequeue();
}

void PromptRecorder::info(QWidget *, const QString &text, const QString &caption) {
    record({QStringLiteral("info"), text, caption, {}, {}});
}

bool PromptRecorder::confirm(QWidget *, const QString &text, const QString &caption) {
    record({QStringLiteral("confirm"), text, caption, {}, {}});
    return next(true).toBool();
}

bool PromptRecorder::question(QWidget *, const QString &text, const QString &caption) {
    record({QStringLiteral("question"), text, caption, {}, {}});
    return next(true).toBool();
}

int PromptRecorder::choose(QWidget *, const QString &text, const QStringList &buttons,
                           const QString &caption) {
    record({QStringLiteral("choose"), text, caption, {}, buttons});
    // With three buttons and nothing queued the answer is 2; with no buttons it is -1, the same as
    // a box closed without a choice.
    return next(int(buttons.size()) - 1).toInt();
}

QString PromptRecorder::saveFileName(QWidget *, const QString &caption, const QString &initialPath,
                                     const QStringList &filters, bool) {
    // The caption serves as the entry's text too, so texts() lists file dialogs by their caption.
    record({QStringLiteral("save"), caption, caption, initialPath, filters});
    return next(QString()).toString();
}

QString PromptRecorder::saveFileWithType(QWidget *, const QString &caption,
                                         const QString &initialPath, const QStringList &filters,
                                         QString *chosenFilter) {
    record({QStringLiteral("save"), caption, caption, initialPath, filters});
    const QVariant answer = next(QString());
    // A queued list such as {"out.csv", "CSV (*.csv)"} gives the name and sets the filter; a list
    // of one item leaves *chosenFilter as it was, and an empty list yields an empty name, as a
    // cancel does.
    if (answer.typeId() == QMetaType::QStringList) {
        const QStringList pair = answer.toStringList();
        if (chosenFilter && pair.size() > 1)
            *chosenFilter = pair.at(1);
        return pair.value(0);
    }
    return answer.toString();
}

QString PromptRecorder::openFileName(QWidget *, const QString &caption, const QString &initialPath,
                                     const QStringList &filters) {
    record({QStringLiteral("open"), caption, caption, initialPath, filters});
    return next(QString()).toString();
}

bool PromptRecorder::print(QWidget *, QPrinter *printer) {
    // The text of a print prompt is the name of the document to be printed.
    record({QStringLiteral("print"), printer ? printer->docName() : QString(), QString(), {}, {}});
    return next(true).toBool();
}
