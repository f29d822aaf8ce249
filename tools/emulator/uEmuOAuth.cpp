// Google OAuth 2.0: the token endpoint (refresh and authorization-code grants with PKCE), an
// auto-approving consent page, revocation, and the bearer-token check used by Drive.
#include <algorithm>
#include <map>

#include "platform/uCloudEndpoints.h"
#include "platform/uTextUtils.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace {

// application/x-www-form-urlencoded: "+" is a blank, then the usual percent escapes.
std::string FormDecode(std::string s) {
    // Replacing "+" before percent-decoding keeps an escaped plus literal: "a+b%2Bc" becomes "a
    // b+c", while decoding first would turn the "%2B" into a blank as well.
    std::replace(s.begin(), s.end(), '+', ' ');
    return UrlDecode(s);
}

// Splits the body on "&" and skips empty pieces. The first value of a repeated key wins, and a key
// with no "=" maps to an empty value: "a=1&a=2&b" gives a="1" and b="".
std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> form;
    for (const std::string& pair : SplitString(body, '&')) {
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string key = FormDecode(pair.substr(0, eq));
        if (!form.count(key))
            form[key] = eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    return form;
}

// Writes the two-member JSON error body that the token and revoke endpoints return, with the given
// HTTP status.
void OAuthError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
    TEmulator::SendJson(res, status, {{"error", error}, {"error_description", description}});
}

// Keeps the unreserved characters letters, digits, "-", "_", "." and "~", and writes every other
// byte as an upper-case %XX escape: "a b/" becomes "a%20b%2F". Bytes are taken as unsigned so
// isalnum never sees a negative value.
std::string UrlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += Format("%%%02X", c);
    }
    return out;
}

} // namespace

