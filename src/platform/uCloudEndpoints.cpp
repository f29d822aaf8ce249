/*
 * Resolves each cloud service address and identity value from a VAULTRIX_* environment variable,
 * falling back to a built-in value. It also wraps libcurl's percent-encoding. The environment is
 * read on every call, so a changed variable takes effect at the next call.
 */
#include "platform/uCloudEndpoints.h"

#include <curl/curl.h>

#include <memory>

#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Built-in values of the project's cloud database and service identity.
constexpr const char* kBuiltInFirebaseDbUrl = "https://vaultrix-backup-default-rtdb.firebaseio.com";
constexpr const char* kBuiltInFirebaseApiKey = "";
constexpr const char* kBuiltInFirebaseEmail = "";
constexpr const char* kBuiltInFirebasePassword = "";

std::string WithoutTrailingSlash(std::string s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A value that trims to empty yields the fallback.
std::string EnvOr(const char* name, const char* fallback) {
    std::string value = Trim(GetEnv(name));
    return value.empty() ? std::string(fallback) : value;
}

std::string BaseFromEnv(const char* name, const char* fallback) {
    return WithoutTrailingSlash(EnvOr(name, fallback));
}

} // namespace

std::string GoogleOAuthBaseUrl() {
    return BaseFromEnv("VAULTRIX_GOOGLE_OAUTH_URL", "https://oauth2.googleapis.com");
}

std::string GoogleOAuthTokenUrl() {
    return GoogleOAuthBaseUrl() + "/token";
}

// Shares the token endpoint's override but has its own default host, so one override address
// serves both.
std::string GoogleOAuthAuthorizeUrl() {
    std::string over = WithoutTrailingSlash(Trim(GetEnv("VAULTRIX_GOOGLE_OAUTH_URL")));
    return (over.empty() ? std::string("https://accounts.google.com") : over) + "/o/oauth2/v2/auth";
}

std::string GoogleApiBaseUrl() {
    return BaseFromEnv("VAULTRIX_GOOGLE_API_URL", "https://www.googleapis.com");
}

std::string FirebaseAuthBaseUrl() {
    return BaseFromEnv("VAULTRIX_FIREBASE_AUTH_URL", "https://identitytoolkit.googleapis.com");
}

std::string FirebaseDatabaseUrl() {
    return BaseFromEnv("VAULTRIX_FIREBASE_DB_URL", kBuiltInFirebaseDbUrl);
}
std::string FirebaseApiKey() {
    return EnvOr("VAULTRIX_FIREBASE_API_KEY", kBuiltInFirebaseApiKey);
}
std::string FirebaseServiceEmail() {
    return EnvOr("VAULTRIX_FIREBASE_EMAIL", kBuiltInFirebaseEmail);
}
std::string FirebaseServicePassword() {
    return EnvOr("VAULTRIX_FIREBASE_PASSWORD", kBuiltInFirebasePassword);
}

// Empty input returns empty without calling curl; a null result from curl also gives an empty
// string.
std::string UrlEncode(std::string_view text) {
    if (text.empty())
        return {};
    std::unique_ptr<char, void (*)(void*)> out(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
    return out ? std::string(out.get()) : std::string();
}

std::string UrlDecode(std::string_view text) {
    if (text.empty())
        return {};
    int len = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &len), curl_free);
    // len carries the decoded length so embedded NUL bytes survive. If curl returns null, the
    // input comes back unchanged.
    return out ? std::string(out.get(), static_cast<size_t>(len)) : std::string(text);
}

} // namespace vaultrix
