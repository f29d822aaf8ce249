// The settings window driven through its real widgets: real configuration folder and plan file,
// the sqlcmd stand-in, the real gbak and a systemctl stand-in.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "desktop/frmSettings.h"
#include "desktop/uDesktopWorker.h"
#include "engine/EngineTestSupport.h"
#include "execution/uServiceManager.h"
#include "foundation/uAppConfig.h"
#include "platform/uProcess.h"
#include "support/desktop/uDesktopTestSupport.h"

namespace vaultrix {
namespace {

struct SettingsFormTest : ::testing::Test {
    test::TEngineFixture Engine; // its own configuration folder, sqlcmd stand-in on the path
    test::TTempDir Dir;
    std::string Systemctl = Dir.File("systemctl");
    // Held as pointers so the variables are set in SetUp, once the script path and unit folder
    // exist, and are put back when the fixture is destroyed.
    std::unique_ptr<test::TScopedEnv> SystemctlEnv, UnitDirEnv;
    // Shown collects every message the window would have shown and LastText gives the newest.
    // Answers queues replies to questions; with none queued, a delete question goes ahead, as the
    // delete test shows.
    test::TScriptedDialogs Dialogs;
    std::unique_ptr<TSettingsForm> Form;
    // Copied into each form through MakeRunnerDeps when a run needs it, so a test can change these
    // hooks before Open.
    TPlanRunnerDeps RunnerDeps;

