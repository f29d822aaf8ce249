// The plan editor driven through its real widgets; the database listing asks the sqlcmd stand-in.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

#include "desktop/frmSQLTaskEdit.h"
#include "desktop/uDesktopWorker.h"
#include "engine/EngineTestSupport.h"
#include "foundation/uAppConfig.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/desktop/uDesktopTestSupport.h"

namespace vaultrix {
namespace {

// Builds a valid SQL plan whose databases are given as one semicolon-separated string. The split
// size, retry count and failed-file hours match the values the editor falls back to for bad input,
// as the Firebird round trip below shows.
TBackupPlan SqlPlan(const std::string& databases) {
    TBackupPlan plan;
    plan.ID = "{P-1}";
    plan.Name = "Gece";
    plan.BackupType = "sql";
    plan.DatabaseName = databases;
    plan.TempDirectory = "/srv/yedek";
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 60;
    plan.ScheduleTime = "02:00";
    plan.RarSplitVolumeMB = 1024;
    plan.UploadRetryCount = 2;
    plan.FailedFileRetentionHours = 24;
    plan.FullBackupIntervalMinutes = 43200;
    return plan;
}

// A fresh form for each test; Dialogs records every message box and folder picker the form opens.
struct PlanEditorTest : ::testing::Test {
    test::TScriptedDialogs Dialogs;
    std::unique_ptr<TSQLTaskEditForm> Form;

