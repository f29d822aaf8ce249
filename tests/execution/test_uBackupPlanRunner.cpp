/*
 * Tests of TBackupPlanRunner, which runs one backup plan through injected steps (engine, cloud
 * last-run time, report) supplied by test::TRecordingHooks, against plan and activity files in a
 * temporary config directory. The fixture gives the runner a clock that reads the mutable Time
 * field and a stop predicate, so hooks that move Time or raise a stop inside the engine step
 * change what the runner records. The tests fix the order of a run: activity start, engine,
 * activity end, cloud time, plan file write-back, then report. A failing step is logged without
 * skipping the later ones. They also cover the full-backup time rule, merging status into a plan
 * file edited during the run, per-plan locking across programs and threads, and runs cut short by
 * a stop request, which leave the stored plan as it was.
 */
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "RunnerTestDoubles.h"
#include "execution/uBackupPlanRunner.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uFileLock.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

// Each test instance gets its own config directory with the logger opened into it, so Log() holds
// only that test's lines.
struct RunnerTest : ::testing::Test {
    test::TScopedConfigDir Dir;
    test::TRecordingHooks Hooks;
    // Fixed start time; runs whose hooks do not advance it end at this same value, which is why
    // several checks compare LastRunAt with Time.
    TDateTime Time = EncodeDateTime(2026, 6, 1, 9, 0, 0);
    // The lambda reads Time on every call instead of copying it once, so a hook that moves Time
    // forward moves the runner's clock too.
    TClock Clock = [this] { return Time; };
    bool StopFlag = false; // the stop request the runner sees

    void SetUp() override { InitLogger(Dir.Path()); }

    // A periodic SQL plan due every 60 minutes; FullBackupIntervalMinutes of 43200 is 30 days, the
    // limit the differential test measures against.
    static TBackupPlan Plan(const std::string& id = "{P1}") {
        TBackupPlan p;
        p.ID = id;
        p.Name = "Gece";
        p.BackupType = "sql";
        p.DatabaseName = "Stok";
        p.Enabled = p.AutoRun = true;
        p.ScheduleType = "periodic";
        p.IntervalMinutes = 60;
        p.FullBackupIntervalMinutes = 43200;
        return p;
    }
    TBackupPlanStore Store() const { return TBackupPlanStore(Dir.Path()); }
    // Each call builds a new runner over the same directory with the fixture's hooks, clock and a
    // stop predicate that reads StopFlag.
    TBackupPlanRunner Runner() {
        return TBackupPlanRunner(Dir.Path(), Hooks.Make(), Clock, [this] { return StopFlag; });
    }
    std::string Log() const { return test::ReadAll(Dir.File("log.txt")); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // The result of TryGetActivitySnapshot is ignored, so an ID with no record yields a default
    // snapshot instead of a failure.
    TPlanActivitySnapshot Activity(const std::string& id = "{P1}") const {
        TPlanActivitySnapshot s;
        TPlanActivityStore(Dir.Path()).TryGetActivitySnapshot(id, s);
        return s;
    }
    // The engine takes ten minutes of clock time.
    void EngineTakesTenMinutes() {
        Hooks.DuringEngine = [this](TBackupPlan&) { Time = IncMinute(Time, 10); };
    }
};

} // namespace

