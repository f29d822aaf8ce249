// What the main window runs beside its thread: a plan run and a download with their progress,
// the poll that shows a run of the service, the account re-verification and the update check;
// and that the window thread never stalls meanwhile.
#include <QStatusBar>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/uAppServices.h"
#include "clouddb/uAccountPasswordHash.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/MainFormFixture.h"
#include "engine/FirebirdTestSupport.h"
#include "platform/uAtomicFile.h"
#include "platform/uFileLock.h"
#include "platform/uFileVersion.h"
#include "platform/uTextUtils.h"
#include "support/uLocalHttpServer.h"
#include "support/uTestUpdateKey.h"

namespace vaultrix::test {
namespace {

// Holds the backup step of a run after the engine has finished, until the test lets it go: the
// window is then seen in the middle of a run whose progress has all arrived.
class TRunGate {
public:
    // Called on the worker thread once the engine step has returned. It marks the arrival, wakes
    // any waiter, then blocks until Open. Because the wait has a predicate, an Open that came
    // first lets Arrive pass at once.
    void Arrive() {
        std::unique_lock<std::mutex> hold(FLock);
        FArrived = true;
        FChanged.notify_all();
        FChanged.wait(hold, [this] { return FOpen; });
    }
    // Polled from the test thread by WaitUntil; the lock is needed because the flag is written on
    // the worker thread.
    bool Arrived() {
        std::lock_guard<std::mutex> hold(FLock);
        return FArrived;
    }
    // FOpen is never reset, so once opened the gate lets every later Arrive through for the rest
    // of the test.
    void Open() {
        std::lock_guard<std::mutex> hold(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    // FLock guards both flags, and FChanged is shared by both waits, which is why every change
    // uses notify_all.
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FArrived = false;
    bool FOpen = false;
};

// Adds a gate on the engine step, a count of engine runs and a record of the transfer bar to the
// window fixture.
class MainFormRunTest : public MainFormTest {
protected:
    // A test that failed half way must not leave a run waiting for ever.
    void TearDown() override {
        // The base TearDown destroys the window and then waits for the workers. A run still held
        // in Arrive would make that wait endless, so the gate opens first.
        Gate.Open();
        MainFormTest::TearDown();
    }

    // The production runner, its engine step counted and held at the gate.
    TMainFormDeps GatedDeps() {
        TMainFormDeps deps = Deps();
        // The window calls this factory to build its runner. Each runner is the production one
        // with BackupPlan wrapped, and the wrapper reaches the gate only after the real step
        // returns. So every upload progress callback has already been made when the run is held.
        deps.MakeRunnerDeps = [this] {
            TPlanRunnerDeps runner = MakeAppServices().Runner;
            runner.BackupPlan = [this, inner = runner.BackupPlan](TBackupPlan& plan,
                                                                  const TUploadProgressHandler& on,
                                                                  std::string& file, std::string& message) {
                // EngineRuns is atomic because it is incremented on the worker thread and read by
                // the test thread.
                ++EngineRuns;
                const bool ok = inner(plan, on, file, message);
                Gate.Arrive();
                return ok;
            };
            return runner;
        };
        return deps;
    }

    // 6 << 20 is 6291456 bytes, enough for the chunked upload that reports progress. The file in
    // "alt" checks that nested files are uploaded too. The ID "{F}" is also the key of the plan
    // lock taken in the refusal test.
    TBackupPlan FolderPlan() {
        std::filesystem::create_directories(Work.File("Belgeler/alt"));
        // Large enough for an upload in chunks, which reports its progress.
        WriteAll(Work.File("Belgeler/fatura.txt"), std::string(6 << 20, 'f'));
        WriteAll(Work.File("Belgeler/alt/not.txt"), "not");
        TBackupPlan plan = Plan("{F}", "Belgeler", "folder");
        plan.SourceFolder = Work.File("Belgeler");
        plan.DriveSubFolder = "Belgeler";
        plan.UploadRetryCount = 1;
        return plan;
    }

    // Every value the transfer bar took, with the strip's text at that moment.
    void RecordTransfer() {
        // Call it only after Open, since it looks the widgets up. Form.get() as the context object
        // ends the connection when the window is destroyed. The label is read at each bar change,
        // so each pair is the bar value and the strip text of that moment.
        QLabel* label = Find<QLabel>("lblTransferProgress");
        QObject::connect(
            Find<QProgressBar>("ProgressTransfer"), &QProgressBar::valueChanged, Form.get(),
            [this, label](int value) { Transfer.emplace_back(value, label->text().toStdString()); });
    }
    // Matches on the strip text alone and ignores the bar value recorded beside it.
    bool TransferShowed(const std::string& text) const {
        for (const auto& [bar, shown] : Transfer)
            if (shown == text)
                return true;
        return false;
    }
    // Only for failure messages: one "value text" line per recorded change, in order.
    std::string TransferTexts() const {
        std::string all;
        for (const auto& [bar, shown] : Transfer)
            all += std::to_string(bar) + " " + shown + "\n";
        return all;
    }
    // Compares names alone, in any Drive folder of the emulator.
    bool DriveHolds(const std::string& name) {
        for (const auto& f : Emu.DriveFiles())
            if (f.value("name", "") == name)
                return true;
        return false;
    }

    TRunGate Gate;
    std::atomic<int> EngineRuns{0};
    // Filled only between a RecordTransfer call and the end of the test.
    std::vector<std::pair<int, std::string>> Transfer;
};

// The checks right after the click run with no event processing, so the start texts, the visible
// strip and the disabled buttons are all set in the click handler itself. The six toolbar buttons
// are disabled while the four panel buttons stay enabled.
TEST_F(MainFormRunTest, BaslatRunsAFolderPlanWithProgressWhileSilStaysEnabled) {
    StorePlans({FolderPlan()});
    SignIn();
    Open(GatedDeps());
    SelectRow(0);
    RecordTransfer();
    TEventLoopStallProbe probe;
    probe.Start();

    Click("ToolButton3");
    EXPECT_TRUE(Form->OperationRunning());
    EXPECT_TRUE(Find<QWidget>("PanelTransfer")->isVisible());
    EXPECT_EQ(Text("lblTransferProgress"), "Manuel yedekleme baslatildi: Belgeler");
    EXPECT_EQ(Text("StatusPanel1"), "Manuel yedekleme baslatildi: Belgeler");
    for (const char* button :
         {"ToolButton1", "ToolButton2", "ToolButton3", "ToolButton4", "ToolButton6", "ToolButton7"})
        EXPECT_FALSE(Enabled(button)) << button;
    for (const char* button : {"btnDeletePlan", "btnDownloadBackups", "btnServiceStatus", "btnRestore"})
        EXPECT_TRUE(Enabled(button)) << button;

    // The engine has finished: its upload progress has reached the strip.
    ASSERT_TRUE(WaitUntil([&] { return Gate.Arrived(); }, 120000));
    // An arrival at the gate means the engine has finished, but its progress still reaches the
    // strip through the window thread, hence the wait. A bar of 1000 for "100.0%" means the bar
    // counts tenths of a percent.
    ASSERT_TRUE(WaitUntil([&] { return TransferShowed("Yukleme: 100.0%"); })) << TransferTexts();
    EXPECT_EQ(Find<QProgressBar>("ProgressTransfer")->value(), 1000);
    KeepImage("MainForm-run");
    // The poll leaves the strip of the window's own run alone.
    Form->UpdateBackgroundActivity();
    // UpdateBackgroundActivity is called directly so the check does not depend on the poll timer
    // firing.
    EXPECT_EQ(Text("lblTransferProgress"), "Yukleme: 100.0%");
    // A second run or a download is refused while this one runs.
    Click("ToolButton3");
    // Only one message is expected. ToolButton3 is disabled, and QAbstractButton::click does
    // nothing on a disabled button, so the refusal text comes from btnDownloadBackups, which stays
    // enabled.
    Click("btnDownloadBackups");
    EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{"Devam eden bir islem var."}));

