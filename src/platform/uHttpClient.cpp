/*
 * Sends HTTP requests through one reused libcurl easy handle per client. Execute calls
 * ExecuteOnce, then follows redirects itself, stripping body and credentials when the origin
 * changes. ExecuteOnce checks the address policy, applies the per-kind limits (a table that scoped
 * overrides can replace), and connects curl callbacks for the body source, the response sink,
 * header capture and stall or cancel watching. Failures become EHttpError with a Permanent or
 * Temporary kind and a curl code. RedactSecrets hides tokens and passwords in any text that goes
 * into a message.
 */
#include "platform/uHttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/uCloudEndpoints.h"
#include "platform/uTextUtils.h"
#include "platform/uUniqueFd.h"

// ExecuteOnce passes both these named codes and raw CURLcode values as the error code, so the two
// must stay numerically equal.
static_assert(vaultrix::EHttpError::kCurlFileSizeExceeded == CURLE_FILESIZE_EXCEEDED);
static_assert(vaultrix::EHttpError::kCurlOperationTimedOut == CURLE_OPERATION_TIMEDOUT);

namespace vaultrix {

namespace {

// Execute follows this many redirects and throws on the next one.
constexpr int kMaxRedirects = 10;
constexpr long long kMiB = 1048576;

// One place for the limits of every kind of request. The deadlines leave room for a slow line
// (MsPerMiB is 64 KiB/s); the low-speed limits cut a server that keeps a request alive with a
// byte now and then.
THttpLimits TableLimits(THttpRequestKind kind) {
    // Fields in order: response byte limit, base deadline, extra milliseconds per MiB moved,
    // low-speed bytes per second, low-speed seconds, and redirect following. Download has no
    // response limit of its own, so ExecuteOnce throws unless the request sets MaxResponseBytes.
    switch (kind) {
    case THttpRequestKind::Token:
        return {64 * 1024, 60000, 0, 256, 60, false};
    case THttpRequestKind::DatabaseRead:
        // Whole nodes: every account of the shop's dealer network, the Drive account pool.
        return {64 * kMiB, 300000, 0, 512, 60, true};
    case THttpRequestKind::Download:
        return {0, 300000, 16000, 1024, 120, true};
    case THttpRequestKind::Upload:
        // The server may think a while after the last byte of a large file.
        return {kMiB, 300000, 16000, 1024, 180, true};
    case THttpRequestKind::UpdateFile:
        return {512 * kMiB, 120000, 16000, 1024, 60, true};
    case THttpRequestKind::Api:
        break;
    }
    // A Drive listing page of a thousand entries is well under a megabyte.
    return {16 * kMiB, 120000, 0, 256, 60, true};
}

// Function-local statics, so the map and its mutex exist before any first use, even from another
// static's initialiser.
std::mutex& LimitsOverrideLock() {
    static std::mutex lock;
    return lock;
}

std::map<THttpRequestKind, THttpLimits>& LimitsOverrides() {
    static std::map<THttpRequestKind, THttpLimits> overrides;
    return overrides;
}
// Error answers that are kept in memory while a success would go to a file.
constexpr size_t kMaxErrorBodyBytes = 1048576;

// curl_global_init must not run on several threads at once. call_once makes the first client
// constructed do it once per process.
void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the request body comes from, readable from any position so curl can rewind it.
struct TBodySource {
    const char* Data = nullptr;
    TUniqueFd File;
    int Fd = -1; // File's descriptor or the caller's
    long long FileOffset = 0;
    long long Size = 0;
    long long Pos = 0;
    long long HashedUpTo = 0; // OnBodyRead sees each byte once, even when curl rewinds
    const std::function<void(const char*, size_t)>* Observer = nullptr;
    bool ReadFailed = false;
    std::string ReadError;
};

// Reads with pread at FileOffset + Pos, so the descriptor's own offset is never used or moved.
// This is what lets SeekBody rewind by setting Pos alone, and a caller's descriptor keeps its
// position.
size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* src = static_cast<TBodySource*>(userdata);
    size_t want =
        static_cast<size_t>(std::min<long long>(static_cast<long long>(size * nitems), src->Size - src->Pos));
    // Returning 0 tells curl the body has ended.
    if (want == 0)
        return 0;
    if (src->Data) {
        std::memcpy(buffer, src->Data + src->Pos, want);
    } else {
        size_t done = 0;
        while (done < want) {
            ssize_t n = ::pread(src->Fd, buffer + done, want - done, src->FileOffset + src->Pos + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                src->ReadFailed = true;
                src->ReadError = n < 0 ? std::strerror(errno) : "dosya beklenenden kisa";
                return CURL_READFUNC_ABORT;
            }
            done += static_cast<size_t>(n);
        }
    }
    long long end = src->Pos + static_cast<long long>(want);
    if (src->Observer && *src->Observer && end > src->HashedUpTo) {
        // Only bytes past HashedUpTo reach the observer. If curl sent 0..1000, rewound, then reads
        // 0..1500, the observer receives bytes 1000..1500 once.
        long long skip = std::max<long long>(0, src->HashedUpTo - src->Pos);
        (*src->Observer)(buffer + skip, want - static_cast<size_t>(skip));
        src->HashedUpTo = end;
    }
    src->Pos = end;
    return want;
}

// Curl seeks only to rewind for a resend. Anything but an absolute position inside the body is
// refused, and curl then fails the resend.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
    auto* src = static_cast<TBodySource*>(userdata);
    if (origin != SEEK_SET || offset < 0 || offset > src->Size)
        return CURL_SEEKFUNC_CANTSEEK;
    src->Pos = offset;
    return CURL_SEEKFUNC_OK;
}

