#pragma once
// Backup policies: named sets of file-name masks kept in the cloud database and assigned to
// accounts. Folder runs upload only the files the active account's policy allows. A policy is
// read by its identifier and kept for 120 seconds in one process-wide entry.
#include <functional>
#include <string>
#include <vector>

#include "engine/uEngineCloudSteps.h"
#include "plans/uBackupPlans.h"
#include "platform/uJson.h"

namespace vaultrix {

inline constexpr const char* kBackupPolicyNode = "YedeklemePolitikalari";
inline constexpr int kBackupPolicyCacheSeconds = 120;

struct TBackupPolicy {
    std::string PolicyId; // the safe key
    std::string Name;
    std::string Description;
    std::vector<std::string> IncludePatterns;
    std::vector<std::string> ExcludePatterns;

    bool HasRules() const { return !IncludePatterns.empty() || !ExcludePatterns.empty(); }
};

// Where policies and the active account's policy identifier come from. The cloud database
// source is the default; a source without members fails both reads with the reason.
struct TBackupPolicySource {
    // The text the database answers for `path` (without ".json"); false with the reason.
    std::function<bool(const std::string& path, std::string& body, std::string& errorText)> ReadNode;
    // The BackupPolicyId of the active account's record; false when the record cannot be read.
    std::function<bool(std::string& backupPolicyId, std::string& errorText)> ReadAccountPolicyId;
};

// The cloud database under the service sign-in and the active account's record; the source a
// process starts with.
TBackupPolicySource CloudDbBackupPolicySource();
// Replaces the source and forgets the cached policy; returns the source it replaces.
TBackupPolicySource SetBackupPolicySource(TBackupPolicySource source);
// Test seam: forget the cached policy.
void ResetBackupPolicyCache();

// "#$./[\]" and white space become "_", then trimmed.
std::string BackupPolicySafeKey(const std::string& id);
// A mask list stored as an array or as an object (the database's form of an array with gaps).
std::vector<std::string> BackupPolicyMaskList(const TJson& value);
// The record of a policy node read under `key`.
TBackupPolicy BackupPolicyFromJson(const std::string& key, const TJson& node);
// File-mask match of a name: "*", "?", "[set]" with ranges and "!" for a negated set, ASCII
// letter case ignored. A malformed mask matches nothing.
bool MatchesFileMask(const std::string& name, const std::string& mask);

bool LoadBackupPolicy(const std::string& id, TBackupPolicy& policy, std::string& errorText);
bool GetAccountBackupPolicy(TBackupPolicy& policy, bool& hasPolicy, std::string& errorText);
// The file name of `path` against the masks: excludes win, includes (when any) must match.
bool PolicyAllowsFile(const TBackupPolicy& policy, const std::string& path);

// The active account's policy applied to a folder run's file list, in place. Raises when the
// account has a policy that cannot be read; goes on unfiltered (with a WARN line) when the
// account itself cannot be read.
void ApplyBackupPolicy(const TBackupPlan& plan, std::vector<std::string>& files,
                       const TStageReporter& report);

} // namespace vaultrix