    void SetUp() override { Form = std::make_unique<TSQLTaskEditForm>(); }
    // Waits for background workers before the form is destroyed, so no listing is still running
    // when it goes away.
    void TearDown() override {
        WaitForWorkers();
        Form.reset();
    }
    void Show() {
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }
    // A missing widget is reported by its object name as a non-fatal failure, and null is
    // returned.
    template <class T = QWidget> T* Find(const QString& name) {
        T* w = Form->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(QLatin1String(name)); }
    QCheckBox* Check(const char* name) { return Find<QCheckBox>(QLatin1String(name)); }
    QComboBox* Combo(const char* name) { return Find<QComboBox>(QLatin1String(name)); }
    QListWidget* List() { return Find<QListWidget>(QStringLiteral("clbDatabases")); }
    QString Counts() { return Find<QLabel>(QStringLiteral("lblDatabaseSelection"))->text(); }
    QCheckBox* Day(int day) { return Find<QCheckBox>(QStringLiteral("chkDay%1").arg(day)); }
    void Click(const char* name) {
        QTest::mouseClick(Find<QPushButton>(QLatin1String(name)), Qt::LeftButton);
    }
    void SetText(const char* name, const QString& text) { Edit(name)->setText(text); }
    // Each visible list row as its text plus "+" when ticked or "-" when not, e.g. {"A+", "B-"}.
    std::vector<std::string> Shown() {
        std::vector<std::string> names;
        for (int i = 0; i < List()->count(); ++i)
            names.push_back(List()->item(i)->text().toStdString() +
                            (List()->item(i)->checkState() == Qt::Checked ? "+" : "-"));
        return names;
    }
    // SaveToPlan writes onto the plan passed in, so fields the editor does not touch keep whatever
    // that argument held; the default is an empty plan.
    TBackupPlan Saved(TBackupPlan plan = {}) {
        Form->SaveToPlan(plan);
        return plan;
    }
};

TEST_F(PlanEditorTest, SavedNamesAreListedTickedAndTheFilterKeepsHiddenSelections) {
    Show();
    Form->LoadPlan(SqlPlan("A;B"));
    // Every name saved in the plan appears in the list already ticked, before any listing from the
    // server.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"A+", "B+"}));
    EXPECT_EQ(Counts(), QString::fromUtf8("2 / 2 seçili"));

    Form->LoadPlan(SqlPlan("Db2025;db2026;Other"));
    // The filter text is trimmed and matched without case, so " 20 " shows Db2025 and db2026 and
    // hides Other.
    SetText("edtDatabaseFilter", QStringLiteral(" 20 "));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Db2025+", "db2026+"}));
    // The "selected / total" part counts all three names, including the hidden Other, while the
    // suffix counts only the rows the filter shows.
    EXPECT_EQ(Counts(), QString::fromUtf8("3 / 3 seçili  |  filtrede 2 veritabanı görünüyor"));
    // Clearing unticks only the visible rows; the hidden Other keeps its tick.
    Click("btnClearDatabases");
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Db2025-", "db2026-"}));
    SetText("edtDatabaseFilter", QString());
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Db2025-", "db2026-", "Other+"}));
    // The selection text joins the ticked names with ";" in the order they were selected.
    EXPECT_EQ(Form->GetSelectedDatabasesText(), "Other");

    // Ticking by hand adds to the end of the selection; the filter compares ASCII letters only
    // without case, so a Turkish dotless i never matches "I".
    SetText("edtDatabaseFilter", QStringLiteral("DB2026"));
    // Row 0 is db2026, the only name that matches "DB2026".
    List()->item(0)->setCheckState(Qt::Checked);
    EXPECT_EQ(Form->GetSelectedDatabasesText(), "Other;db2026");
    SetText("edtDatabaseFilter", QString::fromUtf8("OTHER"));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Other+"}));
    SetText("edtDatabaseFilter", QString::fromUtf8("ı"));
    EXPECT_EQ(Shown(), std::vector<std::string>());
    SetText("edtDatabaseFilter", QStringLiteral("o"));
    // With "o" only Other is visible, so select-all ticks nothing more; the hidden Db2025 stays
    // unticked.
    Click("btnSelectAllDatabases");
    SetText("edtDatabaseFilter", QString());
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Db2025-", "db2026+", "Other+"}));
}

// Unticking all three is not a validation error, and the saved DatabaseName keeps "A;B" instead of
// becoming empty.
TEST_F(PlanEditorTest, UntickingEveryNameKeepsThePlansDatabases) {
    Form->LoadPlan(SqlPlan("A;B"));
    Click("btnClearDatabases");
    EXPECT_EQ(Counts(), QString::fromUtf8("0 / 2 seçili"));
    EXPECT_EQ(Form->ValidationError(), QString());
    EXPECT_EQ(Saved().DatabaseName, "A;B");
}

// What each type shows, enables and clears.
TEST_F(PlanEditorTest, TypeStateTable) {
    Show();
    // One row per backup type: the expected title, then whether each control group is visible or
    // enabled for that type.
    struct TRow {
        int Type;
        const char* Title;
        bool DatabaseEdit, List, ListEnabled, Filter, ListButtons, AllDatabases, Compression, RarEnabled,
            SplitEnabled, DeleteLocalEnabled;
    };
    // Combo indexes are 0 for SQL, 1 for folder and 2 for Firebird.
    const TRow rows[] = {
        {0, "SQL Yedekleme Gorevi", false, true, true, true, true, true, true, true, true, true},
        {1, "Klasor Yedekleme Gorevi", false, true, false, false, false, false, false, false, false, false},
        {2, "Firebird Yedekleme Gorevi", true, false, false, false, false, false, false, false, true, true},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.Title);
        Combo("cmbBackupType")->setCurrentIndex(r.Type);
        EXPECT_EQ(Find<QLabel>(QStringLiteral("lblTitle"))->text().toStdString(), r.Title);
        EXPECT_EQ(Edit("edtDatabase")->isVisible(), r.DatabaseEdit);
        EXPECT_EQ(Edit("edtDatabase")->isEnabled(), r.DatabaseEdit);
        EXPECT_EQ(List()->isVisible(), r.List);
        EXPECT_EQ(List()->isEnabled(), r.ListEnabled);
        EXPECT_EQ(Edit("edtDatabaseFilter")->isVisible(), r.Filter);
        EXPECT_EQ(Find<QLabel>(QStringLiteral("lblDatabaseSelection"))->isVisible(), r.Filter);
        for (const char* b : {"btnLoadDatabases", "btnSelectAllDatabases", "btnClearDatabases"})
            EXPECT_EQ(Find<QPushButton>(QLatin1String(b))->isEnabled(), r.ListButtons) << b;
        for (const char* c : {"chkAllDatabases", "chkCombineMultiDbArchive"})
            EXPECT_EQ(Check(c)->isVisible() && Check(c)->isEnabled(), r.AllDatabases) << c;
        EXPECT_EQ(Check("chkCompression")->isEnabled(), r.Compression);
        EXPECT_EQ(Check("chkDifferential")->isEnabled(), r.Compression);
        EXPECT_EQ(Check("chkRarEncryption")->isEnabled(), r.RarEnabled);
        EXPECT_EQ(Edit("edtRarSplitMB")->isEnabled(), r.SplitEnabled);
        EXPECT_EQ(Check("chkDeleteLocal")->isEnabled(), r.DeleteLocalEnabled);
        EXPECT_TRUE(Edit("edtReportEmails")->isEnabled());
        EXPECT_FALSE(Edit("edtRarPassword")->isEnabled());  // RAR encryption is not ticked
        EXPECT_FALSE(Edit("edtFullInterval")->isEnabled()); // nor differential backups
    }

