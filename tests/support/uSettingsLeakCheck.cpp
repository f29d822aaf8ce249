// What every test starts from, whatever the machine has: a private configuration folder of its
// own, and no shared group unless the test makes one. And a check that fails a test that leaves a
// process-wide setting changed: environment variables, the umask, the machine identity override,
// the shared group override, the file-held probe or the backup-policy source. Tests share one
// process under a shuffled run, and a leaked setting would fail (or, worse, pass) a later test
// instead of the one that caused it. The setting is put back so that later tests start clean.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

extern char** environ;

namespace vaultrix::test {
namespace {

std::map<std::string, std::string> Environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool IsCloudDbSource(const TBackupPolicySource& source) {
    const TBackupPolicySource cloud = CloudDbBackupPolicySource();
    return source.ReadNode && source.ReadAccountPolicyId &&
           source.ReadNode.target_type() == cloud.ReadNode.target_type() &&
           source.ReadAccountPolicyId.target_type() == cloud.ReadAccountPolicyId.target_type();
}

// Without a folder of its own a test would fall back to the folder beside the test program and
// meet the installation secret an earlier run left there, perhaps under another group.
class TPrivateConfigFolder : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { FDir = std::make_unique<TScopedConfigDir>(); }
    void OnTestEnd(const testing::TestInfo&) override { FDir.reset(); }

private:
    std::unique_ptr<TScopedConfigDir> FDir;
};

// Firebird's tools keep their lock files in /tmp/firebird unless told otherwise, and one that
// root's run made there refuses a plain user's; the tests' tools keep theirs in a folder of the
// run, open to the users the tests act as.
const std::string& FirebirdLockFolder() {
    static const TTempDir dir;
    static const bool opened = ::chmod(dir.Path().c_str(), 01777) == 0;
    (void)opened;
    return dir.Path();
}

// A group name the machine does not have: the machine's own vaultrix group (which the package
// makes and a purge leaves) never reaches a test, nor a program a test starts.
std::string AbsentGroupName() {
    std::string name = "vaultrix-tests-nogroup";
    while (::getgrnam(name.c_str()))
        name += "-" + std::to_string(::getpid());
    return name;
}

class TSettingsLeakCheck : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        FEnv = Environment();
        FUmask = CurrentUmask();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::string leaks;
        const auto env = Environment();
        for (const auto& [name, value] : env) {
            const auto before = FEnv.find(name);
            if (before == FEnv.end()) {
                leaks += " environment variable " + name + " left set;";
                unsetenv(name.c_str());
            } else if (before->second != value) {
                leaks += " environment variable " + name + " left changed;";
                setenv(name.c_str(), before->second.c_str(), 1);
            }
        }
        for (const auto& [name, value] : FEnv)
            if (!env.count(name)) {
                leaks += " environment variable " + name + " left unset;";
                setenv(name.c_str(), value.c_str(), 1);
            }
        if (CurrentUmask() != FUmask) {
            leaks += " umask left changed;";
            umask(FUmask);
        }
        if (SetMachineIdentityOverride(std::nullopt))
            leaks += " machine identity override left set;";
        if (SetSharedGroupOverride(std::nullopt))
            leaks += " shared group override left set;";
        if (SetFileHeldProbe({}))
            leaks += " file-held probe left set;";
        TBackupPolicySource source = SetBackupPolicySource(CloudDbBackupPolicySource());
        if (!IsCloudDbSource(source))
            leaks += " backup-policy source left replaced;";
        if (!leaks.empty())
            ADD_FAILURE() << "The test changed process-wide settings it did not restore:" << leaks;
    }

private:
    std::map<std::string, std::string> FEnv;
    mode_t FUmask = 022;
};

// Registered before main; gtest owns listeners it is given, and ends them in reverse order (the
// check runs before the private folder goes). Local time is pinned to a zone without daylight
// saving, so that tests of schedules and stamps never meet a changing clock hour.
const bool kRegistered = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv(kSharedGroupEnvVariable, AbsentGroupName().c_str(), 1);
    unsetenv("VAULTRIX_CONFIG_DIR");
    setenv("FIREBIRD_LOCK", FirebirdLockFolder().c_str(), 1);
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(std::make_unique<TPrivateConfigFolder>().release());
    listeners.Append(std::make_unique<TSettingsLeakCheck>().release());
    return true;
}();

} // namespace
} // namespace vaultrix::test
