/*
 * Runs the emulator's HTTP front. Handle applies injected latency, delays and status faults, then
 * Dispatch routes each path to the OAuth, Drive, Firebase Auth, Realtime Database, download or
 * admin handler, and turns exceptions into a 500 Google error. Request bodies are read lazily
 * through TBody, at most once, and drained when an answer goes out without them, so the connection
 * stays in step. A drop-answer fault lets the handler run, then resets the socket and logs the
 * request with status 0, and LogRequest skips the later entry for that port.
 */
#include "uEmulator.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/uTextUtils.h"

namespace vaultrix::emu {

TEmulator::TEmulator(const std::string& stateFolder, int port) : FState(stateFolder), FPort(port) {}

void TEmulator::SendJson(httplib::Response& res, int status, const TJson& body) {
    res.status = status;
    res.set_content(body.dump(2) + "\n", "application/json; charset=UTF-8");
}

void TEmulator::SendGoogleError(httplib::Response& res, int status, const std::string& reason,
                                const std::string& message, const std::string& domain,
                                const std::string& location, const std::string& locationType) {
    // Google API error shape: one errors item with reason and domain, plus location fields only
    // when a location is given.
    TJson item = {{"message", message}, {"domain", domain}, {"reason", reason}};
    if (!location.empty()) {
        item["location"] = location;
        item["locationType"] = locationType;
    }
    TJson err = {{"code", status}, {"message", message}, {"errors", TJson::array({item})}};
    // Codes outside this table, such as 412, get no status name.
    static const std::map<int, const char*> grpc = {{400, "INVALID_ARGUMENT"},  {401, "UNAUTHENTICATED"},
                                                    {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
                                                    {409, "ALREADY_EXISTS"},    {429, "RESOURCE_EXHAUSTED"},
                                                    {500, "INTERNAL"},          {503, "UNAVAILABLE"}};
    if (auto it = grpc.find(status); it != grpc.end())
        err["status"] = it->second;
    SendJson(res, status, {{"error", err}});
}

std::optional<TJson> TEmulator::ParseMetadataBody(const std::string& text, httplib::Response& res) {
    // A body that is empty or only whitespace counts as empty metadata, not as a parse error.
    if (Trim(text).empty())
        return TJson::object();
    auto parsed = TryParseJson(text);
    // Well-formed JSON that is not an object, such as an array, is rejected like malformed text.
    if (!parsed || !parsed->is_object()) {
        SendGoogleError(res, 400, "parseError", "Invalid JSON payload received.");
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::string> TEmulator::ReadBody(TBody& body, size_t limit) {
    if (body.Read)
        return *body.Read;
    if (!body.Reader)
        return std::string();
    // A streamed body can be read only once, so a second call gets nullopt.
    if (body.Consumed)
        return std::nullopt;
    body.Consumed = true;
    std::string data;
    bool tooLarge = false;
    bool ok = (*body.Reader)([&](const char* p, size_t n) {
        // Past the limit the rest is still read but thrown away, and the result is nullopt. With
        // limit 10 and chunks of 6 and 6, the first 6 are kept and then the read fails.
        if (data.size() + n > limit) {
            tooLarge = true;
            return true; // keep reading so the connection stays in step
        }
        data.append(p, n);
        return true;
    });
    if (!ok || tooLarge)
        return std::nullopt;
    return data;
}

// Resets the connection of this request, so the client sees it drop at once, whether it is still
// sending or already waiting for the answer. Disconnecting (rather than closing) leaves the
// descriptor to httplib, which closes it as usual.
void TEmulator::DropConnection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        // Non-numeric entries such as "." give 0 and are skipped along with the standard
        // descriptors.
        int fd = atoi(e->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage peer{}, local{};
        socklen_t pl = sizeof(peer), ll = sizeof(local);
        // Descriptors that are not connected sockets fail getpeername and are skipped.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
            continue;
        auto port = [](const sockaddr_storage& s) {
            if (s.ss_family == AF_INET)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
            if (s.ss_family == AF_INET6)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port));
            return -1;
        };
        // Only the two ports are compared, not the addresses or the family.
        if (port(peer) == req.remote_port && port(local) == req.local_port) {
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            // Connecting to AF_UNSPEC is the disconnect, and its result is ignored.
            connect(fd, &unspec, sizeof(unspec));
        }
    }
    closedir(dir);
}

void TEmulator::SetRetryAfter(httplib::Response& res, const TFault& fault) {
    if (fault.RetryAfter >= 0)
        res.set_header("Retry-After", std::to_string(fault.RetryAfter));
}

void TEmulator::DrainBody(TBody& body) {
    if (!body.Reader || body.Consumed)
        return;
    body.Consumed = true;
    (*body.Reader)([](const char*, size_t) { return true; });
}

std::string TEmulator::BaseUrl(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    if (host.empty())
        host = "127.0.0.1:" + std::to_string(FPort);
    return "http://" + host;
}

std::string TEmulator::RawQuery(const httplib::Request& req) {
    // Uses the raw target instead of req.path, so the query keeps its escaping: /a.json?x=%20
    // gives x=%20.
    size_t q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string TEmulator::RawPath(const httplib::Request& req) {
    size_t q = req.target.find('?');
    return q == std::string::npos ? req.target : req.target.substr(0, q);
}

void TEmulator::LogRequest(const httplib::Request& req, const httplib::Response& res) {
    // Admin calls stay out; so do the unparsable leftovers of a connection that was dropped.
    if (req.path.rfind("/__admin/", 0) == 0 || req.method.empty())
        return;
    {
        // A connection dropped on purpose was logged (status 0) before it went down; httplib
        // may still try to answer it.
        std::lock_guard lock(FLogMutex);
        // Erasing the port both skips this entry and forgets it, so a later connection from the
        // same port is logged again.
        if (FDroppedPorts.erase(req.remote_port) > 0)
            return;
    }
    LogEntry(req, res.status);
}

void TEmulator::LogDropped(const httplib::Request& req) {
    LogEntry(req, 0);
    std::lock_guard lock(FLogMutex);
    FDroppedPorts.insert(req.remote_port);
}

void TEmulator::LogEntry(const httplib::Request& req, int status) {
    std::lock_guard lock(FLogMutex);
    FLog.push_back(
        {{"method", req.method}, {"path", req.path}, {"query", RawQuery(req)}, {"status", status}});
}

bool TEmulator::ApplyStatusFault(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // A matching status fault answers in place of the handler, which never runs.
    auto fault = FFaults.TakeStatusFault(req.method, req.path);
    if (!fault)
        return false;
    DrainBody(body);
    // Database paths get the database's own error shape, such as {"error": "Service Unavailable"}.
    if (EndsText(".json", req.path)) {
        SendJson(res, fault->Status,
                 {{"error", fault->Reason.empty() ? "Service Unavailable" : fault->Reason}});
        return true;
    }
    std::string reason = fault->Reason;
    // With no reason given, 429 and 403 become rateLimitExceeded, 5xx becomes backendError, and
    // anything else becomes badRequest. For example, 503 gives backendError in domain global.
    if (reason.empty()) {
        reason = fault->Status == 429 || fault->Status == 403 ? "rateLimitExceeded"
                 : fault->Status >= 500                       ? "backendError"
                                                              : "badRequest";
    }
    SendGoogleError(res, fault->Status, reason, "Injected fault: " + reason,
                    fault->Status == 403 || fault->Status == 429 ? "usageLimits" : "global");
    SetRetryAfter(res, *fault);
    return true;
}

void TEmulator::Handle(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // Admin calls skip latency and every injected fault.
    if (req.path.rfind("/__admin/", 0) == 0)
        return Dispatch(req, res, body);
    FFaults.WaitLatency();
    // First, so that a delay can come before any other fault's answer.
    FFaults.WaitForDelayFault(req.method, req.path);
    if (ApplyStatusFault(req, res, body))
        return;
    // Taken before Dispatch, so the handler still runs and its effects stay.
    const auto dropAnswer = FFaults.TakeDropAnswerFault(req.method, req.path);
    Dispatch(req, res, body);
    if (dropAnswer) {
        // The request took effect; only its answer is lost on the way.
        DrainBody(body);
        LogDropped(req);
        DropConnection(req);
        // This status only reaches httplib, because the log already holds 0.
        res.status = 500;
    }
}

void TEmulator::Dispatch(const httplib::Request& req, httplib::Response& res, TBody& body) {
    const std::string& path = req.path;
    try {
        // Prefix routes come before the .json suffix check, so a Drive path ending in .json still
        // goes to Drive.
        if (path.rfind("/__admin/", 0) == 0)
            return Admin(req, res, body);
        if (path == "/token" && req.method == "POST")
            return OAuthToken(req, res, body);
        if (path == "/o/oauth2/v2/auth" && req.method == "GET")
            return OAuthAuthorize(req, res);
        if (path == "/revoke" && req.method == "POST")
            return OAuthRevoke(req, res, body);
        if (path.rfind("/upload/drive/v3/", 0) == 0)
            return DriveUpload(req, res, body);
        if (path.rfind("/drive/v3/", 0) == 0)
            return DriveMeta(req, res, body);
        if (path == "/v1/accounts:signInWithPassword" && req.method == "POST")
            return SignInWithPassword(req, res, body);
        if (path == "/v1/accounts:signUp" && req.method == "POST")
            return SignUp(req, res, body);
        if (path == "/v1/token" && req.method == "POST")
            return SecureTokenRefresh(req, res, body);
        // The check runs on the raw path, so any other path ending in .json goes to the database,
        // whatever its method.
        if (EndsText(".json", RawPath(req)))
            return Database(req, res, body);
        if (path.rfind("/downloads/", 0) == 0 && req.method == "GET")
            return ServeDownload(req, res);
        DrainBody(body);
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    } catch (const std::exception& e) {
        // The body is drained in case the handler threw before reading it.
        DrainBody(body);
        SendGoogleError(res, 500, "internalError", std::string("Internal error: ") + e.what());
    }
}

} // namespace vaultrix::emu
