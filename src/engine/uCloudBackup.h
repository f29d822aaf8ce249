#pragma once
// The backup engine: one object per plan run or window action. It makes local database backups
// through the scripts, packs them with the RAR tool, guards SQL Server backups against a
// tampered TDE state, and hands the files to the cloud steps (upload, retention, history).
#include <memory>
#include <string>
#include <vector>

#include "engine/uBackupScripts.h"
#include "engine/uEngineCloudSteps.h"
#include "foundation/uAppConfig.h"
#include "plans/uBackupPlans.h"
#include "platform/uClock.h"
#include "platform/uJson.h"

namespace vaultrix {

// What the engine reaches outside itself; empty members get the production parts.
struct TCloudBackupDeps {
    TProcessRunner RunProcess;
    TClock Clock;
    TStageReporter ReportProgress; // UpdatePlanProgress of the activity store
    std::function<std::unique_ptr<IEngineCloudSteps>(const TEngineCloudContext&)> CreateCloudSteps;
    // True once the one who asked no longer waits (a closed window): Drive requests, transfers
    // and retry waits stop, and the operation fails without leaving partial files.
    std::function<bool()> Cancelled;
};

// The TDE results of one SQL Server database backup.
struct TTdeCheckResult {
    bool PrecheckConclusive = false;
    bool Encrypted = false;
    bool Anomaly = false;
    bool HeaderVerified = false;
    std::string PrecheckThumbprint;
    std::string InfoText;
    std::string AnomalyText;
};

inline constexpr const char* kDiskSpaceStopLine =
    "Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.";

// "Diff" when differential backups are on, a full backup was made and its interval has not
// passed; otherwise "Full".
std::string SqlBackupKind(const TBackupPlan& plan, TDateTime now);
// PlanFilePrefix + suffix ("_FULL"/"_DIFF" with differential backups on) + ".bak", or ".fbk".
std::string BuildBackupFileName(const TBackupPlan& plan, TDateTime now);
// The same for a backup kind chosen by the caller ("Full" or "Diff").
std::string BackupFileNameOfKind(const TBackupPlan& plan, const std::string& kind);
// The items with the separator between them.
std::string JoinTexts(const std::vector<std::string>& items, const std::string& separator);
// Quota and disk-space messages of the Drive side.
bool IsDiskSpaceError(const std::string& message);

class TCloudBackupService {
public:
    explicit TCloudBackupService(const TMSSQLBackupConfig& config, TCloudBackupDeps deps = {});
    ~TCloudBackupService();
    TCloudBackupService(const TCloudBackupService&) = delete;
    TCloudBackupService& operator=(const TCloudBackupService&) = delete;

    static bool IsConfigured(const TMSSQLBackupConfig& config);

    bool BackupPlan(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage);
    bool TestConnection(std::string& errorMessage);
    bool TestFirebirdConnection(std::string& errorMessage);
    bool ListDatabases(std::vector<std::string>& databases, std::string& errorMessage, bool includeSystem);

    bool ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                              std::string& resultMessage);
    bool DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                 std::string& resultMessage);
    bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir, std::string& resultMessage);
    bool DownloadAccountRestoreData(std::string& resultMessage);
    bool ListDriveFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                                std::string& resultMessage);
    bool DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                   const std::string& destPath, std::string& resultMessage);

    const TUploadProgress& OnUploadProgress() const { return FOnUploadProgress; }
    void SetOnUploadProgress(TUploadProgress handler) { FOnUploadProgress = std::move(handler); }
    const TUploadProgress& OnDownloadProgress() const { return FOnDownloadProgress; }
    void SetOnDownloadProgress(TUploadProgress handler) { FOnDownloadProgress = std::move(handler); }

    // The parsed result of the most recent script run.
    const TJson& LastScriptData() const { return FLastScriptData; }

    // The steps of a run, public for the windows and the tests. On success BackupSqlDatabase's
    // message is the note on a full backup taken in place of a differential one, else empty.
    bool BackupSqlDatabase(const TBackupPlan& plan, std::string& backupFilePath, std::string& message,
                           TTdeCheckResult& tde);
    bool BackupSqlDatabasesCombined(const TBackupPlan& plan, const std::vector<std::string>& databases,
                                    std::string& backupFilePath, std::string& resultMessage);
    bool BackupFirebirdPlan(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage);
    bool BackupFirebirdDatabase(const TBackupPlan& plan, std::string& backupFilePath, std::string& message);
    bool ArchiveAndUpload(const TBackupPlan& plan, std::string& backupFilePath, std::string& message);
    bool ArchiveAndUploadCombined(const TBackupPlan& plan, const std::vector<std::string>& databases,
                                  const std::vector<std::string>& files, std::string& message);
    // The backup folder as the database server names it (the scripts' backupDirectory).
    std::string GetBackupDirectory(const TBackupPlan& plan) const;
    // The same folder as this machine sees it: for SQL Server plans through the path mapping of
    // the settings. Every local read, write and clean-up of backups uses this one.
    std::string GetLocalBackupDirectory(const TBackupPlan& plan) const;
    // A path the SQL Server named, as this machine sees it.
    std::string LocalSqlPath(const std::string& serverPath) const;

private:
    // The error handler of a plan run: clears the outputs, turns an error into the message.
    bool Guarded(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage,
                 const std::function<bool()>& step);
    bool RunBackupPlan(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage);
    // `note` tells of a full backup taken in place of a differential one (empty otherwise).
    bool RunSingleSqlDatabase(const TBackupPlan& plan, std::string& backupFilePath,
                              std::string& resultMessage, std::string& note);
    bool RunMultiDatabaseLoop(const TBackupPlan& plan, const std::vector<std::string>& databases,
                              std::string& backupFilePath, std::string& resultMessage);
    bool RunFolderPlan(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage);
    void CheckPreconditions(const TBackupPlan& plan) const;
    std::vector<std::string> AllServerDatabases(const TBackupPlan& plan);
    void WriteHistoryRecord(const TBackupPlan& plan);

    TScriptRunResult RunScript(const std::string& scriptName, const TJson& config, const std::string& mode,
                               const TJson& payload);
    void Report(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                bool uploadCompleted = false, const std::string& activeFile = {});

    // TDE guard.
    void PrecheckTde(const TBackupPlan& plan, TTdeCheckResult& tde);
    void RunTdePrecheck(const TBackupPlan& plan, TTdeCheckResult& tde);
    void EvaluateTdeBaseline(const TBackupPlan& plan, const std::string& thumbprint,
                             const std::string& certName, bool& anomaly, std::string& infoText,
                             std::string& anomalyText);
    void EvaluateBackupHeader(const TBackupPlan& plan, TTdeCheckResult& tde);
    bool ApplyTdeOutcome(const TBackupPlan& plan, const TTdeCheckResult& tde, bool uploaded,
                         const std::string& backupFilePath, std::string& resultMessage);

    TMSSQLBackupConfig FConfig;
    TFirebirdBackupConfig FFirebirdConfig;
    TAppConfig* FAppConfig = nullptr;
    TCloudBackupDeps FDeps;
    TUploadProgress FOnUploadProgress;
    TUploadProgress FOnDownloadProgress;
    std::unique_ptr<IEngineCloudSteps> FCloud;
    TJson FLastScriptData = TJson::object();
};

} // namespace vaultrix
