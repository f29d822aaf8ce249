/*
 * Builds the restore stack in order: an engine on the current SQL Server settings, then a Drive
 * view over that engine, then the core, which gets the view as a plain pointer.
 */
#include "app/uAppRestore.h"

#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {

TAppRestore::TAppRestore() {
    TAppConfig& config = TAppConfig::Instance();
    FEngine = std::make_unique<TCloudBackupService>(config.GetMSSQLBackupConfig());
    FDrive = MakeEngineRestoreDrive(*FEngine);
    TRestoreDeps deps;
    deps.Drive = FDrive.get();
    deps.ConfigDir = config.GetConfigDir();
    deps.Firebird = config.GetFirebirdBackupConfig();
    deps.SqlServer = config.GetMSSQLBackupConfig();
    FCore = std::make_unique<TRestoreCore>(std::move(deps));
}

// Members are destroyed in reverse declaration order: first the core, then the Drive view, and
// last the engine.
TAppRestore::~TAppRestore() = default;

} // namespace vaultrix
