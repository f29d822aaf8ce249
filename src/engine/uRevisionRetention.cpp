#include "engine/uRevisionRetention.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/uTextUtils.h"

namespace vaultrix {

std::string ValidateRevisionRetention(const TRevisionRetention& p) {
    for (int n : {p.KeepLast, p.KeepDaily, p.KeepWeekly, p.KeepMonthly, p.KeepYearly})
        if (n < 0)
            return "Surum saklama sayilari negatif olamaz.";
    const long long total =
        static_cast<long long>(p.KeepLast) + p.KeepDaily + p.KeepWeekly + p.KeepMonthly + p.KeepYearly;
    if (total > kMaxRevisionRetentionTotal)
        return Format(
            "Surum saklama sayilarinin toplami en fazla %d olabilir (su an %lld). Drive bir dosyanin "
            "en fazla 200 surumunu kalici saklar.",
            kMaxRevisionRetentionTotal, total);
    return {};
}

int IsoWeekKey(TDateTime value) {
    const TDateTimeParts d = DecodeDateTime(value);
    const TDateTime day = EncodeDateTime(d.Year, d.Month, d.Day);
    // Monday = 0 ... Sunday = 6; the Thursday of the same week decides the week's year.
    const int weekday = (DayOfWeek(day) + 5) % 7;
    const TDateTime thursday = day - weekday + 3;
    const int year = DecodeDateTime(thursday).Year;
    const int week = static_cast<int>(std::floor((thursday - EncodeDateTime(year, 1, 1)) / 7.0)) + 1;
    return year * 100 + week;
}

namespace {

enum class TPeriod { Day, Week, Month, Year };

long long PeriodKey(TDateTime t, TPeriod period) {
    const TDateTimeParts d = DecodeDateTime(t);
    switch (period) {
    case TPeriod::Day:
        return d.Year * 10000LL + d.Month * 100 + d.Day;
    case TPeriod::Week:
        return IsoWeekKey(t);
    case TPeriod::Month:
        return d.Year * 100LL + d.Month;
    case TPeriod::Year:
        return d.Year;
    }
    return 0;
}

} // namespace

std::vector<bool> RevisionsToKeep(const std::vector<TDateTime>& times, const TRevisionRetention& policy) {
    std::vector<bool> keep(times.size(), false);
    if (times.empty())
        return keep;
    // Newest first; equal times keep their given order so the result does not wobble.
    std::vector<size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });

    const int last = std::max(0, policy.KeepLast);
    for (size_t i = 0; i < order.size() && static_cast<int>(i) < last; ++i)
        keep[order[i]] = true;

    bool unfilled = false;
    const std::pair<TPeriod, int> rules[] = {{TPeriod::Day, policy.KeepDaily},
                                             {TPeriod::Week, policy.KeepWeekly},
                                             {TPeriod::Month, policy.KeepMonthly},
                                             {TPeriod::Year, policy.KeepYearly}};
    for (const auto& [period, count] : rules) {
        if (count <= 0)
            continue;
        int used = 0;
        bool any = false;
        long long lastKey = 0;
        for (size_t idx : order) {
            if (used >= count)
                break;
            const long long key = PeriodKey(times[idx], period);
            // The first backup met in a period is that period's newest.
            if (!any || key != lastKey) {
                keep[idx] = true;
                ++used;
                lastKey = key;
                any = true;
            }
        }
        unfilled = unfilled || used < count;
    }
    // A rule that could keep more periods than there are keeps the very first backup too, so a
    // short history is never thinned before it has grown into the rule.
    if (unfilled || static_cast<int>(order.size()) < last)
        keep[order.back()] = true;
    return keep;
}

} // namespace vaultrix
