// vaultrixctl and VaultrixService as real processes on a temporary configuration folder.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "engine/uHashCache.h"
#include "engine/FirebirdTestSupport.h"
#include "execution/uBackupPlanRunner.h"
#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uFileLock.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"

// CtlWithInput builds a child environment from this process's own variables, so it needs the POSIX
// environ array.
extern char** environ;

using namespace vaultrix;

namespace {

// Each test gets a fresh configuration folder and a work folder. Programs are started as real
// processes, while the test reads and writes the same stores directly through the library classes.
struct CtlTest : ::testing::Test {
    // The programs' configuration folder, also this process's, so both use one installation secret.
    test::TScopedConfigDir Config;
    test::TTempDir Work;
    std::vector<std::pair<std::string, std::string>> Env; // added for the programs

    // Starts a built program with a cloud-refusing environment and points systemctl and the
    // systemd unit folder into the work folder, so no real service manager is touched. Both output
    // streams are captured, and the process gets 120 s plus a 10 s grace. shouldStop is passed to
    // RunProcess as its ShouldStop option; the signal tests below use it as a hook that watches
    // files.
    TProcessResult Run(const std::string& program, std::vector<std::string> args,
                       std::function<bool()> shouldStop = {}) {
        TProcessOptions o;
        o.Args = {test::ProgramPath(program)};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        // Whatever talks to the cloud fails at once.
        o.ExtraEnv = test::RefusedCloudEnv();
        o.ExtraEnv.insert(o.ExtraEnv.end(), {{"VAULTRIX_CONFIG_DIR", Config.Path()},
                                             {"VAULTRIX_SYSTEMCTL", Work.File("systemctl")},
                                             {"VAULTRIX_SYSTEMD_UNIT_DIR", Work.File("units")}});
        o.ExtraEnv.insert(o.ExtraEnv.end(), Env.begin(), Env.end());
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.ShouldStop = std::move(shouldStop);
        o.TimeLimitMs = 120000;
        o.KillGraceMs = 10000;
        return RunProcess(o);
    }
    TProcessResult Ctl(std::vector<std::string> args) { return Run("vaultrixctl", std::move(args)); }
    // vaultrixctl with `input` on its standard input (the process runner gives children none).
    int CtlWithInput(std::vector<std::string> args, const std::string& input) {
        test::WriteAll(Work.File("stdin"), input);
        args.insert(args.begin(), test::ProgramPath("vaultrixctl"));
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"VAULTRIX_CONFIG_DIR=" + Config.Path()};
        // Inherited variables are copied except any existing VAULTRIX_CONFIG_DIR, so the child
        // sees only the fixture's folder.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VAULTRIX_CONFIG_DIR=", 0) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, Work.File("stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int status = -1;
        // If the spawn fails, status stays -1. WIFEXITED(-1) is false, so the function returns -1,
        // the same as for a child ended by a signal.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string WriteJson(const std::string& name, const std::string& json) {
        test::WriteAll(Work.File(name), json);
        return Work.File(name);
    }
    // Reads the plans the way the programs stored them, through the same configuration folder.
    TBackupPlans Stored() const { return TBackupPlanStore(Config.Path()).LoadPlans(); }
    // Returns true only when the file can be read and its whole text is in the protected format. A
    // missing file gives false.
    static bool Protected(const std::string& path) {
        std::string text;
        return ReadTextFile(path, text) && IsProtectedString(text);
    }
};

// The plan is of type sql and runs on service start every 60 minutes. The fixture sets no SQL
// Server settings, so every run of it fails.
const char* const kPeriodicPlan = R"([{"Name":"Gece Yedegi","BackupType":"sql","DatabaseName":"Stok",
  "Enabled":true,"ScheduleType":"periodic","IntervalMinutes":60,"RunOnServiceStart":true}])";

} // namespace

