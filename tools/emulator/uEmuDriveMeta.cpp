// Drive v3 metadata: about, files (list, get, create, update, delete), revisions, generateIds.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "uEmuDriveQuery.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace {

// The folder of a query that is "'<id>' in parents", alone or followed by "and" terms only (no
// "or", "not" or parentheses anywhere); empty for every other query.
std::string SingleParentOf(const std::string& q) {
    // Lowercased only for the keyword tests. "not " is matched anywhere, even inside a quoted
    // name, and in that case the query simply takes the full scan.
    const std::string lower = AsciiLower(q);
    if (lower.find(" or ") != std::string::npos || lower.find('(') != std::string::npos ||
        lower.find("not ") != std::string::npos)
        return {};
    // The first non-blank character must open the quoted id, as in "'abc' in parents and trashed =
    // false", which yields "abc".
    size_t p = q.find_first_not_of(" \t");
    if (p == std::string::npos || q[p] != '\'')
        return {};
    const size_t close = q.find('\'', p + 1);
    // A backslash before the closing quote means an escaped id, which this parser does not
    // unescape, so it gives up.
    if (close == std::string::npos || q.find('\\', p) < close)
        return {};
    const std::string id = q.substr(p + 1, close - p - 1);
    std::istringstream rest(q.substr(close + 1));
    std::string in, parents, conj;
    // The next two words must be "in" and "parents", in any case.
    rest >> in >> parents;
    if (AsciiLower(in) != "in" || AsciiLower(parents) != "parents")
        return {};
    // If anything follows, its first word must be "and".
    if (rest >> conj && AsciiLower(conj) != "and")
        return {};
    return id;
}

// The file fields answered when a request gives no fields parameter.
const char* kDefaultFileFields = "kind,id,name,mimeType";
const char* kDefaultRevisionFields = "kind,id,mimeType,modifiedTime";

// A 400 error whose location is the named query parameter.
void InvalidParameter(httplib::Response& res, const std::string& message, const std::string& location) {
    TEmulator::SendGoogleError(res, 400, "invalidParameter", message, "global", location, "parameter");
}

// 404 with the id in the message and fileId as the location.
void NotFound(httplib::Response& res, const std::string& id) {
    TEmulator::SendGoogleError(res, 404, "notFound", "File not found: " + id + ".", "global", "fileId",
                               "parameter");
}

// Parses `fields` (or the default) and answers 400 when a name is unknown.
std::optional<TFieldSelection> Selection(const httplib::Request& req, httplib::Response& res,
                                         TSchemaKind kind, const std::string& fallback) {
    // When parsing fails, the 400 is already written, so callers just return on nullopt.
    std::string text = req.has_param("fields") ? req.get_param_value("fields") : fallback;
    try {
        return ParseFields(text, kind);
    } catch (const EQueryError& e) {
        InvalidParameter(res, e.what(), "fields");
        return std::nullopt;
    }
}

// ListFallback("kind,id,name,mimeType", "files") gives
// "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)".
std::string ListFallback(const char* items, const char* member) {
    return std::string("kind,nextPageToken,incompleteSearch,") + member + "(" + items + ")";
}

// Page tokens carry the offset and a digest of the query they belong to; anything else is refused.
std::string MakePageToken(const std::string& secret, long long offset, long long page,
                          const std::string& scope) {
    // The payload is offset:page:digest, where digest is the first 16 hex digits of SHA-256 of the
    // scope. The mac is the first 16 hex digits of SHA-256 of secret plus payload. The whole is
    // base64url-encoded without padding.
    std::string payload =
        std::to_string(offset) + ":" + std::to_string(page) + ":" + HexLower(Sha256(scope)).substr(0, 16);
    std::string mac = HexLower(Sha256(secret + payload)).substr(0, 16);
    return Base64UrlEncodeNoPad(payload + ":" + mac);
}

bool ReadPageToken(const std::string& secret, const std::string& token, const std::string& scope,
                   long long& offset, long long& page) {
    // Maps the URL alphabet back to the standard one and restores padding to a multiple of four
    // before decoding.
    std::string padded = token;
    for (char& c : padded) {
        if (c == '-')
            c = '+';
        if (c == '_')
            c = '/';
    }
    while (padded.size() % 4)
        padded += '=';
    auto raw = Base64Decode(padded);
    if (!raw)
        return false;
    // The numbers are decimal and the digests are hex, so a genuine token splits into exactly four
    // parts on ':'.
    auto parts = SplitString(*raw, ':');
    if (parts.size() != 4)
        return false;
    std::string payload = parts[0] + ":" + parts[1] + ":" + parts[2];
    // The mac is recomputed with the state's secret, so an edited offset or page no longer
    // matches.
    if (HexLower(Sha256(secret + payload)).substr(0, 16) != parts[3])
        return false;
    // The scope digest must match, so a token from another query, user or file is refused.
    if (parts[2] != HexLower(Sha256(scope)).substr(0, 16))
        return false;
    return TryStrToInt64(parts[0], offset) && TryStrToInt64(parts[1], page) && offset >= 0;
}