void TEmulator::OAuthToken(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // A body that ReadBody cannot deliver within the 1 << 20 limit is answered with
    // invalid_request before anything else is checked.
    auto text = ReadBody(body, 1 << 20);
    if (!text)
        return OAuthError(res, 400, "invalid_request", "Bad Request");
    bool checkType;
    {
        // Only the policy flag is read under the lock, which is released again. The main lock is
        // taken after the body has been parsed.
        std::lock_guard lock(FState.Mutex);
        checkType = FState.Policies.CheckContentType;
    }
    // The endpoint reads form bodies only: a JSON body or none declared is not understood.
    if (checkType && !StartsText("application/x-www-form-urlencoded", req.get_header_value("Content-Type")))
        return OAuthError(res, 400, "invalid_request",
                          "Invalid Content-Type: expected application/x-www-form-urlencoded.");
    // Values from the body take precedence; the Basic header only fills client_id and
    // client_secret that the form lacks.
    auto form = ParseForm(*text);
    // Client credentials may also come as HTTP Basic authentication.
    std::string basic = req.get_header_value("Authorization");
    if (StartsText("Basic ", basic)) {
        // "Basic " is six characters long. If the decoded text has no colon, all of it becomes
        // client_id and no secret is added; each half is form-decoded.
        auto decoded = Base64Decode(Trim(basic.substr(6)));
        if (decoded) {
            size_t colon = decoded->find(':');
            if (!form.count("client_id"))
                form["client_id"] = FormDecode(decoded->substr(0, colon));
            if (colon != std::string::npos && !form.count("client_secret"))
                form["client_secret"] = FormDecode(decoded->substr(colon + 1));
        }
    }
    // The lookup through operator[] inserts an empty grant_type when it is absent. A missing grant
    // and an unknown grant both get unsupported_grant_type; only the message differs.
    const std::string grant = form["grant_type"];
    if (grant.empty())
        return OAuthError(res, 400, "unsupported_grant_type", "Invalid grant_type: ");
    if (grant != "refresh_token" && grant != "authorization_code")
        return OAuthError(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);

    // This lock is held until the handler returns, so the client check, the token lookups, the
    // issue and the marking of the code happen as one step.
    std::lock_guard lock(FState.Mutex);
    auto client = FState.Clients.find(form["client_id"]);
    if (client == FState.Clients.end())
        return OAuthError(res, 401, "invalid_client", "The OAuth client was not found.");
    // The checks run in this order: an unknown client gives 401, a missing or empty secret gives
    // 400, and a wrong secret gives 401.
    if (!form.count("client_secret") || form["client_secret"].empty())
        return OAuthError(res, 400, "invalid_request", "client_secret is missing.");
    if (form["client_secret"] != client->second.Secret)
        return OAuthError(res, 401, "invalid_client", "Unauthorized");

    if (grant == "refresh_token") {
        auto rt = FState.RefreshTokens.find(form["refresh_token"]);
        if (form["refresh_token"].empty())
            return OAuthError(res, 400, "invalid_request", "Missing required parameter: refresh_token");
        if (rt == FState.RefreshTokens.end())
            return OAuthError(res, 400, "invalid_grant", "Token has been expired or revoked.");
        // BoundClient returns the token's own client, or the default client under the
        // ClientBoundRefreshTokens policy. An empty result lets any registered client with a valid
        // secret redeem the token.
        const std::string bound = FState.BoundClient(rt->second);
        if (!bound.empty() && bound != client->first)
            return OAuthError(res, 400, "unauthorized_client", "Unauthorized");
        // A refresh token stored without a scope yields kDriveFileScope.
        std::string scope = rt->second.Scope.empty() ? kDriveFileScope : rt->second.Scope;
        // A lifetime of -1 makes IssueAccessToken use Policies.AccessTokenLifetime.
        std::string token = FState.IssueAccessToken(rt->second.User, scope, -1, client->first);
        // The refresh grant never hands out a new refresh token.
        return SendJson(res, 200,
                        {{"access_token", token},
                         {"expires_in", FState.Policies.AccessTokenLifetime},
                         {"scope", scope},
                         {"token_type", "Bearer"}});
    }

    // An empty code is reported as a missing parameter even if the lookup matched an entry.
    auto code = FState.AuthCodes.find(form["code"]);
    if (form["code"].empty())
        return OAuthError(res, 400, "invalid_request", "Missing required parameter: code");
    if (code == FState.AuthCodes.end())
        return OAuthError(res, 400, "invalid_grant", "Malformed auth code.");
    TAuthCode& c = code->second;
    // A code that was already redeemed, has expired or was issued to another client gets the same
    // invalid_grant answer.
    if (c.Used || c.ExpiresMs < NowMs() || c.ClientId != client->first)
        return OAuthError(res, 400, "invalid_grant", "Bad Request");
    // The redirect_uri must equal the one given at the authorize step exactly; a missing one only
    // passes if that one was empty too.
    if (form["redirect_uri"] != c.RedirectUri)
        return OAuthError(res, 400, "redirect_uri_mismatch", "Bad Request");
    // The verifier is checked only when the authorize request carried a code_challenge. "plain"
    // compares the verifier as given; any other method compares the unpadded base64url of its
    // SHA-256.
    if (!c.Challenge.empty()) {
        const std::string verifier = form["code_verifier"];
        if (verifier.empty())
            return OAuthError(res, 400, "invalid_grant", "Missing code verifier.");
        std::string expected =
            c.ChallengeMethod == "plain" ? verifier : Base64UrlEncodeNoPad(Sha256(verifier));
        if (expected != c.Challenge)
            return OAuthError(res, 400, "invalid_grant", "Invalid code verifier.");
    }
    // The code is marked used before the tokens are built, so a second exchange of the same code
    // fails at the Used check.
    c.Used = true;
    TJson answer = {{"access_token", FState.IssueAccessToken(c.User, c.Scope, -1, client->first)},
                    {"expires_in", FState.Policies.AccessTokenLifetime}};
    // A refresh token comes only with a consent screen (first grant or prompt=consent).
    if (c.Consent) {
        // The new refresh token is bound to the redeeming client and carries the user and scope of
        // the code.
        std::string refresh = "1//emu-" + RandomId(40);
        FState.RefreshTokens[refresh] = {client->first, c.User, c.Scope};
        answer["refresh_token"] = refresh;
    }
    answer["scope"] = c.Scope;
    answer["token_type"] = "Bearer";
    // The Used flag, the access token and any refresh token all live in FState, so the state is
    // marked for the next snapshot.
    FState.MarkDirty();
    SendJson(res, 200, answer);
}

