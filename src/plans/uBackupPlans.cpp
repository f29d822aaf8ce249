/*
 * Keeps the list of backup plans in one JSON array file whose whole text is protected with
 * ProtectString. Every read goes through ReadPlansFile. A missing or blank file gives an empty
 * list, while a file that exists but cannot be used raises EPlanFileUnreadable and is copied aside
 * once, so no save replaces it. Writes run under TPlansFileLock as one read-change-write, and they
 * first re-read the file so that an unreadable file stops them. PlanFromJSON and PlanToJSON map
 * plan fields and accept older key names, and the remaining helpers derive type, labels, file
 * prefixes and Firebird file lists from a plan.
 */
#include "plans/uBackupPlans.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/uRevisionRetention.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uIniFile.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

bool JsonBool(const TJson& o, const char* key) {
    // The member's text compared with "true" by SameText; a missing member or any other text gives
    // false.
    return SameText(JsonTextMember(o, key), "true");
}

int JsonInt(const TJson& o, const char* key, int fallback) {
    int value = 0;
    // The text is trimmed before parsing; missing or unparsable text such as "abc" gives the
    // fallback.
    return TryStrToInt(Trim(JsonTextMember(o, key)), value) ? value : fallback;
}

TDateTime JsonDateTime(const TJson& o, const char* key) {
    TDateTime value = 0;
    // 0 stands for "no date"; DateTimeText turns 0 back into empty text, so an empty field
    // survives a load and save.
    return TryParsePlanDateTime(JsonTextMember(o, key), value) ? value : 0;
}

std::string DateTimeText(TDateTime value) {
    return value == 0 ? std::string() : FormatPlanDateTime(value);
}

int ReadFullBackupInterval(const TJson& o) {
    // The minutes key wins when both keys are present.
    if (JsonHasMember(o, "FullBackupIntervalMinutes"))
        return JsonInt(o, "FullBackupIntervalMinutes", 43200);
    if (JsonHasMember(o, "FullBackupIntervalDays")) {
        // Multiplied in 64 bits: 30 days give 43200 minutes, while a count too large for an int,
        // or a zero or negative one, falls back to 43200.
        long long minutes = static_cast<long long>(JsonInt(o, "FullBackupIntervalDays", 30)) * 1440;
        return (minutes > 0 && minutes <= 0x7fffffff) ? static_cast<int>(minutes) : 43200;
    }
    return 43200;
}

void ApplyDefaults(TBackupPlan& p, const TJson& o) {
    // Out-of-range values are clamped first; the defaults below apply only to members that are
    // absent, because JsonBool and JsonInt cannot tell absent from false or zero.
    if (p.IntervalMinutes <= 0)
        p.IntervalMinutes = 60;
    if (p.LocalBackupRetentionDays < 0)
        p.LocalBackupRetentionDays = 0;
    if (p.UploadRetryCount < 0)
        p.UploadRetryCount = 0;
    if (p.RarSplitVolumeMB < 0)
        p.RarSplitVolumeMB = 0;
    if (p.FailedFileRetentionHours <= 0)
        p.FailedFileRetentionHours = 24;
    if (p.FullBackupIntervalMinutes <= 0)
        p.FullBackupIntervalMinutes = 43200;
    if (p.ScheduleType.empty())
        p.ScheduleType = "periodic";
    if (p.BackupType.empty())
        p.BackupType = "sql";
    if (p.ScheduleTime.empty())
        p.ScheduleTime = "02:00";
    // Without an AutoRun member, a plan runs automatically only when it is enabled.
    if (!JsonHasMember(o, "AutoRun"))
        p.AutoRun = p.Enabled;
    if (!JsonHasMember(o, "UploadRetryCount"))
        p.UploadRetryCount = 2;
    if (!JsonHasMember(o, "CleanupFailedFiles"))
        p.CleanupFailedFiles = true;
    if (!JsonHasMember(o, "UseCompression"))
        p.UseCompression = true;
    if (!JsonHasMember(o, "RecordBackupHistoryFirebase"))
        p.RecordBackupHistoryFirebase = true;
    if (!JsonHasMember(o, "RarSplitVolumeMB"))
        p.RarSplitVolumeMB = 1024;
}