    void SetUp() override {
        // Records its calls; "show" answers active once a start was asked for.
        test::WriteAll(Systemctl, "#!/bin/sh\n"
                                  "d=$(dirname \"$0\")\n"
                                  "echo \"$*\" >> \"$d/calls.txt\"\n"
                                  "if [ \"$1\" = show ]; then\n"
                                  "  echo LoadState=loaded\n"
                                  "  if grep -q '^start' \"$d/calls.txt\"; then echo ActiveState=active;"
                                  " else echo ActiveState=inactive; fi\n"
                                  "fi\n"
                                  "exit 0\n");
        // The script must be executable, or the service manager could not run it in place of
        // systemctl.
        chmod(Systemctl.c_str(), 0755);
        std::filesystem::create_directories(Dir.File("units"));
        SystemctlEnv = std::make_unique<test::TScopedEnv>("VAULTRIX_SYSTEMCTL", Systemctl);
        UnitDirEnv = std::make_unique<test::TScopedEnv>("VAULTRIX_SYSTEMD_UNIT_DIR", Dir.File("units"));
        // Starts the configuration singleton over, so this test does not see values stored by an
        // earlier one. TearDown does it again for the next test.
        TAppConfig::ResetInstance();
        // A backup that succeeds at once with a fixed file and message, so "Simdi Calistir" needs
        // no database server.
        RunnerDeps.BackupPlan = [](TBackupPlan&, const TUploadProgressHandler&, std::string& file,
                                   std::string& message) {
            file = "/srv/yedek/x.bak";
            message = "Yedek alindi";
            return true;
        };
        // Recording the last run time always succeeds, and the report is dropped, so a run touches
        // nothing outside the plan file.
        RunnerDeps.WriteLastPlanRunTime = [](TDateTime, std::string&) { return true; };
        RunnerDeps.SendPlanReport = [](const TBackupPlan&, bool, const std::string&, TDateTime, TDateTime,
                                       const std::string&) {};
    }
    void TearDown() override {
        // Background workers are waited for before the form goes, so none is still using the form
        // or the configuration when they are destroyed.
        WaitForWorkers();
        Form.reset();
        TAppConfig::ResetInstance();
    }
    TAppConfig& Config() { return TAppConfig::Instance(); }
    TSettingsForm& Open() {
        TSettingsFormDeps deps;
        deps.MakeRunnerDeps = [this] { return RunnerDeps; };
        Form = std::make_unique<TSettingsForm>(nullptr, deps);
        Form->show();
        // EXPECT rather than ASSERT because the function returns a reference. The form may be busy
        // right after it opens, so the test waits until it is idle before driving it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        EXPECT_TRUE(WaitIdle());
        return *Form;
    }
    bool WaitIdle() {
        // Polls IsBusy for up to 60 s. It returns false on timeout, so callers can ASSERT on it.
        return test::WaitUntil([&] { return !Form->IsBusy(); }, 60000);
    }
    // Looks the widget up by its object name. A missing one fails the test with that name in the
    // message.
    template <class T = QWidget> T* Find(const char* name) {
        T* w = Form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
    void Click(const char* name) { Find<QPushButton>(name)->click(); }
    std::string Calls() { return test::ReadAll(Dir.File("calls.txt")); }
    // Built anew on each call, so every LoadPlans reads the plan file as it is on disk at that
    // moment.
    TBackupPlanStore Store() { return TBackupPlanStore(Config().GetConfigDir()); }
    // Choosing a row loads that plan into the edit fields, as the save test checks after
    // SelectPlan(0).
    void SelectPlan(int row) { Find<QListWidget>("lbPlans")->setCurrentRow(row); }
};

TEST_F(SettingsFormTest, EnabledStatesFollowTheirBoxes) {
    Open();
    const struct {
        const char* Box;
        std::vector<const char*> Controls;
    } pages[] = {
        {"chkEnableBackup", {"edServer", "edUserName", "edPassword", "edBackupDir", "btnTestBackup"}},
        {"chkEnableFirebird",
         {"edFBServer", "edFBPort", "edFBUserName", "edFBPassword", "edFBGBackPath", "edFBBackupDir",
          "btnBrowseFBGBackPath", "btnTestFirebird"}},
    };
    // Each box is switched on and then off. Every listed control must follow the box in both
    // directions, whatever state the page opened in.
    for (const auto& page : pages) {
        SCOPED_TRACE(page.Box);
        for (bool on : {true, false}) {
            // Clicks only when the state differs, because a click toggles the box, so it always
            // lands on the wanted state.
            if (Find<QCheckBox>(page.Box)->isChecked() != on)
                Find<QCheckBox>(page.Box)->click();
            for (const char* c : page.Controls)
                EXPECT_EQ(Find(c)->isEnabled(), on) << c;
        }
    }
}

// What "Tamam" stores: numbers that do not read fall back, empty Firebird names get their
// defaults, and the hidden client values go through unchanged.
TEST_F(SettingsFormTest, OkStoresDefaultsAndCarriesTheHiddenClientValues) {
    // The trailing blank in the secret checks that hidden client values are stored exactly as
    // given. The visible fields, by contrast, are trimmed.
    Config().SetClientID("client-1");
    Config().SetClientSecret("s3cret ");
    // Row one: "abc" does not read as a number, so the auth port stores 8080 and the Firebird port
    // 3050, and the empty server and user become localhost and SYSDBA. Row two: blanks around each
    // value are trimmed, so " 9090 " stores 9090.
    const struct {
        const char* AuthPort;
        const char* FBServer;
        const char* FBPort;
        const char* FBUser;
        int StoredAuthPort;
        const char* StoredServer;
        int StoredFBPort;
        const char* StoredUser;
    } rows[] = {
        {"abc", "", "abc", "", 8080, "localhost", 3050, "SYSDBA"},
        {" 9090 ", " fb.local ", " 3051 ", " ADMIN ", 9090, "fb.local", 3051, "ADMIN"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.AuthPort);
        // A fresh window for each row, reset at the end of the row, so each one reads the
        // configuration the previous row stored.
        Open();
        // The client ID field is hidden but still filled from the configuration, which is how
        // "Tamam" carries it through unchanged.
        EXPECT_FALSE(Edit("edClientID")->isVisible());
        EXPECT_EQ(Edit("edClientID")->text(), "client-1");
        Edit("edAuthPort")->setText(QString::fromUtf8(r.AuthPort));
        Edit("edFBServer")->setText(QString::fromUtf8(r.FBServer));
        Edit("edFBPort")->setText(QString::fromUtf8(r.FBPort));
        Edit("edFBUserName")->setText(QString::fromUtf8(r.FBUser));
        // Unlike the other fields, the SQL password keeps its blanks, as the check on the stored
        // password below shows.
        Edit("edPassword")->setText(QStringLiteral(" sql parola "));
        Click("btnOK");
        EXPECT_EQ(Form->result(), QDialog::Accepted);
        EXPECT_EQ(Config().GetAuthPort(), r.StoredAuthPort);
        EXPECT_EQ(Config().GetFirebirdBackupConfig().Server, r.StoredServer);
        EXPECT_EQ(Config().GetFirebirdBackupConfig().Port, r.StoredFBPort);
        EXPECT_EQ(Config().GetFirebirdBackupConfig().UserName, r.StoredUser);
        EXPECT_EQ(Config().GetMSSQLBackupConfig().Password, " sql parola ");
        EXPECT_EQ(Config().GetClientID(), "client-1");
        EXPECT_EQ(Config().GetClientSecret(), "s3cret ");
        Form.reset();
    }
}

// The Firebird test stores its settings first: cancelling afterwards keeps them. With the real gbak
// the test passes; with a program that is not gbak it fails; the password shows up nowhere in what the
// user is told nor in the settings file as plain text.
TEST_F(SettingsFormTest, FirebirdTestKeepsItsSettingsAfterCancel) {
    // The real gbak must report success; /bin/false exits with failure and must give the error
    // prefix.
    const struct {
        std::string GBak;
        const char* Prefix;
    } rows[] = {{"/usr/bin/gbak", "Firebird baglanti basarili: "},
                {"/bin/false", "Firebird baglanti hatasi: "}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.GBak);
        // Cleared so that the single-dialog check counts only this row's message.
        Dialogs.Shown.clear();
        Open();
        if (!Find<QCheckBox>("chkEnableFirebird")->isChecked())
            Find<QCheckBox>("chkEnableFirebird")->click();
        Edit("edFBServer")->setText(QStringLiteral("127.0.0.1"));
        Edit("edFBPort")->setText(QStringLiteral("abc"));
        Edit("edFBPassword")->setText(QStringLiteral("fb-Gizli-99"));
        Edit("edFBGBackPath")->setText(QString::fromStdString(r.GBak));
        // Measures the gaps between event-loop turns while the test runs. A largest gap under 100
        // ms shows the Firebird check does not block the window.
        test::TEventLoopStallProbe probe;
        probe.Start();
        Click("btnTestFirebird");
        // The button is disabled at once, while the test is still running, so it cannot be started
        // twice.
        EXPECT_FALSE(Find<QPushButton>("btnTestFirebird")->isEnabled());
        ASSERT_TRUE(WaitIdle());
        probe.Stop();
        EXPECT_LT(probe.MaxGapMs(), 100) << probe.RawMaxGapMs();
        ASSERT_EQ(Dialogs.Shown.size(), 1u);
        // rfind with position 0 only matches at the start, so this is a starts-with check.
        EXPECT_EQ(Dialogs.LastText().rfind(r.Prefix, 0), 0u) << Dialogs.LastText();
        EXPECT_EQ(Dialogs.LastText().find("fb-Gizli-99"), std::string::npos);
        Click("btnCancel");
        EXPECT_EQ(Form->result(), QDialog::Rejected);
        Form.reset();
        const TFirebirdBackupConfig stored = Config().GetFirebirdBackupConfig();
        EXPECT_EQ(stored.Server, "127.0.0.1");
        // "abc" was typed as the port, and 3050 is what was stored, so the default applies even
        // though the dialog was cancelled.
        EXPECT_EQ(stored.Port, 3050);
        EXPECT_EQ(stored.Password, "fb-Gizli-99");
        EXPECT_EQ(stored.GBackPath, r.GBak);
        // The configuration returns the password, yet the settings file must not contain it as
        // written.
        EXPECT_EQ(test::ReadAll(Config().GetSettingsPath()).find("fb-Gizli-99"), std::string::npos);
    }
}

// The SQL Server test uses the page's values without storing them.
TEST_F(SettingsFormTest, SqlConnectionTestUsesThePageWithoutStoringIt) {
    Open();
    // Clicked only when unchecked, so the page ends up enabled.
    if (!Find<QCheckBox>("chkEnableBackup")->isChecked())
        Find<QCheckBox>("chkEnableBackup")->click();
    Edit("edServer")->setText(QStringLiteral("SQLSRV01"));
    Edit("edUserName")->setText(QStringLiteral("sa"));
    Edit("edPassword")->setText(QStringLiteral("gizli'Parola"));
    Click("btnTestBackup");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText().rfind("Baglanti basarili: ", 0), 0u) << Dialogs.LastText();
    EXPECT_EQ(Engine.SqlCalls().back()["passwordFromEnv"], "gizli'Parola");
    // The server is still empty after the test, so the test did not store the page.
    EXPECT_EQ(Config().GetMSSQLBackupConfig().Server, "");

