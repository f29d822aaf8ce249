// Retention: local and .failed files on a real folder, and which Drive files a plan may lose.
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>

#include "engine/uBackupRetention.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// A file last written `hours` ago.
void MakeFile(const std::string& path, double hours) {
    WriteAll(path, "x");
    const time_t t = std::time(nullptr) - static_cast<time_t>(hours * 3600);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TBackupPlan Plan(const std::string& type, const std::string& databases) {
    TBackupPlan plan;
    plan.Name = "Gece";
    plan.BackupType = type;
    plan.DatabaseName = databases;
    plan.LocalBackupRetentionDays = 7;
    plan.CleanupFailedFiles = true;
    plan.FailedFileRetentionHours = 24;
    return plan;
}

TDriveFileInfo DriveFile(const std::string& name, double daysAgo, const std::string& mime = "") {
    TDriveFileInfo f;
    f.FileID = "id-" + name;
    f.Name = name;
    f.MimeType = mime;
    f.ModifiedTime = daysAgo < 0 ? 0 : Now() - daysAgo;
    return f;
}

std::vector<std::string> Names(const std::vector<TDriveFileInfo>& files) {
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.Name);
    return names;
}

} // namespace

TEST(BackupRetention, LocalFilesOfThePlanOnlyAndNeverTheLastGoodBackup) {
    TTempDir dir;
    MakeFile(dir.File("Stok_.bak"), 1);           // today's backup
    MakeFile(dir.File("Stok__FULL.bak"), 8 * 24); // left over from an older setting
    MakeFile(dir.File("Stok_.rar"), 9 * 24);
    MakeFile(dir.File("Stok_.failed.bak"), 9 * 24); // the failed-file clean-up's business
    MakeFile(dir.File("Cari_.bak"), 9 * 24);        // another database
    MakeFile(dir.File("Stok_.fbk"), 9 * 24);        // not a SQL Server file
    CleanupLocalBackups(Plan("sql", "Stok"), dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.bak")));
    EXPECT_FALSE(FileExists(dir.File("Stok__FULL.bak")));
    EXPECT_FALSE(FileExists(dir.File("Stok_.rar")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.failed.bak")));
    EXPECT_TRUE(FileExists(dir.File("Cari_.bak")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.fbk")));

    // Backups that have failed for longer than the period: the old file is all there is.
    CleanupLocalBackups(Plan("sql", "Cari"), dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Cari_.bak")));

    // Retention 0 and folder plans never delete; a Firebird plan looks at .fbk only.
    TBackupPlan off = Plan("sql", "Stok");
    off.LocalBackupRetentionDays = 0;
    MakeFile(dir.File("Stok_.rar"), 30 * 24);
    CleanupLocalBackups(off, dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.rar")));
    MakeFile(dir.File("Stok_.new.fbk"), 1);
    CleanupLocalBackups(Plan("firebird", "/data/Stok.fdb"), dir.Path(), Now());
    EXPECT_FALSE(FileExists(dir.File("Stok_.fbk")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.rar")));
    CleanupLocalBackups(Plan("sql", "Stok"), "", Now()); // no folder: nothing happens
}

TEST(BackupRetention, FailedFilesByAgeWithTheJustFailedFileSpared) {
    TTempDir dir;
    MakeFile(dir.File("Stok_.failed.rar"), 25);
    MakeFile(dir.File("Cari_.failed.bak"), 23);
    MakeFile(dir.File("X_.part2.failed.rar"), 48);
    MakeFile(dir.File("SHOP_.failed.fbk"), 48);
    MakeFile(dir.File("Stok_.bak"), 48);
    TBackupPlan plan = Plan("sql", "Stok");
    CleanupFailedBackups(plan, dir.Path(), dir.File("SHOP_.failed.fbk"), Now());
    EXPECT_FALSE(FileExists(dir.File("Stok_.failed.rar")));
    EXPECT_TRUE(FileExists(dir.File("Cari_.failed.bak")));
    EXPECT_FALSE(FileExists(dir.File("X_.part2.failed.rar")));
    EXPECT_TRUE(FileExists(dir.File("SHOP_.failed.fbk")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.bak")));

    plan.CleanupFailedFiles = false;
    CleanupFailedBackups(plan, dir.Path(), "", Now() + 10);
    EXPECT_TRUE(FileExists(dir.File("Cari_.failed.bak")));
}

TEST(BackupRetention, DriveBackupFilesOfAPlan) {
    EXPECT_TRUE(IsDriveBackupFile(DriveFile("Stok_.BAK", 1)));
    EXPECT_TRUE(IsDriveBackupFile(DriveFile("Stok_.part2.rar", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_.failed.rar", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_restoreinfo.json", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_.bak", 1, kDriveFolderMimeType)));
    TDriveFileInfo noId = DriveFile("Stok_.bak", 1);
    noId.FileID.clear();
    EXPECT_FALSE(IsDriveBackupFile(noId));

    const TBackupPlan single = Plan("sql", "Stok");
    EXPECT_TRUE(IsPlanDriveBackup(single, DriveFile("stok_.bak", 1), {"Stok"}));
    EXPECT_FALSE(IsPlanDriveBackup(single, DriveFile("Cari_.bak", 1), {"Stok"}));
    const TBackupPlan multi = Plan("sql", "Stok;Cari");
    EXPECT_TRUE(IsPlanDriveBackup(multi, DriveFile("Cari_.bak", 1), {"Stok", "Cari"}));
    EXPECT_FALSE(IsPlanDriveBackup(multi, DriveFile("Banka_.bak", 1), {"Stok", "Cari"}));
    EXPECT_FALSE(IsPlanDriveBackup(Plan("folder", ""), DriveFile("Stok_.bak", 1), {}));
}

TEST(BackupRetention, DriveRetentionNeverTakesADatabasesLastGoodBackup) {
    const TBackupPlan plan = Plan("sql", "Stok;Cari;Banka");
    const std::vector<std::string> dbs = {"Stok", "Cari", "Banka"};
    const std::vector<TDriveFileInfo> files = {
        DriveFile("Stok_.rar", 1),         // Stok is fine and now archived
        DriveFile("Stok_.bak", 20),        // ... so its old plain file has expired
        DriveFile("Cari_.bak", 40),        // Cari has failed for 40 days: its only backup
        DriveFile("Banka_.part1.rar", 1),  // Banka's archive shrank to one volume
        DriveFile("Banka_.part2.rar", 30), // ... this volume is left over
        DriveFile("Banka_.part3.rar", -1), // no ModifiedTime: never
        DriveFile("Eski_.bak", 90),        // not this plan's (a removed database, another plan)
        DriveFile("Stok_.failed.bak", 90),
    };
    const TDateTime cutoff = Now() - plan.LocalBackupRetentionDays;
    EXPECT_EQ(Names(SelectExpiredDriveBackups(plan, files, dbs, cutoff)),
              (std::vector<std::string>{"Stok_.bak", "Banka_.part2.rar"}));
    // The file the current run produced stays whatever Drive says about its time.
    EXPECT_EQ(Names(SelectExpiredDriveBackups(plan, files, dbs, cutoff, {"/local/Stok_.bak"})),
              (std::vector<std::string>{"Banka_.part2.rar"}));

    // A single-database plan whose backups have failed for 40 days keeps its file.
    EXPECT_TRUE(SelectExpiredDriveBackups(Plan("sql", "Cari"), files, {"Cari"}, cutoff).empty());
    // A longer prefix wins: Stok_Arsiv_ files belong to Stok_Arsiv, not to Stok.
    const std::vector<TDriveFileInfo> overlap = {DriveFile("Stok_Arsiv_.bak", 40), DriveFile("Stok_.bak", 1)};
    EXPECT_TRUE(
        SelectExpiredDriveBackups(Plan("sql", "Stok;Stok_Arsiv"), overlap, {"Stok", "Stok_Arsiv"}, cutoff)
            .empty());
    EXPECT_TRUE(SelectExpiredDriveBackups(Plan("folder", ""), files, {}, cutoff).empty());
}
