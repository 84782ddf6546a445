#pragma once

#include <QHash>
#include <QObject>

#include <functional>

// Swallows the Enter and Escape key presses of a dialog, so that it closes only through
// its own buttons or the close box. Install with KeyFilter::install(dialog).
// Where a field has one obvious action (the search field's 查询, the login's 确定), Enter
// in that field runs it: KeyFilter::onEnter(field, action). Nothing else reacts to Enter.
class KeyFilter : public QObject {
    Q_OBJECT
public:
    static void install(QWidget *dialog);
    // Enter (either key) in field runs action; install() must have run on its dialog.
    static void onEnter(QWidget *field, std::function<void()> action);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
    QHash<QObject *, std::function<void()>> m_enterActions;
};
