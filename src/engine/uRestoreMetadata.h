#pragma once
// What a restore on another machine needs to know about a backup: plan, database, server,
// archive and the database files. One small JSON file per backup prefix, kept locally in the
// restoremeta folder and beside the account's backups on Drive, plus the plan list plans.json.
#include <string>
#include <vector>

#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"
#include "platform/uJson.h"

namespace vaultrix {

inline constexpr const char* kRestoreMetaFolderName = "restoremeta";
inline constexpr const char* kRestoreInfoSuffix = "restoreinfo.json";
inline constexpr const char* kPlanListFileName = "plans.json";

struct TRestoreDbFile {
    std::string LogicalName;
    std::string PhysicalName;
    std::string FileType;
};

// Revisions of one Drive file that Vaultrix kept forever itself, so that a later run (on any
// machine) knows which pins it may lift.
struct TPinnedRevisions {
    std::string FileID;
    std::string FileName;
    std::vector<std::string> RevisionIDs;
};

struct TRestoreMetadata {
    std::string PlanID;
    std::string PlanName;
    std::string BackupType;
    std::string DatabaseName;
    std::string SourceFolder;
    std::string DriveSubFolder;
    std::string Server;
    std::string BackupFileName;
    bool RarEncrypted = false;
    bool UseCompression = false;
    bool IsCombinedArchive = false;
    std::vector<TRestoreDbFile> DbFiles;
    TDateTime CreatedAt = 0;
    std::string ComputerName;
    std::vector<TPinnedRevisions> PinnedRevisions; // written only when there are some
};

// A single SQL Server or Firebird backup; `backupFilePath` is the uploaded file (or its .rar).
TRestoreMetadata BuildSingleRestoreMetadata(const TBackupPlan& plan, const std::string& server,
                                            const std::string& backupFilePath,
                                            const std::vector<TRestoreDbFile>& dbFiles, TDateTime now,
                                            const std::string& computerName);
TRestoreMetadata BuildCombinedRestoreMetadata(const TBackupPlan& plan,
                                              const std::vector<std::string>& databases,
                                              const std::string& server, const std::string& firstArchiveFile,
                                              TDateTime now, const std::string& computerName);
TRestoreMetadata BuildFolderRestoreMetadata(const TBackupPlan& plan, TDateTime now,
                                            const std::string& computerName);

TJson RestoreMetadataToJson(const TRestoreMetadata& meta);
std::string RestoreMetadataToText(const TRestoreMetadata& meta);
// False when the text is not a JSON object; missing members read as empty / false / 0.
bool ParseRestoreMetadata(const std::string& text, TRestoreMetadata& meta);

// The database files the SQL Server script listed in its result (member bakFileList).
std::vector<TRestoreDbFile> ReadScriptDbFiles(const TJson& scriptData);

// plans.json: every plan without password or schedule.
std::string BuildPlanListJson(const TBackupPlans& plans);

// <prefix>restoreinfo.json of a single (or folder) backup and of a combined archive.
std::string RestoreInfoFileName(const TBackupPlan& plan);
std::string CombinedRestoreInfoFileName(const TBackupPlan& plan);

// <config folder>/restoremeta, created when missing.
std::string LocalRestoreMetaDir(const std::string& configDir);
// Writes the local copy (UTF-8 with byte-order mark, replaced atomically); raises on failure.
void WriteLocalRestoreFile(const std::string& configDir, const std::string& fileName,
                           const std::string& text);

} // namespace vaultrix
