#include "platform/uPlatform.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/uTextUtils.h"

namespace vaultrix {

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

} // namespace vaultrix
