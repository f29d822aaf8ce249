// Whole runs against the cloud emulator: a database plan's upload, revisions, restore information
// and the way back, an upload that fails every attempt, and a folder plan under the account's
// backup policy.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "clouddb/uFirebaseAccountAuth.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/DriveRunSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/FirebirdTestSupport.h"
#include "engine/uBackupPolicyStore.h"
#include "engine/uBackupUpload.h"
#include "engine/uCloudBackup.h"
#include "engine/uRestoreMetadata.h"
#include "foundation/uLogger.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uCrypto.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

TEST(DriveBackupEndToEnd, FirebirdPlanTwiceGivesTwoRevisionsRestoreInformationAndTheWayBack) {
    TDriveRun run;
    std::string file, message;
    ASSERT_TRUE(run.Run(file, message)) << message;
    EXPECT_EQ(message, "Yedek alindi ve Drive'a yuklendi: SHOP_.fbk");
    const std::string first = ReadAll(run.Fx.File("out/SHOP_.fbk"));
    IsqlScript(run.Fx.File("change.sql"),
               "CONNECT " + SqlText(run.Db) + ";\nINSERT INTO musteri VALUES (2, 'iki');\nCOMMIT;\n");
    ASSERT_TRUE(run.Run(file, message)) << message;
    EXPECT_EQ(message, "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: SHOP_.fbk");
    const std::string second = ReadAll(run.Fx.File("out/SHOP_.fbk"));
    ASSERT_NE(first, second);

    // One Drive file in the plan folder, two revisions holding the two local files.
    const TJson drive = run.DriveFile("SHOP_.fbk");
    ASSERT_FALSE(drive.is_null());
    ASSERT_EQ(drive["revisions"].size(), 2u);
    EXPECT_EQ(drive["revisions"][0]["md5Checksum"], Md5Hex(first));
    EXPECT_EQ(drive["revisions"][1]["md5Checksum"], Md5Hex(second));
    const TJson folder = run.DriveFile("Gece");
    ASSERT_FALSE(folder.is_null());
    EXPECT_EQ(drive["parents"][0], folder["id"]);

    auto engine = run.Fx.MakeEngine(true);
    std::vector<TDriveRevisionInfo> revisions;
    ASSERT_TRUE(engine->ListDriveFileRevisions(drive["id"], revisions, message)) << message;
    ASSERT_EQ(revisions.size(), 2u);
    ASSERT_TRUE(engine->DownloadDriveFileRevision(drive["id"], revisions[0].RevisionID,
                                                  run.Fx.File("rev1.fbk"), message))
        << message;
    EXPECT_EQ(ReadAll(run.Fx.File("rev1.fbk")), first);

    // The restore information on Drive, pulled back into a fresh local folder.
    std::filesystem::remove_all(JoinPath(TAppConfig::Instance().GetConfigDir(), kRestoreMetaFolderName));
    ASSERT_TRUE(engine->DownloadAccountRestoreData(message)) << message;
    EXPECT_EQ(message, "Plan listesi ve 1 yedek bilgi dosyasi buluttan alindi.");
    const std::string metaDir = JoinPath(TAppConfig::Instance().GetConfigDir(), kRestoreMetaFolderName);
    TRestoreMetadata meta;
    std::string text;
    ASSERT_TRUE(ParseRestoreMetadata(ReadAll(JoinPath(metaDir, "SHOP_restoreinfo.json")).substr(3), meta));
    EXPECT_EQ(meta.PlanID, "{E2E-PLAN}");
    EXPECT_EQ(meta.BackupType, "firebird");
    EXPECT_EQ(meta.BackupFileName, "SHOP_.fbk");
    EXPECT_EQ(meta.DatabaseName, run.Db);
    const std::string plans = ReadAll(JoinPath(metaDir, "plans.json"));
    EXPECT_NE(plans.find("{E2E-PLAN}"), std::string::npos);
    EXPECT_EQ(plans.find("gizli-arsiv-sifresi"), std::string::npos);
    EXPECT_EQ(plans.find("RarPassword"), std::string::npos);

    // The plan's backups come back byte for byte, under names that never overwrite.
    std::vector<TDriveFileInfo> listed;
    ASSERT_TRUE(engine->ListPlanDriveBackups(run.Plan, listed, message)) << message;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "SHOP_.fbk");
    std::filesystem::create_directories(run.Fx.File("dl"));
    WriteAll(run.Fx.File("dl/SHOP_.fbk"), "already here");
    ASSERT_TRUE(engine->DownloadPlanBackups(run.Plan, run.Fx.File("dl"), message)) << message;
    EXPECT_EQ(message, "1 yedek indirildi, 0 hata. Klasor: " + run.Fx.File("dl"));
    EXPECT_EQ(ReadAll(run.Fx.File("dl/SHOP__1.fbk")), second);
    EXPECT_EQ(ReadAll(run.Fx.File("dl/SHOP_.fbk")), "already here");
}