    // The completion message is the second dialog (index 1), after the refusal. The probe stops
    // after it, so the measure covers the whole run.
    Gate.Open();
    const std::string done = NextMessage(1);
    probe.Stop();
    EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Information) << done;
    EXPECT_FALSE(done.empty());
    EXPECT_EQ(EngineRuns, 1);
    EXPECT_FALSE(Form->OperationRunning());
    EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
    EXPECT_EQ(Text("lblTransferProgress"), "Aktarim: bekliyor");
    EXPECT_TRUE(Enabled("ToolButton3"));
    // The list was read again: the plan shows the status the run wrote.
    EXPECT_EQ(SelectedRow(), 0);
    // The details show the stored status and the completion message, which proves the plan list
    // was read again from the store after the run.
    EXPECT_EQ(Detail("Son Durum"), kPlanStatusSuccess);
    EXPECT_EQ(Detail("Mesaj"), done);
    EXPECT_NE(Text("CardLastRunValue"), "-");
    EXPECT_TRUE(DriveHolds("fatura.txt"));
    EXPECT_TRUE(DriveHolds("not.txt"));
    // The window thread must not stall beyond 100 ms by the probe's excused measure; the raw gap
    // is printed to help judge a failure on a loaded machine.
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";
}

// The gate opens at once because no run is expected to reach the engine. Holding the lock file the
// runner computes for "{F}" imitates the service running this plan.
TEST_F(MainFormRunTest, ARunOfTheServiceHoldingThePlanIsRefusedAndNothingRunsTwice) {
    StorePlans({FolderPlan()});
    SignIn();
    Open(GatedDeps());
    Gate.Open();
    SelectRow(0);
    // The service is in the middle of the same plan: it holds the plan's lock.
    TFileLock serviceRun;
    ASSERT_EQ(serviceRun.TryLock(TBackupPlanRunner(Config.Path(), {}).PlanLockPath("{F}")),
              TLockResult::Acquired);

    Click("ToolButton3");
    // The refusal comes before the engine runs. EngineRuns stays 0, LastRunAt stays 0 and nothing
    // reaches Drive.
    EXPECT_EQ(NextMessage(0), std::string("Gorev calistirilamadi: ") + kPlanAlreadyRunningMessage);
    EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Error);
    EXPECT_EQ(EngineRuns, 0);
    EXPECT_FALSE(Form->OperationRunning());
    EXPECT_EQ(StoredPlans()[0].LastRunAt, 0);
    EXPECT_FALSE(DriveHolds("fatura.txt"));
}

