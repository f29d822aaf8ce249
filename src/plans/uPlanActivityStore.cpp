/*
 * Keeps the live state of each plan in planactivity.json, a list of snapshots saved as compact
 * ASCII JSON passed through ProtectString. Each Mark/Update operation takes the activity guard,
 * reads the plan's stored snapshot through BeginUpdate so earlier times and events carry over,
 * sets the run fields, appends an event and upserts the whole list. The guard counts its nesting
 * per thread, so the UpsertActivitySnapshot inside a Mark call does not take the lock file again.
 * The free functions at the end build a new store on the settings' configuration folder for each
 * call.
 */
#include "plans/uPlanActivityStore.h"

#include <filesystem>

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Guards every read-modify-write of an activity file within this process; recursive because a
// plan operation holds it across its read and its upsert.
std::recursive_mutex gActivityLock;

// Nesting depth of the guard on this thread; only the outermost guard takes the lock file.
thread_local int gActivityGuardDepth = 0;

// The lock file also keeps the service and the desktop program from overwriting each other's
// updates; when it cannot be taken (a read-only folder) the in-process lock still holds.
class TActivityFileGuard {
public:
    // The mutex member is initialized before this body runs, so the depth counter is only touched
    // under it; only the step from depth 0 to 1 tries the lock file.
    explicit TActivityFileGuard(const std::string& filePath) {
        if (gActivityGuardDepth++ == 0)
            FFileLock.Lock(LockFilePath(ExtractFileDir(filePath), "planactivity.lock"), 10000);
    }
    // Members are destroyed in reverse order, so the lock file goes first and the mutex last, both
    // after the depth has dropped.
    ~TActivityFileGuard() { --gActivityGuardDepth; }
    TActivityFileGuard(const TActivityFileGuard&) = delete;
    TActivityFileGuard& operator=(const TActivityFileGuard&) = delete;

private:
    // Declared before FFileLock so that it is taken first and released last.
    std::lock_guard<std::recursive_mutex> FGuard{gActivityLock};
    TFileLock FFileLock;
};

// A zero time means "never" and is written as empty text, which ReadDateTime turns back into zero,
// so unset times stay unset across a save.
std::string DateTimeText(TDateTime value) {
    return value == 0 ? std::string() : FormatPlanDateTime(value);
}

// ISO text is tried before the regional format; text that neither accepts reads as zero (never
// set) instead of raising.
TDateTime ReadDateTime(const TJson& o, const char* key) {
    const std::string t = Trim(JsonTextMember(o, key));
    TDateTime value = 0;
    if (t.empty())
        return 0;
    if (TryParseDateTimeISO(t, value) || TryParseDateTimeRegional(t, value))
        return value;
    return 0;
}

// True only when the member's text is "true", ignoring case; any other text reads as false.
bool ReadBool(const TJson& o, const char* key) {
    return SameText(JsonTextMember(o, key), "true");
}

TPlanActivitySnapshot SnapshotFromJSON(const TJson& o) {
    TPlanActivitySnapshot s;
    s.PlanID = JsonTextMember(o, "PlanID");
    s.PlanName = JsonTextMember(o, "PlanName");
    s.DatabaseName = JsonTextMember(o, "DatabaseName");
    s.IsRunning = ReadBool(o, "IsRunning");
    s.CurrentStage = JsonTextMember(o, "CurrentStage");
    s.CurrentState = JsonTextMember(o, "CurrentState");
    s.LastStartedAt = ReadDateTime(o, "LastStartedAt");
    s.LastUpdatedAt = ReadDateTime(o, "LastUpdatedAt");
    s.LastCompletedAt = ReadDateTime(o, "LastCompletedAt");
    s.LastSuccessAt = ReadDateTime(o, "LastSuccessAt");
    s.LastMessage = JsonTextMember(o, "LastMessage");
    s.ActiveFile = JsonTextMember(o, "ActiveFile");
    s.LastBackupFile = JsonTextMember(o, "LastBackupFile");
    s.UploadCompleted = ReadBool(o, "UploadCompleted");
    // A missing or non-array RecentEvents gives no events, and non-object events are dropped
    // without the count and warning used for top-level entries.
    if (o.contains("RecentEvents") && o["RecentEvents"].is_array()) {
        for (const auto& e : o["RecentEvents"]) {
            if (!e.is_object())
                continue;
            s.RecentEvents.push_back(
                {ReadDateTime(e, "Timestamp"), JsonTextMember(e, "Title"), JsonTextMember(e, "Details")});
        }
    }
    return s;
}

} // namespace

