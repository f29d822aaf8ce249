#include "platform/uFileLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "foundation/uTextUtils.h"
#include "platform/uPlatform.h"

namespace vaultrix {

TFileLock::TFileLock(TFileLock&& other) noexcept
    : FFd(other.FFd), FPath(std::move(other.FPath)), FErrorText(std::move(other.FErrorText)) {
    other.FFd = -1;
}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        FFd = other.FFd;
        FPath = std::move(other.FPath);
        FErrorText = std::move(other.FErrorText);
        other.FFd = -1;
    }
    return *this;
}

TLockResult TFileLock::TryLock(const std::string& path) {
    return Acquire(path, false, 0);
}

TLockResult TFileLock::Lock(const std::string& path, long long timeoutMs) {
    return Acquire(path, true, timeoutMs);
}

namespace {

int OpenLockFile(const std::string& path) {
    ForceDirectories(ExtractFileDir(path));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    // A lock file made by another user may be read-only for us; flock needs no write access.
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

} // namespace

TLockResult TFileLock::Acquire(const std::string& path, bool wait, long long timeoutMs) {
    Unlock();
    FErrorText.clear();
    int fd = OpenLockFile(path);
    if (fd < 0) {
        FErrorText = std::strerror(errno);
        return TLockResult::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int rc = (wait && timeoutMs < 0) ? flock(fd, LOCK_EX) : flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK) {
            FErrorText = std::strerror(err);
            close(fd);
            return TLockResult::Failed;
        }
        if (!wait || std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return TLockResult::Busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FFd = fd;
    FPath = path;
    return TLockResult::Acquired;
}

void TFileLock::Unlock() {
    if (FFd < 0)
        return;
    flock(FFd, LOCK_UN);
    close(FFd);
    FFd = -1;
}

} // namespace vaultrix