TEST_F(CtlTest, ImportedPlanRunsOnceInTheServiceAndFailsHonestlyWithoutSqlSettings) {
    auto imp = Ctl({"plans", "import", WriteJson("plans.json", kPeriodicPlan)});
    ASSERT_EQ(imp.ExitCode, 0) << imp.StdErr;
    // --once runs a single service tick. The process must succeed even though the plan inside it
    // fails.
    auto once = Run("VaultrixService", {"--once"});
    ASSERT_TRUE(once.Succeeded()) << once.Describe() << once.StdErr;

    auto plans = Stored();
    ASSERT_EQ(plans.size(), 1u);
    // LastRunAt is set and an ID has been assigned even though the imported JSON had none.
    EXPECT_GT(plans[0].LastRunAt, 0);
    EXPECT_EQ(plans[0].LastStatus, "Hatalı");
    EXPECT_FALSE(plans[0].ID.empty());

    auto act = Ctl({"activity"});
    ASSERT_EQ(act.ExitCode, 0) << act.StdErr;
    auto doc = TryParseJson(act.StdOut);
    // The activity command prints one JSON entry per plan, with its recent events.
    ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << act.StdOut;
    std::vector<std::string> titles;
    for (const auto& e : (*doc)[0]["RecentEvents"])
        titles.push_back(e["Title"].get<std::string>());
    // The engine's own failure stage, then the runner's end of the run.
    EXPECT_EQ(titles, (std::vector<std::string>{"Plan Basladi", "Hata", "Hata"}));
    // Both stores written by the service are in the protected format, not plain JSON.
    EXPECT_TRUE(Protected(Config.File("backupplans.json")));
    EXPECT_TRUE(Protected(Config.File("planactivity.json")));

    auto list = Ctl({"plans", "list"});
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_NE(list.StdOut.find("Gece Yedegi"), std::string::npos);
    EXPECT_NE(list.StdOut.find("Hatalı"), std::string::npos);
    EXPECT_NE(list.StdOut.find("Her 60 dk"), std::string::npos);
    // The history a plan without its own counts keeps on Drive.
    EXPECT_NE(list.StdOut.find("son 7, gunluk 7, haftalik 4, aylik 12, yillik 2"), std::string::npos)
        << list.StdOut;

    const std::string log = test::ReadAll(Config.File("log.txt"));
    // The heartbeat write fails because RefusedCloudEnv makes every cloud call fail at once. The
    // service logs this and carries on.
    EXPECT_NE(log.find("Windows service basladi (v"), std::string::npos);
    EXPECT_NE(log.find("Servis heartbeat Firebase'e yazilamadi: "), std::string::npos);

    // A second tick within the interval ends normally and starts nothing.
    auto again = Run("VaultrixService", {"--once"});
    ASSERT_TRUE(again.Succeeded()) << again.Describe() << again.StdErr;
    // An unchanged LastRunAt, together with an unchanged event count, shows that the second tick
    // started no run.
    EXPECT_EQ(Stored()[0].LastRunAt, plans[0].LastRunAt) << "not due again within the interval";
    auto actAgain = Ctl({"activity"});
    auto docAgain = TryParseJson(actAgain.StdOut);
    ASSERT_TRUE(docAgain && docAgain->is_array() && docAgain->size() == 1) << actAgain.StdOut;
    EXPECT_EQ((*docAgain)[0]["RecentEvents"].size(), titles.size()) << actAgain.StdOut;
}

// A local user who may not use the service's folder is told why and what to do, and the command
// fails, instead of working on a folder of their own.
TEST_F(CtlTest, AUserWhoMayNotUseTheServicesFolderIsToldWhyAndNothingIsDone) {
    // Changing ownership and running as another user both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::TTempDir home, programs;
    // The home folder is given to uid and gid 65534, so the other user's XDG folder is one it
    // owns. The folder must still be empty at the end.
    ASSERT_EQ(chown(home.Path().c_str(), 65534, 65534), 0);
    const std::string ctl = test::ProgramOtherUsersMayRun(programs, "vaultrixctl");
    // The lambda runs under RunUnprivileged and returns exit code, stdout and stderr joined by
    // '|'. The prefix check then needs "1||": exit code 1 and empty stdout.
    const std::string seen = test::RunUnprivileged([&] {
        TProcessOptions o;
        o.Args = {ctl, "plans", "list"};
        o.ExtraEnv = {{"VAULTRIX_CONFIG_DIR", Config.Path()}, {"XDG_CONFIG_HOME", home.Path()}};
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 60000;
        const TProcessResult r = RunProcess(o);
        return std::to_string(r.ExitCode) + "|" + r.StdOut + "|" + r.StdErr;
    });
    EXPECT_EQ(seen.rfind("1||Hata: Yapilandirma klasorune erisim izniniz yok: " + Config.Path(), 0), 0u)
        << seen;
    EXPECT_NE(seen.find(" vaultrix grub"), std::string::npos) << seen;
    EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
    // No log file in the service folder shows that the command stopped before touching it.
    EXPECT_FALSE(std::filesystem::exists(Config.File("log.txt")));
}

