/*
 * Tests backup-policy handling: file-mask matching, the include and exclude rule that decides
 * whether a file is kept, building a policy from a database record, loading a policy by id through
 * a replaceable source with a cache, and applying the account's assigned policy to a plan's file
 * list. TFixedPolicySource swaps out the process-wide policy source for the length of a test and
 * puts the previous one back when it goes out of scope. Each test that loads a policy also holds a
 * TScopedConfigDir for the time it runs.
 */
#include <gtest/gtest.h>

#include "engine/uBackupPolicyStore.h"
#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// A source answering from fixed texts and counting the database reads.
struct TFixedPolicySource {
    // Maps node paths to JSON bodies. An unknown path answers "null" with success, so the loader
    // itself has to treat that as not found.
    std::map<std::string, std::string> Nodes;
    std::string AccountPolicyId;
    bool AccountReadable = true;
    // Counted so a test can show that a second load was served from the cache.
    int NodeReads = 0;

    // Only the first Install stores the earlier source, so repeated Install calls still restore
    // the original one.
    std::optional<TBackupPolicySource> Previous;

    void Install() {
        // Both callbacks capture this, so the object must outlive every load made through them.
        auto previous = SetBackupPolicySource(
            {[this](const std::string& path, std::string& body, std::string& errorText) {
                 ++NodeReads;
                 auto it = Nodes.find(path);
                 body = it == Nodes.end() ? "null" : it->second;
                 errorText.clear();
                 return true;
             },
             [this](std::string& id, std::string& errorText) {
                 // With AccountReadable off, the account callback fails with an error instead of
                 // returning an id.
                 if (!AccountReadable) {
                     errorText = "Hesap kaydi okunamadi.";
                     return false;
                 }
                 id = AccountPolicyId;
                 return true;
             }});
        if (!Previous)
            Previous = std::move(previous);
    }
    // Runs even after a test installs its own source directly, so the earlier source is back for
    // later tests.
    ~TFixedPolicySource() {
        if (Previous)
            SetBackupPolicySource(std::move(*Previous));
    }
};

// A policy named "P" built from the given masks only.
TBackupPolicy Policy(std::vector<std::string> includes, std::vector<std::string> excludes) {
    TBackupPolicy p;
    p.Name = "P";
    p.IncludePatterns = std::move(includes);
    p.ExcludePatterns = std::move(excludes);
    return p;
}

} // namespace

