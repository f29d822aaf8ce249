/*
 * Tests the account layer against the database emulator: finding a record by node key, nested
 * login or e-mail, checking passwords against clear or PBKDF2-hashed records, storing the
 * signed-in account on the machine, and writing the service's heartbeat, last plan run and backup
 * history into the record where it was found. Each fixture gets its own configuration folder and a
 * seeded emulator, and clears the cloud database caches before and after. This keeps one test's
 * cached account list or token from answering for the next. DropAccountCache follows every direct
 * emulator edit, because lookups otherwise keep serving the list read earlier.
 */
#include <gtest/gtest.h>

#include "clouddb/uAccountPasswordHash.h"
#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "clouddb/uFirebaseServiceStatus.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "foundation/uLogger.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The seed has three shapes: an account nested inside a group node, one at the top level whose key
// matches its login, and a passive one marked by Durum "0".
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
    // Clearing the request log lets the counts below cover only this test's lookups.
    Emu.ClearRequestLog();
    // user.two's safe key is its node key: one direct read, no list.
    ASSERT_TRUE(FindManagedAccount("user.two", account, error)) << error;
    EXPECT_EQ(account.NodePath, "Lisanslar/user_two");
    EXPECT_EQ(Emu.CountRequests("GET", "/Lisanslar.json"), 0);

    // Found through the list: the e-mail is matched without regard to case, the node path is
    // relative to the list, and KotaMB fills StorageQuotaMB.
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
    // The login is trimmed before the check, so blanks alone count as empty.
    EXPECT_FALSE(FindManagedAccount("  ", account, error));
    EXPECT_EQ(error, "Kullanici adi bos.");
}

// The login is trimmed but the password is compared exactly, case and trailing blank included; the
// empty-field messages differ from those of FindManagedAccount.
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
    // LoginName comes back as user.one without the blanks typed, and DisplayName is the record's
    // Musteri.
    EXPECT_EQ(AuthenticateAccount(" user.one ", "Secret1").LoginName, "user.one");
    EXPECT_EQ(AuthenticateAccount("user.one", "Secret1").DisplayName, "Firma Bir");
    EXPECT_FALSE(FileExists(StoredAccountFilePath())); // checks only
}

TEST_F(TAccountTest, SignInStoresTheAccountAndRevalidationFollowsTheRecord) {
    TAccountAuthResult r = SignInAccount("user.one", "Secret1");
    ASSERT_TRUE(r.Success) << r.MessageText;
    // Drops the in-memory copy so the read below comes from the file SignInAccount wrote.
    ForgetStoredAccountCache();
    TStoredAccountCredentials stored;
    ASSERT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(stored.LoginName, "user.one");
    EXPECT_EQ(stored.DisplayName, "Firma Bir");

    std::string message, login;
    // Renaming the customer in the record and dropping the list cache makes revalidation see the
    // change and copy it into the stored account.
    Emu.DatabasePut("Lisanslar/group1/user1/Musteri", "Firma Bir Yeni");
    DropAccountCache();
    ASSERT_TRUE(RevalidateStoredAccount(message, login)) << message;
    EXPECT_EQ(login, "user.one");
    EXPECT_EQ(message, "Giris basarili.");
    ForgetStoredAccountCache();
    ASSERT_TRUE(ReadStoredAccount(stored));
    EXPECT_EQ(stored.DisplayName, "Firma Bir Yeni");

    // A changed password in the record makes revalidation fail with the same text as a wrong
    // password at sign-in.
    Emu.DatabasePut("Lisanslar/group1/user1/Sifre", "Changed");
    DropAccountCache();
    EXPECT_FALSE(RevalidateStoredAccount(message, login));
    EXPECT_EQ(message, "Hatali sifre.");

    // With no stored account, revalidation fails with its own message rather than a lookup error.
    ASSERT_TRUE(ClearStoredAccount());
    EXPECT_FALSE(RevalidateStoredAccount(message, login));
    EXPECT_EQ(message, kNoStoredAccountMessage);
}

