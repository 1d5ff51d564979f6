/*
 * Converts time frequencies to and from their lowercase names, moves a datetime by whole periods
 * of a frequency, and finds a datetime's 1-based position along an inner time dimension, counted
 * from the start of its parent's period. Moves are checked against overflow and against the
 * representable years, and they throw std::runtime_error rather than return a wrapped or
 * out-of-range value. Position lookups accept only month, day and hour dimensions and throw
 * std::logic_error for year or week dimensions and for parents that cannot contain them.
 */
#include "corvane/time_properties.h"

#include <fmt/format.h>

#include <stdexcept>

#include "binary/calendar.h"

namespace corvane {

using namespace calendar;

std::string frequency_to_string(TimeFrequency frequency) {
    switch (frequency) {
        case TimeFrequency::YEARLY:
            return "yearly";
        case TimeFrequency::MONTHLY:
            return "monthly";
        case TimeFrequency::WEEKLY:
            return "weekly";
        case TimeFrequency::DAILY:
            return "daily";
        case TimeFrequency::HOURLY:
            return "hourly";
    }
    // Reached only for a value outside the five enumerators, such as an integer cast to
    // TimeFrequency.
    throw std::invalid_argument(fmt::format("Unknown frequency value: {}", static_cast<int32_t>(frequency)));
}

TimeFrequency frequency_from_string(const std::string& text) {
    // Matching is exact and case-sensitive: "Yearly" or " yearly" throws.
    for (const auto frequency : {TimeFrequency::YEARLY, TimeFrequency::MONTHLY, TimeFrequency::WEEKLY,
                                 TimeFrequency::DAILY, TimeFrequency::HOURLY}) {
        if (text == frequency_to_string(frequency)) {
            return frequency;
        }
    }
    throw std::invalid_argument("Unknown frequency: " + text);
}

namespace {

int64_t hour_of_day(DateTime datetime) {
    // 1-based hour: 00:00 through 00:59 gives 1, and 23:30 gives 24.
    return time_of_day(datetime) / nanoseconds_per_hour + 1;
}

[[noreturn]] void throw_out_of_range(DateTime datetime, int64_t offset, TimeFrequency frequency) {
    throw std::runtime_error(fmt::format("Datetime out of range: moving {} by {} {} periods leaves {}",
                                         format_datetime(datetime), offset, frequency_to_string(frequency),
                                         representable_range));
}

}  // namespace

int64_t TimeProperties::datetime_to_int(DateTime datetime) const {
    switch (frequency) {
        case TimeFrequency::MONTHLY:
            // MONTHLY gives the month 1 to 12, DAILY the day of the month 1 to 31; HOURLY gives
            // the hour of the day 1 to 24.
            return civil_from_days(day_number(datetime)).month;
        case TimeFrequency::DAILY:
            return civil_from_days(day_number(datetime)).day;
        case TimeFrequency::HOURLY:
            return hour_of_day(datetime);
        case TimeFrequency::YEARLY:
            throw std::invalid_argument(
                "YEARLY frequency extraction not implemented. This function should only be used for inner time "
                "dimensions.");
        case TimeFrequency::WEEKLY:
            throw std::invalid_argument(
                "WEEKLY frequency extraction not implemented. This function should only be used for inner time "
                "dimensions.");
    }
    throw std::invalid_argument(fmt::format("Unknown frequency value: {}", static_cast<int32_t>(frequency)));
}

DateTime TimeProperties::add_offset_from_int(DateTime datetime, int64_t value) const {
    int64_t offset = 0;
    // The offset is counted in periods from the initial value; a subtraction that would overflow
    // int64 throws instead of wrapping.
    if (__builtin_sub_overflow(value, initial_value, &offset)) {
        throw std::runtime_error(fmt::format("Datetime out of range: coordinate {} is too far from initial value {}",
                                             value, initial_value));
    }
    // A coordinate equal to the initial value returns the datetime untouched, even where a move
    // could not be represented.
    if (offset == 0) {
        return datetime;
    }
    const int64_t count = datetime.time_since_epoch().count();
    std::optional<int64_t> moved;
    switch (frequency) {
        case TimeFrequency::HOURLY:
            // Hours, days and weeks are fixed numbers of nanoseconds; checked_multiply_add yields
            // nothing on overflow, and the check after the switch then throws.
            moved = checked_multiply_add(offset, nanoseconds_per_hour, count);
            break;
        case TimeFrequency::DAILY:
            moved = checked_multiply_add(offset, nanoseconds_per_day, count);
            break;
        case TimeFrequency::WEEKLY:
            moved = checked_multiply_add(offset, nanoseconds_per_week, count);
            break;
        case TimeFrequency::MONTHLY:
        case TimeFrequency::YEARLY: {
            const CivilDate date = civil_from_days(day_number(datetime));
            // Any move of more than a few hundred years leaves the range; refuse it before the
            // civil arithmetic could overflow.
            constexpr int64_t limit = 12 * (last_representable_year - first_representable_year + 1);
            if (offset < -limit || offset > limit) {
                throw_out_of_range(datetime, offset, frequency);
            }
            // A yearly move keeps the month and day. For a monthly move, the month index is
            // counted from January of the same year: March moved by -5 gives index 2 - 5 = -3,
            // floor_div gives -1 year and floor_mod gives 9, so the result is October of the
            // previous year.
            int64_t year = date.year + offset;
            int64_t month = date.month;
            if (frequency == TimeFrequency::MONTHLY) {
                const int64_t month_index = (date.month - 1) + offset;
                year = date.year + floor_div(month_index, 12);
                month = floor_mod(month_index, 12) + 1;
            }
            if (year < first_representable_year || year > last_representable_year) {
                throw_out_of_range(datetime, offset, frequency);
            }
            // The day of the month and the time of day are carried over unchanged;
            // checked_datetime yields nothing when the result does not fit, and that also throws.
            const auto result = checked_datetime(days_from_civil(year, month, date.day), time_of_day(datetime));
            if (!result) {
                throw_out_of_range(datetime, offset, frequency);
            }
            return *result;
        }
    }
    if (!moved) {
        throw_out_of_range(datetime, offset, frequency);
    }
    return DateTime{std::chrono::nanoseconds{*moved}};
}

int64_t day_of_year(DateTime datetime) {
    const int64_t days = day_number(datetime);
    // 1 January gives 1 and 31 December of a leap year gives 366.
    return days - days_from_civil(civil_from_days(days).year, 1, 1) + 1;
}

int64_t time_dimension_position(DateTime datetime, TimeFrequency frequency, TimeFrequency parent_frequency) {
    const CivilDate date = civil_from_days(day_number(datetime));
    switch (frequency) {
        case TimeFrequency::YEARLY:
            throw std::logic_error(
                "YEARLY frequency not implemented. This function should only be used for inner time dimensions.");
        case TimeFrequency::WEEKLY:
            throw std::logic_error(
                "WEEKLY frequency not implemented. This function should only be used for inner time dimensions.");
        case TimeFrequency::MONTHLY:
            return date.month;
        case TimeFrequency::DAILY:
            switch (parent_frequency) {
                case TimeFrequency::YEARLY:
                    return day_of_year(datetime);
                case TimeFrequency::MONTHLY:
                    return date.day;
                case TimeFrequency::WEEKLY:
                    // Weeks under a WEEKLY parent are counted from 1 January, not from a weekday:
                    // 8 January is day 1 of the second week.
                    return (day_of_year(datetime) - 1) % 7 + 1;
                default:
                    throw std::logic_error("Invalid parent frequency " + frequency_to_string(parent_frequency) +
                                           " for DAILY dimension.");
            }
        case TimeFrequency::HOURLY:
            switch (parent_frequency) {
                case TimeFrequency::YEARLY:
                    // Hours under a year: 2 January at 05:30 gives (2 - 1) * 24 + 6 = 30.
                    return (day_of_year(datetime) - 1) * 24 + hour_of_day(datetime);
                case TimeFrequency::MONTHLY:
                    return (date.day - 1) * 24 + hour_of_day(datetime);
                case TimeFrequency::WEEKLY:
                    // As for days under a week, hours are counted from the week's first day, which
                    // falls on 1 January, 8 January and so on.
                    return (day_of_year(datetime) - 1) % 7 * 24 + hour_of_day(datetime);
                case TimeFrequency::DAILY:
                    return hour_of_day(datetime);
                default:
                    throw std::logic_error("Invalid parent frequency " + frequency_to_string(parent_frequency) +
                                           " for HOURLY dimension.");
            }
    }
    // Reached only for a frequency value outside the five enumerators.
    throw std::logic_error(fmt::format("Unknown frequency value: {}", static_cast<int32_t>(frequency)));
}

}  // namespace corvane
