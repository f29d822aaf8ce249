/*
 * Table-driven checks of two helpers that need no emulator or network: the builder of database
 * REST addresses and the parser of sign-in answers, each row giving the exact expected result.
 */
#include <gtest/gtest.h>

#include "clouddb/Firebase.Auth.h"
#include "clouddb/Firebase.Client.h"

using namespace vaultrix;

TEST(FirebaseClient, DatabaseAddressRules) {
    struct TCase {
        const char *Base, *Path, *Token, *Expected;
    } cases[] = {
        {"https://db.example", "Lisanslar/abc", "T", "https://db.example/Lisanslar/abc.json?auth=T"},
        {"https://db.example/", "Lisanslar/abc", "T", "https://db.example/Lisanslar/abc.json?auth=T"},
        {"https://db.example/", "/Lisanslar/abc", "", "https://db.example/Lisanslar/abc.json"},
        {"https://db.example", "/a", "", "https://db.example/a.json"},
        {"https://db.example", "a/b?shallow=true", "T", "https://db.example/a/b.json?shallow=true&auth=T"},
        {"https://db.example", "a?x=1?y", "", "https://db.example/a.json?x=1?y"},
        {"https://db.example", "", "", "https://db.example/.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildDatabaseUrl(c.Base, c.Path, c.Token), c.Expected) << c.Path;
}

// Only a 200 answer with a text or numeric idToken succeeds. An error object's string message
// becomes the error, and a message of another type leaves it empty. A body that is not a JSON
// object falls back to the HTTP status, and an idToken of another type gets its own message.
TEST(FirebaseAuth, SignInAnswersOfEveryShape) {
    struct TCase {
        int Status;
        const char* Body;
        bool Success;
        const char* IdToken;
        const char* Error;
    } cases[] = {
        {200, R"({"idToken":"tok","email":"a@b","refreshToken":"r","expiresIn":"3600","localId":"u1"})", true,
         "tok", ""},
        {400, R"({"error":{"code":400,"message":"INVALID_LOGIN_CREDENTIALS"}})", false, "",
         "INVALID_LOGIN_CREDENTIALS"},
        {400, R"({"error":"plain text"})", false, "", ""},
        {400, R"({"error":{"message":{"nested":1}}})", false, "", ""},
        {502, "<html>Bad Gateway</html>", false, "", "HTTP 502"},
        {200, "", false, "", "HTTP 200"},
        {200, "[1,2,3]", false, "", "HTTP 200"},
        {200, R"({"idToken":["x"]})", false, "", "Yanitta oturum anahtari yok."},
        {200, R"({"idToken":12345678901234567890123})", true, "1.2345678901234568e+22", ""},
    };
    for (const auto& c : cases) {
        TAuthResponse r = ParseAuthAnswer(c.Status, c.Body);
        EXPECT_EQ(r.Success, c.Success) << c.Body;
        EXPECT_EQ(r.IdToken, c.IdToken) << c.Body;
        EXPECT_EQ(r.ErrorMessage, c.Error) << c.Body;
        EXPECT_FALSE(r.Registered);
    }
    TAuthResponse ok = ParseAuthAnswer(200, cases[0].Body);
    EXPECT_EQ(ok.Email, "a@b");
    EXPECT_EQ(ok.RefreshToken, "r");
    EXPECT_EQ(ok.ExpiresIn, "3600");
    EXPECT_EQ(ok.LocalId, "u1");
}