// The window is closed and destroyed while its run is held after the engine, and only then is the
// gate opened. The run's end must neither show a dialog nor call into the window, yet it still
// stores the success status.
TEST_F(MainFormRunTest, TheWindowClosedDuringARunGetsNoLateCallAndTheRunStillRecordsItsEnd) {
    StorePlans({FolderPlan()});
    SignIn();
    Open(GatedDeps());
    SelectRow(0);
    Click("ToolButton3");
    ASSERT_TRUE(WaitUntil([&] { return Gate.Arrived(); }, 120000));
    Form->close();
    Form.reset();
    Gate.Open();
    WaitForWorkers();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
    EXPECT_EQ(StoredPlans()[0].LastStatus, kPlanStatusSuccess);
}

// The first run, with the gate already open, makes and uploads SHOP_.fbk. Only then is the
// download tested against that backup.
TEST_F(MainFormRunTest, IndirDownloadsAFirebirdPlansBackupsWithProgress) {
    TFirebirdBackupConfig firebird;
    firebird.Enabled = true;
    firebird.Server = "localhost";
    firebird.UserName = "SYSDBA";
    firebird.Password = "masterkey";
    TAppConfig::Instance().SetFirebirdBackupConfig(firebird);
    std::filesystem::create_directories(Work.File("data"));
    CreateFirebirdDatabase(Work.File("data/SHOP.FDB"));
    TBackupPlan plan = Plan("{FB}", "Magaza", "firebird");
    plan.DatabaseName = Work.File("data/SHOP.FDB");
    plan.TempDirectory = Work.File("out");
    plan.DriveSubFolder = "Magaza";
    plan.UploadRetryCount = 1;
    StorePlans({plan});
    SignIn();
    Open(GatedDeps());
    Gate.Open();
    SelectRow(0);
    Click("ToolButton3");
    ASSERT_EQ(NextMessage(0), "Yedek alindi ve Drive'a yuklendi: SHOP_.fbk");

    // Recording starts after the run, so Transfer holds only the download's progress values.
    RecordTransfer();
    std::filesystem::create_directories(Work.File("indirilen"));
    Dialogs.PickedFolder = QString::fromStdString(Work.File("indirilen"));
    TEventLoopStallProbe probe;
    probe.Start();
    Click("btnDownloadBackups");
    // The scripted picker was asked exactly once, with this title.
    EXPECT_EQ(Dialogs.PickerTitles,
              (std::vector<QString>{QStringLiteral("Yedeklerin indirilecegi klasoru secin")}));
    EXPECT_EQ(Text("lblTransferProgress"), "Yedek indirme baslatildi: Magaza");
    EXPECT_EQ(NextMessage(1), "1 yedek indirildi, 0 hata. Klasor: " + Work.File("indirilen"));
    probe.Stop();
    EXPECT_TRUE(TransferShowed("Indirme: 100.0%"));
    // The downloaded bytes must equal the local backup the run left in "out".
    EXPECT_EQ(ReadAll(Work.File("indirilen/SHOP_.fbk")), ReadAll(Work.File("out/SHOP_.fbk")));
    EXPECT_FALSE(Form->OperationRunning());
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";

    // A cancelled picker starts nothing.
    Dialogs.PickedFolder.clear();
    // An empty PickedFolder stands for a cancelled picker. The dialog count stays at 2 (the run's
    // and the download's messages), and no operation starts.
    Click("btnDownloadBackups");
    EXPECT_FALSE(Form->OperationRunning());
    EXPECT_EQ(Dialogs.Shown.size(), 2u);
}