// Sends a response body to a file or the caller's descriptor on success, and into Response->Body
// otherwise. The choice is made once, when the first body bytes arrive and the status is already
// known.
struct TResponseSink {
    CURL* Handle = nullptr;
    THttpResponse* Response = nullptr;
    const std::string* FilePath = nullptr;
    int CallerFd = -1;
    long long MaxBytes = 0;
    bool TooLarge = false;
    TUniqueFd File;
    bool Decided = false;
    bool ToFile = false;
    bool WriteFailed = false;
    std::string WriteError;

    bool StatusIsSuccess() const {
        long code = 0;
        curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300;
    }
    bool OpenFile() {
        // Answers are backups and updates: never through a planted link, never readable by others.
        int fd = ::open(FilePath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            WriteFailed = true;
            WriteError = std::strerror(errno);
            return false;
        }
        File.Reset(fd);
        return true;
    }
    bool UseCallerFd() {
        // The caller's descriptor is emptied and rewound, so a retried request does not append to
        // a partial earlier answer.
        if (::ftruncate(CallerFd, 0) != 0 || ::lseek(CallerFd, 0, SEEK_SET) != 0) {
            WriteFailed = true;
            WriteError = std::strerror(errno);
            return false;
        }
        return true;
    }
    bool HasTarget() const { return CallerFd >= 0 || (FilePath && !FilePath->empty()); }
    int TargetFd() const { return CallerFd >= 0 ? CallerFd : File.Get(); }
    void Decide() {
        if (Decided)
            return;
        Decided = true;
        // An error status with a target keeps its body in memory, so the caller can read the
        // server's message, and the file is never created.
        ToFile = HasTarget() && StatusIsSuccess();
        if (ToFile && CallerFd >= 0)
            UseCallerFd();
        else if (ToFile)
            OpenFile();
    }
};

