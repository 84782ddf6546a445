#include "ui/ScreenFit.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

void ScreenFit::install() {
    qApp->installEventFilter(new ScreenFit(qApp));
}

void ScreenFit::fit(QWidget *window) {
    QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect free = screen->availableGeometry();
    // Before the first show the frame is not known yet: a usual title bar and border.
    QMargins frame = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    if (frame.isNull())
        frame = QMargins(4, 32, 4, 4);
    const QSize room(free.width() - frame.left() - frame.right(),
                     free.height() - frame.top() - frame.bottom());
    const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size())
        window->resize(size);
    QPoint pos = window->pos(); // where the frame's top left corner is
    const int maxX = free.right() + 1 - (size.width() + frame.left() + frame.right());
    const int maxY = free.bottom() + 1 - (size.height() + frame.top() + frame.bottom());
    pos.setX(std::max(free.left(), std::min(pos.x(), maxX)));
    pos.setY(std::max(free.top(), std::min(pos.y(), maxY)));
    if (pos != window->pos())
        window->move(pos);
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *w = static_cast<QWidget *>(watched);
        const Qt::WindowType type = w->windowType();
        if (w->isWindow() && (type == Qt::Window || type == Qt::Dialog) &&
            !w->property("pkScreenFitted").toBool()) {
            // Once per window: a window the user moved later stays where he put it.
            w->setProperty("pkScreenFitted", true);
            fit(w);
        }
    }
    return QObject::eventFilter(watched, event);
}
