#pragma once
// The main window: the plans with their details and activity, the summary cards (service state,
// Drive quota), the buttons that add, edit, delete, run and download, and the strip that follows
// a run or download of this window or a run of the service. Every network, service-manager and
// long disk call runs on a worker thread; the window thread only shows results.
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/uDesktopUpdate.h"
#include "execution/uBackupPlanRunner.h"
#include "execution/uServiceManager.h"
#include "plans/uBackupPlans.h"

class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;

namespace vaultrix {

class TCardFrame;

inline constexpr const char* kRestoreProgramFileName = "VaultrixRestore";
inline constexpr int kActivityPollMs = 4000;
// How long a background answer may take before the window says it is still waiting for it.
inline constexpr int kBusyTextDelayMs = 200;

// What the window reaches outside itself. The program takes the defaults; tests change parts.
struct TMainFormDeps {
    // The parts of a plan run started from the window.
    std::function<TPlanRunnerDeps()> MakeRunnerDeps;
    TDesktopUpdateContext Update;
    // The folder of the program: the restore program is looked for there, and it is cleared of
    // files an earlier self-update left.
    std::string ProgramDir;
    // The plan editor on `plan`; true when confirmed.
    std::function<bool(QWidget* parent, TBackupPlan& plan)> EditPlan;
    // Ends the program (a refused account, a restart after an update).
    std::function<void()> EndProgram;
};

TMainFormDeps DefaultMainFormDeps();

// Starts a program of the desktop user's session (restore program, updated program) without
// waiting for it, its own folder as working folder; false with the reason.
bool StartDesktopProgram(const std::string& program, std::string& errorText);

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainForm(TMainFormDeps deps = DefaultMainFormDeps(), QWidget* parent = nullptr);
    ~TMainForm() override;

    // The operations a test or the program start may call directly.
    void UpdateBackgroundActivity();
    void StartUpdateCheck(bool manual);
    bool OperationRunning() const { return FOperationRunning; }
    // A service, quota or account query is asked for or still running.
    bool QueriesPending() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // What a background query of the window does with a request while it still runs: it is
    // remembered and started once more when the running one ends (whose answer is then stale).
    struct TQueryState {
        bool Scheduled = false;
        bool Running = false;
        bool Again = false;
    };
    struct TAccountCheck;
    struct TProgressMailbox;
    static TAccountCheck CheckStoredAccount();

    // Building the window.
    void FormCreate();
    void BuildHero(QWidget* parent);
    void BuildToolBar();
    QFrame* BuildSummary();
    QWidget* BuildPlanColumn();
    QWidget* BuildDetailArea();
    QFrame* BuildTransferStrip();
    void BuildStatusBar();
    void BuildMenu();
    QFrame* MakeCard(const QString& name, const QString& title, QLabel*& value);
    QToolButton* AddToolButton(const QString& name, const QString& text, void (TMainForm::*handler)(),
                               int minimumWidth = 0);

    // Refreshes.
    // selectID: the plan to select afterwards (else the selected row stays when it still exists).
    void LoadPlanList(const std::string* selectID = nullptr);
    void SelectPlanRow(int index);
    void ShowPlanDetails();
    void UpdateSelectedPlanHeader();
    void ShowPlanActivity();
    void UpdateSummaryCards();
    void UpdateServiceStatusCard();
    void UpdateDriveQuotaCard();
    void UpdateStatusBar(bool revalidateAccount);
    void LayoutStatusBar();
    const TBackupPlan* SelectedPlan() const;

    // Background queries and their answers.
    void Schedule(TQueryState& state, void (TMainForm::*start)());
    bool FinishQuery(TQueryState& state, void (TMainForm::*start)());
    void StartServiceQuery();
    void ApplyServiceState(bool ok, TServiceState state);
    void ShowServiceChecking();
    void StartQuotaQuery();
    void StartAccountCheck();
    void ApplyAccountCheck(const TAccountCheck& check);

    // Handlers.
    void ToolButton1Click();
    void ToolButton2Click();
    void ToolButton3Click();
    void ToolButton4Click();
    void ToolButton6Click();
    void ToolButton7Click();
    void DeletePlanClick();
    void DownloadBackupsClick();
    void ServiceStatusClick();
    void RestoreClick();
    void CheckUpdatesClick();
    void miExitClick();
    void miSettingsClick();
    void ListViewFilesSelectItem();
    void ListViewFilesDblClick();

    // Runs and downloads.
    void BeginOperation(const QString& text);
    void EndOperation();
    void ShowTransferProgress(const QString& word, int64_t totalBytes, int64_t doneBytes);
    TUploadProgressHandler MakeProgressHandler(const QString& word);
    static void RunUpdateCheck(QPointer<TMainForm> window, bool manual, const TDesktopUpdateContext& context);
    void RestartAfterUpdate();

    // Writes one plan's change; the single place where the window writes the plan file.
    enum class TPlanEdit { Save, Delete };
    bool SavePlanEdit(TPlanEdit edit, const TBackupPlan& plan);

    TMainFormDeps FDeps;
    std::unique_ptr<TBackupPlanStore> FPlanStore;
    TBackupPlans FPlans;
    int FSelectedPlanIndex = -1;
    bool FOperationRunning = false;
    QTimer* FActivityTimer = nullptr;

    TQueryState FServiceQuery, FQuotaQuery, FAccountQuery;
    // The account as last verified, for the status bar between checks.
    bool FHasAccount = false;
    std::string FAccountLogin, FAccountDisplayName;

    // Controls; each objectName is the field name, for tests and tools.
    QFrame* PanelHero = nullptr;
    QLabel* lblHeroTitle = nullptr;
    QLabel* lblHeroSubtitle = nullptr;
    TCardFrame* PanelServiceStatus = nullptr;
    QLabel* lblServiceStatusTitle = nullptr;
    QLabel* lblServiceStatusValue = nullptr;
    QToolBar* ToolBar1 = nullptr;
    QToolButton* ToolButton1 = nullptr;
    QToolButton* ToolButton2 = nullptr;
    QToolButton* ToolButton3 = nullptr;
    QToolButton* ToolButton4 = nullptr;
    QToolButton* ToolButton6 = nullptr;
    QToolButton* ToolButton7 = nullptr;
    QToolButton* btnDeletePlan = nullptr;
    QToolButton* btnDownloadBackups = nullptr;
    QToolButton* btnServiceStatus = nullptr;
    QToolButton* btnRestore = nullptr;
    QFrame* PanelSummary = nullptr;
    QLabel* lblTotalValue = nullptr;
    QLabel* lblActiveValue = nullptr;
    QLabel* lblRunningValue = nullptr;
    QLabel* lblLastRunValue = nullptr;
    QLabel* lblDriveQuotaValue = nullptr;
    QProgressBar* ProgressDriveQuota = nullptr;
    QSplitter* Splitter1 = nullptr;
    QTreeWidget* ListViewFiles = nullptr;
    QLabel* lblSelectedPlan = nullptr;
    QLabel* lblSelectedMeta = nullptr;
    QTreeWidget* ListViewVersions = nullptr;
    QPlainTextEdit* MemoActivity = nullptr;
    QFrame* PanelTransfer = nullptr;
    QLabel* lblTransferProgress = nullptr;
    QProgressBar* ProgressTransfer = nullptr;
    QLabel* StatusPanels[3] = {nullptr, nullptr, nullptr};
    QMenu* miFile = nullptr;
};

} // namespace vaultrix