    Engine.SetSqlState({{"loginError", "Msg 18456, Level 14\nLogin failed for user 'sa'."}});
    Click("btnTestBackup");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText().rfind("Baglanti hatasi: ", 0), 0u) << Dialogs.LastText();
    EXPECT_EQ(Dialogs.LastText().find("gizli'Parola"), std::string::npos);
}

// Each row keeps the earlier fields valid, so its message shows which check runs first. A single
// blank counts as an empty name, interval 0 or "abc" fails, and retention 0 passes, as row four
// shows.
TEST_F(SettingsFormTest, PlanChecksInTheirOrder) {
    Open();
    const struct {
        const char* Name;
        const char* Db;
        const char* Interval;
        const char* Retention;
        const char* Message;
    } rows[] = {
        {" ", "", "0", "-1", "Plan adi zorunlu."},
        {"P", " ", "0", "-1", "Veritaban adi zorunlu."},
        {"P", "Stok", "0", "-1", "Aralik dakika degeri 0'dan buyuk olmali."},
        {"P", "Stok", "abc", "0", "Aralik dakika degeri 0'dan buyuk olmali."},
        {"P", "Stok", "60", "-1", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
        {"P", "Stok", "60", "x", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Message);
        Edit("edPlanName")->setText(QString::fromUtf8(r.Name));
        Edit("edPlanDb")->setText(QString::fromUtf8(r.Db));
        Edit("edPlanInterval")->setText(QString::fromUtf8(r.Interval));
        Edit("edPlanRetention")->setText(QString::fromUtf8(r.Retention));
        Click("btnSavePlan");
        EXPECT_EQ(Dialogs.LastText(), r.Message);
    }
    // No row got past the checks, so nothing was written.
    EXPECT_TRUE(Store().LoadPlans().empty());
}

// A new plan is added with a fresh ID; an edit saved here keeps the run status the service wrote
// after this window read the plans.
TEST_F(SettingsFormTest, PlanSaveByIDKeepsTheServicesRunStatus) {
    // A new plan gets type sql, cleanup of failed files and 24 hours of failed-file retention. The
    // fields are cleared after saving.
    Open();
    Click("btnNewPlan");
    Edit("edPlanName")->setText(QStringLiteral("Gece"));
    Edit("edPlanDb")->setText(QStringLiteral("Stok"));
    Click("btnSavePlan");
    EXPECT_EQ(Dialogs.LastText(), "Plan kaydedildi.");
    TBackupPlans plans = Store().LoadPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_FALSE(plans[0].ID.empty());
    EXPECT_EQ(plans[0].BackupType, "sql");
    EXPECT_TRUE(plans[0].CleanupFailedFiles);
    EXPECT_EQ(plans[0].FailedFileRetentionHours, 24);
    EXPECT_EQ(Find<QListWidget>("lbPlans")->count(), 1);
    EXPECT_EQ(Edit("edPlanName")->text(), QString());

    SelectPlan(0);
    EXPECT_EQ(Edit("edPlanName")->text(), "Gece");
    // The service finishes a run meanwhile.
    Store().UpdatePlans([](TBackupPlans& stored) {
        // Writes into the file behind the window's back, as the service would after a run.
        // Returning true keeps the change.
        stored[0].LastStatus = "success";
        stored[0].LastMessage = "Yedek alindi";
        stored[0].LastRunAt = 46000;
        return true;
    });
    // Only the interval is edited. Saving by ID keeps LastStatus and LastRunAt from the file
    // rather than the window's older copy.
    Edit("edPlanInterval")->setText(QStringLiteral("30"));
    Click("btnSavePlan");
    plans = Store().LoadPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].IntervalMinutes, 30);
    EXPECT_EQ(plans[0].LastStatus, "success");
    EXPECT_EQ(plans[0].LastRunAt, 46000);

    // Deleting without a selection asks nothing; with one, after a Yes.
    Dialogs.Shown.clear();
    // With no plan selected, no question is asked and nothing is deleted.
    Click("btnDeletePlan");
    EXPECT_TRUE(Dialogs.Shown.empty());
    SelectPlan(0);
    // A No answer leaves the plan in place.
    Dialogs.Answers = {TMessageAnswer::No};
    Click("btnDeletePlan");
    EXPECT_EQ(Store().LoadPlans().size(), 1u);
    SelectPlan(0);
    // No answers are queued now, so the question is answered yes and the plan goes.
    Click("btnDeletePlan");
    EXPECT_EQ(Dialogs.LastText(), "Secili plani silmek istediginize emin misiniz?");
    EXPECT_TRUE(Store().LoadPlans().empty());
    EXPECT_EQ(Find<QListWidget>("lbPlans")->count(), 0);
}

