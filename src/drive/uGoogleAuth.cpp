/*
 * Holds one Google OAuth client's tokens and keeps them usable. GetValidToken hands out the access
 * token; within five minutes of expiry it first refreshes it through a form POST to the token
 * endpoint, and it remembers a permanent refusal so that refusal is not asked again. Authenticate
 * runs the interactive code grant: it makes a PKCE pair, opens the browser through the hooks,
 * takes the pasted redirect address and exchanges the code for tokens. LoadTokens and SaveTokens
 * keep the tokens in a protected name=value cache file; once its path is known, every successful
 * refresh rewrites it. GetValidToken and ForceRefresh take FTokenLock, so refreshes from several
 * threads run one at a time.
 */
#include "drive/uGoogleAuth.h"

#include <exception>
#include <vector>

#include "foundation/uHttpRetry.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uCrypto.h"
#include "platform/uHttpClient.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Protected text of the token cache is bound to this name, whatever path the cache has.
const char* const kTokenCacheName = "syc.dat";

// Google's drive.file scope, which limits access to files this client creates or opens.
constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
// Five minutes in days (5 / 1440). IsExpired subtracts it, so a token is refreshed before it can
// lapse during a request.
constexpr double kExpiryMarginDays = 5.0 / 1440.0;

// Seconds of `expires_in`; 3600 when its text is not an integer.
long long ExpiresInSeconds(const TJson& value) {
    long long seconds = 0;
    // Example: an expires_in whose text is "3599" gives 3599 seconds; text that TryStrToInt64
    // rejects gives 3600.
    return TryStrToInt64(JsonValueText(value), seconds) ? seconds : 3600;
}

THttpResponse PostForm(const std::string& body) {
    THttpClient http; // one client per token request, default time-outs
    THttpRequest req;
    req.Method = "POST";
    req.Kind = THttpRequestKind::Token;
    req.Url = GoogleOAuthTokenUrl();
    req.AddHeader("Content-Type", kFormContentType);
    req.SetBody(body);
    // Runs through ExecuteWithRetry with the default TRetryPolicy. The lambda captures http and
    // req by reference, so every attempt sends the same request.
    return ExecuteWithRetry([&] { return http.Execute(req); }, TRetryPolicy{}, "OAuth token istegi");
}

// An answer the same request would get again: the refresh token is revoked, expired or unknown
// (invalid_grant), the client is unknown or not the token's own (invalid_client,
// unauthorized_client), or the request itself is refused. Only new tokens can change that.
bool IsPermanentRefusal(const THttpResponse& resp) {
    // Example: a 400 is permanent unless IsTemporaryHttpAnswer counts it as temporary. A 500 or
    // 503 is never permanent, so the next call tries the refresh again.
    return resp.Status >= 400 && resp.Status < 500 && !IsTemporaryHttpAnswer(resp);
}

// name=value lines of the cache text; names matched ignoring case, value after the first "=".
std::string CacheValue(const std::vector<std::string>& lines, std::string_view name, bool& found) {
    found = false;
    for (const auto& raw : lines) {
        std::string line = raw;
        // Lines come from splitting "\r\n"-terminated text on '\n', so the trailing '\r' must go
        // before the value is taken.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto eq = line.find('=');
        // Only the first matching line counts, and lines without '=' are skipped. found reports
        // that the name appeared, even with an empty value.
        if (eq == std::string::npos || !SameText(line.substr(0, eq), name))
            continue;
        found = true;
        return line.substr(eq + 1);
    }
    return {};
}

} // namespace

bool TTokenData::IsExpired() const {
    // An ExpiresAt of 0 (never set or unreadable) is always expired, so such a token goes straight
    // to a refresh.
    return ExpiresAt - kExpiryMarginDays < Now();
}

