/*
 * Checks how a customer's default Drive account token moves from the emulated Firebase database
 * into the local Google token cache. The fixture seeds the database from kSyncSeed, adds pool
 * account POOL1 with a live access token, and forgets cloud database caches around each test so
 * every test reads fresh data. Tests find links by login name or e-mail in any letter case, sign
 * in to fill the cache, and inject read faults to show a failed read leaves the cache untouched.
 */
#include <gtest/gtest.h>

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "drive/uGoogleTokenSync.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// cust has two links: l1 to pool2 under its login name, not default, and l2 to POOL1 under its
// e-mail in other letter case with IsDefault "evet"; lonely has none, and pool2 holds only a
// refresh token.
const char* const kSyncSeed = R"({"database": {
    "Lisanslar": {"cust": {"LoginName": "cust", "Email": "cust@firma.test", "Sifre": "pw", "Musteri": "Firma"},
                  "lonely": {"LoginName": "lonely", "Sifre": "pw"}},
    "GoogleDriveAccounts": {"pool2": {"DisplayName": "Other", "RefreshToken": "r2-only"}},
    "GoogleDriveAccountLinks": {
        "l1": {"AccountLoginName": "cust", "GoogleAccountID": "pool2", "IsDefault": false},
        "l2": {"AccountLoginName": "CUST@firma.test", "GoogleAccountID": "POOL1", "IsDefault": "evet"}}
}})";

struct TTokenSyncTest : ::testing::Test {
    TScopedConfigDir Config;
    TEmulatorFixture Emu{TJson::parse(kSyncSeed)};
    std::string AccessToken;

    void SetUp() override {
        ForgetCloudDbCaches();
        InitLogger(Config.Path());
        // Kept to compare against what the sync copies into the cache.
        AccessToken = Emu.SeedPoolDriveAccount("POOL1", "Pool One");
    }
    void TearDown() override { ForgetCloudDbCaches(); }
    // Loads the cache file through a fresh TGoogleAuth, so tests see what a new client would read.
    TTokenData CachedTokens() {
        TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
        auth.LoadTokens(TAppConfig::Instance().GetGoogleTokenCachePath());
        return auth.TokenData();
    }
};

} // namespace

TEST_F(TTokenSyncTest, LinksOfACustomerUnderAnyOfItsNames) {
    std::vector<TGoogleDriveAccountLink> links;
    std::string error;
    ASSERT_TRUE(LoadAccountDriveLinks("cust@FIRMA.test", links, error)) << error;
    ASSERT_EQ(links.size(), 2u);
    // l2 is found through the e-mail despite the case difference and comes first as the default;
    // display names come from the pool records.
    EXPECT_EQ(links[0].LinkID, "l2"); // the default first
    EXPECT_EQ(links[0].GoogleDisplayName, "Pool One");
    EXPECT_EQ(links[0].GoogleDriveEmail, kEmulatorDriveUser);
    EXPECT_EQ(links[1].GoogleDisplayName, "Other");

    TTokenData token;
    TGoogleDriveAccountLink link;
    ASSERT_TRUE(GetDefaultDriveAccountToken("cust", token, link, error)) << error;
    EXPECT_EQ(link.GoogleAccountID, "POOL1");
    EXPECT_EQ(token.AccessToken, AccessToken);
    EXPECT_GT(token.ExpiresAt, Now());

    // A customer without links is not an error: the call succeeds with an empty token and link.
    ASSERT_TRUE(GetDefaultDriveAccountToken("lonely", token, link, error));
    EXPECT_EQ(token.AccessToken, "");
    EXPECT_EQ(link.LinkID, "");
    EXPECT_FALSE(LoadAccountDriveLinks(" ", links, error));
    EXPECT_EQ(error, "Musteri hesap baglanti listesi icin kullanici adi bos.");

    TGoogleDriveAuthorizedAccount account;
    EXPECT_FALSE(ReadDriveAccountToken("missing", account, token, error));
    EXPECT_EQ(error, "Google Drive hesabi bulunamadi.");
}

