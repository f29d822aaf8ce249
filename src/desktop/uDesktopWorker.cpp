#include "desktop/uDesktopWorker.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

namespace vaultrix {

namespace {

std::atomic<int> gRunning{0};

} // namespace

void StartWorker(std::function<void()> work) {
    ++gRunning;
    std::thread([work = std::move(work)]() {
        try {
            work();
        } catch (...) {
            // The work reports its own failures; nothing may escape a thread.
        }
        --gRunning;
    }).detach();
}

void PostToWindow(QPointer<QObject> window, std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued to the application object, which outlives every window; the window is checked on
    // its own thread, where it cannot vanish between the check and the call.
    QMetaObject::invokeMethod(
        app,
        [window, call = std::move(call)]() {
            if (window)
                call();
        },
        Qt::QueuedConnection);
}

bool CallOnWindowAndWait(QPointer<QObject> window, std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return false;
    bool called = false;
    QMetaObject::invokeMethod(
        app,
        [&]() {
            if (window) {
                call();
                called = true;
            }
        },
        Qt::BlockingQueuedConnection);
    return called;
}

int RunningWorkerCount() {
    return gRunning.load();
}

void WaitForWorkers() {
    while (gRunning.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    QCoreApplication::processEvents();
}

} // namespace vaultrix