TEST_F(RunnerTest, SuccessfulRunRecordsEachStepInItsOrder) {
    // {P0} comes first, so the write-back must find {P1} at index 1 and leave index 0 alone.
    Store().SavePlans({Plan("{P0}"), Plan()});
    const TDateTime start = Time;
    // The hooks check the order from inside each step: the start record exists during the engine,
    // the activity end precedes the cloud call while the plan file still has no run time, and the
    // plan file is written before the report.
    Hooks.DuringEngine = [this](TBackupPlan&) {
        EXPECT_TRUE(Activity().IsRunning) << "start is recorded before the engine runs";
        Time = IncMinute(Time, 10);
    };
    Hooks.DuringCloud = [this] {
        EXPECT_EQ(Activity().CurrentState, "success") << "activity finished before the cloud time";
        EXPECT_EQ(Store().LoadPlans()[1].LastRunAt, 0) << "plan file written after the cloud time";
    };
    Hooks.DuringReport = [this] { EXPECT_EQ(Store().LoadPlans()[1].LastStatus, kPlanStatusSuccess); };
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::string message;
    // The lowercase ID still selects {P1}, as the engine:{P1} call shows, so lookup by ID ignores
    // case.
    EXPECT_TRUE(Runner().RunPlanByID("{p1}", message, [&](int64_t d, int64_t t) {
        progress.push_back({d, t});
    }));
    EXPECT_EQ(message, "Yedekleme tamamlandi.");
    EXPECT_EQ(Hooks.Calls, (std::vector<std::string>{"engine:{P1}", "cloud", "report"}));
    EXPECT_EQ(progress.size(), 1u) << "the progress handler reaches the engine";
    // The engine hook moved the clock ten minutes, so the end time sent to the cloud and the
    // report and stored in the plan is start plus ten minutes.
    const TDateTime end = IncMinute(start, 10);
    EXPECT_EQ(Hooks.CloudTimes, (std::vector<TDateTime>{end}));
    ASSERT_EQ(Hooks.Reports.size(), 1u);
    EXPECT_TRUE(Hooks.Reports[0].Success);
    EXPECT_EQ(Hooks.Reports[0].StartTime, start);
    EXPECT_EQ(Hooks.Reports[0].EndTime, end);
    // The backup file name comes from the recording engine and is carried into the report, the
    // plan and the activity record.
    EXPECT_EQ(Hooks.Reports[0].BackupFile, "/yedek/Stok_202601.bak");

    auto stored = Store().LoadPlans();
    EXPECT_EQ(stored[0].LastRunAt, 0) << "other plans untouched";
    EXPECT_EQ(stored[1].LastRunAt, end);
    // Differential is off for this plan, so a successful run also counts as a full backup.
    EXPECT_EQ(stored[1].LastFullBackupAt, end);
    EXPECT_EQ(stored[1].LastStatus, kPlanStatusSuccess);
    EXPECT_EQ(stored[1].LastBackupFile, "/yedek/Stok_202601.bak");
    auto act = Activity();
    EXPECT_EQ(act.CurrentStage, "Tamamlandi");
    EXPECT_TRUE(act.UploadCompleted);
    EXPECT_EQ(act.LastBackupFile, "/yedek/Stok_202601.bak");
    EXPECT_TRUE(Logged("[INFO ] Backup plani calistiriliyor: Gece ({P1})"));
}

