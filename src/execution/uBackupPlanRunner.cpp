/*
 * Carries out one plan run from lock to report and clears what killed runs leave behind. Run takes
 * the plan's lock file, records the start, calls the injected engine, and then either records a
 * stop or applies the run status and writes the activity, the cloud run time, the plan file and
 * the report, in that order. Each recording step catches and logs its own exceptions, so the
 * caller always gets a result. The lock name from PlanLockPath is also what
 * ClearAbandonedRunningMarks probes to tell a live run from a dead one.
 */
#include "execution/uBackupPlanRunner.h"

#include <cctype>
#include <exception>

#include "engine/uBackupScripts.h"
#include "engine/uRestoreFetch.h"
#include "execution/uBackupReportMailer.h"
#include "foundation/uLogger.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

TBackupPlanRunner::TBackupPlanRunner(std::string configDir, TPlanRunnerDeps deps, TClock clock,
                                     std::function<bool()> stopRequested)
    : FConfigDir(std::move(configDir)), FDeps(std::move(deps)), FClock(std::move(clock)),
      FStopRequested(std::move(stopRequested)) {
    // Without a callback the runner watches the process-wide stop flag, so a service stop still
    // counts as a stop in Run.
    if (!FStopRequested)
        FStopRequested = [] { return IsStopRequested(); };
}

std::string TBackupPlanRunner::PlanLockPath(const std::string& planID) const {
    // IDs compare case-insensitively, so the lock name folds case too.
    std::string name;
    // Letters, digits and '-' are kept and any other character becomes '_'. For example, " ab.c/1
    // " is trimmed, upper-cased and folded to "AB_C_1", giving "plan_AB_C_1.lock".
    for (char c : AsciiUpper(Trim(planID)))
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    // An ID that trims to nothing still gets a usable name, "plan__.lock".
    if (name.empty())
        name = "_";
    return LockFilePath(FConfigDir, "plan_" + name + ".lock");
}

int TBackupPlanRunner::ClearAbandonedRunningMarks() {
    try {
        const auto cleared = TPlanActivityStore(FConfigDir, FClock)
                                 .ClearAbandonedRunningMarks(
                                     [this](const std::string& planID) {
                                         TFileLock probe;
                                         // Answers true unless the probe takes the lock, so both
                                         // Busy and Failed count as held.
                                         return probe.TryLock(PlanLockPath(planID)) != TLockResult::Acquired;
                                     },
                                     kPlanAbandonedMessage);
        for (const std::string& id : cleared)
            LogWarnFmt("%s Plan: %s", kPlanAbandonedMessage, id.c_str());
        return static_cast<int>(cleared.size());
    } catch (const std::exception& e) {
        LogException("Yarida kalan plan calistirmalari temizlenemedi", e);
        // A failure reports zero, the same as nothing cleared.
        return 0;
    }
}

TPlanRunResult TBackupPlanRunner::Refuse(const TBackupPlan& plan, TRefusalNotice notice) {
    // The lock is held, but a mark of another plan may be left from a killed run.
    ClearAbandonedRunningMarks();
    TPlanRunResult result;
    result.AlreadyRunning = true;
    result.Message = kPlanAlreadyRunningMessage;
    // Quiet returns before any log or activity entry, so the scheduler's repeated tries on a busy
    // plan leave no trace.
    if (notice == TRefusalNotice::Quiet)
        return result;
    LogWarnFmt("%s Plan: %s (%s)", kPlanAlreadyRunningMessage, plan.Name.c_str(), plan.ID.c_str());
    try {
        TPlanActivityStore(FConfigDir, FClock).MarkPlanRefused(plan, kPlanAlreadyRunningMessage);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi yazilamadi: " + plan.Name, e);
    }
    return result;
}

TPlanRunResult TBackupPlanRunner::RecordStopped(const TBackupPlan& plan, const std::string& engineMessage) {
    LogWarnFmt("Plan calistirmasi durdurma istegiyle kesildi, calistirma sayilmadi: %s (%s) - %s",
               plan.Name.c_str(), plan.ID.c_str(), engineMessage.c_str());
    try {
        TPlanActivityStore(FConfigDir, FClock).MarkPlanStopped(plan, kPlanStoppedMessage);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi (bitis) yazilamadi: " + plan.Name, e);
    }
    TPlanRunResult result;
    result.Stopped = true;
    result.Message = kPlanStoppedMessage;
    return result;
}

