#include <gtest/gtest.h>

#include "foundation/uErrors.h"
#include "foundation/uSecureString.h"
#include "platform/uMachineProtect.h"

using namespace vaultrix;

namespace {
// Acts as another machine for the scope.
struct TOtherMachine {
    TOtherMachine() { SetMachineIdentityOverride("0123456789abcdef0123456789abcdef"); }
    ~TOtherMachine() { SetMachineIdentityOverride(std::nullopt); }
};
} // namespace

TEST(SecureString, RoundTripKeepsTurkishLetters) {
    const std::string clear = "\xC5\x9Eifre \xC4\xB0\xC4\x9F\xC3\xBC\xC3\xA7 123";
    std::string p = ProtectString(clear);
    ASSERT_TRUE(IsProtectedString(p));
    EXPECT_EQ(p.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(UnprotectString(p), clear);
    EXPECT_NE(ProtectString(clear), p); // a fresh nonce every time
    EXPECT_EQ(ProtectString(""), "");
}

TEST(SecureString, WrappedOrBlankedProtectedTextStillReads) {
    std::string p = ProtectString("secret");
    std::string body = p.substr(6);
    std::string wrapped =
        "dpapi:" + body.substr(0, 10) + "\r\n" + body.substr(10, 10) + " \t" + body.substr(20);
    std::string clear;
    ASSERT_TRUE(TryUnprotectString(wrapped, clear));
    EXPECT_EQ(clear, "secret");
}

TEST(SecureString, TextWithoutExactPrefixIsClear) {
    std::string clear;
    for (const char* text : {"", "plain", "DPAPI:abcd", " dpapi:abcd"}) {
        ASSERT_TRUE(TryUnprotectString(text, clear)) << text;
        EXPECT_EQ(clear, text);
    }
}

TEST(SecureString, DamagedOrForeignTextFails) {
    std::string p = ProtectString("secret");
    std::string clear;
    EXPECT_FALSE(TryUnprotectString("dpapi:", clear));    // zero bytes
    EXPECT_FALSE(TryUnprotectString("dpapi:***", clear)); // not base64
    std::string flipped = p;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(TryUnprotectString(flipped, clear));
    {
        TOtherMachine other;
        EXPECT_FALSE(TryUnprotectString(p, clear));
        EXPECT_THROW(UnprotectString(p), EVaultrixError);
    }
    EXPECT_EQ(UnprotectString(p), "secret");
}

TEST(SecureString, UnprotectErrorMessage) {
    try {
        UnprotectString("dpapi:");
        FAIL();
    } catch (const EVaultrixError& e) {
        EXPECT_STREQ(e.what(), "Gizli bilgi okunamadi: Veri gecersiz");
    }
}
