/*
 * Sends database requests over REST. Each public verb goes through Send, which runs the request
 * through SendWithRetry. On a 401 it repeats the request once with a renewed token. Any final
 * failure becomes an EFirebaseError carrying the status and the answer's `error` text.
 * BuildDatabaseUrl shapes every address and reads FAuthToken at each attempt, so a renewed token
 * is also used by later requests.
 */
#include "clouddb/Firebase.Client.h"

#include "foundation/uHttpRetry.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uHttpClient.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// The `error` member of a database error answer ({"error": "Permission denied"}).
std::string ServerErrorText(const std::string& body) {
    auto parsed = TryParseJson(body);
    if (!parsed || !parsed->is_object())
        return {};
    auto it = parsed->find("error");
    if (it == parsed->end())
        return {};
    // A non-string `error`, such as an object, is kept as its JSON text rather than dropped.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string FailureMessage(int status, const std::string& serverError) {
    std::string message = Format("Firebase istegi basarisiz (HTTP %d)", status);
    if (!serverError.empty())
        message += ": " + serverError;
    return message;
}

} // namespace

EFirebaseError::EFirebaseError(int status, const std::string& serverError)
    : EVaultrixError(FailureMessage(status, serverError)), FStatus(status), FServerError(serverError) {}

// Example: base "root/", path "Lisanslar/a?shallow=true" and token "t" give
// "root/Lisanslar/a.json?shallow=true&auth=t". The trailing slash is removed and one "/" is put
// back.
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
    // Joins with "&" when the path already brought a query; otherwise it opens the query with "?".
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

THttpResponse TFirebaseClient::SendWithRetry(const char* method, const std::string& path, const TJson* data) {
    THttpRequest request;
    request.Method = method;
    request.Kind = THttpRequestKind::DatabaseRead;
    request.Url = BuildDatabaseUrl(FConfig.BaseURL, path, FAuthToken);
    request.AddHeader("Accept", "application/json");
    if (data) {
        request.AddHeader("Content-Type", "application/json");
        request.SetBody(ToCompactAsciiJson(*data));
    }
    // The label passed to the retry leaves out the query, so it names only the method and the node
    // path.
    const std::string what = std::string("Firebase ") + method + " " + path.substr(0, path.find('?'));
    return ExecuteWithRetry([&] { return FHTTP->Execute(request); }, TRetryPolicy{}, what);
}

std::string TFirebaseClient::Send(const char* method, const std::string& path, const TJson* data) {
    THttpResponse answer = SendWithRetry(method, path, data);
    // A token the database no longer takes (revoked, expired early, another project's): one
    // fresh token and one more try, never a loop.
    if (answer.Status == 401 && FTokenRenewal) {
        const std::string rejected = FAuthToken;
        const std::string fresh = FTokenRenewal(rejected);
        // An empty answer or the same token again would only repeat the 401, so the first answer
        // stands and raises below.
        if (!fresh.empty() && fresh != rejected) {
            FAuthToken = fresh;
            // This second answer replaces the first whatever it is, and a second 401 is not
            // renewed again.
            answer = SendWithRetry(method, path, data);
        }
    }
    // Success is judged only after the retries and the renewal are spent, so an error is raised
    // only at the very end.
    if (!answer.IsSuccess())
        throw EFirebaseError(answer.Status, ServerErrorText(answer.Body));
    return answer.Body;
}

} // namespace vaultrix
