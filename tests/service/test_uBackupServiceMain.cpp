/*
 * Tests the backup service's due rule and its main loop. IsPlanDue decides whether a plan should
 * run from its schedule type, time, weekdays and last run, together with the service start time
 * and the current time. The service is built from a TServiceEnvironment whose clock, stop check
 * and pause are lambdas over fixture fields. Its runner and service hooks record each step by
 * name, in order. Each test moves time by hand, then reads back the recorded calls, the stored
 * plans, the activity store and the log.
 */
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "../execution/RunnerTestDoubles.h"
#include "execution/uBackupPlanRunner.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uFileLock.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "service/uBackupServiceMain.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) {
    return EncodeDateTime(y, mo, d, h, mi, s);
}

// A lastRun of 0 means the plan never ran; the cases below show that such a plan's interval is
// then counted from the service start.
TBackupPlan Periodic(int interval, TDateTime lastRun, bool runOnStart = false) {
    TBackupPlan p;
    p.Enabled = p.AutoRun = true;
    p.ScheduleType = "periodic";
    p.IntervalMinutes = interval;
    p.LastRunAt = lastRun;
    p.RunOnServiceStart = runOnStart;
    return p;
}

// `days` is the comma-separated weekday list; the cases show that blanks around items are accepted
// and that an unreadable item is skipped.
TBackupPlan Slot(const std::string& type, const std::string& time, TDateTime lastRun,
                 const std::string& days = "") {
    TBackupPlan p;
    p.Enabled = p.AutoRun = true;
    p.ScheduleType = type;
    p.ScheduleTime = time;
    p.LastRunAt = lastRun;
    p.WeeklyDays = days;
    return p;
}

} // namespace

TEST(Scheduler, DueRule) {
    // 2026-06-01 is a Monday (day 2).
    const TDateTime start = At(2026, 6, 1, 9, 0);
    // Both plans would be due at the start through RunOnServiceStart, so a false result can come
    // only from AutoRun or Enabled being off.
    TBackupPlan disabled = Periodic(60, 0, true);
    disabled.AutoRun = false;
    TBackupPlan off = Periodic(60, 0, true);
    off.Enabled = false;
    struct Case {
        const char* Name;
        TBackupPlan Plan;
        TDateTime Now;
        bool Due;
    };
    // A periodic plan that never ran is due once the interval has passed since the start: with a
    // 09:00 start, 09:59:59 is not due and 10:00 is. After a run at 10:00:30 the next is due at
    // 11:00:30. A last run later than now counts as due. A slot plan is due once now reaches
    // today's slot and its last run lies before that slot. An unreadable or out-of-range time
    // reads as 02:00, and the type name is matched without regard to case.
    const Case cases[] = {
        {"periodic never ran, 59 min after start", Periodic(60, 0), At(2026, 6, 1, 9, 59, 59), false},
        {"periodic never ran, 60 min after start", Periodic(60, 0), At(2026, 6, 1, 10, 0), true},
        {"periodic never ran, run on service start", Periodic(60, 0, true), start, true},
        {"periodic ran 10:00:30, at 10:59:59", Periodic(60, At(2026, 6, 1, 10, 0, 30)),
         At(2026, 6, 1, 10, 59, 59), false},
        {"periodic ran 10:00:30, at 11:00:30", Periodic(60, At(2026, 6, 1, 10, 0, 30)),
         At(2026, 6, 1, 11, 0, 30), true},
        {"periodic ran later than now (clock moved back)", Periodic(60, At(2026, 6, 1, 12, 0)),
         At(2026, 6, 1, 10, 30), true},
        {"periodic interval 0", Periodic(0, 0, true), start, false},
        {"enabled but not automatic", disabled, start, false},
        {"not enabled", off, start, false},
        {"daily 02:00 ran yesterday 02:05, now 09:00", Slot("daily", "02:00", At(2026, 5, 31, 2, 5)), start,
         true},
        {"daily 02:00 ran today 09:10", Slot("daily", "02:00", At(2026, 6, 1, 9, 10)), At(2026, 6, 1, 9, 11),
         false},
        {"daily before its slot", Slot("daily", "10:00", 0), start, false},
        {"daily at its slot", Slot("Daily", "09:00", 0), start, true},
        {"daily 23:30 run ended 00:10, at 23:29", Slot("daily", "23:30", At(2026, 6, 1, 0, 10)),
         At(2026, 6, 1, 23, 29), false},
        {"daily 23:30 run ended 00:10, at 23:30", Slot("daily", "23:30", At(2026, 6, 1, 0, 10)),
         At(2026, 6, 1, 23, 30), true},
        {"daily 25:00 reads as 02:00", Slot("daily", "25:00", At(2026, 5, 31, 2, 0)), At(2026, 6, 1, 2, 0),
         true},
        {"daily abc reads as 02:00, before", Slot("daily", "abc", 0), At(2026, 6, 1, 1, 59), false},
        {"weekly Mon/Wed/Fri on Monday", Slot("weekly", "02:00", 0, "2,4,6"), start, true},
        {"weekly with blanks", Slot("weekly", "02:00", 0, " 2 , 4 "), start, true},
        {"weekly x,2", Slot("WEEKLY", "02:00", 0, "x,2"), start, true},
        {"weekly on Sunday", Slot("weekly", "00:00", 0, "2,4,6"), At(2026, 5, 31, 23, 59), false},
        {"weekly ran this slot", Slot("weekly", "02:00", At(2026, 6, 1, 2, 30), "2"), start, false},
        {"weekly without days", Slot("weekly", "02:00", 0, ""), start, false},
        {"monthly never due", Slot("monthly", "02:00", 0), start, false},
    };
    // Every case shares one start time, so only the plan and the current time differ between
    // cases.
    for (const auto& c : cases)
        EXPECT_EQ(IsPlanDue(c.Plan, start, c.Now), c.Due) << c.Name;
}