TEST_F(CtlTest, RunByIDReportsTheResultAndItsExitCode) {
    ASSERT_EQ(
        Ctl({"plans", "import", WriteJson("p.json", R"([{"ID":"{R1}","DatabaseName":"Stok"}])")}).ExitCode,
        0);
    // The ID is matched without regard to case: {r1} finds the plan imported as {R1}. The run
    // fails with exit code 1 because no SQL Server settings exist.
    auto run = Ctl({"run", "{r1}"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.StdErr.find("Plan calistiriliyor: {r1}"), std::string::npos);
    EXPECT_NE(run.StdErr.find("MSSQL backup ayarlari eksik."), std::string::npos);
    EXPECT_EQ(Stored()[0].LastStatus, "Hatalı");

    auto missing = Ctl({"run", "{NOPE}"});
    EXPECT_EQ(missing.ExitCode, 1);
    // Everything after the first stderr line must be exactly the not-found message, with nothing
    // else reported.
    EXPECT_EQ(missing.StdErr.substr(missing.StdErr.find('\n') + 1), "Plan bulunamadı.\n");
}

// --rehash sets the plan's hash cache aside before the run, whatever the case of the ID given.
TEST_F(CtlTest, RunWithRehashForgetsThePlansHashCache) {
    ASSERT_EQ(
        Ctl({"plans", "import", WriteJson("p.json", R"([{"ID":"{R1}","DatabaseName":"Stok"}])")}).ExitCode,
        0);
    // The cache of {R2} sits in the same folder and must survive, which shows that only the named
    // plan's cache is removed.
    const std::string cache = THashCache::PathFor(Config.Path(), "{R1}");
    const std::string other = THashCache::PathFor(Config.Path(), "{R2}");
    test::WriteAll(cache, "eski");
    test::WriteAll(other, "baska plan");
    auto run = Ctl({"run", "--rehash", "{r1}"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.StdErr.find("MSSQL backup ayarlari eksik."), std::string::npos) << run.StdErr;
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_TRUE(std::filesystem::exists(other));
    // --rehash without a plan ID is a usage error, so the exit code is 2.
    EXPECT_EQ(Ctl({"run", "--rehash"}).ExitCode, 2);
}

TEST_F(CtlTest, APlanOfSeparatorsOnlyFailsItsRunInsteadOfTheProcess) {
    {
        // SQL Server settings complete, so the run gets as far as the database names.
        TAppConfig config(Config.Path(), "");
        // Enabled, server and user name are enough to pass the settings check, so the run reaches
        // the point where the database names are split.
        TMSSQLBackupConfig sql;
        sql.Enabled = true;
        sql.Server = "db1";
        sql.UserName = "sa";
        config.SetMSSQLBackupConfig(sql);
        config.Save();
    }
    // Import refuses such a plan; a hand-edited plan file still holds one.
    TBackupPlan plan;
    plan.ID = "{SEMI}";
    plan.Name = "Noktali virgul";
    plan.BackupType = "sql";
    // Splitting on ';' and trimming leaves no names at all. The run must report this as the plan's
    // own failure instead of ending the process.
    plan.DatabaseName = " ; ;";
    plan.Enabled = plan.AutoRun = plan.RunOnServiceStart = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 60;
    TBackupPlanStore(Config.Path()).SavePlans({plan});

    auto once = Run("VaultrixService", {"--once"});
    // The service tick succeeds as a process, while the plan records a run with the message that
    // no database name or path was given.
    EXPECT_TRUE(once.Succeeded()) << once.Describe() << once.StdErr;
    EXPECT_GT(Stored()[0].LastRunAt, 0);
    EXPECT_EQ(Stored()[0].LastMessage, "Plan icin veritabani adi/yolu girilmemis.");

    auto run = Ctl({"run", "{SEMI}"});
    EXPECT_EQ(run.ExitCode, 1) << run.Describe() << run.StdErr;
    EXPECT_NE(run.StdErr.find("Plan icin veritabani adi/yolu girilmemis."), std::string::npos) << run.StdErr;
}

TEST_F(CtlTest, ImportValidatesEverythingBeforeChangingAnything) {
    // The stored plan has a RAR password and a run status, which the later round-trip import must
    // keep.
    ASSERT_EQ(
        Ctl({"plans", "import",
             WriteJson("a.json", R"([{"ID":"{K}","Name":"Kalan","DatabaseName":"Stok","UseRarEncryption":true,
                                            "RarPassword":"gizli","LastRunAt":"2026-01-01 01:00:00",
                                            "LastStatus":"Başarılı"}])")})
            .ExitCode,
        0);
    // This snapshot of the bytes lets each refused import be checked for leaving the file
    // untouched.
    const std::string before = test::ReadAll(Config.File("backupplans.json"));
    // Each bad file must name the field at fault. In the sum case, 209 is KeepLast 100 plus
    // KeepDaily 91 plus the weekly, monthly and yearly defaults of 4 + 12 + 2 that the listing
    // shows, against a limit of 190.
    const struct {
        const char* Json;
        const char* Expect;
    } bad[] = {
        {R"([{"Name":"Iyi","DatabaseName":"A"},{"Name":"Bozuk","DatabaseName":"B","ScheduleTime":"25:00"}])",
         "2. plan \"Bozuk\": alan ScheduleTime gecersiz"},
        {R"([{"Name":"T","BackupType":"tape","DatabaseName":"A"}])", "alan BackupType gecersiz"},
        {R"([{"Name":"W","ScheduleType":"weekly","WeeklyDays":"2,9","DatabaseName":"A"}])",
         "alan WeeklyDays"},
        {R"([{"Name":"I","IntervalMinutes":0,"DatabaseName":"A"}])", "alan IntervalMinutes"},
        {R"([{"Name":"E","Enabled":"yes","DatabaseName":"A"}])", "alan Enabled"},
        {R"([{"Name":"F","BackupType":"folder"}])", "alan SourceFolder"},
        {R"([{"Name":"S"}])", "alan DatabaseName"},
        {R"([{"ID":"{X}","DatabaseName":"A"},{"ID":"{x}","DatabaseName":"B"}])", "alan ID"},
        {R"([{"Name":"R","DatabaseName":"A","UseRarEncryption":true}])", "alan RarPassword"},
        {R"([{"Name":"K","DatabaseName":"A","KeepDaily":-1}])", "alan KeepDaily"},
        {R"([{"Name":"K","DatabaseName":"A","KeepLast":100,"KeepDaily":91}])",
         "alan KeepLast gecersiz: Surum saklama sayilarinin toplami en fazla 190 olabilir (su an 209)"},
        {R"([3])", "1. plan: alan - gecersiz"},
        {R"({"ID":"1"})", "JSON array"},
        {R"(not json)", "gecerli JSON degil"},
    };
    // Each bad import ends with exit code 1 and the expected message, and leaves the plan file
    // byte for byte as it was.
    for (const auto& c : bad) {
        auto r = Ctl({"plans", "import", WriteJson("bad.json", c.Json)});
        EXPECT_EQ(r.ExitCode, 1) << c.Json;
        EXPECT_NE(r.StdErr.find(c.Expect), std::string::npos) << c.Json << "\n" << r.StdErr;
        EXPECT_EQ(test::ReadAll(Config.File("backupplans.json")), before) << c.Json;
    }

    // An exported list comes back whole: run status and the password left out of the export kept.
    auto exp = Ctl({"plans", "export"});
    ASSERT_EQ(exp.ExitCode, 0);
    EXPECT_EQ(exp.StdOut.find("gizli"), std::string::npos);
    EXPECT_EQ(exp.StdOut.find("RarPassword"), std::string::npos);
    auto doc = TryParseJson(exp.StdOut);
    ASSERT_TRUE(doc.has_value());
    (*doc)[0]["LastStatus"] = "";
    (*doc)[0]["Name"] = "Kalan (yeni)";
    doc->push_back(TJson::parse(R"({"Name":"Yeni","BackupType":"folder","SourceFolder":"/srv"})"));
    ASSERT_EQ(Ctl({"plans", "import", WriteJson("round.json", doc->dump())}).ExitCode, 0);
    auto plans = Stored();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].Name, "Kalan (yeni)");
    EXPECT_EQ(plans[0].RarPassword, "gizli");
    EXPECT_EQ(plans[0].LastStatus, "Başarılı") << "the stored run status wins";
    EXPECT_EQ(plans[0].LastRunAt, EncodeDateTime(2026, 1, 1, 1, 0, 0));
    // A plan imported without an ID is given a generated one of 38 characters.
    EXPECT_EQ(plans[1].ID.size(), 38u) << "a plan without an ID gets one";
}

