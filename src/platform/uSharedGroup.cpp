#include "platform/uSharedGroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/uAtomicFile.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uUniqueFd.h"

namespace vaultrix {

namespace {

constexpr unsigned kSharedFolderMode = 02770;
constexpr unsigned kPrivateFolderMode = 0700;

std::mutex gOverrideLock;
std::optional<TSharedGroupOverride> gOverride;

} // namespace

std::optional<TSharedGroupOverride> SetSharedGroupOverride(std::optional<TSharedGroupOverride> value) {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    std::swap(gOverride, value);
    return value;
}

std::optional<gid_t> SharedGroupId() {
    {
        std::lock_guard<std::mutex> lock(gOverrideLock);
        if (gOverride)
            return gOverride->Gid;
    }
    const char* named = std::getenv(kSharedGroupEnvVariable);
    const char* name = named && *named ? named : kSharedGroupName;
    group entry{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    while (::getgrnam_r(name, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found)
        return std::nullopt;
    return found->gr_gid;
}

bool InSharedGroup() {
    const std::optional<gid_t> shared = SharedGroupId();
    if (!shared)
        return false;
    if (::getegid() == *shared)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == *shared)
            return true;
    return false;
}

unsigned SharedFolderMode() {
    return SharedGroupId() ? kSharedFolderMode : kPrivateFolderMode;
}

bool ShareOwnFolder(int fd, bool narrowWithoutGroup) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    const std::optional<gid_t> shared = SharedGroupId();
    // Only a member of the group (or root) may give the folder that group.
    const bool grouped =
        shared && (st.st_gid == *shared || ::fchown(fd, static_cast<uid_t>(-1), *shared) == 0);
    if (!grouped && !narrowWithoutGroup)
        return false;
    const unsigned mode = grouped ? kSharedFolderMode : kPrivateFolderMode;
    bool changed = grouped && st.st_gid != *shared;
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) == 0)
        changed = true;
    return changed;
}

namespace {

std::vector<std::string> RegularFileNames(int dirFd) {
    std::vector<std::string> names;
    const int own = ::dup(dirFd);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
        if (own >= 0)
            ::close(own);
        return names;
    }
    while (dirent* e = ::readdir(dir))
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    return names;
}

// The files a process of ours made in the folder before the group existed (0600, or 0644 by an
// earlier version) are given to the group. Passed over: what is not a plain regular file of ours
// (a link, a fifo, another user's file), a file with a second name (a hard link someone made to a
// file elsewhere), anything with execute or set-id bits, and the installation secret, which has
// rules of its own.
void ShareOwnFilesAt(int dirFd) {
    for (const std::string& name : RegularFileNames(dirFd)) {
        if (name == "." || name == ".." || name == kInstallSecretFileName)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        TUniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1 || (st.st_mode & 07113) != 0)
            continue;
        ApplyFileSecrecy(fd.Get(), TFileSecrecy::Secret);
    }
}

} // namespace

bool ForceSharedDirectories(const std::string& path) {
    if (path.empty())
        return false;
    const std::string dir = ExcludeTrailingSeparator(path);
    bool made = false;
    if (!DirectoryExists(dir)) {
        const std::string parent = ExtractFileDir(dir);
        if (!parent.empty() && parent != dir && !DirectoryExists(parent))
            ForceDirectories(parent);
        if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
            return false;
        made = true;
    }
    // A link in the folder's place is used but never changed: one a group member put there (say
    // restoremeta pointing at /etc) must not make root open another folder to the group.
    TUniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid())
        return DirectoryExists(dir);
    // A folder of ours made before the group existed (0755 or 0700) is opened to it now, and so
    // are the files in it that earlier runs kept to their owner.
    if (ShareOwnFolder(fd.Get(), false) && !made)
        ShareOwnFilesAt(fd.Get());
    return true;
}

} // namespace vaultrix
