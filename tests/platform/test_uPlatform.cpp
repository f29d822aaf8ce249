#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;

TEST(ConfigDir, RulesInOrder) {
    test::TTempDir root;
    std::string prog = root.File("prog"), machine = root.File("machine"), user = root.File("user/Vaultrix");
    ForceDirectories(prog);
    // The override wins over everything.
    EXPECT_EQ(ResolveConfigDir({root.File("override/"), prog, machine, user}), root.File("override"));
    EXPECT_TRUE(DirectoryExists(root.File("override")));
    // Writable program folder: <program folder>/config.
    EXPECT_EQ(ResolveConfigDir({"", prog, machine, user}), prog + "/config");
    // Program folder that cannot hold a config folder: the machine-wide folder, then the per-user one.
    test::WriteAll(root.File("blocked"), "a file, not a folder");
    EXPECT_EQ(ResolveConfigDir({"", root.File("blocked"), machine, user}), machine);
    EXPECT_EQ(ResolveConfigDir({"", root.File("blocked"), root.File("blocked/m"), user}), user);
    EXPECT_TRUE(DirectoryExists(user));
}

namespace {

// A program folder, the machine-wide folder and a home of the user nobody, as the service (root)
// left them before a desktop user starts.
struct TInstall {
    test::TTempDir Root;
    std::string Prog = Root.File("opt"), Machine = Root.File("varlib/Vaultrix"), Home = Root.File("home");
    TInstall() {
        ::chmod(Root.Path().c_str(), 0755);
        ForceDirectories(Prog);
        ForceDirectories(ExtractFileDir(Machine));
        ForceDirectories(Home);
        EXPECT_EQ(::chown(Home.c_str(), 65534, 65534), 0);
    }
    TConfigDirCandidates Candidates() const { return {"", Prog, Machine, Home + "/.config/Vaultrix"}; }
};

struct TChoiceCase {
    const char* Name;
    bool GroupExists;
    bool Member; // the user holds the shared group
    std::function<void(const TInstall&)> Prepare;
    const char* Expected;   // "prog", "machine" or "user"
    const char* ProblemHas; // nullptr: the user can use the folder
};

void ServiceStarted(const TInstall& in) {
    EXPECT_EQ(ChooseConfigDir(in.Candidates()).Problem, "");
}

// The package's set-up made the machine-wide folder (root, the shared group, 2770); the service
// may have started before or after the desktop user.
void PackageInstalled(const TInstall& in, bool serviceStarted) {
    ASSERT_TRUE(ForceSharedDirectories(in.Machine));
    if (serviceStarted)
        EXPECT_EQ(ChooseConfigDir(in.Candidates()).Dir, in.Machine);
    EXPECT_FALSE(DirectoryExists(in.Prog + "/config"));
}

} // namespace

// The tests never meet the machine's own vaultrix group: the group is looked up by the name the
// process was given, and a name the machine lacks means no shared group at all.
TEST(SharedGroup, LookedUpByTheNameTheProcessWasGiven) {
    EXPECT_EQ(SharedGroupId(), std::nullopt) << "the tests' own name names no group";
    EXPECT_FALSE(InSharedGroup());
    EXPECT_EQ(SharedFolderMode(), 0700u);
    const group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr) << "the process's own group has no name";
    test::TScopedEnv name(kSharedGroupEnvVariable, own->gr_name);
    EXPECT_EQ(SharedGroupId(), std::optional<gid_t>(getegid()));
    EXPECT_TRUE(InSharedGroup());
    EXPECT_EQ(SharedFolderMode(), 02770u);
}

// A desktop user is given the service's folder or told why not; only someone outside the group,
// on a machine where the service has made no folder, works alone in a folder of their own.
TEST(ConfigDir, DesktopUserGetsTheServicesFolderOrTheReason) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as the service and as a desktop user";
    const std::vector<TChoiceCase> cases = {
        {"member, service made the program folder's config", true, true, ServiceStarted, "prog", nullptr},
        {"member, program folder unusable, service used the machine folder", true, true,
         [](const TInstall& in) {
             test::WriteAll(in.Prog + "/config", "a file in the way");
             ServiceStarted(in);
         },
         "machine", nullptr},
        {"member, service never started", true, true, [](const TInstall&) {}, "prog", "henuz olusturulmamis"},
        {"member, folder of an earlier version not yet opened to the group", true, true,
         [](const TInstall& in) { ::mkdir((in.Prog + "/config").c_str(), 0755); }, "prog",
         "grubuna acik degil"},
        {"not a member", true, false, ServiceStarted, "prog", "sudo usermod -aG vaultrix nobody"},
        {"not a member, service folder only in the machine folder", true, false,
         [](const TInstall& in) {
             test::WriteAll(in.Prog + "/config", "a file in the way");
             ServiceStarted(in);
         },
         "machine", "erisim izniniz yok"},
        {"not a member, no service folder anywhere", true, false, [](const TInstall&) {}, "user", nullptr},
        {"no shared group on the machine", false, false, ServiceStarted, "prog", "sudo groupadd"},
        {"member, package made the machine folder, service never started", true, true,
         [](const TInstall& in) { PackageInstalled(in, false); }, "machine", nullptr},
        {"member, package made the machine folder, service started", true, true,
         [](const TInstall& in) { PackageInstalled(in, true); }, "machine", nullptr},
        {"not a member, package made the machine folder", true, false,
         [](const TInstall& in) { PackageInstalled(in, true); }, "machine",
         "sudo usermod -aG vaultrix nobody"},
        {"member, program folder's config of an earlier install kept over the machine folder", true, true,
         [](const TInstall& in) {
             ServiceStarted(in);
             ASSERT_TRUE(ForceSharedDirectories(in.Machine));
             EXPECT_EQ(ChooseConfigDir(in.Candidates()).Dir, in.Prog + "/config");
         },
         "prog", nullptr},
    };
    const gid_t group = test::StandInGroupId();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TScopedSharedGroup shared(c.GroupExists ? std::optional<gid_t>(group) : std::nullopt);
        TInstall in;
        c.Prepare(in);
        const std::string seen = test::RunUnprivileged(
            [&] {
                const TConfigDirChoice choice = ChooseConfigDir(in.Candidates());
                return choice.Dir + "\n" + choice.Problem;
            },
            c.Member ? std::vector<unsigned>{group} : std::vector<unsigned>{});
        const std::string expected = std::string(c.Expected) == "prog"      ? in.Prog + "/config"
                                     : std::string(c.Expected) == "machine" ? in.Machine
                                                                            : in.Home + "/.config/Vaultrix";
        const size_t cut = seen.find('\n');
        ASSERT_NE(cut, std::string::npos) << seen;
        EXPECT_EQ(seen.substr(0, cut), expected);
        const std::string problem = seen.substr(cut + 1);
        if (c.ProblemHas)
            EXPECT_NE(problem.find(c.ProblemHas), std::string::npos) << problem;
        else
            EXPECT_EQ(problem, "");
        EXPECT_EQ(DirectoryExists(in.Home + "/.config/Vaultrix"), std::string(c.Expected) == "user");
    }
}

