#pragma once
// Reads and writes database paths over REST with the signed-in ID token. A successful answer comes
// back as text ("null" for a missing node); a temporary failure is tried again with backoff, and
// an answer that is still no success raises EFirebaseError, so a failed read never passes for
// data or for a missing node.
#include <functional>
#include <memory>
#include <string>

#include "clouddb/Firebase.Config.h"
#include "platform/uErrors.h"
#include "platform/uJson.h"

namespace vaultrix {

class THttpClient;
struct THttpResponse;

// The request address of `path`: base without one trailing "/", one separator, the node path,
// ".json", the query the path brought, then the token as `auth` parameter when there is one.
std::string BuildDatabaseUrl(const std::string& baseURL, const std::string& path,
                             const std::string& authToken);

// A database answer that is not a success (after the retries).
class EFirebaseError : public EVaultrixError {
public:
    EFirebaseError(int status, const std::string& serverError);
    const char* ClassName() const override { return "EFirebaseError"; }
    int Status() const { return FStatus; }
    // The `error` text of the answer; empty when it brought none.
    const std::string& ServerError() const { return FServerError; }

private:
    int FStatus;
    std::string FServerError;
};

// Gets a new token after the database refused `rejected`; empty when none could be had.
using TFirebaseTokenRenewal = std::function<std::string(const std::string& rejected)>;

class TFirebaseClient {
public:
    explicit TFirebaseClient(const TFirebaseConfig& config);
    ~TFirebaseClient();
    TFirebaseClient(const TFirebaseClient&) = delete;
    TFirebaseClient& operator=(const TFirebaseClient&) = delete;

    // Each returns the body of a successful answer. A refused or failed request raises
    // EFirebaseError; no answer at all raises EHttpError.
    std::string Get(const std::string& path);
    std::string Post(const std::string& path, const TJson& data);
    std::string Put(const std::string& path, const TJson& data);
    std::string Patch(const std::string& path, const TJson& data);
    std::string Delete(const std::string& path);

    const std::string& AuthToken() const { return FAuthToken; }
    void SetAuthToken(const std::string& token) { FAuthToken = token; }
    // Asked once per request when the database answers 401; the request is then repeated once
    // with the token it gives.
    void SetTokenRenewal(TFirebaseTokenRenewal renewal) { FTokenRenewal = std::move(renewal); }
    const TFirebaseConfig& Config() const { return FConfig; }

private:
    std::string Send(const char* method, const std::string& path, const TJson* data);
    THttpResponse SendWithRetry(const char* method, const std::string& path, const TJson* data);

    TFirebaseConfig FConfig;
    std::unique_ptr<THttpClient> FHTTP;
    std::string FAuthToken;
    TFirebaseTokenRenewal FTokenRenewal;
};

} // namespace vaultrix
