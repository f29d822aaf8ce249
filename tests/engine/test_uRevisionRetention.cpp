// Which backups a plan's history keeps, as a table of histories and policies, plus the limits a
// policy must stay within.
#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/uRevisionRetention.h"
#include "platform/uDateTime.h"
#include "support/uParamName.h"

using namespace vaultrix;

namespace {

// Parses "yyyy-mm-dd hh:nn" by appending the seconds. If parsing fails, the test fails and names
// the text, and the returned time stays 0.
TDateTime At(const std::string& text) {
    TDateTime t = 0;
    EXPECT_TRUE(TryParseDateTimeISO(text + ":00", t)) << text;
    return t;
}

struct TKeepCase {
    const char* Name;
    // Rows give the counts as {last, daily, weekly, monthly, yearly}, as their titles show; for
    // example, {0, 0, 2, 0, 0} keeps the newest backup of each of the two latest weeks.
    TRevisionRetention Policy;
    // These are plain date-time texts. They are parsed by At, and the same texts are used to
    // report which backups are kept.
    std::vector<std::string> Backups; // "yyyy-mm-dd hh:nn", any order
    // Compared as a set, so only which times RevisionsToKeep marks matters, not the order of its
    // flags.
    std::set<std::string> Kept;
};

// A failing row prints its title, not a dump of its bytes.
void PrintTo(const TKeepCase& c, std::ostream* os) {
    *os << c.Name;
}

// Runs KeepsWhatTheRulesSay once for each row of kKeepCases.
class RevisionRetentionTable : public ::testing::TestWithParam<TKeepCase> {};

TEST_P(RevisionRetentionTable, KeepsWhatTheRulesSay) {
    const TKeepCase& c = GetParam();
    std::vector<std::string> names = c.Backups;
    std::vector<TDateTime> times;
    for (const auto& b : names)
        times.push_back(At(b));
    // The answer must not depend on the order the revisions came in.
    for (int round = 0; round < 2; ++round) {
        // The flags are index-aligned with times, so names[i] identifies the backup behind
        // keep[i].
        const std::vector<bool> keep = RevisionsToKeep(times, c.Policy);
        std::set<std::string> kept;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i])
                kept.insert(names[i]);
        EXPECT_EQ(kept, c.Kept) << c.Name << (round ? " (reversed)" : "");
        // Both vectors are reversed together, so names stay aligned with times in the second
        // round.
        std::reverse(times.begin(), times.end());
        std::reverse(names.begin(), names.end());
    }
}