TEST(Scheduler, ScheduleTimeAndWeekdays) {
    // ParseScheduleTime returns a fraction of a day. Text that is not a valid hour and minute
    // falls back to 02:00, that is 120 minutes; this covers an hour past 23, minute 60, a bare
    // number and a sign.
    const struct {
        const char* Text;
        int Minutes;
    } times[] = {{"", 120},      {"07:30", 450}, {" 7:05 ", 425}, {"23:59:30", 1439}, {"25:00", 120},
                 {"12:60", 120}, {"abc", 120},   {"10", 120},     {"-1:00", 120}};
    // Multiplying by 1440 gives minutes, and the 1e-6 keeps a value just below a whole minute from
    // truncating one short, e.g. 07:30 gives 450. Seconds are dropped, so 23:59:30 gives 1439.
    for (const auto& t : times)
        EXPECT_EQ(static_cast<int>(ParseScheduleTime(t.Text) * 1440 + 1e-6), t.Minutes) << t.Text;
    TBackupPlan p;
    p.WeeklyDays = "1, 7";
    EXPECT_TRUE(IsWeeklyDaySelected(p, 1));
    EXPECT_TRUE(IsWeeklyDaySelected(p, 7));
    EXPECT_FALSE(IsWeeklyDaySelected(p, 2));
    // Day 0 is not in the plan's list either, so a parse that turned "x" into 0 would make this
    // check fail.
    p.WeeklyDays = "x";
    EXPECT_FALSE(IsWeeklyDaySelected(p, 0)) << "an unreadable item must not select a day";
}

namespace {

// The environment lambdas read these fields at call time, so a test can change Time, StopFlag or
// OnPause between calls and the service sees the new value.
struct ServiceTest : ::testing::Test {
    test::TScopedConfigDir Dir;
    test::TRecordingHooks Hooks;
    TDateTime Time = EncodeDateTime(2026, 6, 1, 9, 0, 0);
    bool StopFlag = false;
    // Each pause length the service asked for, in order.
    std::vector<long long> Pauses;
    // When set, it decides whether a pause ends in a stop; when unset, a pause returns StopFlag.
    std::function<bool(long long)> OnPause;

