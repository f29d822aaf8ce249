/*
 * Runs backup plans on their schedules in a long-lived service loop. RunServiceMain parses the
 * command line, installs signal handlers, then drives one TVaultrixBackupService through
 * ServiceStart, ServiceExecute and ServiceStop in that order. Each Tick revalidates the stored
 * account at most once a day, sends a heartbeat, reloads the plans from the config folder and runs
 * the ones that are due, then gives an optional self-update step a turn. Schedules are decided by
 * IsPlanDue on TDateTime values, where one unit is a day, so a time of day is a fraction of 1.
 */
#include "service/uBackupServiceMain.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "execution/uBackupPlanRunner.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// 02:00 as a fraction of a day; used whenever the schedule text is empty or malformed.
constexpr TDateTime kDefaultScheduleTime = 2.0 / 24.0;

TDateTime DatePart(TDateTime value) {
    return std::floor(value);
}

long long WholeMinutesApart(TDateTime a, TDateTime b) {
    // Absolute, so a clock that moved backwards still counts as elapsed time.
    return std::llabs(MinutesBetween(a, b));
}

bool IsPeriodicDue(const TBackupPlan& plan, TDateTime startTime, TDateTime now) {
    // A zero or negative interval means the plan never runs periodically. After a first run, the
    // plan is due once IntervalMinutes have passed since LastRunAt: LastRunAt 10:00 with interval
    // 60 is due from 11:00. Before any run, the plan is due at once with RunOnServiceStart;
    // otherwise it waits one interval after the service start.
    if (plan.IntervalMinutes <= 0)
        return false;
    if (plan.LastRunAt > 0)
        return WholeMinutesApart(plan.LastRunAt, now) >= plan.IntervalMinutes;
    if (plan.RunOnServiceStart)
        return true;
    return WholeMinutesApart(startTime, now) >= plan.IntervalMinutes;
}

} // namespace

TDateTime ParseScheduleTime(const std::string& text) {
    // Accepts H:MM or H:MM:SS. Any other form, or a field out of range, gives the 02:00 default
    // instead of an error. Example: "7:30" gives (7*3600 + 30*60) / 86400 = 0.3125.
    const std::string t = Trim(text);
    if (t.empty())
        return kDefaultScheduleTime;
    std::vector<std::string> parts = SplitString(t, ':');
    if (parts.size() < 2 || parts.size() > 3)
        return kDefaultScheduleTime;
    int h = 0, m = 0, s = 0;
    if (!TryStrToInt(parts[0], h) || !TryStrToInt(parts[1], m) ||
        (parts.size() == 3 && !TryStrToInt(parts[2], s)))
        return kDefaultScheduleTime;
    // Digit counts are checked after parsing: "730:00" and "7:3" parse but are refused.
    if (parts[1].size() != 2 || parts[0].empty() || parts[0].size() > 2)
        return kDefaultScheduleTime;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return kDefaultScheduleTime;
    return (h * 3600 + m * 60 + s) / 86400.0;
}

bool IsWeeklyDaySelected(const TBackupPlan& plan, int dayNumber) {
    // WeeklyDays is a comma-separated list of numbers compared with DayOfWeek(now). Blanks around
    // items are ignored, and items that are not numbers are skipped.
    if (Trim(plan.WeeklyDays).empty())
        return false;
    for (const auto& item : SplitString(plan.WeeklyDays, ',')) {
        int value = 0;
        if (TryStrToInt(Trim(item), value) && value == dayNumber)
            return true;
    }
    return false;
}

bool IsPlanDue(const TBackupPlan& plan, TDateTime startTime, TDateTime now) {
    // ScheduleType is matched without regard to case, and an unknown type is never due. A daily or
    // weekly plan is due once today's slot has passed and LastRunAt is before that slot. Example:
    // slot 02:00, now 03:10, last run yesterday at 02:05 gives due; after a run at 03:10, ranToday
    // holds until tomorrow's slot.
    if (!plan.Enabled || !plan.AutoRun)
        return false;
    if (SameText(plan.ScheduleType, "periodic"))
        return IsPeriodicDue(plan, startTime, now);
    // Compared to the second, so the slot does not drift by floating-point noise.
    const TDateTime slot = DatePart(now) + ParseScheduleTime(plan.ScheduleTime);
    const bool slotReached = SecondsBetween(slot, now) >= 0;
    const bool ranToday = plan.LastRunAt > 0 && SecondsBetween(slot, plan.LastRunAt) >= 0;
    if (SameText(plan.ScheduleType, "daily"))
        return slotReached && !ranToday;
    if (SameText(plan.ScheduleType, "weekly"))
        return IsWeeklyDaySelected(plan, DayOfWeek(now)) && slotReached && !ranToday;
    return false;
}

