#pragma once

#include "ui/Prompt.h"

#include <QQueue>
#include <QVariant>

// A prompt handler for tests and unattended runs: it records every prompt and answers
// from a queue given in advance (OK / Yes and an empty file name when none is queued).
class PromptRecorder : public Prompt::Handler {
public:
    struct Entry {
        QString kind; // "info", "confirm", "question", "choose", "save", "open", "print"
        QString text; // the message, the caption of a file dialog, the document to print
        QString caption;
        QString initialPath;
        QStringList filters; // for "choose": the buttons
    };

    PromptRecorder();           // installs itself
    ~PromptRecorder() override; // restores the previous handler

    void answer(const QVariant &next) { m_answers.enqueue(next); }
    const QList<Entry> &entries() const { return m_entries; }
    QStringList texts() const;    // the texts of every prompt, in order
    QStringList messages() const; // the texts of info boxes only
    void clear() { m_entries.clear(); }
    // When set, each prompt is also appended as a line to this file.
    void setLogFile(const QString &path) { m_logFile = path; }

    void info(QWidget *, const QString &text, const QString &caption) override;
    bool confirm(QWidget *, const QString &text, const QString &caption) override;
    bool question(QWidget *, const QString &text, const QString &caption) override;
    // Answers with the queued index; with none queued, the last button (which, like
    // Cancel, does the least).
    int choose(QWidget *, const QString &text, const QStringList &buttons,
               const QString &caption) override;
    QString saveFileName(QWidget *, const QString &caption, const QString &initialPath,
                         const QStringList &filters, bool confirmOverwrite) override;
    // Answered by a file name (the preselected type stays chosen) or by a list of the
    // file name and the filter chosen.
    QString saveFileWithType(QWidget *, const QString &caption, const QString &initialPath,
                             const QStringList &filters, QString *chosenFilter) override;
    QString openFileName(QWidget *, const QString &caption, const QString &initialPath,
                         const QStringList &filters) override;
    bool print(QWidget *, QPrinter *printer) override;

private:
    void record(const Entry &e);
    QVariant next(const QVariant &fallback);

    QQueue<QVariant> m_answers;
    QList<Entry> m_entries;
    Prompt::Handler *m_previous = nullptr;
    QString m_logFile;
};