TEST(DriveBackupEndToEnd, AnUploadThatFailsEveryAttemptLeavesTheFailedFileAndNothingOnDrive) {
    TDriveRun run;
    run.Emu.InjectFault({{"kind", "status"}, {"status", 400}, {"count", 20}, {"path", "/upload/"}});
    std::string file, message;
    EXPECT_FALSE(run.Run(file, message));
    EXPECT_NE(message.find("Drive yukleme basarisiz."), std::string::npos) << message;
    EXPECT_EQ(file, run.Fx.File("out/SHOP_.failed.fbk"));
    EXPECT_TRUE(FileExists(run.Fx.File("out/SHOP_.failed.fbk")));
    EXPECT_FALSE(FileExists(run.Fx.File("out/SHOP_.fbk")));
    EXPECT_EQ(run.Emu.CountRequests("POST", "/upload/"), 2); // two attempts
    EXPECT_TRUE(run.DriveFile("SHOP_.fbk").is_null());
    EXPECT_TRUE(run.DriveFile("SHOP_restoreinfo.json").is_null());
    EXPECT_FALSE(FileExists(JoinPath(JoinPath(TAppConfig::Instance().GetConfigDir(), kRestoreMetaFolderName),
                                     "SHOP_restoreinfo.json")));
}

TEST(DriveBackupEndToEnd, ARemoteSqlServersBackupGoesUpThroughThePathMapping) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    // The server writes to D:\\Yedek on its own disk; this machine sees it as a mounted share.
    std::filesystem::create_directories(fx.File("server/D/Yedek"));
    std::filesystem::create_directories(fx.File("mnt"));
    std::filesystem::create_directory_symlink(fx.File("server/D/Yedek"), fx.File("mnt/sqlyedek"));
    fx.SetSqlState({{"databases", {"Stok"}}, {"serverRoot", fx.File("server")}});
    fx.Config.BackupOutputDir = "D:\\Yedek";
    fx.Config.PathMapServer = "D:\\Yedek";
    fx.Config.PathMapLocal = fx.File("mnt/sqlyedek");
    TBackupPlan plan = fx.SqlPlan("Stok");
    plan.DriveSubFolder = "Sql";

    std::string file, message;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(message, "Yedek alindi ve Drive'a yuklendi: Stok_.bak");
    EXPECT_EQ(file, fx.File("mnt/sqlyedek/Stok_.bak"));
    const TJson drive = account.DriveFile("Stok_.bak");
    ASSERT_FALSE(drive.is_null());
    EXPECT_EQ(drive["parents"][0], account.DriveFile("Sql")["id"]);
    // What went up is what the server wrote on its own disk.
    EXPECT_EQ(drive["revisions"][0]["md5Checksum"], Md5Hex(ReadAll(fx.File("server/D/Yedek/Stok_.bak"))));

    // The local deletion after the upload reaches the server's file through the share too.
    plan.DeleteLocalAfterUpload = true;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(account.DriveFile("Stok_.bak")["revisions"].size(), 2u);
    EXPECT_FALSE(FileExists(fx.File("server/D/Yedek/Stok_.bak")));
}

TEST(DriveBackupEndToEnd, FolderPlanKeepsToTheAccountPolicyAndRecordsTheHistory) {
    TJson seed = AccountSeed();
    seed["database"]["Lisanslar"]["demo"]["YedeklemePolitikaId"] = "belge.politikasi";
    seed["database"]["YedeklemePolitikalari"]["belge_politikasi"] = {{"Ad", "Belgeler"},
                                                                     {"HaricListesi", {"*.tmp"}}};
    TSignedInAccount account(seed);
    TBackupPlan plan = account.FolderPlan(
        "{E2E-FOLDER}", {{"teklif.docx", "teklif"}, {"alt/fatura.pdf", "fatura"}, {"kilit.tmp", "gecici"}});
    plan.DriveSubFolder = "Ofis";
    plan.RecordBackupHistoryFirebase = true;

    std::string file, message;
    const std::string dayBefore = FormatDateTimeISO(Now()).substr(0, 10);
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    const std::string dayAfter = FormatDateTimeISO(Now()).substr(0, 10); // a run across midnight
    EXPECT_EQ(file, plan.SourceFolder);
    EXPECT_FALSE(account.DriveFile("teklif.docx").is_null());
    EXPECT_FALSE(account.DriveFile("fatura.pdf").is_null());
    EXPECT_TRUE(account.DriveFile("kilit.tmp").is_null());

    const TJson history = account.Emu.DatabaseGet("Lisanslar/demo/YedekGecmisi/Belgeler");
    ASSERT_TRUE(history.is_object()) << history.dump();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history.begin().key() == dayBefore || history.begin().key() == dayAfter) << history.dump();

    // The database refuses the policy read (even after a new sign-in): that is no policy without
    // rules; nothing goes up.
    ResetBackupPolicyCache();
    WriteAll(account.Fx.File("Belgeler/yeni.tmp"), "gecici");
    WriteAll(account.Fx.File("Belgeler/yeni.docx"), "yeni");
    account.Emu.InjectFault({{"kind", "status"},
                             {"status", 401},
                             {"count", 2},
                             {"method", "GET"},
                             {"path", "/YedeklemePolitikalari"}});
    account.Emu.ClearRequestLog();
    EXPECT_FALSE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message));
    EXPECT_TRUE(StartsText("Hesaba atanan yedekleme politikasi okunamadi: ", message)) << message;
    EXPECT_EQ(account.Emu.CountRequests("POST", "/upload/") + account.Emu.CountRequests("PATCH", "/upload/"),
              0);
    EXPECT_TRUE(account.DriveFile("yeni.tmp").is_null());
}

