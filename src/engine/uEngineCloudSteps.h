#pragma once
// The steps of a backup run that reach Google Drive and the cloud account database: upload,
// retention, restore information, folder synchronisation, history and the Drive listings and
// downloads of the windows. The engine calls them only through this interface, so its own
// logic is testable with a recording stand-in.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"
#include "platform/uJson.h"
#include "platform/uProcess.h"

namespace vaultrix {

// Stage report of a run: plan, stage title, message, upload-completed flag, active file.
using TStageReporter =
    std::function<void(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                       bool uploadCompleted, const std::string& activeFile)>;

class IEngineCloudSteps {
public:
    virtual ~IEngineCloudSteps() = default;

    // The local, Drive and failed-file clean-ups before a database backup (no file spared).
    virtual void CleanupBeforeBackup(const TBackupPlan& plan) = 0;
    // Uploads the prepared files (the backup, or its archive volumes) in order, renames a
    // failed file to its .failed name, writes the restore information for restoreSource and
    // deletes local files when the plan asks; reports its own stages. backupFilePath ends as
    // the first file (or its .failed name).
    virtual bool UploadBackupFiles(const TBackupPlan& plan, const std::vector<std::string>& files,
                                   const std::string& restoreSource, std::string& backupFilePath,
                                   std::string& message) = 0;
    // While on, uploads keep each new revision but delete no older one: a run that found
    // something suspicious (a TDE anomaly) must not thin out the history that predates it.
    virtual void SetHistoryDeletesSuspended(bool suspended) = 0;
    // The same for the archive of a combined run.
    virtual bool UploadCombinedArchive(const TBackupPlan& plan, const std::vector<std::string>& databases,
                                       const std::vector<std::string>& archiveFiles,
                                       const std::vector<std::string>& databaseFiles,
                                       std::string& message) = 0;
    // Folder plans: the folder synchronised to Drive file by file.
    virtual bool SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath,
                                   std::string& message) = 0;
    // Restore information of a plan without a backup file (folder plans).
    virtual void WriteRestoreMetadata(const TBackupPlan& plan) = 0;
    // The backup history record of the active account.
    virtual bool WriteBackupHistory(const std::string& sourceLabel, TDateTime when,
                                    std::string& errorText) = 0;

    // Drive listings and downloads of the windows.
    virtual bool ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                                      std::string& message) = 0;
    virtual bool DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                         std::string& message) = 0;
    virtual bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                     std::string& message) = 0;
    virtual bool DownloadAccountRestoreData(std::string& message) = 0;
    virtual bool ListDriveFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                                        std::string& message) = 0;
    virtual bool DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                           const std::string& destPath, std::string& message) = 0;
};

struct TEngineCloudContext {
    TStageReporter Report;
    TUploadProgress* OnUploadProgress = nullptr; // the engine's handler fields
    TUploadProgress* OnDownloadProgress = nullptr;
    // What the Drive steps read from the engine (all optional).
    std::function<std::string(const TBackupPlan&)> BackupDirectory;
    std::function<bool(std::vector<std::string>& databases, std::string& errorText)> ListServerDatabases;
    std::function<TJson()> LastScriptData;
    std::function<TProcessResult(const TProcessOptions&)> RunProcess;
    std::function<TDateTime()> Clock;
    std::string SqlServer;
    std::string FirebirdServer;
    // See TCloudBackupDeps::Cancelled.
    std::function<bool()> Cancelled;
};

// The production steps: the Google client on the token cache (the OAuth client of the settings,
// replaced member by member by the active account's own), the active account's Drive folder and
// quota guard, and the cloud database's history writer.
// Suspends history deletes for one upload when `suspend`, and lifts it again in every case.
class THistoryDeletesSuspension {
public:
    THistoryDeletesSuspension(IEngineCloudSteps& steps, bool suspend) : FSteps(steps), FOn(suspend) {
        if (FOn)
            FSteps.SetHistoryDeletesSuspended(true);
    }
    ~THistoryDeletesSuspension() {
        if (FOn)
            FSteps.SetHistoryDeletesSuspended(false);
    }
    THistoryDeletesSuspension(const THistoryDeletesSuspension&) = delete;
    THistoryDeletesSuspension& operator=(const THistoryDeletesSuspension&) = delete;

private:
    IEngineCloudSteps& FSteps;
    bool FOn;
};

std::unique_ptr<IEngineCloudSteps> CreateProductionCloudSteps(const TEngineCloudContext& context);

class TAppConfig;
// The Google client of the active account: the OAuth client of the settings, replaced member by
// member by the account record's own, on the token cache.
std::unique_ptr<TGoogleAuth> CreateAccountGoogleAuth(TAppConfig& config);

} // namespace vaultrix
