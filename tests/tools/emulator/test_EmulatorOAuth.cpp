// The emulator's OAuth token endpoint and the bearer-token check of Drive.
#include "platform/uCrypto.h"
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

using OAuthTest = EmulatorTest;

TEmuHttpReply PostForm(const std::string& url, const std::string& form) {
    return EmuHttp("POST", url, form, {"Content-Type: application/x-www-form-urlencoded"});
}

std::string RefreshForm(const std::string& clientId, const std::string& secret, const std::string& token) {
    std::string form = "grant_type=refresh_token&refresh_token=" + Q(token) + "&client_id=" + Q(clientId);
    if (!secret.empty())
        form += "&client_secret=" + Q(secret);
    return form;
}

// The refresh grant must report expires_in as a JSON number and must not hand out a new refresh
// token. The access token it returns must then be accepted by a Drive call, which ties the token
// endpoint to the bearer check.
TEST_F(OAuthTest, RefreshGrantGivesNumberLifetimeAndNoNewRefreshToken) {
    auto r =
        PostForm(Url("/token"), RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken));
    // ASSERT rather than EXPECT, so a failed request stops here instead of reading fields from an
    // error body.
    ASSERT_EQ(r.Status, 200) << r.Body;
    TJson j = r.Json();
    EXPECT_TRUE(j["expires_in"].is_number());
    EXPECT_EQ(j["token_type"], "Bearer");
    EXPECT_FALSE(j.contains("refresh_token"));
    // Header lookup uses the lower-case name, and find rather than equality lets a parameter such
    // as a charset follow the media type.
    EXPECT_NE(r.Header("content-type").find("application/json"), std::string::npos);
    // The new token works on Drive.
    auto about = EmuHttp("GET", Url("/drive/v3/about?fields=user"), {},
                         {"Authorization: Bearer " + j["access_token"].get<std::string>()});
    EXPECT_EQ(about.Status, 200) << about.Body;
}

// Each case changes one thing in an otherwise valid token request and compares the status, the
// error code and the exact error description.
TEST_F(OAuthTest, TokenEndpointErrors) {
    struct Case {
        std::string Form;
        long Status;
        std::string Error;
        std::string Description;
    };
    // The fourth case passes an empty secret, so RefreshForm leaves the client_secret field out
    // entirely. The missing-field case (invalid_request, 400) is therefore separate from the
    // wrong-secret case (invalid_client, 401). The last case echoes the refused grant type in its
    // description.
    const std::vector<Case> cases = {
        {RefreshForm(kEmulatorClientId, kEmulatorClientSecret, "1//unknown"), 400, "invalid_grant",
         "Token has been expired or revoked."},
        {RefreshForm("nobody.apps.googleusercontent.com", "x", kEmulatorRefreshToken), 401, "invalid_client",
         "The OAuth client was not found."},
        {RefreshForm(kEmulatorClientId, "wrong", kEmulatorRefreshToken), 401, "invalid_client",
         "Unauthorized"},
        {RefreshForm(kEmulatorClientId, "", kEmulatorRefreshToken), 400, "invalid_request",
         "client_secret is missing."},
        {"grant_type=password&client_id=" + Q(kEmulatorClientId), 400, "unsupported_grant_type",
         "Invalid grant_type: password"},
    };
    for (const Case& c : cases) {
        auto r = PostForm(Url("/token"), c.Form);
        EXPECT_EQ(r.Status, c.Status) << c.Form;
        // value("error", "") gives an empty string when the key is absent, so a body without the
        // field fails the comparison instead of throwing.
        EXPECT_EQ(r.Json().value("error", ""), c.Error) << c.Form;
        EXPECT_EQ(r.Json().value("error_description", ""), c.Description) << c.Form;
    }
}

