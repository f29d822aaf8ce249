#include "engine/uBackupRetention.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/uErrors.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtils.h"
#include "platform/uPlatform.h"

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

struct TLocalFile {
    std::string Path;
    TDateTime Written = 0;
};

// Regular files directly in `dir` whose name starts with `prefix` and ends with one of
// `extensions`, ignoring case as the masks of the original platform do.
std::vector<TLocalFile> MatchFiles(const std::string& dir, const std::string& prefix,
                                   const std::vector<std::string>& extensions) {
    std::vector<TLocalFile> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe))
            continue;
        const std::string name = it->path().filename().string();
        if (!StartsText(prefix, name))
            continue;
        for (const auto& ext : extensions) {
            if (!EndsText(ext, name))
                continue;
            TLocalFile f;
            f.Path = JoinPath(dir, name);
            if (LastWriteTime(f.Path, f.Written))
                files.push_back(f);
            break;
        }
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

// The longest prefix the name starts with (ignoring case), or -1.
int OwnerPrefix(const std::vector<std::string>& prefixes, const std::string& name) {
    int best = -1;
    for (size_t i = 0; i < prefixes.size(); ++i)
        if (StartsText(prefixes[i], name) && (best < 0 || prefixes[i].size() > prefixes[best].size()))
            best = static_cast<int>(i);
    return best;
}

bool IsKept(const std::vector<std::string>& keepNames, const std::string& name) {
    for (const auto& k : keepNames)
        if (SameText(ExtractFileName(k), name))
            return true;
    return false;
}

} // namespace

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
    return prefixes;
}

bool IsPlanDriveBackup(const TBackupPlan& plan, const TDriveFileInfo& file,
                       const std::vector<std::string>& databases) {
    if (!IsDriveBackupFile(file) || IsFolderPlan(plan))
        return false;
    return OwnerPrefix(PlanDatabasePrefixes(plan, databases), file.Name) >= 0;
}

std::vector<TDriveFileInfo> SelectExpiredDriveBackups(const TBackupPlan& plan,
                                                      const std::vector<TDriveFileInfo>& files,
                                                      const std::vector<std::string>& databases,
                                                      TDateTime cutoff,
                                                      const std::vector<std::string>& keepNames) {
    std::vector<TDriveFileInfo> expired;
    if (IsFolderPlan(plan))
        return expired;
    const std::vector<std::string> prefixes = PlanDatabasePrefixes(plan, databases);
    // A database whose newest file is not newer than the cutoff has stopped getting backups:
    // its files are its last good backup and stay.
    std::map<int, bool> hasFresh;
    for (const auto& f : files) {
        if (!IsDriveBackupFile(f))
            continue;
        const int owner = OwnerPrefix(prefixes, f.Name);
        if (owner >= 0 && f.ModifiedTime > cutoff)
            hasFresh[owner] = true;
    }
    for (const auto& f : files) {
        if (!IsDriveBackupFile(f) || f.ModifiedTime <= 0 || f.ModifiedTime > cutoff)
            continue;
        const int owner = OwnerPrefix(prefixes, f.Name);
        if (owner < 0 || !hasFresh[owner] || IsKept(keepNames, f.Name))
            continue;
        expired.push_back(f);
    }
    return expired;
}

void CleanupLocalBackups(const TBackupPlan& plan, const std::string& backupDir, TDateTime now) {
    if (IsFolderPlan(plan) || plan.LocalBackupRetentionDays <= 0 || !UsableBackupDir(backupDir))
        return;
    const TDateTime cutoff = now - plan.LocalBackupRetentionDays;
    const std::vector<std::string> exts =
        IsFirebirdPlan(plan) ? std::vector<std::string>{".fbk"} : std::vector<std::string>{".bak", ".rar"};
    std::vector<TLocalFile> files = MatchFiles(backupDir, PlanFilePrefix(plan), exts);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const TLocalFile& f) { return HasFailedSuffix(ExtractFileName(f.Path)); }),
                files.end());
    // Nothing newer than the cutoff: the backups have been failing, keep the last good one.
    if (std::none_of(files.begin(), files.end(), [&](const TLocalFile& f) { return f.Written > cutoff; })) {
        if (!files.empty())
            LogWarnFmt("Yerel yedekler eski ancak daha yeni yedek olmadigi icin korunuyor: %s",
                       plan.Name.c_str());
        return;
    }
    for (const auto& f : files) {
        if (f.Written > cutoff)
            continue;
        std::error_code ec;
        if (std::filesystem::remove(f.Path, ec) && !ec) {
            LogInfoFmt("Eski local backup dosyasi temizlendi: %s", f.Path.c_str());
        } else {
            LogRemoveError("Local backup temizleme hatasi: " + f.Path, ec);
        }
    }
}

void CleanupFailedBackups(const TBackupPlan& plan, const std::string& backupDir,
                          const std::string& sparedFile, TDateTime now) {
    if (IsFolderPlan(plan) || !plan.CleanupFailedFiles || !UsableBackupDir(backupDir))
        return;
    const TDateTime cutoff = now - plan.FailedFileRetentionHours / 24.0;
    for (const char* ext : {".failed.bak", ".failed.rar", ".failed.fbk"}) {
        for (const auto& f : MatchFiles(backupDir, "", {ext})) {
            if (!sparedFile.empty() && SameText(f.Path, sparedFile))
                continue;
            if (f.Written > cutoff)
                continue;
            std::error_code ec;
            if (std::filesystem::remove(f.Path, ec) && !ec) {
                LogInfoFmt("Eski basarisiz backup dosyasi temizlendi: %s", f.Path.c_str());
            } else {
                LogRemoveError("Basarisiz backup temizleme hatasi: " + f.Path, ec);
            }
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
        files = drive.ListFiles(folderID);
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
