// Firebase Authentication: password sign-in, sign-up and the securetoken refresh, with the
// error bodies and codes of the real service.
#include "platform/uTextUtils.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace {

// Every error here is a 400 with reason "invalid", and the message appears both at the top level
// and in the single errors item.
void FirebaseError(httplib::Response& res, const std::string& message) {
    TJson item = {{"message", message}, {"domain", "global"}, {"reason", "invalid"}};
    TEmulator::SendJson(res, 400, {{"error", {{"code", 400}, {"message", message}, {"errors", {item}}}}});
}

// Requires exactly one '@', at least one character on each side of it, and no spaces. "a@b"
// passes, while "@b", "a@", "a@b@c" and "a b@c" fail. No dot is required in the domain.
bool ValidEmail(const std::string& email) {
    size_t at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string::npos && email.find(' ') == std::string::npos;
}

} // namespace

// A missing or empty key gets 403 PERMISSION_DENIED, and a key that differs from the configured
// one gets 400 API_KEY_INVALID. Callers invoke this while holding FState.Mutex because it reads
// FState.
bool TEmulator::CheckApiKey(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("key") || req.get_param_value("key").empty()) {
        TJson err = {{"code", 403},
                     {"message",
                      "Method doesn't allow unregistered callers (callers without established "
                      "identity). Please use API Key or other form of API consumer identity to call "
                      "this API."},
                     {"status", "PERMISSION_DENIED"}};
        SendJson(res, 403, {{"error", err}});
        return false;
    }
    if (req.get_param_value("key") != FState.Service.ApiKey) {
        TJson detail = {{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                        {"reason", "API_KEY_INVALID"},
                        {"domain", "googleapis.com"},
                        {"metadata", {{"service", "identitytoolkit.googleapis.com"}}}};
        TJson err = {{"code", 400},
                     {"message", "API key not valid. Please pass a valid API key."},
                     {"errors",
                      {{{"message", "API key not valid. Please pass a valid API key."},
                        {"domain", "global"},
                        {"reason", "badRequest"}}}},
                     {"status", "INVALID_ARGUMENT"},
                     {"details", {detail}}};
        SendJson(res, 400, {{"error", err}});
        return false;
    }
    return true;
}

void TEmulator::SignInWithPassword(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // The body is read before the state lock is taken, so the lock is not held while the body
    // arrives.
    auto text = ReadBody(body, 1 << 20);
    std::lock_guard lock(FState.Mutex);
    // The key check comes before parsing, so a bad key is reported ahead of a bad payload.
    if (!CheckApiKey(req, res))
        return;
    auto json = TryParseJson(text.value_or(""));
    if (!json || !json->is_object())
        return FirebaseError(res, "INVALID_JSON_PAYLOAD");
    if (!FState.Policies.PasswordSignInEnabled)
        return FirebaseError(res, "OPERATION_NOT_ALLOWED");
    // A missing or non-string email or password is treated as empty.
    std::string email =
        json->contains("email") && (*json)["email"].is_string() ? (*json)["email"].get<std::string>() : "";
    std::string password = json->contains("password") && (*json)["password"].is_string()
                               ? (*json)["password"].get<std::string>()
                               : "";
    if (email.empty())
        return FirebaseError(res, "INVALID_EMAIL");
    if (!ValidEmail(email))
        return FirebaseError(res, "INVALID_EMAIL");
    if (password.empty())
        return FirebaseError(res, "MISSING_PASSWORD");
    // With protection on, an unknown email and a wrong password give the same message, so the
    // answer does not reveal whether an account exists.
    const bool protect = FState.Policies.EmailEnumerationProtection;
    // Accounts are keyed by the ASCII-lowercased email, so the lookup ignores case.
    auto it = FState.Accounts.find(AsciiLower(email));
    if (it == FState.Accounts.end())
        return FirebaseError(res, protect ? "INVALID_LOGIN_CREDENTIALS" : "EMAIL_NOT_FOUND");
    TFirebaseAccount& acc = it->second;
    // A disabled account is refused before the lockout and password checks.
    if (acc.Disabled)
        return FirebaseError(res, "USER_DISABLED");
    const int limit = FState.Policies.MaxFailedSignIns;
    // A limit of zero or less turns lockout off. With a limit of 3, after three wrong passwords
    // even the correct one is refused, because only a successful sign-in resets the counter.
    if (limit > 0 && acc.FailedAttempts >= limit)
        return FirebaseError(res,
                             "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily "
                             "disabled due to many failed login attempts. You can immediately restore it by "
                             "resetting your password or you can try again later.");
    if (password != acc.Password) {
        ++acc.FailedAttempts;
        return FirebaseError(res, protect ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD");
    }
    acc.FailedAttempts = 0;
    TJson answer = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                    {"localId", acc.LocalId},
                    {"email", acc.Email},
                    {"displayName", acc.DisplayName}};
    if (json->value("returnSecureToken", false)) {
        answer["idToken"] = FState.IssueIdToken(acc.LocalId);
        answer["registered"] = true;
        // Each sign-in adds a new refresh token mapped to the account, and earlier tokens stay
        // valid.
        std::string refresh = "AMf-vB" + RandomId(120);
        FState.FirebaseRefreshTokens[refresh] = acc.LocalId;
        answer["refreshToken"] = refresh;
        answer["expiresIn"] = std::to_string(FState.Policies.IdTokenLifetime);
    } else {
        answer["registered"] = true;
    }
    FState.MarkDirty();
    SendJson(res, 200, answer);
}

