/*
 * Tests the mail-settings store: how one remote settings record is parsed (defaults, trimming,
 * type and range checks), how a dealer login becomes a node key, how a record is laid over the
 * built-in config, when a config counts as complete, and the order in which the store looks things
 * up. TFakeCloud fills TOptions with callbacks that serve fixed nodes by path, log every path
 * read, return a dealer login and give a clock the test can move. With these a test can count
 * reads, watch the dealer node being tried before MailSettings/Admin, and cross the cache
 * lifetime. The fixture points the logger at a scoped folder so tests can read log lines back. The
 * last test runs against a database emulator with the default options.
 */
#include <gtest/gtest.h>

#include <map>

#include "execution/uMailSettingsStore.h"
#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;

namespace {

// A cloud database of fixed nodes that counts its reads.
struct TFakeCloud {
    // Answers keyed by full database path. A missing path answers with the text null, which
    // NonObjectAnswersAreNotSettings shows the store does not take as settings.
    std::map<std::string, std::string> Nodes;
    // Returned as it stands by ReadDealer, spaces included. Left empty, as in the cache test, only
    // MailSettings/Admin is read (one read per lookup).
    std::string Dealer;
    // When false, ReadNode fails and sets a sign-in error text, which
    // SignInFailureIsWarnedAndNotConfigured expects to see as a warning in the log.
    bool SignedIn = true;
    // Every path passed to ReadNode, in call order, failed reads included. Tests compare it to
    // prove both the lookup order and that cached lookups read nothing.
    std::vector<std::string> Reads;
    // Tests move this with IncSecond to step across the 120 second cache lifetime, or back before
    // it.
    TDateTime Time = EncodeDateTime(2026, 5, 4, 10, 0, 0);

    // The callbacks capture this, so the TFakeCloud must outlive every store built from these
    // options. Fixture members live for the whole test, which meets that.
    TMailSettingsStore::TOptions Options() {
        TMailSettingsStore::TOptions o;
        // Contract used by the store: return false with signInError set when authentication fails,
        // otherwise true with the raw answer text.
        o.ReadNode = [this](const std::string& path, std::string& answer, std::string& signInError) {
            Reads.push_back(path);
            if (!SignedIn) {
                signInError = "kimlik dogrulanamadi";
                return false;
            }
            auto it = Nodes.find(path);
            answer = it == Nodes.end() ? "null" : it->second;
            return true;
        };
        // Always succeeds. Spaces in Dealer are passed through so the store's own trimming and
        // sanitising are what gets tested.
        o.ReadDealer = [this](std::string& login) {
            login = Dealer;
            return true;
        };
        o.Clock = [this] { return Time; };
        // The built-in config, which ConfiguredOnlyWhenComplete shows is not usable on its own.
        o.Defaults = BuiltInReportMailConfig();
        o.FailureCopyAddress = "izleme@example.test";
        return o;
    }
};

// A complete admin record. The host is padded to test trimming, the password is padded to test
// that it is kept as given, and FromName and DefaultToAddresses are empty to test the fallbacks in
// ApplyRemoteMailSettings.
const char* kUsableAdmin =
    R"({"Enabled":true,"Host":" smtp.admin.test ","Port":2525,"UseSsl":true,"UserName":"u","Password":" p ",)"
    R"("FromAddress":"rapor@admin.test","FromName":"","DefaultToAddresses":"","PopBeforeSmtp":false})";

class MailSettingsStoreTest : public ::testing::Test {
protected:
    // The logger must write into the scoped folder before any store call, so that Log() can read
    // log.txt afterwards.
    void SetUp() override { InitLogger(FConfig.Path()); }
    std::string Log() const { return test::ReadAll(FConfig.File("log.txt")); }
    test::TScopedConfigDir FConfig;
    TFakeCloud FCloud;
};

} // namespace

// Host is trimmed but Password keeps its spaces. A null Port gives 587, the numeric string "995"
// is accepted for Pop3Port, and an absent UseSsl is false. A non-numeric string, an object, an
// array or a non-boolean string in a typed field each throws EVaultrixError.
TEST(MailSettingsRecord, ReadsDefaultsTrimsAndRejectsWrongTypes) {
    TRemoteMailSettings r = RemoteMailSettingsFromJSON(
        TJson::parse(R"({"Enabled":true,"Host":" h ","Port":null,"Password":" s ","Pop3Port":"995"})"));
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.Host, "h");
    EXPECT_EQ(r.Port, 587);
    EXPECT_EQ(r.Password, " s ");
    EXPECT_EQ(r.Pop3Port, 995);
    EXPECT_FALSE(r.UseSsl);

    for (const char* bad :
         {R"({"Port":"abc"})", R"({"Enabled":{}})", R"({"Host":[1]})", R"({"UseSsl":"belki"})"})
        EXPECT_THROW(RemoteMailSettingsFromJSON(TJson::parse(bad)), EVaultrixError) << bad;
}

