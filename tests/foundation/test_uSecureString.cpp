/*
 * Checks ProtectString and its unprotect counterparts for values bound to config.ini and the
 * Google/ClientSecret key path. It covers round trips of multi-byte UTF-8 text, fresh output on
 * each call, and tolerance of line breaks and blanks inside the protected body. It also covers the
 * exact "dpapi:" prefix that marks protected text, and refusal of damaged text or text protected
 * under another machine identity.
 */
#include <gtest/gtest.h>

#include "foundation/uSecureString.h"
#include "platform/uErrors.h"
#include "platform/uMachineProtect.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;

namespace {
// Acts as another machine for the scope.
struct TOtherMachine {
    // A scoped machine identity that differs from this machine's; text protected here must not
    // open under it.
    test::TScopedMachineIdentity Machine{"0123456789abcdef0123456789abcdef"};
};

std::string Protect(const std::string& clear) {
    return ProtectString(clear, "config.ini", "Google/ClientSecret");
}
bool TryUnprotect(const std::string& text, std::string& clear) {
    return TryUnprotectString(text, clear, "config.ini", "Google/ClientSecret");
}
std::string Unprotect(const std::string& text) {
    return UnprotectString(text, "config.ini", "Google/ClientSecret");
}
} // namespace

TEST(SecureString, RoundTripKeepsTurkishLetters) {
    const std::string clear = "\xC5\x9Eifre \xC4\xB0\xC4\x9F\xC3\xBC\xC3\xA7 123";
    std::string p = Protect(clear);
    ASSERT_TRUE(IsProtectedString(p));
    EXPECT_EQ(p.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Unprotect(p), clear);
    EXPECT_NE(Protect(clear), p); // a fresh nonce every time
    // Empty clear text stays empty, with no prefix at all.
    EXPECT_EQ(Protect(""), "");
}

TEST(SecureString, WrappedOrBlankedProtectedTextStillReads) {
    std::string p = Protect("secret");
    // Drops the six-character "dpapi:" prefix so the body alone can be broken up with CRLF, a
    // space and a tab.
    std::string body = p.substr(6);
    std::string wrapped =
        "dpapi:" + body.substr(0, 10) + "\r\n" + body.substr(10, 10) + " \t" + body.substr(20);
    std::string clear;
    ASSERT_TRUE(TryUnprotect(wrapped, clear));
    EXPECT_EQ(clear, "secret");
}

TEST(SecureString, TextWithoutExactPrefixIsClear) {
    std::string clear;
    // Only the exact lowercase prefix at position 0 marks protected text; anything else comes back
    // unchanged as clear text.
    for (const char* text : {"", "plain", "DPAPI:abcd", " dpapi:abcd"}) {
        ASSERT_TRUE(TryUnprotect(text, clear)) << text;
        EXPECT_EQ(clear, text);
    }
}

TEST(SecureString, DamagedOrForeignTextFails) {
    std::string p = Protect("secret");
    std::string clear;
    EXPECT_FALSE(TryUnprotect("dpapi:", clear));    // zero bytes
    EXPECT_FALSE(TryUnprotect("dpapi:***", clear)); // not base64
    std::string flipped = p;
    // Index 10 lies past the prefix, so one body character changes and the damaged body must be
    // refused.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(TryUnprotect(flipped, clear));
    {
        TOtherMachine other;
        EXPECT_FALSE(TryUnprotect(p, clear));
        EXPECT_THROW(Unprotect(p), EVaultrixError);
    }
    // Once the scope ends the original identity is back, and the same text opens again.
    EXPECT_EQ(Unprotect(p), "secret");
}

TEST(SecureString, UnprotectErrorMessage) {
    try {
        Unprotect("dpapi:");
        FAIL();
    } catch (const EVaultrixError& e) {
        EXPECT_STREQ(e.what(), "Gizli bilgi okunamadi: Veri gecersiz");
    }
}
