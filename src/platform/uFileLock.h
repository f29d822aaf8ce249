#pragma once
// An advisory lock on a lock file (flock), held while the object lives. It works between
// threads of one process and between processes (the service and the desktop program), and the
// kernel drops it when the holder dies, so a crash never leaves a stale lock.
//
// Every lock file lives in one lock folder that only the service's user (and the shared group,
// when it exists) may enter: a local user who could open a lock file could hold it and keep a
// plan from ever running.
#include <string>

namespace vaultrix {

inline constexpr const char* kLockFolderName = "locks";

// <folder>/locks/<name>: where the lock called `name` of the files in `folder` lives.
std::string LockFilePath(const std::string& folder, const std::string& name);

enum class TLockResult { Acquired, Busy, Failed };

class TFileLock {
public:
    TFileLock() = default;
    ~TFileLock() { Unlock(); }
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    TFileLock(TFileLock&& other) noexcept;
    TFileLock& operator=(TFileLock&& other) noexcept;

    // Creates the lock file (and its folder) when missing. Busy when another holder has it;
    // Failed when the folder is a link or belongs to another user, or cannot be entered.
    TLockResult TryLock(const std::string& path);
    // Waits for the lock; a negative time-out waits without limit. Busy when the time ran out.
    TLockResult Lock(const std::string& path, long long timeoutMs = -1);
    void Unlock();

    bool IsLocked() const { return FFd >= 0; }
    const std::string& Path() const { return FPath; }
    // The system's reason of the last Failed result.
    const std::string& ErrorText() const { return FErrorText; }

private:
    TLockResult Acquire(const std::string& path, bool wait, long long timeoutMs);

    int FFd = -1;
    std::string FPath;
    std::string FErrorText;
};

} // namespace vaultrix
