#pragma once
// The system's only Google Drive v3 client: folder paths with a per-object cache, listings,
// metadata, downloads of files and revisions, delete, keep-forever, quota, and uploads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive/uGoogleAuth.h"
#include "foundation/uContentCipher.h"
#include "foundation/uHttpRetry.h"
#include "platform/uDateTime.h"
#include "platform/uHttpClient.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"

namespace vaultrix {

inline constexpr const char* kDriveFolderMimeType = "application/vnd.google-apps.folder";

struct TDriveFileInfo {
    std::string FileID; // empty means "none"
    std::string Name;
    std::string RelativePath;
    std::string MimeType;
    int64_t Size = 0;
    std::string MD5;
    TDateTime ModifiedTime = 0; // local
    std::string HeadRevisionID; // filled by uploads: the revision the upload made
    // What the file costs in Drive storage (head plus revisions kept forever); -1 when not asked.
    int64_t QuotaBytesUsed = -1;
    // appProperties vaultrixDigest: the keyed digest of the plain content of an encrypted upload.
    std::string ContentDigest;
};

struct TDriveRevisionInfo {
    std::string RevisionID;
    TDateTime ModifiedTime = 0;
    int64_t Size = 0;
    std::string MD5;
    bool KeepForever = false;
    std::string OriginalFilename;
    // Drive hands out only the head revision and revisions kept forever (set by listings).
    bool Downloadable = true;
};

// What a user is told about a revision Drive will not hand out.
inline constexpr const char* kRevisionNotDownloadableText =
    "Bu surum Drive'dan indirilemez: Drive yalnizca en son surumu ve kalici saklanan (Keep Forever) "
    "surumleri indirmeye izin veriyor.";

// The rule: a revision can be downloaded when it is the file's head revision or kept forever.
bool IsRevisionDownloadable(const TDriveRevisionInfo& revision, const std::string& headRevisionID);
// Sets Downloadable of each revision of one file; without `headRevisionID` the newest listed one
// (the last of equal times, as Drive lists oldest first) is taken for the head.
void MarkDownloadableRevisions(std::vector<TDriveRevisionInfo>& revisions,
                               const std::string& headRevisionID = {});

// What a user is told about an encrypted file this machine holds no key for.
inline constexpr const char* kNoContentKeyText =
    "Yedek sifreli; bu makinede hesabin sifreleme anahtari yok (vaultrixctl encryption unlock).";

struct TDriveStorageQuota {
    int64_t LimitBytes = 0; // 0: no limit reported
    int64_t UsedBytes = 0;
    int64_t UsedInDriveBytes = 0;
    int64_t TrashBytes = 0;
};

// What the last failed operation of a TGoogleDrive met.
struct TDriveError {
    int Status = 0;      // HTTP status; 0 when no answer came
    std::string Reason;  // Google's error reason (errors[0].reason), when the answer named one
    std::string Message; // a Turkish sentence for the log and the user
};

// A look-up's outcome: a failed one must never be taken for "not there" (that makes duplicates).
enum class TDriveLookup { Found, NotFound, Failed };

// Progress of an upload or download: bytes done and total bytes.
using TUploadProgress = std::function<void(int64_t BytesSent, int64_t TotalBytes)>;

class TGoogleDrive {
public:
    static constexpr int64_t kSinglePartLimit = 5242880; // files up to this size go in one request
    static constexpr int64_t kChunkSize = 8388608;       // resumable chunk
    static constexpr const char* kBoundary = "VaultrixBoundary7E8F9A";
    // Our own mark in LastError().Reason for a revision Drive will not hand out.
    static constexpr const char* kNotDownloadableReason = "vaultrixRevisionNotDownloadable";
    // Our own mark in LastError().Reason for an encrypted download without the account's key.
    static constexpr const char* kNoContentKeyReason = "vaultrixNoContentKey";

    // `auth` is not owned and must outlive the object.
    explicit TGoogleDrive(TGoogleAuth& auth);
    ~TGoogleDrive();
    TGoogleDrive(const TGoogleDrive&) = delete;
    TGoogleDrive& operator=(const TGoogleDrive&) = delete;