TEST(AtomicFile, ReplacesWholeAndKeepsSecretsPrivate) {
    test::TTempDir dir;
    std::string path = dir.File("secret.dat");
    WriteFileAtomic(path, "first", TFileSecrecy::Secret);
    WriteFileAtomic(path, "second", TFileSecrecy::Secret);
    EXPECT_EQ(test::ReadAll(path), "second");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u); // nothing for others
    EXPECT_THROW(WriteFileAtomic(dir.File("missing/x"), "x", TFileSecrecy::Public), std::exception);
}

// Every way a secret file is written gives it to its owner alone (0600) when there is no shared
// group, and to the group (0660) when there is; never anything for other users, whatever the umask.
TEST(AtomicFile, SecretFilesAreTheOwnersAloneWithoutTheSharedGroup) {
    const gid_t stand = test::StandInGroupId();
    const std::vector<std::pair<const char*, std::function<void(const test::TTempDir&, const std::string&)>>>
        writers = {
            {"replaced atomically",
             [](const test::TTempDir&, const std::string& p) {
                 WriteFileAtomic(p, "x", TFileSecrecy::Secret);
             }},
            {"made empty", [](const test::TTempDir&, const std::string& p) { CreateSecretFile(p); }},
            {"copied",
             [](const test::TTempDir& d, const std::string& p) {
                 test::WriteAll(d.File("from"), "x");
                 CopyFileNoOverwrite(d.File("from"), p, TFileSecrecy::Secret);
             }},
            {"written by a tool, then narrowed",
             [](const test::TTempDir&, const std::string& p) {
                 test::WriteAll(p, "x");
                 ASSERT_EQ(chmod(p.c_str(), 0666), 0);
                 std::string error;
                 ASSERT_TRUE(RestrictWrittenFile(p, error)) << error;
             }},
        };
    for (bool grouped : {false, true}) {
        test::TScopedSharedGroup shared(grouped ? std::optional<gid_t>(stand) : std::nullopt);
        test::TScopedUmask umask(0);
        for (const auto& [name, write] : writers) {
            SCOPED_TRACE(std::string(name) + (grouped ? ", shared group" : ", no shared group"));
            test::TTempDir dir;
            const std::string path = dir.File("secret.dat");
            write(dir, path);
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, grouped ? 0660u : 0600u);
            EXPECT_EQ(SecretFileMode(), grouped ? 0660u : 0600u);
            if (grouped)
                EXPECT_EQ(st.st_gid, stand);
        }
    }
}

TEST(Platform, HostAndTempFolder) {
    EXPECT_FALSE(GetHostName().empty());
    EXPECT_FALSE(GetTempDir().empty());
    EXPECT_NE(GetTempDir().back(), '/');
    EXPECT_TRUE(FileExists(GetProgramPath()));
}

// Another process of the same (non-root) user cannot read the memory or environment of a program
// that hid itself, and it leaves no core file; before that call it can.
TEST(CoreDumps, HiddenProcessIsNotReadableBySameUser) {
    const std::string seen = test::RunUnprivileged([] {
        std::string out;
        for (bool hide : {false, true}) {
            int ready[2];
            if (::pipe(ready) != 0)
                return std::string("pipe");
            pid_t child = ::fork();
            if (child == 0) {
                char state = 'x';
                if (!hide) // an ordinary process (becoming nobody cleared the flag)
                    ::prctl(PR_SET_DUMPABLE, 1);
                if (!hide || DisableCoreDumps()) {
                    rlimit core{};
                    ::getrlimit(RLIMIT_CORE, &core);
                    const bool dumpable = ::prctl(PR_GET_DUMPABLE) != 0;
                    state = dumpable ? 'd' : (core.rlim_cur == 0 && core.rlim_max == 0 ? 'h' : 'c');
                }
                (void)!::write(ready[1], &state, 1);
                ::pause();
                ::_exit(0);
            }
            char state = '?';
            (void)!::read(ready[0], &state, 1);
            const int fd = ::open(("/proc/" + std::to_string(child) + "/environ").c_str(), O_RDONLY);
            out += state;
            out += fd >= 0 ? "r " : "- ";
            if (fd >= 0)
                ::close(fd);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(ready[0]), ::close(ready[1]);
        }
        return out;
    });
    EXPECT_EQ(seen, "dr h- ");
}
