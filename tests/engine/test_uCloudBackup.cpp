/*
 * Tests the cloud backup engine through TEngineFixture. SetSqlState describes what the SQL server
 * reports, refuses or fails on. SqlCalls and RarCalls record what the engine requested, and
 * fx.Cloud records uploads, history labels and restore sources. Each test builds an engine with
 * MakeEngine, calls BackupPlan, ArchiveAndUpload, ListDatabases or a connection test, then checks
 * the flag, summary message, file list and last event stage. The cases cover database lists, the
 * full or differential choice, connection encryption, remote path mapping, combined archives,
 * archiving and the Google sign-in requirement.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"
#include "engine/uCloudBackup.h"
#include "engine/uTdeBaselineStore.h"
#include "foundation/uTextFile.h"
#include "platform/uPlatform.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Lists, in call order, the database of each SQL call that carried a backup request, so tests see
// which databases were actually backed up.
std::vector<std::string> BackedUpDatabases(const TEngineFixture& fx) {
    std::vector<std::string> names;
    for (const auto& call : fx.SqlCalls())
        if (call.contains("backup"))
            names.push_back(call["backup"]["database"].get<std::string>());
    return names;
}

} // namespace

TEST(CloudBackup, ThreeDatabasesOneFailingGiveCountsAndLines) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok", "Cari", "Fatura"}},
                    {"fail", {{"Cari", "Msg 3201, Level 16, State 1\nCannot open backup device 'X'."}}}});
    auto engine = fx.MakeEngine();
    std::string file, message;
    // The list splits on both ";" and line breaks, giving three names. One failure makes the run
    // return false, while the other two are still backed up and uploaded.
    EXPECT_FALSE(engine->BackupPlan(fx.SqlPlan("Stok;Cari\r\nFatura"), file, message));
    EXPECT_TRUE(
        message.rfind("2 veritabani yedeklendi, 1 hata. Stok: basarili | Cari: hatali - SQL Server hatasi: "
                      "Msg 3201",
                      0) == 0)
        << message;
    EXPECT_TRUE(Contains(message, "Cannot open backup device 'X'. | Fatura: basarili")) << message;
    // The successful backup paths are joined with "; " in list order, and the failed database is
    // left out.
    EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak") + "; " + JoinPath(fx.BackupDir(), "Fatura_.bak"));
    EXPECT_EQ(fx.Events.back().Stage, "Hata");
    // History is written only for the databases that succeeded.
    EXPECT_EQ(fx.Cloud->HistoryLabels, (std::vector<std::string>{"Stok", "Fatura"}));
    // Every run file is gone, whatever the outcome.
    EXPECT_TRUE(std::filesystem::is_empty(fx.WorkFolder()));
}

TEST(CloudBackup, AllDatabasesTakesTheMultiPathEvenForOneDatabase) {
    TEngineFixture fx;
    // With no system databases reported, AllDatabases finds only Stok, yet the summary still uses
    // the counted multi-database form.
    fx.SetSqlState({{"databases", {"Stok"}}, {"system", TJson::array()}});
    auto plan = fx.SqlPlan("");
    plan.AllDatabases = true;
    std::string file, message;
    EXPECT_TRUE(fx.MakeEngine()->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(message, "1 veritabani yedeklendi, 0 hata. Stok: basarili");
    EXPECT_EQ(fx.Events.front().Message,
              "Tum veritabanlari (sistem DB dahil) SQL sunucusundan sorgulaniyor.");
    EXPECT_EQ(fx.Events.back().Stage, "Upload Tamamlandi");
    EXPECT_TRUE(fx.Events.back().UploadCompleted);
}

TEST(CloudBackup, QuotaFailureStopsTheRemainingDatabases) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"A", "B", "C", "D"}}});
    // B's upload fails with a capacity message that IsDiskSpaceError accepts. C and D are
    // therefore never backed up, and the summary ends with the stop note.
    fx.Cloud->FailUploadOf["B_.bak"] = "Google Drive kapasitesi yetersiz: 10 MB gerekli.";
    std::string file, message;
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(fx.SqlPlan("A;B;C;D"), file, message));
    EXPECT_EQ(message,
              "1 veritabani yedeklendi, 1 hata. A: basarili | B: hatali - Google Drive kapasitesi yetersiz: "
              "10 MB gerekli. | Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.");
    EXPECT_EQ(BackedUpDatabases(fx), (std::vector<std::string>{"A", "B"}));
}

TEST(CloudBackup, PreconditionsComeFirst) {
    TEngineFixture fx;
    struct TCase {
        std::string Type, Database;
        bool SqlEnabled;
        std::string Expected;
    };
    // Missing or disabled SQL settings, disabled Firebird settings and a blank database name each
    // fail before any SQL call is made.
    const std::vector<TCase> cases = {
        {"sql", "Stok", false, "MSSQL backup ayarlari eksik."},
        {"firebird", "/x.fdb", true, "Firebird backup ayarlari etkin degil."},
        {"sql", "  ", true, "Plan icin veritabani adi/yolu girilmemis."},
    };
    for (const auto& c : cases) {
        fx.Config.Enabled = c.SqlEnabled;
        auto plan = fx.SqlPlan(c.Database);
        plan.BackupType = c.Type;
        std::string file, message;
        EXPECT_FALSE(fx.MakeEngine()->BackupPlan(plan, file, message));
        EXPECT_EQ(message, c.Expected);
        EXPECT_EQ(fx.Events.back().Stage, "Hata");
    }
    EXPECT_TRUE(fx.SqlCalls().empty());
    // A folder plan needs neither database setting.
    auto folder = fx.SqlPlan("");
    // A folder plan succeeds with the SQL settings still disabled from the last case, and reports
    // the source folder itself as the file.
    folder.BackupType = "folder";
    folder.SourceFolder = fx.File("src");
    std::string file, message;
    EXPECT_TRUE(fx.MakeEngine()->BackupPlan(folder, file, message));
    EXPECT_EQ(file, fx.File("src"));
}

TEST(CloudBackup, DifferentialChoiceReachesTheScriptAndTheFileName) {
    // A default plan is always a full backup.
    EXPECT_EQ(SqlBackupKind(TBackupPlan{}, Now()), "Full");
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    const TDateTime now = Now();
    struct TCase {
        bool Differential;
        TDateTime LastFull;
        std::string File, Options;
    };
    // Dates are in days. Differential off gives the plain name, and no full backup yet (0) gives a
    // full in the _FULL file. A full 10 days old allows DIFFERENTIAL and the _DIFF file. A full 31
    // days old, or one dated in the future, forces a full again.
    const std::vector<TCase> cases = {
        {false, now - 1, "Stok_.bak", "FORMAT,INIT,COMPRESSION,CHECKSUM"},
        {true, 0, "Stok__FULL.bak", "FORMAT,INIT,COMPRESSION,CHECKSUM"},
        {true, now - 10, "Stok__DIFF.bak", "FORMAT,INIT,DIFFERENTIAL,COMPRESSION,CHECKSUM"},
        {true, now - 31, "Stok__FULL.bak", "FORMAT,INIT,COMPRESSION,CHECKSUM"},
        {true, now + 5, "Stok__FULL.bak", "FORMAT,INIT,COMPRESSION,CHECKSUM"}, // clock set back
    };
    for (const auto& c : cases) {
        auto plan = fx.SqlPlan("Stok");
        plan.EnableDifferential = c.Differential;
        plan.LastFullBackupAt = c.LastFull;
        std::string file, message;
        EXPECT_TRUE(fx.MakeEngine()->BackupPlan(plan, file, message)) << message;
        EXPECT_EQ(file, JoinPath(fx.BackupDir(), c.File));
        TJson backup;
        for (const auto& call : fx.SqlCalls())
            if (call.contains("backup"))
                backup = call["backup"];
        std::string options;
        for (const auto& o : backup["options"])
            options += (options.empty() ? "" : ",") + o.get<std::string>();
        // The options are joined in the order the engine sent them, so the expected strings also
        // fix that order.
        EXPECT_EQ(options, c.Options) << c.File;
    }
}

TEST(CloudBackup, ADifferentialTheServerRefusesBecomesAFullBackupInTheFullFile) {
    TEngineFixture fx;
    // The server refuses a differential of Stok. The engine falls back to a full in the _FULL
    // file, uploads only that, and leaves no _DIFF file.
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}, {"noFullBackup", {"Stok"}}});
    auto plan = fx.SqlPlan("Stok");
    plan.EnableDifferential = true;
    // 10.0 / 1440 of a day is ten minutes, well inside the differential window.
    plan.LastFullBackupAt = Now() - 10.0 / 1440;
    std::string file, message;
    ASSERT_TRUE(fx.MakeEngine()->BackupPlan(plan, file, message)) << message;
    const std::string full = JoinPath(fx.BackupDir(), "Stok__FULL.bak");
    EXPECT_EQ(file, full);
    EXPECT_EQ(fx.Cloud->Uploads.back(), (std::vector<std::string>{full}));
    EXPECT_FALSE(FileExists(JoinPath(fx.BackupDir(), "Stok__DIFF.bak")));
    EXPECT_EQ(message, "Yedek alindi ve Drive'a yuklendi: Stok__FULL.bak | Fark yedegi yerine tam yedek "
                       "alindi: veritabaninin henuz tam yedegi yok.");

    // In a list of databases: master never takes a differential, Cari has its full backup.
    WriteAll(JoinPath(fx.BackupDir(), "master__FULL.bak"), "older full backup");
    // master is always backed up full and overwrites the older master__FULL.bak, as the changed
    // contents show. Cari, which already has a full backup, takes a differential.
    plan.DatabaseName = "master;Cari";
    ASSERT_TRUE(fx.MakeEngine()->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(message, "2 veritabani yedeklendi, 0 hata. master: basarili - Fark yedegi yerine tam yedek "
                       "alindi: master veritabaninin yalnizca tam yedegi alinabilir. | Cari: basarili");
    EXPECT_EQ(file, JoinPath(fx.BackupDir(), "master__FULL.bak") + "; " +
                        JoinPath(fx.BackupDir(), "Cari__DIFF.bak"));
    EXPECT_NE(ReadAll(JoinPath(fx.BackupDir(), "master__FULL.bak")), "older full backup");
    // The differential request named where its full backup would go.
    bool named = false;
    // Each matching call overwrites named, so the last backup call for Cari decides the result.
    for (const auto& call : fx.SqlCalls())
        if (call.contains("backup") && call["backup"]["database"] == "Cari")
            named = call["backup"]["path"] == JoinPath(fx.BackupDir(), "Cari__DIFF.bak");
    EXPECT_TRUE(named);
}

TEST(CloudBackup, ConnectionSettingsReachSqlcmdAndCertificateFailuresSayWhatToChange) {
    TEngineFixture fx;
    // A self-signed certificate fails verification, and the error advises
    // TrustServerCertificate=true. Setting it adds "-C" to the flags. A server without TLS gets
    // advice naming EncryptConnection=false, and turning that off changes the encryption value
    // sent.
    fx.SetSqlState({{"databases", {"Stok"}}, {"certificate", "self-signed"}});
    std::string error;
    EXPECT_FALSE(fx.MakeEngine()->TestConnection(error));
    EXPECT_TRUE(Contains(error, "certificate verify failed")) << error;
    EXPECT_TRUE(Contains(error, "TrustServerCertificate=true")) << error;
    EXPECT_EQ(fx.SqlCalls().back()["encryption"], "m");

    std::string file, message;
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(fx.SqlPlan("Stok"), file, message));
    EXPECT_TRUE(Contains(message, "TrustServerCertificate=true")) << message;

    fx.Config.TrustServerCertificate = true;
    EXPECT_TRUE(fx.MakeEngine()->TestConnection(error)) << error;
    EXPECT_EQ(fx.SqlCalls().back()["flags"], TJson({"-C", "-W", "-b", "-r0", "-x"}));
    EXPECT_TRUE(fx.MakeEngine()->BackupPlan(fx.SqlPlan("Stok"), file, message)) << message;

    fx.SetSqlState({{"databases", {"Stok"}}, {"serverTls", false}});
    EXPECT_FALSE(fx.MakeEngine()->TestConnection(error));
    EXPECT_TRUE(Contains(error, "EncryptConnection=false")) << error;
    fx.Config.EncryptConnection = false;
    EXPECT_TRUE(fx.MakeEngine()->TestConnection(error)) << error;
    EXPECT_EQ(fx.SqlCalls().back()["encryption"], "o");
}

TEST(CloudBackup, ARemoteServersBackupIsFoundThroughThePathMapping) {
    TEngineFixture fx;
    // The server writes to D:\Yedek on its own disk; this machine has that folder mounted.
    std::filesystem::create_directories(fx.File("server/D/Yedek"));
    std::filesystem::create_directories(fx.File("mnt"));
    std::filesystem::create_directory_symlink(fx.File("server/D/Yedek"), fx.File("mnt/sqlyedek"));
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}, {"serverRoot", fx.File("server")}});
    fx.Config.BackupOutputDir = "D:\\Yedek";

    // Without the mapping the file cannot be found, and the message says what to do.
    std::string file, message;
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(fx.SqlPlan("Stok"), file, message));
    EXPECT_EQ(message,
              "SQL backup olustu ancak uygulama backup dosyasina erisemedi: D:\\Yedek\\Stok_.bak. "
              "Uzak SQL Server kullaniyorsaniz sunucunun yedek klasorunu bu makineye baglayin (or. "
              "/mnt/sqlyedek) ve SQL Server ayarlarinda klasor eslemesini girin: sunucunun gordugu yol "
              "(config.ini [MSSQLBackup] PathMapServer, or. D:\\Yedek) ve bu makinedeki yolu "
              "(PathMapLocal).");
    EXPECT_TRUE(FileExists(fx.File("server/D/Yedek/Stok_.bak")));
    EXPECT_FALSE(DirectoryExists("D:\\Yedek")); // no stray folder named after the server's path

    // The server side of the mapping uses lower case, forward slashes and a trailing slash, yet
    // still matches D:\Yedek.
    fx.Config.PathMapServer = "d:/yedek/";
    fx.Config.PathMapLocal = fx.File("mnt/sqlyedek");
    auto engine = fx.MakeEngine();
    ASSERT_TRUE(engine->BackupPlan(fx.SqlPlan("Stok"), file, message)) << message;
    EXPECT_EQ(file, fx.File("mnt/sqlyedek/Stok_.bak"));
    EXPECT_EQ(fx.Cloud->Uploads.back(), (std::vector<std::string>{fx.File("mnt/sqlyedek/Stok_.bak")}));
    // Local retention and the clean-up of failed files look in the same folder.
    EXPECT_EQ(fx.Cloud->BackupDirectory(fx.SqlPlan("Stok")), fx.File("mnt/sqlyedek"));
    // The server is still told its own path.
    EXPECT_NE(fx.SqlCalls().back()["query"].get<std::string>().find("N'D:\\Yedek\\Stok_.bak'"),
              std::string::npos);

    // A combined archive is made in the same folder, as this machine sees it.
    auto plan = fx.SqlPlan("Stok;Cari");
    plan.CombineMultiDbArchive = true;
    ASSERT_TRUE(fx.MakeEngine()->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(fx.Cloud->CombinedUploads.back(),
              (std::vector<std::string>{fx.File("mnt/sqlyedek/Gece_yedegi_Birlesik_.rar")}));
    EXPECT_TRUE(FileExists(fx.File("server/D/Yedek/Gece_yedegi_Birlesik_.rar")));
}

TEST(CloudBackup, CombinedRunArchivesOnlyTheGoodDatabases) {
    TEngineFixture fx;
    fx.SetSqlState(
        {{"databases", {"Stok", "Cari"}}, {"fail", {{"Cari", "Msg 911, Level 16\nno such database"}}}});
    auto plan = fx.SqlPlan("Stok;Cari");
    plan.CombineMultiDbArchive = true;
    plan.Name = "Muhasebe Gece";
    std::string file, message;
    // Only Stok goes into one rar. Its name comes from the plan name with the space turned into an
    // underscore, plus "_Birlesik_". The run still returns false because Cari failed.
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(plan, file, message));
    EXPECT_TRUE(
        message.rfind("1 veritabani birlesik arsivde yedeklendi, 1 hata. Yedek alindi ve Drive'a yuklendi: "
                      "Muhasebe_Gece_Birlesik_.rar | Stok: basarili | Cari: hatali - ",
                      0) == 0)
        << message;
    ASSERT_EQ(fx.Cloud->CombinedUploads.size(), 1u);
    EXPECT_EQ(fx.Cloud->CombinedUploads[0],
              (std::vector<std::string>{JoinPath(fx.BackupDir(), "Muhasebe_Gece_Birlesik_.rar")}));
    EXPECT_EQ(fx.RarCalls().size(), 1u);
    // Written even with a failed database, since the archive went up.
    EXPECT_EQ(fx.Cloud->HistoryLabels.size(), 1u);

    // With no databases on the server both names fail, the summary switches to the plain count
    // form, and rar is not called again.
    fx.SetSqlState({{"databases", TJson::array()}});
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(plan, file, message));
    EXPECT_TRUE(message.rfind("0 veritabani yedeklendi, 2 hata. Stok: hatali - ", 0) == 0) << message;
    EXPECT_EQ(fx.RarCalls().size(), 1u); // nothing archived the second time
}

TEST(CloudBackup, ListDatabasesReturnsTheScriptMessageAlsoOnFailure) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}});
    auto engine = fx.MakeEngine();
    // names starts non-empty to show it gets replaced. The list comes back sorted, and including
    // system databases raises it to five.
    std::vector<std::string> names{"old"};
    std::string error;
    EXPECT_TRUE(engine->ListDatabases(names, error, false));
    EXPECT_EQ(names, (std::vector<std::string>{"Cari", "Stok"}));
    EXPECT_EQ(error, "2 veritabani bulundu.");
    EXPECT_TRUE(engine->ListDatabases(names, error, true));
    EXPECT_EQ(names.size(), 5u);

    fx.SetSqlState({{"loginError", "Msg 18456, Level 14\nLogin failed for user 'sa'."}});
    EXPECT_FALSE(engine->ListDatabases(names, error, true));
    // On failure names is cleared, error carries the server's login message, and the run folder is
    // left empty.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(Contains(error, "Login failed for user 'sa'.")) << error;
    EXPECT_TRUE(std::filesystem::is_empty(fx.File("tmp/VaultrixSqlBackup")));

    // An empty user name counts as missing settings, and the check happens before anything is run.
    fx.Config.UserName = "";
    EXPECT_FALSE(fx.MakeEngine()->ListDatabases(names, error, true));
    EXPECT_EQ(error, "MSSQL backup ayarlari eksik.");
}

TEST(CloudBackup, ConnectionTests) {
    TEngineFixture fx;
    auto engine = fx.MakeEngine();
    std::string error;
    EXPECT_TRUE(engine->TestConnection(error)) << error;
    EXPECT_TRUE(Contains(error, "SQL Server baglantisi basarili"));
    // The password arrives through the environment, with its quote intact.
    EXPECT_EQ(fx.SqlCalls().back()["passwordFromEnv"], "gizli'Parola");
    // Encrypted, with the server certificate verified, unless the settings say otherwise.
    EXPECT_EQ(fx.SqlCalls().back()["encryption"], "m");
    EXPECT_EQ(fx.SqlCalls().back()["flags"], TJson({"-W", "-b", "-r0", "-x"}));
    EXPECT_FALSE(engine->TestFirebirdConnection(error));
    EXPECT_EQ(error, "Firebird backup ayarlari etkin degil.");
}

TEST(CloudBackup, WithoutAGoogleSignInTheBackupStaysLocalAndTheRunFails) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    std::string file, message;
    // MakeEngine(true) builds an engine without a Google token. The backup is still made and kept,
    // but the run fails.
    EXPECT_FALSE(fx.MakeEngine(true)->BackupPlan(fx.SqlPlan("Stok"), file, message));
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
    EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak"));
    EXPECT_TRUE(FileExists(file)); // the backup stays, under its own name
    EXPECT_EQ(fx.Events.back().Stage, "Hata");
}

TEST(CloudBackup, OneNameWithASeparatorLeftOverIsThatDatabase) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    // A trailing separator, surrounding blanks or a CRLF all reduce to the single name Stok, which
    // takes the single-database file name.
    for (const char* name : {"Stok;", " Stok\r\n", "Stok"}) {
        std::string file, message;
        EXPECT_TRUE(fx.MakeEngine()->BackupPlan(fx.SqlPlan(name), file, message)) << message;
        EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak"));
        EXPECT_EQ(BackedUpDatabases(fx).back(), "Stok");
    }
}

TEST(CloudBackup, DiskSpacePhrases) {
    // Matching trims the text and ignores case. "disk dolu" and a bare "kota" lack the required
    // phrases, and so does the empty string.
    for (const char* yes : {"  Disk alani yetersiz ", "KOTA YETERSIZ", "hesap kotasi asiliyor!",
                            "Google Drive kapasitesi yetersiz"})
        EXPECT_TRUE(IsDiskSpaceError(yes)) << yes;
    for (const char* no : {"", "disk dolu", "kota"})
        EXPECT_FALSE(IsDiskSpaceError(no)) << no;
}

TEST(CloudBackup, ArchiveStepDecidesWhatIsUploaded) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    const std::string bak = JoinPath(fx.BackupDir(), "Stok_.bak");
    struct TCase {
        bool Encrypt;
        int SplitMB;
        size_t Bytes;
        const char* RarMode;
        bool Ok;
        std::vector<std::string> Uploaded;
    };
    // A 1 MB split leaves exactly 1 MiB as one file, while 2500 KiB becomes three volumes because
    // 2500 / 1024 rounds up to 3. "novolumes" makes splitting fail, so the raw file goes up.
    // Encryption gives one .rar, and "fail" uploads nothing and fails with exit code 3.
    const std::vector<TCase> cases = {
        {false, 0, 100, "", true, {"Stok_.bak"}},
        {false, 1, 1024 * 1024, "", true, {"Stok_.bak"}}, // exactly one volume: left alone
        {false, 1, 2500 * 1024, "", true, {"Stok_.part1.rar", "Stok_.part2.rar", "Stok_.part3.rar"}},
        {false, 1, 2500 * 1024, "novolumes", true, {"Stok_.bak"}}, // automatic split failed: raw file
        {true, 0, 100, "", true, {"Stok_.rar"}},
        {true, 0, 100, "fail", false, {}}, // a password was asked for: nothing unprotected goes up
    };
    for (const auto& c : cases) {
        auto plan = fx.SqlPlan("Stok");
        plan.UseRarEncryption = c.Encrypt;
        plan.RarPassword = c.Encrypt ? "pw" : "";
        plan.RarSplitVolumeMB = c.SplitMB;
        WriteAll(bak, std::string(c.Bytes, 'b'));
        // The variable steers the fixture's rar for this case only, and is restored at the end of
        // each iteration.
        TScopedEnv mode("STANDIN_RAR_MODE", std::string(c.RarMode));
        fx.Cloud->Uploads.clear();
        fx.Events.clear();
        std::string file = bak, message;
        EXPECT_EQ(fx.MakeEngine()->ArchiveAndUpload(plan, file, message), c.Ok) << message;
        std::vector<std::string> uploaded;
        for (const auto& f : fx.Cloud->Uploads.empty() ? std::vector<std::string>{} : fx.Cloud->Uploads[0])
            uploaded.push_back(ExtractFileName(f));
        EXPECT_EQ(uploaded, c.Uploaded) << c.Bytes << " " << c.RarMode;
        if (!c.Ok) {
            EXPECT_EQ(message, "RAR arsivi olusturulamadi. Cikis kodu: 3");
            EXPECT_EQ(fx.Events.back().Stage, "Hata");
        }
        if (c.Encrypt && c.Ok) {
            // For an encrypted run the restore source recorded is the .rar, not the .bak.
            EXPECT_EQ(fx.Cloud->RestoreSources.back(), JoinPath(fx.BackupDir(), "Stok_.rar"));
        }
    }
}

TEST(CloudBackup, DriveOperationsNeedAGoogleSignIn) {
    TEngineFixture fx;
    auto engine = fx.MakeEngine(true);
    // files and message start non-empty so the test can see that a failure resets files and
    // replaces message.
    std::vector<TDriveFileInfo> files(2);
    std::string message = "old";
    EXPECT_FALSE(engine->ListPlanDriveBackups(fx.SqlPlan("Stok"), files, message));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
    EXPECT_FALSE(engine->DownloadPlanBackups(fx.SqlPlan("Stok"), fx.File("dl"), message));
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
}
