// The restore wizard driven through its real widgets against the cloud emulator with real
// Firebird: revisions into new files read back with isql-fb, a folder plan as of a time, a cancel
// or a close in the middle, and targets that already exist.
#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/frmRestoreWizard.h"
#include "desktop/uDesktopWorker.h"
#include "engine/DriveRunSupport.h"
#include "engine/uAccountEncryption.h"
#include "engine/uRestoreSource.h"
#include "foundation/uLogger.h"
#include "platform/uDateTime.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/desktop/uDesktopTestSupport.h"

namespace vaultrix {
namespace {

using test::FolderEntries;
using test::TFirebirdRows;

// Tests that drive the restore wizard by clicking and typing into its widgets, found by object
// name, and then check its pages, its dialogs, the files on disk, the server state and the log.
// RestoreWizardBase owns the configuration folder, the scripted dialogs and the form. Open makes a
// new wizard, shows it, starts the probe if one is set, and then calls Start. Each derived fixture
// first builds the Drive side in SetUp: a Firebird plan run twice, the same plan as encrypted RAR,
// a folder plan, a SQL Server plan or an encrypting account. Most tests loop over cases and reset
// the form at the end of each case, so every case opens a fresh wizard. kFirstRows is what the
// first run backs up; the tests compare each restored database with these rows through
// ReadFirebirdRows.
const TFirebirdRows kFirstRows = {{1, "bir"}};
// Row 2 is inserted between the two runs and holds non-ASCII Turkish letters, so a restore of the
// newer point must bring that text back byte for byte.
const TFirebirdRows kSecondRows = {{1, "bir"}, {2, "Çağlar Şişmanoğlu İpek Güneş ÖÜ"}};

// One wizard per test on a private configuration folder; the Drive side is made by each test.
struct RestoreWizardBase : ::testing::Test {
    test::TScopedConfigDir Config;
    // Answers are the scripted replies to message boxes, Shown records each box that comes up,
    // LastText gives the newest one and PickedFolder answers the folder browser; cases clear Shown
    // and refill Answers before they click.
    test::TScriptedDialogs Dialogs;
    // Made again by every Open and reset at the end of each loop case; TearDown only handles the
    // wizard that is still alive when the test ends.
    std::unique_ptr<TRestoreWizard> Form;
    // Started once the window is shown: from there on the window thread must never stall.
    test::TEventLoopStallProbe* Probe = nullptr;

    // A wizard that is still running is rejected first, so its work is asked to stop. Workers are
    // then waited for before the form is destroyed, so nothing pending reaches a deleted window.
    // The cloud caches are forgotten last, so the next test does not see this test's account or
    // files.
    void TearDown() override {
        if (Form && Form->IsRunning())
            Form->reject();
        WaitForWorkers();
        Form.reset();
        test::ForgetCloudDbCaches();
    }
    // Caches are forgotten before each new wizard, so it reads the account and plans afresh. The
    // window must be exposed before the probe starts, and the probe before Start, so the stall
    // measure covers the shown window and all the work Start begins.
    void Open() {
        test::ForgetCloudDbCaches();
        Form = std::make_unique<TRestoreWizard>();
        Form->show();
        QApplication::setActiveWindow(Form.get());
        // A failing ASSERT in this helper leaves only Open, which is why callers follow it with
        // their own ASSERT on the page they expect.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        if (Probe)
            Probe->Start();
        Form->Start();
    }
    // Looks the widget up by object name; a missing one is recorded as a non-fatal failure that
    // names it, and nullptr is returned.
    template <class T = QWidget> T* Find(const char* name) {
        T* w = Form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
    // Used both in checks and after << as context, so a failure shows what the status or result
    // label said.
    std::string Text(const char* name) { return Find<QLabel>(name)->text().toStdString(); }
    // Both conditions are needed because the page can switch before its loading has finished. The
    // default of 120000 ms leaves room for emulator and Firebird work.
    bool WaitForPage(int page, int timeoutMs = 120000) {
        return test::WaitUntil([&] { return Form->CurrentPage() == page && !Form->IsBusy(); }, timeoutMs);
    }
    // From the start to the backup page of the only plan.
    void ToBackupPage() {
        Open();
        // The account status label is printed on failure, since that is where a sign-in or listing
        // problem shows.
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PagePlan)) << Text("lblAccountStatus");
        // Each fixture's SetUp saves exactly one plan.
        ASSERT_EQ(Find<QTreeWidget>("ListViewPlans")->topLevelItemCount(), 1);
        Click("btnNext");
        // While the backups are listed, no other plan can be chosen for them.
        EXPECT_TRUE(Form->IsBusy());
        EXPECT_FALSE(Find<QTreeWidget>("ListViewPlans")->isEnabled());
        // A failed listing ends in a message box, so its text is the useful context here.
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageBackup)) << Dialogs.LastText();
    }
    // Index 0 is the newest point and index 1 the older one; the Firebird fixture runs twice, so
    // there are exactly two. For example, ToTargetPage(1) picks the first run, whose rows are
    // kFirstRows.
    void ToTargetPage(int point) {
        ToBackupPage();
        auto* points = Find<QTreeWidget>("ListViewPoints");
        ASSERT_EQ(points->topLevelItemCount(), 2);
        EXPECT_EQ(points->indexOfTopLevelItem(points->currentItem()), 0); // the newest by default
        points->setCurrentItem(points->topLevelItem(point));
        Click("btnNext");
        // No wait is needed: moving from the backup page to the target page happens within the
        // click.
        ASSERT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
    }
};

