// The main window driven through its real widgets: lists, cards, status bar and the buttons that
// change plans, against the emulator and the real plan and activity stores.
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "desktop/MainFormFixture.h"
#include "desktop/frmPlanMonitor.h"
#include "platform/uFileLock.h"
#include "platform/uFileVersion.h"
#include "platform/uTextUtils.h"

namespace vaultrix::test {
namespace {

// With plans absent but an account signed in, every count card reads zero, the last-run card shows
// a dash and the versions list holds one guidance row under "Durum". The title ends in the build
// version. The transfer panel stays hidden because nothing is running, and no dialog may appear.
TEST_F(MainFormTest, WithoutPlansShowsEmptyCardsTheSingleDurumRowAndTheAccount) {
    SignIn();
    Open();
    EXPECT_EQ(Form->windowTitle().toStdString(), "Korvane Bulut Yedekleme v" + GetBuildVersion());
    EXPECT_EQ(Text("CardTotalValue"), "0");
    EXPECT_EQ(Text("CardActiveValue"), "0");
    EXPECT_EQ(Text("CardRunningValue"), "0");
    EXPECT_EQ(Text("CardLastRunValue"), "-");
    EXPECT_EQ(Rows("ListViewFiles").size(), 0u);
    EXPECT_EQ(Rows("ListViewVersions"), (std::vector<std::vector<std::string>>{
                                            {"Durum", "Bir gorev secin veya + Yeni ile gorev olusturun."}}));
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
    EXPECT_EQ(Text("lblSelectedMeta"), "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz.");
    EXPECT_EQ(Text("StatusPanel0"), "");
    EXPECT_EQ(Text("StatusPanel1"), "Toplam 0 gorev, aktif 0 gorev");
    EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: Demo Musteri (demo)");
    EXPECT_EQ(Text("lblServiceStatusValue"), "Çalışıyor");
    EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
    EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
    KeepImage("MainForm-empty");
}

// Two plans are stored: a daily SQL plan with two databases and a disabled folder plan that is the
// only one with a last run time.
TEST_F(MainFormTest, ADisabledPlanIsMarkedPasifAndNotCountedAndRefreshKeepsTheSelection) {
    TBackupPlan daily = Plan("{A}", "Muhasebe", "sql");
    daily.DatabaseName = "MUHASEBE;STOK";
    daily.AutoRun = true;
    daily.ScheduleType = "Daily";
    daily.ScheduleTime = "02:30";
    TBackupPlan off = Plan("{B}", "Arsiv", "folder");
    off.Enabled = false;
    off.SourceFolder = "/srv/arsiv";
    off.LastRunAt = EncodeDateTime(2026, 3, 4, 21, 5);
    StorePlans({daily, off});
    SignIn();
    Open();
    // The database list "MUHASEBE;STOK" is shown split on the semicolon and joined by a comma and
    // space. The disabled plan's name gets the "(Pasif)" suffix, and its folder "/srv/arsiv" shows
    // only its last path part.
    EXPECT_EQ(Rows("ListViewFiles"),
              (std::vector<std::vector<std::string>>{{"Muhasebe", "MUHASEBE, STOK", "Gunluk 02:30"},
                                                     {"Arsiv (Pasif)", "arsiv", "Manuel"}}));
    // The disabled plan still counts in the total but not in the active card or in the status
    // bar's active count.
    EXPECT_EQ(Text("CardTotalValue"), "2");
    EXPECT_EQ(Text("CardActiveValue"), "1");
    // The last-run card shows the disabled plan's time, since it is the only stored run.
    EXPECT_EQ(Text("CardLastRunValue"), "04.03.2026 21:05");
    EXPECT_EQ(Text("StatusPanel1"), "Toplam 2 gorev, aktif 1 gorev");

    SelectRow(1);
    EXPECT_EQ(Text("lblSelectedPlan"), "Arsiv");
    EXPECT_EQ(Text("lblSelectedMeta"), "Klasor  \u2022  arsiv  \u2022  Manuel");
    EXPECT_EQ(Detail("Kaynak Klasor"), "/srv/arsiv");
    EXPECT_EQ(Memo(), "Bu plan icin henuz izleme verisi yok.");
    // ToolButton4 re-reads the plan file; the second row survives the refresh, so both the
    // selection and the title stay on it.
    Click("ToolButton4");
    WaitIdle();
    EXPECT_EQ(SelectedRow(), 1);
    EXPECT_EQ(Text("lblSelectedPlan"), "Arsiv");

    // The row is gone after another program removed the plan: nothing stays selected.
    StorePlans({daily});
    Click("ToolButton4");
    WaitIdle();
    // With row 1 gone the selection is cleared and the header falls back to its placeholder,
    // rather than moving to another plan.
    EXPECT_EQ(SelectedRow(), -1);
    EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
}

// The stage and the events go to the activity store under the plan's ID, which is how the memo
// finds them for the selected row.
TEST_F(MainFormTest, TheActivityMemoListsTheNewestEventFirst) {
    StorePlans({Plan("{A}", "Muhasebe", "sql")});
    TPlanActivitySnapshot snapshot;
    snapshot.PlanID = "{A}";
    snapshot.PlanName = "Muhasebe";
    snapshot.CurrentStage = "Upload";
    // The events are stored oldest first: 09:15, then 09:20.
    snapshot.RecentEvents = {{EncodeDateTime(2026, 5, 1, 9, 15), "Basladi", "Plan calisiyor"},
                             {EncodeDateTime(2026, 5, 1, 9, 20), "Upload", "Dosya yukleniyor"}};
    TPlanActivityStore(Config.Path()).UpsertActivitySnapshot(snapshot);
    Open();
    SelectRow(0);
    // The memo reverses the stored order, so 09:20 comes before 09:15. Each line is day.month,
    // time, stage and text, separated by two spaces.
    EXPECT_EQ(Memo(), "01.05 09:20  Upload  Dosya yukleniyor\n01.05 09:15  Basladi  Plan calisiyor");
    // The current stage "Upload" is appended as a fourth part of the meta line after type,
    // database and schedule.
    EXPECT_EQ(Text("lblSelectedMeta"), "SQL  \u2022  Muhasebe  \u2022  Manuel  \u2022  Upload");
}

TEST_F(MainFormTest, AHostilePlanNameIsShownAsPlainText) {
    // The plan file is writable by every member of the shared group: its texts are not markup.
    const std::string name = "<img src=\"/etc/passwd\"><b>Sahte</b> &amp; plan";
    StorePlans({Plan("{A}", name, "sql")});
    Open();
    SelectRow(0);
    QLabel* title = Find<QLabel>("lblSelectedPlan");
    EXPECT_EQ(title->text().toStdString(), name);
    // The text matching is not enough on its own; the label's format must also be plain, or a
    // rich-text label would render the tags.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(Rows("ListViewFiles")[0][0], name);
}

TEST_F(MainFormTest, TheQuotaCardShowsUseAgainstTheLimit) {
    // The limit is 2 << 30 bytes (2 GiB) and the use is 1536 << 20 bytes (1.5 GiB), so the card
    // shows use before limit.
    Emu.SetQuota(kEmulatorDriveUser, 2LL << 30, 1536LL << 20);
    SignIn();
    Open();
    EXPECT_EQ(Text("CardDriveQuotaValue"), "1.5 GB / 2.0 GB");
    // 1.5 of 2 GiB is 75 percent, which the quota bar holds as the value 750.
    EXPECT_EQ(Find<QProgressBar>("ProgressDriveQuota")->value(), 750);
}

// No SignIn here, so there is no drive token: the card reads "not connected", the bar stays at
// zero and the account panel shows a dash.
TEST_F(MainFormTest, TheQuotaCardWithoutADriveTokenSaysNotConnected) {
    Open();
    EXPECT_EQ(Text("CardDriveQuotaValue"), "Bagli degil");
    EXPECT_EQ(Find<QProgressBar>("ProgressDriveQuota")->value(), 0);
    EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: -");
}

TEST_F(MainFormTest, TheServiceCardShowsEveryStateInTextAndColour) {
    const struct {
        const char* Load;
        const char* Active;
        const char* Text;
        const char* Background;
    } cases[] = {
        {"not-found", "inactive", "Kurulu değil", "#8a4442"},
        {"loaded", "inactive", "Durduruldu", "#8a4442"},
        {"loaded", "activating", "Başlatılıyor", "#c88100"},
        {"loaded", "deactivating", "Durduruluyor", "#c88100"},
        {"loaded", "active", "Çalışıyor", "#2c6b3a"},
        {"loaded", "reloading", "Bilinmiyor", "#374657"},
    };
    Open();
    // Each case sets the load and active states that systemctl reports, then the refresh button
    // reads them again. The last case is "reloading", which falls to "Bilinmiyor" in the slate
    // colour.
    for (const auto& c : cases) {
        Systemctl.Show(c.Load, c.Active);
        Click("ToolButton4");
        WaitIdle();
        EXPECT_EQ(Text("lblServiceStatusValue"), c.Text) << c.Active;
        EXPECT_EQ(CardColour("PanelServiceStatus"), c.Background) << c.Active;
    }
    // The dialog count is taken before the click so that NextMessage reads only the message this
    // click raises.
    const size_t before = Dialogs.Shown.size();
    Click("btnServiceStatus");
    // The message names the state from the last loop case, "Bilinmiyor", and points to the
    // settings window's service tab.
    EXPECT_EQ(NextMessage(before), "Servis durumu: Bilinmiyor\nKurulum ve baslatma islemlerini Ayarlar "
                                   "ekranindaki Servis sekmesinden yonetebilirsiniz.");

    // systemd not reachable: the card says so, in the slate colours; "Servis" gives the reason.
    Systemctl.Fail("Failed to connect to bus: No such file or directory\n");
    Click("btnServiceStatus");
    // The message carries systemctl's error text without its trailing newline.
    EXPECT_EQ(NextMessage(before + 1),
              "Servis durumu okunamadi: Failed to connect to bus: No such file or directory");
    // The card is checked only once the form is idle, after the failed read has reached it.
    WaitIdle();
    EXPECT_EQ(Text("lblServiceStatusValue"), "Okunamadi");
    // An unreadable service shares the slate colour used for an unknown state.
    EXPECT_EQ(CardColour("PanelServiceStatus"), "#374657");
}

TEST_F(MainFormTest, AddEditAndDeleteKeepTheRunStatusTheServiceWroteMeanwhile) {
    TBackupPlan first = Plan("{A}", "Muhasebe", "sql");
    TBackupPlan second = Plan("{B}", "Belgeler", "folder");
    second.SourceFolder = "/srv/belgeler";
    StorePlans({first, second});
    Open();

    // The service finishes a run of both plans after the window read the file.
    TBackupPlans onDisk = StoredPlans();
    for (TBackupPlan& p : onDisk) {
        p.LastRunAt = EncodeDateTime(2026, 6, 1, 3, 0);
        p.LastStatus = kPlanStatusSuccess;
        p.LastMessage = "Yedek alindi: " + p.Name;
        p.LastBackupFile = "/yedek/" + p.Name + ".bak";
        p.LastFullBackupAt = EncodeDateTime(2026, 6, 1, 3, 0);
    }
    StorePlans(onDisk);

    SelectRow(0);
    Edit = [](TBackupPlan& plan) {
        plan.Description = "Gece yedegi";
        // The editor also sets LastStatus, but the saved plan must keep the service's status:
        // run-result fields come from disk, not from the editor's copy.
        plan.LastStatus = "editorden";
    };
    Click("ToolButton2");
    TBackupPlans stored = StoredPlans();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].Description, "Gece yedegi");
    for (const TBackupPlan& p : stored) {
        // Both plans keep their run results, not only the edited one, because the whole file is
        // written back on save.
        EXPECT_EQ(p.LastStatus, kPlanStatusSuccess) << p.Name;
        EXPECT_EQ(p.LastMessage, "Yedek alindi: " + p.Name);
        EXPECT_EQ(p.LastBackupFile, "/yedek/" + p.Name + ".bak");
        EXPECT_EQ(p.LastRunAt, EncodeDateTime(2026, 6, 1, 3, 0));
        EXPECT_EQ(p.LastFullBackupAt, EncodeDateTime(2026, 6, 1, 3, 0));
    }
    EXPECT_EQ(SelectedRow(), 0);
    EXPECT_EQ(Detail("Son Durum"), kPlanStatusSuccess);

