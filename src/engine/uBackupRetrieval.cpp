#include "engine/uBackupRetrieval.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/uBackupRetention.h"
#include "engine/uBackupScripts.h"
#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

namespace {

constexpr int kMaxFolderDepth = 64;
constexpr size_t kMaxNameBytes = 255;

// Cuts at a character boundary so a UTF-8 sequence is never split.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string SafeLocalFileName(const std::string& name) {
    std::string safe;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        safe += (c == '/' || c == '\\' || u < 32 || u == 127) ? '_' : c;
    }
    safe = Trim(safe);
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    const std::string ext = ExtractFileExt(safe);
    if (safe.size() > kMaxNameBytes) {
        const std::string keptExt = ext.size() < 32 ? ext : std::string();
        safe =
            CutUtf8(safe.substr(0, safe.size() - keptExt.size()), kMaxNameBytes - keptExt.size()) + keptExt;
    }
    return safe;
}

std::string GetUniqueLocalPath(const std::string& folder, const std::string& name) {
    std::string path = JoinPath(folder, name);
    const std::string ext = ExtractFileExt(name);
    const std::string base = name.substr(0, name.size() - ext.size());
    for (int n = 1; FileExists(path) || DirectoryExists(path); ++n)
        path = JoinPath(folder, Format("%s_%d%s", base.c_str(), n, ext.c_str()));
    return path;
}

void SortDriveBackups(std::vector<TDriveFileInfo>& files) {
    std::stable_sort(files.begin(), files.end(), [](const TDriveFileInfo& a, const TDriveFileInfo& b) {
        if (a.ModifiedTime != b.ModifiedTime)
            return a.ModifiedTime > b.ModifiedTime;
        return AsciiLower(a.Name) < AsciiLower(b.Name);
    });
}

TBackupRetrieval::TBackupRetrieval(TBackupUploader& uploader)
    : FUploader(uploader), FDrive(*uploader.Context().Drive) {}

TUploadProgress TBackupRetrieval::DownloadProgress() const {
    const auto* handler = FUploader.Context().OnDownloadProgress;
    return handler ? *handler : TUploadProgress();
}

void TBackupRetrieval::Report(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                              bool completed, const std::string& activeFile) {
    if (FUploader.Context().Report)
        FUploader.Context().Report(plan, stage, message, completed, activeFile);
}

void TBackupRetrieval::EndReportedOperation(const TBackupPlan& plan, const std::string& finalStage,
                                            bool success) {
    // The stages went through the activity store's progress, which marks the plan running; a
    // download is no run, so the mark ends with it.
    if (!FUploader.Context().Report)
        return;
    try {
        TPlanActivityStore(FUploader.Context().ConfigDir).EndPlanOperation(plan, finalStage, success);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi (indirme sonu) yazilamadi: " + plan.Name, e);
    }
}

std::vector<TDriveFileInfo> TBackupRetrieval::ListedFiles(const std::string& folderID) {
    // A part of a listing shown as the whole would hide backups that are there.
    std::vector<TDriveFileInfo> files;
    if (!FDrive.TryListFiles(folderID, files))
        throw EVaultrixError("Drive klasoru listelenemedi: " + FDrive.LastError().Message);
    return files;
}

void TBackupRetrieval::ListDriveFilesRecursive(const std::string& folderID, const std::string& relative,
                                               int depth, std::vector<TDriveFileInfo>& files,
                                               bool skipRestoreMeta) {
    if (depth > kMaxFolderDepth)
        return;
    for (auto& entry : ListedFiles(folderID)) {
        if (entry.FileID.empty() || entry.Name.empty())
            continue;
        const std::string path = relative.empty() ? entry.Name : relative + "\\" + entry.Name;
        if (entry.MimeType == kDriveFolderMimeType) {
            if (skipRestoreMeta && depth == 0 && entry.Name == kRestoreMetaFolderName)
                continue;
            ListDriveFilesRecursive(entry.FileID, path, depth + 1, files);
            continue;
        }
        entry.RelativePath = path;
        files.push_back(entry);
    }
}

std::vector<TDriveFileInfo> TBackupRetrieval::CollectPlanFiles(const TBackupPlan& plan,
                                                               const std::string& folderID,
                                                               const std::vector<std::string>& databases,
                                                               bool isAccountRoot) {
    std::vector<TDriveFileInfo> files;
    if (IsFolderPlan(plan)) {
        ListDriveFilesRecursive(folderID, "", 0, files, isAccountRoot);
        return files;
    }
    const std::vector<TDriveFileInfo> entries = ListedFiles(folderID);
    for (const auto& e : entries)
        if (IsPlanDriveBackup(plan, e, databases))
            files.push_back(e);
    if (files.empty())
        for (const auto& e : entries)
            if (IsDriveBackupFile(e))
                files.push_back(e);
    for (auto& f : files)
        f.RelativePath = f.Name;
    return files;
}