// A Firebird plan run twice, the second time with a Turkish row more.
struct RestoreWizardFirebird : RestoreWizardBase {
    // Gives the plan (Plan), the database path (Db), the emulator (Emu), the fixture folder (Fx)
    // and Run, which backs the plan up once per call.
    std::unique_ptr<test::TDriveRun> Run;

    // Backups as encrypted RAR archives (through the rar stand-in).
    virtual bool Encrypted() const { return false; }

    // The first run backs up row 1. Row 2 is then inserted through an isql script, and the second
    // run backs up both rows. The geri folder, the parent of every target, is created empty, so
    // tests can compare its exact entries. In the encrypted variant the plan is changed and saved
    // before any run.
    void SetUp() override {
        Run = std::make_unique<test::TDriveRun>();
        if (Encrypted()) {
            // Saving the changed plan to the store makes the wizard list it with these settings.
            Run->Plan.UseCompression = Run->Plan.UseRarEncryption = true;
            TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({Run->Plan});
        }
        std::string file, message;
        ASSERT_TRUE(Run->Run(file, message)) << message;
        // SqlText quotes the database path and the inserted text for the script.
        test::IsqlScript(Run->Fx.File("change.sql"),
                         "CONNECT " + test::SqlText(Run->Db) + ";\nINSERT INTO musteri VALUES (2, " +
                             test::SqlText(kSecondRows[1].second) + ");\nCOMMIT;\n");
        // Drive keeps the times of revisions apart only by the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(Run->Run(file, message)) << message;
        std::filesystem::create_directories(Run->Fx.File("geri"));
    }
    // For example, Target("rev1.fdb") gives geri/rev1.fdb under the fixture folder.
    std::string Target(const char* name) { return Run->Fx.File(std::string("geri/") + name); }
    // The error_code overload makes a missing work folder yield an empty list, so "no folder" and
    // "empty folder" both count as no leftovers.
    std::vector<std::string> WorkLeftovers() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Run->Fx.File("tmp/VaultrixRestore"), ec))
            left.push_back(e.path().string());
        return left;
    }
};

// Restores the older point into rev1.fdb and then the newest into rev2.fdb, each with a fresh
// wizard and a fresh probe. It checks that no window gap reaches 100 ms, that no dialog appears,
// that each file holds the rows of its run, and that afterwards geri holds exactly the two files
// and the work folder is empty.
TEST_F(RestoreWizardFirebird, EachRestorePointComesBackIntoANewFileWithoutStallingTheWindow) {
    // Point is the index in ListViewPoints, File the name under geri, Rows what that point must
    // restore.
    const struct {
        int Point;
        const char* File;
        TFirebirdRows Rows;
    } cases[] = {{1, "rev1.fdb", kFirstRows}, {0, "rev2.fdb", kSecondRows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        // The probe is set before ToTargetPage, so Open starts it once the window is exposed. It
        // is cleared after Stop, so the next Open does not start a probe whose scope has ended.
        test::TEventLoopStallProbe probe;
        Probe = &probe;
        ToTargetPage(c.Point);
        // For a Firebird backup the wizard starts with replace unticked and asks for a file, not a
        // folder.
        EXPECT_FALSE(Find<QCheckBox>("chkReplace")->isChecked());
        EXPECT_TRUE(Find<QLineEdit>("edtTargetFile")->isVisible());
        EXPECT_FALSE(Find<QLineEdit>("edtTargetFolder")->isVisible());
        QTest::keyClicks(Find<QLineEdit>("edtTargetFile"), QString::fromStdString(Target(c.File)));
        // On the target page the Next button takes the restore label.
        EXPECT_EQ(Find<QPushButton>("btnNext")->text(), QStringLiteral("Geri &Yukle"));
        Click("btnNext");
        // The switch to the progress page happens within the click; while the run goes on, Next is
        // hidden and Cancel can be used.
        EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PageProgress);
        EXPECT_FALSE(Find<QPushButton>("btnNext")->isVisible());
        EXPECT_TRUE(Find<QPushButton>("btnCancel")->isEnabled());
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        probe.Stop();
        Probe = nullptr;
        // MaxGapMs must stay below 100; RawMaxGapMs is only printed to explain a failure.
        EXPECT_LT(probe.MaxGapMs(), 100) << probe.RawMaxGapMs();
        EXPECT_EQ(Text("lblResultTitle"), "Geri yukleme tamamlandi.") << Text("lblResult");
        // rfind(prefix, 0) == 0 is a starts-with test; the message may go on after the path.
        EXPECT_EQ(Text("lblResult").rfind("Veritabani geri yuklendi: " + Target(c.File), 0), 0u)
            << Text("lblResult");
        EXPECT_EQ(test::ReadFirebirdRows(Target(c.File)), c.Rows);
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
        // Ends this case's wizard, so the next iteration's Open builds a new one.
        Form.reset();
    }
    // No temporary or partial name may remain beside the two restored files.
    EXPECT_EQ(FolderEntries(Run->Fx.File("geri")), (std::vector<std::string>{"rev1.fdb", "rev2.fdb"}));
    EXPECT_TRUE(WorkLeftovers().empty());
}