std::string FormatTokenDateTime(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    // Used both in logs and for the ExpiresAt line of the cache file, which LoadTokens parses
    // back.
    return Format("%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second);
}

TGoogleAuth::TGoogleAuth(const std::string& clientID, const std::string& clientSecret, int port,
                         bool interactiveMessages)
    : FClientID(clientID), FClientSecret(clientSecret), FPort(port),
      FInteractiveMessages(interactiveMessages) {}

void TGoogleAuth::ShowInfo(const std::string& text) const {
    // Non-interactive objects and objects without the hook drop the message silently.
    if (FInteractiveMessages && FHooks.ShowMessage)
        FHooks.ShowMessage(text);
}

void TGoogleAuth::SetTokenData(const TTokenData& value) {
    FTokenData = value;
    // New tokens may be accepted where the old refresh token was refused, so the remembered
    // refusal is cleared.
    FRefreshRefused = false;
}

bool TGoogleAuth::TryGetTokenData(TTokenData& value) const {
    // value receives the tokens even when the result is false.
    value = FTokenData;
    return !Trim(FTokenData.AccessToken).empty() || !Trim(FTokenData.RefreshToken).empty();
}

bool TGoogleAuth::ForceRefresh() {
    // The lock is held for the whole refresh, so a concurrent GetValidToken waits and then sees
    // the new token.
    std::lock_guard lock(FTokenLock);
    return RefreshAccessToken();
}

std::string TGoogleAuth::GetValidToken() {
    std::lock_guard lock(FTokenLock);
    // An empty access token fails at once, even when a refresh token is held. Only a loaded or
    // exchanged access token starts the refresh cycle.
    if (FTokenData.AccessToken.empty()) {
        ShowInfo("Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
        return {};
    }
    if (FTokenData.IsExpired()) {
        // A refusal for good is not asked again: every later request fails at once.
        if (!FRefreshRefused)
            LogInfo("Access token suresi doldu veya dolmak uzere, refresh deneniyor");
        // While the refusal is remembered, no request goes out. Every call returns empty until
        // SetTokenData, LoadTokens or a successful ExchangeCode clears it.
        if (FRefreshRefused || !RefreshAccessToken()) {
            LogWarn("Refresh basarisiz, yeniden yetkilendirme gerekli");
            ShowInfo("Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli.");
            return {};
        }
    }
    return FTokenData.AccessToken;
}

// Called with FTokenLock held by GetValidToken or ForceRefresh.
bool TGoogleAuth::RefreshAccessToken() {
    if (FTokenData.RefreshToken.empty()) {
        LogWarn("Refresh token yok, yenileme yapilamaz");
        return false;
    }
    if (FRefreshRefused)
        return false;
    try {
        THttpResponse resp = PostForm(BuildFormBody({{"client_id", FClientID},
                                                     {"client_secret", FClientSecret},
                                                     {"refresh_token", FTokenData.RefreshToken},
                                                     {"grant_type", "refresh_token"}}));
        LogDebugFmt("Refresh yaniti: HTTP %d", resp.Status);
        if (resp.Status != 200) {
            LogErrorFmt("Refresh hata: %s", RedactSecrets(resp.Body).c_str());
            // Only a permanent refusal is remembered; after a 5xx the next GetValidToken tries
            // again.
            FRefreshRefused = IsPermanentRefusal(resp);
            return false;
        }
        auto json = TryParseJson(resp.Body);
        // A 200 answer without an access token fails without marking a refusal.
        if (!json || !json->is_object() || !json->contains("access_token"))
            return false;
        FTokenData.AccessToken = JsonValueText((*json)["access_token"]);
        if (json->contains("expires_in"))
            FTokenData.ExpiresAt = IncSecond(Now(), ExpiresInSeconds((*json)["expires_in"]));
        if (json->contains("refresh_token"))
            FTokenData.RefreshToken = JsonValueText((*json)["refresh_token"]);
        if (!FTokenPath.empty())
            SaveTokens(FTokenPath);
        LogInfoFmt("Access token yenilendi, yeni expires=%s",
                   FormatTokenDateTime(FTokenData.ExpiresAt).c_str());
        return true;
    } catch (const std::exception& e) {
        LogException("Refresh istisna", e);
        return false;
    }
}

std::string TGoogleAuth::ExtractAuthCode(const std::string& pasted) {
    std::string s = Trim(pasted);
    if (auto pos = s.find("code="); pos != std::string::npos) {
        s = s.substr(pos + 5);
        s = s.substr(0, s.find('&'));
    }
    return UrlDecode(Trim(s));
}

std::string TGoogleAuth::RedirectAddress() const {
    return "http://localhost:" + std::to_string(FPort) + "/callback";
}

std::string TGoogleAuth::BuildAuthorizationUrl(const std::string& challenge) const {
    // access_type=offline with prompt=consent asks Google for a refresh token on every grant. The
    // redirect_uri must be the same text as the one ExchangeCode sends, which is why both come
    // from RedirectAddress.
    return GoogleOAuthAuthorizeUrl() + "?client_id=" + UrlEncode(FClientID) +
           "&redirect_uri=" + UrlEncode(RedirectAddress()) + "&response_type=code" +
           "&scope=" + UrlEncode(kDriveFileScope) + "&access_type=offline" + "&prompt=consent" +
           "&code_challenge=" + UrlEncode(challenge) + "&code_challenge_method=S256";
}

void TGoogleAuth::MakePkcePair(std::string& verifier, std::string& challenge) {
    // 32 random bytes give 43 Base64URL characters without padding. The challenge is the Base64URL
    // form of the SHA-256 of the verifier text.
    verifier = Base64UrlEncodeNoPad(RandomBytes(32));
    challenge = Base64UrlEncodeNoPad(Sha256(verifier));
}

std::string TGoogleAuth::ReadPastedAddress() {
    const std::string instruction =
        "Tarayıcı sizi localhost callback adresine yönlendirdikten sonra adres çubuğundaki tam URL'yi "
        "kopyalayın.\r\nSadece \"code=\" değerini de yapıştırabilirsiniz.\r\nSonra OK'ye basın.";
    // One dialog is used when the hook exists. Otherwise the instruction box comes before the
    // clipboard read so the user can copy first; without that box the clipboard is read at once.
    // Authenticate checks that one of the two hooks exists before this runs.
    if (FHooks.AskRedirectAddress)
        return FHooks.AskRedirectAddress(instruction);
    ShowInfo(instruction);
    return FHooks.ReadClipboard();
}

bool TGoogleAuth::Authenticate() {
    // The old code is cleared first so that a failed attempt leaves none behind.
    FAuthCode.clear();
    LogInfo("OAuth akisi baslatildi");
    std::string challenge;
    try {
        // The verifier stays in FCodeVerifier for ExchangeCode; only the challenge goes into the
        // browser address.
        MakePkcePair(FCodeVerifier, challenge);
    } catch (const std::exception&) {
        LogError("PKCE olusturulamadi");
        ShowInfo("PKCE oluşturulamadı");
        return false;
    }
    try {
        const std::string authUrl = BuildAuthorizationUrl(challenge);
        LogInfoFmt("Auth URL: %s", authUrl.c_str());
        if (!FHooks.AskRedirectAddress && !FHooks.ReadClipboard) {
            // A headless process has no way to receive the pasted address.
            LogError("Yetkilendirme icin kullaniciya sorulamiyor: masaustu baglantisi yok");
            ShowInfo("Yetkilendirme bu ortamda yapılamıyor.");
            return false;
        }
        // A browser that cannot be opened is not fatal, because the logged address can be opened
        // by hand.
        if (!FHooks.OpenBrowser || !FHooks.OpenBrowser(authUrl))
            LogWarn("Tarayici acilamadi; yetkilendirme adresi elle acilmali");
        std::string code = ExtractAuthCode(ReadPastedAddress());
        if (code.empty()) {
            ShowInfo("Code bulunamadı!");
            return false;
        }
        LogDebugFmt("Auth code alindi (%d karakter)", static_cast<int>(code.size()));
        FAuthCode = code;
        // The exchange does not write the cache file; a caller that wants the tokens kept calls
        // SaveTokens afterwards.
        return ExchangeCode(code);
    } catch (const std::exception& e) {
        LogException("Authenticate genel hata", e);
        ShowInfo(std::string("Hata: ") + e.what());
        return false;
    }
}

bool TGoogleAuth::ExchangeCode(const std::string& code) {
    LogDebug("Token istegi gonderiliyor");
    THttpResponse resp;
    try {
        resp = PostForm(BuildFormBody({{"code", code},
                                       {"client_id", FClientID},
                                       {"client_secret", FClientSecret},
                                       {"redirect_uri", RedirectAddress()},
                                       {"code_verifier", FCodeVerifier},
                                       {"grant_type", "authorization_code"}}));
    } catch (const std::exception& e) {
        LogException("Token HTTP istegi basarisiz", e);
        // Transport failures are rethrown to Authenticate, which reports them through ShowInfo.
        throw;
    }
    // Only the redacted body is logged or shown; the raw body is what gets parsed.
    const std::string body = RedactSecrets(resp.Body);
    LogInfoFmt("Token yaniti: HTTP %d", resp.Status);
    if (resp.Status >= 400)
        LogErrorFmt("Token hata yaniti: %s", body.c_str());
    auto json = TryParseJson(resp.Body);
    if (!json || !json->is_object())
        return false;
    // The error member is checked before the status so that Google's own error text is shown when
    // there is one.
    if (json->contains("error")) {
        std::string message = JsonValueText((*json)["error"]);
        if (json->contains("error_description"))
            message += "\r\n" + JsonValueText((*json)["error_description"]);
        LogErrorFmt("OAuth hata: %s", message.c_str());
        ShowInfo("Google Hata: " + message + "\r\n\r\nTam Yanıt: " + body);
        return false;
    }
    if (resp.Status != 200) {
        ShowInfo("Token alınamadı.\r\nHata: " + std::to_string(resp.Status) + "\r\nYanıt: " + body);
        return false;
    }
    if (!json->contains("access_token")) {
        ShowInfo("Token alınamadı. Yanıt: " + body);
        return false;
    }
    FTokenData.AccessToken = JsonValueText((*json)["access_token"]);
    // A missing refresh_token or expires_in leaves the previous values in place.
    if (json->contains("refresh_token"))
        FTokenData.RefreshToken = JsonValueText((*json)["refresh_token"]);
    if (json->contains("expires_in"))
        FTokenData.ExpiresAt = IncSecond(Now(), ExpiresInSeconds((*json)["expires_in"]));
    // Fresh tokens from a grant clear any remembered refusal.
    FRefreshRefused = false;
    LogInfoFmt("Token alindi, access_token uzunlugu=%d, refresh_token var=%s, expires=%s",
               static_cast<int>(FTokenData.AccessToken.size()),
               FTokenData.RefreshToken.empty() ? "False" : "True",
               FormatTokenDateTime(FTokenData.ExpiresAt).c_str());
    ShowInfo("Yetkilendirme başarılı! Token alındı.");
    return true;
}

void TGoogleAuth::SaveTokens(const std::string& path) {
    // Remembering the path makes each later successful refresh rewrite this file.
    FTokenPath = path;
    std::string text;
    auto add = [&](const char* name, const std::string& value) {
        // Empty tokens are left out; ExpiresAt is always written because its formatted text is
        // never empty.
        if (!value.empty())
            text += std::string(name) + "=" + value + "\r\n";
    };
    add("AccessToken", FTokenData.AccessToken);
    add("RefreshToken", FTokenData.RefreshToken);
    add("ExpiresAt", FormatTokenDateTime(FTokenData.ExpiresAt));
    // The protection is bound to kTokenCacheName rather than to the path, so a moved file still
    // unprotects.
    WriteTextFileUtf8Bom(path, ProtectString(text, kTokenCacheName, ""), TFileSecrecy::Secret);
}

void TGoogleAuth::LoadTokens(const std::string& path) {
    FTokenPath = path;
    // Tokens and refusal are reset before reading, so a missing or unreadable file leaves the
    // object empty.
    FTokenData = TTokenData{};
    FRefreshRefused = false;
    if (!FileExists(path))
        return;
    std::string text, content;
    bool readable = ReadTextFile(path, text);
    // Protected, empty or unreadable files go to TryUnprotectString. Only readable, non-empty text
    // that is not protected is taken as a plain cache.
    if (!readable || text.empty() || IsProtectedString(text)) {
        if (!readable || !TryUnprotectString(text, content, kTokenCacheName, "")) {
            LogWarnFmt("Token dosyasi okunamadi veya bozuk: %s", path.c_str());
            content.clear();
        }
    } else {
        // A plain cache of an older version: store it protected from now on.
        content = text;
        try {
            WriteTextFileUtf8Bom(path, ProtectString(content, kTokenCacheName, ""), TFileSecrecy::Secret);
        } catch (const std::exception& e) {
            LogException("Token dosyasi korunarak yazilamadi: " + path, e);
        }
    }
    std::vector<std::string> lines = SplitString(content, '\n');
    bool found = false;
    // found is overwritten by each call; only the ExpiresAt lookup's value is used below.
    FTokenData.AccessToken = CacheValue(lines, "AccessToken", found);
    FTokenData.RefreshToken = CacheValue(lines, "RefreshToken", found);
    std::string expires = CacheValue(lines, "ExpiresAt", found);
    TDateTime when = 0;
    // A missing or unparsable expiry becomes Now(), which IsExpired already counts as expired, so
    // the first GetValidToken refreshes.
    FTokenData.ExpiresAt = found && TryParseDateTimeRegional(expires, when) ? when : Now();
}

} // namespace vaultrix