// One breakage per step. In every case all three hooks are still called once and LastRunAt is
// stamped. Only the engine decides the run's result; the broken step shows up only in the log.
TEST(RunnerSteps, EachFailingStepFailsAloneAndKeepsTheRunsResult) {
    using Break = std::function<void(test::TRecordingHooks&, const test::TTempDir&)>;
    struct Case {
        const char* Name;
        Break Apply;
        bool Success;
        std::vector<std::string> LogLines;
    };
    const Case cases[] = {
        {"engine raises",
         [](auto& h, auto&) { h.EngineThrows = true; },
         false,
         {"Plan calistirma istisnasi: Gece"}},
        {"engine fails", [](auto& h, auto&) { h.EngineResult = false; }, false, {}},
        {"activity store unwritable",
         [](auto&, auto& d) { ForceDirectories(d.File("planactivity.json")); },
         true,
         {"Plan aktivite kaydi (baslangic) yazilamadi: Gece",
          "Plan aktivite kaydi (bitis) yazilamadi: Gece"}},
        {"cloud answers false",
         [](auto& h, auto&) { h.CloudResult = false; },
         true,
         {"[WARN ] Son plan gerceklestirme zamani Firebase'e yazilamadi: sunucuya ulasilamadi"}},
        {"cloud raises",
         [](auto& h, auto&) { h.CloudThrows = true; },
         true,
         {"[ERROR] Son plan gerceklestirme zamani Firebase'e yazilamadi | "}},
        {"plan file unwritable",
         [](auto&, auto& d) {
             // The file saved before the breakage is removed so a directory can take its path;
             // writing the plan file then fails.
             std::filesystem::remove(d.File("backupplans.json"));
             ForceDirectories(d.File("backupplans.json"));
         },
         true,
         {"Plan durumu diske yazilamadi: Gece"}},
        {"report raises",
         [](auto& h, auto&) { h.ReportThrows = true; },
         true,
         {"Plan rapor maili gonderilemedi: Gece"}},
    };
    // No case advances this clock, so LastRunAt must equal now.
    const TDateTime now = EncodeDateTime(2026, 6, 1, 9, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        // The logger is reopened into each case's own directory so each case's log holds only its
        // lines.
        CloseLogger();
        InitLogger(dir.Path());
        test::TRecordingHooks hooks;
        TBackupPlan plan = RunnerTest::Plan();
        TBackupPlanStore(dir.Path()).SavePlans({plan});
        c.Apply(hooks, dir);
        TBackupPlanRunner runner(dir.Path(), hooks.Make(), [now] { return now; });
        EXPECT_EQ(runner.RunPlan(plan), c.Success);
        // Even when the engine raises or fails, the cloud and report steps still run.
        EXPECT_EQ(hooks.Calls, (std::vector<std::string>{"engine:{P1}", "cloud", "report"}));
        EXPECT_EQ(plan.LastStatus, c.Success ? kPlanStatusSuccess : kPlanStatusFailed);
        EXPECT_EQ(plan.LastRunAt, now);
        ASSERT_EQ(hooks.Reports.size(), 1u);
        EXPECT_EQ(hooks.Reports[0].Success, c.Success);
        // The report carries the same message that the runner leaves in the plan.
        EXPECT_EQ(hooks.Reports[0].Message, plan.LastMessage);
        const std::string log = test::ReadAll(dir.File("log.txt"));
        for (const auto& line : c.LogLines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        // The recording engine's exception text ends up in LastMessage after the runner's own
        // prefix.
        if (std::string(c.Name) == "engine raises") {
            EXPECT_EQ(plan.LastMessage, "Plan calistirilamadi: motor patladi");
        }
        // Skipped when the case turned the plan file into a directory; otherwise the file must
        // hold the same status as the in-memory plan.
        if (!DirectoryExists(dir.File("backupplans.json"))) {
            EXPECT_EQ(TBackupPlanStore(dir.Path()).LoadPlans()[0].LastStatus, plan.LastStatus);
        }
        // Likewise for the activity store: when it is writable, its state follows the run's
        // result.
        if (!DirectoryExists(dir.File("planactivity.json"))) {
            TPlanActivitySnapshot s;
            ASSERT_TRUE(TPlanActivityStore(dir.Path()).TryGetActivitySnapshot("{P1}", s));
            EXPECT_EQ(s.CurrentState, c.Success ? "success" : "failed");
        }
        CloseLogger();
    }
}

// With differential on, the full-backup time moves only when none is recorded or the last one is
// older than FullBackupIntervalMinutes. Without differential, each successful SQL run is full. The
// folder plan and the failed run leave it as it was.
TEST_F(RunnerTest, LastFullBackupTimeFollowsTheDifferentialRule) {
    // Ten days is 14400 minutes, under the 43200-minute limit; 31 days is 44640, over it.
    const TDateTime tenDaysAgo = IncMinute(Time, -10 * 1440);
    const TDateTime monthAgo = IncMinute(Time, -31 * 1440);
    struct Case {
        const char* Name;
        const char* Type;
        bool Differential;
        TDateTime LastFull;
        bool Success;
        bool BecomesEnd;
    };
    const Case cases[] = {
        {"differential, full 10 days ago", "sql", true, tenDaysAgo, true, false},
        {"differential, full 31 days ago", "sql", true, monthAgo, true, true},
        {"differential, never full", "firebird", true, 0, true, true},
        {"no differential", "sql", false, tenDaysAgo, true, true},
        {"folder plan", "folder", false, tenDaysAgo, true, false},
        {"failed run", "sql", false, tenDaysAgo, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBackupPlan p = Plan();
        p.BackupType = c.Type;
        p.SourceFolder = "/srv/veri";
        p.EnableDifferential = c.Differential;
        p.LastFullBackupAt = c.LastFull;
        Hooks.EngineResult = c.Success;
        // No plan file is saved and Time never advances here, so the checks read the fields
        // RunPlan set on p against the unchanged Time.
        Runner().RunPlan(p);
        EXPECT_EQ(p.LastFullBackupAt, c.BecomesEnd ? Time : c.LastFull);
        EXPECT_EQ(p.LastRunAt, Time);
    }
}

TEST_F(RunnerTest, StatusWriteBackMergesIntoAPlanEditedDuringTheRun) {
    Store().SavePlans({Plan()});
    EngineTakesTenMinutes();
    // Kept aside because the next statement replaces Hooks.DuringEngine; the new hook calls it
    // first to keep the ten-minute step.
    auto engine = Hooks.DuringEngine;
    Hooks.DuringEngine = [&, engine](TBackupPlan& running) {
        engine(running);
        // An edit made while the engine runs: a rename, a new interval and an added plan.
        auto plans = Store().LoadPlans();
        plans[0].Name = "Gece (yeni ad)";
        plans[0].IntervalMinutes = 240;
        plans.push_back(Plan("{P2}"));
        Store().SavePlans(plans);
    };
    // The assertions require the write-back to reload the file, write only the run's status into
    // the matching plan, and copy that stored plan back into the caller, so the edits and {P2}
    // survive.
    TBackupPlan caller = Store().LoadPlans()[0];
    EXPECT_TRUE(Runner().RunPlan(caller));
    auto stored = Store().LoadPlans();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].Name, "Gece (yeni ad)");
    EXPECT_EQ(stored[0].IntervalMinutes, 240);
    EXPECT_EQ(stored[0].LastRunAt, Time);
    EXPECT_EQ(stored[0].LastStatus, kPlanStatusSuccess);
    EXPECT_EQ(caller.Name, "Gece (yeni ad)") << "the caller sees the stored edit";
    EXPECT_EQ(caller.LastRunAt, Time);
    EXPECT_EQ(stored[1].LastRunAt, 0);
}

