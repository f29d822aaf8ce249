/*
 * Converts between calendar dates and a double-based date-time that counts days from 1899-12-30,
 * with the time of day as the fraction. Calendar math runs through a day count from 1970-01-01,
 * shifted by kEpochOffsetDays. Differences and increments go through whole milliseconds
 * (ToMillis/FromMillis) so that rounding in the double does not build up. Formatting and parsing
 * split values with DecodeDateTime and rebuild them with TryEncodeDateTime, which is the one place
 * ranges are checked.
 */
#include "platform/uDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Kept as a double so fractions of a day divide without integer truncation.
constexpr double kMsPerDay = 86400000.0;

// Days from 1970-01-01 for a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
    // Counts years from March, so February and its leap day fall at the end of a year. Tracing
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
    // 719468 gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: (153 * month + 2) / 5 adds up the 31/30-day month lengths
    // starting from March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of DaysFromCivil: shifts to the March-based era, takes the year of the era and the day
// of the year, then maps the month back to January-based form.
void CivilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Days from 1970-01-01 to 1899-12-30, which is -25569 (70 years plus 17 leap days to 1900-01-01,
// plus 2). Adding it to a value's day count gives days since 1970.
const long long kEpochOffsetDays = DaysFromCivil(1899, 12, 30);

// m must be 1..12. Leap years follow the Gregorian rule: 1900 gets 28 days in February, 2000 gets
// 29.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return (m == 2 && leap) ? 29 : days[m - 1];
}

// Milliseconds since 1899-12-30 00:00 for a value; negative values count the time forward from
// the day, as the classic encoding does.
long long ToMillis(TDateTime v) {
    // The fraction is taken by its absolute value, so -1.5 becomes -86400000 + 43200000 =
    // -43200000 ms. llround makes a value like 0.5 come out as exactly 12:00:00.000.
    double days = std::trunc(v);
    double frac = std::fabs(v - days);
    return static_cast<long long>(days) * 86400000LL + std::llround(frac * kMsPerDay);
}

TDateTime FromMillis(long long ms) {
    // Splits into whole days plus a remainder that is never negative. For example 90000000 ms
    // gives 1 day plus 3600000 ms, which is 1 + 1/24.
    long long days = ms / 86400000LL;
    long long rest = ms % 86400000LL;
    if (rest < 0) {
        days -= 1;
        rest += 86400000LL;
    }
    return static_cast<double>(days) + static_cast<double>(rest) / kMsPerDay;
}

} // namespace

// Rejects years outside 1..9999 and any out-of-range field, including a day beyond the month's
// length. On false, value is left untouched.
bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& value) {
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12)
        return false;
    if (p.Day < 1 || p.Day > DaysInMonth(p.Year, p.Month))
        return false;
    if (p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 || p.Second > 59 ||
        p.MilliSecond < 0 || p.MilliSecond > 999)
        return false;
    double days = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day) - kEpochOffsetDays);
    double frac = (p.Hour * 3600000.0 + p.Minute * 60000.0 + p.Second * 1000.0 + p.MilliSecond) / kMsPerDay;
    // Before the epoch the time of day is subtracted, so 1899-12-29 12:00 encodes as -1.5, not
    // -0.5.
    value = days >= 0 ? days + frac : days - frac;
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
    TDateTime v = 0;
    TryEncodeDateTime({year, month, day, hour, minute, second, 0}, v);
    return v;
}

// Division truncates toward zero, so a negative remainder moves one day back. For -1.5: ms
// -43200000, days 0, rest -43200000, which becomes day -1 at 12:00, i.e. 1899-12-29.
TDateTimeParts DecodeDateTime(TDateTime value) {
    long long ms = ToMillis(value);
    long long days = ms / 86400000LL;
    long long rest = ms % 86400000LL;
    if (rest < 0) {
        days -= 1;
        rest += 86400000LL;
    }
    TDateTimeParts p;
    CivilFromDays(days + kEpochOffsetDays, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(rest / 3600000);
    p.Minute = static_cast<int>(rest / 60000 % 60);
    p.Second = static_cast<int>(rest / 1000 % 60);
    p.MilliSecond = static_cast<int>(rest % 1000);
    return p;
}

TDateTime UnixToLocalDateTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    TDateTime v = 0;
    TryEncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0}, v);
    return v;
}

// tm_isdst -1 lets mktime work out daylight saving for the local zone itself.
std::time_t LocalDateTimeToUnix(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The millisecond part comes from the same clock reading as the seconds, so the two cannot come
// from different moments.
TDateTime Now() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    TDateTime v = 0;
    TryEncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(ms)},
                      v);
    return v;
}

