/*
 * Tests TServiceManager, which installs, removes, starts, stops and queries the backup service's
 * systemd unit by writing a unit file and running the systemctl program named in its options.
 * FakeSystemd writes a shell script into a temp folder. The script logs each call's arguments to
 * calls.txt, can print a per-verb output or fail with a per-verb stderr text, and answers show
 * from show.txt. Tests compare calls.txt to pin the exact order of systemctl commands, and they
 * expect error messages to be the first stderr line of the failing call. The later tests cover
 * operations chosen by name, the command-line mode reached through environment variables, and
 * escaping in the generated unit text.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "execution/uServiceManager.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;

namespace {

// A stand-in systemctl: records each call's arguments as one line, answers "show" with the
// contents of show.txt and any verb with out-<verb> when it exists, and fails with the text of
// fail-<verb> on stderr when that exists.
struct FakeSystemd {
    test::TTempDir Dir;
    std::string Script = Dir.File("systemctl");
    std::string UnitDir = Dir.File("units");
    // Install refuses to go on when this file does not exist, as InstallFailuresLeaveNoUnitBehind
    // shows, so the constructor creates it.
    std::string Exe = Dir.File("VaultrixService");

    FakeSystemd() {
        // The out file is printed before the fail check, so a verb can both print text and exit 1,
        // which is how is-system-running is set up below. show.txt is printed only when show has
        // no fail file.
        test::WriteAll(Script, "#!/bin/sh\n"
                               "d=$(dirname \"$0\")\n"
                               "echo \"$*\" >> \"$d/calls.txt\"\n"
                               "if [ -e \"$d/out-$1\" ]; then cat \"$d/out-$1\"; fi\n"
                               "if [ -e \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
                               "if [ \"$1\" = show ]; then cat \"$d/show.txt\"; fi\n"
                               "exit 0\n");
        // The manager runs the script by path, so it needs the execute bits.
        chmod(Script.c_str(), 0755);
        ForceDirectories(UnitDir);
        test::WriteAll(Exe, "binary");
    }
    // Options in order: systemctl program, unit folder, service executable.
    TServiceManager Manager() const { return TServiceManager({Script, UnitDir, Exe}); }
    std::string Calls() const { return test::ReadAll(Dir.File("calls.txt")); }
    void Fail(const std::string& verb, const std::string& text) {
        test::WriteAll(Dir.File("fail-" + verb), text);
    }
    void Show(const std::string& text) { test::WriteAll(Dir.File("show.txt"), text); }
};

using ScopedEnv = test::TScopedEnv;

} // namespace

// Install writes VaultrixBackupService.service with ExecStart quoting the executable, then runs
// daemon-reload before enable, and leaves an empty message on success. A second install sees the
// existing unit and fails with a fixed message.
TEST(ServiceManager, InstallWritesTheUnitReloadsAndEnables) {
    FakeSystemd sd;
    auto m = sd.Manager();
    std::string msg;
    ASSERT_TRUE(m.InstallService(msg)) << msg;
    EXPECT_EQ(msg, "");
    EXPECT_EQ(m.UnitFilePath(), sd.UnitDir + "/VaultrixBackupService.service");
    const std::string unit = test::ReadAll(m.UnitFilePath());
    EXPECT_NE(unit.find("ExecStart=\"" + sd.Exe + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=simple"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_EQ(sd.Calls(), "daemon-reload\nenable VaultrixBackupService\n");

    EXPECT_FALSE(m.InstallService(msg));
    EXPECT_EQ(msg, "Belirtilen hizmet zaten var.");
}

// Three failures are covered. A missing executable is refused up front. A failing enable returns
// only the first stderr line and deletes the unit file it had written. A unit folder path that
// runs under a regular file cannot be created and yields some non-empty message.
TEST(ServiceManager, InstallFailuresLeaveNoUnitBehind) {
    FakeSystemd sd;
    std::string msg;
    TServiceManager missing({sd.Script, sd.UnitDir, sd.Dir.File("nowhere/VaultrixService")});
    EXPECT_FALSE(missing.InstallService(msg));
    EXPECT_EQ(msg, "Servis exe bulunamadı: " + sd.Dir.File("nowhere/VaultrixService"));

    sd.Fail("enable", "Failed to enable unit: Access denied\nmore detail\n");
    auto m = sd.Manager();
    EXPECT_FALSE(m.InstallService(msg));
    EXPECT_EQ(msg, "Failed to enable unit: Access denied");
    EXPECT_FALSE(FileExists(m.UnitFilePath()));

    TServiceManager noFolder({sd.Script, sd.Dir.File("exe-is-a-file/VaultrixService/x"), sd.Exe});
    // The path exe-is-a-file is now a regular file, so the unit folder beneath it can never be
    // created.
    test::WriteAll(sd.Dir.File("exe-is-a-file"), "");
    EXPECT_FALSE(noFolder.InstallService(msg));
    EXPECT_FALSE(msg.empty());
}

// Uninstall before install fails with its own message. Start and stop pass --no-block, and
// uninstall runs disable, deletes the file, then reloads. The call log pins this whole sequence.
TEST(ServiceManager, UninstallStartAndStop) {
    FakeSystemd sd;
    auto m = sd.Manager();
    std::string msg;
    EXPECT_FALSE(m.UninstallService(msg));
    EXPECT_EQ(msg, "Belirtilen hizmet yuklu bir hizmet olarak yok.");
    ASSERT_TRUE(m.InstallService(msg));
    EXPECT_TRUE(m.StartBackupService(msg));
    EXPECT_TRUE(m.StopBackupService(msg));
    EXPECT_TRUE(m.UninstallService(msg)) << msg;
    EXPECT_FALSE(FileExists(m.UnitFilePath()));
    EXPECT_EQ(sd.Calls(), "daemon-reload\nenable VaultrixBackupService\n"
                          "start --no-block VaultrixBackupService\nstop --no-block VaultrixBackupService\n"
                          "disable VaultrixBackupService\ndaemon-reload\n");
    // A start that fails after uninstall returns the tool's stderr text as the message.
    sd.Fail("start", "Unit VaultrixBackupService.service not found.");
    EXPECT_FALSE(m.StartBackupService(msg));
    EXPECT_EQ(msg, "Unit VaultrixBackupService.service not found.");
}

// LoadState=not-found means NotInstalled whatever ActiveState says, and failed counts as Stopped.
// reloading and an empty answer map to Unknown, yet the query still succeeds. state starts as
// Running to prove each call overwrites it.
TEST(ServiceManager, StateMapping) {
    FakeSystemd sd;
    auto m = sd.Manager();
    const struct {
        const char* Show;
        TServiceState State;
        const char* Text;
    } cases[] = {
        {"LoadState=not-found\nActiveState=inactive\n", TServiceState::NotInstalled, "Kurulu değil"},
        {"LoadState=loaded\nActiveState=inactive\n", TServiceState::Stopped, "Durduruldu"},
        {"LoadState=loaded\nActiveState=failed\n", TServiceState::Stopped, "Durduruldu"},
        {"LoadState=loaded\nActiveState=activating\n", TServiceState::StartPending, "Başlatılıyor"},
        {"LoadState=loaded\nActiveState=deactivating\n", TServiceState::StopPending, "Durduruluyor"},
        {"LoadState=loaded\nActiveState=active\n", TServiceState::Running, "Çalışıyor"},
        {"LoadState=loaded\nActiveState=reloading\n", TServiceState::Unknown, "Bilinmiyor"},
        {"", TServiceState::Unknown, "Bilinmiyor"},
    };
    for (const auto& c : cases) {
        sd.Show(c.Show);
        TServiceState state = TServiceState::Running;
        std::string msg;
        EXPECT_TRUE(m.QueryServiceState(state, msg)) << c.Show;
        EXPECT_EQ(state, c.State) << c.Show;
        EXPECT_EQ(msg, c.Text) << c.Show;
    }
    EXPECT_NE(sd.Calls().find("show -p LoadState,ActiveState VaultrixBackupService"), std::string::npos);
}

// When show fails, the answer depends on the unit file. With no file, the result is NotInstalled
// and success. With a file present, the result is Unknown, failure and the stderr line. A
// systemctl path that does not exist makes start fail with a message containing baslatilamadi.
TEST(ServiceManager, WithoutAWorkingSystemdOnlyAMissingUnitHasAnAnswer) {
    FakeSystemd sd;
    sd.Fail("show", "System has not been booted with systemd as init system (PID 1). Can't operate.");
    auto m = sd.Manager();
    TServiceState state = TServiceState::Running;
    std::string msg;
    EXPECT_TRUE(m.QueryServiceState(state, msg));
    EXPECT_EQ(state, TServiceState::NotInstalled);
    EXPECT_EQ(msg, "Kurulu değil");

    test::WriteAll(m.UnitFilePath(), "[Unit]\n");
    EXPECT_FALSE(m.QueryServiceState(state, msg));
    EXPECT_EQ(state, TServiceState::Unknown);
    EXPECT_EQ(msg, "System has not been booted with systemd as init system (PID 1). Can't operate.");

    TServiceManager noTool({sd.Dir.File("no-systemctl"), sd.UnitDir, sd.Exe});
    EXPECT_FALSE(noTool.StartBackupService(msg));
    EXPECT_NE(msg.find("baslatilamadi"), std::string::npos) << msg;
}

// A package installed where systemd is not running (a container, an image being built): the unit
// is written and enabled for the next boot, and removed again, although nothing can be reloaded.
// Where systemd runs, a failed reload still fails the install and leaves no unit behind.
TEST(ServiceManager, InstallAndUninstallWhereSystemdIsNotRunning) {
    // daemon-reload fails, so the manager asks is-system-running, which prints offline and exits
    // 1. offline lets install go on to enable and succeed, and uninstall succeeds too. With
    // degraded, systemd counts as running, the reload failure is fatal and the unit file is
    // removed.
    FakeSystemd sd;
    const std::string notBooted =
        "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
    sd.Fail("daemon-reload", notBooted);
    sd.Fail("is-system-running", "");
    test::WriteAll(sd.Dir.File("out-is-system-running"), "offline\n");
    auto m = sd.Manager();
    std::string msg;
    ASSERT_TRUE(m.InstallService(msg)) << msg;
    EXPECT_EQ(msg, "");
    EXPECT_TRUE(FileExists(m.UnitFilePath()));
    EXPECT_EQ(sd.Calls(), "daemon-reload\nis-system-running\nenable VaultrixBackupService\n");
    ASSERT_TRUE(m.UninstallService(msg)) << msg;
    EXPECT_FALSE(FileExists(m.UnitFilePath()));

    test::WriteAll(sd.Dir.File("out-is-system-running"), "degraded\n");
    EXPECT_FALSE(m.InstallService(msg));
    EXPECT_EQ(msg, "System has not been booted with systemd as init system (PID 1). Can't operate.");
    EXPECT_FALSE(FileExists(m.UnitFilePath()));
}

// The environment variables make the name-based operations use the scripted systemctl and the temp
// unit folder.
TEST(ServiceManager, OperationsByNameAndTheCommandLineMode) {
    FakeSystemd sd;
    ScopedEnv tool("VAULTRIX_SYSTEMCTL", sd.Script);
    ScopedEnv units("VAULTRIX_SYSTEMD_UNIT_DIR", sd.UnitDir);
    std::string msg;
    EXPECT_FALSE(RunServiceOperation("restart", msg));
    EXPECT_EQ(msg, "Bilinmeyen servis islemi: restart");

    int code = -1;
    testing::internal::CaptureStdout();
    // The flag is found anywhere in the arguments regardless of case, and its value is trimmed and
    // matched regardless of case. Success prints to stdout with code 0, failure prints to stderr
    // with code 1.
    EXPECT_TRUE(TryHandleServiceOpCommandLine({"--SERVICE-OP", " Start "}, code));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Servis islemi tamamlandi.\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sd.Calls(), "start --no-block VaultrixBackupService\n");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(TryHandleServiceOpCommandLine({"x", "--service-op", "restart"}, code));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bilinmeyen servis islemi: restart\n");
    EXPECT_EQ(code, 1);

    // A missing or blank value, or no flag at all, returns false, so the caller goes on with its
    // normal start.
    EXPECT_FALSE(TryHandleServiceOpCommandLine({"--service-op"}, code));
    EXPECT_FALSE(TryHandleServiceOpCommandLine({"--service-op", "   "}, code));
    EXPECT_FALSE(TryHandleServiceOpCommandLine({}, code));
}

// The packaged unit must equal the generated text byte for byte, and [Service] must carry
// UMask=0077.
TEST(ServiceManager, ShippedUnitFileMatchesTheGeneratedOne) {
    EXPECT_EQ(test::ReadAll(test::SourcePath("packaging/VaultrixBackupService.service")),
              BuildServiceUnitText("/opt/Vaultrix/VaultrixService"));
    // Whatever gbak, rar or the service itself create starts closed to other local users.
    EXPECT_NE(BuildServiceUnitText("/opt/Vaultrix/VaultrixService").find("\n[Service]\n"), std::string::npos);
    EXPECT_NE(BuildServiceUnitText("/opt/Vaultrix/VaultrixService").find("\nUMask=0077\n"),
              std::string::npos);
    // Traced escaping: quotes and backslashes get a backslash, % becomes %%, $ becomes $$, and the
    // whole path sits inside double quotes.
    const std::string odd = BuildServiceUnitText("/opt/My \"Apps\"/50%/$x\\VaultrixService");
    EXPECT_NE(odd.find(R"(ExecStart="/opt/My \"Apps\"/50%%/$$x\\VaultrixService")"), std::string::npos)
        << odd;
}
