#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uBackupPlans.h"
#include "platform/uErrors.h"
#include "platform/uIniFile.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

// Writes the clear JSON protected, as the program would.
void WriteProtectedPlans(const std::string& path, const std::string& json) {
    WriteTextFileUtf8Bom(path, ProtectString(json, kPlansFileName, ""), TFileSecrecy::Secret);
}

std::string ClearFileText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ReadTextFile(path, text));
    return UnprotectString(text, kPlansFileName, "");
}

TBackupPlans LoadFrom(const test::TTempDir& dir, const std::string& json) {
    TBackupPlanStore store(dir.Path());
    WriteProtectedPlans(store.FilePath(), json);
    return store.LoadPlans();
}

} // namespace

TEST(BackupPlans, MinimalObjectGetsEveryDefault) {
    test::TTempDir dir;
    auto plans = LoadFrom(dir, R"([{"ID":"{A}","Name":"N"}])");
    ASSERT_EQ(plans.size(), 1u);
    const auto& p = plans[0];
    EXPECT_EQ(p.BackupType, "sql");
    EXPECT_EQ(p.ScheduleType, "periodic");
    EXPECT_EQ(p.IntervalMinutes, 60);
    EXPECT_EQ(p.ScheduleTime, "02:00");
    EXPECT_TRUE(p.UseCompression);
    EXPECT_TRUE(p.RecordBackupHistoryFirebase);
    EXPECT_TRUE(p.CleanupFailedFiles);
    EXPECT_EQ(p.UploadRetryCount, 2);
    EXPECT_EQ(p.FailedFileRetentionHours, 24);
    EXPECT_EQ(p.RarSplitVolumeMB, 1024);
    EXPECT_EQ(p.FullBackupIntervalMinutes, 43200);
    EXPECT_FALSE(p.Enabled);
    EXPECT_FALSE(p.AutoRun);
    EXPECT_EQ(p.LastRunAt, 0);
}

TEST(BackupPlans, ValuesAreNormalisedAndLegacyKeysRead) {
    test::TTempDir dir;
    auto plans = LoadFrom(dir, R"([
      {"ID":"1","BackupType":"Folder ","SourceFolder":"/srv/Veri/","IntervalMinutes":0,"RarSplitVolumeMB":-5,
       "UploadRetryCount":"x","FullBackupIntervalDays":7,"Enabled":"TRUE","LastRunAt":"2026-03-04T05:06:07",
       "LastFullBackupAt":"","FailedFileRetentionHours":-1,"LocalBackupRetentionDays":-3},
      {"ID":"2","BackupType":"tape","Database":"Stok","ReportEmail":"a@b.c","RarPassword":"clear-secret",
       "AutoRun":false,"Enabled":true,"FullBackupIntervalMinutes":"abc","IntervalMinutes":"15"},
      {"ID":"3","BackupType":"firebird","DatabaseName":"/data/MUHASEBE.FDB","Database":"ignored",
       "ReportEmailAddresses":"x@y.z","ReportEmail":"ignored","FullBackupIntervalMinutes":90,
       "FullBackupIntervalDays":7}
    ])");
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].BackupType, "folder");
    EXPECT_EQ(plans[0].Name, "Veri") << "empty name falls back to the source label";
    EXPECT_EQ(plans[0].IntervalMinutes, 60);
    EXPECT_EQ(plans[0].RarSplitVolumeMB, 0);
    EXPECT_EQ(plans[0].UploadRetryCount, 2);
    EXPECT_EQ(plans[0].FullBackupIntervalMinutes, 10080);
    EXPECT_EQ(plans[0].FailedFileRetentionHours, 24);
    EXPECT_EQ(plans[0].LocalBackupRetentionDays, 0);
    EXPECT_TRUE(plans[0].Enabled);
    EXPECT_TRUE(plans[0].AutoRun) << "AutoRun follows Enabled when absent";
    EXPECT_EQ(plans[0].LastRunAt, EncodeDateTime(2026, 3, 4, 5, 6, 7));
    EXPECT_EQ(plans[0].LastFullBackupAt, 0);

    EXPECT_EQ(plans[1].BackupType, "sql");
    EXPECT_EQ(plans[1].DatabaseName, "Stok");
    EXPECT_EQ(plans[1].ReportEmailAddresses, "a@b.c");
    EXPECT_EQ(plans[1].RarPassword, "clear-secret");
    EXPECT_FALSE(plans[1].AutoRun);
    EXPECT_EQ(plans[1].FullBackupIntervalMinutes, 43200);
    EXPECT_EQ(plans[1].IntervalMinutes, 15);

    EXPECT_EQ(plans[2].DatabaseName, "/data/MUHASEBE.FDB");
    EXPECT_EQ(plans[2].Name, "MUHASEBE");
    EXPECT_EQ(plans[2].ReportEmailAddresses, "x@y.z");
    EXPECT_EQ(plans[2].FullBackupIntervalMinutes, 90);
}

