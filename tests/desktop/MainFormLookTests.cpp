// The main window as a user sees it: two plans, a filled quota card, the service running, at the
// scale factors of common screens. Qt reads QT_SCALE_FACTOR once per process, so each factor is a
// run of this test program of its own.
#include "desktop/MainFormFixture.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"

namespace vaultrix::test {
namespace {

// Set for the child run: where it saves its picture.
constexpr const char* kImageVariable = "VAULTRIX_TEST_MAINFORM_IMAGE";
// Optional for the whole run: a folder that keeps the pictures for people to look at.
constexpr const char* kKeepImagesVariable = "VAULTRIX_TEST_IMAGE_DIR";

class MainFormLookTest : public MainFormTest {
protected:
    void OpenDemoWindow() {
        TBackupPlan sql = Plan("{6F1C2E4A-0B7D-4C1E-9A55-3D2B8E7F1A01}", "Muhasebe Veritabani", "sql");
        sql.Description = "Muhasebe ve stok veritabanlarinin gece yedegi";
        sql.DatabaseName = "MUHASEBE;STOK";
        sql.AutoRun = true;
        sql.ScheduleType = "daily";
        sql.ScheduleTime = "02:30";
        sql.DriveSubFolder = "Muhasebe";
        sql.RunOnServiceStart = sql.UseCompression = sql.DeleteLocalAfterUpload = true;
        sql.UploadRetryCount = 2;
        sql.LocalBackupRetentionDays = 7;
        sql.CleanupFailedFiles = true;
        sql.FailedFileRetentionHours = 24;
        sql.ReportEmailAddresses = "muhasebe@ornek.com.tr";
        sql.LastRunAt = IncMinute(Now(), -9 * 60);
        sql.LastStatus = kPlanStatusSuccess;
        sql.LastBackupFile = "/var/backups/vaultrix/MUHASEBE_FULL.rar";
        sql.LastMessage = "Yedek alindi ve Drive'a yuklendi: MUHASEBE_FULL.rar";
        TBackupPlan folder = Plan("{0D8E5B3C-7A21-4F6B-8C90-2E4D6A1B3C02}", "Ortak Belgeler", "folder");
        folder.SourceFolder = "/srv/samba/belgeler";
        folder.AutoRun = true;
        folder.ScheduleType = "periodic";
        folder.IntervalMinutes = 60;
        folder.DriveSubFolder = "Belgeler";
        StorePlans({sql, folder});

        TPlanActivitySnapshot snapshot;
        snapshot.PlanID = sql.ID;
        snapshot.PlanName = sql.Name;
        snapshot.CurrentStage = "Tamamlandi";
        snapshot.RecentEvents = {
            {IncMinute(sql.LastRunAt, -4), "Basladi", "Plan calistirma basladi."},
            {IncMinute(sql.LastRunAt, -3), "Yedek", "MUHASEBE veritabani yedegi alindi."},
            {IncMinute(sql.LastRunAt, -1), "Upload", "MUHASEBE_FULL.rar Drive'a yuklendi."},
            {sql.LastRunAt, "Tamamlandi", sql.LastMessage},
        };
        TPlanActivityStore(Config.Path()).UpsertActivitySnapshot(snapshot);
        Emu.SetQuota(kEmulatorDriveUser, 2LL << 30, 1536LL << 20);
        SignIn();
        Open();
        SelectRow(0);
        QCoreApplication::processEvents();
    }
};

TEST_F(MainFormLookTest, AtThisScaleNothingIsClipped) {
    const std::string image = GetEnv(kImageVariable);
    if (image.empty())
        GTEST_SKIP() << "runs as a child of MainFormLook.NothingIsClippedAtCommonScaleFactors";
    OpenDemoWindow();
    EXPECT_EQ(Text("CardDriveQuotaValue"), "1.5 GB / 2.0 GB");
    EXPECT_EQ(ClippedControls(Form.get()), std::vector<std::string>{});
    EXPECT_EQ(AccessibilityProblems(Form.get()), std::vector<std::string>{});
    EXPECT_TRUE(SaveWindowImage(Form.get(), QString::fromStdString(image)));
}

TEST(MainFormLook, NothingIsClippedAtCommonScaleFactors) {
    TTempDir temp;
    const std::string keep = GetEnv(kKeepImagesVariable);
    const std::string folder = keep.empty() ? temp.Path() : keep;
    for (const char* scale : {"1", "1.5", "2"}) {
        const std::string image = JoinPath(folder, std::string("MainForm-scale-") + scale + ".png");
        EXPECT_EQ(
            RunTestAtScale("MainFormLookTest.AtThisScaleNothingIsClipped", scale, {{kImageVariable, image}}),
            "");
        EXPECT_GT(FileSize(image), 0) << image;
    }
}

} // namespace
} // namespace vaultrix::test
