#include "drive/uGoogleDrive.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "foundation/uJson.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtils.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uPlatform.h"

namespace vaultrix {

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kResponseTimeoutMs = 1800000;
constexpr int kMaxFolderDepth = 64;

// Drive's query literal: backslashes first, then quotes.
std::string EscapeQueryLiteral(const std::string& value) {
    return ReplaceAll(ReplaceAll(value, "\\", "\\\\"), "'", "\\'");
}

bool TryParseUtcIso(const std::string& s, TDateTime& value) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, consumed = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6)
        return false;
    size_t pos = static_cast<size_t>(consumed);
    int millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        int digits = 0;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits)
            if (digits < 3)
                millis = millis * 10 + (s[pos] - '0');
        if (digits == 0)
            return false;
        for (; digits < 3; ++digits)
            millis *= 10;
    }
    long offsetSeconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0, n = 0;
        if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &n) != 2)
            return false;
        offsetSeconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
        pos += 1 + static_cast<size_t>(n);
    } else {
        return false; // no zone: not a UTC time
    }
    if (pos != s.size())
        return false;
    TDateTimeParts p{y, mo, d, h, mi, sec, 0};
    TDateTime check = 0;
    if (!TryEncodeDateTime(p, check))
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi,
    tm.tm_sec = sec;
    std::time_t t = timegm(&tm) - offsetSeconds;
    value = UnixToLocalDateTime(t) + millis / 86400000.0;
    return true;
}

TDriveRevisionInfo RevisionFromJson(const TJson& item) {
    TDriveRevisionInfo r;
    r.RevisionID = JsonTextMember(item, "id");
    r.ModifiedTime = TGoogleDrive::ParseDriveDateTime(JsonTextMember(item, "modifiedTime"));
    if (item.contains("size"))
        r.Size = DriveNumber(item["size"]);
    r.MD5 = JsonTextMember(item, "md5Checksum");
    r.KeepForever = SameText(JsonTextMember(item, "keepForever"), "true");
    r.OriginalFilename = JsonTextMember(item, "originalFilename");
    return r;
}

} // namespace

int64_t DriveNumber(const TJson& value) {
    long long n = 0;
    return TryStrToInt64(JsonValueText(value), n) ? n : 0;
}

TDriveFileInfo DriveFileInfoFromJson(const TJson& item) {
    TDriveFileInfo f;
    if (!item.is_object())
        return f;
    f.FileID = JsonTextMember(item, "id");
    f.Name = JsonTextMember(item, "name");
    if (item.contains("size"))
        f.Size = DriveNumber(item["size"]);
    f.MimeType = JsonTextMember(item, "mimeType");
    f.MD5 = JsonTextMember(item, "md5Checksum");
    f.ModifiedTime = TGoogleDrive::ParseDriveDateTime(JsonTextMember(item, "modifiedTime"));
    return f;
}

TGoogleDrive::TGoogleDrive(TGoogleAuth& auth) : FAuth(auth), FHttpClient(std::make_unique<THttpClient>()) {
    FHttpClient->SetConnectTimeoutMs(kConnectTimeoutMs);
    FHttpClient->SetResponseTimeoutMs(kResponseTimeoutMs);
    FHttpClient->SetFollowRedirects(true);
}

TGoogleDrive::~TGoogleDrive() = default;

bool TGoogleDrive::IsRetryableStatus(int status) {
    return IsTemporaryHttpStatus(status);
}

