// Firebird plans end to end with the real gbak.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "app/uAppServices.h"
#include "engine/EngineTestSupport.h"
#include "engine/FirebirdTestSupport.h"
#include "execution/uBackupPlanRunner.h"
#include "platform/uCrypto.h"
#include "platform/uPlatform.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The text is matched as a substring, both in the plan's LastMessage and in a child process's
// standard error, so a run that fails for another reason is told apart from the expected failure
// for lack of a Google sign-in.
constexpr const char* kNoGoogleTokenText = "Google yetkilendirme tokeni bulunamadi.";

// Writes an enabled Firebird configuration into the TAppConfig singleton. Each test calls it right
// after building its TEngineFixture, so the settings are in place before any plan is saved or any
// child process is started.
void EnableFirebird() {
    TFirebirdBackupConfig config;
    config.Enabled = true;
    config.Server = "localhost"; // no server runs here: the script reads the local file
    config.Port = 3050;
    config.UserName = "SYSDBA";
    config.Password = "masterkey";
    TAppConfig::Instance().SetFirebirdBackupConfig(config);
}

// Builds the plan the four tests share. The ID "{FB-PLAN}" is what vaultrixctl looks up in the
// saved plan store, and the name "Magaza" appears in the service log line that the last test
// checks.
TBackupPlan FirebirdPlan(const std::string& source, const std::string& folder) {
    TBackupPlan plan;
    plan.ID = "{FB-PLAN}";
    plan.Name = "Magaza";
    plan.BackupType = "firebird";
    plan.DatabaseName = source;
    plan.TempDirectory = folder;
    plan.RarSplitVolumeMB = 1024;
    plan.RecordBackupHistoryFirebase = true;
    return plan;
}

} // namespace

TEST(FirebirdBackup, PlanThroughTheRunnerLeavesARestorableBackup) {
    TEngineFixture fx;
    EnableFirebird();
    std::filesystem::create_directories(fx.File("data"));
    const std::string db = fx.File("data/SHOP.FDB");
    CreateFirebirdDatabase(db);

    TBackupPlan plan = FirebirdPlan(db, fx.File("out"));
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});
    TPlanRunnerDeps parts;
    parts.BackupPlan = MakeEngineBackupStep();
    TBackupPlanRunner runner(TAppConfig::Instance().GetConfigDir(), parts);
    // RunPlan takes the plan by reference and writes LastMessage and LastBackupFile back into it,
    // which the checks below read.
    const bool ok = runner.RunPlan(plan);

    // The backup is made; without a Google sign-in the upload cannot start and the run says so.
    EXPECT_FALSE(ok);
    EXPECT_NE(plan.LastMessage.find(kNoGoogleTokenText), std::string::npos) << plan.LastMessage;
    // The backup is named from the database file's stem plus an underscore, with the .fbk
    // extension: SHOP.FDB becomes SHOP_.fbk in the plan's TempDirectory.
    EXPECT_EQ(plan.LastBackupFile, fx.File("out/SHOP_.fbk"));
    ASSERT_TRUE(FileExists(fx.File("out/SHOP_.fbk")));
    // Restoring with the real tool and reading the rows back shows the file is a usable backup,
    // not just a file that exists.
    RestoreFirebirdBackup(fx.File("out/SHOP_.fbk"), fx.File("restored.fdb"));
    EXPECT_EQ(ReadFirebirdRows(fx.File("restored.fdb")), SampleFirebirdRows());
}

TEST(FirebirdBackup, FolderSourceBacksUpEveryDatabaseFileAndNothingElse) {
    TEngineFixture fx;
    EnableFirebird();
    std::filesystem::create_directories(fx.File("data"));
    CreateFirebirdDatabase(fx.File("data/A.fdb"), {{1, "bir"}});
    CreateFirebirdDatabase(fx.File("data/B.FDB"), {{2, "iki"}});
    WriteAll(fx.File("data/notlar.txt"), "not a database");
    // Removes the .create.sql files named after each database, so the folder holds exactly two
    // databases and one text file.
    for (const char* leftover : {"A.fdb.create.sql", "B.FDB.create.sql"})
        std::filesystem::remove(fx.File("data/") + leftover);

    std::string file, message;
    EXPECT_TRUE(fx.MakeEngine()->BackupPlan(FirebirdPlan(fx.File("data"), fx.File("out")), file, message))
        << message;
    // A.fdb and B.FDB are both picked up, so the extension match ignores case, while notlar.txt is
    // skipped. The message counts 2 backed up and 0 errors, then gives a per-database result
    // joined by " | ".
    EXPECT_EQ(message, "2 veritabani yedeklendi, 0 hata. A.fdb: basarili | B.FDB: basarili");
    // With more than one database, the reported file is every backup path joined by "; ", in the
    // same order as the message.
    EXPECT_EQ(file, fx.File("out/A_.fbk") + "; " + fx.File("out/B_.fbk"));
    // The first event announces how many databases will be backed up and from which folder, before
    // any backup starts.
    EXPECT_EQ(fx.Events.front().Message, "2 veritabani yedeklenecek (kaynak: " + fx.File("data") + ").");
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(fx.File("out")))
        made.push_back(e.path().filename());
    std::sort(made.begin(), made.end());
    // Listing out and sorting the names shows that only the two .fbk files were written there,
    // with nothing made for notlar.txt.
    EXPECT_EQ(made, (std::vector<std::string>{"A_.fbk", "B_.fbk"}));
    RestoreFirebirdBackup(fx.File("out/B_.fbk"), fx.File("b.fdb"));
    EXPECT_EQ(ReadFirebirdRows(fx.File("b.fdb")), (TFirebirdRows{{2, "iki"}}));
    // History is recorded once for the folder run, labelled with the folder's name "data", not
    // once per database.
    EXPECT_EQ(fx.Cloud->HistoryLabels, (std::vector<std::string>{"data"}));

    // An empty folder, and a file that does not exist.
    std::filesystem::create_directories(fx.File("empty"));
    // An empty TempDirectory is passed because the folder scan fails before any output is written.
    EXPECT_FALSE(fx.MakeEngine()->BackupPlan(FirebirdPlan(fx.File("empty"), ""), file, message));
    EXPECT_EQ(message,
              "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + fx.File("empty"));
    EXPECT_FALSE(
        fx.MakeEngine()->BackupPlan(FirebirdPlan(fx.File("none.fdb"), fx.File("out")), file, message));
    EXPECT_NE(message.find("none.fdb"), std::string::npos) << message;
}

