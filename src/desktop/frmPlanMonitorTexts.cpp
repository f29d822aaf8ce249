/*
 * Turns the plans, their activity snapshots, the service state and the current time into the
 * strings the plan monitor shows, as plain functions with no window. MonitorPlanRows builds one
 * row per plan for the left list, and MonitorPlanView builds the four cards, the detail rows and
 * the event rows for the selected plan. Both look up a plan's snapshot with FindSnapshot, which
 * compares IDs without regard to case. When a plan has no snapshot, or a snapshot field is empty,
 * the plan's own stored fields take its place. Times with no value (zero or less) show as "-".
 */
#include "desktop/frmPlanMonitorTexts.h"

#include <cstdlib>

#include "desktop/uDesktopDialogs.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Used for optional fields, so that an empty value shows as "-" instead of a blank cell.
QString OrDash(const std::string& text) {
    return text.empty() ? QStringLiteral("-") : Q(text);
}

// The file name without its folder; stored paths may come from either kind of system.
QString FileNameOnly(const std::string& path) {
    // Both separators are searched, so "C:\\yedek\\a.rar" and "/srv/yedek/a.rar" both give
    // "a.rar". With no separator (npos), the whole string is returned. A path that ends in a
    // separator gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    return Q(slash == std::string::npos ? path : path.substr(slash + 1));
}

} // namespace

// The stored state word is compared first, without regard to case. So "running" shows "Calisiyor"
// even when IsRunning is false. Only an empty or unknown state falls back to the IsRunning flag,
// which is how a default snapshot reads "Hazir".
QString PlanStateWord(const TPlanActivitySnapshot& snapshot) {
    if (SameText(snapshot.CurrentState, "running"))
        return QStringLiteral("Calisiyor");
    if (SameText(snapshot.CurrentState, "success"))
        return QStringLiteral("Tamam");
    if (SameText(snapshot.CurrentState, "failed"))
        return QStringLiteral("Hata");
    return snapshot.IsRunning ? QStringLiteral("Calisiyor") : QStringLiteral("Hazir");
}

// Order decides the word. A completed upload outranks everything, including a failed state. A
// running snapshot whose stage contains "upload" in any case (for example "Uploading") reads
// "Suruyor". A failure, from either the plan or the snapshot, comes next. A stored backup file
// that is not yet uploaded reads "Bekleniyor".
QString UploadStateWord(const TBackupPlan& plan, const TPlanActivitySnapshot& snapshot) {
    if (snapshot.UploadCompleted)
        return QStringLiteral("Tamamlandi");
    if (snapshot.IsRunning && AsciiLower(snapshot.CurrentStage).find("upload") != std::string::npos)
        return QStringLiteral("Suruyor");
    if (plan.LastStatus == kPlanStatusFailed || SameText(snapshot.CurrentState, "failed"))
        return QStringLiteral("Hata");
    if (!plan.LastBackupFile.empty())
        return QStringLiteral("Bekleniyor");
    return QStringLiteral("Yok");
}

QString AbsoluteTimeText(TDateTime value, const QLocale& locale) {
    // Zero or a negative value is how an unset time is stored, so it prints as a dash and not as a
    // date near the epoch.
    if (value <= 0)
        return QStringLiteral("-");
    return locale.toString(ToQDateTime(value), QLocale::ShortFormat);
}

QString RelativeTimeText(TDateTime value, TDateTime now) {
    if (value <= 0)
        return QStringLiteral("-");
    // The absolute value makes times in the future read like past ones. Division truncates: 90
    // minutes gives "1 sa", 1439 minutes gives "23 sa", and 3000 minutes gives 3000/1440 = "2
    // gun". Anything under one whole minute reads "simdi".
    const long long minutes = std::llabs(MinutesBetween(value, now));
    if (minutes == 0)
        return QStringLiteral("simdi");
    if (minutes < 60)
        return QStringLiteral("%1 dk").arg(minutes);
    if (minutes < 1440)
        return QStringLiteral("%1 sa").arg(minutes / 60);
    return QStringLiteral("%1 gun").arg(minutes / 1440);
}

QString MonitorScheduleText(const TBackupPlan& plan) {
    if (!plan.AutoRun)
        return QStringLiteral("Manuel");
    // Only "periodic" (in any case) shows the interval. Any other type is printed as stored,
    // followed by its time, for example "daily 02:00".
    if (SameText(plan.ScheduleType, "periodic"))
        return QStringLiteral("%1 dk").arg(plan.IntervalMinutes);
    return Q(plan.ScheduleType) + QLatin1Char(' ') + Q(plan.ScheduleTime);
}

const TPlanActivitySnapshot* FindSnapshot(const TPlanActivitySnapshots& snapshots,
                                          const std::string& planID) {
    // Linear search in which the first match wins. MonitorPlanRows calls it once per plan, so
    // building the list costs plans × snapshots comparisons.
    for (const TPlanActivitySnapshot& s : snapshots)
        if (SameText(s.PlanID, planID))
            return &s;
    return nullptr;
}

std::vector<QStringList> MonitorPlanRows(const TBackupPlans& plans, const TPlanActivitySnapshots& snapshots,
                                         TDateTime now) {
    std::vector<QStringList> rows;
    rows.reserve(plans.size());
    for (const TBackupPlan& plan : plans) {
        // A plan with a snapshot shows that snapshot's state and update time. A plan without one
        // shows "Hazir" or "Pasif" from its Enabled flag, with its own LastRunAt as the time.
        if (const TPlanActivitySnapshot* s = FindSnapshot(snapshots, plan.ID))
            rows.push_back({Q(plan.Name), PlanStateWord(*s), RelativeTimeText(s->LastUpdatedAt, now)});
        else
            rows.push_back({Q(plan.Name), plan.Enabled ? QStringLiteral("Hazir") : QStringLiteral("Pasif"),
                            RelativeTimeText(plan.LastRunAt, now)});
    }
    return rows;
}

