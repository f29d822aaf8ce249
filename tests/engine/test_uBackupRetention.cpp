// Retention: local and .failed files on a real folder, and which Drive files a plan may lose.
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>

#include "drive/DriveTestEnv.h"
#include "engine/uBackupRetention.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// A file last written `hours` ago.
void MakeFile(const std::string& path, double hours) {
    // Writes one byte, then sets both access and modification time to now minus the given hours.
    // The ASSERT returns only from this helper, not from the calling test.
    WriteAll(path, "x");
    const time_t t = std::time(nullptr) - static_cast<time_t>(hours * 3600);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A plan named "Gece" with a 7-day local retention and failed-file clean-up after 24 hours.
// Several databases are separated by ";".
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

// The file id is derived from the name. A negative age gives ModifiedTime 0, which the tests use
// for a file Drive gave no time. TDateTime counts days, so daysAgo is subtracted directly.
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

// One retention decision, run on real local files and on the emulator's Drive: which backups of
// a plan (retention 7 days) go, given the names and ages (in days) of a folder's files.
struct TRetentionCase {
    const char* Title;
    TBackupPlan Plan;
    // Each file's name with its age in days.
    std::vector<std::pair<std::string, double>> Files;
    // Names expected to be gone afterwards, in any order.
    std::vector<std::string> Deleted;
};

TBackupPlan Differential(TBackupPlan plan) {
    plan.EnableDifferential = true;
    return plan;
}

TBackupPlan Combined(TBackupPlan plan) {
    plan.CombineMultiDbArchive = true;
    return plan;
}

std::vector<TRetentionCase> RetentionCases() {
    // Ages are in days against the 7-day period. In the first case Stok_.bak at 1 day is the
    // newest, so Stok__FULL.bak (8) and Stok_.rar (9) go while Cari_.bak stays. In the STOK case
    // the SQL prefix ignores letter case, so stok_.rar goes, but STOK_ARSIV_ and the malformed
    // .partx and .bak.rar names are left alone. For Firebird, stok_.fbk counts as another
    // database.
    return {
        {"a fresh plain backup replaces older files of the same database",
         Plan("sql", "Stok"),
         {{"Stok_.bak", 1}, {"Stok__FULL.bak", 8}, {"Stok_.rar", 9}, {"Cari_.bak", 9}},
         {"Stok_.rar", "Stok__FULL.bak"}},
        {"the period is days: six days old stays, eight days old goes",
         Plan("sql", "Stok"),
         {{"Stok_.bak", 1}, {"Stok_.rar", 6}, {"Stok__FULL.bak", 8}},
         {"Stok__FULL.bak"}},
        {"the full backup a fresh differential was taken on stays",
         Differential(Plan("sql", "Stok")),
         {{"Stok__FULL.bak", 20}, {"Stok__DIFF.bak", 1}},
         {}},
        {"older full backups than the one the differential needs go",
         Differential(Plan("sql", "Stok")),
         {{"Stok_.bak", 30}, {"Stok__FULL.bak", 10}, {"Stok__DIFF.bak", 1}},
         {"Stok_.bak"}},
        {"a differential taken on the full backup made before differentials were on",
         Differential(Plan("sql", "Stok")),
         {{"Stok_.bak", 10}, {"Stok__DIFF.bak", 1}},
         {}},
        {"an old differential goes when a newer full backup exists",
         Differential(Plan("sql", "Stok")),
         {{"Stok__FULL.bak", 1}, {"Stok__DIFF.bak", 10}, {"Stok_.bak", 20}},
         {"Stok_.bak", "Stok__DIFF.bak"}},
        {"an archived full backup with its volumes stays for an archived differential",
         Differential(Plan("sql", "Stok")),
         {{"Stok__FULL.part1.rar", 12},
          {"Stok__FULL.part2.rar", 12},
          {"Stok__FULL.bak", 30},
          {"Stok__DIFF.rar", 2}},
         {"Stok__FULL.bak"}},
        {"names that only start with the prefix belong to other databases",
         Plan("sql", "STOK"),
         {{"STOK_.bak", 1},
          {"STOK_ARSIV_.bak", 30},
          {"STOK__FULL.bak", 30},
          {"STOK_.part3.rar", 30},
          {"STOK_.partx.rar", 30},
          {"STOK_.bak.rar", 30},
          {"stok_.rar", 30}},
         {"STOK_.part3.rar", "STOK__FULL.bak", "stok_.rar"}},
        {"Firebird names are the file system's: letter case tells two databases apart",
         Plan("firebird", "/data/STOK.fdb"),
         {{"STOK_.fbk", 1}, {"STOK_ARSIV_.fbk", 30}, {"stok_.fbk", 30}},
         {}},
        {"a combined archive is the plan's own, another plan's is not",
         Combined(Plan("sql", "Stok;Cari")),
         {{"Gece_Birlesik_.part1.rar", 1},
          {"Gece_Birlesik_.part2.rar", 20},
          {"Gece_Birlesik_.rar", 20},
          {"Diger_Birlesik_.rar", 40},
          {"Stok_.bak", 30}},
         {"Gece_Birlesik_.part2.rar", "Gece_Birlesik_.rar"}},
        {"an old combined archive with nothing newer is the last good backup",
         Combined(Plan("sql", "Stok;Cari")),
         {{"Gece_Birlesik_.rar", 40}, {"Stok_.bak", 1}, {"Stok_.rar", 30}},
         {"Stok_.rar"}},
        {".failed files are the failed-file clean-up's business",
         Differential(Plan("sql", "Stok")),
         {{"Stok_.bak", 1}, {"Stok_.failed.bak", 30}, {"Stok__FULL.part2.failed.rar", 30}},
         {}},
        {"every database keeps its last good backup",
         Plan("sql", "Stok;Cari;Banka"),
         {{"Stok_.rar", 1},
          {"Stok_.bak", 20},
          {"Cari_.bak", 40},
          {"Banka_.part1.rar", 1},
          {"Banka_.part2.rar", 30},
          {"Eski_.bak", 90}},
         {"Banka_.part2.rar", "Stok_.bak"}},
    };
}

// Sorting makes the comparison independent of directory or listing order.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A file counts as deleted when its name is no longer present. This relies on each case listing
// every name once.
std::vector<std::string> DeletedOf(const TRetentionCase& c, const std::vector<std::string>& remaining) {
    std::vector<std::string> deleted;
    for (const auto& [name, age] : c.Files)
        if (std::find(remaining.begin(), remaining.end(), name) == remaining.end())
            deleted.push_back(name);
    return Sorted(deleted);
}

std::vector<std::string> LocalNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// A UTC timestamp with fixed ".000Z" milliseconds, the form sent as Drive's modifiedTime.
std::string Rfc3339DaysAgo(double days) {
    const time_t t = std::time(nullptr) - static_cast<time_t>(days * 86400);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
    return text;
}

} // namespace

