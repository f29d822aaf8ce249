#pragma once
// Takes a run's backup files to the plan's Drive folder: one Drive file per local name (a new
// revision when the name is already there), retries with growing pauses, the quota check before
// each upload, readable copies of files another program holds open, .failed names for files
// that could not be uploaded, restore information after success and local deletion when the
// plan asks for it.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uEngineCloudSteps.h"
#include "engine/uRestoreMetadata.h"
#include "engine/uRevisionRetention.h"
#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"

namespace vaultrix {

// What the Drive steps of a run reach outside themselves. Empty members are skipped (Report,
// Sleep's pauses) or fail honestly (CheckQuota, CopyLockedFile).
struct TDriveBackupContext {
    TGoogleAuth* Auth = nullptr;   // not owned
    TGoogleDrive* Drive = nullptr; // not owned
    std::string RootFolderID;      // the configured root folder, trimmed
    std::string ConfigDir;         // local restoremeta and plan store
    // The active account's folder below RootFolderID; false with the reason.
    std::function<bool(std::string& folderID, std::string& errorText)> EnsureAccountFolder;
    // Room for `bytes` more on Drive; false with the quota message.
    std::function<bool(int64_t bytes, std::string& errorText)> CheckQuota;
    // The locked-file copy script: copies source to destination; false with its message.
    std::function<bool(const std::string& source, const std::string& destination, std::string& copyPath,
                       std::string& errorText)>
        CopyLockedFile;
    TStageReporter Report;
    TUploadProgress* OnUploadProgress = nullptr; // the engine's handler fields, read at call time
    TUploadProgress* OnDownloadProgress = nullptr;
    std::function<void(int ms)> Sleep; // default: the real clock
    std::function<TDateTime()> Clock;  // default: Now
    // Restore information: the database server of the run and the script's database files.
    std::string SqlServer;
    std::string FirebirdServer;
    std::function<std::vector<TRestoreDbFile>()> ScriptDbFiles;
    std::function<std::string()> ScriptDbFilesError;
    // Every database of the server, system databases included (plans with AllDatabases).
    std::function<bool(std::vector<std::string>& databases)> ListServerDatabases;
    // The local backup folder of a plan (its TempDirectory, else the SQL Server output folder).
    std::function<std::string(const TBackupPlan&)> BackupDirectory;
};

inline constexpr const char* kReadableCopyFolder = "VaultrixReadableCopies";
// An upload Drive refused because the account's storage is full (403 storageQuotaExceeded); its
// phrases make it a lack of space for the engine.
inline constexpr const char* kDriveStorageFullMessage =
    "Disk alani yetersiz. Google Drive kapasitesi yetersiz: Drive depolama kotasi doldu.";

// Stok_.bak -> Stok_.failed.bak, Stok_.part2.rar -> Stok_.part2.failed.rar, x.fbk -> x.failed.fbk.
std::string GetFailedFileName(const std::string& path);
// <temp>/VaultrixReadableCopies/<11-character token>/<file name>.
std::string GetReadableCopyPath(const std::string& path);
// Errors of a file that another program holds open (or that this process may not read).
bool IsFileLockError(const std::exception& error);
bool IsFileLockMessage(const std::string& message);
// Deletes the copy and its folder when that is left empty; errors are logged.
void DeleteReadableCopy(const std::string& path);

// The locked-file copy script (mode "copy") run through `runner`.
bool CopyLockedFileWithScript(const std::function<TProcessResult(const TProcessOptions&)>& runner,
                              const std::string& source, const std::string& destination,
                              std::string& copyPath, std::string& errorText);

class TBackupUploader {
public:
    explicit TBackupUploader(TDriveBackupContext context);

    // The engine's precondition before Drive work; raises with the user's message.
    void EnsureGoogleToken();
    // The active account's folder; raises with the reason.
    std::string GetAccountRootFolderID();
    // The account folder, or the plan's DriveSubFolder path below it (created as needed).
    std::string GetPlanDriveFolderID(const TBackupPlan& plan);

    bool CheckUploadQuota(int64_t bytes, std::string& message);
    bool CreateReadableCopy(const std::string& file, std::string& copyPath, std::string& message);

