#include "platform/uStopSignal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vaultrix {

namespace {

std::atomic<bool> gStopRequested{false};
// Created before main so that the signal handler never has to create it.
const int gStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void StopSignalHandler(int) {
    int savedErrno = errno;
    RequestStop();
    errno = savedErrno;
}

} // namespace

void RequestStop() noexcept {
    gStopRequested.store(true);
    if (gStopFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(gStopFd, &one, sizeof one);
        (void)n;
    }
}

bool IsStopRequested() noexcept {
    return gStopRequested.load();
}

bool WaitForStopOrTimeout(long long milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    while (!IsStopRequested()) {
        int timeout = -1;
        if (milliseconds >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            timeout = left > 1000 ? 1000 : static_cast<int>(left);
        } else {
            timeout = 1000;
        }
        if (gStopFd < 0) {
            usleep(static_cast<useconds_t>((timeout > 100 ? 100 : timeout) * 1000));
            continue;
        }
        pollfd p{gStopFd, POLLIN, 0};
        poll(&p, 1, timeout); // EINTR and time-outs both loop back to the checks
    }
    return true;
}

void InstallStopSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = StopSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A closed terminal or SSH session: a run by hand stops cleanly instead of dying mid-way.
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void ResetStopRequest() {
    gStopRequested.store(false);
    if (gStopFd >= 0) {
        uint64_t value = 0;
        ssize_t n = read(gStopFd, &value, sizeof value);
        (void)n;
    }
}

} // namespace vaultrix