TJson ActivitySnapshotToJSON(const TPlanActivitySnapshot& s) {
    TJson o = TJson::object();
    o["PlanID"] = s.PlanID;
    o["PlanName"] = s.PlanName;
    o["DatabaseName"] = s.DatabaseName;
    o["IsRunning"] = s.IsRunning;
    o["CurrentStage"] = s.CurrentStage;
    o["CurrentState"] = s.CurrentState;
    o["LastStartedAt"] = DateTimeText(s.LastStartedAt);
    o["LastUpdatedAt"] = DateTimeText(s.LastUpdatedAt);
    o["LastCompletedAt"] = DateTimeText(s.LastCompletedAt);
    o["LastSuccessAt"] = DateTimeText(s.LastSuccessAt);
    o["LastMessage"] = s.LastMessage;
    o["ActiveFile"] = s.ActiveFile;
    o["LastBackupFile"] = s.LastBackupFile;
    o["UploadCompleted"] = s.UploadCompleted;
    TJson events = TJson::array();
    for (const auto& e : s.RecentEvents) {
        TJson ej = TJson::object();
        ej["Timestamp"] = DateTimeText(e.Timestamp);
        ej["Title"] = e.Title;
        ej["Details"] = e.Details;
        events.push_back(std::move(ej));
    }
    o["RecentEvents"] = std::move(events);
    return o;
}

TJson ActivitySnapshotsToJSON(const TPlanActivitySnapshots& snapshots) {
    TJson doc = TJson::array();
    for (const auto& s : snapshots)
        doc.push_back(ActivitySnapshotToJSON(s));
    return doc;
}

// The clock supplies every time stamp the store writes, both on snapshots and on events.
TPlanActivityStore::TPlanActivityStore(const std::string& configDir, TClock clock)
    : FFilePath(IncludeTrailingSeparator(configDir) + kActivityFileName), FClock(std::move(clock)) {}

// A missing or unreadable file, or a document that is not an array, reads as an empty list, so the
// next upsert writes a list holding only its own snapshot.
TPlanActivitySnapshots TPlanActivityStore::ReadSnapshots(bool skipBadEntries) const {
    TPlanActivitySnapshots result;
    if (!FileExists(FFilePath))
        return result;
    std::string text;
    if (!ReadTextFile(FFilePath, text))
        return result;
    // Text without the protected prefix is rewritten protected in place; this read still goes on
    // with the text as it was read.
    if (!text.empty() && !StartsText(kProtectedPrefix, text))
        WriteTextFileUtf8Bom(FFilePath, ProtectString(text, kActivityFileName, ""), TFileSecrecy::Secret);
    std::string clear;
    // Text that cannot be unprotected is moved to planactivity.json.corrupt, replacing any earlier
    // copy, and the read returns an empty list.
    if (!TryUnprotectString(text, clear, kActivityFileName, "")) {
        std::error_code ec;
        std::filesystem::remove(FFilePath + ".corrupt", ec);
        std::filesystem::rename(FFilePath, FFilePath + ".corrupt", ec);
        return result;
    }
    auto doc = TryParseJson(clear);
    if (!doc || !doc->is_array())
        return result;
    size_t skipped = 0;
    // Strict reads raise on the first non-object entry; lenient reads skip it, and since the
    // writers save what they read, the next save drops it.
    for (const auto& item : *doc) {
        if (!item.is_object()) {
            if (!skipBadEntries)
                throw EVaultrixError("Plan aktivite dosyasinda gecersiz kayit: nesne bekleniyordu.");
            ++skipped;
            continue;
        }
        result.push_back(SnapshotFromJSON(item));
    }
    if (skipped > 0)
        LogWarnFmt("Plan aktivite dosyasinda gecersiz kayit atlandi: %zu", skipped);
    return result;
}

TPlanActivitySnapshots TPlanActivityStore::LoadActivitySnapshots() const {
    return ReadSnapshots(false);
}

// Writes the whole list and takes no guard itself; the read-modify-write callers hold the guard
// around it.
void TPlanActivityStore::SaveActivitySnapshots(const TPlanActivitySnapshots& snapshots) const {
    WriteTextFileUtf8Bom(
        FFilePath,
        ProtectString(ToCompactAsciiJson(ActivitySnapshotsToJSON(snapshots)), kActivityFileName, ""),
        TFileSecrecy::Secret);
}

