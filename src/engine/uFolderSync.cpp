#include "engine/uFolderSync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "engine/uBackupPolicyStore.h"
#include "engine/uBackupUpload.h"
#include "engine/uFileHasher.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr const char* kStage = "Klasor Upload";

// A failure that ends the run as it stands; never taken for a file held open.
class EFolderRunFailure : public EVaultrixError {
public:
    using EVaultrixError::EVaultrixError;
};

// One file Drive would not take; the other files still go.
class EFileUploadFailed : public EFolderRunFailure {
public:
    using EFolderRunFailure::EFolderRunFailure;
};

// Files named in the result of a run with failed uploads; the log names every one.
constexpr size_t kFailedNamesInMessage = 10;
// So many failed files in a row with none taken between: Drive is not taking anything, and
// trying each of thousands more files would only lengthen a run that has already failed.
constexpr int kMaxFailuresInARow = 20;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DefaultLockError(const std::exception& e) {
    const std::string text = AsciiLower(e.what());
    for (const char* phrase :
         {"being used by another process", "process cannot access", "sharing violation",
          "locked a portion of the file", "stream read error", "baska bir islem tarafindan kullaniliyor",
          "dosyanin bir bolumunu kilitlediginden", "access is denied", "permission denied",
          "dosya acilamadi:", "dosya okunamadi:"})
        if (text.find(phrase) != std::string::npos)
            return true;
    return false;
}

std::string RelativeTo(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : ExtractFileName(path);
}

// An upload that failed on a file no longer the listed one skips that file instead of ending the run.
void CheckStillListed(const std::string& path, const TFileIdentity& expected) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !SameFile(expected, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}))
        throw EFileChanged("Dosya listelendikten sonra degisti: " + path);
}

bool IsGoneSinceListing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The sentences after a run's counts, one for each kind of entry left out.
std::string SkippedText(const TFolderSyncCounters& c) {
    std::string text;
    const auto add = [&text](int count, const char* what) {
        if (count > 0)
            text += " " + std::to_string(count) + " " + what;
    };
    add(c.SkippedName, "dosyanin adi gecerli UTF-8 olmadigi icin atlandi.");
    add(c.SkippedChanged, "dosya listelendikten sonra degistigi icin atlandi.");
    add(c.SkippedLinks, "sembolik baglanti atlandi.");
    add(c.SkippedFolders, "klasor okunamadigi icin atlandi.");
    return text;
}

// "<count> dosya yuklenemedi: a.txt, sub/b.txt." naming the first few.
std::string FailedText(const std::vector<std::string>& failed) {
    std::string names;
    for (size_t i = 0; i < failed.size() && i < kFailedNamesInMessage; ++i)
        names += (i ? ", " : "") + failed[i];
    if (failed.size() > kFailedNamesInMessage)
        names += Format(" ve %d dosya daha", static_cast<int>(failed.size() - kFailedNamesInMessage));
    return Format("%d dosya yuklenemedi: %s.", static_cast<int>(failed.size()), names.c_str());
}

// One folder's entries, depth first as a recursive listing gives them; a sub-folder that cannot
// be read is noted and left out instead of ending the listing.
void ListFolderInto(const std::string& dir, const std::string& root, TFolderListingResult& result) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        // lstat: a link is never followed, to a folder or a file (it may lead to /etc/shadow).
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            result.Links.push_back(path);
        } else if (S_ISDIR(st.st_mode)) {
            ListFolderInto(path, root, result);
        } else if (S_ISREG(st.st_mode)) {
            result.Files.push_back(path);
            result.Identities[path] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        }
    }
    if (!ec)
        return;
    if (dir == root)
        throw EVaultrixError("Kaynak klasor okunamadi: " + root + ": " + ec.message());
    const size_t cut = root.size() + (EndsText("/", root) ? 0 : 1);
    result.UnreadableFolders.push_back(dir.size() > cut ? dir.substr(cut) : dir);
    result.UnreadableErrors.push_back(ec.message());
}

} // namespace