TPlanRunResult TBackupPlanRunner::Run(TBackupPlan& plan, const TUploadProgressHandler& onProgress,
                                      TRefusalNotice refusalNotice) {
    TFileLock runLock;
    TLockResult locked = runLock.TryLock(PlanLockPath(plan.ID));
    if (locked == TLockResult::Busy)
        return Refuse(plan, refusalNotice);
    // A lock that cannot be created does not block the run; only Busy refuses.
    if (locked == TLockResult::Failed)
        LogWarnFmt("Plan kilidi alinamadi, plan kilitsiz calistiriliyor: %s (%s)", plan.Name.c_str(),
                   runLock.ErrorText().c_str());

    // The start time is taken before RecordStart; it reaches only the report, next to the end
    // time.
    const TDateTime startTime = FClock();
    RecordStart(plan);
    LogInfoFmt("Backup plani calistiriliyor: %s (%s)", plan.Name.c_str(), plan.ID.c_str());
    std::string backupFile, message;
    const bool success = RunEngine(plan, onProgress, backupFile, message);
    // A stop ends the script or the archiver, so a failure seen with a stop pending is the
    // stop's doing: the plan stays due for the next start. A run that succeeded before the
    // stop arrived is a real run.
    if (!success && FStopRequested())
        return RecordStopped(plan, message);
    const TDateTime endTime = FClock();
    // This must come before RecordFinish and RecordReport, which read plan.LastBackupFile set
    // here.
    ApplyRunStatus(plan, success, message, backupFile, endTime);
    RecordFinish(plan, success, message);
    RecordCloudRunTime(endTime);
    // Saving replaces plan with the stored record, so the report below sees any edits saved by the
    // desktop program.
    SavePlanStatus(plan);
    RecordReport(plan, success, message, endTime, startTime);
    TPlanRunResult result;
    result.Success = success;
    result.Message = message;
    return result;
}

bool TBackupPlanRunner::RunPlan(TBackupPlan& plan, const TUploadProgressHandler& onProgress) {
    return Run(plan, onProgress).Success;
}

bool TBackupPlanRunner::RunPlanByID(const std::string& id, std::string& message,
                                    const TUploadProgressHandler& onProgress) {
    message = kPlanNotFoundMessage;
    TBackupPlans plans;
    try {
        plans = TBackupPlanStore(FConfigDir).LoadPlans();
    } catch (const std::exception& e) {
        message = std::string("Plan dosyasi okunamadi: ") + e.what();
        LogException("Plan dosyasi okunamadi", e);
        return false;
    }
    int index = FindPlanIndex(plans, id);
    if (index < 0)
        return false;
    // The run works on a copy; the stored plan changes only through SavePlanStatus inside Run.
    TBackupPlan plan = plans[index];
    TPlanRunResult result = Run(plan, onProgress);
    // For a refusal or a stop the plan's own message is stale, so the result's message is reported
    // instead.
    message = (result.AlreadyRunning || result.Stopped) ? result.Message : plan.LastMessage;
    return result.Success;
}

bool TBackupPlanRunner::RunEngine(TBackupPlan& plan, const TUploadProgressHandler& onProgress,
                                  std::string& backupFile, std::string& message) {
    try {
        // An empty engine gives a failed run, with the same outcome steps as an engine error.
        if (!FDeps.BackupPlan) {
            backupFile.clear();
            message = kEngineMissingMessage;
            LogErrorFmt("%s Plan: %s", kEngineMissingMessage, plan.Name.c_str());
            return false;
        }
        return FDeps.BackupPlan(plan, onProgress, backupFile, message);
    } catch (const std::exception& e) {
        message = std::string("Plan calistirilamadi: ") + e.what();
        LogException("Plan calistirma istisnasi: " + plan.Name, e);
    } catch (...) {
        message = "Plan calistirilamadi: bilinmeyen hata";
        LogException("Plan calistirma istisnasi: " + plan.Name, nullptr);
    }
    return false;
}