// The output is reset first, so on false it holds a blank snapshot; the first PlanID equal
// ignoring case wins.
bool TPlanActivityStore::TryGetActivitySnapshot(const std::string& planID,
                                                TPlanActivitySnapshot& snapshot) const {
    snapshot = TPlanActivitySnapshot{};
    for (auto& s : ReadSnapshots(true))
        if (SameText(s.PlanID, planID)) {
            snapshot = std::move(s);
            return true;
        }
    return false;
}

// Taking the guard here is harmless inside a Mark call because the mutex is recursive and the
// depth count skips the lock file.
void TPlanActivityStore::UpsertActivitySnapshot(const TPlanActivitySnapshot& snapshot) const {
    TActivityFileGuard guard(FFilePath);
    auto all = ReadSnapshots(true);
    bool replaced = false;
    // Only the first matching entry is replaced; when none matches the snapshot is appended at the
    // end.
    for (auto& s : all)
        if (SameText(s.PlanID, snapshot.PlanID)) {
            s = snapshot;
            replaced = true;
            break;
        }
    if (!replaced)
        all.push_back(snapshot);
    SaveActivitySnapshots(all);
}

// Drops the oldest events from the front until there is room, so at most kMaxRecentEvents remain:
// with 18 stored, one is erased and the new one makes 18 again.
void TPlanActivityStore::AddActivityEvent(TPlanActivitySnapshot& snapshot, const std::string& title,
                                          const std::string& details) const {
    while (snapshot.RecentEvents.size() >= kMaxRecentEvents)
        snapshot.RecentEvents.erase(snapshot.RecentEvents.begin());
    snapshot.RecentEvents.push_back({FClock(), title, details});
}

void TPlanActivityStore::SetStopped(TPlanActivitySnapshot& s, const std::string& message) const {
    s.IsRunning = false;
    s.CurrentStage = kActivityStageStopped;
    // Readers know three states; the stage tells a stop from an error.
    s.CurrentState = "failed";
    s.LastUpdatedAt = FClock();
    s.LastMessage = message;
    s.ActiveFile.clear();
    s.UploadCompleted = false;
    AddActivityEvent(s, kActivityStageStopped, message);
}

// Starts from the stored snapshot, or a blank one when there is none, and always takes ID, name
// and source summary from the given plan; callers hold the guard so this read and their upsert are
// one step.
TPlanActivitySnapshot TPlanActivityStore::BeginUpdate(const TBackupPlan& plan) const {
    TPlanActivitySnapshot s;
    TryGetActivitySnapshot(plan.ID, s);
    s.PlanID = plan.ID;
    s.PlanName = plan.Name;
    s.DatabaseName = PlanSourceSummary(plan);
    return s;
}

// LastBackupFile, LastCompletedAt and LastSuccessAt of the previous run are kept; only the active
// file and the upload flag are reset.
void TPlanActivityStore::MarkPlanStarted(const TBackupPlan& plan) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    const TDateTime now = FClock();
    s.IsRunning = true;
    s.CurrentStage = "Hazirlaniyor";
    s.CurrentState = "running";
    s.LastStartedAt = now;
    s.LastUpdatedAt = now;
    s.LastMessage = "Plan calistirildi.";
    s.ActiveFile.clear();
    s.UploadCompleted = false;
    AddActivityEvent(s, "Plan Basladi", "Plan calistirildi.");
    UpsertActivitySnapshot(s);
}

void TPlanActivityStore::AddPlanEvent(const TBackupPlan& plan, const std::string& title,
                                      const std::string& details) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    AddActivityEvent(s, title, details);
    UpsertActivitySnapshot(s);
}

// A start time is set only when none is stored, so progress reported outside a run still gets one;
// once the upload flag is true it stays true until a start or a finish resets it.
void TPlanActivityStore::UpdatePlanProgress(const TBackupPlan& plan, const std::string& stage,
                                            const std::string& message, bool uploadCompleted,
                                            const std::string& activeFile) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    const TDateTime now = FClock();
    s.IsRunning = true;
    s.CurrentStage = stage;
    s.CurrentState = "running";
    if (s.LastStartedAt == 0)
        s.LastStartedAt = now;
    s.LastUpdatedAt = now;
    s.LastMessage = message;
    s.ActiveFile = activeFile;
    s.UploadCompleted = uploadCompleted || s.UploadCompleted;
    // The event details fall back to the active file when the message is empty: stage
    // "Yukleniyor", message "" and file "a.rar" record "a.rar".
    AddActivityEvent(s, stage, (message.empty() && !activeFile.empty()) ? activeFile : message);
    UpsertActivitySnapshot(s);
}