    // A new plan gets the defaults, a fresh ID, the last row and the selection.
    TBackupPlan seen;
    // The copy taken in the editor shows the defaults a new plan starts with, before the test
    // renames it.
    Edit = [&seen](TBackupPlan& plan) {
        seen = plan;
        plan.Name = "Yeni plan";
    };
    Click("ToolButton1");
    EXPECT_TRUE(seen.Enabled && seen.AutoRun && seen.RunOnServiceStart && seen.UseCompression &&
                seen.DeleteLocalAfterUpload && seen.CleanupFailedFiles && seen.RecordBackupHistoryFirebase);
    EXPECT_EQ(seen.BackupType, "sql");
    EXPECT_EQ(seen.ScheduleType, "periodic");
    EXPECT_EQ(seen.ScheduleTime, "02:00");
    EXPECT_EQ(seen.IntervalMinutes, 60);
    EXPECT_EQ(seen.UploadRetryCount, 2);
    EXPECT_EQ(seen.FailedFileRetentionHours, 24);
    stored = StoredPlans();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].Name, "Yeni plan");
    EXPECT_FALSE(stored[2].ID.empty());
    // Adding a plan also keeps the run status of the untouched plans.
    EXPECT_EQ(stored[1].LastStatus, kPlanStatusSuccess);
    EXPECT_EQ(SelectedRow(), 2);
    // The new plan counts as active because its defaults have Enabled set.
    EXPECT_EQ(Text("StatusPanel1"), "Toplam 3 gorev, aktif 3 gorev");

    // Delete asks first; No keeps the plan, Yes removes only it.
    SelectRow(0);
    // The answers are used in order: No for the first delete prompt and Yes for the second.
    Dialogs.Answers = {TMessageAnswer::No, TMessageAnswer::Yes};
    Click("btnDeletePlan");
    EXPECT_EQ(StoredPlans().size(), 3u);
    Click("btnDeletePlan");
    // Both prompts name the SQL type because the selected row 0 is the SQL plan.
    EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{"Secili SQL yedekleme gorevi silinsin mi?",
                                                         "Secili SQL yedekleme gorevi silinsin mi?"}));
    stored = StoredPlans();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].ID, "{B}");
    EXPECT_EQ(stored[0].LastStatus, kPlanStatusSuccess);
    // After the delete nothing is selected, even though another row remains.
    EXPECT_EQ(SelectedRow(), -1);
}

