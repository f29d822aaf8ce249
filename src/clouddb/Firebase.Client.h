#pragma once
// Reads and writes database paths over REST with the signed-in ID token. Answers come back as
// text whatever their status: a missing node is "null", a refusal is the service's error object.
#include <memory>
#include <string>

#include "clouddb/Firebase.Config.h"
#include "foundation/uJson.h"

namespace vaultrix {

class THttpClient;

// The request address of `path`: base without one trailing "/", one separator, the node path,
// ".json", the query the path brought, then the token as `auth` parameter when there is one.
std::string BuildDatabaseUrl(const std::string& baseURL, const std::string& path,
                             const std::string& authToken);

class TFirebaseClient {
public:
    explicit TFirebaseClient(const TFirebaseConfig& config);
    ~TFirebaseClient();
    TFirebaseClient(const TFirebaseClient&) = delete;
    TFirebaseClient& operator=(const TFirebaseClient&) = delete;

    // Each returns the answer body; transport failures raise EHttpError.
    std::string Get(const std::string& path);
    std::string Post(const std::string& path, const TJson& data);
    std::string Put(const std::string& path, const TJson& data);
    std::string Patch(const std::string& path, const TJson& data);
    std::string Delete(const std::string& path);

    const std::string& AuthToken() const { return FAuthToken; }
    void SetAuthToken(const std::string& token) { FAuthToken = token; }
    const TFirebaseConfig& Config() const { return FConfig; }

private:
    std::string Send(const char* method, const std::string& path, const TJson* data);

    TFirebaseConfig FConfig;
    std::unique_ptr<THttpClient> FHTTP;
    std::string FAuthToken;
};

} // namespace vaultrix