// Returning fewer bytes than given makes curl stop with a write error. ExecuteOnce then uses
// TooLarge or WriteFailed to tell which it was.
size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<TResponseSink*>(userdata);
    size_t total = size * nmemb;
    sink->Decide();
    if (sink->WriteFailed)
        return 0;
    // Counts every byte received, including bytes of error answers not kept. With a 1 MiB limit, a
    // 600 KiB chunk after 500 KiB is refused.
    if (sink->MaxBytes > 0 && sink->Response->BodyBytes + static_cast<long long>(total) > sink->MaxBytes) {
        sink->TooLarge = true;
        return 0;
    }
    if (sink->ToFile) {
        size_t done = 0;
        while (done < total) {
            ssize_t n = ::write(sink->TargetFd(), ptr + done, total - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                sink->WriteFailed = true;
                sink->WriteError = n < 0 ? std::strerror(errno) : "yazilamadi";
                return 0;
            }
            done += static_cast<size_t>(n);
        }
    } else if (sink->Response->Body.size() < kMaxErrorBodyBytes || !sink->HasTarget()) {
        sink->Response->Body.append(ptr, total);
    }
    sink->Response->BodyBytes += static_cast<long long>(total);
    return total;
}

// The status line clears earlier headers, so only the final answer's headers remain. Lines without
// a colon, such as the blank end line, are skipped, and Trim drops the line ending.
size_t ReadHeaderLine(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* resp = static_cast<THttpResponse*>(userdata);
    size_t total = size * nitems;
    std::string_view line(buffer, total);
    if (line.substr(0, 5) == "HTTP/") {
        resp->Headers.clear(); // a new answer begins (after 100 Continue, for example)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        resp->Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return total;
}

// Scheme, host and port of an address (the port filled in from the scheme); nullopt when it
// does not parse.
std::optional<std::string> UrlOrigin(const std::string& url) {
    // Scheme and host are lower-cased and the default port is filled in, so an https address
    // without a port and one with :443 give the same origin.
    CURLU* u = curl_url();
    std::optional<std::string> origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// The address without query parameters of that name (compared ignoring case).
std::string WithoutQueryParameter(const std::string& url, std::string_view name) {
    // If parsing fails, the address is returned unchanged. If every parameter is removed, the
    // query is cleared entirely rather than left as a bare '?'.
    CURLU* u = curl_url();
    std::string out = url;
    char* query = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
        std::string kept;
        for (const std::string& item : SplitString(query, '&')) {
            // The name is the part before '=', or the whole item when there is none.
            if (SameText(item.substr(0, item.find('=')), name))
                continue;
            if (!kept.empty())
                kept += '&';
            kept += item;
        }
        curl_url_set(u, CURLUPART_QUERY, kept.empty() ? nullptr : kept.c_str(), 0);
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full)
            out = full;
        curl_free(full);
    }
    curl_free(query);
    curl_url_cleanup(u);
    return out;
}

// The calling thread's TScopedTransferWatch, if any.
thread_local std::function<bool(long long)> tTransferWatch;

// Watches for a stalled transfer (no byte moved for the response time-out) and for a caller
// that wants it stopped.
struct TStallWatch {
    // The request's own OnTransfer callback. Watch is the thread's scoped callback, copied when
    // the request starts, so later changes to the thread-local value do not affect it.
    const std::function<bool(long long)>* OnTransfer = nullptr;
    long TimeoutMs = 0;
    curl_off_t LastTotal = -1;
    std::chrono::steady_clock::time_point LastChange = std::chrono::steady_clock::now();
    bool Fired = false;
    std::function<bool(long long)> Watch = tTransferWatch; // the caller's, for this request
    bool Cancelled = false;
};

// Returning non-zero makes curl abort the transfer. Cancelled or Fired records which reason
// applied, for the error message.
int TransferInfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal, (void)ultotal;
    auto* w = static_cast<TStallWatch*>(clientp);
    if ((w->OnTransfer && *w->OnTransfer && !(*w->OnTransfer)(static_cast<long long>(dlnow))) ||
        (w->Watch && !w->Watch(static_cast<long long>(dlnow)))) {
        w->Cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    curl_off_t total = dlnow + ulnow;
    // Bytes in either direction count as progress. The first call always records a change, because
    // LastTotal starts at -1.
    if (total != w->LastTotal) {
        w->LastTotal = total;
        w->LastChange = now;
        return 0;
    }
    if (w->TimeoutMs > 0 &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - w->LastChange).count() > w->TimeoutMs) {
        w->Fired = true;
        return 1;
    }
    return 0;
}

