/*
 * Process and filesystem helpers for Linux, centred on choosing the configuration folder.
 * DefaultConfigDirCandidates gathers an override from the environment, a folder beside the
 * program, a machine-wide folder and a per-user folder. ChooseConfigDir probes these in a fixed
 * order with ProbeFolder and returns a folder, plus a user-facing message when it cannot be used
 * as it is. ResolveConfigDir and CheckConfigDirAccess each repeat that choice, one keeping the
 * folder and the other the message. OpenListedFile and IsTrustedExecutable check a file's
 * identity, owner and permissions before it is used.
 */
#include "platform/uPlatform.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

bool DisableCoreDumps() {
    const rlimit none{0, 0};
    // setrlimit runs first and its result is kept, so prctl is still tried when setrlimit fails.
    // The result is true only when both succeed.
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

std::string GetProgramPath() {
    std::vector<char> buf(PATH_MAX + 1, '\0');
    // readlink writes no terminating NUL, so the length it returns builds the string; one byte of
    // the buffer is held back.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string GetProgramDir() {
    return ExcludeTrailingSeparator(ExtractFileDir(GetProgramPath()));
}

std::optional<std::string> GetEnvOpt(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

std::string GetEnv(const char* name) {
    return GetEnvOpt(name).value_or(std::string());
}

std::string GetTempDir() {
    std::string t = Trim(GetEnv("TMPDIR"));
    if (t.empty())
        t = "/tmp";
    return ExcludeTrailingSeparator(t);
}

std::string GetHostName() {
    // A zeroed buffer and one byte withheld from gethostname keep the result terminated even when
    // the name fills the buffer.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular file counts; folders and devices do not.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    // -1 marks a path that cannot be stat'ed, keeping it apart from an empty file's 0.
    return static_cast<long long>(st.st_size);
}

bool ForceDirectories(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    if (DirectoryExists(path))
        return true;
    // Parents are made first, recursively. That result is not checked; the final mkdir and
    // DirectoryExists decide.
    std::string parent = ExtractFileDir(ExcludeTrailingSeparator(path));
    if (!parent.empty() && parent != path && !DirectoryExists(parent))
        ForceDirectories(parent, mode);
    // EEXIST is accepted because another process may have made the folder meanwhile. A file in the
    // way also gives EEXIST, and DirectoryExists then returns false.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return DirectoryExists(path);
}

std::string PerUserConfigDir() {
    // Example: with no XDG_CONFIG_HOME and HOME=/home/u the base is /home/u/.config, and the
    // program's folder name is appended. With neither variable set and no passwd home, the base is
    // /tmp/.config.
    std::string base = Trim(GetEnv("XDG_CONFIG_HOME"));
    if (base.empty()) {
        std::string home = Trim(GetEnv("HOME"));
        if (home.empty()) {
            if (const passwd* pw = getpwuid(getuid()))
                home = pw->pw_dir ? pw->pw_dir : "";
        }
        base = JoinPath(home.empty() ? "/tmp" : home, ".config");
    }
    return JoinPath(ExcludeTrailingSeparator(base), "Vaultrix");
}

TConfigDirCandidates DefaultConfigDirCandidates() {
    TConfigDirCandidates c;
    c.OverrideDir = Trim(GetEnv("VAULTRIX_CONFIG_DIR"));
    c.ProgramDir = GetProgramDir();
    c.MachineDir = "/var/lib/Vaultrix";
    c.PerUserDir = PerUserConfigDir();
    return c;
}

namespace {

enum class TFolderState {
    Usable,  // exists (or was made now) and this process may read, write and enter it
    Denied,  // exists, but not for this process
    Pending, // missing, and this process may not make it (its owner would)
    Unfit,   // cannot be a writable folder for anyone: a file in the way, a read-only disk
};

TFolderState ProbeFolder(const std::string& dir) {
    // A missing folder is made here first. A permission error means someone else could make it, so
    // Pending; any other failure is Unfit. The access check afterwards uses the effective ids and
    // needs read, write and enter.
    if (!DirectoryExists(dir)) {
        if (!ForceSharedDirectories(dir))
            return errno == EACCES || errno == EPERM ? TFolderState::Pending : TFolderState::Unfit;
    }
    // Entering is not enough: settings and plans must be saved there.
    if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
        return errno == EROFS ? TFolderState::Unfit : TFolderState::Denied;
    ForceSharedDirectories(dir); // ours from an earlier version: opened to the group now
    return TFolderState::Usable;
}

std::string CurrentUserName() {
    // A 16 KiB buffer holds the passwd entry; on any failure the numeric effective user id stands
    // in for the name.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(::geteuid());
}

// The user is a member by the group database, but this session started before that.
bool ListedInSharedGroup(const std::string& user) {
    const std::optional<gid_t> shared = SharedGroupId();
    if (!shared)
        return false;
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the size needed, so one
    // resize and a retry suffice. The effective group is passed as the base group.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user.c_str(), ::getegid(), groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user.c_str(), ::getegid(), groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), *shared) != groups.end();
}

std::string DeniedMessage(const std::string& dir) {
    const std::string group = kSharedGroupName;
    // Cases in order: the session is already in the group, so the folder itself is closed to it;
    // no shared group exists; the user is listed but the session predates it; otherwise the user
    // must be added.
    if (InSharedGroup())
        return "Yapilandirma klasoru " + group + " grubuna acik degil: " + dir +
               ". Servisi yeniden baslatin; servis klasoru gruba acar.";
    const std::string user = CurrentUserName();
    const std::string head = "Yapilandirma klasorune erisim izniniz yok: " + dir + ". ";
    if (!SharedGroupId())
        return head + "Yoneticiniz " + group +
               " grubunu olusturup kullanicinizi eklemeli (sudo groupadd --system " + group +
               " ve sudo usermod -aG " + group + " " + user +
               ") ve servisi yeniden baslatmali; sonra oturumu kapatip yeniden acin.";
    if (ListedInSharedGroup(user))
        return head + "Kullaniciniz " + group +
               " grubuna eklenmis, ancak bu oturum bunu henuz bilmiyor: oturumu kapatip yeniden acin.";
    return head + "Kullanicinizi " + group + " grubuna ekleyin: sudo usermod -aG " + group + " " + user +
           " (sonra oturumu kapatip yeniden acin).";
}

std::string MissingMessage(const std::string& dir) {
    return "Yapilandirma klasoru henuz olusturulmamis: " + dir +
           ". Servisi bir kez baslatin; klasoru servis olusturur.";
}

// An override is returned even when unusable, with its problem. Pending and Unfit share the
// message that the folder could not be created.
TConfigDirChoice OverrideChoice(const std::string& dir) {
    switch (ProbeFolder(dir)) {
    case TFolderState::Usable:
        return {dir, ""};
    case TFolderState::Denied:
        return {dir, DeniedMessage(dir)};
    default:
        return {dir, "Yapilandirma klasoru olusturulamadi: " + dir};
    }
}

} // namespace

TConfigDirChoice ChooseConfigDir(const TConfigDirCandidates& c) {
    // A set override is the only candidate; no other folder is probed.
    if (!c.OverrideDir.empty())
        return OverrideChoice(ExcludeTrailingSeparator(c.OverrideDir));
    std::vector<std::string> shared;
    if (!c.ProgramDir.empty())
        shared.push_back(JoinPath(ExcludeTrailingSeparator(c.ProgramDir), "config"));
    if (!c.MachineDir.empty())
        shared.push_back(ExcludeTrailingSeparator(c.MachineDir));
    // A shared folder that is there already wins over one still to be made. The package makes the
    // machine-wide folder for its users; root must not make a second one beside the programs that
    // the desktop users, who cannot make it, would never see.
    for (const std::string& dir : shared) {
        // The first pass skips missing folders so ProbeFolder creates nothing; Pending and Unfit
        // fall through to the next candidate.
        if (!DirectoryExists(dir))
            continue;
        switch (ProbeFolder(dir)) {
        case TFolderState::Usable:
            return {dir, ""};
        case TFolderState::Denied:
            return {dir, DeniedMessage(dir)};
        default:
            break;
        }
    }
    std::string pending;
    // The second pass may create a folder, trying the program's folder before the machine-wide
    // one; only the first Pending folder is remembered.
    for (const std::string& dir : shared) {
        switch (ProbeFolder(dir)) {
        case TFolderState::Usable:
            return {dir, ""};
        case TFolderState::Denied:
            return {dir, DeniedMessage(dir)};
        case TFolderState::Pending:
            if (pending.empty())
                pending = dir;
            break;
        case TFolderState::Unfit:
            break;
        }
    }
    // No shared folder yet. A member of the group waits for the one the service will make there;
    // anyone else works alone in a folder of their own.
    if (!pending.empty() && ::geteuid() != 0 && InSharedGroup())
        return {pending, MissingMessage(pending)};
    // Root, users outside the group, and cases with no Pending folder end here. The per-user
    // folder is made and returned without a problem message.
    const std::string own = ExcludeTrailingSeparator(c.PerUserDir);
    ForceSharedDirectories(own);
    return {own, ""};
}

std::string ResolveConfigDir(const TConfigDirCandidates& c) {
    // Runs the whole choice again, probing and possibly creating folders, and keeps only the
    // folder.
    return ChooseConfigDir(c).Dir;
}

bool CheckConfigDirAccess(std::string& message) {
    // True only when the chosen folder has no problem; message is then empty.
    message = ChooseConfigDir(DefaultConfigDirCandidates()).Problem;
    return message.empty();
}

namespace {

// Owned by root or by us, writable by nobody else.
bool CheckOwnerAndMode(const std::string& path, bool wantDir, std::string& error) {
    struct stat st {};
    // stat follows links, so the checks apply to the target; IsTrustedExecutable passes realpath
    // results.
    if (::stat(path.c_str(), &st) != 0) {
        error = "bulunamadi: " + path;
        return false;
    }
    if (wantDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        error = (wantDir ? "klasor degil: " : "normal bir dosya degil: ") + path;
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        error = "sahibi root degil: " + path;
        return false;
    }
    // Only the write bits are checked; group and others may still read and execute.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "grup veya diger kullanicilar yazabiliyor: " + path;
        return false;
    }
    return true;
}

std::string ParentOf(const std::string& path) {
    // Examples: "tool" gives ".", "/tool" gives "/", and "/usr/bin/tool" gives "/usr/bin".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

int OpenListedFile(const std::string& path, const TFileIdentity& expected) {
    // With O_NOFOLLOW a symlink at path fails with ELOOP, which is reported as a changed file.
    // O_NONBLOCK keeps a fifo from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP)
            throw EFileChanged("Dosya sembolik baglantiya donusmus: " + path);
        if (err == ENOENT || err == ENOTDIR)
            throw EVaultrixError("Dosya bulunamadı: " + path);
        throw EVaultrixError("Dosya acilamadi: " + path + ": " + std::strerror(err));
    }
    struct stat st {};
    // The expected device and inode pair was recorded when the file was listed. A non-regular file
    // or any other file now at path closes the descriptor and throws. On success the caller owns
    // the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !SameFile(expected,
                  TFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
        ::close(fd);
        throw EFileChanged("Dosya listelendikten sonra degisti: " + path);
    }
    // O_NONBLOCK kept a fifo from hanging the open; reads of a regular file do not need it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool IsTrustedExecutable(const std::string& path, std::string& error) {
    error.clear();
    if (path.empty()) {
        error = "yol bos";
        return false;
    }
    char resolved[PATH_MAX];
    // realpath resolves every link, so the checks below examine the real file and its real folder.
    if (::realpath(path.c_str(), resolved) == nullptr) {
        error = "bulunamadi: " + path;
        return false;
    }
    const std::string real = resolved;
    if (!CheckOwnerAndMode(real, false, error) || !CheckOwnerAndMode(ParentOf(real), true, error))
        return false;
    // A link in a folder others can write could be pointed elsewhere later.
    const std::string linkDir = ParentOf(path);
    // Example: /usr/local/bin/tool linking to /opt/t/tool. /opt/t/tool and /opt/t were checked
    // above, and here the resolved form of /usr/local/bin is checked.
    char resolvedDir[PATH_MAX];
    if (::realpath(linkDir.c_str(), resolvedDir) == nullptr) {
        error = "bulunamadi: " + linkDir;
        return false;
    }
    return CheckOwnerAndMode(resolvedDir, true, error);
}

} // namespace vaultrix