TEST(FirebirdBackup, VaultrixctlRunLeavesTheBackupAndTheArchiveAndReportsTheUpload) {
    TEngineFixture fx;
    EnableFirebird();
    std::filesystem::create_directories(fx.File("data"));
    const std::string db = fx.File("data/SHOP.FDB");
    CreateFirebirdDatabase(db);
    TBackupPlan plan = FirebirdPlan(db, fx.File("out"));
    plan.UseRarEncryption = true;
    // The password holds a space and double quotes. The checks below show it reached the archiver
    // on standard input rather than on its command line.
    plan.RarPassword = "arsiv \"sifre\"";
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});

    TProcessOptions o;
    o.Args = {ProgramPath("vaultrixctl"), "run", plan.ID};
    // The child reads the plans the test saved through VAULTRIX_CONFIG_DIR, and its cloud step
    // cannot sign in, which is why exit code 1 is expected.
    o.ExtraEnv = RefusedCloudEnv();
    o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 120000;
    TProcessResult run = RunProcess(o);
    EXPECT_EQ(run.ExitCode, 1) << run.StdOut << run.StdErr;
    EXPECT_NE(run.StdErr.find(kNoGoogleTokenText), std::string::npos) << run.StdErr;

    ASSERT_TRUE(FileExists(fx.File("out/SHOP_.fbk")));
    ASSERT_TRUE(FileExists(fx.File("out/SHOP_.rar")));
    // The recorded "password" is compared with the lowercase hex SHA-256 of the password, so the
    // check never needs the plain text on record.
    EXPECT_EQ(fx.RarCalls().at(0)["argv"][4], "-hp"); // the password went in on the tool's input
    EXPECT_EQ(fx.RarCalls().at(0)["password"], HexLower(Sha256("arsiv \"sifre\"")));
    RestoreFirebirdBackup(fx.File("out/SHOP_.fbk"), fx.File("restored.fdb"));
    EXPECT_EQ(ReadFirebirdRows(fx.File("restored.fdb")), SampleFirebirdRows());
    // The work folder must be empty after the run: the files made on the way are removed even
    // though the upload failed.
    EXPECT_TRUE(std::filesystem::is_empty(fx.WorkFolder()));
}

TEST(FirebirdBackup, AHungArchiverNeverKeepsTheServiceFromStopping) {
    TEngineFixture fx;
    EnableFirebird();
    std::filesystem::create_directories(fx.File("data"));
    CreateFirebirdDatabase(fx.File("data/SHOP.FDB"));
    TBackupPlan plan = FirebirdPlan(fx.File("data/SHOP.FDB"), fx.File("out"));
    // The plan is enabled, automatic and set to run at service start, so "--once" runs it straight
    // away.
    plan.Enabled = plan.AutoRun = plan.RunOnServiceStart = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 60;
    plan.UseRarEncryption = true;
    plan.RarPassword = "pw";
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});

    TProcessOptions o;
    o.Args = {ProgramPath("VaultrixService"), "--once"};
    o.ExtraEnv = RefusedCloudEnv();
    o.ExtraEnv.insert(o.ExtraEnv.end(), {{"VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir()},
                                         {"STANDIN_RAR_MODE", "hang"}});
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 120000;
    // SIGTERM to the service (the archiver's parent) as soon as the archiver hangs.
    const auto started = std::chrono::steady_clock::now();
    // Polls the recorded archiver calls every 100 ms, for at most 60 s. It then waits 300 ms more
    // and sends SIGTERM to the "ppid" of the first call, which is the service. If no call was
    // recorded, no signal is sent.
    std::jthread stopper([&] {
        while (fx.RarCalls().empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto calls = fx.RarCalls();
        if (!calls.empty())
            kill(calls[0]["ppid"].get<int>(), SIGTERM);
    });
    TProcessResult service = RunProcess(o);
    // Joining before the checks ensures the stopper has finished, whether or not it sent the
    // signal.
    stopper.join();
    // The service must end on its own, well inside the 120 s process limit and the 60 s window
    // measured below.
    EXPECT_FALSE(service.TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    TBackupPlans stored = TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).LoadPlans();
    ASSERT_EQ(stored.size(), 1u);
    // A run ended by the stop is not a run: the plan is due again at the next start.
    EXPECT_EQ(stored[0].LastRunAt, 0);
    EXPECT_EQ(stored[0].LastStatus, "");
    // The log must record that the interrupted run was not counted, naming the plan, its ID and
    // the stop as the reason.
    EXPECT_NE(ReadAll(JoinPath(TAppConfig::Instance().GetConfigDir(), "log.txt"))
                  .find("calistirma sayilmadi: Magaza ({FB-PLAN}) - RAR arsivleme durduruldu: servis veya "
                        "program kapatiliyor."),
              std::string::npos);
    // The .fbk made before archiving began stays in out after the stop.
    EXPECT_TRUE(FileExists(fx.File("out/SHOP_.fbk")));
}
