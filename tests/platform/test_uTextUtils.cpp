/*
 * Pins the byte-level text helpers. Trimming and ASCII case folding leave every byte above 127
 * untouched. The integer parse is strict. UTF-8 validation is paired with an escape that writes
 * each invalid byte as a backslash-x hex pair and keeps valid sequences as they are.
 */
#include <gtest/gtest.h>

#include "platform/uTextUtils.h"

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
    // The rejected inputs are empty text, surrounding blanks, letters, a lone or doubled sign, a
    // value past the int range and a fraction.
    for (const char* bad : {"", " 1", "1 ", "abc", "+", "+-1", "99999999999", "1.5"})
        EXPECT_FALSE(TryStrToInt(bad, v)) << bad;
}

TEST(TextUtils, Utf8ValidationAndEscaping) {
    const struct {
        std::string Text;
        bool Valid;
        std::string Escaped;
    } cases[] = {
        {"plain.txt", true, "plain.txt"},
        {"\xC5\x9F\xC4\x9F\xC4\xB1", true, "\xC5\x9F\xC4\x9F\xC4\xB1"}, // s, g, dotless i
        {"\xF0\x9F\x93\x81", true, "\xF0\x9F\x93\x81"},                 // an emoji
        {"eski-\xFD.txt", false, "eski-\\xFD.txt"},                     // Latin-5
        {"\xC0\xAF", false, "\\xC0\\xAF"},                              // overlong "/"
        {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},                     // a surrogate
        {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},            // above U+10FFFF
        {"ab\xC5", false, "ab\\xC5"},                                   // cut short
    };
    // The escaped form doubles as the failure message, so a failing case prints readable text
    // instead of raw bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.Text), c.Valid) << c.Escaped;
        EXPECT_EQ(EscapeInvalidUtf8(c.Text), c.Escaped);
    }
}
