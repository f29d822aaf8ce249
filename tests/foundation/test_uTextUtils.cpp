/*
 * Pins the ASCII-only rules of the text helpers. Trim strips control and blank bytes but keeps
 * bytes above 127, case folding ignores non-ASCII letters, and TryStrToInt refuses surrounding
 * blanks, lone or doubled signs, fractions and values too large for an int.
 */
#include <gtest/gtest.h>

#include "foundation/uTextUtils.h"

using namespace vaultrix;

TEST(TextUtils, TrimRemovesControlAndBlankOnly) {
    EXPECT_EQ(Trim("\t \x01 abc \r\n"), "abc");
    EXPECT_EQ(Trim("\xC3\xA7"), "\xC3\xA7"); // UTF-8 bytes are above 127 and stay
    EXPECT_EQ(Trim(""), "");
}

TEST(TextUtils, CaseFoldingTouchesAsciiOnly) {
    EXPECT_TRUE(SameText("ClientID", "clientid"));
    EXPECT_FALSE(SameText("\xC4\xB0", "i")); // dotted capital I is not folded
    EXPECT_EQ(AsciiUpper("abc\xC3\xA7"), "ABC\xC3\xA7");
}

TEST(TextUtils, StrictIntegerParse) {
    int v = 0;
    EXPECT_TRUE(TryStrToInt("-12", v));
    EXPECT_EQ(v, -12);
    for (const char* bad : {"", " 1", "1 ", "abc", "+", "+-1", "99999999999", "1.5"})
        EXPECT_FALSE(TryStrToInt(bad, v)) << bad;
}