// A backup Drive no longer hands out (its pin went) is not offered, and the page says how many
// were left out, so the user knows why a date is missing.
TEST_F(RestoreWizardFirebird, ABackupDriveNoLongerHandsOutIsNotOfferedAndTheCountIsShown) {
    // SHOP_.fbk is the backup file on Drive; each of the two runs made one revision of it.
    const std::vector<std::string> ids = test::RevisionIDs(Run->Emu, "SHOP_.fbk");
    ASSERT_EQ(ids.size(), 2u);
    // Unpinning ids.front() makes the emulator withhold that revision, so only one point should be
    // offered.
    test::SetRevisionPin(Run->Emu, Run->DriveFile("SHOP_.fbk").value("id", ""), ids.front(), false);
    ToBackupPage();
    auto* points = Find<QTreeWidget>("ListViewPoints");
    ASSERT_EQ(points->topLevelItemCount(), 1);
    EXPECT_EQ(points->indexOfTopLevelItem(points->currentItem()), 0);
    // The expected text is built with NotDownloadablePointsText, so the check follows that
    // function's wording for a count of 1.
    EXPECT_EQ(Text("lblBackupStatus"),
              "1 geri yukleme noktasi; en yenisi secili.\n" + NotDownloadablePointsText(1));
    // The remaining point is still restorable.
    EXPECT_TRUE(Find<QPushButton>("btnNext")->isEnabled());
}

// A real Firebird database with a different row already sits at geri/SHOP.FDB. Each case types a
// path, may tick replace, and expects exactly one dialog starting with the given text. The refused
// cases leave the wizard on the target page and the file and folder untouched. Only replace plus
// Yes restores, and it keeps the old file under a SHOP.FDB.eski- name.
TEST_F(RestoreWizardFirebird, AnExistingTargetIsReplacedOnlyByTheExplicitChoiceAndItsConfirmation) {
    const std::string existing = Target("SHOP.FDB");
    // Row 7 makes the old content tell apart from the restored rows; before holds its bytes for
    // the later comparisons.
    test::CreateFirebirdDatabase(existing, {{7, "yerel veri"}});
    const std::string before = test::ReadAll(existing);
    const struct {
        // Path is typed as is, Replace ticks chkReplace, and Answer is the scripted reply to the
        // one dialog.
        const char* Name;
        std::string Path;
        bool Replace;
        TMessageAnswer Answer;
        const char* Shown; // start of the warning, or the question
        bool Restored;
    } cases[] = {
        {"existing file, no choice", existing, false, TMessageAnswer::Ok,
         "Hedef veritabani dosyasi zaten var, ustune yazilmaz:", false},
        {"replace chosen, then No", existing, true, TMessageAnswer::No,
         "Var olan veritabani dosyasi degistirilecek:", false},
        {"a relative path", "geri/yeni.fdb", false, TMessageAnswer::Ok,
         "Hedef dosya tam yol olmali: ", false},
        {"a folder", Run->Fx.File("geri"), true, TMessageAnswer::Ok,
         "Hedef bir klasor, dosya degil: ", false},
        {"replace chosen, then Yes", existing, true, TMessageAnswer::Yes,
         "Var olan veritabani dosyasi degistirilecek:", true},
    };
    // The replacing case is last because it changes existing, and every earlier case relies on the
    // file being untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Dialogs.Shown.clear();
        Dialogs.Answers = {c.Answer};
        ToTargetPage(0);
        QTest::keyClicks(Find<QLineEdit>("edtTargetFile"), QString::fromStdString(c.Path));
        if (c.Replace)
            Find<QCheckBox>("chkReplace")->click();
        Click("btnNext");
        // Every case shows one dialog: a warning for the refusals, and the replace question for
        // the other cases.
        ASSERT_EQ(Dialogs.Shown.size(), 1u);
        EXPECT_EQ(Dialogs.Shown[0].Text.toStdString().rfind(c.Shown, 0), 0u) << Dialogs.LastText();
        if (!c.Restored) {
            EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
            EXPECT_EQ(test::ReadAll(existing), before);
            EXPECT_EQ(FolderEntries(Run->Fx.File("geri")), (std::vector<std::string>{"SHOP.FDB"}));
            Form.reset();
            continue;
        }
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        EXPECT_EQ(Text("lblResultTitle"), "Geri yukleme tamamlandi.") << Text("lblResult");
        // The restored database now sits under the existing name with both rows.
        EXPECT_EQ(test::ReadFirebirdRows(existing), kSecondRows);
        const auto entries = FolderEntries(Run->Fx.File("geri"));
        // Two entries are expected, the restored file and the old one kept under a new name; the
        // old one must hold the bytes from before.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].rfind("SHOP.FDB.eski-", 0), 0u) << entries[1];
        EXPECT_EQ(test::ReadAll(Run->Fx.File("geri/" + entries[1])), before);
    }
}

