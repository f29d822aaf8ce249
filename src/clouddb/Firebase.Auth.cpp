#include "clouddb/Firebase.Auth.h"

#include "foundation/uHttpRetry.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uHttpClient.h"
#include "platform/uJson.h"

namespace vaultrix {

namespace {

// A member as text when it is a string or number; anything else counts as absent.
std::string StringMember(const TJson& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_object() || it->is_array())
        return {};
    return JsonValueText(*it);
}

} // namespace

TAuthResponse ParseAuthAnswer(int status, const std::string& body) {
    TAuthResponse result;
    std::optional<TJson> parsed = TryParseJson(body);
    if (!parsed || !parsed->is_object()) {
        // A proxy's error page or a cut answer: say at least which status came back.
        result.ErrorMessage = "HTTP " + std::to_string(status);
        return result;
    }
    const TJson& answer = *parsed;
    if (status == 200) {
        result.IdToken = StringMember(answer, "idToken");
        // Without a token the database would refuse every request: not a usable sign-in.
        result.Success = !result.IdToken.empty();
        if (!result.Success)
            result.ErrorMessage = "Yanitta oturum anahtari yok.";
        result.Email = StringMember(answer, "email");
        result.RefreshToken = StringMember(answer, "refreshToken");
        result.ExpiresIn = StringMember(answer, "expiresIn");
        result.LocalId = StringMember(answer, "localId");
        return result;
    }
    auto error = answer.find("error");
    if (error != answer.end() && error->is_object())
        result.ErrorMessage = StringMember(*error, "message");
    return result;
}

TFirebaseAuth::TFirebaseAuth(const TFirebaseConfig& config)
    : FConfig(config), FHTTP(std::make_unique<THttpClient>()) {}

TFirebaseAuth::~TFirebaseAuth() = default;

TAuthResponse TFirebaseAuth::SignIn(const std::string& email, const std::string& password) {
    return Send("/v1/accounts:signInWithPassword", email, password);
}

TAuthResponse TFirebaseAuth::SignUp(const std::string& email, const std::string& password) {
    return Send("/v1/accounts:signUp", email, password);
}

TAuthResponse TFirebaseAuth::Send(const char* path, const std::string& email, const std::string& password) {
    TJson body = TJson::object();
    body["email"] = email;
    body["password"] = password;
    body["returnSecureToken"] = true;
    const std::string url = FirebaseAuthBaseUrl() + path + "?key=" + UrlEncode(FConfig.ApiKey);
    THttpRequest request;
    request.Method = "POST";
    request.Kind = THttpRequestKind::Token;
    request.Url = url;
    request.AddHeader("Content-Type", "application/json");
    request.SetBody(ToCompactAsciiJson(body));
    // A refused sign-in is a 400 and comes back at once; only a busy or unreachable service is
    // tried again.
    THttpResponse answer = ExecuteWithRetry([&] { return FHTTP->Execute(request); }, TRetryPolicy{},
                                            std::string("Firebase oturum acma ") + path);
    return ParseAuthAnswer(answer.Status, answer.Body);
}

} // namespace vaultrix
