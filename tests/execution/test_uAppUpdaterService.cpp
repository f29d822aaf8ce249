// The service program updating itself: the descriptor in the cloud emulator, the new build and
// its signature from a loopback file server, one `VaultrixService --once` run. The installed
// program is the test build of the service, which trusts the throw-away test key pair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "execution/uAppUpdater.h"
#include "platform/uAtomicFile.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"
#include "support/uLocalHttpServer.h"
#include "support/uTestUpdateKey.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The built service with its version marker changed, as a newer build would carry it.
std::string WithVersion(std::string bytes, const std::string& from, const std::string& to) {
    const std::string marker = "VAULTRIX-FILE-VERSION:";
    size_t pos = bytes.find(marker + from + ";");
    if (pos == std::string::npos)
        throw std::runtime_error("version marker not found");
    bytes.replace(pos + marker.size(), from.size(), to);
    return bytes;
}

class ServiceSelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override { Install("VaultrixService-testkey"); }
    void Install(const std::string& build) {
        ASSERT_TRUE(ReadFileBytes(ProgramPath(build), FBuilt));
        FCurrent = GetFileVersionText(ProgramPath(build));
        ASSERT_FALSE(FCurrent.empty());
        FProgram = FProgramDir.File("VaultrixService");
        WriteAll(FProgram, FBuilt);
        chmod(FProgram.c_str(), 0755);
        // systemd stands in as a recorder of the restart request.
        WriteAll(FProgramDir.File("systemctl"),
                 "#!/bin/sh\necho \"$@\" >> \"" + FProgramDir.File("restarts") + "\"\n");
        chmod(FProgramDir.File("systemctl").c_str(), 0755);
    }
    TProcessResult RunOnce() {
        TProcessOptions o;
        o.Args = {FProgram, "--once"};
        o.ExtraEnv = test::InheritedVaultrixEnv();
        o.ExtraEnv.insert(o.ExtraEnv.end(), {{"VAULTRIX_CONFIG_DIR", FConfig.Path()},
                                             {"VAULTRIX_SYSTEMCTL", FProgramDir.File("systemctl")}});
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    }
    void Describe(const std::string& url) {
        FEmulator.DatabasePut("AppUpdate", TJson{{"Surum", "9.0"}, {"ServisUrl", url}, {"Aktif", "evet"}});
    }
    void ServeSigned(const std::string& path, const std::string& bytes) {
        FFiles.Server().Get(path, [bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "application/octet-stream");
        });
        FFiles.Server().Get(path + ".sig", [signature = SignWithTestUpdateKey(bytes)](
                                               const httplib::Request&, httplib::Response& res) {
            res.set_content(signature, "application/octet-stream");
        });
    }
    std::string Log() const { return ReadAll(FConfig.File("log.txt")); }
    void ForgetTodaysCheck() { unlink(FConfig.File(kUpdateStateFileName).c_str()); }

    TTempDir FConfig, FProgramDir;
    TEmulatorFixture FEmulator;
    TLocalHttpServer FFiles;
    std::string FBuilt, FCurrent, FProgram;
};

} // namespace

TEST_F(ServiceSelfUpdateTest, ReplacesItsOwnFileAndAsksForARestart) {
    ServeSigned("/VaultrixService", WithVersion(FBuilt, FCurrent, "9.0.0.0"));
    Describe(FFiles.Url("/VaultrixService"));

    TProcessResult r = RunOnce();
    ASSERT_TRUE(r.Succeeded()) << r.Describe() << r.StdErr;
    EXPECT_EQ(GetFileVersionText(FProgram), "9.0.0.0");
    EXPECT_EQ(GetFileVersionText(FProgram + ".old"), FCurrent);
    struct stat st {};
    ASSERT_EQ(stat(FProgram.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(Log().find("[INFO ] Servis 9.0 surumune guncellendi, yeniden baslatiliyor."),
              std::string::npos);
    for (int i = 0; i < 100 && !FileExists(FProgramDir.File("restarts")); ++i)
        usleep(50000);
    EXPECT_EQ(ReadAll(FProgramDir.File("restarts")), "--no-block restart VaultrixBackupService\n");
    EXPECT_FALSE(FileExists(FConfig.File("updates/VaultrixService.download")));

    // The new build starts, removes the old file and finds nothing newer.
    ForgetTodaysCheck();
    r = RunOnce();
    ASSERT_TRUE(r.Succeeded()) << r.Describe() << r.StdErr;
    EXPECT_FALSE(FileExists(FProgram + ".old"));
    EXPECT_NE(Log().find("Windows service basladi (v9.0.0.0)"), std::string::npos);
}

TEST_F(ServiceSelfUpdateTest, HtmlPageInsteadOfAProgramChangesNothing) {
    ServeSigned("/VaultrixService", "<html>" + std::string(987, ' ') + "</html>"); // 1,000 bytes
    Describe(FFiles.Url("/VaultrixService"));

    TProcessResult r = RunOnce();
    ASSERT_TRUE(r.Succeeded()) << r.Describe() << r.StdErr;
    EXPECT_NE(
        Log().find(
            "[WARN ] Servis guncellenemedi: Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil."),
        std::string::npos);
    EXPECT_EQ(GetFileVersionText(FProgram), FCurrent);
    EXPECT_FALSE(FileExists(FProgram + ".old"));
    EXPECT_FALSE(FileExists(FConfig.File("updates/VaultrixService.download")));
    EXPECT_FALSE(FileExists(FProgramDir.File("VaultrixService.update")));
    EXPECT_FALSE(FileExists(FProgramDir.File("restarts")));
}

TEST_F(ServiceSelfUpdateTest, TheShippedBuildNeverTrustsTheTestKey) {
    // The service as built for shipping: without a key of its own it installs nothing, and with
    // one it still refuses a build signed by the throw-away test key.
    Install("VaultrixService");
    ServeSigned("/VaultrixService", WithVersion(FBuilt, FCurrent, "9.0.0.0"));
    Describe(FFiles.Url("/VaultrixService"));

    TProcessResult r = RunOnce();
    ASSERT_TRUE(r.Succeeded()) << r.Describe() << r.StdErr;
    EXPECT_NE(Log().find("[WARN ] Servis guncellenemedi: "), std::string::npos) << Log();
    EXPECT_EQ(ReadAll(FProgram), FBuilt);
    EXPECT_FALSE(FileExists(FProgram + ".old"));
    EXPECT_FALSE(FileExists(FProgramDir.File("restarts")));
}
