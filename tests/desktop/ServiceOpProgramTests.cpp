// `Vaultrix --service-op ...` as a real process: it works without a display and before any
// window, with a stand-in systemctl that records its calls.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/uDesktopStart.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

namespace vaultrix {
namespace {

namespace fs = std::filesystem;

// The desktop program copied into a folder of its own, so that whether the service program lies
// beside it is up to the test.
struct TProgramFolder {
    test::TTempDir Dir;
    std::string Program = Dir.File("Vaultrix");
    std::string Systemctl = Dir.File("systemctl");

    TProgramFolder() {
        fs::copy_file(test::ProgramPath("Vaultrix"), Program);
        test::WriteAll(Systemctl, "#!/bin/sh\n"
                                  "echo \"$*\" >> \"$(dirname \"$0\")/calls.txt\"\n"
                                  "exit 0\n");
        chmod(Systemctl.c_str(), 0755);
        fs::create_directories(Dir.File("units"));
        fs::create_directories(Dir.File("config"));
    }
    std::string Calls() const { return test::ReadAll(Dir.File("calls.txt")); }
    std::string Log() const { return test::ReadAll(Dir.File("config/log.txt")); }

    // Stopped as soon as the program has come up as the interactive program (its log banner).
    TProcessResult Run(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
        TProcessOptions o;
        o.Args = {Program};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.ExtraEnv = test::RefusedCloudEnv();
        o.ExtraEnv.insert(o.ExtraEnv.end(), {{"VAULTRIX_CONFIG_DIR", Dir.File("config")},
                                             {"VAULTRIX_SYSTEMCTL", Systemctl},
                                             {"VAULTRIX_SYSTEMD_UNIT_DIR", Dir.File("units")}});
        o.ExtraEnv.insert(o.ExtraEnv.end(), env.begin(), env.end());
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                o.ExtraEnv.emplace_back(name, value);
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.ShouldStop = [this] { return Log().find("=== Uygulama basladi: ") != std::string::npos; };
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    }
};

constexpr int kStartedNormally = -1;

struct TServiceOpCase {
    const char* Name;
    std::vector<std::string> Args;
    bool ServiceProgramBeside;
    std::vector<std::pair<std::string, std::string>> Env;
    int ExitCode; // kStartedNormally: the sign-in came up instead
    const char* StdOut;
    const char* StdErr; // contained in standard error (the platform may add its own lines)
    const char* Calls;
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const TServiceOpCase& c, std::ostream* os) {
    *os << c.Name;
}

class ServiceOpProgram : public ::testing::TestWithParam<TServiceOpCase> {};

TEST_P(ServiceOpProgram, RunsTheOperationOrStartsNormally) {
    const TServiceOpCase& c = GetParam();
    TProgramFolder folder;
    if (c.ServiceProgramBeside)
        test::WriteAll(folder.Dir.File("VaultrixService"), "binary");
    std::string stdErr = c.StdErr;
    const std::string servicePath = folder.Dir.File("VaultrixService");
    if (const size_t at = stdErr.find("%s"); at != std::string::npos)
        stdErr.replace(at, 2, servicePath);

    const TProcessResult r = folder.Run(c.Args, c.Env);
    if (c.ExitCode == kStartedNormally) {
        EXPECT_TRUE(r.Stopped) << r.Describe() << "\n" << r.StdOut << r.StdErr;
        EXPECT_EQ(r.StdOut.find("Servis islemi"), std::string::npos) << r.StdOut;
    } else {
        EXPECT_TRUE(r.Exited()) << r.Describe() << "\n" << r.StdErr;
        EXPECT_EQ(r.ExitCode, c.ExitCode) << r.StdErr;
        EXPECT_EQ(r.StdOut, c.StdOut);
        EXPECT_NE(r.StdErr.find(stdErr), std::string::npos) << r.StdErr;
        // No window, so no log either: the interactive program never came up.
        EXPECT_EQ(folder.Log(), "");
    }
    EXPECT_EQ(folder.Calls(), c.Calls);
}

const TServiceOpCase kServiceOpCases[] = {
    {"InstallWithoutTheServiceProgram",
     {"--service-op", "install"},
     false,
     {},
     1,
     "",
     "Servis exe bulunamadı: %s\n",
     ""},
    {"Install",
     {"--service-op", "install"},
     true,
     {},
     0,
     "Servis islemi tamamlandi.\n",
     "",
     "daemon-reload\nenable VaultrixBackupService\n"},
    {"UpperCaseSwitch",
     {"--SERVICE-OP", "Start"},
     true,
     {},
     0,
     "Servis islemi tamamlandi.\n",
     "",
     "start --no-block VaultrixBackupService\n"},
    {"UnknownOperation",
     {"--service-op", "restart"},
     true,
     {},
     1,
     "",
     "Bilinmeyen servis islemi: restart\n",
     ""},
    // A shell line as the operation is a name like any other: nothing runs it.
    {"ShellLineAsOperation",
     {"x", "--service-op", "stop; touch pwned"},
     true,
     {},
     1,
     "",
     "Bilinmeyen servis islemi: stop; touch pwned\n",
     ""},
    // A display is named but cannot be opened (say X forwarding without its key): the operation's
    // outcome and exit code stand, the program does not crash over the box.
    {"UnreachableDisplay",
     {"--service-op", "stop"},
     true,
     {{"DISPLAY", ":199"}},
     0,
     "Servis islemi tamamlandi.\n",
     "",
     "stop --no-block VaultrixBackupService\n"},
    {"SwitchLast", {"--service-op"}, true, {{"QT_QPA_PLATFORM", "offscreen"}}, kStartedNormally, "", "", ""},
    {"BlanksOnly",
     {"--service-op", "  "},
     true,
     {{"QT_QPA_PLATFORM", "offscreen"}},
     kStartedNormally,
     "",
     "",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServiceOpProgram, ::testing::ValuesIn(kServiceOpCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ServiceOpDisplay, BoxOnlyWhereADisplayIsNamedAndNotHeadless) {
    const struct {
        const char *Display, *Wayland, *Platform;
        bool Available;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {":0", nullptr, nullptr, true},
        {nullptr, "wayland-0", nullptr, true},
        {":0", nullptr, "xcb", true},
        {":0", nullptr, "offscreen", false},
        {":0", nullptr, "minimal", false},
        {"", "", nullptr, false},
        {":0", nullptr, "offscreen:fontengine=freetype", false},
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            return value ? std::make_unique<test::TScopedEnv>(name, value)
                         : std::make_unique<test::TScopedEnv>(name);
        };
        auto display = set("DISPLAY", c.Display);
        auto wayland = set("WAYLAND_DISPLAY", c.Wayland);
        auto platform = set("QT_QPA_PLATFORM", c.Platform);
        EXPECT_EQ(ServiceOpDisplayAvailable(), c.Available)
            << (c.Display ? c.Display : "-") << " " << (c.Wayland ? c.Wayland : "-") << " "
            << (c.Platform ? c.Platform : "-");
    }
}

} // namespace
} // namespace vaultrix