TEST(BackupPlans, SaveWritesProtectedAsciiJsonInTableOrderAndReadsBack) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    TBackupPlan p;
    p.ID = TBackupPlanStore::GeneratePlanID();
    p.Name = "Günlük";
    p.BackupType = " Firebird";
    p.DatabaseName = "/db/a.fdb";
    p.RarPassword = "s3cret";
    p.IntervalMinutes = 30;
    p.LastRunAt = EncodeDateTime(2026, 1, 2, 3, 4, 5);
    p.LastStatus = kPlanStatusSuccess;
    store.SavePlans({p});

    std::string raw = test::ReadAll(store.FilePath());
    ASSERT_EQ(raw.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(raw.substr(3, 6), "dpapi:");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    std::string clear = ClearFileText(store.FilePath());
    EXPECT_NE(clear.find(R"("Name":"G\u00fcnl\u00fck")"), std::string::npos) << clear;
    EXPECT_NE(clear.find(R"("BackupType":"firebird")"), std::string::npos);
    EXPECT_NE(clear.find(R"("LastRunAt":"2026-01-02 03:04:05")"), std::string::npos);
    EXPECT_NE(clear.find(R"("LastFullBackupAt":"")"), std::string::npos);
    EXPECT_EQ(clear.find(R"("RarPassword")"), std::string::npos) << "legacy keys are never written";
    EXPECT_EQ(clear.find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(clear.find("\": "), std::string::npos) << "compact";
    for (unsigned char c : clear)
        EXPECT_LT(c, 128);
    const char* order[] = {"ID",
                           "Name",
                           "Description",
                           "Enabled",
                           "BackupType",
                           "DatabaseName",
                           "AllDatabases",
                           "CombineMultiDbArchive",
                           "SourceFolder",
                           "TempDirectory",
                           "DriveSubFolder",
                           "AutoRun",
                           "ScheduleType",
                           "ScheduleTime",
                           "WeeklyDays",
                           "IntervalMinutes",
                           "RunOnServiceStart",
                           "UseCompression",
                           "UseRarEncryption",
                           "RarPasswordProtected",
                           "RarSplitVolumeMB",
                           "ReportEmailAddresses",
                           "RecordBackupHistoryFirebase",
                           "DeleteLocalAfterUpload",
                           "LocalBackupRetentionDays",
                           "UploadRetryCount",
                           "CleanupFailedFiles",
                           "FailedFileRetentionHours",
                           "EnableDifferential",
                           "FullBackupIntervalMinutes",
                           "LastFullBackupAt",
                           "LastRunAt",
                           "LastStatus",
                           "LastMessage",
                           "LastBackupFile"};
    size_t at = 0;
    for (const char* key : order) {
        size_t pos = clear.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(pos, std::string::npos) << key;
        at = pos;
    }
    struct stat st {};
    ASSERT_EQ(stat(store.FilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the plan file holds secrets";

    auto back = store.LoadPlans();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Name, "Günlük");
    EXPECT_EQ(back[0].RarPassword, "s3cret");
    EXPECT_EQ(back[0].BackupType, "firebird");
    EXPECT_EQ(back[0].LastRunAt, p.LastRunAt);
    EXPECT_EQ(back[0].LastStatus, kPlanStatusSuccess);
    EXPECT_EQ(back[0].ID.size(), 38u);
    EXPECT_EQ(back[0].ID.front(), '{');
}

TEST(BackupPlans, PlainFileIsProtectedOnFirstLoad) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    test::WriteAll(store.FilePath(), R"([{"ID":"1","Name":"Eski"}])");
    auto plans = store.LoadPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Name, "Eski");
    std::string raw = test::ReadAll(store.FilePath());
    EXPECT_EQ(raw.substr(0, 9), "\xEF\xBB\xBF"
                                "dpapi:");
    EXPECT_EQ(store.LoadPlans().size(), 1u);
}

TEST(BackupPlans, DamagedFilesGiveAnEmptyListOrAnError) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    EXPECT_TRUE(store.LoadPlans().empty()) << "missing file";

    test::WriteAll(store.FilePath() + ".corrupt", "older");
    test::WriteAll(store.FilePath(), "dpapi:AAAAnotvalid");
    EXPECT_TRUE(store.LoadPlans().empty());
    EXPECT_FALSE(FileExists(store.FilePath()));
    EXPECT_EQ(test::ReadAll(store.FilePath() + ".corrupt"), "dpapi:AAAAnotvalid");

    WriteProtectedPlans(store.FilePath(), R"({"not":"an array"})");
    EXPECT_TRUE(store.LoadPlans().empty());
    EXPECT_TRUE(FileExists(store.FilePath())) << "non-array text stays in place";

    WriteProtectedPlans(store.FilePath(), R"([{"ID":"1"}, 5])");
    EXPECT_THROW(store.LoadPlans(), EVaultrixError);
    WriteProtectedPlans(store.FilePath(), R"([{"ID":"1","RarPasswordProtected":"dpapi:bad"}])");
    EXPECT_THROW(store.LoadPlans(), EVaultrixError);
}