TEST(BackupRetention, LocalDecisionTable) {
    // Each case runs in its own temporary folder, so files from one case cannot affect another.
    for (const auto& c : RetentionCases()) {
        TTempDir dir;
        for (const auto& [name, age] : c.Files)
            MakeFile(dir.File(name), age * 24);
        CleanupLocalBackups(c.Plan, dir.Path(), Now());
        EXPECT_EQ(DeletedOf(c, LocalNames(dir.Path())), Sorted(c.Deleted)) << c.Title;
    }
}

TEST(BackupRetention, DriveDecisionTableOnTheEmulator) {
    TDriveTestEnv env;
    const std::string token = env.Auth.GetValidToken();
    int n = 0;
    for (const auto& c : RetentionCases()) {
        // One folder per case under the emulator root keeps the cases apart, as the temp folders
        // do locally.
        const std::string folder = env.Drive.CreateFolder("case" + std::to_string(++n), env.RootId());
        for (const auto& [name, age] : c.Files) {
            const TDriveFileInfo f = env.UploadBytes(name, "x", folder);
            ASSERT_FALSE(f.FileID.empty()) << name;
            // An upload is stamped with the current time, so the age is set afterwards by patching
            // modifiedTime through a raw HTTP call with the bearer token.
            const TEmuHttpReply set =
                EmuHttp("PATCH", env.Emu.BaseUrl() + "/drive/v3/files/" + f.FileID,
                        TJson{{"modifiedTime", Rfc3339DaysAgo(age)}}.dump(),
                        {"Authorization: Bearer " + token, "Content-Type: application/json"});
            ASSERT_EQ(set.Status, 200) << set.Body;
        }
        // The same table is used as for local retention, so both paths must reach identical
        // decisions.
        CleanupDriveBackups(env.Drive, folder, c.Plan, SplitDatabaseNames(c.Plan), Now());
        std::vector<std::string> remaining;
        for (const auto& f : env.Drive.ListFiles(folder))
            remaining.push_back(f.Name);
        EXPECT_EQ(DeletedOf(c, remaining), Sorted(c.Deleted)) << c.Title;
    }
}

