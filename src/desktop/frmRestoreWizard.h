#pragma once
// The restore program's wizard: account -> plan -> backup and restore point -> target ->
// progress -> result, and the test restore of a plan. Every call of the restore core runs on a
// worker; the window only shows what comes back and never waits for Drive, gbak or the disk.
#include <QDialog>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/uRestoreTypes.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vaultrix {

class TRestoreSession;

inline constexpr const char* kRestoreWizardCaption = "Korvane Geri Yukleme";

class TRestoreWizard : public QDialog {
    Q_OBJECT

public:
    enum TPage { PageAccount, PagePlan, PageBackup, PageTarget, PageProgress, PageResult };

    explicit TRestoreWizard(QWidget* parent = nullptr);
    ~TRestoreWizard() override;

    // Signs in with the stored account and loads the account's plans.
    void Start();

    int CurrentPage() const;
    // A call of the core is under way (loading, restoring or testing).
    bool IsBusy() const { return FBusy; }
    // A restore or a test restore is under way (it can be cancelled).
    bool IsRunning() const { return FRunning; }

    // Closing while a restore runs cancels it; the window closes once the core has cleaned up.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    QWidget* BuildAccountPage();
    QWidget* BuildPlanPage();
    QWidget* BuildBackupPage();
    QWidget* BuildTargetPage();
    QWidget* BuildProgressPage();
    QWidget* BuildResultPage();

    void ShowPage(TPage page);
    void UpdateButtons();
    void SetBusy(bool busy);

    void BackClick();
    void NextClick();
    void NextOnDoubleClick(QTreeWidget* list);
    void CancelClick();
    void ChangeAccountClick();
    void UnlockClick();
    void VerifyClick();
    void AgainClick();
    void BrowseTargetFileClick();
    void BrowseTargetFolderClick();

    void PlansLoaded(bool ok, const std::string& message, std::vector<TRestorePlan> plans);
    void LoadBackups();
    void BackupsLoaded(bool ok, const std::string& message, std::vector<TRestoreBackup> backups);
    void BackupChanged();
    void PointsLoaded(int backupIndex, bool ok, const std::string& message,
                      std::vector<TRestorePoint> points);
    void FolderTreeChanged();
    void PrepareTarget();
    bool ConfirmTarget();
    void StartRestore();
    void SetProgress(const std::string& phase, int64_t done, int64_t total);
    void OperationDone(const TRestoreResult& result);
    void PlanSelectionChanged();

    const TRestorePlan* SelectedPlan() const;
    const TRestoreBackup* SelectedBackup() const;
    const TRestorePoint* SelectedPoint() const;
    bool SelectedIsFolder() const;
    TRestoreProgress MakeProgress();

    QLabel* lblStepTitle = nullptr;
    QStackedWidget* Pages = nullptr;
    QPushButton* btnBack = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnCancel = nullptr;

    // Account
    QLabel* lblAccount = nullptr;
    QLabel* lblAccountStatus = nullptr;
    QPushButton* btnChangeAccount = nullptr;
    // The account's key, when its backups are encrypted and this machine cannot open them yet
    QWidget* pnlUnlock = nullptr;
    QLineEdit* edtPassphrase = nullptr;
    QPushButton* btnUnlock = nullptr;
    // Plan
    QTreeWidget* ListViewPlans = nullptr;
    QPushButton* btnVerify = nullptr;
    QLabel* lblVerifyPassword = nullptr;
    QLineEdit* edtVerifyPassword = nullptr;
    // Backup and restore point
    QLabel* lblBackupPlan = nullptr;
    QLabel* lblBackup = nullptr;
    QComboBox* cmbBackup = nullptr;
    QLabel* lblPoints = nullptr;
    QTreeWidget* ListViewPoints = nullptr;
    QLabel* lblFolders = nullptr;
    QTreeWidget* TreeFolders = nullptr;
    QLabel* lblBackupStatus = nullptr;
    // Target
    QLabel* lblTargetSummary = nullptr;
    QLabel* lblTargetFile = nullptr;
    QLineEdit* edtTargetFile = nullptr;
    QPushButton* btnBrowseTargetFile = nullptr;
    QLabel* lblTargetDatabase = nullptr;
    QLineEdit* edtTargetDatabase = nullptr;
    QCheckBox* chkReplace = nullptr;
    QLabel* lblTargetFolder = nullptr;
    QLineEdit* edtTargetFolder = nullptr;
    QPushButton* btnBrowseTargetFolder = nullptr;
    QLabel* lblSubFolder = nullptr;
    QLineEdit* edtSubFolder = nullptr;
    QCheckBox* chkAsOf = nullptr;
    QDateTimeEdit* dtAsOf = nullptr;
    QLabel* lblFolderNote = nullptr;
    QLabel* lblRarPassword = nullptr;
    QLineEdit* edtRarPassword = nullptr;
    // Progress
    QLabel* lblProgressTitle = nullptr;
    QLabel* lblPhase = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QLabel* lblProgressDetail = nullptr;
    // Result
    QLabel* lblResultTitle = nullptr;
    QLabel* lblResult = nullptr;
    QPushButton* btnAgain = nullptr;

    std::shared_ptr<TRestoreSession> FRestore; // made on the first worker, shared with the workers
    std::shared_ptr<std::atomic<bool>> FCancel;
    std::vector<TRestorePlan> FPlans;
    std::vector<TRestoreBackup> FBackups;
    std::vector<TRestorePoint> FPoints;
    int FPointsBackup = -1; // the backup FPoints belong to
    bool FBusy = false;
    bool FRunning = false;
    bool FVerifying = false;
    bool FCloseWhenDone = false;
    bool FSignedIn = false;
};

} // namespace vaultrix
