#pragma once
// The backup plan record, the plan file backupplans.json and the naming helpers every
// subsystem uses to derive labels and file-name prefixes from a plan.
#include <string>
#include <vector>

#include "platform/uDateTime.h"
#include "platform/uJson.h"

namespace vaultrix {

inline constexpr const char* kPlanStatusSuccess = "Başarılı";
inline constexpr const char* kPlanStatusFailed = "Hatalı";
inline constexpr const char* kPlansFileName = "backupplans.json";
// The plan member that holds the protected archive password.
inline constexpr const char* kRarPasswordKey = "RarPasswordProtected";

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
    TDateTime LastFullBackupAt = 0;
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

    // Empty when the file is missing, cannot be unprotected (it is set aside as .corrupt) or
    // is not a JSON array. Raises on an element that is not an object or on a stored password
    // that cannot be unprotected.
    TBackupPlans LoadPlans() const;
    // Replaces the file atomically; raises on failure.
    void SavePlans(const TBackupPlans& plans) const;
    static std::string GeneratePlanID();

private:
    std::string FFilePath;
};

// The record from one JSON object of the plan file, with defaults and legacy keys; configDir
// is the folder whose config.ini supplies a legacy database name.
TBackupPlan PlanFromJSON(const TJson& object, const std::string& configDir);
// includeSecrets false leaves the archive password out (exports for people to read).
TJson PlanToJSON(const TBackupPlan& plan, bool includeSecrets = true);
// The clear legacy database name of config.ini in the folder, or empty.
std::string ReadLegacyDatabaseName(const std::string& configDir);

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
