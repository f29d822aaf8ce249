/*
 * Wraps the Google Drive v3 REST API for a backup program: folder look-up and creation, paged
 * listings, file metadata, downloads of whole files and of single revisions, deletes, revision
 * pinning, quota and folder size. Every request is built here and sent through SendAuthorized
 * inside ExecuteWithRetry; SendAuthorized adds a bearer token from the shared TGoogleAuth, waits
 * on the request pacer and repeats once after a forced token refresh on 401. Failures are recorded
 * in FLastError through SetError, so a caller reads it after a false or empty result. FFolderCache
 * keeps folder IDs per root and relative path, so EnsureFolderPath looks each segment up only once
 * per object. Downloads read the listed size first, stream into a private ".part" file held to
 * that size, and only then rename or decrypt it to the final name.
 */
#include "drive/uGoogleDrive.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "drive/uDriveAnswers.h"
#include "foundation/uLogger.h"
#include "foundation/uRequestPacer.h"
#include "platform/uAtomicFile.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Connect limit of 30 s and whole-response limit of 30 min; the constructor passes both to
// SetTimeouts, and NewSibling copies whatever values are current.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kResponseTimeoutMs = 1800000;
// Deepest nesting FolderSizeRecursive descends to; folders below it are not listed and add nothing
// to the total.
constexpr int kMaxFolderDepth = 64;
// Every files call says the program understands shared drives, so a root folder inside one works.
constexpr const char* kAllDrives = "supportsAllDrives=true";

// Drive's query literal: backslashes first, then quotes.
std::string EscapeQueryLiteral(const std::string& value) {
    // Backslashes must be doubled before quotes are escaped: "a'b" becomes "a\'b", while the other
    // order would double the backslash just added and give "a\\'b", which ends the literal early.
    return ReplaceAll(ReplaceAll(value, "\\", "\\\\"), "'", "\\'");
}

// Strict parse of "YYYY-MM-DDThh:mm:ss" with an optional fraction and a required zone of Z or
// ±hh:mm; any other shape returns false so that ParseDriveDateTime can try its looser fallbacks.
bool TryParseUtcIso(const std::string& s, TDateTime& value) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, consumed = 0;
    // All six fields must convert; %n stores how many characters they used, so the rest of the
    // text is read from that position.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6)
        return false;
    size_t pos = static_cast<size_t>(consumed);
    int millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        int digits = 0;
        // Every digit of the fraction is consumed, but only the first three count: ".123456" gives
        // 123 ms.
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits)
            if (digits < 3)
                millis = millis * 10 + (s[pos] - '0');
        // A dot with no digit after it is not a valid fraction.
        if (digits == 0)
            return false;
        // Short fractions are scaled to milliseconds: ".5" reads as 5, then becomes 50 and 500.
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
        // "+02:30" gives 2*3600 + 30*60 = 9000 seconds; a '-' sign makes it -9000.
        offsetSeconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
        // Steps over the sign and the characters sscanf read, so the end-of-text check below sees
        // only what follows the offset.
        pos += 1 + static_cast<size_t>(n);
    } else {
        return false; // no zone: not a UTC time
    }
    // Trailing text after the zone makes the whole string invalid rather than partly read.
    if (pos != s.size())
        return false;
    TDateTimeParts p{y, mo, d, h, mi, sec, 0};
    TDateTime check = 0;
    // Only the validation matters here: fields TryEncodeDateTime refuses (month 13, hour 25) fail
    // the parse before timegm could roll them into another day.
    if (!TryEncodeDateTime(p, check))
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi,
    tm.tm_sec = sec;
    // timegm reads the fields as UTC; subtracting the offset gives the real instant, so
    // 12:00+02:00 becomes 10:00 UTC.
    std::time_t t = timegm(&tm) - offsetSeconds;
    // TDateTime counts in days, so the milliseconds are added as a fraction of the 86,400,000 ms
    // in a day: 500 ms adds about 0.0000058.
    value = UnixToLocalDateTime(t) + millis / 86400000.0;
    return true;
}

// Builds one revision record from a revisions.list item; a missing field leaves its text empty and
// size stays at its default because it is read only when present.
TDriveRevisionInfo RevisionFromJson(const TJson& item) {
    TDriveRevisionInfo r;
    r.RevisionID = JsonTextMember(item, "id");
    r.ModifiedTime = TGoogleDrive::ParseDriveDateTime(JsonTextMember(item, "modifiedTime"));
    if (item.contains("size"))
        r.Size = DriveNumber(item["size"]);
    r.MD5 = JsonTextMember(item, "md5Checksum");
    // keepForever is compared as text, case-insensitively; a missing member counts as not pinned.
    r.KeepForever = SameText(JsonTextMember(item, "keepForever"), "true");
    r.OriginalFilename = JsonTextMember(item, "originalFilename");
    return r;
}

// Bytes an answer may have beyond a small file's listed size, so that an error text still arrives.
constexpr int64_t kErrorAnswerAllowance = 16384;

// Drive's answer for a revision it does not hand out (only the head and pinned ones).
bool IsRevisionRefusal(const THttpResponse& answer) {
    return answer.Status == 403 &&
           answer.Body.find("cannot be downloaded by the authenticated user") != std::string::npos;
}

} // namespace

// Drive hands out only pinned revisions and the head one; with an empty head ID only pinned
// revisions qualify.
bool IsRevisionDownloadable(const TDriveRevisionInfo& revision, const std::string& headRevisionID) {
    return revision.KeepForever || (!headRevisionID.empty() && revision.RevisionID == headRevisionID);
}

void MarkDownloadableRevisions(std::vector<TDriveRevisionInfo>& revisions,
                               const std::string& headRevisionID) {
    // When Drive gave no head ID, the newest revision by modified time stands in for it.
    std::string head = headRevisionID;
    if (head.empty()) {
        const TDriveRevisionInfo* newest = nullptr;
        for (const auto& r : revisions)
            if (!newest || r.ModifiedTime >= newest->ModifiedTime)
                newest = &r;
        // An empty list leaves head empty, so nothing is marked.
        if (newest)
            head = newest->RevisionID;
    }
    for (auto& r : revisions)
        r.Downloadable = IsRevisionDownloadable(r, head);
}