// Permanent codes cover problems a retry would hit again: a bad address, certificate problems,
// local file errors, size limits, or the redirect count.
THttpFailureKind ClassifyCurlCode(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return THttpFailureKind::Permanent;
    default:
        // Connection refused or reset, time-outs, name lookups, TLS handshakes, truncated answers.
        return THttpFailureKind::Temporary;
    }
}

// The address as it may appear in a message: without query, fragment or user information.
std::string UrlForMessage(const std::string& url) {
    std::string s = url.substr(0, url.find_first_of("?#"));
    if (auto scheme = s.find("://"); scheme != std::string::npos) {
        auto at = s.find('@', scheme + 3);
        auto slash = s.find('/', scheme + 3);
        if (at != std::string::npos && (slash == std::string::npos || at < slash))
            s.erase(scheme + 3, at - scheme - 2);
    }
    return s;
}

// These methods go through curl's upload path even with an empty body, so a Content-Length of 0 is
// sent.
bool IsBodyMethod(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

void DropHeader(THttpHeaders& headers, std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return SameText(h.first, name); }),
                  headers.end());
}

} // namespace

// The handle is kept for the client's lifetime so connections are reused. RedirectUrl holds curl's
// computed target from the last ExecuteOnce.
struct THttpClient::TImpl {
    CURL* Handle = nullptr;
    std::string RedirectUrl;
};

std::string THttpResponse::Header(std::string_view name) const {
    for (const auto& h : Headers)
        if (SameText(h.first, name))
            return h.second;
    return {};
}

bool THttpResponse::HasHeader(std::string_view name) const {
    return std::any_of(Headers.begin(), Headers.end(),
                       [&](const auto& h) { return SameText(h.first, name); });
}

// Throws when curl cannot create a handle, so an existing client always has one.
THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
    GlobalInitOnce();
    FImpl->Handle = curl_easy_init();
    if (!FImpl->Handle)
        throw EHttpError("HTTP istemcisi olusturulamadi", THttpFailureKind::Permanent);
}

THttpClient::~THttpClient() {
    if (FImpl && FImpl->Handle)
        curl_easy_cleanup(FImpl->Handle);
}

THttpResponse THttpClient::Get(const std::string& url, const THttpHeaders& headers) {
    THttpRequest req;
    req.Url = url;
    req.Headers = headers;
    return Execute(req);
}

THttpResponse THttpClient::Send(const std::string& method, const std::string& url,
                                const THttpHeaders& headers, std::string body) {
    THttpRequest req;
    req.Method = method;
    req.Url = url;
    req.Headers = headers;
    req.Body = std::move(body);
    return Execute(req);
}

// An override set by TScopedHttpLimits takes precedence over the table for every thread.
THttpLimits HttpLimits(THttpRequestKind kind) {
    std::lock_guard<std::mutex> guard(LimitsOverrideLock());
    auto it = LimitsOverrides().find(kind);
    return it != LimitsOverrides().end() ? it->second : TableLimits(kind);
}

// Replaces the limits of this kind for all requests in the process until the object is destroyed,
// and the destructor removes the entry.
TScopedHttpLimits::TScopedHttpLimits(THttpRequestKind kind, const THttpLimits& limits) : FKind(kind) {
    std::lock_guard<std::mutex> guard(LimitsOverrideLock());
    LimitsOverrides()[kind] = limits;
}

TScopedHttpLimits::~TScopedHttpLimits() {
    std::lock_guard<std::mutex> guard(LimitsOverrideLock());
    LimitsOverrides().erase(FKind);
}

