/*
 * Covers TBackupPlanStore and the plan helpers. Loading fills defaults, normalises values and
 * reads older key names. Saving writes compact ASCII JSON, protected, behind a byte order mark, in
 * a fixed key order and with a closed file mode. Per-plan saves and deletes by ID merge with the
 * file on disk, so a window's edit keeps the run status the service saved in the meantime. A plan
 * file that cannot be read is never treated as an empty list: it stays in place, is copied aside
 * once, and blocks every save. The label, prefix, database-list and date helpers are checked case
 * by case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uBackupPlans.h"
#include "platform/uErrors.h"
#include "platform/uIniFile.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

// Writes the clear JSON protected, as the program would.
void WriteProtectedPlans(const std::string& path, const std::string& json) {
    // Protected with the plan file name and an empty key path, the same pair ClearFileText uses to
    // undo it.
    WriteTextFileUtf8Bom(path, ProtectString(json, kPlansFileName, ""), TFileSecrecy::Secret);
}

std::string ClearFileText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ReadTextFile(path, text));
    return UnprotectString(text, kPlansFileName, "");
}

// Writes through the store's own FilePath so that LoadPlans reads exactly this text.
TBackupPlans LoadFrom(const test::TTempDir& dir, const std::string& json) {
    TBackupPlanStore store(dir.Path());
    WriteProtectedPlans(store.FilePath(), json);
    return store.LoadPlans();
}

} // namespace

// A missing Enabled means off, and AutoRun follows Enabled when absent, so a minimal plan is
// loaded with both false.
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
    // The source label is the last folder name, with the trailing slash ignored.
    EXPECT_EQ(plans[0].Name, "Veri") << "empty name falls back to the source label";
    // IntervalMinutes 0 is out of range and falls back to 60, while RarSplitVolumeMB -5 becomes 0
    // instead of its default 1024.
    EXPECT_EQ(plans[0].IntervalMinutes, 60);
    EXPECT_EQ(plans[0].RarSplitVolumeMB, 0);
    // A non-numeric string "x" falls back to the default of 2.
    EXPECT_EQ(plans[0].UploadRetryCount, 2);
    // The legacy FullBackupIntervalDays converts to minutes: 7 × 1440 = 10080.
    EXPECT_EQ(plans[0].FullBackupIntervalMinutes, 10080);
    // FailedFileRetentionHours -1 falls back to 24, while LocalBackupRetentionDays -3 becomes 0:
    // negatives are not handled the same way for every field.
    EXPECT_EQ(plans[0].FailedFileRetentionHours, 24);
    EXPECT_EQ(plans[0].LocalBackupRetentionDays, 0);
    // The string "TRUE" counts as true.
    EXPECT_TRUE(plans[0].Enabled);
    EXPECT_TRUE(plans[0].AutoRun) << "AutoRun follows Enabled when absent";
    // The ISO form with "T" is read, and the empty LastFullBackupAt becomes 0.
    EXPECT_EQ(plans[0].LastRunAt, EncodeDateTime(2026, 3, 4, 5, 6, 7));
    EXPECT_EQ(plans[0].LastFullBackupAt, 0);

    // An unknown type "tape" becomes "sql", and the legacy keys Database and ReportEmail fill
    // DatabaseName and ReportEmailAddresses.
    EXPECT_EQ(plans[1].BackupType, "sql");
    EXPECT_EQ(plans[1].DatabaseName, "Stok");
    EXPECT_EQ(plans[1].ReportEmailAddresses, "a@b.c");
    // A clear password under the legacy RarPassword key is still read.
    EXPECT_EQ(plans[1].RarPassword, "clear-secret");
    EXPECT_FALSE(plans[1].AutoRun);
    // A non-numeric FullBackupIntervalMinutes gives the default 43200; there is no Days key to
    // fall back on.
    EXPECT_EQ(plans[1].FullBackupIntervalMinutes, 43200);
    // A numeric string "15" is read as a number.
    EXPECT_EQ(plans[1].IntervalMinutes, 15);

    // When the new and the legacy key are both present the new one wins, and
    // FullBackupIntervalMinutes 90 wins over FullBackupIntervalDays 7.
    EXPECT_EQ(plans[2].DatabaseName, "/data/MUHASEBE.FDB");
    // With no name given, the name comes from the database file name without folder or extension.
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
    // The leading blank and capital letter are normalised away on save, as the "firebird" checks
    // below show.
    p.BackupType = " Firebird";
    p.DatabaseName = "/db/a.fdb";
    p.RarPassword = "s3cret";
    p.IntervalMinutes = 30;
    p.LastRunAt = EncodeDateTime(2026, 1, 2, 3, 4, 5);
    p.LastStatus = kPlanStatusSuccess;
    store.SavePlans({p});

    std::string raw = test::ReadAll(store.FilePath());
    // Byte order mark first, then "dpapi:" at byte 3: the whole JSON is protected, not just the
    // password.
    ASSERT_EQ(raw.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(raw.substr(3, 6), "dpapi:");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    std::string clear = ClearFileText(store.FilePath());
    EXPECT_NE(clear.find(R"("Name":"G\u00fcnl\u00fck")"), std::string::npos) << clear;
    EXPECT_NE(clear.find(R"("BackupType":"firebird")"), std::string::npos);
    // Dates are written with a space, not in the "T" form that loading also accepts.
    EXPECT_NE(clear.find(R"("LastRunAt":"2026-01-02 03:04:05")"), std::string::npos);
    // An unset date is written as an empty string, not as 0.
    EXPECT_NE(clear.find(R"("LastFullBackupAt":"")"), std::string::npos);
    // The password round-trips below without the legacy key, so it is kept only under
    // RarPasswordProtected.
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
    // Each key is searched from the position of the one before it, so the first key out of order
    // is not found and fails.
    size_t at = 0;
    for (const char* key : order) {
        size_t pos = clear.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(pos, std::string::npos) << key;
        at = pos;
    }
    struct stat st {};
    ASSERT_EQ(stat(store.FilePath().c_str(), &st), 0);
    // No permission bits for others on the saved file.
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the plan file holds secrets";

    auto back = store.LoadPlans();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Name, "Günlük");
    EXPECT_EQ(back[0].RarPassword, "s3cret");
    EXPECT_EQ(back[0].BackupType, "firebird");
    EXPECT_EQ(back[0].LastRunAt, p.LastRunAt);
    EXPECT_EQ(back[0].LastStatus, kPlanStatusSuccess);
    // GeneratePlanID gives a braced ID of 38 characters.
    EXPECT_EQ(back[0].ID.size(), 38u);
    EXPECT_EQ(back[0].ID.front(), '{');
}

TEST(BackupPlans, PlainFileIsProtectedOnFirstLoad) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    // Written plain, with no byte order mark and no protection, as an older version left it.
    test::WriteAll(store.FilePath(), R"([{"ID":"1","Name":"Eski"}])");
    auto plans = store.LoadPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].Name, "Eski");
    std::string raw = test::ReadAll(store.FilePath());
    // The load itself rewrote the file protected; the second load below reads that protected form.
    EXPECT_EQ(raw.substr(0, 9), "\xEF\xBB\xBF"
                                "dpapi:");
    EXPECT_EQ(store.LoadPlans().size(), 1u);
}

TEST(BackupPlans, MissingOrBlankFilesHoldNoPlans) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    // A missing file is an empty list, not an error.
    EXPECT_TRUE(store.LoadPlans().empty()) << "missing file";
    for (const std::string& blank : {std::string(), std::string("\xEF\xBB\xBF"), std::string(" \r\n")}) {
        test::WriteAll(store.FilePath(), blank);
        EXPECT_TRUE(store.LoadPlans().empty());
    }
    WriteProtectedPlans(store.FilePath(), "[]");
    EXPECT_TRUE(store.LoadPlans().empty());
    // None of these blank forms or "[]" counts as damaged, so no .corrupt copy is made.
    EXPECT_FALSE(FileExists(store.FilePath() + ".corrupt"));
}

// Sizes far beyond any real plan list are refused before they are parsed.
TEST(BackupPlans, OversizedFilesAndFieldsAreRefused) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    // One byte over the 64 KiB field limit; the error names the limit.
    const std::string longName(64 * 1024 + 1, 'x');
    WriteProtectedPlans(store.FilePath(), R"([{"ID":"{A}","Name":")" + longName + R"("}])");
    try {
        store.LoadPlans();
        ADD_FAILURE() << "loaded";
    } catch (const EVaultrixError& e) {
        EXPECT_NE(std::string(e.what()).find("64 KiB"), std::string::npos) << e.what();
    }
    WriteProtectedPlans(store.FilePath(), R"([{"ID":"{A}","Name":")" + longName.substr(1) + R"("}])");
    // Exactly 64 KiB is accepted, so the limit includes its own size.
    EXPECT_EQ(store.LoadPlans().at(0).Name.size(), 64u * 1024);

    // 16 MiB of blanks plus the two brackets is refused by size alone, before any parsing or
    // unprotecting.
    test::WriteAll(store.FilePath(), "[" + std::string(16 * 1024 * 1024, ' ') + "]");
    try {
        store.LoadPlans();
        ADD_FAILURE() << "loaded";
    } catch (const EVaultrixError& e) {
        EXPECT_NE(std::string(e.what()).find("16 MiB"), std::string::npos) << e.what();
    }
}

TEST(BackupPlans, EmptyDatabaseNameComesFromLegacySettings) {
    test::TTempDir dir;
    // The legacy database setting, stored protected under the MSSQLBackup/Database key path.
    TIniFile(dir.File("config.ini"), TFileSecrecy::Secret)
        .WriteString("MSSQLBackup", "Database",
                     ProtectString("EskiDB", "config.ini", "MSSQLBackup/Database"));
    auto plans = LoadFrom(dir, R"([{"ID":"1"},{"ID":"2","DatabaseName":"Yeni"}])");
    ASSERT_EQ(plans.size(), 2u);
    // Only the plan without a DatabaseName takes the legacy value, and its Name follows from it.
    EXPECT_EQ(plans[0].DatabaseName, "EskiDB");
    EXPECT_EQ(plans[0].Name, "EskiDB");
    EXPECT_EQ(plans[1].DatabaseName, "Yeni");
}

TEST(BackupPlanHelpers, LabelsSummariesAndPrefixes) {
    test::TTempDir dir;
    // A real folder, so the Firebird case naming it is treated as a folder source and labelled by
    // folder name.
    ForceDirectories(dir.File("FbKlasor"));
    struct Case {
        std::string Type, Db, Source, Name;
        bool All;
        std::string Summary, Label, Prefix, Caption;
    };
    // Each case gives summary, label, file prefix and caption. Semicolon lists show
    // comma-separated, AllDatabases replaces the named database with a fixed text, and prefixes
    // turn blanks into '_' and end in '_'. With nothing to name the plan by, the prefix is
    // "backup_".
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
    // Trimmed to "Gece: A/B", then ':', ' ' and '/' each become '_', giving "Gece__A_B" followed
    // by "_Birlesik_".
    EXPECT_EQ(CombinedArchivePrefix(named), "Gece__A_B_Birlesik_");
    named.Name = "  ";
    // A blank name falls back to "backup", as PlanFilePrefix does.
    EXPECT_EQ(CombinedArchivePrefix(named), "backup_Birlesik_");
    EXPECT_EQ(NormalizeBackupType(" FIREBIRD "), "firebird");
    // An empty type means "sql".
    EXPECT_EQ(NormalizeBackupType(""), "sql");
}

TEST(BackupPlanHelpers, SplitDatabaseNamesAndFirebirdFiles) {
    TBackupPlan p;
    p.DatabaseName = " Stok; Cari\r\n\r\nMuhasebe;\nStok ";
    // Split on ';' and line breaks, each part trimmed and empty parts dropped; the duplicate
    // "Stok" is kept.
    EXPECT_EQ(SplitDatabaseNames(p), (std::vector<std::string>{"Stok", "Cari", "Muhasebe", "Stok"}));
    p.DatabaseName = "   ";
    EXPECT_TRUE(SplitDatabaseNames(p).empty());

    test::TTempDir dir;
    for (const char* f : {"A.FDB", "b.gdb", "c.ib", "d.fbk"})
        test::WriteAll(dir.File(f), "x");
    // A directory named like a database file is not listed.
    ForceDirectories(dir.File("sub.fdb"));
    TBackupPlan fb;
    fb.BackupType = "firebird";
    fb.DatabaseName = dir.Path();
    EXPECT_TRUE(IsFirebirdFolderSource(fb));
    // Only .fdb, .gdb and .ib files are listed, in any letter case; the .fbk file is left out.
    EXPECT_EQ(ListFirebirdDatabaseFiles(fb),
              (std::vector<std::string>{dir.File("A.FDB"), dir.File("b.gdb"), dir.File("c.ib")}));
    fb.DatabaseName = dir.File("missing.fdb");
    EXPECT_FALSE(IsFirebirdFolderSource(fb));
    // A path that is not an existing folder is returned as given, even when it does not exist.
    EXPECT_EQ(ListFirebirdDatabaseFiles(fb), (std::vector<std::string>{dir.File("missing.fdb")}));
    fb.BackupType = "sql";
    // Plans that are not Firebird plans list nothing.
    EXPECT_TRUE(ListFirebirdDatabaseFiles(fb).empty());
}

TEST(BackupPlanHelpers, PlanDateTimeTextForms) {
    TDateTime v = 0;
    // Blanks around the text are trimmed before parsing.
    EXPECT_TRUE(TryParsePlanDateTime(" 2026-05-06 07:08:09 ", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:09");
    EXPECT_TRUE(TryParsePlanDateTime("2026-05-06T07:08:09", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:09");
    // The day.month.year form without seconds is read too, with seconds set to 00.
    EXPECT_TRUE(TryParsePlanDateTime("06.05.2026 07:08", v));
    EXPECT_EQ(FormatPlanDateTime(v), "2026-05-06 07:08:00");
    EXPECT_FALSE(TryParsePlanDateTime("", v));
    EXPECT_FALSE(TryParsePlanDateTime("yesterday", v));
}

namespace {

TBackupPlan EditorPlan(const std::string& id, const std::string& name) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.BackupType = "sql";
    p.DatabaseName = "Stok";
    p.IntervalMinutes = 60;
    return p;
}

// What the runner writes after a run.
void SetRunStatus(TBackupPlan& p, const std::string& message) {
    p.LastRunAt = EncodeDateTime(2026, 7, 1, 10, 0, 0);
    p.LastFullBackupAt = EncodeDateTime(2026, 6, 1, 10, 0, 0);
    p.LastStatus = kPlanStatusSuccess;
    p.LastMessage = message;
    p.LastBackupFile = "/yedek/" + message + ".bak";
}

void ServiceSavesStatus(const TBackupPlanStore& store, const std::string& id, const std::string& message) {
    // UpdatePlans passes the list as currently stored; the callback returns whether it found the
    // plan and changed it.
    store.UpdatePlans([&](TBackupPlans& plans) {
        const int index = FindPlanIndex(plans, id);
        if (index >= 0)
            SetRunStatus(plans[static_cast<size_t>(index)], message);
        return index >= 0;
    });
}

std::vector<std::string> IDs(const TBackupPlans& plans) {
    std::vector<std::string> ids;
    for (const auto& p : plans)
        ids.push_back(p.ID);
    return ids;
}

} // namespace

TEST(BackupPlanSaves, WindowEditKeepsTheStatusTheServiceSavedMeanwhile) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    store.SavePlans({EditorPlan("{A}", "Gece"), EditorPlan("{B}", "Ogle")});
    // The window's copy, loaded before the service writes any status.
    TBackupPlans window = store.LoadPlans();

    ServiceSavesStatus(store, "{A}", "Yedek alindi");

    TBackupPlan edited = window[0];
    edited.ID = "{a}"; // IDs compare without regard to case
    edited.Name = "Gece (yeni)";
    edited.IntervalMinutes = 240;
    edited.RarPassword = "yeni-sifre";
    // A stale status in the window's copy, which must not overwrite the one the service saved.
    edited.LastMessage = "eski pencere durumu";
    TBackupPlan added = EditorPlan(TBackupPlanStore::GeneratePlanID(), "Yeni");
    // A new plan brings its own status, and that status is kept as given.
    SetRunStatus(added, "kendi durumu");

    // The editable fields come from the caller and the run-status fields from the file as it is
    // now.
    const TBackupPlan saved = store.SavePlanByID(edited);
    EXPECT_EQ(saved.LastMessage, "Yedek alindi") << "the caller gets the plan as saved";
    store.SavePlanByID(added);

    const TBackupPlans stored = store.LoadPlans();
    // The edit replaces the plan at index 0 and keeps the stored ID "{A}", not the caller's "{a}";
    // the new plan goes at the end.
    ASSERT_EQ(IDs(stored), (std::vector<std::string>{"{A}", "{B}", added.ID}))
        << "edit in place, add at the end";
    EXPECT_EQ(stored[0].Name, "Gece (yeni)");
    EXPECT_EQ(stored[0].IntervalMinutes, 240);
    EXPECT_EQ(stored[0].RarPassword, "yeni-sifre");
    // The stored plan with the service's status applied, so the loop below compares only the
    // status fields.
    TBackupPlan service = stored[0];
    SetRunStatus(service, "Yedek alindi");
    for (const auto& [got, want] : {std::pair{stored[0], service}, std::pair{stored[2], added}}) {
        EXPECT_EQ(got.LastRunAt, want.LastRunAt) << got.ID;
        EXPECT_EQ(got.LastFullBackupAt, want.LastFullBackupAt) << got.ID;
        EXPECT_EQ(got.LastStatus, want.LastStatus) << got.ID;
        EXPECT_EQ(got.LastMessage, want.LastMessage) << got.ID;
        EXPECT_EQ(got.LastBackupFile, want.LastBackupFile) << got.ID;
    }
    EXPECT_EQ(stored[1].Name, "Ogle");
    // The untouched plan keeps its empty status.
    EXPECT_EQ(stored[1].LastRunAt, 0);

    // A blank ID is refused, and the count below shows nothing was written.
    EXPECT_THROW(store.SavePlanByID(EditorPlan(" ", "Kimliksiz")), EVaultrixError);
    EXPECT_EQ(store.LoadPlans().size(), 3u);
}

TEST(BackupPlanSaves, DeleteByIDKeepsTheOthersAndTheirStatus) {
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    store.SavePlans({EditorPlan("{A}", "A"), EditorPlan("{B}", "B"), EditorPlan("{C}", "C")});
    // Every plan gets its own run status, so the check after the delete shows the remaining
    // statuses were not disturbed.
    for (const char* id : {"{A}", "{B}", "{C}"})
        ServiceSavesStatus(store, id, std::string("durum ") + id);

    // The ID matches regardless of case here too.
    EXPECT_TRUE(store.DeletePlanByID("{b}"));
    TBackupPlans stored = store.LoadPlans();
    ASSERT_EQ(IDs(stored), (std::vector<std::string>{"{A}", "{C}"}));
    EXPECT_EQ(stored[0].LastMessage, "durum {A}");
    EXPECT_EQ(stored[1].LastMessage, "durum {C}");

    const std::string before = test::ReadAll(store.FilePath());
    EXPECT_FALSE(store.DeletePlanByID("{B}")) << "already gone";
    EXPECT_EQ(test::ReadAll(store.FilePath()), before) << "nothing to delete, nothing written";
    // An empty ID raises an error, while a well-formed ID that is absent only returns false.
    EXPECT_THROW(store.DeletePlanByID(""), EVaultrixError);
}

// A damaged plan file must never be replaced by a list that holds only the saved plan; a file
// that cannot be unprotected is set aside and kept, as on any load; an empty file holds nothing.
TEST(BackupPlanSaves, SavesByIDNeverWriteOverAPlanFileTheyCannotRead) {
    struct Case {
        const char* Name;
        std::string Stored; // written as it stands
        bool SaveWorks;
    };
    const auto protect = [](const std::string& json) { return ProtectString(json, kPlansFileName, ""); };
    // Each unreadable form blocks saves and deletes by ID; only the empty file counts as holding
    // no plans.
    const Case cases[] = {
        {"not JSON", protect(R"([{"ID":"{A}","Name":"A"})"), false},
        {"not a list", protect(R"({"ID":"{A}"})"), false},
        {"element not an object", protect(R"([{"ID":"{A}"}, 5])"), false},
        {"plain text of an older version, not JSON", "[{\"ID\":\"{A}\"", false},
        {"cannot be unprotected", "dpapi:AAAAnotvalid", false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        TBackupPlanStore store(dir.Path());
        test::WriteAll(store.FilePath(), c.Stored);
        const TBackupPlan plan = EditorPlan("{N}", "Yeni");
        if (!c.SaveWorks) {
            EXPECT_THROW(store.SavePlanByID(plan), EVaultrixError);
            EXPECT_THROW(store.DeletePlanByID("{A}"), EVaultrixError);
            // The stored bytes are left exactly as they were.
            EXPECT_EQ(test::ReadAll(store.FilePath()), c.Stored);
            continue;
        }
        // An empty file counts as no plans, so the save writes a list holding only the new plan.
        store.SavePlanByID(plan);
        EXPECT_EQ(IDs(store.LoadPlans()), std::vector<std::string>{"{N}"});
        if (!c.Stored.empty()) {
            EXPECT_EQ(test::ReadAll(store.FilePath() + ".corrupt"), c.Stored);
        }
    }
}

// A local user who may write the folder but not read the plan file (a wrongly set up desktop
// user): the save fails instead of replacing the service's plans.
TEST(BackupPlanSaves, UserWhoCannotReadThePlanFileCannotReplaceIt) {
    // Root can read any file, so the case needs root in order to run the save as another user who
    // is refused by the file mode.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a user who may not read the plan file";
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    store.SavePlans({EditorPlan("{A}", "A"), EditorPlan("{B}", "B")});
    const std::string before = test::ReadAll(store.FilePath());
    // Mode 0 keeps ordinary users from reading the file, while the folder is open to all, so such
    // a user could still put a new file in its place.
    ASSERT_EQ(chmod(store.FilePath().c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    const std::string outcome = test::RunUnprivileged([&] {
        try {
            store.SavePlanByID(EditorPlan("{N}", "Yeni"));
            return std::string("saved");
        } catch (const EVaultrixError& e) {
            return std::string(e.what());
        }
    });
    // The save stops at reading the file instead of writing a list without the service's plans.
    EXPECT_NE(outcome.find("Plan dosyasi okunamadi"), std::string::npos) << outcome;
    EXPECT_EQ(test::ReadAll(store.FilePath()), before);
}

// Two processes, each a window saving 30 edits of its own plan from a copy loaded once, while
// this process records run statuses of every plan and adds and deletes plans from two threads.
TEST(BackupPlanSaves, ConcurrentWritersLoseNothing) {
    constexpr int kEdits = 30;
    test::TTempDir dir;
    TBackupPlanStore store(dir.Path());
    store.SavePlans({EditorPlan("{P0}", "P0"), EditorPlan("{P1}", "P1"), EditorPlan("{P2}", "P2")});
    // Each window loads its copy once and then saves its own plan 30 times from that stale copy;
    // only merging by ID keeps the others' changes.
    const auto windowEdits = [&](int index) {
        TBackupPlan mine = store.LoadPlans()[static_cast<size_t>(index)];
        for (int i = 1; i <= kEdits; ++i) {
            mine.Description = "duzenleme " + std::to_string(i);
            mine.IntervalMinutes = i;
            store.SavePlanByID(mine);
        }
    };

    std::vector<pid_t> children;
    for (int k = 0; k < 2; ++k) {
        // The forked children are separate processes using the same store path, so whatever keeps
        // saves apart must work across processes, not only across threads.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                windowEdits(k);
            } catch (...) {
                rc = 1;
            }
            _exit(rc);
        }
        children.push_back(pid);
    }
    // Rewrites the status of every plan 30 times while the windows are saving edits.
    std::jthread service([&] {
        for (int i = 1; i <= kEdits; ++i)
            store.UpdatePlans([i](TBackupPlans& plans) {
                for (auto& p : plans)
                    SetRunStatus(p, "calistirma " + std::to_string(i));
                return true;
            });
    });
    std::jthread adder([&] {
        windowEdits(2);
        for (int i = 0; i < kEdits; ++i) {
            const std::string id = "{N" + std::to_string(i) + "}";
            store.SavePlanByID(EditorPlan(id, id));
            // Even-numbered added plans are deleted again right after being added, so only the odd
            // ones remain.
            if (i % 2 == 0)
                store.DeletePlanByID(id);
        }
    });
    service.join();
    adder.join();
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child exits with 1 if any of its saves threw, so a refused save fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const TBackupPlans stored = store.LoadPlans();
    std::vector<std::string> expected = {"{P0}", "{P1}", "{P2}"};
    // The odd N IDs from 1 to 29, in the order they were added after the three original plans.
    for (int i = 1; i < kEdits; i += 2)
        expected.push_back("{N" + std::to_string(i) + "}");
    ASSERT_EQ(IDs(stored), expected);
    for (size_t k = 0; k < 3; ++k) {
        // Each window's last edit and the service's last status both survive on every original
        // plan.
        EXPECT_EQ(stored[k].Description, "duzenleme " + std::to_string(kEdits)) << k;
        EXPECT_EQ(stored[k].IntervalMinutes, kEdits) << k;
        EXPECT_EQ(stored[k].LastMessage, "calistirma " + std::to_string(kEdits)) << k;
    }
}

// A plan file that exists but cannot be read (cut short, protected under another machine-id,
// damaged inside) is never "no plans": every load and every save raises, the file stays where it
// is for a repair, and its bytes are kept once in a numbered .corrupt copy that never replaces an
// earlier one, said once in the log.
TEST(BackupPlans, AnUnreadableFileIsNeverAnEmptyListAndIsKeptAside) {
    // The log is opened in the same folder, so the errors written by the loads can be counted at
    // the end.
    test::TScopedConfigDir dir;
    InitLogger(dir.Path());
    TBackupPlanStore store(dir.Path());
    const auto protect = [](const std::string& json) { return ProtectString(json, kPlansFileName, ""); };
    const std::string good = protect(R"([{"ID":"{A}","Name":"A"}])");
    std::string otherMachine;
    {
        // Protect under another machine identity, then restore the previous one so the store reads
        // with this machine's.
        const auto old = SetMachineIdentityOverride(std::string("0123456789abcdef0123456789abcdef"));
        otherMachine = protect(R"([{"ID":"{A}","Name":"A"}])");
        SetMachineIdentityOverride(old);
    }
    // Every form of unreadable file. In the RarPasswordProtected case a single field that cannot
    // be unprotected makes the whole file unreadable.
    const struct {
        const char* Name;
        std::string Stored;
    } cases[] = {
        {"protected text cut short", "\xEF\xBB\xBF" + good.substr(0, good.size() / 2)},
        {"protected on another machine", "\xEF\xBB\xBF" + otherMachine},
        {"not JSON", protect(R"([{"ID":"{A}","Name":"A"})")},
        {"not a list", protect(R"({"ID":"{A}"})")},
        {"element not an object", protect(R"([{"ID":"{A}"}, 5])")},
        {"password of another machine", protect(R"([{"ID":"{A}","RarPasswordProtected":"dpapi:bad"}])")},
        {"plain text of an older version cut short", "[{\"ID\":\"{A}\""},
    };
    // An earlier unnumbered .corrupt copy that must survive; new copies take numbered names
    // instead.
    test::WriteAll(store.FilePath() + ".corrupt", "an earlier copy");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ++n;
        test::WriteAll(store.FilePath(), c.Stored);
        // Loading twice must raise both times and still leave only one copy.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                store.LoadPlans();
                ADD_FAILURE() << "loaded";
            } catch (const EVaultrixError& e) {
                EXPECT_NE(std::string(e.what()).find("Plan dosyasi okunamadi"), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_THROW(store.SavePlanByID(EditorPlan("{N}", "Yeni")), EVaultrixError);
        EXPECT_THROW(store.DeletePlanByID("{A}"), EVaultrixError);
        // Even a full SavePlans is refused while the file cannot be read.
        EXPECT_THROW(store.SavePlans({EditorPlan("{N}", "Yeni")}), EVaultrixError);
        EXPECT_EQ(test::ReadAll(store.FilePath()), c.Stored) << "left in place, unchanged";
        // Case n's bytes go to .corrupt.n, since each earlier case already holds a lower number.
        EXPECT_EQ(test::ReadAll(store.FilePath() + ".corrupt." + std::to_string(n)), c.Stored);
        EXPECT_FALSE(FileExists(store.FilePath() + ".corrupt." + std::to_string(n + 1))) << "one copy";
    }
    EXPECT_EQ(test::ReadAll(store.FilePath() + ".corrupt"), "an earlier copy");
    const std::string log = test::ReadAll(dir.File("log.txt"));
    size_t errors = 0;
    for (size_t at = log.find("[ERROR] Plan dosyasi okunamadi"); at != std::string::npos;
         at = log.find("[ERROR] Plan dosyasi okunamadi", at + 1))
        ++errors;
    // One log error per damaged file, seven in all, not one per failed load or save.
    EXPECT_EQ(errors, std::size(cases)) << log;

    // Mended by hand: read and saved again.
    test::WriteAll(store.FilePath(), good);
    // Once the file reads again the store works normally: it loads, and a save by ID adds a plan.
    EXPECT_EQ(store.LoadPlans().size(), 1u);
    store.SavePlanByID(EditorPlan("{N}", "Yeni"));
    EXPECT_EQ(store.LoadPlans().size(), 2u);
}
