#pragma once
// The one place where a plan run begins and ends: records the start, hands the plan to the
// backup engine, then records the outcome (activity, account database, plan file, report
// mail), each step guarded on its own so one failing never stops the others.
#include <functional>
#include <string>

#include "execution/uRunnerHooks.h"
#include "plans/uBackupPlans.h"
#include "platform/uClock.h"

namespace vaultrix {

inline constexpr const char* kPlanNotFoundMessage = "Plan bulunamadı.";
inline constexpr const char* kPlanAlreadyRunningMessage =
    "Plan zaten calisiyor, bu calistirma atlandi (baska bir calistirma devam ediyor).";
inline constexpr const char* kPlanStoppedMessage =
    "Plan calistirmasi durdurma istegiyle kesildi; calistirma sayilmadi.";
inline constexpr const char* kPlanAbandonedMessage =
    "Plan calistirmasi yarida kaldi (program beklenmedik sekilde sonlandi); calistirma sayilmadi.";

// Whether a refusal for a held lock is logged and added to the plan's activity. The scheduler
// retries a busy plan on every tick and says so only the first time.
enum class TRefusalNotice { Announce, Quiet };

struct TPlanRunResult {
    bool Success = false;
    // Another run of the plan (in this or another program) holds its lock; nothing was run
    // or recorded apart from the refusal.
    bool AlreadyRunning = false;
    // A stop request (service stop, Ctrl-C) ended the run before it succeeded. It is not a
    // run: the plan's run status is left as it was and no report is sent.
    bool Stopped = false;
    std::string Message;
};

class TBackupPlanRunner {
public:
    // stopRequested: the stop request that ends the tools of a run; the process-wide one when empty.
    TBackupPlanRunner(std::string configDir, TRunnerHooks hooks, TClock clock = SystemClock(),
                      std::function<bool()> stopRequested = {});

    TPlanRunResult Run(TBackupPlan& plan, const TUploadProgressHandler& onProgress = {},
                       TRefusalNotice refusalNotice = TRefusalNotice::Announce);
    bool RunPlan(TBackupPlan& plan, const TUploadProgressHandler& onProgress = {});
    bool RunPlanByID(const std::string& id, std::string& message,
                     const TUploadProgressHandler& onProgress = {});
    // Merges the plan's run status into the stored plan of the same ID and copies the stored
    // record back; guarded: failures are logged.
    void SavePlanStatus(TBackupPlan& plan);

    // The lock file that keeps two runs of one plan apart.
    std::string PlanLockPath(const std::string& planID) const;
    // Plans marked running whose lock nobody holds (their run was killed) are marked stopped.
    // Guarded: failures are logged. The number of plans cleared.
    int ClearAbandonedRunningMarks();

private:
    bool RunEngine(TBackupPlan& plan, const TUploadProgressHandler& onProgress, std::string& backupFile,
                   std::string& message);
    void ApplyRunStatus(TBackupPlan& plan, bool success, const std::string& message,
                        const std::string& backupFile, TDateTime endTime);
    void RecordStart(const TBackupPlan& plan);
    void RecordFinish(const TBackupPlan& plan, bool success, const std::string& message);
    void RecordCloudRunTime(TDateTime endTime);
    void RecordReport(const TBackupPlan& plan, bool success, const std::string& message, TDateTime endTime,
                      TDateTime startTime);
    TPlanRunResult Refuse(const TBackupPlan& plan, TRefusalNotice notice);
    TPlanRunResult RecordStopped(const TBackupPlan& plan, const std::string& engineMessage);

    std::string FConfigDir;
    TRunnerHooks FHooks;
    TClock FClock;
    std::function<bool()> FStopRequested;
};

// What a killed run leaves behind, cleared when a program that runs plans starts: the run
// folders of the scripts and the mail (with passwords in their settings files) and the running
// marks of plans nobody runs. Guarded: failures are logged.
void RecoverFromEndedRuns(const std::string& configDir);

// The same on the configuration folder of the settings object with the installed hooks.
bool RunPlan(TBackupPlan& plan, const TUploadProgressHandler& onProgress = {});
bool RunPlanByID(const std::string& id, std::string& message, const TUploadProgressHandler& onProgress = {});
void SavePlanStatus(TBackupPlan& plan);

} // namespace vaultrix
