/*
 * Tests the plan activity store, which keeps one snapshot per plan in a single protected file
 * under a temporary directory. Each test drives the store through MarkPlanStarted,
 * UpdatePlanProgress and MarkPlanFinished, then reads the result back with LoadActivitySnapshots
 * or TryGetActivitySnapshot. The store's clock is a lambda that returns the fixture's Time field,
 * so Tick decides every timestamp the store records. Later tests edit the file on disk to check
 * that plain files are upgraded, damaged ones set aside and bad entries dropped, and they also
 * check concurrent updates and file modes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uAtomicFile.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

struct ActivityTest : ::testing::Test {
    // Declared before Store so that its path exists when Store is constructed.
    test::TTempDir Dir;
    TDateTime Time = EncodeDateTime(2026, 6, 1, 10, 0, 0);
    // The lambda reads Time on each call, so a Tick between calls changes the next recorded
    // timestamp.
    TPlanActivityStore Store{Dir.Path(), [this] { return Time; }};

    static TBackupPlan Plan(const std::string& id, const std::string& name = "Gece") {
        TBackupPlan p;
        p.ID = id;
        p.Name = name;
        p.BackupType = "sql";
        // Semicolon-separated names; the snapshot is expected to show them as "Stok, Cari".
        p.DatabaseName = "Stok;Cari";
        return p;
    }
    // Advances the clock so that successive events get strictly increasing timestamps.
    void Tick(int seconds = 1) { Time = IncSecond(Time, seconds); }
};

} // namespace

TEST_F(ActivityTest, FirstRunIsAppendedWithOneStartEvent) {
    Store.MarkPlanStarted(Plan("{B}"));
    // {A} starts second and is expected at index 1, so new plans are appended in call order rather
    // than sorted by ID.
    Store.MarkPlanStarted(Plan("{A}"));
    auto all = Store.LoadActivitySnapshots();
    ASSERT_EQ(all.size(), 2u);
    const auto& s = all[1];
    EXPECT_EQ(s.PlanID, "{A}");
    EXPECT_EQ(s.DatabaseName, "Stok, Cari");
    EXPECT_TRUE(s.IsRunning);
    EXPECT_EQ(s.CurrentStage, "Hazirlaniyor");
    EXPECT_EQ(s.CurrentState, "running");
    EXPECT_EQ(s.LastStartedAt, Time);
    EXPECT_EQ(s.LastMessage, "Plan calistirildi.");
    ASSERT_EQ(s.RecentEvents.size(), 1u);
    EXPECT_EQ(s.RecentEvents[0].Title, "Plan Basladi");
    EXPECT_EQ(s.RecentEvents[0].Details, "Plan calistirildi.");

    TPlanActivitySnapshot found;
    EXPECT_TRUE(Store.TryGetActivitySnapshot("{a}", found)) << "IDs compare case-insensitively";
    EXPECT_EQ(found.PlanName, "Gece");
    EXPECT_FALSE(Store.TryGetActivitySnapshot("{C}", found));
    // The earlier lookup filled found, so an empty PlanID here shows that a failed lookup clears
    // the out parameter.
    EXPECT_TRUE(found.PlanID.empty());
}

TEST_F(ActivityTest, EventsKeepTheNewestEighteenAndUploadFlagIsSticky) {
    auto p = Plan("{A}");
    Store.MarkPlanStarted(p);
    // The start event plus 20 progress events makes 21; keeping 18 drops the start event and steps
    // 1 and 2, leaving "adim 3" first.
    for (int i = 1; i <= 20; ++i) {
        Tick();
        // Only step 5 passes true for the upload flag, and the later false values must not clear
        // it.
        Store.UpdatePlanProgress(p, "Yukleniyor", "adim " + std::to_string(i), i == 5,
                                 "/tmp/f" + std::to_string(i));
    }
    TPlanActivitySnapshot s;
    ASSERT_TRUE(Store.TryGetActivitySnapshot("{A}", s));
    ASSERT_EQ(s.RecentEvents.size(), 18u);
    EXPECT_EQ(s.RecentEvents.front().Details, "adim 3");
    EXPECT_EQ(s.RecentEvents.back().Details, "adim 20");
    for (size_t i = 1; i < s.RecentEvents.size(); ++i)
        EXPECT_GT(s.RecentEvents[i].Timestamp, s.RecentEvents[i - 1].Timestamp);
    EXPECT_TRUE(s.UploadCompleted) << "once true it stays true";
    EXPECT_EQ(s.ActiveFile, "/tmp/f20");

    // With empty details, the event is expected to show the active file path instead.
    Store.UpdatePlanProgress(p, "Dosya", "", false, "/tmp/only-file");
    ASSERT_TRUE(Store.TryGetActivitySnapshot("{A}", s));
    EXPECT_EQ(s.RecentEvents.back().Details, "/tmp/only-file");

    // A new start resets the upload flag and the active file for the new run.
    Store.MarkPlanStarted(p);
    ASSERT_TRUE(Store.TryGetActivitySnapshot("{A}", s));
    EXPECT_FALSE(s.UploadCompleted);
    EXPECT_TRUE(s.ActiveFile.empty());
}

TEST_F(ActivityTest, FinishedRunsSetTheirTimesAndStates) {
    auto p = Plan("{A}");
    Store.MarkPlanStarted(p);
    Tick(60);
    Store.MarkPlanFinished(p, true, "Tamam", "/b/ok.bak", true);
    // Captured before later ticks; the failed second run must leave LastSuccessAt at this value.
    const TDateTime successAt = Time;
    Tick(3600);
    Store.MarkPlanStarted(p);
    Tick(60);
    Store.MarkPlanFinished(p, false, "Baglanti yok", "", false);
    TPlanActivitySnapshot s;
    ASSERT_TRUE(Store.TryGetActivitySnapshot("{A}", s));
    EXPECT_FALSE(s.IsRunning);
    EXPECT_EQ(s.CurrentStage, "Hata");
    EXPECT_EQ(s.CurrentState, "failed");
    EXPECT_EQ(s.LastSuccessAt, successAt);
    EXPECT_EQ(s.LastCompletedAt, Time);
    EXPECT_EQ(s.LastMessage, "Baglanti yok");
    EXPECT_FALSE(s.UploadCompleted);
    EXPECT_EQ(s.RecentEvents.back().Title, "Hata");
    // The events are the first start, the success, the second start and the failure, so index 1 is
    // the success.
    EXPECT_EQ(s.RecentEvents[1].Title, "Tamamlandi");

    // A finish without a recorded start still gets a start time.
    auto q = Plan("{Q}");
    // {Q} was never started, so LastStartedAt is expected to equal the finish time.
    Store.MarkPlanFinished(q, true, "ok", "/f", true);
    ASSERT_TRUE(Store.TryGetActivitySnapshot("{Q}", s));
    EXPECT_EQ(s.LastStartedAt, Time);
    EXPECT_EQ(s.CurrentStage, "Tamamlandi");
    EXPECT_EQ(s.LastBackupFile, "/f");
}

TEST_F(ActivityTest, FileIsProtectedPlainFilesAreUpgradedAndDamagedOnesSetAside) {
    Store.MarkPlanStarted(Plan("{A}", "Şube"));
    std::string text;
    ASSERT_TRUE(ReadTextFile(Store.FilePath(), text));
    ASSERT_TRUE(IsProtectedString(text));
    std::string clear = UnprotectString(text, kActivityFileName, "");
    EXPECT_EQ(
        clear.rfind(R"([{"PlanID":"{A}","PlanName":"\u015eube","DatabaseName":"Stok, Cari","IsRunning":true)",
                    0),
        0u)
        << clear;
    EXPECT_NE(clear.find(R"("RecentEvents":[{"Timestamp":"2026-06-01 10:00:00","Title":"Plan Basladi")"),
              std::string::npos);

    // Writing the clear JSON back stands for an old plain file; loading it must still work and
    // rewrite the file in protected form.
    test::WriteAll(Store.FilePath(), clear);
    auto all = Store.LoadActivitySnapshots();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].PlanName, "Şube");
    ASSERT_TRUE(ReadTextFile(Store.FilePath(), text));
    EXPECT_TRUE(IsProtectedString(text));

    // The text looks protected but cannot be unprotected; the load returns nothing and a .corrupt
    // copy is kept beside the file.
    test::WriteAll(Store.FilePath(), "dpapi:broken");
    EXPECT_TRUE(Store.LoadActivitySnapshots().empty());
    EXPECT_TRUE(FileExists(Store.FilePath() + ".corrupt"));
    Store.MarkPlanStarted(Plan("{B}"));
    EXPECT_EQ(Store.LoadActivitySnapshots().size(), 1u) << "the next upsert starts a new file";
}

// One entry that is not an object (a hand edit, a damaged copy) must not stop every later update
// of every plan: the others are read, the update lands, the bad entry is dropped.
TEST_F(ActivityTest, ABadEntryDoesNotStopTheUpdatesOfTheOthers) {
    Store.MarkPlanStarted(Plan("{A}"));
    Store.MarkPlanStarted(Plan("{B}"));
    std::string text;
    ASSERT_TRUE(ReadTextFile(Store.FilePath(), text));
    auto doc = TJson::parse(UnprotectString(text, kActivityFileName, ""));
    // Adds a number at position 1 and a string at the end, so two entries are not objects.
    doc.insert(doc.begin() + 1, TJson(5));
    doc.push_back(TJson("metin"));
    WriteTextFileUtf8Bom(Store.FilePath(), ProtectString(doc.dump(), kActivityFileName, ""),
                         TFileSecrecy::Secret);

    // Loading all snapshots reports the damage instead of hiding it, yet a single lookup still
    // finds {B}, and the finish below rewrites the file without the bad entries.
    EXPECT_THROW(Store.LoadActivitySnapshots(), EVaultrixError) << "a window keeps what it showed";
    TPlanActivitySnapshot found;
    EXPECT_TRUE(Store.TryGetActivitySnapshot("{B}", found));
    Tick();
    Store.MarkPlanFinished(Plan("{B}"), true, "bitti", "/yedek/b.bak", true);
    auto all = Store.LoadActivitySnapshots();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].PlanID, "{A}");
    EXPECT_TRUE(all[0].IsRunning);
    EXPECT_EQ(all[1].PlanID, "{B}");
    EXPECT_FALSE(all[1].IsRunning);
    EXPECT_EQ(all[1].LastMessage, "bitti");
}

TEST_F(ActivityTest, ThreadsOfOneProcessLoseNoUpdates) {
    // Four threads each send five updates to their own plan; a lost read-modify-write would leave
    // some plan with fewer than five events.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            auto p = Plan("{T" + std::to_string(t) + "}");
            for (int i = 0; i < 5; ++i)
                Store.UpdatePlanProgress(p, "Adim", std::to_string(i), false, "");
        });
    for (auto& t : threads)
        t.join();
    auto all = Store.LoadActivitySnapshots();
    ASSERT_EQ(all.size(), 4u);
    for (const auto& s : all)
        EXPECT_EQ(s.RecentEvents.size(), 5u) << s.PlanID;
}

TEST_F(ActivityTest, ALocalUserCanNeitherReadTheActivityNorHoldItsLock) {
    // Any account of the machine can unprotect the file's text, so its mode is what keeps the
    // backup's stages and file names to the service and the shared group.
    test::TScopedUmask umask(022);
    ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
    Store.MarkPlanStarted(Plan("{A}"));
    Store.MarkPlanFinished(Plan("{A}"), true, "Yedek alindi", "/yedek/Stok.bak", true);
    EXPECT_EQ(test::FileMode(Store.FilePath()), SecretFileMode());
    EXPECT_EQ(test::FileMode(Dir.File("locks/planactivity.lock")), SecretFileMode());
    // The NobodyCanRead checks below run only under effective user ID 0.
    if (geteuid() != 0)
        return;
    EXPECT_FALSE(test::NobodyCanRead(Store.FilePath()));
    EXPECT_FALSE(test::NobodyCanRead(Dir.File("locks/planactivity.lock")));
}
