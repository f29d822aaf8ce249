#include "platform/uSharedGroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    group entry{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    while (::getgrnam_r(kSharedGroupName, &entry, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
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

bool ForceSharedDirectories(const std::string& path) {
    if (path.empty())
        return false;
    const std::string dir = ExcludeTrailingSeparator(path);
    if (!DirectoryExists(dir)) {
        const std::string parent = ExtractFileDir(dir);
        if (!parent.empty() && parent != dir && !DirectoryExists(parent))
            ForceDirectories(parent);
        if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
            return false;
    }
    TUniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    // A folder of ours made before the group existed (0755 or 0700) is opened to it now, and so
    // are the files inside it that earlier runs kept to their owner.
    if (ShareOwnFolder(fd.Get(), false) && SharedGroupId())
        ShareOwnFiles(dir);
    return true;
}

void ShareOwnFiles(const std::string& folder) {
    if (!SharedGroupId())
        return;
    TUniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.Valid())
        return;
    DIR* dir = ::fdopendir(::dup(dirFd.Get()));
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == kInstallSecretFileName)
            continue;
        // O_NOFOLLOW and O_NONBLOCK: a link or a fifo put under a name is passed over.
        TUniqueFd fd(::openat(dirFd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Only what our own writes make: no execute bits, nothing writable by others.
        if ((st.st_mode & 07113) != 0)
            continue;
        ApplyFileSecrecy(fd.Get(), TFileSecrecy::Secret);
    }
}

} // namespace vaultrix
