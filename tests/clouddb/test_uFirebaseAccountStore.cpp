/*
 * Checks the account-store helpers that turn a raw database answer into a list of managed
 * accounts: key sanitising, status and path normalising, case-insensitive member lookup, and the
 * recursive parse with its defaults, sort order and search. The parse tests feed JSON text through
 * ParseManagedAccounts and inspect the returned records. The malformed and deeply nested cases pin
 * down which inputs fail with the fixed error text and which simply yield no accounts. The helpers
 * are free functions with no shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "clouddb/uFirebaseAccountStore.h"

using namespace vaultrix;

namespace {

// Parses an answer that is expected to succeed with an empty error. The checks are non-fatal, so a
// failure is reported with the answer text and the caller still gets whatever was parsed.
std::vector<TFirebaseManagedAccount> Parse(const std::string& answer) {
    std::vector<TFirebaseManagedAccount> accounts;
    std::string error;
    EXPECT_TRUE(ParseManagedAccounts(answer, accounts, error)) << answer;
    EXPECT_EQ(error, "");
    return accounts;
}

} // namespace

TEST(FirebaseAccountStore, SafeKeysStatusAndPaths) {
    // Surrounding whitespace is trimmed. Each of '.', '#', '$', '/', '[', ']', '\', space, tab and
    // control bytes becomes '_', while '@' is kept. An all-blank key falls back to "hesap" or to
    // the given default.
    EXPECT_EQ(FirebaseSafeKey(" user.one "), "user_one");
    EXPECT_EQ(FirebaseSafeKey("a#b$c/d[e]f\\g h\ti"), "a_b_c_d_e_f_g_h_i");
    EXPECT_EQ(FirebaseSafeKey("  "), "hesap");
    EXPECT_EQ(FirebaseSafeKey("", "kayit"), "kayit");
    // The literal is split so the 'b' is not read as part of the \x01 escape. The length 4 is
    // passed because the bytes are 'a', 0x01, 'b' and 0x7f, and both 0x01 and 0x7f map to '_'.
    EXPECT_EQ(FirebaseSafeKey(std::string("a\x01"
                                          "b\x7f",
                                          4)),
              "a_b_");
    EXPECT_EQ(FirebaseSafeKey("ali@firma.com"), "ali@firma_com");

    // Empty, blank, "true" in any case and "1" count as active, and "false" and "0" as passive;
    // any other text is trimmed and kept as it is.
    for (const char* active : {"", " ", "true", "TRUE", "1"})
        EXPECT_EQ(NormalizeAccountStatus(active), "Aktif") << active;
    for (const char* passive : {"false", "False", "0"})
        EXPECT_EQ(NormalizeAccountStatus(passive), "Pasif") << passive;
    EXPECT_EQ(NormalizeAccountStatus(" Askida "), "Askida");

    // A path gets the "Lisanslar/" prefix unless it already starts with it. A bare "lisanslar" is
    // left as written, and a blank path becomes empty.
    EXPECT_EQ(NormalizeAccountNodePath("group1/user1"), "Lisanslar/group1/user1");
    EXPECT_EQ(NormalizeAccountNodePath("Lisanslar/x"), "Lisanslar/x");
    EXPECT_EQ(NormalizeAccountNodePath("lisanslar"), "lisanslar");
    EXPECT_EQ(NormalizeAccountNodePath(" "), "");
    // Slashes stay as separators, while space, '?' and '%' inside a segment are percent-encoded.
    EXPECT_EQ(EncodeDatabasePath("Lisanslar/a b?/c%d"), "Lisanslar/a%20b%3F/c%25d");
}

TEST(FirebaseAccountStore, MemberLookupTakesFirstPresentCandidate) {
    const TJson record =
        TJson::parse(R"({" loginname ":"", "KullaniciAdi":"ku", "Email":"\"x@y\"", "KotaMB":12})");
    // The first candidate exists, even empty, so later candidates are not consulted.
    EXPECT_EQ(FirebaseMemberText(record, {"LoginName", "KullaniciAdi"}), "");
    // The stored value is the JSON string "x@y" with quote characters around it; the quotes are
    // stripped.
    EXPECT_EQ(FirebaseMemberText(record, {"Email"}), "x@y");
    // A number comes back as its text.
    EXPECT_EQ(FirebaseMemberText(record, {"kotamb"}), "12");
    EXPECT_EQ(FirebaseMemberText(record, {"Absent"}), "");
    // A record that is not an object yields an empty string.
    EXPECT_EQ(FirebaseMemberText(TJson::array(), {"Email"}), "");
}

TEST(FirebaseAccountStore, AccountsAreFoundAtAnyDepthWithDefaults) {
    // Records are accepted at any depth, including array elements, which take their index as node
    // name. Entries with neither a login nor a password ("bare"), non-object array elements and
    // the key containing '.' give no account.
    auto accounts = Parse(R"({
        "user_one": {"KullaniciAdi": "user.one", "Sifre": "p1", "Musteri": "Bir A.S.", "KotaMB": 100},
        "group1": {"Ad": "Grup", "user1": {"LoginName": "", "Eposta": "u1@x", "Password": "p2", "Durum": "0"},
                   "list": [{"Email": "arr@x", "Parola": "p3"}, 5, null]},
        "bare": {"Note": "no login, no password"},
        "bad.key": {"Email": "never@x", "Sifre": "p"}
    })");
    // Traced order: "arr@x", then "user.one", then "user1", because '.' sorts below '1'.
    ASSERT_EQ(accounts.size(), 3u);
    // Sorted by login ignoring case: "arr@x", "group1"... the nested record's login defaults to its key.
    EXPECT_EQ(accounts[0].LoginName, "arr@x");
    EXPECT_EQ(accounts[0].NodePath, "group1/list/0");
    EXPECT_EQ(accounts[0].NodeName, "0");
    EXPECT_EQ(accounts[1].LoginName, "user.one");
    EXPECT_EQ(accounts[1].NodePath, "user_one");
    EXPECT_EQ(accounts[1].DisplayName, "Bir A.S.");
    EXPECT_EQ(accounts[1].StorageQuotaMB, 100);
    EXPECT_TRUE(accounts[1].IsActive());
    // With no email member, Email falls back to the login name.
    EXPECT_EQ(accounts[1].Email, "user.one");
    // An empty LoginName falls back to the node key "user1", which also becomes the display name.
    // Durum "0" normalises to "Pasif".
    EXPECT_EQ(accounts[2].LoginName, "user1");
    EXPECT_EQ(accounts[2].NodePath, "group1/user1");
    EXPECT_EQ(accounts[2].Email, "u1@x");
    EXPECT_EQ(accounts[2].DisplayName, "user1");
    EXPECT_EQ(accounts[2].StatusText, "Pasif");
    EXPECT_FALSE(accounts[2].IsActive());

    // Lookup trims and ignores case, and it matches the email (" U1@X ") as well as the node key
    // ("USER_ONE").
    TFirebaseManagedAccount found;
    EXPECT_TRUE(FindAccountInList(accounts, " U1@X ", found));
    EXPECT_EQ(found.NodePath, "group1/user1");
    EXPECT_TRUE(FindAccountInList(accounts, "USER_ONE", found));
    EXPECT_FALSE(FindAccountInList(accounts, "nobody", found));
}

TEST(FirebaseAccountStore, MalformedAnswersNeverCrash) {
    struct TCase {
        const char* Answer;
        bool Ok;
        size_t Count;
    } cases[] = {
        {"", true, 0},
        {" NULL ", true, 0},
        {"<html>502</html>", false, 0},
        {"{\"a\":", false, 0},
        {R"({"error" : "Permission denied"})", false, 0},
        {"42", true, 0},
        {R"("text")", true, 0},
        {R"([{"Email":"a"},{"Sifre":"b"}])", true, 2},
        {R"({"x":{"Email":{"nested":true},"Sifre":["p"]}})", true, 0},
        {R"({"x":{"Email":"a","KotaMB":1e400}})", false, 0},
        {R"({"x":{"Email":"a","KotaMB":123456789012345678901234567890}})", true, 1},
        {R"({"x":{"Email":"a","KotaMB":-5}})", true, 1},
        {R"({"x":{"Email":"a","KotaMB":"12.5"}})", true, 1},
        {R"({"x y?&%":{"Email":"odd"}})", true, 1},
    };
    for (const auto& c : cases) {
        std::vector<TFirebaseManagedAccount> accounts;
        std::string error;
        const bool ok = ParseManagedAccounts(c.Answer, accounts, error);
        EXPECT_EQ(ok, c.Ok) << c.Answer;
        EXPECT_EQ(accounts.size(), c.Count) << c.Answer;
        EXPECT_EQ(error, c.Ok ? "" : "Firebase hesap verisi okunamadi.") << c.Answer;
        for (const auto& a : accounts)
            EXPECT_EQ(a.StorageQuotaMB, 0) << c.Answer;
    }
}

TEST(FirebaseAccountStore, DeepNestingIsCutOffNotOverflowed) {
    // The account sits 5000 objects deep. The parse still succeeds, but with no account, showing
    // that the walk stops at a depth limit rather than following every level.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "{\"k\":";
    deep += R"({"Email":"deep","Sifre":"p"})";
    for (int i = 0; i < 5000; ++i)
        deep += "}";
    std::vector<TFirebaseManagedAccount> accounts;
    std::string error;
    EXPECT_TRUE(ParseManagedAccounts(deep, accounts, error));
    EXPECT_TRUE(accounts.empty());
}
