#pragma once
// The settings window: cloud, SQL Server and Firebird settings, a short plan page with a run
// button, and the service controls. Connection tests, runs and service calls go to a worker
// thread; the button that started one stays disabled until it returns.
#include <QDialog>
#include <functional>
#include <memory>

#include "execution/uBackupPlanRunner.h"
#include "foundation/uAppConfig.h"
#include "plans/uBackupPlans.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace vaultrix {

struct TSettingsFormDeps {
    // The plan runner's parts for "Simdi Calistir".
    std::function<TPlanRunnerDeps()> MakeRunnerDeps;
};
TSettingsFormDeps DefaultSettingsFormDeps();

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* parent = nullptr, TSettingsFormDeps deps = DefaultSettingsFormDeps());
    ~TSettingsForm() override;

    // True while a connection test, a plan run or a service call is under way.
    bool IsBusy() const { return FBusy > 0; }

private:
    void BuildCloudPage();
    void BuildSqlPage();
    void BuildFirebirdPage();
    void BuildPlanPage();
    void BuildServicePage();
    void ApplySqlEnabledState();
    void ApplyFirebirdEnabledState();
    TMSSQLBackupConfig SqlConfigFromPage() const;
    TFirebirdBackupConfig FirebirdConfigFromPage() const;

    void LoadPlans();
    void ClearPlanFields();
    void PlanListClicked();
    void SavePlanClick();
    void DeletePlanClick();
    void RunPlanClick();
    const TBackupPlan* SelectedPlan() const;

    void TestSqlClick();
    void TestFirebirdClick();
    void BrowseGBackClick();
    void OpenLogClick();
    void RefreshServiceState();
    void ServiceOperation(QPushButton* button, const char* successPrefix, bool (*operation)(std::string&));
    void OkClick();

    // Runs `work` on a worker with `button` disabled; `done` gets the success flag and message.
    void RunBusy(QPushButton* button, std::function<bool(std::string&)> work,
                 std::function<void(bool, const std::string&)> done);

    TSettingsFormDeps FDeps;
    TAppConfig& FConfig;
    std::unique_ptr<TBackupPlanStore> FPlanStore;
    TMSSQLBackupConfig FStoredSql; // what the page does not show is kept from here
    TBackupPlans FPlans;
    int FSelectedPlanIndex = -1;
    int FBusy = 0;

    QTabWidget* PageControl = nullptr;
    QLineEdit* edClientID = nullptr;
    QLineEdit* edClientSecret = nullptr;
    QLineEdit* edRootFolderID = nullptr;
    QLineEdit* edAuthPort = nullptr;
    QPushButton* btnOpenLog = nullptr;

    QCheckBox* chkEnableBackup = nullptr;
    QLineEdit* edServer = nullptr;
    QLineEdit* edUserName = nullptr;
    QLineEdit* edPassword = nullptr;
    QLineEdit* edBackupDir = nullptr;
    QPushButton* btnTestBackup = nullptr;

    QCheckBox* chkEnableFirebird = nullptr;
    QLineEdit* edFBServer = nullptr;
    QLineEdit* edFBPort = nullptr;
    QLineEdit* edFBUserName = nullptr;
    QLineEdit* edFBPassword = nullptr;
    QLineEdit* edFBGBackPath = nullptr;
    QPushButton* btnBrowseFBGBackPath = nullptr;
    QLineEdit* edFBBackupDir = nullptr;
    QPushButton* btnTestFirebird = nullptr;

    QListWidget* lbPlans = nullptr;
    QPushButton* btnNewPlan = nullptr;
    QPushButton* btnDeletePlan = nullptr;
    QLineEdit* edPlanName = nullptr;
    QLabel* lblPlanDb = nullptr;
    QLineEdit* edPlanDb = nullptr;
    QLineEdit* edPlanDrive = nullptr;
    QLineEdit* edPlanInterval = nullptr;
    QLineEdit* edPlanRetention = nullptr;
    QCheckBox* chkPlanEnabled = nullptr;
    QCheckBox* chkPlanRunOnStart = nullptr;
    QCheckBox* chkPlanCompression = nullptr;
    QCheckBox* chkPlanDeleteLocal = nullptr;
    QPushButton* btnSavePlan = nullptr;
    QPushButton* btnRunPlan = nullptr;
    QLabel* lblPlanLastRun = nullptr;
    QLabel* lblPlanLastStatus = nullptr;
    QLabel* lblPlanLastFile = nullptr;
    QPlainTextEdit* memPlanMessage = nullptr;

    QLabel* lblServiceStatusValue = nullptr;
    QPushButton* btnServiceRefresh = nullptr;
    QPushButton* btnServiceInstall = nullptr;
    QPushButton* btnServiceUninstall = nullptr;
    QPushButton* btnServiceStart = nullptr;
    QPushButton* btnServiceStop = nullptr;

    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};

} // namespace vaultrix