TEST_F(RunnerTest, PlanDeletedDuringTheRunLeavesTheListAlone) {
    Store().SavePlans({Plan(), Plan("{P2}")});
    // The hook saves a list without {P1}, as if the plan were deleted while its engine runs.
    Hooks.DuringEngine = [this](TBackupPlan&) { Store().SavePlans({Plan("{P2}")}); };
    TBackupPlan caller = Plan();
    caller.Name = "Silinen";
    // The deleted plan is not written back, yet the run succeeds and the caller's copy gets the
    // status while keeping its own name.
    EXPECT_TRUE(Runner().RunPlan(caller));
    auto stored = Store().LoadPlans();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].ID, "{P2}");
    EXPECT_EQ(stored[0].LastRunAt, 0);
    EXPECT_EQ(caller.Name, "Silinen");
    EXPECT_EQ(caller.LastStatus, kPlanStatusSuccess);
}

// The plan file went bad during the run (a half-restored copy, a hand edit): the status save
// fails and says so rather than replacing the file with an empty list.
TEST_F(RunnerTest, StatusSaveLeavesAPlanFileItCannotReadAlone) {
    // A truncated JSON array, protected the same way the store protects its file, so only the
    // contents are bad.
    const std::string damaged = R"([{"ID":"{P1}","Name":"Gece"},)";
    Hooks.DuringEngine = [&](TBackupPlan&) {
        WriteTextFileUtf8Bom(Store().FilePath(), ProtectString(damaged, kPlansFileName, ""),
                             TFileSecrecy::Secret);
    };
    TBackupPlan caller = Plan();
    // The engine result decides success even though the status save fails.
    EXPECT_TRUE(Runner().RunPlan(caller));
    std::string text, clear;
    ASSERT_TRUE(ReadTextFile(Store().FilePath(), text));
    ASSERT_TRUE(TryUnprotectString(text, clear, kPlansFileName, ""));
    // Unprotecting the file again yields the damaged text unchanged.
    EXPECT_EQ(clear, damaged);
    EXPECT_TRUE(Logged("Plan durumu diske yazilamadi: Gece"));
    EXPECT_EQ(Hooks.Reports.size(), 1u) << "the report still goes out";
}

TEST_F(RunnerTest, UnknownIDRunsAndRecordsNothing) {
    Store().SavePlans({Plan()});
    std::string message;
    // Lookup failure returns false before any hook runs or anything is recorded.
    EXPECT_FALSE(Runner().RunPlanByID("{NOPE}", message));
    EXPECT_EQ(message, "Plan bulunamadı.");
    EXPECT_TRUE(Hooks.Calls.empty());
    // Not even an activity start record is written for an unknown ID.
    EXPECT_FALSE(FileExists(Dir.File("planactivity.json")));
}