std::string LastPathComponent(const std::string& path) {
    return ExtractFileName(ExcludeTrailingSeparator(path));
}

std::string ReplacePrefixChars(std::string s) {
    for (char& c : s)
        if (c == ' ' || c == ':' || c == '\\' || c == '/')
            c = '_';
    return s;
}

std::string FinishPrefix(const std::string& raw, const char* suffix) {
    // Spaces, colons and slashes become underscores: "Sales/Main" with suffix "_" gives
    // "Sales_Main_", and an empty label gives "backup_".
    std::string s = Trim(ReplacePrefixChars(raw));
    if (s.empty())
        s = "backup";
    return s + suffix;
}

constexpr long long kPlansLockWaitMs = 10000;
// Beyond this many set-aside copies nothing more is copied; the error is still raised.
constexpr int kMaxCorruptCopies = 100;

// Held for one load-change-save of the plan file. When it cannot be had in time, or at all (a
// lock folder we may not enter), the step still goes ahead: a stuck holder must not keep the
// user from saving a plan or the service from recording a run.
class TPlansFileLock {
public:
    explicit TPlansFileLock(const std::string& lockPath) {
        // Busy means the 10 s wait ran out; any other result that is not Acquired logs the lock's
        // own error text.
        const TLockResult result = FLock.Lock(lockPath, kPlansLockWaitMs);
        if (result != TLockResult::Acquired)
            LogWarnFmt("Plan dosyasi kilidi alinamadi, islem kilitsiz devam ediyor: %s",
                       result == TLockResult::Busy ? "zaman asimi" : FLock.ErrorText().c_str());
    }

private:
    TFileLock FLock;
};

std::string PlansLockPath(const std::string& filePath) {
    // The lock file sits in the plan file's own folder.
    return LockFilePath(ExtractFileDir(filePath), kPlansLockName);
}

// Copies an unreadable plan file to the first free name of .corrupt, .corrupt.1, ... unless a
// copy with the same bytes is already there, so repeated loads keep one copy and no earlier
// copy is ever replaced. True when a new copy was made.
bool KeepCorruptCopy(const std::string& path) {
    std::string bytes;
    // A file whose bytes cannot be read is not copied.
    if (!ReadFileBytes(path, bytes))
        return false;
    for (int n = 0; n < kMaxCorruptCopies; ++n) {
        // Names go .corrupt, .corrupt.1, .corrupt.2 and so on up to .corrupt.99.
        const std::string copy = path + ".corrupt" + (n == 0 ? std::string() : "." + std::to_string(n));
        std::error_code ec;
        // symlink_status makes a link at that name count as taken even when its target is gone.
        if (std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) {
            std::string kept;
            // An identical earlier copy ends the search with no new copy; a different one moves on
            // to the next name.
            if (ReadFileBytes(copy, kept) && kept == bytes)
                return false;
            continue;
        }
        try {
            CopyFileNoOverwrite(path, copy, TFileSecrecy::Secret);
            return true;
        } catch (const std::exception&) {
            // Another program took the name at the same moment: try the next.
        }
    }
    return false;
}

// The file stays where it is (a machine-id put back makes it readable again); it is copied
// aside once and said once in the log, and every caller gets the error instead of a list.
[[noreturn]] void RaiseUnreadable(const std::string& path, const std::string& reason) {
    const std::string message = "Plan dosyasi okunamadi: " + path + ": " + reason;
    // The log line is written only when a new copy was made, so loading the same damaged file
    // again and again logs it once.
    if (KeepCorruptCopy(path))
        LogErrorFmt("%s (bir kopyasi .corrupt olarak saklandi)", message.c_str());
    throw EPlanFileUnreadable(message);
}

void CheckFieldSizes(const TJson& value, const std::string& path) {
    // Recurses through nested arrays and objects; any string longer than kMaxPlanFieldBytes makes
    // the whole file unreadable.
    if (value.is_string()) {
        if (value.get_ref<const std::string&>().size() > kMaxPlanFieldBytes)
            RaiseUnreadable(path, Format("bir alan %zu KiB sinirini asiyor", kMaxPlanFieldBytes / 1024));
        return;
    }
    if (value.is_structured())
        for (const auto& item : value)
            CheckFieldSizes(item, path);
}