TVaultrixBackupService::TVaultrixBackupService(TServiceEnvironment env) : FEnv(std::move(env)) {
    // Each missing hook falls back to the system clock or the process-wide stop flag, so tests can
    // inject any of them.
    if (!FEnv.Clock)
        FEnv.Clock = SystemClock();
    if (!FEnv.StopRequested)
        FEnv.StopRequested = [] { return IsStopRequested(); };
    if (!FEnv.WaitForStop)
        FEnv.WaitForStop = [](long long ms) { return WaitForStopOrTimeout(ms); };
}

bool TVaultrixBackupService::StopRequested() const {
    // FStopped reflects ServiceStop; the hook reflects signals and any other stop request.
    return FStopped || FEnv.StopRequested();
}

void TVaultrixBackupService::ServiceStart() {
    // The account timers are reset, so the first Tick after a start checks the account.
    // RecoverFromEndedRuns runs before any plan can start.
    FStopped = false;
    FLastAccountCheckDate = 0;
    FNextAccountCheckAt = 0;
    FStartedAt = FEnv.Clock();
    InitLogger(FEnv.ConfigDir);
    LogInfoFmt("Windows service basladi (v%s)", GetOwnVersion().c_str());
    RecoverFromEndedRuns(FEnv.ConfigDir);
    try {
        if (FEnv.Service.CleanupOldProgramFiles)
            FEnv.Service.CleanupOldProgramFiles(FEnv.ProgramDir);
    } catch (...) {
        // Leftovers of an update are removed on a later start.
    }
    SendHeartbeat(true, "Calisiyor");
}

void TVaultrixBackupService::ServiceStop() {
    FStopped = true;
    LogInfo("Windows service durduruluyor");
    SendHeartbeat(true, "Durduruldu");
}

void TVaultrixBackupService::ServiceExecute(bool once) {
    // With once, a single Tick runs. WaitForStop returning true means a stop arrived during the
    // pause, which ends the loop without another Tick.
    while (!StopRequested()) {
        Tick();
        if (once || StopRequested())
            break;
        if (FEnv.WaitForStop(FEnv.TickPauseMs))
            break;
    }
}

void TVaultrixBackupService::Tick() {
    // While FPlanFileFailing is set, the regular heartbeat is left out. The first tick whose
    // RunDuePlans succeeds again clears the flag and forces a heartbeat with the normal status.
    // Other exceptions are only logged.
    try {
        RefreshStoredAccount();
        if (!FPlanFileFailing)
            SendHeartbeat(false, "Calisiyor");
        RunDuePlans(FStartedAt);
        if (FPlanFileFailing) {
            FPlanFileFailing = false;
            LogInfo("Plan dosyasi yeniden okunabiliyor");
            SendHeartbeat(true, "Calisiyor");
        }
    } catch (const EPlanFileUnreadable& e) {
        // Nothing runs while the plans cannot be read: whoever watches the heartbeat or the log
        // must see it on every tick, not an idle service.
        FPlanFileFailing = true;
        LogException("Service scheduler hatasi", e);
        SendHeartbeat(true, kServiceStatusPlanFileUnreadable);
    } catch (const std::exception& e) {
        LogException("Service scheduler hatasi", e);
    }
    if (StopRequested() || !FEnv.Service.RunServiceUpdateStep)
        return; // no update check on the way out, nor in a program without self-update
    try {
        FEnv.Service.RunServiceUpdateStep([this] { SendHeartbeat(true, "Guncelleniyor"); });
    } catch (const std::exception& e) {
        LogException("Guncelleme kontrolu hatasi", e);
    }
}

