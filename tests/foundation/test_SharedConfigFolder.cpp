// One configuration folder for the service (root) and the desktop users of the shared group: the
// modes everything in it gets, and a desktop user reading and writing what the service wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "engine/uRestoreMetadata.h"
#include "engine/uTdeBaselineStore.h"
#include "execution/uAppUpdater.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uFileLock.h"
#include "platform/uMachineProtect.h"
#include "platform/uSharedGroup.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The configuration folder <temp>/config, not made yet: the folder rules make it.
struct SharedFolderTest : ::testing::Test {
    TScopedConfigDir Base;
    TScopedEnv Env{"VAULTRIX_CONFIG_DIR", Base.File("config")};
    std::string Dir() const { return Base.File("config"); }
    // Other users may reach the folder (its own mode decides the rest).
    SharedFolderTest() { ::chmod(Base.Path().c_str(), 0755); }
};

TBackupPlan Plan(const std::string& id, const std::string& name) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = true;
    p.BackupType = "full";
    p.DatabaseName = "Stok";
    p.ScheduleType = "daily";
    p.ScheduleTime = "02:00";
    return p;
}

// What the service writes in a run of its life, each through its own store.
void ServiceWritesEverything(const std::string& dir) {
    TAppConfig& config = TAppConfig::Instance();
    TMSSQLBackupConfig sql;
    sql.Server = "db1";
    sql.Password = "sunucu-sifresi";
    config.SetMSSQLBackupConfig(sql);
    InitLogger(dir);
    LogInfo("servis yazdi");
    TBackupPlanStore(dir).SavePlans({Plan("{A}", "Gece yedegi")});
    TPlanActivityStore(dir).MarkPlanStarted(Plan("{A}", "Gece yedegi"));
    MarkUpdateChecked(dir, "Service", Now());
    WriteLocalRestoreFile(dir, "Stok.restore.json", "{}");
    std::string remembered;
    CheckTdeBaseline("db1", "Stok", "", remembered);
    TFileLock lock;
    EXPECT_EQ(lock.TryLock(LockFilePath(dir, "plan-A.lock")), TLockResult::Acquired);
}

struct TModeCase {
    const char* Name;
    bool GroupExists;
    unsigned Folder, File, Secret;
};

} // namespace

// Every folder and file the programs make in the configuration folder, whichever store makes it.
TEST_F(SharedFolderTest, EverythingInTheFolderGetsTheSharedModes) {
    const gid_t group = StandInGroupId();
    const std::vector<TModeCase> cases = {
        {"with the shared group", true, 02770, 0660, 0640},
        {"without it", false, 0700, 0600, 0600},
    };
    for (const auto& c : cases) {
        if (c.GroupExists && ::geteuid() != 0)
            continue; // only the service (root) makes the group's folder and its secret
        SCOPED_TRACE(c.Name);
        TScopedSharedGroup shared(c.GroupExists ? std::optional<gid_t>(group) : std::nullopt);
        CloseLogger();
        TAppConfig::ResetInstance();
        std::filesystem::remove_all(Dir());
        TAppConfig::Instance();
        // Root makes it at its first start, before anything is protected: desktop users may not.
        if (::geteuid() == 0)
            EXPECT_TRUE(std::filesystem::exists(Dir() + "/install_secret.dat"));
        {
            TScopedUmask umask(022); // a shell's: the modes must not come from it
            ServiceWritesEverything(Dir());
        }
        ASSERT_TRUE(std::filesystem::exists(Dir() + "/restoremeta/Stok.restore.json"));
        ASSERT_TRUE(std::filesystem::exists(Dir() + "/update_state.ini"));
        const auto check = [&](const std::filesystem::path& p) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            const bool secret = p.filename() == kInstallSecretFileName;
            const unsigned want = S_ISDIR(st.st_mode) ? c.Folder : secret ? c.Secret : c.File;
            EXPECT_EQ(st.st_mode & 07777, want) << p;
            if (c.GroupExists) {
                EXPECT_EQ(st.st_gid, group) << p;
            }
        };
        check(Dir());
        for (const auto& e : std::filesystem::recursive_directory_iterator(Dir()))
            check(e.path());
    }
    CloseLogger();
    TAppConfig::ResetInstance();
}

