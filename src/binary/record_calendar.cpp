#include "binary/record_calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "binary/calendar.h"

namespace corvane {

using namespace calendar;

namespace {

// Days of the years the range touches. A period may start before the range (September 1677 for a
// file from the 22nd, also when months are innermost) while its records lie inside it; civil
// arithmetic stays exact here. Whether a record is inside is judged on its own datetime.
const int64_t first_calendar_day = days_from_civil(first_representable_year, 1, 1);
const int64_t last_calendar_day = days_from_civil(last_representable_year, 12, 31);

bool in_representable_years_days(int64_t day) {
    return day >= first_calendar_day && day <= last_calendar_day;
}

bool in_representable_years(int64_t year) {
    return year >= first_representable_year && year <= last_representable_year;
}

bool is_calendar_sized(TimeFrequency child, TimeFrequency parent) {
    return (child == TimeFrequency::DAILY || child == TimeFrequency::HOURLY) &&
           (parent == TimeFrequency::YEARLY || parent == TimeFrequency::MONTHLY);
}

int64_t checked_add(int64_t a, int64_t b, bool& overflow) {
    int64_t sum = 0;
    overflow = __builtin_add_overflow(a, b, &sum) || overflow;
    return sum;
}

int64_t checked_subtract(int64_t a, int64_t b, bool& overflow) {
    int64_t difference = 0;
    overflow = __builtin_sub_overflow(a, b, &difference) || overflow;
    return difference;
}

}  // namespace

RecordCalendar::RecordCalendar(const BinaryMetadata& metadata)
    : metadata_(metadata), walk_sizes_(metadata.dimensions.size()) {
    const DateTime initial = metadata.initial_datetime;
    const int64_t count = initial.time_since_epoch().count();
    initial_day_ = day_number(initial);
    initial_time_of_day_ = time_of_day(initial);
    initial_hour_ = floor_div(count, nanoseconds_per_hour);
    const CivilDate date = civil_from_days(initial_day_);
    initial_day_of_month_ = date.day;

    const auto& dimensions = metadata.dimensions;
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (!dimensions[i].time_properties) {
            continue;
        }
        const TimeProperties& properties = *dimensions[i].time_properties;
        // Metadata built in code is not validated; a time dimension without positions would make
        // the walk step one by one through the dimension before it.
        if (dimensions[i].size < 1) {
            throw std::invalid_argument(
                fmt::format("Dimension size at index {} must be positive, got {}", i, dimensions[i].size));
        }
        Axis axis{i, properties.frequency, properties.initial_value, -1, 0};
        if (axes_.empty()) {
            switch (axis.frequency) {
                case TimeFrequency::YEARLY:
                    axis.origin = date.year;
                    break;
                case TimeFrequency::MONTHLY:
                    axis.origin = date.year * 12 + date.month - 1;
                    break;
                case TimeFrequency::WEEKLY:
                    // Weeks are counted from 1 January of the initial year, as initial values are.
                    axis.origin = initial_day_ - (day_of_year(initial) - 1) % 7;
                    break;
                case TimeFrequency::DAILY:
                    axis.origin = initial_day_;
                    break;
                case TimeFrequency::HOURLY:
                    axis.origin = initial_hour_;
                    break;
            }
        } else {
            for (size_t a = 0; a < axes_.size(); ++a) {
                if (static_cast<int64_t>(axes_[a].dimension) == properties.parent_dimension_index) {
                    axis.parent = static_cast<int>(a);
                }
            }
            if (axis.parent < 0) {
                throw std::logic_error(fmt::format("Time dimension '{}' has an invalid parent dimension index {}",
                                                   dimensions[i].name, properties.parent_dimension_index));
            }
            const TimeFrequency parent_frequency = axes_[axis.parent].frequency;
            if (axis.frequency == TimeFrequency::MONTHLY && parent_frequency != TimeFrequency::YEARLY) {
                throw std::logic_error("Invalid parent/child frequency combination: monthly inside " +
                                       frequency_to_string(parent_frequency));
            }
            const int64_t position = time_dimension_position(initial, axis.frequency, parent_frequency);
            bool overflow = false;
            axis.origin = checked_subtract(position - 1, axis.initial_value, overflow);
            if (overflow) {
                throw std::logic_error(fmt::format("Time dimension '{}' has an invalid initial value {}",
                                                   dimensions[i].name, axis.initial_value));
            }
        }
        axes_.push_back(axis);
    }
    periods_.resize(axes_.size());
    starts_at_initial_.resize(axes_.size());
}

void RecordCalendar::check_arity(std::span<const int64_t> coordinates) const {
    if (coordinates.size() != metadata_.dimensions.size()) {
        throw std::invalid_argument(
            fmt::format("Expected {} coordinates, got {}", metadata_.dimensions.size(), coordinates.size()));
    }
}