void TVaultrixBackupService::RefreshStoredAccount() {
    // At most one successful check per calendar day; after a failure, the next attempt waits
    // kAccountRetrySeconds. A missing RevalidateStoredAccount hook counts as a failure with
    // kCloudDbMissingMessage.
    const TDateTime now = FEnv.Clock();
    if (FLastAccountCheckDate > 0 && DatePart(FLastAccountCheckDate) == DatePart(now))
        return;
    if (FNextAccountCheckAt > 0 && now < FNextAccountCheckAt)
        return;
    std::string login, error = FEnv.Service.RevalidateStoredAccount ? "" : kCloudDbMissingMessage;
    bool ok = false;
    try {
        ok = FEnv.Service.RevalidateStoredAccount && FEnv.Service.RevalidateStoredAccount(login, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (ok) {
        FLastAccountCheckDate = now;
        FNextAccountCheckAt = 0;
        LogInfoFmt("Kayitli hesap dogrulandi ve Drive anahtari yenilendi: %s", login.c_str());
    } else {
        FNextAccountCheckAt = IncSecond(now, kAccountRetrySeconds);
        LogWarnFmt("Kayitli hesap dogrulanamadi: %s", error.c_str());
    }
}

void TVaultrixBackupService::SendHeartbeat(bool force, const std::string& status) {
    // Unforced heartbeats are sent at most once per kHeartbeatIntervalMinutes, counted from the
    // last successful one. A failure leaves FLastHeartbeatAt unchanged, so the next tick tries
    // again.
    const TDateTime now = FEnv.Clock();
    if (!force && FLastHeartbeatAt > 0 &&
        WholeMinutesApart(FLastHeartbeatAt, now) < kHeartbeatIntervalMinutes)
        return;
    std::string error = FEnv.Service.WriteServiceHeartbeat ? "" : kCloudDbMissingMessage;
    bool ok = false;
    try {
        ok = FEnv.Service.WriteServiceHeartbeat &&
             FEnv.Service.WriteServiceHeartbeat(status, now, FStartedAt, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (ok)
        FLastHeartbeatAt = now;
    else
        LogWarnFmt("Servis heartbeat Firebase'e yazilamadi: %s", error.c_str());
}

int TVaultrixBackupService::RunDuePlans(TDateTime startTime) {
    // Plans are reloaded on every call. FBusyPlans holds the keys (trimmed, upper-cased IDs) of
    // plans the runner refused as already running on the previous call, so the next refusal is
    // quiet and the notice is not repeated each tick. It is rebuilt each time, so a plan that is
    // no longer busy or due drops out. Returns the number of due plans.
    TBackupPlans plans = TBackupPlanStore(FEnv.ConfigDir).LoadPlans();
    TBackupPlanRunner runner(FEnv.ConfigDir, FEnv.Runner, FEnv.Clock, [this] { return StopRequested(); });
    std::set<std::string> busy;
    int due = 0;
    for (auto& plan : plans) {
        // A stop starts no further plan.
        if (StopRequested())
            break;
        // The clock is read again for each plan, since earlier plans in this loop may have run for
        // a long time.
        if (!IsPlanDue(plan, startTime, FEnv.Clock()))
            continue;
        ++due;
        const std::string key = AsciiUpper(Trim(plan.ID));
        const TRefusalNotice notice =
            FBusyPlans.count(key) ? TRefusalNotice::Quiet : TRefusalNotice::Announce;
        try {
            if (runner.Run(plan, {}, notice).AlreadyRunning)
                busy.insert(key);
        } catch (const std::exception& e) {
            LogException("Plan calistirilamadi, sonraki plana geciliyor: " + plan.Name, e);
        }
    }
    FBusyPlans = std::move(busy);
    return due;
}

namespace {

void PrintServiceUsage(FILE* out) {
    std::fprintf(
        out, "Kullanim: VaultrixService [--once] [--version]\n"
             "  Yedekleme planlarini zamanlamalarina gore calistiran servis (systemd altinda on planda).\n"
             "  --once     tek bir tur calistirir ve cikar\n"
             "  --version  surumu yazar\n"
             "  SIGTERM, SIGINT veya SIGHUP servisi durdurur.\n");
}

} // namespace

int RunServiceMain(int argc, char** argv, TPlanRunnerDeps runner, TServiceDeps service) {
    // An unknown argument exits with 2 before any handler or logger is set up; --version and
    // --help exit with 0. The handlers are installed before the service starts, so a signal during
    // start-up already counts as a stop. An exception from start, execution or stop returns 1.
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--once")
            once = true;
        else if (arg == "--version") {
            std::printf("VaultrixService %s\n", GetOwnVersion().c_str());
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            PrintServiceUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "Bilinmeyen parametre: %s\n", arg.c_str());
            PrintServiceUsage(stderr);
            return 2;
        }
    }
    InstallStopSignalHandlers();
    try {
        TServiceEnvironment env;
        env.ConfigDir = TAppConfig::Instance().GetConfigDir();
        env.ProgramDir = GetProgramDir();
        env.Runner = std::move(runner);
        env.Service = std::move(service);
        TVaultrixBackupService service(std::move(env));
        service.ServiceStart();
        service.ServiceExecute(once);
        service.ServiceStop();
    } catch (const std::exception& e) {
        LogException("Servis calisamadi", e);
        std::fprintf(stderr, "Servis calisamadi: %s\n", e.what());
        return 1;
    }
    CloseLogger();
    return 0;
}

} // namespace vaultrix