// Reads the value's text and converts it to an integer; text that is not an integer gives 0 rather
// than an error.
int64_t DriveNumber(const TJson& value) {
    long long n = 0;
    return TryStrToInt64(JsonValueText(value), n) ? n : 0;
}

// Turns one files-list item into a record; a value that is not a JSON object gives an empty
// record, and absent numeric members keep their defaults.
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
    if (item.contains("quotaBytesUsed"))
        f.QuotaBytesUsed = DriveNumber(item["quotaBytesUsed"]);
    if (item.contains("appProperties"))
        f.ContentDigest = JsonTextMember(item["appProperties"], kContentDigestProperty);
    return f;
}

// Builds two HTTP clients sharing one auth object; FHttpClient is the one every request in this
// file uses.
TGoogleDrive::TGoogleDrive(TGoogleAuth& auth)
    : FAuth(auth), FHttpClient(std::make_unique<THttpClient>()),
      FSessionClient(std::make_unique<THttpClient>()) {
    FHttpClient->SetFollowRedirects(true);
    // The session client is set not to follow redirects, unlike the main client, so a redirect
    // answer reaches its caller as it is.
    FSessionClient->SetFollowRedirects(false);
    SetTimeouts(kConnectTimeoutMs, kResponseTimeoutMs);
}

TGoogleDrive::~TGoogleDrive() = default;

// Builds another drive object on the same auth with the same timeouts, hooks, content key and
// encryption setting; its folder cache and last error start fresh, since only the listed members
// are copied.
std::unique_ptr<TGoogleDrive> TGoogleDrive::NewSibling() const {
    auto drive = std::make_unique<TGoogleDrive>(FAuth);
    drive->SetTimeouts(FConnectTimeoutMs, FResponseTimeoutMs);
    drive->FSleep = FSleep;
    drive->FRandom = FRandom;
    drive->FCancelled = FCancelled;
    drive->FContentKey = FContentKey;
    drive->FEncryptUploads = FEncryptUploads;
    return drive;
}

// Each request waits for a slot from DriveRequestPacer() before it goes out, and a rate-limit
// answer is reported back so later requests slow down.
THttpResponse TGoogleDrive::Paced(THttpClient& client, const THttpRequest& request) {
    DriveRequestPacer().Acquire();
    THttpResponse answer = client.Execute(request);
    if (IsRateLimitAnswer(answer))
        DriveRequestPacer().OnRateLimited();
    return answer;
}

// Returns true when retrying should stop: at once if already cancelled, otherwise after the wait
// if a stop or cancel arrived meanwhile.
bool TGoogleDrive::RetryWait(long long ms) {
    if (Cancelled())
        return true;
    // An FSleep hook replaces real sleeping; after it the stop request and cancel hook are checked
    // once.
    if (FSleep) {
        FSleep(static_cast<int>(ms));
        return IsStopRequested() || Cancelled();
    }
    // Without a cancel hook there is nothing to watch, so one plain RetrySleep covers the whole
    // wait.
    if (!FCancelled)
        return RetrySleep(ms);
    // In short steps, so that a cancel is seen within a moment.
    constexpr long long kStepMs = 100;
    // A 250 ms wait sleeps 100, 100 and 50 ms, checking for a cancel after each step.
    for (long long left = ms; left > 0; left -= kStepMs)
        if (RetrySleep(std::min(left, kStepMs)) || Cancelled())
            return true;
    return false;
}

// The sleep lambda captures this, so the policy must not be used after the drive object is gone.
TRetryPolicy TGoogleDrive::RetryPolicy() {
    TRetryPolicy policy;
    policy.Sleep = [this](long long ms) { return RetryWait(ms); };
    if (FRandom)
        policy.Random = FRandom;
    return policy;
}

// One authorized request under the retry policy; "what" names the action in retry logs.
THttpResponse TGoogleDrive::SendWithRetry(const THttpRequest& request, const std::string& contentType,
                                          const std::string& what) {
    return ExecuteWithRetry([&] { return SendAuthorized(request, contentType); }, RetryPolicy(), what);
}

// Clears the previous error first, so a Status or Reason from an earlier failure never sticks to a
// new message given without an answer.
void TGoogleDrive::SetError(const std::string& message, const THttpResponse* answer) {
    FLastError = TDriveError{};
    FLastError.Message = message;
    if (answer) {
        FLastError.Status = answer->Status;
        FLastError.Reason = DriveErrorReason(*answer);
    }
}

std::string TGoogleDrive::ApiUrl(const std::string& pathAndQuery) const {
    return GoogleApiBaseUrl() + pathAndQuery;
}

// Asks the auth object for a valid token on every call, so each retry may carry a newer token than
// the try before.
THttpHeaders TGoogleDrive::BuildAuthHeaders(const std::string& contentType) {
    THttpHeaders headers{{"Authorization", "Bearer " + FAuth.GetValidToken()}};
    if (!contentType.empty())
        headers.emplace_back("Content-Type", contentType);
    return headers;
}

// The request is taken by value, so the caller's copy keeps only its own headers.
THttpResponse TGoogleDrive::SendAuthorized(THttpRequest request, const std::string& contentType) {
    // The caller's own headers are saved once, so rebuilding after a token refresh yields the new
    // auth headers plus these, never two Authorization lines.
    const THttpHeaders extra = request.Headers;
    auto withAuth = [&] {
        request.Headers = BuildAuthHeaders(contentType);
        request.Headers.insert(request.Headers.end(), extra.begin(), extra.end());
    };
    // A cancelled operation fails before a token is fetched or any byte is sent; the abort code
    // marks it permanent so ExecuteWithRetry does not try again.
    if (Cancelled())
        throw EHttpError("Islem iptal edildi", THttpFailureKind::Permanent,
                         EHttpError::kCurlAbortedByCallback);
    // Requests without their own transfer callback get one that returns false once cancelled,
    // which stops a running transfer; downloads set their own and check the cancel flag there.
    if (FCancelled && !request.OnTransfer)
        request.OnTransfer = [this](long long) { return !Cancelled(); };
    withAuth();
    THttpResponse resp = Paced(*FHttpClient, request);
    // A token can die before its clock says so (revoked, forced expiry): refresh once, repeat once.
    if (resp.Status == 401 && FAuth.ForceRefresh()) {
        LogInfo("Drive 401 yaniti: token yenilendi, istek tekrarlaniyor");
        withAuth();
        resp = Paced(*FHttpClient, request);
    }
    return resp;
}

