#pragma once
// Which backups of a plan's history to keep: the last N, and the newest backup of each of the
// last days, ISO weeks, months and years that have a backup. A backup stays when any rule keeps
// it; while a rule has fewer periods than it may keep, the oldest backup stays as well. Times
// are local, so a day ends at local midnight like the rest of retention.
#include <string>
#include <vector>

#include "platform/uDateTime.h"

namespace vaultrix {

struct TRevisionRetention {
    int KeepLast = 7;
    int KeepDaily = 7;
    int KeepWeekly = 4;
    int KeepMonthly = 12;
    int KeepYearly = 2;
};

// Drive keeps at most 200 revisions of a file forever; the rest is room for the new head and
// revisions pinned by someone else.
inline constexpr int kMaxRevisionRetentionTotal = 190;

// Empty when the counts are usable; otherwise the reason, for the user.
std::string ValidateRevisionRetention(const TRevisionRetention& policy);

// `times` in any order; the result says for each index whether the policy keeps it.
std::vector<bool> RevisionsToKeep(const std::vector<TDateTime>& times, const TRevisionRetention& policy);

// ISO 8601 week of a local date: year * 100 + week (the week's year may differ from the date's).
int IsoWeekKey(TDateTime value);

} // namespace vaultrix
