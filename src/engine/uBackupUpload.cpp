/*
 * Uploads finished backup files to a plan's Drive folder and records what is needed to restore
 * them. UploadBackupFiles and UploadCombinedArchive drive the flow, and UploadList sends each file
 * through UploadWithRetry into UploadBackupFile. That method checks the token, sizes the file,
 * looks for a same-named file to update as a new revision, checks quota and calls SendToDrive,
 * which can fall back to a readable copy of a locked file. Once all files succeed, KeepHistory
 * prunes and pins revisions of the files gathered in FUploaded. The restore metadata is then
 * written locally and to restoremeta on Drive, so FUploaded must be cleared before the uploads and
 * read only after them.
 */
#include "engine/uBackupUpload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/uBackupRetention.h"
#include "engine/uBackupScripts.h"
#include "engine/uCloudBackup.h"
#include "engine/uRevisionHistory.h"
#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

namespace {

// Returns false when nothing is at the path or its existence cannot be checked, and raises when
// removal fails, so callers that must go on wrap it.
bool RemoveIfExists(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    if (!std::filesystem::remove(path, ec) || ec)
        throw EVaultrixError("Dosya silinemedi: " + path + (ec ? ": " + ec.message() : std::string()));
    return true;
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> phrases) {
    for (const char* p : phrases)
        if (text.find(p) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The extension is lowered before comparison. Example: /b/x.RAR becomes /b/x.failed.rar, and any
// other extension becomes .failed.bak.
std::string GetFailedFileName(const std::string& path) {
    const std::string ext = AsciiLower(ExtractFileExt(path));
    if (ext == ".rar")
        return ChangeFileExt(path, ".failed.rar");
    if (ext == ".fbk")
        return ChangeFileExt(path, ".failed.fbk");
    return ChangeFileExt(path, ".failed.bak");
}

// Each copy gets a folder named by a fresh random token inside the private readable-copy work
// folder, so copies of files with the same name never collide.
std::string GetReadableCopyPath(const std::string& path) {
    return JoinPath(JoinPath(EnsurePrivateWorkFolder(kReadableCopyFolder), RandomToken11()),
                    ExtractFileName(path));
}

// Matches the phrases anywhere in the lowered message. Plain access-denied texts and the file
// layer's own open and read errors also count, so each of them leads SendToDrive to try a readable
// copy.
bool IsFileLockMessage(const std::string& message) {
    return ContainsAny(AsciiLower(message),
                       {"being used by another process", "process cannot access", "sharing violation",
                        "locked a portion of the file", "stream read error",
                        "baska bir islem tarafindan kullaniliyor", "dosyanin bir bolumunu kilitlediginden",
                        "access is denied", "permission denied", "resource temporarily unavailable",
                        // the file layer's own open and read errors
                        "dosya acilamadi:", "dosya okunamadi:"});
}

// A filesystem_error with permission denied or try-again counts at once; any other exception, or
// any other code, falls back to matching its message text.
bool IsFileLockError(const std::exception& error) {
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        if (fs->code() == std::errc::permission_denied ||
            fs->code() == std::errc::resource_unavailable_try_again)
            return true;
    return IsFileLockMessage(error.what());
}

// Never raises, because both steps log their failures. The containing folder is removed only when
// it is empty afterwards, which clears the per-copy token folder. A blank path does nothing, so
// callers may pass a copyPath that was never set.
void DeleteReadableCopy(const std::string& path) {
    if (Trim(path).empty())
        return;
    try {
        RemoveIfExists(path);
    } catch (const std::exception& e) {
        LogException("Gecici okunabilir kopya silinemedi", e);
    }
    const std::string dir = ExtractFileDir(path);
    try {
        std::error_code ec;
        if (DirectoryExists(dir) && std::filesystem::is_empty(dir, ec) && !ec) {
            if (!std::filesystem::remove(dir, ec) || ec)
                throw EVaultrixError("Klasor silinemedi: " + dir);
        }
    } catch (const std::exception& e) {
        LogException("Gecici okunabilir klasor silinemedi", e);
    }
}

// Passes both paths in the config with an empty payload. copyPath gets the path the script
// reports, which may be empty, and errorText is cleared on success. Errors from RunBackupScript go
// on as exceptions.
bool CopyLockedFileWithScript(const std::function<TProcessResult(const TProcessOptions&)>& runner,
                              const std::string& source, const std::string& destination,
                              std::string& copyPath, std::string& errorText) {
    TJson config = TJson::object();
    config["sourcePath"] = source;
    config["destinationPath"] = destination;
    const TScriptRunResult result =
        RunBackupScript(runner, kCopyLockedFileScript, config, "copy", TJson::object());
    copyPath = result.BackupFilePath;
    errorText = result.Success ? std::string() : result.Message;
    return result.Success;
}

TBackupUploader::TBackupUploader(TDriveBackupContext context) : FContext(std::move(context)) {}

// A clock in the context takes precedence over the system time for cleanup and metadata.
TDateTime TBackupUploader::Now() const {
    return FContext.Clock ? FContext.Clock() : vaultrix::Now();
}

// With AllDatabases the list comes from the server through the context. A missing callback, a
// false return or an exception each give an empty list, and only the exception is logged.
std::vector<std::string> TBackupUploader::GetPlanDatabases(const TBackupPlan& plan) {
    if (!plan.AllDatabases)
        return SplitDatabaseNames(plan);
    std::vector<std::string> databases;
    try {
        if (FContext.ListServerDatabases && FContext.ListServerDatabases(databases))
            return databases;
    } catch (const std::exception& e) {
        LogException("Veritabani listesi alinamadi", e);
    }
    return {};
}

void TBackupUploader::Report(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                             bool uploadCompleted, const std::string& activeFile) {
    if (FContext.Report)
        FContext.Report(plan, stage, message, uploadCompleted, activeFile);
}

// The context's progress callback object, or a default TUploadProgress when none is set.
TUploadProgress TBackupUploader::UploadProgress() const {
    return FContext.OnUploadProgress ? *FContext.OnUploadProgress : TUploadProgress();
}

// The context's Sleep is used when set, so the retry loop's waits can be replaced.
void TBackupUploader::Pause(int ms) {
    if (FContext.Sleep)
        FContext.Sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// First a stored access token must exist at all, then GetValidToken must return a usable one; each
// failure raises with its own text.
void TBackupUploader::EnsureGoogleToken() {
    if (!FContext.Auth || !FContext.Drive || Trim(FContext.Auth->TokenData().AccessToken).empty())
        throw EVaultrixError(
            "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.");
    if (FContext.Auth->GetValidToken().empty())
        throw EVaultrixError("Google erisim tokeni yenilenemedi.");
}

std::string TBackupUploader::GetAccountRootFolderID() {
    std::string folderID;
    std::string error;
    if (!FContext.EnsureAccountFolder)
        throw EVaultrixError("Hesap Drive klasoru belirlenemedi.");
    if (!FContext.EnsureAccountFolder(folderID, error))
        throw EVaultrixError(error.empty() ? "Hesap Drive klasoru belirlenemedi." : error);
    return folderID;
}

// A blank DriveSubFolder means the account root itself; otherwise the sub-path is created under
// the root as needed.
std::string TBackupUploader::GetPlanDriveFolderID(const TBackupPlan& plan) {
    const std::string root = GetAccountRootFolderID();
    const std::string sub = Trim(plan.DriveSubFolder);
    if (sub.empty())
        return root;
    const std::string folder = FContext.Drive->EnsureFolderPath(root, sub);
    // Without its folder a backup would land in the Drive's top folder, beside the plan's others.
    if (folder.empty())
        throw EVaultrixError("Drive plan klasoru hazirlanamadi: " + sub + DriveReason());
    return folder;
}

// Gives the Drive layer's last error in parentheses, or nothing, so messages read the same with or
// without a reason.
std::string TBackupUploader::DriveReason() const {
    const std::string& reason = FContext.Drive ? FContext.Drive->LastError().Message : std::string();
    return reason.empty() ? std::string() : " (" + reason + ")";
}

// Without a quota callback the upload is refused, not let through.
bool TBackupUploader::CheckUploadQuota(int64_t bytes, std::string& message) {
    message.clear();
    if (!FContext.CheckQuota) {
        message = "Drive kota kontrolu yapilamadi.";
        return false;
    }
    return FContext.CheckQuota(bytes, message);
}

// On failure no copy is left: the target is handed to DeleteReadableCopy and copyPath is cleared.
// A copy reported as made but absent on disk counts as a failure. Exceptions, including a missing
// copy callback, become the message.
bool TBackupUploader::CreateReadableCopy(const std::string& file, std::string& copyPath,
                                         std::string& message) {
    message.clear();
    copyPath.clear();
    if (!FileExists(file)) {
        message = "Kaynak dosya bulunamadi: " + file;
        return false;
    }
    const std::string target = GetReadableCopyPath(file);
    bool ok = false;
    try {
        ForceDirectories(ExtractFileDir(target), 0700);
        std::string produced;
        if (!FContext.CopyLockedFile)
            throw EVaultrixError("Okunabilir kopya betigi bulunamadi.");
        if (FContext.CopyLockedFile(file, target, produced, message)) {
            // The callback's own output path wins when it gives one; otherwise the requested
            // target is used.
            copyPath = produced.empty() ? target : produced;
            ok = FileExists(copyPath);
            if (!ok)
                message = "Snapshot kopyasi olustu bildirildi ancak dosya bulunamadi: " + copyPath;
        }
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (!ok) {
        DeleteReadableCopy(target);
        copyPath.clear();
    }
    return ok;
}

bool TBackupUploader::SendToDrive(const std::string& file, const std::string& folderID,
                                  const TDriveFileInfo& existing, std::string& uploadPath,
                                  std::string& copyPath, std::string& message) {
    // A non-empty FileID means the existing Drive file is updated in place instead of a second
    // file of the same name being added.
    const bool update = !existing.FileID.empty();
    // send captures uploadPath by reference, so after the fallback points uploadPath at the copy
    // the second call sends the copy.
    auto send = [&] {
        return update ? FContext.Drive->UpdateFileContent(existing.FileID, uploadPath, UploadProgress())
                      : FContext.Drive->UploadFile(uploadPath, folderID, UploadProgress());
    };
    TDriveFileInfo result;
    try {
        result = send();
    } catch (const std::exception& e) {
        // There is only one fallback. A non-lock error, or a lock while a copy already exists, is
        // rethrown, and a failed copy also rethrows the original error rather than the copy's.
        if (!IsFileLockError(e) || !copyPath.empty())
            throw;
        std::string copyError;
        if (!CreateReadableCopy(file, copyPath, copyError))
            throw;
        uploadPath = copyPath;
        LogWarnFmt(update ? "Drive guncelleme icin snapshot kopyasi kullaniliyor: %s"
                          : "Drive upload icin snapshot kopyasi kullaniliyor: %s",
                   file.c_str());
        result = send();
    }
    if (result.FileID.empty()) {
        // Drive's own "storage full" is a lack of space like the quota guard's refusal: the
        // caller stops retrying and stops the remaining databases.
        message = FContext.Drive->LastErrorIsStorageQuota() ? kDriveStorageFullMessage
                  : update                                  ? "Drive surum guncelleme basarisiz."
                                                            : "Drive yukleme basarisiz.";
        return false;
    }
    // Only successful sends are recorded; KeepHistory later works on these results.
    FUploaded.push_back(result);
    message = update ? "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: " + result.Name
                     : "Yedek alindi ve Drive'a yuklendi: " + result.Name;
    return true;
}

bool TBackupUploader::UploadBackupFile(const TBackupPlan& plan, const std::string& file,
                                       std::string& message) {
    message.clear();
    std::string uploadPath = file;
    std::string copyPath;
    try {
        EnsureGoogleToken();
        // A negative size is taken as a file that exists but cannot be read. The readable copy is
        // made before Drive is touched, and the upload goes on from the copy.
        int64_t size = FileSize(uploadPath);
        if (size < 0) {
            if (!FileExists(file))
                throw EVaultrixError("Dosya bulunamadı: " + file);
            std::string copyError;
            if (!CreateReadableCopy(file, copyPath, copyError))
                throw EVaultrixError("Dosya acilamadi: " + file + ": " + copyError);
            uploadPath = copyPath;
            size = FileSize(uploadPath);
            LogWarnFmt("Upload icin snapshot kopyasi kullaniliyor: %s", file.c_str());
        }
        const std::string folderID = GetPlanDriveFolderID(plan);
        TDriveFileInfo existing;
        // A folder that could not be listed says nothing about the file: a new upload could put a
        // second file of the same name beside the existing one.
        if (FContext.Drive->LookupFileInFolder(folderID, ExtractFileName(file), existing) ==
            TDriveLookup::Failed) {
            message =
                "Drive klasoru listelenemedi, yukleme yapilmadi: " + ExtractFileName(file) + DriveReason();
            DeleteReadableCopy(copyPath);
            return false;
        }
        // The previous content stays as a revision kept forever, so a new revision costs its whole
        // size, whatever the file held before.
        // What goes up is the encrypted form when the account encrypts.
        const int64_t needed = FContext.Drive->EncryptsUploads() ? EncryptedSize(size) : size;
        // && short-circuits, so a quota refusal leaves CheckUploadQuota's message and nothing is
        // sent.
        bool ok = CheckUploadQuota(needed, message) &&
                  SendToDrive(file, folderID, existing, uploadPath, copyPath, message);
        DeleteReadableCopy(copyPath);
        return ok;
    } catch (...) {
        DeleteReadableCopy(copyPath);
        throw;
    }
}

bool TBackupUploader::UploadWithRetry(const TBackupPlan& plan, const std::string& file,
                                      std::string& message) {
    message.clear();
    // A negative retry count counts as zero, so there is always one attempt. Example:
    // UploadRetryCount 2 gives 3 attempts, with pauses of 5 s after the first and 10 s after the
    // second. An exception from UploadBackupFile is not caught here and ends the attempts.
    const int attempts = std::max(0, plan.UploadRetryCount) + 1;
    for (int i = 1; i <= attempts; ++i) {
        LogInfoFmt("Drive upload denemesi %d/%d: %s", i, attempts, file.c_str());
        Report(plan, "Upload", Format("Drive upload denemesi %d/%d basladi.", i, attempts), false, file);
        if (UploadBackupFile(plan, file, message)) {
            Report(plan, "Upload Tamamlandi", message, true, file);
            return true;
        }
        LogWarnFmt("Drive upload denemesi basarisiz (%d/%d): %s", i, attempts, message.c_str());
        // A message that IsDiskSpaceError recognises ends the loop at once instead of waiting for
        // further attempts.
        if (IsDiskSpaceError(message)) {
            LogWarn("Drive upload tekrar denenmeyecek; disk alani yetersiz.");
            return false;
        }
        if (i < attempts)
            Pause(i * 5000);
    }
    return false;
}

// An existing file with the failed name is replaced. Any error is logged under errorText and the
// original name is returned, so the caller gets the name the file really has; a file already gone
// also returns its old name.
std::string TBackupUploader::MoveToFailedName(const std::string& file, const char* errorText) {
    const std::string failed = GetFailedFileName(file);
    try {
        if (!FileExists(file))
            return file;
        RemoveIfExists(failed);
        std::error_code ec;
        std::filesystem::rename(file, failed, ec);
        if (ec)
            throw EVaultrixError("Dosya yeniden adlandirilamadi: " + file + ": " + ec.message());
        return failed;
    } catch (const std::exception& e) {
        LogException(errorText, e);
        return file;
    }
}

// Stops at the first file that still fails after its retries. message joins the final text of each
// attempted file with " | ", and failedIndex is set only on failure.
bool TBackupUploader::UploadList(const TBackupPlan& plan, const std::vector<std::string>& files,
                                 const char* renameErrorText, std::string& message, size_t& failedIndex,
                                 std::string& failedName) {
    message.clear();
    failedName.clear();
    for (size_t i = 0; i < files.size(); ++i) {
        std::string text;
        const bool ok = UploadWithRetry(plan, files[i], text);
        if (i > 0)
            message += " | ";
        message += text;
        if (!ok) {
            // Later volumes keep their names; the next run makes them again.
            failedIndex = i;
            failedName = MoveToFailedName(files[i], renameErrorText);
            return false;
        }
    }
    return true;
}

// The failed file's name is passed as the one to spare from cleanup. Without a BackupDirectory
// callback no cleanup runs, but the error is still reported.
void TBackupUploader::FinishFailure(const TBackupPlan& plan, const std::string& sparedFile,
                                    const std::string& message, const std::string& activeFile) {
    if (FContext.BackupDirectory)
        CleanupFailedBackups(plan, FContext.BackupDirectory(plan), sparedFile, Now());
    Report(plan, "Hata", message, false, activeFile);
}

bool TBackupUploader::UploadBackupFiles(const TBackupPlan& plan, const std::vector<std::string>& files,
                                        const std::string& restoreSource, const std::string& sourceFile,
                                        std::string& backupFilePath, std::string& message) {
    message.clear();
    if (files.empty()) {
        message = "Yuklenecek yedek dosyasi bulunamadi.";
        Report(plan, "Hata", message, false, backupFilePath);
        return false;
    }
    // backupFilePath is an output that names the first file, or its failed name when the first
    // file itself failed.
    backupFilePath = files.front();
    FUploaded.clear();
    Report(plan, "Upload Hazir",
           Format("Drive yukleme hazirlaniyor (%d dosya).", static_cast<int>(files.size())), false,
           backupFilePath);
    size_t failedIndex = 0;
    std::string failedName;
    if (!UploadList(plan, files, "Basarisiz backup dosyasi yeniden adlandirma hatasi", message, failedIndex,
                    failedName)) {
        if (failedIndex == 0)
            backupFilePath = failedName;
        FinishFailure(plan, failedName, message, backupFilePath);
        return false;
    }
    if (files.size() > 1)
        Report(plan, "Upload Tamamlandi",
               Format("%d parcanin tumu yuklendi.", static_cast<int>(files.size())), true, backupFilePath);
    // KeepHistory runs before the metadata write so the pins it returns go into the record, and
    // its warnings are appended to message after the upload texts.
    WriteRestoreMetadata(plan, restoreSource, KeepHistory(plan, RestoreInfoFileName(plan), message));
    if (plan.DeleteLocalAfterUpload) {
        if (FileExists(files.front()))
            Report(plan, "Son Temizlik", "Yukleme tamamlandi, yerel dosya(lar) siliniyor.", true,
                   files.front());
        // The source file is added only when it is not one of the uploaded files, so no path is
        // deleted twice.
        std::vector<std::string> doomed = files;
        if (!sourceFile.empty() && std::find(files.begin(), files.end(), sourceFile) == files.end())
            doomed.push_back(sourceFile);
        DeleteLocalFiles(doomed);
    }
    return true;
}

bool TBackupUploader::UploadCombinedArchive(const TBackupPlan& plan,
                                            const std::vector<std::string>& databases,
                                            const std::vector<std::string>& archiveFiles,
                                            const std::vector<std::string>& databaseFiles,
                                            std::string& message) {
    message.clear();
    if (archiveFiles.empty()) {
        message = "Birlestirilecek yedek dosyasi bulunamadi.";
        Report(plan, "Hata", message);
        return false;
    }
    const std::string first = archiveFiles.front();
    FUploaded.clear();
    Report(plan, "Upload Hazir",
           Format("Drive yukleme hazirlaniyor (%d dosya, %d veritabani).",
                  static_cast<int>(archiveFiles.size()), static_cast<int>(databases.size())),
           false, first);
    size_t failedIndex = 0;
    std::string failedName;
    if (!UploadList(plan, archiveFiles, "Basarisiz birlesik backup dosyasi yeniden adlandirma hatasi",
                    message, failedIndex, failedName)) {
        FinishFailure(plan, failedName, message, first);
        return false;
    }
    Report(plan, "Upload Tamamlandi",
           Format("%d parcanin tumu yuklendi (%d veritabani birlesik arsivde).",
                  static_cast<int>(archiveFiles.size()), static_cast<int>(databases.size())),
           true, first);
    WriteCombinedRestoreMetadata(plan, databases, first,
                                 KeepHistory(plan, CombinedRestoreInfoFileName(plan), message));
    if (plan.DeleteLocalAfterUpload) {
        std::vector<std::string> doomed = archiveFiles;
        doomed.insert(doomed.end(), databaseFiles.begin(), databaseFiles.end());
        DeleteLocalFiles(doomed);
    }
    return true;
}

// Each file is tried on its own: a failure is logged and the rest are still deleted.
void TBackupUploader::DeleteLocalFiles(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        try {
            RemoveIfExists(f);
        } catch (const std::exception& e) {
            LogException("Yerel yedek dosyasi silinemedi: " + f, e);
        }
    }
}

// The record is written locally and then uploaded, and the plan list goes up beside it unless no
// plans are stored. Failures propagate to the Write*RestoreMetadata callers, which catch them.
void TBackupUploader::WriteMetadata(const TRestoreMetadata& meta, const std::string& fileName) {
    const std::string text = RestoreMetadataToText(meta);
    WriteLocalRestoreFile(FContext.ConfigDir, fileName, text);
    UploadRestoreMetaFile(fileName, text);
    const TBackupPlans plans = TBackupPlanStore(FContext.ConfigDir).LoadPlans();
    if (!plans.empty())
        UploadRestoreMetaFile(kPlanListFileName, BuildPlanListJson(plans));
}

// A policy that ValidateRevisionRetention rejects is replaced whole by the defaults, with a
// warning naming the plan and the problem; its valid fields are not kept.
TRevisionRetention RevisionRetentionOf(const TBackupPlan& plan) {
    TRevisionRetention policy{plan.KeepLast, plan.KeepDaily, plan.KeepWeekly, plan.KeepMonthly,
                              plan.KeepYearly};
    const std::string problem = ValidateRevisionRetention(policy);
    if (problem.empty())
        return policy;
    LogWarnFmt("Plan surum saklama ayarlari kullanilamiyor, varsayilanlar gecerli (%s): %s",
               plan.Name.c_str(), problem.c_str());
    return TRevisionRetention{};
}

namespace {

// Merges by FileID. A new file's entry is appended whole; for a known file only revision IDs not
// already listed are added, so no ID repeats and the first order is kept.
void MergePins(std::vector<TPinnedRevisions>& into, const std::vector<TPinnedRevisions>& more) {
    for (const auto& m : more) {
        auto it = std::find_if(into.begin(), into.end(), [&](const auto& p) { return p.FileID == m.FileID; });
        if (it == into.end()) {
            into.push_back(m);
            continue;
        }
        for (const auto& id : m.RevisionIDs)
            if (std::find(it->RevisionIDs.begin(), it->RevisionIDs.end(), id) == it->RevisionIDs.end())
                it->RevisionIDs.push_back(id);
    }
}

} // namespace

// Reads the local record first, then merges the one stored in restoremeta on Drive. Each source
// fails on its own with a log, so the result is whatever could be read, possibly empty.
std::vector<TPinnedRevisions> TBackupUploader::ReadOwnPins(const std::string& infoName) {
    std::vector<TPinnedRevisions> pins;
    TRestoreMetadata meta;
    std::string text;
    try {
        const std::string local = JoinPath(LocalRestoreMetaDir(FContext.ConfigDir), infoName);
        if (FileExists(local) && ReadTextFile(local, text) && ParseRestoreMetadata(text, meta))
            pins = meta.PinnedRevisions;
    } catch (const std::exception& e) {
        LogException("Yerel surum kaydi okunamadi", e);
    }
    // Another machine may have run the plan before: its record is on Drive.
    try {
        const TPrivateRunFolder run(kScriptWorkFolder);
        const std::string folder =
            FContext.Drive->EnsureFolderPath(GetAccountRootFolderID(), kRestoreMetaFolderName);
        TDriveFileInfo file;
        if (!folder.empty() &&
            FContext.Drive->LookupFileInFolder(folder, infoName, file) == TDriveLookup::Found) {
            const std::string temp = JoinPath(run.Path(), "pins.json");
            if (!FContext.Drive->DownloadFile(file.FileID, temp))
                LogWarnFmt("Drive surum kaydi indirilemedi: %s | %s", infoName.c_str(),
                           FContext.Drive->LastError().Message.c_str());
            else if (ReadTextFile(temp, text) && ParseRestoreMetadata(text, meta))
                MergePins(pins, meta.PinnedRevisions);
        }
    } catch (const std::exception& e) {
        LogException("Drive surum kaydi okunamadi", e);
    }
    return pins;
}

// Each uploaded file gets an entry in the record, and KeepRevisionHistory gets its head revision,
// MD5 and current pins. The returned OwnPins replace that entry's list. Old revisions may be
// deleted only while FHistoryDeletesSuspended is false. A failure on one file is logged and leaves
// its entry unchanged.
std::vector<TPinnedRevisions>
TBackupUploader::KeepHistory(const TBackupPlan& plan, const std::string& infoName, std::string& message) {
    std::vector<TPinnedRevisions> record = ReadOwnPins(infoName);
    const TRevisionRetention policy = RevisionRetentionOf(plan);
    if (FHistoryDeletesSuspended && !FUploaded.empty())
        LogWarn("TDE anomalisi nedeniyle eski Drive surumleri silinmedi; yeni surum kalici isaretleniyor.");
    for (const TDriveFileInfo& f : FUploaded) {
        auto entry =
            std::find_if(record.begin(), record.end(), [&](const auto& p) { return p.FileID == f.FileID; });
        if (entry == record.end()) {
            record.push_back({f.FileID, f.Name, {}});
            entry = record.end() - 1;
        }
        TRevisionHistoryResult r;
        try {
            r = KeepRevisionHistory(*FContext.Drive, f.FileID, f.HeadRevisionID, f.MD5, entry->RevisionIDs,
                                    policy, !FHistoryDeletesSuspended);
        } catch (const std::exception& e) {
            LogException("Drive surum gecmisi duzenlenemedi: " + f.Name, e);
            continue;
        }
        for (const auto& w : r.Warnings)
            LogWarnFmt("Drive surum gecmisi (%s): %s", f.Name.c_str(), w.c_str());
        if (r.Deleted > 0 || r.Pinned > 0 || r.Postponed > 0)
            LogInfoFmt(
                "Drive surum gecmisi (%s): %d eski surum silindi, %d surum kalici isaretlendi, %d surum "
                "sonraki calismaya kaldi.",
                f.Name.c_str(), r.Deleted, r.Pinned, r.Postponed);
        // A head revision that could not be pinned is reported in message; the upload still counts
        // as successful.
        if (!r.HeadPinned)
            message +=
                " | Yeni surum kalici isaretlenemedi; Drive bu surumu 30 gun sonra silebilir: " + f.Name;
        entry->FileName = f.Name;
        entry->RevisionIDs = r.OwnPins;
    }
    // Entries left with no pins are dropped, including ones read from the stored records and new
    // entries whose history call failed.
    record.erase(
        std::remove_if(record.begin(), record.end(), [](const auto& p) { return p.RevisionIDs.empty(); }),
        record.end());
    return record;
}

void TBackupUploader::WriteRestoreMetadata(const TBackupPlan& plan, const std::string& backupFilePath,
                                           const std::vector<TPinnedRevisions>& pins) {
    try {
        TRestoreMetadata meta;
        // Folder, Firebird and SQL plans are built differently. Only the SQL path asks the context
        // for the database's file list, and an empty list only logs a warning.
        if (IsFolderPlan(plan)) {
            meta = BuildFolderRestoreMetadata(plan, Now(), GetHostName());
        } else {
            std::vector<TRestoreDbFile> dbFiles;
            const bool firebird = IsFirebirdPlan(plan);
            if (!firebird) {
                dbFiles = FContext.ScriptDbFiles ? FContext.ScriptDbFiles() : std::vector<TRestoreDbFile>();
                if (dbFiles.empty())
                    LogWarnFmt("Yedek dosya listesi (MDF/LDF) metadata'ya alinamadi (%s): %s",
                               plan.DatabaseName.c_str(),
                               FContext.ScriptDbFilesError ? FContext.ScriptDbFilesError().c_str() : "");
            }
            meta = BuildSingleRestoreMetadata(plan, firebird ? FContext.FirebirdServer : FContext.SqlServer,
                                              backupFilePath, dbFiles, Now(), GetHostName());
        }
        meta.PinnedRevisions = pins;
        WriteMetadata(meta, RestoreInfoFileName(plan));
    } catch (const std::exception& e) {
        // Any failure is logged only: the upload has already succeeded and the caller is not told.
        LogException("Geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)", e);
    }
}

void TBackupUploader::WriteCombinedRestoreMetadata(const TBackupPlan& plan,
                                                   const std::vector<std::string>& databases,
                                                   const std::string& firstArchiveFile,
                                                   const std::vector<TPinnedRevisions>& pins) {
    try {
        TRestoreMetadata meta = BuildCombinedRestoreMetadata(plan, databases, FContext.SqlServer,
                                                             firstArchiveFile, Now(), GetHostName());
        meta.PinnedRevisions = pins;
        WriteMetadata(meta, CombinedRestoreInfoFileName(plan));
    } catch (const std::exception& e) {
        LogException("Birlesik geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)", e);
    }
}

void TBackupUploader::UploadRestoreMetaFile(const std::string& name, const std::string& text) {
    // A folder of its own per call: two runs writing plans.json at once never share a file.
    const TPrivateRunFolder run(kScriptWorkFolder);
    const std::string temp = JoinPath(run.Path(), ExtractFileName(name));
    try {
        // The temp file is written with secret file permissions before Drive is touched.
        WriteTextFileUtf8Bom(temp, text, TFileSecrecy::Secret);
        const std::string folder =
            FContext.Drive->EnsureFolderPath(GetAccountRootFolderID(), kRestoreMetaFolderName);
        if (folder.empty())
            throw EVaultrixError("Restore bilgi klasoru hazirlanamadi" + DriveReason());
        TDriveFileInfo existing;
        if (FContext.Drive->LookupFileInFolder(folder, ExtractFileName(name), existing) ==
            TDriveLookup::Failed)
            throw EVaultrixError("Restore bilgi klasoru listelenemedi" + DriveReason());
        // A failed lookup has raised above, so an empty FileID here means the name is absent and a
        // new file is created; otherwise that one file is updated.
        const TDriveFileInfo sent = existing.FileID.empty()
                                        ? FContext.Drive->UploadFile(temp, folder)
                                        : FContext.Drive->UpdateFileContent(existing.FileID, temp);
        if (sent.FileID.empty())
            throw EVaultrixError("Restore bilgi dosyasi Drive'a yuklenemedi: " + name);
        LogInfoFmt("Restore bilgi dosyasi Drive'a yazildi: restoremeta/%s", name.c_str());
    } catch (...) {
        // The temp file is removed on both paths, and DeleteReadableCopy also removes its run
        // folder once that folder is empty.
        DeleteReadableCopy(temp);
        throw;
    }
    DeleteReadableCopy(temp);
}

} // namespace vaultrix
