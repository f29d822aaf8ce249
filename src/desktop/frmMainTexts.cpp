/*
 * Turns backup plans, quota usage, service state, transfer counters, activity snapshots and update
 * offers into the strings, bar values and colour pairs the main window shows. Each function reads
 * only its arguments and returns a value, so the window may call them in any order and each rule
 * can be checked without widgets. Numbers are formatted through a QLocale the caller passes in,
 * and stored times go through ToQDateTime before formatting. Bars use a 0 to 1000 scale, so a
 * percentage keeps one decimal place of precision.
 */
#include "desktop/frmMainTexts.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "desktop/uDesktopDialogs.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// An empty field shows as a single dash, so every detail row still has a visible value.
QString OrDash(const std::string& text) {
    return text.empty() ? QStringLiteral("-") : Q(text);
}

QString YesNo(bool value) {
    return value ? QStringLiteral("Evet") : QStringLiteral("Hayir");
}

QString OnOff(bool value) {
    return value ? QStringLiteral("Acik") : QStringLiteral("Kapali");
}

// "0.0": one decimal with the locale's separator, no thousands grouping.
QString OneDecimal(double value, QLocale locale) {
    // The locale arrives by value, so turning off grouping changes only this copy and never the
    // caller's locale; 1234.56 in a dot locale gives "1234.6" rather than "1,234.6".
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', 1);
}

} // namespace

// The decoded parts become a QDateTime with no time zone given, which Qt treats as local time; the
// callers only format the result.
QDateTime ToQDateTime(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    return QDateTime(QDate(p.Year, p.Month, p.Day), QTime(p.Hour, p.Minute, p.Second));
}

// A plan that does not run on its own is "Manuel" whatever its schedule type; any type other than
// daily or weekly falls through to the interval, so IntervalMinutes 60 gives "60 dk".
QString ScheduleText(const TBackupPlan& plan) {
    if (!plan.AutoRun)
        return QStringLiteral("Manuel");
    if (SameText(plan.ScheduleType, "daily"))
        return QStringLiteral("Gunluk ") + Q(plan.ScheduleTime);
    if (SameText(plan.ScheduleType, "weekly"))
        return QStringLiteral("Haftalik ") + Q(plan.ScheduleTime);
    return QStringLiteral("%1 dk").arg(plan.IntervalMinutes);
}

QString PlanListCaption(const TBackupPlan& plan) {
    return plan.Enabled ? Q(plan.Name) : Q(plan.Name) + QStringLiteral(" (Pasif)");
}

// The checks go from the largest unit down, so each value uses the biggest unit it reaches: 1536
// is below MB and not below 1024, so it becomes 1536 / 1024 = "1.5 KB". Anything under 1024,
// negative values included, prints as whole bytes.
QString FormatQuotaBytes(int64_t bytes, const QLocale& locale) {
    const double n = static_cast<double>(bytes);
    constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
    if (bytes >= kTB)
        return OneDecimal(n / double(kTB), locale) + QStringLiteral(" TB");
    if (bytes >= kGB)
        return OneDecimal(n / double(kGB), locale) + QStringLiteral(" GB");
    if (bytes >= kMB)
        return OneDecimal(n / double(kMB), locale) + QStringLiteral(" MB");
    if (bytes < kKB)
        return QString::number(bytes) + QStringLiteral(" B");
    return OneDecimal(n / double(kKB), locale) + QStringLiteral(" KB");
}

TQuotaCardLook QuotaCardLook(const TDriveQuotaUsage& usage, const QLocale& locale) {
    TQuotaCardLook look;
    // A limit of zero or less is treated as no known limit: the card shows only the used amount
    // and Bar stays 0.
    if (usage.LimitBytes <= 0) {
        look.Text = FormatQuotaBytes(usage.UsedBytes, locale) + QStringLiteral(" kullaniliyor");
        return look;
    }
    // The ratio is clamped so an account over its limit shows a full bar; Bar is in tenths of a
    // percent, so 750 MiB used of 1 GiB is 73.24% and Bar 732.
    const double percent = std::clamp(double(usage.UsedBytes) * 100.0 / double(usage.LimitBytes), 0.0, 100.0);
    look.Bar = static_cast<int>(std::lround(percent * 10.0));
    look.Text = FormatQuotaBytes(usage.UsedBytes, locale) + QStringLiteral(" / ") +
                FormatQuotaBytes(usage.LimitBytes, locale);
    return look;
}

