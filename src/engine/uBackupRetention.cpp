#include "engine/uBackupRetention.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

bool HasFailedSuffix(const std::string& name) {
    return EndsText(".failed.bak", name) || EndsText(".failed.rar", name) || EndsText(".failed.fbk", name);
}

bool LastWriteTime(const std::string& path, TDateTime& value) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    value = UnixToLocalDateTime(st.st_mtime);
    return true;
}

// Takes `head` off the front of `rest` (letter case ignored) when it is there.
bool Take(std::string_view& rest, std::string_view head) {
    if (!StartsText(head, rest))
        return false;
    rest.remove_prefix(head.size());
    return true;
}

// ".partN" of ".partN.rar", N at least one digit.
bool TakeVolume(std::string_view& rest, int& volume) {
    std::string_view r = rest;
    if (!Take(r, ".part"))
        return false;
    size_t digits = 0;
    while (digits < r.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(r[digits])))
        ++digits;
    if (digits == 0)
        return false;
    volume = std::stoi(std::string(r.substr(0, digits)));
    rest = r.substr(digits);
    return true;
}

struct TLocalFile {
    std::string Path;
    TDateTime Written = 0;
};

// Regular files directly in `dir`, by name.
std::vector<TLocalFile> ListLocalFiles(const std::string& dir) {
    std::vector<TLocalFile> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe))
            continue;
        TLocalFile f;
        f.Path = JoinPath(dir, it->path().filename().string());
        if (LastWriteTime(f.Path, f.Written))
            files.push_back(f);
    }
    std::sort(files.begin(), files.end(),
              [](const TLocalFile& a, const TLocalFile& b) { return a.Path < b.Path; });
    return files;
}

void LogRemoveError(const std::string& text, const std::error_code& ec) {
    const EVaultrixError error(ec ? ec.message() : "dosya silinemedi");
    LogException(text, error);
}

bool UsableBackupDir(const std::string& dir) {
    return !dir.empty() && DirectoryExists(dir);
}

// The prefix whose backup names include `name` (the longest, should two fit), or -1.
int OwnerPrefix(const std::vector<std::string>& prefixes, bool ignoreCase, const std::string& name,
                TBackupNameParts& parts) {
    int best = -1;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        TBackupNameParts p;
        if (ParseBackupName(name, prefixes[i], ignoreCase, p) &&
            (best < 0 || prefixes[i].size() > prefixes[best].size())) {
            best = static_cast<int>(i);
            parts = p;
        }
    }
    return best;
}

bool IsKept(const std::vector<std::string>& keepNames, const std::string& name) {
    for (const auto& k : keepNames)
        if (SameText(ExtractFileName(k), name))
            return true;
    return false;
}

struct TOwnedEntry {
    size_t Index = 0;
    TBackupNameParts Parts;
    TDateTime Time = 0;
    bool Kept = false; // named by the current run
};

bool IsFullBackup(const TBackupNameParts& p) {
    return p.Kind != TBackupNameKind::Diff;
}

// A full backup lives in one file (.bak) or one archive (.rar and its volumes) per kind.
int FullSetKey(const TBackupNameParts& p) {
    return static_cast<int>(p.Kind) * 2 + (p.Archive ? 1 : 0);
}

// The full backups the kept differentials of one database were taken on: for each, the newest
// full backup not newer than itself; all of them when that cannot be told.
std::vector<int> NeededFullSets(const std::vector<TOwnedEntry>& group, TDateTime cutoff) {
    std::map<int, TDateTime> setTime;
    for (const auto& e : group)
        if (IsFullBackup(e.Parts))
            setTime[FullSetKey(e.Parts)] = std::max(setTime[FullSetKey(e.Parts)], e.Time);
    std::vector<int> needed;
    for (const auto& d : group) {
        const bool diffKept =
            d.Parts.Kind == TBackupNameKind::Diff && (d.Kept || d.Time <= 0 || d.Time > cutoff);
        if (!diffKept)
            continue;
        int best = -1;
        for (const auto& [key, time] : setTime)
            if (d.Time > 0 && time <= d.Time && (best < 0 || time > setTime[best]))
                best = key;
        if (best < 0) {
            for (const auto& [key, time] : setTime)
                needed.push_back(key);
        } else {
            needed.push_back(best);
        }
    }
    return needed;
}

void SelectExpiredOfDatabase(const std::vector<TOwnedEntry>& group, TDateTime cutoff,
                             std::vector<size_t>& expired) {
    // A database whose newest file is not newer than the cutoff has stopped getting backups:
    // its files are its last good backup and stay.
    if (std::none_of(group.begin(), group.end(), [&](const TOwnedEntry& e) { return e.Time > cutoff; }))
        return;
    const std::vector<int> needed = NeededFullSets(group, cutoff);
    for (const auto& e : group) {
        if (e.Kept || e.Time <= 0 || e.Time > cutoff)
            continue;
        if (IsFullBackup(e.Parts) &&
            std::find(needed.begin(), needed.end(), FullSetKey(e.Parts)) != needed.end())
            continue;
        expired.push_back(e.Index);
    }
}

