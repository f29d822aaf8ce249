// The plan monitor's text rules, one table each.
#include <gtest/gtest.h>

#include "desktop/frmPlanMonitorTexts.h"

namespace vaultrix {
namespace {

// Table tests for the text functions behind the monitor: state words, upload words, relative and
// absolute times, schedule texts, plan rows, and the full view of a plan or of no plan. No window
// or file is involved; each test builds plans and activity snapshots in memory and compares the
// returned strings. A fixed Turkish locale is passed wherever a function formats dates, so the
// results do not depend on the machine's locale. Snapshot builds a snapshot for plan {A}, and
// Detail finds one detail row by field name.
const QLocale kTurkish(QLocale::Turkish, QLocale::Turkey);

// QString values are converted to std::string so that gtest prints them readably when a comparison
// fails.
std::string S8(const QString& text) {
    return text.toStdString();
}

// The plan ID is always "{A}". The stage defaults to empty and the upload flag to false.
TPlanActivitySnapshot Snapshot(const char* state, bool running, const char* stage = "",
                               bool uploaded = false) {
    TPlanActivitySnapshot s;
    s.PlanID = "{A}";
    s.CurrentState = state;
    s.IsRunning = running;
    s.CurrentStage = stage;
    s.UploadCompleted = uploaded;
    return s;
}

// The words running, success and failed are matched without regard to case but must match whole,
// so "runningx" is not running. Any other or empty state falls back on the running flag: "paused"
// while running gives "Calisiyor", otherwise "Hazir".
TEST(PlanMonitorTexts, PlanStateWord) {
    const struct {
        const char* State;
        bool Running;
        const char* Expected;
    } cases[] = {
        {"running", false, "Calisiyor"}, {"RUNNING", false, "Calisiyor"},
        {"success", true, "Tamam"},      {"Success", false, "Tamam"},
        {"failed", true, "Hata"},        {"FAILED", false, "Hata"},
        {"", true, "Calisiyor"},         {"", false, "Hazir"},
        {"paused", true, "Calisiyor"},   {"paused", false, "Hazir"},
        {"runningx", false, "Hazir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S8(PlanStateWord(Snapshot(c.State, c.Running))), c.Expected) << c.State << " " << c.Running;
}

// The cases are listed in order of precedence. A completed upload beats a failed plan. An upload
// stage, matched in any case and anywhere in the text, counts only while the plan is running. A
// failure in either the plan status or the snapshot state gives "Hata".
TEST(PlanMonitorTexts, UploadStateWordFirstMatchWins) {
    const struct {
        const char* Name;
        TPlanActivitySnapshot Snapshot;
        const char* LastStatus;
        const char* LastBackupFile;
        const char* Expected;
    } cases[] = {
        {"completed beats a failed plan", Snapshot("failed", true, "Upload", true), kPlanStatusFailed,
         "a.bak", "Tamamlandi"},
        {"running upload, lower case", Snapshot("running", true, "klasor upload ediliyor"), kPlanStatusFailed,
         "", "Suruyor"},
        {"running upload, upper case", Snapshot("running", true, "UPLOAD"), "", "", "Suruyor"},
        {"upload stage but not running", Snapshot("", false, "Upload"), "", "a.bak", "Bekleniyor"},
        {"running another stage", Snapshot("running", true, "SQL Backup"), "", "", "Yok"},
        {"plan failed", Snapshot("", false), kPlanStatusFailed, "a.bak", "Hata"},
        {"snapshot failed", Snapshot("FAILED", false), "Başarılı", "a.bak", "Hata"},
        {"failure word without its letters is not the failure status", Snapshot("", false), "Hatali", "",
         "Yok"},
        {"a backup file", Snapshot("success", false), "Başarılı", "/y/a.bak", "Bekleniyor"},
        {"nothing", TPlanActivitySnapshot{}, "", "", "Yok"},
    };
    // Each plan sets only its last status and last backup file, so every other input comes from
    // the snapshot.
    for (const auto& c : cases) {
        TBackupPlan plan;
        plan.LastStatus = c.LastStatus;
        plan.LastBackupFile = c.LastBackupFile;
        EXPECT_EQ(S8(UploadStateWord(plan, c.Snapshot)), c.Expected) << c.Name;
    }
}

// TDateTime counts days, so seconds are divided by 86400. Values are truncated to whole units: 61
// minutes is "1 sa" and 49 hours is "2 gun". Values of zero or below give "-".
TEST(PlanMonitorTexts, RelativeTime) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    const auto ago = [now](long long seconds) { return now - double(seconds) / 86400.0; };
    const struct {
        TDateTime Value;
        const char* Expected;
    } cases[] = {
        {0, "-"},
        {-1, "-"},
        {ago(30), "simdi"},
        {ago(59), "simdi"},
        {ago(60), "1 dk"},
        {ago(59 * 60), "59 dk"},
        {ago(60 * 60), "1 sa"},
        {ago(61 * 60), "1 sa"},
        {ago(23 * 3600 + 59 * 60), "23 sa"},
        {ago(24 * 3600), "1 gun"},
        {ago(25 * 3600), "1 gun"},
        {ago(49 * 3600), "2 gun"},
        {ago(400LL * 86400), "400 gun"},
        // A clock a little ahead of ours (another machine's service): the distance, no sign.
        {ago(-30), "simdi"},
        {ago(-5 * 60), "5 dk"},
        {ago(-3 * 3600), "3 sa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S8(RelativeTimeText(c.Value, now)), c.Expected) << c.Value;
}

// The expected text comes from the same locale's short format, so the test follows Qt's locale
// data instead of a fixed string.
TEST(PlanMonitorTexts, AbsoluteTime) {
    EXPECT_EQ(S8(AbsoluteTimeText(0, kTurkish)), "-");
    EXPECT_EQ(S8(AbsoluteTimeText(-3, kTurkish)), "-");
    const TDateTime value = EncodeDateTime(2026, 3, 10, 2, 30, 0);
    EXPECT_EQ(S8(AbsoluteTimeText(value, kTurkish)),
              S8(kTurkish.toString(QDateTime(QDate(2026, 3, 10), QTime(2, 30)), QLocale::ShortFormat)));
    EXPECT_NE(S8(AbsoluteTimeText(value, kTurkish)).find("02:30"), std::string::npos);
}

// A plan that does not run automatically is "Manuel" whatever its type. A periodic plan, matched
// in any case, shows its interval in minutes. Any other type is shown as stored, followed by its
// time.
TEST(PlanMonitorTexts, ScheduleAsStored) {
    const struct {
        bool AutoRun;
        const char* Type;
        const char* Time;
        int Interval;
        const char* Expected;
    } cases[] = {
        {false, "periodic", "", 45, "Manuel"},
        {true, "periodic", "", 45, "45 dk"},
        {true, "PERIODIC", "", 5, "5 dk"},
        {true, "daily", "02:00", 60, "daily 02:00"},
        {true, "weekly", "23:30", 0, "weekly 23:30"},
    };
    for (const auto& c : cases) {
        TBackupPlan plan;
        plan.AutoRun = c.AutoRun;
        plan.ScheduleType = c.Type;
        plan.ScheduleTime = c.Time;
        plan.IntervalMinutes = c.Interval;
        EXPECT_EQ(S8(MonitorScheduleText(plan)), c.Expected) << c.Type;
    }
}

// The running plan's snapshot ID is in lower case yet still matches. The last column uses the
// snapshot's update time (3 minutes, "3 dk") when there is one, and otherwise the plan's last run
// (125 minutes, "2 sa").
TEST(PlanMonitorTexts, PlanRowsWithAndWithoutSnapshots) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    TBackupPlan running, ready, disabled;
    running.ID = "{ABC}";
    running.Name = "Muhasebe";
    running.Enabled = true;
    ready.ID = "{R}";
    ready.Name = "Belgeler";
    ready.Enabled = true;
    ready.LastRunAt = IncMinute(now, -125);
    // This plan's Enabled flag keeps its default, and the plan shows as "Pasif" with no time.
    disabled.ID = "{P}";
    disabled.Name = "Eski";
    TPlanActivitySnapshot s = Snapshot("running", true);
    s.PlanID = "{abc}"; // IDs are compared without regard to case
    s.LastUpdatedAt = IncMinute(now, -3);
    const auto rows = MonitorPlanRows({running, ready, disabled}, {s}, now);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], QStringList({"Muhasebe", "Calisiyor", "3 dk"}));
    EXPECT_EQ(rows[1], QStringList({"Belgeler", "Hazir", "2 sa"}));
    EXPECT_EQ(rows[2], QStringList({"Eski", "Pasif", "-"}));
}

// Returns "(no row field)" when the field is absent, so a missing row fails the comparison
// readably.
std::string Detail(const TMonitorPlanView& view, const char* field) {
    for (const auto& [name, value] : view.Details)
        if (name == QString::fromUtf8(field))
            return S8(value);
    return std::string("(no row ") + field + ")";
}

// A second running snapshot for plan {B} makes the active-task count 2, because the count covers
// every snapshot and not only the shown plan.
TEST(PlanMonitorTexts, ViewOfARunningPlan) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    TBackupPlan plan;
    plan.ID = "{A}";
    plan.Name = "Muhasebe";
    plan.BackupType = "sql";
    plan.DatabaseName = "MUHASEBE";
    plan.AutoRun = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = 30;
    plan.LastRunAt = IncMinute(now, -90);
    plan.LastBackupFile = "/var/yedek/MUHASEBE_FULL.bak";
    plan.LastMessage = "eski mesaj";
    plan.LocalBackupRetentionDays = 7;
    TPlanActivitySnapshot s = Snapshot("running", true, "Upload");
    s.ActiveFile = "/tmp/vx/MUHASEBE_DIFF.rar";
    s.LastStartedAt = IncMinute(now, -2);
    s.LastMessage = "Drive upload denemesi 1/3 basladi.";
    s.RecentEvents = {{IncMinute(now, -2), "Basladi", "ilk"}, {IncMinute(now, -1), "Upload", "son"}};
    TPlanActivitySnapshot other = Snapshot("running", true);
    other.PlanID = "{B}";
    const TMonitorPlanView view = MonitorPlanView(&plan, {other, s}, "Calisiyor", now, kTurkish);