// "\\a\\b\\" becomes "a/b": backslashes turn into slashes and slashes at either end are removed; a
// path of nothing but slashes gives an empty string. Doubled inner slashes stay, and
// EnsureFolderPath skips the empty segments they make.
std::string TGoogleDrive::NormalizeRelativePath(const std::string& path) {
    std::string s = ReplaceAll(path, "\\", "/");
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

// Returns 0 for empty or unreadable text, so 0 stands for an unknown time; the strict UTC parse is
// tried first and the fallbacks drop any zone.
TDateTime TGoogleDrive::ParseDriveDateTime(const std::string& text) {
    std::string s = Trim(text);
    if (s.empty())
        return 0;
    TDateTime value = 0;
    if (TryParseUtcIso(s, value))
        return value;
    // Fallback: a trailing Z is removed, and below the T becomes a space and the fraction is cut
    // off, so "…T12:34:56.789" is tried as "… 12:34:56".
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
        // Once a T was found and neither format reads the joined text, the whole string is not
        // tried again.
        return 0;
    }
    if (TryParseDateTimeISO(s, value) || TryParseDateTimeRegional(s, value))
        return value;
    return 0;
}

// Three-way search for a child folder by exact name, so that a failed listing is never taken for a
// missing folder; folderID is cleared first and set only on Found.
TDriveLookup TGoogleDrive::LookupSubFolder(const std::string& parentFolderID, const std::string& folderName,
                                           std::string& folderID) {
    folderID.clear();
    try {
        // Only non-trashed folders directly under the parent are asked for; the name goes through
        // EscapeQueryLiteral so quotes and backslashes in it cannot break the query.
        const std::string query = "'" + parentFolderID + "' in parents and name='" +
                                  EscapeQueryLiteral(folderName) + "' and mimeType='" + kDriveFolderMimeType +
                                  "' and trashed=false";
        std::vector<TDriveFileInfo> found;
        // Only id and name are fetched, which is all the match below needs.
        if (!ListAllPages(query, "nextPageToken,files(id,name)", found)) {
            LogErrorFmt("Drive klasor aramasi basarisiz: %s (parent=%s): %s", folderName.c_str(),
                        parentFolderID.c_str(), FLastError.Message.c_str());
            return TDriveLookup::Failed;
        }
        // Drive may match names ignoring case; only the exact name is the folder we want.
        for (const auto& item : found)
            if (item.Name == folderName && !item.FileID.empty()) {
                folderID = item.FileID;
                return TDriveLookup::Found;
            }
        return TDriveLookup::NotFound;
    } catch (const std::exception& e) {
        LogException("FindSubFolder: " + folderName, e);
        SetError(std::string("Drive klasor aramasi basarisiz: ") + e.what());
        return TDriveLookup::Failed;
    }
}

// Gives an empty ID both when the folder is absent and when the search failed; callers that must
// tell these apart use LookupSubFolder.
std::string TGoogleDrive::FindSubFolder(const std::string& parentFolderID, const std::string& folderName) {
    std::string id;
    LookupSubFolder(parentFolderID, folderName, id);
    return id;
}

// Creates one folder and returns its ID, or an empty string with FLastError set; on a retry it
// first checks whether the lost try already made the folder.
std::string TGoogleDrive::CreateFolder(const std::string& folderName, const std::string& parentFolderID) {
    TJson body = TJson::object();
    body["name"] = folderName;
    body["mimeType"] = kDriveFolderMimeType;
    // Without a parent Drive places the folder in the account root, which is why the retry look-up
    // searches "root" in that case.
    if (!parentFolderID.empty())
        body["parents"] = TJson::array({parentFolderID});
    THttpRequest req;
    req.Method = "POST";
    req.Url = ApiUrl(std::string("/drive/v3/files?fields=id,name&") + kAllDrives);
    req.SetBody(ToCompactAsciiJson(body));
    // A fresh connection for each try, so a retry does not reuse the connection of the try whose
    // answer was lost.
    req.FreshConnection = true;
    int attempt = 0;
    THttpResponse resp = ExecuteWithRetry(
        [&] {
            // The counter is shared with the lambda; only the second and later tries look before
            // creating.
            if (++attempt > 1) {
                // The last try's answer may be lost although Drive made the folder: a second
                // create would make a twin, so look first.
                std::string id;
                const TDriveLookup found =
                    LookupSubFolder(parentFolderID.empty() ? "root" : parentFolderID, folderName, id);
                if (found == TDriveLookup::Failed)
                    throw EVaultrixError("Klasor olusturma sonucu denetlenemedi: " + folderName + " (" +
                                         FLastError.Message + ")");
                if (found == TDriveLookup::Found) {
                    LogWarnFmt("Klasor olusturma yaniti alinamamisti; klasor Drive'da bulundu: %s -> %s",
                               folderName.c_str(), id.c_str());
                    THttpResponse made;
                    made.Status = 200;
                    // A found folder is returned as a made-up 200 answer in Drive's shape, so the
                    // parsing below treats it the same as a real create answer.
                    made.Body = ToCompactAsciiJson(TJson{{"id", id}, {"name", folderName}});
                    return made;
                }
            }
            return SendAuthorized(req, "application/json");
        },
        RetryPolicy(), "Drive klasor olusturma: " + folderName);
    if (resp.Status == 200) {
        auto json = TryParseJson(resp.Body);
        // A 200 whose body still carries an "error" object is treated as a failure and shown to
        // the user.
        if (json && json->is_object() && json->contains("error")) {
            LogErrorFmt("Klasor olusturma API hatasi: %s", resp.Body.c_str());
            ShowInfo("Klasör oluşturma hatası: " + resp.Body);
            SetError("Drive klasoru olusturulamadi: " + folderName, &resp);
            return {};
        }
        // A body that is not a JSON object, or has no id, gives an empty ID and an error message
        // naming the folder.
        const std::string id = json && json->is_object() ? JsonTextMember(*json, "id") : std::string();
        if (id.empty())
            SetError("Drive klasor olusturma yaniti okunamadi: " + folderName, &resp);
        return id;
    }
    // Any status other than 200 after the retries is logged, shown to the user and stored with
    // Drive's reason.
    LogErrorFmt("Klasor olusturma HTTP %d: %s", resp.Status, resp.Body.c_str());
    ShowInfo("Klasör oluşturma hatası (HTTP " + std::to_string(resp.Status) + "): " + resp.Body);
    SetError("Drive klasoru olusturulamadi: " + folderName + " (" + DriveErrorText(resp) + ")", &resp);
    return {};
}

