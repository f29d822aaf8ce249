#pragma once
// Whole runs against the cloud emulator: a customer account signed in on this machine with a Drive
// account of the pool, and a real Firebird database with a plan that backs it up there.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "clouddb/uFirebaseAccountAuth.h"
#include "engine/EngineTestSupport.h"
#include "engine/FirebirdTestSupport.h"
#include "engine/uCloudBackup.h"
#include "support/uEmulatorFixture.h"
#include "support/uEmulatorPins.h"

namespace vaultrix::test {

// Every entry under a folder, relative and sorted, without the scripts the Firebird helpers leave.
inline std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().extension() != ".sql") // the scripts the Firebird test helpers leave
            names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A customer account with a Drive account of the pool linked to it; the pool's access token has
// long expired, so the first Drive request refreshes it.
inline TJson AccountSeed() {
    return TJson::parse(std::string(R"({"database":{
        "Lisanslar":{"demo":{"LoginName":"demo","Email":"demo@vaultrix.test","Sifre":"demo1234",
                             "Musteri":"Demo Musteri","Durum":"Aktif","KotaMB":0}},
        "GoogleDriveAccounts":{"d1":{"DisplayName":"Yedek","GoogleDriveEmail":")") +
                        kEmulatorDriveUser + R"(","AccessToken":"ya29.long-expired","RefreshToken":")" +
                        kEmulatorRefreshToken + R"(","ExpiresAt":1}},
        "GoogleDriveAccountLinks":{"l1":{"AccountLoginName":"demo","GoogleAccountID":"d1","IsDefault":true}}}})");
}

// The demo account signed in on this machine, its Drive token synchronised from the pool.
class TSignedInAccount {
public:
    explicit TSignedInAccount(const TJson& seed = AccountSeed()) : Emu(seed) {
        TAppConfig& config = TAppConfig::Instance();
        config.SetClientID(kEmulatorClientId);
        config.SetClientSecret(kEmulatorClientSecret);
        const TAccountAuthResult signIn = SignInAccount("demo", "demo1234");
        EXPECT_TRUE(signIn.Success) << signIn.MessageText;
    }

    // A folder plan for <temp>/Belgeler holding `files` (relative path -> content).
    TBackupPlan FolderPlan(const std::string& id, const std::map<std::string, std::string>& files) {
        for (const auto& [rel, content] : files) {
            std::filesystem::create_directories(
                std::filesystem::path(Fx.File("Belgeler/" + rel)).parent_path());
            WriteAll(Fx.File("Belgeler/" + rel), content);
        }
        TBackupPlan plan;
        plan.ID = id;
        plan.Name = "Belgeler";
        plan.BackupType = "folder";
        plan.SourceFolder = Fx.File("Belgeler");
        return plan;
    }

    // The emulator's Drive entry of that name (null when there is none).
    TJson DriveFile(const std::string& name) {
        for (const auto& f : Emu.DriveFiles())
            if (f.value("name", "") == name)
                return f;
        return nullptr;
    }

    TEmulatorFixture Emu;
    TEngineFixture Fx;
};

// A plan for the database Stok of the SQL Server stand-in (which also holds Mevcut), full and
// differential. The server writes to D:\Yedek on its own disk, which this machine sees as a
// mounted share.
inline TBackupPlan StandInSqlPlan(TEngineFixture& fx) {
    std::filesystem::create_directories(fx.File("server/D/Yedek"));
    std::filesystem::create_directories(fx.File("mnt"));
    std::filesystem::create_directory_symlink(fx.File("server/D/Yedek"), fx.File("mnt/sqlyedek"));
    fx.SetSqlState({{"databases", {"Stok", "Mevcut"}},
                    {"serverRoot", fx.File("server")},
                    {"dataPath", "D:\\SQLData\\"}});
    fx.Config.BackupOutputDir = "D:\\Yedek";
    fx.Config.PathMapServer = "D:\\Yedek";
    fx.Config.PathMapLocal = fx.File("mnt/sqlyedek");
    TBackupPlan plan = fx.SqlPlan("Stok");
    plan.EnableDifferential = true;
    return plan;
}

// A full backup of the plan, then a differential one on top of it.
inline void BackUpFullThenDiff(TEngineFixture& fx, TBackupPlan& plan) {
    std::string file, message;
    EXPECT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    plan.LastFullBackupAt = Now();
    EXPECT_TRUE(fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
}

// A small real Firebird database and a plan for it.
class TDriveRun : public TSignedInAccount {
public:
    TDriveRun() {
        TAppConfig& config = TAppConfig::Instance();
        TFirebirdBackupConfig fb;
        fb.Enabled = true;
        fb.Server = "localhost";
        fb.UserName = "SYSDBA";
        fb.Password = "masterkey";
        config.SetFirebirdBackupConfig(fb);
        std::filesystem::create_directories(Fx.File("data"));
        Db = Fx.File("data/SHOP.FDB");
        CreateFirebirdDatabase(Db, {{1, "bir"}});
        Plan.ID = "{E2E-PLAN}";
        Plan.Name = "Magaza";
        Plan.BackupType = "firebird";
        Plan.DatabaseName = Db;
        Plan.TempDirectory = Fx.File("out");
        Plan.DriveSubFolder = "Magaza/Gece";
        Plan.UploadRetryCount = 1;
        Plan.RarPassword = "gizli-arsiv-sifresi";
        TBackupPlanStore(config.GetConfigDir()).SavePlans({Plan});
    }

    // One run; the run itself keeps its backup forever, so older backups stay downloadable.
    bool Run(std::string& file, std::string& message) {
        return Fx.MakeEngine(true)->BackupPlan(Plan, file, message);
    }

    std::string Db;
    TBackupPlan Plan;
};

// Nothing of the old machine: an empty configuration folder with only the OAuth client, and
// vaultrixctl run on it as a process, as a customer would on a new server.
class TNewMachine {
public:
    // `tmpDir`: the temporary folder of the programs started here.
    explicit TNewMachine(std::string tmpDir) : FTmp(std::move(tmpDir)) {
        std::filesystem::create_directories(ConfigDir());
        WriteAll(FDir.File("config/config.ini"), std::string("[Google]\nClientID=") + kEmulatorClientId +
                                                     "\nClientSecret=" + kEmulatorClientSecret + "\n");
    }
    std::string ConfigDir() const { return FDir.File("config"); }
    TProcessResult Ctl(const std::vector<std::string>& args, const std::string& input = {}) const {
        TProcessOptions o;
        o.Args = {ProgramPath("vaultrixctl")};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.ExtraEnv = InheritedVaultrixEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", ConfigDir());
        o.ExtraEnv.emplace_back("TMPDIR", FTmp);
        if (!input.empty())
            o.StdInText = input;
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    }

private:
    TTempDir FDir;
    std::string FTmp;
};

} // namespace vaultrix::test
