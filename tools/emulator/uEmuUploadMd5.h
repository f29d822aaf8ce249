#pragma once
// The MD5 of a resumable upload, computed on a thread of its own from the stored file while the
// next bytes arrive, so that answering a chunk never waits for hashing. Only the prefix the
// session has committed is handed over; those bytes are never rewritten.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/uCrypto.h"

namespace vaultrix::emu {

class TUploadMd5 {
public:
    explicit TUploadMd5(std::string path);
    ~TUploadMd5();
    TUploadMd5(const TUploadMd5&) = delete;
    TUploadMd5& operator=(const TUploadMd5&) = delete;

    // Bytes [0, size) of the file are final; hashes them in the background.
    void HashUpTo(long long size);
    // Waits until every byte handed over is hashed; empty when the file could not be read.
    std::string FinalHex();

private:
    void Run();

    const std::string FPath;
    std::mutex FMutex;
    std::condition_variable FIdle;
    std::thread FWorker; // runs only while there is something to hash
    bool FRunning = false;
    bool FStop = false;
    bool FFailed = false;
    long long FTarget = 0;
    long long FHashed = 0;
    TMd5 FMd5; // used by the worker only, and by FinalHex once it is idle
};

} // namespace vaultrix::emu