// An import keeps the run status of the stored plans, so it must read them; a stored file it
// cannot read is left for the administrator to look at instead of being replaced.
TEST_F(CtlTest, ImportLeavesAPlanFileItCannotReadAlone) {
    // The text is validly protected but holds truncated JSON, so unprotecting works and parsing
    // fails.
    const std::string damaged = ProtectString(R"([{"ID":"{K}","Name":"Kalan")", kPlansFileName, "");
    WriteTextFileUtf8Bom(Config.File("backupplans.json"), damaged, TFileSecrecy::Secret);
    const std::string before = test::ReadAll(Config.File("backupplans.json"));
    auto r = Ctl({"plans", "import", WriteJson("p.json", R"([{"Name":"Yeni","DatabaseName":"A"}])")});
    EXPECT_EQ(r.ExitCode, 1) << r.Describe();
    EXPECT_NE(r.StdErr.find("Plan dosyasi okunamadi"), std::string::npos) << r.StdErr;
    EXPECT_EQ(test::ReadAll(Config.File("backupplans.json")), before);
}

// A plan file cut short, or protected under another machine-id, must never read as "no plans":
// the listing fails with the reason and the file is left for a repair.
TEST_F(CtlTest, PlansListFailsOnAPlanFileItCannotRead) {
    // With no plan file at all, listing succeeds and says there are no plans. An unreadable file
    // must not look the same.
    auto none = Ctl({"plans", "list"});
    EXPECT_EQ(none.ExitCode, 0) << none.Describe();
    EXPECT_NE(none.StdOut.find("Kayitli plan yok."), std::string::npos) << none.StdOut;

    const std::string good =
        ProtectString(R"([{"ID":"{K}","Name":"Kalan","DatabaseName":"A"}])", kPlansFileName, "");
    // Dropping the last 20 characters of the protected text leaves a file that cannot be
    // unprotected.
    WriteTextFileUtf8Bom(Config.File("backupplans.json"), good.substr(0, good.size() - 20),
                         TFileSecrecy::Secret);
    const std::string before = test::ReadAll(Config.File("backupplans.json"));
    for (const char* sub : {"list", "export"}) {
        auto r = Ctl({"plans", sub});
        EXPECT_EQ(r.ExitCode, 1) << sub << r.Describe();
        EXPECT_NE(r.StdErr.find("Plan dosyasi okunamadi"), std::string::npos) << r.StdErr;
        EXPECT_EQ(r.StdOut.find("Kayitli plan yok."), std::string::npos) << r.StdOut;
    }
    EXPECT_EQ(test::ReadAll(Config.File("backupplans.json")), before);
    // A .corrupt copy with the same bytes is written beside the original, and the original itself
    // is left as it was.
    EXPECT_EQ(test::ReadAll(Config.File("backupplans.json.corrupt")), before);
}

// An import file far larger than any plan list is refused before it is read, and so is a field
// that alone is larger than a plan list should ever be.
TEST_F(CtlTest, ImportRefusesOversizedFilesAndFields) {
    // The name is one byte over 64 KiB, the smallest field length that must be refused.
    const std::string longName(64 * 1024 + 1, 'x');
    auto field = Ctl({"plans", "import",
                      WriteJson("long.json", R"([{"Name":")" + longName + R"(","DatabaseName":"A"}])")});
    EXPECT_EQ(field.ExitCode, 1);
    EXPECT_NE(field.StdErr.find("alan Name gecersiz: en fazla 64 KiB"), std::string::npos) << field.StdErr;
    auto file =
        Ctl({"plans", "import", WriteJson("big.json", "[" + std::string(16 * 1024 * 1024, ' ') + "]")});
    EXPECT_EQ(file.ExitCode, 1);
    EXPECT_NE(file.StdErr.find("dosya cok buyuk (en fazla 16 MiB)"), std::string::npos) << file.StdErr;
    EXPECT_FALSE(FileExists(Config.File("backupplans.json")));
}