    EXPECT_EQ(S8(view.State.Value), "Calisiyor");
    EXPECT_EQ(S8(view.State.Hint), "Upload");
    // No completion in the snapshot: the plan's own last run.
    EXPECT_EQ(S8(view.LastRun.Value), S8(AbsoluteTimeText(plan.LastRunAt, kTurkish)));
    // The plan's last run was 90 minutes ago, which is truncated to "1 sa".
    EXPECT_EQ(S8(view.LastRun.Hint), "1 sa");
    EXPECT_EQ(S8(view.Upload.Value), "Suruyor");
    EXPECT_EQ(S8(view.Upload.Hint), "MUHASEBE_DIFF.rar");
    EXPECT_EQ(S8(view.Service.Value), "Calisiyor");
    EXPECT_EQ(S8(view.Service.Hint), "2 aktif gorev");

    EXPECT_EQ(Detail(view, "Zamanlama"), "30 dk");
    EXPECT_EQ(Detail(view, "Anlik Asama"), "Upload");
    EXPECT_EQ(Detail(view, "Son Baslama"), S8(AbsoluteTimeText(s.LastStartedAt, kTurkish)));
    EXPECT_EQ(Detail(view, "Aktif Dosya"), s.ActiveFile);
    EXPECT_EQ(Detail(view, "Son Backup Dosyasi"), plan.LastBackupFile);
    // The last result follows the state word, not the plan's stored last message.
    EXPECT_EQ(Detail(view, "Son Sonuc"), "Calisiyor");
    EXPECT_EQ(Detail(view, "Mesaj"), s.LastMessage);
    EXPECT_EQ(Detail(view, "Yerel Saklama"), "7 gun");
    EXPECT_EQ(Detail(view, "Servis Durumu"), "Calisiyor");
    // The "Hareketler" row appears only when the plan has no events.
    EXPECT_EQ(Detail(view, "Hareketler"), "(no row Hareketler)");
    ASSERT_EQ(view.Events.size(), 2u);
    // Events are listed newest first, so the event from one minute ago comes before the one from
    // two minutes ago.
    EXPECT_EQ(view.Events[0], QStringList({AbsoluteTimeText(IncMinute(now, -1), kTurkish), "Upload", "son"}));
    EXPECT_EQ(S8(view.Events[1][1]), "Basladi");
}

TEST(PlanMonitorTexts, ViewOfAPlanThatNeverRanAndOfNoPlan) {
    TBackupPlan plan;
    plan.ID = "{N}";
    plan.Name = "Yeni";
    plan.BackupType = "folder";
    plan.SourceFolder = "/srv/belgeler";
    // With no snapshot, the state comes from the plan alone. The service text passed in is shown
    // unchanged.
    const TMonitorPlanView view = MonitorPlanView(&plan, {}, "Okunamadi", Now(), kTurkish);
    EXPECT_EQ(S8(view.State.Value), "Hazir");
    EXPECT_EQ(S8(view.State.Hint), "Beklemede");
    EXPECT_EQ(S8(view.LastRun.Value), "-");
    EXPECT_EQ(S8(view.LastRun.Hint), "-");
    EXPECT_EQ(S8(view.Upload.Value), "Yok");
    EXPECT_EQ(S8(view.Upload.Hint), "-");
    EXPECT_EQ(S8(view.Service.Hint), "0 aktif gorev");
    // The expected rows give the full detail list in order. A retention of zero days is shown as
    // "Kapali".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Plan", "Yeni"},
        {"Backup Turu", PlanTypeCaption(plan)},
        {"Kaynak", PlanSourceSummary(plan)},
        {"Zamanlama", "Manuel"},
        {"Anlik Asama", "-"},
        {"Son Baslama", "-"},
        {"Son Tamamlanma", "-"},
        {"Upload Durumu", "Yok"},
        {"Aktif Dosya", "-"},
        {"Son Backup Dosyasi", "-"},
        {"Son Sonuc", "Hazir"},
        {"Mesaj", "-"},
        {"Yerel Saklama", "Kapali"},
        {"Servis Durumu", "Okunamadi"},
        {"Hareketler", "Bu plan icin henuz hareket kaydi yok."},
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [field, value] : view.Details)
        rows.emplace_back(S8(field), S8(value));
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(view.Events.empty());

    // With no plan, only the service card keeps its text, and the details reduce to a single
    // "Bilgi" row.
    const TMonitorPlanView none = MonitorPlanView(nullptr, {}, "Durduruldu", Now(), kTurkish);
    EXPECT_EQ(S8(none.State.Value), "-");
    EXPECT_EQ(S8(none.State.Hint), "Bir plan secin");
    EXPECT_EQ(S8(none.Upload.Value), "-");
    EXPECT_EQ(S8(none.Service.Value), "Durduruldu");
    ASSERT_EQ(none.Details.size(), 1u);
    EXPECT_EQ(S8(none.Details[0].first), "Bilgi");
    EXPECT_EQ(S8(none.Details[0].second), "Soldaki listeden bir plan secin.");
    EXPECT_TRUE(none.Events.empty());
}

} // namespace
} // namespace vaultrix