void TBackupPlanRunner::ApplyRunStatus(TBackupPlan& plan, bool success, const std::string& message,
                                       const std::string& backupFile, TDateTime endTime) {
    plan.LastRunAt = endTime;
    plan.LastBackupFile = backupFile;
    // The engine chose full or differential by the same rule at its start.
    if (success && !IsFolderPlan(plan)) {
        // A successful run counts as full when differential is off, when no full backup is
        // recorded yet (zero or less), or when the interval has passed. For example, with an
        // interval of 1440 minutes, a full backup 1500 minutes before endTime moves
        // LastFullBackupAt to endTime, while one 600 minutes before leaves it alone.
        if (!plan.EnableDifferential || plan.LastFullBackupAt <= 0 ||
            MinutesBetween(plan.LastFullBackupAt, endTime) >= plan.FullBackupIntervalMinutes)
            plan.LastFullBackupAt = endTime;
    }
    plan.LastStatus = success ? kPlanStatusSuccess : kPlanStatusFailed;
    plan.LastMessage = message;
}

void TBackupPlanRunner::RecordStart(const TBackupPlan& plan) {
    try {
        TPlanActivityStore(FConfigDir, FClock).MarkPlanStarted(plan);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi (baslangic) yazilamadi: " + plan.Name, e);
    }
}

void TBackupPlanRunner::RecordFinish(const TBackupPlan& plan, bool success, const std::string& message) {
    try {
        TPlanActivityStore(FConfigDir, FClock)
            .MarkPlanFinished(plan, success, message, plan.LastBackupFile, success);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi (bitis) yazilamadi: " + plan.Name, e);
    }
}

void TBackupPlanRunner::RecordCloudRunTime(TDateTime endTime) {
    try {
        // The error text is filled in beforehand for a missing dependency, because then the
        // callback never runs to set it.
        std::string error = FDeps.WriteLastPlanRunTime ? "" : kCloudDbMissingMessage;
        if (!FDeps.WriteLastPlanRunTime || !FDeps.WriteLastPlanRunTime(endTime, error))
            LogWarnFmt("Son plan gerceklestirme zamani Firebase'e yazilamadi: %s", error.c_str());
    } catch (const std::exception& e) {
        LogException("Son plan gerceklestirme zamani Firebase'e yazilamadi", e);
    }
}

void TBackupPlanRunner::RecordReport(const TBackupPlan& plan, bool success, const std::string& message,
                                     TDateTime endTime, TDateTime startTime) {
    try {
        if (!FDeps.SendPlanReport)
            throw EVaultrixError(kReportMailMissingMessage);
        FDeps.SendPlanReport(plan, success, message, endTime, startTime, plan.LastBackupFile);
    } catch (const std::exception& e) {
        LogException("Plan rapor maili gonderilemedi: " + plan.Name, e);
    }
}

void TBackupPlanRunner::SavePlanStatus(TBackupPlan& plan) {
    try {
        // Under the plan file's lock, so an edit saved by the desktop program at the same moment
        // is neither lost nor overwrites this status.
        TBackupPlanStore(FConfigDir).UpdatePlans([&plan](TBackupPlans& plans) {
            const int index = FindPlanIndex(plans, plan.ID);
            // If the plan was deleted from the file meanwhile, nothing is merged and plan keeps
            // its in-memory status.
            if (index >= 0) {
                // Only the run status is merged into the stored plan, so fields edited on disk
                // meanwhile are kept. Copying the stored record back hands the caller the merged
                // plan.
                TBackupPlan& stored = plans[static_cast<size_t>(index)];
                CopyRunStatus(plan, stored);
                plan = stored;
            }
            return true;
        });
    } catch (const std::exception& e) {
        LogException("Plan durumu diske yazilamadi: " + plan.Name, e);
    }
}

void RecoverFromEndedRuns(const std::string& configDir) {
    int removed = 0;
    // Every folder is swept even if an earlier one removed nothing, and the counts are summed for
    // a single warning.
    for (const char* name : {kScriptWorkFolder, kListWorkFolder, kMailTempFolderName, kRestoreWorkFolder})
        removed += SweepStaleRunFolders(name);
    if (removed > 0)
        LogWarnFmt("Yarida kalan calistirmalarin gecici klasorleri silindi: %d", removed);
    // Empty dependencies are enough here: clearing marks uses only the config folder, the default
    // clock and the lock path.
    TBackupPlanRunner(configDir, {}).ClearAbandonedRunningMarks();
}

} // namespace vaultrix