TEST(BackupRetention, LocalRetentionOffFolderPlansAndFileKinds) {
    TTempDir dir;
    MakeFile(dir.File("Stok_.rar"), 30 * 24);
    MakeFile(dir.File("Stok_.bak"), 1);
    TBackupPlan off = Plan("sql", "Stok");
    // A retention of 0 days turns local clean-up off, so even the 30-day file stays.
    off.LocalBackupRetentionDays = 0;
    CleanupLocalBackups(off, dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.rar")));
    // A folder plan has no database prefixes and removes nothing.
    CleanupLocalBackups(Plan("folder", ""), dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.rar")));
    // A Firebird plan's local retention looks at .fbk files only.
    MakeFile(dir.File("Stok_.fbk"), 9 * 24);
    MakeFile(dir.File("Stok_.new.fbk"), 1);
    MakeFile(dir.File("Stok_.fbk.tmp"), 9 * 24);
    // The 9-day Stok_.fbk stays because Stok_.new.fbk is not a backup of Stok and Stok_.fbk.tmp is
    // no .fbk, so nothing newer exists. The 30-day Stok_.rar is ignored by a Firebird plan.
    CleanupLocalBackups(Plan("firebird", "/data/Stok.fdb"), dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.fbk"))); // Stok_.new.fbk is no backup of Stok: nothing newer
    EXPECT_TRUE(FileExists(dir.File("Stok_.rar")));
    MakeFile(dir.File("Stok_.fbk.rar"), 1);
    MakeFile(dir.File("Stok_.part1.rar"), 1);
    // The fresh Stok_.fbk.rar and Stok_.part1.rar are not .fbk files either, so the old Stok_.fbk
    // is still the newest backup.
    CleanupLocalBackups(Plan("firebird", "/data/Stok.fdb"), dir.Path(), Now());
    EXPECT_TRUE(FileExists(dir.File("Stok_.fbk")));
    CleanupLocalBackups(Plan("sql", "Stok"), "", Now()); // no folder: nothing happens
}

TEST(BackupRetention, FailedFilesOfThePlanByAgeWithTheJustFailedFileSpared) {
    TTempDir dir;
    MakeFile(dir.File("Stok_.failed.rar"), 25);
    MakeFile(dir.File("Stok__DIFF.part2.failed.rar"), 48);
    MakeFile(dir.File("Stok_.failed.fbk"), 48);
    MakeFile(dir.File("Stok_.failed.bak"), 23);
    MakeFile(dir.File("Stok_ARSIV_.failed.bak"), 48); // another database's only copy
    MakeFile(dir.File("X_.part2.failed.rar"), 48);    // another plan's
    MakeFile(dir.File("Stok_.bak"), 48);
    TBackupPlan plan = Plan("sql", "Stok");
    // With a 24-hour period, the 25- and 48-hour failed files go. Stok_.failed.fbk is spared
    // because it is passed as the file that just failed, and the 23-hour Stok_.failed.bak is too
    // young. The ARSIV, X_ and plain files are not this plan's failed files.
    CleanupFailedBackups(plan, dir.Path(), dir.File("Stok_.failed.fbk"), Now());
    EXPECT_FALSE(FileExists(dir.File("Stok_.failed.rar")));
    EXPECT_FALSE(FileExists(dir.File("Stok__DIFF.part2.failed.rar")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.failed.fbk")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.failed.bak")));
    EXPECT_TRUE(FileExists(dir.File("Stok_ARSIV_.failed.bak")));
    EXPECT_TRUE(FileExists(dir.File("X_.part2.failed.rar")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.bak")));

    // The combined archive of a plan is its own.
    MakeFile(dir.File("Gece_Birlesik_.part1.failed.rar"), 48);
    // The combined plan "Gece" owns its Gece_Birlesik_ failed volumes although Stok is not among
    // its databases. Stok_.failed.bak is still not its own.
    CleanupFailedBackups(Combined(Plan("sql", "Cari;Banka")), dir.Path(), "", Now());
    EXPECT_FALSE(FileExists(dir.File("Gece_Birlesik_.part1.failed.rar")));
    EXPECT_TRUE(FileExists(dir.File("Stok_.failed.bak")));

    plan.CleanupFailedFiles = false;
    // With clean-up off nothing goes, even ten days ahead.
    CleanupFailedBackups(plan, dir.Path(), "", Now() + 10);
    EXPECT_TRUE(FileExists(dir.File("Stok_.failed.bak")));
}

TEST(BackupRetention, DriveBackupFilesOfAPlan) {
    // The extension check ignores letter case and archive volumes count. Failed files, restore
    // information, folders and entries without an id do not.
    EXPECT_TRUE(IsDriveBackupFile(DriveFile("Stok_.BAK", 1)));
    EXPECT_TRUE(IsDriveBackupFile(DriveFile("Stok_.part2.rar", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_.failed.rar", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_restoreinfo.json", 1)));
    EXPECT_FALSE(IsDriveBackupFile(DriveFile("Stok_.bak", 1, kDriveFolderMimeType)));
    TDriveFileInfo noId = DriveFile("Stok_.bak", 1);
    noId.FileID.clear();
    EXPECT_FALSE(IsDriveBackupFile(noId));

    const TBackupPlan single = Plan("sql", "Stok");
    // The SQL prefix matches the plan's database whatever the letter case.
    EXPECT_TRUE(IsPlanDriveBackup(single, DriveFile("stok_.bak", 1), {"Stok"}));
    EXPECT_FALSE(IsPlanDriveBackup(single, DriveFile("Cari_.bak", 1), {"Stok"}));
    const TBackupPlan multi = Plan("sql", "Stok;Cari");
    EXPECT_TRUE(IsPlanDriveBackup(multi, DriveFile("Cari_.bak", 1), {"Stok", "Cari"}));
    EXPECT_FALSE(IsPlanDriveBackup(multi, DriveFile("Banka_.bak", 1), {"Stok", "Cari"}));
    // A folder plan never owns a Drive backup.
    EXPECT_FALSE(IsPlanDriveBackup(Plan("folder", ""), DriveFile("Stok_.bak", 1), {}));
    // The plan's listing names its combined archive, never another plan's.
    const TBackupPlan combined = Combined(Plan("sql", "Stok;Cari"));
    EXPECT_TRUE(IsPlanDriveBackup(combined, DriveFile("Gece_Birlesik_.part2.rar", 1), {"Stok", "Cari"}));
    EXPECT_FALSE(IsPlanDriveBackup(combined, DriveFile("Diger_Birlesik_.rar", 1), {"Stok", "Cari"}));
    // A plan without combining does not claim the combined archive, even one carrying its own
    // name.
    EXPECT_FALSE(IsPlanDriveBackup(multi, DriveFile("Gece_Birlesik_.rar", 1), {"Stok", "Cari"}));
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
    // Files last modified more than 7 days before now are past the cutoff.
    const TDateTime cutoff = Now() - plan.LocalBackupRetentionDays;
    // Stok_.bak goes because Stok_.rar is newer. Cari_.bak stays as Cari's only backup.
    // Banka_.part2.rar is a leftover volume beside a newer part1. Part3 has no time, Eski is not
    // among the plan's databases, and failed files are excluded.
    EXPECT_EQ(Names(SelectExpiredDriveBackups(plan, files, dbs, cutoff)),
              (std::vector<std::string>{"Stok_.bak", "Banka_.part2.rar"}));
    // The file the current run produced stays whatever Drive says about its time.
    EXPECT_EQ(Names(SelectExpiredDriveBackups(plan, files, dbs, cutoff, {"/local/Stok_.bak"})),
              (std::vector<std::string>{"Banka_.part2.rar"}));

    // A single-database plan whose backups have failed for 40 days keeps its file.
    EXPECT_TRUE(SelectExpiredDriveBackups(Plan("sql", "Cari"), files, {"Cari"}, cutoff).empty());
    // A longer prefix wins: Stok_Arsiv_ files belong to Stok_Arsiv, not to Stok.
    const std::vector<TDriveFileInfo> overlap = {DriveFile("Stok_Arsiv_.bak", 40), DriveFile("Stok_.bak", 1)};
    // Stok_Arsiv_.bak goes to the longer prefix, so it is Stok_Arsiv's last backup rather than an
    // old Stok file superseded by Stok_.bak.
    EXPECT_TRUE(
        SelectExpiredDriveBackups(Plan("sql", "Stok;Stok_Arsiv"), overlap, {"Stok", "Stok_Arsiv"}, cutoff)
            .empty());
    // A folder plan selects nothing.
    EXPECT_TRUE(SelectExpiredDriveBackups(Plan("folder", ""), files, {}, cutoff).empty());

    // A kept differential whose full backup cannot be told (Drive gave it no time) keeps every
    // full backup of its database.
    const std::vector<TDriveFileInfo> untold = {DriveFile("Stok__FULL.bak", 20),
                                                DriveFile("Stok__DIFF.bak", -1), DriveFile("Stok_.bak", 1)};
    // Neither the 20-day full backup nor the 1-day plain one goes while the differential's base
    // cannot be determined.
    EXPECT_TRUE(
        SelectExpiredDriveBackups(Differential(Plan("sql", "Stok")), untold, {"Stok"}, cutoff).empty());
}