// A plan file cut short by a crash: the window says it cannot read the plans rather than showing
// an empty list, and a new plan saved meanwhile must not write over what is left of the old ones.
TEST_F(SettingsFormTest, AnUnreadablePlanFileIsShownAndNeverWrittenOver) {
    // JSON cut off in the middle of a member name, as a crash during a write might leave it.
    const std::string damaged = R"([{"ID":"{A}","Name":"Gece","Backup)";
    test::WriteAll(Store().FilePath(), damaged);
    Open();
    // Reported when the window opens, instead of showing the list as empty.
    EXPECT_EQ(Dialogs.LastText().rfind("Plan listesi okunamadi: ", 0), 0u) << Dialogs.LastText();
    EXPECT_EQ(Find<QListWidget>("lbPlans")->count(), 0);

    Click("btnNewPlan");
    Edit("edPlanName")->setText(QStringLiteral("Yeni"));
    Edit("edPlanDb")->setText(QStringLiteral("Stok"));
    Click("btnSavePlan");
    EXPECT_NE(Dialogs.LastText(), "Plan kaydedildi.");
    EXPECT_NE(Dialogs.LastText().find("Plan dosyasi okunamadi"), std::string::npos) << Dialogs.LastText();
    // The save was refused, and the damaged bytes are exactly what they were.
    EXPECT_EQ(test::ReadAll(Store().FilePath()), damaged);
}

