/*
 * Exercises the token store's parsing helpers on literal JSON answers, with no emulator: the
 * account pool, customer links, the default-link flag, token expiry forms and a single token
 * record.
 */
#include <gtest/gtest.h>

#include "drive/uFirebaseGoogleTokenStore.h"

using namespace vaultrix;

TEST(DriveAccountPool, PoolAnswersOfEveryShape) {
    std::vector<TGoogleDriveAuthorizedAccount> pool;
    std::string error;
    // Entries that are not objects are dropped; g1 comes first although listed second, takes its
    // e-mail as name, keeps its numeric UpdatedAt as text, and has no token because its access
    // token is blank, while g2's padded refresh token counts.
    ASSERT_TRUE(ParseDriveAccountPool(R"({
        "g2": {"DisplayName": "zeta", "GoogleDriveEmail": "z@g", "RefreshToken": " r "},
        "g1": {"GoogleDriveEmail": "Alpha@g", "AccessToken": "  ", "UpdatedAt": 45000.5},
        "junk": "not an object", "list": [1]
    })",
                                      pool, error));
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool[0].GoogleAccountID, "g1");
    EXPECT_EQ(pool[0].DisplayName, "Alpha@g"); // the e-mail stands in for a missing name
    EXPECT_EQ(pool[0].UpdatedAtText, "45000.5");
    EXPECT_FALSE(pool[0].HasToken);
    EXPECT_TRUE(pool[1].HasToken);

    // An empty answer or null is an empty list and succeeds; arrays, scalars, HTML and error
    // objects fail with a fixed message, and the pool is left empty either way.
    struct TCase {
        const char* Answer;
        bool Ok;
    } cases[] = {{"", true},   {"null", true},    {"[]", false},
                 {"7", false}, {"<html>", false}, {R"({"error":"Permission denied"})", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDriveAccountPool(c.Answer, pool, error), c.Ok) << c.Answer;
        EXPECT_TRUE(pool.empty());
        EXPECT_EQ(error, c.Ok ? "" : "Google Drive hesap havuzu okunamadi.") << c.Answer;
        std::vector<TGoogleDriveAccountLink> links;
        EXPECT_EQ(ParseDriveAccountLinks(c.Answer, links, error), c.Ok) << c.Answer;
        EXPECT_EQ(error, c.Ok ? "" : "Musteri Google baglanti listesi okunamadi.") << c.Answer;
    }
}

TEST(DriveAccountPool, LinksAndDefaultFlag) {
    std::vector<TGoogleDriveAccountLink> links;
    std::string error;
    ASSERT_TRUE(ParseDriveAccountLinks(R"({
        "l1": {"AccountLoginName": "ali", "GoogleAccountID": "g1", "IsDefault": false},
        "l2": {"AccountLoginName": "ali", "GoogleAccountID": "g2", "IsDefault": " Evet "},
        "l3": 12
    })",
                                       links, error));
    // The numeric l3 entry is skipped; " Evet " counts as default after trimming and ignoring
    // case.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].LinkID, "l1");
    EXPECT_FALSE(links[0].IsDefault);
    EXPECT_TRUE(links[1].IsDefault);

    // true, 1 and the strings TRUE, 1 and evet mark a default; "yes", 2, null and an object do
    // not.
    for (const char* yes : {"true", "\"TRUE\"", "1", "\"1\"", "\"evet\""})
        EXPECT_TRUE(IsDefaultLinkValue(TJson::parse(yes))) << yes;
    for (const char* no : {"false", "0", "\"yes\"", "null", "{}", "2"})
        EXPECT_FALSE(IsDefaultLinkValue(TJson::parse(no))) << no;
}

TEST(DriveAccountPool, TokenRecordAndExpiryForms) {
    // Expiry accepts a number, a numeric string or a day.month.year time string; a negative or
    // out-of-range value, trailing text or any other type gives 0.
    EXPECT_DOUBLE_EQ(ReadDriveTokenExpiry(TJson(46000.25)), 46000.25);
    EXPECT_DOUBLE_EQ(ReadDriveTokenExpiry(TJson("46000.5")), 46000.5);
    EXPECT_DOUBLE_EQ(ReadDriveTokenExpiry(TJson("10.03.2026 12:00:00")), EncodeDateTime(2026, 3, 10, 12));
    for (const char* bad :
         {"\"soon\"", "\"\"", "\"1e999\"", "1e300", "-5", "null", "true", "[1]", "\"12abc\""})
        EXPECT_EQ(ReadDriveTokenExpiry(TJson::parse(bad)), 0) << bad;

    TGoogleDriveAuthorizedAccount account;
    TTokenData token;
    std::string error;
    ASSERT_TRUE(ParseDriveAccountToken(
        "g1", R"({"DisplayName":"D","AccessToken":"a","RefreshToken":"r","ExpiresAt":46000})", account, token,
        error));
    EXPECT_EQ(account.GoogleAccountID, "g1");
    EXPECT_EQ(token.AccessToken, "a");
    EXPECT_EQ(token.RefreshToken, "r");
    EXPECT_DOUBLE_EQ(token.ExpiresAt, 46000);
    // A record with only a refresh token still parses, with an empty access token and expiry 0.
    ASSERT_TRUE(ParseDriveAccountToken("g1", R"({"RefreshToken":"only"})", account, token, error));
    EXPECT_EQ(token.AccessToken, "");
    EXPECT_EQ(token.ExpiresAt, 0);

    // A null answer means the account does not exist; malformed text or an error object is
    // reported as unreadable.
    EXPECT_FALSE(ParseDriveAccountToken("g1", " null ", account, token, error));
    EXPECT_EQ(error, "Google Drive hesabi bulunamadi.");
    for (const char* bad : {"[]", "\"x\"", "{", R"({"error":"Permission denied"})"}) {
        EXPECT_FALSE(ParseDriveAccountToken("g1", bad, account, token, error)) << bad;
        EXPECT_EQ(error, "Google Drive hesabi okunamadi.");
    }
}