TBackupPlans PlansFromDocument(const TJson& doc, const std::string& filePath) {
    TBackupPlans plans;
    const std::string configDir = ExtractFileDir(filePath);
    // Sizes are checked before any plan is built, so oversized text never reaches PlanFromJSON.
    CheckFieldSizes(doc, filePath);
    for (const auto& item : doc) {
        if (!item.is_object())
            RaiseUnreadable(filePath, "gecersiz kayit: nesne bekleniyordu");
        try {
            plans.push_back(PlanFromJSON(item, configDir));
        } catch (const EPlanFileUnreadable&) {
            throw;
        } catch (const std::exception& e) {
            RaiseUnreadable(filePath, e.what());
        }
    }
    return plans;
}

// A missing or blank file holds no plans. A file that exists but cannot be read as a plan list
// raises EPlanFileUnreadable and stays as it is, so no save can replace it with an empty list.
TBackupPlans ReadPlansFile(const std::string& path, bool lockHeld) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // A missing path means no plans yet.
    if (!std::filesystem::exists(status))
        return {};
    // A path that exists but fails FileExists raises directly, with no copy set aside.
    if (!FileExists(path))
        throw EPlanFileUnreadable("Plan dosyasi okunamadi: " + path + ": normal bir dosya degil");
    // A size that cannot be read does not stop the read; only a known size over the limit raises.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > static_cast<std::uintmax_t>(kMaxPlanFileBytes))
        RaiseUnreadable(path, Format("dosya %lld MiB sinirini asiyor", kMaxPlanFileBytes / (1024 * 1024)));
    std::string text;
    if (!ReadTextFile(path, text)) {
        // errno is saved straight after the failed read, before later calls can change it.
        const int err = errno;
        throw EPlanFileUnreadable("Plan dosyasi okunamadi: " + path + ": " + std::strerror(err));
    }
    // Non-empty text without the prefix is an old unprotected file that gets rewritten below.
    const bool plain = !text.empty() && !StartsText(kProtectedPrefix, text);
    if (plain && !lockHeld) {
        // Protecting writes the file; another writer may replace it meanwhile, so look again
        // under the lock.
        TPlansFileLock lock(PlansLockPath(path));
        // The second call has lockHeld set, so it recurses at most once.
        return ReadPlansFile(path, true);
    }
    std::string clear;
    // The empty key ties the protection to the plan file as a whole.
    if (!TryUnprotectString(text, clear, kPlansFileName, ""))
        RaiseUnreadable(path, "sifresi cozulemedi (dosya bozuk ya da baska bir makinede yazilmis)");
    // A file that decrypts to blank text holds no plans.
    if (Trim(clear).empty())
        return {};
    auto doc = TryParseJson(clear);
    if (!doc)
        RaiseUnreadable(path, "gecerli JSON degil (dosya yarim kalmis olabilir)");
    if (!doc->is_array())
        RaiseUnreadable(path, "bir plan listesi degil");
    TBackupPlans plans = PlansFromDocument(*doc, path);
    // The rewrite protects the original text as read, not a re-serialized list, and runs only
    // after every entry has been parsed without error.
    if (plain) {
        // A file from an older version: protect it once it is known to be a plan list.
        WriteTextFileUtf8Bom(path, ProtectString(text, kPlansFileName, ""), TFileSecrecy::Secret);
    }
    return plans;
}

void WritePlansFile(const std::string& path, const TBackupPlans& plans) {
    // The whole array is serialized as compact ASCII JSON and protected as one blob.
    TJson doc = TJson::array();
    for (const auto& p : plans)
        doc.push_back(PlanToJSON(p));
    WriteTextFileUtf8Bom(path, ProtectString(ToCompactAsciiJson(doc), kPlansFileName, ""),
                         TFileSecrecy::Secret);
}

void RequirePlanID(const std::string& id, const char* message) {
    // An ID made only of whitespace counts as empty.
    if (Trim(id).empty())
        throw EVaultrixError(message);
}

} // namespace

TBackupPlanStore::TBackupPlanStore(const std::string& configDir)
    : FFilePath(IncludeTrailingSeparator(configDir) + kPlansFileName) {}