void TEmulator::SignUp(const httplib::Request& req, httplib::Response& res, TBody& body) {
    auto text = ReadBody(body, 1 << 20);
    std::lock_guard lock(FState.Mutex);
    if (!CheckApiKey(req, res))
        return;
    auto json = TryParseJson(text.value_or(""));
    if (!json || !json->is_object())
        return FirebaseError(res, "INVALID_JSON_PAYLOAD");
    // An absent email becomes "", which ValidEmail rejects.
    std::string email = json->value("email", "");
    std::string password = json->value("password", "");
    if (!ValidEmail(email))
        return FirebaseError(res, "INVALID_EMAIL");
    if (password.empty())
        return FirebaseError(res, "MISSING_PASSWORD");
    // size() counts bytes, so the six-character minimum is really a six-byte minimum.
    if (password.size() < 6)
        return FirebaseError(res, "WEAK_PASSWORD : Password should be at least 6 characters");
    // The duplicate check ignores case, but Email keeps the casing given at sign-up.
    if (FState.Accounts.count(AsciiLower(email)))
        return FirebaseError(res, "EMAIL_EXISTS");
    TFirebaseAccount acc;
    acc.LocalId = RandomId(28);
    acc.Email = email;
    acc.Password = password;
    FState.Accounts[AsciiLower(email)] = acc;
    TJson answer = {
        {"kind", "identitytoolkit#SignupNewUserResponse"}, {"email", email}, {"localId", acc.LocalId}};
    if (json->value("returnSecureToken", false)) {
        answer["idToken"] = FState.IssueIdToken(acc.LocalId);
        std::string refresh = "AMf-vB" + RandomId(120);
        FState.FirebaseRefreshTokens[refresh] = acc.LocalId;
        answer["refreshToken"] = refresh;
        answer["expiresIn"] = std::to_string(FState.Policies.IdTokenLifetime);
    }
    FState.MarkDirty();
    SendJson(res, 200, answer);
}

void TEmulator::SecureTokenRefresh(const httplib::Request& req, httplib::Response& res, TBody& body) {
    // The body is form-encoded, and an absent body becomes "", which fails with
    // MISSING_GRANT_TYPE.
    auto text = ReadBody(body, 1 << 20).value_or("");
    std::lock_guard lock(FState.Mutex);
    if (!CheckApiKey(req, res))
        return;
    std::string grant, refresh;
    // Pairs without '=' are skipped, and a repeated key keeps its last value. Only refresh_token
    // is URL-decoded, with '+' read as a space; grant_type is compared raw.
    for (const std::string& pair : SplitString(text, '&')) {
        size_t eq = pair.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "grant_type")
            grant = value;
        if (key == "refresh_token")
            refresh = httplib::detail::decode_url(value, true);
    }
    if (grant.empty())
        return FirebaseError(res, "MISSING_GRANT_TYPE");
    if (grant != "refresh_token")
        return FirebaseError(res, "INVALID_GRANT_TYPE");
    if (refresh.empty())
        return FirebaseError(res, "MISSING_REFRESH_TOKEN");
    auto it = FState.FirebaseRefreshTokens.find(refresh);
    if (it == FState.FirebaseRefreshTokens.end())
        return FirebaseError(res, "INVALID_REFRESH_TOKEN");
    // The token map stores a LocalId rather than the account key, so the account is found by
    // scanning all accounts. A token whose account is gone gets USER_NOT_FOUND.
    const TFirebaseAccount* acc = nullptr;
    for (const auto& [k, a] : FState.Accounts)
        if (a.LocalId == it->second)
            acc = &a;
    if (!acc)
        return FirebaseError(res, "USER_NOT_FOUND");
    if (acc->Disabled)
        return FirebaseError(res, "USER_DISABLED");
    // A fresh ID token is issued, but the same refresh token is returned unchanged. The ID token
    // is sent as both access_token and id_token.
    std::string id = FState.IssueIdToken(acc->LocalId);
    SendJson(res, 200,
             {{"access_token", id},
              {"expires_in", std::to_string(FState.Policies.IdTokenLifetime)},
              {"token_type", "Bearer"},
              {"refresh_token", refresh},
              {"id_token", id},
              {"user_id", acc->LocalId},
              {"project_id", "vaultrix-emulator"}});
}

} // namespace vaultrix::emu