// No sign-in is needed; the strip reflects the activity store, which the window polls. The wait
// allows up to three poll periods. The bar stays 0 because a service run reports no transfer
// progress here.
TEST_F(MainFormTest, ARunOfTheServiceShowsOnTheStripUntilItEnds) {
    StorePlans({Plan("{A}", "Muhasebe", "sql")});
    Open();
    TPlanActivitySnapshot snapshot;
    snapshot.PlanID = "{A}";
    snapshot.PlanName = "Muhasebe";
    snapshot.IsRunning = true;
    snapshot.CurrentStage = "Upload";
    TPlanActivityStore(Config.Path()).UpsertActivitySnapshot(snapshot);
    QWidget* strip = Find<QWidget>("PanelTransfer");
    ASSERT_TRUE(WaitUntil([&] { return strip->isVisible(); }, 3 * kActivityPollMs));
    EXPECT_EQ(Text("lblTransferProgress"), "Arka planda calisiyor: Muhasebe - Upload");
    KeepImage("MainForm-service-run");
    EXPECT_EQ(Find<QProgressBar>("ProgressTransfer")->value(), 0);

    // Rewriting the same snapshot with IsRunning false is enough for the next poll to hide the
    // strip and restore the idle text.
    snapshot.IsRunning = false;
    TPlanActivityStore(Config.Path()).UpsertActivitySnapshot(snapshot);
    ASSERT_TRUE(WaitUntil([&] { return !strip->isVisible(); }, 3 * kActivityPollMs));
    EXPECT_EQ(Text("lblTransferProgress"), "Aktarim: bekliyor");
}

TEST_F(MainFormTest, AResizeAsksTheCloudNothingWhileRefreshReverifiesTheAccount) {
    SignIn();
    Open();
    // The request log is cleared after Open, so only requests caused by the resizes are counted,
    // and none are expected.
    Emu.ClearRequestLog();
    for (int width : {900, 1400, 1100, 1600}) {
        Form->resize(width, 700);
        // StatusPanel1's minimum width follows the status bar: its width minus 640, never below
        // 220. A status bar 800 wide gives max(220, 160) = 220; one 1000 wide gives 360.
        QCoreApplication::processEvents();
        EXPECT_EQ(Find<QLabel>("StatusPanel1")->minimumWidth(),
                  std::max(220, Form->statusBar()->width() - 640));
    }
    WaitIdle();
    EXPECT_EQ(Emu.RequestLog().size(), 0u) << Emu.RequestLog().dump();

    // With the caches forgotten, the refresh must read Lisanslar from the cloud again.
    ForgetCloudDbCaches();
    Click("ToolButton4");
    WaitIdle();
    EXPECT_GT(Emu.CountRequests("GET", "/Lisanslar"), 0);
    EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: Demo Musteri (demo)");
}