// Walks the relative path one segment at a time under rootFolderID, finding or creating each
// folder, and returns the deepest ID, or an empty string on the first failure.
std::string TGoogleDrive::EnsureFolderPath(const std::string& rootFolderID, const std::string& relativePath) {
    const std::string path = NormalizeRelativePath(relativePath);
    // An empty or slash-only path means the root folder itself.
    if (path.empty())
        return rootFolderID;
    std::string parent = rootFolderID, accumulated;
    for (const auto& segment : SplitString(path, '/')) {
        // Empty segments from doubled slashes are skipped: "a//b" gives only "a" and "b".
        if (segment.empty())
            continue;
        accumulated = accumulated.empty() ? segment : accumulated + "/" + segment;
        // Root "R" and path "a/b" give the key "R|a/b"; the root is part of the key, so the same
        // path under another root is cached apart.
        const std::string key = rootFolderID + "|" + accumulated;
        std::string id;
        if (auto it = FFolderCache.find(key); it != FFolderCache.end()) {
            id = it->second;
        } else {
            const TDriveLookup found = LookupSubFolder(parent, segment, id);
            // A look-up that failed says nothing about the folder: creating one could make a twin
            // that splits the backups between two folders.
            if (found == TDriveLookup::Failed) {
                LogErrorFmt("Alt klasor aranamadi, olusturulmadi: %s (parent=%s)", segment.c_str(),
                            parent.c_str());
                // Folders made before this failure stay in the cache, so a later call reuses them.
                return {};
            }
            if (found == TDriveLookup::NotFound) {
                LogDebugFmt("Alt klasor olusturuluyor: %s (parent=%s)", segment.c_str(), parent.c_str());
                id = CreateFolder(segment, parent);
                if (id.empty()) {
                    LogErrorFmt("Alt klasor olusturulamadi: %s (parent=%s)", segment.c_str(), parent.c_str());
                    return {};
                }
                LogDebugFmt("Alt klasor olusturuldu: %s -> %s", segment.c_str(), id.c_str());
            }
            // Only a found or newly created ID is cached; failures are not, so the next call tries
            // again.
            FFolderCache[key] = id;
        }
        // The ID just resolved becomes the parent for the next segment.
        parent = id;
    }
    return parent;
}

// Follows nextPageToken until Drive stops sending one, appending each page's items to files; files
// is not cleared here, and on failure it keeps the pages read so far.
bool TGoogleDrive::ListAllPages(const std::string& query, const std::string& fields,
                                std::vector<TDriveFileInfo>& files) {
    std::string pageToken;
    std::set<std::string> seenTokens;
    do {
        // Asks for up to 1000 items a page, and for the caller's field list, which must include
        // nextPageToken for paging to continue.
        std::string url = ApiUrl("/drive/v3/files?pageSize=1000&fields=" + fields);
        if (!query.empty())
            url += "&q=" + UrlEncode(query);
        if (!pageToken.empty())
            url += "&pageToken=" + UrlEncode(pageToken);
        // Shared-drive items are included, so a root folder inside a shared drive lists its
        // children.
        url += std::string("&") + kAllDrives + "&includeItemsFromAllDrives=true";
        THttpRequest req;
        req.Url = url;
        THttpResponse resp = SendWithRetry(req, {}, "Drive listeleme");
        // A non-200 status and a 200 body without a files array both end the listing as failed.
        if (resp.Status != 200 || !ParseDriveFileListPage(resp.Body, files, pageToken)) {
            LogWarnFmt("Drive listeleme HTTP %d: %s", resp.Status, resp.Body.c_str());
            SetError("Drive klasoru listelenemedi (" + DriveErrorText(resp) + ")", &resp);
            return false;
        }
        // A page token seen before would go round for ever; what was read is not the whole folder.
        if (!pageToken.empty() && !seenTokens.insert(pageToken).second) {
            LogWarn("Drive listeleme ayni sayfa anahtarini yeniden verdi; liste eksik sayildi.");
            SetError("Drive klasoru listelenemedi (sayfa anahtari tekrarlandi)", &resp);
            return false;
        }
    } while (!pageToken.empty());
    return true;
}

// Lists non-trashed direct children of a folder with the fields DriveFileInfoFromJson reads; an
// empty parent ID sends no q filter at all.
bool TGoogleDrive::TryListFiles(const std::string& parentFolderID, std::vector<TDriveFileInfo>& files) {
    return ListAllPages(
        parentFolderID.empty() ? std::string() : "'" + parentFolderID + "' in parents and trashed=false",
        "nextPageToken,files(id,name,size,md5Checksum,mimeType,modifiedTime,appProperties)", files);
}

// Returns whatever TryListFiles gathered; callers that must know whether the listing was complete
// use TryListFiles instead.
std::vector<TDriveFileInfo> TGoogleDrive::ListFiles(const std::string& parentFolderID) {
    std::vector<TDriveFileInfo> files;
    try {
        TryListFiles(parentFolderID, files);
        return files;
    } catch (const std::exception& e) {
        SetError(std::string("Drive klasoru listelenemedi: ") + e.what());
        ShowInfo(std::string("Liste hatası: ") + e.what());
        return {};
    }
}

