/*
 * Validates an imported JSON array of backup plans and turns it into a new plan list, and writes
 * plans back out as a JSON array. Each item goes through a fixed order. It must be an object, then
 * CheckTypes checks key types and ranges and CheckValues checks enumerated and formatted text.
 * PlanFromJSON then builds the plan, the ID is filled and checked for duplicates, and a stored
 * plan with that ID lends its run status and password. Finally CheckSource checks the built plan.
 * Helpers report a bad field by throwing TFieldError, which ImportPlansJSON turns into one
 * message, so the first bad item stops the whole import.
 */
#include "plans/uPlanImport.h"

#include <set>

#include "engine/uRevisionRetention.h"
#include "foundation/uSecureString.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Keys whose value may be a JSON boolean or the text true or false in any letter case.
const char* const kBoolKeys[] = {"Enabled",
                                 "AllDatabases",
                                 "CombineMultiDbArchive",
                                 "AutoRun",
                                 "RunOnServiceStart",
                                 "UseCompression",
                                 "UseRarEncryption",
                                 "RecordBackupHistoryFirebase",
                                 "DeleteLocalAfterUpload",
                                 "CleanupFailedFiles",
                                 "EnableDifferential"};
// Keys that must be integers of at least 0, given either as a JSON integer or as text that parses
// as one.
const char* const kCountKeys[] = {"RarSplitVolumeMB", "LocalBackupRetentionDays",
                                  "UploadRetryCount", "KeepLast",
                                  "KeepDaily",        "KeepWeekly",
                                  "KeepMonthly",      "KeepYearly"};
// Keys that must be integers of at least 1; unlike the count keys, 0 is rejected here.
const char* const kPositiveKeys[] = {"IntervalMinutes", "FailedFileRetentionHours",
                                     "FullBackupIntervalMinutes", "FullBackupIntervalDays"};
// Keys that, when present, must be JSON strings no longer than kMaxPlanFieldBytes. CheckValues
// relies on this to read them with get<std::string>.
const char* const kTextKeys[] = {"ID",
                                 "Name",
                                 "Description",
                                 "BackupType",
                                 "DatabaseName",
                                 "Database",
                                 "SourceFolder",
                                 "TempDirectory",
                                 "DriveSubFolder",
                                 "ScheduleType",
                                 "ScheduleTime",
                                 "WeeklyDays",
                                 "RarPassword",
                                 "RarPasswordProtected",
                                 "ReportEmailAddresses",
                                 "ReportEmail",
                                 "LastStatus",
                                 "LastMessage",
                                 "LastBackupFile",
                                 "LastRunAt",
                                 "LastFullBackupAt"};

// Carries the failing key and reason to ImportPlansJSON, the only place that catches it.
struct TFieldError {
    std::string Field, Reason;
};

// Throws rather than returns, so the first failed rule ends the check of the current plan at once.
void Check(bool ok, const char* field, const std::string& reason) {
    if (!ok)
        throw TFieldError{field, reason};
}

bool IsBoolValue(const TJson& v) {
    return v.is_boolean() || (v.is_string() && (SameText(v.get<std::string>(), "true") ||
                                                SameText(v.get<std::string>(), "false")));
}

// JSON integers beyond plus or minus 2147483647 return false before the cast to int. Strings are
// trimmed and parsed, so " 15 " reads as 15. Floats, booleans and null return false.
bool ReadInt(const TJson& v, int& value) {
    if (v.is_number_integer()) {
        long long n = v.get<long long>();
        if (n < -2147483647LL || n > 2147483647LL)
            return false;
        value = static_cast<int>(n);
        return true;
    }
    return v.is_string() && TryStrToInt(Trim(v.get<std::string>()), value);
}

// Accepts H:MM or H:MM:SS after trimming; minutes and seconds need exactly two characters.
// Example: "7:05" gives h=7, m=5, s=0 and passes. "07:5" fails on the length of parts[1], and
// "24:00" fails the hour range.
bool IsScheduleTime(const std::string& text) {
    std::vector<std::string> parts = SplitString(Trim(text), ':');
    int h = 0, m = 0, s = 0;
    if (parts.size() < 2 || parts.size() > 3 || parts[1].size() != 2)
        return false;
    if (!TryStrToInt(parts[0], h) || !TryStrToInt(parts[1], m))
        return false;
    if (parts.size() == 3 && (parts[2].size() != 2 || !TryStrToInt(parts[2], s)))
        return false;
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
}

