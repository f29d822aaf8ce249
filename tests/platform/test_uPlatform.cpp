#include <gtest/gtest.h>

#include <sys/stat.h>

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
