// The plan monitor driven as a user drives it, on real plan and activity files in a private
// configuration folder, with a stand-in systemctl for the service card and, for a live run, the
// service program itself against the cloud emulator.
#include <QTest>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "desktop/MainFormFixture.h"
#include "desktop/frmPlanMonitor.h"
#include "desktop/uDesktopLook.h"
#include "foundation/uLogger.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"

namespace vaultrix::test {
namespace {

// Tests that drive plan monitor windows the way a user would, on plan and activity files kept in
// the fixture's configuration folder. Each test writes or changes those files from outside the
// window, then calls WaitFresh before it checks the rows, cards and details. PlanMonitorTest keeps
// every window it opens in Monitors, so each one stays alive until TearDown, and it points Monitor
// at the newest one. The lookup helpers M, Card, MRows and MDetail find widgets by object name on
// that newest window only. The clipping test runs only as a child process, which the scale test
// starts once at each scale and gives an image path through kImageVariable.
constexpr const char* kImageVariable = "VAULTRIX_TEST_MONITOR_IMAGE";

// Appends each entry followed by "; ", so an empty set gives an empty string. A std::set is
// sorted, so the failure message lists the states in the same order on every run.
std::string Join(const std::set<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts)
        all += t + "; ";
    return all;
}

class PlanMonitorTest : public MainFormTest {
protected:
    // The monitor windows are destroyed before the base fixture tears down its own state.
    void TearDown() override {
        Monitors.clear();
        MainFormTest::TearDown();
    }

    // Starts from the default dependencies and changes only the refresh interval. The stall test
    // passes 100 ms and the live test passes 150 ms, so the windows read the files far more often
    // than they would by default.
    static TPlanMonitorDeps FastDeps(int refreshMs = 200) {
        TPlanMonitorDeps deps = DefaultPlanMonitorDeps();
        deps.RefreshMs = refreshMs;
        return deps;
    }