// Finds a file (never a folder) by name in one folder, matching case-insensitively; the first
// match in listing order wins.
TDriveLookup TGoogleDrive::LookupFileInFolder(const std::string& parentFolderID, const std::string& fileName,
                                              TDriveFileInfo& file) {
    file = TDriveFileInfo{};
    // Blank IDs or names give NotFound without any request.
    if (Trim(parentFolderID).empty() || Trim(fileName).empty())
        return TDriveLookup::NotFound;
    std::vector<TDriveFileInfo> files;
    try {
        if (!TryListFiles(parentFolderID, files))
            return TDriveLookup::Failed;
    } catch (const std::exception& e) {
        LogException("Drive dosya aramasi: " + fileName, e);
        SetError(std::string("Drive klasoru listelenemedi: ") + e.what());
        return TDriveLookup::Failed;
    }
    for (const auto& f : files)
        if (SameText(f.Name, fileName) && !SameText(f.MimeType, kDriveFolderMimeType)) {
            file = f;
            return TDriveLookup::Found;
        }
    return TDriveLookup::NotFound;
}

TDriveFileInfo TGoogleDrive::FindFileInFolder(const std::string& parentFolderID,
                                              const std::string& fileName) {
    TDriveFileInfo file;
    LookupFileInFolder(parentFolderID, fileName, file);
    return file;
}

// Fetches one file's metadata; a body that is not JSON, or an exception, gives an empty record.
TDriveFileInfo TGoogleDrive::GetFileMetadata(const std::string& fileID) {
    try {
        THttpRequest req;
        req.Url =
            ApiUrl("/drive/v3/files/" + fileID +
                   "?fields=id,name,size,md5Checksum,mimeType,modifiedTime,appProperties&" + kAllDrives);
        THttpResponse resp = SendWithRetry(req, {}, "Drive dosya bilgisi");
        auto json = TryParseJson(resp.Body);
        return json ? DriveFileInfoFromJson(*json) : TDriveFileInfo{};
    } catch (const std::exception& e) {
        ShowInfo(std::string("Metadata hatası: ") + e.what());
        return {};
    }
}

// Shared download path for files and revisions: it reads metadataUrl for the size (and lets
// "allowed" veto), streams url into destPath + ".part", checks the result, then decrypts or
// renames it to destPath. Exceptions pass to the caller, which removes the ".part" file.
bool TGoogleDrive::DownloadToFile(const std::string& url, const std::string& metadataUrl,
                                  const std::string& destPath, const TUploadProgress& onProgress,
                                  const std::function<bool(const TJson& metadata)>& allowed) {
    FLastDownloadDecrypted = false;
    // Never more than Drive says the file holds: a broken or hostile answer must not fill the disk.
    THttpRequest sizeReq;
    sizeReq.Url = metadataUrl;
    // The metadata request must return a JSON object with a size; without it nothing is
    // downloaded.
    THttpResponse sizeResp = SendWithRetry(sizeReq, {}, "Drive dosya boyutu");
    const auto meta = sizeResp.Status == 200 ? TryParseJson(sizeResp.Body) : std::nullopt;
    if (!meta || !meta->is_object() || !meta->contains("size")) {
        LogWarnFmt("Drive indirme: dosya boyutu okunamadi (HTTP %d): %s", sizeResp.Status,
                   RedactSecrets(sizeResp.Body).c_str());
        // A 403 refusal at this point marks the revision as not downloadable, with the friendly
        // message and reason.
        if (IsRevisionRefusal(sizeResp))
            SetNotDownloadable(destPath, &sizeResp);
        return false;
    }
    // The veto sees the metadata before any content request, so a refused revision costs no
    // download.
    if (allowed && !allowed(*meta))
        return false;
    // The listed size is the ceiling both for the network limit and for the file check after the
    // transfer.
    const int64_t listedSize = DriveNumber((*meta)["size"]);
    const std::string temp = destPath + ".part";
    const std::string dir = ExtractFileDir(destPath);
    if (!dir.empty() && !ForceDirectories(dir))
        throw EVaultrixError("Klasor olusturulamadi: " + dir);
    // A stale ".part" from an earlier run is removed so the new file is created fresh.
    std::remove(temp.c_str());
    // A backup: secret from its first byte. The HTTP layer writes into this file from the start on
    // each try and keeps its mode.
    CreateSecretFile(temp);
    // The response limit is the larger of the listed size and kErrorAnswerAllowance: a 100-byte
    // file may receive up to 16384 bytes (room for an error text), a 5 MB file up to 5 MB.
    THttpRequest req;
    req.Kind = THttpRequestKind::Download;
    req.Url = url;
    // Room for Drive's error text as well, which can be longer than a small file; the file itself
    // is held to the listed size below.
    req.MaxResponseBytes = std::max<int64_t>(listedSize, kErrorAnswerAllowance);
    req.ResponseFile = temp; // each try writes it from the start
    long long reported = -1;
    // Progress is reported only when the byte count changed and is within the listed size;
    // returning false on cancel stops the transfer.
    req.OnTransfer = [&](long long received) {
        if (onProgress && received != reported && received <= listedSize) {
            reported = received;
            onProgress(received, listedSize);
        }
        return !Cancelled();
    };
    THttpResponse resp = SendWithRetry(req, {}, "Drive indirme");
    // Success needs both a 200 and a temp file on disk.
    bool ok = resp.Status == 200 && FileExists(temp);
    // Bytes beyond the listed size mean the answer is not the file Drive described, so it is
    // dropped.
    if (ok && FileSize(temp) > listedSize) {
        std::remove(temp.c_str());
        LogWarnFmt("Drive indirme: yanit listelenen boyuttan buyuk (%lld bayt): %s",
                   static_cast<long long>(listedSize), destPath.c_str());
        return false;
    }
    // Cancelled after the last byte came: the final name still gets nothing.
    if (ok && Cancelled()) {
        std::remove(temp.c_str());
        LogInfoFmt("Drive indirme iptal edildi: %s", destPath.c_str());
        return false;
    }
    // Any failed transfer removes the partial file before returning.
    if (!ok) {
        std::remove(temp.c_str());
        LogWarnFmt("Drive indirme HTTP %d: %s", resp.Status, resp.Body.c_str());
        // The pin went between the listing (or the check above) and this request.
        if (IsRevisionRefusal(resp))
            SetNotDownloadable(destPath, &resp);
        return false;
    }
    // Encrypted on the way up (whatever this client does with its own uploads now): only the
    // plain content, checked whole, may appear under the final name.
    if (IsEncryptedFile(temp))
        return DecryptDownload(temp, destPath, onProgress);
    // A folder on a disk without modes (a USB stick) cannot keep the file private; it is still
    // the user's download.
    std::string notRestricted;
    // A failure to restrict the file's mode is logged but does not fail the download.
    if (!RestrictWrittenFile(temp, notRestricted))
        LogWarnFmt("Indirilen dosya diger kullanicilara kapatilamadi: %s (%s)", destPath.c_str(),
                   notRestricted.c_str());
    // The size is read before the rename, while the temp name still exists.
    const int64_t size = FileSize(temp);
    // rename() replaces the target in one step: the final name never holds a partial file.
    if (std::rename(temp.c_str(), destPath.c_str()) != 0)
        throw EVaultrixError("Indirilen dosya yerine konamadi: " + destPath);
    // A final call reports the transfer complete, even when the per-chunk callback skipped values.
    if (onProgress)
        onProgress(size, size);
    return true;
}

