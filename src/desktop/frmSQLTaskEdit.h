#pragma once
// The plan editor: one backup plan of any type, edited in a modal window. It only changes the
// record it is given; storing the plan is the caller's business.
#include <QDialog>
#include <QStringList>
#include <array>

#include "plans/uBackupPlans.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;

namespace vaultrix {

class TSQLTaskEditForm : public QDialog {
    Q_OBJECT
public:
    explicit TSQLTaskEditForm(QWidget* parent = nullptr);

    // Loads `plan`, shows the window modally and writes the changes back on "Kaydet".
    static bool Execute(QWidget* parent, TBackupPlan& plan);

    void LoadPlan(const TBackupPlan& plan);
    void SaveToPlan(TBackupPlan& plan) const;
    // The first failing check's text, empty when the input may be saved.
    QString ValidationError() const;
    // The selection joined with ";", or the single database edit when nothing is selected.
    QString GetSelectedDatabasesText() const;
    // True while a database listing runs.
    bool IsBusy() const { return FListing; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    void ApplyBackupTypeState();
    void ApplyScheduleState();
    void ApplyDatabaseFilter();
    void RefreshSelectionCounts();
    void DatabaseItemChanged(QListWidgetItem* item);
    void SetShownChecks(bool checked);
    void LoadDatabasesClick();
    void DatabasesListed(bool ok, std::vector<std::string> names, const std::string& error);
    void BrowseClick();
    void OkClick();
    QString WeeklyDaysText() const;
    void SetWeeklyDaysText(const QString& text);

    std::string FPlanID;
    QStringList FAllDatabases;
    QStringList FSelectedDatabases;
    bool FFilling = false;
    bool FListing = false;

    QLabel* lblTitle = nullptr;
    QLabel* lblHint = nullptr;
    QLineEdit* edtName = nullptr;
    QComboBox* cmbBackupType = nullptr;
    QPlainTextEdit* memDescription = nullptr;
    QLabel* lblTempDirInfo = nullptr;
    QLineEdit* edtTempDir = nullptr;
    QPushButton* btnBrowse = nullptr;
    QLabel* lblDataSource = nullptr;
    QLineEdit* edtDatabaseFilter = nullptr;
    QListWidget* clbDatabases = nullptr;
    QLineEdit* edtDatabase = nullptr;
    QPushButton* btnLoadDatabases = nullptr;
    QPushButton* btnSelectAllDatabases = nullptr;
    QPushButton* btnClearDatabases = nullptr;
    QLabel* lblDatabaseSelection = nullptr;
    QCheckBox* chkAllDatabases = nullptr;
    QCheckBox* chkCombineMultiDbArchive = nullptr;
    QLineEdit* edtDriveFolder = nullptr;
    QLabel* lblReportEmails = nullptr;
    QLineEdit* edtReportEmails = nullptr;
    QCheckBox* chkEnabled = nullptr;
    QCheckBox* chkCompression = nullptr;
    QCheckBox* chkDifferential = nullptr;
    QCheckBox* chkDeleteLocal = nullptr;
    QCheckBox* chkRarEncryption = nullptr;
    QLabel* lblFullInterval = nullptr;
    QLineEdit* edtFullInterval = nullptr;
    QComboBox* cmbFullIntervalUnit = nullptr;
    QLabel* lblRarPassword = nullptr;
    QLineEdit* edtRarPassword = nullptr;
    QLabel* lblRarSplitMB = nullptr;
    QLineEdit* edtRarSplitMB = nullptr;
    QLineEdit* edtUploadRetry = nullptr;
    QLineEdit* edtLocalRetention = nullptr;
    QLineEdit* edtFailedRetention = nullptr;
    // The history kept on Drive: last N, daily, weekly, monthly, yearly.
    QLabel* lblHistory = nullptr;
    QLineEdit* edtKeepLast = nullptr;
    QLineEdit* edtKeepDaily = nullptr;
    QLineEdit* edtKeepWeekly = nullptr;
    QLineEdit* edtKeepMonthly = nullptr;
    QLineEdit* edtKeepYearly = nullptr;
    QCheckBox* chkCleanupFailed = nullptr;
    QCheckBox* chkBackupHistoryFirebase = nullptr;
    QCheckBox* chkAutoRun = nullptr;
    QCheckBox* chkRunOnStart = nullptr;
    QComboBox* cmbScheduleType = nullptr;
    QLineEdit* edtInterval = nullptr;
    QTimeEdit* timePicker = nullptr;
    std::array<QCheckBox*, 8> FDayChecks{}; // 1..7, Sunday is 1
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};

} // namespace vaultrix