// "Simdi Calistir" while the same plan is running elsewhere: the plan's lock refuses it.
TEST_F(SettingsFormTest, RunNowIsRefusedWhileThePlanRunsElsewhere) {
    // Saved straight to the store, before the window opens.
    TBackupPlan plan;
    plan.ID = TBackupPlanStore::GeneratePlanID();
    plan.Name = "Gece";
    plan.BackupType = "sql";
    plan.DatabaseName = "Stok";
    Store().SavePlanByID(plan);
    // started tells the test that the other runner is inside the backup and holds the plan's lock.
    // release lets that runner finish.
    std::atomic<bool> started{false}, release{false};
    TPlanRunnerDeps slow = RunnerDeps;
    // Waits in 5 ms steps until released, keeping the plan running.
    slow.BackupPlan = [&](TBackupPlan&, const TUploadProgressHandler&, std::string&, std::string& message) {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        message = "Yedek alindi";
        return true;
    };
    const std::string configDir = Config().GetConfigDir();
    // A separate runner on the same configuration folder, standing in for a run in another
    // process.
    std::jthread other([&] {
        std::string message;
        TBackupPlanRunner(configDir, slow).RunPlanByID(plan.ID, message);
    });
    // The window must only try once the lock is surely held.
    ASSERT_TRUE(test::WaitUntil([&] { return started.load(); }));
    Open();
    SelectPlan(0);
    Click("btnRunPlan");
    // The button stays disabled while the attempt is in progress.
    EXPECT_FALSE(Find<QPushButton>("btnRunPlan")->isEnabled());
    EXPECT_TRUE(WaitIdle());
    // Released only after the window has gone idle, so its attempt met the held lock.
    release = true;
    other.join();
    // The runner's "already running" message, shown with the error prefix.
    EXPECT_EQ(Dialogs.LastText(), std::string("Hata: ") + kPlanAlreadyRunningMessage);

    // With the other run finished, the same click now starts the backup.
    Click("btnRunPlan");
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText().rfind("Yedekleme baslatildi: ", 0), 0u) << Dialogs.LastText();
}

