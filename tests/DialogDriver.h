#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>

// Acts on the next modal dialog that opens: polls until a new modal dialog of type T is
// up, then runs act on it (which should end it, e.g. by clicking a button).
template <typename T = QDialog>
void onNextDialog(std::function<void(T *)> act, int timeoutMs = 5000)
{
    auto *timer = new QTimer;
    auto started = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act, started, timeoutMs] {
        *started += 10;
        if (auto *dlg = qobject_cast<T *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(dlg);
            return;
        }
        if (*started > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            qWarning("no dialog appeared");
        }
    });
    timer->start();
}
