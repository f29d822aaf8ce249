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

// The payload of the script's restore mode. Paths are as the server sees them.
TJson BuildSqlRestorePayload(const std::string& database, const std::string& fullBackup,
                             const std::string& diffBackup, bool replace);

// Restores the fetched backup under `database`; raises with the reason.
void RestoreSqlServerDatabase(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                              const TFetchedBackup& fetched, const std::string& database, bool replace,
                              TRestoreStep& step);

// Restores into a temporary database under a generated name, runs DBCC CHECKDB and drops it;
// the message of a success, raises otherwise.
std::string VerifySqlServerBackup(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                  const TRestoreBackup& backup, const TRestorePoint& point,
                                  const TFetchedBackup& fetched, TRestoreStep& step);

} // namespace vaultrix
