#pragma once
// Folder plans: every file under the source folder goes to the matching Drive folder below the
// plan folder, one Drive file per local name. Unchanged files (same MD5, or for an encrypting
// account the same keyed digest of the plain content) are skipped, changed
// ones become a new revision of their Drive file, new ones are uploaded. Each Drive folder is
// listed once per run and the listing is kept up to date as files are uploaded.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "engine/uEngineCloudSteps.h"
#include "engine/uHashCache.h"
#include "plans/uBackupPlans.h"

namespace vaultrix {

// What a folder run reaches outside itself; the upload steps of the engine fill it.
struct TFolderSyncContext {
    TGoogleDrive* Drive = nullptr;                                       // not owned
    std::function<void()> EnsureGoogleToken;                             // raises with the user's message
    std::function<std::string(const TBackupPlan&)> GetPlanDriveFolderID; // raises on failure
    std::function<bool(int64_t bytes, std::string& message)> CheckUploadQuota;
    std::function<bool(const std::string& file, std::string& copyPath, std::string& message)>
        CreateReadableCopy;
    std::function<void(const std::string& copyPath)> DeleteReadableCopy;
    std::function<bool(const std::exception& error)> IsFileLockError;
    // The account's policy on the file list; default ApplyBackupPolicy.
    std::function<void(const TBackupPlan&, std::vector<std::string>& files)> ApplyPolicy;
    TStageReporter Report;
    TUploadProgress* OnUploadProgress = nullptr; // the engine's handler field, read at call time
    // Least time between two routine per-file progress reports (first and last always go).
    int ProgressIntervalMs = 500;
    // The folder of the plans' hash caches (the configuration folder); empty: every file is read.
    std::string HashCacheDir;
    // How often a long run writes its hash cache before the end.
    int64_t HashCacheSaveIntervalMs = 60000;
    // Files uploaded at once (1: one after the other); each more than one uses a Drive client of
    // its own on the same account (TGoogleDrive::NewSibling).
    int Concurrency = 1;
    // Test seam: see THashCache::SetRacyWindowMs (negative: the default).
    int64_t HashCacheRacyWindowMs = -1;
};

struct TFolderSyncCounters {
    int New = 0;
    int Updated = 0;
    int Unchanged = 0;
    int SkippedOpen = 0;
    int SkippedName = 0;    // names that are not UTF-8: Drive would store them mangled
    int SkippedLinks = 0;   // symbolic links are never followed: they may lead anywhere
    int SkippedChanged = 0; // a listed file replaced (by a link or another file) before it was read
    int SkippedFolders = 0; // sub-folders that could not be read
};

class TBackupUploader;
// A folder run that reaches Drive through the upload steps of the run (token, plan folder, quota,
// readable copies, progress); `uploader` must outlive the run.
TFolderSyncContext FolderSyncContextFor(TBackupUploader& uploader);

// Every regular file under a folder, sub-folders included, in the order the file system gives,
// with the identity each had when listed, the symbolic links met (not followed), and the
// sub-folders (relative paths) that could not be read with their errors.
struct TFolderListingResult {
    std::vector<std::string> Files;
    std::unordered_map<std::string, TFileIdentity> Identities;
    std::vector<std::string> Links;
    std::vector<std::string> UnreadableFolders;
    std::vector<std::string> UnreadableErrors;
};
// Raises when the folder itself cannot be read.
TFolderListingResult ListFolderFiles(const std::string& folder);

class TFolderSync {
public:
    explicit TFolderSync(TFolderSyncContext context);

    // False when some files could not be uploaded: the message names them, the others went.
    bool SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage);
    const TFolderSyncCounters& Counters() const { return FCounters; }

private:
    // The Drive listing of one folder, read once per run.
    struct TFolderListing {
        std::vector<TDriveFileInfo> Files;
        std::unordered_map<std::string, size_t> FirstByName;  // first non-folder entry per name
        std::unordered_map<std::string, size_t> FolderByName; // first folder entry per exact name
    };

    std::string DriveFolderFor(const std::string& planFolder, const std::string& relDir);
    TFolderListing& Listing(const std::string& folderID, const std::string& relDir);
    void Remember(TFolderListing& listing, const TDriveFileInfo& info);
    void SyncOneFile(TGoogleDrive& drive, const TBackupPlan& plan, const std::string& planFolder,
                     const std::string& file, const std::string& rel, int p, int n);
    // Steps 1-3 of one attempt: skip, update or upload `readPath` for `rel`.
    void SendFile(TGoogleDrive& drive, const TBackupPlan& plan, TFolderListing& listing,
                  const std::string& folderID, const std::string& file, const std::string& readPath,
                  const std::string& rel, int p, int n);
    void Report(const TBackupPlan& plan, const std::string& message, const std::string& activeFile,
                bool routine = false, bool force = false);
    // The file's MD5, or its keyed digest when `drive` encrypts: remembered when its size, times
    // and inode are unchanged, else read.
    std::string LocalDigest(TGoogleDrive& drive, const TBackupPlan& plan, const std::string& readPath,
                            const std::string& rel, const TFileIdentity* expected,
                            const THashCacheStat* before);
    void OpenHashCache(const TBackupPlan& plan, const std::string& source,
                       const std::vector<std::string>& files, const std::string& prefix);
    bool CheckQuota(int64_t bytes, std::string& message);
    bool IsLockError(const std::exception& e) const;
    TUploadProgress UploadProgress();

    TFolderSyncContext FContext;
    TFolderSyncCounters FCounters;
    std::unordered_map<std::string, TFileIdentity> FIdentities; // listed file -> identity
    std::map<std::string, std::string> FFolderIDs;              // relative folder -> Drive folder
    std::map<std::string, TFolderListing> FListings;            // Drive folder -> listing
    int64_t FLastRoutineReportMs = -1;
    std::unique_ptr<THashCache> FHashCache;
    // Uploads run side by side: FLock guards the counters, listings and failures, FReportLock
    // the reports and progress calls.
    std::mutex FLock;
    std::mutex FReportLock;
    std::mutex FContextLock;          // the context's quota check and readable copies, one at a time
    std::vector<std::string> FFailed; // relative paths of the files Drive would not take
    int FFailuresInARow = 0;
};

} // namespace vaultrix