TEST(DriveBackupEndToEnd, FolderPlanRunsFromTheServiceTickAndFromVaultrixctl) {
    TSignedInAccount account;
    TBackupPlan plan =
        account.FolderPlan("{E2E-FOLDER-PROGRAMS}", {{"a.txt", "alpha"}, {"alt/b.txt", "bravo"}});
    plan.Enabled = plan.AutoRun = plan.RunOnServiceStart = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 60;
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});

    auto runProgram = [](std::vector<std::string> args) {
        TProcessOptions o;
        o.Args = std::move(args);
        o.ExtraEnv = test::InheritedVaultrixEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    };
    // A plan that never ran is due on the service's first tick; afterwards only a manual run
    // takes it again within the hour.
    TProcessResult run = runProgram({ProgramPath("VaultrixService"), "--once"});
    ASSERT_EQ(run.ExitCode, 0) << run.StdOut << run.StdErr;
    ASSERT_FALSE(account.DriveFile("a.txt").is_null());
    ASSERT_FALSE(account.DriveFile("b.txt").is_null());
    EXPECT_EQ(account.DriveFile("a.txt")["revisions"].size(), 1u);

    WriteAll(account.Fx.File("Belgeler/a.txt"), "alpha, changed");
    run = runProgram({ProgramPath("vaultrixctl"), "run", plan.ID});
    ASSERT_EQ(run.ExitCode, 0) << run.StdOut << run.StdErr;
    const TJson a = account.DriveFile("a.txt");
    ASSERT_EQ(a["revisions"].size(), 2u) << a.dump();
    EXPECT_EQ(a["revisions"][1]["md5Checksum"], Md5Hex(std::string("alpha, changed")));
    EXPECT_EQ(account.DriveFile("b.txt")["revisions"].size(), 1u);
}

// A plan's download shows one bar for all its files: every report is measured against their sum,
// never against one file's own size, and it only grows.
TEST(DriveBackupEndToEnd, APlanDownloadReportsTheBytesOfAllItsFilesAgainstTheirSum) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan(
        "{E2E-DL-PROGRESS}", {{"a.bin", std::string(300000, 'a')}, {"b.bin", std::string(200000, 'b')}});
    plan.DriveSubFolder = "Ofis";
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    auto engine = account.Fx.MakeEngine(true);
    std::vector<std::pair<int64_t, int64_t>> calls;
    engine->SetOnDownloadProgress([&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
    std::filesystem::create_directories(account.Fx.File("dl"));
    ASSERT_TRUE(engine->DownloadPlanBackups(plan, account.Fx.File("dl"), message)) << message;
    EXPECT_EQ(ReadAll(account.Fx.File("dl/b.bin")), std::string(200000, 'b'));
    ASSERT_GE(calls.size(), 3u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, 500000) << i;
        if (i > 0) {
            EXPECT_GE(calls[i].first, calls[i - 1].first) << i;
        }
    }
    EXPECT_EQ(calls.back().first, 500000);
}

