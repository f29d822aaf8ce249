#include "platform/uPlatform.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/uTextUtils.h"

namespace vaultrix {

bool DisableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

std::string GetProgramPath() {
    std::vector<char> buf(PATH_MAX + 1, '\0');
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
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

bool FileExists(const std::string& path) {
    struct stat st {};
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
    return static_cast<long long>(st.st_size);
}

bool ForceDirectories(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    if (DirectoryExists(path))
        return true;
    std::string parent = ExtractFileDir(ExcludeTrailingSeparator(path));
    if (!parent.empty() && parent != path && !DirectoryExists(parent))
        ForceDirectories(parent, mode);
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return DirectoryExists(path);
}

std::string PerUserConfigDir() {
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

bool UsableFolder(const std::string& dir) {
    ForceDirectories(dir);
    return DirectoryExists(dir) && access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace

std::string ResolveConfigDir(const TConfigDirCandidates& c) {
    if (!c.OverrideDir.empty()) {
        ForceDirectories(c.OverrideDir);
        return ExcludeTrailingSeparator(c.OverrideDir);
    }
    // A folder we cannot write to is as good as missing: its settings could never be saved.
    if (!c.ProgramDir.empty()) {
        std::string dir = JoinPath(ExcludeTrailingSeparator(c.ProgramDir), "config");
        if (UsableFolder(dir))
            return dir;
    }
    if (!c.MachineDir.empty() && UsableFolder(c.MachineDir))
        return ExcludeTrailingSeparator(c.MachineDir);
    ForceDirectories(c.PerUserDir);
    return ExcludeTrailingSeparator(c.PerUserDir);
}

namespace {

// Owned by root or by us, writable by nobody else.
bool CheckOwnerAndMode(const std::string& path, bool wantDir, std::string& error) {
    struct stat st {};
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
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "grup veya diger kullanicilar yazabiliyor: " + path;
        return false;
    }
    return true;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

int OpenListedFile(const std::string& path, const TFileIdentity& expected) {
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
    if (::realpath(path.c_str(), resolved) == nullptr) {
        error = "bulunamadi: " + path;
        return false;
    }
    const std::string real = resolved;
    if (!CheckOwnerAndMode(real, false, error) || !CheckOwnerAndMode(ParentOf(real), true, error))
        return false;
    // A link in a folder others can write could be pointed elsewhere later.
    const std::string linkDir = ParentOf(path);
    char resolvedDir[PATH_MAX];
    if (::realpath(linkDir.c_str(), resolvedDir) == nullptr) {
        error = "bulunamadi: " + linkDir;
        return false;
    }
    return CheckOwnerAndMode(resolvedDir, true, error);
}

} // namespace vaultrix
