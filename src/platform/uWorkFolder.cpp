/*
 * Creates private folders under a shared parent such as the temporary folder: real directories,
 * not links, owned by the effective user, mode 0700. Inside them it creates per-run folders, each
 * flock-locked for the lifetime of a TPrivateRunFolder. A run folder is created as .new-<token>,
 * locked, then renamed to run-<token>. A sweep deletes any run- folder whose lock it can take, and
 * a .new- folder only when it is more than ten minutes old and also unlocked. When the plain name
 * cannot be used, the name plus ".<uid>" takes its place, and sweeps cover both names.
 */
#include "platform/uWorkFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr const char* kRunPrefix = "run-";
constexpr const char* kNewPrefix = ".new-";

// A folder we may keep secrets in: a real directory (not a link) owned by us, 0700.
bool IsOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat reports a link as a link, so a link pointing at a private folder fails the S_ISDIR
    // test.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

bool TryMakePrivateFolder(const std::string& path) {
    // EEXIST is accepted so an existing folder can be reused, but only after lstat shows it is a
    // real directory owned by the effective user.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // Ours but opened up (an old umask, a hand-made folder): closed again before use.
    if ((st.st_mode & 0777) != 0700) {
        // O_NOFOLLOW and fchmod on the descriptor make the change act on the directory that was
        // just opened, not on whatever the path leads to later.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = fchmod(fd, 0700) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    // The final state is checked again, so a folder whose mode still differs, or that was swapped
    // out in between, is refused.
    return IsOwnPrivateFolder(path);
}

std::string OwnAlternative(const std::string& path) {
    // Example: /tmp/work with effective uid 1000 becomes /tmp/work.1000.
    return path + "." + std::to_string(geteuid());
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// True when nobody holds the folder's lock any more (we hold it now, until the fd closes).
bool IsAbandoned(const std::string& path, int& fd) {
    // fd is set even when the lock fails, so the caller closes it either way. A lock that is taken
    // stays held until that fd closes, so a sweep running at the same time cannot take it.
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool IsOlderThan(const std::string& path, long long seconds) {
    struct stat st {};
    // Modification time is compared in whole seconds; when lstat fails, the folder does not count
    // as old.
    return lstat(path.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > seconds;
}

int SweepFolder(const std::string& folder) {
    // A parent that is not our own 0700 folder is skipped, so nothing in a folder someone else
    // controls is deleted.
    if (!IsOwnPrivateFolder(folder))
        return 0;
    int removed = 0;
    for (const std::string& name : Entries(folder)) {
        const std::string path = JoinPath(folder, name);
        const bool run = name.rfind(kRunPrefix, 0) == 0;
        // A folder being set up is locked before it gets its run name; one left at that step
        // holds nothing yet.
        const bool unfinished = name.rfind(kNewPrefix, 0) == 0 && IsOlderThan(path, 600);
        if (!run && !unfinished)
            continue;
        int fd = -1;
        // remove_all runs while this fd holds the lock; only removals without an error are
        // counted.
        if (IsAbandoned(path, fd)) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            if (!ec)
                ++removed;
        }
        if (fd >= 0)
            close(fd);
    }
    return removed;
}

} // namespace

std::string EnsurePrivateFolderIn(const std::string& parent, const std::string& name) {
    std::string path = JoinPath(parent, name);
    // The fallback gets the same checks, so any path returned is an own 0700 real folder.
    if (TryMakePrivateFolder(path))
        return path;
    // Another user's (or a planted) folder of that name: never write into it.
    std::string own = OwnAlternative(path);
    if (TryMakePrivateFolder(own))
        return own;
    // Only the fallback path appears in the error text.
    throw EVaultrixError("Gecici calisma klasoru olusturulamadi: " + own);
}

std::string EnsurePrivateWorkFolder(const std::string& workFolderName) {
    return EnsurePrivateFolderIn(GetTempDir(), workFolderName);
}

TPrivateRunFolder::TPrivateRunFolder(const std::string& parent, const std::string& name) {
    const std::string folder = EnsurePrivateFolderIn(parent, name);
    // Locked under a name no sweep takes, then renamed: a sweep never sees it unlocked.
    const std::string token = RandomToken11();
    const std::string fresh = JoinPath(folder, kNewPrefix + token);
    if (mkdir(fresh.c_str(), 0700) != 0)
        throw EVaultrixError("Gecici calisma klasoru olusturulamadi: " + fresh + " (" + std::strerror(errno) +
                             ")");
    FFd = open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // When the open or the lock fails, the empty folder is removed again and FFd is reset. errno
    // is saved first because close and rmdir may change it.
    if (FFd < 0 || flock(FFd, LOCK_EX) != 0) {
        const int err = errno;
        if (FFd >= 0)
            close(std::exchange(FFd, -1));
        rmdir(fresh.c_str());
        throw EVaultrixError("Gecici calisma klasoru kilitlenemedi: " + fresh + " (" + std::strerror(err) +
                             ")");
    }
    FPath = JoinPath(folder, kRunPrefix + token);
    // When the rename fails, the lock is dropped and the empty .new- folder removed before
    // throwing. The constructor never completes, so the destructor does not run.
    if (rename(fresh.c_str(), FPath.c_str()) != 0) {
        const int err = errno;
        close(std::exchange(FFd, -1));
        rmdir(fresh.c_str());
        throw EVaultrixError("Gecici calisma klasoru olusturulamadi: " + FPath + " (" + std::strerror(err) +
                             ")");
    }
}

TPrivateRunFolder::TPrivateRunFolder(const std::string& workFolderName)
    : TPrivateRunFolder(GetTempDir(), workFolderName) {}

TPrivateRunFolder::~TPrivateRunFolder() {
    // The content is removed while the lock is still held, so a sweep elsewhere cannot treat the
    // folder as abandoned partway through. error_code keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
    if (FFd >= 0)
        close(FFd);
}

int SweepStaleRunFolders(const std::string& parent, const std::string& name) {
    try {
        const std::string path = JoinPath(parent, name);
        // Adds the counts for the plain folder and its uid-suffixed alternative; any exception
        // inside gives 0.
        return SweepFolder(path) + SweepFolder(OwnAlternative(path));
    } catch (...) {
        return 0;
    }
}

int SweepStaleRunFolders(const std::string& workFolderName) {
    return SweepStaleRunFolders(GetTempDir(), workFolderName);
}

} // namespace vaultrix