// A desktop user of the group (not root) reads the service's settings, plans and activity,
// appends to its log, and the service reads what the desktop user saved.
TEST_F(SharedFolderTest, AGroupMemberReadsWhatTheServiceWroteAndTheServiceReadsWhatTheMemberSaved) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as the service and as a desktop user";
    const gid_t group = StandInGroupId();
    TScopedSharedGroup shared(group);
    ServiceWritesEverything(Dir());
    const std::string seen = RunUnprivileged(
        [&] {
            CloseLogger();
            TAppConfig::ResetInstance();
            std::string out = TAppConfig::Instance().GetConfigDir() + "|";
            out += TAppConfig::Instance().GetMSSQLBackupConfig().Password + "|";
            TBackupPlans plans = TBackupPlanStore(Dir()).LoadPlans();
            out += plans.empty() ? "no plans" : plans[0].Name;
            TPlanActivitySnapshot snapshot;
            out += TPlanActivityStore(Dir()).TryGetActivitySnapshot("{A}", snapshot) && snapshot.IsRunning
                       ? "|running"
                       : "|no activity";
            InitLogger(Dir());
            LogInfo("masaustu yazdi");
            plans.push_back(Plan("{B}", "Masaustunden"));
            TBackupPlanStore(Dir()).SavePlans(plans);
            CloseLogger();
            return out;
        },
        {group});
    EXPECT_EQ(seen, Dir() + "|sunucu-sifresi|Gece yedegi|running");
    const std::string log = ReadAll(Dir() + "/log.txt");
    EXPECT_NE(log.find("servis yazdi"), std::string::npos);
    EXPECT_NE(log.find("masaustu yazdi"), std::string::npos);
    const TBackupPlans plans = TBackupPlanStore(Dir()).LoadPlans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].Name, "Masaustunden");
    CloseLogger();
    TAppConfig::ResetInstance();
}

// The service's folder from before the group existed is opened to it at the next start, with the
// files earlier runs kept to root; what someone put in it (another user's file, a link or a second
// name of a file elsewhere, a link in place of a sub-folder) never makes root open anything else.
TEST_F(SharedFolderTest, AnEarlierFolderIsOpenedToTheGroupButNothingPlantedInIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's file";
    ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
    WriteAll(Dir() + "/backupplans.json", "[]");
    ::chmod((Dir() + "/backupplans.json").c_str(), 0600);
    WriteAll(Dir() + "/update_state.ini", "[UpdateCheck]\n");
    ::chmod((Dir() + "/update_state.ini").c_str(), 0644);
    WriteAll(Dir() + "/install_secret.dat", std::string(32, 's'));
    ::chmod((Dir() + "/install_secret.dat").c_str(), 0600);
    WriteAll(Dir() + "/stranger.txt", "x");
    ::chmod((Dir() + "/stranger.txt").c_str(), 0600);
    ASSERT_EQ(::chown((Dir() + "/stranger.txt").c_str(), 65534, 65534), 0);
    WriteAll(Base.File("system-file"), "x");
    ::chmod(Base.File("system-file").c_str(), 0644);
    ASSERT_EQ(::symlink(Base.File("system-file").c_str(), (Dir() + "/link.txt").c_str()), 0);
    ASSERT_EQ(::link(Base.File("system-file").c_str(), (Dir() + "/second-name.txt").c_str()), 0);
    ASSERT_EQ(::mkdir(Base.File("system-folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(Base.File("system-folder").c_str(), (Dir() + "/restoremeta").c_str()), 0);

    const gid_t group = StandInGroupId();
    TScopedSharedGroup shared(group);
    TAppConfig::Instance();
    WriteLocalRestoreFile(Dir(), "Stok.restore.json", "{}");
    const auto modeAndGroup = [](const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return std::make_pair(static_cast<unsigned>(st.st_mode & 07777), st.st_gid);
    };
    EXPECT_EQ(modeAndGroup(Dir()), std::make_pair(02770u, group));
    EXPECT_EQ(modeAndGroup(Dir() + "/backupplans.json"), std::make_pair(0660u, group));
    EXPECT_EQ(modeAndGroup(Dir() + "/update_state.ini"), std::make_pair(0660u, group));
    EXPECT_EQ(modeAndGroup(Dir() + "/install_secret.dat"), std::make_pair(0640u, group));
    EXPECT_EQ(modeAndGroup(Dir() + "/stranger.txt"), std::make_pair(0600u, gid_t{65534}));
    EXPECT_EQ(modeAndGroup(Base.File("system-file")), std::make_pair(0644u, gid_t{0}));
    EXPECT_EQ(modeAndGroup(Base.File("system-folder")), std::make_pair(0755u, gid_t{0}));
    TAppConfig::ResetInstance();
}

// A user of the group may put a second name of another file in the folder (where the machine lets
// users link files they do not own): root's start must not open that file to the group, whether
// it stands as the log or as the installation secret.
TEST_F(SharedFolderTest, ASecondNameOfAnotherFileIsNeverOpenedToTheGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to link root's files";
    const gid_t group = StandInGroupId();
    TScopedSharedGroup shared(group);
    ASSERT_TRUE(ForceSharedDirectories(Dir()));
    const std::vector<std::pair<std::string, std::string>> planted = {
        {Base.File("root-key"), std::string(32, 'k')}, // the size of a secret
        {Base.File("root-notes"), "root only"},
    };
    for (const auto& [path, bytes] : planted) {
        WriteAll(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    ASSERT_EQ(::link(planted[0].first.c_str(), (Dir() + "/install_secret.dat").c_str()), 0);
    ASSERT_EQ(::link(planted[1].first.c_str(), (Dir() + "/log.txt").c_str()), 0);
    TAppConfig::Instance();
    InitLogger(Dir());
    LogInfo("servis basladi");
    for (const auto& [path, bytes] : planted) {
        EXPECT_EQ(FileMode(path), 0600u) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, gid_t{0}) << path;
    }
    CloseLogger();
    TAppConfig::ResetInstance();
}