TEST_F(TAccountTest, WritersUpdateTheRecordWhereItWasFound) {
    std::string error;
    // Every writer needs a stored account; before one is saved, the write fails with this message.
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(error, kNoStoredServiceAccountMessage);
    ASSERT_TRUE(SaveStoredAccount({"user.one", "Secret1", "Firma Bir"}));

    // start is one day, two hours and five minutes before now, which the record shows as "1 gun 2
    // saat 5 dk"; the status text is trimmed too.
    const TDateTime start = EncodeDateTime(2026, 3, 9, 9, 55, 0);
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    ASSERT_TRUE(WriteServiceHeartbeat(" Calisiyor ", now, start, error)) << error;
    ASSERT_TRUE(WriteLastPlanRunTime(EncodeDateTime(2026, 3, 10, 12, 5, 7), error)) << error;
    ASSERT_TRUE(WriteBackupHistory("SQL1/Muhasebe", EncodeDateTime(2026, 3, 10, 1, 0, 0), error)) << error;
    // Two history writes for one database on one day keep one entry for that day, holding the
    // later time; the slash in the database name becomes an underscore in the key.
    ASSERT_TRUE(WriteBackupHistory("SQL1/Muhasebe", EncodeDateTime(2026, 3, 10, 23, 30, 5), error)) << error;

    const TJson record = Emu.DatabaseGet("Lisanslar/group1/user1");
    EXPECT_EQ(record["ServisDurumu"], "Calisiyor");
    EXPECT_EQ(record["ServisAktifCalismaSaati"], "1 gun 2 saat 5 dk");
    EXPECT_EQ(record["ServisSonBildirim"], "2026-03-10 12:00:00");
    // UpdatedAt follows the last write, here the plan run time, not the heartbeat.
    EXPECT_EQ(record["SonPlanGerceklestirmeSaati"], "2026-03-10 12:05:07");
    EXPECT_EQ(record["UpdatedAt"], "2026-03-10 12:05:07");
    EXPECT_EQ(record["Sifre"], "Secret1"); // merged, not replaced
    EXPECT_EQ(record["YedekGecmisi"],
              TJson::parse(R"({"SQL1_Muhasebe": {"2026-03-10": "10.03.2026 23:30:05"}})"));
    EXPECT_EQ(Emu.DatabaseGet("Lisanslar/user_one"), nullptr); // no orphan node

    // A database name of blanks is refused with its own message.
    EXPECT_FALSE(WriteBackupHistory("  ", Now(), error));
    EXPECT_EQ(error, "Veritabani adi bos.");
    // A stored login with no record behind it fails the write, and the error names that login.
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
    // With tokens expired, the first PATCH is refused, one new sign-in follows and the retried
    // PATCH succeeds, hence one POST and two PATCHes.
    Emu.InjectFault(TJson::parse(R"({"kind": "expireIdTokens"})"));
    EXPECT_TRUE(WriteLastPlanRunTime(Now(), error)) << error;
    EXPECT_EQ(Emu.CountRequests("POST", "/v1/accounts:signInWithPassword"), 1);
    EXPECT_EQ(Emu.CountRequests("PATCH", "/Lisanslar/user_two.json"), 2);
    // Refused even with the new token: the write must not pass.
    Emu.InjectFault(TJson::parse(
        R"({"kind": "status", "status": 401, "count": 2, "method": "PATCH", "reason": "Permission denied"})"));
    // Both PATCHes get 401 here, the first one and the one after the new sign-in, so the write
    // fails and its error nests the HTTP status and reason.
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(
        error,
        "Servis bilgileri Firebase'e yazilamadi: Firebase istegi basarisiz (HTTP 401): Permission denied");

    // With the sign-in and list caches dropped and the database address pointing where no answer
    // comes, both the write and a plain lookup fail at reading the account list and report it with
    // the same prefix.
    TFirebaseServiceAuth::ClearCache();
    setenv("VAULTRIX_FIREBASE_DB_URL", "http://127.0.0.1:1/", 1);
    DropAccountCache();
    EXPECT_FALSE(WriteLastPlanRunTime(Now(), error));
    EXPECT_EQ(error.rfind("Hesap listesi okunurken hata: ", 0), 0u) << error;
    EXPECT_FALSE(FindManagedAccount("user.one", account, error));
    EXPECT_EQ(error.rfind("Hesap listesi okunurken hata: ", 0), 0u) << error;
}