// One 503 on the account folder's look-up used to make a second account folder with its own copy
// of the tree; the look-up is tried again, and later runs find the one folder.
TEST(DriveBackupEndToEnd, ATransientLookUpFailureNeverMakesASecondAccountFolder) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan("{E2E-LOOKUP}", {{"a.txt", "alpha"}});
    plan.DriveSubFolder = "Ofis";
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    account.Emu.InjectFault(
        {{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/drive/v3/files"}});
    WriteAll(account.Fx.File("Belgeler/b.txt"), "bravo");
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    WriteAll(account.Fx.File("Belgeler/c.txt"), "charlie");
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;

    std::map<std::string, int> names;
    for (const auto& f : account.Emu.DriveFiles())
        ++names[f.value("name", "")];
    EXPECT_EQ(names["Demo Musteri"], 1);
    EXPECT_EQ(names["Ofis"], 1);
    EXPECT_EQ(names["a.txt"], 1);
    EXPECT_EQ(names["b.txt"], 1);
    EXPECT_EQ(names["c.txt"], 1);
}

// Drive's own "storage full" answer is a lack of space like the quota guard's refusal: the
// upload is not tried again and the remaining databases are not backed up.
TEST(DriveBackupEndToEnd, DrivesStorageFullAnswerStopsTheRemainingDatabases) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    fx.SetSqlState({{"databases", {"A", "B", "C"}}});
    TBackupPlan plan = fx.SqlPlan("A;B;C");
    plan.UploadRetryCount = 2;
    account.Emu.InjectFault({{"kind", "status"},
                             {"status", 403},
                             {"reason", "storageQuotaExceeded"},
                             {"method", "POST"},
                             {"path", "/upload/"}});
    std::string file, message;
    EXPECT_FALSE(fx.MakeEngine(true)->BackupPlan(plan, file, message));
    EXPECT_EQ(message, std::string("0 veritabani yedeklendi, 1 hata. A: hatali - ") +
                           kDriveStorageFullMessage + " | " + kDiskSpaceStopLine);
    int backups = 0;
    for (const auto& call : fx.SqlCalls())
        backups += call.contains("backup");
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(account.Emu.CountRequests("POST", "/upload/"), 1); // no second attempt
}

// A local user names a file in a backed-up folder so that its Drive name, printed by vaultrixctl,
// would drive the administrator's terminal: clear the screen, set the title, reverse the text.
TEST(DriveBackupEndToEnd, VaultrixctlPrintsDriveNamesWithoutTheirControlCharacters) {
    struct TName {
        std::string Local;   // as written to the folder and uploaded
        std::string Printed; // as vaultrixctl shows it
    };
    const std::vector<TName> names = {
        {"ekran\x1b[2Jsil.txt", "ekran?[2Jsil.txt"},
        {"baslik\x1b]0;root\x07.txt", "baslik?]0;root?.txt"},
        {"sil\x7f\x7f.txt", "sil??.txt"},
        {"c1\xc2\x9b"
         "31m.txt",
         "c1?31m.txt"},
        {"satir\rbasi\nyeni.txt", "satir?basi?yeni.txt"},
        {"ters\xe2\x80\xaetxt.exe", "ters?txt.exe"},
        {"T\xc3\xbcrk\xc3\xa7"
         "e \xc5\x9f"
         "ube.txt",
         "T\xc3\xbcrk\xc3\xa7"
         "e \xc5\x9f"
         "ube.txt"},
    };
    TSignedInAccount account;
    std::map<std::string, std::string> files;
    for (const auto& n : names)
        files[n.Local] = "icerik";
    TBackupPlan plan = account.FolderPlan("{E2E-HOSTILE-NAMES}", files);
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    for (const auto& n : names)
        ASSERT_FALSE(account.DriveFile(n.Local).is_null()) << n.Printed;

    TProcessOptions o;
    o.Args = {ProgramPath("vaultrixctl"), "backups", plan.ID};
    o.ExtraEnv = InheritedVaultrixEnv();
    o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 120000;
    const TProcessResult run = RunProcess(o);
    ASSERT_EQ(run.ExitCode, 0) << run.StdErr;
    for (const std::string& out : {run.StdOut, run.StdErr})
        for (size_t i = 0; i < out.size(); ++i) {
            const auto c = static_cast<unsigned char>(out[i]);
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "byte " << int(c) << " at " << i;
        }
    EXPECT_EQ(run.StdOut.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(run.StdOut.find("\xe2\x80\xae"), std::string::npos);
    for (const auto& n : names)
        EXPECT_NE(run.StdOut.find(n.Printed), std::string::npos) << n.Printed << "\n" << run.StdOut;
}

// A download of a plan's backups reports its stages like a run, but it is no run: when it ends the
// plan must not stay marked as running (the windows would show it busy, forever).
TEST(DriveBackupEndToEnd, VaultrixctlDownloadLeavesThePlanNotRunning) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan("{E2E-DOWNLOAD}", {{"veri.txt", "icerik"}});
    const std::string configDir = TAppConfig::Instance().GetConfigDir();
    TBackupPlanStore(configDir).SavePlans({plan});
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;

    TProcessOptions o;
    o.Args = {ProgramPath("vaultrixctl"), "download", plan.ID, account.Fx.File("dl")};
    o.ExtraEnv = InheritedVaultrixEnv();
    o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", configDir);
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 120000;
    const TProcessResult run = RunProcess(o);
    ASSERT_EQ(run.ExitCode, 0) << run.StdErr;
    EXPECT_EQ(ReadAll(account.Fx.File("dl/veri.txt")), "icerik");
    TPlanActivitySnapshot snapshot;
    ASSERT_TRUE(TPlanActivityStore(configDir).TryGetActivitySnapshot(plan.ID, snapshot));
    EXPECT_FALSE(snapshot.IsRunning);
    EXPECT_EQ(snapshot.CurrentStage, "Download Tamamlandi");
    EXPECT_EQ(snapshot.CurrentState, "success");
}

// `vaultrixctl revisions` says which revisions Drive hands out; `download-revision` of one it does
// not fails with the clear text before asking for any byte, and writes nothing.
TEST(DriveBackupEndToEnd, VaultrixctlMarksRevisionsDriveWillNotHandOutAndRefusesThem) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan("{E2E-REVISIONS}", {{"db.bak", "bir"}});
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});
    std::string file, message;
    for (const char* content : {"bir", "iki daha uzun", "uc"}) {
        WriteAll(account.Fx.File("Belgeler/db.bak"), content);
        ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    }
    const std::string fileID = account.DriveFile("db.bak").value("id", "");
    const std::vector<std::string> revisions = RevisionIDs(account.Emu, "db.bak");
    ASSERT_EQ(revisions.size(), 3u);
    SetRevisionPin(account.Emu, fileID, revisions[0], true);
    SetRevisionPin(account.Emu, fileID, revisions[1], false);

    auto ctl = [&](const std::vector<std::string>& args) {
        TProcessOptions o;
        o.Args = {ProgramPath("vaultrixctl")};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.ExtraEnv = InheritedVaultrixEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    };
    const TProcessResult listed = ctl({"revisions", fileID});
    ASSERT_EQ(listed.ExitCode, 0) << listed.StdErr;
    EXPECT_NE(listed.StdOut.find("INDIRILEBILIR"), std::string::npos) << listed.StdOut;
    const struct {
        size_t Index;
        const char* Kalici;
        const char* Indirilebilir;
    } rows[] = {{0, "Evet", "Evet"}, {1, "Hayir", "Hayir"}, {2, "Hayir", "Evet"}};
    for (const auto& r : rows) {
        const size_t at = listed.StdOut.find(revisions[r.Index]);
        ASSERT_NE(at, std::string::npos) << listed.StdOut;
        std::istringstream line(listed.StdOut.substr(at, listed.StdOut.find('\n', at) - at));
        std::vector<std::string> words{std::istream_iterator<std::string>(line), {}};
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[words.size() - 2], r.Kalici) << line.str();
        EXPECT_EQ(words.back(), r.Indirilebilir) << line.str();
    }
    EXPECT_NE(listed.StdErr.find(std::string("1 surum indirilemez. ") + kRevisionNotDownloadableText),
              std::string::npos)
        << listed.StdErr;

    account.Emu.ClearRequestLog();
    const std::string dest = account.Fx.File("geri/db.bak");
    const TProcessResult refused = ctl({"download-revision", fileID, revisions[1], dest});
    EXPECT_NE(refused.ExitCode, 0);
    EXPECT_NE(refused.StdErr.find(kRevisionNotDownloadableText), std::string::npos) << refused.StdErr;
    EXPECT_FALSE(FileExists(dest));
    EXPECT_FALSE(FileExists(dest + ".part"));
    for (const auto& r : account.Emu.RequestLog())
        if (JsonTextMember(r, "path").find("/revisions/") != std::string::npos)
            EXPECT_EQ(JsonTextMember(r, "query").find("alt=media"), std::string::npos) << r.dump();

    const TProcessResult pinned = ctl({"download-revision", fileID, revisions[0], dest});
    ASSERT_EQ(pinned.ExitCode, 0) << pinned.StdErr;
    EXPECT_EQ(ReadAll(dest), "bir");
}