// Matching ignores letter case, ? stands for exactly one character, and [..] is a set that takes
// ranges and ! negation. * also matches the empty name. "abcabd" against "*abd" shows that a * can
// give back characters already taken. "notes.txt.bak" against "*.txt" shows the whole name must
// match.
TEST(BackupPolicy, MaskMatching) {
    struct Case {
        const char* Name;
        const char* Mask;
        bool Match;
    };
    const Case cases[] = {
        {"x.TMP", "*.tmp", true},        {"report.docx", "*.tmp", false}, {"a.txt", "?.txt", true},
        {"ab.txt", "?.txt", false},      {"~$a.xlsx", "~$*", true},       {"b1.log", "b[0-9].log", true},
        {"bx.log", "b[0-9].log", false}, {"bx.log", "b[!0-9].log", true}, {"B.LOG", "[a-c].log", true},
        {"a.txt", "a[.txt", false},      {"anything", "*", true},         {"", "*", true},
        {"a.tar.gz", "*.gz", true},      {"abcabd", "*abd", true},        {"notes.txt.bak", "*.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesFileMask(c.Name, c.Mask), c.Match) << c.Name << " ~ " << c.Mask;
}

TEST(BackupPolicy, ExcludesWinIncludesNarrowAndFoldersAreIgnored) {
    // With excludes only, every file is kept unless some exclude mask matches its name.
    const auto excludeOnly = Policy({}, {"*.tmp", "*.log"});
    EXPECT_TRUE(PolicyAllowsFile(excludeOnly, "/data/report.docx"));
    EXPECT_FALSE(PolicyAllowsFile(excludeOnly, "/data/trace.log"));
    EXPECT_FALSE(PolicyAllowsFile(excludeOnly, "/data/x.TMP"));

    // With both lists, a file must match an include mask and no exclude mask, so ~$a.xlsx is
    // dropped although it matches *.xlsx.
    const auto both = Policy({"*.xlsx"}, {"~$*"});
    EXPECT_TRUE(PolicyAllowsFile(both, "/data/a.xlsx"));
    EXPECT_FALSE(PolicyAllowsFile(both, "/data/~$a.xlsx"));
    EXPECT_FALSE(PolicyAllowsFile(both, "/data/b.docx"));
    // Masks see the file name only.
    EXPECT_FALSE(PolicyAllowsFile(Policy({"data*"}, {}), "/data/x.xlsx"));
    // A policy with no masks keeps everything.
    EXPECT_TRUE(PolicyAllowsFile(Policy({}, {}), "/any/thing"));
}

TEST(BackupPolicy, RecordFromArraysObjectsAndOtherValues) {
    // DahilListesi is an object keyed by index and HaricListesi is an array. Values are trimmed,
    // blank, empty and null entries are dropped, and the number 42 becomes the text "42".
    const auto json = TJson::parse(R"({"Ad":"Ofis","Aciklama":"d",
        "DahilListesi":{"0":"*.pdf","2":" *.doc ","3":""},
        "HaricListesi":[" ", 42, "*.tmp", null]})");
    const TBackupPolicy p = BackupPolicyFromJson("k", json);
    EXPECT_EQ(p.PolicyId, "k");
    EXPECT_EQ(p.Name, "Ofis");
    EXPECT_EQ(p.Description, "d");
    EXPECT_EQ(p.IncludePatterns, (std::vector<std::string>{"*.pdf", "*.doc"}));
    EXPECT_EQ(p.ExcludePatterns, (std::vector<std::string>{"42", "*.tmp"}));
    EXPECT_TRUE(p.HasRules());

    // A record without a name falls back to the key, and with no masks HasRules is false.
    const TBackupPolicy bare = BackupPolicyFromJson("safe_key", TJson::object());
    EXPECT_EQ(bare.Name, "safe_key");
    EXPECT_FALSE(bare.HasRules());

    EXPECT_EQ(BackupPolicySafeKey(" a.b/c#d$e[f]g\\h i "), "a_b_c_d_e_f_g_h_i");
}

TEST(BackupPolicy, LoadReadsTheSafeKeyCachesAndReportsErrors) {
    TScopedConfigDir dir;
    TFixedPolicySource source;
    // Nodes are read under the YedeklemePolitikalari/ folder plus the safe key.
    source.Nodes["YedeklemePolitikalari/a_b_c"] = R"({"Ad":"Abc","HaricListesi":["*.tmp"]})";
    // A valid JSON array where an object is expected gives the data-unreadable error.
    source.Nodes["YedeklemePolitikalari/bozuk"] = R"(["not","an","object"])";
    source.Install();

    TBackupPolicy p;
    std::string error;
    // "a.b/c" is read as the safe key a_b_c.
    ASSERT_TRUE(LoadBackupPolicy("a.b/c", p, error)) << error;
    EXPECT_EQ(p.PolicyId, "a_b_c");
    EXPECT_EQ(p.Name, "Abc");
    // "A_B_C" needs no second node read, so the cache lookup ignores letter case.
    ASSERT_TRUE(LoadBackupPolicy("A_B_C", p, error));
    EXPECT_EQ(source.NodeReads, 1) << "the second read within 120 seconds comes from the cache";

    // A blank id fails with its own error, before any read.
    EXPECT_FALSE(LoadBackupPolicy("  ", p, error));
    EXPECT_EQ(error, "Politika kimligi bos.");
    // The source answers "null" for the missing path, which becomes the not-found error naming the
    // id.
    EXPECT_FALSE(LoadBackupPolicy("yok", p, error));
    EXPECT_EQ(error, "Yedekleme politikasi Firebase'de bulunamadi: yok");
    EXPECT_FALSE(LoadBackupPolicy("bozuk", p, error));
    EXPECT_EQ(error, "Yedekleme politikasi verisi okunamadi: bozuk");

    // An exception thrown by the source is caught and its text appended to the read error. The
    // account callback is left empty here.
    SetBackupPolicySource({[](const std::string&, std::string&, std::string&) -> bool {
                               throw EVaultrixError("baglanti koptu");
                           },
                           {}});
    EXPECT_FALSE(LoadBackupPolicy("x", p, error));
    EXPECT_EQ(error, "Yedekleme politikasi okunurken hata: baglanti koptu");
}

TEST(BackupPolicy, ApplyFiltersFailsOrGoesOnUnfiltered) {
    TScopedConfigDir dir;
    TFixedPolicySource source;
    source.Nodes["YedeklemePolitikalari/ofis"] =
        R"({"Ad":"Ofis","DahilListesi":["*.txt"],"HaricListesi":["*.tmp"]})";
    source.Install();
    TBackupPlan plan;
    plan.Name = "Belgeler";
    plan.SourceFolder = "/src";
    std::vector<std::string> reports;
    // Each report is stored as stage|message|active so one string comparison checks all three.
    TStageReporter report = [&](const TBackupPlan&, const std::string& stage, const std::string& message,
                                bool, const std::string& active) {
        reports.push_back(stage + "|" + message + "|" + active);
    };
    const std::vector<std::string> all = {"/src/a.txt", "/src/b.tmp", "/src/sub/c.txt", "/src/d.doc"};

    // No policy assigned: nothing filtered, nothing reported.
    auto files = all;
    // AccountPolicyId starts empty, so no policy is assigned.
    ApplyBackupPolicy(plan, files, report);
    EXPECT_EQ(files, all);
    EXPECT_TRUE(reports.empty());

    // The assigned id is trimmed before loading.
    source.AccountPolicyId = " ofis ";
    files = all;
    ApplyBackupPolicy(plan, files, report);
    // Only *.txt names survive, c.txt in a subfolder included, since masks see names only. The
    // original order is kept.
    EXPECT_EQ(files, (std::vector<std::string>{"/src/a.txt", "/src/sub/c.txt"}));
    ASSERT_EQ(reports.size(), 1u);
    // One report at the upload stage with the before and after counts, 4 and 2, and the plan's
    // source folder as the active item.
    EXPECT_EQ(
        reports[0],
        "Klasor Upload|Yedekleme politikasi \"Ofis\" uygulandi: 4 dosyadan 2 tanesi yedeklenecek.|/src");

    // An empty list reads nothing.
    std::vector<std::string> none;
    source.AccountReadable = false;
    ApplyBackupPolicy(plan, none, report);
    // No error is thrown although the account cannot be read, since nothing is looked up for an
    // empty list.
    EXPECT_TRUE(none.empty());

    // The account cannot be read: unfiltered.
    files = all;
    // A failing account read leaves the list unfiltered and throws nothing.
    ApplyBackupPolicy(plan, files, report);
    EXPECT_EQ(files, all);

    // An assigned policy that cannot be read stops the run.
    source.AccountReadable = true;
    // An assigned id with no node makes the load fail, and that failure is thrown as
    // EVaultrixError wrapping the load error.
    source.AccountPolicyId = "silinmis";
    files = all;
    try {
        ApplyBackupPolicy(plan, files, report);
        FAIL() << "expected an error";
    } catch (const EVaultrixError& e) {
        EXPECT_STREQ(e.what(),
                     "Hesaba atanan yedekleme politikasi okunamadi: Yedekleme politikasi Firebase'de "
                     "bulunamadi: silinmis");
    }
}