namespace {

// Independent vectors (another PBKDF2 implementation), so the stored form is checked, not only
// that our own hash round-trips.
const char* const kOldHash = // "Eski1", 1000 iterations
    "pbkdf2-sha256$1000$b2xkLXJlY29yZC1zYWx0IQ==$smhgr4vLD64aCO4nsIuKfmNYWxcfWIRfBGbwEJer6zs=";
const char* const kTurkishHash = // "Şifre-ğüİı ç", 1000 iterations
    "pbkdf2-sha256$1000$dHVya2NlLXR1ei0xNmJ5dA==$hFwuJkPB4MA6+EoIFwWrhzDF7Y/oQnFqN1aTysQlI3I=";
const char* const kRightPassword = "Dogru-pw9"; // the malformed records below are all "about" it
// Each record breaks the form pbkdf2-sha256$count$salt$hash in one way. The count may be past the
// 32-bit signed range, past the bound, zero, negative or in exponent notation. The salt or hash
// may be empty, the salt may lack padding or hold a stray character, a field may be extra or
// missing, or a hash field may have the wrong length. Each must end as a plain wrong password with
// a warning.
const char* const kMalformed[] = {
    "pbkdf2-sha256$2147483648$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    // A count just past the bound: refused at once, not worked through.
    "pbkdf2-sha256$5000001$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$0$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$-1000$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$1e3$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$1000$$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$1000$c2FsdHNhbHQ=$",
    "pbkdf2-sha256$1000$c2FsdHNhbHQ$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$1000$c2Fs!HNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=",
    "pbkdf2-sha256$1000$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=$",
    "pbkdf2-sha256$1000$c2FsdHNhbHQ=",
    "pbkdf2-sha256$",
    // Right derivations, but of a length that would only multiply the work or weaken the check.
    "pbkdf2-sha256$1000$c2FsdHNhbHQ=$Y1emqDZo6c8=",
    "pbkdf2-sha256$1$c2FsdHNhbHQ=$e/"
    "L8ekaTafafVn1fbYiAN9YjZBihPOWwRsZMoTzqNs3lyBW0Gy2cAHxHVpgxF6IEGaOIlqAIvbZk4JU9"
    "tkVYuYMVivvY45I3Vt6VCBD5NNIPV+CJc7VrJfMVN16rMaP1xSjUh0JFU0iEMQnNTkwbr7kqL3nWBko90BdfUDuz3Ro=",
};

struct THashedAccountTest : ::testing::Test {
    TScopedConfigDir Config;
    // Declared before Emu because Seed() reads NewHash while the emulator member is built, and
    // members are built in declaration order.
    std::string NewHash = HashAccountPassword("Gizli-600k");
    TEmulatorFixture Emu{Seed()};

    // Clear-text, new-hash, old-hash and malformed-hash records side by side; bozukN holds
    // kMalformed[N].
    TJson Seed() const {
        TJson accounts = {
            {"acik", {{"KullaniciAdi", "acik"}, {"Sifre", "Secret1"}}},
            {"acik_tr", {{"KullaniciAdi", "acik.tr"}, {"Sifre", "Çağrı-Öz1"}}},
            {"yeni", {{"KullaniciAdi", "yeni"}, {"Sifre", NewHash}, {"Musteri", "Yeni Firma"}}},
            {"eski", {{"KullaniciAdi", "eski"}, {"Sifre", kOldHash}}},
            {"turkce", {{"KullaniciAdi", "turkce"}, {"Sifre", kTurkishHash}}},
            {"pasif", {{"KullaniciAdi", "pasif"}, {"Sifre", kOldHash}, {"Durum", "0"}}},
        };
        for (size_t i = 0; i < std::size(kMalformed); ++i)
            accounts["bozuk" + std::to_string(i)] = {{"KullaniciAdi", "bozuk" + std::to_string(i)},
                                                     {"Sifre", kMalformed[i]}};
        return {{"database", {{"Lisanslar", accounts}}}};
    }
    // The logger writes into the test's configuration folder, where log.txt is read back below.
    void SetUp() override {
        ForgetCloudDbCaches();
        InitLogger(Config.Path());
    }
    void TearDown() override { ForgetCloudDbCaches(); }
};

} // namespace

