// The account commands of vaultrixctl and the service's cloud records, as real processes against
// the emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "drive/uGoogleAuth.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

// Passed to posix_spawn so each vaultrixctl run sees this process's environment, including the
// configuration folder and emulator addresses.
extern char** environ;

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// One active account and one passive account, plus a Drive link that maps the active account's
// e-mail to the pool account pool1 as its default.
const char* const kProgramSeed = R"({"database": {
    "Lisanslar": {"group1": {"user1": {"KullaniciAdi": "user.one", "Email": "u1@firma.test", "Sifre": "Secret1",
                                       "Musteri": "Firma Bir"}},
                  "passive": {"LoginName": "passive", "Sifre": "pw", "Durum": "0"}},
    "GoogleDriveAccountLinks": {"l1": {"AccountLoginName": "u1@firma.test", "GoogleAccountID": "pool1",
                                       "IsDefault": true}}
}})";

// ExitCode stays -1 when the program could not be started or did not exit normally.
struct TRun {
    int ExitCode = -1;
    std::string Out, Err;
};

struct TAccountProgramsTest : ::testing::Test {
    TScopedConfigDir Config;
    TTempDir Work;
    TEmulatorFixture Emu{TJson::parse(kProgramSeed)};
    std::string AccessToken;

    // Gives pool1 its Drive tokens in the emulator; the returned access token is what login must
    // copy to this machine.
    void SetUp() override { AccessToken = Emu.SeedPoolDriveAccount("pool1"); }

