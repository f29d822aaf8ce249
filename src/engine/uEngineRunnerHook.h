#pragma once
// Puts the backup engine behind the plan runner's engine hook.
namespace vaultrix {

// Installs TCloudBackupService as the runner's BackupPlan hook: one engine per run, created with
// the SQL Server settings of config.ini.
void InstallEngineRunnerHook();

} // namespace vaultrix
