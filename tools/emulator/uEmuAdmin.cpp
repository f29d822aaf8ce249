// The admin API under /__admin/: seeding, raw database access, quota, tokens, policies, fault
// injection and the request log. It is the tests' backdoor and checks no credentials.
#include <cstdio>

#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace {

// Every admin failure answers with a JSON object that holds only the message, at the status the
// caller picks, so tests can match on the text.
void AdminError(httplib::Response& res, int status, const std::string& message) {
    TEmulator::SendJson(res, status, {{"error", message}});
}

// Every successful admin answer carries ok: true next to the caller's fields; a caller field named
// ok would be overwritten.
void Ok(httplib::Response& res, TJson extra = TJson::object()) {
    extra["ok"] = true;
    TEmulator::SendJson(res, 200, extra);
}

} // namespace

// Files served under /downloads/ (update packages the update descriptor points at).
void TEmulator::AdminPutDownload(const httplib::Request& req, httplib::Response& res, TBody& body,
                                 const std::string& name) {
    (void)req;
    // A slash or a leading dot is refused, so "a/b" or ".x" can't leave or hide in the downloads
    // folder while "pkg.bin" is accepted; the empty check comes first so name[0] is never read on
    // an empty name, and the unread body is drained before the error goes out.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
        DrainBody(body);
        return AdminError(res, 400, "invalid download name");
    }
    // Its result is not checked: if the folder can't be made, fopen below fails and the request
    // gets 500.
    ForceDirectories(FState.Folder + "/downloads");
    const std::string path = FState.Folder + "/downloads/" + name;
    // The bytes go to name.part and are renamed onto name only at the end, so /downloads/name
    // never serves a half-written file.
    FILE* out = fopen((path + ".part").c_str(), "wb");
    if (!out) {
        DrainBody(body);
        return AdminError(res, 500, "cannot write " + name);
    }
    bool ok = true;
    // The body is marked consumed before it is read; the writer returns false on a short fwrite,
    // which ends the read and makes ok false. Without a reader the download is left empty.
    if (body.Reader) {
        body.Consumed = true;
        ok = (*body.Reader)([&](const char* p, size_t n) { return fwrite(p, 1, n, out) == n; });
    }
    // fclose runs even after a failed copy so the handle is always closed, and a failed close
    // counts as a failed write.
    ok = fclose(out) == 0 && ok;
    // On any failure the partial file is removed, so no .part file is left behind for the next
    // upload of that name.
    if (!ok || std::rename((path + ".part").c_str(), path.c_str()) != 0) {
        std::remove((path + ".part").c_str());
        return AdminError(res, 500, "cannot write " + name);
    }
    Ok(res, {{"url", BaseUrl(req) + "/downloads/" + name}});
}

void TEmulator::ServeDownload(const httplib::Request& req, httplib::Response& res) {
    // The same name rules as the upload apply; a refused name and a missing file both get a plain
    // 404.
    const std::string name = req.path.substr(std::string("/downloads/").size());
    const std::string path = FState.Folder + "/downloads/" + name;
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || !FileExists(path)) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    SendFileContent(req, res, path, FileSize(path), "application/octet-stream");
}

