#pragma once
// Retention of database backups: old local files, old Drive files of a plan, and .failed files
// left by uploads that did not succeed. Folder plans never delete anything. A database's last
// backup is never removed, however old: when its backups keep failing it is all there is.
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "foundation/uDateTime.h"
#include "plans/uBackupPlans.h"

namespace vaultrix {

// A Drive entry that looks like a backup file: .bak, .rar or .fbk, not a folder, not .failed.
bool IsDriveBackupFile(const TDriveFileInfo& file);
// The file-name prefixes of the databases the plan backs up (one per database file for a
// Firebird folder source, one per database for multi-database plans, else the plan's own).
std::vector<std::string> PlanDatabasePrefixes(const TBackupPlan& plan,
                                              const std::vector<std::string>& databases);
// The Drive file is one of the plan's backups (its name starts with one of those prefixes).
bool IsPlanDriveBackup(const TBackupPlan& plan, const TDriveFileInfo& file,
                       const std::vector<std::string>& databases);

// The Drive files retention removes: the plan's backups whose ModifiedTime is set and at or
// before the cutoff, except every file of a database that has nothing newer than the cutoff
// (its last good backup) and the files named in `keepNames` (what the current run produced).
std::vector<TDriveFileInfo> SelectExpiredDriveBackups(const TBackupPlan& plan,
                                                      const std::vector<TDriveFileInfo>& files,
                                                      const std::vector<std::string>& databases,
                                                      TDateTime cutoff,
                                                      const std::vector<std::string>& keepNames = {});

// Old local backup files of the plan in `backupDir` (no sub-folders); .failed files are left
// to CleanupFailedBackups; nothing is deleted when no file of the plan is newer than the cutoff.
void CleanupLocalBackups(const TBackupPlan& plan, const std::string& backupDir, TDateTime now);
// Old .failed files of every plan sharing `backupDir`; `sparedFile` stays whatever its age.
void CleanupFailedBackups(const TBackupPlan& plan, const std::string& backupDir,
                          const std::string& sparedFile, TDateTime now);
// Deletes the expired Drive backups of the plan in `folderID` (see SelectExpiredDriveBackups).
// An empty folder ID is logged and skipped; listing and deletion errors are logged.
void CleanupDriveBackups(TGoogleDrive& drive, const std::string& folderID, const TBackupPlan& plan,
                         const std::vector<std::string>& databases, TDateTime now,
                         const std::vector<std::string>& keepNames = {});

} // namespace vaultrix