void RecordCalendar::compute_periods(std::span<const int64_t> coordinates) const {
    for (size_t a = 0; a < axes_.size(); ++a) {
        const Axis& axis = axes_[a];
        const int64_t coordinate = coordinates[axis.dimension];
        bool overflow = false;
        // The first axis counts from the initial period; later ones from their parent's start.
        const int64_t steps = axis.parent < 0 ? checked_subtract(coordinate, axis.initial_value, overflow)
                                              : checked_add(coordinate, axis.origin, overflow);
        const bool first = axis.parent < 0;
        const PeriodStart parent = first ? PeriodStart{0, 0} : periods_[axis.parent];
        PeriodStart start{0, 0};
        bool valid = !overflow;
        switch (axis.frequency) {
            case TimeFrequency::YEARLY:
            case TimeFrequency::MONTHLY: {
                int64_t month_index = 0;
                if (axis.frequency == TimeFrequency::YEARLY) {
                    month_index = checked_add(axis.origin, steps, overflow);
                    valid = valid && !overflow && in_representable_years(month_index);
                    month_index = valid ? month_index * 12 : 0;
                } else {
                    const int64_t base = first ? axis.origin : civil_from_days(parent.day).year * 12;
                    month_index = checked_add(base, steps, overflow);
                    valid = valid && !overflow && in_representable_years(floor_div(month_index, 12));
                }
                if (valid) {
                    start.day = days_from_civil(floor_div(month_index, 12), floor_mod(month_index, 12) + 1, 1);
                }
                break;
            }
            case TimeFrequency::WEEKLY: {
                int64_t days = 0;
                overflow = overflow || __builtin_mul_overflow(steps, int64_t{7}, &days);
                start.day = checked_add(first ? axis.origin : parent.day, days, overflow);
                valid = valid && !overflow;
                break;
            }
            case TimeFrequency::DAILY:
                start.day = checked_add(first ? axis.origin : parent.day, steps, overflow);
                valid = valid && !overflow;
                break;
            case TimeFrequency::HOURLY:
                start.hour = checked_add(first ? axis.origin : parent.day * 24, steps, overflow);
                valid = valid && !overflow;
                start.day = floor_div(start.hour, 24);
                break;
        }
        // The periods need only be days the calendar can count with; the record itself is judged
        // by record_datetime.
        if (!valid || !in_representable_years_days(start.day)) {
            throw_out_of_range(axis.dimension, coordinate);
        }
        periods_[a] = start;
    }
}

void RecordCalendar::throw_out_of_range(size_t dimension, int64_t coordinate) const {
    throw std::runtime_error(fmt::format("Datetime out of range: dimension '{}' at {} leaves {}",
                                         metadata_.dimensions[dimension].name, coordinate, representable_range));
}

DateTime RecordCalendar::datetime(std::span<const int64_t> coordinates) const {
    check_arity(coordinates);
    if (axes_.empty()) {
        return metadata_.initial_datetime;
    }
    if (axes_.size() == 1) {
        const TimeProperties& properties = *metadata_.dimensions[axes_[0].dimension].time_properties;
        return properties.add_offset_from_int(metadata_.initial_datetime, coordinates[axes_[0].dimension]);
    }
    compute_periods(coordinates);
    return record_datetime(coordinates);
}

DateTime RecordCalendar::record_datetime(std::span<const int64_t> coordinates) const {
    const Axis& innermost = axes_.back();
    const PeriodStart& period = periods_.back();
    std::optional<DateTime> result;
    switch (innermost.frequency) {
        case TimeFrequency::HOURLY: {
            const int64_t within_hour =
                floor_mod(metadata_.initial_datetime.time_since_epoch().count(), nanoseconds_per_hour);
            if (const auto count = checked_multiply_add(period.hour, nanoseconds_per_hour, within_hour)) {
                result = DateTime{std::chrono::nanoseconds{*count}};
            }
            break;
        }
        case TimeFrequency::DAILY:
            result = checked_datetime(period.day, initial_time_of_day_);
            break;
        case TimeFrequency::MONTHLY: {
            // The initial day of the month, kept inside the record's month.
            const CivilDate month = civil_from_days(period.day);
            const int64_t day = std::min(initial_day_of_month_, days_in_month(month.year, month.month));
            result = checked_datetime(period.day + day - 1, initial_time_of_day_);
            break;
        }
        case TimeFrequency::YEARLY:
        case TimeFrequency::WEEKLY:
            // Only the first time dimension can have these frequencies.
            throw std::logic_error("Invalid parent/child frequency combination: " +
                                   frequency_to_string(innermost.frequency) + " inside " +
                                   frequency_to_string(axes_[innermost.parent].frequency));
    }
    if (!result) {
        throw_out_of_range(innermost.dimension, coordinates[innermost.dimension]);
    }
    return *result;
}

