/*
 * Builds the production hook sets and installs them in a fixed order: the engine hook, the report
 * mail sender, the self-update pair, then the cloud database hooks. Each set fills only its own
 * members, so the merge keeps what earlier sets installed, and a member set twice keeps the later
 * one.
 */
#include "execution/uAppUpdater.h"
#include "execution/uBackupReportMailer.h"
#include "execution/uRunnerHooks.h"

#include "clouddb/uFirebaseRunnerHooks.h"
#include "engine/uEngineRunnerHook.h"

namespace vaultrix {

namespace {

// Only SendPlanReport is set; the lambda passes every argument unchanged to the free
// SendPlanReport.
TRunnerHooks ReportMailHooks() {
    TRunnerHooks hooks;
    hooks.SendPlanReport = [](const TBackupPlan& plan, bool success, const std::string& message,
                              TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
        SendPlanReport(plan, success, message, endTime, startTime, backupFile);
    };
    return hooks;
}

// Sets the two self-update members and leaves every other member empty, so installing this set
// touches nothing else.
TRunnerHooks SelfUpdateHooks() {
    TRunnerHooks hooks;
    hooks.RunServiceUpdateStep = [](const std::function<void()>& announceRestart) {
        RunServiceUpdateStep(announceRestart);
    };
    hooks.CleanupOldProgramFiles = [](const std::string& programDir) { CleanupOldProgramFiles(programDir); };
    return hooks;
}

} // namespace

// Each subsystem that provides a hook adds its InstallRunnerHooks call here; what is not
// installed keeps its honest-failure default.
void InstallProductionRunnerHooks() {
    InstallEngineRunnerHook();
    InstallRunnerHooks(ReportMailHooks());
    InstallRunnerHooks(SelfUpdateHooks());
    InstallCloudDbRunnerHooks();
}

} // namespace vaultrix
