/*
 * Checks the upload quota guard end to end against the cloud emulator. A seeded licence record
 * gives the account "cust" a KotaMB limit and a link to the pool Drive account "pool1". The
 * fixture signs in, loads the Google token cache and builds a Drive client. Each test then uploads
 * bytes and asks GetQuotaUsage or EnsureQuotaAvailable whether more will fit. With KotaMB set, the
 * listed size of the account folder is measured against it; with KotaMB at zero, the Drive storage
 * quota decides.
 */
#include <gtest/gtest.h>

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uDriveQuotaManager.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uAppConfig.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The customer name has outer spaces, a colon and a slash, so the folder-name cleaning is
// exercised. KotaMB 1 becomes the 1048576-byte limit checked below.
const char* const kQuotaSeed = R"({"database": {
    "Lisanslar": {"cust": {"LoginName": "cust", "Sifre": "pw", "Musteri": " Firma: A/B ", "KotaMB": 1}},
    "GoogleDriveAccountLinks": {"l1": {"AccountLoginName": "cust", "GoogleAccountID": "pool1", "IsDefault": true}}
}})";

struct TQuotaTest : ::testing::Test {
    TScopedConfigDir Config;
    // The emulator starts from the seed above, and SetUp adds the pool Drive account that the link
    // record names.
    TEmulatorFixture Emu{TJson::parse(kQuotaSeed)};
    std::unique_ptr<TGoogleAuth> Auth;
    std::unique_ptr<TGoogleDrive> Drive;

    void SetUp() override {
        // This is called in both SetUp and TearDown, so each test starts and ends with the same
        // cleared state.
        ForgetCloudDbCaches();
        Emu.SeedPoolDriveAccount("pool1");
        ASSERT_TRUE(SignInAccount("cust", "pw").Success);
        Auth = std::make_unique<TGoogleAuth>(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
        Auth->LoadTokens(TAppConfig::Instance().GetGoogleTokenCachePath());
        Drive = std::make_unique<TGoogleDrive>(*Auth);
        // A no-op sleep hook lets the client's retry waits pass without real delay.
        Drive->SetSleepHook([](int) {});
    }
    void TearDown() override { ForgetCloudDbCaches(); }
    // Writes a file of `bytes` 'x' characters into a temporary directory and uploads it into the
    // folder. The test stops if Drive returns no file ID.
    void UploadInto(const std::string& folderID, size_t bytes) {
        TTempDir dir;
        WriteAll(dir.File("data.bin"), std::string(bytes, 'x'));
        ASSERT_FALSE(Drive->UploadFile(dir.File("data.bin"), folderID).FileID.empty());
    }
};

} // namespace

TEST_F(TQuotaTest, AccountQuotaCountsTheAccountFolder) {
    std::string folderID, error;
    // An empty account name resolves to the signed-in account. Its folder is named after the
    // cleaned customer name: " Firma: A/B " is trimmed and ':' and '/' become '-', giving "Firma-
    // A-B".
    ASSERT_TRUE(EnsureActiveAccountFolder(*Drive, "", folderID, error)) << error;
    EXPECT_EQ(Drive->GetFileMetadata(folderID).Name, "Firma- A-B");
    std::string again;
    // A blank name resolves to the same account and yields the same folder ID, so no second folder
    // is created.
    ASSERT_TRUE(EnsureActiveAccountFolder(*Drive, "  ", again, error));
    EXPECT_EQ(again, folderID);

    UploadInto(folderID, 900 * 1024);
    TDriveQuotaUsage usage;
    ASSERT_TRUE(GetQuotaUsage(*Drive, "", usage, error)) << error;
    EXPECT_TRUE(usage.IsAccountQuota);
    EXPECT_EQ(usage.LimitBytes, 1048576);
    // With KotaMB set, usage is only the contents of the account folder: 900 KB used of a 1 MB
    // limit.
    EXPECT_EQ(usage.UsedBytes, 900 * 1024);

    // 900 KB + 100 KB = 1024 KB exactly equals the limit and passes. 900 + 200 = 1100 KB exceeds
    // it and is refused, and the message gives used, limit and required sizes.
    EXPECT_TRUE(EnsureQuotaAvailable(*Drive, "", 100 * 1024, error)) << error;
    EXPECT_FALSE(EnsureQuotaAvailable(*Drive, "", 200 * 1024, error));
    EXPECT_EQ(error, "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: 900.00 KB, Limit: 1.00 MB, "
                     "Gerekli ek alan: 200.00 KB.");
}