THttpResponse THttpClient::Execute(const THttpRequest& request) {
    THttpResponse resp = ExecuteOnce(request);
    // A token or sign-in answer comes from the address asked, or not at all: a redirect could
    // carry the password or the code elsewhere.
    if (!FFollowRedirects || !HttpLimits(request.Kind).FollowRedirects)
        return resp;
    THttpRequest next;
    for (int hops = 0;; ++hops) {
        int s = resp.Status;
        // A redirect also needs a target curl could resolve. Without one, the 3xx answer is
        // returned to the caller as it is.
        bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                        resp.HasHeader("Location") && !FImpl->RedirectUrl.empty();
        if (!redirect)
            return resp;
        if (hops >= kMaxRedirects)
            throw EHttpError("HTTP yonlendirme sayisi asildi: " + UrlForMessage(request.Url),
                             THttpFailureKind::Permanent, CURLE_TOO_MANY_REDIRECTS);
        // The first hop starts from the caller's request, and later hops start from the previous
        // rewritten request.
        const THttpRequest& prev = hops == 0 ? request : next;
        THttpRequest copy = prev;
        copy.Url = FImpl->RedirectUrl;
        // 303 always turns into a bodiless GET, and 301/302 do so only after POST. 307 and 308
        // keep the method and body.
        if (s == 303 || ((s == 301 || s == 302) && copy.Method == "POST")) {
            copy.Method = "GET";
            copy.Body.clear(), copy.BodyData = nullptr, copy.BodySize = 0, copy.BodyFile.clear(),
                               copy.BodyFd = -1;
            DropHeader(copy.Headers, "Content-Type");
        }
        // Body and credentials stay with the scheme, host and port they were meant for.
        const auto from = UrlOrigin(prev.Url);
        // An origin that cannot be parsed counts as different, so nothing is carried to it.
        if (!from || from != UrlOrigin(copy.Url)) {
            copy.Body.clear(), copy.BodyData = nullptr, copy.BodySize = 0, copy.BodyFile.clear(),
                               copy.BodyFd = -1, copy.OnBodyRead = nullptr;
            DropHeader(copy.Headers, "Content-Type");
            DropHeader(copy.Headers, "Authorization");
            DropHeader(copy.Headers, "Cookie");
            // The "auth" query parameter carries credentials as well, so it is dropped along with
            // the headers.
            copy.Url = WithoutQueryParameter(copy.Url, "auth");
        }
        next = std::move(copy);
        resp = ExecuteOnce(next);
    }
}