TEST_F(TTokenSyncTest, SignInCopiesTheDefaultTokenIntoTheProtectedCache) {
    const TAccountAuthResult r = SignInAccount("cust", "pw");
    ASSERT_TRUE(r.Success) << r.MessageText;
    const std::string path = TAppConfig::Instance().GetGoogleTokenCachePath();
    ASSERT_TRUE(FileExists(path));
    // The raw file does not contain the access token as text, yet loading it through TGoogleAuth
    // gives it back, so the cache is stored in a protected form.
    EXPECT_EQ(ReadAll(path).find(AccessToken), std::string::npos);
    const TTokenData cached = CachedTokens();
    EXPECT_EQ(cached.AccessToken, AccessToken);
    EXPECT_EQ(cached.RefreshToken, kEmulatorRefreshToken);
    EXPECT_NE(ReadAll(GetLogFilePath()).find("Merkezi Google token yerel onbellege yazildi: cust -> " + path),
              std::string::npos);

    // A pool account with only a refresh token is copied as it is.
    Emu.DatabasePut("GoogleDriveAccountLinks/l2/IsDefault", false);
    Emu.DatabasePut("GoogleDriveAccountLinks/l1/IsDefault", "1");
    DropDriveAccountCaches();
    std::string error;
    ASSERT_TRUE(SyncActiveAccountGoogleToken(error)) << error;
    EXPECT_EQ(CachedTokens().AccessToken, "");
    EXPECT_EQ(CachedTokens().RefreshToken, "r2-only");
}

TEST_F(TTokenSyncTest, AnAccountWithoutLinksLeavesNoTokenCache) {
    const std::string path = TAppConfig::Instance().GetGoogleTokenCachePath();
    // A stale cache file is deleted when sign-in finds no default link.
    WriteAll(path, "stale");
    ASSERT_TRUE(SignInAccount("lonely", "pw").Success);
    EXPECT_FALSE(FileExists(path));
    EXPECT_NE(
        ReadAll(GetLogFilePath()).find("Aktif hesap icin varsayilan merkezi Google token bulunamadi: lonely"),
        std::string::npos);

    ClearStoredAccount();
    std::string error;
    EXPECT_FALSE(SyncActiveAccountGoogleToken(error));
    EXPECT_EQ(error, kNoStoredAccountMessage);
}

// A read that fails is never an empty pool, a customer without links or an unknown account: the
// token cache stays as it was.
TEST_F(TTokenSyncTest, AFailedReadKeepsTheTokenCache) {
    ASSERT_TRUE(SignInAccount("cust", "pw").Success);
    // Builds a status fault for one method and path prefix, answering count requests.
    const auto status = [](int code, const char* method, const char* path, int count) {
        return TJson{{"kind", "status"}, {"status", code}, {"method", method},
                     {"path", path},     {"count", count}, {"reason", "Permission denied"}};
    };
    // Counts of 100 outlast every retry; a count of 2 on the pool covers the first try and the
    // retry with a new token; a count of 1 is absorbed by one retry, so that sync succeeds.
    const struct {
        const char* Title;
        TJson Fault;
        const char* Error; // empty: the sync succeeds
    } cases[] = {
        {"pool refused even with a new token", status(401, "GET", "/GoogleDriveAccounts.json", 2),
         "Google Drive hesap havuzu okunurken hata: Firebase istegi basarisiz (HTTP 401): Permission denied"},
        // The customer's links are filed under its e-mail: without its record they are not found.
        {"account record unreadable beyond the retries", status(503, "GET", "/Lisanslar", 100),
         "Hesap listesi okunurken hata: Firebase istegi basarisiz (HTTP 503): Permission denied"},
        {"links unreadable beyond the retries", status(503, "GET", "/GoogleDriveAccountLinks", 100),
         "Musteri Google baglanti listesi okunurken hata: Firebase istegi basarisiz (HTTP 503): "
         "Permission denied"},
        {"token record unreadable beyond the retries", status(500, "GET", "/GoogleDriveAccounts/", 100),
         "Google Drive hesabi okunurken hata: Firebase istegi basarisiz (HTTP 500): Permission denied"},
        {"a 503 on the account record, then success", status(503, "GET", "/Lisanslar", 1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // Each case must read over the emulator and meet only its own fault.
        ForgetCloudDbCaches();
        Emu.Admin("DELETE", "faults");
        Emu.InjectFault(c.Fault);
        std::string error;
        // An empty expected error means the sync must succeed.
        EXPECT_EQ(SyncActiveAccountGoogleToken(error), *c.Error == '\0');
        EXPECT_EQ(error, c.Error);
        // Whatever the outcome, the cache still holds the tokens written at sign-in.
        EXPECT_EQ(CachedTokens().AccessToken, AccessToken);
        EXPECT_EQ(CachedTokens().RefreshToken, kEmulatorRefreshToken);
    }
}