std::string TBackupPlanStore::LockPath() const {
    return PlansLockPath(FFilePath);
}

std::string TBackupPlanStore::GeneratePlanID() {
    return GenerateGuid();
}

TBackupPlans TBackupPlanStore::LoadPlans() const {
    // Takes the lock only when ReadPlansFile has an unprotected file to rewrite.
    return ReadPlansFile(FFilePath, false);
}

void TBackupPlanStore::SavePlans(const TBackupPlans& plans) const {
    TPlansFileLock lock(LockPath());
    // Whoever saves a whole list must not replace plans that could not be read.
    ReadPlansFile(FFilePath, true);
    WritePlansFile(FFilePath, plans);
}

void TBackupPlanStore::UpdatePlans(const std::function<bool(TBackupPlans&)>& change) const {
    // The lock spans read, change and write, so a concurrent writer cannot slip a save in between.
    TPlansFileLock lock(LockPath());
    TBackupPlans plans = ReadPlansFile(FFilePath, true);
    // A change that returns false leaves the file untouched; an exception from the change skips
    // the write and propagates.
    if (change(plans))
        WritePlansFile(FFilePath, plans);
}

TBackupPlan TBackupPlanStore::SavePlanByID(const TBackupPlan& plan) const {
    RequirePlanID(plan.ID, "Plan kimligi bos, plan kaydedilemedi.");
    TBackupPlan saved = plan;
    UpdatePlans([&saved](TBackupPlans& plans) {
        // Matching uses SameText, so IDs that differ only in the way SameText ignores update the
        // same plan.
        const int index = FindPlanIndex(plans, saved.ID);
        if (index < 0) {
            plans.push_back(saved);
            return true;
        }
        TBackupPlan& stored = plans[static_cast<size_t>(index)];
        // The stored spelling of the ID is kept, and the run status already in the file replaces
        // the caller's, so an edit never overwrites what the last run recorded.
        saved.ID = stored.ID;
        CopyRunStatus(stored, saved);
        stored = saved;
        return true;
    });
    // Returns the plan as it was stored, including the run status it took over.
    return saved;
}

bool TBackupPlanStore::DeletePlanByID(const std::string& id) const {
    RequirePlanID(id, "Plan kimligi bos, plan silinemedi.");
    bool removed = false;
    // No match means no write, and false is returned.
    UpdatePlans([&](TBackupPlans& plans) {
        const int index = FindPlanIndex(plans, id);
        if (index >= 0) {
            plans.erase(plans.begin() + index);
            removed = true;
        }
        return removed;
    });
    return removed;
}

void CopyRunStatus(const TBackupPlan& from, TBackupPlan& to) {
    // Copies exactly the five run-status fields and nothing else.
    to.LastRunAt = from.LastRunAt;
    to.LastFullBackupAt = from.LastFullBackupAt;
    to.LastStatus = from.LastStatus;
    to.LastMessage = from.LastMessage;
    to.LastBackupFile = from.LastBackupFile;
}