THttpResponse THttpClient::ExecuteOnce(const THttpRequest& request) {
    // Runs on every hop, so a redirect to plain http or to an unparsable address throws before
    // anything is sent.
    CheckUrlAllowed(request.Url);
    CURL* h = FImpl->Handle;
    // Clears the previous request's options and callbacks, which point at objects that no longer
    // exist.
    curl_easy_reset(h); // keeps the open connections of this handle
    FImpl->RedirectUrl.clear();

    THttpResponse resp;
    TBodySource body;
    TResponseSink sink;
    sink.Handle = h;
    sink.Response = &resp;
    sink.FilePath = &request.ResponseFile;
    sink.CallerFd = request.ResponseFd;
    const THttpLimits limits = HttpLimits(request.Kind);
    // A request's own limit wins. A result of zero means no limit at all, and such a request is
    // refused.
    const long long maxBytes =
        request.MaxResponseBytes > 0 ? request.MaxResponseBytes : limits.MaxResponseBytes;
    if (maxBytes <= 0)
        throw EHttpError("HTTP isteginin yanit siniri yok: " + RedactSecrets(UrlForMessage(request.Url)),
                         THttpFailureKind::Permanent, CURLE_BAD_FUNCTION_ARGUMENT);
    sink.MaxBytes = maxBytes;
    TStallWatch watch;
    watch.TimeoutMs = FResponseTimeoutMs;
    watch.OnTransfer = &request.OnTransfer;

    const std::string method = AsciiUpper(request.Method.empty() ? "GET" : request.Method);
    bool hasBody = false;
    // A descriptor given by the caller stays the caller's. A file opened here is owned by
    // body.File and closed when this call returns.
    if (!request.BodyFile.empty() || request.BodyFd >= 0) {
        int fd = request.BodyFd;
        if (fd < 0) {
            fd = ::open(request.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw EHttpError("Gonderilecek dosya acilamadi: " + request.BodyFile + ": " +
                                     std::strerror(errno),
                                 THttpFailureKind::Permanent, CURLE_READ_ERROR);
            body.File.Reset(fd);
        }
        body.Fd = fd;
        struct stat st {};
        ::fstat(fd, &st);
        body.FileOffset = request.BodyFileOffset;
        // A negative length means to the end of the file. For a 1000-byte file at offset 200 that
        // is 800 bytes, and an offset past the end gives 0.
        body.Size = request.BodyFileLength >= 0 ? request.BodyFileLength
                                                : std::max<long long>(0, st.st_size - request.BodyFileOffset);
        hasBody = true;
    } else if (request.BodyData) {
        body.Data = request.BodyData;
        body.Size = static_cast<long long>(request.BodySize);
        hasBody = true;
    } else {
        body.Data = request.Body.data();
        body.Size = static_cast<long long>(request.Body.size());
        hasBody = !request.Body.empty();
    }
    body.Observer = &request.OnBodyRead;

    // The deadline grows with what may move: the body sent and the answer a caller allows.
    const long long sizeAllowance = body.Size + std::max<long long>(0, request.MaxResponseBytes);
    const long long deadlineMs =
        limits.DeadlineMs + static_cast<long long>(limits.MsPerMiB) * ((sizeAllowance + kMiB - 1) / kMiB);

    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    // Limits curl itself to http and https. TLS below 1.2 is refused, and both the peer
    // certificate and the host name are verified.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without signals, curl's time-outs do not rely on SIGALRM, which is not usable across
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (request.FreshConnection)
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, FConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, TransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 524288L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 524288L);
    // Curl refuses an answer whose announced length is above the limit. WriteBody catches one that
    // grows past it without announcing it.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    if (deadlineMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineMs));
    if (limits.LowSpeedBytesPerSec > 0 && limits.LowSpeedSeconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.LowSpeedBytesPerSec);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.LowSpeedSeconds);
    }
    // A proxy of the environment never sees a loopback request (it may carry the service password).
    if (IsLoopbackHost(UrlHost(request.Url)))
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    // PUT is curl's default for an upload. POST and PATCH keep the upload path but send their own
    // method name.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody || IsBodyMethod(method)) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.Size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &body);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
        if (method != "PUT")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    struct curl_slist* list = nullptr;
    for (const auto& [name, value] : request.Headers)
        list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:"); // no 100-continue round trip before each body
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    // The error buffer lives on this stack frame, so it is detached right after curl_easy_perform.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    long status = 0;
    // Status and redirect target are read even after a failure, so a response object always
    // carries what was received.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.Status = static_cast<int>(status);
    if (char* eff = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        resp.EffectiveUrl = eff;
    if (char* redir = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redir) == CURLE_OK && redir)
        FImpl->RedirectUrl = redir;

    const std::string where = method + " " + RedactSecrets(UrlForMessage(request.Url));
    // Order matters: cancellation and local read/write failures are checked before curl's own
    // code, because curl reports those as generic aborts or write errors.
    if (rc != CURLE_OK) {
        if (watch.Cancelled)
            throw EHttpError("HTTP istegi iptal edildi (" + where + ")", THttpFailureKind::Permanent,
                             EHttpError::kCurlAbortedByCallback);
        if (body.ReadFailed)
            throw EHttpError("Gonderilecek dosya okunamadi (" + where + "): " + body.ReadError,
                             THttpFailureKind::Permanent, CURLE_READ_ERROR);
        if (sink.WriteFailed)
            throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + sink.WriteError,
                             THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
        if (sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            throw EHttpError(Format("HTTP yaniti cok buyuk (%s): en fazla %lld bayt kabul edilir",
                                    where.c_str(), maxBytes),
                             THttpFailureKind::Permanent, EHttpError::kCurlFileSizeExceeded);
        if (watch.Cancelled)
            throw EHttpError("Aktarim iptal edildi (" + where + ")", THttpFailureKind::Permanent,
                             EHttpError::kCurlAbortedByCallback);
        if (watch.Fired)
            throw EHttpError("HTTP yanit zaman asimi (" + where + ")", THttpFailureKind::Temporary,
                             CURLE_OPERATION_TIMEDOUT);
        std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw EHttpError("HTTP istegi zaman asimi, baglanti kesildi (" + where + "): " + reason,
                             THttpFailureKind::Temporary, rc);
        throw EHttpError("HTTP istegi basarisiz (" + where + "): " + reason, ClassifyCurlCode(rc), rc);
    }
    // A success without body still produces its (empty) file.
    sink.Decide();
    if (sink.WriteFailed)
        throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + sink.WriteError,
                         THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
    // The answer is flushed to disk before success is reported, so a crash right after does not
    // leave a backup or update that only looked complete.
    if (sink.ToFile && ::fsync(sink.TargetFd()) != 0)
        throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + std::strerror(errno),
                         THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
    return resp;
}

