// The emulator's Firebase side: password sign-in with the real error codes, and the Realtime
// Database REST rules (auth, key rules, echoes, empty values, ETags).
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

// Checks the emulator's password sign-in and Realtime Database REST endpoints against exact status
// codes and error strings. The fixture seeds two accounts, one of them disabled. SignIn posts
// credentials to signInWithPassword, ServiceToken signs in as the service account to obtain an
// idToken, and Db appends that token to a database URL as the auth parameter. Database tests take
// a token once and reuse it, so an injected token expiry or a rules reseed changes how later calls
// in the same test are answered.
class FirebaseTest : public EmulatorTest {
protected:
    // Seeds one active account with a display name and one disabled account, which the
    // USER_DISABLED case needs.
    TJson SeedForTest() override {
        return {
            {"accounts",
             TJson::array({{{"email", "user@example.com"}, {"password", "secret1"}, {"displayName", "User"}},
                           {{"email", "off@example.com"}, {"password", "secret2"}, {"disabled", true}}})}};
    }

    // An empty key leaves the key parameter off entirely; the emulator answers that with 403
    // rather than the 400 for a wrong key.
    TEmuHttpReply SignIn(const std::string& email, const std::string& password,
                         const std::string& key = kEmulatorApiKey) {
        TJson body = {{"email", email}, {"password", password}, {"returnSecureToken", true}};
        return EmuHttp("POST", Url("/v1/accounts:signInWithPassword" + (key.empty() ? "" : "?key=" + key)),
                       body.dump(), {"Content-Type: application/json"});
    }

    // If sign-in fails, this records a test failure and returns an empty string, so later Db calls
    // then go out without auth.
    std::string ServiceToken() {
        auto r = SignIn(kEmulatorServiceEmail, kEmulatorServicePassword);
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Json().value("idToken", "");
    }

    // auth is joined with "?" or "&" depending on whether path already has a query:
    // "Flag.json?print=silent" becomes "...?print=silent&auth=<token>". An empty auth adds
    // nothing, which is how unauthenticated requests are made.
    TEmuHttpReply Db(const std::string& method, const std::string& path, const std::string& auth,
                     const std::string& body = {}, std::vector<std::string> headers = {}) {
        std::string url = Emu->DatabaseUrl() + path;
        if (!auth.empty())
            url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "auth=" + auth;
        return EmuHttp(method, url, body, headers);
    }
};

TEST_F(FirebaseTest, SignInAnswersWithStringLifetime) {
    auto r = SignIn("user@example.com", "secret1");
    ASSERT_EQ(r.Status, 200) << r.Body;
    TJson j = r.Json();
    EXPECT_EQ(j["kind"], "identitytoolkit#VerifyPasswordResponse");
    EXPECT_EQ(j["expiresIn"], "3600"); // a string, unlike OAuth's expires_in
    EXPECT_EQ(j["email"], "user@example.com");
    EXPECT_EQ(j["displayName"], "User");
    EXPECT_FALSE(j["idToken"].get<std::string>().empty());
    EXPECT_FALSE(j["refreshToken"].get<std::string>().empty());
    EXPECT_FALSE(j["localId"].get<std::string>().empty());

    // The refresh token gives a new ID token through securetoken.
    auto refreshed = EmuHttp("POST", Url("/v1/token?key=" + std::string(kEmulatorApiKey)),
                             "grant_type=refresh_token&refresh_token=" + Q(j["refreshToken"]),
                             {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(refreshed.Status, 200) << refreshed.Body;
    // The refresh endpoint also returns its lifetime as the string "3600", and user_id matches the
    // sign-in's localId.
    EXPECT_EQ(refreshed.Json()["expires_in"], "3600");
    EXPECT_EQ(refreshed.Json()["user_id"], j["localId"]);
}

TEST_F(FirebaseTest, SignInErrors) {
    struct Case {
        std::string Email, Password, Message;
    };
    // With the default enumeration protection on, a wrong password and an unknown email both give
    // INVALID_LOGIN_CREDENTIALS. A disabled account still reports USER_DISABLED.
    const std::vector<Case> protectedCases = {
        {"user@example.com", "wrong", "INVALID_LOGIN_CREDENTIALS"},
        {"nobody@example.com", "x", "INVALID_LOGIN_CREDENTIALS"},
        {"off@example.com", "wrong", "USER_DISABLED"},
        {"not-an-email", "x", "INVALID_EMAIL"},
        {"user@example.com", "", "MISSING_PASSWORD"},
    };
    for (const Case& c : protectedCases) {
        auto r = SignIn(c.Email, c.Password);
        EXPECT_EQ(r.Status, 400) << c.Email;
        EXPECT_EQ(r.Json()["error"]["message"], c.Message) << c.Email;
        EXPECT_EQ(r.Json()["error"]["code"], 400);
        // Every sign-in error in this list carries the reason "invalid".
        EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], "invalid");
    }
    // With protection off, an unknown email and a wrong password get separate codes. With
    // maxFailedSignIns 3, three wrong passwords in a row mean even the right password is refused
    // next.
    Emu->SetPolicies({{"emailEnumerationProtection", false}, {"maxFailedSignIns", 3}});
    EXPECT_EQ(SignIn("nobody@example.com", "x").Json()["error"]["message"], "EMAIL_NOT_FOUND");
    EXPECT_EQ(SignIn("user@example.com", "wrong").Json()["error"]["message"], "INVALID_PASSWORD");
    SignIn("user@example.com", "wrong");
    SignIn("user@example.com", "wrong");
    std::string throttled = SignIn("user@example.com", "secret1").Json()["error"]["message"];
    // Only the code before " : " is compared, since the message may have more text after it.
    EXPECT_EQ(throttled.substr(0, throttled.find(" : ")), "TOO_MANY_ATTEMPTS_TRY_LATER");

    auto badKey = SignIn("user@example.com", "secret1", "AIzaWrong");
    EXPECT_EQ(badKey.Status, 400);
    EXPECT_EQ(badKey.Json()["error"]["message"], "API key not valid. Please pass a valid API key.");
    EXPECT_EQ(badKey.Json()["error"]["details"][0]["reason"], "API_KEY_INVALID");
    EXPECT_EQ(SignIn("user@example.com", "secret1", "").Status, 403);
}