// The refusing environment lives only inside the block, so leaving it restores the real cloud
// settings for the rounds below.
TEST_F(MainFormTest, ARefusedAccountEndsTheProgramButANetworkFailureKeepsTheSignIn) {
    SignIn();
    Open();
    {
        // The cloud cannot be reached at the moment of the check.
        std::vector<std::unique_ptr<TScopedEnv>> refused;
        for (const auto& [name, value] : RefusedCloudEnv())
            refused.push_back(std::make_unique<TScopedEnv>(name.c_str(), value));
        ForgetCloudDbCaches();
        Click("ToolButton4");
        WaitIdle();
    }
    EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
    EXPECT_EQ(EndProgramCalls, 0);
    EXPECT_TRUE(Form->isVisible());
    TStoredAccountCredentials stored;
    EXPECT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: Demo Musteri (demo)");

    // The account record says no: the sign-in is over and the program ends.
    const TJson record = Emu.DatabaseGet("Lisanslar/demo");
    // Each refusal changes one member of the account record and expects this error text.
    const struct {
        const char* Member;
        TJson Value;
        const char* Message;
    } refusals[] = {
        {"Durum", "Pasif", "Hesap pasif durumda."},
        {"Sifre", "yeni-sifre", "Hatali sifre."},
    };
    // Each round restores the record, signs in afresh and opens a new window, then changes the
    // member. The refresh must show the error, remove the stored account, hide the window and call
    // EndProgram exactly once.
    for (const auto& r : refusals) {
        Dialogs.Shown.clear();
        EndProgramCalls = 0;
        Emu.DatabasePut("Lisanslar/demo", record);
        ForgetCloudDbCaches();
        SignIn();
        Form.reset();
        Open();
        Emu.DatabasePut(std::string("Lisanslar/demo/") + r.Member, r.Value);
        ForgetCloudDbCaches();
        Click("ToolButton4");
        WaitIdle();
        EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{r.Message}));
        EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Error);
        EXPECT_FALSE(ReadStoredAccount(stored)) << r.Member;
        EXPECT_FALSE(Form->isVisible());
        EXPECT_EQ(EndProgramCalls, 1);
    }
}

// The stored password becomes a hash, and the next three GETs of /Lisanslar answer 400. The
// re-check must count failed reads as "cannot tell" and not as a refusal, so the sign-in stays.
TEST_F(MainFormTest, AHashedAccountKeepsItsSignInWhenOnlyTheWayThereFailed) {
    SignIn();
    Emu.DatabasePut("Lisanslar/demo/Sifre", HashAccountPassword("demo1234", 1000));
    Open();
    // The re-check's reads of the record fail; the lookup after them finds the record.
    Emu.InjectFault(
        {{"kind", "status"}, {"status", 400}, {"count", 3}, {"method", "GET"}, {"path", "/Lisanslar"}});
    ForgetCloudDbCaches();
    Click("ToolButton4");
    WaitIdle();
    EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
    EXPECT_EQ(EndProgramCalls, 0);
    TStoredAccountCredentials stored;
    EXPECT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: Demo Musteri (demo)");
}

// Both the Drive quota and the systemctl answer take two seconds. The probe starts after Open, so
// it measures the window during the refresh alone.
TEST_F(MainFormTest, SlowAnswersNeverStallTheWindow) {
    SignIn();
    // Drive answers the quota question after two seconds; systemd the state question too.
    TLocalHttpServer slowDrive;
    slowDrive.Server().Get("/drive/v3/about", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        res.set_content(R"({"storageQuota":{"limit":"1073741824","usage":"536870912"}})", "application/json");
    });
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", slowDrive.BaseUrl());
    Systemctl.Delay("2");
    Systemctl.Show("loaded", "inactive");
    TEventLoopStallProbe probe;
    Open();
    probe.Start();
    Click("ToolButton4");
    // The busy texts are there at once, or once the answer is late, well before it comes.
    EXPECT_EQ(Text("CardDriveQuotaValue"), "Okunuyor...");
    // The service label must show its busy text within 1500 ms, before the two-second answer.
    EXPECT_TRUE(WaitUntil([&] { return Text("lblServiceStatusValue") == "Kontrol ediliyor..."; }, 1500));
    WaitIdle();
    probe.Stop();
    EXPECT_EQ(Text("CardDriveQuotaValue"), "512.0 MB / 1.0 GB");
    // 536870912 of 1073741824 bytes is half, shown as 500 in tenths of a percent; "inactive" is
    // shown as "Durduruldu".
    EXPECT_EQ(Find<QProgressBar>("ProgressDriveQuota")->value(), 500);
    EXPECT_EQ(Text("lblServiceStatusValue"), "Durduruldu");
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";
    // The window and its workers end here, before the slow server and the API variable are
    // destroyed at the end of the body, which comes before TearDown.
    Form.reset();
    WaitForWorkers();
}

