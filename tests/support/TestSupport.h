#pragma once
// Fixtures shared by the tests.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vaultrix::test {

// A fresh temporary folder (0700), removed with everything in it at the end of its scope. Under
// root it lies where the user nobody can reach it once a test opens it, whatever TMPDIR is.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// Points VAULTRIX_CONFIG_DIR at a fresh temporary folder for the scope, with a fresh settings
// object and logger; restores the previous state at the end.
class TScopedConfigDir {
public:
    TScopedConfigDir();
    ~TScopedConfigDir();
    const std::string& Path() const { return FDir.Path(); }
    std::string File(const std::string& name) const { return FDir.File(name); }

private:
    TTempDir FDir;
    bool FHadOld = false;
    std::string FOld;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

// Runs `body` in a forked child and returns what it returned. When the tests run as root the
// child first becomes the unprivileged user nobody, so that file permissions bind as they do
// for a local user. A child that does not end normally gives "child failed: ..." instead, and so
// does a machine where nobody cannot reach the test folders (with the reason).
std::string RunUnprivileged(const std::function<std::string()>& body);
// The same with these supplementary groups (a desktop user in the shared group).
std::string RunUnprivileged(const std::function<std::string()>& body, const std::vector<unsigned>& groups);

// A group id for a stand-in of the shared group: as root one no group of the machine has; a plain
// user may give files only a group it holds, so its own.
unsigned StandInGroupId();

// Cloud addresses the HTTP layer refuses at once (plain http to a host that is not loopback), for
// programs started by a test that must not reach any cloud, nor wait out the retries an
// unreachable server gets.
std::vector<std::pair<std::string, std::string>> RefusedCloudEnv();

// Sets the process umask for the scope (022 is what a shell or a cron job gives the tools).
class TScopedUmask {
public:
    explicit TScopedUmask(unsigned mask);
    ~TScopedUmask();
    TScopedUmask(const TScopedUmask&) = delete;
    TScopedUmask& operator=(const TScopedUmask&) = delete;

private:
    unsigned FOld;
};

// Permission bits (with set-id and sticky bits) of a path, the final link not followed; 0 when
// it is missing.
unsigned FileMode(const std::string& path);

// Whether the user nobody can open the file for reading (false also when it cannot reach it).
bool NobodyCanRead(const std::string& path);

// The VAULTRIX_* variables of the test process (cloud addresses of the emulator and the like),
// for programs started by a test: children get them only when passed explicitly.
std::vector<std::pair<std::string, std::string>> InheritedVaultrixEnv();

// Path of a program built beside the tests (VaultrixService, vaultrixctl, ...).
std::string ProgramPath(const std::string& name);
// A copy of that program in `dir` (opened to everyone), for a test that runs it as another user:
// the build folder may lie where only its owner can go (a clone in /root).
std::string ProgramOtherUsersMayRun(const TTempDir& dir, const std::string& name);
std::string SourcePath(const std::string& relative);

} // namespace vaultrix::test
