#include "platform/uFileLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"
#include "platform/uUniqueFd.h"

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

// The folder was made by us, by root, or by a member of the shared group (only members may give
// a file that group); anyone else could hold or swap the locks inside it.
bool TrustedOwner(const struct stat& st) {
    if (st.st_uid == ::geteuid() || st.st_uid == 0)
        return true;
    const std::optional<gid_t> shared = SharedGroupId();
    return shared && st.st_gid == *shared && (st.st_mode & 0002) == 0;
}

// Opens the lock folder without following a link in its place; creates it when missing.
int OpenLockFolder(const std::string& dir, std::string& error) {
    // A missing configuration folder is made as the configuration folder; one that is there is
    // never changed: it may be anyone's (a lock beside the machine's /tmp must leave /tmp as it is).
    const std::string parent = ExtractFileDir(dir);
    if (!parent.empty() && !DirectoryExists(parent))
        ForceSharedDirectories(parent);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return -1;
    }
    TUniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        error = (errno == ELOOP || errno == ENOTDIR) ? "kilit klasoru bir klasor degil (baglanti?): " + dir
                                                     : std::string(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (!TrustedOwner(st)) {
        error = "kilit klasoru baska bir kullaniciya ait: " + dir;
        return -1;
    }
    // Our own folder gets its mode, and one made by an earlier version (0755) is narrowed.
    ShareOwnFolder(fd.Get(), true);
    return fd.Release();
}

int OpenLockFile(const std::string& path, std::string& error) {
    TUniqueFd dir(OpenLockFolder(ExtractFileDir(path), error));
    if (dir.Get() < 0)
        return -1;
    const std::string name = ExtractFileName(path);
    int fd = ::openat(dir.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A lock file made by another member of the shared group may be read-only for us; flock needs
    // no write access.
    if (fd < 0 && errno == EACCES)
        fd = ::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    TUniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "kilit dosyasi normal bir dosya degil: " + path;
        return -1;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != SecretFileMode())
        ApplyFileSecrecy(fd, TFileSecrecy::Secret);
    return file.Release();
}

} // namespace

std::string LockFilePath(const std::string& folder, const std::string& name) {
    return JoinPath(JoinPath(folder, kLockFolderName), name);
}

TLockResult TFileLock::Acquire(const std::string& path, bool wait, long long timeoutMs) {
    Unlock();
    FErrorText.clear();
    int fd = OpenLockFile(path, FErrorText);
    if (fd < 0)
        return TLockResult::Failed;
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
