#pragma once
// Fixtures of the engine tests: the stand-in tools on the search path, a private temporary
// folder, a recording stage reporter and cloud steps that record what the engine hands them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/uCloudBackup.h"
#include "platform/uJson.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h" // TScopedEnv

namespace vaultrix::test {

inline std::string StandinDir() {
    return SourcePath("tests/engine/standins");
}

// Lines that do not parse as JSON are skipped, so an empty or half-written last line is ignored; a
// missing file gives an empty list because the stream reads nothing.
inline std::vector<TJson> ReadJsonLines(const std::string& path) {
    std::vector<TJson> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (auto parsed = TryParseJson(line))
            lines.push_back(*parsed);
    return lines;
}

// One progress report as MakeEngine's ReportProgress stores it; PlanDatabase is the plan's
// DatabaseName, not its ID.
struct TStageEvent {
    std::string PlanDatabase;
    std::string Stage;
    std::string Message;
    bool UploadCompleted = false;
    std::string ActiveFile;
};

// Cloud steps that succeed (or fail where told) and remember every call.
class TFakeCloudSteps : public IEngineCloudSteps {
public:
    // Shared by pointer between the fixture and every fake each engine creates, so calls of
    // several runs accumulate in one place and outlive the engines.
    struct TState {
        std::vector<std::string> Cleanups;             // database of each clean-up
        std::vector<std::vector<std::string>> Uploads; // files of each upload call
        std::vector<std::string> RestoreSources;
        std::vector<std::vector<std::string>> CombinedUploads;
        std::vector<std::string> HistoryLabels;
        bool HistoryDeletesSuspended = false;
        // Both UploadBackupFiles and UploadCombinedArchive append here, so its indexes match
        // Uploads only when no combined upload happened.
        std::vector<bool> SuspendedAtUpload;             // the suspension as each upload call saw it
        // Keys are bare file names and are compared only with the first file of an upload call.
        std::map<std::string, std::string> FailUploadOf; // file name -> message
        // The engine's local backup folder of a plan, as the cloud steps get it.
        std::function<std::string(const TBackupPlan&)> BackupDirectory;
    };

    explicit TFakeCloudSteps(std::shared_ptr<TState> state) : FState(std::move(state)) {}

    void CleanupBeforeBackup(const TBackupPlan& plan) override {
        FState->Cleanups.push_back(plan.DatabaseName);
    }
    // The call is recorded and backupFilePath set before the failure check, so a failed upload
    // still shows up in Uploads and reports a path; files needs at least one entry because front()
    // is read.
    bool UploadBackupFiles(const TBackupPlan&, const std::vector<std::string>& files,
                           const std::string& restoreSource, std::string& backupFilePath,
                           std::string& message) override {
        FState->Uploads.push_back(files);
        FState->SuspendedAtUpload.push_back(FState->HistoryDeletesSuspended);
        FState->RestoreSources.push_back(restoreSource);
        backupFilePath = files.front();
        // Example: FailUploadOf {"Stok.bak": "kota doldu"} and files {"/b/Stok.bak",
        // "/b/Stok.rar"} record the call, then return false with message "kota doldu".
        auto fail = FState->FailUploadOf.find(ExtractFileName(files.front()));
        if (fail != FState->FailUploadOf.end()) {
            message = fail->second;
            return false;
        }
        message = "Yedek alindi ve Drive'a yuklendi: " + ExtractFileName(files.front());
        return true;
    }
    bool UploadCombinedArchive(const TBackupPlan&, const std::vector<std::string>&,
                               const std::vector<std::string>& archiveFiles, const std::vector<std::string>&,
                               std::string& message) override {
        // No failure path here: a combined upload always succeeds, and FailUploadOf is not
        // consulted.
        FState->CombinedUploads.push_back(archiveFiles);
        FState->SuspendedAtUpload.push_back(FState->HistoryDeletesSuspended);
        message = "Yedek alindi ve Drive'a yuklendi: " + ExtractFileName(archiveFiles.front());
        return true;
    }
    bool SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath,
                           std::string& message) override {
        backupFilePath = plan.SourceFolder;
        message = "Klasor esitlendi.";
        return true;
    }
    // Each upload call copies this flag into SuspendedAtUpload, so a test can see whether history
    // deletes were suspended while it ran.
    void SetHistoryDeletesSuspended(bool suspended) override { FState->HistoryDeletesSuspended = suspended; }
    void WriteRestoreMetadata(const TBackupPlan&) override {}
    bool WriteBackupHistory(const std::string& label, TDateTime, std::string&) override {
        FState->HistoryLabels.push_back(label);
        return true;
    }
    // Every listing and download step fails without a message, so restores from Drive need
    // MakeEngine(true).
    bool ListPlanDriveBackups(const TBackupPlan&, std::vector<TDriveFileInfo>&, std::string&) override {
        return false;
    }
    bool DownloadDriveBackupFile(const TDriveFileInfo&, const std::string&, std::string&) override {
        return false;
    }
    bool DownloadPlanBackups(const TBackupPlan&, const std::string&, std::string&) override { return false; }
    bool DownloadAccountRestoreData(std::string&) override { return false; }
    bool ListDriveFileRevisions(const std::string&, std::vector<TDriveRevisionInfo>&, std::string&) override {
        return false;
    }
    bool DownloadDriveFileRevision(const std::string&, const std::string&, const std::string&,
                                   std::string&) override {
        return false;
    }

private:
    std::shared_ptr<TState> FState;
};