// A fake gbak makes the restore hang partway, once for the Cancel button and once for closing the
// window. In both cases the stop must not stall the window and must leave geri and the work folder
// empty.
TEST_F(RestoreWizardFirebird, ACancelOrACloseInTheMiddleLeavesNothingUnderTheFinalName) {
    // A gbak that has written part of the database and then takes its time.
    const std::string fake = Run->Fx.File("bin/gbak");
    std::filesystem::create_directories(Run->Fx.File("bin"));
    // The script takes its last argument as the output path, writes 5000 random bytes there and
    // then execs sleep 60, so a partial file exists while the restore waits.
    test::WriteAll(fake, "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                         "head -c 5000 /dev/urandom > \"$last\"\nexec sleep 60\n");
    // owner_all includes the execute bit, so the script can be run.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    TFirebirdBackupConfig fb = TAppConfig::Instance().GetFirebirdBackupConfig();
    // The configured gbak path is replaced, so the wizard's restore runs the fake script.
    fb.GBackPath = fake;
    TAppConfig::Instance().SetFirebirdBackupConfig(fb);
    for (bool closeWindow : {false, true}) {
        SCOPED_TRACE(closeWindow ? "window closed" : "Iptal");
        ToTargetPage(0);
        QTest::keyClicks(Find<QLineEdit>("edtTargetFile"), QString::fromStdString(Target("SHOP.FDB")));
        Click("btnNext");
        // Waits until the phase label names gbak, which means the fake is running and its partial
        // file exists.
        ASSERT_TRUE(
            test::WaitUntil([&] { return Text("lblPhase").find("gbak") != std::string::npos; }, 120000))
            << Text("lblPhase");
        test::TEventLoopStallProbe probe;
        probe.Start();
        if (closeWindow) {
            // Closing during a run keeps the window open and running with Cancel disabled until
            // the clean-up ends. Only then does the window hide with a Rejected result.
            Form->close();
            // The window waits for the clean-up instead of leaving it behind.
            EXPECT_TRUE(Form->isVisible());
            EXPECT_TRUE(Form->IsRunning());
            EXPECT_FALSE(Find<QPushButton>("btnCancel")->isEnabled());
            ASSERT_TRUE(test::WaitUntil([&] { return !Form->isVisible(); }, 60000));
            EXPECT_FALSE(Form->IsRunning());
            EXPECT_EQ(Form->result(), QDialog::Rejected);
        } else {
            // Cancel instead ends on the result page with the window still open.
            Click("btnCancel");
            ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult, 60000));
            EXPECT_EQ(Text("lblResultTitle").rfind("Geri yukleme iptal edildi", 0), 0u)
                << Text("lblResultTitle");
            EXPECT_TRUE(Form->isVisible());
        }
        probe.Stop();
        EXPECT_LT(probe.MaxGapMs(), 100) << probe.RawMaxGapMs();
        // The partial output must not be left under the final name, nor anywhere in the work
        // folder.
        EXPECT_EQ(FolderEntries(Run->Fx.File("geri")), std::vector<std::string>());
        EXPECT_TRUE(WorkLeftovers().empty());
        Form.reset();
    }
}

// Checks each page for accessibility problems and clipped controls, going back from the target
// page to the account page and then forward through a real restore to the result page.
TEST_F(RestoreWizardFirebird, EveryPageIsReadableAndReachable) {
    ToTargetPage(0);
    // processEvents lets layouts settle before each page is scanned.
    const auto check = [&](const char* page) {
        SCOPED_TRACE(page);
        QApplication::processEvents();
        EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());
        EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
    };
    check("target");
    Click("btnBack");
    check("backup");
    Click("btnBack");
    check("plan");
    Click("btnBack");
    check("account");
    // Two clicks go from the account page to the plan page, and then from the plan page to the
    // backup listing, which is awaited.
    Click("btnNext");
    Click("btnNext");
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PageBackup));
    Click("btnNext");
    // The new file is not there yet: its folder is picked and a name beside the source proposed.
    Dialogs.PickedFolder = QString::fromStdString(Run->Fx.File("geri"));
    Click("btnBrowseTargetFile");
    EXPECT_EQ(Find<QLineEdit>("edtTargetFile")->text().toStdString(), Target("SHOP_GERI.FDB"));
    Click("btnNext");
    // The progress page is checked right after the click, while the restore is still running.
    check("progress");
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
    check("result");
}

// The page checks again at scale 2, in a process of its own (the scale is fixed at start).
TEST(ScaledRestoreWizard, EveryPageAtScale2) {
    // Runs the named test in a child process at scale "2" and expects an empty result back from
    // that run.
    EXPECT_EQ(test::RunTestAtScale("RestoreWizardFirebird.EveryPageIsReadableAndReachable", "2"), "");
}

