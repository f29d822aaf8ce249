// Local names for Drive files: safe, unique, never outside the chosen folder.
#include <filesystem>
#include <gtest/gtest.h>

#include "engine/uBackupRetrieval.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

TEST(BackupRetrieval, DriveNamesBecomeSafeLocalNames) {
    // Both kinds of path separator, newlines and control characters each become an underscore.
    // Empty or blank names become "_", "." and ".." get a leading underscore, and non-ASCII
    // letters pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Stok_.bak", "Stok_.bak"},
        {"../../x", ".._.._x"},
        {"a/b", "a_b"},
        {"..\\..\\win", ".._.._win"},
        {"..", "_.."},
        {".", "_."},
        {"", "_"},
        {"  ", "_"},
        {"line\nbreak\x01.bak", "line_break_.bak"},
        {"/etc/passwd", "_etc_passwd"},
        {"Çağlar.fbk", "Çağlar.fbk"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(SafeLocalFileName(name), safe) << name;
    const std::string longName = std::string(300, 'a') + ".rar";
    // A 300-character stem plus ".rar" comes back as 251 'a's plus the four-character extension,
    // 255 characters in all, so the extension survives the cut.
    EXPECT_EQ(SafeLocalFileName(longName), std::string(251, 'a') + ".rar");
}

TEST(BackupRetrieval, UniqueLocalPathsNeverOverwrite) {
    TTempDir dir;
    EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "a.txt"), dir.File("a.txt"));
    WriteAll(dir.File("a.txt"), "1");
    WriteAll(dir.File("a_1.txt"), "2");
    std::filesystem::create_directory(dir.File("b"));
    // With a.txt and a_1.txt taken, the counter moves on to _2 before the extension. A directory
    // named b counts as taken as well, so "b" gets b_1.
    EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "a.txt"), dir.File("a_2.txt"));
    EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "b"), dir.File("b_1"));
    // A hostile name stays inside the folder once made safe.
    const std::string path = GetUniqueLocalPath(dir.Path(), SafeLocalFileName("../../x"));
    EXPECT_EQ(ExtractFileDir(path), dir.Path());
}

TEST(BackupRetrieval, NewestFirstThenByName) {
    std::vector<TDriveFileInfo> files(3);
    files[0].Name = "b.bak";
    files[0].ModifiedTime = 10;
    files[1].Name = "A.bak";
    files[1].ModifiedTime = 10;
    files[2].Name = "c.bak";
    files[2].ModifiedTime = 11;
    // ModifiedTime 11 sorts first. The two files at 10 tie and fall back to their names, putting
    // "A.bak" ahead of "b.bak".
    SortDriveBackups(files);
    EXPECT_EQ(files[0].Name, "c.bak");
    EXPECT_EQ(files[1].Name, "A.bak");
    EXPECT_EQ(files[2].Name, "b.bak");
}