// Decrypts the downloaded temp file straight into destPath with the content key; the temp file is
// removed whatever the outcome.
bool TGoogleDrive::DecryptDownload(const std::string& temp, const std::string& destPath,
                                   const TUploadProgress& onProgress) {
    // This is the encrypted size, read before the temp file goes; the final progress call reports
    // it.
    const int64_t size = FileSize(temp);
    TDecryptResult result;
    // Without a key the outcome is WrongKey with kNoContentKeyText, and below the reason becomes
    // kNoContentKeyReason so callers can tell a missing key from a bad file.
    if (!FContentKey) {
        result.Outcome = TDecryptOutcome::WrongKey;
        result.Message = kNoContentKeyText;
    } else {
        result = DecryptFile(*FContentKey, temp, destPath, ExtractFileName(destPath));
    }
    std::remove(temp.c_str());
    if (!result.Ok()) {
        LogErrorFmt("Sifreli Drive dosyasi cozulemedi: %s (%s)", destPath.c_str(), result.Message.c_str());
        SetError(result.Message);
        if (!FContentKey)
            FLastError.Reason = kNoContentKeyReason;
        return false;
    }
    std::string notRestricted;
    if (!RestrictWrittenFile(destPath, notRestricted))
        LogWarnFmt("Indirilen dosya diger kullanicilara kapatilamadi: %s (%s)", destPath.c_str(),
                   notRestricted.c_str());
    // Lets the caller see that the last download was encrypted and has been decrypted.
    FLastDownloadDecrypted = true;
    if (onProgress)
        onProgress(size, size);
    return true;
}

// Downloads a file's current content; FLastError is cleared first so a stale error does not
// describe this call.
bool TGoogleDrive::DownloadFile(const std::string& fileID, const std::string& destPath,
                                const TUploadProgress& onProgress) {
    FLastError = TDriveError{};
    try {
        return DownloadToFile(ApiUrl("/drive/v3/files/" + fileID + "?alt=media&" + kAllDrives),
                              ApiUrl("/drive/v3/files/" + fileID + "?fields=size&" + kAllDrives), destPath,
                              onProgress);
    } catch (const std::exception& e) {
        // An exception can leave a partial ".part" file behind; it is removed here.
        std::remove((destPath + ".part").c_str());
        LogException("Indirme istisna: " + destPath, e);
        ShowInfo(std::string("İndirme hatası: ") + e.what());
        return false;
    }
}

// Downloads one revision; blank IDs throw before the try block, so that exception reaches the
// caller.
bool TGoogleDrive::DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                                        const std::string& destPath, const TUploadProgress& onProgress) {
    // The exception for blank IDs is thrown outside the try block, so it is never caught below.
    if (Trim(fileID).empty() || Trim(revisionID).empty())
        throw EVaultrixError("Drive surum indirme icin dosya ya da surum kimligi bos.");
    FLastError = TDriveError{};
    try {
        const std::string revision = ApiUrl("/drive/v3/files/" + fileID + "/revisions/" + revisionID);
        // Checked before any byte comes: a revision that lost its pin since it was listed, or was
        // never offered, is refused with a text the user understands rather than Drive's 403.
        auto allowed = [&](const TJson& metadata) {
            // A pinned revision can always be downloaded.
            if (SameText(JsonTextMember(metadata, "keepForever"), "true"))
                return true;
            // The head revision is fetched only for an unpinned revision, adding one request
            // before the download.
            const std::string head = HeadRevisionID(fileID);
            if (head.empty() || head == revisionID)
                return true; // unknown head: Drive itself decides
            // Refusing here sets the not-downloadable error before the content request is made.
            SetNotDownloadable(destPath);
            return false;
        };
        return DownloadToFile(revision + "?alt=media", revision + "?fields=size,keepForever", destPath,
                              onProgress, allowed);
    } catch (const std::exception& e) {
        std::remove((destPath + ".part").c_str());
        LogException("Drive surum indirme istisnasi: " + destPath, e);
        ShowInfo(std::string("Surum indirme hatasi: ") + e.what());
        return false;
    }
}

// Returns the file's head revision ID, or an empty string when the answer is not a 200 JSON
// object.
std::string TGoogleDrive::HeadRevisionID(const std::string& fileID) {
    THttpRequest req;
    req.Url = ApiUrl("/drive/v3/files/" + fileID + "?fields=headRevisionId&" + kAllDrives);
    const THttpResponse resp = SendWithRetry(req, {}, "Drive dosya bas surumu");
    const auto json = resp.Status == 200 ? TryParseJson(resp.Body) : std::nullopt;
    if (!json || !json->is_object()) {
        LogWarnFmt("Drive bas surum okunamadi HTTP %d: %s", resp.Status, RedactSecrets(resp.Body).c_str());
        return {};
    }
    return JsonTextMember(*json, "headRevisionId");
}

