#pragma once
// The texts the plan monitor shows, as plain functions of the plans, their snapshots, the service
// state and the time, so that each rule is checked on its own without a window.
#include <QLocale>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "desktop/frmMainTexts.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uDateTime.h"

namespace vaultrix {

// "Calisiyor", "Tamam", "Hata" or "Hazir".
QString PlanStateWord(const TPlanActivitySnapshot& snapshot);
// "Tamamlandi", "Suruyor", "Hata", "Bekleniyor" or "Yok".
QString UploadStateWord(const TBackupPlan& plan, const TPlanActivitySnapshot& snapshot);
// "-" for no time, else the locale's short date and time.
QString AbsoluteTimeText(TDateTime value, const QLocale& locale = QLocale());
// "-", "simdi", "5 dk", "3 sa" or "2 gun": how long ago (or ahead) `value` is from `now`.
QString RelativeTimeText(TDateTime value, TDateTime now);
// "Manuel", "45 dk", or the stored schedule type and time ("daily 02:00").
QString MonitorScheduleText(const TBackupPlan& plan);

// The snapshot of a plan (IDs compared without regard to case), or null.
const TPlanActivitySnapshot* FindSnapshot(const TPlanActivitySnapshots& snapshots, const std::string& planID);

// The plan list: "Plan", "Durum", "Guncelleme" per plan, in store order.
std::vector<QStringList> MonitorPlanRows(const TBackupPlans& plans, const TPlanActivitySnapshots& snapshots,
                                         TDateTime now);

// The service state as the monitor names it; "Okunamadi" when it could not be read.
QString MonitorServiceText(bool ok, TServiceState state);

struct TMonitorCard {
    QString Value = QStringLiteral("-");
    QString Hint = QStringLiteral("-");
};

// Everything the right half shows for one plan (null: none selected).
struct TMonitorPlanView {
    TMonitorCard State, LastRun, Upload, Service;
    TDetailRows Details;
    std::vector<QStringList> Events; // "Saat", "Olay", "Detay", newest first
};
TMonitorPlanView MonitorPlanView(const TBackupPlan* plan, const TPlanActivitySnapshots& snapshots,
                                 const QString& serviceText, TDateTime now,
                                 const QLocale& locale = QLocale());

} // namespace vaultrix