namespace {

// Every regular file under the folders, the final link not followed.
std::set<std::string> FilesUnder(const std::vector<std::string>& folders) {
    std::set<std::string> files;
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec))
                files.insert(it->path().string());
    }
    return files;
}

} // namespace

// A run started from a shell or cron (umask 022) on a machine where other people log in: nothing
// it leaves behind (backups, archives, downloads, restore information, the log) is theirs to read.
TEST(DriveBackupEndToEnd, NoFileARunOrADownloadLeavesIsReadableByOtherLocalUsers) {
    struct Case {
        const char* Name;
        std::function<TBackupPlan(TSignedInAccount&)> MakePlan;
        // A backup or its archive, a download, restore information; a folder plan makes no backup
        // file of its own.
        size_t MinCreated = 3;
    } cases[] = {{"folder",
                  [](TSignedInAccount& a) {
                      return a.FolderPlan("{MODE-FOLDER}", {{"teklif.docx", "teklif"}});
                  },
                  2},
                 {"firebird through gbak, in a RAR archive",
                  [](TSignedInAccount& a) {
                      TFirebirdBackupConfig fb;
                      fb.Enabled = true;
                      fb.Server = "localhost";
                      fb.UserName = "SYSDBA";
                      fb.Password = "masterkey";
                      TAppConfig::Instance().SetFirebirdBackupConfig(fb);
                      std::filesystem::create_directories(a.Fx.File("data"));
                      CreateFirebirdDatabase(a.Fx.File("data/SHOP.FDB"), {{1, "bir"}});
                      TBackupPlan plan;
                      plan.ID = "{MODE-FB}";
                      plan.Name = "Magaza";
                      plan.BackupType = "firebird";
                      plan.DatabaseName = a.Fx.File("data/SHOP.FDB");
                      plan.TempDirectory = a.Fx.File("out");
                      plan.UseRarEncryption = true;
                      plan.RarPassword = "gizli-arsiv-sifresi";
                      return plan;
                  }},
                 {"sql server through the stand-in", [](TSignedInAccount& a) {
                      a.Fx.SetSqlState({{"databases", {"Stok"}}});
                      return a.Fx.SqlPlan("Stok");
                  }}};
    const bool asRoot = geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScopedUmask umask(022);
        TSignedInAccount account;
        const std::string configDir = TAppConfig::Instance().GetConfigDir();
        const std::string work = ExcludeTrailingSeparator(ExtractFileDir(account.Fx.File("x")));
        const TBackupPlan plan = c.MakePlan(account);
        // Folders other users may enter, as a backup share or /var/lib often are.
        for (const std::string& dir : {configDir, work})
            std::filesystem::permissions(
                dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
        InitLogger(configDir);
        const std::set<std::string> before = FilesUnder({configDir, work});

        std::string file, message;
        ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
        auto engine = account.Fx.MakeEngine(true);
        std::filesystem::create_directories(account.Fx.File("dl"));
        ASSERT_TRUE(engine->DownloadPlanBackups(plan, account.Fx.File("dl"), message)) << message;
        ASSERT_TRUE(engine->DownloadAccountRestoreData(message)) << message;

        std::vector<std::string> created;
        for (const std::string& path : FilesUnder({configDir, work}))
            if (!before.count(path) && ExtractFileName(path) != "sqlcmd.log" &&
                ExtractFileName(path) != "rar.log")
                created.push_back(path); // the stand-ins' own call logs are the test's, not the run's
        EXPECT_GE(created.size(), c.MinCreated);
        for (const std::string& path : created) {
            EXPECT_EQ(FileMode(path) & 0007, 0u) << path;
            if (asRoot) {
                EXPECT_FALSE(NobodyCanRead(path)) << path;
            }
        }
        CloseLogger();
    }
}

