#include "ui/KeyFilter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

void KeyFilter::install(QWidget *dialog) {
    auto *filter = new KeyFilter(dialog);
    filter->setObjectName(QStringLiteral("keyFilter"));
    // Watch the dialog and every child present now; key presses of later children
    // reach the dialog's own handler as the last stop.
    dialog->installEventFilter(filter);
    for (QWidget *child : dialog->findChildren<QWidget *>())
        child->installEventFilter(filter);
}

void KeyFilter::onEnter(QWidget *field, std::function<void()> action) {
    KeyFilter *filter = field->window()->findChild<KeyFilter *>(QStringLiteral("keyFilter"),
                                                                Qt::FindDirectChildrenOnly);
    if (!filter)
        return;
    field->installEventFilter(filter); // once per object and filter: Qt drops duplicates
    filter->m_enterActions.insert(field, std::move(action));
    connect(field, &QObject::destroyed, filter,
            [filter](QObject *gone) { filter->m_enterActions.remove(gone); });
}

bool KeyFilter::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter || key->key() == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyPress) {
                const auto action = m_enterActions.constFind(watched);
                if (enter && !key->isAutoRepeat() && action != m_enterActions.cend()) {
                    // A copy: the action may close the window and with it this filter.
                    const std::function<void()> run = *action;
                    run();
                }
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