// A port far outside int in the dealer's record is a wrong value, never an undefined conversion.
TEST(MailSettingsRecord, PortsBeyondIntAreWrongValues) {
    // 1e20, -1e20, 2^32 and 2^31 all lie outside int and must throw rather than wrap. 2147483647.0
    // is exactly the int maximum and still converts, so the upper bound is inclusive.
    for (const char* bad : {R"({"Port":1e20})", R"({"Port":-1e20})", R"({"Pop3Port":4294967296.0})",
                            R"({"Port":2147483648.0})"})
        EXPECT_THROW(RemoteMailSettingsFromJSON(TJson::parse(bad)), EVaultrixError) << bad;
    EXPECT_EQ(RemoteMailSettingsFromJSON(TJson::parse(R"({"Port":2147483647.0})")).Port, 2147483647);
}

TEST(MailSettingsRecord, SanitizedKeys) {
    // Outer whitespace is trimmed, and each of dot, space, #, $, /, [, backslash, ] and tab
    // becomes an underscore. A login of only whitespace gets the fixed key hesap, never an empty
    // path segment.
    EXPECT_EQ(SanitizeMailSettingsKey("bayi.ist 01"), "bayi_ist_01");
    EXPECT_EQ(SanitizeMailSettingsKey("  a#b$c/d[e\\f]g\th  "), "a_b_c_d_e_f_g_h");
    EXPECT_EQ(SanitizeMailSettingsKey(" \t "), "hesap");
}

TEST(MailSettingsRecord, CloudSettingsOverDefaults) {
    // The expectations trace the merge. The trimmed host and port 2525 come from the record. The
    // empty FromName keeps the default's name. The empty DefaultToAddresses makes ToAddresses fall
    // back to the record's FromAddress. The BccAddresses set on the defaults is cleared.
    TRemoteMailSettings r = RemoteMailSettingsFromJSON(TJson::parse(kUsableAdmin));
    TSMTPReportConfig d = BuiltInReportMailConfig();
    d.BccAddresses = "eski@x.test";
    TSMTPReportConfig c = ApplyRemoteMailSettings(d, r);
    EXPECT_EQ(c.Host, "smtp.admin.test");
    EXPECT_EQ(c.Port, 2525);
    EXPECT_TRUE(c.UseSSL);
    EXPECT_EQ(c.FromName, "Nubiscor");
    EXPECT_EQ(c.ToAddresses, "rapor@admin.test");
    EXPECT_EQ(c.BccAddresses, "");
    EXPECT_FALSE(c.PopBeforeSmtp);
    EXPECT_TRUE(IsReportMailConfigured(c));
}

// Each rule is checked by breaking one field of a complete config. Enabled, Host, a non-zero Port,
// FromAddress and ToAddresses are required, and when PopBeforeSmtp is on, both Pop3Host and a
// non-zero Pop3Port are required too.
TEST(MailSettingsRecord, ConfiguredOnlyWhenComplete) {
    // The source carries no built-in mail service, so nothing is sent without cloud settings.
    EXPECT_FALSE(IsReportMailConfigured(BuiltInReportMailConfig()));

    TSMTPReportConfig ok;
    ok.Enabled = true, ok.Host = "h", ok.Port = 25, ok.FromAddress = "f@x", ok.ToAddresses = "t@x";
    ASSERT_TRUE(IsReportMailConfigured(ok));
    // Each case starts from a copy of ok and changes one thing, so a failure points at exactly one
    // rule.
    struct TCase {
        const char* Name;
        std::function<void(TSMTPReportConfig&)> Change;
    };
    std::vector<TCase> cases = {
        {"disabled", [](auto& c) { c.Enabled = false; }},
        {"no host", [](auto& c) { c.Host.clear(); }},
        {"port 0", [](auto& c) { c.Port = 0; }},
        {"no sender", [](auto& c) { c.FromAddress.clear(); }},
        {"no recipient", [](auto& c) { c.ToAddresses.clear(); }},
        {"pop3 without host", [](auto& c) { c.PopBeforeSmtp = true, c.Pop3Port = 110; }},
        {"pop3 port 0", [](auto& c) { c.PopBeforeSmtp = true, c.Pop3Host = "p"; }},
    };
    // The pop3 port 0 case sets only the host, so it relies on Pop3Port in a fresh
    // TSMTPReportConfig being 0.
    for (const auto& tc : cases) {
        TSMTPReportConfig c = ok;
        tc.Change(c);
        EXPECT_FALSE(IsReportMailConfigured(c)) << tc.Name;
    }
}

