#include "ui/Prompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>

namespace {

class DialogHandler : public Prompt::Handler {
public:
    void info(QWidget *parent, const QString &text, const QString &caption) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
    }
    bool confirm(QWidget *parent, const QString &text, const QString &caption) override {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                        parent);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
        return box.exec() == QMessageBox::Ok;
    }
    bool question(QWidget *parent, const QString &text, const QString &caption) override {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                        parent);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
        box.button(QMessageBox::No)->setText(QStringLiteral("否"));
        return box.exec() == QMessageBox::Yes;
    }
    int choose(QWidget *parent, const QString &text, const QStringList &buttons,
               const QString &caption) override {
        QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::NoButton, parent);
        QList<QAbstractButton *> made;
        for (const QString &b : buttons)
            made << box.addButton(b, QMessageBox::AcceptRole);
        box.exec();
        return int(made.indexOf(box.clickedButton()));
    }
    QString saveFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters, bool confirmOverwrite) override {
        QFileDialog::Options opts;
        if (!confirmOverwrite)
            opts |= QFileDialog::DontConfirmOverwrite;
        return QFileDialog::getSaveFileName(parent, caption, initialPath, filters.join(";;"),
                                            nullptr, opts);
    }
    QString saveFileWithType(QWidget *parent, const QString &caption, const QString &initialPath,
                             const QStringList &filters, QString *chosenFilter) override {
        return QFileDialog::getSaveFileName(parent, caption, initialPath, filters.join(";;"),
                                            chosenFilter, QFileDialog::DontConfirmOverwrite);
    }
    QString openFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters) override {
        return QFileDialog::getOpenFileName(parent, caption, initialPath, filters.join(";;"));
    }
    bool print(QWidget *parent, QPrinter *printer) override {
        QPrintDialog dlg(printer, parent);
        return dlg.exec() == QDialog::Accepted;
    }
};

DialogHandler g_dialogs;
Prompt::Handler *g_handler = &g_dialogs;

} // namespace

namespace Prompt {

QString appTitle() {
    return QStringLiteral("青禾客户积分管理系统");
}

static QString captionOr(const QString &caption) {
    return caption.isEmpty() ? appTitle() : caption;
}

void info(QWidget *parent, const QString &text, const QString &caption) {
    g_handler->info(parent, text, captionOr(caption));
}

bool confirm(QWidget *parent, const QString &text, const QString &caption) {
    return g_handler->confirm(parent, text, captionOr(caption));
}

bool question(QWidget *parent, const QString &text, const QString &caption) {
    return g_handler->question(parent, text, captionOr(caption));
}

int choose(QWidget *parent, const QString &text, const QStringList &buttons,
           const QString &caption) {
    return g_handler->choose(parent, text, buttons, captionOr(caption));
}

QString saveFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters, bool confirmOverwrite) {
    return g_handler->saveFileName(parent, caption, initialPath, filters, confirmOverwrite);
}

QString saveFileWithType(QWidget *parent, const QString &caption, const QString &initialPath,
                         const QStringList &filters, QString *chosenFilter) {
    return g_handler->saveFileWithType(parent, caption, initialPath, filters, chosenFilter);
}

QString openFileName(QWidget *parent, const QString &caption, const QString &initialPath,
                     const QStringList &filters) {
    return g_handler->openFileName(parent, caption, initialPath, filters);
}

bool print(QWidget *parent, QPrinter *printer) {
    return g_handler->print(parent, printer);
}

Handler *setHandler(Handler *handler) {
    Handler *previous = g_handler == &g_dialogs ? nullptr : g_handler;
    g_handler = handler ? handler : &g_dialogs;
    return previous;
}

} // namespace Prompt