// Only keys that are present are checked. This must run before CheckValues, which reads the text
// keys as strings.
void CheckTypes(const TJson& o) {
    for (const char* key : kTextKeys)
        if (o.contains(key)) {
            Check(o[key].is_string(), key, "metin olmali");
            Check(o[key].get_ref<const std::string&>().size() <= kMaxPlanFieldBytes, key,
                  Format("en fazla %zu KiB olabilir", kMaxPlanFieldBytes / 1024));
        }
    for (const char* key : kBoolKeys)
        if (o.contains(key))
            Check(IsBoolValue(o[key]), key, "true veya false olmali");
    // One scratch int serves every loop; only whether each read passes matters.
    int value = 0;
    for (const char* key : kCountKeys)
        if (o.contains(key))
            Check(ReadInt(o[key], value) && value >= 0, key, "0 veya daha buyuk bir tam sayi olmali");
    for (const char* key : kPositiveKeys)
        if (o.contains(key))
            Check(ReadInt(o[key], value) && value > 0, key, "pozitif bir tam sayi olmali");
}

// A missing BackupType or ScheduleType defaults to sql or periodic, so a bare object passes these
// checks. Comparisons are made after trimming and ignore case.
void CheckValues(const TJson& o) {
    if (o.contains("ID"))
        Check(!Trim(o["ID"].get<std::string>()).empty(), "ID", "bos olamaz");
    const std::string type = Trim(JsonTextMember(o, "BackupType", "sql"));
    Check(SameText(type, "sql") || SameText(type, "firebird") || SameText(type, "folder"), "BackupType",
          "sql, firebird veya folder olmali");
    const std::string schedule = Trim(JsonTextMember(o, "ScheduleType", "periodic"));
    Check(SameText(schedule, "periodic") || SameText(schedule, "daily") || SameText(schedule, "weekly"),
          "ScheduleType", "periodic, daily veya weekly olmali");
    const std::string time = JsonTextMember(o, "ScheduleTime");
    Check(Trim(time).empty() || IsScheduleTime(time), "ScheduleTime", "SS:dd biciminde bir saat olmali");
    const std::string days = Trim(JsonTextMember(o, "WeeklyDays"));
    // Each comma-separated day must be a whole number from 1 to 7, so "2, 4" passes and "8" fails.
    if (!days.empty())
        for (const auto& item : SplitString(days, ',')) {
            int d = 0;
            Check(TryStrToInt(Trim(item), d) && d >= 1 && d <= 7, "WeeklyDays",
                  "1 (Pazar) ile 7 (Cumartesi) arasi gunler virgulle ayrilmali");
        }
    // Only a weekly schedule needs at least one day; periodic and daily plans may leave WeeklyDays
    // blank.
    if (SameText(schedule, "weekly"))
        Check(!days.empty(), "WeeklyDays", "haftalik planda en az bir gun secilmeli");
    for (const char* key : {"LastRunAt", "LastFullBackupAt"}) {
        TDateTime t = 0;
        const std::string text = JsonTextMember(o, key);
        Check(Trim(text).empty() || TryParsePlanDateTime(text, t), key,
              "yyyy-mm-dd hh:nn:ss biciminde olmali");
    }
    // The protected password must unprotect on this machine with the plans file name and password
    // key. The clear text is only a probe and is dropped.
    if (o.contains("RarPasswordProtected")) {
        std::string clear;
        Check(TryUnprotectString(o["RarPasswordProtected"].get<std::string>(), clear, kPlansFileName,
                                 kRarPasswordKey),
              "RarPasswordProtected", "bu makinede cozulemiyor");
    }
}