namespace {

// A file last written `days` ago.
void AgeLocalFile(const std::string& path, double days) {
    const auto age = std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
        std::chrono::duration<double>(days * 86400));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

std::string Rfc3339DaysAgo(double days) {
    const time_t t = std::time(nullptr) - static_cast<time_t>(days * 86400);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
    return text;
}

// Puts a file named `name` into the Drive folder, last modified `days` ago.
void PutAgedDriveFile(TEmulatorFixture& emu, const std::string& folderId, const std::string& localDir,
                      const std::string& name, double days) {
    TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
    TTokenData token;
    token.AccessToken = emu.IssueAccessToken(kEmulatorRefreshToken);
    token.RefreshToken = kEmulatorRefreshToken;
    token.ExpiresAt = IncSecond(Now(), 3000);
    auth.SetTokenData(token);
    TGoogleDrive drive(auth);
    WriteAll(JoinPath(localDir, name), "eski yedek");
    const TDriveFileInfo f = drive.UploadFile(JoinPath(localDir, name), folderId);
    ASSERT_FALSE(f.FileID.empty()) << name;
    const TEmuHttpReply set =
        EmuHttp("PATCH", emu.BaseUrl() + "/drive/v3/files/" + f.FileID,
                TJson{{"modifiedTime", Rfc3339DaysAgo(days)}}.dump(),
                {"Authorization: Bearer " + token.AccessToken, "Content-Type: application/json"});
    ASSERT_EQ(set.Status, 200) << set.Body;
}

} // namespace

// A plan keeping seven days: before its run, an older backup of the database goes on both sides,
// one six days old stays (the period is days, not hours), and so does the newest.
TEST(DriveBackupEndToEnd, RetentionBeforeARunTakesOnlyBackupsOlderThanThePeriodOnDriveAndLocally) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    TBackupPlan plan = fx.SqlPlan("Stok");
    plan.DriveSubFolder = "Sql";
    std::string file, message;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    const std::string folder = account.DriveFile("Sql").value("id", "");
    ASSERT_FALSE(folder.empty());

    std::filesystem::create_directories(fx.File("eski"));
    PutAgedDriveFile(account.Emu, folder, fx.File("eski"), "Stok_.rar", 9);
    PutAgedDriveFile(account.Emu, folder, fx.File("eski"), "Stok__FULL.bak", 6);
    for (const auto& [name, days] : {std::pair<const char*, double>{"Stok_.rar", 9}, {"Stok__FULL.bak", 6}}) {
        WriteAll(JoinPath(fx.BackupDir(), name), "eski yedek");
        AgeLocalFile(JoinPath(fx.BackupDir(), name), days);
    }

    plan.LocalBackupRetentionDays = 7;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    EXPECT_TRUE(account.DriveFile("Stok_.rar").is_null());
    EXPECT_FALSE(account.DriveFile("Stok__FULL.bak").is_null());
    EXPECT_EQ(account.DriveFile("Stok_.bak")["revisions"].size(), 2u);
    EXPECT_FALSE(FileExists(JoinPath(fx.BackupDir(), "Stok_.rar")));
    EXPECT_TRUE(FileExists(JoinPath(fx.BackupDir(), "Stok__FULL.bak")));
    EXPECT_TRUE(FileExists(JoinPath(fx.BackupDir(), "Stok_.bak")));
}

