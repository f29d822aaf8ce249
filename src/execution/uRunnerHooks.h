#pragma once
// The narrow seams through which the plan runner and the service reach later subsystems: the
// backup engine, the account database, the report mail and the self-update step. Each program
// installs the real implementations at start (InstallProductionRunnerHooks); a member that no
// subsystem has installed fails honestly with a Turkish message and a log line, so nothing
// pretends to succeed. Tests pass recording doubles instead.
#include <cstdint>
#include <functional>
#include <string>

#include "plans/uBackupPlans.h"

namespace vaultrix {

// Bytes done and total bytes of an upload or download.
using TUploadProgressHandler = std::function<void(int64_t bytesDone, int64_t bytesTotal)>;

struct TRunnerHooks {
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
    // The service's heartbeat record; false with the error text.
    std::function<bool(const std::string& status, TDateTime now, TDateTime startedAt, std::string& errorText)>
        WriteServiceHeartbeat;
    // Signs in again with the stored account and refreshes the local Drive token; false with
    // the error text. accountLogin names the account for the log.
    std::function<bool(std::string& accountLogin, std::string& errorText)> RevalidateStoredAccount;
    // The service's self-update step, called on every tick (it gates itself to once a day);
    // raises on failure. It calls announceRestart (the forced "Guncelleniyor" heartbeat) just
    // before it restarts the service after replacing its own file.
    std::function<void(const std::function<void()>& announceRestart)> RunServiceUpdateStep;
    // Removes files left by a self-update in the program folder; errors ignored.
    std::function<void(const std::string& programDir)> CleanupOldProgramFiles;
};

// Members of `hooks` that are set replace the installed ones; empty members leave them.
void InstallRunnerHooks(const TRunnerHooks& hooks);
// The installed hooks, every member set (honest-failure defaults where nothing is installed).
TRunnerHooks CurrentRunnerHooks();
// Only the honest-failure defaults (tests, and the starting point of the installed set).
TRunnerHooks DefaultRunnerHooks();
// Test seam: forget every installed hook.
void ResetRunnerHooks();
// Called first thing by each program: installs what the built subsystems provide.
void InstallProductionRunnerHooks();

// The messages of the honest-failure defaults.
inline constexpr const char* kEngineMissingMessage =
    "Yedekleme motoru bu surumde bulunmuyor; plan calistirilamadi.";
inline constexpr const char* kCloudDbMissingMessage =
    "Bulut hesap veritabani baglantisi bu surumde bulunmuyor.";
inline constexpr const char* kReportMailMissingMessage = "Rapor maili bu surumde gonderilemiyor.";
inline constexpr const char* kUpdateMissingMessage = "Otomatik guncelleme bu surumde bulunmuyor.";

} // namespace vaultrix
