#ifndef CORVANE_SRC_BINARY_CALENDAR_H
#define CORVANE_SRC_BINARY_CALENDAR_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/time_properties.h"

// Civil-date arithmetic on day numbers (days since 1970-01-01), in constant time per call.
namespace corvane::calendar {

inline constexpr int64_t nanoseconds_per_second = 1'000'000'000;
inline constexpr int64_t nanoseconds_per_hour = 3'600 * nanoseconds_per_second;
inline constexpr int64_t nanoseconds_per_day = 24 * nanoseconds_per_hour;
inline constexpr int64_t nanoseconds_per_week = 7 * nanoseconds_per_day;

// Years wholly or partly inside the range of DateTime; anything outside cannot be represented.
inline constexpr int64_t first_representable_year = 1677;
inline constexpr int64_t last_representable_year = 2262;
// The exact ends of DateTime's range; whole seconds run from 1677-09-21T00:12:44 to
// 2262-04-11T23:47:16.
inline constexpr const char* representable_range = "1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807";

struct CivilDate {
    int64_t year;
    int64_t month;  // 1 to 12
    int64_t day;    // 1 to 31
};

// Rounds toward minus infinity.
int64_t floor_div(int64_t numerator, int64_t denominator);
// Never negative.
int64_t floor_mod(int64_t numerator, int64_t denominator);

bool is_leap_year(int64_t year);
int64_t days_in_month(int64_t year, int64_t month);
int64_t days_in_year(int64_t year);

// Day number of (year, month, 1) plus day - 1, so a day past the month's end runs on linearly.
// The year must lie within a few thousand years of the epoch.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
CivilDate civil_from_days(int64_t day_number);

int64_t day_number(DateTime datetime);
// Nanoseconds since midnight, 0 up to one day.
int64_t time_of_day(DateTime datetime);

// day_number days plus `nanoseconds`, or nothing when the sum leaves the range of DateTime.
std::optional<DateTime> checked_datetime(int64_t day_number, int64_t nanoseconds);
// a * b + c on signed 64 bits, or nothing on overflow.
std::optional<int64_t> checked_multiply_add(int64_t a, int64_t b, int64_t c);

// "%Y-%m-%dT%H:%M:%S" of the whole seconds (counted toward zero).
std::string format_datetime(DateTime datetime);
// The same 19 characters without allocating, for loops over many records.
std::array<char, 19> datetime_characters(DateTime datetime);

// Reads "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS" at the start of `text` as the stream time
// parser does: leading white space is skipped, the blank stands for any run of white space and
// 'T' matches either case; characters after the seconds are ignored. Nothing when the text has
// neither form or names a date or time that does not exist (a 31st of April, a 60th second);
// throws std::runtime_error when it names an instant outside the representable range.
std::optional<DateTime> parse_datetime(const std::string& text);

}  // namespace corvane::calendar

#endif