// Rows come out in a fixed order; a null plan yields only the hint row that asks the user to pick
// or create a plan.
TDetailRows PlanDetailRows(const TBackupPlan* plan, const QLocale& locale) {
    if (!plan)
        return {
            {QStringLiteral("Durum"), QStringLiteral("Bir gorev secin veya + Yeni ile gorev olusturun.")}};
    const TBackupPlan& p = *plan;
    // Folder plans show their source folder and a dash for RAR encryption; other plans show the
    // temporary folder instead, with a placeholder when none is set.
    const bool folder = IsFolderPlan(p);
    TDetailRows rows;
    rows.emplace_back(QStringLiteral("Gorev Adi"), Q(p.Name));
    rows.emplace_back(QStringLiteral("Backup Turu"), Q(PlanTypeCaption(p)));
    rows.emplace_back(QStringLiteral("Aciklama"), OrDash(p.Description));
    rows.emplace_back(QStringLiteral("Kaynak"), Q(PlanSourceSummary(p)));
    if (folder)
        rows.emplace_back(QStringLiteral("Kaynak Klasor"), OrDash(p.SourceFolder));
    else
        rows.emplace_back(QStringLiteral("Gecici Klasor"),
                          p.TempDirectory.empty() ? QStringLiteral("(Genel ayar / SQL varsayilani)")
                                                  : Q(p.TempDirectory));
    rows.emplace_back(QStringLiteral("Bulut Alt Klasoru"), OrDash(p.DriveSubFolder));
    rows.emplace_back(QStringLiteral("Zamanlama"), ScheduleText(p));
    rows.emplace_back(QStringLiteral("Servis Acilisinda"), YesNo(p.RunOnServiceStart));
    rows.emplace_back(QStringLiteral("Compression"), OnOff(p.UseCompression));
    rows.emplace_back(QStringLiteral("RAR Sifreleme"),
                      folder ? QStringLiteral("-") : OnOff(p.UseRarEncryption));
    rows.emplace_back(QStringLiteral("Rapor Mail Alicilari"), p.ReportEmailAddresses.empty()
                                                                  ? QStringLiteral("(Tanimli degil)")
                                                                  : Q(p.ReportEmailAddresses));
    rows.emplace_back(QStringLiteral("Yereli Sil"), YesNo(p.DeleteLocalAfterUpload));
    // A retention below one day counts as off; 7 gives "7 gun".
    rows.emplace_back(QStringLiteral("Yerel Saklama"),
                      p.LocalBackupRetentionDays < 1
                          ? QStringLiteral("Kapali")
                          : QStringLiteral("%1 gun").arg(p.LocalBackupRetentionDays));
    rows.emplace_back(QStringLiteral("Upload Retry"), QString::number(p.UploadRetryCount));
    rows.emplace_back(QStringLiteral("Basarisiz Dosya Temizligi"),
                      p.CleanupFailedFiles ? QStringLiteral("Acik (%1 saat)").arg(p.FailedFileRetentionHours)
                                           : QStringLiteral("Kapali"));
    // A LastRunAt of zero or less means the plan has never run, so the row shows a dash instead of
    // a date.
    rows.emplace_back(QStringLiteral("Son Calisma"),
                      p.LastRunAt > 0 ? locale.toString(ToQDateTime(p.LastRunAt), QLocale::ShortFormat)
                                      : QStringLiteral("-"));
    rows.emplace_back(QStringLiteral("Son Durum"), OrDash(p.LastStatus));
    rows.emplace_back(QStringLiteral("Son Dosya"), OrDash(p.LastBackupFile));
    rows.emplace_back(QStringLiteral("Mesaj"), OrDash(p.LastMessage));
    return rows;
}

QString SelectedPlanMeta(const TBackupPlan& plan, const TPlanActivitySnapshot* snapshot) {
    // The separator is a bullet padded by two spaces on each side, placed between each pair of
    // parts.
    const QString separator = QStringLiteral("  \u2022  ");
    QString meta =
        Q(PlanTypeCaption(plan)) + separator + Q(PlanSourceLabel(plan)) + separator + ScheduleText(plan);
    // The running stage is appended only when a snapshot exists and its stage is non-empty, so an
    // idle plan shows three parts.
    if (snapshot && !snapshot->CurrentStage.empty())
        meta += separator + Q(snapshot->CurrentStage);
    return meta;
}

// A missing snapshot and a snapshot without events get different texts. Events are walked from the
// back of the container, so the last stored event becomes the first line.
QString ActivityMemoText(const TPlanActivitySnapshot* snapshot) {
    if (!snapshot)
        return QStringLiteral("Bu plan icin henuz izleme verisi yok.");
    if (snapshot->RecentEvents.empty())
        return QStringLiteral("Bu plan icin henuz hareket kaydi yok.");
    QStringList lines;
    for (auto it = snapshot->RecentEvents.rbegin(); it != snapshot->RecentEvents.rend(); ++it)
        lines << ToQDateTime(it->Timestamp).toString(QStringLiteral("dd.MM HH:mm")) + QStringLiteral("  ") +
                     Q(it->Title) + QStringLiteral("  ") + Q(it->Details);
    return lines.join(QLatin1Char('\n'));
}

