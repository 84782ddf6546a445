#pragma once

#include <QObject>

class QWidget;

// Keeps every window of the program inside the screen it opens on: a window larger than
// the screen's free area is made smaller, and one that would stick out is moved in, so
// that its title bar and close button can always be reached.
class ScreenFit : public QObject {
    Q_OBJECT
public:
    // Watches every window of the application from now on.
    static void install();
    // Fits one window to its screen now.
    static void fit(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};