TFolderListingResult ListFolderFiles(const std::string& folder) {
    TFolderListingResult result;
    const std::string root = ExcludeTrailingSeparator(folder);
    // A folder that cannot be read must not pass for an empty one.
    if (!DirectoryExists(root))
        throw EVaultrixError("Kaynak klasor okunamadi: " + root);
    ListFolderInto(root, root, result);
    return result;
}

TFolderSyncContext FolderSyncContextFor(TBackupUploader& uploader) {
    TFolderSyncContext c;
    c.Drive = uploader.Context().Drive;
    c.EnsureGoogleToken = [&uploader] { uploader.EnsureGoogleToken(); };
    c.GetPlanDriveFolderID = [&uploader](const TBackupPlan& plan) {
        return uploader.GetPlanDriveFolderID(plan);
    };
    c.CheckUploadQuota = [&uploader](int64_t bytes, std::string& message) {
        return uploader.CheckUploadQuota(bytes, message);
    };
    c.CreateReadableCopy = [&uploader](const std::string& file, std::string& copyPath, std::string& message) {
        return uploader.CreateReadableCopy(file, copyPath, message);
    };
    c.DeleteReadableCopy = [](const std::string& path) { DeleteReadableCopy(path); };
    c.IsFileLockError = [](const std::exception& e) { return IsFileLockError(e); };
    c.Report = uploader.Context().Report;
    c.OnUploadProgress = uploader.Context().OnUploadProgress;
    c.HashCacheDir = TAppConfig::Instance().GetConfigDir();
    c.Concurrency = TAppConfig::Instance().GetFolderUploadConcurrency();
    return c;
}

TFolderSync::TFolderSync(TFolderSyncContext context) : FContext(std::move(context)) {}

bool TFolderSync::IsLockError(const std::exception& e) const {
    if (dynamic_cast<const EFolderRunFailure*>(&e))
        return false;
    return FContext.IsFileLockError ? FContext.IsFileLockError(e) : DefaultLockError(e);
}

TUploadProgress TFolderSync::UploadProgress() {
    if (!FContext.OnUploadProgress || !*FContext.OnUploadProgress)
        return {};
    // Several uploads may report at once; the handler sees one at a time.
    return [this, handler = *FContext.OnUploadProgress](int64_t done, int64_t total) {
        std::lock_guard lock(FReportLock);
        handler(done, total);
    };
}

void TFolderSync::Report(const TBackupPlan& plan, const std::string& message, const std::string& activeFile,
                         bool routine, bool force) {
    if (!FContext.Report)
        return;
    std::lock_guard lock(FReportLock);
    if (routine && !force) {
        // Every report rewrites the activity file; a run over thousands of unchanged files
        // would spend its time there. The monitor polls every few seconds anyway.
        const int64_t now = SteadyMs();
        if (FLastRoutineReportMs >= 0 && now - FLastRoutineReportMs < FContext.ProgressIntervalMs)
            return;
        FLastRoutineReportMs = now;
    } else if (routine) {
        FLastRoutineReportMs = SteadyMs();
    }
    FContext.Report(plan, kStage, message, false, activeFile);
}

