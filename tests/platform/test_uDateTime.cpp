/*
 * Checks the serial date helpers: days counted from 1899-12-30 with the time of day as the
 * fraction, fixed-format parsing and printing, weekday numbers, minute differences and the round
 * trip through Unix time in the local zone.
 */
#include <gtest/gtest.h>

#include "platform/uDateTime.h"

using namespace vaultrix;

TEST(DateTime, SerialDaysFromClassicEpoch) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    // Two whole days after the epoch plus half a day for noon gives 2.5.
    EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1, 12), 2.5);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 2, 29), 45351.0);
    EXPECT_EQ(FormatDateTimeISO(EncodeDateTime(2026, 12, 12, 23, 5, 9)), "2026-12-12 23:05:09");
}

TEST(DateTime, FixedFormatParse) {
    TDateTime v = 0;
    ASSERT_TRUE(TryParseDateTimeISO(" 2026-01-31 07:08:09 ", v));
    EXPECT_EQ(FormatDateTimeISO(v), "2026-01-31 07:08:09");
    for (const char* bad :
         {"", "2026-02-30 00:00:00", "2026-01-31T07:08:09", "31.01.2026 07:08:09", "2026-01-31 25:00:00"})
        EXPECT_FALSE(TryParseDateTimeISO(bad, v)) << bad;
    ASSERT_TRUE(TryParseDateTimeRegional("31.01.2026 07:08", v));
    EXPECT_EQ(FormatDateTimeISO(v), "2026-01-31 07:08:00");
}

TEST(DateTime, WeekdaysAndDifferences) {
    // Weekdays run from 1 for Sunday to 7 for Saturday, and the epoch day itself is a Saturday.
    EXPECT_EQ(DayOfWeek(EncodeDateTime(2026, 12, 13)), 1); // Sunday
    EXPECT_EQ(DayOfWeek(EncodeDateTime(2026, 12, 12)), 7); // Saturday
    EXPECT_EQ(DayOfWeek(EncodeDateTime(1899, 12, 30)), 7);
    TDateTime a = EncodeDateTime(2026, 1, 1, 10, 0, 0);
    // 119 seconds count as one minute, so the difference is truncated, and swapping the arguments
    // makes it negative.
    EXPECT_EQ(MinutesBetween(a, IncSecond(a, 119)), 1);
    EXPECT_EQ(MinutesBetween(IncMinute(a, 90), a), -90);
    EXPECT_EQ(FormatDateTimeISO(IncMinute(a, 60 * 14)), "2026-01-02 00:00:00");
}

TEST(DateTime, UnixRoundTripInLocalTime) {
    std::time_t t = 1765540800; // arbitrary instant
    EXPECT_EQ(LocalDateTimeToUnix(UnixToLocalDateTime(t)), t);
}
