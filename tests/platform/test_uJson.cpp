#include <gtest/gtest.h>

#include "platform/uJson.h"

using namespace vaultrix;

TEST(JsonWriter, CompactAsciiWithUnicodeEscapes) {
    struct Case {
        TJson Value;
        std::string Expected;
    } cases[] = {
        {TJson::object({{"b", 1}, {"a", true}}), R"({"b":1,"a":true})"}, // member order kept, no blanks
        {"Ba\xC5\x9F"
         "ar\xC4\xB1l\xC4\xB1",
         R"("Ba\u015far\u0131l\u0131")"},
        {"line\nbreak\ttab\x01", R"("line\u000abreak\u0009tab\u0001")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},               // above U+FFFF: surrogate pair
        {"back\\n slash \"q\" /", R"("back\\n slash \"q\" /")"}, // escaped backslash stays
        {"\x7F", "\"\x7F\""},                                    // 127 itself is not escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToCompactAsciiJson(c.Value), c.Expected);
}

TEST(JsonWriter, RoundTripsThroughParser) {
    TJson v = TJson::array({TJson::object({{"Name", "\xC3\xA7\xC3\xB6\r\n"}, {"N", -5}})});
    auto parsed = TryParseJson(ToCompactAsciiJson(v));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, v);
    EXPECT_FALSE(TryParseJson("{bad"));
}

TEST(JsonWriter, ValueTextForm) {
    EXPECT_EQ(JsonValueText(TJson(true)), "true");
    EXPECT_EQ(JsonValueText(TJson(42)), "42");
    EXPECT_EQ(JsonValueText(TJson(3.0)), "3");
    EXPECT_EQ(JsonValueText(TJson("x")), "x");
    EXPECT_EQ(JsonValueText(TJson(nullptr)), "");
}

// Numbers from files and answers that no integer type holds: their text, and no undefined
// conversion on the way (the sanitizer build checks float-to-integer casts here).
TEST(JsonWriter, NumbersBeyondEveryIntegerKeepTheirText) {
    const struct {
        const char* Json;
        const char* Text;
    } cases[] = {
        {"1e20", "1e+20"},   {"-1e20", "-1e+20"}, {"9.5e18", "9.5e+18"},
        {"1e300", "1e+300"}, {"2.5", "2.5"},      {"-7.0", "-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonValueText(TJson::parse(c.Json)), c.Text) << c.Json;
}
