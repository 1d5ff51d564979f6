#ifndef CORVANE_TIME_PROPERTIES_H
#define CORVANE_TIME_PROPERTIES_H

#include "corvane/export.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane {

// An instant: nanoseconds since 1970-01-01T00:00:00 UTC, so 1677-09-21 to 2262-04-11.
// Calendar work is UTC in the proleptic Gregorian calendar.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Ordered from the lowest frequency to the highest; validation relies on the order.
enum class TimeFrequency : int32_t {
    YEARLY = 0,
    MONTHLY = 1,
    WEEKLY = 2,
    DAILY = 3,
    HOURLY = 4,
};

// "yearly", "monthly", "weekly", "daily" or "hourly".
CORVANE_EXPORT std::string frequency_to_string(TimeFrequency frequency);
// The exact lower-case text only; anything else throws std::invalid_argument "Unknown frequency: ".
CORVANE_EXPORT TimeFrequency frequency_from_string(const std::string& text);

// What a time dimension adds to a plain one.
struct CORVANE_EXPORT TimeProperties {
    TimeFrequency frequency = TimeFrequency::YEARLY;
    // The coordinate of the file's first record along this dimension.
    int64_t initial_value = 0;
    // Index of the enclosing time dimension in the metadata's dimensions, -1 for none.
    int64_t parent_dimension_index = -1;

    void set_initial_value(int64_t value) { initial_value = value; }
    void set_parent_dimension_index(int64_t index) { parent_dimension_index = index; }

    // The period number within the natural enclosing period: month of the year, day of the
    // month, hour of the day (1 to 24). YEARLY and WEEKLY throw std::invalid_argument.
    int64_t datetime_to_int(DateTime datetime) const;

    // `datetime` moved by (value - initial_value) periods. Months and years keep the day of the
    // month, which runs on into the next month when the target month is shorter. A result
    // outside the representable range throws std::runtime_error.
    DateTime add_offset_from_int(DateTime datetime, int64_t value) const;

    bool operator==(const TimeProperties&) const = default;
};

// 1 to 366.
CORVANE_EXPORT int64_t day_of_year(DateTime datetime);

// The 1-based coordinate of `datetime` along a dimension of `frequency` whose enclosing time
// dimension has `parent_frequency`. Pairs without a position throw std::logic_error.
CORVANE_EXPORT int64_t time_dimension_position(DateTime datetime, TimeFrequency frequency, TimeFrequency parent_frequency);

}  // namespace corvane

#endif