    // Downloads. A file in the encrypted format is decrypted and checked with ContentKey(); without
    // the key, or when it does not decrypt whole, nothing appears under `destPath` and LastError()
    // says why. Any other file arrives as it is.
    bool DownloadFile(const std::string& fileID, const std::string& destPath,
                      const TUploadProgress& onProgress = {});
    TDriveFileInfo GetFileMetadata(const std::string& fileID);
    // True also when a repeated request (the first answer was lost) finds the file gone.
    bool DeleteFile(const std::string& fileID);
    bool DeleteFileRevision(const std::string& fileID, const std::string& revisionID);
    std::vector<TDriveRevisionInfo> ListFileRevisions(const std::string& fileID);
    // Like ListFileRevisions, but false when the list could not be read whole.
    bool TryListFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions);
    bool DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                              const std::string& destPath, const TUploadProgress& onProgress = {});
    bool SetRevisionKeepForever(const std::string& fileID, const std::string& revisionID, bool keepForever);
    std::vector<TDriveFileInfo> ListFiles(const std::string& parentFolderID);
    // Like ListFiles, but false when a page could not be read (the entries read so far stay in `files`).
    bool TryListFiles(const std::string& parentFolderID, std::vector<TDriveFileInfo>& files);
    TDriveFileInfo FindFileInFolder(const std::string& parentFolderID, const std::string& fileName);
    // The first file (not folder) of that name ignoring case; Failed when the folder could not be listed.
    TDriveLookup LookupFileInFolder(const std::string& parentFolderID, const std::string& fileName,
                                    TDriveFileInfo& file);
    std::string CreateFolder(const std::string& folderName, const std::string& parentFolderID);
    std::string FindSubFolder(const std::string& parentFolderID, const std::string& folderName);
    // The sub-folder of exactly that name; Failed when Drive could not be asked.
    TDriveLookup LookupSubFolder(const std::string& parentFolderID, const std::string& folderName,
                                 std::string& folderID);
    // Empty when a folder could not be found or made; a failed look-up never creates a folder.
    std::string EnsureFolderPath(const std::string& rootFolderID, const std::string& relativePath);
    bool GetStorageQuota(TDriveStorageQuota& quota);
    int64_t GetFolderSize(const std::string& folderID);
    // Like GetFolderSize, but false when a listing failed (the sum would be too small).
    bool TryGetFolderSize(const std::string& folderID, int64_t& size);
    void ResetFolderCache() { FFolderCache.clear(); }

    // Uploads. An empty FileID in the result means the upload did not complete; missing files
    // raise "Dosya bulunamadı: ...".
    // With `expected`, the bytes sent come only from that very file (see OpenListedFile).
    // A non-empty `contentDigest` is stored with the upload as the file's appProperties vaultrixDigest;
    // on a client with a content key, new content without one removes the digest the file had (it
    // would describe other bytes).
    // An encrypting client sends the encrypted form under the plain name; the result's MD5 and Size
    // and the progress are those of the bytes sent.
    TDriveFileInfo UploadFile(const std::string& localPath, const std::string& parentFolderID,
                              const TUploadProgress& onProgress = {}, const TFileIdentity* expected = nullptr,
                              const std::string& contentDigest = {});
    TDriveFileInfo UploadFileResumable(const std::string& localPath, const std::string& parentFolderID,
                                       const TUploadProgress& onProgress = {},
                                       const TFileIdentity* expected = nullptr,
                                       const std::string& contentDigest = {});
    TDriveFileInfo UpdateFileContent(const std::string& fileID, const std::string& localPath,
                                     const TUploadProgress& onProgress = {},
                                     const TFileIdentity* expected = nullptr,
                                     const std::string& contentDigest = {});

    // The account's data key: downloads in the encrypted format are decrypted and checked with it
    // (without it they fail with a clear message); with `encryptUploads` every upload is sent in the
    // encrypted format. Siblings share it.
    void SetContentKey(std::shared_ptr<const TContentKey> key, bool encryptUploads) {
        FContentKey = std::move(key);
        FEncryptUploads = encryptUploads && FContentKey != nullptr;
    }
    const std::shared_ptr<const TContentKey>& ContentKey() const { return FContentKey; }
    bool EncryptsUploads() const { return FEncryptUploads; }

    // The last failure of an operation (cleared when an upload starts).
    const TDriveError& LastError() const { return FLastError; }
    // The last upload was refused because the Drive is full (403 storageQuotaExceeded).
    bool LastErrorIsStorageQuota() const { return FLastError.Reason == "storageQuotaExceeded"; }
    // The last revision download was refused because Drive does not hand that revision out.
    bool LastErrorIsRevisionNotDownloadable() const { return FLastError.Reason == kNotDownloadableReason; }
    // The last download was encrypted and this client holds no key.
    bool LastErrorIsNoContentKey() const { return FLastError.Reason == kNoContentKeyReason; }
    // The last successful download came encrypted and was decrypted: every byte was checked, and
    // Drive's MD5 and size are those of the encrypted form, not of the file written.
    bool LastDownloadDecrypted() const { return FLastDownloadDecrypted; }

    // Helpers with no state of their own.
    static std::string NormalizeRelativePath(const std::string& path);
    static TDateTime ParseDriveDateTime(const std::string& text);
    static std::string BuildMetadataJson(const std::string& localPath, const std::string& parentFolderID,
                                         const std::string& contentDigest = {});
    const std::map<std::string, std::string>& FolderCache() const { return FFolderCache; }

    // Another client on the same account with the same time-outs and hooks, for uploads that run
    // beside this client's on another thread (a client itself serves one thread at a time).
    std::unique_ptr<TGoogleDrive> NewSibling() const;

    // Connection time-out and the longest stall of a transfer (defaults 30 s and 30 minutes).
    void SetTimeouts(long connectMs, long responseMs) {
        FConnectTimeoutMs = connectMs;
        FResponseTimeoutMs = responseMs;
        for (THttpClient* client : {FHttpClient.get(), FSessionClient.get()}) {
            client->SetConnectTimeoutMs(connectMs);
            client->SetResponseTimeoutMs(responseMs);
        }
    }
    // Test seams: how the retry waits sleep (default: the real clock, cut short by a stop request)
    // and the jitter of the waits (a value in [0, 1); default random).
    void SetSleepHook(std::function<void(int ms)> sleep) { FSleep = std::move(sleep); }
    void SetRandomHook(std::function<double()> random) { FRandom = std::move(random); }

    // Asked before each request, while a transfer runs and during retry waits: when it answers
    // true the operation stops and fails, and a download leaves neither its .part file nor
    // anything under the final name. For a window that was closed while it waited.
    void SetCancelCheck(std::function<bool()> cancelled) { FCancelled = std::move(cancelled); }
    bool Cancelled() const { return FCancelled && FCancelled(); }