// Runs the plan's test restore first against good backups and then after one byte of the newest
// revision's stored blob is changed. The damaged pass must report an MD5 mismatch for SHOP_.
// btnAgain returns to the plan page, and no work files may remain. The good pass runs first
// because the change is never undone.
TEST_F(RestoreWizardFirebird, TestRestoreOfThePlanShowsItsOutcome) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged on Drive" : "good");
        if (damaged) {
            // One byte of the newest backup flipped where Drive keeps it; its listed MD5 stays.
            for (const auto& f : Run->Emu.DriveFiles())
                if (f.value("name", "") == "SHOP_.fbk") {
                    const std::string blob =
                        Run->Emu.StateFolder() + "/state/blobs/" + f["revisions"].back().value("id", "");
                    // The blob is opened for both reading and writing in binary mode, so the byte
                    // is changed in place.
                    std::fstream data(blob, std::ios::in | std::ios::out | std::ios::binary);
                    ASSERT_TRUE(data.good()) << blob;
                    data.seekg(100);
                    char c = 0;
                    data.get(c);
                    data.seekp(100);
                    // XOR with 0x5A always gives a byte different from the one read, so the
                    // content no longer matches its listed MD5.
                    data.put(static_cast<char>(c ^ 0x5A));
                }
        }
        Open();
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PagePlan)) << Text("lblAccountStatus");
        // A plan without RAR encryption needs no password for its test restore.
        EXPECT_FALSE(Find<QLineEdit>("edtVerifyPassword")->isVisible());
        Click("btnVerify");
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        EXPECT_EQ(Text("lblResultTitle"), damaged ? "Test restore basarisiz." : "Test restore basarili.")
            << Text("lblResult");
        EXPECT_EQ(Text("lblResult")
                      .rfind(damaged ? "Test restore basarisiz: SHOP_: MD5 uyusmuyor"
                                     : "Test restore basarili: SHOP_",
                             0),
                  0u)
            << Text("lblResult");
        // btnAgain leads back to the plan page.
        Click("btnAgain");
        EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PagePlan);
        EXPECT_TRUE(WorkLeftovers().empty());
        Form.reset();
    }
}

// Only Encrypted changes, so SetUp saves the plan with compression and RAR encryption before both
// runs.
struct RestoreWizardRar : RestoreWizardFirebird {
    bool Encrypted() const override { return true; }
};

// The archive password is asked for, masked, and goes nowhere but to the archive tool.
TEST_F(RestoreWizardRar, ThePasswordIsAskedMaskedAndNeverLogged) {
    // The logger writes into the test's configuration folder, so the log can be read back at the
    // end.
    InitLogger(Config.Path());
    const std::string right = Run->Plan.RarPassword;
    // Name is the trace label, Password is what gets typed, and Title is the result title expected
    // once the restore runs.
    const struct {
        const char* Name;
        std::string Password;
        const char* Warning; // nullptr: the restore runs
        const char* Title;
    } cases[] = {
        {"no password", "", "Sifreli RAR arsivi icin sifreyi yazin.", nullptr},
        {"a wrong password", "yanlis-Sifre-42", nullptr, "Geri yukleme basarisiz."},
        {"the right password", right, nullptr, "Geri yukleme tamamlandi."},
    };
    // Only the wrong and the right password actually run; the later checks on rar.fdb show the
    // failed run left nothing behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Dialogs.Shown.clear();
        // Point 1 is the first run, so rar.fdb must come back with kFirstRows.
        ToTargetPage(1);
        auto* password = Find<QLineEdit>("edtRarPassword");
        // An encrypted backup shows the password field on the target page, masked.
        ASSERT_TRUE(password->isVisible());
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        QTest::keyClicks(Find<QLineEdit>("edtTargetFile"), QString::fromStdString(Target("rar.fdb")));
        QTest::keyClicks(password, QString::fromStdString(c.Password));
        Click("btnNext");
        if (c.Warning) {
            EXPECT_EQ(Dialogs.LastText(), c.Warning);
            EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
            Form.reset();
            continue;
        }
        // The field is emptied once the restore starts, and it stays empty for the whole run.
        EXPECT_TRUE(password->text().isEmpty()); // not kept in the window while it runs
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        EXPECT_EQ(Text("lblResultTitle"), c.Title) << Text("lblResult");
        // Neither the wrong nor the right password may appear in the result text.
        EXPECT_EQ(Text("lblResult").find(c.Password), std::string::npos);
        Form.reset();
    }
    // Only the right-password run wrote rar.fdb; the failed run left no file in geri and nothing
    // in the work folder.
    EXPECT_EQ(test::ReadFirebirdRows(Target("rar.fdb")), kFirstRows);
    EXPECT_EQ(FolderEntries(Run->Fx.File("geri")), (std::vector<std::string>{"rar.fdb"}));
    EXPECT_TRUE(WorkLeftovers().empty());

    // The test restore of the plan asks for it too.
    Open();
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PagePlan));
    // On the plan page, an encrypted plan's test restore shows its own password field.
    ASSERT_TRUE(Find<QLineEdit>("edtVerifyPassword")->isVisible());
    QTest::keyClicks(Find<QLineEdit>("edtVerifyPassword"), QString::fromStdString(right));
    Click("btnVerify");
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
    EXPECT_EQ(Text("lblResultTitle"), "Test restore basarili.") << Text("lblResult");

    // The log is read before CloseLogger. It must record the restore start, which proves logging
    // ran, yet hold neither password.
    const std::string log = test::ReadAll(GetLogFilePath());
    CloseLogger();
    EXPECT_NE(log.find("Geri yukleme basladi"), std::string::npos);
    EXPECT_EQ(log.find(right), std::string::npos);
    EXPECT_EQ(log.find("yanlis-Sifre-42"), std::string::npos);
}

