#include "ui/KeyFilter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

void KeyFilter::install(QWidget *dialog) {
    auto *filter = new KeyFilter(dialog);
    // Watch the dialog and every child present now; key presses of later children
    // reach the dialog's own handler as the last stop.
    dialog->installEventFilter(filter);
    for (QWidget *child : dialog->findChildren<QWidget *>())
        child->installEventFilter(filter);
}

bool KeyFilter::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
            key->key() == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyPress)
                return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
