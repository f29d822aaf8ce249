// The wrapped data key: only the passphrase opens it, a hostile record cannot make a machine
// derive for hours, and the recovery kit reads back from paper-like text.
#include "foundation/uKeyWrap.h"

#include <gtest/gtest.h>

#include "platform/uErrors.h"

using namespace vaultrix;

namespace {

// Cheap parameters: the production ones cost a fraction of a second per derivation.
const TScryptParams kFast{1024, 8, 1};

} // namespace

TEST(KeyWrap, OnlyThePassphraseOpensTheKey) {
    const auto key = TContentKey::Generate();
    const TWrappedKey wrapped = WrapDataKey(*key, "dogru at pil zimba", kFast);
    EXPECT_EQ(wrapped.KeyIDHex, key->KeyIDHex());
    EXPECT_EQ(wrapped.Sealed.find(key->Bytes()), std::string::npos);
    const std::string json = WrappedKeyToJson(wrapped);
    EXPECT_EQ(json.find("dogru at pil"), std::string::npos);

    TWrappedKey read;
    std::string message;
    ASSERT_TRUE(WrappedKeyFromJson(json, read, message)) << message;
    auto opened = UnwrapDataKey(read, "dogru at pil zimba", message);
    ASSERT_TRUE(opened) << message;
    EXPECT_EQ(opened->Bytes(), key->Bytes());

    EXPECT_FALSE(UnwrapDataKey(read, "dogru at pil zimbA", message));
    EXPECT_NE(message.find("parolasi yanlis"), std::string::npos) << message;
    EXPECT_THROW(WrapDataKey(*key, "", kFast), EVaultrixError);

    // Another record's sealed key under this record's key id: the check after unwrapping catches it.
    TWrappedKey foreign = WrapDataKey(*TContentKey::Generate(), "dogru at pil zimba", kFast);
    foreign.KeyIDHex = read.KeyIDHex;
    EXPECT_FALSE(UnwrapDataKey(foreign, "dogru at pil zimba", message));
}

TEST(KeyWrap, HostileOrDamagedRecordsAreRefusedBeforeAnyLongDerivation) {
    const auto key = TContentKey::Generate();
    TWrappedKey good = WrapDataKey(*key, "parola parola", kFast);
    struct TCase {
        const char* Name;
        TScryptParams Params;
    };
    const TCase cases[] = {{"N of 2^40", {uint64_t{1} << 40, 8, 1}},
                           {"N not a power of two", {1000, 8, 1}},
                           {"r huge", {1024, 1u << 20, 1}},
                           {"p huge", {1024, 8, 1000000}},
                           {"2 GiB of memory", {uint64_t{1} << 20, 16, 1}}};
    std::string message;
    for (const TCase& c : cases) {
        TWrappedKey hostile = good;
        hostile.Params = c.Params;
        EXPECT_FALSE(UnwrapDataKey(hostile, "parola parola", message)) << c.Name;
        EXPECT_FALSE(message.empty()) << c.Name;
    }
    TWrappedKey read;
    for (const char* text : {"", "[]", "{\"Format\":1}", "{\"Format\":-1,\"KeyID\":\"x\"}", "nul"})
        EXPECT_FALSE(WrappedKeyFromJson(text, read, message)) << text;
    std::string json = WrappedKeyToJson(good);
    const size_t salt = json.find("\"Salt\":\"") + 8;
    json.insert(salt, "AAAA"); // a salt of the wrong length
    EXPECT_FALSE(WrappedKeyFromJson(json, read, message));
}

TEST(KeyWrap, TheStateIsBoundToTheKey) {
    const auto key = TContentKey::Generate();
    TWrappedKey wrapped = WrapDataKey(*key, "parola parola", kFast);
    EXPECT_TRUE(wrapped.Enabled);
    EXPECT_TRUE(WrappedKeyStateMatches(wrapped, *key));
    // Someone with the pool's tokens turns encryption off in the record on Drive.
    TWrappedKey forged = wrapped;
    forged.Enabled = false;
    EXPECT_FALSE(WrappedKeyStateMatches(forged, *key));
    SetWrappedKeyState(wrapped, *key, false);
    EXPECT_FALSE(wrapped.Enabled);
    EXPECT_TRUE(WrappedKeyStateMatches(wrapped, *key));
    EXPECT_FALSE(WrappedKeyStateMatches(wrapped, *TContentKey::Generate()));

    TWrappedKey read;
    std::string message;
    ASSERT_TRUE(WrappedKeyFromJson(WrappedKeyToJson(wrapped), read, message));
    EXPECT_TRUE(WrappedKeyStateMatches(read, *key));
}

TEST(KeyWrap, TheRecoveryKitReadsBackFromReflowedText) {
    const auto key = TContentKey::Generate();
    const TWrappedKey wrapped = WrapDataKey(*key, "kirmizi bisiklet 42", kFast);
    const std::string kit = RecoveryKitText(wrapped, "Ornek Ltd");
    EXPECT_NE(kit.find("Ornek Ltd"), std::string::npos);
    EXPECT_NE(kit.find(wrapped.KeyIDHex), std::string::npos);
    EXPECT_EQ(kit.find("kirmizi bisiklet"), std::string::npos);

    // Copied by hand or by mail: indented, with other line breaks.
    std::string reflowed;
    for (char c : kit) {
        reflowed += c;
        if (c == '\n')
            reflowed += "    ";
    }
    TWrappedKey read;
    std::string message;
    ASSERT_TRUE(WrappedKeyFromKit(reflowed, read, message)) << message;
    auto opened = UnwrapDataKey(read, "kirmizi bisiklet 42", message);
    ASSERT_TRUE(opened) << message;
    EXPECT_EQ(opened->KeyIDHex(), key->KeyIDHex());
    EXPECT_FALSE(WrappedKeyFromKit("no kit here", read, message));
    EXPECT_FALSE(message.empty());
}