// Sub-folders are found in their parent's listing (read once per run anyway) instead of one
// look-up request each; a folder made here starts with an empty listing of its own.
std::string TFolderSync::DriveFolderFor(const std::string& planFolder, const std::string& relDir) {
    if (relDir.empty())
        return planFolder;
    if (auto it = FFolderIDs.find(relDir); it != FFolderIDs.end())
        return it->second;
    const size_t slash = relDir.find_last_of('/');
    const std::string parentRel = slash == std::string::npos ? std::string() : relDir.substr(0, slash);
    const std::string name = slash == std::string::npos ? relDir : relDir.substr(slash + 1);
    const std::string parentID = DriveFolderFor(planFolder, parentRel);
    TFolderListing& parent = Listing(parentID, parentRel);
    std::string id;
    if (auto found = parent.FolderByName.find(name); found != parent.FolderByName.end()) {
        id = parent.Files[found->second].FileID;
    } else {
        LogDebugFmt("Alt klasor olusturuluyor: %s (parent=%s)", name.c_str(), parentID.c_str());
        id = FContext.Drive->CreateFolder(name, parentID);
        // Without its folder a file would land outside the plan folder and be uploaded anew each run.
        if (Trim(id).empty())
            throw EFolderRunFailure("Drive alt klasoru olusturulamadi: " + relDir);
        LogDebugFmt("Alt klasor olusturuldu: %s -> %s", name.c_str(), id.c_str());
        TDriveFileInfo folder;
        folder.FileID = id;
        folder.Name = name;
        folder.MimeType = kDriveFolderMimeType;
        Remember(parent, folder);
        FListings.try_emplace(id);
    }
    FFolderIDs[relDir] = id;
    return id;
}

void TFolderSync::Remember(TFolderListing& listing, const TDriveFileInfo& info) {
    listing.Files.push_back(info);
    // Names match exactly: A.txt and a.txt are two files here and two files on Drive.
    if (SameText(info.MimeType, kDriveFolderMimeType))
        listing.FolderByName.emplace(info.Name, listing.Files.size() - 1);
    else
        listing.FirstByName.emplace(info.Name, listing.Files.size() - 1);
}

TFolderSync::TFolderListing& TFolderSync::Listing(const std::string& folderID, const std::string& relDir) {
    if (auto it = FListings.find(folderID); it != FListings.end())
        return it->second;
    std::vector<TDriveFileInfo> files;
    // A listing that failed part way must not make existing files look new (duplicates on Drive).
    if (!FContext.Drive->TryListFiles(folderID, files))
        throw EFolderRunFailure("Drive klasoru listelenemedi: " +
                                (relDir.empty() ? std::string("/") : relDir));
    TFolderListing& listing = FListings[folderID];
    listing.Files.reserve(files.size());
    for (auto& f : files)
        Remember(listing, f);
    return listing;
}

bool TFolderSync::CheckQuota(int64_t bytes, std::string& message) {
    if (!FContext.CheckUploadQuota)
        return true;
    // The quota check asks Drive through the run's own client, which serves one thread at a time.
    std::lock_guard lock(FContextLock);
    return FContext.CheckUploadQuota(bytes, message);
}

std::string TFolderSync::LocalDigest(TGoogleDrive& drive, const TBackupPlan& plan,
                                     const std::string& readPath, const std::string& rel,
                                     const TFileIdentity* expected, const THashCacheStat* before) {
    const bool keyed = drive.EncryptsUploads();
    // The cache was opened for the kind this run compares; a cache of the other kind is not used.
    const bool cache = before && FHashCache &&
                       FHashCache->DigestKind() == (keyed ? KeyedDigestKind(drive.ContentKey()->KeyIDHex())
                                                          : std::string(kMd5DigestKind));
    if (cache && !plan.AlwaysRehash) {
        std::string digest = FHashCache->Lookup(rel, *before);
        if (!digest.empty())
            return digest;
    }
    std::string digest = keyed ? HashFileContentDigest(readPath, *drive.ContentKey(), expected)
                               : HashFileMD5(readPath, expected);
    if (cache)
        FHashCache->Store(rel, *before, digest);
    return digest;
}

