/*
 * Tests for running backup scripts through a replaceable process runner, with the run files
 * checked at the moment the child would start. TPeekingRunner hands each run's options to a
 * callback and can swap in another command, while RunBackupScript still creates and removes its
 * run folder. The tests cover several things: config and payload files must be private and must be
 * gone afterwards, whatever the outcome; each failure kind must raise a message with the expected
 * start; a work folder replaced by a link must not be used; and rar and gbak programs are chosen
 * or refused as shown.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "engine/EngineTestSupport.h"
#include "engine/uBackupScripts.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// Keeps only the owner, group and other permission bits, so results compare directly with 0700 or
// 0600. A failed stat is reported and yields 0 from the zeroed struct.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Runs the host, but lets the test look at the run files while the child would run.
struct TPeekingRunner {
    // Receives the options as the engine built them, before any replacement, so it sees the real
    // run file paths.
    std::function<void(const TProcessOptions&)> Peek;
    std::vector<std::string> ReplaceArgs;
    TProcessResult operator()(const TProcessOptions& options) const {
        if (Peek)
            Peek(options);
        // Only Args are replaced. The time limit, stop handling and every other option reach
        // RunProcess unchanged.
        TProcessOptions changed = options;
        if (!ReplaceArgs.empty())
            changed.Args = ReplaceArgs;
        return RunProcess(changed);
    }
};

// Returns the element after the first match, or an empty string when the name is missing or is the
// last element. The i + 1 < size bound keeps args[i + 1] in range.
std::string ArgAfter(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return {};
}

} // namespace

TEST(BackupScripts, RunFilesArePrivateAndAlwaysRemoved) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Stok"}}});
    std::vector<std::string> seen;
    TPeekingRunner runner;
    // These checks run while the run files still exist: python3 with the script path, no time
    // limit, stop requests honoured, the run folder at 0700 and both files at 0600.
    runner.Peek = [&](const TProcessOptions& options) {
        EXPECT_EQ(options.Args[0], "python3");
        EXPECT_EQ(options.Args[1], GetScriptPath(kSqlBackupScript));
        EXPECT_EQ(ArgAfter(options.Args, "-Mode"), "test");
        EXPECT_EQ(options.TimeLimitMs, 0);
        EXPECT_TRUE(options.HonourStopRequest);
        const std::string config = ArgAfter(options.Args, "-ConfigPath");
        EXPECT_EQ(ModeOf(ExtractFileDir(config)), 0700u);
        EXPECT_EQ(ModeOf(config), 0600u);
        EXPECT_EQ(ModeOf(ArgAfter(options.Args, "-PayloadPath")), 0600u);
        // UTF-8 with a byte-order mark, ASCII-escaped, keys in the scripts' order.
        EXPECT_EQ(ReadAll(config),
                  "\xEF\xBB\xBF{\"server\":\"SQLSRV01\",\"userName\":\"sa\",\"password\":\"gizli'Parola\","
                  "\"backupOutputDir\":\"" +
                      fx.BackupDir() + "\",\"encryptConnection\":true,\"trustServerCertificate\":false}");
        // The payload is the empty object passed in, written with the same byte-order mark.
        EXPECT_EQ(ReadAll(ArgAfter(options.Args, "-PayloadPath")), "\xEF\xBB\xBF{}");
        seen.push_back(config);
    };
    TScriptRunResult ok =
        RunBackupScript(runner, kSqlBackupScript, MSSQLScriptConfig(fx.Config), "test", TJson::object());
    EXPECT_TRUE(ok.Success) << ok.Message;
    // In a run folder of its own inside the work folder.
    EXPECT_EQ(ExtractFileDir(ExtractFileDir(seen.at(0))), fx.WorkFolder());

    // No result file, a result that is not an object, a host that cannot start, a child killed
    // by a signal: each raises its message, and the run files are gone in every case.
    struct TCase {
        std::vector<std::string> Args;
        std::string Expected;
    };
    // Each Args list replaces the whole command. Python exiting with 4 writes no result. "RESULT"
    // is turned by the wrapper into this run's -ResultPath, so the shell writes "[1]", valid JSON
    // that is not an object. The missing path cannot start, and kill -9 $$ makes the shell signal
    // itself.
    const std::vector<TCase> cases = {
        {{"python3", "-c", "import sys; sys.exit(4)"}, "Backup script sonucu uretmedi. Cikis kodu: 4"},
        {{"sh", "-c", "printf '[1]' > \"$0\"", "RESULT"}, "Backup script sonucu okunamadi."},
        {{"/nonexistent/python3"}, "PowerShell baslatilamadi: "},
        {{"sh", "-c", "kill -9 $$"}, "Backup script 9 sinyali ile sonlandi; islem tamamlanamadi."},
    };
    for (const auto& c : cases) {
        TPeekingRunner failing;
        failing.Peek = [&](const TProcessOptions& options) {
            seen.push_back(ArgAfter(options.Args, "-ResultPath"));
        };
        failing.ReplaceArgs = c.Args;
        // Each call copies the case's template before substituting the placeholder, so every run
        // gets its own result path.
        TProcessRunner wrapped = [&](const TProcessOptions& options) {
            TPeekingRunner r = failing;
            for (auto& a : r.ReplaceArgs)
                if (a == "RESULT")
                    a = ArgAfter(options.Args, "-ResultPath");
            return r(options);
        };
        try {
            RunBackupScript(wrapped, kSqlBackupScript, MSSQLScriptConfig(fx.Config), "test", TJson::object());
            ADD_FAILURE() << "no error for " << c.Expected;
        } catch (const EVaultrixError& e) {
            // rfind(prefix, 0) == 0 tests that the message starts with the expected text, since
            // some messages carry more detail after it.
            EXPECT_EQ(std::string(e.what()).rfind(c.Expected, 0), 0u) << e.what();
        }
    }
    // Every run, whether it succeeded or failed, removed its own subfolder.
    EXPECT_TRUE(std::filesystem::is_empty(fx.WorkFolder()));
}

TEST(BackupScripts, AStopRequestEndsAHungScript) {
    TEngineFixture fx;
    TPeekingRunner hung;
    hung.ReplaceArgs = {"python3", "-c", "import time; time.sleep(600)"};
    // The stop flag is shared by the whole process, so it is cleared before and after the run.
    // Otherwise this test could inherit a stop from another test or leak one into it.
    ResetStopRequest();
    // The child would sleep 600 seconds, so only the stop request sent after half a second can end
    // the run within the test.
    std::jthread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RequestStop();
    });
    std::string error;
    try {
        RunBackupScript(hung, kSqlBackupScript, MSSQLScriptConfig(fx.Config), "backup", TJson::object());
    } catch (const EVaultrixError& e) {
        error = e.what();
    }
    // Joining first guarantees that RequestStop has already run before the flag is reset.
    stopper.join();
    ResetStopRequest();
    EXPECT_EQ(error, "Backup script durduruldu: servis veya program kapatiliyor.");
    EXPECT_TRUE(std::filesystem::is_empty(fx.WorkFolder()));
}

TEST(BackupScripts, AWorkFolderOfSomeoneElseIsNeverUsed) {
    TEngineFixture fx;
    // A link planted where the work folder should be.
    std::filesystem::create_directories(fx.File("elsewhere"));
    // The link takes the plain work folder name but points at a folder the engine did not create.
    std::filesystem::create_directory_symlink(fx.File("elsewhere"), fx.File("tmp/VaultrixBackup"));
    const std::string folder = EnsurePrivateWorkFolder(kScriptWorkFolder);
    // The engine does not follow the link. It appends a dot and the effective user id to the name
    // and creates that folder with mode 0700.
    EXPECT_EQ(folder, fx.File("tmp/VaultrixBackup.") + std::to_string(geteuid()));
    EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST(BackupScripts, FindRarPrefersTheProgramFolderThenTheSearchPath) {
    TEngineFixture fx;
    // In the fixture's environment the full path is returned. Once PATH names only a missing
    // folder, the bare name "rar" comes back instead.
    EXPECT_EQ(FindRarExecutable(), JoinPath(StandinDir(), "rar"));
    TScopedEnv path("PATH", std::string("/nonexistent"));
    EXPECT_EQ(FindRarExecutable(), "rar");
}

// The service runs gbak as root: a GBackPath anyone but root could have changed must not start.
TEST(BackupScripts, AGbakOthersCouldChangeIsNeverRun) {
    TEngineFixture fx;
    const std::string tools = fx.File("tools");
    // mkdir alone may lose bits to the umask, so chmod sets the exact mode afterwards. This also
    // applies to the group-writable "open" folder.
    mkdir(tools.c_str(), 0755);
    chmod(tools.c_str(), 0755);
    auto makeTool = [](const std::string& path, mode_t mode) {
        WriteAll(path, "#!/bin/sh\nexit 0\n");
        chmod(path.c_str(), mode);
    };
    makeTool(JoinPath(tools, "gbak"), 0755);
    makeTool(JoinPath(tools, "gbak-group"), 0775);
    const std::string openDir = fx.File("open");
    mkdir(openDir.c_str(), 0775);
    chmod(openDir.c_str(), 0775);
    makeTool(JoinPath(openDir, "gbak"), 0755);
    makeTool(JoinPath(tools, "gbak-other"), 0755);
    // Only root can change a file's owner, so the not-owned-by-root case is added only when the
    // test runs as root.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(JoinPath(tools, "gbak-other").c_str(), 65534, 65534), 0);
    }
    // A link of ours in a safe folder to a program in an open one.
    std::filesystem::create_symlink(JoinPath(openDir, "gbak"), JoinPath(tools, "gbak-link"));

    struct TCase {
        std::string Path;
        std::string Reason;
    };
    // Three programs are refused: one that is group-writable, one inside a group-writable folder,
    // and a link in a safe folder pointing into that open folder. The last two name the open
    // folder, so the check follows links and inspects parent folders.
    std::vector<TCase> refused = {
        {JoinPath(tools, "gbak-group"), "grup veya diger kullanicilar yazabiliyor: "},
        {JoinPath(openDir, "gbak"), "grup veya diger kullanicilar yazabiliyor: " + openDir},
        {JoinPath(tools, "gbak-link"), "grup veya diger kullanicilar yazabiliyor: " + openDir},
    };
    if (root)
        refused.push_back({JoinPath(tools, "gbak-other"), "sahibi root degil: "});
    for (const auto& c : refused) {
        TFirebirdBackupConfig config;
        config.GBackPath = c.Path;
        bool started = false;
        // This runner only records that it was called, which shows a refused program never reaches
        // process start.
        TProcessRunner runner = [&](const TProcessOptions&) {
            started = true;
            return TProcessResult{};
        };
        try {
            RunBackupScript(runner, kFirebirdBackupScript, FirebirdScriptConfig(config), "test",
                            TJson::object());
            ADD_FAILURE() << "accepted " << c.Path;
        } catch (const EVaultrixError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("GBackPath programi guvenli degil, calistirilmadi: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
        }
        EXPECT_FALSE(started) << c.Path;
    }

    // The layout an installation ships (program and folder root's, or ours in tests) runs.
    TFirebirdBackupConfig config;
    config.GBackPath = JoinPath(tools, "gbak");
    TPeekingRunner runner;
    // "true" lets the accepted gbak reach process start without doing anything. The run then
    // throws for lack of a result file, while started shows the path check passed.
    runner.ReplaceArgs = {"true"};
    bool started = false;
    runner.Peek = [&](const TProcessOptions&) { started = true; };
    EXPECT_THROW(
        RunBackupScript(runner, kFirebirdBackupScript, FirebirdScriptConfig(config), "test", TJson::object()),
        EVaultrixError); // "true" writes no result file
    EXPECT_TRUE(started);
}
