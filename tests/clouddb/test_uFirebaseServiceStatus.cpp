/*
 * Checks the running-time text: days are shown only when non-zero, and a start in the future, at
 * zero or below zero gives an empty text.
 */
#include <gtest/gtest.h>

#include "clouddb/uFirebaseServiceStatus.h"

using namespace vaultrix;

TEST(FirebaseServiceStatus, RunningTimeText) {
    const TDateTime now = EncodeDateTime(2026, 3, 10, 12, 0, 0);
    struct TCase {
        TDateTime Start;
        const char* Expected;
    } cases[] = {
        {IncMinute(now, -(24 * 60 + 2 * 60 + 5)), "1 gun 2 saat 5 dk"},
        {IncMinute(now, -59), "0 saat 59 dk"},
        {IncMinute(now, -(3 * 24 * 60)), "3 gun 0 saat 0 dk"},
        {now, "0 saat 0 dk"},
        {IncSecond(now, 30), ""},
        {0, ""},
        {-1, ""},
    };
    // As a worked case, 24*60+2*60+5 = 1565 minutes splits into 1 day, 2 hours and 5 minutes.
    // Three whole days still show "0 saat 0 dk".
    for (const auto& c : cases)
        EXPECT_EQ(FormatServiceRunningTime(now, c.Start), c.Expected);
}