void TFolderSync::SendFile(TGoogleDrive& drive, const TBackupPlan& plan, TFolderListing& listing,
                           const std::string& folderID, const std::string& file, const std::string& readPath,
                           const std::string& rel, int p, int n) {
    // The listed file itself, never what a link or a rename put at its path since.
    const TFileIdentity* expected = nullptr;
    if (readPath == file)
        if (auto id = FIdentities.find(file); id != FIdentities.end())
            expected = &id->second;
    // Taken before any read: a change while the file is read leaves a later change time.
    THashCacheStat before;
    const bool cacheable =
        FHashCache && expected && ReadHashCacheStat(readPath, before) && before.Inode == expected->Inode;
    const auto remember = [&](const std::string& md5) {
        if (cacheable)
            FHashCache->Store(rel, before, md5);
    };
    // A copy: other uploads may add to the listing meanwhile (never this name: one local file each).
    size_t index = 0;
    TDriveFileInfo existing;
    {
        std::lock_guard lock(FLock);
        auto found = listing.FirstByName.find(ExtractFileName(file));
        if (found != listing.FirstByName.end()) {
            index = found->second;
            existing = listing.Files[index];
        }
    }
    // An encrypting account compares keyed digests of the plain content (Drive's MD5 is of the
    // encrypted form, and a plain MD5 there would let others confirm a guessed content).
    const bool keyed = drive.EncryptsUploads();
    std::string local;
    const auto localDigest = [&]() -> const std::string& {
        if (local.empty())
            local = LocalDigest(drive, plan, readPath, rel, expected, cacheable ? &before : nullptr);
        return local;
    };
    const auto sentDigest = [&] { return keyed ? localDigest() : std::string(); };
    if (!existing.FileID.empty()) {
        // An unchanged file costs one open: its size matters only for an upload. A Drive file
        // without a keyed digest went up before encryption: it goes again, encrypted.
        const std::string& remote = keyed ? existing.ContentDigest : existing.MD5;
        if (!Trim(remote).empty() && SameText(remote, localDigest())) {
            {
                std::lock_guard lock(FLock);
                ++FCounters.Unchanged;
            }
            Report(plan, Format("%d/%d dosya degismemis, atlandi: %s", p, n, rel.c_str()), file, true,
                   p == n);
            return;
        }
        std::string quotaMessage;
        const int64_t plainSize = ReadableFileSize(readPath, expected);
        const int64_t needed =
            std::max<int64_t>(0, (keyed ? EncryptedSize(plainSize) : plainSize) - existing.Size);
        if (needed > 0 && !CheckQuota(needed, quotaMessage))
            throw EFolderRunFailure("Kota yetersiz: " + rel + " | " + quotaMessage);
        const std::string digest = sentDigest();
        const TDriveFileInfo result =
            drive.UpdateFileContent(existing.FileID, readPath, UploadProgress(), expected, digest);
        if (result.FileID.empty() && expected)
            CheckStillListed(readPath, *expected);
        if (result.FileID.empty() && drive.LastErrorIsStorageQuota())
            throw EFolderRunFailure("Kota yetersiz: " + rel + " | " + kDriveStorageFullMessage);
        if (result.FileID.empty())
            throw EFileUploadFailed("Drive dosya guncelleme basarisiz: " + rel);
        remember(keyed ? digest : result.MD5);
        std::lock_guard lock(FLock);
        listing.Files[index].MD5 = result.MD5;
        listing.Files[index].Size = result.Size;
        listing.Files[index].ContentDigest = digest;
        ++FCounters.Updated;
        return;
    }
    std::string quotaMessage;
    const int64_t plainSize = ReadableFileSize(readPath, expected);
    const int64_t size = keyed ? EncryptedSize(plainSize) : plainSize;
    if (size > 0 && !CheckQuota(size, quotaMessage))
        throw EFolderRunFailure("Kota yetersiz: " + rel + " | " + quotaMessage);
    const std::string digest = sentDigest();
    TDriveFileInfo result = drive.UploadFile(readPath, folderID, UploadProgress(), expected, digest);
    if (result.FileID.empty() && expected)
        CheckStillListed(readPath, *expected);
    if (result.FileID.empty() && drive.LastErrorIsStorageQuota())
        throw EFolderRunFailure("Kota yetersiz: " + rel + " | " + kDriveStorageFullMessage);
    if (result.FileID.empty())
        throw EFileUploadFailed("Drive upload basarisiz: " + rel);
    // The upload answer names the copy when one was read; Drive keeps the original's name.
    if (result.Name.empty() || readPath != file)
        result.Name = ExtractFileName(file);
    if (keyed)
        result.ContentDigest = digest;
    remember(keyed ? digest : result.MD5);
    std::lock_guard lock(FLock);
    Remember(listing, result);
    ++FCounters.New;
}