void TGoogleDrive::Sleep(int ms) const {
    if (FSleep)
        FSleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string TGoogleDrive::ApiUrl(const std::string& pathAndQuery) const {
    return GoogleApiBaseUrl() + pathAndQuery;
}

THttpHeaders TGoogleDrive::BuildAuthHeaders(const std::string& contentType) {
    THttpHeaders headers{{"Authorization", "Bearer " + FAuth.GetValidToken()}};
    if (!contentType.empty())
        headers.emplace_back("Content-Type", contentType);
    return headers;
}

THttpResponse TGoogleDrive::SendAuthorized(THttpRequest request, const std::string& contentType) {
    const THttpHeaders extra = request.Headers;
    auto withAuth = [&] {
        request.Headers = BuildAuthHeaders(contentType);
        request.Headers.insert(request.Headers.end(), extra.begin(), extra.end());
    };
    withAuth();
    THttpResponse resp = FHttpClient->Execute(request);
    // A token can die before its clock says so (revoked, forced expiry): refresh once, repeat once.
    if (resp.Status == 401 && FAuth.ForceRefresh()) {
        LogInfo("Drive 401 yaniti: token yenilendi, istek tekrarlaniyor");
        withAuth();
        resp = FHttpClient->Execute(request);
    }
    return resp;
}

std::string TGoogleDrive::NormalizeRelativePath(const std::string& path) {
    std::string s = ReplaceAll(path, "\\", "/");
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

TDateTime TGoogleDrive::ParseDriveDateTime(const std::string& text) {
    std::string s = Trim(text);
    if (s.empty())
        return 0;
    TDateTime value = 0;
    if (TryParseUtcIso(s, value))
        return value;
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z'))
        s.pop_back();
    if (auto t = s.find('T'); t != std::string::npos) {
        std::string time = s.substr(t + 1);
        time = time.substr(0, time.find('.'));
        std::string joined = s.substr(0, t) + " " + time;
        if (TryParseDateTimeISO(joined, value))
            return value;
        if (TryParseDateTimeRegional(joined, value))
            return value;
        return 0;
    }
    if (TryParseDateTimeISO(s, value) || TryParseDateTimeRegional(s, value))
        return value;
    return 0;
}

std::string TGoogleDrive::FindSubFolder(const std::string& parentFolderID, const std::string& folderName) {
    try {
        const std::string query = "'" + parentFolderID + "' in parents and name='" +
                                  EscapeQueryLiteral(folderName) + "' and mimeType='" + kDriveFolderMimeType +
                                  "' and trashed=false";
        THttpRequest req;
        req.Url = ApiUrl("/drive/v3/files?fields=files(id,name)&q=" + UrlEncode(query));
        THttpResponse resp = SendAuthorized(req);
        auto json = TryParseJson(resp.Body);
        if (!json || !json->is_object() || !json->contains("files") || !(*json)["files"].is_array())
            return {};
        // Drive may match names ignoring case; only the exact name is the folder we want.
        for (const auto& item : (*json)["files"])
            if (JsonTextMember(item, "name") == folderName)
                return JsonTextMember(item, "id");
        return {};
    } catch (const std::exception& e) {
        LogException("FindSubFolder: " + folderName, e);
        return {};
    }
}

std::string TGoogleDrive::CreateFolder(const std::string& folderName, const std::string& parentFolderID) {
    TJson body = TJson::object();
    body["name"] = folderName;
    body["mimeType"] = kDriveFolderMimeType;
    if (!parentFolderID.empty())
        body["parents"] = TJson::array({parentFolderID});
    THttpRequest req;
    req.Method = "POST";
    req.Url = ApiUrl("/drive/v3/files?fields=id,name");
    req.SetBody(ToCompactAsciiJson(body));
    THttpResponse resp = SendAuthorized(req, "application/json");
    if (resp.Status == 200) {
        auto json = TryParseJson(resp.Body);
        if (json && json->is_object() && json->contains("error")) {
            LogErrorFmt("Klasor olusturma API hatasi: %s", resp.Body.c_str());
            ShowInfo("Klasör oluşturma hatası: " + resp.Body);
            return {};
        }
        return json && json->is_object() ? JsonTextMember(*json, "id") : std::string();
    }
    LogErrorFmt("Klasor olusturma HTTP %d: %s", resp.Status, resp.Body.c_str());
    ShowInfo("Klasör oluşturma hatası (HTTP " + std::to_string(resp.Status) + "): " + resp.Body);
    return {};
}

std::string TGoogleDrive::EnsureFolderPath(const std::string& rootFolderID, const std::string& relativePath) {
    const std::string path = NormalizeRelativePath(relativePath);
    if (path.empty())
        return rootFolderID;
    std::string parent = rootFolderID, accumulated;
    for (const auto& segment : SplitString(path, '/')) {
        if (segment.empty())
            continue;
        accumulated = accumulated.empty() ? segment : accumulated + "/" + segment;
        const std::string key = rootFolderID + "|" + accumulated;
        std::string id;
        if (auto it = FFolderCache.find(key); it != FFolderCache.end()) {
            id = it->second;
        } else {
            id = FindSubFolder(parent, segment);
            if (id.empty()) {
                LogDebugFmt("Alt klasor olusturuluyor: %s (parent=%s)", segment.c_str(), parent.c_str());
                id = CreateFolder(segment, parent);
                if (id.empty()) {
                    LogErrorFmt("Alt klasor olusturulamadi: %s (parent=%s)", segment.c_str(), parent.c_str());
                    return {};
                }
                LogDebugFmt("Alt klasor olusturuldu: %s -> %s", segment.c_str(), id.c_str());
            }
            FFolderCache[key] = id;
        }
        parent = id;
    }
    return parent;
}

bool TGoogleDrive::TryListFiles(const std::string& parentFolderID, std::vector<TDriveFileInfo>& files) {
    std::string pageToken;
    do {
        std::string url = ApiUrl(
            "/drive/v3/"
            "files?pageSize=1000&fields=nextPageToken,files(id,name,size,md5Checksum,mimeType,modifiedTime)");
        if (!parentFolderID.empty())
            url += "&q=" + UrlEncode("'" + parentFolderID + "' in parents and trashed=false");
        if (!pageToken.empty())
            url += "&pageToken=" + UrlEncode(pageToken);
        THttpRequest req;
        req.Url = url;
        THttpResponse resp = SendAuthorized(req);
        pageToken.clear();
        auto json = TryParseJson(resp.Body);
        if (resp.Status != 200 || !json || !json->is_object()) {
            LogWarnFmt("Drive listeleme HTTP %d: %s", resp.Status, resp.Body.c_str());
            return false;
        }
        if (json->contains("files") && (*json)["files"].is_array())
            for (const auto& item : (*json)["files"])
                files.push_back(DriveFileInfoFromJson(item));
        if (json->contains("nextPageToken"))
            pageToken = JsonValueText((*json)["nextPageToken"]);
    } while (!pageToken.empty());
    return true;
}

std::vector<TDriveFileInfo> TGoogleDrive::ListFiles(const std::string& parentFolderID) {
    std::vector<TDriveFileInfo> files;
    try {
        TryListFiles(parentFolderID, files);
        return files;
    } catch (const std::exception& e) {
        ShowInfo(std::string("Liste hatası: ") + e.what());
        return {};
    }
}

TDriveFileInfo TGoogleDrive::FindFileInFolder(const std::string& parentFolderID,
                                              const std::string& fileName) {
    if (Trim(parentFolderID).empty() || Trim(fileName).empty())
        return {};
    for (const auto& f : ListFiles(parentFolderID))
        if (SameText(f.Name, fileName) && !SameText(f.MimeType, kDriveFolderMimeType))
            return f;
    return {};
}

TDriveFileInfo TGoogleDrive::GetFileMetadata(const std::string& fileID) {
    try {
        THttpRequest req;
        req.Url =
            ApiUrl("/drive/v3/files/" + fileID + "?fields=id,name,size,md5Checksum,mimeType,modifiedTime");
        THttpResponse resp = SendAuthorized(req);
        auto json = TryParseJson(resp.Body);
        return json ? DriveFileInfoFromJson(*json) : TDriveFileInfo{};
    } catch (const std::exception& e) {
        ShowInfo(std::string("Metadata hatası: ") + e.what());
        return {};
    }
}

bool TGoogleDrive::DownloadToFile(const std::string& url, const std::string& destPath,
                                  const TUploadProgress& onProgress) {
    const std::string temp = destPath + ".part";
    const std::string dir = ExtractFileDir(destPath);
    if (!dir.empty() && !ForceDirectories(dir))
        throw EVaultrixError("Klasor olusturulamadi: " + dir);
    std::remove(temp.c_str());
    THttpRequest req;
    req.Url = url;
    req.ResponseFile = temp;
    THttpResponse resp = SendAuthorized(req);
    bool ok = resp.Status == 200 && FileExists(temp);
    if (!ok) {
        std::remove(temp.c_str());
        LogWarnFmt("Drive indirme HTTP %d: %s", resp.Status, resp.Body.c_str());
        return false;
    }
    const int64_t size = FileSize(temp);
    // rename() replaces the target in one step: the final name never holds a partial file.
    if (std::rename(temp.c_str(), destPath.c_str()) != 0)
        throw EVaultrixError("Indirilen dosya yerine konamadi: " + destPath);
    if (onProgress)
        onProgress(size, size);
    return true;
}

bool TGoogleDrive::DownloadFile(const std::string& fileID, const std::string& destPath,
                                const TUploadProgress& onProgress) {
    try {
        return DownloadToFile(ApiUrl("/drive/v3/files/" + fileID + "?alt=media"), destPath, onProgress);
    } catch (const std::exception& e) {
        std::remove((destPath + ".part").c_str());
        LogException("Indirme istisna: " + destPath, e);
        ShowInfo(std::string("İndirme hatası: ") + e.what());
        return false;
    }
}

bool TGoogleDrive::DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                                        const std::string& destPath, const TUploadProgress& onProgress) {
    if (Trim(fileID).empty() || Trim(revisionID).empty())
        throw EVaultrixError("Drive surum indirme icin dosya ya da surum kimligi bos.");
    try {
        return DownloadToFile(ApiUrl("/drive/v3/files/" + fileID + "/revisions/" + revisionID + "?alt=media"),
                              destPath, onProgress);
    } catch (const std::exception& e) {
        std::remove((destPath + ".part").c_str());
        LogException("Drive surum indirme istisnasi: " + destPath, e);
        ShowInfo(std::string("Surum indirme hatasi: ") + e.what());
        return false;
    }
}

bool TGoogleDrive::DeleteFile(const std::string& fileID) {
    try {
        THttpRequest req;
        req.Method = "DELETE";
        req.Url = ApiUrl("/drive/v3/files/" + fileID);
        return SendAuthorized(req).Status == 204;
    } catch (const std::exception&) {
        return false;
    }
}

bool TGoogleDrive::GetStorageQuota(TDriveStorageQuota& quota) {
    quota = TDriveStorageQuota{};
    try {
        THttpRequest req;
        req.Url = ApiUrl("/drive/v3/about?fields=storageQuota(limit,usage,usageInDrive,usageInDriveTrash)");
        THttpResponse resp = SendAuthorized(req);
        if (resp.Status != 200) {
            LogWarnFmt("Drive kota bilgisi alinamadi HTTP %d: %s", resp.Status, resp.Body.c_str());
            return false;
        }
        auto json = TryParseJson(resp.Body);
        if (!json || !json->is_object() || !json->contains("storageQuota") ||
            !(*json)["storageQuota"].is_object())
            return false;
        const TJson& q = (*json)["storageQuota"];
        if (q.contains("limit"))
            quota.LimitBytes = DriveNumber(q["limit"]);
        if (q.contains("usage"))
            quota.UsedBytes = DriveNumber(q["usage"]);
        if (q.contains("usageInDrive"))
            quota.UsedInDriveBytes = DriveNumber(q["usageInDrive"]);
        if (q.contains("usageInDriveTrash"))
            quota.TrashBytes = DriveNumber(q["usageInDriveTrash"]);
        return true;
    } catch (const std::exception& e) {
        LogException("Drive kota sorgu hatasi", e);
        ShowInfo(std::string("Drive kota bilgisi alınamadı: ") + e.what());
        return false;
    }
}

int64_t TGoogleDrive::GetFolderSize(const std::string& folderID) {
    return FolderSizeRecursive(folderID, 0);
}

int64_t TGoogleDrive::FolderSizeRecursive(const std::string& folderID, int depth) {
    if (Trim(folderID).empty() || depth > kMaxFolderDepth)
        return 0;
    int64_t total = 0;
    for (const auto& f : ListFiles(folderID))
        total +=
            SameText(f.MimeType, kDriveFolderMimeType) ? FolderSizeRecursive(f.FileID, depth + 1) : f.Size;
    return total;
}

std::vector<TDriveRevisionInfo> TGoogleDrive::ListFileRevisions(const std::string& fileID) {
    std::vector<TDriveRevisionInfo> list;
    if (Trim(fileID).empty())
        return list;
    std::string pageToken;
    do {
        try {
            std::string url =
                ApiUrl("/drive/v3/files/" + fileID +
                       "/revisions?pageSize=200&fields=nextPageToken,revisions(id,modifiedTime,size,"
                       "md5Checksum,keepForever,originalFilename)");
            if (!pageToken.empty())
                url += "&pageToken=" + UrlEncode(pageToken);
            THttpRequest req;
            req.Url = url;
            THttpResponse resp = SendAuthorized(req);
            pageToken.clear();
            if (resp.Status != 200) {
                LogWarnFmt("Drive revision listesi HTTP %d: %s", resp.Status, resp.Body.c_str());
                return {};
            }
            auto json = TryParseJson(resp.Body);
            if (!json || !json->is_object())
                return {};
            if (json->contains("revisions") && (*json)["revisions"].is_array())
                for (const auto& item : (*json)["revisions"])
                    list.push_back(RevisionFromJson(item));
            if (json->contains("nextPageToken"))
                pageToken = JsonValueText((*json)["nextPageToken"]);
        } catch (const std::exception& e) {
            LogException("Drive revision listeleme istisnasi: " + fileID, e);
            return {};
        }
    } while (!pageToken.empty());
    return list;
}

bool TGoogleDrive::SetRevisionKeepForever(const std::string& fileID, const std::string& revisionID,
                                          bool keepForever) {
    if (Trim(fileID).empty() || Trim(revisionID).empty())
        return false;
    try {
        TJson body = TJson::object();
        body["keepForever"] = keepForever;
        THttpRequest req;
        req.Method = "PATCH";
        req.Url = ApiUrl("/drive/v3/files/" + fileID + "/revisions/" + revisionID + "?fields=id,keepForever");
        req.SetBody(ToCompactAsciiJson(body));
        THttpResponse resp = SendAuthorized(req, "application/json");
        if (resp.Status == 200)
            return true;
        LogWarnFmt("Drive revision keepForever HTTP %d: %s", resp.Status, resp.Body.c_str());
        return false;
    } catch (const std::exception& e) {
        LogException("Drive revision keepForever istisnasi", e);
        return false;
    }
}

} // namespace vaultrix
