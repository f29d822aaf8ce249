#pragma once
// The texts the main window shows, as plain functions of the records they come from, so that each
// rule is checked on its own without a window.
#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "drive/uDriveQuotaManager.h"
#include "execution/uAppUpdater.h"
#include "execution/uServiceManager.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"

namespace vaultrix {

// "Manuel", "Gunluk 02:00", "Haftalik 02:00" or "60 dk".
QString ScheduleText(const TBackupPlan& plan);

// The list row's caption: the name, with " (Pasif)" for a disabled plan.
QString PlanListCaption(const TBackupPlan& plan);

// The quota card's byte format: "512 B", "1.5 KB", "1.5 GB" (one decimal, the locale's separator).
QString FormatQuotaBytes(int64_t bytes, const QLocale& locale = QLocale());

struct TQuotaCardLook {
    QString Text;
    int Bar = 0; // 0 to 1000
};
TQuotaCardLook QuotaCardLook(const TDriveQuotaUsage& usage, const QLocale& locale = QLocale());

// The plan details list: one ("Alan", "Deger") row per field; the single "Durum" row without a plan.
using TDetailRows = std::vector<std::pair<QString, QString>>;
TDetailRows PlanDetailRows(const TBackupPlan* plan, const QLocale& locale = QLocale());

// The line under the selected plan's name: type, source and schedule, and the running stage.
QString SelectedPlanMeta(const TBackupPlan& plan, const TPlanActivitySnapshot* snapshot);

// The activity memo of the selected plan (null: no plan or no snapshot), newest event first.
QString ActivityMemoText(const TPlanActivitySnapshot* snapshot);

// "Son Calisma" card: the latest LastRunAt of the plans, or "-".
QString LastRunCardText(const TBackupPlans& plans);

struct TServiceCardLook {
    QString Text;
    QColor Background;
    QColor TitleColor;
};
// The service card for a state read (ok) or a query that failed.
TServiceCardLook ServiceCardLook(bool ok, TServiceState state);

// Status bar texts.
QString AccountPanelText(bool hasAccount, const std::string& login, const std::string& displayName);
QString PlanCountPanelText(const TBackupPlans& plans);

struct TTransferLook {
    QString Text;
    int Bar = 0; // 0 to 1000
};
// The strip during a transfer: "Yukleme: 42.5%", or "Yukleme: hazirlaniyor" without a total.
TTransferLook TransferProgressLook(const QString& word, int64_t totalBytes, int64_t doneBytes,
                                   const QLocale& locale = QLocale());

// The strip while no operation of the window runs: the first running plan of the snapshots, or
// nothing (visible false) when none runs.
struct TBackgroundLook {
    bool Visible = false;
    QString Text;
};
TBackgroundLook BackgroundActivityLook(const TPlanActivitySnapshots& snapshots);

// The question asked when a newer desktop program is offered.
QString UpdateQuestionText(const TUpdateInfo& info);

// A stored time as the window's own clock reads it.
QDateTime ToQDateTime(TDateTime value);

} // namespace vaultrix