// Saves the thread's previous watch and restores it on destruction, so scopes can nest. Only
// requests started on this thread while the object exists use the new watch.
TScopedTransferWatch::TScopedTransferWatch(std::function<bool(long long)> watch)
    : FPrevious(std::move(tTransferWatch)) {
    tTransferWatch = std::move(watch);
}

TScopedTransferWatch::~TScopedTransferWatch() {
    tTransferWatch = std::move(FPrevious);
}

// Returns the lower-cased host, or empty when the address does not parse.
std::string UrlHost(const std::string& url) {
    CURLU* u = curl_url();
    std::string host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h)
            host = AsciiLower(h);
        curl_free(h);
    }
    curl_url_cleanup(u);
    return host;
}

bool IsLoopbackHost(std::string_view host) {
    std::string h = AsciiLower(host);
    if (h == "localhost" || h == "[::1]" || h == "::1")
        return true;
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) == 1)
        return (ntohl(addr.s_addr) >> 24) == 127;
    return false;
}

// Allows https everywhere, and plain http only to a loopback host. Anything else, or an address
// without a scheme or host, throws as Permanent.
void CheckUrlAllowed(const std::string& url) {
    CURLU* u = curl_url();
    std::string scheme, host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* s = nullptr;
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s)
            scheme = AsciiLower(s);
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h)
            host = AsciiLower(h);
        curl_free(s);
        curl_free(h);
    }
    curl_url_cleanup(u);
    if (scheme.empty() || host.empty())
        throw EHttpError("Gecersiz adres: " + RedactSecrets(UrlForMessage(url)), THttpFailureKind::Permanent,
                         CURLE_URL_MALFORMAT);
    if (scheme == "https")
        return;
    if (scheme == "http" && IsLoopbackHost(host))
        return;
    throw EHttpError("Guvenli olmayan adres reddedildi (yalnizca https): " +
                         RedactSecrets(UrlForMessage(url)),
                     THttpFailureKind::Permanent, CURLE_UNSUPPORTED_PROTOCOL);
}

// Request time-out, too many requests, and every 5xx status are worth retrying. Any other status
// is not.
bool IsTemporaryHttpStatus(int status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Case-insensitive `word` at `at`.
bool MatchesAt(std::string_view text, size_t at, std::string_view word) {
    return at + word.size() <= text.size() && SameText(text.substr(at, word.size()), word);
}

size_t SkipBlanks(std::string_view text, size_t at) {
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at;
}

// "Authorization: Bearer x", "authorization=x", "\"Authorization\": \"Basic x\"": the index of the
// value (after a Bearer/Basic scheme) and its end; nullopt when `at` starts no such header.
std::optional<std::pair<size_t, size_t>> AuthorizationValue(std::string_view text, size_t at) {
    if (!MatchesAt(text, at, "authorization"))
        return std::nullopt;
    // 13 is the length of "authorization". An optional quote after the name allows the JSON form.
    size_t i = at + 13;
    if (i < text.size() && text[i] == '"')
        ++i;
    i = SkipBlanks(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '='))
        return std::nullopt;
    i = SkipBlanks(text, i + 1);
    if (i < text.size() && text[i] == '"')
        ++i;
    // The scheme word is kept visible only when a blank follows it. The value then runs to the end
    // of the line or a quote.
    for (std::string_view scheme : {"bearer", "basic"}) {
        if (MatchesAt(text, i, scheme) && i + scheme.size() < text.size() &&
            IsBlank(text[i + scheme.size()])) {
            i = SkipBlanks(text, i + scheme.size());
            break;
        }
    }
    size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '"')
        ++end;
    if (end == i)
        return std::nullopt;
    return std::make_pair(i, end);
}

