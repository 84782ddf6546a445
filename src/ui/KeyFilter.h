#pragma once

#include <QObject>

// Swallows the Enter and Escape key presses of a dialog, so that it closes only through
// its own buttons or the close box. Install with KeyFilter::install(dialog).
class KeyFilter : public QObject {
    Q_OBJECT
public:
    static void install(QWidget *dialog);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};