bool TBackupRetrieval::ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                                            std::string& message) {
    files.clear();
    message.clear();
    try {
        FUploader.EnsureGoogleToken();
        const std::string root = FUploader.GetAccountRootFolderID();
        const std::string folder = FUploader.GetPlanDriveFolderID(plan);
        if (folder.empty())
            throw EVaultrixError("Drive hedef klasoru bulunamadi.");
        std::vector<std::string> databases;
        if (!IsFolderPlan(plan))
            databases = FUploader.GetPlanDatabases(plan);
        files = CollectPlanFiles(plan, folder, databases, SameText(root, folder));
        bool fallback = false;
        if (files.empty() && !Trim(plan.DriveSubFolder).empty() && !root.empty() && !SameText(root, folder)) {
            files = CollectPlanFiles(plan, root, databases, true);
            fallback = !files.empty();
        }
        SortDriveBackups(files);
        if (files.empty())
            message = "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk).";
        else if (fallback)
            message = "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi.";
        return true;
    } catch (const std::exception& e) {
        files.clear();
        message = e.what();
        LogException("Drive plan dosya listeleme hatasi", e);
        return false;
    }
}

bool TBackupRetrieval::ListDriveFileRevisions(const std::string& fileID,
                                              std::vector<TDriveRevisionInfo>& revisions,
                                              std::string& message) {
    revisions.clear();
    message.clear();
    if (Trim(fileID).empty()) {
        message = "Drive dosya kimligi bos.";
        return false;
    }
    try {
        FUploader.EnsureGoogleToken();
        if (!FDrive.TryListFileRevisions(fileID, revisions))
            throw EVaultrixError("Drive surum listesi okunamadi: " + FDrive.LastError().Message);
        if (revisions.empty())
            message = "Bu dosya icin Drive tarafinda surum kaydi bulunamadi.";
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Drive surum listeleme hatasi", e);
        return false;
    }
}

bool TBackupRetrieval::DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                                 const std::string& destPath, std::string& message) {
    message.clear();
    if (Trim(fileID).empty()) {
        message = "Indirilecek Drive dosya kimligi bos.";
        return false;
    }
    if (Trim(revisionID).empty()) {
        message = "Indirilecek surum kimligi bos.";
        return false;
    }
    if (Trim(destPath).empty()) {
        message = "Indirme hedef yolu bos.";
        return false;
    }
    try {
        FUploader.EnsureGoogleToken();
        if (FDrive.DownloadFileRevision(fileID, revisionID, destPath, DownloadProgress())) {
            message = "Surum indirildi: " + destPath;
            return true;
        }
        // Drive's refusal, a missing key or a damaged encrypted file each say so themselves.
        message = FDrive.LastError().Message.empty() ? std::string("Drive surumu indirilemedi.")
                                                     : FDrive.LastError().Message;
        return false;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Drive surum indirme hatasi", e);
        return false;
    }
}

bool TBackupRetrieval::DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                               std::string& message) {
    return DownloadWithProgress(fileInfo, destPath, DownloadProgress(), message);
}

bool TBackupRetrieval::DownloadWithProgress(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                            const TUploadProgress& progress, std::string& message) {
    message.clear();
    if (Trim(fileInfo.FileID).empty()) {
        message = "Indirilecek Drive dosya ID bos.";
        return false;
    }
    if (Trim(destPath).empty()) {
        message = "Indirme hedef yolu bos.";
        return false;
    }
    try {
        if (FDrive.DownloadFile(fileInfo.FileID, destPath, progress)) {
            message = "Dosya indirildi: " + destPath;
            return true;
        }
        message = FDrive.LastError().Message.empty() ? "Drive dosyasi indirilemedi: " + fileInfo.Name
                                                     : FDrive.LastError().Message;
        return false;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Drive secili dosya indirme hatasi", e);
        return false;
    }
}

