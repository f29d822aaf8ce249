/*
 * Checks the stored-account file: the JSON text holding login, password and display name, its
 * round trip, and saving, reading and clearing through the machine-protected file inside a private
 * config folder. ForgetStoredAccountCache is called before reads that must go to disk rather than
 * to a copy kept in memory. A file written under another machine identity, or one holding garbage,
 * is reported as unreadable with an error.
 */
#include <gtest/gtest.h>

#include "clouddb/uFirebaseActiveAccount.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using vaultrix::test::TScopedConfigDir;

TEST(FirebaseActiveAccount, FileFormatRoundTrip) {
    TStoredAccountCredentials in{"ali@firma.com", "\xC5\x9Eifre 1", "Firma \xC3\x87"};
    const std::string plain = EncodeStoredAccount(in);
    EXPECT_EQ(plain, R"({"Email":"ali@firma.com","Sifre":"\u015eifre 1","Musteri":"Firma \u00c7"})");
    TStoredAccountCredentials out;
    ASSERT_TRUE(DecodeStoredAccount(plain, out));
    EXPECT_EQ(out.LoginName, in.LoginName);
    EXPECT_EQ(out.Password, in.Password);
    EXPECT_EQ(out.DisplayName, in.DisplayName);

    // Decoding needs an object with string "Email" and "Sifre" members; a missing member or a
    // non-string value rejects it.
    for (const char* bad :
         {"", "null", "[]", R"({"Email":"a"})", R"({"Sifre":"p"})", R"({"Email":1,"Sifre":[]})"})
        EXPECT_FALSE(DecodeStoredAccount(bad, out)) << bad;
}

TEST(FirebaseActiveAccount, SaveReadClearThroughTheProtectedFile) {
    TScopedConfigDir config;
    TStoredAccountCredentials stored;
    // With an empty config folder nothing is stored, and the login query reports
    // kNoStoredServiceAccountMessage.
    EXPECT_FALSE(ReadStoredAccount(stored));
    std::string login, error;
    EXPECT_FALSE(GetStoredLoginName(login, error));
    EXPECT_EQ(error, kNoStoredServiceAccountMessage);

    ASSERT_TRUE(SaveStoredAccount({" user.one ", "pw", "Bir"}));
    const std::string bytes = vaultrix::test::ReadAll(StoredAccountFilePath());
    // The password text must not appear in the file bytes, so the file is not stored as plain
    // JSON.
    EXPECT_EQ(bytes.find("pw"), std::string::npos); // never in clear on disk
    ForgetStoredAccountCache();
    ASSERT_TRUE(ReadStoredAccount(stored));
    // Reading returns the login as it was saved, blanks included; only GetStoredLoginName trims
    // it.
    EXPECT_EQ(stored.LoginName, " user.one ");
    EXPECT_EQ(stored.Password, "pw");
    ASSERT_TRUE(GetStoredLoginName(login, error));
    EXPECT_EQ(login, "user.one");

    ASSERT_TRUE(ClearStoredAccount());
    EXPECT_FALSE(FileExists(StoredAccountFilePath()));
    EXPECT_FALSE(ReadStoredAccount(stored));
}

TEST(FirebaseActiveAccount, FileFromAnotherMachineIsUnreadableNotFatal) {
    TScopedConfigDir config;
    {
        // The file is protected under a different machine identity for this scope only. Afterwards
        // the original identity is back, so decryption fails.
        test::TScopedMachineIdentity other("0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(SaveStoredAccount({"a", "b", "c"}));
    }
    ForgetStoredAccountCache();
    TStoredAccountCredentials stored;
    std::string error;
    EXPECT_FALSE(ReadStoredAccount(stored, &error));
    EXPECT_NE(error.find("Kayitli hesap bilgisi okunamadi"), std::string::npos);
    // A failed read leaves the output record empty.
    EXPECT_EQ(stored.LoginName, "");

    vaultrix::test::WriteAll(StoredAccountFilePath(), "garbage");
    EXPECT_FALSE(ReadStoredAccount(stored, &error));
    EXPECT_NE(error, "");
}