// Usage mistakes exit with code 2, and failures while carrying out a valid command exit with code
// 1. Each case also names the expected stderr text.
TEST_F(CtlTest, CommandLineErrorsAndHelp) {
    const struct {
        std::vector<std::string> Args;
        int Code;
        const char* Text;
    } cases[] = {
        {{}, 2, "komut verilmedi"},
        {{"frobnicate"}, 2, "bilinmeyen komut"},
        {{"plans"}, 2, "plans list|export|import"},
        {{"plans", "drop"}, 2, "bilinmeyen plans komutu"},
        {{"plans", "import"}, 2, "parametre sayisi"},
        {{"plans", "list", "extra"}, 2, "fazla parametre"},
        {{"run"}, 2, "parametre sayisi"},
        {{"run", "--fast", "x"}, 2, "bilinmeyen secenek"},
        {{"service", "restart"}, 2, "bilinmeyen servis islemi"},
        {{"plans", "import", "/nonexistent/file.json"}, 1, "dosya okunamadi"},
        {{"encryption"}, 2, "alt komut verilmedi"},
        {{"encryption", "rotate"}, 2, "bilinmeyen encryption komutu"},
        {{"encryption", "status", "--passphrase-stdin"}, 2, "bilinmeyen secenek"},
        {{"encryption", "unlock", "--recovery-kit"}, 2, "--recovery-kit bir dosya ister"},
        {{"encryption", "enable", "parola-burada"}, 2, "fazla parametre"},
        // A passphrase is never taken from the command line, nor asked without a terminal.
        {{"encryption", "enable"}, 1, "--passphrase-stdin kullanin"},
        {{"encryption", "unlock", "--passphrase-stdin"}, 1, "standart girdiden parola okunamadi"},
    };
    for (const auto& c : cases) {
        auto r = Ctl(c.Args);
        EXPECT_EQ(r.ExitCode, c.Code) << testing::PrintToString(c.Args);
        EXPECT_NE(r.StdErr.find(c.Text), std::string::npos) << testing::PrintToString(c.Args) << r.StdErr;
    }
    // Help is accepted at every command level, through --help or -h, and always goes to stdout
    // with exit code 0.
    for (std::vector<std::string> help : {std::vector<std::string>{"--help"},
                                          {"plans", "import", "--help"},
                                          {"run", "--help"},
                                          {"activity", "-h"},
                                          {"service", "--help"},
                                          {"plans", "list", "--help"},
                                          {"plans", "export", "--help"},
                                          {"encryption", "--help"}}) {
        auto r = Ctl(help);
        EXPECT_EQ(r.ExitCode, 0) << testing::PrintToString(help);
        EXPECT_NE(r.StdOut.find("Kullanim: vaultrixctl"), std::string::npos) << testing::PrintToString(help);
    }
    auto v = Ctl({"--version"});
    EXPECT_EQ(v.ExitCode, 0);
    EXPECT_EQ(v.StdOut.rfind("vaultrixctl ", 0), 0u);
    // The service program also treats an unknown option as a usage error with exit code 2.
    EXPECT_EQ(Run("VaultrixService", {"--bogus"}).ExitCode, 2);
}

// The rule is told before any request, whatever the cloud would say.
TEST_F(CtlTest, AnEmptyOrShortEncryptionPassphraseIsRefusedWithTheRule) {
    // The three inputs are a blank line, "kisa parola" (11 characters, one short of 12) and no
    // input at all. The first two must fail on the length rule, the last on reading the
    // passphrase.
    for (const char* input : {"\n", "kisa parola\n", ""}) {
        TProcessOptions o;
        o.Args = {test::ProgramPath("vaultrixctl"), "encryption", "enable", "--passphrase-stdin"};
        o.ExtraEnv = test::RefusedCloudEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", Config.Path());
        o.StdInText = input;
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 60000;
        const TProcessResult r = RunProcess(o);
        EXPECT_EQ(r.ExitCode, 1) << input;
        // *input is false only for the empty string, which selects the "cannot read" message
        // instead of the length rule.
        EXPECT_NE(r.StdErr.find(*input ? "en az 12 karakter" : "parola okunamadi"), std::string::npos)
            << input << r.StdErr;
        EXPECT_FALSE(FileExists(Config.File("encryption.dat")));
    }
}