// A folder plan run twice: a.txt changes and c.txt is new the second time.
struct RestoreWizardFolder : RestoreWizardBase {
    // Provides the emulator, the signed-in account and the fixture folder (Fx) for the plan and
    // its source files.
    std::unique_ptr<test::TSignedInAccount> Account;
    // A time about 1.1 s after the first run and at least 1.1 s before the second, so an as-of
    // restore at Between picks the first run's contents.
    TDateTime Between = 0;

    // The first run backs up a.txt=v1 and alt/b.txt=b1. Between is then taken with about 1.1 s on
    // each side, and the second run backs up v2, b2 and the new c.txt. The source files are
    // rewritten under Belgeler, so the second run sees them changed.
    void SetUp() override {
        Account = std::make_unique<test::TSignedInAccount>();
        TBackupPlan plan = Account->FolderPlan("{WIZ-FOLDER}", {{"a.txt", "v1"}, {"alt/b.txt", "b1"}});
        TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});
        std::string file, message;
        ASSERT_TRUE(Account->Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Between = Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        test::WriteAll(Account->Fx.File("Belgeler/a.txt"), "v2");
        test::WriteAll(Account->Fx.File("Belgeler/alt/b.txt"), "b2");
        test::WriteAll(Account->Fx.File("Belgeler/c.txt"), "yeni");
        ASSERT_TRUE(Account->Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
        test::PinEveryRevision(Account->Emu); // the first run's contents stay downloadable
    }
};

// The first case restores the whole tree as of Between into an empty folder and expects v1 and b1
// only, since c.txt did not exist then. The second restores the newest alt sub-folder into a
// folder that already has b.txt. The existing file is kept, and the restored one takes the name
// b_1.txt.
TEST_F(RestoreWizardFolder, ThePlanComesBackAsOfATimeOrOneSubFolderWithoutOverwriting) {
    const struct {
        const char* Name;
        bool AsOf;
        const char* TreeFolder; // chosen in the tree; nullptr: the whole tree
        std::map<std::string, std::string> Existing;
        std::map<std::string, std::string> Expected;
    } cases[] = {
        {"as of the time between", true, nullptr, {}, {{"a.txt", "v1"}, {"alt/b.txt", "b1"}}},
        {"newest sub-folder into a folder with a file of that name",
         false,
         "alt",
         {{"b.txt", "benim"}},
         {{"b.txt", "benim"}, {"b_1.txt", "b2"}}},
    };
    // The counter gives each case its own folder, geri1 and geri2.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string target = Account->Fx.File("geri" + std::to_string(++n));
        // Prepared files are written before the wizard opens; a case with none leaves the folder
        // for the wizard to create.
        for (const auto& [rel, content] : c.Existing) {
            std::filesystem::create_directories(target);
            test::WriteAll(JoinPath(target, rel), content);
        }
        ToBackupPage();
        // A folder plan shows a tree of folders instead of the list of points.
        auto* tree = Find<QTreeWidget>("TreeFolders");
        EXPECT_TRUE(tree->isVisible());
        EXPECT_FALSE(Find<QTreeWidget>("ListViewPoints")->isVisible());
        if (c.TreeFolder) {
            // MatchRecursive finds alt below the root item; exactly one match is required.
            const auto found =
                tree->findItems(QString::fromLatin1(c.TreeFolder), Qt::MatchExactly | Qt::MatchRecursive);
            ASSERT_EQ(found.size(), 1);
            tree->setCurrentItem(found[0]);
        }
        Click("btnNext");
        ASSERT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
        // The sub-folder field mirrors the tree choice and is empty when no folder is chosen;
        // folder restores never offer replace.
        EXPECT_EQ(Find<QLineEdit>("edtSubFolder")->text().toStdString(), c.TreeFolder ? c.TreeFolder : "");
        EXPECT_FALSE(Find<QCheckBox>("chkReplace")->isVisible());
        QTest::keyClicks(Find<QLineEdit>("edtTargetFolder"), QString::fromStdString(target));
        if (c.AsOf) {
            Find<QCheckBox>("chkAsOf")->click();
            // The as-of time goes through whole seconds: casting drops the fraction, which moves
            // it back by less than 1 s, so it still lies after the first run and before the
            // second.
            Find<QDateTimeEdit>("dtAsOf")->setDateTime(
                QDateTime::fromSecsSinceEpoch(static_cast<qint64>(LocalDateTimeToUnix(Between))));
        }
        Click("btnNext");
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        EXPECT_EQ(Text("lblResultTitle"), "Geri yukleme tamamlandi.") << Text("lblResult");
        std::map<std::string, std::string> got;
        // The FileExists filter keeps got to file entries, so it can be compared with Expected.
        for (const auto& rel : FolderEntries(target))
            if (FileExists(JoinPath(target, rel)))
                got[rel] = test::ReadAll(JoinPath(target, rel));
        EXPECT_EQ(got, c.Expected);
        Form.reset();
    }
}