    // Every call opens a new window; earlier windows stay open and owned by Monitors. Monitor
    // moves to the new window, so all later helper calls look at it. The call returns only after
    // the window is exposed and has shown a fresh read.
    TPlanMonitorForm& OpenMonitor(const std::string& planID, TPlanMonitorDeps deps = FastDeps()) {
        Monitors.emplace_back(TPlanMonitorForm::OpenMonitor(planID, nullptr, std::move(deps)));
        Monitor = Monitors.back().get();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Monitor));
        WaitFresh();
        return *Monitor;
    }

    // Until the window shows a read of the files that started after this call, and the service
    // state has been read.
    void WaitFresh() {
        // A read already running may have started before the change the test just made: then
        // the one after it is the fresh one.
        const int data = Monitor->DataRefreshCount() + (Monitor->RefreshPending() ? 2 : 1);
        const int service = Monitor->ServiceRefreshCount() + (Monitor->RefreshPending() ? 2 : 1);
        // Asks for a read now instead of waiting for the timer. Example: if the count is 4 and a
        // read is already pending, the target is 6, because read 5 may reflect the files from
        // before the change.
        Monitor->ReloadData();
        // Both the file read and the service read must reach their targets, because cards combine
        // the two. The wait gives up after 20 seconds.
        EXPECT_TRUE(WaitUntil(
            [&] { return Monitor->DataRefreshCount() >= data && Monitor->ServiceRefreshCount() >= service; },
            20000));
    }

    // The expectation carries the object name, so a renamed widget shows up in the failure message
    // by that name.
    template <class T> T* M(const char* name) const {
        T* widget = Monitor->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // The whole text of a card label, as its accessible name gives it (the label may shorten it).
    std::string Card(const char* label) const { return M<TElidedLabel>(label)->FullText().toStdString(); }
    std::vector<std::vector<std::string>> MRows(const char* list) const {
        return TreeRows(M<QTreeWidget>(list));
    }
    // The first column holds the field name and the second its value, and the first matching row
    // wins. A missing field returns a readable "(no row ...)" text, so the comparison fails with
    // that text instead of an index error.
    std::string MDetail(const std::string& field) const {
        for (const auto& row : MRows("FDetailsView"))
            if (row[0] == field)
                return row[1];
        return "(no row " + field + ")";
    }
    // Returns -1 when no row or more than one row is selected.
    int MSelectedRow() const {
        QTreeWidget* tree = M<QTreeWidget>("FPlansView");
        const auto selected = tree->selectedItems();
        return selected.size() == 1 ? tree->indexOfTopLevelItem(selected.first()) : -1;
    }
    // A click on a plan row, as a user makes it.
    void ClickPlanRow(int row) {
        QTreeWidget* tree = M<QTreeWidget>("FPlansView");
        // The row must be scrolled into view first. In the 300-plan test the window opens far down
        // the list, so row 0 would otherwise lie outside the viewport and the click would miss it.
        tree->scrollToItem(tree->topLevelItem(row));
        const QRect rect = tree->visualItemRect(tree->topLevelItem(row));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Plan {A} is an SQL plan and {B} a folder plan with a source path. Plan {C} is a disabled
    // Firebird plan, which is why it shows "Pasif" in the plan list.
    TBackupPlans ThreePlans() {
        TBackupPlan a = Plan("{A}", "Muhasebe", "sql"), b = Plan("{B}", "Belgeler", "folder"),
                    c = Plan("{C}", "Stok", "firebird");
        b.SourceFolder = "/srv/belgeler";
        c.DatabaseName = "/var/lib/firebird/stok.fdb";
        c.Enabled = false;
        return {a, b, c};
    }

    // Monitors owns every window opened in the current test. Monitor is a non-owning pointer to
    // the last one.
    std::vector<std::unique_ptr<TPlanMonitorForm>> Monitors;
    TPlanMonitorForm* Monitor = nullptr;
};

// Opens one window per case. An empty ID or an ID that matches no stored plan selects the first
// row.
TEST_F(PlanMonitorTest, OpensOnTheGivenPlanElseOnTheFirst) {
    StorePlans(ThreePlans());
    const struct {
        const char* Given;
        int Row;
        const char* Selected;
        const char* Name;
    } cases[] = {
        {"", 0, "{A}", "Muhasebe"},
        {"{C}", 2, "{C}", "Stok"},
        {"{b}", 1, "{B}", "Belgeler"}, // IDs compared without regard to case
        {"{DELETED}", 0, "{A}", "Muhasebe"},
    };
    // Each case opens its own window, so each set of checks looks at that case's window only.
    for (const auto& c : cases) {
        OpenMonitor(c.Given);
        EXPECT_EQ(MSelectedRow(), c.Row) << c.Given;
        EXPECT_EQ(Monitor->SelectedPlanID(), c.Selected) << c.Given;
        EXPECT_EQ(MDetail("Plan"), c.Name) << c.Given;
    }
    // Each open was a window of its own.
    EXPECT_EQ(Monitors.size(), 4u);
    // After the loop, Monitor is the window opened for "{DELETED}", which fell back to the first
    // plan.
    EXPECT_EQ(Monitor->windowTitle().toStdString(), "Korvane Bulut Yedekleme Monitoru");
    const std::vector<std::vector<std::string>> rows = {
        {"Muhasebe", "Hazir", "-"}, {"Belgeler", "Hazir", "-"}, {"Stok", "Pasif", "-"}};
    EXPECT_EQ(MRows("FPlansView"), rows);
    EXPECT_EQ(Card("FCardUploadValue"), "Yok");
    EXPECT_EQ(MDetail("Hareketler"), "Bu plan icin henuz hareket kaydi yok.");
}

TEST_F(PlanMonitorTest, TheSelectionSurvivesRefreshesAndFallsBackWhenItsPlanIsDeleted) {
    StorePlans(ThreePlans());
    OpenMonitor("");
    // Selects the disabled plan. The two reads that follow show that the selection is kept across
    // more than one refresh.
    ClickPlanRow(2);
    EXPECT_EQ(Monitor->SelectedPlanID(), "{C}");
    EXPECT_EQ(MDetail("Plan"), "Stok");
    WaitFresh();
    WaitFresh();
    EXPECT_EQ(MSelectedRow(), 2);
    EXPECT_EQ(MDetail("Plan"), "Stok");

    // Another program deletes the plan while it is shown.
    ASSERT_TRUE(TBackupPlanStore(Config.Path()).DeletePlanByID("{C}"));
    WaitFresh();
    // The selection falls back to row 0, and only two rows are left.
    EXPECT_EQ(MSelectedRow(), 0);
    EXPECT_EQ(Monitor->SelectedPlanID(), "{A}");
    EXPECT_EQ(MDetail("Plan"), "Muhasebe");
    EXPECT_EQ(MRows("FPlansView").size(), 2u);

    // Every plan gone: nothing to show, and the window says what to do.
    StorePlans({});
    WaitFresh();
    EXPECT_EQ(M<QTreeWidget>("FPlansView")->topLevelItemCount(), 0);
    EXPECT_EQ(Card("FCardStateValue"), "-");
    EXPECT_EQ(Card("FCardStateHint"), "Bir plan secin");
    EXPECT_EQ(Card("FCardUploadValue"), "-");
    const std::vector<std::vector<std::string>> info = {{"Bilgi", "Soldaki listeden bir plan secin."}};
    EXPECT_EQ(MRows("FDetailsView"), info);
    EXPECT_EQ(M<QTreeWidget>("FEventsView")->topLevelItemCount(), 0);
}

// The activity store writes the same file the window reads, so the window sees each step only
// after WaitFresh.
TEST_F(PlanMonitorTest, ARunningUploadShowsSuruyorThenTamamlandi) {
    const TBackupPlans plans = ThreePlans();
    StorePlans(plans);
    OpenMonitor("{B}");
    const TPlanActivityStore store(Config.Path());
    // The progress is not marked complete and has an active file. The upload card shows only the
    // file's base name, while the details show the full path.
    store.MarkPlanStarted(plans[1]);
    store.UpdatePlanProgress(plans[1], "Klasor upload", "2/5 dosya yukleniyor", false,
                             "/srv/belgeler/fatura.pdf");
    WaitFresh();
    EXPECT_EQ(MRows("FPlansView")[1], (std::vector<std::string>{"Belgeler", "Calisiyor", "simdi"}));
    EXPECT_EQ(Card("FCardStateValue"), "Calisiyor");
    EXPECT_EQ(Card("FCardStateHint"), "Klasor upload");
    EXPECT_EQ(Card("FCardUploadValue"), "Suruyor");
    EXPECT_EQ(Card("FCardUploadHint"), "fatura.pdf");
    EXPECT_EQ(Card("FCardServiceHint"), "1 aktif gorev");
    EXPECT_EQ(MDetail("Aktif Dosya"), "/srv/belgeler/fatura.pdf");

    // The progress is marked complete and the run is then marked finished with success, so the
    // state, upload and active-task count all change together.
    store.UpdatePlanProgress(plans[1], "Upload Tamamlandi", "5 dosya yuklendi", true, "/srv/belgeler");
    store.MarkPlanFinished(plans[1], true, "5 dosya yuklendi", "/srv/belgeler", true);
    WaitFresh();
    EXPECT_EQ(MRows("FPlansView")[1][1], "Tamam");
    EXPECT_EQ(Card("FCardStateValue"), "Tamam");
    EXPECT_EQ(Card("FCardUploadValue"), "Tamamlandi");
    EXPECT_EQ(Card("FCardServiceHint"), "0 aktif gorev");
    EXPECT_NE(Card("FCardLastRunValue"), "-");
    EXPECT_EQ(Card("FCardLastRunHint"), "simdi");
    EXPECT_EQ(MDetail("Mesaj"), "5 dosya yuklendi");
    // Newest event first; the other plans stay as they were.
    const auto events = MRows("FEventsView");
    ASSERT_GE(events.size(), 2u);
    TPlanActivitySnapshot stored;
    ASSERT_TRUE(store.TryGetActivitySnapshot("{B}", stored));
    EXPECT_EQ(events.front()[1], stored.RecentEvents.back().Title);
    EXPECT_EQ(events.back()[1], stored.RecentEvents.front().Title);
    // Plan {A} was never touched and still shows "Hazir".
    EXPECT_EQ(MRows("FPlansView")[0][1], "Hazir");
}

// Names, stages and file names come from files other programs write: shown as they are, never
// read as markup.
TEST_F(PlanMonitorTest, MarkupInANameOrStageIsShownAsText) {
    // The name mixes tags, an ampersand and an image tag.
    TBackupPlan plan = Plan("{M}", "<b>Kalin</b> & <img src=x>", "sql");
    StorePlans({plan});
    // The progress is written before the window opens, so its very first read already contains the
    // markup.
    TPlanActivityStore(Config.Path())
        .UpdatePlanProgress(plan, "<i>Upload</i>", "<a href=x>tikla</a>", false, "/y/<b>a.bak");
    OpenMonitor("{M}");
    EXPECT_EQ(MRows("FPlansView")[0][0], plan.Name);
    EXPECT_EQ(MDetail("Plan"), plan.Name);
    // Both hints must use plain text format and must not be shortened, so the comparisons below
    // check the literal text.
    for (const char* name : {"FCardStateHint", "FCardUploadHint"}) {
        TElidedLabel* label = M<TElidedLabel>(name);
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        EXPECT_EQ(label->text(), label->FullText()) << name;
    }
    EXPECT_EQ(Card("FCardStateHint"), "<i>Upload</i>");
    // The hint is the base name of "/y/<b>a.bak", so the markup in the file name survives as text.
    EXPECT_EQ(Card("FCardUploadHint"), "<b>a.bak");
    EXPECT_EQ(Card("FCardUploadValue"), "Suruyor");
}

TEST_F(PlanMonitorTest, AnUnreadableServiceShowsOkunamadiAndNothingElseChanges) {
    StorePlans(ThreePlans());
    OpenMonitor("{A}");
    // Before the failure, the working systemctl reports the service as "Çalışıyor".
    EXPECT_EQ(Card("FCardServiceValue"), "Çalışıyor");
    EXPECT_EQ(MDetail("Servis Durumu"), "Çalışıyor");
    // From here on, every service query fails with this message.
    Systemctl.Fail("Failed to connect to bus: No such file or directory");
    WaitFresh();
    EXPECT_EQ(Card("FCardServiceValue"), "Okunamadi");
    EXPECT_EQ(MDetail("Servis Durumu"), "Okunamadi");
    EXPECT_EQ(MDetail("Plan"), "Muhasebe");
    EXPECT_EQ(Card("FCardStateValue"), "Hazir");
    // No dialog is shown for the failed service query.
    EXPECT_TRUE(Dialogs.Shown.empty());
}

// A file another program left broken (here: a list with a number in it) is not the window's to
// repair or to show as an error every four seconds: it keeps what it last read and logs once.
TEST_F(PlanMonitorTest, ABrokenFileKeepsTheLastGoodStateAndIsLoggedOnce) {
    const TBackupPlans plans = ThreePlans();
    StorePlans(plans);
    // The logger now writes to log.txt inside the configuration folder, which the checks below
    // read back.
    InitLogger(Config.Path());
    OpenMonitor("{A}");
    TPlanActivityStore(Config.Path()).MarkPlanStarted(plans[0]);
    WaitFresh();
    ASSERT_EQ(Card("FCardStateValue"), "Calisiyor");

    // Each file is broken in turn while the other stays good.
    for (const char* file : {kActivityFileName, kPlansFileName}) {
        SCOPED_TRACE(file);
        const std::string path = Config.File(file);
        const std::string good = ReadAll(path);
        WriteAll(path, "[1]");
        // Four reads of the broken file. A window that logged on every failed read would write the
        // message four times and fail the count below.
        for (int i = 0; i < 4; ++i)
            WaitFresh();
        EXPECT_EQ(MRows("FPlansView").size(), 3u);
        EXPECT_EQ(MRows("FPlansView")[0][1], "Calisiyor");
        EXPECT_EQ(Card("FCardStateValue"), "Calisiyor");
        EXPECT_EQ(MDetail("Plan"), "Muhasebe");
        EXPECT_TRUE(Dialogs.Shown.empty());
        // The good content is written back and read once, so the next file starts from a good
        // state.
        WriteAll(path, good);
        WaitFresh();
    }
    const std::string log = ReadAll(Config.File("log.txt"));
    // Counts occurrences by searching again from one character after each match.
    const auto count = [&log](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    // Each message appears exactly once, although each broken file was read four times.
    EXPECT_EQ(count("Plan aktiviteleri okunamadi"), 1u) << log;
    EXPECT_EQ(count("Plan listesi okunamadi"), 1u) << log;

    // Once the file is whole again the window follows it again.
    TPlanActivityStore(Config.Path()).MarkPlanFinished(plans[0], false, "Disk dolu", "", false);
    WaitFresh();
    EXPECT_EQ(Card("FCardStateValue"), "Hata");
    EXPECT_EQ(Card("FCardUploadValue"), "Hata");
    EXPECT_EQ(MDetail("Mesaj"), "Disk dolu");
}

TEST_F(PlanMonitorTest, ClosingOnlyHidesAndEachMonitorClickOpensAnotherWindow) {
    StorePlans(ThreePlans());
    // The main form opens with plan {B} in row 1 selected, and the same toolbar button is clicked
    // twice.
    Open();
    SelectRow(1);
    Click("ToolButton7");
    Click("ToolButton7");
    // Both monitors are children of the main form, so findChildren finds exactly the two that were
    // opened.
    const QList<TPlanMonitorForm*> windows = Form->findChildren<TPlanMonitorForm*>();
    ASSERT_EQ(windows.size(), 2);
    ASSERT_NE(windows[0], windows[1]);
    for (TPlanMonitorForm* window : windows) {
        EXPECT_TRUE(window->isWindow());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(WaitUntil([window] { return window->DataRefreshCount() > 0; }));
        EXPECT_EQ(window->SelectedPlanID(), "{B}");
    }
    EXPECT_TRUE(Dialogs.Shown.empty());

    // The QPointer becomes null when its window is deleted, which shows whether closing destroyed
    // it.
    QPointer<TPlanMonitorForm> closed(windows[0]);
    EXPECT_TRUE(closed->close());
    // Processing events lets the close take effect before visibility is checked.
    QCoreApplication::processEvents();
    ASSERT_FALSE(closed.isNull());
    EXPECT_FALSE(closed->isVisible());
    EXPECT_TRUE(windows[1]->isVisible());
    // Still refreshing while hidden.
    const int before = closed->DataRefreshCount();
    // The hidden window must finish another read within three refresh periods.
    EXPECT_TRUE(WaitUntil([&] { return closed->DataRefreshCount() > before; }, 3 * kMonitorRefreshMs));
    // The windows belong to the main window and go with it.
    Form.reset();
    EXPECT_TRUE(closed.isNull());
}

TEST_F(PlanMonitorTest, RefreshingManyPlansWithASlowServiceNeverStallsTheWindow) {
    TBackupPlans plans;
    TPlanActivitySnapshots snapshots;
    // Builds 300 plans, each holding the maximum number of events with 120-character details.
    // Every seventh plan is running.
    for (int i = 0; i < 300; ++i) {
        // "%03d" pads the number to three digits, so plan 150 gets the ID "{P150}", which the
        // window opens on.
        TBackupPlan plan = Plan(Format("{P%03d}", i), Format("Plan %d", i), "sql");
        plan.LastRunAt = IncMinute(Now(), -i);
        plans.push_back(plan);
        TPlanActivitySnapshot s;
        s.PlanID = plan.ID;
        s.IsRunning = i % 7 == 0;
        s.CurrentStage = "Upload";
        s.LastUpdatedAt = IncMinute(Now(), -i * 13);
        for (size_t e = 0; e < kMaxRecentEvents; ++e)
            s.RecentEvents.push_back({IncMinute(Now(), -int(e)), "Olay", std::string(120, 'd')});
        snapshots.push_back(s);
    }
    StorePlans(plans);
    TPlanActivityStore(Config.Path()).SaveActivitySnapshots(snapshots);
    // Makes each service query slow, so a read that blocks the window would show up as a stall.
    Systemctl.Delay("1");
    // The probe measures the longest gap in event-loop processing between Start and Stop.
    TEventLoopStallProbe probe;
    OpenMonitor("{P150}", FastDeps(100));
    probe.Start();
    const int before = Monitor->DataRefreshCount();
    // Five further reads must finish within 30 seconds while the probe is running.
    ASSERT_TRUE(WaitUntil([&] { return Monitor->DataRefreshCount() >= before + 5; }, 30000));
    // The click moves the selection back to the first plan, far from where the window opened.
    ClickPlanRow(0);
    WaitFresh();
    probe.Stop();
    EXPECT_EQ(MRows("FPlansView").size(), 300u);
    EXPECT_EQ(MDetail("Plan"), "Plan 0");
    EXPECT_EQ(MRows("FEventsView").size(), kMaxRecentEvents);
    // The largest stall must stay at or under 100 ms, and the raw measured gap is included in the
    // failure message.
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";
}

TEST_F(PlanMonitorTest, AtThisScaleNothingIsClipped) {
    // The variable is set only by the scale test below, so a normal run skips this test.
    const std::string image = GetEnv(kImageVariable);
    if (image.empty())
        GTEST_SKIP() << "runs as a child of PlanMonitorLook.NothingIsClippedAtCommonScaleFactors";
    TBackupPlans plans = ThreePlans();
    // A long name, several databases, a schedule, retention and a long backup path fill every card
    // and detail with long text.
    plans[0].Name = "Muhasebe ve stok veritabanlarinin gece yedegi";
    plans[0].DatabaseName = "MUHASEBE;STOK";
    plans[0].AutoRun = true;
    plans[0].ScheduleType = "daily";
    plans[0].ScheduleTime = "02:30";
    plans[0].LocalBackupRetentionDays = 7;
    plans[0].LastRunAt = IncMinute(Now(), -26 * 60);
    plans[0].LastStatus = kPlanStatusSuccess;
    plans[0].LastBackupFile = "/var/backups/vaultrix/MUHASEBE_FULL_20260309_023000.rar";
    StorePlans(plans);
    const TPlanActivityStore store(Config.Path());
    store.MarkPlanStarted(plans[0]);
    store.UpdatePlanProgress(plans[0], "SQL Backup", "MUHASEBE veritabani yedegi aliniyor.", false, "");
    // This file name is too long for the card, so the hint is shortened.
    store.UpdatePlanProgress(plans[0], "Upload", "Drive upload denemesi 1/3 basladi.", false,
                             "/var/backups/vaultrix/MUHASEBE_STOK_DIFF_20260310_023000_cok_uzun_bir_ad.rar");
    OpenMonitor("{A}");
    EXPECT_EQ(Card("FCardUploadValue"), "Suruyor");
    // Both checks return an empty list when no control is clipped and no accessibility problem is
    // found.
    EXPECT_EQ(ClippedControls(Monitor), std::vector<std::string>{});
    EXPECT_EQ(AccessibilityProblems(Monitor), std::vector<std::string>{});
    // The long file name is shortened on the card, whole in its tool tip.
    TElidedLabel* hint = M<TElidedLabel>("FCardUploadHint");
    EXPECT_NE(hint->text(), hint->FullText());
    EXPECT_EQ(hint->toolTip(), hint->FullText());
    // The image goes to the path the parent process passed in, and the parent checks that the file
    // exists.
    EXPECT_TRUE(SaveWindowImage(Monitor, QString::fromStdString(image)));
}

TEST(PlanMonitorLook, NothingIsClippedAtCommonScaleFactors) {
    // Images go to VAULTRIX_TEST_IMAGE_DIR when it is set; otherwise they go to a temporary folder
    // that is removed with temp.
    TTempDir temp;
    const std::string keep = GetEnv("VAULTRIX_TEST_IMAGE_DIR");
    const std::string folder = keep.empty() ? temp.Path() : keep;
    for (const char* scale : {"1", "2"}) {
        const std::string image = JoinPath(folder, std::string("PlanMonitor-scale-") + scale + ".png");
        // An empty result means the child test passed at this scale.
        EXPECT_EQ(
            RunTestAtScale("PlanMonitorTest.AtThisScaleNothingIsClipped", scale, {{kImageVariable, image}}),
            "");
        // A non-empty image shows that the child actually ran instead of skipping.
        EXPECT_GT(FileSize(image), 0) << image;
    }
}

// The service program runs a folder plan while the monitor is open: the window follows the run
// through its upload (held up by the cloud for a moment) to its end without anyone touching it.
TEST_F(PlanMonitorTest, AServiceRunShowsLive) {
    // A source folder with two small files for the folder plan to upload.
    std::filesystem::create_directories(Work.File("Belgeler"));
    WriteAll(Work.File("Belgeler/fatura.txt"), "fatura");
    WriteAll(Work.File("Belgeler/not.txt"), "not");
    TBackupPlan plan = Plan("{LIVE}", "Belgeler", "folder");
    plan.SourceFolder = Work.File("Belgeler");
    plan.DriveSubFolder = "Belgeler";
    // The plan is set to run automatically, including on service start, with a 60-minute periodic
    // schedule.
    plan.AutoRun = plan.RunOnServiceStart = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 60;
    // The other plan is stored first, so the live plan is row 1 in the plan list.
    StorePlans({Plan("{OTHER}", "Muhasebe", "sql"), plan});
    SignIn();
    // Every POST to the upload path is held for 2.5 seconds, which keeps the upload running across
    // several refreshes.
    Emu.InjectFault({{"kind", "delay"}, {"delayMs", 2500}, {"method", "POST"}, {"path", "/upload/"}});

    // The ID is given in lower case; plan IDs are matched without regard to case.
    OpenMonitor("{live}", FastDeps(150));
    std::set<std::string> seen;
    // Every time the window shows data, the live plan's state and upload card are recorded as
    // "state/upload". The set drops repeated pairs.
    QObject::connect(Monitor, &TPlanMonitorForm::DataShown, Monitor,
                     [&] { seen.insert(MRows("FPlansView")[1][1] + "/" + Card("FCardUploadValue")); });
    std::atomic<bool> ended{false};
    TProcessResult run;
    // The service runs on its own thread, so this thread stays free to wait while the window keeps
    // refreshing.
    std::jthread service([&] {
        TProcessOptions o;
        o.Args = {ProgramPath("VaultrixService"), "--once"};
        o.ExtraEnv = InheritedVaultrixEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", Config.Path());
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        // The process time limit of 120 s ends the process before the 150-second wait below gives
        // up.
        o.TimeLimitMs = 120000;
        run = RunProcess(o);
        ended = true;
    });
    const bool done = WaitUntil([&] { return ended.load(); }, 150000);
    // The thread is joined before run is read, so its result is complete.
    service.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(run.ExitCode, 0) << run.StdOut << run.StdErr;
    WaitFresh();

    // At least one refresh during the held upload must have shown the plan as running with its
    // upload in progress.
    EXPECT_TRUE(seen.count("Calisiyor/Suruyor")) << Join(seen);
    EXPECT_EQ(MRows("FPlansView")[1], (std::vector<std::string>{"Belgeler", "Tamam", "simdi"}));
    EXPECT_EQ(Card("FCardStateValue"), "Tamam");
    EXPECT_EQ(Card("FCardUploadValue"), "Tamamlandi");
    EXPECT_NE(Card("FCardLastRunValue"), "-");
    EXPECT_EQ(MDetail("Son Sonuc"), kPlanStatusSuccess);
    EXPECT_FALSE(MRows("FEventsView").empty());
    // The plan that did not run is as it was.
    EXPECT_EQ(MRows("FPlansView")[0][1], "Hazir");
}

} // namespace
} // namespace vaultrix::test