TBackupPlan PlanFromJSON(const TJson& o, const std::string& configDir) {
    TBackupPlan p;
    p.ID = JsonTextMember(o, "ID");
    p.Name = JsonTextMember(o, "Name");
    p.Description = JsonTextMember(o, "Description");
    p.Enabled = JsonBool(o, "Enabled");
    p.BackupType = NormalizeBackupType(JsonTextMember(o, "BackupType"));
    p.DatabaseName = JsonTextMember(o, "DatabaseName");
    // The older "Database" key is read only when the DatabaseName member gives empty text.
    if (p.DatabaseName.empty() && JsonHasMember(o, "Database"))
        p.DatabaseName = JsonTextMember(o, "Database");
    p.AllDatabases = JsonBool(o, "AllDatabases");
    p.CombineMultiDbArchive = JsonBool(o, "CombineMultiDbArchive");
    p.SourceFolder = JsonTextMember(o, "SourceFolder");
    p.TempDirectory = JsonTextMember(o, "TempDirectory");
    p.DriveSubFolder = JsonTextMember(o, "DriveSubFolder");
    p.AutoRun = JsonBool(o, "AutoRun");
    p.ScheduleType = JsonTextMember(o, "ScheduleType");
    p.ScheduleTime = JsonTextMember(o, "ScheduleTime");
    p.WeeklyDays = JsonTextMember(o, "WeeklyDays");
    p.IntervalMinutes = JsonInt(o, "IntervalMinutes", 60);
    p.RunOnServiceStart = JsonBool(o, "RunOnServiceStart");
    p.UseCompression = JsonBool(o, "UseCompression");
    p.UseRarEncryption = JsonBool(o, "UseRarEncryption");
    // UnprotectString throws on a password that will not open, and PlansFromDocument turns that
    // into an unreadable file; an empty protected value yields an empty password.
    if (JsonHasMember(o, "RarPasswordProtected"))
        p.RarPassword =
            UnprotectString(JsonTextMember(o, "RarPasswordProtected"), kPlansFileName, kRarPasswordKey);
    else
        p.RarPassword = JsonTextMember(o, "RarPassword");
    p.RarSplitVolumeMB = JsonInt(o, "RarSplitVolumeMB", 1024);
    // The newer key wins whenever present, even if empty.
    p.ReportEmailAddresses = JsonHasMember(o, "ReportEmailAddresses")
                                 ? JsonTextMember(o, "ReportEmailAddresses")
                                 : JsonTextMember(o, "ReportEmail");
    p.RecordBackupHistoryFirebase = JsonBool(o, "RecordBackupHistoryFirebase");
    p.DeleteLocalAfterUpload = JsonBool(o, "DeleteLocalAfterUpload");
    p.LocalBackupRetentionDays = JsonInt(o, "LocalBackupRetentionDays", 0);
    p.UploadRetryCount = JsonInt(o, "UploadRetryCount", 2);
    p.CleanupFailedFiles = JsonBool(o, "CleanupFailedFiles");
    p.FailedFileRetentionHours = JsonInt(o, "FailedFileRetentionHours", 24);
    p.EnableDifferential = JsonBool(o, "EnableDifferential");
    p.AlwaysRehash = JsonBool(o, "AlwaysRehash");
    p.FullBackupIntervalMinutes = ReadFullBackupInterval(o);
    p.KeepLast = JsonInt(o, "KeepLast", 7);
    p.KeepDaily = JsonInt(o, "KeepDaily", 7);
    p.KeepWeekly = JsonInt(o, "KeepWeekly", 4);
    p.KeepMonthly = JsonInt(o, "KeepMonthly", 12);
    p.KeepYearly = JsonInt(o, "KeepYearly", 2);
    p.LastFullBackupAt = JsonDateTime(o, "LastFullBackupAt");
    p.LastRunAt = JsonDateTime(o, "LastRunAt");
    p.LastStatus = JsonTextMember(o, "LastStatus");
    p.LastMessage = JsonTextMember(o, "LastMessage");
    p.LastBackupFile = JsonTextMember(o, "LastBackupFile");
    // Defaults come before the fallbacks below, and the name is derived last so the label can use
    // the database name taken from config.ini.
    ApplyDefaults(p, o);
    if (p.DatabaseName.empty())
        p.DatabaseName = ReadLegacyDatabaseName(configDir);
    if (p.Name.empty())
        p.Name = PlanSourceLabel(p);
    return p;
}

std::string PlanRetentionProblem(const TBackupPlan& plan) {
    return ValidateRevisionRetention(
        {plan.KeepLast, plan.KeepDaily, plan.KeepWeekly, plan.KeepMonthly, plan.KeepYearly});
}

std::string PlanRetentionText(const TBackupPlan& plan) {
    // Folder plans keep only their latest state, so the keep counts are not shown.
    if (IsFolderPlan(plan))
        return "yalnizca son hali";
    return Format("son %d, gunluk %d, haftalik %d, aylik %d, yillik %d", plan.KeepLast, plan.KeepDaily,
                  plan.KeepWeekly, plan.KeepMonthly, plan.KeepYearly);
}