QString MonitorServiceText(bool ok, TServiceState state) {
    // On a failed read the stored state is ignored, and the text says it could not be read.
    return ok ? QString::fromUtf8(ServiceStateText(state)) : QStringLiteral("Okunamadi");
}

TMonitorPlanView MonitorPlanView(const TBackupPlan* plan, const TPlanActivitySnapshots& snapshots,
                                 const QString& serviceText, TDateTime now, const QLocale& locale) {
    TMonitorPlanView view;
    int running = 0;
    // Counts the running snapshots of all plans, not just the selected one, so the service card
    // shows the same count whether or not a plan is selected.
    for (const TPlanActivitySnapshot& s : snapshots)
        running += s.IsRunning ? 1 : 0;
    view.Service = {serviceText, QStringLiteral("%1 aktif gorev").arg(running)};
    // With no plan, only the service card and the state hint are set; the other cards keep their
    // "-" defaults and Events stays empty.
    if (!plan) {
        view.State.Hint = QStringLiteral("Bir plan secin");
        view.Details = {{QStringLiteral("Bilgi"), QStringLiteral("Soldaki listeden bir plan secin.")}};
        return view;
    }
    const TBackupPlan& p = *plan;
    const TPlanActivitySnapshot* found = FindSnapshot(snapshots, p.ID);
    // A missing snapshot becomes a default one, so the code below reads a single value. The
    // default's empty fields then fall through to the plan's stored fields.
    const TPlanActivitySnapshot s = found ? *found : TPlanActivitySnapshot{};
    // The snapshot's completion time is preferred; when it is unset (zero or less), the plan's
    // LastRunAt is used instead.
    const TDateTime completed = s.LastCompletedAt > 0 ? s.LastCompletedAt : p.LastRunAt;
    const QString stateWord = PlanStateWord(s);
    const QString uploadWord = UploadStateWord(p, s);

    view.State = {stateWord, s.CurrentStage.empty() ? QStringLiteral("Beklemede") : Q(s.CurrentStage)};
    view.LastRun = {AbsoluteTimeText(completed, locale), RelativeTimeText(completed, now)};
    view.Upload.Value = uploadWord;
    // The upload hint names the file being worked on. If there is none, it names the last backup
    // file. With neither, it keeps "-". FileNameOnly drops the folder part in both cases.
    if (!s.ActiveFile.empty())
        view.Upload.Hint = FileNameOnly(s.ActiveFile);
    else if (!p.LastBackupFile.empty())
        view.Upload.Hint = FileNameOnly(p.LastBackupFile);

    TDetailRows& rows = view.Details;
    rows.emplace_back(QStringLiteral("Plan"), Q(p.Name));
    rows.emplace_back(QStringLiteral("Backup Turu"), Q(PlanTypeCaption(p)));
    rows.emplace_back(QStringLiteral("Kaynak"), Q(PlanSourceSummary(p)));
    rows.emplace_back(QStringLiteral("Zamanlama"), MonitorScheduleText(p));
    rows.emplace_back(QStringLiteral("Anlik Asama"), OrDash(s.CurrentStage));
    rows.emplace_back(QStringLiteral("Son Baslama"), AbsoluteTimeText(s.LastStartedAt, locale));
    rows.emplace_back(QStringLiteral("Son Tamamlanma"), AbsoluteTimeText(completed, locale));
    rows.emplace_back(QStringLiteral("Upload Durumu"), uploadWord);
    rows.emplace_back(QStringLiteral("Aktif Dosya"), OrDash(s.ActiveFile));
    rows.emplace_back(QStringLiteral("Son Backup Dosyasi"),
                      p.LastBackupFile.empty() ? OrDash(s.LastBackupFile) : Q(p.LastBackupFile));
    rows.emplace_back(QStringLiteral("Son Sonuc"), p.LastStatus.empty() ? stateWord : Q(p.LastStatus));
    rows.emplace_back(QStringLiteral("Mesaj"),
                      s.LastMessage.empty() ? OrDash(p.LastMessage) : Q(s.LastMessage));
    // Retention below one day (zero or negative) shows as "Kapali".
    rows.emplace_back(QStringLiteral("Yerel Saklama"),
                      p.LocalBackupRetentionDays < 1
                          ? QStringLiteral("Kapali")
                          : QStringLiteral("%1 gun").arg(p.LocalBackupRetentionDays));
    rows.emplace_back(QStringLiteral("Servis Durumu"), serviceText);
    // The "no events" notice goes only into the details table; the events table is left empty.
    if (s.RecentEvents.empty())
        rows.emplace_back(QStringLiteral("Hareketler"),
                          QStringLiteral("Bu plan icin henuz hareket kaydi yok."));

    // Walks RecentEvents backwards, so the last stored event comes first in the rows.
    for (auto it = s.RecentEvents.rbegin(); it != s.RecentEvents.rend(); ++it)
        view.Events.push_back({AbsoluteTimeText(it->Timestamp, locale), Q(it->Title), Q(it->Details)});
    return view;
}

} // namespace vaultrix