// One page of a list: Offset is its first index, Count its length, and NextToken is empty on the
// last page.
struct TPage {
    long long Offset = 0;
    long long Count = 0;
    std::string NextToken;
};

// Cuts one page from `total` items; short and empty pages appear when the policy asks for them.
std::optional<TPage> CutPage(const httplib::Request& req, httplib::Response& res, const TEmuState& state,
                             long long total, int defaultSize, const std::string& scope) {
    // pageSize must be 1..1000 or the request fails. A valid size is then clamped to the policy's
    // MaxPageSize.
    long long size = defaultSize;
    if (req.has_param("pageSize")) {
        std::string text = req.get_param_value("pageSize");
        if (!TryStrToInt64(text, size) || size < 1 || size > 1000) {
            TEmulator::SendGoogleError(res, 400, "invalid",
                                       "Invalid value '" + text +
                                           "'. Values must be within the range: [1, 1000]",
                                       "global", "pageSize", "parameter");
            return std::nullopt;
        }
    }
    size = std::min<long long>(size, state.Policies.MaxPageSize);
    long long offset = 0, page = 0;
    if (req.has_param("pageToken") &&
        !ReadPageToken(state.PageSecret, req.get_param_value("pageToken"), scope, offset, page)) {
        TEmulator::SendGoogleError(res, 400, "invalid", "Invalid Value", "global", "pageToken", "parameter");
        return std::nullopt;
    }
    // ShortPages cycles by page number modulo 3. With size 100, pages 0, 1, 2 and 3 hold 100, 0,
    // 50 and 100 items. An empty page still carries a token while items remain, because the offset
    // has not reached total.
    if (state.Policies.ShortPages) {
        if (page % 3 == 1)
            size = 0;
        else if (page % 3 == 2)
            size = std::max<long long>(1, size / 2);
    }
    TPage p;
    // An offset past the end, for example after deletions, gives an empty final page with no
    // token.
    p.Offset = std::min(offset, total);
    p.Count = std::min(size, total - p.Offset);
    if (p.Offset + p.Count < total)
        p.NextToken = MakePageToken(state.PageSecret, p.Offset + p.Count, page + 1, scope);
    return p;
}

// Text after the last dot: "a.tar.gz" gives "gz". Names with no dot, or with their only dot first
// such as ".bashrc", have none.
std::string FileExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

} // namespace

// "root" maps to the caller's root folder id. A file the caller cannot see is treated like a
// missing one, so callers answer 404.
TDriveFile* TEmulator::FindFile(const TDriveCaller& caller, const std::string& id) {
    std::string real = id == "root" ? FState.DriveUsers[caller.User].RootId : id;
    auto it = FState.Files.find(real);
    if (it == FState.Files.end() || !FState.Visible(caller, it->second))
        return nullptr;
    return &it->second;
}

// The same "root" alias, without a visibility check.
std::string TEmulator::ResolveParent(const std::string& user, const std::string& id) {
    return id == "root" ? FState.DriveUsers[user].RootId : id;
}