TEST(BackupPlans, EmptyDatabaseNameComesFromLegacySettings) {
    test::TTempDir dir;
    TIniFile(dir.File("config.ini"), TFileSecrecy::Secret)
        .WriteString("MSSQLBackup", "Database",
                     ProtectString("EskiDB", "config.ini", "MSSQLBackup/Database"));
    auto plans = LoadFrom(dir, R"([{"ID":"1"},{"ID":"2","DatabaseName":"Yeni"}])");
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].DatabaseName, "EskiDB");
    EXPECT_EQ(plans[0].Name, "EskiDB");
    EXPECT_EQ(plans[1].DatabaseName, "Yeni");
}

TEST(BackupPlanHelpers, LabelsSummariesAndPrefixes) {
    test::TTempDir dir;
    ForceDirectories(dir.File("FbKlasor"));
    struct Case {
        std::string Type, Db, Source, Name;
        bool All;
        std::string Summary, Label, Prefix, Caption;
    };
    const Case cases[] = {
        {"sql", "Stok;Cari", "", "Plan", false, "Stok, Cari", "Stok, Cari", "Stok,_Cari_", "SQL"},
        {"sql", "X", "", "Tum", true, "Tum Veritabanlari (Sistem DB dahil)",
         "Tum Veritabanlari (Sistem DB dahil)", "Tum_Veritabanlari_(Sistem_DB_dahil)_", "SQL"},
        {"folder", "", "/srv/Veri/", "", false, "/srv/Veri/", "Veri", "Veri_", "Klasor"},
        {"firebird", " /db/Muhasebe.fdb ", "", "", false, "/db/Muhasebe.fdb", "Muhasebe", "Muhasebe_",
         "Firebird"},
        {"firebird", dir.File("FbKlasor"), "", "", false, dir.File("FbKlasor"), "FbKlasor", "FbKlasor_",
         "Firebird"},
        {"sql", "", "", " Yedek Adi ", false, "", "Yedek Adi", "Yedek_Adi_", "SQL"},
        {"sql", "", "", "", false, "", "", "backup_", "SQL"},
    };
    for (const auto& c : cases) {
        TBackupPlan p;
        p.BackupType = c.Type;
        p.DatabaseName = c.Db;
        p.SourceFolder = c.Source;
        p.Name = c.Name;
        p.AllDatabases = c.All;
        EXPECT_EQ(PlanSourceSummary(p), c.Summary) << c.Type << c.Db << c.Source;
        EXPECT_EQ(PlanSourceLabel(p), c.Label) << c.Type << c.Db << c.Source;
        EXPECT_EQ(PlanFilePrefix(p), c.Prefix) << c.Type << c.Db << c.Source;
        EXPECT_EQ(PlanTypeCaption(p), c.Caption);
    }
    TBackupPlan named;
    named.Name = " Gece: A/B ";
    EXPECT_EQ(CombinedArchivePrefix(named), "Gece__A_B_Birlesik_");
    named.Name = "  ";
    EXPECT_EQ(CombinedArchivePrefix(named), "backup_Birlesik_");
    EXPECT_EQ(NormalizeBackupType(" FIREBIRD "), "firebird");
    EXPECT_EQ(NormalizeBackupType(""), "sql");
}

TEST(BackupPlanHelpers, SplitDatabaseNamesAndFirebirdFiles) {
    TBackupPlan p;
    p.DatabaseName = " Stok; Cari\r\n\r\nMuhasebe;\nStok ";
    EXPECT_EQ(SplitDatabaseNames(p), (std::vector<std::string>{"Stok", "Cari", "Muhasebe", "Stok"}));
    p.DatabaseName = "   ";
    EXPECT_TRUE(SplitDatabaseNames(p).empty());

    test::TTempDir dir;
    for (const char* f : {"A.FDB", "b.gdb", "c.ib", "d.fbk"})
        test::WriteAll(dir.File(f), "x");
    ForceDirectories(dir.File("sub.fdb"));
    TBackupPlan fb;
    fb.BackupType = "firebird";
    fb.DatabaseName = dir.Path();
    EXPECT_TRUE(IsFirebirdFolderSource(fb));
    EXPECT_EQ(ListFirebirdDatabaseFiles(fb),
              (std::vector<std::string>{dir.File("A.FDB"), dir.File("b.gdb"), dir.File("c.ib")}));
    fb.DatabaseName = dir.File("missing.fdb");
    EXPECT_FALSE(IsFirebirdFolderSource(fb));
    EXPECT_EQ(ListFirebirdDatabaseFiles(fb), (std::vector<std::string>{dir.File("missing.fdb")}));
    fb.BackupType = "sql";
    EXPECT_TRUE(ListFirebirdDatabaseFiles(fb).empty());
}

TEST(BackupPlanHelpers, PlanDateTimeTextForms) {
    TDateTime v = 0;
    EXPECT_TRUE(TryParsePlanDateTime(" 2026-05-06 07:08:09 ", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:09");
    EXPECT_TRUE(TryParsePlanDateTime("2026-05-06T07:08:09", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:09");
    EXPECT_TRUE(TryParsePlanDateTime("06.05.2026 07:08", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:00");
    EXPECT_FALSE(TryParsePlanDateTime("", v));
    EXPECT_FALSE(TryParsePlanDateTime("yesterday", v));
}