TEST_F(RunnerTest, APlanWhoseLockIsHeldIsNotStartedAgain) {
    Store().SavePlans({Plan()});
    TBackupPlanRunner runner = Runner();
    TFileLock other; // another program's run of the same plan
    // The lock is taken through the lowercase ID and the run below uses uppercase, so the refusal
    // shows both map to the same lock path.
    ASSERT_EQ(other.TryLock(runner.PlanLockPath("{p1}")), TLockResult::Acquired) << "lock name ignores case";
    std::string message;
    EXPECT_FALSE(runner.RunPlanByID("{P1}", message));
    EXPECT_EQ(message, kPlanAlreadyRunningMessage);
    EXPECT_TRUE(Hooks.Calls.empty());
    // A refused run leaves LastRunAt untouched, so the plan remains due.
    EXPECT_EQ(Store().LoadPlans()[0].LastRunAt, 0) << "still due for the scheduler's next tick";
    EXPECT_TRUE(Logged(std::string("[WARN ] ") + kPlanAlreadyRunningMessage));
    auto act = Activity();
    ASSERT_FALSE(act.RecentEvents.empty());
    EXPECT_EQ(act.RecentEvents.back().Details, kPlanAlreadyRunningMessage);

    // A second manual attempt tells its user again; the scheduler's quiet retry says nothing.
    EXPECT_FALSE(runner.RunPlanByID("{P1}", message));
    EXPECT_EQ(message, kPlanAlreadyRunningMessage);
    TBackupPlan quiet = Plan();
    // A quiet refusal is flagged as AlreadyRunning but adds no log line and no activity event, as
    // the counts below check.
    TPlanRunResult retry = runner.Run(quiet, {}, TRefusalNotice::Quiet);
    EXPECT_TRUE(retry.AlreadyRunning);
    EXPECT_FALSE(retry.Success);
    EXPECT_EQ(quiet.LastRunAt, 0);
    EXPECT_EQ(Activity().RecentEvents.size(), 2u) << "one event per announced refusal";
    // Counts each occurrence of the message by searching again from one past the last hit; the two
    // announced refusals give two.
    size_t warnings = 0;
    for (size_t at = Log().find(kPlanAlreadyRunningMessage); at != std::string::npos;
         at = Log().find(kPlanAlreadyRunningMessage, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u);
    EXPECT_TRUE(Hooks.Calls.empty());
    EXPECT_EQ(Store().LoadPlans()[0].LastRunAt, 0);

    other.Unlock();
    // Once the other holder releases the lock, the same runner instance can run the plan.
    EXPECT_TRUE(runner.RunPlanByID("{P1}", message));
}

TEST_F(RunnerTest, TwoThreadsOfOneProcessCannotRunOnePlanAtOnce) {
    Store().SavePlans({Plan()});
    // inEngine tells the main thread that the first run holds the plan; release lets its engine
    // return.
    std::atomic<bool> inEngine{false}, release{false};
    Hooks.DuringEngine = [&](TBackupPlan&) {
        inEngine = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    TBackupPlanRunner first = Runner();
    // The first run blocks inside its engine on this thread until release is set.
    std::jthread t([&] {
        std::string m;
        first.RunPlanByID("{P1}", m);
    });
    while (!inEngine)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::TRecordingHooks secondHooks;
    // A second runner with its own hooks, so an empty call list proves it never reached the
    // engine.
    TBackupPlanRunner second(Dir.Path(), secondHooks.Make(), Clock);
    TBackupPlan p = Plan();
    TPlanRunResult r = second.Run(p);
    // Released only after the second attempt; releasing earlier could let the first run finish and
    // the second one proceed.
    release = true;
    t.join();
    EXPECT_TRUE(r.AlreadyRunning);
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(secondHooks.Calls.empty());
}

TEST_F(RunnerTest, WithoutItsPartsARunFailsHonestly) {
    // Empty TPlanRunnerDeps: the missing engine fails the run, while the missing cloud database
    // and report are each logged with their own message.
    TBackupPlanRunner runner(Dir.Path(), TPlanRunnerDeps{}, Clock);
    TBackupPlan p = Plan();
    EXPECT_FALSE(runner.RunPlan(p));
    EXPECT_EQ(p.LastStatus, kPlanStatusFailed);
    EXPECT_EQ(p.LastMessage, kEngineMissingMessage);
    EXPECT_TRUE(Logged(std::string("[ERROR] ") + kEngineMissingMessage));
    EXPECT_TRUE(Logged(std::string("Son plan gerceklestirme zamani Firebase'e yazilamadi: ") +
                       kCloudDbMissingMessage));
    EXPECT_TRUE(Logged("Plan rapor maili gonderilemedi: Gece"));
}

TEST_F(RunnerTest, ARunEndedByAStopRequestIsNotARun) {
    // The plan's last real run, yesterday.
    TBackupPlan before = Plan();
    // Yesterday's state, which a stopped run must leave exactly as it was in the plan file.
    before.LastRunAt = IncMinute(Time, -1440);
    before.LastFullBackupAt = before.LastRunAt;
    before.LastStatus = kPlanStatusSuccess;
    before.LastMessage = "Dunku yedek.";
    before.LastBackupFile = "/yedek/Stok_dun.bak";
    struct Case {
        const char* Name;
        bool EngineResult, EngineThrows;
        bool Stop; // raised while the engine runs
        bool CountsAsRun;
    };
    const Case cases[] = {
        {"tool ended by the stop", false, false, true, false},
        {"engine raised during the stop", false, true, true, false},
        {"finished before the stop arrived", true, false, true, true},
        {"failed without a stop", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        CloseLogger();
        InitLogger(dir.Path());
        TBackupPlanStore(dir.Path()).SavePlans({before});
        test::TRecordingHooks hooks;
        hooks.EngineResult = c.EngineResult;
        hooks.EngineThrows = c.EngineThrows;
        // The stop is raised from inside the engine hook, so the runner can only see it when it
        // checks after the engine step.
        bool stop = false;
        hooks.DuringEngine = [&](TBackupPlan&) {
            stop = c.Stop;
            // Time belongs to the fixture and keeps advancing across cases, so a counted run's
            // LastRunAt is compared with the current Time.
            Time = IncMinute(Time, 5);
        };
        TBackupPlanRunner runner(dir.Path(), hooks.Make(), Clock, [&] { return stop; });
        std::string message;
        const bool ok = runner.RunPlanByID("{P1}", message);
        // A run that raises returns false like a failed one, and a stop never turns a success into
        // a failure.
        EXPECT_EQ(ok, c.EngineResult);
        const TBackupPlan stored = TBackupPlanStore(dir.Path()).LoadPlans()[0];
        TPlanActivitySnapshot act;
        ASSERT_TRUE(TPlanActivityStore(dir.Path()).TryGetActivitySnapshot("{P1}", act));
        EXPECT_FALSE(act.IsRunning);
        const std::string log = test::ReadAll(dir.File("log.txt"));
        CloseLogger();
        const bool stopLine =
            log.find(
                "[WARN ] Plan calistirmasi durdurma istegiyle kesildi, calistirma sayilmadi: Gece ({P1})") !=
            std::string::npos;
        // A success that lands before the stop is honoured, and a failure without a stop is an
        // ordinary failed run; both go through cloud and report.
        if (c.CountsAsRun) {
            EXPECT_EQ(hooks.Calls, (std::vector<std::string>{"engine:{P1}", "cloud", "report"}));
            EXPECT_EQ(stored.LastRunAt, Time);
            EXPECT_EQ(stored.LastStatus, c.EngineResult ? kPlanStatusSuccess : kPlanStatusFailed);
            EXPECT_EQ(act.CurrentStage, c.EngineResult ? "Tamamlandi" : "Hata");
            EXPECT_FALSE(stopLine);
            continue;
        }
        // Stopped run: only the engine ran, the plan keeps yesterday's fields so it stays due, and
        // the activity shows Durduruldu with no completion time.
        EXPECT_EQ(message, kPlanStoppedMessage);
        EXPECT_EQ(hooks.Calls, (std::vector<std::string>{"engine:{P1}"})) << "no run time, no report";
        EXPECT_EQ(stored.LastRunAt, before.LastRunAt) << "the plan stays due after the restart";
        EXPECT_EQ(stored.LastFullBackupAt, before.LastFullBackupAt);
        EXPECT_EQ(stored.LastStatus, before.LastStatus);
        EXPECT_EQ(stored.LastMessage, before.LastMessage);
        EXPECT_EQ(stored.LastBackupFile, before.LastBackupFile);
        EXPECT_EQ(act.CurrentStage, "Durduruldu");
        ASSERT_FALSE(act.RecentEvents.empty());
        EXPECT_EQ(act.RecentEvents.back().Title, "Durduruldu");
        EXPECT_EQ(act.RecentEvents.back().Details, kPlanStoppedMessage);
        EXPECT_EQ(act.LastCompletedAt, 0) << "no run ended";
        EXPECT_TRUE(stopLine) << log;
    }
}