TEST_F(MainFormTest, ButtonsWithoutASelectionSayWhatIsMissing) {
    StorePlans({Plan("{A}", "Muhasebe", "sql")});
    Open();
    const struct {
        const char* Button;
        const char* Message;
    } cases[] = {
        {"ToolButton2", "Duzenlemek icin bir gorev secin."},
        {"ToolButton3", "Calistirmak icin bir gorev secin."},
        {"btnDeletePlan", "Silmek icin bir gorev secin."},
        {"btnDownloadBackups", "Indirmek icin bir gorev secin."},
    };
    for (const auto& c : cases) {
        // The count taken before each click keeps a message from an earlier button from matching
        // this one.
        const size_t before = Dialogs.Shown.size();
        Click(c.Button);
        EXPECT_EQ(NextMessage(before), c.Message);
        EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Information);
    }
    // No button reaches the editor or starts an operation without a selection.
    EXPECT_EQ(EditorCalls, 0);
    EXPECT_FALSE(Form->OperationRunning());
}

TEST_F(MainFormTest, IndirRefusesAFolderPlanAndStartsNothing) {
    TBackupPlan folder = Plan("{F}", "Belgeler", "folder");
    folder.SourceFolder = Work.Path();
    StorePlans({folder});
    Open();
    SelectRow(0);
    Click("btnDownloadBackups");
    // The refusal is the only dialog: no file picker opens and no worker thread starts.
    EXPECT_EQ(Dialogs.Texts(),
              (std::vector<std::string>{"Indirme ozelligi simdilik SQL yedek dosyalari icin kullanilir."}));
    EXPECT_TRUE(Dialogs.PickerTitles.empty());
    EXPECT_FALSE(Form->OperationRunning());
    EXPECT_EQ(RunningWorkerCount(), 0);
}

