#include "platform/uHttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>

#include "foundation/uTextUtils.h"
#include "platform/uCloudEndpoints.h"

static_assert(vaultrix::EHttpError::kCurlFileSizeExceeded == CURLE_FILESIZE_EXCEEDED);

namespace vaultrix {

namespace {

constexpr int kMaxRedirects = 10;
// Error answers that are kept in memory while a success would go to a file.
constexpr size_t kMaxErrorBodyBytes = 1048576;

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class TFd {
public:
    TFd() = default;
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    void Reset(int fd) { Close(), FFd = fd; }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() {
        int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Close() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

// Where the request body comes from, readable from any position so curl can rewind it.
struct TBodySource {
    const char* Data = nullptr;
    TFd File;
    int Fd = -1; // File's descriptor or the caller's
    long long FileOffset = 0;
    long long Size = 0;
    long long Pos = 0;
    long long HashedUpTo = 0; // OnBodyRead sees each byte once, even when curl rewinds
    const std::function<void(const char*, size_t)>* Observer = nullptr;
    bool ReadFailed = false;
    std::string ReadError;
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* src = static_cast<TBodySource*>(userdata);
    size_t want =
        static_cast<size_t>(std::min<long long>(static_cast<long long>(size * nitems), src->Size - src->Pos));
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
        long long skip = std::max<long long>(0, src->HashedUpTo - src->Pos);
        (*src->Observer)(buffer + skip, want - static_cast<size_t>(skip));
        src->HashedUpTo = end;
    }
    src->Pos = end;
    return want;
}

int SeekBody(void* userdata, curl_off_t offset, int origin) {
    auto* src = static_cast<TBodySource*>(userdata);
    if (origin != SEEK_SET || offset < 0 || offset > src->Size)
        return CURL_SEEKFUNC_CANTSEEK;
    src->Pos = offset;
    return CURL_SEEKFUNC_OK;
}

struct TResponseSink {
    CURL* Handle = nullptr;
    THttpResponse* Response = nullptr;
    const std::string* FilePath = nullptr;
    int CallerFd = -1;
    long long MaxBytes = 0;
    bool TooLarge = false;
    TFd File;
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
        int fd = ::open(FilePath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            WriteFailed = true;
            WriteError = std::strerror(errno);
            return false;
        }
        File.Reset(fd);
        return true;
    }
    bool UseCallerFd() {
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
        ToFile = HasTarget() && StatusIsSuccess();
        if (ToFile && CallerFd >= 0)
            UseCallerFd();
        else if (ToFile)
            OpenFile();
    }
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<TResponseSink*>(userdata);
    size_t total = size * nmemb;
    sink->Decide();
    if (sink->WriteFailed)
        return 0;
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

// Watches for a stalled transfer: no byte moved for the response time-out.
struct TStallWatch {
    long TimeoutMs = 0;
    curl_off_t LastTotal = -1;
    std::chrono::steady_clock::time_point LastChange = std::chrono::steady_clock::now();
    bool Fired = false;
};

int TransferInfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal, (void)ultotal;
    auto* w = static_cast<TStallWatch*>(clientp);
    auto now = std::chrono::steady_clock::now();
    curl_off_t total = dlnow + ulnow;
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

bool IsBodyMethod(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

void DropHeader(THttpHeaders& headers, std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return SameText(h.first, name); }),
                  headers.end());
}

} // namespace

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

THttpResponse THttpClient::Execute(const THttpRequest& request) {
    THttpResponse resp = ExecuteOnce(request);
    if (!FFollowRedirects)
        return resp;
    THttpRequest next;
    for (int hops = 0;; ++hops) {
        int s = resp.Status;
        bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                        resp.HasHeader("Location") && !FImpl->RedirectUrl.empty();
        if (!redirect)
            return resp;
        if (hops >= kMaxRedirects)
            throw EHttpError("HTTP yonlendirme sayisi asildi: " + UrlForMessage(request.Url),
                             THttpFailureKind::Permanent, CURLE_TOO_MANY_REDIRECTS);
        const THttpRequest& prev = hops == 0 ? request : next;
        THttpRequest copy = prev;
        copy.Url = FImpl->RedirectUrl;
        if (s == 303 || ((s == 301 || s == 302) && copy.Method == "POST")) {
            copy.Method = "GET";
            copy.Body.clear(), copy.BodyData = nullptr, copy.BodySize = 0, copy.BodyFile.clear(),
                               copy.BodyFd = -1;
            DropHeader(copy.Headers, "Content-Type");
        }
        // Credentials stay with the host they were meant for.
        if (UrlHost(copy.Url) != UrlHost(prev.Url))
            DropHeader(copy.Headers, "Authorization");
        next = std::move(copy);
        resp = ExecuteOnce(next);
    }
}