TEST_F(SettingsFormTest, ServicePageInstallsAndStartsTheUnit) {
    Open();
    // The service page is the fifth tab.
    EXPECT_EQ(Find<QTabWidget>("PageControl")->tabText(4), "Servis");
    Click("btnServiceInstall");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText(), "Servis kuruldu: ");
    // The unit file is written into the folder named by VAULTRIX_SYSTEMD_UNIT_DIR.
    EXPECT_TRUE(std::filesystem::exists(Dir.File("units/VaultrixBackupService.service")));
    Click("btnServiceStart");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText(), "Servis baslatildi: ");
    EXPECT_NE(Calls().find("enable VaultrixBackupService"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("start --no-block VaultrixBackupService"), std::string::npos) << Calls();
    EXPECT_EQ(Find<QLabel>("lblServiceStatusValue")->text(),
              QString::fromUtf8(ServiceStateText(TServiceState::Running)));
    // A second install, with the unit already in place, ends in an error message.
    Click("btnServiceInstall");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Dialogs.LastText().rfind("Hata: ", 0), 0u) << Dialogs.LastText();
}

TEST_F(SettingsFormTest, EveryPageIsReadableAndReachable) {
    Open();
    auto* pages = Find<QTabWidget>("PageControl");
    EXPECT_EQ(pages->currentIndex(), 0);
    // The window opens on the first page at 820 by 640.
    EXPECT_EQ(Form->size(), QSize(820, 640));
    for (int i = 0; i < pages->count(); ++i) {
        SCOPED_TRACE(pages->tabText(i).toStdString());
        pages->setCurrentIndex(i);
        // Lets the newly chosen page lay itself out before it is checked.
        QApplication::processEvents();
        // Compared with an empty list, so a failure names each problem found.
        EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());
        EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
    }
}

} // namespace
} // namespace vaultrix

namespace vaultrix {
namespace {

// The page checks again at scale 2, in a process of its own (the scale is fixed at start).
TEST(ScaledSettingsForm, EveryPageAtScale2) {
    // Runs the named test in a child process at scale 2. The empty result the test expects is what
    // a pass gives back.
    EXPECT_EQ(test::RunTestAtScale("SettingsFormTest.EveryPageIsReadableAndReachable", "2"), "");
}

} // namespace
} // namespace vaultrix
