#include "ui/WaitFor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

namespace WaitFor {

void run(QWidget *parent, const QString &text, const std::function<void()> &work) {
    QThread *thread = QThread::create(work);
    QProgressDialog wait(text, QString(), 0, 0, parent);
    wait.setObjectName(QStringLiteral("serverWait"));
    wait.setWindowTitle(QStringLiteral("请稍候"));
    wait.setWindowModality(Qt::ApplicationModal);
    wait.setCancelButton(nullptr);
    wait.setMinimumDuration(0);
    wait.reset(); // hidden until the timer below shows it
    QTimer show;
    show.setSingleShot(true);
    QObject::connect(&show, &QTimer::timeout, &wait, [&wait] { wait.show(); });
    QTimer tick; // wakes the loop below now and then
    QApplication::setOverrideCursor(Qt::BusyCursor);
    thread->start();
    show.start(400);
    tick.start(50);
    while (!thread->isFinished()) {
        // Until the window shows, clicks and keys wait in the queue rather than reach a
        // window that is in the middle of an operation; then the window, being modal,
        // keeps them from the others.
        QEventLoop::ProcessEventsFlags flags = QEventLoop::WaitForMoreEvents;
        if (!wait.isVisible())
            flags |= QEventLoop::ExcludeUserInputEvents;
        QCoreApplication::processEvents(flags);
    }
    thread->wait();
    delete thread;
    show.stop();
    tick.stop();
    wait.hide();
    QApplication::restoreOverrideCursor();
}

} // namespace WaitFor