    // vaultrixctl with `input` on its standard input; the environment (configuration folder,
    // emulator addresses) is this process's.
    TRun Ctl(const std::vector<std::string>& args, const std::string& input = "") {
        // Input goes through a file that becomes standard input, so the program never sees a
        // terminal; output files are truncated on each run.
        WriteAll(Work.File("in"), input);
        std::vector<std::string> all = {ProgramPath("vaultrixctl")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, Work.File("in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Work.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, Work.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        TRun run;
        // posix_spawn does no PATH search, so argv[0] must be a path to the program; waitpid then
        // blocks until the child ends.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        run.Out = ReadAll(Work.File("out"));
        run.Err = ReadAll(Work.File("err"));
        return run;
    }

    // Runs the service program with the inherited settings and its output captured, under a
    // 60-second limit with 10 seconds' grace before a kill. shouldStop, when set, decides when the
    // test stops it.
    TProcessResult Service(const std::vector<std::string>& args, std::function<bool()> shouldStop = {}) {
        TProcessOptions o;
        o.Args = {ProgramPath("VaultrixService")};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.ExtraEnv = InheritedVaultrixEnv();
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.ShouldStop = std::move(shouldStop);
        o.TimeLimitMs = 60000;
        o.KillGraceMs = 10000;
        return RunProcess(o);
    }

    TJson Record() { return Emu.DatabaseGet("Lisanslar/group1/user1"); }
};

} // namespace

TEST_F(TAccountProgramsTest, LoginShowLogout) {
    // Failures exit with 1 and print Hata: followed by the account layer's message to standard
    // error.
    TRun wrong = Ctl({"account", "login", "user.one", "--password-stdin"}, "secret1\n");
    EXPECT_EQ(wrong.ExitCode, 1);
    EXPECT_EQ(wrong.Err, "Hata: Hatali sifre.\n");
    TRun passive = Ctl({"account", "login", "passive", "--password-stdin"}, "pw");
    EXPECT_EQ(passive.ExitCode, 1);
    EXPECT_EQ(passive.Err, "Hata: Hesap pasif durumda.\n");
    TRun none = Ctl({"account", "show"});
    EXPECT_EQ(none.ExitCode, 1);
    // Without --password-stdin the password would come from a terminal; standard input is a file
    // here, so login refuses and names the option.
    TRun noTerminal = Ctl({"account", "login", "user.one"});
    EXPECT_EQ(noTerminal.ExitCode, 1);
    EXPECT_NE(noTerminal.Err.find("--password-stdin"), std::string::npos);
    // Usage errors, a missing login or an unknown subcommand, exit with 2 rather than 1.
    EXPECT_EQ(Ctl({"account", "login"}).ExitCode, 2);
    EXPECT_EQ(Ctl({"account", "rename"}).ExitCode, 2);

    // The login is matched by e-mail regardless of case, and the trailing CR LF is cut from the
    // password; the output echoes the login as typed.
    TRun login = Ctl({"account", "login", "U1@firma.test", "--password-stdin"}, "Secret1\r\n");
    ASSERT_EQ(login.ExitCode, 0) << login.Err;
    EXPECT_EQ(login.Out, "Giris basarili.\nKullanici: U1@firma.test\nMusteri: Firma Bir\n");
    // The pool account's tokens are in the protected Google token cache.
    std::string text;
    // syc.dat is stored in protected form, and loading it the way the Drive client does gives the
    // pool account's tokens.
    ASSERT_TRUE(ReadTextFile(Config.File("syc.dat"), text));
    EXPECT_TRUE(IsProtectedString(text));
    TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
    auth.LoadTokens(Config.File("syc.dat"));
    EXPECT_EQ(auth.TokenData().AccessToken, AccessToken);
    EXPECT_EQ(auth.TokenData().RefreshToken, kEmulatorRefreshToken);

    // show prints only the login and the customer; neither its output nor the log holds the
    // password.
    TRun show = Ctl({"account", "show"});
    EXPECT_EQ(show.ExitCode, 0);
    EXPECT_EQ(show.Out, "Kullanici: U1@firma.test\nMusteri: Firma Bir\n");
    EXPECT_EQ(show.Out.find("Secret1"), std::string::npos);
    EXPECT_EQ(ReadAll(Config.File("log.txt")).find("Secret1"), std::string::npos);

    // logout deletes account.dat, after which show fails again.
    EXPECT_EQ(Ctl({"account", "logout"}).ExitCode, 0);
    EXPECT_FALSE(FileExists(Config.File("account.dat")));
    EXPECT_EQ(Ctl({"account", "show"}).ExitCode, 1);
}

// An administrator migrates an account: the tool's output goes into the record's Sifre, and the
// customer signs in with the same password as before; the old clear one no longer works.
TEST_F(TAccountProgramsTest, AHashFromTheToolReplacesTheClearPassword) {
    const std::string password = "Yeni Şifre-ğ1";
    // The tool writes the hash and exactly one newline to standard output, nothing to standard
    // error, using 600000 rounds.
    TRun hashed = Ctl({"account", "hash-password", "--password-stdin"}, password + "\n");
    ASSERT_EQ(hashed.ExitCode, 0) << hashed.Err;
    ASSERT_EQ(hashed.Out.rfind("pbkdf2-sha256$600000$", 0), 0u) << hashed.Out;
    ASSERT_EQ(hashed.Out.back(), '\n');
    EXPECT_EQ(hashed.Out.find('\n'), hashed.Out.size() - 1);
    EXPECT_EQ(hashed.Err, "");
    // Stored without the newline, as an administrator would paste it into Sifre.
    Emu.DatabasePut("Lisanslar/group1/user1/Sifre", hashed.Out.substr(0, hashed.Out.size() - 1));

    TRun old = Ctl({"account", "login", "user.one", "--password-stdin"}, "Secret1\n");
    EXPECT_EQ(old.ExitCode, 1);
    EXPECT_EQ(old.Err, "Hata: Hatali sifre.\n");
    TRun login = Ctl({"account", "login", "user.one", "--password-stdin"}, password + "\n");
    ASSERT_EQ(login.ExitCode, 0) << login.Err;
    EXPECT_EQ(login.Out.rfind("Giris basarili.\n", 0), 0u);
    EXPECT_EQ(ReadAll(Config.File("log.txt")).find(password), std::string::npos);

    // Empty input, an empty or non-UTF-8 password and a missing --password-stdin exit with 1; an
    // extra argument or an unknown option is a usage error exiting with 2. No refusal prints a
    // hash.
    const struct {
        std::vector<std::string> Args;
        std::string Input;
        int Code;
        const char* Error;
    } refused[] = {
        {{"account", "hash-password", "--password-stdin"}, "", 1, "standart girdiden sifre okunamadi"},
        {{"account", "hash-password", "--password-stdin"}, "\n", 1, "Sifre zorunlu"},
        {{"account", "hash-password", "--password-stdin"}, "\xde\xfe\xfd\n", 1, "UTF-8 degil"},
        {{"account", "hash-password"}, "", 1, "--password-stdin"},
        {{"account", "hash-password", "--password-stdin", "extra"}, "x\n", 2, "fazla parametre"},
        {{"account", "hash-password", "--rounds=1"}, "x\n", 2, "bilinmeyen secenek"},
    };
    for (const auto& c : refused) {
        TRun r = Ctl(c.Args, c.Input);
        EXPECT_EQ(r.ExitCode, c.Code) << testing::PrintToString(c.Args);
        EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.find("pbkdf2"), std::string::npos) << r.Out;
    }
}