bool TBackupRetrieval::DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                           std::string& message) {
    message.clear();
    if (Trim(destDir).empty()) {
        message = "Indirme klasoru secilmedi.";
        return false;
    }
    try {
        if (!ForceDirectories(destDir))
            throw EVaultrixError("Klasor olusturulamadi: " + destDir);
        std::vector<TDriveFileInfo> files;
        if (!ListPlanDriveBackups(plan, files, message))
            return false;
        if (files.empty()) {
            message = "Bu plan icin Drive tarafinda indirilecek .bak/.rar yedek bulunamadi.";
            return false;
        }
        int64_t total = 0;
        for (const auto& f : files)
            total += std::max<int64_t>(0, f.Size);
        const TUploadProgress progress = DownloadProgress();
        if (progress)
            progress(0, total);
        int64_t done = 0;
        int successes = 0;
        int errors = 0;
        for (const auto& f : files) {
            if (FDrive.Cancelled())
                throw EVaultrixError("Indirme iptal edildi.");
            // Drive names are not ours: never let one climb out of the chosen folder.
            const std::string local = GetUniqueLocalPath(destDir, SafeLocalFileName(f.Name));
            Report(plan, "Download", "Drive yedegi indiriliyor: " + f.Name, false, local);
            std::string text;
            // The bar follows the bytes of all files, not each file from zero.
            TUploadProgress fileProgress;
            if (progress)
                fileProgress = [&progress, done, total](int64_t received, int64_t) {
                    progress(done + received, total);
                };
            if (!DownloadWithProgress(f, local, fileProgress, text)) {
                ++errors;
                LogWarnFmt("Drive yedegi indirilemedi: %s", f.Name.c_str());
                continue;
            }
            ++successes;
            done += std::max<int64_t>(0, f.Size);
            if (progress)
                progress(done, total);
            LogInfoFmt("Drive yedegi indirildi: %s -> %s", f.Name.c_str(), local.c_str());
        }
        message = Format("%d yedek indirildi, %d hata. Klasor: %s", successes, errors, destDir.c_str());
        const char* stage = errors == 0 ? "Download Tamamlandi" : "Download Hata";
        Report(plan, stage, message, errors == 0, destDir);
        EndReportedOperation(plan, stage, errors == 0);
        return errors == 0;
    } catch (const std::exception& e) {
        message = e.what();
        Report(plan, "Download Hata", message, false, destDir);
        EndReportedOperation(plan, "Download Hata", false);
        LogException("Drive yedek download hatasi", e);
        return false;
    }
}

void TBackupRetrieval::StoreRestoreFile(const std::string& name, const std::string& path, bool& planList,
                                        int& count) {
    std::string text;
    if (!ReadTextFile(path, text))
        return;
    const std::string& configDir = FUploader.Context().ConfigDir;
    if (SameText(name, kPlanListFileName)) {
        WriteLocalRestoreFile(configDir, kPlanListFileName, text);
        planList = true;
        return;
    }
    TRestoreMetadata meta;
    if (EndsText(kRestoreInfoSuffix, name) && ParseRestoreMetadata(text, meta)) {
        WriteLocalRestoreFile(configDir, name, RestoreMetadataToText(meta));
        ++count;
    }
}

bool TBackupRetrieval::DownloadAccountRestoreData(std::string& message) {
    message.clear();
    try {
        FUploader.EnsureGoogleToken();
        const std::string folder =
            FDrive.EnsureFolderPath(FUploader.GetAccountRootFolderID(), kRestoreMetaFolderName);
        if (folder.empty())
            throw EVaultrixError("Drive restoremeta klasoru bulunamadi.");
        const TPrivateRunFolder temp(kScriptWorkFolder);
        const std::string& tempDir = temp.Path();
        bool planList = false;
        int count = 0;
        for (const auto& entry : ListedFiles(folder)) {
            if (entry.FileID.empty() || entry.Name.empty() || entry.MimeType == kDriveFolderMimeType ||
                !EndsText(".json", entry.Name))
                continue;
            const std::string name = SafeLocalFileName(entry.Name);
            const std::string path = JoinPath(tempDir, name);
            std::string text;
            if (!DownloadDriveBackupFile(entry, path, text)) {
                LogWarnFmt("Restore bilgi dosyasi indirilemedi: %s | %s", entry.Name.c_str(), text.c_str());
                continue;
            }
            StoreRestoreFile(name, path, planList, count);
            std::remove(path.c_str());
        }
        if (!planList && count == 0) {
            message =
                "Bulutta restoremeta klasorunde bilgi dosyasi bulunamadi. Bilgiler ilk yedek alindiginda "
                "otomatik olusur.";
            return false;
        }
        message = planList ? Format("Plan listesi ve %d yedek bilgi dosyasi buluttan alindi.", count)
                           : Format("%d yedek bilgi dosyasi buluttan alindi.", count);
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Hesap restore bilgisi indirme hatasi", e);
        return false;
    }
}

} // namespace vaultrix