// In the weekly rows, 2024-01-01 is a Monday and 2024-01-07 the Sunday that closes week 1, so the
// 01-07 23:00 and 01-08 01:00 backups fall in different weeks. When a rule has fewer periods with
// backups than its count, the oldest backup is kept as well.
const TKeepCase kKeepCases[] = {
    {"last three of five",
     {3, 0, 0, 0, 0},
     {"2024-03-01 02:00", "2024-03-02 02:00", "2024-03-03 02:00", "2024-03-04 02:00", "2024-03-05 02:00"},
     {"2024-03-03 02:00", "2024-03-04 02:00", "2024-03-05 02:00"}},
    {"daily: the newest of each day, days without backups skipped",
     {0, 3, 0, 0, 0},
     {"2024-03-01 09:00", "2024-03-02 09:00", "2024-03-02 21:00", "2024-03-05 09:00", "2024-03-06 08:00",
      "2024-03-06 23:59"},
     {"2024-03-02 21:00", "2024-03-05 09:00", "2024-03-06 23:59"}},
    {"weekly: ISO weeks end on Sunday",
     {0, 0, 2, 0, 0},
     {"2024-01-01 10:00", "2024-01-03 10:00", "2024-01-07 23:00", "2024-01-08 01:00"},
     {"2024-01-07 23:00", "2024-01-08 01:00"}},
    {"weekly across a new year: 2020 has 53 weeks",
     {0, 0, 2, 0, 0},
     {"2020-12-28 10:00", "2021-01-03 10:00", "2021-01-04 10:00"},
     {"2021-01-03 10:00", "2021-01-04 10:00"}},
    {"monthly: a month without runs never wipes history",
     {0, 0, 0, 3, 0},
     {"2024-01-10 02:00", "2024-01-20 02:00", "2024-03-05 02:00", "2024-03-25 02:00", "2024-04-01 02:00"},
     {"2024-01-20 02:00", "2024-03-25 02:00", "2024-04-01 02:00"}},
    {"yearly not yet filled: the oldest stays too",
     {0, 0, 0, 0, 5},
     {"2023-06-01 02:00", "2023-12-31 23:00", "2024-03-01 02:00"},
     {"2023-06-01 02:00", "2023-12-31 23:00", "2024-03-01 02:00"}},
    {"a filled rule lets the oldest go",
     {0, 0, 0, 0, 1},
     {"2023-06-01 02:00", "2024-03-01 02:00"},
     {"2024-03-01 02:00"}},
    {"kept when any rule keeps it",
     {1, 2, 0, 0, 0},
     {"2024-03-01 09:00", "2024-03-01 18:00", "2024-03-02 09:00", "2024-03-02 18:00"},
     {"2024-03-01 18:00", "2024-03-02 18:00"}},
    {"the defaults on two weeks of nightly runs",
     {7, 7, 4, 12, 2},
     {"2024-02-26 02:00", "2024-02-27 02:00", "2024-02-28 02:00", "2024-02-29 02:00", "2024-03-01 02:00",
      "2024-03-02 02:00", "2024-03-03 02:00", "2024-03-04 02:00", "2024-03-05 02:00", "2024-03-06 02:00",
      "2024-03-07 02:00", "2024-03-08 02:00", "2024-03-09 02:00", "2024-03-10 02:00"},
     // last 7 and daily 7: Mar 4-10; weekly: Mar 10, Mar 3 (and the oldest: 4 weeks not filled);
     // monthly: Mar 10, Feb 29
     {"2024-02-26 02:00", "2024-02-29 02:00", "2024-03-03 02:00", "2024-03-04 02:00", "2024-03-05 02:00",
      "2024-03-06 02:00", "2024-03-07 02:00", "2024-03-08 02:00", "2024-03-09 02:00", "2024-03-10 02:00"}},
    {"nothing asked: nothing kept (the engine keeps the head on its own)",
     {0, 0, 0, 0, 0},
     {"2024-03-01 02:00", "2024-03-02 02:00"},
     {}},
};

// Each row's title, passed through ParamName, becomes the test name that gtest reports.
INSTANTIATE_TEST_SUITE_P(Policies, RevisionRetentionTable, ::testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return test::ParamName(info.param.Name); });

TEST(RevisionRetention, IsoWeeksAndLimits) {
    // The key is the ISO week-year times 100 plus the week number. The Sunday 2021-01-03 therefore
    // belongs to week 53 of 2020, and 2024-12-30 to week 1 of 2025.
    EXPECT_EQ(IsoWeekKey(At("2021-01-03 12:00")), 202053);
    EXPECT_EQ(IsoWeekKey(At("2024-12-30 00:00")), 202501);
    EXPECT_EQ(IsoWeekKey(At("2024-01-07 23:59")), 202401);
    EXPECT_EQ(IsoWeekKey(At("2026-12-13 10:00")), 202650);

    EXPECT_EQ(ValidateRevisionRetention({7, 7, 4, 12, 2}), "");
    // A sum of exactly 190 passes; one more, as in the next check, is rejected with a message
    // naming the limit and the current sum.
    EXPECT_EQ(ValidateRevisionRetention({100, 60, 10, 10, 10}), "");
    EXPECT_EQ(
        ValidateRevisionRetention({100, 60, 10, 10, 11}),
        "Surum saklama sayilarinin toplami en fazla 190 olabilir (su an 191). Drive bir dosyanin en fazla "
        "200 surumunu kalici saklar.");
    // Any negative count is rejected, whatever the sum of the others.
    EXPECT_EQ(ValidateRevisionRetention({7, -1, 4, 12, 2}), "Surum saklama sayilari negatif olamaz.");
    // Huge counts must not wrap around to a small sum.
    EXPECT_NE(ValidateRevisionRetention({2147483647, 2147483647, 0, 0, 0}), "");
}

} // namespace