// The first database goes up; when the second one's upload starts, the Drive has one byte less
// free than that backup needs. It is refused before any byte is sent, not tried again although
// the plan allows retries, and kept locally under its .failed name.
TEST(DriveBackupEndToEnd, TheQuotaRefusesTheSecondDatabaseBeforeItsUpload) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}});
    TBackupPlan plan = fx.SqlPlan("Stok;Cari");
    plan.UploadRetryCount = 2;
    const std::string cari = JoinPath(fx.BackupDir(), "Cari_.bak");

    TCloudBackupDeps deps;
    int cariAttempts = 0;
    long long used = -1, needed = -1;
    deps.ReportProgress = [&](const TBackupPlan&, const std::string& stage, const std::string&, bool,
                              const std::string& activeFile) {
        if (stage != "Upload" || activeFile != cari)
            return;
        if (++cariAttempts == 1) {
            used = account.Emu.Admin("GET", "drive").value("usageInDrive", 0LL);
            needed = FileSize(cari);
            account.Emu.SetQuota(kEmulatorDriveUser, used + needed - 1);
            account.Emu.ClearRequestLog();
        }
    };
    TCloudBackupService engine(fx.Config, std::move(deps));
    std::string file, message;
    EXPECT_FALSE(engine.BackupPlan(plan, file, message));
    ASSERT_GT(needed, 0);
    EXPECT_EQ(message,
              "1 veritabani yedeklendi, 1 hata. Stok: basarili | Cari: hatali - Disk alani yetersiz. "
              "Google Drive kapasitesi yetersiz. Kullanilan: " +
                  std::to_string(used) + " B, Limit: " + std::to_string(used + needed - 1) +
                  " B, Gerekli ek alan: " + std::to_string(needed) + " B. | " + kDiskSpaceStopLine);
    EXPECT_EQ(cariAttempts, 1);
    EXPECT_EQ(account.Emu.CountRequests("POST", "/upload/"), 0);
    EXPECT_FALSE(account.DriveFile("Stok_.bak").is_null());
    EXPECT_TRUE(account.DriveFile("Cari_.bak").is_null());
    EXPECT_TRUE(FileExists(JoinPath(fx.BackupDir(), "Cari_.failed.bak")));
    EXPECT_FALSE(FileExists(cari));
}

// A backup split into three volumes; the second volume cannot be uploaded (every attempt refused)
// after the first went up. Only that volume is set aside under its .failed name; the third keeps
// its name for the next run and never reaches Drive.
TEST(DriveBackupEndToEnd, ASplitArchiveWhoseSecondVolumeFailsSetsOnlyThatVolumeAside) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    const std::string bak = JoinPath(fx.BackupDir(), "Stok_.bak");
    WriteAll(bak, std::string(2500 * 1024, 'b'));
    TBackupPlan plan = fx.SqlPlan("Stok");
    plan.RarSplitVolumeMB = 1;
    plan.UploadRetryCount = 1;

    // The fault is armed once the first volume is on Drive.
    TCloudBackupDeps deps;
    bool armed = false;
    deps.ReportProgress = [&](const TBackupPlan&, const std::string& stage, const std::string&, bool,
                              const std::string& activeFile) {
        if (!armed && stage == "Upload Tamamlandi" && EndsText("Stok_.part1.rar", activeFile)) {
            armed = true;
            account.Emu.ClearRequestLog();
            account.Emu.InjectFault(
                {{"kind", "status"}, {"status", 400}, {"count", 20}, {"path", "/upload/"}});
        }
    };
    TCloudBackupService engine(fx.Config, std::move(deps));
    std::string file = bak, message;
    EXPECT_FALSE(engine.ArchiveAndUpload(plan, file, message));
    ASSERT_TRUE(armed) << message;
    EXPECT_NE(message.find("Drive yukleme basarisiz."), std::string::npos) << message;
    EXPECT_FALSE(account.DriveFile("Stok_.part1.rar").is_null());
    EXPECT_TRUE(account.DriveFile("Stok_.part2.rar").is_null());
    EXPECT_TRUE(account.DriveFile("Stok_.part3.rar").is_null());
    EXPECT_EQ(account.Emu.CountRequests("POST", "/upload/"), 2); // the second volume, twice
    EXPECT_TRUE(FileExists(JoinPath(fx.BackupDir(), "Stok_.part2.failed.rar")));
    EXPECT_FALSE(FileExists(JoinPath(fx.BackupDir(), "Stok_.part2.rar")));
    EXPECT_TRUE(FileExists(JoinPath(fx.BackupDir(), "Stok_.part3.rar")));
    EXPECT_FALSE(FileExists(JoinPath(fx.BackupDir(), "Stok_.part3.failed.rar")));
}

// A folder run whose file does not fit in what is left of the Drive: refused by the quota check
// before its upload starts, and the run fails saying how much was missing.
TEST(DriveBackupEndToEnd, AFolderRunStopsAtTheFileTheQuotaHasNoRoomFor) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan("{E2E-QUOTA}", {{"b.bin", std::string(1000, 'b')}});
    plan.DriveSubFolder = "Ofis";
    const long long used = account.Emu.Admin("GET", "drive").value("usageInDrive", 0LL);
    account.Emu.SetQuota(kEmulatorDriveUser, used + 999);
    account.Emu.ClearRequestLog();
    std::string file, message;
    EXPECT_FALSE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message));
    EXPECT_EQ(message,
              "Kota yetersiz: b.bin | Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: " +
                  std::to_string(used) + " B, Limit: " + std::to_string(used + 999) +
                  " B, Gerekli ek alan: 1000 B.");
    EXPECT_EQ(account.Emu.CountRequests("POST", "/upload/"), 0);
    EXPECT_TRUE(account.DriveFile("b.bin").is_null());
}