// Approves at once and never shows a page. It checks the client, a loopback redirect and
// response_type=code, stores a new authorization code, and answers 302 to the redirect with code,
// scope and any state.
void TEmulator::OAuthAuthorize(const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* k) { return req.get_param_value(k); };
    std::lock_guard lock(FState.Mutex);
    if (!FState.Clients.count(param("client_id"))) {
        res.status = 401;
        res.set_content("Error 401: invalid_client\nThe OAuth client was not found.", "text/plain");
        return;
    }
    std::string redirect = param("redirect_uri");
    // rfind with position 0 is a prefix test, so only redirects that begin with one of the three
    // loopback forms are accepted.
    if (redirect.rfind("http://127.0.0.1", 0) != 0 && redirect.rfind("http://localhost", 0) != 0 &&
        redirect.rfind("http://[::1]", 0) != 0) {
        res.status = 400;
        res.set_content("Error 400: redirect_uri_mismatch", "text/plain");
        return;
    }
    if (param("response_type") != "code") {
        res.status = 400;
        res.set_content("Error 400: unsupported_response_type", "text/plain");
        return;
    }
    // A redirect that already holds a query string gets its parameters appended after "&";
    // otherwise a "?" starts the query.
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    // state is echoed only when the request had one, URL-encoded and already prefixed with "&".
    std::string state = req.has_param("state") ? "&state=" + UrlEncode(param("state")) : "";
    // The consent screen approves at once; the user of the login hint (or the default Drive user).
    std::string user = param("login_hint").empty() ? FState.DefaultDriveUser : param("login_hint");
    // The user is chosen in this order: the login hint, then the default Drive user, then a fixed
    // emulator address when neither is set.
    if (user.empty())
        user = "user@drive.emulator.test";
    FState.EnsureDriveUser(user);
    TAuthCode code;
    code.ClientId = param("client_id");
    code.RedirectUri = redirect;
    code.Challenge = param("code_challenge");
    code.ChallengeMethod = param("code_challenge_method").empty() ? "plain" : param("code_challenge_method");
    code.User = user;
    code.Scope = param("scope").empty() ? kDriveFileScope : param("scope");
    // Consent is granted when this user has no refresh token for this client yet. A prompt value
    // containing "consent" anywhere, such as "select_account consent", forces it.
    bool seenBefore = false;
    for (const auto& [t, r] : FState.RefreshTokens)
        if (r.User == user && r.ClientId == code.ClientId)
            seenBefore = true;
    code.Consent = !seenBefore || param("prompt").find("consent") != std::string::npos;
    // AuthCodeLifetime is in seconds, so a value of 600 lets the code be redeemed for 600,000 ms
    // of emulated time.
    code.ExpiresMs = NowMs() + FState.Policies.AuthCodeLifetime * 1000LL;
    std::string id = "4/emu-" + RandomId(40);
    FState.AuthCodes[id] = code;
    res.set_redirect(redirect + sep + "code=" + UrlEncode(id) + "&scope=" + UrlEncode(code.Scope) + state,
                     302);
}

// Takes the token from the form body first, then from the query string. It removes the token from
// both the refresh and access maps and reports invalid_token only when neither held it.
void TEmulator::OAuthRevoke(const httplib::Request& req, httplib::Response& res, TBody& body) {
    auto text = ReadBody(body, 1 << 20);
    auto form = ParseForm(text.value_or(""));
    std::string token = form.count("token") ? form["token"] : req.get_param_value("token");
    std::lock_guard lock(FState.Mutex);
    // erase returns the number of entries removed, so the sum is nonzero when either map knew the
    // token.
    bool known = FState.RefreshTokens.erase(token) + FState.AccessTokens.erase(token) > 0;
    FState.MarkDirty();
    if (!known)
        return OAuthError(res, 400, "invalid_token", "Token expired or revoked");
    SendJson(res, 200, TJson::object());
}

// Turns a Bearer access token into a Drive caller, or writes a Google-style error and returns
// nullopt. A missing header gives "required"; an unknown, non-Bearer or expired token gives
// "authError". A token whose ExpiresMs equals NowMs is already expired.
std::optional<TDriveCaller> TEmulator::DriveCallerOf(const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("Authorization");
    if (header.empty()) {
        SendGoogleError(res, 401, "required", "Login Required.", "global", "Authorization", "header");
        return std::nullopt;
    }
    std::string token = StartsText("Bearer ", header) ? Trim(header.substr(7)) : std::string();
    auto it = FState.AccessTokens.find(token);
    if (token.empty() || it == FState.AccessTokens.end() || it->second.ExpiresMs <= NowMs()) {
        SendGoogleError(
            res, 401, "authError",
            "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
            "cookie or other valid authentication credential. See "
            "https://developers.google.com/identity/sign-in/web/devconsole-project.",
            "global", "Authorization", "header");
        // The detail the real service gives is one item saying "Invalid Credentials".
        TJson body = TJson::parse(res.body);
        // The generic error body written above is parsed back and its first errors entry is given
        // the message clients expect.
        body["error"]["errors"][0]["message"] = "Invalid Credentials";
        SendJson(res, 401, body);
        res.set_header("WWW-Authenticate",
                       "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
        return std::nullopt;
    }
    // Creates the user's Drive record and root folder the first time a token for that user is
    // used.
    FState.EnsureDriveUser(it->second.User);
    TDriveCaller caller = CallerOfToken(FState, it->second);
    // Only GET counts as reading, so a read-only caller is refused for every other method.
    const bool reading = req.method == "GET";
    // With EnforceScopes on, a token without any Drive scope, or a read-only caller attempting a
    // non-GET request, gets 403 insufficientPermissions.
    if (FState.Policies.EnforceScopes &&
        (!HasDriveScope(it->second.Scope) || (caller.ReadOnly && !reading))) {
        SendGoogleError(res, 403, "insufficientPermissions",
                        "Request had insufficient authentication scopes.");
        res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", "
                                           "error=\"insufficient_scope\", scope=\"" +
                                               std::string(kDriveFileScope) + "\"");
        return std::nullopt;
    }
    return caller;
}

} // namespace vaultrix::emu