TJson TEmulator::FileResource(const TDriveFile& f, const TFieldSelection* only) const {
    // A null selection, or one marked All, wants every member; otherwise only the listed names are
    // wanted.
    auto want = [only](const char* name) { return !only || only->All || only->Members.count(name) > 0; };
    const TDriveUser& owner = FState.DriveUsers.at(f.Owner);
    TJson j = TJson::object();
    // put calls make only for wanted members, so unselected values such as the quota are never
    // computed.
    auto put = [&](const char* name, auto&& make) {
        if (want(name))
            j[name] = make();
    };
    put("kind", [] { return "drive#file"; });
    put("id", [&] { return f.Id; });
    put("name", [&] { return f.Name; });
    put("mimeType", [&] { return f.MimeType; });
    // description, parents, properties and appProperties are omitted when empty, not sent as empty
    // values.
    if (!f.Description.empty())
        put("description", [&] { return f.Description; });
    put("starred", [&] { return f.Starred; });
    put("trashed", [&] { return f.Trashed; });
    put("explicitlyTrashed", [&] { return f.Trashed; });
    if (!f.Parents.empty())
        put("parents", [&] { return TJson(f.Parents); });
    if (!f.Properties.empty())
        put("properties", [&] { return TJson(f.Properties); });
    if (!f.AppProperties.empty())
        put("appProperties", [&] { return TJson(f.AppProperties); });
    put("spaces", [] { return TJson::array({"drive"}); });
    put("version", [&] { return std::to_string(f.Version); });
    put("webViewLink", [&] { return "https://drive.google.com/file/d/" + f.Id + "/view"; });
    put("viewedByMe", [] { return true; });
    put("viewedByMeTime", [&] { return FormatRfc3339(f.ModifiedMs); });
    put("createdTime", [&] { return FormatRfc3339(f.CreatedMs); });
    put("modifiedTime", [&] { return FormatRfc3339(f.ModifiedMs); });
    put("modifiedByMeTime", [&] { return FormatRfc3339(f.ModifiedMs); });
    put("modifiedByMe", [] { return true; });
    put("owners", [&] {
        return TJson::array({{{"kind", "drive#user"},
                              {"displayName", owner.DisplayName},
                              {"me", true},
                              {"permissionId", owner.PermissionId},
                              {"emailAddress", owner.Email}}});
    });
    put("shared", [] { return false; });
    put("ownedByMe", [] { return true; });
    put("capabilities", [&] {
        return TJson{{"canDownload", !f.IsFolder()},
                     {"canEdit", true},
                     {"canDelete", true},
                     {"canTrash", true},
                     {"canRename", true},
                     {"canReadRevisions", !f.IsFolder()}};
    });
    put("isAppAuthorized", [] { return true; });
    // Content members come from the head revision, the last entry of Revisions, and exist only for
    // non-folders that have one.
    if (!f.IsFolder() && !f.Revisions.empty()) {
        const TRevision& head = f.Revisions.back();
        put("originalFilename",
            [&] { return head.OriginalFilename.empty() ? f.Name : head.OriginalFilename; });
        const std::string ext = FileExtension(f.Name);
        if (!ext.empty()) {
            put("fullFileExtension", [&] { return ext; });
            put("fileExtension", [&] { return ext; });
        }
        put("md5Checksum", [&] { return head.Md5; });
        put("size", [&] { return std::to_string(head.Size); });
        put("headRevisionId", [&] { return head.Id; });
    }
    put("quotaBytesUsed", [&] { return std::to_string(FState.FileQuotaBytes(f)); });
    return j;
}

// Always the full resource; ApplyFields narrows it afterwards.
TJson TEmulator::RevisionResource(const TRevision& r) {
    return {{"kind", "drive#revision"},
            {"id", r.Id},
            {"mimeType", r.MimeType},
            {"modifiedTime", FormatRfc3339(r.ModifiedMs)},
            {"keepForever", r.KeepForever},
            {"published", false},
            {"originalFilename", r.OriginalFilename},
            {"md5Checksum", r.Md5},
            {"size", std::to_string(r.Size)}};
}

// Applies each key of meta to file in turn and stops at the first bad one after writing its error.
// Earlier keys may already be applied by then, so DriveUpdate passes a copy.
bool TEmulator::ApplyWritableMetadata(httplib::Response& res, TDriveFile& file, const TJson& meta,
                                      bool creating) {
    if (!meta.is_object()) {
        SendGoogleError(res, 400, "badRequest", "Invalid JSON payload received.");
        return false;
    }
    for (const auto& [key, value] : meta.items()) {
        bool stringField =
            key == "name" || key == "mimeType" || key == "description" || key == "originalFilename";
        if (stringField) {
            if (!value.is_string()) {
                SendGoogleError(res, 400, "badRequest", "Invalid value for " + key);
                return false;
            }
            if (key == "name")
                file.Name = value.get<std::string>();
            else if (key == "mimeType")
                file.MimeType = value.get<std::string>();
            else if (key == "description")
                file.Description = value.get<std::string>();
        } else if (key == "starred" || key == "trashed") {
            if (!value.is_boolean()) {
                SendGoogleError(res, 400, "badRequest", "Invalid value for " + key);
                return false;
            }
            (key == "starred" ? file.Starred : file.Trashed) = value.get<bool>();
        } else if (key == "appProperties" || key == "properties") {
            if (!value.is_object()) {
                SendGoogleError(res, 400, "badRequest", "Invalid value for " + key);
                return false;
            }
            TJson& target = key == "appProperties" ? file.AppProperties : file.Properties;
            for (const auto& [k, v] : value.items()) {
                // Properties merge: null removes a key, and a non-string is stored as its JSON
                // text, so 5 becomes "5" and true becomes "true".
                if (v.is_null())
                    target.erase(k);
                else
                    target[k] = v.is_string() ? v : TJson(v.dump());
            }
        } else if (key == "modifiedTime") {
            auto t = value.is_string() ? ParseRfc3339(value.get<std::string>()) : std::nullopt;
            if (!t) {
                SendGoogleError(res, 400, "invalid", "Invalid value for modifiedTime", "global",
                                "modifiedTime", "parameter");
                return false;
            }
            file.ModifiedMs = *t;
        } else if ((key == "parents" || key == "id") && creating) {
            continue; // handled by the caller
        } else if (key == "kind" && value == "drive#file") {
            continue;
        } else {
            SendGoogleError(res, 403, "fieldNotWritable",
                            "The resource body includes fields which are not directly writable.");
            return false;
        }
    }
    return true;
}

