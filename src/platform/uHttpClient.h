#pragma once
// The one HTTP layer of every cloud client, over libcurl. A client object owns one curl handle,
// so the requests of one object reuse their connections. Plain http is accepted only for
// loopback hosts; everything else must be https with certificate checks and TLS 1.2 or newer.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uErrors.h"

namespace vaultrix {

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How a failed request should be treated by a caller that retries.
enum class THttpFailureKind {
    Temporary, // network trouble, time-out, dropped connection: the same request may succeed later
    Permanent, // refused address, bad URL, local file trouble, certificate failure: retrying is useless
};

// Raised when no HTTP answer was received (the status of an answer is never an error here).
class EHttpError : public EVaultrixError {
public:
    EHttpError(const std::string& message, THttpFailureKind kind, int curlCode = 0)
        : EVaultrixError(message), FKind(kind), FCurlCode(curlCode) {}
    const char* ClassName() const override { return "EHttpError"; }
    THttpFailureKind Kind() const { return FKind; }
    bool IsTemporary() const { return FKind == THttpFailureKind::Temporary; }
    int CurlCode() const { return FCurlCode; }
    // The answer was larger than THttpRequest::MaxResponseBytes and its transfer was stopped.
    bool IsTooLarge() const { return FCurlCode == kCurlFileSizeExceeded; }
    // The answer came too slowly or not within the deadline of its kind.
    bool IsTimedOut() const { return FCurlCode == kCurlOperationTimedOut; }
    // The caller stopped the transfer (THttpRequest::OnTransfer or a TScopedTransferWatch of the
    // calling thread answered false).
    bool IsCancelled() const { return FCurlCode == kCurlAbortedByCallback; }
    static constexpr int kCurlFileSizeExceeded = 63;  // CURLE_FILESIZE_EXCEEDED
    static constexpr int kCurlOperationTimedOut = 28; // CURLE_OPERATION_TIMEDOUT
    static constexpr int kCurlAbortedByCallback = 42; // CURLE_ABORTED_BY_CALLBACK

private:
    THttpFailureKind FKind;
    int FCurlCode;
};

// What a request is for. Each kind has its own answer cap, low-speed limit, total deadline and
// redirect rule (see HttpLimits), so a hostile or broken server can neither fill the memory nor
// hold the request for ever.
enum class THttpRequestKind {
    Api,          // small JSON answers of the cloud APIs (Drive metadata, listings, quota)
    Token,        // OAuth token and sign-in answers; redirects are never followed
    DatabaseRead, // account database nodes, read whole
    Download,     // a file streamed to disk, capped by the size the caller knows
    Upload,       // a file body or one chunk going out, with a small JSON answer
    UpdateFile,   // the signed update program and its signature
};

struct THttpLimits {
    long long MaxResponseBytes = 0; // 0: only the request's own MaxResponseBytes
    long DeadlineMs = 0;            // the whole exchange, before the size allowance
    long MsPerMiB = 0;              // more time per MiB sent or allowed to come back
    long LowSpeedBytesPerSec = 0;   // slower than this for LowSpeedSeconds: cut (temporary)
    long LowSpeedSeconds = 0;
    bool FollowRedirects = true;
};

// The limits of a kind (or the test override of TScopedHttpLimits).
THttpLimits HttpLimits(THttpRequestKind kind);

// While it lives, every transfer this thread starts calls `watch` with the bytes received so far
// (about once a second while it waits, more often while data flows); false stops the transfer at
// once with a permanent EHttpError whose IsCancelled is true. For a caller that must stop a long
// download on its user's word, not only on the process-wide stop request. Nests.
class TScopedTransferWatch {
public:
    explicit TScopedTransferWatch(std::function<bool(long long received)> watch);
    ~TScopedTransferWatch();
    TScopedTransferWatch(const TScopedTransferWatch&) = delete;
    TScopedTransferWatch& operator=(const TScopedTransferWatch&) = delete;

private:
    std::function<bool(long long)> FPrevious;
};

// Test seam: while it lives, requests of `kind` use `limits` instead of the table.
class TScopedHttpLimits {
public:
    TScopedHttpLimits(THttpRequestKind kind, const THttpLimits& limits);
    ~TScopedHttpLimits();
    TScopedHttpLimits(const TScopedHttpLimits&) = delete;
    TScopedHttpLimits& operator=(const TScopedHttpLimits&) = delete;

private:
    THttpRequestKind FKind;
};

struct THttpRequest {
    std::string Method = "GET";
    THttpRequestKind Kind = THttpRequestKind::Api;
    std::string Url;
    THttpHeaders Headers;

    // Body, one of: owned text, a view of caller memory (must outlive the call), a file range.
    std::string Body;
    const char* BodyData = nullptr;
    size_t BodySize = 0;
    std::string BodyFile;
    int BodyFd = -1; // an open descriptor of the caller, used instead of BodyFile (not closed)
    long long BodyFileOffset = 0;
    long long BodyFileLength = -1; // -1: to the end of the file
    // Sees every body byte once, in order, as it is read for sending (e.g. to hash a file while it
    // is uploaded); bytes sent again after a rewind are not shown twice.
    std::function<void(const char* data, size_t size)> OnBodyRead;

