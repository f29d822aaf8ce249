#pragma once
// SQL Server backups back into databases, through the SQL Server script (modes restore and
// verifyRestore) and sqlcmd: RESTORE FILELISTONLY, then RESTORE DATABASE under the chosen name
// WITH MOVE of every logical file into the server's data folder; a full backup and its
// differential as NORECOVERY then RECOVERY; REPLACE only when asked.
#include <string>

#include "engine/uBackupScripts.h"
#include "engine/uRestoreFetch.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {

// The payload of the script's restore modes (the backup paths are added as the server sees them).
// The restore runs under `workName` and gets `database` only when whole; with `replace` an
// existing database goes to `asideName` first.
TJson BuildSqlRestorePayload(const std::string& database, const std::string& workName,
                             const std::string& asideName, bool replace);

// Restores the fetched backup under `database`: the fetched files are copied into the server's
// backup folder (BackupOutputDir, reached through the path mapping) for the time of the restore.
// Returns the script's message; raises with the reason.
std::string RestoreSqlServerDatabase(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                     const TFetchedBackup& fetched, const std::string& database, bool replace,
                                     TDateTime now, TRestoreStep& step);

// Restores into a temporary database under a generated name, runs DBCC CHECKDB and drops it;
// the message of a success, raises otherwise.
std::string VerifySqlServerBackup(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                  const TRestoreBackup& backup, const TRestorePoint& point,
                                  const TFetchedBackup& fetched, TRestoreStep& step);

} // namespace vaultrix