void RecordCalendar::calendar_sizes(std::span<const int64_t> coordinates, std::span<int64_t> sizes,
                                    bool within_declared) const {
    for (size_t i = 0; i < metadata_.dimensions.size(); ++i) {
        sizes[i] = metadata_.dimensions[i].size;
    }
    if (axes_.size() < 2) {
        return;
    }
    compute_periods(coordinates);
    for (size_t a = 1; a < axes_.size(); ++a) {
        const Axis& axis = axes_[a];
        const TimeFrequency parent_frequency = axes_[axis.parent].frequency;
        if (!is_calendar_sized(axis.frequency, parent_frequency)) {
            continue;
        }
        const CivilDate parent = civil_from_days(periods_[axis.parent].day);
        int64_t count = parent_frequency == TimeFrequency::YEARLY ? days_in_year(parent.year)
                                                                   : days_in_month(parent.year, parent.month);
        if (axis.frequency == TimeFrequency::HOURLY) {
            count *= 24;
        }
        sizes[axis.dimension] = within_declared ? std::min(count, sizes[axis.dimension]) : count;
    }
}

void RecordCalendar::sizes(std::span<const int64_t> coordinates, std::span<int64_t> sizes) const {
    check_arity(coordinates);
    calendar_sizes(coordinates, sizes, false);
    if (axes_.size() >= 2) {
        // The sizes of a record are asked for that record, which must exist.
        record_datetime(coordinates);
    }
}

bool RecordCalendar::advance(std::vector<int64_t>& coordinates) const {
    if (coordinates.empty()) {
        return false;
    }
    check_arity(coordinates);
    const auto& dimensions = metadata_.dimensions;
    // A file has no slot beyond a dimension's declared size, so the walk never goes past it even
    // where the calendar has more positions.
    calendar_sizes(coordinates, walk_sizes_, true);
    int64_t position = static_cast<int64_t>(coordinates.size()) - 1;
    while (true) {
        while (true) {
            if (position < 0) {
                return false;
            }
            if (coordinates[position] >= walk_sizes_[position]) {
                coordinates[position] = 1;
                --position;
            } else {
                ++coordinates[position];
                break;
            }
        }
        // A time dimension starts at its initial value only while every time dimension above it
        // stands at its own: that is the file's first, partial periods. Later periods are whole
        // and start at 1. Parents come first, so a parent raised here is raised for its children.
        for (size_t a = 0; a < axes_.size(); ++a) {
            const Axis& axis = axes_[a];
            int64_t& coordinate = coordinates[axis.dimension];
            const bool above_at_initial = axis.parent < 0 || starts_at_initial_[axis.parent];
            if (axis.parent >= 0 && above_at_initial && coordinate < axis.initial_value) {
                coordinate = axis.initial_value;
            }
            starts_at_initial_[a] = above_at_initial && coordinate == axis.initial_value;
        }
        calendar_sizes(coordinates, walk_sizes_, true);
        // Starting over at an initial value can name a day the period lacks (29 February of a
        // common year): nothing with this prefix exists, so carry past it.
        size_t invalid = dimensions.size();
        for (const Axis& axis : axes_) {
            if (coordinates[axis.dimension] > walk_sizes_[axis.dimension]) {
                invalid = std::min(invalid, axis.dimension);
            }
        }
        if (invalid == dimensions.size()) {
            if (axes_.size() >= 2) {
                // The walk reaches only records that exist: one past the range is refused here.
                record_datetime(coordinates);
            }
            return true;
        }
        for (size_t i = invalid; i < coordinates.size(); ++i) {
            coordinates[i] = 1;
        }
        position = static_cast<int64_t>(invalid) - 1;
    }
}

std::optional<RecordCalendar::Mismatch> RecordCalendar::find_mismatch(std::span<const int64_t> coordinates) const {
    if (axes_.size() < 2) {
        return std::nullopt;
    }
    const DateTime record = datetime(coordinates);
    for (size_t a = 1; a < axes_.size(); ++a) {
        const Axis& axis = axes_[a];
        const TimeFrequency parent_frequency = axes_[axis.parent].frequency;
        // Within a week every slot is a real day or hour: weeks run on across 1 January, so the
        // count from 1 January would disagree with the week's own days.
        if (parent_frequency == TimeFrequency::WEEKLY) {
            continue;
        }
        const int64_t implied = time_dimension_position(record, axis.frequency, parent_frequency);
        if (implied != coordinates[axis.dimension]) {
            return Mismatch{axis.dimension, implied};
        }
    }
    return std::nullopt;
}

}  // namespace corvane
