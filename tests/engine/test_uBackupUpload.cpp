// Upload helpers: failed names, lock errors, readable copies, and the upload through the Drive
// client when Drive fails.
#include <filesystem>
#include <gtest/gtest.h>

#include "drive/DriveTestEnv.h"
#include "engine/uBackupScripts.h"
#include "engine/uBackupUpload.h"
#include "engine/uCloudBackup.h"
#include "foundation/uContentCipher.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

// ".failed" goes in before the last extension, and that extension is lowercased. A ".partN" volume
// marker stays ahead of it, and a name without an extension gets ".failed.bak".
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

// Matching is by phrase and ignores case. It covers sharing messages, denied access, permission
// denied and read errors, but not not-found or quota messages. A filesystem_error carrying
// permission_denied counts too.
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
    // TMPDIR points at a test folder, so the readable-copy folder is created where the test can
    // inspect it.
    TScopedEnv tmpEnv("TMPDIR", tmp);

    const std::string source = dir.File("Stok_.bak");
    WriteAll(source, "backup bytes");
    // Each call picks a new 11-character subfolder under TMPDIR/kReadableCopyFolder and keeps the
    // original file name, so two calls for the same source give different paths.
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
    // Deleting the copy also removes its own subfolder, but the shared kReadableCopyFolder stays.
    DeleteReadableCopy(copy);
    EXPECT_FALSE(FileExists(copy));
    EXPECT_FALSE(DirectoryExists(ExtractFileDir(copy)));
    EXPECT_TRUE(DirectoryExists(JoinPath(tmp, kReadableCopyFolder)));

    // A missing source makes the copy return false and fills in the error rather than throwing.
    // Deleting an empty path must simply return.
    EXPECT_FALSE(CopyLockedFileWithScript(DefaultProcessRunner(), dir.File("none.bak"), target, copy, error));
    EXPECT_NE(error.find("Kaynak dosya bulunamadi"), std::string::npos) << error;
    DeleteReadableCopy("");
}

namespace {

// Uploads of the plan folder `folder` through the emulator's Drive, with room for everything and
// no real waits between attempts.
TDriveBackupContext UploadContext(TDriveTestEnv& env, const std::string& folder) {
    // The account folder is always the given plan folder and the quota check always passes. Sleep
    // does nothing, so retries run back to back.
    TDriveBackupContext context;
    context.Auth = &env.Auth;
    context.Drive = &env.Drive;
    context.EnsureAccountFolder = [folder](std::string& id, std::string&) {
        id = folder;
        return true;
    };
    context.CheckQuota = [](int64_t, std::string&) { return true; };
    context.Sleep = [](int) {};
    return context;
}

} // namespace

// UploadWithRetry through the real Drive client against the emulator: what a transient or a
// lasting Drive failure at the worst moment does to the plan folder.
TEST(BackupUpload, DriveFailuresNeverLeaveASecondFileAndAFullDriveStopsAtOnce) {
    struct TCase {
        const char* Name;
        std::vector<TJson> Faults;
        bool Uploaded;
        const char* MessageStart;
        int Failed;    // failed upload attempts logged
        int Revisions; // revisions of the one Stok_.bak in the plan folder afterwards
    };
    const TJson listing = {
        {"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/drive/v3/files"}};
    TJson listingForever = listing;
    // 18 failures cover six tries in each of three attempts (one plus UploadRetryCount 2), so
    // listing never succeeds.
    listingForever["count"] = 6 * 3; // every try of all three attempts
    // A single listing failure is retried, and the upload adds a second revision to the existing
    // file. A listing that always fails logs three failed attempts and keeps one revision. A 403
    // storageQuotaExceeded on the upload PATCH stops after one attempt with the full-Drive
    // message.
    const std::vector<TCase> cases = {
        {"listing fails once", {listing}, true, "Yedek alindi ve Drive uzerinde yeni surum", 0, 2},
        {"listing fails every try",
         {listingForever},
         false,
         "Drive klasoru listelenemedi, yukleme yapilmadi: Stok_.bak (Drive klasoru listelenemedi (HTTP 503 "
         "backendError))",
         3,
         1},
        {"Drive is full",
         {{{"kind", "status"},
           {"status", 403},
           {"reason", "storageQuotaExceeded"},
           {"method", "PATCH"},
           {"path", "/upload/"}}},
         false,
         kDriveStorageFullMessage,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TDriveTestEnv env;
        const std::string folder = env.Drive.CreateFolder("Plan", env.RootId());
        // The plan folder starts with one Stok_.bak, so a correct upload adds a revision to it
        // instead of creating a second file.
        ASSERT_FALSE(env.UploadBytes("Stok_.bak", "ilk yedek", folder).FileID.empty());
        TBackupUploader uploader(UploadContext(env, folder));
        TBackupPlan plan;
        plan.Name = "Stok";
        plan.UploadRetryCount = 2;
        WriteAll(env.Dir.File("Stok_.bak"), "ikinci yedek");
        for (const auto& f : c.Faults)
            env.Emu.InjectFault(f);

        std::string message;
        EXPECT_EQ(uploader.UploadWithRetry(plan, env.Dir.File("Stok_.bak"), message), c.Uploaded);
        EXPECT_TRUE(StartsText(c.MessageStart, message)) << message;
        // Of the three messages, only the full-Drive one is classed as a disk space error.
        EXPECT_EQ(IsDiskSpaceError(message), std::string(c.MessageStart) == kDriveStorageFullMessage);
        const std::string log = env.Log();
        int failed = 0;
        // Counts every occurrence of the failed-attempt line by resuming the search one character
        // past each hit.
        for (size_t p = 0; (p = log.find("Drive upload denemesi basarisiz", p)) != std::string::npos; ++p)
            ++failed;
        EXPECT_EQ(failed, c.Failed);
        std::vector<TDriveFileInfo> files;
        ASSERT_TRUE(env.Drive.TryListFiles(folder, files));
        // Whatever the outcome, exactly one file remains in the plan folder.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(env.Drive.ListFileRevisions(files[0].FileID).size(), static_cast<size_t>(c.Revisions));
    }
}

// What goes up for an encrypting account is the encrypted file: the quota is asked for its size,
// which is larger than the backup's, so a nearly full Drive refuses before the upload starts.
TEST(BackupUpload, AnEncryptingAccountAsksTheQuotaForTheEncryptedSize) {
    for (bool encrypts : {false, true}) {
        SCOPED_TRACE(encrypts ? "encrypting account" : "clear account");
        TDriveTestEnv env;
        const std::string folder = env.Drive.CreateFolder("Plan", env.RootId());
        if (encrypts)
            env.Drive.SetContentKey(TContentKey::Generate(), true);
        TDriveBackupContext context = UploadContext(env, folder);
        std::vector<int64_t> asked;
        context.CheckQuota = [&](int64_t bytes, std::string&) {
            asked.push_back(bytes);
            return true;
        };
        TBackupUploader uploader(context);
        TBackupPlan plan;
        plan.Name = "Stok";
        // 3 MiB plus 5 bytes. The quota must be asked exactly once: for EncryptedSize(kSize) when
        // encrypting, and for kSize otherwise.
        constexpr int64_t kSize = 3 * 1048576 + 5;
        WriteAll(env.Dir.File("Stok_.bak"), std::string(kSize, 'y'));
        std::string message;
        ASSERT_TRUE(uploader.UploadWithRetry(plan, env.Dir.File("Stok_.bak"), message)) << message;
        EXPECT_EQ(asked, std::vector<int64_t>{encrypts ? EncryptedSize(kSize) : kSize});
    }
}
