// The main window's text rules, one table each.
#include <gtest/gtest.h>

#include "desktop/frmMainTexts.h"

namespace vaultrix {
namespace {

// Both locales are passed explicitly, so the expected decimal separators do not depend on the
// machine running the tests: English writes "1.5" and Turkish writes "1,5".
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kTurkish(QLocale::Turkish, QLocale::Turkey);

// Compares as std::string so that gtest prints a readable expected and actual pair when a row
// fails.
std::string S8(const QString& text) {
    return text.toStdString();
}

// A plan that does not run automatically is "Manuel" whatever its schedule. Otherwise the type is
// matched without regard to case, so "DAILY" counts as daily. Any other type, including an empty
// one or the Turkish "gunluk", falls back to the interval in minutes, even when that interval is
// 0.
TEST(MainFormTexts, ScheduleText) {
    const struct {
        bool AutoRun;
        const char* Type;
        const char* Time;
        int Interval;
        const char* Expected;
    } cases[] = {
        {false, "daily", "02:00", 60, "Manuel"},     {true, "daily", "02:30", 60, "Gunluk 02:30"},
        {true, "DAILY", "23:59", 0, "Gunluk 23:59"}, {true, "Weekly", "04:00", 60, "Haftalik 04:00"},
        {true, "periodic", "02:00", 45, "45 dk"},    {true, "", "", 0, "0 dk"},
        {true, "gunluk", "02:00", 120, "120 dk"},
    };
    for (const auto& c : cases) {
        TBackupPlan plan;
        plan.AutoRun = c.AutoRun;
        plan.ScheduleType = c.Type;
        plan.ScheduleTime = c.Time;
        plan.IntervalMinutes = c.Interval;
        // The type is streamed with each failure to tell the rows apart in the output.
        EXPECT_EQ(S8(ScheduleText(plan)), c.Expected) << c.Type;
    }
}

// Values below 1024 stay in whole bytes, negatives included. From 1024 up, each unit is 1024 times
// the last and shows one decimal. The edge row shows that the unit is chosen before rounding:
// 1048575 bytes is just under 1 MB, so it stays in KB, and 1023.999 rounds up to "1024.0 KB".
TEST(MainFormTexts, QuotaByteFormat) {
    const struct {
        int64_t Bytes;
        const QLocale& Locale;
        const char* Expected;
    } cases[] = {
        {0, kEnglish, "0 B"},
        {1023, kEnglish, "1023 B"},
        {1024, kEnglish, "1.0 KB"},
        {1536, kTurkish, "1,5 KB"},
        {(1LL << 20) - 1, kEnglish, "1024.0 KB"},
        {1LL << 20, kEnglish, "1.0 MB"},
        {1536LL << 20, kEnglish, "1.5 GB"},
        {1536LL << 20, kTurkish, "1,5 GB"},
        {2LL << 30, kEnglish, "2.0 GB"},
        {5LL << 40, kEnglish, "5.0 TB"},
        {-5, kEnglish, "-5 B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S8(FormatQuotaBytes(c.Bytes, c.Locale)), c.Expected) << c.Bytes;
}

// Bar is in thousandths of the limit. 1.5 GB of 2 GB is 0.75, so 750, and 1 byte of 1000 is
// exactly one step. A limit of zero or below gives a text naming only the usage, and the bar stays
// empty.
TEST(MainFormTexts, QuotaCard) {
    const struct {
        int64_t Limit;
        int64_t Used;
        const char* Text;
        int Bar;
    } cases[] = {
        {2LL << 30, 1536LL << 20, "1.5 GB / 2.0 GB", 750},
        {2LL << 30, 0, "0 B / 2.0 GB", 0},
        {2LL << 30, 3LL << 30, "3.0 GB / 2.0 GB", 1000}, // over the limit: the bar stays full
        {1000, 1, "1 B / 1000 B", 1},                    // 0.1 % rounds to one step
        {0, 1536LL << 20, "1.5 GB kullaniliyor", 0},
        {-1, 10, "10 B kullaniliyor", 0},
    };
    for (const auto& c : cases) {
        TDriveQuotaUsage usage;
        usage.LimitBytes = c.Limit;
        usage.UsedBytes = c.Used;
        const TQuotaCardLook look = QuotaCardLook(usage, kEnglish);
        EXPECT_EQ(S8(look.Text), c.Text);
        EXPECT_EQ(look.Bar, c.Bar) << c.Text;
    }
}

// A total of zero or below gives the preparing text with an empty bar, whatever the done count is.
// Otherwise the percentage has one decimal in the given locale: 1 of 3 in Turkish is "33,3%" with
// bar 333. A done count above the total is printed as is (150.0%) while the bar stops at 1000.
TEST(MainFormTexts, TransferStrip) {
    const struct {
        const char* Word;
        int64_t Total;
        int64_t Done;
        const QLocale& Locale;
        const char* Text;
        int Bar;
    } cases[] = {
        {"Yukleme", 0, 0, kEnglish, "Yukleme: hazirlaniyor", 0},
        {"Indirme", -1, 5, kEnglish, "Indirme: hazirlaniyor", 0},
        {"Yukleme", 1000, 0, kEnglish, "Yukleme: 0.0%", 0},
        {"Yukleme", 3, 1, kTurkish, "Yukleme: 33,3%", 333},
        {"Indirme", 8LL << 30, 8LL << 30, kEnglish, "Indirme: 100.0%", 1000},
        {"Yukleme", 100, 150, kEnglish, "Yukleme: 150.0%", 1000},
    };
    for (const auto& c : cases) {
        const TTransferLook look =
            TransferProgressLook(QString::fromLatin1(c.Word), c.Total, c.Done, c.Locale);
        EXPECT_EQ(S8(look.Text), c.Text);
        EXPECT_EQ(look.Bar, c.Bar) << c.Text;
    }
}

// The SQL plan fills every row, so the whole table can be compared at once, order included.
TEST(MainFormTexts, PlanDetailRows) {
    TBackupPlan sql;
    sql.Name = "Muhasebe";
    sql.BackupType = "sql";
    // The database list is trimmed and its semicolons become ", " in the "Kaynak" row.
    sql.DatabaseName = " MUHASEBE;STOK ";
    sql.UseRarEncryption = true;
    sql.LocalBackupRetentionDays = 7;
    sql.UploadRetryCount = 3;
    sql.CleanupFailedFiles = true;
    sql.FailedFileRetentionHours = 48;
    sql.LastRunAt = EncodeDateTime(2026, 3, 4, 21, 5);
    sql.LastStatus = "Başarılı";
    const TDetailRows rows = PlanDetailRows(&sql, kEnglish);
    // Empty text fields show "-", and an unset temp folder names the default. Retention and
    // cleanup numbers carry their units. The last-run value is built through the same locale call,
    // so only the use of the short format is fixed here.
    const TDetailRows expected = {
        {"Gorev Adi", "Muhasebe"},
        {"Backup Turu", "SQL"},
        {"Aciklama", "-"},
        {"Kaynak", "MUHASEBE, STOK"},
        {"Gecici Klasor", "(Genel ayar / SQL varsayilani)"},
        {"Bulut Alt Klasoru", "-"},
        {"Zamanlama", "Manuel"},
        {"Servis Acilisinda", "Hayir"},
        {"Compression", "Kapali"},
        {"RAR Sifreleme", "Acik"},
        {"Rapor Mail Alicilari", "(Tanimli degil)"},
        {"Yereli Sil", "Hayir"},
        {"Yerel Saklama", "7 gun"},
        {"Upload Retry", "3"},
        {"Basarisiz Dosya Temizligi", "Acik (48 saat)"},
        {"Son Calisma", kEnglish.toString(QDateTime(QDate(2026, 3, 4), QTime(21, 5)), QLocale::ShortFormat)},
        {"Son Durum", "Başarılı"},
        {"Son Dosya", "-"},
        {"Mesaj", "-"},
    };
    EXPECT_EQ(rows, expected);

    // What differs for the other kinds and the empty values.
    TBackupPlan folder;
    // A folder plan puts its source folder in the fifth row. It shows "-" for RAR encryption even
    // though the flag is set, while the SQL plan above shows "Acik".
    folder.BackupType = "folder";
    folder.SourceFolder = "/srv/belgeler";
    folder.UseRarEncryption = true;
    folder.RunOnServiceStart = folder.UseCompression = folder.DeleteLocalAfterUpload = true;
    folder.ReportEmailAddresses = "a@b.test";
    const TDetailRows folderRows = PlanDetailRows(&folder, kEnglish);
    // Looks rows up by field name, so the checks below don't depend on row positions. A missing
    // field yields "(none)", which no expected value equals.
    const auto value = [&](const char* field) {
        for (const auto& [f, v] : folderRows)
            if (f == QString::fromUtf8(field))
                return S8(v);
        return std::string("(none)");
    };
    EXPECT_EQ(folderRows[4].first, QStringLiteral("Kaynak Klasor"));
    EXPECT_EQ(value("Kaynak Klasor"), "/srv/belgeler");
    EXPECT_EQ(value("Backup Turu"), "Klasor");
    EXPECT_EQ(value("RAR Sifreleme"), "-");
    EXPECT_EQ(value("Servis Acilisinda"), "Evet");
    EXPECT_EQ(value("Compression"), "Acik");
    EXPECT_EQ(value("Yereli Sil"), "Evet");
    EXPECT_EQ(value("Rapor Mail Alicilari"), "a@b.test");
    // Zero retention days and no failed-file cleanup both read "Kapali", and an unset last run
    // reads "-".
    EXPECT_EQ(value("Yerel Saklama"), "Kapali");
    EXPECT_EQ(value("Basarisiz Dosya Temizligi"), "Kapali");
    EXPECT_EQ(value("Son Calisma"), "-");

    TBackupPlan all;
    all.BackupType = "sql";
    // With all databases chosen, the fourth row shows a fixed text instead of a database list. A
    // set temp folder replaces the default text in the fifth row.
    all.AllDatabases = true;
    all.TempDirectory = "/var/tmp/yedek";
    EXPECT_EQ(S8(PlanDetailRows(&all, kEnglish)[3].second), "Tum Veritabanlari (Sistem DB dahil)");
    EXPECT_EQ(S8(PlanDetailRows(&all, kEnglish)[4].second), "/var/tmp/yedek");

    // No plan gives a single hint row. The call leaves out the locale, so that argument has a
    // default.
    EXPECT_EQ(PlanDetailRows(nullptr),
              (TDetailRows{{"Durum", "Bir gorev secin veya + Yeni ile gorev olusturun."}}));
}

// A failed read overrides the state itself: even Running shows "Okunamadi" in the grey of Unknown.
// Colors are compared through QColor::name(), which gives lowercase #rrggbb.
TEST(MainFormTexts, ServiceCard) {
    const struct {
        bool Ok;
        TServiceState State;
        const char* Text;
        const char* Background;
        const char* Title;
    } cases[] = {
        {true, TServiceState::NotInstalled, "Kurulu değil", "#8a4442", "#f2d9d7"},
        {true, TServiceState::Stopped, "Durduruldu", "#8a4442", "#f2d9d7"},
        {true, TServiceState::StartPending, "Başlatılıyor", "#c88100", "#faedd8"},
        {true, TServiceState::StopPending, "Durduruluyor", "#c88100", "#faedd8"},
        {true, TServiceState::Running, "Çalışıyor", "#2c6b3a", "#cfe7d7"},
        {true, TServiceState::Unknown, "Bilinmiyor", "#374657", "#c3ccd8"},
        {false, TServiceState::Running, "Okunamadi", "#374657", "#c3ccd8"},
    };
    for (const auto& c : cases) {
        const TServiceCardLook look = ServiceCardLook(c.Ok, c.State);
        EXPECT_EQ(S8(look.Text), c.Text);
        EXPECT_EQ(S8(look.Background.name()), c.Background) << c.Text;
        EXPECT_EQ(S8(look.TitleColor.name()), c.Title) << c.Text;
    }
}

TEST(MainFormTexts, StatusBarAndCards) {
    // Signed out shows "-". Signed in shows the display name with the login in brackets, or only
    // the login when the display name is empty.
    EXPECT_EQ(S8(AccountPanelText(false, "demo", "Demo")), "Aktif Hesap: -");
    EXPECT_EQ(S8(AccountPanelText(true, "demo", "Demo Musteri")), "Aktif Hesap: Demo Musteri (demo)");
    EXPECT_EQ(S8(AccountPanelText(true, "demo", "")), "Aktif Hesap: demo");

    TBackupPlan on, off;
    on.Enabled = true;
    on.Name = "A";
    off.Name = "B";
    off.LastRunAt = EncodeDateTime(2026, 1, 2, 3, 4);
    on.LastRunAt = EncodeDateTime(2025, 12, 31, 23, 59);
    // The same plan passed twice counts twice, since the panel counts list entries.
    EXPECT_EQ(S8(PlanCountPanelText({on, off, off})), "Toplam 3 gorev, aktif 1 gorev");
    EXPECT_EQ(S8(PlanListCaption(on)), "A");
    EXPECT_EQ(S8(PlanListCaption(off)), "B (Pasif)");
    // The later run belongs to the disabled plan and is still the one shown, so the card takes the
    // newest LastRunAt over all plans regardless of Enabled. A default plan's unset time and an
    // empty list both give "-".
    EXPECT_EQ(S8(LastRunCardText({on, off})), "02.01.2026 03:04");
    EXPECT_EQ(S8(LastRunCardText({TBackupPlan{}})), "-");
    EXPECT_EQ(S8(LastRunCardText({})), "-");
}

TEST(MainFormTexts, BackgroundStripAndActivity) {
    TPlanActivitySnapshot idle, running, second;
    idle.PlanName = "Bos";
    running.PlanName = "Muhasebe";
    running.IsRunning = true;
    second = running;
    second.PlanName = "Ikinci";
    second.CurrentStage = "Upload";
    // With no snapshots the strip waits, and with only idle ones it is hidden. Among several
    // running snapshots the first in list order is named, with its stage after " - " when it has
    // one.
    EXPECT_EQ(S8(BackgroundActivityLook({}).Text), "Aktarim: bekliyor");
    EXPECT_FALSE(BackgroundActivityLook({idle}).Visible);
    EXPECT_EQ(S8(BackgroundActivityLook({idle, running, second}).Text), "Arka planda calisiyor: Muhasebe");
    EXPECT_EQ(S8(BackgroundActivityLook({idle, second}).Text), "Arka planda calisiyor: Ikinci - Upload");

    // A missing snapshot and an idle one get different memo texts.
    EXPECT_EQ(S8(ActivityMemoText(nullptr)), "Bu plan icin henuz izleme verisi yok.");
    EXPECT_EQ(S8(ActivityMemoText(&idle)), "Bu plan icin henuz hareket kaydi yok.");
}

// Notes, when present, go on their own line after the version. Without notes, the question follows
// a blank line directly. Lines are joined with CRLF.
TEST(MainFormTexts, UpdateQuestion) {
    TUpdateInfo info;
    info.Version = "2.1.0.0";
    EXPECT_EQ(S8(UpdateQuestionText(info)),
              "Yeni sürüm bulundu: 2.1.0.0\r\n\r\nŞimdi güncellensin mi? Uygulama yeniden başlatılacak.");
    info.Notes = "Hata duzeltmeleri";
    EXPECT_EQ(S8(UpdateQuestionText(info)), "Yeni sürüm bulundu: 2.1.0.0\r\nHata duzeltmeleri\r\n\r\nŞimdi "
                                            "güncellensin mi? Uygulama yeniden başlatılacak.");
}

} // namespace
} // namespace vaultrix