TEST_F(FirebaseTest, DatabaseMethodsAndEchoes) {
    const std::string t = ServiceToken();
    auto missing = Db("GET", "Lisanslar/abc.json", t);
    EXPECT_EQ(missing.Status, 200);
    // A missing node still answers 200, with a JSON null body.
    EXPECT_EQ(missing.Body, "null");
    EXPECT_NE(missing.Header("content-type").find("application/json"), std::string::npos);

    auto put = Db("PUT", "Lisanslar/abc.json", t, R"({"Email":"a@b.c","Sifre":"x","Empty":{},"Gone":null})");
    ASSERT_EQ(put.Status, 200) << put.Body;
    // Empty objects and null members are dropped on write, so both the echo and the stored node
    // keep only Email and Sifre.
    EXPECT_EQ(put.Json(), TJson({{"Email", "a@b.c"}, {"Sifre", "x"}}));
    EXPECT_EQ(Emu->DatabaseGet("Lisanslar/abc"), TJson({{"Email", "a@b.c"}, {"Sifre", "x"}}));

    // PATCH keys may be slash-separated paths that write nested children, and a null value deletes
    // that child.
    auto patch = Db("PATCH", "Lisanslar/abc.json", t,
                    R"({"UpdatedAt":"now","YedekGecmisi/db1/2024-01-02":"x","Sifre":null})");
    ASSERT_EQ(patch.Status, 200) << patch.Body;
    EXPECT_EQ(patch.Json()["UpdatedAt"], "now"); // the patch itself comes back
    TJson node = Db("GET", "Lisanslar/abc.json", t).Json();
    EXPECT_EQ(node["Email"], "a@b.c");
    EXPECT_FALSE(node.contains("Sifre"));
    EXPECT_EQ(node["YedekGecmisi"]["db1"]["2024-01-02"], "x");

    auto post = Db("POST", "Logs.json", t, R"({"a":1})");
    ASSERT_EQ(post.Status, 200);
    std::string first = post.Json()["name"];
    std::string second = Db("POST", "Logs.json", t, R"({"a":2})").Json()["name"];
    // Push ids are 20 characters long, and a later id sorts after an earlier one.
    EXPECT_EQ(first.size(), 20u);
    EXPECT_LT(first, second); // push ids sort in creation order

    // print=silent turns the echo into 204 with an empty body.
    auto silent = Db("PUT", "Flag.json?print=silent", t, "true");
    EXPECT_EQ(silent.Status, 204);
    EXPECT_TRUE(silent.Body.empty());

    auto del = Db("DELETE", "Lisanslar/abc.json", t);
    EXPECT_EQ(del.Status, 200);
    EXPECT_EQ(del.Body, "null");
    EXPECT_EQ(Emu->DatabaseGet("Lisanslar"), TJson()); // emptied parents vanish

    // Arrays are kept as index-keyed objects and come back as arrays when dense enough.
    Db("PUT", "List.json", t, R"(["a","b","c"])");
    EXPECT_EQ(Db("GET", "List.json", t).Json(), TJson({"a", "b", "c"}));
    Db("PUT", "Sparse.json", t, R"({"0":"a","7":"b"})");
    // With only keys 0 and 7 the node is too sparse to come back as an array.
    EXPECT_TRUE(Db("GET", "Sparse.json", t).Json().is_object());

    // shallow=true gives true for each child in place of its value.
    auto shallow = Db("GET", ".json?shallow=true", t).Json();
    EXPECT_EQ(shallow["Logs"], true);
    // The timestamp server value is replaced by a number when stored.
    auto ts = Db("PUT", "Stamp.json", t, R"({".sv":"timestamp"})");
    EXPECT_TRUE(ts.Json().is_number());
}

