#pragma once
// The one place where a plan run begins and ends: records the start, hands the plan to the
// backup engine, then records the outcome (activity, account database, plan file, report
// mail), each step guarded on its own so one failing never stops the others.
#include <cstdint>
#include <functional>
#include <string>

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

// Said when a runner was built without one of its parts; the step fails as it would on an error.
inline constexpr const char* kEngineMissingMessage = "Yedekleme motoru verilmedi; plan calistirilamadi.";
inline constexpr const char* kCloudDbMissingMessage = "Bulut hesap veritabani baglantisi verilmedi.";
inline constexpr const char* kReportMailMissingMessage = "Rapor maili gonderici verilmedi.";

// Bytes done and total bytes of an upload or download.
using TUploadProgressHandler = std::function<void(int64_t bytesDone, int64_t bytesTotal)>;

// What a plan run reaches outside the runner. Each program fills it once at its start; tests
// pass recording doubles.
struct TPlanRunnerDeps {
    // One backup run of the plan (engine). Fills the backup file and the result message; may
    // raise, which the runner records as a failed run.
    std::function<bool(TBackupPlan& plan, const TUploadProgressHandler& onProgress,
                       std::string& backupFilePath, std::string& resultMessage)>
        BackupPlan;
    // Stores the time of the last plan run for the active account; false with the error text.
    std::function<bool(TDateTime runTime, std::string& errorText)> WriteLastPlanRunTime;
    // Hands the run's result to the report mail; raises on failure.
    std::function<void(const TBackupPlan& plan, bool success, const std::string& message, TDateTime endTime,
                       TDateTime startTime, const std::string& backupFile)>
        SendPlanReport;
};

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
    TBackupPlanRunner(std::string configDir, TPlanRunnerDeps deps, TClock clock = SystemClock(),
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
    TPlanRunnerDeps FDeps;
    TClock FClock;
    std::function<bool()> FStopRequested;
};

// What a killed run leaves behind, cleared when a program that runs plans starts: the run
// folders of the scripts and the mail (with passwords in their settings files) and the running
// marks of plans nobody runs. Guarded: failures are logged.
void RecoverFromEndedRuns(const std::string& configDir);

} // namespace vaultrix
