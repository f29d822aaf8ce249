// The temporary folders that hold passwords or backup data, seen from another local user who
// prepared /tmp before our run, and from a run that was killed.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/uBackupScripts.h"
#include "engine/uBackupUpload.h"
#include "execution/uBackupReportMailer.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// A shared temporary folder (sticky, writable by all, as /tmp) set as TMPDIR for the test.
struct TSharedTmp {
    TTempDir Dir;
    TScopedEnv Env{"TMPDIR", Dir.Path()};
    TSharedTmp() { chmod(Dir.Path().c_str(), 01777); }
    std::string File(const std::string& name) const { return Dir.File(name); }
};

struct TFolderUser {
    const char* Name;
    const char* FolderName;
    // The folder the user writes into (created if needed).
    std::function<std::string(const TSharedTmp&)> Use;
};

const TFolderUser kUsers[] = {
    {"ScriptRunFiles", kScriptWorkFolder,
     [](const TSharedTmp&) {
         TScriptRunFiles files(kScriptWorkFolder);
         files.WriteConfig(TJson::object({{"password", "gizli"}}));
         return ExtractFileDir(ExtractFileDir(files.ConfigPath()));
     }},
    {"SqlListFiles", kListWorkFolder,
     [](const TSharedTmp&) {
         TScriptRunFiles files(kListWorkFolder);
         return ExtractFileDir(files.WorkFolder());
     }},
    {"ReadableCopy", kReadableCopyFolder,
     [](const TSharedTmp&) { return ExtractFileDir(ExtractFileDir(GetReadableCopyPath("/x/Stok.bak"))); }},
    {"RestoreMetaDownload", kScriptWorkFolder,
     [](const TSharedTmp&) {
         const TPrivateRunFolder run(kScriptWorkFolder);
         return ExtractFileDir(run.Path());
     }},
    {"MailFolder", kMailTempFolderName, [](const TSharedTmp& tmp) { return MailTempFolder(tmp.Dir.Path()); }},
};

enum class TPlant { OwnedByNobody, OpenToAll, SymlinkToNobodys };

struct TCase {
    TFolderUser User;
    TPlant Plant;
};

std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
    static const char* const kPlants[] = {"OwnedByNobody", "OpenToAll", "SymlinkToNobodys"};
    return std::string(info.param.User.Name) + "_" + kPlants[static_cast<int>(info.param.Plant)];
}

std::vector<TCase> AllCases() {
    std::vector<TCase> cases;
    for (const auto& user : kUsers)
        for (TPlant plant : {TPlant::OwnedByNobody, TPlant::OpenToAll, TPlant::SymlinkToNobodys})
            cases.push_back({user, plant});
    return cases;
}

void PrintTo(const TCase& c, std::ostream* os) {
    *os << CaseName(::testing::TestParamInfo<TCase>(c, 0));
}

class PlantedWorkFolder : public ::testing::TestWithParam<TCase> {};

} // namespace

// A local user made the folder first (or a link to a folder of theirs): our run never writes
// into it, it takes <name>.<uid>, private to us.
TEST_P(PlantedWorkFolder, IsNeverUsed) {
    const TCase c = GetParam();
    if (c.Plant == TPlant::OwnedByNobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a folder of another user";
    TSharedTmp tmp;
    const std::string planted = tmp.File(c.User.FolderName);
    const std::string theirs = tmp.File("theirs");
    const std::string made = RunUnprivileged([&] {
        if (c.Plant == TPlant::SymlinkToNobodys) {
            if (mkdir(theirs.c_str(), 0777) != 0 || symlink(theirs.c_str(), planted.c_str()) != 0)
                return std::string("no link");
            return std::string("ok");
        }
        if (mkdir(planted.c_str(), 0777) != 0 || chmod(planted.c_str(), 0777) != 0)
            return std::string("no folder");
        return std::string("ok");
    });
    ASSERT_EQ(made, "ok");
    if (c.Plant == TPlant::OpenToAll) {
        // Ours, but opened to all (an old umask, a hand-made folder): used only once closed again.
        ASSERT_EQ(chown(planted.c_str(), geteuid(), getegid()), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
    }
    const std::string used = c.User.Use(tmp);
    struct stat st {};
    ASSERT_EQ(lstat(used.c_str(), &st), 0) << used;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid()) << used;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << used;
    if (c.Plant != TPlant::OpenToAll) {
        EXPECT_EQ(used, planted + "." + std::to_string(geteuid()));
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(theirs, ec) || ec) << "nothing written into nobody's folder";
}

INSTANTIATE_TEST_SUITE_P(Users, PlantedWorkFolder, ::testing::ValuesIn(AllCases()), CaseName);

// A run killed in the middle leaves its run folder (with the settings file) behind, unlocked;
// the next start removes it, while the folder of a run still going on stays. (The whole chain
// with real processes and kills is in the vaultrixctl tests.)
TEST(RunFolderSweep, TakesWhatAKilledRunLeftAndLeavesLiveRuns) {
    TSharedTmp tmp;
    const std::string work = EnsurePrivateWorkFolder(kScriptWorkFolder);
    const std::string dead = JoinPath(work, "run-killedrun01");
    ASSERT_EQ(mkdir(dead.c_str(), 0700), 0);
    WriteAll(JoinPath(dead, "config_x.json"), "{\"password\":\"gizli\"}");
    std::optional<TPrivateRunFolder> live(std::in_place, kScriptWorkFolder);
    WriteAll(JoinPath(live->Path(), "config_y.json"), "{}");
    // Not a run folder: left alone.
    WriteAll(JoinPath(work, "notes.txt"), "x");

    EXPECT_EQ(SweepStaleRunFolders(kScriptWorkFolder), 1);
    EXPECT_FALSE(DirectoryExists(dead));
    EXPECT_TRUE(FileExists(JoinPath(live->Path(), "config_y.json")));
    EXPECT_TRUE(FileExists(JoinPath(work, "notes.txt")));
    const std::string livePath = live->Path();
    live.reset();
    EXPECT_FALSE(DirectoryExists(livePath)) << "a run that ends removes its own folder";
    EXPECT_EQ(SweepStaleRunFolders(kScriptWorkFolder), 0);
}