bool TEmulator::SendFileContent(const httplib::Request& req, httplib::Response& res, const std::string& path,
                                long long size, const std::string& mime) {
    // httplib cuts a valid single range itself and writes Content-Range; the status is ours to set.
    std::string range = req.get_header_value("Range");
    if (!range.empty()) {
        // Only "bytes=" with a single start-end pair is allowed. For size 10, "bytes=2-5",
        // "bytes=7-" and "bytes=-3" pass. "bytes=10-", "bytes=5-2", "bytes=-0" and "bytes=0-1,4-5"
        // get 416.
        std::string spec = StartsText("bytes=", range) ? range.substr(6) : std::string();
        size_t dash = spec.find('-');
        long long a = -1, b = -1;
        bool ok = dash != std::string::npos && spec.find(',') == std::string::npos;
        if (ok) {
            std::string sa = spec.substr(0, dash), sb = spec.substr(dash + 1);
            // A suffix range "-N" needs N above 0 and a non-empty file.
            if (sa.empty())
                ok = TryStrToInt64(sb, b) && b > 0 && size > 0;
            else
                ok = TryStrToInt64(sa, a) && a < size && (sb.empty() || (TryStrToInt64(sb, b) && b >= a));
        }
        if (!ok) {
            SendGoogleError(res, 416, "requestedRangeNotSatisfiable", "Request range not satisfiable",
                            "global", "Range", "header");
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return false;
        }
    }
    // The stream is held through a shared_ptr because the provider is called after this function
    // returns.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        SendGoogleError(res, 500, "internalError", "Content missing");
        return false;
    }
    res.status = range.empty() ? 200 : 206;
    res.set_content_provider(static_cast<size_t>(size), mime.empty() ? "application/octet-stream" : mime,
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Each call reads at most 1 MiB (1 << 20) at the requested
                                 // offset. Returning false when nothing could be read ends the
                                 // transfer.
                                 std::string buf(std::min<size_t>(length, 1 << 20), '\0');
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 std::streamsize n = in->gcount();
                                 if (n <= 0)
                                     return false;
                                 sink.write(buf.data(), static_cast<size_t>(n));
                                 return true;
                             });
    return true;
}

void TEmulator::DriveMeta(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // rest is the path after "/drive/v3/", split on '/'.
    std::string rest = req.path.substr(std::string("/drive/v3/").size());
    auto parts = SplitString(rest, '/');
    // unique_lock so the lock can be released early. On every routed path it stays held until the
    // handler returns.
    std::unique_lock lock(FState.Mutex);
    auto caller = DriveCallerOf(req, res);
    if (!caller) {
        // Without a caller, the lock is released before draining, so a slow upload does not hold
        // up other requests.
        lock.unlock();
        DrainBody(body);
        return;
    }
    const std::string& m = req.method;
    if (parts.size() == 1 && parts[0] == "about" && m == "GET")
        return DriveAbout(req, res, caller->User);
    if (parts.size() == 1 && parts[0] == "files") {
        if (m == "GET")
            return DriveList(req, res, *caller);
        if (m == "POST")
            return DriveCreate(req, res, body, *caller);
    }
    if (parts.size() == 2 && parts[0] == "files" && parts[1] == "generateIds" && m == "GET")
        return DriveGenerateIds(req, res);
    if (parts.size() == 2 && parts[0] == "files") {
        if (m == "GET")
            return DriveGet(req, res, *caller, parts[1]);
        if (m == "PATCH")
            return DriveUpdate(req, res, body, *caller, parts[1]);
        if (m == "DELETE")
            return DriveDelete(res, *caller, parts[1]);
    }
    if ((parts.size() == 3 || parts.size() == 4) && parts[0] == "files" && parts[2] == "revisions")
        return DriveRevisions(req, res, body, *caller, parts[1], parts.size() == 4 ? parts[3] : "");
    lock.unlock();
    DrainBody(body);
    SendGoogleError(res, 404, "notFound", "Not Found");
}

