/*
 * Fills both dependency bundles with lambdas that call the program's free functions. The runner
 * and the service loop reach the engine, the account records, the report mail and the updater only
 * through these entries. Nothing runs while the bundle is built; each lambda does its work only
 * when it is invoked.
 */
#include "app/uAppServices.h"

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseServiceStatus.h"
#include "engine/uCloudBackup.h"
#include "execution/uAppUpdater.h"
#include "execution/uBackupReportMailer.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {

decltype(TPlanRunnerDeps::BackupPlan) MakeEngineBackupStep() {
    return [](TBackupPlan& plan, const TUploadProgressHandler& onProgress, std::string& backupFilePath,
              std::string& resultMessage) {
        // A fresh engine is built on every call, so each run reads the SQL Server settings the
        // config holds at that moment rather than those of an earlier run.
        TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
        engine.SetOnUploadProgress(onProgress);
        return engine.BackupPlan(plan, backupFilePath, resultMessage);
    };
}

TAppServices MakeAppServices() {
    TAppServices services;

    TPlanRunnerDeps& runner = services.Runner;
    runner.BackupPlan = MakeEngineBackupStep();
    runner.WriteLastPlanRunTime = [](TDateTime runTime, std::string& errorText) {
        return WriteLastPlanRunTime(runTime, errorText);
    };
    runner.SendPlanReport = [](const TBackupPlan& plan, bool success, const std::string& message,
                               TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
        SendPlanReport(plan, success, message, endTime, startTime, backupFile);
    };

    TServiceDeps& service = services.Service;
    service.WriteServiceHeartbeat = [](const std::string& status, TDateTime now, TDateTime startedAt,
                                       std::string& errorText) {
        return WriteServiceHeartbeat(status, now, startedAt, errorText);
    };
    service.RevalidateStoredAccount = [](std::string& accountLogin, std::string& errorText) {
        // RevalidateStoredAccount takes the message text first and the login second, so the slot's
        // arguments are passed to it in that order.
        return RevalidateStoredAccount(errorText, accountLogin);
    };
    service.RunServiceUpdateStep = [](const std::function<void()>& announceRestart) {
        RunServiceUpdateStep(announceRestart);
    };
    service.CleanupOldProgramFiles = [](const std::string& programDir) {
        CleanupOldProgramFiles(programDir);
    };
    return services;
}

} // namespace vaultrix
