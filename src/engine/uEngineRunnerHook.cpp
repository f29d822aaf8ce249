/*
 * Registers a BackupPlan runner hook that builds a fresh TCloudBackupService for each plan run,
 * hands it the runner's upload progress handler and returns the engine's own result.
 */
#include "engine/uEngineRunnerHook.h"

#include "engine/uCloudBackup.h"
#include "execution/uRunnerHooks.h"

namespace vaultrix {

void InstallEngineRunnerHook() {
    TRunnerHooks hooks;
    hooks.BackupPlan = [](TBackupPlan& plan, const TUploadProgressHandler& onProgress,
                          std::string& backupFilePath, std::string& resultMessage) {
        TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
        engine.SetOnUploadProgress(onProgress);
        return engine.BackupPlan(plan, backupFilePath, resultMessage);
    };
    InstallRunnerHooks(hooks);
}

} // namespace vaultrix
