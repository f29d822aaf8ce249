// Uploads of TGoogleDrive: one-request multipart and media uploads for small files, resumable
// sessions in 8 MiB chunks for the rest. The MD5 of the bytes is computed while they are read
// for sending and compared with Drive's answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "drive/uDriveAnswers.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uLogger.h"
#include "platform/uCrypto.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr size_t kCopyBlock = 1048576;
// Failures of the chunk loop in a row without the session advancing before the upload gives up.
constexpr int kChunkAttempts = 5;
constexpr long long kProgressLogIntervalMs = 15000;
// headRevisionId names the revision a content update made, so a bad one can be taken back.
constexpr const char* kUploadFields =
    "fields=id,name,size,md5Checksum,headRevisionId,appProperties&supportsAllDrives=true";

class TReadOnlyFile {
public:
    explicit TReadOnlyFile(const std::string& path, const TFileIdentity* expected = nullptr) : FPath(path) {
        FFd = expected ? OpenListedFile(path, *expected) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd < 0)
            throw EVaultrixError("Dosya acilamadi: " + path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(FFd, &st) == 0)
            FSize = st.st_size;
    }
    ~TReadOnlyFile() { ::close(FFd); }
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;
    int64_t Size() const { return FSize; }
    int Fd() const { return FFd; }
    // Reads exactly `len` bytes at `offset`; raises when the file is shorter or unreadable.
    void ReadAt(char* buffer, size_t len, int64_t offset) const {
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(FFd, buffer + done, len - done, offset + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw EVaultrixError(
                    "Dosya okunamadi: " + FPath + ": " +
                    (n < 0 ? std::string(std::strerror(errno)) : std::string("dosya kisaldi")));
            done += static_cast<size_t>(n);
        }
    }

private:
    std::string FPath;
    int FFd = -1;
    int64_t FSize = 0;
};

// What an upload sends: the file's own bytes, or for an encrypting account their encrypted form,
// which can be made again at any offset (a resumed upload sends the same bytes).
class TUploadSource {
public:
    TUploadSource(const std::string& path, const TFileIdentity* expected,
                  std::shared_ptr<const TContentKey> key)
        : FFile(path, expected) {
        if (key)
            FCipher = std::make_unique<TEncryptingReader>(
                std::move(key), FFile.Size(),
                [this](char* buffer, size_t len, int64_t offset) { FFile.ReadAt(buffer, len, offset); });
    }
    bool Encrypted() const { return FCipher != nullptr; }
    int64_t Size() const { return FCipher ? FCipher->Size() : FFile.Size(); }
    // The open file itself, for streaming the plain bytes without a copy.
    int Fd() const { return FFile.Fd(); }
    void ReadAt(char* buffer, size_t len, int64_t offset) {
        if (FCipher)
            FCipher->ReadAt(buffer, len, offset);
        else
            FFile.ReadAt(buffer, len, offset);
    }

private:
    TReadOnlyFile FFile;
    std::unique_ptr<TEncryptingReader> FCipher;
};

// The whole (small) content to send, hashed as it is read.
std::string ReadAllHashed(TUploadSource& source, std::string& md5Hex) {
    std::string bytes(static_cast<size_t>(source.Size()), '\0');
    TMd5 md5;
    for (size_t pos = 0; pos < bytes.size(); pos += kCopyBlock) {
        size_t len = std::min(kCopyBlock, bytes.size() - pos);
        source.ReadAt(bytes.data() + pos, len, static_cast<int64_t>(pos));
        md5.Update(bytes.data() + pos, len);
    }
    md5Hex = md5.FinalHex();
    return bytes;
}

// A multipart/related body of the metadata and the content.
std::string MultipartBody(const std::string& metadataJson, const std::string& content) {
    const std::string boundary = TGoogleDrive::kBoundary;
    std::string body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       metadataJson + "\r\n--" + boundary +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.reserve(body.size() + content.size() + boundary.size() + 8);
    body += content;
    body += "\r\n--" + boundary + "--";
    return body;
}

