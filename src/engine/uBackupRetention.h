#pragma once
// Retention of database backups: old local files, old Drive files of a plan, and .failed files
// left by uploads that did not succeed. Folder plans never delete anything. A database's last
// backup is never removed, however old: when its backups keep failing it is all there is; nor is
// the full backup that a kept differential backup needs.
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"

namespace vaultrix {

enum class TBackupNameKind { Plain, Full, Diff };

// What follows a database's prefix in a name the engine writes: an optional "_FULL" or "_DIFF",
// then ".bak", ".fbk", ".rar" or ".partN.rar", each optionally with ".failed" before its last
// extension. Anything else (Stok_ARSIV_.fbk for the prefix Stok_) is not that database's.
struct TBackupNameParts {
    TBackupNameKind Kind = TBackupNameKind::Plain;
    bool Archive = false; // .rar or .partN.rar
    int Volume = 0;       // N of .partN.rar, else 0
    bool Failed = false;
};
bool ParseBackupName(const std::string& name, const std::string& prefix, bool ignoreCase,
                     TBackupNameParts& parts);

// A Drive entry that looks like a backup file: .bak, .rar or .fbk, not a folder, not .failed.
bool IsDriveBackupFile(const TDriveFileInfo& file);
// The file-name prefixes of the databases the plan backs up (one per database file for a
// Firebird folder source, one per database for multi-database plans, else the plan's own),
// and the combined archive prefix when the plan packs its databases into one archive.
std::vector<std::string> PlanDatabasePrefixes(const TBackupPlan& plan,
                                              const std::vector<std::string>& databases);
// SQL Server names ignore case as the server does; Firebird names come from files on a file
// system that can hold STOK.fdb and stok.fdb side by side.
bool PlanNamesIgnoreCase(const TBackupPlan& plan);
// The Drive file is one of the plan's backups (its name is one of the plan's backup names).
bool IsPlanDriveBackup(const TBackupPlan& plan, const TDriveFileInfo& file,
                       const std::vector<std::string>& databases);

// One backup file as retention sees it: its name and its time (0: unknown, never expires).
struct TRetentionEntry {
    std::string Name;
    TDateTime Time = 0;
};
// Indexes of the entries retention removes: non-.failed backups of the given prefixes whose time
// is set and at or before the cutoff, except every file of a database with nothing newer than
// the cutoff (its last good backup), the full backup each kept differential was taken on, and
// the names in `keepNames` (what the current run produced).
std::vector<size_t> SelectExpiredBackups(const std::vector<std::string>& prefixes, bool ignoreCase,
                                         const std::vector<TRetentionEntry>& entries, TDateTime cutoff,
                                         const std::vector<std::string>& keepNames = {});
// The same for the entries of the plan's Drive folder.
std::vector<TDriveFileInfo> SelectExpiredDriveBackups(const TBackupPlan& plan,
                                                      const std::vector<TDriveFileInfo>& files,
                                                      const std::vector<std::string>& databases,
                                                      TDateTime cutoff,
                                                      const std::vector<std::string>& keepNames = {});

// Old local backup files of the plan in `backupDir` (no sub-folders), by the same rules;
// .failed files are left to CleanupFailedBackups.
void CleanupLocalBackups(const TBackupPlan& plan, const std::string& backupDir, TDateTime now);
// Old .failed files of the plan's databases in `backupDir`; `sparedFile` stays whatever its age.
void CleanupFailedBackups(const TBackupPlan& plan, const std::string& backupDir,
                          const std::string& sparedFile, TDateTime now);
// Deletes the expired Drive backups of the plan in `folderID` (see SelectExpiredDriveBackups).
// An empty folder ID is logged and skipped; listing and deletion errors are logged.
void CleanupDriveBackups(TGoogleDrive& drive, const std::string& folderID, const TBackupPlan& plan,
                         const std::vector<std::string>& databases, TDateTime now,
                         const std::vector<std::string>& keepNames = {});

} // namespace vaultrix