// A refresh token works only for the OAuth client that obtained it (one seeded without a client
// belongs to the default client), and the endpoint reads form bodies only. Both can be switched
// off for a test that needs the forgiving behaviour.
TEST_F(OAuthTest, RefreshTokensStayWithTheirClientAndTheFormMustSaySo) {
    // A second client with its own secret is registered, and the refresh token "1//other" is bound
    // to it. The default refresh token stays unbound.
    const std::string other = "other.apps.googleusercontent.com";
    Emu->Seed({{"oauthClients", TJson::array({{{"clientId", other}, {"clientSecret", "other-secret"}}})},
               {"oauthRefreshTokens", TJson::array({{{"refreshToken", "1//other"}, {"clientId", other}}})}});
    // A null Policies entry stands for the strict setting applied in the loop. The lenient and
    // checkContentType cases show which binding and content-type checks each switch relaxes. An
    // explicitly bound token is still refused even in lenient mode.
    const struct {
        const char* Title;
        std::string Body;
        std::string ContentType;
        TJson Policies;
        long Status;
        std::string Error;
    } cases[] = {
        {"the default client's token",
         RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken),
         "application/x-www-form-urlencoded", nullptr, 200, ""},
        {"the default client's token from another client",
         RefreshForm(other, "other-secret", kEmulatorRefreshToken), "application/x-www-form-urlencoded",
         nullptr, 400, "unauthorized_client"},
        {"another client's token from the default client",
         RefreshForm(kEmulatorClientId, kEmulatorClientSecret, "1//other"),
         "application/x-www-form-urlencoded", nullptr, 400, "unauthorized_client"},
        {"another client's token from its own client", RefreshForm(other, "other-secret", "1//other"),
         "application/x-www-form-urlencoded; charset=UTF-8", nullptr, 200, ""},
        {"a form sent as JSON", RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken),
         "application/json", nullptr, 400, "invalid_request"},
        {"a form without a content type",
         RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken), "", nullptr, 400,
         "invalid_request"},
        {"lenient: a token without a client serves any client",
         RefreshForm(other, "other-secret", kEmulatorRefreshToken),
         "application/x-www-form-urlencoded",
         {{"lenient", true}},
         200,
         ""},
        {"lenient: an explicitly bound token still is",
         RefreshForm(kEmulatorClientId, kEmulatorClientSecret, "1//other"),
         "application/x-www-form-urlencoded",
         {{"lenient", true}},
         400,
         "unauthorized_client"},
        {"lenient: the content type is not looked at",
         RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken),
         "text/plain",
         {{"checkContentType", false}},
         200,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // Each case sets its policies explicitly before the request, so the outcome does not
        // depend on what an earlier case left behind.
        Emu->SetPolicies(c.Policies.is_null() ? TJson{{"lenient", false}} : c.Policies);
        // "Content-Type:" alone keeps libcurl from adding a form type of its own.
        auto r = EmuHttp("POST", Url("/token"), c.Body,
                         {c.ContentType.empty() ? "Content-Type:" : "Content-Type: " + c.ContentType});
        // The body is printed on failure because the emulator's error description says which check
        // refused the request.
        EXPECT_EQ(r.Status, c.Status) << r.Body;
        EXPECT_EQ(r.Json().value("error", ""), c.Error);
        // Resets to the strict setting after each case, so a relaxed case cannot carry over into
        // the next one.
        Emu->SetPolicies({{"lenient", false}});
    }
}

TEST_F(OAuthTest, RevokedRefreshTokenIsInvalidGrant) {
    // The fault revokes the default client's refresh token inside the emulator. A later refresh
    // with it then fails like an unknown token, with invalid_grant and 400.
    Emu->InjectFault({{"kind", "revokeRefreshToken"}, {"refreshToken", kEmulatorRefreshToken}});
    auto r =
        PostForm(Url("/token"), RefreshForm(kEmulatorClientId, kEmulatorClientSecret, kEmulatorRefreshToken));
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Json().value("error", ""), "invalid_grant");
}

// Runs the consent page and returns the code from the redirect.
std::string Authorize(const std::string& base, const std::string& redirect, const std::string& challenge,
                      const std::string& extra = "") {
    // Builds the authorization request with a PKCE S256 challenge, a fixed state of xyz and any
    // extra query parameters appended verbatim. The emulator answers at once with a 302 redirect
    // rather than a page to fill in.
    auto r = EmuHttp(
        "GET", base + "/o/oauth2/v2/auth?client_id=" + Q(kEmulatorClientId) + "&redirect_uri=" + Q(redirect) +
                   "&response_type=code&scope=" + Q("https://www.googleapis.com/auth/drive.file") +
                   "&code_challenge=" + challenge + "&code_challenge_method=S256&state=xyz" + extra);
    EXPECT_EQ(r.Status, 302);
    std::string location = r.Header("location");
    // rfind(prefix, 0) == 0 is a prefix test: the Location must begin with the redirect URI
    // immediately followed by "?code=".
    EXPECT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=xyz"), std::string::npos);
    // Adding 5 skips "code=". If no '&' follows, find returns npos, and npos - start makes substr
    // run to the end of the string.
    size_t start = location.find("code=") + 5;
    std::string code = location.substr(start, location.find('&', start) - start);
    // The code is decoded here because the exchange encodes it again with Q.
    return UrlDecode(code);
}