// Sets the not-downloadable message and reason; the status comes from the answer when one is
// given.
void TGoogleDrive::SetNotDownloadable(const std::string& destPath, const THttpResponse* answer) {
    LogWarnFmt("Drive surumu indirilemez (en son surum degil, kalici saklanmiyor): %s", destPath.c_str());
    SetError(kRevisionNotDownloadableText, answer);
    // The fixed reason replaces whatever DriveErrorReason read from the answer.
    FLastError.Reason = kNotDownloadableReason;
}

namespace {

// A DELETE with retries. A repeat that meets 404 followed a try whose answer was lost after Drive
// had deleted: that is the success asked for.
bool DeleteWithRetry(const std::function<THttpResponse()>& send, const TRetryPolicy& policy,
                     const std::string& what, THttpResponse& answer) {
    int attempt = 0;
    answer = ExecuteWithRetry(
        [&] {
            ++attempt;
            return send();
        },
        policy, what);
    if (answer.Status == 204 || answer.Status == 200)
        return true;
    // A 404 on the first try is a real failure: only after a repeat can it mean an earlier try
    // succeeded.
    if (answer.Status == 404 && attempt > 1) {
        LogInfoFmt("%s: tekrar edilen silme 404 aldi; ilk deneme silmis.", what.c_str());
        return true;
    }
    return false;
}

} // namespace

// Deletes a file, counting 200, 204 and a 404 on a repeat as success.
bool TGoogleDrive::DeleteFile(const std::string& fileID) {
    try {
        THttpRequest req;
        req.Method = "DELETE";
        req.Url = ApiUrl("/drive/v3/files/" + fileID + "?" + kAllDrives);
        // Each try uses a fresh connection, like CreateFolder, so a retry never rides the
        // connection whose answer was lost.
        req.FreshConnection = true;
        THttpResponse resp;
        if (DeleteWithRetry([&] { return SendAuthorized(req); }, RetryPolicy(), "Drive dosya silme", resp))
            return true;
        SetError("Drive dosyasi silinemedi (" + DriveErrorText(resp) + ")", &resp);
        return false;
    } catch (const std::exception& e) {
        SetError(std::string("Drive dosyasi silinemedi: ") + e.what());
        return false;
    }
}

// Deletes one revision; blank IDs return false without a request and without setting FLastError.
bool TGoogleDrive::DeleteFileRevision(const std::string& fileID, const std::string& revisionID) {
    if (Trim(fileID).empty() || Trim(revisionID).empty())
        return false;
    try {
        THttpRequest req;
        req.Method = "DELETE";
        req.Url = ApiUrl("/drive/v3/files/" + fileID + "/revisions/" + revisionID);
        req.FreshConnection = true;
        THttpResponse resp;
        if (DeleteWithRetry([&] { return SendAuthorized(req); }, RetryPolicy(), "Drive surum silme", resp))
            return true;
        LogWarnFmt("Drive surum silme HTTP %d: %s", resp.Status, resp.Body.c_str());
        SetError("Drive surumu silinemedi (" + DriveErrorText(resp) + ")", &resp);
        return false;
    } catch (const std::exception& e) {
        LogException("Drive surum silme istisnasi", e);
        SetError(std::string("Drive surumu silinemedi: ") + e.what());
        return false;
    }
}