THttpResponse THttpClient::ExecuteOnce(const THttpRequest& request) {
    CheckUrlAllowed(request.Url);
    CURL* h = FImpl->Handle;
    curl_easy_reset(h); // keeps the open connections of this handle
    FImpl->RedirectUrl.clear();

    THttpResponse resp;
    TBodySource body;
    TResponseSink sink;
    sink.Handle = h;
    sink.Response = &resp;
    sink.FilePath = &request.ResponseFile;
    sink.CallerFd = request.ResponseFd;
    sink.MaxBytes = request.MaxResponseBytes;
    TStallWatch watch;
    watch.TimeoutMs = FResponseTimeoutMs;

    const std::string method = AsciiUpper(request.Method.empty() ? "GET" : request.Method);
    bool hasBody = false;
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

    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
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
    if (request.MaxResponseBytes > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxResponseBytes));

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

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.Status = static_cast<int>(status);
    if (char* eff = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        resp.EffectiveUrl = eff;
    if (char* redir = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redir) == CURLE_OK && redir)
        FImpl->RedirectUrl = redir;

    const std::string where = method + " " + RedactSecrets(UrlForMessage(request.Url));
    if (rc != CURLE_OK) {
        if (body.ReadFailed)
            throw EHttpError("Gonderilecek dosya okunamadi (" + where + "): " + body.ReadError,
                             THttpFailureKind::Permanent, CURLE_READ_ERROR);
        if (sink.WriteFailed)
            throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + sink.WriteError,
                             THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
        if (sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            throw EHttpError(Format("HTTP yaniti cok buyuk (%s): en fazla %lld bayt kabul edilir",
                                    where.c_str(), request.MaxResponseBytes),
                             THttpFailureKind::Permanent, EHttpError::kCurlFileSizeExceeded);
        if (watch.Fired)
            throw EHttpError("HTTP yanit zaman asimi (" + where + ")", THttpFailureKind::Temporary,
                             CURLE_OPERATION_TIMEDOUT);
        std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw EHttpError("HTTP istegi basarisiz (" + where + "): " + reason, ClassifyCurlCode(rc), rc);
    }
    // A success without body still produces its (empty) file.
    sink.Decide();
    if (sink.WriteFailed)
        throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + sink.WriteError,
                         THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
    if (sink.ToFile && ::fsync(sink.TargetFd()) != 0)
        throw EHttpError("Yanit dosyaya yazilamadi (" + request.ResponseFile + "): " + std::strerror(errno),
                         THttpFailureKind::Permanent, CURLE_WRITE_ERROR);
    return resp;
}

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

bool IsTemporaryHttpStatus(int status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string RedactSecrets(std::string_view text) {
    static const std::regex authHeader(R"((authorization\s*[:=]\s*)((?:bearer|basic)\s+)?[^\r\n"]+)",
                                       std::regex::icase | std::regex::optimize);
    static const std::regex jsonMember(
        R"re(("(?:access_?token|refresh_?token|id_?token|client_?secret|code_?verifier|password|upload_id|auth)"\s*:\s*")(?:[^"\\]|\\.)*")re",
        std::regex::icase | std::regex::optimize);
    static const std::regex formMember(
        R"(((?:^|[?&\s;,])(?:access_token|refresh_token|id_token|client_secret|code_verifier|password|auth|upload_id)=)[^&\s"]*)",
        std::regex::icase | std::regex::optimize);
    std::string s(text);
    s = std::regex_replace(s, authHeader, "$1$2***");
    s = std::regex_replace(s, jsonMember, "$1***\"");
    s = std::regex_replace(s, formMember, "$1***");
    return s;
}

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
