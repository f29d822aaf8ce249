#pragma once
// The plain records of a restore: what can be chosen (plans, backups, restore points), what is
// asked for (requests), and what comes back. A window keeps these by value and hands them back.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "engine/uRestoreMetadata.h"
#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"

namespace vaultrix {

// A plan as the account's restore information describes it (no password, no schedule), with
// the restore information files that belong to it.
struct TRestorePlan {
    TBackupPlan Plan;
    std::vector<TRestoreMetadata> Backups;
};

// One restorable thing of a plan: a database backup (a single file, or the volumes of a split
// RAR archive; for SQL Server its full backup and the differential one, if any) or the whole
// tree of a folder plan.
struct TRestoreBackup {
    std::string Label;                     // what a list shows, e.g. "SHOP_" or "Stok_"
    std::string Kind;                      // "firebird", "sql" or "folder"
    std::vector<TDriveFileInfo> Files;     // the full backup: one file, or RAR volumes in order
    std::vector<TDriveFileInfo> DiffFiles; // SQL Server: the differential backup, if any
    bool IsRar = false;                    // the files are RAR archives (password may be asked)
    bool RarEncrypted = false;             // from the restore information
    std::string DatabaseName;              // from the restore information, when known
    std::vector<TRestoreDbFile> DbFiles;   // SQL Server: the files the backup holds
};

// One revision of one Drive file.
struct TRestorePiece {
    TDriveFileInfo File;
    TDriveRevisionInfo Revision;
};

// One point in time a backup can be restored to: the revisions of all its files that belong to
// the same run (all volumes of a RAR set; a differential with the full backup it builds on).
struct TRestorePoint {
    TDateTime Time = 0;                    // the newest piece's time
    std::string Label;                     // e.g. "2026-12-13 08:15:00 (tam + fark)"
    std::vector<TRestorePiece> Pieces;     // the full backup (volumes in order)
    std::vector<TRestorePiece> DiffPieces; // the differential, empty for a full-only point
};

// Progress of a restore: phase text, bytes (or steps) done and total (total 0: unknown).
// Returning false asks the operation to stop; it then ends as cancelled and cleans up.
using TRestoreProgress = std::function<bool(const std::string& phase, int64_t done, int64_t total)>;

struct TRestoreResult {
    bool Success = false;
    bool Cancelled = false;
    std::string Message;
    std::string TargetPath; // the database file, database name or folder that was written
};

struct TDatabaseRestoreRequest {
    TRestorePlan Plan;
    TRestoreBackup Backup;
    TRestorePoint Point;
    std::string TargetPath;       // Firebird: the new database file
    std::string TargetDatabase;   // SQL Server: the database name on the server
    bool ReplaceExisting = false; // only by an explicit choice of the user
    std::string RarPassword;      // asked from the user; never stored
};

struct TFolderRestoreRequest {
    TRestorePlan Plan;
    std::string SubFolder;    // relative to the plan's folder ("a/b" or "a\\b"); empty: the whole tree
    TDateTime AsOf = 0;       // 0: the newest revision of every file
    std::string TargetFolder; // created when missing; existing files are never overwritten
};

} // namespace vaultrix