void TEmulator::DriveAbout(const httplib::Request& req, httplib::Response& res, const std::string& user) {
    // about requires a non-empty fields parameter.
    if (!req.has_param("fields") || req.get_param_value("fields").empty())
        return SendGoogleError(res, 400, "required", "The 'fields' parameter is required for this method.",
                               "global", "fields", "parameter");
    auto sel = Selection(req, res, TSchemaKind::About, "");
    if (!sel)
        return;
    // Revisions are purged before the usage figures, so the quota reflects the purged state.
    FState.PurgeAllRevisions();
    const TDriveUser& u = FState.DriveUsers[user];
    long long drive = FState.DriveUsage(user);
    TJson quota = TJson::object();
    // A negative Limit omits limit.
    if (u.Limit >= 0)
        quota["limit"] = std::to_string(u.Limit);
    // usage is Drive usage plus UsageOther, and usageInDrive is Drive usage alone.
    quota["usage"] = std::to_string(drive + u.UsageOther);
    quota["usageInDrive"] = std::to_string(drive);
    quota["usageInDriveTrash"] = std::to_string(FState.DriveUsage(user, true));
    TJson about = {{"kind", "drive#about"},
                   {"user",
                    {{"kind", "drive#user"},
                     {"displayName", u.DisplayName},
                     {"me", true},
                     {"permissionId", u.PermissionId},
                     {"emailAddress", u.Email}}},
                   {"storageQuota", quota},
                   {"maxUploadSize", "5497558138880"},
                   {"appInstalled", false},
                   {"canCreateDrives", false},
                   {"canCreateTeamDrives", false}};
    SendJson(res, 200, ApplyFields(about, *sel));
}

void TEmulator::DriveList(const httplib::Request& req, httplib::Response& res, const TDriveCaller& caller) {
    const std::string& user = caller.User;
    auto sel = Selection(req, res, TSchemaKind::FileList, ListFallback(kDefaultFileFields, "files"));
    if (!sel)
        return;
    // The query context carries the caller, their root id and the case policy for name
    // comparisons.
    TQueryContext ctx{user, FState.DriveUsers[user].RootId, FState.Policies.NameEqualsIgnoresCase};
    TFilePredicate match;
    TFileOrder order;
    try {
        if (req.has_param("q"))
            match = ParseDriveQuery(req.get_param_value("q"), ctx);
    } catch (const EQueryError& e) {
        return SendGoogleError(res, 400, "invalid", e.what(), "global", "q", "parameter");
    }
    try {
        order = ParseOrderBy(req.has_param("orderBy") ? req.get_param_value("orderBy") : "");
    } catch (const EQueryError& e) {
        return SendGoogleError(res, 400, "invalid", e.what(), "global", "orderBy", "parameter");
    }
    std::vector<const TDriveFile*> found;
    auto consider = [&](const TDriveFile& f) {
        // The caller's root folder is never listed, and neither are files the caller cannot see.
        if (f.Id == ctx.RootId || !FState.Visible(caller, f))
            return;
        if (!match || match(f))
            found.push_back(&f);
    };
    // The common "'<folder>' in parents and ..." looks only at that folder's children; the full
    // predicate still decides.
    const std::string onlyParent =
        req.has_param("q") ? SingleParentOf(req.get_param_value("q")) : std::string();
    // For "'abc' in parents and trashed = false", only abc's children are tested instead of every
    // file.
    if (!onlyParent.empty()) {
        for (const auto& id : FState.ChildrenOf(ResolveParent(user, onlyParent)))
            if (auto it = FState.Files.find(id); it != FState.Files.end())
                consider(it->second);
    } else {
        for (const auto& [id, f] : FState.Files)
            consider(f);
    }
    // Without orderBy, results keep creation order by Seq. stable_sort keeps that order among ties
    // in an explicit ordering.
    std::stable_sort(found.begin(), found.end(), [&](const TDriveFile* a, const TDriveFile* b) {
        if (!req.has_param("orderBy"))
            return a->Seq < b->Seq;
        return order(*a, *b);
    });
    // The scope binds page tokens to the user, the app, q and orderBy.
    std::string scope = "files|" + user + "|" + caller.App + "|" + req.get_param_value("q") + "|" +
                        req.get_param_value("orderBy");
    // Lists default to 100 items per page.
    auto page = CutPage(req, res, FState, static_cast<long long>(found.size()), 100, scope);
    if (!page)
        return;
    // Only the members the selection keeps are built: a page of full resources costs far more.
    const TFieldSelection* fileSel = nullptr;
    // An All selection leaves fileSel null, which builds every member. If files is absent, each
    // resource gets no members. A bare files entry builds all members, and a nested one builds
    // only its own members.
    if (!sel->All) {
        auto it = sel->Members.find("files");
        static const TFieldSelection kAll{true, {}};
        static const TFieldSelection kNone{};
        fileSel = it == sel->Members.end() ? &kNone : (it->second ? it->second.get() : &kAll);
    }
    TJson files = TJson::array();
    // Offset + Count never exceeds found.size(), so every index is in range.
    for (long long i = page->Offset; i < page->Offset + page->Count; ++i)
        files.push_back(FileResource(*found[i], fileSel));
    TJson list = {{"kind", "drive#fileList"}};
    if (!page->NextToken.empty())
        list["nextPageToken"] = page->NextToken;
    list["incompleteSearch"] = false;
    list["files"] = std::move(files);
    SendJson(res, 200, ApplyFields(list, *sel));
}