// Dispatches on the path after /__admin/ and the method; every route below reads input, the parsed
// JSON body, or null when the body is empty or blank.
void TEmulator::Admin(const httplib::Request& req, httplib::Response& res, TBody& body) {
    const std::string what = req.path.substr(std::string("/__admin/").size());
    const std::string& m = req.method;
    // A download's body is a file stream, not JSON, so it is routed before the body is read; 10 is
    // the length of "downloads/", so "downloads/pkg.bin" gives "pkg.bin".
    if (what.rfind("downloads/", 0) == 0 && m == "PUT")
        return AdminPutDownload(req, res, body, what.substr(10));
    TJson input = nullptr;
    if (m == "POST" || m == "PUT" || m == "PATCH") {
        // Bodies are capped at 256u << 20, that is 268435456 bytes; a larger one is refused rather
        // than parsed.
        auto text = ReadBody(body, 256u << 20);
        if (!text)
            return AdminError(res, 400, "body too large");
        if (!Trim(*text).empty()) {
            auto parsed = TryParseJson(*text);
            if (!parsed)
                return AdminError(res, 400, "body is not JSON");
            input = *parsed;
        }
    } else {
        // Methods without a JSON body still have theirs drained before answering.
        DrainBody(body);
    }

    if (what == "health")
        return Ok(res, {{"port", FPort}});
    if (what == "requests") {
        // The request log has its own mutex, so reading or clearing it does not wait for the state
        // lock.
        std::lock_guard lock(FLogMutex);
        if (m == "DELETE") {
            FLog = TJson::array();
            return Ok(res);
        }
        return SendJson(res, 200, FLog);
    }
    if (what == "latency") {
        if (m == "GET")
            return SendJson(res, 200, {{"ms", FFaults.Latency()}});
        std::string error;
        // DELETE sets the latency to 0; a missing or non-integer ms is passed on as -1, and
        // SetLatency decides whether to accept it or fill in the error.
        const long long ms = m == "DELETE" ? 0
                             : input.is_object() && input.contains("ms") && input["ms"].is_number_integer()
                                 ? input["ms"].get<long long>()
                                 : -1;
        if (!FFaults.SetLatency(ms, error))
            return AdminError(res, 400, error);
        return Ok(res);
    }
    if (what == "faults") {
        if (m == "GET")
            return SendJson(res, 200, FFaults.List());
        if (m == "DELETE") {
            FFaults.Clear();
            return Ok(res);
        }
        std::string kind = input.is_object() ? input.value("kind", "") : "";
        // The state lock is held from here on, also for kinds that only reach FFaults.Add.
        std::lock_guard lock(FState.Mutex);
        if (kind == "expireAccessTokens") {
            for (auto& [t, a] : FState.AccessTokens)
                a.ExpiresMs = NowMs() - 1;
            FState.MarkDirty();
            return Ok(res);
        }
        if (kind == "expireIdTokens") {
            for (auto& [t, i] : FState.IdTokens)
                i.ExpiresMs = NowMs() - 1;
            FState.MarkDirty();
            return Ok(res);
        }
        if (kind == "expireSession") {
            std::string id = input.value("uploadId", "");
            int count = 0;
            for (auto& [sid, s] : FState.Sessions) {
                // With no uploadId every session is expired; with two sessions and no id the
                // answer carries expired: 2, with an unknown id expired: 0.
                if (!id.empty() && sid != id)
                    continue;
                s->ExpiresMs = 0;
                ++count;
            }
            FState.MarkDirty();
            return Ok(res, {{"expired", count}});
        }
        if (kind == "revokeRefreshToken") {
            // Erasing a token that does not exist changes nothing and still answers ok.
            FState.RefreshTokens.erase(input.value("refreshToken", ""));
            FState.MarkDirty();
            return Ok(res);
        }
        std::string error;
        if (!FFaults.Add(input, error))
            return AdminError(res, 400, error);
        return Ok(res);
    }

    // Every remaining route reads or changes the state, so all of them run under its mutex.
    std::lock_guard lock(FState.Mutex);
    if (what == "seed" && m == "POST") {
        FState.ApplySeed(input);
        return Ok(res);
    }
    if (what == "policies" && m == "POST") {
        if (!input.is_object())
            return AdminError(res, 400, "policies must be an object");
        FState.ApplyPolicies(input);
        FState.MarkDirty();
        return Ok(res);
    }
    if (what == "clock" && m == "POST") {
        // Moves every time the emulator gives out forward (revision ages, token expiry).
        long long seconds = 0;
        // The assignment inside the condition both reads the value and rejects a negative one; a
        // missing, non-numeric or negative advanceSeconds gets 400.
        if (!input.is_object() || !input.contains("advanceSeconds") || !input["advanceSeconds"].is_number() ||
            (seconds = input["advanceSeconds"].get<long long>()) < 0)
            return AdminError(res, 400, "advanceSeconds must be a number of seconds, at least 0");
        // The offset only grows: advancing 3600 adds 3600000 ms. Revisions are purged afterwards
        // because their ages have just changed.
        SetClockOffsetMs(ClockOffsetMs() + seconds * 1000);
        FState.PurgeAllRevisions();
        FState.MarkDirty();
        return Ok(res, {{"now", FormatRfc3339(NowMs())}, {"offsetSeconds", ClockOffsetMs() / 1000}});
    }
    if (what == "quota" && m == "POST") {
        if (!input.is_object())
            return AdminError(res, 400, "quota must be an object");
        // Without a user the default Drive user is used; if there is none either, the request is
        // refused.
        std::string user = input.value("user", FState.DefaultDriveUser);
        if (user.empty())
            return AdminError(res, 400, "no Drive user");
        TDriveUser& u = FState.EnsureDriveUser(user);
        if (input.contains("limit"))
            u.Limit = input["limit"].is_number() ? input["limit"].get<long long>() : -1;
        if (input.contains("usageOther") && input["usageOther"].is_number())
            u.UsageOther = input["usageOther"].get<long long>();
        FState.MarkDirty();
        return Ok(res);
    }
    if (what == "tokens" && m == "POST") {
        if (!input.is_object() || input.value("refreshToken", "").empty())
            return AdminError(res, 400, "refreshToken required");
        // The token is wrapped as a one-entry oauthRefreshTokens seed, so it goes through the same
        // path as seeding.
        TJson seed = {{"oauthRefreshTokens", TJson::array({input})}};
        FState.ApplySeed(seed);
        return Ok(res);
    }
    if (what == "accessToken" && m == "POST") {
        TJson in = input.is_object() ? input : TJson::object();
        std::string user = in.value("user", "");
        std::string refresh = in.value("refreshToken", "");
        std::string scope = in.value("scope", std::string(kDriveFileScope));
        // The token acts for this client's app: the one named, else the refresh token's, else
        // the default client.
        std::string clientId = in.value("clientId", "");
        // A known refresh token overrides any user given in the body; its client is used only when
        // no clientId was given.
        if (!refresh.empty()) {
            auto it = FState.RefreshTokens.find(refresh);
            if (it == FState.RefreshTokens.end())
                return AdminError(res, 400, "unknown refresh token");
            user = it->second.User;
            if (clientId.empty())
                clientId = it->second.ClientId;
        }
        if (user.empty())
            user = FState.DefaultDriveUser;
        if (user.empty())
            return AdminError(res, 400, "no Drive user");
        FState.EnsureDriveUser(user);
        // Without a lifetime the policy's access-token lifetime is used, and expires_in reports
        // the same value.
        int lifetime = in.value("lifetime", FState.Policies.AccessTokenLifetime);
        return SendJson(res, 200,
                        {{"access_token", FState.IssueAccessToken(user, scope, lifetime, clientId)},
                         {"expires_in", lifetime},
                         {"user", user}});
    }
    if (what == "idToken" && m == "POST") {
        std::string email =
            input.is_object() ? input.value("email", FState.Service.Email) : FState.Service.Email;
        // Accounts are looked up by the lowercased email, so the case of the email given does not
        // matter.
        auto it = FState.Accounts.find(AsciiLower(email));
        if (it == FState.Accounts.end())
            return AdminError(res, 400, "unknown account");
        return SendJson(res, 200, {{"idToken", FState.IssueIdToken(it->second.LocalId)}});
    }
    if (what == "files" && m == "GET") {
        std::string user = req.has_param("user") ? req.get_param_value("user") : FState.DefaultDriveUser;
        // Revisions are purged first so the listing matches what the Drive routes would show; the
        // user's root folder itself is left out.
        FState.PurgeAllRevisions();
        TJson list = TJson::array();
        for (const auto& [id, f] : FState.Files) {
            if (f.Owner != user || id == FState.DriveUsers[user].RootId)
                continue;
            TJson j = FileResource(f);
            TJson revs = TJson::array();
            for (const TRevision& r : f.Revisions)
                revs.push_back(RevisionResource(r));
            j["revisions"] = revs;
            list.push_back(j);
        }
        return SendJson(res, 200, list);
    }
    if (what == "drive" && m == "GET") {
        std::string user = req.has_param("user") ? req.get_param_value("user") : FState.DefaultDriveUser;
        if (!FState.DriveUsers.count(user))
            return AdminError(res, 404, "no such Drive user");
        const TDriveUser& u = FState.DriveUsers[user];
        return SendJson(res, 200,
                        {{"user", u.Email},
                         {"rootId", u.RootId},
                         {"limit", u.Limit},
                         {"usageOther", u.UsageOther},
                         {"usageInDrive", FState.DriveUsage(user)}});
    }
    if (what == "uploads" && m == "GET") {
        TJson list = TJson::array();
        for (const auto& [id, s] : FState.Sessions)
            list.push_back({{"uploadId", id},
                            {"received", s->Received.load()},
                            {"total", s->Total.load()},
                            {"completed", s->Completed.load()},
                            {"expired", !s->Completed && s->ExpiresMs <= NowMs()},
                            {"fileId", s->ResultFileId}});
        return SendJson(res, 200, list);
    }
    if (what == "db" || what.rfind("db/", 0) == 0) {
        std::string raw = RawPath(req).substr(std::string("/__admin/db").size());
        auto path = db::SplitPath(raw, true);
        if (!path)
            return AdminError(res, 400, "invalid path");
        if (m == "GET") {
            const TDbJson* node = db::Find(FState.Database, *path);
            res.status = 200;
            // A path with no node answers the literal null with status 200, not 404.
            res.set_content(node ? db::Render(*node).dump() : "null", "application/json; charset=utf-8");
            return;
        }
        if (m == "PUT" || m == "DELETE") {
            // The PUT value is turned into a TDbJson by dumping and parsing it again; DELETE sets
            // an empty TDbJson at the path.
            TDbJson value = m == "PUT" ? db::Normalize(TDbJson::parse(input.dump())) : TDbJson();
            db::Set(FState.Database, *path, value);
            // Pool tokens, and the clients they belong to (links, accounts' own clients).
            FState.RegisterPoolTokens();
            FState.MarkDirty();
            return Ok(res);
        }
    }
    if (what == "state" && m == "GET")
        return SendJson(res, 200, FState.ToJson());
    // Any other path, and a db path with a method other than GET, PUT or DELETE, reaches this 404.
    AdminError(res, 404, "unknown admin request: " + m + " " + what);
}

} // namespace vaultrix::emu