// Uses floor of the value. For 2.0 (1900-01-01), idx is 2, giving Monday. idx 0 is turned into 7
// so the range is 1..7.
int DayOfWeek(TDateTime value) {
    long long days = static_cast<long long>(std::floor(value));
    // 1899-12-30 was a Saturday (7).
    long long idx = ((days % 7) + 7) % 7; // 0 = Saturday
    return static_cast<int>(idx == 0 ? 7 : idx);
}

long long MinutesBetween(TDateTime a, TDateTime b) {
    // Integer division truncates toward zero, so 90 seconds back gives -1 minute.
    return (ToMillis(b) - ToMillis(a)) / 60000LL;
}
long long SecondsBetween(TDateTime a, TDateTime b) {
    return (ToMillis(b) - ToMillis(a)) / 1000LL;
}
TDateTime IncMinute(TDateTime value, long long minutes) {
    return FromMillis(ToMillis(value) + minutes * 60000LL);
}
TDateTime IncSecond(TDateTime value, long long seconds) {
    return FromMillis(ToMillis(value) + seconds * 1000LL);
}

std::string FormatDateTimeISO(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
    return buf;
}

namespace {

// Reads exactly `width` digits (or 1..width when `flexible`) at pos.
bool ReadNumber(std::string_view s, size_t& pos, int minWidth, int maxWidth, int& out) {
    int n = 0, v = 0;
    while (pos < s.size() && n < maxWidth && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    if (n < minWidth)
        return false;
    out = v;
    return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

bool ParseTimePart(std::string_view s, size_t& pos, TDateTimeParts& p, bool secondsRequired) {
    // Hour and minute take one or two digits each. The seconds part is optional unless
    // secondsRequired is set.
    if (!ReadNumber(s, pos, 1, 2, p.Hour) || !Expect(s, pos, ':') || !ReadNumber(s, pos, 1, 2, p.Minute))
        return false;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!ReadNumber(s, pos, 1, 2, p.Second))
            return false;
    } else if (secondsRequired) {
        return false;
    }
    return true;
}

bool ParseIsoDate(std::string_view s, size_t& pos, TDateTimeParts& p) {
    return ReadNumber(s, pos, 4, 4, p.Year) && Expect(s, pos, '-') && ReadNumber(s, pos, 1, 2, p.Month) &&
           Expect(s, pos, '-') && ReadNumber(s, pos, 1, 2, p.Day);
}

bool ParseDottedDate(std::string_view s, size_t& pos, TDateTimeParts& p) {
    return ReadNumber(s, pos, 1, 2, p.Day) && Expect(s, pos, '.') && ReadNumber(s, pos, 1, 2, p.Month) &&
           Expect(s, pos, '.') && ReadNumber(s, pos, 4, 4, p.Year);
}

// A date, then optionally blanks and a time, then optionally fractions of a second (dropped).
bool ParseDateTime(std::string_view text, bool (*parseDate)(std::string_view, size_t&, TDateTimeParts&),
                   bool secondsRequired, TDateTime& value) {
    // Time fields start at zero so that a date-only text encodes as midnight.
    std::string s = Trim(text);
    size_t pos = 0;
    TDateTimeParts p;
    p.Hour = p.Minute = p.Second = 0;
    if (!parseDate(s, pos, p))
        return false;
    if (pos < s.size()) {
        // Exactly one space must follow the date before any further blanks. Anything else after
        // the date fails.
        if (s[pos] != ' ')
            return false;
        while (pos < s.size() && s[pos] == ' ')
            ++pos;
        if (!ParseTimePart(s, pos, p, secondsRequired))
            return false;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            int ignored = 0;
            if (!ReadNumber(s, pos, 1, 9, ignored))
                return false;
        }
    }
    // Trailing text fails the parse, and TryEncodeDateTime then rejects impossible dates such as
    // 31.02.
    return pos == s.size() && TryEncodeDateTime(p, value);
}

} // namespace

bool TryParseDateTimeISO(std::string_view text, TDateTime& value) {
    return ParseDateTime(text, ParseIsoDate, true, value);
}

// For example "05.03.2024 9:07" gives 2024-03-05 09:07:00. The ISO form is tried only after the
// dotted one fails.
bool TryParseDateTimeRegional(std::string_view text, TDateTime& value) {
    // Turkish regional form first, then the ISO date with an optional short time.
    return ParseDateTime(text, ParseDottedDate, false, value) ||
           ParseDateTime(text, ParseIsoDate, false, value);
}

} // namespace vaultrix