TEST_F(MainFormTest, TheRestoreProgramStartsInItsOwnFolderOrItsAbsenceIsNamed) {
    Open();
    // The restore program is looked up in the program folder, and the warning names that full
    // path.
    const std::string program = ProgramDir.File("VaultrixRestore");
    Click("btnRestore");
    EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{"Geri yükleme uygulaması bulunamadı:\n" + program}));
    EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Warning);

    // A restore program that notes where it was started.
    WriteAll(program, "#!/bin/sh\npwd > \"" + Work.File("started-in") + "\"\n");
    chmod(program.c_str(), 0755);
    Click("btnRestore");
    // The program is launched without waiting for it, so the test polls until the file it writes
    // appears.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(Work.File("started-in")) > 0; }));
    EXPECT_EQ(ReadAll(Work.File("started-in")), ProgramDir.Path() + "\n");
    // A successful start raises no dialog; the count is still the one warning from before.
    EXPECT_EQ(Dialogs.Shown.size(), 1u);

    // Present but not a program: the user hears why nothing opened.
    chmod(program.c_str(), 0644);
    Click("btnRestore");
    ASSERT_EQ(Dialogs.Shown.size(), 2u);
    EXPECT_EQ(Dialogs.Shown.back().Kind, TMessageKind::Error);
    // Only the start of the error text is fixed, since the reason after the path comes from the
    // failed launch.
    EXPECT_TRUE(StartsText("Geri yükleme uygulaması başlatılamadı:\n" + program, Dialogs.LastText()))
        << Dialogs.LastText();
}

