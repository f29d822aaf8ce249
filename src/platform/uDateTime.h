#pragma once
// Local date-time values as the stored files use them: days since 1899-12-30 with the time of
// day as fraction, 0 meaning "never".
#include <ctime>
#include <string>
#include <string_view>

namespace vaultrix {

using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
TDateTimeParts DecodeDateTime(TDateTime value);

TDateTime Now(); // local time of the machine
TDateTime UnixToLocalDateTime(std::time_t t);
std::time_t LocalDateTimeToUnix(TDateTime value);

// Day of the week, 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);
// Whole minutes / seconds from a to b (b later gives a positive count), truncated toward zero.
long long MinutesBetween(TDateTime a, TDateTime b);
long long SecondsBetween(TDateTime a, TDateTime b);
TDateTime IncMinute(TDateTime value, long long minutes);
TDateTime IncSecond(TDateTime value, long long seconds);

// "yyyy-mm-dd hh:nn:ss", 24-hour clock, independent of regional settings.
std::string FormatDateTimeISO(TDateTime value);
// The fixed form above; seconds required.
bool TryParseDateTimeISO(std::string_view text, TDateTime& value);
// The machine's regional form; on Linux the Turkish "dd.mm.yyyy hh:nn[:ss]" and date-only forms.
bool TryParseDateTimeRegional(std::string_view text, TDateTime& value);

} // namespace vaultrix