// ---------------------------------------------------------------------------------------------
// Update check

class MainFormUpdateTest : public MainFormTest {
protected:
    // Describe replaces the AppUpdate node; UpdateReads counts its GETs; Log reads the program log
    // in the configuration folder.
    void Describe(const TJson& node) { Emu.DatabasePut("AppUpdate", node); }
    size_t UpdateReads() { return static_cast<size_t>(Emu.CountRequests("GET", "/AppUpdate")); }
    std::string Log() const { return ReadAll(Config.File("log.txt")); }
};

// The first case relies on no AppUpdate node existing yet, since later Describe calls leave theirs
// behind. A newer version with Enabled false, or with only a ServiceUrl, still answers "up to
// date" for this program.
TEST_F(MainFormUpdateTest, AManualCheckAlwaysAnswers) {
    const std::string own = GetFileVersionText(GetProgramPath());
    ASSERT_FALSE(own.empty());
    const struct {
        TJson Node;
        TMessageKind Kind;
        std::string Text;
    } cases[] = {
        {nullptr, TMessageKind::Warning,
         "Güncelleme kontrolü yapılamadı:\nFirebase'de AppUpdate dugumu bulunamadi."},
        {{{"Version", own}, {"ControlUrl", "http://127.0.0.1:9/Vaultrix"}},
         TMessageKind::Information,
         "Uygulama güncel. (v" + own + ")"},
        {{{"Version", "99.0"}, {"ControlUrl", "http://127.0.0.1:9/Vaultrix"}, {"Enabled", false}},
         TMessageKind::Information,
         "Uygulama güncel. (v" + own + ")"},
        {{{"Version", "99.0"}, {"ServiceUrl", "http://127.0.0.1:9/VaultrixService"}},
         TMessageKind::Information,
         "Uygulama güncel. (v" + own + ")"},
    };
    Open();
    for (const auto& c : cases) {
        if (!c.Node.is_null())
            Describe(c.Node);
        const size_t before = Dialogs.Shown.size();
        // Triggering the menu action directly runs the manual check, which always shows a message.
        Form->findChild<QAction*>(QStringLiteral("miCheckUpdates"))->trigger();
        EXPECT_EQ(NextMessage(before), c.Text);
        EXPECT_EQ(Dialogs.Shown.back().Kind, c.Kind);
    }
    EXPECT_NE(Log().find("Guncelleme kontrolu yapilamadi: Firebase'de AppUpdate dugumu bulunamadi."),
              std::string::npos);
}

// Deleting the state file makes the check due again. One Open makes one read, marks the day as
// checked and shows nothing. A second Open the same day reads nothing more.
TEST_F(MainFormUpdateTest, TheAutomaticCheckRunsOncePerDayAndOnlyLogs) {
    unlink(Config.File(kUpdateStateFileName).c_str());
    Open();
    ASSERT_TRUE(WaitUntil([&] { return RunningWorkerCount() == 0 && UpdateReads() == 1; }));
    EXPECT_FALSE(IsUpdateCheckDue(Config.Path(), kUpdateKeyControl, Now()));
    EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
    Form.reset();
    Open();
    WaitForWorkers();
    EXPECT_EQ(UpdateReads(), 1u);
}

