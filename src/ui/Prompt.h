#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>

class QFileDialog;
class QWidget;
class QPrinter;

// Every message box, question, file dialog and print dialog of the program goes
// through here, so that tests can answer them in advance and see what was shown.
namespace Prompt {

// A message with an OK button.
void info(QWidget *parent, const QString &text, const QString &caption = QString());
// The same for something that went wrong or was refused (the box shows a warning sign).
void warning(QWidget *parent, const QString &text, const QString &caption = QString());
// OK / Cancel question; true for OK.
bool confirm(QWidget *parent, const QString &text, const QString &caption = QString());
// Yes / No question; true for Yes.
bool question(QWidget *parent, const QString &text, const QString &caption = QString());
// A message with several buttons (texts in order); the index of the one pressed, -1
// when the box was closed without one.
int choose(QWidget *parent, const QString &text, const QStringList &buttons,
           const QString &caption = QString());
// Save dialog; empty when cancelled. filters: "Excel文件 (*.xlsx)" and so on.
QString saveFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters, bool confirmOverwrite = true);
// Save dialog that also reports the file type chosen: *chosenFilter, one of filters,
// is preselected and receives the user's choice. It does not ask about replacing an
// existing file: the caller knows the final name (with the type's suffix) and asks.
QString saveFileWithType(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters, QString *chosenFilter);
// Open dialog for an existing file; empty when cancelled.
QString openFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters);
// Print dialog for printer; true when the user chose to print.
bool print(QWidget *parent, QPrinter *printer);

// The caption of message boxes when none is given.
QString appTitle();

// The boxes and file dialogs behind the functions above, as they are shown: a message box
// with the icon of its kind, Chinese buttons, room for its whole caption and a margin
// around its text; a file dialog of Qt's own (Chinese whatever the desktop's language).
std::unique_ptr<QMessageBox> messageBox(QMessageBox::Icon icon, const QString &caption,
                                        const QString &text, QMessageBox::StandardButtons buttons,
                                        QWidget *parent);
std::unique_ptr<QFileDialog> fileDialog(QWidget *parent, const QString &caption,
                                        const QString &initialPath, const QStringList &filters);

// What stands behind the functions above. The default shows real dialogs.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void info(QWidget *parent, const QString &text, const QString &caption) = 0;
    // A warning is a message too, unless the handler shows it otherwise.
    virtual void warning(QWidget *parent, const QString &text, const QString &caption) {
        info(parent, text, caption);
    }
    virtual bool confirm(QWidget *parent, const QString &text, const QString &caption) = 0;
    virtual bool question(QWidget *parent, const QString &text, const QString &caption) = 0;
    virtual int choose(QWidget *parent, const QString &text, const QStringList &buttons,
                       const QString &caption) = 0;
    virtual QString saveFileName(QWidget *parent, const QString &caption,
                                 const QString &initialPath, const QStringList &filters,
                                 bool confirmOverwrite) = 0;
    // By default the plain save dialog, leaving *chosenFilter as it was.
    virtual QString saveFileWithType(QWidget *parent, const QString &caption,
                                     const QString &initialPath, const QStringList &filters,
                                     QString *chosenFilter) {
        Q_UNUSED(chosenFilter);
        return saveFileName(parent, caption, initialPath, filters, false);
    }
    virtual QString openFileName(QWidget *parent, const QString &caption,
                                 const QString &initialPath, const QStringList &filters) = 0;
    virtual bool print(QWidget *parent, QPrinter *printer) = 0;
};

// Installs a handler (nullptr restores the real dialogs); returns the previous one.
Handler *setHandler(Handler *handler);

} // namespace Prompt