// Names of secret members, lower case without underscores (accessToken, access_token, ...).
bool IsSecretName(std::string_view name) {
    std::string folded;
    for (char c : name)
        if (c != '_')
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view secret : {"accesstoken", "refreshtoken", "idtoken", "clientsecret", "codeverifier",
                                    "password", "uploadid", "auth"})
        if (folded == secret)
            return true;
    return false;
}

// `"name" : "` at `at` with a secret name: the index of the value's first byte.
std::optional<size_t> JsonSecretValue(std::string_view text, size_t at) {
    if (text[at] != '"')
        return std::nullopt;
    // Names longer than the longest secret name are not scanned to the end.
    constexpr size_t kLongestName = 20;
    size_t close = at + 1;
    while (close < text.size() && close - at <= kLongestName && text[close] != '"')
        ++close;
    if (close >= text.size() || text[close] != '"' || !IsSecretName(text.substr(at + 1, close - at - 1)))
        return std::nullopt;
    size_t i = SkipBlanks(text, close + 1);
    if (i >= text.size() || text[i] != ':')
        return std::nullopt;
    i = SkipBlanks(text, i + 1);
    if (i >= text.size() || text[i] != '"')
        return std::nullopt;
    return i + 1;
}

// `name=` of a form or query at `at` (start of text or after ? & ; , or a blank).
std::optional<size_t> FormSecretValue(std::string_view text, size_t at) {
    // Requires a separator before the name, so "xpassword=" does not match but "&password=" does.
    if (at > 0) {
        char before = text[at - 1];
        if (before != '?' && before != '&' && before != ';' && before != ',' && !IsBlank(before))
            return std::nullopt;
    }
    for (std::string_view name : {"access_token=", "refresh_token=", "id_token=", "client_secret=",
                                  "code_verifier=", "password=", "auth=", "upload_id="})
        if (MatchesAt(text, at, name))
            return at + name.size();
    return std::nullopt;
}

} // namespace

// Cuts the text at kRedactKeepBytes, moving back past UTF-8 continuation bytes, then copies it
// while replacing each secret value with ***. A JSON value is hidden up to its closing quote, with
// escapes skipped. A form value is hidden up to '&', a quote or a blank. A cut text ends with
// kRedactCutMarker.
std::string RedactSecrets(std::string_view text) {
    bool cut = false;
    if (text.size() > kRedactKeepBytes) {
        size_t keep = kRedactKeepBytes;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep; // not inside a UTF-8 character
        text = text.substr(0, keep);
        cut = true;
    }
    std::string out;
    out.reserve(text.size() + 32);
    size_t i = 0;
    while (i < text.size()) {
        if (auto header = AuthorizationValue(text, i)) {
            out.append(text.substr(i, header->first - i)).append("***");
            i = header->second;
        } else if (auto value = JsonSecretValue(text, i)) {
            out.append(text.substr(i, *value - i)).append("***");
            // To the closing quote; a value cut short is hidden to the end.
            size_t j = *value;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            if (j < text.size())
                out += '"';
            i = std::min(j + 1, text.size());
        } else if (auto form = FormSecretValue(text, i)) {
            out.append(text.substr(i, *form - i)).append("***");
            size_t j = *form;
            while (j < text.size() && text[j] != '&' && text[j] != '"' && !IsBlank(text[j]))
                ++j;
            i = j;
        } else {
            out += text[i++];
        }
    }
    if (cut)
        out += kRedactCutMarker;
    return out;
}

// Only values are URL-encoded, so names must already be safe. For example {{"a","x y"}} gives "a="
// plus the encoded value.
std::string BuildFormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += name + "=" + UrlEncode(value);
    }
    return out;
}

} // namespace vaultrix