TEST_F(CtlTest, SqlServerSettingsAreSetAndShownWithoutThePassword) {
    // The key "server" in lower case and the value " SQL01 " show that key names are matched
    // without regard to case and values are trimmed. "TRUE" is accepted as true.
    auto set =
        Ctl({"sqlserver", "set", "Enabled=true", "server= SQL01 ", "UserName=sa", "EncryptConnection=false",
             "TrustServerCertificate=TRUE", "PathMapServer=D:\\Yedek", "PathMapLocal=/mnt/sqlyedek"});
    ASSERT_EQ(set.ExitCode, 0) << set.StdErr;
    // The password comes through stdin, and the quote in it is stored as given.
    ASSERT_EQ(CtlWithInput({"sqlserver", "password", "--password-stdin"}, "gizli'Parola\n"), 0);

    TAppConfig stored(Config.Path(), "");
    const TMSSQLBackupConfig c = stored.GetMSSQLBackupConfig();
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Server, "SQL01");
    EXPECT_EQ(c.Password, "gizli'Parola");
    EXPECT_FALSE(c.EncryptConnection);
    EXPECT_TRUE(c.TrustServerCertificate);
    EXPECT_EQ(c.PathMapServer, "D:\\Yedek");
    EXPECT_EQ(c.PathMapLocal, "/mnt/sqlyedek");
    std::string ini;
    ASSERT_TRUE(ReadTextFile(stored.GetSettingsPath(), ini));
    // Neither the password nor the local path mapping is written to the settings ini file in plain
    // text.
    EXPECT_EQ(ini.find("gizli"), std::string::npos);
    EXPECT_EQ(ini.find("/mnt/sqlyedek"), std::string::npos);

    auto show = Ctl({"sqlserver", "show"});
    ASSERT_EQ(show.ExitCode, 0) << show.StdErr;
    EXPECT_EQ(show.StdOut.find("gizli"), std::string::npos);
    // show pads each name to a fixed column and, for the password, prints only a marker that one
    // is stored.
    for (const char* line : {"Password                (kayitli)", "EncryptConnection       false",
                             "PathMapServer           D:\\Yedek"})
        EXPECT_NE(show.StdOut.find(line), std::string::npos) << show.StdOut;

    // Nothing is stored from a command line with a wrong value; the password never on it.
    const struct {
        std::vector<std::string> Args;
        const char* Text;
    } wrong[] = {
        {{"sqlserver", "set", "Server=B", "EncryptConnection=yes"}, "true ya da false"},
        {{"sqlserver", "set", "Password=x"}, "sqlserver password"},
        {{"sqlserver", "set", "Port=1433"}, "bilinmeyen anahtar"},
        {{"sqlserver", "set"}, "ANAHTAR=DEGER"},
        {{"sqlserver", "drop"}, "bilinmeyen sqlserver komutu"},
    };
    // Each wrong command line ends with exit code 2. The stored server is checked afterwards to
    // show that nothing from these lines was written.
    for (const auto& w : wrong) {
        auto r = Ctl(w.Args);
        EXPECT_EQ(r.ExitCode, 2) << testing::PrintToString(w.Args);
        EXPECT_NE(r.StdErr.find(w.Text), std::string::npos) << r.StdErr;
    }
    EXPECT_EQ(TAppConfig(Config.Path(), "").GetMSSQLBackupConfig().Server, "SQL01");
    // Ctl gives the child no stdin, so the password read finds nothing and fails with exit code 1.
    EXPECT_EQ(Ctl({"sqlserver", "password", "--password-stdin"}).ExitCode, 1); // empty standard input
}

TEST_F(CtlTest, ServiceControlThroughTheTool) {
    // A systemctl that cannot reach systemd, as in a container.
    test::WriteAll(Work.File("systemctl"), "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                                           "echo 'System has not been booted with systemd' >&2\nexit 1\n");
    chmod(Work.File("systemctl").c_str(), 0755);
    auto status = Ctl({"service", "status"});
    EXPECT_EQ(status.ExitCode, 0) << status.StdErr;
    // When systemctl fails, status reports the service as not installed and still exits with code
    // 0.
    EXPECT_EQ(status.StdOut, "Kurulu değil\n");

    auto start = Ctl({"service", "start"});
    EXPECT_EQ(start.ExitCode, 1);
    EXPECT_EQ(start.StdErr, "System has not been booted with systemd\n");
    auto op = Ctl({"--service-op", "stop"});
    EXPECT_EQ(op.ExitCode, 1);
    // The internal --service-op stop calls systemctl stop with --no-block on the service unit.
    EXPECT_NE(test::ReadAll(Work.File("calls.txt")).find("stop --no-block VaultrixBackupService"),
              std::string::npos);
}

TEST_F(CtlTest, SigtermEndsAnIdleServiceWithinTwoSeconds) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopAt{};
    // The predicate waits for the start line in the log, then 1.5 s more, and only then asks
    // RunProcess to stop the service. elapsed is measured from that moment.
    auto r = Run("VaultrixService", {}, [&] {
        // Give the first tick a moment after the start; then the service sits in its pause.
        if (test::ReadAll(Config.File("log.txt")).find("Windows service basladi") == std::string::npos)
            return false;
        if (stopAt == Clock::time_point{})
            stopAt = Clock::now() + std::chrono::milliseconds(1500);
        return Clock::now() >= stopAt;
    });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count();
    EXPECT_TRUE(r.Stopped);
    // Signal 0 means the service exited on its own within the grace period and was not killed.
    EXPECT_EQ(r.Signal, 0) << "ended by itself, not killed";
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_LT(elapsed, 2000);
    const std::string log = test::ReadAll(Config.File("log.txt"));
    EXPECT_NE(log.find("Windows service durduruluyor"), std::string::npos) << log;
}

namespace {

// A real Firebird database and a daily plan for it, last run yesterday and due today; the plan
// is archived by the RAR stand-in, which hangs until it is ended when told to.
struct StopDuringRunTest : CtlTest {
    // Set in SetUp to one day before now, so the daily 00:00 plan is due today.
    TDateTime Yesterday = 0;

