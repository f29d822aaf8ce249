/*
 * Keeps the upload's MD5 current on a worker thread that reads the stored file by offset. HashUpTo
 * raises the target and starts a worker only when none is running. The worker loops until it
 * catches up, then clears FRunning and wakes FinalHex, which waits for idle before finishing the
 * digest.
 */
#include "uEmuUploadMd5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vaultrix::emu {

namespace {
constexpr size_t kReadBlock = 1 << 20;
}

TUploadMd5::TUploadMd5(std::string path) : FPath(std::move(path)) {}

TUploadMd5::~TUploadMd5() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    if (FWorker.joinable())
        FWorker.join();
}

void TUploadMd5::HashUpTo(long long size) {
    std::lock_guard lock(FMutex);
    // Targets only grow, so a smaller or equal size, such as a repeated chunk, changes nothing.
    if (size <= FTarget)
        return;
    FTarget = size;
    if (FRunning || FFailed || FStop)
        return;
    // A worker that ran out of work has already let go of the mutex for good.
    if (FWorker.joinable())
        FWorker.join();
    FRunning = true;
    FWorker = std::thread(&TUploadMd5::Run, this);
}

std::string TUploadMd5::FinalHex() {
    std::unique_lock lock(FMutex);
    FIdle.wait(lock, [this] { return !FRunning; });
    if (FFailed || FHashed < FTarget)
        return {};
    return FMd5.FinalHex();
}

void TUploadMd5::Run() {
    int fd = open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kReadBlock);
    std::unique_lock lock(FMutex);
    FFailed = fd < 0;
    while (!FStop && !FFailed && FHashed < FTarget) {
        const long long pos = FHashed;
        // At most 1 MiB per pass: with a target of 2,621,440 and 2,097,152 hashed, it reads
        // 524,288.
        const size_t want = static_cast<size_t>(std::min<long long>(FTarget - pos, kReadBlock));
        // The mutex is free during the read and update, so HashUpTo can raise FTarget meanwhile,
        // and the loop condition sees the new target.
        lock.unlock();
        ssize_t n;
        do
            n = pread(fd, buffer.data(), want, pos);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            FMd5.Update(buffer.data(), static_cast<size_t>(n));
        lock.lock();
        if (n > 0)
            FHashed += n;
        else
            FFailed = true; // the stored file is shorter than what was committed
    }
    if (fd >= 0)
        close(fd);
    FRunning = false;
    FIdle.notify_all();
}

} // namespace vaultrix::emu