void TFolderSync::SyncOneFile(TGoogleDrive& drive, const TBackupPlan& plan, const std::string& planFolder,
                              const std::string& file, const std::string& rel, int p, int n) {
    const std::string relDir = ExtractFileDir(rel);
    // Made and listed before the uploads began; only read here.
    const std::string folderID = relDir.empty() ? planFolder : FFolderIDs.at(relDir);
    Report(plan, Format("%d/%d dosya esleniyor: %s", p, n, rel.c_str()), file, true, p == 1 || p == n);
    TFolderListing& listing = FListings.at(folderID);

    std::string copyPath, copyError;
    bool copyTried = false;
    for (;;) {
        try {
            SendFile(drive, plan, listing, folderID, file, copyPath.empty() ? file : copyPath, rel, p, n);
            std::lock_guard lock(FLock);
            FFailuresInARow = 0;
            break;
        } catch (const EFileChanged& e) {
            {
                std::lock_guard lock(FLock);
                ++FCounters.SkippedChanged;
            }
            LogWarnFmt("Dosya listelendikten sonra degisti, guvenli degil, atlandi: %s", rel.c_str());
            Report(plan, Format("%d/%d dosya degistigi icin atlandi: %s", p, n, rel.c_str()), file);
            break;
        } catch (const EFileUploadFailed& e) {
            if (FContext.DeleteReadableCopy)
                FContext.DeleteReadableCopy(copyPath);
            // A cancelled run must end, not fail every file left one by one.
            if (drive.Cancelled() || IsStopRequested())
                throw;
            {
                std::lock_guard lock(FLock);
                FFailed.push_back(rel);
                if (++FFailuresInARow >= kMaxFailuresInARow)
                    throw EFolderRunFailure(
                        FailedText(FFailed) +
                        Format(" Art arda %d dosya yuklenemedi, calisma durduruldu.", FFailuresInARow));
            }
            LogErrorFmt("Dosya yuklenemedi, diger dosyalarla devam ediliyor: %s", e.what());
            Report(plan, Format("%d/%d dosya yuklenemedi: %s", p, n, rel.c_str()), file);
            return;
        } catch (const std::exception& e) {
            // A file deleted since the listing (a temporary file, say) is no reason to end the run.
            if (!dynamic_cast<const EFolderRunFailure*>(&e) && !IsLockError(e) && copyPath.empty() &&
                IsGoneSinceListing(file)) {
                {
                    std::lock_guard lock(FLock);
                    ++FCounters.SkippedChanged;
                }
                LogWarnFmt("Dosya listelendikten sonra silindi, atlandi: %s", rel.c_str());
                Report(plan, Format("%d/%d dosya degistigi icin atlandi: %s", p, n, rel.c_str()), file);
                break;
            }
            if (!IsLockError(e)) {
                if (FContext.DeleteReadableCopy)
                    FContext.DeleteReadableCopy(copyPath);
                throw;
            }
            if (!copyTried && FContext.CreateReadableCopy) {
                copyTried = true;
                bool made = false;
                {
                    std::lock_guard lock(FContextLock);
                    made = FContext.CreateReadableCopy(file, copyPath, copyError);
                }
                if (made) {
                    LogWarnFmt("Snapshot kopyasi kullaniliyor: %s", rel.c_str());
                    Report(plan, Format("%d/%d dosya snapshot ile okunuyor: %s", p, n, rel.c_str()),
                           copyPath);
                    continue;
                }
                copyPath.clear();
            }
            {
                std::lock_guard lock(FLock);
                ++FCounters.SkippedOpen;
            }
            if (copyTried)
                LogWarnFmt("Dosya okunamadi, snapshot da basarisiz: %s | %s", rel.c_str(), copyError.c_str());
            else
                LogWarnFmt("Dosya baska bir uygulama tarafindan acik, atildi: %s", rel.c_str());
            Report(plan, Format("%d/%d dosya acik oldugu icin atildi: %s", p, n, rel.c_str()), file);
            break;
        }
    }
    if (FContext.DeleteReadableCopy)
        FContext.DeleteReadableCopy(copyPath);
}

