#include "clouddb/Firebase.Client.h"

#include "platform/uCloudEndpoints.h"
#include "platform/uHttpClient.h"

namespace vaultrix {

std::string BuildDatabaseUrl(const std::string& baseURL, const std::string& path,
                             const std::string& authToken) {
    std::string base = baseURL;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    const char* separator = (!path.empty() && path.front() == '/') ? "" : "/";
    const size_t queryAt = path.find('?');
    const std::string nodePath = path.substr(0, queryAt);
    const std::string query = queryAt == std::string::npos ? std::string() : path.substr(queryAt);
    std::string url = base + separator + nodePath + ".json" + query;
    if (!authToken.empty())
        url += (url.find('?') != std::string::npos ? "&auth=" : "?auth=") + UrlEncode(authToken);
    return url;
}

TFirebaseClient::TFirebaseClient(const TFirebaseConfig& config)
    : FConfig(config), FHTTP(std::make_unique<THttpClient>()) {}

TFirebaseClient::~TFirebaseClient() = default;

std::string TFirebaseClient::Get(const std::string& path) {
    return Send("GET", path, nullptr);
}
std::string TFirebaseClient::Post(const std::string& path, const TJson& data) {
    return Send("POST", path, &data);
}
std::string TFirebaseClient::Put(const std::string& path, const TJson& data) {
    return Send("PUT", path, &data);
}
std::string TFirebaseClient::Patch(const std::string& path, const TJson& data) {
    return Send("PATCH", path, &data);
}
std::string TFirebaseClient::Delete(const std::string& path) {
    return Send("DELETE", path, nullptr);
}

std::string TFirebaseClient::Send(const char* method, const std::string& path, const TJson* data) {
    THttpRequest request;
    request.Method = method;
    request.Url = BuildDatabaseUrl(FConfig.BaseURL, path, FAuthToken);
    request.AddHeader("Accept", "application/json");
    if (data) {
        request.AddHeader("Content-Type", "application/json");
        request.SetBody(ToCompactAsciiJson(*data));
    }
    return FHTTP->Execute(request).Body;
}

} // namespace vaultrix