// Runs on the built plan, so it sees the defaults from PlanFromJSON and any password copied from a
// stored plan. Plans that are neither folder nor Firebird plans need AllDatabases or at least one
// database name.
void CheckSource(const TBackupPlan& p) {
    if (IsFolderPlan(p))
        Check(!Trim(p.SourceFolder).empty(), "SourceFolder", "klasor planinda bos olamaz");
    else if (IsFirebirdPlan(p))
        Check(!Trim(p.DatabaseName).empty(), "DatabaseName", "Firebird planinda bos olamaz");
    else
        Check(p.AllDatabases || !SplitDatabaseNames(p).empty(), "DatabaseName", "SQL planinda bos olamaz");
    if (p.UseRarEncryption)
        Check(!p.RarPassword.empty(), "RarPassword", "sifreli arsivde bos olamaz");
    // Empty when the retention settings agree; any problem text is reported against KeepLast.
    std::string history = PlanRetentionProblem(p);
    if (!history.empty() && history.back() == '.')
        history.pop_back(); // the error line ends with its own full stop
    Check(history.empty(), "KeepLast", history);
}

// For a plan that is already stored, the run results in the file are replaced by the stored ones;
// all other fields come from the file.
void KeepRunStatus(TBackupPlan& p, const TBackupPlan& stored) {
    p.LastRunAt = stored.LastRunAt;
    p.LastFullBackupAt = stored.LastFullBackupAt;
    p.LastStatus = stored.LastStatus;
    p.LastMessage = stored.LastMessage;
    p.LastBackupFile = stored.LastBackupFile;
}

// Builds the error label from the 1-based position plus the name in quotes and the ID in brackets
// when present. Example: index 2 with Name "Daily" and no ID gives: 3. plan "Daily".
std::string PlanLabel(const TJson& item, size_t index) {
    std::string label = Format("%zu. plan", index + 1);
    if (!item.is_object())
        return label;
    std::string name = Trim(JsonTextMember(item, "Name")), id = Trim(JsonTextMember(item, "ID"));
    if (!name.empty())
        label += " \"" + name + "\"";
    if (!id.empty())
        label += " (" + id + ")";
    return label;
}

} // namespace

TJson ExportPlansJSON(const TBackupPlans& plans) {
    TJson doc = TJson::array();
    for (const auto& p : plans)
        doc.push_back(PlanToJSON(p, false));
    return doc;
}

bool ImportPlansJSON(const TJson& doc, const TBackupPlans& existing, const std::string& configDir,
                     TBackupPlans& result, std::string& error) {
    error.clear();
    if (!doc.is_array()) {
        error = "Ice aktarilacak dosya bir plan dizisi (JSON array) olmali.";
        return false;
    }
    // Plans collect here and reach result only after every item passes, so on failure result keeps
    // its old contents.
    TBackupPlans plans;
    // Holds upper-cased IDs, so IDs that differ only in ASCII letter case count as duplicates.
    std::set<std::string> seen;
    for (size_t i = 0; i < doc.size(); ++i) {
        const TJson& item = doc[i];
        try {
            Check(item.is_object(), "-", "JSON nesnesi olmali");
            CheckTypes(item);
            CheckValues(item);
            TBackupPlan p = PlanFromJSON(item, configDir);
            // A blank ID gets a new one. Trimming afterwards makes " a1 " and "a1" the same plan
            // for the duplicate check and the stored lookup.
            if (Trim(p.ID).empty())
                p.ID = TBackupPlanStore::GeneratePlanID();
            p.ID = Trim(p.ID);
            Check(seen.insert(AsciiUpper(p.ID)).second, "ID", "dosyada birden fazla planda ayni");
            int stored = FindPlanIndex(existing, p.ID);
            if (stored >= 0) {
                KeepRunStatus(p, existing[stored]);
                // The stored password is kept only when the item has neither password key,
                // matching exports that leave passwords out.
                if (!item.contains("RarPassword") && !item.contains("RarPasswordProtected"))
                    p.RarPassword = existing[stored].RarPassword;
            }
            // Runs after the password copy, so a re-imported export of an encrypted plan passes
            // the RarPassword check.
            CheckSource(p);
            plans.push_back(std::move(p));
        } catch (const TFieldError& e) {
            error = PlanLabel(item, i) + ": alan " + e.Field + " gecersiz: " + e.Reason + ".";
            return false;
        } catch (const std::exception& e) {
            error = PlanLabel(item, i) + ": " + e.what();
            return false;
        }
    }
    result = std::move(plans);
    return true;
}

} // namespace vaultrix