QString LastRunCardText(const TBackupPlans& plans) {
    // Starting from 0 means an empty list, or plans that have never run, gives "-".
    TDateTime latest = 0;
    for (const TBackupPlan& p : plans)
        latest = std::max(latest, p.LastRunAt);
    if (latest <= 0)
        return QStringLiteral("-");
    return ToQDateTime(latest).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

TServiceCardLook ServiceCardLook(bool ok, TServiceState state) {
    // A failed query uses the same neutral colour pair as the Unknown state at the end.
    if (!ok)
        return {QStringLiteral("Okunamadi"), QColor(0x37, 0x46, 0x57), QColor(0xC3, 0xCC, 0xD8)};
    // The other states share colour pairs two by two: not installed with stopped, and the two
    // pending states.
    const QString text = QString::fromUtf8(ServiceStateText(state));
    switch (state) {
    case TServiceState::NotInstalled:
    case TServiceState::Stopped:
        return {text, QColor(0x8A, 0x44, 0x42), QColor(0xF2, 0xD9, 0xD7)};
    case TServiceState::StartPending:
    case TServiceState::StopPending:
        return {text, QColor(0xC8, 0x81, 0x00), QColor(0xFA, 0xED, 0xD8)};
    case TServiceState::Running:
        return {text, QColor(0x2C, 0x6B, 0x3A), QColor(0xCF, 0xE7, 0xD7)};
    case TServiceState::Unknown:
        break;
    }
    return {text, QColor(0x37, 0x46, 0x57), QColor(0xC3, 0xCC, 0xD8)};
}

QString AccountPanelText(bool hasAccount, const std::string& login, const std::string& displayName) {
    if (!hasAccount)
        return QStringLiteral("Aktif Hesap: -");
    // With a display name the login follows it in parentheses; without one the login is shown
    // alone.
    if (!displayName.empty())
        return QStringLiteral("Aktif Hesap: %1 (%2)").arg(Q(displayName), Q(login));
    return QStringLiteral("Aktif Hesap: ") + Q(login);
}

QString PlanCountPanelText(const TBackupPlans& plans) {
    // Only enabled plans are counted for the second number; the first is the full list size.
    const auto enabled =
        std::count_if(plans.begin(), plans.end(), [](const TBackupPlan& p) { return p.Enabled; });
    return QStringLiteral("Toplam %1 gorev, aktif %2 gorev").arg(plans.size()).arg(enabled);
}

TTransferLook TransferProgressLook(const QString& word, int64_t totalBytes, int64_t doneBytes,
                                   const QLocale& locale) {
    // Without a positive total no ratio exists, so the strip says the transfer is being prepared
    // and Bar is 0.
    if (totalBytes <= 0)
        return {word + QStringLiteral(": hazirlaniyor"), 0};
    const double done = static_cast<double>(doneBytes), total = static_cast<double>(totalBytes);
    TTransferLook look;
    // Bar is the done share in thousandths, clamped to 0..1000: 425 of 1000 bytes gives Bar 425
    // and the text "42.5%".
    look.Bar = static_cast<int>(std::clamp<long long>(std::llround(done * 1000.0 / total), 0, 1000));
    look.Text = word + QStringLiteral(": ") + OneDecimal(done * 100.0 / total, locale) + QStringLiteral("%");
    return look;
}

TBackgroundLook BackgroundActivityLook(const TPlanActivitySnapshots& snapshots) {
    // The first running snapshot in container order wins; any later running plans are not
    // mentioned.
    for (const TPlanActivitySnapshot& s : snapshots) {
        if (!s.IsRunning)
            continue;
        QString text = QStringLiteral("Arka planda calisiyor: ") + Q(s.PlanName);
        if (!s.CurrentStage.empty())
            text += QStringLiteral(" - ") + Q(s.CurrentStage);
        return {true, text};
    }
    return {false, QStringLiteral("Aktarim: bekliyor")};
}

QString UpdateQuestionText(const TUpdateInfo& info) {
    // Lines are joined with CRLF; the notes paragraph appears only when the update carries notes.
    QString text = QStringLiteral("Yeni sürüm bulundu: ") + Q(info.Version);
    if (!info.Notes.empty())
        text += QStringLiteral("\r\n") + Q(info.Notes);
    return text + QStringLiteral("\r\n\r\nŞimdi güncellensin mi? Uygulama yeniden başlatılacak.");
}

} // namespace vaultrix
