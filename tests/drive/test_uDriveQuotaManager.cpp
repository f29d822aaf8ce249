/*
 * Unit checks, with no emulator or network, of the pure helpers behind the quota guard. They cover
 * how byte counts are rendered as text, how used plus required bytes are compared with a limit,
 * and how customer names are cleaned into Drive folder names.
 */
#include <gtest/gtest.h>

#include <limits>

#include "drive/uAccountDriveContext.h"
#include "drive/uDriveQuotaManager.h"

using namespace vaultrix;

TEST(DriveQuota, ByteSizeText) {
    struct TCase {
        int64_t Bytes;
        const char* Text;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {94371840, "90.00 MB"},
        {1073741824, "1.00 GB"},
        {int64_t(1) << 40, "1.00 TB"},
        {std::numeric_limits<int64_t>::max(), "8388608.00 TB"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
    };
    // Values below 1024 print as whole bytes, including negatives and INT64_MIN. From 1024 up, the
    // value is divided into the largest unit up to TB and shown with two decimals. For example,
    // 1536 / 1024 = 1.50 KB, and INT64_MAX / 2^40 is just under 2^23, which prints as 8388608.00
    // TB.
    for (const auto& c : cases)
        EXPECT_EQ(FormatByteSize(c.Bytes), c.Text) << c.Bytes;
}

TEST(DriveQuota, GuardComparesUsedPlusRequiredWithTheLimit) {
    constexpr int64_t MB = 1048576;
    std::string error;
    // The fields in order are the account-quota flag, the limit and the used bytes; the message
    // below shows them as Limit 100 MB and Used 90 MB.
    TDriveQuotaUsage account{true, 100 * MB, 90 * MB};
    // 90 + 20 = 110 MB exceeds the 100 MB limit.
    EXPECT_FALSE(CheckQuotaUsage(account, 20 * MB, error));
    EXPECT_EQ(error, "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: 90.00 MB, Limit: 100.00 MB, "
                     "Gerekli ek alan: 20.00 MB.");
    EXPECT_TRUE(CheckQuotaUsage(account, 10 * MB, error)); // exactly full is still allowed
    EXPECT_EQ(error, "");

    // The Drive is already full at 2 MB of 2 MB, so even one more byte is refused, and it prints
    // as "1 B".
    TDriveQuotaUsage drive{false, 2 * MB, 2 * MB};
    EXPECT_FALSE(CheckQuotaUsage(drive, 1, error));
    EXPECT_EQ(error,
              "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 2.00 MB, Limit: 2.00 MB, "
              "Gerekli ek alan: 1 B.");

    EXPECT_TRUE(CheckQuotaUsage({false, 0, 5 * MB}, std::numeric_limits<int64_t>::max(), error)); // no limit
    // A requirement of zero or less passes, here with 90 MB used of 100 MB.
    EXPECT_TRUE(CheckQuotaUsage(account, 0, error));
    EXPECT_TRUE(CheckQuotaUsage(account, -1, error));
    // Sums that would overflow are refused, not wrapped around.
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(CheckQuotaUsage({false, max, max - 1}, max, error));
    EXPECT_FALSE(CheckQuotaUsage({false, 10, 20}, 1, error)); // already over the limit
}

TEST(AccountDriveFolder, NamesAreSafeForFolders) {
    EXPECT_EQ(SafeDriveFolderName(" Firma: A/B "), "Firma- A-B");
    EXPECT_EQ(SafeDriveFolderName("a\\b*c?d\"e<f>g|h"), "a-b-c-d-e-f-g-h");
    EXPECT_EQ(SafeDriveFolderName("  "), "Hesap");
}