TEST_F(THashedAccountTest, ClearAndHashedRecordsSignIn) {
    struct TCase {
        std::string Login, Password;
        const char* Message;
    };
    // Turkish letters are not folded to ASCII, and the stored hash typed as the password fails. A
    // passive account with a wrong password gets Hatali sifre., so the password is checked before
    // the status.
    std::vector<TCase> cases = {
        {"acik", "Secret1", "Giris basarili."},
        {"acik", "secret1", "Hatali sifre."},
        {"acik.tr", "Çağrı-Öz1", "Giris basarili."},
        {"acik.tr", "Cagri-Oz1", "Hatali sifre."},
        {"yeni", "Gizli-600k", "Giris basarili."},
        {"yeni", "gizli-600k", "Hatali sifre."},
        {"yeni", NewHash, "Hatali sifre."}, // whoever read the record cannot sign in with it
        {"eski", "Eski1", "Giris basarili."},
        {"eski", "Eski1 ", "Hatali sifre."},
        {"turkce", "Şifre-ğüİı ç", "Giris basarili."},
        {"turkce", "Sifre-guIi c", "Hatali sifre."},
        {"pasif", "Eski1", "Hesap pasif durumda."},
        {"pasif", "eski1", "Hatali sifre."},
    };
    // Every malformed record is tried with the password its fields were built around, and each
    // must fail like a plain wrong password.
    for (size_t i = 0; i < std::size(kMalformed); ++i)
        cases.push_back({"bozuk" + std::to_string(i), kRightPassword, "Hatali sifre."});

    for (const auto& c : cases) {
        const TAccountAuthResult r = AuthenticateAccount(c.Login, c.Password);
        EXPECT_EQ(r.MessageText, c.Message) << c.Login << " / " << c.Password;
        EXPECT_EQ(r.Success, std::string(c.Message) == "Giris basarili.") << c.Login;
    }

    // Each malformed record leaves one warning naming its login.
    const std::string log = ReadAll(Config.File("log.txt"));
    for (size_t i = 0; i < std::size(kMalformed); ++i)
        EXPECT_NE(log.find("[WARN ] Hesabin sifre ozeti gecersiz, giris reddedildi: bozuk" +
                           std::to_string(i) + " ("),
                  std::string::npos)
            << log;
    // Neither the stored values nor what was typed reach the log; only the malformed warn.
    for (const char* secret : {"pbkdf2", "c2FsdHNhbHQ", kRightPassword, "Gizli-600k", "Eski1", "Secret1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    // Well-formed hashed records leave no malformed-hash warning, even after failed attempts.
    EXPECT_EQ(log.find("gecersiz, giris reddedildi: yeni"), std::string::npos);
    EXPECT_EQ(log.find("gecersiz, giris reddedildi: eski"), std::string::npos);
}

// The machine keeps the typed password; the service's daily revalidation must still pass against
// the hashed record, and fail once the record's hash changes.
TEST_F(THashedAccountTest, StoredSignInRevalidatesAgainstTheHash) {
    // Sign-in keeps the typed password on the machine; revalidation checks it against the record's
    // hash again.
    ASSERT_TRUE(SignInAccount("yeni", "Gizli-600k").Success);
    std::string message, login;
    DropAccountCache();
    ASSERT_TRUE(RevalidateStoredAccount(message, login)) << message;
    EXPECT_EQ(message, "Giris basarili.");
    EXPECT_EQ(login, "yeni");

    // A hash of another password in the record makes the stored password fail once the cache is
    // dropped.
    Emu.DatabasePut("Lisanslar/yeni/Sifre", HashAccountPassword("Baska-sifre"));
    DropAccountCache();
    EXPECT_FALSE(RevalidateStoredAccount(message, login));
    EXPECT_EQ(message, "Hatali sifre.");
}

TEST(AccountPasswordHash, NewHashesAreSlowSaltedAndCheckedByTheirOwnParameters) {
    const std::string a = HashAccountPassword("Parola 1");
    const std::string b = HashAccountPassword("Parola 1");
    EXPECT_NE(a, b); // a new salt each time
    // A new hash has four '$'-separated fields: the scheme, a count of at least 600000, a 16-byte
    // salt and a 32-byte derived key.
    const std::vector<std::string> fields = SplitString(a, '$');
    ASSERT_EQ(fields.size(), 4u) << a;
    EXPECT_EQ(fields[0], "pbkdf2-sha256");
    EXPECT_GE(std::stoi(fields[1]), 600000);
    EXPECT_EQ(Base64Decode(fields[2]).value_or("").size(), 16u);
    EXPECT_EQ(Base64Decode(fields[3]).value_or("").size(), 32u);
    // Either string checks against the password, since each carries its own salt.
    EXPECT_EQ(CheckAccountPassword(b, "Parola 1"), TAccountPasswordCheck::Match);
    EXPECT_EQ(CheckAccountPassword(a, "Parola 2"), TAccountPasswordCheck::Mismatch);
    // The check reads the count from the string, so a hash made with 1200 rounds still matches.
    EXPECT_EQ(CheckAccountPassword(HashAccountPassword("x", 1200), "x"), TAccountPasswordCheck::Match);
    // An empty password cannot be hashed; the call throws instead of returning a value.
    EXPECT_THROW(HashAccountPassword(""), EVaultrixError);
}

// Whoever can write an account record must not stall its sign-ins: a count past the bound is a
// malformed hash, never minutes of work. The first row fails in seconds where the bound is gone;
// the second (the largest count the length check lets through) would take minutes.
TEST(AccountPasswordHash, IterationCountsPastTheBoundAreMalformedAtOnce) {
    // Both counts are refused as MalformedHash at once, without working through the rounds.
    for (const char* count : {"5000001", "999999999"}) {
        SCOPED_TRACE(count);
        const std::string planted = std::string(kAccountHashPrefix) + count +
                                    "$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=";
        ASSERT_EQ(CheckAccountPassword(planted, kRightPassword), TAccountPasswordCheck::MalformedHash);
    }
    // At exactly kAccountHashMaxIterations the count is accepted and the derivation runs. Its
    // result differs from the stored field, so the answer is Mismatch, not MalformedHash.
    const std::string atTheBound = "pbkdf2-sha256$" + std::to_string(kAccountHashMaxIterations) +
                                   "$c2FsdHNhbHQ=$Y1emqDZo6c8VWixpqDWwtll3hnIJuXD0kPLb+3+aPxE=";
    EXPECT_EQ(CheckAccountPassword(atTheBound, kRightPassword), TAccountPasswordCheck::Mismatch);
}