TJson PlanToJSON(const TBackupPlan& p, bool includeSecrets) {
    TJson o = TJson::object();
    o["ID"] = p.ID;
    o["Name"] = p.Name;
    o["Description"] = p.Description;
    o["Enabled"] = p.Enabled;
    o["BackupType"] = NormalizeBackupType(p.BackupType);
    o["DatabaseName"] = p.DatabaseName;
    o["AllDatabases"] = p.AllDatabases;
    o["CombineMultiDbArchive"] = p.CombineMultiDbArchive;
    o["SourceFolder"] = p.SourceFolder;
    o["TempDirectory"] = p.TempDirectory;
    o["DriveSubFolder"] = p.DriveSubFolder;
    o["AutoRun"] = p.AutoRun;
    o["ScheduleType"] = p.ScheduleType;
    o["ScheduleTime"] = p.ScheduleTime;
    o["WeeklyDays"] = p.WeeklyDays;
    o["IntervalMinutes"] = p.IntervalMinutes;
    o["RunOnServiceStart"] = p.RunOnServiceStart;
    o["UseCompression"] = p.UseCompression;
    o["UseRarEncryption"] = p.UseRarEncryption;
    if (includeSecrets)
        o["RarPasswordProtected"] = p.RarPassword.empty()
                                        ? std::string()
                                        : ProtectString(p.RarPassword, kPlansFileName, kRarPasswordKey);
    o["RarSplitVolumeMB"] = p.RarSplitVolumeMB;
    o["ReportEmailAddresses"] = p.ReportEmailAddresses;
    o["RecordBackupHistoryFirebase"] = p.RecordBackupHistoryFirebase;
    // Written only when set: files of older versions stay as they were.
    if (p.AlwaysRehash)
        o["AlwaysRehash"] = true;
    o["DeleteLocalAfterUpload"] = p.DeleteLocalAfterUpload;
    o["LocalBackupRetentionDays"] = p.LocalBackupRetentionDays;
    o["UploadRetryCount"] = p.UploadRetryCount;
    o["CleanupFailedFiles"] = p.CleanupFailedFiles;
    o["FailedFileRetentionHours"] = p.FailedFileRetentionHours;
    o["EnableDifferential"] = p.EnableDifferential;
    o["FullBackupIntervalMinutes"] = p.FullBackupIntervalMinutes;
    o["KeepLast"] = p.KeepLast;
    o["KeepDaily"] = p.KeepDaily;
    o["KeepWeekly"] = p.KeepWeekly;
    o["KeepMonthly"] = p.KeepMonthly;
    o["KeepYearly"] = p.KeepYearly;
    o["LastFullBackupAt"] = DateTimeText(p.LastFullBackupAt);
    o["LastRunAt"] = DateTimeText(p.LastRunAt);
    o["LastStatus"] = p.LastStatus;
    o["LastMessage"] = p.LastMessage;
    o["LastBackupFile"] = p.LastBackupFile;
    return o;
}

std::string ReadLegacyDatabaseName(const std::string& configDir) {
    // Looks for config.ini in configDir under the MSSQLBackup section.
    const std::string ini = JoinPath(configDir, "config.ini");
    if (!FileExists(ini))
        return {};
    std::string stored = Trim(TIniFile(ini, TFileSecrecy::Secret).ReadString("MSSQLBackup", "Database"));
    std::string clear;
    // A value that cannot be unprotected gives an empty name rather than an error.
    return TryUnprotectString(stored, clear, "config.ini", "MSSQLBackup/Database") ? clear : std::string();
}

std::string NormalizeBackupType(const std::string& text) {
    // Any other text, including empty, counts as "sql".
    std::string t = Trim(text);
    if (SameText(t, "folder"))
        return "folder";
    if (SameText(t, "firebird"))
        return "firebird";
    return "sql";
}

bool IsFolderPlan(const TBackupPlan& plan) {
    return NormalizeBackupType(plan.BackupType) == "folder";
}
bool IsFirebirdPlan(const TBackupPlan& plan) {
    return NormalizeBackupType(plan.BackupType) == "firebird";
}

std::string PlanTypeCaption(const TBackupPlan& plan) {
    if (IsFolderPlan(plan))
        return "Klasor";
    if (IsFirebirdPlan(plan))
        return "Firebird";
    return "SQL";
}

std::string PlanSourceSummary(const TBackupPlan& plan) {
    if (IsFolderPlan(plan))
        return Trim(plan.SourceFolder);
    // AllDatabases counts only for SQL plans; Firebird plans show their path even when it is set.
    if (!IsFirebirdPlan(plan) && plan.AllDatabases)
        return "Tum Veritabanlari (Sistem DB dahil)";
    // Names separated by ";" are shown as "A, B".
    return ReplaceAll(Trim(plan.DatabaseName), ";", ", ");
}