void TEmulator::DriveCreate(const httplib::Request& req, httplib::Response& res, TBody& body,
                            const TDriveCaller& caller) {
    const std::string& user = caller.User;
    // The metadata body is limited to 1 MiB (1 << 20).
    auto text = ReadBody(body, 1 << 20);
    if (!text)
        return SendGoogleError(res, 400, "badRequest", "Request body too large.");
    auto sel = Selection(req, res, TSchemaKind::File, kDefaultFileFields);
    if (!sel)
        return;
    auto parsedMeta = ParseMetadataBody(*text, res);
    if (!parsedMeta)
        return;
    TJson meta = std::move(*parsedMeta);
    TDriveFile f;
    f.Owner = user;
    f.App = caller.App;
    // Defaults used when the metadata gives no name or mimeType.
    f.Name = "Untitled";
    f.MimeType = "application/octet-stream";
    f.CreatedMs = f.ModifiedMs = NowMs();
    // Metadata errors are reported before id or parent errors. f is only stored at the end, so
    // partial changes on failure are discarded.
    if (!ApplyWritableMetadata(res, f, meta, true))
        return;
    // A client-chosen id must be a non-empty string and must not already exist (409). Otherwise
    // the id is "1" followed by 32 random characters.
    if (meta.contains("id")) {
        if (!meta["id"].is_string() || meta["id"].get<std::string>().empty())
            return SendGoogleError(res, 400, "invalid", "Invalid id", "global", "id", "parameter");
        f.Id = meta["id"].get<std::string>();
        if (FState.Files.count(f.Id))
            return SendGoogleError(res, 409, "duplicate", "A file already exists with the provided ID.");
    } else {
        f.Id = "1" + RandomId(32);
    }
    std::vector<std::string> parents = {FState.DriveUsers[user].RootId};
    if (meta.contains("parents")) {
        if (!meta["parents"].is_array())
            return SendGoogleError(res, 400, "badRequest", "Invalid parents");
        parents.clear();
        // Each parent is resolved through FindFile, so "root" and visibility apply, and it must be
        // a folder.
        for (const TJson& p : meta["parents"]) {
            if (!p.is_string())
                return SendGoogleError(res, 400, "badRequest", "Invalid parents");
            TDriveFile* parent = FindFile(caller, p.get<std::string>());
            if (!parent)
                return NotFound(res, p.get<std::string>());
            if (!parent->IsFolder())
                return SendGoogleError(res, 400, "badRequest", "The specified parent is not a folder.");
            parents.push_back(parent->Id);
        }
        // At most one parent is allowed. An empty parents array falls back to the caller's root.
        if (parents.size() > 1)
            return SendGoogleError(res, 403, "cannotAddParent",
                                   "Increasing the number of parents is not allowed.");
        if (parents.empty())
            parents.push_back(FState.DriveUsers[user].RootId);
    }
    f.Parents = parents;
    // Seq gives the default listing order.
    f.Seq = FState.NextSeq++;
    // A new non-folder gets an empty head revision whose blob is written to disk and whose
    // checksum is the MD5 of empty content.
    if (!f.IsFolder()) {
        // A file created without content holds an empty head revision.
        TRevision r;
        r.Id = "0B" + RandomId(30);
        r.Md5 = Md5Hex("");
        r.ModifiedMs = f.ModifiedMs;
        r.MimeType = f.MimeType;
        r.OriginalFilename = f.Name;
        WriteFileAtomic(FState.BlobPath(r.Id), "", TFileSecrecy::Public);
        f.Revisions.push_back(r);
    }
    FState.Files[f.Id] = f;
    FState.MarkDirty();
    SendJson(res, 200, ApplyFields(FileResource(f), *sel));
}

void TEmulator::DriveGet(const httplib::Request& req, httplib::Response& res, const TDriveCaller& caller,
                         const std::string& id) {
    TDriveFile* f = FindFile(caller, id);
    if (!f)
        return NotFound(res, id);
    // Downloads the head revision's blob, served with the file's mimeType rather than the
    // revision's. Folders and files without revisions get 403.
    if (req.get_param_value("alt") == "media") {
        if (f->IsFolder() || f->Revisions.empty())
            return SendGoogleError(res, 403, "fileNotDownloadable",
                                   "Only files with binary content can be downloaded. Use Export with Docs "
                                   "Editors files.",
                                   "global", "alt", "parameter");
        const TRevision& head = f->Revisions.back();
        SendFileContent(req, res, FState.BlobPath(head.Id), head.Size, f->MimeType);
        return;
    }
    auto sel = Selection(req, res, TSchemaKind::File, kDefaultFileFields);
    if (!sel)
        return;
    SendJson(res, 200, ApplyFields(FileResource(*f), *sel));
}