// A copy of a built program stands for the desktop program: updated, it is started again.
class MainFormSelfUpdateTest : public MainFormUpdateTest {
protected:
    // The newer program is the built one with its version marker rewritten to 9.0.0.0. It is
    // served together with a signature from the test key, and AppUpdate announces 9.0 at that
    // address.
    void SetUp() override {
        MainFormUpdateTest::SetUp();
        ASSERT_TRUE(ReadFileBytes(ProgramPath("vaultrixctl"), Built));
        Current = GetFileVersionText(ProgramPath("vaultrixctl"));
        Program = ProgramDir.File("Vaultrix");
        WriteAll(Program, Built);
        chmod(Program.c_str(), 0755);
        std::string newer = Built;
        const std::string marker = "VAULTRIX-FILE-VERSION:" + Current + ";";
        const size_t at = newer.find(marker);
        // Without the marker, replace would be given npos and the newer build would not differ in
        // version.
        ASSERT_NE(at, std::string::npos);
        newer.replace(at, marker.size(), "VAULTRIX-FILE-VERSION:9.0.0.0;");
        Files.Server().Get("/Vaultrix", [newer](const httplib::Request&, httplib::Response& res) {
            res.set_content(newer, "application/octet-stream");
        });
        Files.Server().Get("/Vaultrix.sig", [signature = SignWithTestUpdateKey(newer)](
                                                const httplib::Request&, httplib::Response& res) {
            res.set_content(signature, "application/octet-stream");
        });
        Describe(
            {{"Version", "9.0"}, {"ControlUrl", Files.Url("/Vaultrix")}, {"Notes", "Hata duzeltmeleri"}});
    }
    // Points the updater at the copied program and chooses which public key it trusts.
    TMainFormDeps UpdateDeps(const std::string& key) {
        TMainFormDeps deps = Deps();
        deps.Update.ProgramFile = Program;
        deps.Update.UpdatePublicKey = key;
        return deps;
    }
    const std::string kQuestion =
        "Yeni sürüm bulundu: 9.0\nHata duzeltmeleri\n\nŞimdi güncellensin mi? Uygulama "
        "yeniden başlatılacak.";

    TLocalHttpServer Files;
    std::string Built, Current, Program;
};

TEST_F(MainFormSelfUpdateTest, ANewerSignedVersionIsInstalledOnYesAndTheProgramStartsAgain) {
    Open(UpdateDeps(kTestUpdatePublicKey));
    Dialogs.Answers = {TMessageAnswer::No};
    Form->findChild<QAction*>(QStringLiteral("miCheckUpdates"))->trigger();
    EXPECT_EQ(NextMessage(0), kQuestion);
    // The No answer's worker must end before the program's version is read.
    WaitForWorkers();
    EXPECT_EQ(GetFileVersionText(Program), Current);

    Dialogs.Answers = {TMessageAnswer::Yes};
    Form->findChild<QAction*>(QStringLiteral("miCheckUpdates"))->trigger();
    EXPECT_EQ(NextMessage(1), kQuestion);
    ASSERT_TRUE(WaitUntil([&] { return EndProgramCalls > 0; }, 120000)) << Log();
    EXPECT_EQ(Dialogs.Shown.size(), 2u) << Dialogs.LastText();
    EXPECT_EQ(GetFileVersionText(Program), "9.0.0.0");
    EXPECT_FALSE(Form->isVisible());
    EXPECT_NE(Log().find("Kontrol uygulamasi 9.0 surumune guncellendi, yeniden baslatiliyor."),
              std::string::npos);
}

// The signature was made with the test key while the updater trusts a key from another seed.
// Verification fails, so the file is kept as it was, an error is shown and the program goes on.
TEST_F(MainFormSelfUpdateTest, AnUpdateThatCannotBeVerifiedIsNotInstalledAndSaysWhy) {
    // Signed, but with a key this build does not trust.
    Open(UpdateDeps(PublicKeyOfSeed("another-key-seed-of-32-bytes!!!!")));
    Dialogs.Answers = {TMessageAnswer::Yes};
    Form->findChild<QAction*>(QStringLiteral("miCheckUpdates"))->trigger();
    EXPECT_EQ(NextMessage(0), kQuestion);
    EXPECT_EQ(NextMessage(1), "Güncelleme uygulanamadı:\nGuncelleme imzasi dogrulanamadi; dosya kurulmadi.");
    EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Error);
    EXPECT_EQ(GetFileVersionText(Program), Current);
    EXPECT_EQ(EndProgramCalls, 0);
    EXPECT_TRUE(Form->isVisible());
}

} // namespace
} // namespace vaultrix::test