    TVaultrixBackupService Make() {
        TServiceEnvironment env;
        env.ConfigDir = Dir.Path();
        env.ProgramDir = Dir.Path();
        env.Runner = Hooks.Make();
        env.Service = Hooks.MakeService();
        env.Clock = [this] { return Time; };
        env.StopRequested = [this] { return StopFlag; };
        env.WaitForStop = [this](long long ms) {
            Pauses.push_back(ms);
            return OnPause ? OnPause(ms) : StopFlag;
        };
        return TVaultrixBackupService(std::move(env));
    }
    // RunOnServiceStart makes this never-run periodic plan due at the first tick after the start.
    static TBackupPlan DuePlan(const std::string& id) {
        TBackupPlan p;
        p.ID = id;
        p.Name = "Plan " + id;
        p.DatabaseName = "Stok";
        p.Enabled = p.AutoRun = p.RunOnServiceStart = true;
        p.ScheduleType = "periodic";
        p.IntervalMinutes = 60;
        return p;
    }
    std::string Log() const { return test::ReadAll(Dir.File("log.txt")); }
    // Counts exact entries such as "engine:{A}", so a plan id must include its braces.
    int Count(const std::string& call) const {
        return static_cast<int>(std::count(Hooks.Calls.begin(), Hooks.Calls.end(), call));
    }
};

} // namespace

TEST_F(ServiceTest, StartTickAndStopInOrder) {
    TBackupPlanStore(Dir.Path()).SavePlans({DuePlan("{A}")});
    auto service = Make();
    service.ServiceStart();
    // Passing true runs a single tick with no pause between ticks, as the empty Pauses list
    // confirms.
    service.ServiceExecute(true);
    service.ServiceStop();
    // The expected order puts cleanup and the start heartbeat first, then the tick's account,
    // engine, cloud, report and update steps. The last heartbeat comes from ServiceStop.
    EXPECT_EQ(Hooks.Calls,
              (std::vector<std::string>{"cleanup", "heartbeat:Calisiyor", "account", "engine:{A}", "cloud",
                                        "report", "update", "heartbeat:Durduruldu"}))
        << "the tick's heartbeat waits an hour after the start's";
    EXPECT_TRUE(Pauses.empty()) << "one tick, no pause";
    const std::string log = Log();
    EXPECT_NE(log.find("[INFO ] Windows service basladi (v"), std::string::npos);
    EXPECT_NE(log.find("[INFO ] Windows service durduruluyor"), std::string::npos);
    EXPECT_EQ(TBackupPlanStore(Dir.Path()).LoadPlans()[0].LastStatus, kPlanStatusSuccess);
}

TEST_F(ServiceTest, LoopPausesBetweenTicksAndAStopEndsThePauseAtOnce) {
    auto service = Make();
    service.ServiceStart();
    int ticks = 0;
    // Each pause adds a tick; the third returns true, so the loop ends there after three ticks,
    // each of which runs the update step and asks for a 30000 ms pause.
    OnPause = [&](long long) { return ++ticks == 3; }; // the third pause is cut short by a stop
    service.ServiceExecute(false);
    EXPECT_EQ(Pauses, (std::vector<long long>{30000, 30000, 30000}));
    EXPECT_EQ(Count("update"), 3);
}

