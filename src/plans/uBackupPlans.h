#pragma once
// The backup plan record, the plan file backupplans.json and the naming helpers every
// subsystem uses to derive labels and file-name prefixes from a plan.
#include <functional>
#include <string>
#include <vector>

#include "platform/uDateTime.h"
#include "platform/uErrors.h"
#include "platform/uJson.h"

namespace vaultrix {

inline constexpr const char* kPlanStatusSuccess = "Başarılı";
inline constexpr const char* kPlanStatusFailed = "Hatalı";
inline constexpr const char* kPlansFileName = "backupplans.json";
// Name of the lock (in the configuration folder's lock folder) that every writer of the plan
// file holds: the service, the desktop program and vaultrixctl.
inline constexpr const char* kPlansLockName = "backupplans.lock";
// The plan member that holds the protected archive password.
inline constexpr const char* kRarPasswordKey = "RarPasswordProtected";
// Far above any real list: a larger plan file or import, or a longer text in one, is refused
// before it can take the memory of the service.
inline constexpr long long kMaxPlanFileBytes = 16LL * 1024 * 1024;
inline constexpr size_t kMaxPlanFieldBytes = 64 * 1024;

// The plan file exists but cannot be read as a plan list (damaged, cut short, protected on
// another machine, too large). Never the same as "no plans".
class EPlanFileUnreadable : public EVaultrixError {
public:
    using EVaultrixError::EVaultrixError;
    const char* ClassName() const override { return "EPlanFileUnreadable"; }
};

struct TBackupPlan {
    std::string ID;
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string BackupType;
    std::string DatabaseName;
    bool AllDatabases = false;
    bool CombineMultiDbArchive = false;
    std::string SourceFolder;
    std::string TempDirectory;
    std::string DriveSubFolder;
    bool AutoRun = false;
    std::string ScheduleType;
    std::string ScheduleTime;
    std::string WeeklyDays;
    int IntervalMinutes = 0;
    bool RunOnServiceStart = false;
    bool UseCompression = false;
    bool UseRarEncryption = false;
    std::string RarPassword; // clear in memory, protected in the file
    int RarSplitVolumeMB = 0;
    std::string ReportEmailAddresses;
    bool RecordBackupHistoryFirebase = false;
    bool DeleteLocalAfterUpload = false;
    int LocalBackupRetentionDays = 0;
    int UploadRetryCount = 0;
    bool CleanupFailedFiles = false;
    int FailedFileRetentionHours = 0;
    bool EnableDifferential = false;
    int FullBackupIntervalMinutes = 0;
    // The history kept as Drive revisions: the last N backups and the newest of each of the last
    // days, ISO weeks, months and years that have one.
    int KeepLast = 7;
    int KeepDaily = 7;
    int KeepWeekly = 4;
    int KeepMonthly = 12;
    int KeepYearly = 2;
    TDateTime LastFullBackupAt = 0;
    // Folder plans: read every file for its checksum on every run, ignoring the hash cache.
    bool AlwaysRehash = false;
    // Run status: only the plan runner changes these.
    TDateTime LastRunAt = 0;
    std::string LastStatus;
    std::string LastMessage;
    std::string LastBackupFile;
};

using TBackupPlans = std::vector<TBackupPlan>;

class TBackupPlanStore {
public:
    explicit TBackupPlanStore(const std::string& configDir);
    const std::string& FilePath() const { return FFilePath; }
    std::string LockPath() const;

    // Empty when the file is missing or blank. A file that exists but cannot be read as a plan
    // list raises EPlanFileUnreadable and stays in place; its bytes are kept once in the first
    // free of backupplans.json.corrupt, .corrupt.1, ... and that copy is logged at ERROR.
    // Protecting a plain file of an older version takes the plan file's lock.
    TBackupPlans LoadPlans() const;
    // Replaces the file atomically with the whole list, under the lock; raises on failure, and
    // refuses (EPlanFileUnreadable) while the stored file cannot be read.
    // Whoever changes what an earlier load gave uses the operations below instead, so that
    // nothing saved in between is lost.
    void SavePlans(const TBackupPlans& plans) const;
    static std::string GeneratePlanID();

    // One load-change-save under the plan file's lock: `change` gets a fresh read and returns
    // whether its result is to be saved. A file that cannot be read raises as on a load and
    // stays as it is, so it is never replaced by an empty list. `change` must not call the saving operations
    // of a store (the lock is taken once per call and is not re-entrant). Raises EVaultrixError on failure.
    void UpdatePlans(const std::function<bool(TBackupPlans&)>& change) const;
    // Saves one plan against a fresh read: in place of the stored plan with its ID, or at the
    // end when the ID is not stored. The stored run status wins over the given one, as only the
    // runner writes it; a new plan keeps its own. Returns the plan as saved. Raises like
    // UpdatePlans, and on an empty ID.
    TBackupPlan SavePlanByID(const TBackupPlan& plan) const;
    // Removes the first plan with that ID, keeping the order of the rest. False (and the file
    // not written) when no plan has it. Raises like UpdatePlans, and on an empty ID.
    bool DeletePlanByID(const std::string& id) const;

private:
    std::string FFilePath;
};

// Copies the run status (LastRunAt, LastFullBackupAt, LastStatus, LastMessage, LastBackupFile).
void CopyRunStatus(const TBackupPlan& from, TBackupPlan& to);

// The record from one JSON object of the plan file, with defaults and legacy keys; configDir
// is the folder whose config.ini supplies a legacy database name.
TBackupPlan PlanFromJSON(const TJson& object, const std::string& configDir);
// includeSecrets false leaves the archive password out (exports for people to read).
TJson PlanToJSON(const TBackupPlan& plan, bool includeSecrets = true);
// The clear legacy database name of config.ini in the folder, or empty.
std::string ReadLegacyDatabaseName(const std::string& configDir);

// Empty when the plan's history counts (KeepLast ... KeepYearly) can be used; otherwise why not.
std::string PlanRetentionProblem(const TBackupPlan& plan);
// "son 7, gunluk 7, haftalik 4, aylik 12, yillik 2" (folder plans: "yalnizca son hali").
std::string PlanRetentionText(const TBackupPlan& plan);

std::string NormalizeBackupType(const std::string& text);
bool IsFolderPlan(const TBackupPlan& plan);
bool IsFirebirdPlan(const TBackupPlan& plan);
std::string PlanTypeCaption(const TBackupPlan& plan);
std::string PlanSourceSummary(const TBackupPlan& plan);
std::string PlanSourceLabel(const TBackupPlan& plan);
bool IsFirebirdFolderSource(const TBackupPlan& plan);
// Sorted by name, so runs and listings do not depend on the file system's order.
std::vector<std::string> ListFirebirdDatabaseFiles(const TBackupPlan& plan);
std::vector<std::string> SplitDatabaseNames(const TBackupPlan& plan);
std::string PlanFilePrefix(const TBackupPlan& plan);
std::string CombinedArchivePrefix(const TBackupPlan& plan);
// Fixed "yyyy-mm-dd hh:nn:ss" whatever the regional settings.
std::string FormatPlanDateTime(TDateTime value);
bool TryParsePlanDateTime(const std::string& text, TDateTime& value);

// Index of the first plan whose ID matches case-insensitively, or -1.
int FindPlanIndex(const TBackupPlans& plans, const std::string& id);

} // namespace vaultrix
