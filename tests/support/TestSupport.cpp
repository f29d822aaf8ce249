/*
 * Lets tests that run as root still meet file permissions as an ordinary user would. It picks one
 * base folder the user nobody can pass through, makes temporary folders in it, and forks children
 * that drop to nobody and hand back a string through a pipe. It also has helpers for umask, the
 * config folder, the environment and program paths. TempBase is worked out once and is used both
 * when folders are made and by RunUnprivileged. So on a machine where nobody cannot reach the
 * folders, every unprivileged run gives its reason instead of a misleading permission result.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"

// Declared for InheritedVaultrixEnv, which walks the whole environment of the process.
extern char** environ;

namespace vaultrix::test {

namespace {
// The stand-ins read their state and log paths from variables of their own; children get a
// short environment, so the tests name those variables for them (and for the programs they start).
const bool gChildEnvSet = setenv(kChildEnvVariable, "STANDIN_*,PROBE_DIR", 0) == 0;
} // namespace

namespace {

// Used as both the user id and the group id when a child becomes nobody.
constexpr uid_t kNobody = 65534;

// Whether the user nobody may pass through `dir` (asked as nobody, in a child).
bool NobodyCanEnter(const std::string& dir) {
    // The identity changes only in the child, so the test process keeps its own ids.
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Groups first, then the group, then the user: once setuid drops root, the other two calls
        // are no longer allowed. Any failure ends in exit 1 and so counts as not enterable.
        const bool entered = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                             ::setuid(kNobody) == 0 && ::access(dir.c_str(), X_OK) == 0;
        ::_exit(entered ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also counts as not enterable.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TTempBase {
    std::string Path;
    bool NobodyReaches = true; // as root: whether nobody, whom the tests act as, can pass through it
};

// Where the test folders go: TMPDIR, unless the tests run as root and nobody cannot pass through
// it (a private 0700 TMPDIR); then the first usual temporary folder nobody can enter. Folders are
// only made in it, it is never changed.
const TTempBase& TempBase() {
    // A static local, so the forking probes run once per process, on first use.
    static const TTempBase base = [] {
        const std::string own = GetTempDir();
        // When not root, permissions already bind as they do for a plain user, so there is no
        // probe.
        if (::geteuid() != 0 || NobodyCanEnter(own))
            return TTempBase{own, true};
        for (const char* usual : {"/tmp", "/var/tmp", "/dev/shm"})
            if (NobodyCanEnter(usual))
                return TTempBase{usual, true};
        // No candidate was reachable: TMPDIR is kept but marked, so RunUnprivileged reports the
        // reason.
        return TTempBase{own, false};
    }();
    return base;
}

} // namespace

TTempDir::TTempDir() {
    // mkdtemp fills in the trailing XXXXXX in place and makes the folder 0700, so it needs a
    // writable, null-terminated copy.
    std::string tmpl = TempBase().Path + "/vaultrix-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // The error_code overload, so a failed removal is ignored instead of thrown from a destructor.
    std::filesystem::remove_all(FPath, ec);
}

TScopedConfigDir::TScopedConfigDir() {
    // Remembered so the destructor restores an existing value, or unsets one that was absent.
    if (const char* old = std::getenv("VAULTRIX_CONFIG_DIR")) {
        FHadOld = true;
        FOld = old;
    }
    setenv("VAULTRIX_CONFIG_DIR", FDir.Path().c_str(), 1);
    CloseLogger();
    TAppConfig::ResetInstance();
}

TScopedConfigDir::~TScopedConfigDir() {
    CloseLogger();
    TAppConfig::ResetInstance();
    if (FHadOld)
        setenv("VAULTRIX_CONFIG_DIR", FOld.c_str(), 1);
    else
        unsetenv("VAULTRIX_CONFIG_DIR");
}

// umask returns the previous mask, which is kept for the destructor.
TScopedUmask::TScopedUmask(unsigned mask) : FOld(::umask(static_cast<mode_t>(mask))) {}

TScopedUmask::~TScopedUmask() {
    ::umask(static_cast<mode_t>(FOld));
}

unsigned FileMode(const std::string& path) {
    struct stat st {};
    // Masks off the file type bits: a regular file at 0100644 gives 0644.
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

bool NobodyCanRead(const std::string& path) {
    return RunUnprivileged([&] {
               // Opened as nobody in the child; the answer travels back as text because
               // RunUnprivileged returns only a string.
               const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
               if (fd >= 0)
                   ::close(fd);
               return std::string(fd >= 0 ? "read" : "refused");
           }) == "read";
}

std::string RunUnprivileged(const std::function<std::string()>& body) {
    return RunUnprivileged(body, {});
}

unsigned StandInGroupId() {
    if (::geteuid() != 0)
        return ::getegid();
    // As root: the first id in the scanned range that has no group entry.
    for (gid_t gid = 47000; gid < 60000; ++gid)
        if (!::getgrgid(gid))
            return gid;
    throw std::runtime_error("no unused group id");
}

std::string RunUnprivileged(const std::function<std::string()>& body, const std::vector<unsigned>& groups) {
    // Without this check, children would fail on the unreachable folder and a test would read that
    // as a permission refusal.
    if (!TempBase().NobodyReaches)
        return "child failed: the user nobody cannot enter " + TempBase().Path +
               ", where the test folders are; give TMPDIR a folder every user may pass through";
    int fds[2];
    if (::pipe(fds) != 0)
        return "child failed: pipe";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "child failed: fork";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        const std::vector<gid_t> ids(groups.begin(), groups.end());
        // Only root changes identity; a plain user runs body as itself. Groups are set before
        // setuid for the same reason as in NobodyCanEnter.
        if (::geteuid() == 0 &&
            (::setgroups(ids.size(), ids.data()) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            out = "child failed: cannot become nobody";
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                // An exception in body becomes the result text; the child still exits 0.
                out = std::string("child failed: ") + e.what();
            }
        }
        // Loops because write may take only part of the text; it stops on an error.
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0); // no leak report or test teardown of the parent's state in the child
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // read returns 0 only when every write end is closed: the parent closed its own above, and the
    // child's closes at exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The output is dropped when the child was killed or exited with a nonzero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: status " + std::to_string(status);
    return out;
}

std::vector<std::pair<std::string, std::string>> InheritedVaultrixEnv() {
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string item = *e;
        const size_t eq = item.find('=');
        // The prefix is tested with rfind at position 0; entries without '=' are skipped.
        if (item.rfind("VAULTRIX_", 0) == 0 && eq != std::string::npos)
            vars.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return vars;
}

std::vector<std::pair<std::string, std::string>> RefusedCloudEnv() {
    const std::string refused = "http://cloud.invalid";
    return {{"VAULTRIX_GOOGLE_OAUTH_URL", refused},
            {"VAULTRIX_GOOGLE_API_URL", refused},
            {"VAULTRIX_FIREBASE_AUTH_URL", refused},
            {"VAULTRIX_FIREBASE_DB_URL", refused}};
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ProgramPath(const std::string& name) {
    return std::string(VAULTRIX_BIN_DIR) + "/" + name;
}

std::string ProgramOtherUsersMayRun(const TTempDir& dir, const std::string& name) {
    const std::string copy = dir.File(name);
    std::filesystem::copy_file(ProgramPath(name), copy, std::filesystem::copy_options::overwrite_existing);
    // The folder is opened too, because TTempDir makes it 0700 and that would keep another user
    // from reaching the copy.
    if (::chmod(copy.c_str(), 0755) != 0 || ::chmod(dir.Path().c_str(), 0755) != 0)
        throw std::runtime_error("cannot open " + copy + " to other users");
    return copy;
}
std::string SourcePath(const std::string& relative) {
    return std::string(VAULTRIX_SOURCE_DIR) + "/" + relative;
}

} // namespace vaultrix::test