TEST_F(MainFormTest, ThePlaceholderWindowsAnswerFromTheirButtons) {
    StorePlans({Plan("{A}", "Muhasebe", "sql")});
    Open();
    SelectRow(0);
    // "Ayarlar" opens the settings window, modal; cancelled here at once.
    QString settingsTitle;
    // The zero-delay timer is queued before the click, so it runs inside the settings window's
    // modal loop and can read its title and press Cancel.
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            settingsTitle = modal->windowTitle();
            if (auto* cancel = modal->findChild<QPushButton*>(QStringLiteral("btnCancel")))
                cancel->click();
        }
    });
    Click("ToolButton6");
    EXPECT_EQ(settingsTitle, "Ayarlar");
    // "Monitor" opens a monitor window of the main window.
    Click("ToolButton7");
    // The monitor window is created as a child of the main window, so exactly one is found under
    // it.
    ASSERT_EQ(Form->findChildren<TPlanMonitorForm*>().size(), 1);
    EXPECT_TRUE(Form->findChildren<TPlanMonitorForm*>().first()->isVisible());
    QTreeWidget* plans = Find<QTreeWidget>("ListViewFiles");
    const QRect row = plans->visualItemRect(plans->topLevelItem(0));
    // A single click first selects the row; the double click that follows asks for the cloud files
    // window, which only reports that it does not exist yet.
    QTest::mouseClick(plans->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QTest::mouseDClick(plans->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{"Bulut dosyalari penceresi bu surumde henuz yok."}));
}

TEST_F(MainFormTest, MenusCarryMnemonicsAndExitClosesTheWindow) {
    Open();
    QMenuBar* menu = Form->menuBar();
    QStringList captions;
    for (QAction* action : menu->actions())
        captions << action->text();
    // The "&" before a letter marks the Alt shortcut for each menu.
    EXPECT_EQ(captions, (QStringList{QStringLiteral("&Dosya"), QStringLiteral("&Ayarlar")}));
    QMenu* file = Find<QMenu>("miFile");
    QStringList items;
    for (QAction* action : file->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Güncellemeleri &Denetle"), QStringLiteral("Çı&kış")}));
    // Triggering Exit directly must hide the window, so the action is wired to close the form.
    Form->findChild<QAction*>(QStringLiteral("miExit"))->trigger();
    EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, EveryControlCanBeReachedByKeyboardAndHasAName) {
    StorePlans({Plan("{A}", "Muhasebe", "sql")});
    SignIn();
    Open();
    SelectRow(0);
    EXPECT_EQ(AccessibilityProblems(Form.get()), std::vector<std::string>{});
    // The tab order walks the plans, then their details, then the activity.
    std::vector<std::string> chain;
    // The focus chain is walked once around the form, keeping only widgets a user can reach with
    // Tab.
    for (QWidget* w = Form->nextInFocusChain(); w && w != Form.get(); w = w->nextInFocusChain())
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain.push_back(w->objectName().toStdString());
    // A missing name yields chain.size(), so the last check fails if the memo is not in the chain
    // at all.
    const auto at = [&](const std::string& name) {
        return std::find(chain.begin(), chain.end(), name) - chain.begin();
    };
    EXPECT_LT(at("ListViewFiles"), at("ListViewVersions"));
    EXPECT_LT(at("ListViewVersions"), at("MemoActivity"));
    EXPECT_LT(at("MemoActivity"), static_cast<long>(chain.size()));
    EXPECT_EQ(ClippedControls(Form.get()), std::vector<std::string>{});
}

} // namespace
} // namespace vaultrix::test