private:
    struct TResumableSession;

    // The metadata of new content for an existing file: sets or removes the digest; empty when
    // there is nothing to say.
    std::string UpdateMetadataJson(const std::string& contentDigest) const;
    // The key uploads encrypt with; none when they go in clear.
    std::shared_ptr<const TContentKey> UploadKey() const { return FEncryptUploads ? FContentKey : nullptr; }

    THttpHeaders BuildAuthHeaders(const std::string& contentType = {});
    // Every Drive request of the process starts through the one pacer, which also hears of
    // rate-limit answers.
    THttpResponse Paced(THttpClient& client, const THttpRequest& request);
    // Sends with the bearer token; a 401 refreshes the token once and repeats the request once.
    THttpResponse SendAuthorized(THttpRequest request, const std::string& contentType = {});
    // SendAuthorized with the retries of temporary answers (5xx, 429, rate limits, lost connections).
    THttpResponse SendWithRetry(const THttpRequest& request, const std::string& contentType,
                                const std::string& what);
    TRetryPolicy RetryPolicy();
    // Waits before a retry; true when a stop request cut the wait short.
    bool RetryWait(long long ms);
    std::string ApiUrl(const std::string& pathAndQuery) const;
    void ShowInfo(const std::string& text) const { FAuth.ShowInfo(text); }
    // Records a failure: the message, and status and reason of the answer (when there is one).
    void SetError(const std::string& message, const THttpResponse* answer = nullptr);
    // Every page of a files.list query; false (and LastError) when a page failed or the pages loop.
    bool ListAllPages(const std::string& query, const std::string& fields,
                      std::vector<TDriveFileInfo>& files);
    // A file of exactly that name, MD5 and size in the folder: the trace of a create whose answer was lost.
    TDriveLookup FindUploadedTwin(const std::string& parentFolderID, const std::string& name,
                                  const std::string& md5, int64_t size, TDriveFileInfo& twin);
    // `metadataUrl` names the file or revision whose listed size caps the download; `allowed`,
    // when given, looks at that metadata first and may refuse the download before any byte.
    bool DownloadToFile(const std::string& url, const std::string& metadataUrl, const std::string& destPath,
                        const TUploadProgress& onProgress,
                        const std::function<bool(const TJson& metadata)>& allowed = {});
    // Decrypts a complete download in the encrypted format into `destPath`; the .part goes either way.
    bool DecryptDownload(const std::string& temp, const std::string& destPath,
                         const TUploadProgress& onProgress);
    // The file's headRevisionId; empty when Drive did not say.
    std::string HeadRevisionID(const std::string& fileID);
    // Records that Drive does not hand out a revision (before the transfer, or by its 403 answer).
    void SetNotDownloadable(const std::string& destPath, const THttpResponse* answer = nullptr);
    bool FolderSizeRecursive(const std::string& folderID, int depth, int64_t& total);

    TDriveFileInfo UpdateFileContentResumable(const std::string& fileID, const std::string& localPath,
                                              const TUploadProgress& onProgress,
                                              const TFileIdentity* expected,
                                              const std::string& contentDigest);
    TDriveFileInfo RunResumableUpload(const std::string& address, bool usePatch,
                                      const std::string& metadataJson, const std::string& localPath,
                                      const TUploadProgress& onProgress, const TFileIdentity* expected);
    bool StartResumableSession(const std::string& address, bool usePatch, int64_t totalSize,
                               const std::string& metadataJson, std::string& sessionAddress);
    // Sends the chunks; `sessionGone` tells the caller the session expired and may be restarted.
    TDriveFileInfo SendResumableChunks(const std::string& sessionAddress, TResumableSession& s,
                                       const TUploadProgress& onProgress, bool& sessionGone);
    bool QueryResumableOffset(const std::string& sessionAddress, int64_t totalSize, int64_t& nextOffset,
                              THttpResponse& answer);
    // Checks a completed upload's answer against what was sent; false (and an ERROR line) on
    // mismatch. A new file with wrong content is deleted; for new content of an existing file the
    // wrong head revision is deleted (`headRevisionID`, or found in the revision list).
    bool VerifyUploadedContent(TDriveFileInfo& info, const std::string& localMd5, int64_t localSize,
                               const std::string& localPath, bool isNewFile,
                               const std::string& headRevisionID);

    TGoogleAuth& FAuth;
    std::unique_ptr<THttpClient> FHttpClient;
    // Requests to an upload session address: it is a credential, so no redirect takes it (or the
    // file's bytes) anywhere else.
    std::unique_ptr<THttpClient> FSessionClient;
    std::map<std::string, std::string> FFolderCache;
    std::function<void(int ms)> FSleep;
    std::function<double()> FRandom;
    std::function<bool()> FCancelled;
    TDriveError FLastError;
    std::shared_ptr<const TContentKey> FContentKey;
    bool FEncryptUploads = false;
    bool FLastDownloadDecrypted = false;
    long FConnectTimeoutMs = 0;
    long FResponseTimeoutMs = 0;
};

// A Drive answer for a message: "HTTP <status> <Google's reason>".
std::string DriveErrorText(const THttpResponse& answer);
// Google's errors[0].reason of an error answer; empty when it names none.
std::string DriveErrorReason(const THttpResponse& answer);

// `size`-style numbers: the text of a JSON value as a signed 64-bit integer, 0 when not one.
int64_t DriveNumber(const TJson& value);
// A Drive file resource (or upload answer) as a record.
TDriveFileInfo DriveFileInfoFromJson(const TJson& item);

} // namespace vaultrix
