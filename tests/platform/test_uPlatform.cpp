#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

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
