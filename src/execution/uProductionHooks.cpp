#include "execution/uBackupReportMailer.h"
#include "execution/uRunnerHooks.h"

namespace vaultrix {

namespace {

TRunnerHooks ReportMailHooks() {
    TRunnerHooks hooks;
    hooks.SendPlanReport = [](const TBackupPlan& plan, bool success, const std::string& message,
                              TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
        SendPlanReport(plan, success, message, endTime, startTime, backupFile);
    };
    return hooks;
}

} // namespace

// Each subsystem that provides a hook adds its InstallRunnerHooks call here; what is not
// installed keeps its honest-failure default.
void InstallProductionRunnerHooks() {
    InstallRunnerHooks(ReportMailHooks());
}

} // namespace vaultrix
