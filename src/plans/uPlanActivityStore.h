#pragma once
// The live state of each plan (planactivity.json): current stage, running flag, times and the
// recent events, shared by the service and the desktop program.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plans/uBackupPlans.h"
#include "platform/uClock.h"

namespace vaultrix {

inline constexpr const char* kActivityFileName = "planactivity.json";
inline constexpr size_t kMaxRecentEvents = 18;
inline constexpr const char* kActivityStageStopped = "Durduruldu";

struct TPlanActivityEvent {
    TDateTime Timestamp = 0;
    std::string Title;
    std::string Details;
};

struct TPlanActivitySnapshot {
    std::string PlanID;
    std::string PlanName;
    std::string DatabaseName;
    bool IsRunning = false;
    std::string CurrentStage;
    std::string CurrentState;
    TDateTime LastStartedAt = 0;
    TDateTime LastUpdatedAt = 0;
    TDateTime LastCompletedAt = 0;
    TDateTime LastSuccessAt = 0;
    std::string LastMessage;
    std::string ActiveFile;
    std::string LastBackupFile;
    bool UploadCompleted = false;
    std::vector<TPlanActivityEvent> RecentEvents;
};

using TPlanActivitySnapshots = std::vector<TPlanActivitySnapshot>;

// The store on one configuration folder. Every read-modify-write runs under one process-wide
// lock, so threads of a process never lose each other's updates.
class TPlanActivityStore {
public:
    explicit TPlanActivityStore(const std::string& configDir, TClock clock = SystemClock());
    const std::string& FilePath() const { return FFilePath; }

    // Raises on an entry that is not an object, so a window keeps what it showed. The writers
    // (and TryGetActivitySnapshot) leave such an entry out instead, and the next save drops it:
    // one damaged entry must not stop the updates of every plan.
    TPlanActivitySnapshots LoadActivitySnapshots() const;
    void SaveActivitySnapshots(const TPlanActivitySnapshots& snapshots) const; // atomic replace
    bool TryGetActivitySnapshot(const std::string& planID, TPlanActivitySnapshot& snapshot) const;
    void UpsertActivitySnapshot(const TPlanActivitySnapshot& snapshot) const;
    // Ends a run's snapshot as stopped (not running, the stop stage and event, the message).
    void SetStopped(TPlanActivitySnapshot& snapshot, const std::string& message) const;
    void AddActivityEvent(TPlanActivitySnapshot& snapshot, const std::string& title,
                          const std::string& details) const;

    void MarkPlanStarted(const TBackupPlan& plan) const;
    // One event outside a run (a test restore): the plan's run state stays as it is.
    void AddPlanEvent(const TBackupPlan& plan, const std::string& title, const std::string& details) const;
    void UpdatePlanProgress(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                            bool uploadCompleted, const std::string& activeFile) const;
    void MarkPlanFinished(const TBackupPlan& plan, bool success, const std::string& message,
                          const std::string& backupFile, bool uploadCompleted) const;
    // Ends the running mark that an operation outside a run (a download of the plan's backups)
    // set through UpdatePlanProgress, while the snapshot still shows that operation's final
    // stage: a run that started meanwhile keeps its mark.
    void EndPlanOperation(const TBackupPlan& plan, const std::string& finalStage, bool success) const;
    // Records a run that was refused because another run of the plan holds its lock; the
    // running snapshot of that other run is left as it is apart from the event.
    void MarkPlanRefused(const TBackupPlan& plan, const std::string& message) const;
    // Ends a run that a stop request cut short. It is not a run of the plan: the times and the
    // backup file of the last real run stay as they were.
    void MarkPlanStopped(const TBackupPlan& plan, const std::string& message) const;
    // Ends the running mark of every plan whose run is no longer going on (isRunHeld false: a
    // run killed before it could record its end), as a stop with `message`. The IDs cleared.
    std::vector<std::string>
    ClearAbandonedRunningMarks(const std::function<bool(const std::string&)>& isRunHeld,
                               const std::string& message) const;

private:
    TPlanActivitySnapshots ReadSnapshots(bool skipBadEntries) const;
    TPlanActivitySnapshot BeginUpdate(const TBackupPlan& plan) const;

    std::string FFilePath;
    TClock FClock;
};

TJson ActivitySnapshotToJSON(const TPlanActivitySnapshot& snapshot);
TJson ActivitySnapshotsToJSON(const TPlanActivitySnapshots& snapshots);

// The same operations on the configuration folder of the settings object, at the machine's
// time: what the engine and the programs call.
TPlanActivitySnapshots LoadActivitySnapshots();
void SaveActivitySnapshots(const TPlanActivitySnapshots& snapshots);
bool TryGetActivitySnapshot(const std::string& planID, TPlanActivitySnapshot& snapshot);
void UpsertActivitySnapshot(const TPlanActivitySnapshot& snapshot);
void MarkPlanStarted(const TBackupPlan& plan);
void UpdatePlanProgress(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                        bool uploadCompleted, const std::string& activeFile);
void MarkPlanFinished(const TBackupPlan& plan, bool success, const std::string& message,
                      const std::string& backupFile, bool uploadCompleted);

} // namespace vaultrix
