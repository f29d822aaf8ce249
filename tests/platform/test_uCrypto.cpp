/*
 * Checks the codec, digest, GUID and token helpers against fixed answers. It covers Base64 in both
 * alphabets with strict decoding, MD5 in one call and in pieces, SHA-256 as lower hex, and the
 * shape and uniqueness of random GUIDs and 11-letter tokens.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/uCrypto.h"

using namespace vaultrix;

TEST(Crypto, Base64StandardAlphabetAndStrictDecode) {
    // 0xFB 0xFF splits into six-bit groups 62, 63 and 60, so both alphabet-specific letters
    // appear: '+' and '/' here, '-' and '_' in the URL form.
    EXPECT_EQ(Base64Encode("\xFB\xFF"), "+/8=");
    EXPECT_EQ(Base64Decode("+/8="), std::string("\xFB\xFF"));
    EXPECT_EQ(Base64Decode(""), std::string());
    for (const char* bad : {"abc", "ab=c", "a b=", "****"})
        EXPECT_FALSE(Base64Decode(bad)) << bad;
    EXPECT_EQ(Base64UrlEncodeNoPad("\xFB\xFF"), "-_8");
}

TEST(Crypto, Digests) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    TMd5 md5;
    md5.Update("ab", 2);
    md5.Update("c", 1);
    EXPECT_EQ(md5.FinalHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexLower(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, GuidAndTokenShapes) {
    std::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string g = GenerateGuid();
        EXPECT_TRUE(std::regex_match(g, guid)) << g;
        seen.insert(g);
        std::string t = RandomToken11();
        EXPECT_TRUE(std::regex_match(t, std::regex("[0-9A-Za-z]{11}"))) << t;
    }
    EXPECT_EQ(seen.size(), 50u);
}
