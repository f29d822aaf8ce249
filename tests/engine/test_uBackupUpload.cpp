// Upload helpers that need no Drive: failed names, lock errors, readable copies.
#include <filesystem>
#include <gtest/gtest.h>

#include "engine/uBackupScripts.h"
#include "engine/uBackupUpload.h"
#include "foundation/uErrors.h"
#include "foundation/uTextUtils.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

TEST(BackupUpload, FailedFileNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/b/Stok_.bak", "/b/Stok_.failed.bak"},
        {"/b/Stok_.RAR", "/b/Stok_.failed.rar"},
        {"/b/Stok_.part2.rar", "/b/Stok_.part2.failed.rar"},
        {"/b/SHOP_.fbk", "/b/SHOP_.failed.fbk"},
        {"/b/Stok__FULL.bak", "/b/Stok__FULL.failed.bak"},
        {"/b/noext", "/b/noext.failed.bak"},
    };
    for (const auto& [path, failed] : cases)
        EXPECT_EQ(GetFailedFileName(path), failed) << path;
}

TEST(BackupUpload, LockErrorsAreRecognised) {
    for (const char* yes : {"The process cannot access the file", "Sharing violation", "ACCESS IS DENIED",
                            "Dosya acilamadi: /x: Permission denied", "Stream read error",
                            "dosya baska bir islem tarafindan kullaniliyor"})
        EXPECT_TRUE(IsFileLockError(EVaultrixError(yes))) << yes;
    for (const char* no : {"Drive yukleme basarisiz.", "Dosya bulunamadı: /x", "kota yetersiz"})
        EXPECT_FALSE(IsFileLockError(EVaultrixError(no))) << no;
    const std::filesystem::filesystem_error denied("x", std::make_error_code(std::errc::permission_denied));
    EXPECT_TRUE(IsFileLockError(denied));
}

TEST(BackupUpload, ReadableCopyThroughTheScriptAndItsCleanUp) {
    TTempDir dir;
    const std::string tmp = dir.File("tmp");
    std::filesystem::create_directories(tmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string saved = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);

    const std::string source = dir.File("Stok_.bak");
    WriteAll(source, "backup bytes");
    const std::string target = GetReadableCopyPath(source);
    EXPECT_EQ(ExtractFileName(target), "Stok_.bak");
    EXPECT_EQ(ExtractFileDir(ExtractFileDir(target)), JoinPath(tmp, kReadableCopyFolder));
    EXPECT_EQ(ExtractFileName(ExtractFileDir(target)).size(), 11u);
    EXPECT_NE(GetReadableCopyPath(source), target);

    std::filesystem::create_directories(ExtractFileDir(target));
    std::string copy, error;
    ASSERT_TRUE(CopyLockedFileWithScript(DefaultProcessRunner(), source, target, copy, error)) << error;
    EXPECT_EQ(copy, target);
    EXPECT_EQ(ReadAll(copy), "backup bytes");
    DeleteReadableCopy(copy);
    EXPECT_FALSE(FileExists(copy));
    EXPECT_FALSE(DirectoryExists(ExtractFileDir(copy)));
    EXPECT_TRUE(DirectoryExists(JoinPath(tmp, kReadableCopyFolder)));

    EXPECT_FALSE(CopyLockedFileWithScript(DefaultProcessRunner(), dir.File("none.bak"), target, copy, error));
    EXPECT_NE(error.find("Kaynak dosya bulunamadi"), std::string::npos) << error;
    DeleteReadableCopy("");

    if (oldTmp)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