std::vector<std::string> OwnPrefixes(const TBackupPlan& plan) {
    return PlanDatabasePrefixes(plan, SplitDatabaseNames(plan));
}

bool DeleteLocalFile(const std::string& path, const std::string& doneText, const std::string& errorText) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && !ec) {
        LogInfo(doneText + path);
        return true;
    }
    LogRemoveError(errorText + path, ec);
    return false;
}

} // namespace

bool ParseBackupName(const std::string& name, const std::string& prefix, bool ignoreCase,
                     TBackupNameParts& parts) {
    parts = {};
    if (prefix.empty() || name.size() <= prefix.size())
        return false;
    if (ignoreCase ? !StartsText(prefix, name) : name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    if (Take(rest, "_FULL"))
        parts.Kind = TBackupNameKind::Full;
    else if (Take(rest, "_DIFF"))
        parts.Kind = TBackupNameKind::Diff;
    if (TakeVolume(rest, parts.Volume))
        parts.Archive = true;
    parts.Failed = Take(rest, ".failed");
    if (parts.Volume > 0)
        return SameText(rest, ".rar");
    if (SameText(rest, ".rar")) {
        parts.Archive = true;
        return true;
    }
    return SameText(rest, ".bak") || SameText(rest, ".fbk");
}

bool IsDriveBackupFile(const TDriveFileInfo& file) {
    if (file.FileID.empty() || file.Name.empty() || file.MimeType == kDriveFolderMimeType)
        return false;
    if (HasFailedSuffix(file.Name))
        return false;
    return EndsText(".bak", file.Name) || EndsText(".rar", file.Name) || EndsText(".fbk", file.Name);
}

std::vector<std::string> PlanDatabasePrefixes(const TBackupPlan& plan,
                                              const std::vector<std::string>& databases) {
    std::vector<std::string> prefixes;
    if (IsFolderPlan(plan))
        return prefixes;
    if (IsFirebirdFolderSource(plan)) {
        for (const auto& file : ListFirebirdDatabaseFiles(plan)) {
            TBackupPlan copy = plan;
            copy.DatabaseName = file;
            prefixes.push_back(PlanFilePrefix(copy));
        }
    } else if (databases.size() > 1 || plan.AllDatabases) {
        for (const auto& db : databases) {
            TBackupPlan copy = plan;
            copy.DatabaseName = db;
            copy.AllDatabases = false;
            prefixes.push_back(PlanFilePrefix(copy));
        }
    } else {
        prefixes.push_back(PlanFilePrefix(plan));
    }
    if (plan.CombineMultiDbArchive && !IsFirebirdPlan(plan))
        prefixes.push_back(CombinedArchivePrefix(plan));
    return prefixes;
}

bool PlanNamesIgnoreCase(const TBackupPlan& plan) {
    return !IsFirebirdPlan(plan);
}

bool IsPlanDriveBackup(const TBackupPlan& plan, const TDriveFileInfo& file,
                       const std::vector<std::string>& databases) {
    if (!IsDriveBackupFile(file) || IsFolderPlan(plan))
        return false;
    TBackupNameParts parts;
    return OwnerPrefix(PlanDatabasePrefixes(plan, databases), PlanNamesIgnoreCase(plan), file.Name, parts) >=
           0;
}

std::vector<size_t> SelectExpiredBackups(const std::vector<std::string>& prefixes, bool ignoreCase,
                                         const std::vector<TRetentionEntry>& entries, TDateTime cutoff,
                                         const std::vector<std::string>& keepNames) {
    std::map<int, std::vector<TOwnedEntry>> groups;
    for (size_t i = 0; i < entries.size(); ++i) {
        TOwnedEntry e;
        const int owner = OwnerPrefix(prefixes, ignoreCase, entries[i].Name, e.Parts);
        if (owner < 0 || e.Parts.Failed)
            continue;
        e.Index = i;
        e.Time = entries[i].Time;
        e.Kept = IsKept(keepNames, entries[i].Name);
        groups[owner].push_back(e);
    }
    std::vector<size_t> expired;
    for (const auto& [owner, group] : groups)
        SelectExpiredOfDatabase(group, cutoff, expired);
    std::sort(expired.begin(), expired.end());
    return expired;
}

std::vector<TDriveFileInfo> SelectExpiredDriveBackups(const TBackupPlan& plan,
                                                      const std::vector<TDriveFileInfo>& files,
                                                      const std::vector<std::string>& databases,
                                                      TDateTime cutoff,
                                                      const std::vector<std::string>& keepNames) {
    std::vector<TDriveFileInfo> expired;
    if (IsFolderPlan(plan))
        return expired;
    std::vector<const TDriveFileInfo*> backups;
    std::vector<TRetentionEntry> entries;
    for (const auto& f : files) {
        if (!IsDriveBackupFile(f))
            continue;
        backups.push_back(&f);
        entries.push_back({f.Name, f.ModifiedTime});
    }
    for (size_t i : SelectExpiredBackups(PlanDatabasePrefixes(plan, databases), PlanNamesIgnoreCase(plan),
                                         entries, cutoff, keepNames))
        expired.push_back(*backups[i]);
    return expired;
}

void CleanupLocalBackups(const TBackupPlan& plan, const std::string& backupDir, TDateTime now) {
    if (IsFolderPlan(plan) || plan.LocalBackupRetentionDays <= 0 || !UsableBackupDir(backupDir))
        return;
    const TDateTime cutoff = now - plan.LocalBackupRetentionDays;
    const std::vector<std::string> exts =
        IsFirebirdPlan(plan) ? std::vector<std::string>{".fbk"} : std::vector<std::string>{".bak", ".rar"};
    std::vector<TLocalFile> files;
    std::vector<TRetentionEntry> entries;
    for (const auto& f : ListLocalFiles(backupDir)) {
        const std::string name = ExtractFileName(f.Path);
        if (std::none_of(exts.begin(), exts.end(), [&](const std::string& e) { return EndsText(e, name); }))
            continue;
        files.push_back(f);
        entries.push_back({name, f.Written});
    }
    for (size_t i : SelectExpiredBackups(OwnPrefixes(plan), PlanNamesIgnoreCase(plan), entries, cutoff))
        DeleteLocalFile(files[i].Path,
                        "Eski local backup dosyasi temizlendi: ", "Local backup temizleme hatasi: ");
}

void CleanupFailedBackups(const TBackupPlan& plan, const std::string& backupDir,
                          const std::string& sparedFile, TDateTime now) {
    if (IsFolderPlan(plan) || !plan.CleanupFailedFiles || !UsableBackupDir(backupDir))
        return;
    const TDateTime cutoff = now - plan.FailedFileRetentionHours / 24.0;
    const std::vector<std::string> prefixes = OwnPrefixes(plan);
    const std::vector<TLocalFile> files = ListLocalFiles(backupDir);
    // Another plan's .failed file is the only copy of a backup that never reached Drive: only
    // this plan's own are taken.
    for (const char* ext : {".failed.bak", ".failed.rar", ".failed.fbk"}) {
        for (const auto& f : files) {
            const std::string name = ExtractFileName(f.Path);
            TBackupNameParts parts;
            if (!EndsText(ext, name) || OwnerPrefix(prefixes, PlanNamesIgnoreCase(plan), name, parts) < 0)
                continue;
            if ((!sparedFile.empty() && SameText(f.Path, sparedFile)) || f.Written > cutoff)
                continue;
            DeleteLocalFile(
                f.Path, "Eski basarisiz backup dosyasi temizlendi: ", "Basarisiz backup temizleme hatasi: ");
        }
    }
}

void CleanupDriveBackups(TGoogleDrive& drive, const std::string& folderID, const TBackupPlan& plan,
                         const std::vector<std::string>& databases, TDateTime now,
                         const std::vector<std::string>& keepNames) {
    if (IsFolderPlan(plan) || plan.LocalBackupRetentionDays <= 0)
        return;
    if (folderID.empty()) {
        LogWarnFmt("Drive retention atlandi; hedef klasor bulunamadi. Plan: %s", plan.Name.c_str());
        return;
    }
    const TDateTime cutoff = now - plan.LocalBackupRetentionDays;
    std::vector<TDriveFileInfo> files;
    try {
        // A listing that failed part way is no ground for choosing what to delete.
        if (!drive.TryListFiles(folderID, files)) {
            LogWarnFmt("Drive retention atlandi; klasor listelenemedi. Plan: %s", plan.Name.c_str());
            return;
        }
    } catch (const std::exception& e) {
        LogException("Drive backup temizleme hatasi: " + plan.Name, e);
        return;
    }
    for (const auto& f : SelectExpiredDriveBackups(plan, files, databases, cutoff, keepNames)) {
        try {
            if (drive.DeleteFile(f.FileID))
                LogInfoFmt("Eski Drive backup dosyasi silindi: %s (%s)", f.Name.c_str(), f.FileID.c_str());
            else
                LogWarnFmt("Drive backup dosyasi silinemedi: %s (%s)", f.Name.c_str(), f.FileID.c_str());
        } catch (const std::exception& e) {
            LogException("Drive backup temizleme hatasi: " + f.Name, e);
        }
    }
}

} // namespace vaultrix
