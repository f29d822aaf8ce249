/*
 * Tests the Google OAuth client. They cover the token cache written and read in protected form,
 * expiry with a safety margin, taking the code from a pasted redirect address, the PKCE pair and
 * authorization address, and refresh against a local fake token endpoint whose status and answer
 * each test chooses. Refresh outcomes are checked for their effect on the stored tokens, the cache
 * file and the log, which must hold no secret. They also count how many requests reach the
 * endpoint when a refusal is remembered or a busy answer is retried.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uHttpRetry.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uCrypto.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;

namespace {

// Builds token data with only the three fields these tests vary.
TTokenData Tokens(const std::string& access, const std::string& refresh, TDateTime expires) {
    TTokenData t;
    t.AccessToken = access;
    t.RefreshToken = refresh;
    t.ExpiresAt = expires;
    return t;
}

// Reads the cache file, asserts that it is stored protected, and returns its unprotected text for
// exact comparison.
std::string CacheClearText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ReadTextFile(path, text));
    EXPECT_TRUE(IsProtectedString(text)) << text;
    return UnprotectString(text, "syc.dat", "");
}

// A token endpoint whose next answer the test chooses; it records the form it received.
struct TFakeTokenEndpoint {
    test::TLocalHttpServer Server;
    // The scoped guard is built before the constructor body, so the setenv there overrides a
    // variable the guard already holds.
    test::TScopedEnv Env{"VAULTRIX_GOOGLE_OAUTH_URL", ""};
    // The handler runs on the server's side while the test reads these fields, so its writes are
    // serialised under this lock.
    std::mutex Lock;
    int Status = 200;
    std::string Answer;
    std::string LastForm;
    std::string LastContentType;
    int Requests = 0;

    TFakeTokenEndpoint() {
        setenv("VAULTRIX_GOOGLE_OAUTH_URL", Server.BaseUrl().c_str(), 1);
        // Each POST to /token is counted. The raw form body and content type are kept for later
        // assertions, and the answer uses whatever Status and Answer the test last set.
        Server.Server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(Lock);
            ++Requests;
            LastForm = req.body;
            LastContentType = req.get_header_value("Content-Type");
            res.status = Status;
            res.set_content(Answer, "application/json");
        });
    }
};

} // namespace

TEST(GoogleAuth, ExpiryHasFiveMinuteMargin) {
    // IsExpired treats a token as expired within five minutes of its expiry. With 4 minutes left
    // it is expired, with 6 minutes left it is not, and a zero expiry counts as expired too.
    EXPECT_TRUE(Tokens("a", "", IncSecond(Now(), 4 * 60)).IsExpired());
    EXPECT_FALSE(Tokens("a", "", IncSecond(Now(), 6 * 60)).IsExpired());
    EXPECT_TRUE(Tokens("a", "", 0).IsExpired());
}

TEST(GoogleAuth, TokenCacheRoundTripIsProtected) {
    test::TScopedConfigDir cfg;
    const std::string path = cfg.File("syc.dat");
    TDateTime expires = EncodeDateTime(2031, 4, 5, 6, 7, 8);
    TGoogleAuth a("id", "secret", 8080, false);
    a.SetTokenData(Tokens("ya29.access", "", expires));
    // An empty refresh token is not written. The cleartext holds only the access token and expiry,
    // separated by CRLF, with the date as dd.mm.yyyy hh:mm:ss.
    a.SaveTokens(path);

    // The saved file starts with a fixed three-byte prefix before the protected text.
    EXPECT_EQ(test::ReadAll(path).substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(CacheClearText(path), "AccessToken=ya29.access\r\nExpiresAt=05.04.2031 06:07:08\r\n");

    TGoogleAuth b("id", "secret", 8080, false);
    b.LoadTokens(path);
    EXPECT_EQ(b.TokenData().AccessToken, "ya29.access");
    EXPECT_EQ(b.TokenData().RefreshToken, "");
    EXPECT_EQ(FormatDateTimeISO(b.TokenData().ExpiresAt), "2031-04-05 06:07:08");
}

TEST(GoogleAuth, LoadHandlesLegacyMissingAndBrokenCaches) {
    test::TScopedConfigDir cfg;
    InitLogger(cfg.Path());
    const std::string path = cfg.File("syc.dat");

    // Legacy plain cache: names in any case, value after the first "=", no ExpiresAt line.
    test::WriteAll(path, "accesstoken=tok=with=eq\r\nRefreshToken=1//r\r\n");
    TGoogleAuth a("id", "secret", 8080, false);
    a.LoadTokens(path);
    EXPECT_EQ(a.TokenData().AccessToken, "tok=with=eq");
    EXPECT_EQ(a.TokenData().RefreshToken, "1//r");
    EXPECT_TRUE(a.TokenData().IsExpired()); // expiry unknown: refreshed on first use
    // Loading a plain cache leaves it stored in protected form with the same text, byte for byte.
    EXPECT_EQ(CacheClearText(path), "accesstoken=tok=with=eq\r\nRefreshToken=1//r\r\n");

    // A protected text this machine cannot open.
    test::WriteAll(path, std::string("dpapi:") + Base64Encode("not a real blob at all, just bytes"));
    TGoogleAuth b("id", "secret", 8080, false);
    b.SetTokenData(Tokens("old", "old", 0));
    b.LoadTokens(path);
    TTokenData out;
    // The tokens set before the failed load are gone: nothing usable remains, and a warning naming
    // the path is logged.
    EXPECT_FALSE(b.TryGetTokenData(out));
    EXPECT_NE(test::ReadAll(cfg.File("log.txt")).find("[WARN ] Token dosyasi okunamadi veya bozuk: " + path),
              std::string::npos);

    // Missing file: empty, no error.
    TGoogleAuth c("id", "secret", 8080, false);
    c.LoadTokens(cfg.File("none.dat"));
    EXPECT_FALSE(c.TryGetTokenData(out));
    // Token data holding only a refresh token, even one padded with spaces, still counts as
    // usable.
    c.SetTokenData(Tokens("", " r ", 0));
    EXPECT_TRUE(c.TryGetTokenData(out));
}

TEST(GoogleAuth, ExtractsPastedCode) {
    struct TCase {
        const char* Pasted;
        const char* Code;
    } cases[] = {
        {"http://localhost:8080/callback?code=4%2F0AbC-d&scope=https://x", "4/0AbC-d"},
        {"  http://localhost:8080/callback?state=1&code=xyz  ", "xyz"},
        {"4/0AbC", "4/0AbC"},
        {"  ", ""},
        {"", ""},
    };
    // The code is taken from the code parameter wherever it sits in the query, and it is
    // percent-decoded (%2F becomes /). Outer spaces are trimmed, text that is not an address is
    // returned as the code itself, and blank input gives an empty code.
    for (const auto& c : cases)
        EXPECT_EQ(TGoogleAuth::ExtractAuthCode(c.Pasted), c.Code) << c.Pasted;
}

TEST(GoogleAuth, PkceAndAuthorizationAddress) {
    // The published S256 example: the challenge derivation below is the standard one.
    EXPECT_EQ(Base64UrlEncodeNoPad(Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::string verifier, challenge;
    TGoogleAuth::MakePkcePair(verifier, challenge);
    // The verifier is 43 unpadded base64url characters, and the challenge is the unpadded
    // base64url of its SHA-256.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(challenge, Base64UrlEncodeNoPad(Sha256(verifier)));
    test::TScopedEnv env("VAULTRIX_GOOGLE_OAUTH_URL", "http://127.0.0.1:1");
    TGoogleAuth a("my id", "s", 5123, false);
    // The address uses the overridden base URL. It percent-encodes the client ID and the loopback
    // redirect built from the port, asks for the drive.file scope with offline access and forced
    // consent, and passes the challenge with method S256.
    EXPECT_EQ(
        a.BuildAuthorizationUrl("CH"),
        "http://127.0.0.1:1/o/oauth2/v2/auth?client_id=my%20id&redirect_uri=http%3A%2F%2Flocalhost%3A5123%"
        "2Fcallback&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&access_"
        "type=offline&prompt=consent&code_challenge=CH&code_challenge_method=S256");
}

TEST(GoogleAuth, AuthenticateWithoutDesktopHooksCannotAsk) {
    test::TScopedConfigDir cfg;
    InitLogger(cfg.Path());
    // The fourth constructor argument set to true makes the object interactive. With no hooks to
    // show or ask anything, Authenticate fails and logs that the user cannot be asked.
    TGoogleAuth a("id", "secret", 8080, true);
    EXPECT_FALSE(a.Authenticate());
    EXPECT_NE(test::ReadAll(cfg.File("log.txt")).find("kullaniciya sorulamiyor"), std::string::npos);
}

TEST(GoogleAuth, RefreshAnswersShapeTheTokens) {
    test::TScopedConfigDir cfg;
    TFakeTokenEndpoint ep;
    const std::string path = cfg.File("syc.dat");
    // An expiry one minute away is inside the five-minute margin, so GetValidToken refreshes.
    const TDateTime stale = IncSecond(Now(), 60);
    struct TCase {
        const char* Answer;
        const char* WantAccess;
        const char* WantRefresh;
        long long WantSecondsMin, WantSecondsMax; // expiry from now; -1: unchanged
    } cases[] = {
        {R"({"access_token":"new1","expires_in":3599,"token_type":"Bearer"})", "new1", "1//old", 3590, 3600},
        {R"({"access_token":"new2"})", "new2", "1//old", -1, -1},
        {R"({"access_token":"new3","expires_in":"soon"})", "new3", "1//old", 3590, 3601},
        {R"({"access_token":"new4","expires_in":120,"refresh_token":"1//fresh"})", "new4", "1//fresh", 110,
         121},
    };
    // An answer with expires_in 3599 moves expiry about an hour out, and one without expires_in
    // leaves the old expiry. A non-numeric expires_in still gives about an hour, and a
    // refresh_token in the answer replaces the stored one.
    for (const auto& c : cases) {
        ep.Answer = c.Answer;
        // The secret contains '&', so its encoding shows up in the form below as c%26secret.
        TGoogleAuth a("cid", "c&secret", 8080, false);
        a.SetTokenData(Tokens("expiring", "1//old", stale));
        a.SaveTokens(path);
        EXPECT_EQ(a.GetValidToken(), c.WantAccess) << c.Answer;
        EXPECT_EQ(a.TokenData().RefreshToken, c.WantRefresh);
        long long secs = SecondsBetween(Now(), a.TokenData().ExpiresAt);
        if (c.WantSecondsMin < 0)
            EXPECT_EQ(a.TokenData().ExpiresAt, stale);
        else
            EXPECT_TRUE(secs >= c.WantSecondsMin && secs <= c.WantSecondsMax) << secs;
        // The refresh rewrote the cache the object was saved to.
        TGoogleAuth reread("cid", "c&secret", 8080, false);
        reread.LoadTokens(path);
        EXPECT_EQ(reread.TokenData().AccessToken, c.WantAccess);
    }
    // The refresh posts a URL-encoded form with client ID, secret, refresh token and grant type,
    // in that order. The slashes of "1//old" are sent as %2F.
    EXPECT_EQ(ep.LastContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(ep.LastForm,
              "client_id=cid&client_secret=c%26secret&refresh_token=1%2F%2Fold&grant_type=refresh_token");
}

TEST(GoogleAuth, FailedRefreshGivesNoTokenAndKeepsSecretsOutOfTheLog) {
    test::TScopedConfigDir cfg;
    InitLogger(cfg.Path());
    TFakeTokenEndpoint ep;
    ep.Status = 400;
    ep.Answer = R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";
    TGoogleAuth a("cid", "topsecret", 8080, false);
    a.SetTokenData(Tokens("ya29.verysecret", "1//refreshsecret", IncSecond(Now(), 30)));
    // A 400 answer from the endpoint yields an empty token rather than the stale one.
    EXPECT_EQ(a.GetValidToken(), "");

    TGoogleAuth none("cid", "topsecret", 8080, false);
    none.SetTokenData(Tokens("ya29.other", "", IncSecond(Now(), 30)));
    // With no refresh token no refresh can start, and an empty token is returned.
    EXPECT_EQ(none.GetValidToken(), "");

    const std::string log = test::ReadAll(cfg.File("log.txt"));
    for (const char* line : {"[INFO ] Access token suresi doldu veya dolmak uzere, refresh deneniyor",
                             "[ERROR] Refresh hata: {\"error\":\"invalid_grant\"",
                             "[WARN ] Refresh basarisiz, yeniden yetkilendirme gerekli",
                             "[WARN ] Refresh token yok, yenileme yapilamaz"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Although the error body is logged, none of the access tokens, the refresh token or the
    // client secret appears in the log.
    for (const char* secret : {"ya29.verysecret", "1//refreshsecret", "topsecret", "ya29.other"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A refusal the same request would get again is remembered for the life of the object: later
// requests fail at once instead of asking the token endpoint each time. A busy endpoint is tried
// again with backoff and never remembered.
TEST(GoogleAuth, ARefusedRefreshIsAskedOnce) {
    test::TScopedConfigDir cfg;
    InitLogger(cfg.Path());
    TFakeTokenEndpoint ep;
    std::vector<long long> waits;
    // Records each backoff wait, in milliseconds, that the retry logic asks for.
    TScopedRetrySleep noSleep([&waits](long long ms) {
        waits.push_back(ms);
        return false;
    });
    const struct {
        int Status;
        const char* Answer;
        int Requests; // for three tokens and one forced refresh
        size_t Waits;
    } cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", 1, 0},
        {401, R"({"error":"invalid_client","error_description":"Unauthorized"})", 1, 0},
        {400, R"({"error":"unauthorized_client","error_description":"Unauthorized"})", 1, 0},
        {400, R"({"error":"invalid_request","error_description":"client_secret is missing."})", 1, 0},
        {503, R"({"error":"backendError"})", 4 * 6, 4 * 5},
    };
    // Each of the four refusals costs one request across three GetValidToken calls and a
    // ForceRefresh. The 503 is retried on every attempt: six requests and five waits each, so 4 ×
    // 6 = 24 requests and 4 × 5 = 20 waits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        ep.Requests = 0;
        waits.clear();
        ep.Status = c.Status;
        ep.Answer = c.Answer;
        TGoogleAuth a("cid", "secret", 8080, false);
        a.SetTokenData(Tokens("expired", "1//r", IncSecond(Now(), -60)));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(a.GetValidToken(), "");
        EXPECT_FALSE(a.ForceRefresh());
        EXPECT_EQ(ep.Requests, c.Requests);
        EXPECT_EQ(waits.size(), c.Waits);
        // Only a refusal sets RefreshRefused; a busy endpoint never does.
        EXPECT_EQ(a.RefreshRefused(), c.Status != 503);
        // New tokens are asked for again.
        ep.Status = 200;
        ep.Answer = R"({"access_token":"fresh","expires_in":3599})";
        a.SetTokenData(Tokens("expired", "1//new", IncSecond(Now(), -60)));
        EXPECT_EQ(a.GetValidToken(), "fresh");
    }
    const std::string log = test::ReadAll(cfg.File("log.txt"));
    EXPECT_NE(log.find("[WARN ] Refresh basarisiz, yeniden yetkilendirme gerekli"), std::string::npos);
}

// The same seen from a Drive client whose refresh token was revoked: however many requests the
// run makes, the token endpoint is asked once.
TEST(GoogleAuth, ARevokedRefreshTokenCostsOneTokenRequestPerRun) {
    test::TScopedConfigDir cfg;
    test::TEmulatorFixture emu;
    // The emulator rejects this refresh token, and the access token expired a minute ago, so every
    // Drive call needs a refresh.
    emu.InjectFault({{"kind", "revokeRefreshToken"}, {"refreshToken", test::kEmulatorRefreshToken}});
    TGoogleAuth auth(test::kEmulatorClientId, test::kEmulatorClientSecret, 8080, false);
    auth.SetTokenData(Tokens("ya29.long-gone", test::kEmulatorRefreshToken, IncSecond(Now(), -60)));
    TGoogleDrive drive(auth);
    TDriveStorageQuota quota;
    EXPECT_FALSE(drive.GetStorageQuota(quota));
    EXPECT_TRUE(drive.FindSubFolder("root", "Yedekler").empty());
    EXPECT_TRUE(drive.ListFiles("root").empty());
    EXPECT_TRUE(drive.GetFileMetadata("some-id").FileID.empty());
    // Four Drive calls make one token request: the first refusal is remembered, and the later
    // calls fail without asking again.
    EXPECT_EQ(emu.CountRequests("POST", "/token"), 1);
}

TEST(GoogleAuth, InteractiveMessagesOnlyWhenAsked) {
    std::vector<std::string> shown;
    TGoogleAuthHooks hooks;
    hooks.ShowMessage = [&](const std::string& t) { shown.push_back(t); };
    // Not interactive: the failure stays silent even though a ShowMessage hook is set.
    TGoogleAuth quiet("id", "s", 8080, false);
    quiet.SetHooks(hooks);
    EXPECT_EQ(quiet.GetValidToken(), "");
    EXPECT_TRUE(shown.empty());
    // Interactive: exactly one message tells the user to authorise first.
    TGoogleAuth loud("id", "s", 8080, true);
    loud.SetHooks(hooks);
    EXPECT_EQ(loud.GetValidToken(), "");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
}
