/*
 * Decides which positions of one dimension an aggregation reduces over, and builds the metadata
 * left once that dimension is removed. bounds gives the candidate span along the aggregated
 * dimension, and is_record screens each candidate against every time dimension; both ask the
 * RecordCalendar to fill the sizes_ scratch, so one object serves one caller at a time.
 * metadata_without_dimension erases the dimension and reattaches time parents. When it removes a
 * top-level time dimension, it moves the initial datetime back to the start of that dimension's
 * first period, then resets every time dimension's initial value.
 */
#include "expression/aggregate_range.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "binary/calendar.h"
#include "expression/label_checks.h"

namespace corvane {

AggregationRange::AggregationRange(const BinaryMetadata& operand, size_t dimension)
    : operand_(operand),
      dimension_(dimension),
      check_(operand.dimensions[dimension].time_properties.has_value()),
      calendar_(operand),
      sizes_(operand.dimensions.size()) {}

AggregationRange::Bounds AggregationRange::bounds(std::span<int64_t> coordinates) const {
    const Dimension& aggregated = operand_.dimensions[dimension_];
    if (!aggregated.time_properties) {
        return {1, aggregated.size};
    }
    // The first, partial periods of the file start at the initial value: while every enclosing
    // time dimension stands at its own initial value.
    bool at_start = true;
    for (size_t i = 0; i < dimension_; ++i) {
        const auto& properties = operand_.dimensions[i].time_properties;
        if (properties && coordinates[i] != properties->initial_value) {
            at_start = false;
            break;
        }
    }
    // Example: a dimension declared with 31 positions whose calendar size here is 28 spans {1,
    // 28}; if its initial value is 15 and every earlier time dimension stands at its initial
    // value, it spans {15, 28}.
    const int64_t first = at_start ? std::max<int64_t>(aggregated.time_properties->initial_value, 1) : 1;
    // The dimension's own entry is overwritten with the first candidate before the calendar is
    // asked, so the sizes are computed at a real position; the caller's span keeps that value.
    coordinates[dimension_] = first;
    calendar_.sizes(coordinates, sizes_);
    return {first, std::min(sizes_[dimension_], aggregated.size)};
}

bool AggregationRange::is_record(std::span<const int64_t> coordinates) const {
    calendar_.sizes(coordinates, sizes_);
    bool at_start = true;
    for (size_t i = 0; i < operand_.dimensions.size(); ++i) {
        const Dimension& dimension = operand_.dimensions[i];
        if (!dimension.time_properties) {
            continue;
        }
        const int64_t coordinate = coordinates[i];
        const int64_t initial = dimension.time_properties->initial_value;
        // Time dimensions are checked in order; while all before stand at their initial values, a
        // coordinate below its own initial value precedes the first record. With initial values 3
        // and 10, coordinates (3, 9) are rejected but (4, 9) pass.
        if (coordinate < 1 || coordinate > std::min(sizes_[i], dimension.size) || (at_start && coordinate < initial)) {
            return false;
        }
        at_start = at_start && coordinate == initial;
    }
    return true;
}

namespace {

// Midnight (or the hour) at which the initial datetime's period of `frequency` begins; weeks are
// counted from 1 January, as initial values are. Nothing when that start precedes the range of
// datetimes (a period that begins before 1677-09-21).
std::optional<DateTime> period_start(DateTime datetime, TimeFrequency frequency) {
    using namespace calendar;
    const int64_t day = day_number(datetime);
    const CivilDate date = civil_from_days(day);
    int64_t start_day = day;
    switch (frequency) {
        case TimeFrequency::YEARLY:
            start_day = days_from_civil(date.year, 1, 1);
            break;
        case TimeFrequency::MONTHLY:
            start_day = days_from_civil(date.year, date.month, 1);
            break;
        case TimeFrequency::WEEKLY:
            // Weeks start every seventh day from 1 January: day of year 10 gives (10 - 1) % 7 = 2,
            // so the week begins on day of year 8.
            start_day = day - (day_of_year(datetime) - 1) % 7;
            break;
        case TimeFrequency::DAILY:
            break;
        case TimeFrequency::HOURLY: {
            const int64_t count = datetime.time_since_epoch().count();
            int64_t start = 0;
            // Rounds down to the hour, with floor_mod keeping counts before the epoch on the
            // earlier hour; a subtraction that overflows yields nothing.
            if (__builtin_sub_overflow(count, floor_mod(count, nanoseconds_per_hour), &start)) {
                return std::nullopt;
            }
            return DateTime{std::chrono::nanoseconds{start}};
        }
    }
    return checked_datetime(start_day, 0);
}

}  // namespace

BinaryMetadata metadata_without_dimension(const BinaryMetadata& operand, size_t removed) {
    BinaryMetadata result = operand;
    const auto& removed_properties = operand.dimensions[removed].time_properties;
    const int64_t removed_parent = removed_properties ? removed_properties->parent_dimension_index : -1;
    const auto shifted = [removed](int64_t index) {
        return index > static_cast<int64_t>(removed) ? index - 1 : index;
    };
    result.dimensions.erase(result.dimensions.begin() + static_cast<std::ptrdiff_t>(removed));
    for (auto& dimension : result.dimensions) {
        if (!dimension.time_properties) {
            continue;
        }
        int64_t& parent = dimension.time_properties->parent_dimension_index;
        if (parent < 0) {
            parent = -1;
        } else if (parent == static_cast<int64_t>(removed)) {
            // A child of the removed dimension takes its grandparent: removing month from year,
            // month, day (parents -1, 0, 1) gives day the parent 0.
            parent = removed_parent < 0 ? -1 : shifted(removed_parent);
        } else {
            parent = shifted(parent);
        }
    }
    validate_metadata(result);
    if (!removed_properties) {
        return result;
    }
    if (removed_parent < 0) {
        // Keeping the old start instead would give a side file that disagrees with the values.
        const std::optional<DateTime> start = period_start(operand.initial_datetime, removed_properties->frequency);
        if (!start) {
            throw std::runtime_error("Cannot aggregate: the first period of time dimension '" +
                                     operand.dimensions[removed].name +
                                     "' starts before the earliest representable datetime (1677-09-21)");
        }
        result.initial_datetime = *start;
    }
    // As the side file will read back: the first time dimension starts at 1, the others where the
    // initial datetime stands within their parent's period.
    for (auto& dimension : result.dimensions) {
        if (!dimension.time_properties) {
            continue;
        }
        TimeProperties& properties = *dimension.time_properties;
        if (properties.parent_dimension_index < 0) {
            properties.set_initial_value(1);
        } else {
            const TimeFrequency parent = result.dimensions[properties.parent_dimension_index].time_properties->frequency;
            properties.set_initial_value(time_dimension_position(result.initial_datetime, properties.frequency, parent));
        }
    }
    return result;
}

}  // namespace corvane
