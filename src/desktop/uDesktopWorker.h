#pragma once
// Work that must not run on the window thread (network, database servers, disk-heavy calls) runs
// on a worker thread of its own; its results come back to the window thread as queued calls.
// A call for a window that no longer exists does nothing.
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

namespace vaultrix {

// What most worker actions hand back: a success flag and the message to show.
struct TWorkAnswer {
    bool Ok = false;
    std::string Message;
};

// Starts `work` on a new thread. The thread ends by itself; WaitForWorkers waits for all of them.
void StartWorker(std::function<void()> work);

// Queues `call` to the window thread without waiting; dropped when `window` is gone by then.
void PostToWindow(QPointer<QObject> window, std::function<void()> call);

// Runs `call` on the window thread and waits for it (questions to the user from a worker). False
// when `window` is gone. Must not be called from the window thread.
bool CallOnWindowAndWait(QPointer<QObject> window, std::function<void()> call);

// Runs `work` on a worker thread and hands its result to `done` on the window thread.
template <class TResult>
void RunInBackground(QObject* window, std::function<TResult()> work, std::function<void(TResult)> done) {
    QPointer<QObject> guard(window);
    StartWorker([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<TResult>(work());
        PostToWindow(guard, [result, done = std::move(done)]() { done(std::move(*result)); });
    });
}

// Number of worker threads still running.
int RunningWorkerCount();
// Waits until every worker has ended, keeping the window thread's events flowing meanwhile (a
// worker may be waiting for the window thread). Called when the program ends and by tests.
void WaitForWorkers();

} // namespace vaultrix
