#include <gtest/gtest.h>

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "clouddb/uFirebaseServiceStatus.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

const char* const kAccountsSeed = R"({"database": {"Lisanslar": {
    "group1": {"Grup": "Bolge 1", "user1": {"KullaniciAdi": "user.one", "Email": "u1@firma.test",
               "Sifre": "Secret1", "Musteri": "Firma Bir", "KotaMB": 100}},
    "user_two": {"KullaniciAdi": "user.two", "Sifre": "Two22"},
    "passive": {"LoginName": "passive", "Sifre": "pw", "Durum": "0"}
}}})";

struct TAccountTest : ::testing::Test {
    TScopedConfigDir Config;
    TEmulatorFixture Emu{TJson::parse(kAccountsSeed)};
    void SetUp() override { ForgetCloudDbCaches(); }
    void TearDown() override { ForgetCloudDbCaches(); }
};

} // namespace

TEST_F(TAccountTest, LookupByKeyByNestedLoginAndByEmail) {
    TFirebaseManagedAccount account;
    std::string error;
    Emu.ClearRequestLog();
    // user.two's safe key is its node key: one direct read, no list.
    ASSERT_TRUE(FindManagedAccount("user.two", account, error)) << error;
    EXPECT_EQ(account.NodePath, "Lisanslar/user_two");
    EXPECT_EQ(Emu.CountRequests("GET", "/Lisanslar.json"), 0);

    ASSERT_TRUE(FindManagedAccount("U1@FIRMA.TEST", account, error)) << error;
    EXPECT_EQ(account.NodePath, "group1/user1");
    EXPECT_EQ(account.LoginName, "user.one");
    EXPECT_EQ(account.StorageQuotaMB, 100);
    // The list is read once and then served from memory.
    ASSERT_TRUE(FindManagedAccount("user.one", account, error));
    EXPECT_EQ(Emu.CountRequests("GET", "/Lisanslar.json"), 1);

    // A group node read directly is not an account.
    EXPECT_FALSE(FindManagedAccount("group1", account, error));
    EXPECT_EQ(error, "Hesap bulunamadi: group1");
    EXPECT_FALSE(FindManagedAccount("  ", account, error));
    EXPECT_EQ(error, "Kullanici adi bos.");
}

TEST_F(TAccountTest, AuthenticationMessages) {
    struct TCase {
        const char *Login, *Password;
        bool Success;
        const char* Message;
    } cases[] = {
        {" user.one ", "Secret1", true, "Giris basarili."},
        {"user.one", "secret1", false, "Hatali sifre."},
        {"user.one", "Secret1 ", false, "Hatali sifre."},
        {"passive", "pw", false, "Hesap pasif durumda."},
        {"nobody", "x", false, "Hesap bulunamadi: nobody"},
        {"", "x", false, "Kullanici adi/e-posta zorunlu."},
        {"user.one", "", false, "Sifre zorunlu."},
    };
    for (const auto& c : cases) {
        TAccountAuthResult r = AuthenticateAccount(c.Login, c.Password);
        EXPECT_EQ(r.Success, c.Success) << c.Login;
        EXPECT_EQ(r.MessageText, c.Message) << c.Login;
    }
    EXPECT_EQ(AuthenticateAccount(" user.one ", "Secret1").LoginName, "user.one");
    EXPECT_EQ(AuthenticateAccount("user.one", "Secret1").DisplayName, "Firma Bir");
    EXPECT_FALSE(FileExists(StoredAccountFilePath())); // checks only
}

TEST_F(TAccountTest, SignInStoresTheAccountAndRevalidationFollowsTheRecord) {
    TAccountAuthResult r = SignInAccount("user.one", "Secret1");
    ASSERT_TRUE(r.Success) << r.MessageText;
    ForgetStoredAccountCache();
    TStoredAccountCredentials stored;
    ASSERT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(stored.LoginName, "user.one");
    EXPECT_EQ(stored.DisplayName, "Firma Bir");

    std::string message, login;
    Emu.DatabasePut("Lisanslar/group1/user1/Musteri", "Firma Bir Yeni");
    DropAccountCache();
    ASSERT_TRUE(RevalidateStoredAccount(message, login)) << message;
    EXPECT_EQ(login, "user.one");
    EXPECT_EQ(message, "Giris basarili.");
    ForgetStoredAccountCache();
    ASSERT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(stored.DisplayName, "Firma Bir Yeni");

    Emu.DatabasePut("Lisanslar/group1/user1/Sifre", "Changed");
    DropAccountCache();
    EXPECT_FALSE(RevalidateStoredAccount(message, login));
    EXPECT_EQ(message, "Hatali sifre.");

    ASSERT_TRUE(ClearStoredAccount());
    EXPECT_FALSE(RevalidateStoredAccount(message, login));
    EXPECT_EQ(message, kNoStoredAccountMessage);
}