    void SetUp() override {
        std::filesystem::create_directories(Work.File("data"));
        const std::string db = Work.File("data/KASA.FDB");
        test::CreateFirebirdDatabase(db, {{1, "bir"}});
        TAppConfig config(Config.Path(), "");
        TFirebirdBackupConfig fb;
        fb.Enabled = true;
        fb.UserName = "SYSDBA";
        fb.Password = "masterkey";
        config.SetFirebirdBackupConfig(fb);
        config.Save();
        TBackupPlan p;
        p.ID = "{G1}";
        p.Name = "Kasa";
        p.BackupType = "firebird";
        p.DatabaseName = db;
        p.TempDirectory = Work.File("out");
        p.UseRarEncryption = true;
        p.RarPassword = "gizli";
        p.Enabled = p.AutoRun = true;
        p.ScheduleType = "daily";
        p.ScheduleTime = "00:00";
        Yesterday = IncMinute(Now(), -1440);
        p.LastRunAt = p.LastFullBackupAt = Yesterday;
        p.LastStatus = kPlanStatusSuccess;
        p.LastMessage = "Dunku yedek.";
        TBackupPlanStore(Config.Path()).SavePlans({p});
        Env = {{"PATH", test::SourcePath("tests/engine/standins") + ":" + GetEnv("PATH")},
               {"STANDIN_RAR_LOG", Work.File("rar.log")},
               {"STANDIN_RAR_MODE", "hang"}};
    }
    // One log line per archiver call.
    int RarCalls() const {
        const std::string log = test::ReadAll(Work.File("rar.log"));
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    // Runs the program and, once the archiver runs, sends the signal to the program alone, as
    // systemd's stop (KillMode=mixed) and a terminal's Ctrl-C do: ending the tool is its job.
    TProcessResult RunAndSignalDuringTheArchiver(const std::string& program, std::vector<std::string> args,
                                                 int signal) {
        // Reads the first rar.log line as JSON and sends the signal once to the archiver's parent
        // process. The predicate always returns false, so RunProcess never stops the program
        // itself; only the signal ends it.
        bool sent = false;
        return Run(program, std::move(args), [&] {
            const std::string log = test::ReadAll(Work.File("rar.log"));
            auto call = TryParseJson(log.substr(0, log.find('\n')));
            if (sent || !call || !call->contains("ppid"))
                return false;
            kill((*call)["ppid"].get<pid_t>(), signal);
            sent = true;
            return false;
        });
    }
    void ExpectTheStopLeftThePlanAsItWas() {
        TBackupPlan stored = Stored().at(0);
        // Stored to the second.
        EXPECT_EQ(SecondsBetween(stored.LastRunAt, Yesterday), 0) << "not a run: the plan stays due";
        EXPECT_EQ(SecondsBetween(stored.LastFullBackupAt, Yesterday), 0);
        EXPECT_EQ(stored.LastStatus, kPlanStatusSuccess);
        EXPECT_EQ(stored.LastMessage, "Dunku yedek.");
        TPlanActivitySnapshot act;
        ASSERT_TRUE(TPlanActivityStore(Config.Path()).TryGetActivitySnapshot("{G1}", act));
        EXPECT_FALSE(act.IsRunning);
        ASSERT_FALSE(act.RecentEvents.empty());
        EXPECT_EQ(act.RecentEvents.back().Title, "Durduruldu");
        const std::string log = test::ReadAll(Config.File("log.txt"));
        EXPECT_NE(
            log.find("[WARN ] Plan calistirmasi durdurma istegiyle kesildi, calistirma sayilmadi: Kasa"),
            std::string::npos)
            << log;
        // No last-run log line shows the interrupted run was not counted as a finished one.
        EXPECT_EQ(log.find("Son plan gerceklestirme zamani"), std::string::npos)
            << "nothing of a finished run is recorded";
    }
};

} // namespace

TEST_F(StopDuringRunTest, ServiceStoppedDuringADailyRunRunsThePlanAgainAfterTheRestart) {
    auto stopped = RunAndSignalDuringTheArchiver("VaultrixService", {}, SIGTERM);
    EXPECT_TRUE(stopped.Succeeded()) << stopped.Describe() << stopped.StdErr;
    EXPECT_EQ(RarCalls(), 1);
    ExpectTheStopLeftThePlanAsItWas();

    // Started again the same day: the day's run is taken (it fails at the upload here, as there
    // is no cloud; that is a real run).
    Env.pop_back();
    auto restarted = Run("VaultrixService", {"--once"});
    ASSERT_TRUE(restarted.Succeeded()) << restarted.Describe() << restarted.StdErr;
    EXPECT_EQ(RarCalls(), 2);
    TBackupPlan stored = Stored().at(0);
    // Yesterday plus 1439 minutes is one minute before the test began, so a later LastRunAt means
    // the plan ran again.
    EXPECT_GT(stored.LastRunAt, IncMinute(Yesterday, 1439)) << "run again now";
    EXPECT_EQ(stored.LastStatus, kPlanStatusFailed);
    TPlanActivitySnapshot act;
    ASSERT_TRUE(TPlanActivityStore(Config.Path()).TryGetActivitySnapshot("{G1}", act));
    EXPECT_EQ(act.RecentEvents.back().Title, "Hata");
}

TEST_F(StopDuringRunTest, CtrlCOnARunByHandStopsItWithoutRecordingIt) {
    auto run = RunAndSignalDuringTheArchiver("vaultrixctl", {"run", "{G1}"}, SIGINT);
    EXPECT_TRUE(run.Exited()) << run.Describe();
    EXPECT_EQ(run.ExitCode, 1);
    // The tool exits with code 1 and prints the stopped-plan message rather than being ended by
    // SIGINT itself.
    EXPECT_NE(run.StdErr.find(kPlanStoppedMessage), std::string::npos) << run.StdErr;
    ExpectTheStopLeftThePlanAsItWas();
}

namespace {

// A process counts as gone when its /proc stat file cannot be read or its state is 'Z'. The state
// sits two characters after the last ')', which is used because the command name may itself hold
// ')'.
bool ProcessGone(pid_t pid) {
    const std::string text = test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// Parses the state and parent pid that follow the command name. For a stat text like "123 (sh) S
// 45 …" it returns 45, and it returns -1 when the file is missing.
pid_t ParentOf(pid_t pid) {
    const std::string text = test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    int ppid = -1;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

// An error at any point ends the walk quietly and returns the files found so far.
std::vector<std::string> FilesUnder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path().string());
    return files;
}

// A SQL Server plan whose sqlcmd (the stand-in) hangs inside the BACKUP and ignores SIGTERM.
struct KilledRunTest : CtlTest, ::testing::WithParamInterface<int> {
    void SetUp() override {
        std::filesystem::create_directories(Work.File("tmp"));
        std::filesystem::create_directories(Work.File("out"));
        TAppConfig config(Config.Path(), "");
        TMSSQLBackupConfig sql;
        sql.Enabled = true;
        sql.Server = "SQLSRV01";
        sql.UserName = "sa";
        sql.Password = "gizli-db-parolasi";
        sql.BackupOutputDir = Work.File("out");
        config.SetMSSQLBackupConfig(sql);
        config.Save();
        TBackupPlan p;
        p.ID = "{K1}";
        p.Name = "Stok";
        p.BackupType = "sql";
        p.DatabaseName = "Stok";
        TBackupPlanStore(Config.Path()).SavePlans({p});
        test::WriteAll(Work.File("sqlcmd.json"),
                       TJson({{"databases", {"Stok"}}, {"hangPidFile", Work.File("sqlcmd.pid")}}).dump());
        // TMPDIR points into the work folder, so any settings file the run leaves behind can be
        // searched for the password afterwards.
        Env = {{"PATH", test::SourcePath("tests/engine/standins") + ":" + GetEnv("PATH")},
               {"TMPDIR", Work.File("tmp")},
               {"STANDIN_SQLCMD_STATE", Work.File("sqlcmd.json")},
               {"STANDIN_SQLCMD_LOG", Work.File("sqlcmd.log")}};
    }
};

} // namespace

// An SSH session closed (SIGHUP) or a kill -9 in the middle of `vaultrixctl run`: no tool keeps
// running, no settings file with the database password survives the next start, and the plan is
// not left marked running.
TEST_P(KilledRunTest, LeavesNoToolNoPasswordFileAndNoRunningMark) {
    pid_t sqlcmd = -1, script = -1;
    bool sent = false;
    // Once the pid file appears, script is sqlcmd's parent, and the signal goes to the script's
    // parent. It is sent once, and the predicate never stops the run itself.
    auto run = Run("vaultrixctl", {"run", "{K1}"}, [&] {
        const std::string pid = test::ReadAll(Work.File("sqlcmd.pid"));
        if (sent || pid.empty())
            return false;
        sqlcmd = static_cast<pid_t>(std::stol(pid));
        script = ParentOf(sqlcmd);
        kill(ParentOf(script), GetParam());
        sent = true;
        return false;
    });
    ASSERT_TRUE(sent) << run.Describe() << run.StdErr;
    // SIGKILL cannot be caught, so the result must report it. For SIGHUP the way the tool ends is
    // not checked.
    if (GetParam() == SIGKILL) {
        EXPECT_EQ(run.Signal, SIGKILL);
    }
    // Waits up to 5 s, in 50 ms steps, for both the script and sqlcmd to disappear.
    for (int waited = 0; waited < 5000 && !(ProcessGone(sqlcmd) && ProcessGone(script)); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ProcessGone(script)) << "the backup script still runs";
    EXPECT_TRUE(ProcessGone(sqlcmd)) << "the script's sqlcmd still runs";

    // The next start (here a run of a plan that does not exist) clears what is left.
    Ctl({"run", "{YOK}"});
    for (const std::string& f : FilesUnder(Work.File("tmp")))
        EXPECT_EQ(test::ReadAll(f).find("gizli-db-parolasi"), std::string::npos) << f;
    TPlanActivitySnapshot act;
    ASSERT_TRUE(TPlanActivityStore(Config.Path()).TryGetActivitySnapshot("{K1}", act));
    EXPECT_FALSE(act.IsRunning);
    EXPECT_EQ(act.CurrentStage, kActivityStageStopped);
}

// The names Hangup and Kill label the two runs in the test output.
INSTANTIATE_TEST_SUITE_P(Signals, KilledRunTest, ::testing::Values(SIGHUP, SIGKILL),
                         [](const auto& info) { return info.param == SIGHUP ? "Hangup" : "Kill"; });

// The running mark of a plan whose lock nobody holds goes when a run is refused as busy too.
TEST_F(CtlTest, AStaleRunningMarkIsClearedOnABusyRefusal) {
    // Plan {S1} is marked running with no lock held, as if its run had been killed. The lock of
    // {B1} is held by the test, so running {B1} is refused as busy.
    TBackupPlan stale, busy;
    stale.ID = "{S1}";
    stale.Name = "Eski";
    busy.ID = "{B1}";
    busy.Name = "Mesgul";
    TBackupPlanStore(Config.Path()).SavePlans({stale, busy});
    TPlanActivityStore store(Config.Path());
    store.MarkPlanStarted(stale); // its run was killed: no lock is held
    TBackupPlanRunner runner(Config.Path(), {});
    TFileLock held;
    ASSERT_EQ(held.TryLock(runner.PlanLockPath("{B1}")), TLockResult::Acquired);
    // The busy refusal also clears the stale running mark of the other plan and records the
    // abandoned message for it.
    EXPECT_TRUE(runner.Run(busy).AlreadyRunning);
    TPlanActivitySnapshot act;
    ASSERT_TRUE(store.TryGetActivitySnapshot("{S1}", act));
    EXPECT_FALSE(act.IsRunning);
    EXPECT_EQ(act.LastMessage, kPlanAbandonedMessage);
}