TEST_F(ServiceTest, StopDuringAPlanLetsItFinishButStartsNothingMore) {
    TBackupPlanStore(Dir.Path()).SavePlans({DuePlan("{A}"), DuePlan("{B}")});
    // The stop is set from inside plan A's engine run, so the loop sees it only after A has
    // finished.
    Hooks.DuringEngine = [this](TBackupPlan&) { StopFlag = true; };
    auto service = Make();
    service.ServiceStart();
    service.ServiceExecute(false);
    EXPECT_EQ(Count("engine:{A}"), 1);
    EXPECT_EQ(Count("engine:{B}"), 0);
    EXPECT_EQ(Count("report"), 1) << "the running plan recorded its result";
    // Once the stop is seen after plan A, the tick ends without the update step and without a
    // pause.
    EXPECT_EQ(Count("update"), 0);
    EXPECT_TRUE(Pauses.empty());
    auto plans = TBackupPlanStore(Dir.Path()).LoadPlans();
    // Plan A stored its run time, while plan B was never started and keeps 0.
    EXPECT_GT(plans[0].LastRunAt, 0);
    EXPECT_EQ(plans[1].LastRunAt, 0);
}

TEST_F(ServiceTest, HeartbeatIsThrottledToAnHourAndRetriedAfterAFailure) {
    auto service = Make();
    service.ServiceStart(); // forced
    EXPECT_EQ(service.LastHeartbeatAt(), Time);
    // Fifty-nine minutes after the start heartbeat is too soon for another; one more minute makes
    // an hour, and the second heartbeat goes out.
    Time = IncMinute(Time, 59);
    service.SendHeartbeat(false, "Calisiyor");
    EXPECT_EQ(Hooks.Heartbeats.size(), 1u);
    Time = IncMinute(Time, 1);
    service.SendHeartbeat(false, "Calisiyor");
    EXPECT_EQ(Hooks.Heartbeats.size(), 2u);
    // While heartbeats fail, the last successful time stays where it was, so a call 30 seconds
    // after a failure is tried again.
    Hooks.HeartbeatResult = false;
    Time = IncMinute(Time, 60);
    service.SendHeartbeat(false, "Calisiyor");
    Time = IncSecond(Time, 30);
    service.SendHeartbeat(false, "Calisiyor");
    EXPECT_EQ(Hooks.Heartbeats.size(), 4u) << "a failed heartbeat is tried on every tick";
    EXPECT_NE(Log().find("[WARN ] Servis heartbeat Firebase'e yazilamadi: heartbeat yazilamadi"),
              std::string::npos);
    Hooks.HeartbeatResult = true;
    // A success resets the hour, so the next unforced call is held back, while the forced one with
    // true goes out: six heartbeats in all.
    service.SendHeartbeat(false, "Calisiyor");
    EXPECT_EQ(service.LastHeartbeatAt(), Time);
    service.SendHeartbeat(false, "Calisiyor");
    service.SendHeartbeat(true, "Durduruldu");
    EXPECT_EQ(Hooks.Heartbeats.size(), 6u);
    EXPECT_EQ(Hooks.Heartbeats.back().first, "Durduruldu");
}

TEST_F(ServiceTest, AccountIsRefreshedOnceADayAndRetriedTenMinutesAfterAFailure) {
    auto service = Make();
    service.ServiceStart();
    Hooks.AccountResult = false;
    service.RefreshStoredAccount();
    // After a failure the retry waits ten minutes: 599 seconds later there is no call, and at 600
    // seconds there is.
    Time = IncSecond(Time, 599);
    service.RefreshStoredAccount();
    EXPECT_EQ(Hooks.AccountCalls, 1);
    Time = IncSecond(Time, 1);
    Hooks.AccountResult = true;
    service.RefreshStoredAccount();
    EXPECT_EQ(Hooks.AccountCalls, 2);
    // After a success the next refresh waits for the next calendar day, not for 24 hours: 23:59
    // the same day is skipped, and 00:01 the next day calls again.
    Time = EncodeDateTime(2026, 6, 1, 23, 59, 0);
    service.RefreshStoredAccount();
    EXPECT_EQ(Hooks.AccountCalls, 2) << "once per calendar day";
    Time = EncodeDateTime(2026, 6, 2, 0, 1, 0);
    service.RefreshStoredAccount();
    EXPECT_EQ(Hooks.AccountCalls, 3);
    const std::string log = Log();
    EXPECT_NE(log.find("[WARN ] Kayitli hesap dogrulanamadi: hesap pasif"), std::string::npos);
    EXPECT_NE(log.find("demo"), std::string::npos);
}