TEST_F(TAccountTest, WritersUpdateTheRecordWhereItWasFound) {
    std::string error;
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(error, kNoStoredServiceAccountMessage);
    ASSERT_TRUE(SaveStoredAccount({"user.one", "Secret1", "Firma Bir"}));

    const TDateTime start = EncodeDateTime(2026, 3, 9, 9, 55, 0);
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    ASSERT_TRUE(WriteServiceHeartbeat(" Calisiyor ", now, start, error)) << error;
    ASSERT_TRUE(WriteLastPlanRunTime(EncodeDateTime(2026, 3, 10, 12, 5, 7), error)) << error;
    ASSERT_TRUE(WriteBackupHistory("SQL1/Muhasebe", EncodeDateTime(2026, 3, 10, 1, 0, 0), error)) << error;
    ASSERT_TRUE(WriteBackupHistory("SQL1/Muhasebe", EncodeDateTime(2026, 3, 10, 23, 30, 5), error)) << error;

    const TJson record = Emu.DatabaseGet("Lisanslar/group1/user1");
    EXPECT_EQ(record["ServisDurumu"], "Calisiyor");
    EXPECT_EQ(record["ServisAktifCalismaSaati"], "1 gun 2 saat 5 dk");
    EXPECT_EQ(record["ServisSonBildirim"], "2026-03-10 12:00:00");
    EXPECT_EQ(record["SonPlanGerceklestirmeSaati"], "2026-03-10 12:05:07");
    EXPECT_EQ(record["UpdatedAt"], "2026-03-10 12:05:07");
    EXPECT_EQ(record["Sifre"], "Secret1"); // merged, not replaced
    EXPECT_EQ(record["YedekGecmisi"],
              TJson::parse(R"({"SQL1_Muhasebe": {"2026-03-10": "10.03.2026 23:30:05"}})"));
    EXPECT_EQ(Emu.DatabaseGet("Lisanslar/user_one"), nullptr); // no orphan node

    EXPECT_FALSE(WriteBackupHistory("  ", Now(), error));
    EXPECT_EQ(error, "Veritabani adi bos.");
    ASSERT_TRUE(SaveStoredAccount({"ghost", "x", ""}));
    EXPECT_FALSE(WriteServiceHeartbeat("Calisiyor", now, start, error));
    EXPECT_EQ(error, "Servis hesabi Firebase'de bulunamadi: ghost");
}

TEST_F(TAccountTest, RefusedWritesAreReportedAsFailures) {
    ASSERT_TRUE(SaveStoredAccount({"user.two", "Two22", ""}));
    std::string error;
    TFirebaseManagedAccount account;
    ASSERT_TRUE(FindManagedAccount("user.one", account, error)); // fills the account list
    // The service's token expires early: one new sign-in, and the write goes through.
    Emu.ClearRequestLog();
    Emu.InjectFault(TJson::parse(R"({"kind": "expireIdTokens"})"));
    EXPECT_TRUE(WriteLastPlanRunTime(Now(), error)) << error;
    EXPECT_EQ(Emu.CountRequests("POST", "/v1/accounts:signInWithPassword"), 1);
    EXPECT_EQ(Emu.CountRequests("PATCH", "/Lisanslar/user_two.json"), 2);
    // Refused even with the new token: the write must not pass.
    Emu.InjectFault(TJson::parse(
        R"({"kind": "status", "status": 401, "count": 2, "method": "PATCH", "reason": "Permission denied"})"));
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(
        error,
        "Servis bilgileri Firebase'e yazilamadi: Firebase istegi basarisiz (HTTP 401): Permission denied");

    TFirebaseServiceAuth::ClearCache();
    setenv("VAULTRIX_FIREBASE_DB_URL", "http://127.0.0.1:1/", 1);
    DropAccountCache();
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(error.rfind("Hesap listesi okunurken hata: ", 0), 0u) << error;
    EXPECT_FALSE(FindManagedAccount("user.one", account, error));
    EXPECT_EQ(error.rfind("Hesap listesi okunurken hata: ", 0), 0u) << error;
}
