#pragma once
// Firebird backups back into database files: gbak -c into a hidden file beside the target, which
// gets the target's name only when gbak finished; an existing database is replaced only when the
// caller asks, and then only after it was moved aside. Credentials reach the tools through
// ISC_USER / ISC_PASSWORD, never their command line.
#include <string>
#include <utility>
#include <vector>

#include "engine/uBackupScripts.h"
#include "engine/uRestoreFetch.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {

struct TFirebirdTools {
    std::string Gbak;
    std::string Isql;
    std::vector<std::pair<std::string, std::string>> Env;
};

// gbak of the settings when it is a program, else from the search path and the usual places;
// isql-fb (or isql) beside it or on the search path. Raises when gbak cannot be found.
TFirebirdTools FindFirebirdTools(const TFirebirdBackupConfig& config);

// gbak -c <backup> <database>, one argument each.
std::vector<std::string> BuildGbakRestoreArguments(const std::string& gbak, const std::string& backupFile,
                                                   const std::string& databaseFile);

// Restores into targetPath. With `replace` an existing target is first moved aside (its new
// name in `movedAside`); without it an existing target is an error and stays untouched.
// Raises with the reason; nothing is left under the target's name on failure.
void RestoreFirebirdFile(const TProcessRunner& runner, const TFirebirdTools& tools,
                         const std::string& backupFile, const std::string& targetPath, bool replace,
                         TDateTime now, TRestoreStep& step, std::string& movedAside);

// The number of user tables of a database, read with isql; raises when the query fails.
int CountFirebirdTables(const TProcessRunner& runner, const TFirebirdTools& tools, const std::string& dbPath,
                        TRestoreStep& step);

} // namespace vaultrix