void TFolderSync::OpenHashCache(const TBackupPlan& plan, const std::string& source,
                                const std::vector<std::string>& files, const std::string& prefix) {
    FHashCache.reset();
    const std::string path = THashCache::PathFor(FContext.HashCacheDir, plan.ID);
    if (path.empty())
        return;
    // An encrypting account's cache holds keyed digests of its key: never compared with an MD5.
    const auto& key = FContext.Drive ? FContext.Drive->ContentKey() : nullptr;
    const bool keyed = FContext.Drive && FContext.Drive->EncryptsUploads() && key;
    FHashCache = std::make_unique<THashCache>(path, plan.ID, ExcludeTrailingSeparator(source),
                                              keyed ? KeyedDigestKind(key->KeyIDHex()) : kMd5DigestKind);
    if (FContext.HashCacheRacyWindowMs >= 0)
        FHashCache->SetRacyWindowMs(FContext.HashCacheRacyWindowMs);
    FHashCache->Load();
    std::vector<std::string> rels;
    rels.reserve(files.size());
    for (const std::string& file : files)
        rels.push_back(RelativeTo(file, prefix));
    FHashCache->Retain(rels);
}

bool TFolderSync::SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath,
                                    std::string& resultMessage) {
    backupFilePath.clear();
    resultMessage.clear();
    FCounters = {};
    FFolderIDs.clear();
    FListings.clear();
    FLastRoutineReportMs = -1;
    FFailed.clear();
    FFailuresInARow = 0;

    const std::string source = Trim(plan.SourceFolder);
    if (source.empty())
        throw EVaultrixError("Klasor yedegi icin kaynak klasor girilmemis.");
    if (!DirectoryExists(source))
        throw EVaultrixError("Kaynak klasor bulunamadi: " + plan.SourceFolder);
    if (!FContext.Drive)
        throw EVaultrixError("Google Drive islemleri bu surumde bulunmuyor.");
    if (FContext.EnsureGoogleToken)
        FContext.EnsureGoogleToken();
    const std::string planFolder =
        FContext.GetPlanDriveFolderID ? Trim(FContext.GetPlanDriveFolderID(plan)) : std::string();
    if (planFolder.empty())
        throw EVaultrixError("Drive root folder ayari eksik.");

    TFolderListingResult listed = ListFolderFiles(source);
    const std::string prefix = ExcludeTrailingSeparator(source) + "/";
    for (const std::string& link : listed.Links)
        LogWarnFmt("Sembolik baglanti atlandi: %s", EscapeInvalidUtf8(RelativeTo(link, prefix)).c_str());
    FCounters.SkippedLinks = static_cast<int>(listed.Links.size());
    FIdentities = std::move(listed.Identities);
    for (size_t i = 0; i < listed.UnreadableFolders.size(); ++i)
        LogWarnFmt("Klasor okunamadi, atlandi: %s | %s", listed.UnreadableFolders[i].c_str(),
                   listed.UnreadableErrors[i].c_str());
    FCounters.SkippedFolders = static_cast<int>(listed.UnreadableFolders.size());
    if (listed.Files.empty() && FCounters.SkippedFolders > 0)
        throw EVaultrixError(Format("Kaynak klasordeki %d alt klasor okunamadi, okunabilen dosya yok: %s",
                                    FCounters.SkippedFolders, listed.UnreadableFolders.front().c_str()));
    std::vector<std::string> files = std::move(listed.Files);
    if (FContext.ApplyPolicy)
        FContext.ApplyPolicy(plan, files);
    else
        ApplyBackupPolicy(plan, files, FContext.Report);

    if (files.empty()) {
        backupFilePath = plan.SourceFolder;
        resultMessage = "Yedeklenecek dosya yok (klasor bos veya politika filtreleri tum dosyalari disladi). "
                        "Drive tarafinda degisiklik yapilmadi." +
                        SkippedText(FCounters);
        return true;
    }

    OpenHashCache(plan, source, files, prefix);
    // Whatever ends the run, what was learnt so far is kept for the next one.
    struct TSaveCache {
        THashCache* Cache;
        ~TSaveCache() {
            std::string error;
            if (Cache && !Cache->Save(error))
                LogWarnFmt("Ozet onbellegi yazilamadi: %s", error.c_str());
        }
    } saveCache{FHashCache.get()};

    const int n = static_cast<int>(files.size());
    struct TItem {
        const std::string* File;
        std::string Rel;
        int P;
    };
    std::vector<TItem> items;
    items.reserve(files.size());
    for (int i = 0; i < n; ++i) {
        const std::string& file = files[static_cast<size_t>(i)];
        std::string rel = RelativeTo(file, prefix);
        // Drive keeps names as UTF-8: such a name would come back changed, never match again and
        // be uploaded once more on every run.
        if (!IsValidUtf8(rel)) {
            ++FCounters.SkippedName;
            LogWarnFmt("Dosya adi gecerli UTF-8 degil, atlandi: %s", EscapeInvalidUtf8(rel).c_str());
            continue;
        }
        items.push_back({&file, std::move(rel), i + 1});
    }
    // Every Drive folder is found or made, and listed, before any upload: uploads running side
    // by side must never make one folder twice.
    Listing(planFolder, "");
    for (const TItem& item : items) {
        const std::string relDir = ExtractFileDir(item.Rel);
        Listing(DriveFolderFor(planFolder, relDir), relDir);
    }

    const size_t workers = std::min<size_t>(std::max(1, FContext.Concurrency), items.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&](TGoogleDrive& drive) {
        while (!stop) {
            const size_t i = next++;
            if (i >= items.size())
                return;
            try {
                // A cancelled run ends here rather than going through the rest of the files.
                if (drive.Cancelled())
                    throw EFolderRunFailure("Islem iptal edildi");
                const TItem& item = items[i];
                SyncOneFile(drive, plan, planFolder, *item.File, item.Rel, item.P, n);
                if (FHashCache)
                    FHashCache->SaveIfDue(FContext.HashCacheSaveIntervalMs);
            } catch (...) {
                // The first failure ends the run; uploads under way finish, no new one starts.
                std::lock_guard lock(failureLock);
                if (!failure)
                    failure = std::current_exception();
                stop = true;
                return;
            }
        }
    };
    if (workers <= 1) {
        work(*FContext.Drive);
    } else {
        // The run's own client stays free for the steps of the context (quota checks).
        std::vector<std::unique_ptr<TGoogleDrive>> drives;
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w)
            drives.push_back(FContext.Drive->NewSibling());
        for (size_t w = 1; w < workers; ++w)
            threads.emplace_back([&work, d = drives[w].get()] { work(*d); });
        work(*drives[0]);
        for (auto& t : threads)
            t.join();
    }
    if (failure)
        std::rethrow_exception(failure);

    backupFilePath = plan.SourceFolder;
    const TFolderSyncCounters& c = FCounters;
    const int checked = c.New + c.Updated + c.Unchanged;
    if (c.SkippedOpen == 0)
        resultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis.", checked,
                               c.New, c.Updated, c.Unchanged);
    else
        resultMessage =
            Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis. %d dosya baska "
                   "uygulama tarafindan acik oldugu icin atildi.",
                   checked + c.SkippedOpen, c.New, c.Updated, c.Unchanged, c.SkippedOpen);
    resultMessage += SkippedText(c);
    if (FFailed.empty())
        return true;
    resultMessage = FailedText(FFailed) + " " + resultMessage;
    return false;
}

} // namespace vaultrix
