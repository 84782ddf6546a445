#pragma once

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>

#include <functional>

// Acts on the next modal dialog that opens: polls until a new modal dialog of type T is
// up, then runs act on it (which should end it, e.g. by clicking a button).
template <typename T = QDialog>
void onNextDialog(std::function<void(T *)> act, int timeoutMs = 5000) {
    auto *timer = new QTimer;
    auto started = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act, started, timeoutMs] {
        *started += 10;
        if (auto *dlg = qobject_cast<T *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(dlg);
            // A check that failed inside act returned early and may have left dialogs
            // open: close them all, so the test ends now instead of at CTest's timeout.
            if (QTest::currentTestFailed()) {
                while (auto *open = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                    open->reject();
            }
            return;
        }
        if (*started > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            QTest::qFail("no dialog appeared", __FILE__, __LINE__);
        }
    });
    timer->start();
}
