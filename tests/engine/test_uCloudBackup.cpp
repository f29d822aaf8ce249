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
    EXPECT_FALSE(engine->BackupPlan(fx.SqlPlan("Stok;Cari\r\nFatura"), file, message));
    EXPECT_TRUE(
        message.rfind("2 veritabani yedeklendi, 1 hata. Stok: basarili | Cari: hatali - SQL Server hatasi: "
                      "Msg 3201",
                      0) == 0)
        << message;
    EXPECT_TRUE(Contains(message, "Cannot open backup device 'X'. | Fatura: basarili")) << message;
    EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak") + "; " + JoinPath(fx.BackupDir(), "Fatura_.bak"));
    EXPECT_EQ(fx.Events.back().Stage, "Hata");
    EXPECT_EQ(fx.Cloud->HistoryLabels, (std::vector<std::string>{"Stok", "Fatura"}));
    // Every run file is gone, whatever the outcome.
    EXPECT_TRUE(std::filesystem::is_empty(fx.WorkFolder()));
}

TEST(CloudBackup, AllDatabasesTakesTheMultiPathEvenForOneDatabase) {
    TEngineFixture fx;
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
    folder.BackupType = "folder";
    folder.SourceFolder = fx.File("src");
    std::string file, message;
    EXPECT_TRUE(fx.MakeEngine()->BackupPlan(folder, file, message));
    EXPECT_EQ(file, fx.File("src"));
}

TEST(CloudBackup, DifferentialChoiceReachesTheScriptAndTheFileName) {
    EXPECT_EQ(SqlBackupKind(TBackupPlan{}, Now()), "Full");
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    const TDateTime now = Now();
    struct TCase {
        bool Differential;
        TDateTime LastFull;
        std::string File, Options;
    };
    const std::vector<TCase> cases = {
        {false, now - 1, "Stok_.bak", "INIT,COMPRESSION"},
        {true, 0, "Stok__FULL.bak", "INIT,COMPRESSION"},
        {true, now - 10, "Stok__DIFF.bak", "INIT,DIFFERENTIAL,COMPRESSION"},
        {true, now - 31, "Stok__FULL.bak", "INIT,COMPRESSION"},
        {true, now + 5, "Stok__FULL.bak", "INIT,COMPRESSION"}, // clock set back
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
        EXPECT_EQ(options, c.Options) << c.File;
    }
}

TEST(CloudBackup, CombinedRunArchivesOnlyTheGoodDatabases) {
    TEngineFixture fx;
    fx.SetSqlState(
        {{"databases", {"Stok", "Cari"}}, {"fail", {{"Cari", "Msg 911, Level 16\nno such database"}}}});
    auto plan = fx.SqlPlan("Stok;Cari");
    plan.CombineMultiDbArchive = true;
    plan.Name = "Muhasebe Gece";
    std::string file, message;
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

    fx.SetSqlState({{"databases", TJson::array()}});
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(plan, file, message));
    EXPECT_TRUE(message.rfind("0 veritabani yedeklendi, 2 hata. Stok: hatali - ", 0) == 0) << message;
    EXPECT_EQ(fx.RarCalls().size(), 1u); // nothing archived the second time
}

TEST(CloudBackup, ListDatabasesReturnsTheScriptMessageAlsoOnFailure) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}});
    auto engine = fx.MakeEngine();
    std::vector<std::string> names{"old"};
    std::string error;
    EXPECT_TRUE(engine->ListDatabases(names, error, false));
    EXPECT_EQ(names, (std::vector<std::string>{"Cari", "Stok"}));
    EXPECT_EQ(error, "2 veritabani bulundu.");
    EXPECT_TRUE(engine->ListDatabases(names, error, true));
    EXPECT_EQ(names.size(), 5u);

    fx.SetSqlState({{"loginError", "Msg 18456, Level 14\nLogin failed for user 'sa'."}});
    EXPECT_FALSE(engine->ListDatabases(names, error, true));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(Contains(error, "Login failed for user 'sa'.")) << error;
    EXPECT_TRUE(std::filesystem::is_empty(fx.File("tmp/VaultrixSqlBackup")));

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
    EXPECT_EQ(fx.SqlCalls().back()["passwordFromEnv"], "gizli'Parola");
    EXPECT_FALSE(engine->TestFirebirdConnection(error));
    EXPECT_EQ(error, "Firebird backup ayarlari etkin degil.");
}

TEST(CloudBackup, WithoutAGoogleSignInTheBackupStaysLocalAndTheRunFails) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    std::string file, message;
    EXPECT_FALSE(fx.MakeEngine(true)->BackupPlan(fx.SqlPlan("Stok"), file, message));
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
    EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak"));
    EXPECT_TRUE(FileExists(file)); // the backup stays, under its own name
    EXPECT_EQ(fx.Events.back().Stage, "Hata");
}

TEST(CloudBackup, OneNameWithASeparatorLeftOverIsThatDatabase) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    for (const char* name : {"Stok;", " Stok\r\n", "Stok"}) {
        std::string file, message;
        EXPECT_TRUE(fx.MakeEngine()->BackupPlan(fx.SqlPlan(name), file, message)) << message;
        EXPECT_EQ(file, JoinPath(fx.BackupDir(), "Stok_.bak"));
        EXPECT_EQ(BackedUpDatabases(fx).back(), "Stok");
    }
}

TEST(CloudBackup, DiskSpacePhrases) {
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
        if (c.Encrypt && c.Ok)
            EXPECT_EQ(fx.Cloud->RestoreSources.back(), JoinPath(fx.BackupDir(), "Stok_.rar"));
    }
}

TEST(CloudBackup, DriveOperationsNeedAGoogleSignIn) {
    TEngineFixture fx;
    auto engine = fx.MakeEngine(true);
    std::vector<TDriveFileInfo> files(2);
    std::string message = "old";
    EXPECT_FALSE(engine->ListPlanDriveBackups(fx.SqlPlan("Stok"), files, message));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
    EXPECT_FALSE(engine->DownloadPlanBackups(fx.SqlPlan("Stok"), fx.File("dl"), message));
    EXPECT_TRUE(Contains(message, "Google yetkilendirme tokeni bulunamadi.")) << message;
}