// Two databases in one archive: what goes up is the archive, byte for byte, with its restore
// information; asked to delete the local copy, the next run leaves no archive behind.
TEST(DriveBackupEndToEnd, ACombinedArchiveGoesUpAsOneFileAndItsLocalCopyCanBeDeleted) {
    TSignedInAccount account;
    TEngineFixture& fx = account.Fx;
    fx.SetSqlState({{"databases", {"Stok", "Cari"}}});
    TBackupPlan plan = fx.SqlPlan("Stok;Cari");
    plan.CombineMultiDbArchive = true;
    plan.DriveSubFolder = "Sql";
    const std::string archive = JoinPath(fx.BackupDir(), "Gece_yedegi_Birlesik_.rar");
    std::string file, message;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(message, "2 veritabani birlesik arsivde yedeklendi, 0 hata. Yedek alindi ve Drive'a yuklendi: "
                       "Gece_yedegi_Birlesik_.rar | Stok: basarili | Cari: basarili");
    const TJson drive = account.DriveFile("Gece_yedegi_Birlesik_.rar");
    ASSERT_FALSE(drive.is_null());
    EXPECT_EQ(drive["parents"][0], account.DriveFile("Sql")["id"]);
    EXPECT_EQ(drive["revisions"][0]["md5Checksum"], Md5Hex(ReadAll(archive)));
    EXPECT_FALSE(account.DriveFile("Gece_yedegi_Birlesik_restoreinfo.json").is_null());
    EXPECT_TRUE(account.DriveFile("Stok_.bak").is_null());
    EXPECT_TRUE(account.DriveFile("Cari_.bak").is_null());

    plan.DeleteLocalAfterUpload = true;
    ASSERT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    EXPECT_EQ(account.DriveFile("Gece_yedegi_Birlesik_.rar")["revisions"].size(), 2u);
    EXPECT_FALSE(FileExists(archive));
}

// Real runs a day apart on the emulator's clock: each run keeps its backup forever and drops what
// the plan's history no longer keeps; the record of those pins goes with the restore information.
// A run whose upload fails takes nothing away.
TEST(DriveBackupEndToEnd, EachRunPinsItsBackupAndDropsWhatThePlansHistoryNoLongerKeeps) {
    TDriveRun run;
    run.Plan.KeepLast = 2;
    run.Plan.KeepDaily = run.Plan.KeepWeekly = run.Plan.KeepMonthly = run.Plan.KeepYearly = 0;
    std::string file, message;
    std::vector<std::string> backups;
    for (int day = 0; day < 4; ++day) {
        if (day > 0)
            run.Emu.AdvanceClock(86400);
        IsqlScript(run.Fx.File("change.sql"), "CONNECT " + SqlText(run.Db) +
                                                  ";\nINSERT INTO musteri VALUES (" +
                                                  std::to_string(day + 10) + ", 'gun');\nCOMMIT;\n");
        ASSERT_TRUE(run.Run(file, message)) << message;
        EXPECT_EQ(message.find("kalici isaretlenemedi"), std::string::npos) << message;
        backups.push_back(ReadAll(run.Fx.File("out/SHOP_.fbk")));
    }
    const TJson drive = run.DriveFile("SHOP_.fbk");
    ASSERT_EQ(drive["revisions"].size(), 2u);
    std::vector<std::string> kept;
    auto engine = run.Fx.MakeEngine(true);
    for (size_t i = 0; i < 2; ++i) {
        const TJson& rev = drive["revisions"][i];
        EXPECT_TRUE(rev.value("keepForever", false));
        kept.push_back(rev.value("id", ""));
        const std::string dest = run.Fx.File("rev" + std::to_string(i) + ".fbk");
        ASSERT_TRUE(engine->DownloadDriveFileRevision(drive["id"], kept.back(), dest, message)) << message;
        EXPECT_EQ(ReadAll(dest), backups[2 + i]);
    }
    TRestoreMetadata meta;
    const std::string metaDir = JoinPath(TAppConfig::Instance().GetConfigDir(), kRestoreMetaFolderName);
    ASSERT_TRUE(ParseRestoreMetadata(ReadAll(JoinPath(metaDir, "SHOP_restoreinfo.json")).substr(3), meta));
    ASSERT_EQ(meta.PinnedRevisions.size(), 1u);
    EXPECT_EQ(meta.PinnedRevisions[0].FileID, drive.value("id", ""));
    EXPECT_EQ(meta.PinnedRevisions[0].RevisionIDs, kept);

    run.Emu.AdvanceClock(86400);
    run.Emu.InjectFault({{"kind", "status"}, {"status", 400}, {"count", 20}, {"path", "/upload/"}});
    EXPECT_FALSE(run.Run(file, message));
    const TJson after = run.DriveFile("SHOP_.fbk");
    ASSERT_EQ(after["revisions"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after["revisions"][i].value("id", ""), kept[i]);
        EXPECT_TRUE(after["revisions"][i].value("keepForever", false));
    }
}