TEST_F(FirebaseTest, DatabaseAuthAndKeyErrors) {
    Emu->DatabasePut("AppUpdate", {{"Version", "1.0.0.1"}});
    struct Case {
        std::string Auth;
        std::string Error;
    };
    for (const Case& c :
         std::vector<Case>{{"", "Permission denied"}, {"garbage", "Could not parse auth token."}}) {
        // Without auth the answer is "Permission denied"; with a token that cannot be parsed it is
        // a parse error, both as 401.
        auto r = Db("GET", "AppUpdate.json", c.Auth);
        EXPECT_EQ(r.Status, 401) << c.Auth;
        EXPECT_EQ(r.Json()["error"], c.Error);
        EXPECT_NE(r.Body.find("\"error\" : "), std::string::npos); // the server's own pretty form
    }
    const std::string t = ServiceToken();
    EXPECT_EQ(Db("GET", "AppUpdate.json", t).Json()["Version"], "1.0.0.1");
    // The expireIdTokens fault expires tokens already issued; the sign-in that follows gets a
    // token that works again.
    Emu->InjectFault({{"kind", "expireIdTokens"}});
    auto expired = Db("GET", "AppUpdate.json", t);
    EXPECT_EQ(expired.Status, 401);
    EXPECT_EQ(expired.Json()["error"], "Auth token is expired");

    const std::string fresh = ServiceToken();
    // %23 decodes to '#', a character the path may not contain.
    auto badPath = Db("GET", "a%23b.json", fresh);
    EXPECT_EQ(badPath.Status, 400);
    EXPECT_EQ(badPath.Json()["error"], "Invalid path: Invalid token in path");
    // A '.' in a key is rejected, and the message points at the key's position in the body.
    auto badKey = Db("PUT", "x.json", fresh, R"({"a.b":1})");
    EXPECT_EQ(badKey.Status, 400);
    EXPECT_EQ(badKey.Json()["error"],
              "Invalid data; couldn't parse key beginning at 1:2. Key value can't be empty "
              "or contain $ # [ ] / or .");
    auto notJson = Db("PUT", "x.json", fresh, "{nope");
    EXPECT_EQ(notJson.Json()["error"], "Invalid data; couldn't parse JSON object, array, or value.");

    // Rules can shut a user out: a denial is 401 on REST.
    Emu->Seed({{"databaseRules", {{"read", TJson::array({"someone-else"})}, {"write", false}}}});
    // After the reseed, reads are allowed only for "someone-else", so this user's read is denied
    // with "Permission denied".
    EXPECT_EQ(Db("GET", "AppUpdate.json", fresh).Json()["error"], "Permission denied");
}

TEST_F(FirebaseTest, ETagConditionalWrites) {
    const std::string t = ServiceToken();
    Db("PUT", "Counter.json", t, "1");
    // The X-Firebase-ETag request header asks the server to return the node's ETag.
    auto get = Db("GET", "Counter.json", t, {}, {"X-Firebase-ETag: true"});
    std::string etag = get.Header("etag");
    ASSERT_FALSE(etag.empty());
    // A matching if-match lets the write through and changes the stored value's ETag.
    EXPECT_EQ(Db("PUT", "Counter.json", t, "2", {"if-match: " + etag}).Status, 200);
    auto stale = Db("PUT", "Counter.json", t, "3", {"if-match: " + etag});
    // The old ETag no longer matches, so the write gets 412. The body holds the current value "2",
    // and a fresh ETag comes with it.
    EXPECT_EQ(stale.Status, 412);
    EXPECT_EQ(stale.Body, "2");
    EXPECT_FALSE(stale.Header("etag").empty());
}

} // namespace
} // namespace vaultrix::test