TEST_F(ServiceTest, ErrorsOfATickAreLoggedAndTheLoopGoesOn) {
    // A plan file element that is not an object makes the load raise.
    WriteTextFileUtf8Bom(Dir.File("backupplans.json"), ProtectString("[5]", "backupplans.json", ""),
                         TFileSecrecy::Secret);
    // The update step raises on every tick, and the failing plan load does not stop the update
    // step from running in the same tick.
    Hooks.UpdateThrows = true;
    auto service = Make();
    service.ServiceStart();
    // Pauses already holds the current request when this runs, so the second pause ends the loop
    // after two ticks.
    OnPause = [&](long long) { return Pauses.size() == 2; };
    service.ServiceExecute(false);
    EXPECT_EQ(Count("update"), 2);
    const std::string log = Log();
    EXPECT_NE(log.find("[ERROR] Service scheduler hatasi"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] Guncelleme kontrolu hatasi | "), std::string::npos);
}

// A plan file the service cannot read (protected under the machine-id it had before) is no idle
// service with no plans: every tick says so in the log and in the heartbeat until it is mended.
TEST_F(ServiceTest, AnUnreadablePlanFileIsReportedOnEveryTickUntilMended) {
    std::string otherMachine;
    {
        // The previous identity is returned and restored right away, so only this ProtectString
        // call sees the other machine's identity.
        const auto old = SetMachineIdentityOverride(std::string("0123456789abcdef0123456789abcdef"));
        otherMachine = ProtectString(R"([{"ID":"{A}"}])", kPlansFileName, "");
        SetMachineIdentityOverride(old);
    }
    WriteTextFileUtf8Bom(Dir.File("backupplans.json"), otherMachine, TFileSecrecy::Secret);
    auto service = Make();
    service.ServiceStart();
    for (int i = 0; i < 3; ++i)
        service.Tick();
    // One heartbeat comes from the start and one from each tick: the error heartbeat goes out on
    // every tick although the clock never moves.
    ASSERT_EQ(Hooks.Heartbeats.size(), 4u);
    EXPECT_EQ(Hooks.Heartbeats[0].first, "Calisiyor");
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(Hooks.Heartbeats[i].first, "Hata: Plan dosyasi okunamadi");
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find("[ERROR] Service scheduler hatasi"); at != std::string::npos;
         at = log.find("[ERROR] Service scheduler hatasi", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find("Plan dosyasi okunamadi"), std::string::npos) << log;
    EXPECT_TRUE(FileExists(Dir.File("backupplans.json"))) << "left in place for a repair";

    // Replacing the unreadable file with a freshly saved plan mends it, and the next tick reports
    // the running status without waiting for the hour.
    std::filesystem::remove(Dir.File("backupplans.json"));
    TBackupPlanStore(Dir.Path()).SavePlans({DuePlan("{A}")});
    service.Tick();
    ASSERT_EQ(Hooks.Heartbeats.size(), 5u);
    EXPECT_EQ(Hooks.Heartbeats.back().first, "Calisiyor") << "the mend is said at once";
    EXPECT_EQ(Count("engine:{A}"), 1);
}

TEST_F(ServiceTest, ADailyPlanRunsOnceOnItsDay) {
    TBackupPlan p = DuePlan("{D}");
    p.ScheduleType = "daily";
    p.ScheduleTime = "02:00";
    p.LastRunAt = EncodeDateTime(2026, 5, 31, 2, 5, 0);
    TBackupPlanStore(Dir.Path()).SavePlans({p});
    auto service = Make();
    service.ServiceStart();
    // The first tick runs the plan and stores a run time after today's 02:00 slot, so the next two
    // ticks, 30 seconds apart, find it not due.
    for (int i = 0; i < 3; ++i) {
        service.Tick();
        Time = IncSecond(Time, 30);
    }
    EXPECT_EQ(Count("engine:{D}"), 1);
}

TEST_F(ServiceTest, AStopDuringADailyRunLeavesThePlanDueForTheRestart) {
    TBackupPlan p = DuePlan("{D}");
    p.ScheduleType = "daily";
    p.ScheduleTime = "02:00";
    p.LastRunAt = p.LastFullBackupAt = EncodeDateTime(2026, 5, 31, 2, 5, 0);
    p.LastStatus = kPlanStatusSuccess;
    p.LastMessage = "Dunku yedek.";
    TBackupPlanStore(Dir.Path()).SavePlans({p});
    // The stop arrives while the script runs; the script is ended and the engine fails.
    Hooks.EngineResult = false;
    Hooks.EngineMessage = "Script durduruldu.";
    // The clock moves three minutes during the stopped run, so a stored result from that run would
    // show a run time different from the previous day's.
    Hooks.DuringEngine = [this](TBackupPlan&) {
        StopFlag = true;
        Time = IncMinute(Time, 3);
    };
    {
        auto service = Make();
        service.ServiceStart();
        service.ServiceExecute(false);
        service.ServiceStop();
    }
    EXPECT_TRUE(Hooks.Reports.empty()) << "no report for a stopped run";
    EXPECT_TRUE(Hooks.CloudTimes.empty());
    TBackupPlan stored = TBackupPlanStore(Dir.Path()).LoadPlans()[0];
    // The plan keeps the previous day's run time, status and message, so today's slot is still
    // owed at the restart.
    EXPECT_EQ(stored.LastRunAt, p.LastRunAt);
    EXPECT_EQ(stored.LastStatus, kPlanStatusSuccess) << "a stop is no failure of the plan";
    EXPECT_EQ(stored.LastMessage, "Dunku yedek.");
    TPlanActivitySnapshot act;
    ASSERT_TRUE(TPlanActivityStore(Dir.Path()).TryGetActivitySnapshot("{D}", act));
    EXPECT_FALSE(act.IsRunning);
    ASSERT_FALSE(act.RecentEvents.empty());
    EXPECT_EQ(act.RecentEvents.back().Title, "Durduruldu");
    EXPECT_NE(
        Log().find("[WARN ] Plan calistirmasi durdurma istegiyle kesildi, calistirma sayilmadi: Plan {D}"),
        std::string::npos);

    // The restart, the same morning: the day's backup is taken.
    StopFlag = false;
    Hooks.DuringEngine = nullptr;
    Hooks.EngineResult = true;
    // The restarted service runs one tick, and the plan is due again because its stored last run
    // still lies before today's slot.
    Time = IncMinute(Time, 2);
    auto restarted = Make();
    restarted.ServiceStart();
    restarted.ServiceExecute(true);
    EXPECT_EQ(Count("engine:{D}"), 2);
    ASSERT_EQ(Hooks.Reports.size(), 1u);
    EXPECT_TRUE(Hooks.Reports[0].Success);
    stored = TBackupPlanStore(Dir.Path()).LoadPlans()[0];
    EXPECT_EQ(stored.LastRunAt, Time);
    EXPECT_EQ(stored.LastFullBackupAt, Time);
}

TEST_F(ServiceTest, APlanBusyElsewhereIsReportedOncePerBusyPeriodAndRunsWhenFreed) {
    TBackupPlanStore(Dir.Path()).SavePlans({DuePlan("{B}")});
    // The runner's lock file for plan {B} is taken by a second TFileLock, which makes the plan
    // busy for the service.
    const std::string lockPath = TBackupPlanRunner(Dir.Path(), Hooks.Make()).PlanLockPath("{B}");
    TFileLock other; // the desktop program or vaultrixctl runs the plan
    auto service = Make();
    service.ServiceStart();
    // Counts the refusals written to the log and checks that the activity store holds the same
    // number of skipped events.
    auto refusals = [this] {
        TPlanActivitySnapshot s;
        TPlanActivityStore(Dir.Path()).TryGetActivitySnapshot("{B}", s);
        int events = 0;
        for (const auto& e : s.RecentEvents)
            events += e.Title == "Atlandi";
        const std::string log = Log();
        int warnings = 0;
        for (size_t at = log.find(kPlanAlreadyRunningMessage); at != std::string::npos;
             at = log.find(kPlanAlreadyRunningMessage, at + 1))
            ++warnings;
        EXPECT_EQ(events, warnings) << "each refusal said is also recorded";
        return warnings;
    };
    // Runs n ticks and moves the clock 30 seconds after each one.
    auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            service.Tick();
            Time = IncSecond(Time, 30);
        }
    };

    ASSERT_EQ(other.TryLock(lockPath), TLockResult::Acquired);
    // Five ticks while the lock is held give only one refusal; the later attempts in the same busy
    // period are retried without a message.
    ticks(5);
    EXPECT_EQ(refusals(), 1);
    EXPECT_EQ(Count("engine:{B}"), 0);
    EXPECT_EQ(TBackupPlanStore(Dir.Path()).LoadPlans()[0].LastRunAt, 0) << "quiet retries are no runs";

    other.Unlock();
    ticks(1);
    EXPECT_EQ(Count("engine:{B}"), 1) << "runs at the first tick after the lock is free";
    EXPECT_EQ(refusals(), 1);

    // The next interval finds it busy again: a new busy period is said once more.
    Time = IncMinute(Time, 60);
    ASSERT_EQ(other.TryLock(lockPath), TLockResult::Acquired);
    ticks(3);
    EXPECT_EQ(refusals(), 2);
    // The other run ends and records itself: not due, so the busy period is over.
    TBackupPlans plans = TBackupPlanStore(Dir.Path()).LoadPlans();
    plans[0].LastRunAt = Time;
    TBackupPlanStore(Dir.Path()).SavePlans(plans);
    other.Unlock();
    ticks(1);
    // Sixty-one minutes after the recorded run the plan is due again; finding the lock held starts
    // a third busy period with its own refusal.
    Time = IncMinute(Time, 61);
    ASSERT_EQ(other.TryLock(lockPath), TLockResult::Acquired);
    ticks(2);
    EXPECT_EQ(refusals(), 3);
    EXPECT_EQ(Count("engine:{B}"), 1);
}