// appProperties of an upload: the digest of the new content, or (for new content of a file that
// may hold one) none, so an old digest never describes other bytes.
TJson DigestProperties(const std::string& contentDigest) {
    return TJson{{kContentDigestProperty, contentDigest.empty() ? TJson(nullptr) : TJson(contentDigest)}};
}

// The answer Drive would have given for a file found by a look-up.
THttpResponse SyntheticUploadAnswer(const TDriveFileInfo& file) {
    THttpResponse answer;
    answer.Status = 200;
    answer.Body =
        ToCompactAsciiJson(TJson{{"id", file.FileID},
                                 {"name", file.Name},
                                 {"size", std::to_string(file.Size)},
                                 {"md5Checksum", file.MD5},
                                 {"appProperties", TJson{{kContentDigestProperty, file.ContentDigest}}}});
    return answer;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

TDriveFileInfo UploadResultFromJson(const TJson& json) {
    TDriveFileInfo r;
    r.FileID = JsonTextMember(json, "id");
    r.Name = JsonTextMember(json, "name");
    if (json.contains("size"))
        r.Size = DriveNumber(json["size"]);
    r.MD5 = JsonTextMember(json, "md5Checksum");
    r.HeadRevisionID = JsonTextMember(json, "headRevisionId");
    if (json.contains("appProperties"))
        r.ContentDigest = JsonTextMember(json["appProperties"], kContentDigestProperty);
    return r;
}

// Parses an upload answer; an object with `error` or a body that is not an object gives nullopt.
std::optional<TJson> ParseUploadAnswer(const std::string& body, bool& isError) {
    isError = false;
    auto json = TryParseJson(body);
    if (!json || !json->is_object())
        return std::nullopt;
    if (json->contains("error")) {
        isError = true;
        return std::nullopt;
    }
    return json;
}

bool ParseResumableRange(const std::string& range, int64_t& nextOffset) {
    long long last = -1;
    if (range.empty() || !TryStrToInt64(Trim(range.substr(range.rfind('-') + 1)), last))
        return false;
    // A hostile number must not overflow the offset.
    if (last < 0 || last == std::numeric_limits<long long>::max())
        return false;
    nextOffset = last + 1;
    return true;
}

// One resumable upload: the source and the running MD5 of what is sent. Plain chunks are streamed
// from the file by the HTTP layer, encrypted ones are made into one reused chunk buffer; either
// way they are hashed as they go out, so the content is read once.
struct TGoogleDrive::TResumableSession {
    TResumableSession(const std::string& path, const TFileIdentity* expected,
                      std::shared_ptr<const TContentKey> key)
        : LocalPath(path), FileName(ExtractFileName(path)), Source(path, expected, std::move(key)),
          Total(Source.Size()) {}
    // Bytes at absolute position `pos` on their way out; only bytes seen for the first time count.
    void Observe(int64_t pos, const char* data, size_t len) {
        if (pos > HashedUpTo)
            HashGap(pos);
        int64_t end = pos + static_cast<int64_t>(len);
        if (end <= HashedUpTo)
            return;
        Md5.Update(data + (HashedUpTo - pos), static_cast<size_t>(end - HashedUpTo));
        HashedUpTo = end;
    }
    // Hashes what was never sent (only when the server reports more than this session sent).
    void HashGap(int64_t upTo) {
        std::vector<char> buffer(kCopyBlock);
        while (HashedUpTo < upTo) {
            size_t len =
                static_cast<size_t>(std::min<int64_t>(upTo - HashedUpTo, static_cast<int64_t>(kCopyBlock)));
            Source.ReadAt(buffer.data(), len, HashedUpTo);
            Md5.Update(buffer.data(), len);
            HashedUpTo += static_cast<int64_t>(len);
        }
    }
    std::string FinalMd5() {
        HashGap(Total);
        return Md5.FinalHex();
    }
    // Sets the chunk [offset, offset + len) as the request's body.
    void SetChunkBody(THttpRequest& req, int64_t offset, size_t len) {
        if (!Source.Encrypted()) {
            req.SetBodyFd(Source.Fd(), offset, static_cast<long long>(len));
            return;
        }
        if (Chunk.size() < len)
            Chunk.resize(len);
        Source.ReadAt(Chunk.data(), len, offset);
        req.SetBodyView(Chunk.data(), len);
    }

    std::string LocalPath;
    std::string FileName;
    TUploadSource Source;
    int64_t Total = 0; // bytes sent: the encrypted size for an encrypting account
    TMd5 Md5;
    int64_t HashedUpTo = 0;
    std::vector<char> Chunk;    // encrypted uploads only
    std::string HeadRevisionID; // of the final answer
};

std::string TGoogleDrive::BuildMetadataJson(const std::string& localPath, const std::string& parentFolderID,
                                            const std::string& contentDigest) {
    TJson meta = TJson::object();
    meta["name"] = ExtractFileName(localPath);
    if (!parentFolderID.empty())
        meta["parents"] = TJson::array({parentFolderID});
    if (!contentDigest.empty())
        meta["appProperties"] = DigestProperties(contentDigest);
    return ToCompactAsciiJson(meta);
}

std::string TGoogleDrive::UpdateMetadataJson(const std::string& contentDigest) const {
    // Only an account with a key can have stored digests: others keep the plain media update.
    if (contentDigest.empty() && !FContentKey)
        return {};
    return ToCompactAsciiJson(TJson{{"appProperties", DigestProperties(contentDigest)}});
}

bool TGoogleDrive::VerifyUploadedContent(TDriveFileInfo& info, const std::string& localMd5, int64_t localSize,
                                         const std::string& localPath, bool isNewFile,
                                         const std::string& headRevisionID) {
    if (info.FileID.empty())
        return false;
    bool md5Bad = !info.MD5.empty() && !SameText(info.MD5, localMd5);
    bool sizeBad = info.Size != 0 && info.Size != localSize;
    if (!md5Bad && !sizeBad)
        return true;
    LogErrorFmt("Drive yuklemesi dogrulanamadi: %s (yerel MD5=%s boyut=%lld, Drive MD5=%s boyut=%lld)",
                localPath.c_str(), localMd5.c_str(), static_cast<long long>(localSize), info.MD5.c_str(),
                static_cast<long long>(info.Size));
    const TDriveFileInfo bad = info;
    // Wrong content must not pass for a good backup later: a new file goes, and so does the head
    // revision a content update made (the revision list would offer it for a restore).
    if (isNewFile) {
        if (!DeleteFile(bad.FileID))
            LogWarnFmt("Hatali yuklenen Drive dosyasi silinemedi: %s", bad.FileID.c_str());
    } else {
        std::string revision = headRevisionID;
        std::vector<TDriveRevisionInfo> revisions;
        if (revision.empty() && TryListFileRevisions(bad.FileID, revisions))
            for (auto it = revisions.rbegin(); it != revisions.rend() && revision.empty(); ++it)
                if (SameText(it->MD5, bad.MD5))
                    revision = it->RevisionID;
        if (!revision.empty() && DeleteFileRevision(bad.FileID, revision))
            LogWarnFmt("Hatali Drive surumu silindi: %s (%s)", bad.FileID.c_str(), revision.c_str());
        else
            LogErrorFmt("Hatali Drive surumu silinemedi: %s (%s)", bad.FileID.c_str(),
                        revision.empty() ? "surum bulunamadi" : revision.c_str());
    }
    ShowInfo("Drive yükleme doğrulama hatası: " + localPath);
    SetError("Drive yuklemesi dogrulanamadi (MD5 uyusmuyor): " + ExtractFileName(localPath));
    info = TDriveFileInfo{};
    return false;
}

TDriveLookup TGoogleDrive::FindUploadedTwin(const std::string& parentFolderID, const std::string& name,
                                            const std::string& md5, int64_t size, TDriveFileInfo& twin) {
    twin = TDriveFileInfo{};
    std::vector<TDriveFileInfo> files;
    if (!TryListFiles(parentFolderID.empty() ? "root" : parentFolderID, files))
        return TDriveLookup::Failed;
    for (const auto& f : files)
        if (f.Name == name && !SameText(f.MimeType, kDriveFolderMimeType) && SameText(f.MD5, md5) &&
            f.Size == size) {
            twin = f;
            return TDriveLookup::Found;
        }
    return TDriveLookup::NotFound;
}

TDriveFileInfo TGoogleDrive::UploadFile(const std::string& localPath, const std::string& parentFolderID,
                                        const TUploadProgress& onProgress, const TFileIdentity* expected,
                                        const std::string& contentDigest) {
    if (!FileExists(localPath))
        throw EVaultrixError("Dosya bulunamadı: " + localPath);
    FLastError = TDriveError{};
    int64_t size = std::max<int64_t>(0, FileSize(localPath));
    if (size > kSinglePartLimit)
        return UploadFileResumable(localPath, parentFolderID, onProgress, expected, contentDigest);
    if (FAuth.GetValidToken().empty()) {
        ShowInfo("Hata: Token yüklü değil!");
        SetError("Google erisim tokeni yok.");
        return {};
    }
    try {
        std::string md5;
        TUploadSource source(localPath, expected, UploadKey());
        std::string content = ReadAllHashed(source, md5);
        const int64_t sent = static_cast<int64_t>(content.size());
        const std::string name = ExtractFileName(localPath);
        const std::string boundary = kBoundary;
        std::string body =
            MultipartBody(BuildMetadataJson(localPath, parentFolderID, contentDigest), content);
        content = std::string();
        THttpRequest req;
        req.Method = "POST";
        req.Kind = THttpRequestKind::Upload;
        req.Url = ApiUrl(std::string("/upload/drive/v3/files?uploadType=multipart&") + kUploadFields);
        req.SetBody(std::move(body));
        req.FreshConnection = true;
        int attempt = 0;
        THttpResponse resp = ExecuteWithRetry(
            [&] {
                if (++attempt > 1) {
                    // The last try's answer may be lost although Drive made the file: sending it
                    // again would leave two files of one name. The same bytes under the name are it.
                    TDriveFileInfo twin;
                    const TDriveLookup found = FindUploadedTwin(parentFolderID, name, md5, sent, twin);
                    if (found == TDriveLookup::Failed)
                        throw EVaultrixError("Drive yukleme sonucu denetlenemedi: " + name + " (" +
                                             FLastError.Message + ")");
                    if (found == TDriveLookup::Found) {
                        LogWarnFmt("Drive upload yaniti alinamamisti; dosya Drive'da bulundu: %s -> %s",
                                   name.c_str(), twin.FileID.c_str());
                        return SyntheticUploadAnswer(twin);
                    }
                }
                return SendAuthorized(req, "multipart/related; boundary=" + boundary);
            },
            RetryPolicy(), "Drive upload: " + name);
        LogDebugFmt("Upload HTTP %d: %s", resp.Status, name.c_str());
        bool isError = false;
        auto json = ParseUploadAnswer(resp.Body, isError);
        if (isError) {
            LogErrorFmt("Drive upload hatasi: %s", resp.Body.c_str());
            ShowInfo("Drive hatası: " + resp.Body);
            SetError("Drive upload hatasi (" + DriveErrorText(resp) + ")", &resp);
            return {};
        }
        if (!json) {
            SetError("Drive upload yaniti okunamadi (" + DriveErrorText(resp) + ")", &resp);
            return {};
        }
        TDriveFileInfo result = UploadResultFromJson(*json);
        VerifyUploadedContent(result, md5, sent, localPath, true, {});
        return result;
    } catch (const std::exception& e) {
        LogException("Upload istisna: " + localPath, e);
        ShowInfo(std::string("Upload hatası: ") + e.what());
        SetError(std::string("Drive upload hatasi: ") + e.what());
        return {};
    }
}

TDriveFileInfo TGoogleDrive::UploadFileResumable(const std::string& localPath,
                                                 const std::string& parentFolderID,
                                                 const TUploadProgress& onProgress,
                                                 const TFileIdentity* expected,
                                                 const std::string& contentDigest) {
    if (!FileExists(localPath))
        throw EVaultrixError("Dosya bulunamadı: " + localPath);
    return RunResumableUpload(
        ApiUrl(std::string("/upload/drive/v3/files?uploadType=resumable&") + kUploadFields), false,
        BuildMetadataJson(localPath, parentFolderID, contentDigest), localPath, onProgress, expected);
}

TDriveFileInfo TGoogleDrive::UpdateFileContent(const std::string& fileID, const std::string& localPath,
                                               const TUploadProgress& onProgress,
                                               const TFileIdentity* expected,
                                               const std::string& contentDigest) {
    if (Trim(fileID).empty())
        throw EVaultrixError("Guncellenecek Drive dosya ID bos.");
    if (!FileExists(localPath))
        throw EVaultrixError("Dosya bulunamadı: " + localPath);
    FLastError = TDriveError{};
    int64_t size = std::max<int64_t>(0, FileSize(localPath));
    if (size > kSinglePartLimit)
        return UpdateFileContentResumable(fileID, localPath, onProgress, expected, contentDigest);
    try {
        std::string md5;
        TUploadSource source(localPath, expected, UploadKey());
        std::string content = ReadAllHashed(source, md5);
        const int64_t sent = static_cast<int64_t>(content.size());
        THttpRequest req;
        req.Method = "PATCH";
        req.Kind = THttpRequestKind::Upload;
        const std::string metadata = UpdateMetadataJson(contentDigest);
        std::string contentType = "application/octet-stream";
        if (metadata.empty()) {
            req.Url = ApiUrl("/upload/drive/v3/files/" + fileID + "?uploadType=media&" + kUploadFields);
            req.SetBody(std::move(content));
        } else {
            // Content and digest change in one request: the digest never names other bytes.
            req.Url = ApiUrl("/upload/drive/v3/files/" + fileID + "?uploadType=multipart&" + kUploadFields);
            req.SetBody(MultipartBody(metadata, content));
            contentType = std::string("multipart/related; boundary=") + kBoundary;
        }
        content = std::string();
        // A repeat after a lost answer costs at most one more revision with the same bytes.
        THttpResponse resp =
            SendWithRetry(req, contentType, "Drive guncelleme: " + ExtractFileName(localPath));
        LogDebugFmt("Drive update HTTP %d: %s", resp.Status, ExtractFileName(localPath).c_str());
        if (onProgress)
            onProgress(sent, sent);
        bool isError = false;
        auto json = ParseUploadAnswer(resp.Body, isError);
        if (isError) {
            LogErrorFmt("Drive update hatasi: %s", resp.Body.c_str());
            ShowInfo("Drive güncelleme hatası: " + resp.Body);
            SetError("Drive guncelleme hatasi (" + DriveErrorText(resp) + ")", &resp);
            return {};
        }
        if (!json) {
            SetError("Drive guncelleme yaniti okunamadi (" + DriveErrorText(resp) + ")", &resp);
            return {};
        }
        TDriveFileInfo result = UploadResultFromJson(*json);
        VerifyUploadedContent(result, md5, sent, localPath, false, JsonTextMember(*json, "headRevisionId"));
        return result;
    } catch (const std::exception& e) {
        LogException("Drive dosya guncelleme istisnasi: " + localPath, e);
        ShowInfo(std::string("Drive güncelleme hatası: ") + e.what());
        SetError(std::string("Drive guncelleme hatasi: ") + e.what());
        return {};
    }
}

TDriveFileInfo TGoogleDrive::UpdateFileContentResumable(const std::string& fileID,
                                                        const std::string& localPath,
                                                        const TUploadProgress& onProgress,
                                                        const TFileIdentity* expected,
                                                        const std::string& contentDigest) {
    if (Trim(fileID).empty())
        throw EVaultrixError("Guncellenecek Drive dosya ID bos.");
    if (!FileExists(localPath))
        throw EVaultrixError("Dosya bulunamadı: " + localPath);
    const std::string metadata = UpdateMetadataJson(contentDigest);
    return RunResumableUpload(
        ApiUrl("/upload/drive/v3/files/" + fileID + "?uploadType=resumable&" + kUploadFields), true,
        metadata.empty() ? std::string("{}") : metadata, localPath, onProgress, expected);
}

TDriveFileInfo TGoogleDrive::RunResumableUpload(const std::string& address, bool usePatch,
                                                const std::string& metadataJson, const std::string& localPath,
                                                const TUploadProgress& onProgress,
                                                const TFileIdentity* expected) {
    FLastError = TDriveError{};
    try {
        TResumableSession s(localPath, expected, UploadKey());
        TDriveFileInfo result;
        // An expired session is replaced once by a fresh one; the bytes go again from the start.
        for (int round = 0; round < 2; ++round) {
            std::string session;
            if (!StartResumableSession(address, usePatch, s.Total, metadataJson, session))
                return {};
            bool sessionGone = false;
            result = SendResumableChunks(session, s, onProgress, sessionGone);
            if (!sessionGone)
                break;
            if (round == 0)
                LogWarnFmt("Resumable oturum gecersiz, yeni oturum aciliyor: %s", s.FileName.c_str());
        }
        if (result.FileID.empty()) {
            if (FLastError.Message.empty())
                SetError("Drive yuklemesi tamamlanamadi: " + s.FileName);
            return {};
        }
        VerifyUploadedContent(result, s.FinalMd5(), s.Total, localPath, !usePatch, s.HeadRevisionID);
        if (!result.FileID.empty())
            LogInfoFmt("Resumable upload tamam: %s -> %s (%lld B)", s.FileName.c_str(), result.FileID.c_str(),
                       static_cast<long long>(result.Size));
        return result;
    } catch (const std::exception& e) {
        LogException("Resumable upload istisna: " + localPath, e);
        ShowInfo(std::string("Upload hatası: ") + e.what());
        SetError(std::string("Drive upload hatasi: ") + e.what());
        return {};
    }
}

bool TGoogleDrive::StartResumableSession(const std::string& address, bool usePatch, int64_t totalSize,
                                         const std::string& metadataJson, std::string& sessionAddress) {
    sessionAddress.clear();
    THttpRequest req;
    req.Method = usePatch ? "PATCH" : "POST";
    req.Url = address;
    req.AddHeader("X-Upload-Content-Type", "application/octet-stream");
    req.AddHeader("X-Upload-Content-Length", std::to_string(totalSize));
    req.SetBody(metadataJson);
    // A session whose start answer was lost is only an unused session: repeating is safe.
    THttpResponse resp;
    try {
        resp = SendWithRetry(req, "application/json; charset=UTF-8", "Resumable init");
    } catch (const std::exception& e) {
        LogException("Resumable init istisna: " + address, e);
        SetError(std::string("Drive yukleme oturumu acilamadi: ") + e.what());
        return false;
    }
    if (resp.Status == 200) {
        sessionAddress = resp.Header("Location");
        if (!sessionAddress.empty())
            return true;
        LogError("Resumable init: Location header yok");
        SetError("Drive yukleme oturumu acilamadi (adres yok)", &resp);
        return false;
    }
    LogErrorFmt("Resumable init HTTP %d: %s", resp.Status, resp.Body.c_str());
    SetError("Drive yukleme oturumu acilamadi (" + DriveErrorText(resp) + ")", &resp);
    return false;
}

bool TGoogleDrive::QueryResumableOffset(const std::string& sessionAddress, int64_t totalSize,
                                        int64_t& nextOffset, THttpResponse& answer) {
    THttpRequest req;
    req.Method = "PUT";
    req.Url = sessionAddress;
    req.AddHeader("Content-Range", Format("bytes */%lld", static_cast<long long>(totalSize)));
    try {
        answer = Paced(*FSessionClient, req);
    } catch (const EHttpError& e) {
        LogWarnFmt("Resumable durum sorgusu basarisiz: %s", e.what());
        answer = THttpResponse{};
        return false;
    }
    if (answer.Status == 200 || answer.Status == 201) {
        nextOffset = totalSize;
        return true;
    }
    if (answer.Status != 308)
        return false;
    // No usable Range: the server kept nothing we can count on.
    if (!ParseResumableRange(answer.Header("Range"), nextOffset))
        nextOffset = 0;
    return true;
}

TDriveFileInfo TGoogleDrive::SendResumableChunks(const std::string& sessionAddress, TResumableSession& s,
                                                 const TUploadProgress& onProgress, bool& sessionGone) {
    sessionGone = false;
    const int64_t total = s.Total;
    const long long T = static_cast<long long>(total);
    LogDebugFmt("Resumable session acildi: %s (boyut=%lld)", s.FileName.c_str(), T);
    const auto start = std::chrono::steady_clock::now();
    const TRetryPolicy policy = RetryPolicy();
    long long lastLineMs = -1;
    int64_t offset = 0;
    // Failures in a row while the session did not advance; progress starts the count again, so a
    // long upload over a flaky line is not given up as long as each try moves it on.
    int failures = 0;

    auto completed = [&](const THttpResponse& answer) -> TDriveFileInfo {
        auto json = TryParseJson(answer.Body);
        const bool ok = json && json->is_object() && !json->contains("error");
        TDriveFileInfo result = ok ? UploadResultFromJson(*json) : TDriveFileInfo{};
        if (ok)
            s.HeadRevisionID = JsonTextMember(*json, "headRevisionId");
        else
            SetError("Drive yukleme yaniti okunamadi (" + DriveErrorText(answer) + ")", &answer);
        if (onProgress)
            onProgress(total, total);
        return result;
    };
    auto progressLine = [&] {
        long long elapsed = MillisSince(start);
        if (lastLineMs >= 0 && elapsed - lastLineMs < kProgressLogIntervalMs && offset < total)
            return;
        double remainingMin = (offset > 0 && elapsed > 0)
                                  ? (elapsed / 1000.0) * static_cast<double>(total - offset) / offset / 60.0
                                  : 0.0;
        LogInfoFmt("Drive upload ilerleme: %s %.1f%% (%lld / %lld MB), kalan yaklasik %.1f dk",
                   s.FileName.c_str(), total > 0 ? offset * 100.0 / total : 100.0,
                   static_cast<long long>(offset / 1048576), T / 1048576, remainingMin);
        lastLineMs = elapsed;
    };
    auto giveUp = [&](const std::string& failure) -> TDriveFileInfo {
        LogException("Chunk PUT nihai hata", EVaultrixError(failure));
        SetError("Drive yuklemesi ilerlemiyor: " + failure);
        return {};
    };

    while (offset < total) {
        const size_t len = static_cast<size_t>(std::min<int64_t>(total - offset, kChunkSize));
        const long long A = offset, B = offset + static_cast<int64_t>(len) - 1;
        THttpRequest req;
        req.Method = "PUT";
        req.Kind = THttpRequestKind::Upload;
        req.Url = sessionAddress;
        req.AddHeader("Content-Range", Format("bytes %lld-%lld/%lld", A, B, T));
        s.SetChunkBody(req, offset, len);
        int64_t seen = offset;
        req.OnBodyRead = [&](const char* data, size_t n) {
            s.Observe(seen, data, n);
            seen += static_cast<int64_t>(n);
        };

        THttpResponse resp;
        bool answered = false;
        std::string failure;
        try {
            resp = Paced(*FSessionClient, req);
            answered = true;
            if (IsTemporaryHttpAnswer(resp))
                failure = Format("HTTP %d", resp.Status);
        } catch (const EHttpError& e) {
            if (!e.IsTemporary())
                throw;
            failure = e.what();
        }

        if (!failure.empty()) {
            ++failures;
            LogWarnFmt("Chunk PUT hata (deneme %d): %s", failures, failure.c_str());
            if (RetryWait(RetryDelayMs(policy, failures, answered ? &resp : nullptr))) {
                LogWarnFmt("Resumable upload durdurma istegiyle kesildi: %s", s.FileName.c_str());
                SetError("Drive yuklemesi durdurma istegiyle kesildi: " + s.FileName);
                return {};
            }
            // The server may hold part of what was sent, or less than we think: ask, then resume.
            // This is also the last look before giving up: the session may have moved on after all.
            int64_t next = offset;
            THttpResponse answer;
            if (QueryResumableOffset(sessionAddress, total, next, answer)) {
                if (answer.Status == 200 || answer.Status == 201)
                    return completed(answer);
                if (next > offset) {
                    LogWarnFmt("Chunk durumu sorgulandi, yukleme %lld byte konumuna kadar ulasmis.",
                               static_cast<long long>(next));
                    failures = 0;
                }
                offset = std::min(next, total);
            } else if (answer.Status == 404 || answer.Status == 410) {
                sessionGone = true;
                return {};
            }
            if (failures >= kChunkAttempts)
                return giveUp(failure);
            continue;
        }

        LogDebugFmt("Chunk %lld-%lld/%lld -> HTTP %d", A, B, T, resp.Status);
        if (resp.Status == 200 || resp.Status == 201)
            return completed(resp);
        if (resp.Status == 308) {
            // The server says how much it kept; it may be less than the chunk.
            int64_t next = 0;
            if (!ParseResumableRange(resp.Header("Range"), next))
                next = 0;
            if (next < offset + static_cast<int64_t>(len))
                LogWarnFmt("Drive parcanin bir bolumunu aldi: %lld / %lld", static_cast<long long>(next),
                           B + 1);
            if (next <= offset) {
                if (++failures >= kChunkAttempts)
                    return giveUp("Yukleme ilerlemiyor");
            } else {
                failures = 0;
            }
            offset = std::min(next, total);
            if (onProgress)
                onProgress(offset, total);
            progressLine();
            continue;
        }
        // Anything else, a redirect included: the session address is never followed elsewhere.
        LogErrorFmt("Resumable chunk hata HTTP %d: %s", resp.Status, resp.Body.c_str());
        SetError("Drive yuklemesi reddedildi (" + DriveErrorText(resp) + ")", &resp);
        sessionGone = resp.Status == 404 || resp.Status == 410;
        return {};
    }
    // Every byte is held but no final answer came: the session's status carries the file.
    int64_t next = 0;
    THttpResponse answer;
    if (QueryResumableOffset(sessionAddress, total, next, answer) &&
        (answer.Status == 200 || answer.Status == 201))
        return completed(answer);
    LogErrorFmt("Resumable upload tamamlanamadi: %s (HTTP %d)", s.FileName.c_str(), answer.Status);
    SetError("Drive yuklemesi tamamlanamadi (" + DriveErrorText(answer) + ")", &answer);
    return {};
}

} // namespace vaultrix