// The login " bayi.ist 01 " is trimmed and sanitised to bayi_ist_01 for the path. Its record is
// disabled, so the store goes on to Admin, and the Reads order proves the dealer node is tried
// first.
TEST_F(MailSettingsStoreTest, DisabledDealerFallsBackToAdmin) {
    FCloud.Dealer = " bayi.ist 01 ";
    FCloud.Nodes["MailSettings/Bayiler/bayi_ist_01"] =
        R"({"Enabled":false,"Host":"smtp.bayi.test","FromAddress":"b@bayi.test"})";
    FCloud.Nodes["MailSettings/Admin"] = kUsableAdmin;
    TMailSettingsStore store(FCloud.Options());

    TRemoteMailSettings r;
    std::string source;
    ASSERT_TRUE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(source, "admin");
    EXPECT_EQ(r.Host, "smtp.admin.test");
    EXPECT_EQ(FCloud.Reads,
              (std::vector<std::string>{"MailSettings/Bayiler/bayi_ist_01", "MailSettings/Admin"}));

    // Besides returning the merged config, GetReportMailConfig writes an INFO line naming the
    // source and host it chose.
    TSMTPReportConfig cfg = store.GetReportMailConfig();
    EXPECT_EQ(cfg.Host, "smtp.admin.test");
    EXPECT_NE(Log().find("[INFO ] Mail gonderimi ozel SMTP tanimiyla yapilacak (admin: smtp.admin.test)."),
              std::string::npos);
}

// An enabled dealer record with a host and a sender is used even without a Port (587 by default).
// Admin is never read, shown by the single read. The source is bayi: followed by the trimmed
// login, not the sanitised key.
TEST_F(MailSettingsStoreTest, UsableDealerWinsWithItsLoginAsSource) {
    FCloud.Dealer = " bayi.ist 01 ";
    FCloud.Nodes["MailSettings/Bayiler/bayi_ist_01"] =
        R"({"Enabled":true,"Host":"smtp.bayi.test","FromAddress":"b@bayi.test"})";
    FCloud.Nodes["MailSettings/Admin"] = kUsableAdmin;
    TMailSettingsStore store(FCloud.Options());
    TRemoteMailSettings r;
    std::string source;
    ASSERT_TRUE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(source, "bayi:bayi.ist 01");
    EXPECT_EQ(r.Port, 587);
    EXPECT_EQ(FCloud.Reads.size(), 1u);
}

TEST_F(MailSettingsStoreTest, CachesResultsFailuresIncludedFor120Seconds) {
    // The record has no FromAddress, so it is unusable and the lookup fails.
    FCloud.Nodes["MailSettings/Admin"] = R"({"Enabled":true,"Host":"h"})"; // no sender: unusable
    TMailSettingsStore store(FCloud.Options());
    TRemoteMailSettings r;
    std::string source;
    EXPECT_FALSE(store.GetEffectiveRemoteMailSettings(r, source));
    FCloud.Nodes["MailSettings/Admin"] = kUsableAdmin;
    // At 119 seconds the cached failure is still returned without a read, even though Admin is now
    // usable.
    FCloud.Time = IncSecond(FCloud.Time, 119);
    EXPECT_FALSE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(FCloud.Reads.size(), 1u);

    // At exactly 120 seconds the entry expires and a fresh read succeeds. The call after it, at
    // the same time, is served from the cache.
    FCloud.Time = IncSecond(FCloud.Time, 1);
    EXPECT_TRUE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(FCloud.Reads.size(), 2u);
    EXPECT_TRUE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(FCloud.Reads.size(), 2u);

    // A clock set back does not keep the entry for ever.
    FCloud.Time = IncSecond(FCloud.Time, -3600);
    // An hour back makes the entry's age negative, and that counts as stale, not fresh, so a new
    // read happens.
    EXPECT_TRUE(store.GetEffectiveRemoteMailSettings(r, source));
    EXPECT_EQ(FCloud.Reads.size(), 3u);
}