std::string PlanSourceLabel(const TBackupPlan& plan) {
    std::string label = PlanSourceSummary(plan);
    if (IsFolderPlan(plan)) {
        label = LastPathComponent(label);
    } else if (IsFirebirdPlan(plan)) {
        const std::string db = Trim(plan.DatabaseName);
        // A Firebird plan pointing at a folder takes the folder's name, otherwise the file name
        // with its extension removed, or the whole text when that leaves nothing.
        if (!db.empty() && DirectoryExists(db)) {
            label = LastPathComponent(db);
        } else {
            std::string base = ChangeFileExt(ExtractFileName(db), "");
            label = base.empty() ? db : base;
        }
    }
    // When no label can be derived, the plan name is used.
    if (label.empty())
        label = Trim(plan.Name);
    return label;
}

bool IsFirebirdFolderSource(const TBackupPlan& plan) {
    if (!IsFirebirdPlan(plan))
        return false;
    const std::string db = Trim(plan.DatabaseName);
    return !db.empty() && DirectoryExists(db);
}

std::vector<std::string> ListFirebirdDatabaseFiles(const TBackupPlan& plan) {
    std::vector<std::string> files;
    if (!IsFirebirdPlan(plan))
        return files;
    const std::string db = Trim(plan.DatabaseName);
    if (db.empty())
        return files;
    // A path that is not a folder is returned as the single file, whether or not it exists.
    if (!DirectoryExists(db))
        return {db};
    std::error_code ec;
    // An error while listing stops the walk quietly and keeps what was found.
    for (std::filesystem::directory_iterator it(db, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        // Extensions are lowered before comparing, so ".FDB" matches too.
        const std::string ext = AsciiLower(ExtractFileExt(it->path().string()));
        if (ext == ".fdb" || ext == ".gdb" || ext == ".ib")
            files.push_back(JoinPath(db, it->path().filename().string()));
    }
    // Sorted so runs see the files in a stable order.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> SplitDatabaseNames(const TBackupPlan& plan) {
    std::vector<std::string> names;
    std::string s = Trim(plan.DatabaseName);
    if (s.empty())
        return names;
    // Line breaks count as separators too: "A;\r\nB; ;C" becomes "A;;B; ;C", and splitting and
    // trimming leave A, B and C.
    s = ReplaceAll(ReplaceAll(ReplaceAll(s, "\r\n", ";"), "\r", ";"), "\n", ";");
    for (const auto& item : SplitString(s, ';')) {
        std::string t = Trim(item);
        if (!t.empty())
            names.push_back(t);
    }
    return names;
}

std::string PlanFilePrefix(const TBackupPlan& plan) {
    return FinishPrefix(PlanSourceLabel(plan), "_");
}

std::string CombinedArchivePrefix(const TBackupPlan& plan) {
    // Built from the plan name rather than its source: an empty name gives "backup_Birlesik_".
    return FinishPrefix(Trim(plan.Name), "_Birlesik_");
}

std::string FormatPlanDateTime(TDateTime value) {
    return FormatDateTimeISO(value);
}

bool TryParsePlanDateTime(const std::string& text, TDateTime& value) {
    const std::string t = Trim(text);
    if (t.empty())
        return false;
    // Tries plain ISO text, then the same text with its first 'T' replaced by a space, then the
    // regional format.
    if (TryParseDateTimeISO(t, value))
        return true;
    size_t pos = t.find('T');
    if (pos != std::string::npos) {
        std::string spaced = t;
        spaced[pos] = ' ';
        if (TryParseDateTimeISO(spaced, value))
            return true;
    }
    return TryParseDateTimeRegional(t, value);
}

int FindPlanIndex(const TBackupPlans& plans, const std::string& id) {
    // The first plan whose ID matches by SameText wins; -1 when there is none.
    for (size_t i = 0; i < plans.size(); ++i)
        if (SameText(plans[i].ID, id))
            return static_cast<int>(i);
    return -1;
}

} // namespace vaultrix
