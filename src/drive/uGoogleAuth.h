#pragma once
// OAuth 2.0 credentials of every Google Drive request: client identity, access and refresh
// token, expiry; the protected token cache file and the interactive authorisation with PKCE.
#include <functional>
#include <mutex>
#include <string>

#include "platform/uDateTime.h"

namespace vaultrix {

struct TTokenData {
    std::string AccessToken;
    std::string RefreshToken;
    TDateTime ExpiresAt = 0; // local time

    // True when the token expires within five minutes (or already has).
    bool IsExpired() const;
};

// Desktop facilities the interactive authorisation needs; the desktop program fills them.
// Every hook is optional: without them the core still works and the interactive flow reports
// that it cannot ask the user.
struct TGoogleAuthHooks {
    std::function<bool(const std::string& url)> OpenBrowser;  // opens the address in the browser
    std::function<void(const std::string& text)> ShowMessage; // modal message box
    std::function<std::string()> ReadClipboard;               // clipboard text
    // Asks the user for the redirect address (or the code) in one step; used instead of the
    // message box plus clipboard when set. Empty text means the user gave nothing.
    std::function<std::string(const std::string& instruction)> AskRedirectAddress;
};

class TGoogleAuth {
public:
    TGoogleAuth(const std::string& clientID, const std::string& clientSecret, int port,
                bool interactiveMessages);
    TGoogleAuth(const TGoogleAuth&) = delete;
    TGoogleAuth& operator=(const TGoogleAuth&) = delete;

    // Interactive authorisation-code grant with PKCE; does not write the cache file.
    bool Authenticate();
    // The access token to send, refreshed first when expired; empty when there is none.
    std::string GetValidToken();
    // Refreshes now, whatever the clock says (a server that rejected the token knows better).
    bool ForceRefresh();
    // New tokens; a refusal remembered for the old ones is forgotten.
    void SetTokenData(const TTokenData& value);
    // True once the token endpoint refused the refresh token for good (revoked, expired, another
    // client's): no later request of this object asks it again.
    bool RefreshRefused() const { return FRefreshRefused; }
    // True when the trimmed access token or refresh token is non-empty.
    bool TryGetTokenData(TTokenData& value) const;
    // Writes the protected cache file; errors of writing propagate.
    void SaveTokens(const std::string& path);
    // Reads the cache file; a missing file leaves the tokens empty.
    void LoadTokens(const std::string& path);

    const TTokenData& TokenData() const { return FTokenData; }
    bool InteractiveMessages() const { return FInteractiveMessages; }
    void SetInteractiveMessages(bool value) { FInteractiveMessages = value; }
    void SetHooks(TGoogleAuthHooks hooks) { FHooks = std::move(hooks); }
    const TGoogleAuthHooks& Hooks() const { return FHooks; }
    // Shows a message box only for interactive callers that installed the hook.
    void ShowInfo(const std::string& text) const;

    // The code from a pasted redirect address or a pasted bare code (percent-decoded).
    static std::string ExtractAuthCode(const std::string& pasted);
    // "http://localhost:<port>/callback".
    std::string RedirectAddress() const;
    // The browser address for `challenge`.
    std::string BuildAuthorizationUrl(const std::string& challenge) const;
    // Verifier (43 characters of Base64URL) and its S256 challenge.
    static void MakePkcePair(std::string& verifier, std::string& challenge);

private:
    bool RefreshAccessToken();
    std::string ReadPastedAddress();
    bool ExchangeCode(const std::string& code);

    std::string FClientID;
    std::string FClientSecret;
    int FPort = 0;
    TTokenData FTokenData;
    std::string FCodeVerifier;
    std::string FAuthCode;
    std::string FTokenPath;
    bool FInteractiveMessages = false;
    bool FRefreshRefused = false;
    TGoogleAuthHooks FHooks;
    // Drive clients of several upload threads share one account: one refresh at a time.
    std::recursive_mutex FTokenLock;
};

// Local date-time as the token cache writes it: "dd.mm.yyyy hh:nn:ss".
std::string FormatTokenDateTime(TDateTime value);

} // namespace vaultrix