// The string Port throws during parsing. GetReportMailConfig catches it, logs an ERROR line naming
// the exception class, and falls back to the built-in defaults.
TEST_F(MailSettingsStoreTest, WrongValueTypesFallBackToDefaultsWithErrorLine) {
    FCloud.Nodes["MailSettings/Admin"] = R"({"Enabled":true,"Host":"h","Port":"yirmi","FromAddress":"f@x"})";
    TMailSettingsStore store(FCloud.Options());
    TSMTPReportConfig cfg = store.GetReportMailConfig();
    EXPECT_EQ(cfg.Host, BuiltInReportMailConfig().Host);
    EXPECT_NE(Log().find("[ERROR] Mail gonderim ayari okunamadi; varsayilan kullanilacak | EVaultrixError:"),
              std::string::npos);
}

// A sign-in failure is logged as a WARN line carrying the text ReadNode gave, and the store
// reports not configured.
TEST_F(MailSettingsStoreTest, SignInFailureIsWarnedAndNotConfigured) {
    FCloud.SignedIn = false;
    FCloud.Dealer = "bayi";
    TMailSettingsStore store(FCloud.Options());
    EXPECT_FALSE(store.IsReportMailConfigured());
    EXPECT_NE(Log().find("[WARN ] Mail ayari okunamadi (yetkilendirme): kimlik dogrulanamadi"),
              std::string::npos);
}

// Empty text, null with spaces and in capitals, an array, a JSON string and broken JSON all make
// ReadRemoteMailSettings return false. Only a JSON object counts as settings.
TEST_F(MailSettingsStoreTest, NonObjectAnswersAreNotSettings) {
    TMailSettingsStore store(FCloud.Options());
    for (const char* answer : {"", " NULL ", "[1,2]", "\"metin\"", "{bozuk"}) {
        FCloud.Nodes["MailSettings/Admin"] = answer;
        TRemoteMailSettings r;
        EXPECT_FALSE(store.ReadRemoteMailSettings("MailSettings/Admin", r)) << answer;
    }
}

// A dealer login is part of a database path: characters that mean something in an address must
// not let one dealer's login reach another dealer's settings.
TEST(MailSettingsDealerPath, EveryLoginReadsOnlyItsOwnNode) {
    // Logins with ?, &, # or an escaped %3F must reach exactly their own node under
    // MailSettings/Bayiler. Where no node has that name, they must fall back to Admin. For
    // example, bayi?x must not read bayi, and bayi%3Fy must read its own node, not the one named
    // bayi?y.
    test::TScopedConfigDir config;
    InitLogger(config.Path());
    test::TEmulatorFixture emulator;
    auto settings = [](const std::string& host) {
        return TJson{{"Enabled", true}, {"Host", host}, {"FromAddress", "rapor@" + host}};
    };
    emulator.DatabasePut("MailSettings/Admin", settings("smtp.admin.test"));
    emulator.DatabasePut("MailSettings/Bayiler", TJson{{"bayi", settings("smtp.bayi.test")},
                                                       {"bayi?y", settings("smtp.soru.test")},
                                                       {"bayi%3Fy", settings("smtp.yuzde.test")}});
    struct TCase {
        const char* Login;
        const char* Host;
    } cases[] = {
        {"bayi", "smtp.bayi.test"},         {"bayi?x", "smtp.admin.test"},   {"bayi?y", "smtp.soru.test"},
        {"bayi%3Fy", "smtp.yuzde.test"},    {"bayi&x=1", "smtp.admin.test"}, {"bayi#x", "smtp.admin.test"},
        {"bayi?auth=x", "smtp.admin.test"},
    };
    for (const auto& c : cases) {
        // Only ReadDealer is replaced. The lambda captures c by reference, which holds because the
        // store is used and destroyed within the same iteration.
        TMailSettingsStore::TOptions options = TMailSettingsStore::DefaultOptions();
        options.ReadDealer = [&](std::string& login) {
            login = c.Login;
            return true;
        };
        TMailSettingsStore store(options);
        TRemoteMailSettings r;
        std::string source;
        ASSERT_TRUE(store.GetEffectiveRemoteMailSettings(r, source)) << c.Login;
        EXPECT_EQ(r.Host, c.Host) << c.Login;
    }
}
