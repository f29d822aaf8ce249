#pragma once
// The service program: start and stop, the worker loop with its 30-second tick, the
// heartbeat, the daily account refresh and the scheduler that decides which plans are due.
#include <functional>
#include <set>
#include <string>

#include "execution/uBackupPlanRunner.h"
#include "plans/uBackupPlans.h"
#include "platform/uClock.h"

namespace vaultrix {

inline constexpr const char* kServiceName = "VaultrixBackupService";
inline constexpr const char* kServiceDisplayName = "Korvane Bulut Yedekleme Servisi";
inline constexpr long long kServiceTickPauseMs = 30000;
inline constexpr long long kHeartbeatIntervalMinutes = 60;
inline constexpr long long kAccountRetrySeconds = 600;
// Heartbeat status while the plan file exists but cannot be read.
inline constexpr const char* kServiceStatusPlanFileUnreadable = "Hata: Plan dosyasi okunamadi";

// Time of day (fraction of a day) of "HH:mm" or "HH:mm:ss"; 02:00 when empty or invalid.
TDateTime ParseScheduleTime(const std::string& text);
// Day numbers 1 = Sunday ... 7 = Saturday, comma-separated in WeeklyDays.
bool IsWeeklyDaySelected(const TBackupPlan& plan, int dayNumber);
// The scheduling rule; startTime is when the service started, now the current local time.
bool IsPlanDue(const TBackupPlan& plan, TDateTime startTime, TDateTime now);

// What the worker loop reaches outside itself besides the plan runs. The program fills it once at
// its start; tests pass recording doubles. Without the account database part its steps fail with
// kCloudDbMissingMessage; without the self-update parts those steps are skipped.
struct TServiceDeps {
    // The service's heartbeat record; false with the error text.
    std::function<bool(const std::string& status, TDateTime now, TDateTime startedAt, std::string& errorText)>
        WriteServiceHeartbeat;
    // Signs in again with the stored account and refreshes the local Drive token; false with
    // the error text. accountLogin names the account for the log.
    std::function<bool(std::string& accountLogin, std::string& errorText)> RevalidateStoredAccount;
    // The self-update step, called on every tick (it gates itself to once a day); raises on
    // failure. It calls announceRestart (the forced "Guncelleniyor" heartbeat) just before it
    // restarts the service after replacing its own file.
    std::function<void(const std::function<void()>& announceRestart)> RunServiceUpdateStep;
    // Removes files left by a self-update in the program folder; errors ignored.
    std::function<void(const std::string& programDir)> CleanupOldProgramFiles;
};

struct TServiceEnvironment {
    std::string ConfigDir;
    std::string ProgramDir;
    // Handed to the runner of each tick's due plans.
    TPlanRunnerDeps Runner;
    TServiceDeps Service;
    TClock Clock = SystemClock();
    // The stop request and the pause that ends early on it; the process-wide ones by default.
    std::function<bool()> StopRequested;
    std::function<bool(long long milliseconds)> WaitForStop;
    long long TickPauseMs = kServiceTickPauseMs;
};

class TVaultrixBackupService {
public:
    explicit TVaultrixBackupService(TServiceEnvironment env);

    void ServiceStart();
    void ServiceStop();
    // Ticks until a stop is requested; with `once`, exactly one tick. A stop ends the pause
    // between ticks at once; it ends the tool of a running plan, whose run is then not counted
    // (the plan stays due for the next start), and starts no further plan.
    void ServiceExecute(bool once);
    void Tick();

    void RefreshStoredAccount();
    void SendHeartbeat(bool force, const std::string& status);
    int RunDuePlans(TDateTime startTime);

    TDateTime StartedAt() const { return FStartedAt; }
    TDateTime LastHeartbeatAt() const { return FLastHeartbeatAt; }
    bool Stopped() const { return FStopped; }

private:
    bool StopRequested() const;

    TServiceEnvironment FEnv;
    TDateTime FStartedAt = 0;
    bool FStopped = false;
    TDateTime FLastHeartbeatAt = 0;
    TDateTime FLastAccountCheckDate = 0;
    TDateTime FNextAccountCheckAt = 0;
    // The last tick could not read the plan file.
    bool FPlanFileFailing = false;
    // Plans (upper-case IDs) whose lock another run held on the last tick they were due. The
    // refusal is logged and recorded once; later ticks retry quietly until the plan runs or is
    // no longer due.
    std::set<std::string> FBusyPlans;
};

// The program: VaultrixService [--once] [--version] [--help]. Runs in the foreground (under
// systemd); SIGTERM, SIGINT and SIGHUP stop it. runner and service are the parts the program
// built at its start.
int RunServiceMain(int argc, char** argv, TPlanRunnerDeps runner, TServiceDeps service);

} // namespace vaultrix