    // When set, a 2xx answer's body is streamed into this file (created or truncated); other
    // answers keep their body in memory so it can be reported.
    std::string ResponseFile;
    // Used instead of ResponseFile: an open descriptor of the caller (not closed), emptied and
    // written from its start by a 2xx answer.
    int ResponseFd = -1;
    // Called while the exchange runs (on every block and at least once a second) with the body
    // bytes received so far. Answering false stops it: Execute then raises a permanent EHttpError
    // whose IsCancelled is true. Runs on the calling thread, inside the transfer: keep it short.
    std::function<bool(long long received)> OnTransfer;

    // Largest body accepted (0: the cap of Kind). A larger answer is refused as soon as it announces its
    // length, or stopped when it passes the limit, with an EHttpError whose IsTooLarge is true.
    long long MaxResponseBytes = 0;

    // For a request that must not reach the server twice unasked (a create, a delete): when a
    // reused connection dies before any answer byte, curl silently sends the request again on a
    // new one, so a create whose answer was lost would be made twice. On a connection of its own
    // the loss comes back as an error and the caller can look before it repeats.
    bool FreshConnection = false;

    // Sets an owned body.
    void SetBody(std::string bytes) { Body = std::move(bytes); }
    // Streams `length` bytes (-1: up to the end) of the caller's open descriptor from `offset`.
    void SetBodyFd(int fd, long long offset = 0, long long length = -1) {
        BodyFd = fd, BodyFileOffset = offset, BodyFileLength = length;
    }
    // Sends `size` bytes at `data` without copying them.
    void SetBodyView(const char* data, size_t size) { BodyData = data, BodySize = size; }
    // Streams `length` bytes of `path` from `offset` (-1: up to the end).
    void SetBodyFile(std::string path, long long offset = 0, long long length = -1) {
        BodyFile = std::move(path), BodyFileOffset = offset, BodyFileLength = length;
    }
    // Adds a header line.
    void AddHeader(std::string name, std::string value) {
        Headers.emplace_back(std::move(name), std::move(value));
    }
};

struct THttpResponse {
    int Status = 0;
    THttpHeaders Headers;     // headers of the final answer, in order
    std::string Body;         // the body, unless it went to THttpRequest::ResponseFile
    long long BodyBytes = 0;  // bytes of body received (memory or file)
    std::string EffectiveUrl; // address of the final answer after redirects

    // First header of that name, compared ignoring ASCII case; empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    bool IsSuccess() const { return Status >= 200 && Status < 300; }
};

class THttpClient {
public:
    // Defaults: connection time-out 60 s, response time-out 60 s, redirects followed.
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Time allowed to establish a connection (TCP and TLS).
    void SetConnectTimeoutMs(long ms) { FConnectTimeoutMs = ms; }
    // Longest time without any byte moving in either direction once connected.
    void SetResponseTimeoutMs(long ms) { FResponseTimeoutMs = ms; }
    // Follow 301/302/303/307/308 answers that carry a Location (at most 10 in a row). Token
    // requests never follow one; a hop to another scheme, host or port loses the body and the
    // credentials (Authorization header, auth= query).
    void SetFollowRedirects(bool follow) { FFollowRedirects = follow; }
    long ConnectTimeoutMs() const { return FConnectTimeoutMs; }
    long ResponseTimeoutMs() const { return FResponseTimeoutMs; }

    // Sends the request and returns the final answer; raises EHttpError when no answer came.
    THttpResponse Execute(const THttpRequest& request);

    // Shorthands for requests with a body from memory.
    THttpResponse Get(const std::string& url, const THttpHeaders& headers = {});
    THttpResponse Send(const std::string& method, const std::string& url, const THttpHeaders& headers,
                       std::string body);

private:
    THttpResponse ExecuteOnce(const THttpRequest& request);

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    long FConnectTimeoutMs = 60000;
    long FResponseTimeoutMs = 60000;
    bool FFollowRedirects = true;
};

// Raises EHttpError (permanent) unless the address is https, or http on a loopback host.
void CheckUrlAllowed(const std::string& url);
// True for localhost, 127.0.0.0/8 and [::1].
bool IsLoopbackHost(std::string_view host);
// Host part of an address, lower case; empty when it does not parse.
std::string UrlHost(const std::string& url);

// Statuses worth the same request again later: 408, 429 and 500 to 599.
bool IsTemporaryHttpStatus(int status);

// Masks secrets in text meant for the log: Authorization header values, access_token,
// refresh_token, id_token, client_secret, code_verifier, password, auth=, upload_id values in
// forms, queries and JSON. Text longer than kRedactKeepBytes is cut first and ends with
// kRedactCutMarker; one linear pass, so no input can make it slow or deep.
std::string RedactSecrets(std::string_view text);
inline constexpr size_t kRedactKeepBytes = 4096;
inline constexpr const char* kRedactCutMarker = " ...(kisaltildi)";

// Form body "a=1&b=2" from name/value pairs, every value percent-encoded.
std::string BuildFormBody(const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace vaultrix