// Unlike progress, the upload flag is replaced, not combined, and LastSuccessAt moves only on
// success, so a failure keeps the time of the last good run.
void TPlanActivityStore::MarkPlanFinished(const TBackupPlan& plan, bool success, const std::string& message,
                                          const std::string& backupFile, bool uploadCompleted) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    const TDateTime now = FClock();
    s.IsRunning = false;
    s.CurrentStage = success ? "Tamamlandi" : "Hata";
    s.CurrentState = success ? "success" : "failed";
    if (s.LastStartedAt == 0)
        s.LastStartedAt = now;
    s.LastUpdatedAt = now;
    s.LastCompletedAt = now;
    if (success)
        s.LastSuccessAt = now;
    s.LastMessage = message;
    s.ActiveFile = backupFile;
    s.LastBackupFile = backupFile;
    s.UploadCompleted = uploadCompleted;
    AddActivityEvent(s, s.CurrentStage, message);
    UpsertActivitySnapshot(s);
}

// Writes nothing when there is no snapshot, it is not running, or its stage differs from
// finalStage by exact comparison: if a run has set "Hazirlaniyor" meanwhile, its mark is left
// alone.
void TPlanActivityStore::EndPlanOperation(const TBackupPlan& plan, const std::string& finalStage,
                                          bool success) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s;
    if (!TryGetActivitySnapshot(plan.ID, s) || !s.IsRunning || s.CurrentStage != finalStage)
        return;
    s.IsRunning = false;
    s.CurrentState = success ? "success" : "failed";
    s.LastUpdatedAt = FClock();
    UpsertActivitySnapshot(s);
}

// Only LastUpdatedAt and an "Atlandi" event change; the running flag, stage and state stay as the
// other run left them.
void TPlanActivityStore::MarkPlanRefused(const TBackupPlan& plan, const std::string& message) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    s.LastUpdatedAt = FClock();
    AddActivityEvent(s, "Atlandi", message);
    UpsertActivitySnapshot(s);
}

void TPlanActivityStore::MarkPlanStopped(const TBackupPlan& plan, const std::string& message) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshot s = BeginUpdate(plan);
    SetStopped(s, message);
    UpsertActivitySnapshot(s);
}

// isRunHeld is called while the activity lock is held; IDs come back in file order, and the file
// is written only when at least one mark was cleared.
std::vector<std::string>
TPlanActivityStore::ClearAbandonedRunningMarks(const std::function<bool(const std::string&)>& isRunHeld,
                                               const std::string& message) const {
    TActivityFileGuard guard(FFilePath);
    TPlanActivitySnapshots snapshots = ReadSnapshots(true);
    std::vector<std::string> cleared;
    for (auto& s : snapshots) {
        if (!s.IsRunning || isRunHeld(s.PlanID))
            continue;
        SetStopped(s, message);
        cleared.push_back(s.PlanID);
    }
    if (!cleared.empty())
        SaveActivitySnapshots(snapshots);
    return cleared;
}

namespace {
// A new store for each call, on the settings' folder and the default clock; the process-wide lock
// is shared regardless of instance.
TPlanActivityStore DefaultStore() {
    return TPlanActivityStore(TAppConfig::Instance().GetConfigDir());
}
} // namespace

TPlanActivitySnapshots LoadActivitySnapshots() {
    return DefaultStore().LoadActivitySnapshots();
}
void SaveActivitySnapshots(const TPlanActivitySnapshots& snapshots) {
    DefaultStore().SaveActivitySnapshots(snapshots);
}
bool TryGetActivitySnapshot(const std::string& planID, TPlanActivitySnapshot& snapshot) {
    return DefaultStore().TryGetActivitySnapshot(planID, snapshot);
}
void UpsertActivitySnapshot(const TPlanActivitySnapshot& snapshot) {
    DefaultStore().UpsertActivitySnapshot(snapshot);
}
void MarkPlanStarted(const TBackupPlan& plan) {
    DefaultStore().MarkPlanStarted(plan);
}
void UpdatePlanProgress(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                        bool uploadCompleted, const std::string& activeFile) {
    DefaultStore().UpdatePlanProgress(plan, stage, message, uploadCompleted, activeFile);
}
void MarkPlanFinished(const TBackupPlan& plan, bool success, const std::string& message,
                      const std::string& backupFile, bool uploadCompleted) {
    DefaultStore().MarkPlanFinished(plan, success, message, backupFile, uploadCompleted);
}

} // namespace vaultrix