// A SQL Server plan of the stand-in server, backed up full and then differential; the server writes
// to D:\Yedek on its own disk, which this machine sees as a mounted share.
struct RestoreWizardSql : RestoreWizardBase {
    std::unique_ptr<test::TSignedInAccount> Account;

    // The SQL Server configuration and the plan are saved first, and then a full and a
    // differential backup are made, so the wizard has points to list.
    void SetUp() override {
        Account = std::make_unique<test::TSignedInAccount>();
        test::TEngineFixture& fx = Account->Fx;
        TBackupPlan plan = test::StandInSqlPlan(fx);
        TAppConfig::Instance().SetMSSQLBackupConfig(fx.Config);
        TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({plan});
        test::BackUpFullThenDiff(fx, plan);
    }
    // Reads sqlcmd.json from the fixture folder; its "restored" member is checked for the typed
    // database names.
    TJson ServerState() { return TJson::parse(test::ReadAll(Account->Fx.File("sqlcmd.json"))); }
};

// Types a database name on the target page and expects the restore to use exactly that name. A
// name holding ] and ' must still come out right. An existing name fails unless replace is ticked,
// and a ticked replace asks first and does nothing on No.
TEST_F(RestoreWizardSql, TheDatabaseGoesUnderTheTypedNameAndReplacesOnlyWhenChosenAndConfirmed) {
    const struct {
        const char* Name;
        std::string Database;
        bool Replace;
        TMessageAnswer Answer;
        const char* Title; // nullptr: the wizard stays on the target page
        const char* Message;
    } cases[] = {
        {"a new name holding ] and '", "Stok ]Kopya'", false, TMessageAnswer::Ok, "Geri yukleme tamamlandi.",
         nullptr},
        {"an existing database, not chosen", "Mevcut", false, TMessageAnswer::Ok, "Geri yukleme basarisiz.",
         "Veritabani zaten var, ustune yazilmadi: Mevcut"},
        {"an existing database, chosen and then No", "Mevcut", true, TMessageAnswer::No, nullptr, nullptr},
        {"an existing database, chosen and confirmed", "Mevcut", true, TMessageAnswer::Yes,
         "Geri yukleme tamamlandi.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Dialogs.Shown.clear();
        Dialogs.Answers = {c.Answer};
        ToTargetPage(0);
        // A SQL plan asks for a database name, not a file, and proposes Stok_Geri.
        auto* name = Find<QLineEdit>("edtTargetDatabase");
        ASSERT_TRUE(name->isVisible());
        EXPECT_FALSE(Find<QLineEdit>("edtTargetFile")->isVisible());
        EXPECT_EQ(name->text(), QStringLiteral("Stok_Geri"));
        name->clear();
        QTest::keyClicks(name, QString::fromStdString(c.Database));
        if (c.Replace)
            Find<QCheckBox>("chkReplace")->click();
        // Removed before each click, so no earlier case's record is left in it.
        std::filesystem::remove(Account->Fx.File("sqlcmd.log"));
        Click("btnNext");
        // Only a ticked replace asks a question; an unticked one goes straight to the run, and the
        // server refuses it with the expected message.
        EXPECT_EQ(Dialogs.Shown.size(), c.Replace ? 1u : 0u) << Dialogs.LastText();
        if (!c.Title) {
            EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
            // After No, no SQL call at all must have been made.
            EXPECT_TRUE(Account->Fx.SqlCalls().empty());
            Form.reset();
            continue;
        }
        ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
        EXPECT_EQ(Text("lblResultTitle"), c.Title) << Text("lblResult");
        // Failures are checked by their exact message; successes by the typed name appearing among
        // the databases the server restored.
        if (c.Message)
            EXPECT_EQ(Text("lblResult"), c.Message);
        else
            EXPECT_TRUE(ServerState()["restored"].contains(c.Database)) << ServerState().dump();
        Form.reset();
    }
}

// A stored account whose password was changed elsewhere: the wizard says so and goes no further.
// A new server of an encrypting account: the wizard asks for the recovery passphrase, refuses a
// wrong one with the reason and keeps nothing of it, and the right one brings the backup back.
struct RestoreWizardEncryptedAccount : RestoreWizardBase {
    // Checked at the end to be absent from the log, in part or in full.
    static constexpr const char* kPassphrase = "mavi kapi yedi limon";
    std::unique_ptr<test::TDriveRun> Run;

    // Encryption is enabled with the passphrase and one backup is run. Then the local encryption
    // file is deleted, so the wizard must unlock with the passphrase.
    void SetUp() override {
        Run = std::make_unique<test::TDriveRun>();
        std::string kit, message, file;
        ASSERT_TRUE(TActiveAccountEncryption().Encryption().Enable(kPassphrase, kit, message)) << message;
        ASSERT_TRUE(Run->Run(file, message)) << message;
        // What a new machine of the account has: the sign-in, not the key.
        ASSERT_TRUE(std::filesystem::remove(LocalEncryptionPath(TAppConfig::Instance().GetConfigDir())));
    }
};

TEST_F(RestoreWizardEncryptedAccount, TheRecoveryPassphraseOpensTheBackupsOfANewMachine) {
    // The wizard stops on the account page here, so the wait is for it to stop being busy rather
    // than for a page.
    Open();
    ASSERT_TRUE(test::WaitUntil([&] { return !Form->IsBusy(); }, 120000));
    ASSERT_EQ(Form->CurrentPage(), TRestoreWizard::PageAccount) << Text("lblAccountStatus");
    ASSERT_TRUE(Find("pnlUnlock")->isVisible()) << Text("lblAccountStatus");
    EXPECT_NE(Text("lblAccountStatus").find("Yedekler sifreli"), std::string::npos)
        << Text("lblAccountStatus");
    EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());
    EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
    // The screenshot is saved only when VAULTRIX_TEST_IMAGE_DIR is set.
    if (const std::string keep = GetEnv("VAULTRIX_TEST_IMAGE_DIR"); !keep.empty()) {
        EXPECT_TRUE(
            test::SaveWindowImage(Form.get(), QString::fromStdString(keep + "/RestoreWizard-unlock.png")));
    }

    auto* edit = Find<QLineEdit>("edtPassphrase");
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // A wrong passphrase must be refused with its reason, clear the field, and write no local key
    // file.
    QTest::keyClicks(edit, QStringLiteral("yanlis parola 1234"));
    Click("btnUnlock");
    ASSERT_TRUE(test::WaitUntil([&] { return !Form->IsBusy(); }, 120000));
    EXPECT_NE(Text("lblAccountStatus").find("parolasi yanlis"), std::string::npos)
        << Text("lblAccountStatus");
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(FileExists(LocalEncryptionPath(TAppConfig::Instance().GetConfigDir())));

    test::TEventLoopStallProbe probe;
    probe.Start();
    // Return in the field unlocks like the button; the probe covers the unlock until the plan page
    // shows.
    QTest::keyClicks(edit, QString::fromUtf8(kPassphrase));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PagePlan)) << Text("lblAccountStatus");
    probe.Stop();
    EXPECT_LT(probe.MaxGapMs(), 100) << probe.RawMaxGapMs(); // the key derivation runs beside the window
    EXPECT_TRUE(Find("pnlUnlock")->isHidden());
    Click("btnNext");
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PageBackup)) << Dialogs.LastText();
    Click("btnNext");
    ASSERT_EQ(Form->CurrentPage(), TRestoreWizard::PageTarget);
    // Only one run was made, so the default newest point is that run and the file must hold
    // kFirstRows.
    const std::string target = Run->Fx.File("geri.fdb");
    QTest::keyClicks(Find<QLineEdit>("edtTargetFile"), QString::fromStdString(target));
    Click("btnNext");
    ASSERT_TRUE(WaitForPage(TRestoreWizard::PageResult));
    EXPECT_EQ(Text("lblResultTitle"), "Geri yukleme tamamlandi.") << Text("lblResult");
    EXPECT_EQ(test::ReadFirebirdRows(target), kFirstRows);
    // The log is read from log.txt in the configuration folder; neither passphrase may appear in
    // it.
    const std::string log = test::ReadAll(JoinPath(TAppConfig::Instance().GetConfigDir(), "log.txt"));
    EXPECT_EQ(log.find("mavi kapi"), std::string::npos);
    EXPECT_EQ(log.find("yanlis parola"), std::string::npos);
}

// The emulator is seeded with the account, and the stored credentials hold a different password.
// The wizard must stay on the account page showing the sign-in error, with Next disabled and only
// the account change offered.
TEST_F(RestoreWizardBase, AStoredAccountThatNoLongerSignsInStopsAtTheFirstPage) {
    test::TEmulatorFixture emu(test::AccountSeed());
    ASSERT_TRUE(SaveStoredAccount({"demo", "eski-sifre", "Demo Musteri"}));
    Open();
    ASSERT_TRUE(test::WaitUntil([&] { return !Form->IsBusy(); }, 60000));
    EXPECT_EQ(Form->CurrentPage(), TRestoreWizard::PageAccount);
    EXPECT_EQ(Text("lblAccountStatus"), "Giris yapilamadi: Hatali sifre.");
    EXPECT_FALSE(Find<QPushButton>("btnNext")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("btnChangeAccount")->isEnabled());
    EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());
}

} // namespace
} // namespace vaultrix
