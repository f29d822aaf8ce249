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
#include "foundation/uDateTime.h"
#include "foundation/uJson.h"
#include "platform/uHttpClient.h"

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
};

struct TDriveRevisionInfo {
    std::string RevisionID;
    TDateTime ModifiedTime = 0;
    int64_t Size = 0;
    std::string MD5;
    bool KeepForever = false;
    std::string OriginalFilename;
};

struct TDriveStorageQuota {
    int64_t LimitBytes = 0; // 0: no limit reported
    int64_t UsedBytes = 0;
    int64_t UsedInDriveBytes = 0;
    int64_t TrashBytes = 0;
};

// Progress of an upload or download: bytes done and total bytes.
using TUploadProgress = std::function<void(int64_t BytesSent, int64_t TotalBytes)>;

class TGoogleDrive {
public:
    static constexpr int64_t kSinglePartLimit = 5242880; // files up to this size go in one request
    static constexpr int64_t kChunkSize = 8388608;       // resumable chunk
    static constexpr const char* kBoundary = "VaultrixBoundary7E8F9A";

    // `auth` is not owned and must outlive the object.
    explicit TGoogleDrive(TGoogleAuth& auth);
    ~TGoogleDrive();
    TGoogleDrive(const TGoogleDrive&) = delete;
    TGoogleDrive& operator=(const TGoogleDrive&) = delete;

    bool DownloadFile(const std::string& fileID, const std::string& destPath,
                      const TUploadProgress& onProgress = {});
    TDriveFileInfo GetFileMetadata(const std::string& fileID);
    bool DeleteFile(const std::string& fileID);
    std::vector<TDriveRevisionInfo> ListFileRevisions(const std::string& fileID);
    bool DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                              const std::string& destPath, const TUploadProgress& onProgress = {});
    bool SetRevisionKeepForever(const std::string& fileID, const std::string& revisionID, bool keepForever);
    std::vector<TDriveFileInfo> ListFiles(const std::string& parentFolderID);
    // Like ListFiles, but false when a page could not be read (the entries read so far stay in `files`).
    bool TryListFiles(const std::string& parentFolderID, std::vector<TDriveFileInfo>& files);
    TDriveFileInfo FindFileInFolder(const std::string& parentFolderID, const std::string& fileName);
    std::string CreateFolder(const std::string& folderName, const std::string& parentFolderID);
    std::string FindSubFolder(const std::string& parentFolderID, const std::string& folderName);
    std::string EnsureFolderPath(const std::string& rootFolderID, const std::string& relativePath);
    bool GetStorageQuota(TDriveStorageQuota& quota);
    int64_t GetFolderSize(const std::string& folderID);
    void ResetFolderCache() { FFolderCache.clear(); }

    // Uploads. An empty FileID in the result means the upload did not complete; missing files
    // raise "Dosya bulunamadı: ...".
    TDriveFileInfo UploadFile(const std::string& localPath, const std::string& parentFolderID,
                              const TUploadProgress& onProgress = {});
    TDriveFileInfo UploadFileResumable(const std::string& localPath, const std::string& parentFolderID,
                                       const TUploadProgress& onProgress = {});
    TDriveFileInfo UpdateFileContent(const std::string& fileID, const std::string& localPath,
                                     const TUploadProgress& onProgress = {});

    // Helpers with no state of their own.
    static bool IsRetryableStatus(int status);
    static std::string NormalizeRelativePath(const std::string& path);
    static TDateTime ParseDriveDateTime(const std::string& text);
    static std::string BuildMetadataJson(const std::string& localPath, const std::string& parentFolderID);
    const std::map<std::string, std::string>& FolderCache() const { return FFolderCache; }

    // Connection time-out and the longest stall of a transfer (defaults 30 s and 30 minutes).
    void SetTimeouts(long connectMs, long responseMs) {
        FHttpClient->SetConnectTimeoutMs(connectMs);
        FHttpClient->SetResponseTimeoutMs(responseMs);
    }
    // Test seam: how the retry waits sleep (default: the real clock).
    void SetSleepHook(std::function<void(int ms)> sleep) { FSleep = std::move(sleep); }

private:
    struct TResumableSession;

    THttpHeaders BuildAuthHeaders(const std::string& contentType = {});
    // Sends with the bearer token; a 401 refreshes the token once and repeats the request once.
    THttpResponse SendAuthorized(THttpRequest request, const std::string& contentType = {});
    std::string ApiUrl(const std::string& pathAndQuery) const;
    void ShowInfo(const std::string& text) const { FAuth.ShowInfo(text); }
    void Sleep(int ms) const;
    bool DownloadToFile(const std::string& url, const std::string& destPath,
                        const TUploadProgress& onProgress);
    int64_t FolderSizeRecursive(const std::string& folderID, int depth);

    TDriveFileInfo UpdateFileContentResumable(const std::string& fileID, const std::string& localPath,
                                              const TUploadProgress& onProgress);
    TDriveFileInfo RunResumableUpload(const std::string& address, bool usePatch,
                                      const std::string& metadataJson, const std::string& localPath,
                                      const TUploadProgress& onProgress);
    bool StartResumableSession(const std::string& address, bool usePatch, int64_t totalSize,
                               const std::string& metadataJson, std::string& sessionAddress);
    // Sends the chunks; `sessionGone` tells the caller the session expired and may be restarted.
    TDriveFileInfo SendResumableChunks(const std::string& sessionAddress, TResumableSession& s,
                                       const TUploadProgress& onProgress, bool& sessionGone);
    bool QueryResumableOffset(const std::string& sessionAddress, int64_t totalSize, int64_t& nextOffset,
                              THttpResponse& answer);
    // Checks a completed upload's answer against what was sent; false (and an ERROR line) on mismatch.
    bool VerifyUploadedContent(TDriveFileInfo& info, const std::string& localMd5, int64_t localSize,
                               const std::string& localPath, bool deleteOnMismatch);

    TGoogleAuth& FAuth;
    std::unique_ptr<THttpClient> FHttpClient;
    std::map<std::string, std::string> FFolderCache;
    std::function<void(int ms)> FSleep;
};

// `size`-style numbers: the text of a JSON value as a signed 64-bit integer, 0 when not one.
int64_t DriveNumber(const TJson& value);
// A Drive file resource (or upload answer) as a record.
TDriveFileInfo DriveFileInfoFromJson(const TJson& item);

} // namespace vaultrix