// A periodic plan with RunOnServiceStart is due on the first tick, so one run of the service both
// sends a heartbeat and records a plan run.
TEST_F(TAccountProgramsTest, ServiceWritesHeartbeatAndLastRunIntoTheStoredAccount) {
    ASSERT_EQ(Ctl({"account", "login", "user.one", "--password-stdin"}, "Secret1").ExitCode, 0);
    WriteAll(
        Work.File("plans.json"),
        R"([{"Name":"Gece","DatabaseName":"Stok","Enabled":true,"ScheduleType":"periodic","IntervalMinutes":60,"RunOnServiceStart":true}])");
    ASSERT_EQ(Ctl({"plans", "import", Work.File("plans.json")}).ExitCode, 0);

    // Running: stopped as soon as the record shows the running service and the plan run.
    auto running = Service({}, [&] {
        // The stop condition: the record shows the running status and a plan run time.
        const TJson r = Record();
        return r.value("ServisDurumu", "") == "Calisiyor" && r.contains("SonPlanGerceklestirmeSaati");
    });
    ASSERT_TRUE(running.Started) << running.StartError;
    EXPECT_TRUE(running.Stopped) << running.Describe() << running.StdErr << ReadAll(Config.File("log.txt"));
    TJson record = Record();
    // Stopping writes one more heartbeat. The test expects the run to end within its first minute,
    // and under a day the uptime text has no day part.
    EXPECT_EQ(record["ServisDurumu"], "Durduruldu"); // the stop is reported too
    EXPECT_EQ(record["ServisAktifCalismaSaati"], "0 saat 0 dk");
    TDateTime t = 0;
    EXPECT_TRUE(TryParseDateTimeISO(record.value("ServisSonBildirim", ""), t));
    EXPECT_TRUE(TryParseDateTimeISO(record.value("SonPlanGerceklestirmeSaati", ""), t));
    // The service's writes merge into the record, so Sifre stays as it was.
    EXPECT_EQ(record["Sifre"], "Secret1");

    // A stale value shows whether a single --once run still writes its heartbeat.
    Emu.DatabasePut("Lisanslar/group1/user1/ServisSonBildirim", "eski");
    auto once = Service({"--once"});
    EXPECT_TRUE(once.Succeeded()) << once.Describe() << once.StdErr;
    record = Record();
    EXPECT_NE(record["ServisSonBildirim"], "eski");
    EXPECT_TRUE(record.contains("ServisAktifCalismaSaati"));
    const std::string log = ReadAll(Config.File("log.txt"));
    // The --once run revalidated the stored account and refreshed its Drive token, and no record
    // write failed.
    EXPECT_NE(log.find("Kayitli hesap dogrulandi ve Drive anahtari yenilendi: user.one"), std::string::npos);
    EXPECT_EQ(log.find("Firebase'e yazilamadi"), std::string::npos) << log;
}