TEST_F(ServiceTest, WithoutItsPartsTheLoopRunsAndSaysWhatIsMissing) {
    TBackupPlanStore(Dir.Path()).SavePlans({DuePlan("{A}")});
    TServiceEnvironment env; // no engine, account database, mail or self-update
    env.ConfigDir = Dir.Path();
    env.ProgramDir = Dir.Path();
    env.Clock = [this] { return Time; };
    env.StopRequested = [] { return false; };
    // The wait always reports a stop, so any pause would end the loop.
    env.WaitForStop = [](long long) { return true; };
    TVaultrixBackupService service(std::move(env));
    service.ServiceStart();
    service.ServiceExecute(true);
    service.ServiceStop();

    // Without a cloud database every heartbeat fails, so no heartbeat time is recorded.
    EXPECT_EQ(service.LastHeartbeatAt(), 0) << "no heartbeat counts as written";
    const TBackupPlan plan = TBackupPlanStore(Dir.Path()).LoadPlans()[0];
    // Without an engine the run fails, and the plan stores kEngineMissingMessage as its result.
    EXPECT_EQ(plan.LastStatus, kPlanStatusFailed);
    EXPECT_EQ(plan.LastMessage, kEngineMissingMessage);
    const std::string log = Log();
    for (const std::string line :
         {std::string("[WARN ] Servis heartbeat Firebase'e yazilamadi: ") + kCloudDbMissingMessage,
          std::string("[WARN ] Kayitli hesap dogrulanamadi: ") + kCloudDbMissingMessage,
          std::string("[ERROR] ") + kEngineMissingMessage,
          std::string("Plan rapor maili gonderilemedi: Plan {A}")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Guncelleme kontrolu hatasi"), std::string::npos) << "no self-update, no update step";
}