// A configuration folder, a private temporary folder, the stand-ins first on the search path
// and the stand-in sqlcmd's state and call log.
class TEngineFixture {
public:
    // Members are initialised in declaration order and FDir comes before the TScopedEnv members,
    // so FDir.File is usable in these initialisers; PATH falls back to /usr/bin:/bin when unset,
    // and the rar mode starts empty.
    TEngineFixture()
        : FTmp("TMPDIR", FDir.File("tmp")),
          FPath("PATH", StandinDir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          FSqlLog("STANDIN_SQLCMD_LOG", FDir.File("sqlcmd.log")),
          FSqlState("STANDIN_SQLCMD_STATE", FDir.File("sqlcmd.json")),
          FRarLog("STANDIN_RAR_LOG", FDir.File("rar.log")), FRarMode("STANDIN_RAR_MODE", "") {
        // Created after TMPDIR points at it, so anything using TMPDIR finds an existing folder.
        std::filesystem::create_directories(FDir.File("tmp"));
        std::filesystem::create_directories(FDir.File("backups"));
        Config.Enabled = true;
        Config.Server = "SQLSRV01";
        Config.UserName = "sa";
        // The single quote makes the password one that has to be escaped wherever it is passed on.
        Config.Password = "gizli'Parola";
        Config.BackupOutputDir = FDir.File("backups");
        // A fresh state per fixture; every engine made afterwards shares this same object.
        Cloud = std::make_shared<TFakeCloudSteps::TState>();
    }

    void SetSqlState(const TJson& state) { WriteAll(FDir.File("sqlcmd.json"), state.dump()); }
    std::vector<TJson> SqlCalls() const { return ReadJsonLines(FDir.File("sqlcmd.log")); }
    std::vector<TJson> RarCalls() const { return ReadJsonLines(FDir.File("rar.log")); }
    std::string File(const std::string& name) const { return FDir.File(name); }
    std::string BackupDir() const { return FDir.File("backups"); }
    // Lies under the fixture's TMPDIR folder.
    std::string WorkFolder() const { return FDir.File("tmp/VaultrixBackup"); }

    // An engine whose cloud steps are the recording fake (or the production ones).
    std::unique_ptr<TCloudBackupService> MakeEngine(bool productionCloud = false) {
        TCloudBackupDeps deps;
        deps.ReportProgress = [this](const TBackupPlan& plan, const std::string& stage,
                                     const std::string& message, bool uploadCompleted,
                                     const std::string& activeFile) {
            Events.push_back({plan.DatabaseName, stage, message, uploadCompleted, activeFile});
        };
        if (!productionCloud) {
            // The factory holds its own reference to the state rather than to the fixture.
            auto state = Cloud;
            deps.CreateCloudSteps = [state](const TEngineCloudContext& context) {
                // Each creation overwrites BackupDirectory, so it reflects the latest engine's
                // context.
                state->BackupDirectory = context.BackupDirectory;
                return std::unique_ptr<IEngineCloudSteps>(new TFakeCloudSteps(state));
            };
        }
        // RunProcess is empty unless a test sets it, and then the engine keeps its own default
        // runner.
        if (RunProcess)
            deps.RunProcess = RunProcess;
        return std::make_unique<TCloudBackupService>(Config, std::move(deps));
    }

    // The argument goes unchanged into DatabaseName; the other fields give compressed, unsplit
    // uploads without retries and with history recording.
    TBackupPlan SqlPlan(const std::string& databases) const {
        TBackupPlan plan;
        plan.ID = "{PLAN}";
        plan.Name = "Gece yedegi";
        plan.BackupType = "sql";
        plan.DatabaseName = databases;
        plan.UseCompression = true;
        plan.RarSplitVolumeMB = 0;
        plan.UploadRetryCount = 0;
        // 43200 minutes is 30 days (43200 / 60 / 24).
        plan.FullBackupIntervalMinutes = 43200;
        plan.RecordBackupHistoryFirebase = true;
        return plan;
    }

    // True if any recorded event, of any plan, has this stage.
    bool HasStage(const std::string& stage) const {
        for (const auto& e : Events)
            if (e.Stage == stage)
                return true;
        return false;
    }

    TMSSQLBackupConfig Config;
    std::shared_ptr<TFakeCloudSteps::TState> Cloud;
    std::vector<TStageEvent> Events;
    TProcessRunner RunProcess;

private:
    TScopedConfigDir FConfigDir;
    TTempDir FDir;
    // Declared after FDir so their initialisers can use its paths; their destructors restore the
    // previous environment values.
    TScopedEnv FTmp, FPath, FSqlLog, FSqlState, FRarLog, FRarMode;
};

} // namespace vaultrix::test