TEST_F(OAuthTest, AuthorizationCodeWithPkce) {
    // The published S256 example pair.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    const std::string redirect = "http://localhost:8765/callback";
    // Posts an authorization_code grant for the given code. An empty verifier leaves code_verifier
    // out, which produces the "missing verifier" case.
    auto exchange = [&](const std::string& code, const std::string& v, const std::string& redir) {
        std::string form = "code=" + Q(code) + "&client_id=" + Q(kEmulatorClientId) +
                           "&client_secret=" + Q(kEmulatorClientSecret) + "&redirect_uri=" + Q(redir) +
                           "&grant_type=authorization_code";
        if (!v.empty())
            form += "&code_verifier=" + Q(v);
        return PostForm(Url("/token"), form);
    };

    // access_type=offline together with prompt=consent is what makes the later exchange include a
    // refresh token.
    std::string code = Authorize(Emu->BaseUrl(), redirect, challenge, "&access_type=offline&prompt=consent");
    // The three failing exchanges do not use up the code: the fourth exchange with the same code
    // still succeeds.
    EXPECT_EQ(exchange(code, "", redirect).Json().value("error_description", ""), "Missing code verifier.");
    EXPECT_EQ(exchange(code, verifier + "x", redirect).Json().value("error", ""), "invalid_grant");
    EXPECT_EQ(exchange(code, verifier, "http://localhost:1/other").Json().value("error", ""),
              "redirect_uri_mismatch");
    auto ok = exchange(code, verifier, redirect);
    ASSERT_EQ(ok.Status, 200) << ok.Body;
    EXPECT_TRUE(ok.Json().contains("refresh_token"));
    // A code is single use.
    auto again = exchange(code, verifier, redirect);
    EXPECT_EQ(again.Status, 400);
    EXPECT_EQ(again.Json().value("error", ""), "invalid_grant");
    // The refresh token from the exchange is a working refresh token.
    auto refreshed = PostForm(Url("/token"), RefreshForm(kEmulatorClientId, kEmulatorClientSecret,
                                                         ok.Json()["refresh_token"].get<std::string>()));
    EXPECT_EQ(refreshed.Status, 200) << refreshed.Body;

    // Without prompt=consent, a user who already consented gets no new refresh token.
    std::string second = Authorize(Emu->BaseUrl(), redirect, challenge);
    auto noConsent = exchange(second, verifier, redirect);
    ASSERT_EQ(noConsent.Status, 200);
    EXPECT_FALSE(noConsent.Json().contains("refresh_token"));
}

// Drive tells three cases apart. A request with no Authorization header gets reason "required". An
// empty or unknown bearer value gets "authError" with status UNAUTHENTICATED.
TEST_F(OAuthTest, DriveRefusesMissingWrongAndExpiredTokens) {
    auto missing = EmuHttp("GET", Url("/drive/v3/files"));
    EXPECT_EQ(missing.Status, 401);
    EXPECT_EQ(missing.Json()["error"]["errors"][0]["reason"], "required");

    for (const std::string& header :
         {std::string("Authorization: Bearer "), std::string("Authorization: Bearer nope")}) {
        auto r = EmuHttp("GET", Url("/drive/v3/files"), {}, {header});
        EXPECT_EQ(r.Status, 401) << header;
        EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], "authError");
        EXPECT_EQ(r.Json()["error"]["status"], "UNAUTHENTICATED");
    }

    // The fixture's Drive helper succeeds before the fault, which shows that its token stops
    // working only because of expireAccessTokens.
    EXPECT_EQ(Drive("GET", "/drive/v3/files").Status, 200);
    Emu->InjectFault({{"kind", "expireAccessTokens"}});
    auto expired = Drive("GET", "/drive/v3/files");
    EXPECT_EQ(expired.Status, 401);
    EXPECT_EQ(expired.Json()["error"]["errors"][0]["reason"], "authError");

    // A token issued with a short lifetime really runs out.
    std::string shortLived = Emu->Admin("POST", "accessToken", {{"lifetime", 1}})["access_token"];
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(EmuHttp("GET", Url("/drive/v3/files"), {}, {"Authorization: Bearer " + shortLived}).Status,
              401);
}

} // namespace
} // namespace vaultrix::test
