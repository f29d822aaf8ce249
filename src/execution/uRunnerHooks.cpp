/*
 * Keeps one process-wide set of installed hooks under a mutex and lays it over a fresh set of
 * honest-failure defaults each time the hooks are read. Installing copies only the members a
 * caller has set, so subsystems can install in any order without clearing each other, and the last
 * install of a member wins. CurrentRunnerHooks returns a copy, so a later install does not change
 * hooks a caller already holds.
 */
#include "execution/uRunnerHooks.h"

#include <mutex>

#include "foundation/uErrors.h"
#include "foundation/uLogger.h"

namespace vaultrix {

namespace {

std::mutex gHooksLock;
TRunnerHooks gInstalled;

// An empty std::function in the source is skipped, so it never clears a member the target already
// has.
template <typename F> void Take(F& target, const F& source) {
    if (source)
        target = source;
}

// Every member of TRunnerHooks must be listed here; a member left out is never installed and keeps
// its default.
void Merge(TRunnerHooks& target, const TRunnerHooks& source) {
    Take(target.BackupPlan, source.BackupPlan);
    Take(target.WriteLastPlanRunTime, source.WriteLastPlanRunTime);
    Take(target.SendPlanReport, source.SendPlanReport);
    Take(target.WriteServiceHeartbeat, source.WriteServiceHeartbeat);
    Take(target.RevalidateStoredAccount, source.RevalidateStoredAccount);
    Take(target.RunServiceUpdateStep, source.RunServiceUpdateStep);
    Take(target.CleanupOldProgramFiles, source.CleanupOldProgramFiles);
}

} // namespace

TRunnerHooks DefaultRunnerHooks() {
    TRunnerHooks h;
    h.BackupPlan = [](TBackupPlan& plan, const TUploadProgressHandler&, std::string& backupFilePath,
                      std::string& resultMessage) {
        backupFilePath.clear();
        resultMessage = kEngineMissingMessage;
        LogErrorFmt("%s Plan: %s", kEngineMissingMessage, plan.Name.c_str());
        return false;
    };
    h.WriteLastPlanRunTime = [](TDateTime, std::string& errorText) {
        errorText = kCloudDbMissingMessage;
        return false;
    };
    // Unlike the other defaults this one raises instead of returning false, because the member
    // reports failure by raising.
    h.SendPlanReport = [](const TBackupPlan&, bool, const std::string&, TDateTime, TDateTime,
                          const std::string&) { throw EVaultrixError(kReportMailMissingMessage); };
    h.WriteServiceHeartbeat = [](const std::string&, TDateTime, TDateTime, std::string& errorText) {
        errorText = kCloudDbMissingMessage;
        return false;
    };
    h.RevalidateStoredAccount = [](std::string& accountLogin, std::string& errorText) {
        accountLogin.clear();
        errorText = kCloudDbMissingMessage;
        return false;
    };
    // Said once per process: a line every 30-second tick would drown the log.
    h.RunServiceUpdateStep = [](const std::function<void()>&) {
        static std::once_flag said;
        std::call_once(said, [] { LogWarn(kUpdateMissingMessage); });
    };
    // Nothing to remove while no self-update exists to leave files behind.
    h.CleanupOldProgramFiles = [](const std::string&) {};
    return h;
}

void InstallRunnerHooks(const TRunnerHooks& hooks) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    Merge(gInstalled, hooks);
}

TRunnerHooks CurrentRunnerHooks() {
    // The defaults are built before the lock is taken and the installed members are then laid over
    // them, so every member of the result is set.
    TRunnerHooks result = DefaultRunnerHooks();
    std::lock_guard<std::mutex> guard(gHooksLock);
    Merge(result, gInstalled);
    return result;
}

// After a reset CurrentRunnerHooks gives only the defaults again.
void ResetRunnerHooks() {
    std::lock_guard<std::mutex> guard(gHooksLock);
    gInstalled = TRunnerHooks{};
}

} // namespace vaultrix