void TEmulator::DriveUpdate(const httplib::Request& req, httplib::Response& res, TBody& body,
                            const TDriveCaller& caller, const std::string& id) {
    const std::string& user = caller.User;
    // The body is read before the lookup, so it is consumed even when the file is not found.
    auto text = ReadBody(body, 1 << 20);
    if (!text)
        return SendGoogleError(res, 400, "badRequest", "Request body too large.");
    TDriveFile* f = FindFile(caller, id);
    if (!f)
        return NotFound(res, id);
    auto sel = Selection(req, res, TSchemaKind::File, kDefaultFileFields);
    if (!sel)
        return;
    auto parsedMeta = ParseMetadataBody(*text, res);
    if (!parsedMeta)
        return;
    TJson meta = std::move(*parsedMeta);
    // Every change goes to a copy, which replaces the stored file only after all checks pass.
    TDriveFile copy = *f;
    if (!ApplyWritableMetadata(res, copy, meta, false))
        return;
    // removeParents runs before addParents, so a move (remove the old, add the new) ends with one
    // parent. Ids being removed are not looked up; "root" is mapped.
    for (const std::string& pid : SplitString(req.get_param_value("removeParents"), ',')) {
        if (pid.empty())
            continue;
        copy.Parents.erase(std::remove(copy.Parents.begin(), copy.Parents.end(), ResolveParent(user, pid)),
                           copy.Parents.end());
    }
    for (const std::string& pid : SplitString(req.get_param_value("addParents"), ',')) {
        if (pid.empty())
            continue;
        TDriveFile* parent = FindFile(caller, pid);
        if (!parent)
            return NotFound(res, pid);
        if (!parent->IsFolder())
            return SendGoogleError(res, 400, "badRequest", "The specified parent is not a folder.");
        // Adding a parent the file already has is a no-op.
        if (std::find(copy.Parents.begin(), copy.Parents.end(), parent->Id) == copy.Parents.end())
            copy.Parents.push_back(parent->Id);
    }
    if (copy.Parents.size() > 1)
        return SendGoogleError(res, 403, "cannotAddParent",
                               "Increasing the number of parents is not allowed.");
    // modifiedTime becomes now unless the body set it. Version rises on every successful update.
    if (!meta.contains("modifiedTime"))
        copy.ModifiedMs = NowMs();
    copy.Version++;
    *f = copy;
    FState.MarkDirty();
    SendJson(res, 200, ApplyFields(FileResource(*f), *sel));
}

void TEmulator::DriveDelete(httplib::Response& res, const TDriveCaller& caller, const std::string& id) {
    TDriveFile* f = FindFile(caller, id);
    // The caller's root folder cannot be deleted and is reported as not found.
    if (!f || f->Id == FState.DriveUsers[caller.User].RootId)
        return NotFound(res, id);
    // A folder takes everything below it along.
    std::vector<std::string> doomed = {f->Id};
    // Index loop because doomed grows while it is walked. Each pass adds the children of one
    // doomed id, so every file below the folder is collected. Each pass scans all files.
    for (size_t i = 0; i < doomed.size(); ++i) {
        for (const auto& [cid, c] : FState.Files)
            if (std::find(c.Parents.begin(), c.Parents.end(), doomed[i]) != c.Parents.end())
                doomed.push_back(cid);
    }
    for (const std::string& d : doomed) {
        auto it = FState.Files.find(d);
        // A file with two doomed parents is queued twice; the second time it is already erased and
        // is skipped.
        if (it == FState.Files.end())
            continue;
        // Deletion is permanent, not trashing: each revision's blob file is removed along with the
        // entry.
        for (const TRevision& r : it->second.Revisions)
            std::remove(FState.BlobPath(r.Id).c_str());
        FState.Files.erase(it);
    }
    FState.MarkDirty();
    res.status = 204;
}

