#pragma once
// Browsing and downloading a plan's backups on Drive, their revisions, and the account's
// restore information. Every operation returns false with a message instead of raising.
#include <string>
#include <vector>

#include "engine/uBackupUpload.h"

namespace vaultrix {

// A name that came from Drive, made safe to use as one file name in a local folder: no folder
// separators, no control characters, never "." or "..", at most 255 bytes.
std::string SafeLocalFileName(const std::string& name);
// folder/name, or folder/<base>_<n><ext> for the first n = 1, 2, ... that does not exist yet.
std::string GetUniqueLocalPath(const std::string& folder, const std::string& name);
// Newer ModifiedTime first; equal times by name, ignoring case.
void SortDriveBackups(std::vector<TDriveFileInfo>& files);

class TBackupRetrieval {
public:
    explicit TBackupRetrieval(TBackupUploader& uploader);

    bool ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                              std::string& message);
    bool ListDriveFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                                std::string& message);
    bool DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                   const std::string& destPath, std::string& message);
    bool DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                 std::string& message);
    bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir, std::string& message);
    bool DownloadAccountRestoreData(std::string& message);

private:
    // `isAccountRoot`: the folder also holds the account's restoremeta folder, which is no part
    // of a folder plan's tree.
    std::vector<TDriveFileInfo> CollectPlanFiles(const TBackupPlan& plan, const std::string& folderID,
                                                 const std::vector<std::string>& databases,
                                                 bool isAccountRoot);
    // The whole listing of a folder; raises when it could not be read whole.
    std::vector<TDriveFileInfo> ListedFiles(const std::string& folderID);
    void ListDriveFilesRecursive(const std::string& folderID, const std::string& relative, int depth,
                                 std::vector<TDriveFileInfo>& files, bool skipRestoreMeta = false);
    TUploadProgress DownloadProgress() const;
    bool DownloadWithProgress(const TDriveFileInfo& fileInfo, const std::string& destPath,
                              const TUploadProgress& progress, std::string& message);
    void EndReportedOperation(const TBackupPlan& plan, const std::string& finalStage, bool success);
    void Report(const TBackupPlan& plan, const std::string& stage, const std::string& message, bool completed,
                const std::string& activeFile);
    // Reads one downloaded restoremeta file into the local folder; true for a plan list.
    void StoreRestoreFile(const std::string& name, const std::string& path, bool& planList, int& count);

    TBackupUploader& FUploader;
    TGoogleDrive& FDrive;
};

} // namespace vaultrix