TEST_F(TQuotaTest, WithoutAnAccountQuotaTheDriveQuotaDecides) {
    // KotaMB 0 removes the account quota. The account cache is dropped so the new value is read.
    Emu.DatabasePut("Lisanslar/cust/KotaMB", 0);
    DropAccountCache();
    std::string error;
    // A Drive quota of -1 means no limit, so even 2^50 required bytes pass.
    Emu.SetQuota(-1);
    EXPECT_TRUE(EnsureQuotaAvailable(*Drive, "", int64_t(1) << 50, error)) << error;

    Emu.SetQuota(2 * 1048576);
    UploadInto("root", 1048576);
    // 1 MB is used of 2 MB, so exactly 1 MB more would fit; 1048577 bytes is one byte over. Shown
    // with two decimals, 1048577 / 1048576 still prints as "1.00 MB".
    EXPECT_FALSE(EnsureQuotaAvailable(*Drive, "", 1048577, error));
    EXPECT_EQ(error,
              "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 1.00 MB, Limit: 2.00 MB, "
              "Gerekli ek alan: 1.00 MB.");
    Emu.ClearRequestLog();
    EXPECT_TRUE(EnsureQuotaAvailable(*Drive, "", 0, error));
    EXPECT_EQ(Emu.RequestLog().size(), 0u); // nothing to check, nothing asked

    // With no stored account the usage cannot be resolved, and the fixed no-account message comes
    // back.
    ClearStoredAccount();
    TDriveQuotaUsage usage;
    EXPECT_FALSE(GetQuotaUsage(*Drive, "", usage, error));
    EXPECT_EQ(error, kNoStoredAccountMessage);
}

// The used space of the account folder is only known from a whole listing: a page that cannot be
// read refuses the upload instead of counting too little and letting it through.
TEST_F(TQuotaTest, AListingThatFailsRefusesTheUpload) {
    std::string folderID, error;
    ASSERT_TRUE(EnsureActiveAccountFolder(*Drive, "", folderID, error)) << error;
    UploadInto(folderID, 900 * 1024);
    // count 6 makes six listing requests in a row fail, more than the client retries, so the
    // folder usage stays unknown.
    Emu.InjectFault(
        {{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/drive/v3/files"}, {"count", 6}});
    EXPECT_FALSE(EnsureQuotaAvailable(*Drive, "", 10 * 1024, error));
    EXPECT_EQ(error, "Hesap klasorunun Drive kullanimi okunamadi (Drive klasoru listelenemedi (HTTP 503 "
                     "backendError)).");
    // A single failure is tried again and the real usage decides.
    Emu.InjectFault({{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/drive/v3/files"}});
    EXPECT_TRUE(EnsureQuotaAvailable(*Drive, "", 10 * 1024, error)) << error;
    // With the listing readable again, the 900 KB already used makes 200 KB more exceed the 1 MB
    // limit.
    EXPECT_FALSE(EnsureQuotaAvailable(*Drive, "", 200 * 1024, error));
    EXPECT_TRUE(StartsText("Disk alani yetersiz. Hesap kotasi asiliyor.", error)) << error;
}

// The account's KotaMB is what Drive holds for it: an old revision kept forever counts as much as
// the file's current content, and one that is not kept stops counting.
TEST_F(TQuotaTest, RevisionsKeptForeverCountAgainstTheAccountQuota) {
    std::string folderID, error;
    ASSERT_TRUE(EnsureActiveAccountFolder(*Drive, "", folderID, error)) << error;
    TTempDir dir;
    WriteAll(dir.File("Stok_.bak"), std::string(400 * 1024, 'a'));
    const TDriveFileInfo first = Drive->UploadFile(dir.File("Stok_.bak"), folderID);
    ASSERT_FALSE(first.FileID.empty());
    WriteAll(dir.File("Stok_.bak"), std::string(400 * 1024, 'b'));
    // Replacing the content keeps the file ID. The earlier revision is not kept, so only the
    // current 400 KB counts.
    ASSERT_FALSE(Drive->UpdateFileContent(first.FileID, dir.File("Stok_.bak")).FileID.empty());
    TDriveQuotaUsage usage;
    ASSERT_TRUE(GetQuotaUsage(*Drive, "", usage, error)) << error;
    EXPECT_EQ(usage.UsedBytes, 400 * 1024);

    // Pinning the first upload's head revision adds its 400 KB, for 800 KB used. 800 + 300 = 1100
    // KB is over the 1024 KB limit.
    ASSERT_TRUE(Drive->SetRevisionKeepForever(first.FileID, first.HeadRevisionID, true));
    ASSERT_TRUE(GetQuotaUsage(*Drive, "", usage, error)) << error;
    EXPECT_EQ(usage.UsedBytes, 800 * 1024);
    EXPECT_FALSE(EnsureQuotaAvailable(*Drive, "", 300 * 1024, error));
    EXPECT_EQ(error, "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: 800.00 KB, Limit: 1.00 MB, "
                     "Gerekli ek alan: 300.00 KB.");
}