void TEmulator::DriveRevisions(const httplib::Request& req, httplib::Response& res, TBody& body,
                               const TDriveCaller& caller, const std::string& id, const std::string& revId) {
    // The body is read first whatever the method. A body over 1 MiB leaves text empty, so a PATCH
    // then gets parseError.
    auto text = ReadBody(body, 1 << 20);
    TDriveFile* f = FindFile(caller, id);
    if (!f)
        return NotFound(res, id);
    if (f->IsFolder())
        return SendGoogleError(res, 403, "revisionsNotSupported", "The file does not support revisions.");
    const std::string& m = req.method;
    // Purging runs before any listing or lookup, so purged revisions are never reported.
    FState.PurgeRevisions(*f);
    if (revId.empty()) {
        if (m != "GET")
            return SendGoogleError(res, 404, "notFound", "Not Found");
        auto sel =
            Selection(req, res, TSchemaKind::RevisionList, ListFallback(kDefaultRevisionFields, "revisions"));
        if (!sel)
            return;
        auto page =
            CutPage(req, res, FState, static_cast<long long>(f->Revisions.size()), 200, "revisions|" + f->Id);
        if (!page)
            return;
        TJson revs = TJson::array();
        for (long long i = page->Offset; i < page->Offset + page->Count; ++i)
            revs.push_back(RevisionResource(f->Revisions[i]));
        TJson list = {{"kind", "drive#revisionList"}};
        if (!page->NextToken.empty())
            list["nextPageToken"] = page->NextToken;
        list["revisions"] = revs;
        return SendJson(res, 200, ApplyFields(list, *sel));
    }
    auto rev = std::find_if(f->Revisions.begin(), f->Revisions.end(),
                            [&](const TRevision& r) { return r.Id == revId; });
    if (rev == f->Revisions.end())
        return SendGoogleError(res, 404, "notFound", "Revision not found: " + revId + ".", "global",
                               "revisionId", "parameter");
    if (m == "GET") {
        if (req.get_param_value("alt") == "media") {
            // Downloads of an older revision depend on RevisionDownloadable. The blob is served
            // with the revision's own mimeType and size.
            if (!FState.RevisionDownloadable(*f, *rev))
                return SendGoogleError(res, 403, "revisionNotDownloadable",
                                       "This revision cannot be downloaded by the authenticated user.");
            SendFileContent(req, res, FState.BlobPath(rev->Id), rev->Size, rev->MimeType);
            return;
        }
        auto sel = Selection(req, res, TSchemaKind::Revision, kDefaultRevisionFields);
        if (!sel)
            return;
        return SendJson(res, 200, ApplyFields(RevisionResource(*rev), *sel));
    }
    if (m == "PATCH") {
        auto sel = Selection(req, res, TSchemaKind::Revision, kDefaultRevisionFields);
        if (!sel)
            return;
        auto parsed = TryParseJson(text.value_or(""));
        if (!parsed || !parsed->is_object())
            return SendGoogleError(res, 400, "parseError", "Invalid JSON payload received.");
        for (const auto& [key, value] : parsed->items()) {
            // keepForever is the only writable field and must be a boolean. The publishing fields
            // are ignored, and anything else is refused.
            if (key == "keepForever" && value.is_boolean()) {
                // Only turning on a revision not yet kept is counted against
                // kMaxKeptForeverRevisions, using the revisions this file already keeps.
                if (value.get<bool>() && !rev->KeepForever) {
                    long long kept = 0;
                    for (const TRevision& r : f->Revisions)
                        kept += r.KeepForever ? 1 : 0;
                    if (kept >= kMaxKeptForeverRevisions)
                        return SendGoogleError(
                            res, 400, "revisionLimitExceeded",
                            "The maximum number of revisions kept forever has been reached.");
                }
                rev->KeepForever = value.get<bool>();
            } else if (key == "published" || key == "publishAuto" || key == "publishedOutsideDomain") {
                continue;
            } else {
                return SendGoogleError(res, 403, "fieldNotWritable",
                                       "The resource body includes fields which are not directly writable.");
            }
        }
        FState.MarkDirty();
        return SendJson(res, 200, ApplyFields(RevisionResource(*rev), *sel));
    }
    if (m == "DELETE") {
        // A file's only revision cannot be deleted. Deleting the last revision makes the one
        // before it the head used for downloads and FileResource.
        if (f->Revisions.size() == 1)
            return SendGoogleError(res, 400, "cannotDeleteOnlyRevision",
                                   "The file's only revision cannot be deleted.");
        std::remove(FState.BlobPath(rev->Id).c_str());
        f->Revisions.erase(rev);
        FState.MarkDirty();
        res.status = 204;
        return;
    }
    SendGoogleError(res, 404, "notFound", "Not Found");
}

void TEmulator::DriveGenerateIds(const httplib::Request& req, httplib::Response& res) {
    // count defaults to 10 and must be 1..1000.
    long long count = 10;
    if (req.has_param("count") &&
        (!TryStrToInt64(req.get_param_value("count"), count) || count < 1 || count > 1000))
        return SendGoogleError(res, 400, "invalid", "Invalid Value", "global", "count", "parameter");
    TJson ids = TJson::array();
    // Same format as the ids DriveCreate generates. They are not recorded, so a later create with
    // one fails only if a file has taken that id.
    for (long long i = 0; i < count; ++i)
        ids.push_back("1" + RandomId(32));
    SendJson(res, 200, {{"kind", "drive#generatedIds"}, {"space", "drive"}, {"ids", ids}});
}

} // namespace vaultrix::emu
