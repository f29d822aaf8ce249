#pragma once
// The plan monitor: a window of its own that follows every plan live (state, stage, upload, last
// run, the service and the recent events of the selected plan), refreshed every few seconds so
// that runs of the service and of the main window show up by themselves. It only reads; the
// files and the service are read on worker threads, the window thread only shows the answers.
#include <QWidget>
#include <functional>
#include <string>

#include "execution/uServiceManager.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uClock.h"

class QFrame;
class QLabel;
class QTimer;
class QTreeWidget;

namespace vaultrix {

class TElidedLabel;

inline constexpr int kMonitorRefreshMs = 4000;

// What the window reaches outside itself. The program takes the defaults; tests change parts.
struct TPlanMonitorDeps {
    std::string ConfigDir;
    TClock Clock; // the local time the relative times count from
    // The service state; false when it cannot be read. Runs on a worker thread.
    std::function<bool(TServiceState& state)> QueryService;
    int RefreshMs = kMonitorRefreshMs;
};

TPlanMonitorDeps DefaultPlanMonitorDeps();

class TPlanMonitorForm : public QWidget {
    Q_OBJECT

public:
    explicit TPlanMonitorForm(TPlanMonitorDeps deps = DefaultPlanMonitorDeps(), QWidget* owner = nullptr);
    ~TPlanMonitorForm() override;

    // A new window every call, the plan of `initialPlanID` selected (empty or unknown: the first
    // plan), shown without waiting. With an owner it lives as long as the owner; closing it only
    // hides it. Without one the caller deletes it.
    static TPlanMonitorForm* OpenMonitor(const std::string& initialPlanID, QWidget* owner = nullptr,
                                         TPlanMonitorDeps deps = DefaultPlanMonitorDeps());

    // Reads the plans, their snapshots and the service state again (off the window thread).
    void ReloadData();
    // A read asked for or still running.
    bool RefreshPending() const;
    const std::string& SelectedPlanID() const { return FSelectedPlanID; }
    // Plan and snapshot reads shown so far.
    int DataRefreshCount() const { return FDataRefreshes; }
    // Service state reads shown so far.
    int ServiceRefreshCount() const { return FServiceRefreshes; }

signals:
    // A plan and snapshot read has been shown.
    void DataShown();

private:
    struct TDataAnswer;
    struct TServiceAnswer;
    struct TQuery {
        bool Running = false;
        bool Again = false;
    };

    void BuildLayout();
    QFrame* BuildHeader();
    QFrame* BuildLeftPanel();
    QFrame* BuildRightPanel();
    QFrame* MakeCard(QWidget* parent, const QString& name, const QString& title, TElidedLabel*& value,
                     TElidedLabel*& hint);

    void StartDataRead();
    void StartServiceRead();
    void ApplyData(TDataAnswer answer);
    void FillPlanList();
    void ShowSelectedPlan();
    void PlansViewSelectItem();

    TPlanMonitorDeps FDeps;
    TBackupPlans FPlans;
    TPlanActivitySnapshots FActivities;
    std::string FSelectedPlanID;
    QString FServiceText;
    bool FHasData = false;
    int FDataRefreshes = 0;
    int FServiceRefreshes = 0;
    TQuery FDataQuery, FServiceQuery;
    // The last read failures, logged once each rather than at every refresh.
    std::string FPlansError, FActivitiesError;
    QTimer* FRefreshTimer = nullptr;

    // Controls; each objectName is the field name, for tests and tools.
    QFrame* FHeaderPanel = nullptr;
    QLabel* FTitleLabel = nullptr;
    QLabel* FSubtitleLabel = nullptr;
    QFrame* FLeftPanel = nullptr;
    QLabel* FListTitle = nullptr;
    QTreeWidget* FPlansView = nullptr;
    QFrame* FRightPanel = nullptr;
    TElidedLabel* FCardStateValue = nullptr;
    TElidedLabel* FCardStateHint = nullptr;
    TElidedLabel* FCardLastRunValue = nullptr;
    TElidedLabel* FCardLastRunHint = nullptr;
    TElidedLabel* FCardUploadValue = nullptr;
    TElidedLabel* FCardUploadHint = nullptr;
    TElidedLabel* FCardServiceValue = nullptr;
    TElidedLabel* FCardServiceHint = nullptr;
    QLabel* FDetailsTitle = nullptr;
    QTreeWidget* FDetailsView = nullptr;
    QLabel* FEventsTitle = nullptr;
    QTreeWidget* FEventsView = nullptr;
};

} // namespace vaultrix