    // Ticks that drive other controls, on SQL.
    Combo("cmbBackupType")->setCurrentIndex(0);
    // Clicks at a fixed point inside the check box rather than at its centre.
    QTest::mouseClick(Check("chkRarEncryption"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(Edit("edtRarPassword")->isEnabled());
    QTest::mouseClick(Check("chkDifferential"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(Edit("edtFullInterval")->isEnabled());
    EXPECT_TRUE(Combo("cmbFullIntervalUnit")->isEnabled());
    // Ticking "all databases" disables the list and the load button, since no single names are
    // picked then.
    QTest::mouseClick(Check("chkAllDatabases"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(QStringLiteral("btnLoadDatabases"))->isEnabled());
}

TEST_F(PlanEditorTest, SwitchingASqlPlanToAFolderClearsWhatFoldersCannotUse) {
    TBackupPlan plan = SqlPlan("Stok");
    plan.UseRarEncryption = true;
    plan.RarPassword = "gizli";
    plan.UseCompression = plan.DeleteLocalAfterUpload = plan.EnableDifferential = true;
    plan.AllDatabases = plan.CombineMultiDbArchive = true;
    plan.ReportEmailAddresses = "a@b.c";
    Form->LoadPlan(plan);
    // Switching to folder clears the encryption and the password; switching back to SQL does not
    // bring them back.
    Combo("cmbBackupType")->setCurrentIndex(1);
    Combo("cmbBackupType")->setCurrentIndex(0); // back to SQL restores nothing
    EXPECT_FALSE(Check("chkRarEncryption")->isChecked());
    EXPECT_EQ(Edit("edtRarPassword")->text(), QString());
    Combo("cmbBackupType")->setCurrentIndex(1);
    ASSERT_EQ(Form->ValidationError(), QString());
    const TBackupPlan saved = Saved(plan);
    EXPECT_EQ(saved.BackupType, "folder");
    // The folder type takes its source folder from the field that held TempDirectory,
    // "/srv/yedek", and saves TempDirectory empty.
    EXPECT_EQ(saved.SourceFolder, "/srv/yedek");
    EXPECT_EQ(saved.TempDirectory, "");
    EXPECT_EQ(saved.DatabaseName, "");
    EXPECT_EQ(saved.RarPassword, "");
    EXPECT_EQ(saved.ReportEmailAddresses, "");
    for (bool flag : {saved.UseRarEncryption, saved.UseCompression, saved.DeleteLocalAfterUpload,
                      saved.AllDatabases, saved.CombineMultiDbArchive})
        EXPECT_FALSE(flag);
    // Folder saves reset the listed options but leave EnableDifferential untouched.
    EXPECT_TRUE(saved.EnableDifferential); // not the folder type's business: kept as it was
}

// Every field there and back; the run status written by the service is left alone.
TEST_F(PlanEditorTest, LoadAndSaveRoundTripKeepsEveryField) {
    TBackupPlan plan = SqlPlan("Stok;Cari");
    plan.Description = "Aciklama";
    plan.Enabled = plan.AutoRun = plan.RunOnServiceStart = true;
    plan.UseCompression = plan.EnableDifferential = plan.UseRarEncryption = plan.DeleteLocalAfterUpload =
        true;
    plan.CleanupFailedFiles = plan.RecordBackupHistoryFirebase = plan.CombineMultiDbArchive = true;
    // The password is not trimmed; its leading and trailing spaces survive the round trip.
    plan.RarPassword = " bosluklu sifre "; // kept exactly as typed
    plan.DriveSubFolder = "Sube/Merkez";
    plan.ReportEmailAddresses = "a@b.c; d@e.f";
    plan.FullBackupIntervalMinutes = 180;
    plan.RarSplitVolumeMB = 500;
    plan.LocalBackupRetentionDays = 7;
    plan.UploadRetryCount = 4;
    plan.FailedFileRetentionHours = 12;
    plan.KeepLast = 3;
    plan.KeepDaily = 0;
    plan.KeepWeekly = 8;
    plan.KeepMonthly = 24;
    plan.KeepYearly = 5;
    plan.ScheduleType = "weekly";
    plan.ScheduleTime = "23:45";
    plan.WeeklyDays = "1,7";
    // Run-status fields are set so the JSON comparison shows the save keeps them.
    plan.LastRunAt = 46000.5;
    plan.LastStatus = "success";
    plan.LastMessage = "Yedek alindi";
    plan.LastBackupFile = "/srv/yedek/Stok.bak";
    plan.LastFullBackupAt = 45999;
    Form->LoadPlan(plan);
    const TBackupPlan saved = Saved(plan);
    // Comparing the whole JSON form catches any field that the load or the save drops.
    EXPECT_EQ(PlanToJSON(saved, false), PlanToJSON(plan, false));
    EXPECT_EQ(saved.RarPassword, plan.RarPassword);

    TBackupPlan firebird;
    firebird.ID = "{F}";
    firebird.Name = "Muhasebe";
    // The type is matched without case and saved in lower case.
    firebird.BackupType = "FireBird";
    firebird.DatabaseName = "/var/lib/firebird/data/muhasebe.fdb";
    firebird.TempDirectory = "/srv/fbk";
    firebird.DeleteLocalAfterUpload = true;
    firebird.ScheduleType = "daily";
    // Values the editor cannot show are replaced on load: the bad time becomes 02:00, split size
    // -3 becomes 1024, retry count -1 becomes 2 and retention -5 becomes 0.
    // FailedFileRetentionHours, not set here, comes back as 24.
    firebird.ScheduleTime = "garbage";
    firebird.RarSplitVolumeMB = -3;
    firebird.UploadRetryCount = -1;
    firebird.LocalBackupRetentionDays = -5;
    Form->LoadPlan(firebird);
    EXPECT_TRUE(Form->findChild<QTimeEdit*>(QStringLiteral("timePicker"))->time() == QTime(2, 0));
    const TBackupPlan fbSaved = Saved(firebird);
    EXPECT_EQ(fbSaved.BackupType, "firebird");
    EXPECT_EQ(fbSaved.DatabaseName, firebird.DatabaseName);
    EXPECT_EQ(fbSaved.TempDirectory, "/srv/fbk");
    EXPECT_TRUE(fbSaved.DeleteLocalAfterUpload);
    EXPECT_EQ(fbSaved.ScheduleTime, "02:00");
    EXPECT_EQ(fbSaved.RarSplitVolumeMB, 1024);
    EXPECT_EQ(fbSaved.UploadRetryCount, 2);
    EXPECT_EQ(fbSaved.LocalBackupRetentionDays, 0);
    EXPECT_EQ(fbSaved.FailedFileRetentionHours, 24);
}

// On load, minutes are shown in the largest unit that divides them evenly: 120 is 2 Saat, 1440 is
// 1 Gün, and 90 stays 90 Dakika. Zero and 43200 both show in Gün, as 0 and 30. Saving turns them
// back into the same minutes.
TEST_F(PlanEditorTest, FullBackupIntervalUnitsBothWays) {
    const struct {
        int Minutes;
        const char* Number;
        const char* Unit;
    } rows[] = {
        {120, "2", "Saat"}, {1440, "1", "Gün"}, {90, "90", "Dakika"}, {0, "0", "Gün"}, {43200, "30", "Gün"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Minutes);
        TBackupPlan plan = SqlPlan("A");
        plan.EnableDifferential = true;
        plan.FullBackupIntervalMinutes = r.Minutes;
        Form->LoadPlan(plan);
        EXPECT_EQ(Edit("edtFullInterval")->text().toStdString(), r.Number);
        EXPECT_EQ(Combo("cmbFullIntervalUnit")->currentText(), QString::fromUtf8(r.Unit));
        EXPECT_EQ(Saved().FullBackupIntervalMinutes, r.Minutes);
    }
    const struct {
        const char* Typed;
        int Unit;
        int Minutes;
    } typed[] = {{"2", 1, 120}, {"3", 2, 4320}, {"45", 0, 45}, {"abc", 1, 1800}, {" 5 ", 0, 5}};
    for (const auto& t : typed) {
        SCOPED_TRACE(t.Typed);
        SetText("edtFullInterval", QString::fromUtf8(t.Typed));
        Combo("cmbFullIntervalUnit")->setCurrentIndex(t.Unit);
        EXPECT_EQ(Saved().FullBackupIntervalMinutes, t.Minutes);
    }
}

TEST_F(PlanEditorTest, WeeklyDaysAndPartSizesBothWays) {
    TBackupPlan plan = SqlPlan("A");
    plan.ScheduleType = "weekly";
    const struct {
        const char* Stored;
        const char* Saved;
    } days[] = {{"6, 2,9,x", "2,6"}, {"", ""}, {"7,1,1", "1,7"}, {"0,-1,8", ""}};
    for (const auto& d : days) {
        SCOPED_TRACE(d.Stored);
        plan.WeeklyDays = d.Stored;
        Form->LoadPlan(plan);
        EXPECT_EQ(Saved().WeeklyDays, d.Saved);
    }
    for (int day = 1; day <= 7; ++day)
        Day(day)->setChecked(day == 2 || day == 4 || day == 6);
    EXPECT_EQ(Saved().WeeklyDays, "2,4,6");
    // Day 1 is labelled "Paz" and day 2 "Pzt", so the week in the stored numbers starts on Paz.
    EXPECT_EQ(Day(2)->text(), "Pzt");
    EXPECT_EQ(Day(1)->text(), "Paz");

    const struct {
        const char* Typed;
        int Saved;
    } parts[] = {{"-5", 0}, {"", 1024}, {"abc", 1024}, {"0", 0}, {" 250 ", 250}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.Typed);
        SetText("edtRarSplitMB", QString::fromUtf8(p.Typed));
        EXPECT_EQ(Saved().RarSplitVolumeMB, p.Saved);
    }
}

TEST_F(PlanEditorTest, ScheduleStateFollowsTheTypeAndAutoRun) {
    const struct {
        int Schedule;
        // Schedule index 0 is periodic, 1 daily and 2 weekly; the flags tell whether the interval
        // field, the time picker and the day boxes are enabled.
        bool AutoRun, Interval, Time, Days;
    } rows[] = {{0, true, true, false, false},
                {1, true, false, true, false},
                {2, true, false, true, true},
                {0, false, false, false, false},
                {2, false, false, false, false}};
    for (const auto& r : rows) {
        // The trace encodes the row as schedule × 10 + AutoRun, e.g. 21 for weekly with AutoRun
        // on.
        SCOPED_TRACE(r.Schedule * 10 + r.AutoRun);
        TBackupPlan plan = SqlPlan("A");
        plan.AutoRun = r.AutoRun;
        // "DAILY" in capitals checks that the stored schedule type is matched without case.
        plan.ScheduleType = r.Schedule == 0 ? "periodic" : r.Schedule == 1 ? "DAILY" : "weekly";
        Form->LoadPlan(plan);
        EXPECT_EQ(Combo("cmbScheduleType")->currentIndex(), r.Schedule);
        EXPECT_EQ(Edit("edtInterval")->isEnabled(), r.Interval);
        EXPECT_EQ(Form->findChild<QTimeEdit*>(QStringLiteral("timePicker"))->isEnabled(), r.Time);
        EXPECT_EQ(Day(3)->isEnabled(), r.Days);
    }
    // Clicking "Otomatik" alone does not change what is enabled; the next schedule change does.
    Check("chkAutoRun")->click();
    EXPECT_FALSE(Day(3)->isEnabled());
    // Moving to daily and then back to weekly forces a real index change, since setting the index
    // already selected emits no change signal.
    Combo("cmbScheduleType")->setCurrentIndex(1);
    Combo("cmbScheduleType")->setCurrentIndex(2);
    EXPECT_TRUE(Day(3)->isEnabled());
}

// The checks run in their order: each row breaks one more thing on top of the rows below it, so
// the message shown is the earliest one that fails.
TEST_F(PlanEditorTest, ValidationsInTheirOrder) {
    Show();
    const struct {
        const char* Message;
        // A null Break means the fault cannot be put into the plan and is typed into the window
        // instead, further down.
        std::function<void(TBackupPlan&)> Break;
    } rows[] = {
        {"Gorev adi zorunlu.", [](TBackupPlan& p) { p.Name = "   "; }},
        {"En az bir veritabani secin.", [](TBackupPlan& p) { p.DatabaseName = ""; }},
        {"Kaynak klasor zorunlu.", [](TBackupPlan& p) { p.BackupType = "folder", p.SourceFolder = " "; }},
        {"Firebird veritabani yolu zorunlu.",
         [](TBackupPlan& p) { p.BackupType = "firebird", p.DatabaseName = ""; }},
        {"Backup klasoru zorunlu.", [](TBackupPlan& p) { p.BackupType = "firebird", p.TempDirectory = ""; }},
        {"Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.",
         [](TBackupPlan& p) { p.IntervalMinutes = 0; }},
        {"Yerel saklama suresi 0 veya daha buyuk olmali.", nullptr},
        {"Ek upload deneme sayisi 0 veya daha buyuk olmali.", nullptr},
        {"Temizlik suresi 0'dan buyuk olmali.", nullptr},
        {"Haftalik zamanlama icin en az bir gun secin.",
         [](TBackupPlan& p) { p.ScheduleType = "weekly", p.WeeklyDays = ""; }},
        {"Surum saklama sayilari negatif olamaz.", nullptr},
        {"Surum saklama sayilarinin toplami en fazla 190 olabilir (su an 191). Drive bir dosyanin en fazla "
         "200 "
         "surumunu kalici saklar.",
         [](TBackupPlan& p) {
             // 100 + 60 + 10 + 10 + 11 = 191, one over the limit of 190 named in the message.
             p.KeepLast = 100, p.KeepDaily = 60, p.KeepWeekly = p.KeepMonthly = 10, p.KeepYearly = 11;
         }},
    };
    auto valid = [] {
        TBackupPlan p = SqlPlan("Stok");
        p.AutoRun = false; // the interval is checked also when the plan does not run by itself
        return p;
    };
    for (size_t failing = 0; failing < std::size(rows); ++failing) {
        SCOPED_TRACE(rows[failing].Message);
        TBackupPlan plan = valid();
        if (rows[failing].Break)
            rows[failing].Break(plan);
        Form->LoadPlan(plan);
        // The text fields that the plan cannot hold wrong are broken through the window.
        if (failing == 6)
            SetText("edtLocalRetention", QStringLiteral("x"));
        if (failing == 7)
            SetText("edtUploadRetry", QStringLiteral("-1"));
        if (failing == 8) {
            Check("chkCleanupFailed")->setChecked(true);
            SetText("edtFailedRetention", QStringLiteral("0"));
        }
        if (failing == 10)
            SetText("edtKeepWeekly", QStringLiteral("-1"));
        Dialogs.Shown.clear();
        // Resets the dialog result each pass, so the final Accepted check cannot come from an
        // earlier pass.
        Form->setResult(QDialog::Rejected);
        Click("btnOK");
        ASSERT_EQ(Dialogs.Shown.size(), 1u);
        EXPECT_EQ(Dialogs.Shown[0].Text.toStdString(), rows[failing].Message);
        EXPECT_EQ(Dialogs.Shown[0].Caption, "Uyari");
        EXPECT_EQ(Dialogs.Shown[0].Kind, TMessageKind::Warning);
        // A failed check shows a single warning and keeps the editor open.
        EXPECT_TRUE(Form->isVisible());
        // With two faults at once, the earlier check wins.
        if (failing > 0) {
            // Clearing the name adds a second fault on top of the row's own, and the name message
            // must be the one shown.
            SetText("edtName", QString());
            Dialogs.Shown.clear();
            Click("btnOK");
            ASSERT_EQ(Dialogs.Shown.size(), 1u);
            EXPECT_EQ(Dialogs.Shown[0].Text, "Gorev adi zorunlu.");
        }
    }
    Form->LoadPlan(valid());
    Dialogs.Shown.clear();
    Click("btnOK");
    // A plan with no fault saves without any message and accepts the dialog.
    EXPECT_TRUE(Dialogs.Shown.empty());
    EXPECT_EQ(Form->result(), QDialog::Accepted);
}

TEST_F(PlanEditorTest, ExecuteWritesOnlyOnSaveAndBrowseStartsInTheFolder) {
    TBackupPlan plan = SqlPlan("Stok");
    test::TTempDir dir;
    Dialogs.PickedFolder = QString::fromStdString(dir.Path());
    // Cancel: the record stays as it was.
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        EXPECT_TRUE(form->isMaximized());
        form->findChild<QLineEdit*>(QStringLiteral("edtName"))->setText(QStringLiteral("Degisti"));
        form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
    });
    // Cancel returns false and leaves the caller's plan untouched, even though the name field was
    // changed.
    EXPECT_FALSE(TSQLTaskEditForm::Execute(nullptr, plan));
    EXPECT_EQ(plan.Name, "Gece");

    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        // The spaces around the name are trimmed on save.
        form->findChild<QLineEdit*>(QStringLiteral("edtName"))->setText(QStringLiteral(" Degisti "));
        // Browse takes the folder scripted in Dialogs.PickedFolder and puts it into the backup
        // directory, which is saved as TempDirectory.
        form->findChild<QPushButton*>(QStringLiteral("btnBrowse"))->click();
        form->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    EXPECT_TRUE(TSQLTaskEditForm::Execute(nullptr, plan));
    EXPECT_EQ(plan.Name, "Degisti");
    EXPECT_EQ(plan.TempDirectory, dir.Path());
    EXPECT_EQ(Dialogs.PickerTitles, (std::vector<QString>{QStringLiteral("Backup klasorunu secin")}));
}

// "DB Listele" against the sqlcmd stand-in, off the window thread.
struct PlanEditorListingTest : PlanEditorTest {
    test::TEngineFixture Engine;
    void SetUp() override {
        TAppConfig::ResetInstance();
        TAppConfig::Instance().SetMSSQLBackupConfig(Engine.Config);
        PlanEditorTest::SetUp();
    }
    void TearDown() override {
        PlanEditorTest::TearDown();
        TAppConfig::ResetInstance();
    }
    // Clicks "DB Listele" while a probe measures pauses in the event loop. During the run the form
    // must report busy and disable the load and save buttons. It then waits up to 60 s for the
    // listing to finish and requires every pause to stay under 100 ms, which shows the query ran
    // off the window thread.
    void List(bool expectDisabledMeanwhile = true) {
        test::TEventLoopStallProbe probe;
        probe.Start();
        Click("btnLoadDatabases");
        if (expectDisabledMeanwhile) {
            EXPECT_TRUE(Form->IsBusy());
            EXPECT_FALSE(Find<QPushButton>(QStringLiteral("btnLoadDatabases"))->isEnabled());
            EXPECT_FALSE(Find<QPushButton>(QStringLiteral("btnOK"))->isEnabled());
        }
        ASSERT_TRUE(test::WaitUntil([&] { return !Form->IsBusy(); }, 60000));
        probe.Stop();
        EXPECT_LT(probe.MaxGapMs(), 100) << probe.RawMaxGapMs();
        EXPECT_TRUE(Find<QPushButton>(QStringLiteral("btnLoadDatabases"))->isEnabled());
    }
};

TEST_F(PlanEditorListingTest, NamesGoneFromTheServerAreDroppedAndNamed) {
    Show();
    // " Cari " carries spaces so the check below shows that listed names are trimmed.
    Engine.SetSqlState({{"databases", {"Stok", " Cari ", "Arsiv2025"}}});
    Form->LoadPlan(SqlPlan("Stok;Eski;Silinen"));
    List();
    // In the server's order (it sorts), trimmed.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Cari-", "Arsiv2025-", "Stok+"}));
    // The names no longer on the server are removed from the selection and all reported in one
    // message, Silinen before Eski.
    EXPECT_EQ(Dialogs.Texts(), (std::vector<std::string>{"Su veritabanlari SQL Server uzerinde bulunamadigi "
                                                         "icin secimden cikarildi:\nSilinen\nEski"}));
    // One of the three listed names is ticked, and the two missing ones no longer count.
    EXPECT_EQ(Counts(), QString::fromUtf8("1 / 3 seçili"));
    // The database password reached sqlcmd through its environment (the stand-in refuses -P).
    ASSERT_FALSE(Engine.SqlCalls().empty());
    // The password reached sqlcmd through its environment, not its command line.
    EXPECT_EQ(Engine.SqlCalls().back()["passwordFromEnv"], "gizli'Parola");
}

// A server with no user database, and a server refusing the login: the window stays usable and
// the lists keep their content on failure.
TEST_F(PlanEditorListingTest, EmptyServerAndRefusedLogin) {
    Show();
    Engine.SetSqlState({{"databases", TJson::array()}});
    Form->LoadPlan(SqlPlan("Stok"));
    List();
    // An empty server gives two messages: Stok is removed from the selection, then a notice that
    // there is no user database.
    EXPECT_EQ(Dialogs.Texts(),
              (std::vector<std::string>{
                  "Su veritabanlari SQL Server uzerinde bulunamadigi icin secimden cikarildi:\nStok",
                  "SQL Server uzerinde kullanici veritabani bulunamadi."}));
    EXPECT_EQ(Shown(), std::vector<std::string>());

    Form->LoadPlan(SqlPlan("Stok;Cari"));
    Dialogs.Shown.clear();
    // The refused login must give one Error dialog that quotes the server's reply, never contains
    // the password, and leaves the ticked list as it was.
    Engine.SetSqlState({{"loginError", "Msg 18456, Level 14\nLogin failed for user 'sa'."}});
    List();
    ASSERT_EQ(Dialogs.Shown.size(), 1u);
    EXPECT_EQ(Dialogs.Shown[0].Kind, TMessageKind::Error);
    EXPECT_NE(Dialogs.Shown[0].Text.indexOf(QStringLiteral("Login failed")), -1);
    EXPECT_EQ(Dialogs.Shown[0].Text.indexOf(QStringLiteral("gizli")), -1);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Stok+", "Cari+"}));
}

// The user closes the editor while the server is still answering: the late answer is dropped.
TEST_F(PlanEditorListingTest, ClosingDuringAListingIsHarmless) {
    Show();
    Engine.SetSqlState({{"databases", {"Stok"}}});
    Form->LoadPlan(SqlPlan("Eski"));
    // Destroys the form while the listing is still running, then waits for the worker and
    // processes events so any late answer is delivered. No dialog may appear afterwards.
    Click("btnLoadDatabases");
    Form.reset();
    WaitForWorkers();
    QApplication::processEvents();
    EXPECT_TRUE(Dialogs.Shown.empty());
}

// Layout, keyboard and screen-reader measures; run again below at other scales.
TEST_F(PlanEditorTest, LayoutAndKeyboard) {
    // The window is sized above its minimum of 1080 × 900 before it is shown, so the clipping
    // check measures a window at its normal size.
    Form->resize(1150, 950);
    Show();
    EXPECT_EQ(Form->windowTitle(), "Yedekleme Gorevi");
    EXPECT_GE(Form->minimumWidth(), 1080);
    EXPECT_GE(Form->minimumHeight(), 900);
    // Neither default nor auto-default, so pressing Enter in a field does not save the plan.
    EXPECT_FALSE(Find<QPushButton>(QStringLiteral("btnOK"))->isDefault());
    EXPECT_FALSE(Find<QPushButton>(QStringLiteral("btnOK"))->autoDefault());
    EXPECT_EQ(Edit("edtRarPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Edit("edtRarPassword")
                  ->style()
                  ->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, Edit("edtRarPassword")),
              '*');
    // Each backup type shows and hides different controls, so the accessibility and clipping
    // checks run once per type.
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(type);
        Combo("cmbBackupType")->setCurrentIndex(type);
        EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());
        EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
    }
    // The history fields are for database plans; a folder plan keeps each file's current content.
    Combo("cmbBackupType")->setCurrentIndex(1);
    EXPECT_FALSE(Edit("edtKeepLast")->isEnabled());
    Combo("cmbBackupType")->setCurrentIndex(0);
    EXPECT_TRUE(Edit("edtKeepLast")->isEnabled());
    // A window image is saved only when VAULTRIX_TEST_IMAGE_DIR is set, and its file name includes
    // the current scale factor.
    const std::string images = GetEnv("VAULTRIX_TEST_IMAGE_DIR");
    if (!images.empty())
        EXPECT_TRUE(test::SaveWindowImage(
            Form.get(),
            QString::fromStdString(images + "/PlanEditor-x" + GetEnv("QT_SCALE_FACTOR") + ".png")));
    // Escape does not close the window.
    QTest::keyClick(Edit("edtName"), Qt::Key_Escape);
    EXPECT_TRUE(Form->isVisible());
}

// Each parameter is a scale factor at which the layout test is run again.
class ScaledPlanEditor : public ::testing::TestWithParam<const char*> {};

TEST_P(ScaledPlanEditor, NothingClippedAndTheKeyboardWalkHolds) {
    // RunTestAtScale runs LayoutAndKeyboard again at the given scale and returns an empty string
    // when it passes.
    EXPECT_EQ(test::RunTestAtScale("PlanEditorTest.LayoutAndKeyboard", GetParam()), "");
}

// The name generator gives the scale "2" the test name "x2".
INSTANTIATE_TEST_SUITE_P(Scales, ScaledPlanEditor, ::testing::Values("2"),
                         [](const auto&) { return std::string("x2"); });

} // namespace
} // namespace vaultrix
