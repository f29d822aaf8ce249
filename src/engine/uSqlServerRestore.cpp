#include "engine/uSqlServerRestore.h"

namespace vaultrix {

TJson BuildSqlRestorePayload(const std::string& database, const std::string& fullBackup,
                             const std::string& diffBackup, bool replace) {
    TJson payload = TJson::object();
    payload["databaseName"] = database;
    payload["fullBackupPath"] = fullBackup;
    payload["diffBackupPath"] = diffBackup;
    payload["replace"] = replace;
    return payload;
}

void RestoreSqlServerDatabase(const TProcessRunner&, const TMSSQLBackupConfig&, const TFetchedBackup&,
                              const std::string&, bool, TRestoreStep&) {
    throw EVaultrixError("SQL Server geri yukleme henuz yok.");
}

std::string VerifySqlServerBackup(const TProcessRunner&, const TMSSQLBackupConfig&, const TRestoreBackup&,
                                  const TRestorePoint&, const TFetchedBackup&, TRestoreStep&) {
    throw EVaultrixError("SQL Server test restore henuz yok.");
}

} // namespace vaultrix