    // One file to the plan folder: a new revision of the same-named file, or a new file.
    bool UploadBackupFile(const TBackupPlan& plan, const std::string& file, std::string& message);
    // UploadRetryCount + 1 attempts with pauses of 5 s, 10 s, ...; quota refusals stop at once.
    bool UploadWithRetry(const TBackupPlan& plan, const std::string& file, std::string& message);

    // The upload of prepared files (a backup or its archive volumes), in order: a failed file
    // goes to its .failed name and later files stay; after success the restore information of
    // `restoreSource` is written and local files go when the plan asks. `backupFilePath` ends
    // as the first file, or its .failed name. `sourceFile` is the archived source, if any.
    bool UploadBackupFiles(const TBackupPlan& plan, const std::vector<std::string>& files,
                           const std::string& restoreSource, const std::string& sourceFile,
                           std::string& backupFilePath, std::string& message);
    bool UploadCombinedArchive(const TBackupPlan& plan, const std::vector<std::string>& databases,
                               const std::vector<std::string>& archiveFiles,
                               const std::vector<std::string>& databaseFiles, std::string& message);

    // Restore information; failures are logged and never change a backup's result. `pins`: the
    // revisions Vaultrix keeps forever for the files of this restore information.
    void WriteRestoreMetadata(const TBackupPlan& plan, const std::string& backupFilePath,
                              const std::vector<TPinnedRevisions>& pins = {});
    void WriteCombinedRestoreMetadata(const TBackupPlan& plan, const std::vector<std::string>& databases,
                                      const std::string& firstArchiveFile,
                                      const std::vector<TPinnedRevisions>& pins = {});
    // After every file of a run is on Drive with its MD5 checked: pins each new revision and
    // deletes what the plan's history no longer keeps. Problems are logged as warnings; a pin
    // that failed is added to `message`. Returns the own-pin record to store.
    std::vector<TPinnedRevisions> KeepHistory(const TBackupPlan& plan, const std::string& infoName,
                                              std::string& message);
    // Pins still happen while suspended; deletes wait for a run without a TDE anomaly.
    void SetHistoryDeletesSuspended(bool suspended) { FHistoryDeletesSuspended = suspended; }
    // The own-pin record of an earlier run: the local restore information and the one on Drive
    // together (either may be missing or unreadable).
    std::vector<TPinnedRevisions> ReadOwnPins(const std::string& infoName);
    // The text to restoremeta/<name> on Drive (new revision when the name is there).
    void UploadRestoreMetaFile(const std::string& name, const std::string& text);

    TDateTime Now() const;
    // AllDatabases: what the server lists (empty when that fails); otherwise the plan's names.
    std::vector<std::string> GetPlanDatabases(const TBackupPlan& plan);
    const TDriveBackupContext& Context() const { return FContext; }

private:
    // " (<the Drive client's last failure>)", or nothing.
    std::string DriveReason() const;
    void Report(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                bool uploadCompleted = false, const std::string& activeFile = {});
    TUploadProgress UploadProgress() const;
    void Pause(int ms);
    // Steps of UploadBackupFile.
    bool SendToDrive(const std::string& file, const std::string& folderID, const TDriveFileInfo& existing,
                     std::string& uploadPath, std::string& copyPath, std::string& message);
    // Moves a file that failed to its .failed name; the new name, or the old one when it stayed.
    std::string MoveToFailedName(const std::string& file, const char* errorText);
    bool UploadList(const TBackupPlan& plan, const std::vector<std::string>& files,
                    const char* renameErrorText, std::string& message, size_t& failedIndex,
                    std::string& failedName);
    void DeleteLocalFiles(const std::vector<std::string>& files);
    void FinishFailure(const TBackupPlan& plan, const std::string& sparedFile, const std::string& message,
                       const std::string& activeFile);
    void WriteMetadata(const TRestoreMetadata& meta, const std::string& fileName);

    TDriveBackupContext FContext;
    // Files the current run put on Drive (their new revisions), in upload order.
    std::vector<TDriveFileInfo> FUploaded;
    bool FHistoryDeletesSuspended = false;
};

// The plan's history counts; defaults when the stored ones are unusable.
TRevisionRetention RevisionRetentionOf(const TBackupPlan& plan);

} // namespace vaultrix