// Fetches the account's quota figures into quota, which starts from defaults so fields Drive omits
// stay at those.
bool TGoogleDrive::GetStorageQuota(TDriveStorageQuota& quota) {
    quota = TDriveStorageQuota{};
    try {
        THttpRequest req;
        req.Url = ApiUrl("/drive/v3/about?fields=storageQuota(limit,usage,usageInDrive,usageInDriveTrash)");
        THttpResponse resp = SendWithRetry(req, {}, "Drive kota sorgusu");
        if (resp.Status != 200) {
            LogWarnFmt("Drive kota bilgisi alinamadi HTTP %d: %s", resp.Status, resp.Body.c_str());
            SetError("Drive kota bilgisi alinamadi (" + DriveErrorText(resp) + ")", &resp);
            return false;
        }
        if (!ParseDriveStorageQuota(resp.Body, quota)) {
            SetError("Drive kota yaniti okunamadi", &resp);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogException("Drive kota sorgu hatasi", e);
        ShowInfo(std::string("Drive kota bilgisi alınamadı: ") + e.what());
        SetError(std::string("Drive kota bilgisi alinamadi: ") + e.what());
        return false;
    }
}

// Returns 0 both for an empty folder and for a failure; TryGetFolderSize tells them apart.
int64_t TGoogleDrive::GetFolderSize(const std::string& folderID) {
    int64_t size = 0;
    TryGetFolderSize(folderID, size);
    return size;
}

// On failure size holds the bytes counted before the failing listing, not 0.
bool TGoogleDrive::TryGetFolderSize(const std::string& folderID, int64_t& size) {
    size = 0;
    try {
        return FolderSizeRecursive(folderID, 0, size);
    } catch (const std::exception& e) {
        LogException("Drive klasor boyutu hesaplanamadi", e);
        SetError(std::string("Drive klasor boyutu hesaplanamadi: ") + e.what());
        return false;
    }
}

// Adds sizes of every non-folder item under folderID to total, recursing into subfolders; any
// failed listing stops the whole walk with false.
bool TGoogleDrive::FolderSizeRecursive(const std::string& folderID, int depth, int64_t& total) {
    // A blank ID or a depth past kMaxFolderDepth ends that branch as a success, adding nothing.
    if (Trim(folderID).empty() || depth > kMaxFolderDepth)
        return true;
    std::vector<TDriveFileInfo> files;
    // quotaBytesUsed counts the revisions kept forever too: that is what the account pays for.
    if (!ListAllPages("'" + folderID + "' in parents and trashed=false",
                      "nextPageToken,files(id,name,size,mimeType,quotaBytesUsed)", files))
        return false;
    // Each file adds the larger of its size and quota use: size 10 MB with 25 MB quota used adds
    // 25 MB.
    for (const auto& f : files) {
        if (!SameText(f.MimeType, kDriveFolderMimeType))
            total += std::max(f.Size, f.QuotaBytesUsed);
        else if (!FolderSizeRecursive(f.FileID, depth + 1, total))
            return false;
    }
    return true;
}

// Lists all revisions of a file and marks which can be downloaded; a blank file ID gives an empty
// list and success.
bool TGoogleDrive::TryListFileRevisions(const std::string& fileID,
                                        std::vector<TDriveRevisionInfo>& revisions) {
    revisions.clear();
    if (Trim(fileID).empty())
        return true;
    std::string pageToken;
    std::set<std::string> seenTokens;
    try {
        do {
            // Revision pages hold up to 200 entries; the URL carries no shared-drive flag, unlike
            // the files calls.
            std::string url =
                ApiUrl("/drive/v3/files/" + fileID +
                       "/revisions?pageSize=200&fields=nextPageToken,revisions(id,modifiedTime,size,"
                       "md5Checksum,keepForever,originalFilename)");
            if (!pageToken.empty())
                url += "&pageToken=" + UrlEncode(pageToken);
            THttpRequest req;
            req.Url = url;
            THttpResponse resp = SendWithRetry(req, {}, "Drive surum listesi");
            if (resp.Status != 200 || !ParseDriveRevisionListPage(resp.Body, revisions, pageToken)) {
                LogWarnFmt("Drive revision listesi HTTP %d: %s", resp.Status, resp.Body.c_str());
                SetError("Drive surum listesi okunamadi (" + DriveErrorText(resp) + ")", &resp);
                // On any failure the list is cleared, so callers never see a partial revision
                // history.
                revisions.clear();
                return false;
            }
            if (!pageToken.empty() && !seenTokens.insert(pageToken).second) {
                LogWarn("Drive surum listesi ayni sayfa anahtarini yeniden verdi; liste eksik sayildi.");
                SetError("Drive surum listesi okunamadi (sayfa anahtari tekrarlandi)", &resp);
                revisions.clear();
                return false;
            }
        } while (!pageToken.empty());
        // No head ID is passed, so the newest revision by modified time is taken as head.
        MarkDownloadableRevisions(revisions);
        return true;
    } catch (const std::exception& e) {
        LogException("Drive revision listeleme istisnasi: " + fileID, e);
        SetError(std::string("Drive surum listesi okunamadi: ") + e.what());
        revisions.clear();
        return false;
    }
}

// Gives an empty list both for a file with no revisions and for a failure.
std::vector<TDriveRevisionInfo> TGoogleDrive::ListFileRevisions(const std::string& fileID) {
    std::vector<TDriveRevisionInfo> list;
    TryListFileRevisions(fileID, list);
    return list;
}

// Pins or unpins one revision; blank IDs return false without a request.
bool TGoogleDrive::SetRevisionKeepForever(const std::string& fileID, const std::string& revisionID,
                                          bool keepForever) {
    if (Trim(fileID).empty() || Trim(revisionID).empty())
        return false;
    try {
        TJson body = TJson::object();
        // The PATCH body holds only keepForever, so no other revision field is changed.
        body["keepForever"] = keepForever;
        THttpRequest req;
        req.Method = "PATCH";
        req.Url = ApiUrl("/drive/v3/files/" + fileID + "/revisions/" + revisionID + "?fields=id,keepForever");
        req.SetBody(ToCompactAsciiJson(body));
        THttpResponse resp = SendWithRetry(req, "application/json", "Drive surum sabitleme");
        if (resp.Status == 200)
            return true;
        LogWarnFmt("Drive revision keepForever HTTP %d: %s", resp.Status, resp.Body.c_str());
        SetError("Drive surumu sabitlenemedi (" + DriveErrorText(resp) + ")", &resp);
        return false;
    } catch (const std::exception& e) {
        LogException("Drive revision keepForever istisnasi", e);
        SetError(std::string("Drive surumu sabitlenemedi: ") + e.what());
        return false;
    }
}

// Appends one page's files to the list and sets the next token; a body without a files array
// fails, leaving files and the token untouched.
bool ParseDriveFileListPage(const std::string& body, std::vector<TDriveFileInfo>& files,
                            std::string& nextPageToken) {
    auto json = TryParseJson(body);
    if (!json || !json->is_object() || !json->contains("files") || !(*json)["files"].is_array())
        return false;
    for (const auto& item : (*json)["files"])
        files.push_back(DriveFileInfoFromJson(item));
    // A missing nextPageToken gives an empty token, which ends the paging loops.
    nextPageToken = json->contains("nextPageToken") ? JsonValueText((*json)["nextPageToken"]) : std::string();
    return true;
}

// More lenient than the file parser: a page with no revisions array still succeeds and adds
// nothing.
bool ParseDriveRevisionListPage(const std::string& body, std::vector<TDriveRevisionInfo>& revisions,
                                std::string& nextPageToken) {
    auto json = TryParseJson(body);
    if (!json || !json->is_object())
        return false;
    if (json->contains("revisions") && (*json)["revisions"].is_array())
        for (const auto& item : (*json)["revisions"])
            revisions.push_back(RevisionFromJson(item));
    nextPageToken = json->contains("nextPageToken") ? JsonValueText((*json)["nextPageToken"]) : std::string();
    return true;
}

// Copies each quota figure that is present; an absent one keeps the value already in quota.
bool ParseDriveStorageQuota(const std::string& body, TDriveStorageQuota& quota) {
    auto json = TryParseJson(body);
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
}

// Returns the reason of the first entry in error.errors, or an empty string when the body has no
// such structure.
std::string DriveErrorReason(const THttpResponse& answer) {
    auto json = TryParseJson(answer.Body);
    if (!json || !json->is_object() || !json->contains("error") || !(*json)["error"].is_object())
        return {};
    const TJson& error = (*json)["error"];
    if (!error.contains("errors") || !error["errors"].is_array() || error["errors"].empty())
        return {};
    return JsonTextMember(error["errors"][0], "reason");
}

// Short error text for messages: status 404 with reason "notFound" gives "HTTP 404 notFound"; a
// 200 with no reason gets the unexpected-answer suffix, since it failed for another cause.
std::string DriveErrorText(const THttpResponse& answer) {
    std::string text = "HTTP " + std::to_string(answer.Status);
    const std::string reason = DriveErrorReason(answer);
    if (!reason.empty())
        text += " " + reason;
    else if (answer.Status == 200)
        text += ", beklenmeyen yanit";
    return text;
}

} // namespace vaultrix
