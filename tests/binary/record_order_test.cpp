/*
 * These tests check the record order of binary files that have time dimensions. `first_dimensions`
 * and `next_dimensions` walk the coordinates, and the walk is compared with two reference models
 * built here. `calendar_positions` steps through real datetimes and turns each into coordinates.
 * `moved_datetime` and `moved_next` read a record by applying each time dimension's offset to the
 * initial datetime in turn. For every walked record, `RecordCalendar::find_mismatch` must report
 * nothing and `RecordCalendar::datetime` must give a plausible time. The cases are worked
 * examples, parametrised calendars, exhaustive grids and seeded random starts near the low end of
 * the datetime range; further tests check that bad sizes, initial values and out-of-range
 * datetimes are refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <optional>
#include <set>
#include <stdexcept>

#include "binary/record_calendar.h"
#include "binary_test_support.h"
#include "corvane/binary_metadata.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::at;
using test::error_message;
using test::read_back;
using test::text;
using Coordinates = std::vector<int64_t>;

// Collects the full record order by calling `next_dimensions` until it returns nullopt.
// `first_dimensions` gives a plain coordinate vector, so the first record is always pushed, even
// for metadata without dimensions. An order that never ends would hang here.
std::vector<Coordinates> walk(const BinaryMetadata& metadata) {
    std::vector<Coordinates> records;
    std::optional<Coordinates> current = first_dimensions(metadata);
    while (current) {
        records.push_back(*current);
        current = next_dimensions(metadata, *current);
    }
    return records;
}

// The datetime reached by moving the initial datetime dimension by dimension, each move starting
// where the previous one ended.
DateTime moved_datetime(const BinaryMetadata& metadata, const Coordinates& coordinates) {
    DateTime datetime = metadata.initial_datetime;
    // Time dimensions are applied in file order, each to the datetime the previous one produced,
    // so an outer dimension's offset is applied before an inner one's. Plain dimensions leave the
    // datetime unchanged.
    for (size_t i = 0; i < metadata.dimensions.size(); ++i) {
        if (const auto& properties = metadata.dimensions[i].time_properties) {
            datetime = properties->add_offset_from_int(datetime, coordinates[i]);
        }
    }
    return datetime;
}

// Whether that moved datetime has, along every inner time dimension, the position the
// coordinates give (the dimension-by-dimension reading of a record).
bool moved_datetime_is_consistent(const BinaryMetadata& metadata, const Coordinates& coordinates) {
    // Computed once and checked against every inner time dimension below.
    const DateTime datetime = moved_datetime(metadata, coordinates);
    for (size_t i = 0; i < metadata.dimensions.size(); ++i) {
        const auto& properties = metadata.dimensions[i].time_properties;
        // The outermost time dimension (no parent) counts whole periods rather than a position
        // within a parent, so it has nothing to compare and is skipped.
        if (!properties || properties->parent_dimension_index < 0) {
            continue;
        }
        // Assumes the parent index names a time dimension; its frequency decides which period the
        // position is measured within.
        const auto parent = metadata.dimensions[properties->parent_dimension_index].time_properties->frequency;
        if (time_dimension_position(datetime, properties->frequency, parent) != coordinates[i]) {
            return false;
        }
    }
    return true;
}

// The record after `current` when sizes come from the moved datetime's year and month: declared
// sizes, replaced for days and hours within years and months; carry from the last dimension;
// then raise a time dimension to its initial value while every time dimension above it stands at
// its own.
std::optional<Coordinates> moved_next(const BinaryMetadata& metadata, const Coordinates& current) {
    const auto& dimensions = metadata.dimensions;
    // The calendar date of the current record decides the sizes of the whole step. For example, a
    // day dimension under a month dimension gets size 28 while the moved datetime lies in February
    // 2021.
    const auto date = calendar::civil_from_days(calendar::day_number(moved_datetime(metadata, current)));
    Coordinates sizes;
    for (const auto& dimension : dimensions) {
        int64_t size = dimension.size;
        const auto& properties = dimension.time_properties;
        if (properties && properties->parent_dimension_index >= 0) {
            const auto parent = dimensions[properties->parent_dimension_index].time_properties->frequency;
            // Only year and month parents change a size. Under week or day parents `days` stays 0,
            // so a day within a week keeps its declared 7 and an hour within a day keeps its
            // declared 24.
            const int64_t days = parent == TimeFrequency::YEARLY    ? calendar::days_in_year(date.year)
                                 : parent == TimeFrequency::MONTHLY ? calendar::days_in_month(date.year, date.month)
                                                                    : 0;
            if (days > 0 && properties->frequency == TimeFrequency::DAILY) size = days;
            // Hours within a month become 24 times that month's length, for example 24 × 31 = 744
            // in January.
            if (days > 0 && properties->frequency == TimeFrequency::HOURLY) size = 24 * days;
        }
        sizes.push_back(size);
    }
    Coordinates next = current;
    // Works like an odometer from the last dimension. A value below its size is increased. A value
    // at or above its size is reset to 1 and the carry moves left. A carry out of the first
    // dimension ends the sequence.
    size_t position = next.size();
    while (position-- > 0) {
        if (next[position] < sizes[position]) {
            ++next[position];
            break;
        }
        next[position] = 1;
        if (position == 0) {
            return std::nullopt;
        }
    }
    // After the carry, an inner time dimension is raised to its initial value only while every
    // time dimension above it still stands at its initial value, that is, inside the first,
    // partial period. Take the worked example from (1, 11, 30): November's 30 days carry it to (1,
    // 12, 1). Month 12 is not month's initial 11, so day stays at 1 rather than rising to 30.
    bool above_at_initial = true;
    for (size_t index = 0; index < dimensions.size(); ++index) {
        const auto& properties = dimensions[index].time_properties;
        // Plain dimensions neither get raised nor break the run of initial values above.
        if (!properties) continue;
        if (properties->parent_dimension_index >= 0 && above_at_initial && next[index] < properties->initial_value) {
            next[index] = properties->initial_value;
        }
        above_at_initial = above_at_initial && next[index] == properties->initial_value;
    }
    return next;
}

// The calendar's own account of a file: every real position from the initial datetime on, step by
// step of the innermost time dimension, as coordinates: the first time dimension counts whole
// periods from the initial one, each inner one its position within the parent's period (weeks are
// seven-day blocks from the first day of the initial week, which run on across 1 January).
// Positions without a slot in the file (beyond a declared size) are left out; the walk ends where
// the first time dimension leaves the grid. Plain dimensions take every value, in file order.
std::vector<Coordinates> calendar_positions(const BinaryMetadata& metadata) {
    using namespace calendar;
    const auto& dimensions = metadata.dimensions;
    // Indices of the time dimensions in file order. The function needs at least one, because the
    // innermost is taken as the last entry.
    std::vector<size_t> axes;
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (dimensions[i].time_properties) axes.push_back(i);
    }
    const auto frequency = [&](size_t axis) { return dimensions[axes[axis]].time_properties->frequency; };
    // The epoch count is divided by `nanoseconds_per_hour` below to get whole hours.
    const int64_t initial_count = metadata.initial_datetime.time_since_epoch().count();
    const int64_t initial_day = day_number(metadata.initial_datetime);
    const CivilDate initial_date = civil_from_days(initial_day);
    // Gives the 1-based day of the year.
    const auto day_of_year_of = [](int64_t day) { return day - days_from_civil(civil_from_days(day).year, 1, 1) + 1; };
    // Weeks are seven-day blocks counted from 1 January of the initial year, and this is the first
    // day of the initial date's block. Example: 2020-12-28 is day 363 of leap 2020, (363 − 1) % 7
    // = 5, so the week began on 2020-12-23.
    const int64_t week_origin = initial_day - (day_of_year_of(initial_day) - 1) % 7;

    // One step of the innermost time dimension: an hour number, or a month index for months.
    const TimeFrequency innermost = frequency(axes.size() - 1);
    // Monthly and yearly walks count months as year × 12 + month − 1; every other frequency counts
    // hours.
    const bool by_month = innermost == TimeFrequency::MONTHLY || innermost == TimeFrequency::YEARLY;
    const int64_t step = innermost == TimeFrequency::YEARLY ? 12 : innermost == TimeFrequency::WEEKLY ? 168
                         : innermost == TimeFrequency::DAILY ? 24 : 1;
    // An hourly walk starts at the hour that contains the initial instant.
    int64_t now = by_month ? initial_date.year * 12 + initial_date.month - 1 : floor_div(initial_count, nanoseconds_per_hour);
    // Daily and weekly walks start at midnight of the initial day and then move 24 or 168 hours at
    // a time, so a weekly walk keeps the initial weekday.
    if (innermost == TimeFrequency::DAILY || innermost == TimeFrequency::WEEKLY) now = initial_day * 24;

    std::set<Coordinates> real;
    while (true) {
        // A month count maps to the first day of that month, and an hour count maps to the day
        // that contains it.
        const int64_t day = by_month ? days_from_civil(floor_div(now, 12), floor_mod(now, 12) + 1, 1) : floor_div(now, 24);
        const int64_t hour_of_day = by_month ? 0 : floor_mod(now, 24);
        const CivilDate date = civil_from_days(day);
        // `floor_div` keeps days before `week_origin` in the correct earlier block.
        const int64_t week_start = week_origin + 7 * floor_div(day - week_origin, 7);
        Coordinates time;
        for (size_t a = 0; a < axes.size(); ++a) {
            int64_t position = 0;
            // The first time dimension counts periods from the initial datetime's own period,
            // shifted by its initial value. With a year dimension of initial value 1 and an
            // initial year of 2021, any date in 2022 gets 2022 − 2021 + 1 = 2.
            if (a == 0) {
                const int64_t initial = dimensions[axes[0]].time_properties->initial_value;
                switch (frequency(0)) {
                    case TimeFrequency::YEARLY: position = date.year - initial_date.year; break;
                    case TimeFrequency::MONTHLY:
                        position = (date.year - initial_date.year) * 12 + date.month - initial_date.month;
                        break;
                    case TimeFrequency::WEEKLY: position = (week_start - week_origin) / 7; break;
                    case TimeFrequency::DAILY: position = day - initial_day; break;
                    case TimeFrequency::HOURLY: position = now - floor_div(initial_count, nanoseconds_per_hour); break;
                }
                position += initial;
            } else {
                // An inner dimension is placed by its offset in days within the parent's period. A
                // daily parent gives 0, so only the hour of day counts.
                const TimeFrequency parent = frequency(a - 1);
                const int64_t days_in = parent == TimeFrequency::YEARLY    ? day_of_year_of(day) - 1
                                        : parent == TimeFrequency::MONTHLY ? date.day - 1
                                        : parent == TimeFrequency::WEEKLY  ? day - week_start
                                                                           : 0;
                // Months take the calendar month number, days take the day offset + 1, and hours
                // take day offset × 24 + hour + 1. For example, 31 January at 05:00 within a month
                // gives 30 × 24 + 5 + 1 = 726.
                position = frequency(a) == TimeFrequency::MONTHLY ? date.month
                           : frequency(a) == TimeFrequency::DAILY ? days_in + 1
                                                                  : days_in * 24 + hour_of_day + 1;
            }
            time.push_back(position);
        }
        // The first position only grows as `now` advances, so once it passes its declared size no
        // later datetime can have a slot.
        if (time[0] > dimensions[axes[0]].size) break;
        // Inner positions past their declared size, such as day 31 under a day dimension of size
        // 30, are skipped while the walk goes on.
        bool has_slot = true;
        for (size_t a = 0; a < axes.size(); ++a) {
            has_slot = has_slot && time[a] >= 1 && time[a] <= dimensions[axes[a]].size;
        }
        if (has_slot) real.insert(time);
        now += step;
    }
    // File order over the whole grid, keeping the records whose time part is real.
    std::vector<Coordinates> positions;
    // Enumerates the whole grid, plain dimensions included, in file order starting from all ones.
    // A record is kept only when its time part is one of the real positions.
    Coordinates record(dimensions.size(), 1);
    while (true) {
        Coordinates time;
        for (const size_t axis : axes) time.push_back(record[axis]);
        if (real.count(time) != 0) positions.push_back(record);
        size_t position = record.size();
        while (position-- > 0 && record[position] == dimensions[position].size) record[position] = 1;
        if (position >= record.size()) break;
        ++record[position];
    }
    return positions;
}

// Formats coordinates as "(1, 2, 3)" for failure messages.
std::string show(const Coordinates& coordinates) {
    std::string result;
    for (const int64_t value : coordinates) {
        result += (result.empty() ? "(" : ", ") + std::to_string(value);
    }
    return result + ")";
}

TEST(RecordOrder, WorkedExampleYearMonthDay) {
    const BinaryMetadata metadata =
        read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "2021-11-30T00:00:00");
    const auto records = walk(metadata);
    // 1 day left in November 2021, plus 31 in December, plus 365 in 2022, gives 397.
    ASSERT_EQ(records.size(), 397u);
    EXPECT_EQ(records.front(), (Coordinates{1, 11, 30}));
    EXPECT_EQ(records[1], (Coordinates{1, 12, 1}));
    // Carries across the year: month and day restart at 1, not at their initial values.
    EXPECT_EQ(next_dimensions(metadata, {1, 12, 31}), (Coordinates{2, 1, 1}));
    // February 2022 has 28 days, so day 28 carries into March.
    EXPECT_EQ(next_dimensions(metadata, {2, 2, 28}), (Coordinates{2, 3, 1}));
    // Month 11 is month's initial value, but year 2 is not year's: November 2022 is whole.
    EXPECT_EQ(next_dimensions(metadata, {2, 10, 31}), (Coordinates{2, 11, 1}));
    EXPECT_EQ(records.back(), (Coordinates{2, 12, 31}));
    // The last slot of the grid ends the order.
    EXPECT_EQ(next_dimensions(metadata, records.back()), std::nullopt);
}

TEST(RecordOrder, WorkedExampleScenarioBeforeMonthAndDay) {
    const BinaryMetadata metadata =
        read_back({{"scenario", 2, ""}, {"month", 2, "monthly"}, {"day", 31, "daily"}}, "2021-01-30T00:00:00");
    std::vector<Coordinates> expected;
    for (int64_t scenario = 1; scenario <= 2; ++scenario) {
        expected.push_back({scenario, 1, 30});
        expected.push_back({scenario, 1, 31});
        for (int64_t day = 1; day <= 28; ++day) {
            expected.push_back({scenario, 2, day});
        }
    }
    EXPECT_EQ(walk(metadata), expected);
}

TEST(RecordOrder, CalendarSizes) {
    const BinaryMetadata days = read_back({{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-01-01T00:00:00");
    // `dimension_sizes_at_values` gives every dimension's size at the given record: 366 days in
    // leap 2020, 365 in 2021.
    EXPECT_EQ(dimension_sizes_at_values(days, {1, 1}), (Coordinates{2, 366}));
    EXPECT_EQ(dimension_sizes_at_values(days, {2, 1}), (Coordinates{2, 365}));

    const BinaryMetadata hours = read_back({{"month", 2, "monthly"}, {"hour", 744, "hourly"}}, "2021-02-01T00:00:00");
    // February 2021 has 28 × 24 = 672 hours and March has 31 × 24 = 744.
    EXPECT_EQ(dimension_sizes_at_values(hours, {1, 1}), (Coordinates{2, 672}));
    EXPECT_EQ(dimension_sizes_at_values(hours, {2, 1}), (Coordinates{2, 744}));

    // The calendar wins over a smaller declared size, and other pairs keep the declared one.
    const BinaryMetadata short_month =
        read_back({{"month", 2, "monthly"}, {"day", 30, "daily"}, {"hour", 24, "hourly"}}, "2021-01-01T00:00:00");
    // January's 31 days replace the declared 30, while hours under a day keep their declared 24.
    EXPECT_EQ(dimension_sizes_at_values(short_month, {1, 1, 1}), (Coordinates{2, 31, 24}));
    const BinaryMetadata weeks = read_back({{"week", 5, "weekly"}, {"day", 7, "daily"}}, "2021-01-01T00:00:00");
    // Days under a week keep their declared size.
    EXPECT_EQ(dimension_sizes_at_values(weeks, {3, 2}), (Coordinates{5, 7}));
    const BinaryMetadata yearly_hours = read_back({{"year", 3, "yearly"}, {"hour", 8784, "hourly"}}, "2019-01-01T00:00:00");
    // Year 2 from 2019 is leap 2020 with 366 × 24 hours; year 3 is 2021 with 365 × 24.
    EXPECT_EQ(dimension_sizes_at_values(yearly_hours, {2, 1}), (Coordinates{3, 8784}));
    EXPECT_EQ(dimension_sizes_at_values(yearly_hours, {3, 1}), (Coordinates{3, 8760}));
}

TEST(RecordOrder, PlainAndSingleTimeDimensionsUseDeclaredSizes) {
    BinaryMetadata plain;
    plain.add_dimension("a", 2);
    plain.add_dimension("b", 3);
    // Without time dimensions the order is a plain odometer over the declared sizes.
    EXPECT_EQ(walk(plain), (std::vector<Coordinates>{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}));
    // A value above its size carries like one equal to it.
    EXPECT_EQ(next_dimensions(plain, {1, 7}), (Coordinates{2, 1}));

    // A lone time dimension has no parent to take sizes from, so it runs through its declared 10
    // values.
    const BinaryMetadata lone_day = read_back({{"day", 10, "daily"}}, "2021-02-25T00:00:00");
    EXPECT_EQ(walk(lone_day).size(), 10u);
    EXPECT_EQ(walk(lone_day).back(), (Coordinates{10}));

    // 2021-01-01 is day 1 of its year, so the first week starts on the initial day and holds all 7
    // days.
    const BinaryMetadata week_days = read_back({{"week", 2, "weekly"}, {"day", 7, "daily"}}, "2021-01-01T00:00:00");
    const auto records = walk(week_days);
    ASSERT_EQ(records.size(), 14u);
    EXPECT_EQ(records[6], (Coordinates{1, 7}));

    // 29 February is day 60 of 2020, which leaves 366 − 59 = 307 days in year 1, so index 307 is
    // the first day of 2021.
    const BinaryMetadata leap_day = read_back({{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-02-29T00:00:00");
    const auto leap_records = walk(leap_day);
    EXPECT_EQ(leap_records.front(), (Coordinates{1, 60}));
    EXPECT_EQ(leap_records[307], (Coordinates{2, 1}));
    EXPECT_EQ(leap_records.back(), (Coordinates{2, 365}));
    EXPECT_EQ(leap_records.size(), 307u + 365u);
}

TEST(RecordOrder, EdgesOfTheCoordinateSequence) {
    const BinaryMetadata metadata = read_back({{"a", 2, ""}}, "2021-01-01T00:00:00");
    // An empty coordinate list yields no successor here.
    EXPECT_EQ(next_dimensions(metadata, {}), std::nullopt);
    // The last value of the only dimension ends the order.
    EXPECT_EQ(next_dimensions(metadata, {2}), std::nullopt);
    EXPECT_EQ(error_message([&] { next_dimensions(metadata, {1, 1}); }), "Expected 1 coordinates, got 2");
    // Sizes need one coordinate per dimension.
    EXPECT_THROW(dimension_sizes_at_values(metadata, {}), std::invalid_argument);
    // Metadata without dimensions has an empty first record.
    EXPECT_TRUE(first_dimensions(BinaryMetadata{}).empty());

    // Time dimensions still at initial value 0 (built, not yet read back) start at 0.
    BinaryMetadata built;
    // These are added directly rather than through `read_back`, so the initial values stay 0, and
    // both the first record and its successor come from them.
    built.add_time_dimension("month", 2, "monthly");
    built.add_time_dimension("day", 31, "daily");
    built.initial_datetime = at("2021-01-01T00:00:00");
    EXPECT_EQ(first_dimensions(built), (Coordinates{0, 0}));
    EXPECT_TRUE(next_dimensions(built, {0, 0}).has_value());
}

// One parametrised calendar: a label, the dimension specs, the initial datetime text, the expected
// record count and the time-order rule to check.
struct CalendarCase {
    const char* what;
    std::vector<test::TimeAxisSpec> dimensions;
    const char* initial;
    size_t expected_records;
    // ANY skips the time-order checks; LATER requires strictly increasing datetimes; NEXT_DAY
    // additionally requires steps of exactly 24 hours.
    enum Order { ANY, LATER, NEXT_DAY } order;  // how each record's datetime follows the previous one
};

// GoogleTest uses this to show a case by its label in failure output.
void PrintTo(const CalendarCase& c, std::ostream* out) {
    *out << c.what;
}

class EveryVisitedRecordIsAccepted : public ::testing::TestWithParam<CalendarCase> {};

// The record order, the calendar, the check of reads and writes, and record datetimes agree: the
// order visits every real position from the initial datetime to the end of the grid once, in file
// order; every record it visits passes the check, records move forward in time, and wherever
// moving the initial datetime dimension by dimension already lands on the record's own positions,
// the record's datetime is exactly that.
TEST_P(EveryVisitedRecordIsAccepted, AndKeepsTheMovedDatetimeWhereItIsConsistent) {
    const CalendarCase& c = GetParam();
    const BinaryMetadata metadata = read_back(c.dimensions, c.initial);
    const RecordCalendar calendar(metadata);
    const auto records = walk(metadata);
    EXPECT_EQ(records.size(), c.expected_records);
    // Equality covers the order as well as the set of records.
    EXPECT_EQ(records, calendar_positions(metadata));
    // The first visited record must map back to exactly the initial datetime.
    EXPECT_EQ(calendar.datetime(records.front()), metadata.initial_datetime);
    std::optional<DateTime> previous;
    for (const auto& record : records) {
        const auto mismatch = calendar.find_mismatch(record);
        // `mismatch->implied` is only evaluated when the assertion fails, which is when `mismatch`
        // holds a value.
        ASSERT_FALSE(mismatch) << show(record) << " implies " << mismatch->implied << " for dimension "
                               << mismatch->dimension;
        for (size_t i = 0; i < record.size(); ++i) {
            ASSERT_GE(record[i], 1) << show(record);
            ASSERT_LE(record[i], metadata.dimensions[i].size) << show(record);
        }
        const DateTime datetime = calendar.datetime(record);
        // The two readings are compared only where the dimension-by-dimension reading lands on the
        // record's own inner positions.
        if (moved_datetime_is_consistent(metadata, record)) {
            ASSERT_EQ(text(datetime), text(moved_datetime(metadata, record))) << show(record);
        }
        // ANY cases have plain dimensions that make the times repeat, so time order is not checked
        // for them.
        if (previous && c.order != CalendarCase::ANY) {
            ASSERT_GT(datetime, *previous) << show(record);
            if (c.order == CalendarCase::NEXT_DAY) {
                ASSERT_EQ(datetime - *previous, std::chrono::hours(24)) << show(record);
            }
        }
        previous = datetime;
    }
}

// Each expected count is traced through the calendar. In "week and hour across 1 January",
// 2020-12-30 is day 365 of 2020, and (365 − 1) % 7 = 0 puts the week's start on that day. That
// leaves 168 − 10 hours in week 1 and adds 168 for week 2. In "year and day into a leap year",
// March 2021 to December 2021 is 306 days, followed by 2022, 2023 and leap 2024. The name
// generator gives each case the name "case" plus its index.
INSTANTIATE_TEST_SUITE_P(
    Calendars, EveryVisitedRecordIsAccepted,
    ::testing::Values(
        CalendarCase{"worked example", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
                     "2021-11-30T00:00:00", 1 + 31 + 365, CalendarCase::NEXT_DAY},
        CalendarCase{"year and day from March of a leap year", {{"year", 2, "yearly"}, {"day", 366, "daily"}},
                     "2020-03-01T00:00:00", 306 + 365, CalendarCase::NEXT_DAY},
        CalendarCase{"year and day into a leap year", {{"year", 4, "yearly"}, {"day", 366, "daily"}},
                     "2021-03-01T06:00:00", 306 + 365 + 365 + 366, CalendarCase::NEXT_DAY},
        CalendarCase{"year and hour from March", {{"year", 2, "yearly"}, {"hour", 8784, "hourly"}},
                     "2020-03-01T05:00:00", (306 * 24 - 5) + 365 * 24, CalendarCase::LATER},
        CalendarCase{"week and day across 1 January", {{"week", 3, "weekly"}, {"day", 7, "daily"}},
                     "2020-12-28T00:00:00", 2 + 14, CalendarCase::NEXT_DAY},
        CalendarCase{"week and hour across 1 January", {{"week", 2, "weekly"}, {"hour", 168, "hourly"}},
                     "2020-12-30T10:00:00", (168 - 10) + 168, CalendarCase::LATER},
        // Hours start at 4 only on the first day: the seventh day of the second week is whole.
        CalendarCase{"week, day and hour across 1 January",
                     {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}}, "2021-12-30T03:00:00",
                     21 + 7 * 24, CalendarCase::LATER},
        CalendarCase{"week, day and hour from the last hour of a week",
                     {{"week", 10, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}}, "2020-03-31T23:00:00",
                     1 + 9 * 7 * 24, CalendarCase::LATER},
        CalendarCase{"year and month from the 30th", {{"year", 2, "yearly"}, {"month", 12, "monthly"}},
                     "2021-11-30T00:00:00", 14, CalendarCase::LATER},
        CalendarCase{"year, month and day from 29 February",
                     {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "2020-02-29T00:00:00",
                     307 + 365, CalendarCase::NEXT_DAY},
        CalendarCase{"year, month, day and hour from the 30th",
                     {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}, {"hour", 24, "hourly"}},
                     "2021-11-30T06:00:00", 18 + 31 * 24 + 365 * 24, CalendarCase::LATER},
        CalendarCase{"year, month and hour from the 31st",
                     {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"hour", 744, "hourly"}},
                     "2020-01-31T00:00:00", (24 + 335 * 24) + 365 * 24, CalendarCase::LATER},
        CalendarCase{"month and hour from the 31st", {{"month", 2, "monthly"}, {"hour", 744, "hourly"}},
                     "2021-01-31T05:00:00", 19 + 672, CalendarCase::LATER},
        CalendarCase{"day declared shorter than the longest month", {{"month", 3, "monthly"}, {"day", 30, "daily"}},
                     "2021-01-15T00:00:00", 16 + 28 + 30, CalendarCase::LATER},
        CalendarCase{"plain dimensions between time dimensions",
                     {{"scenario", 2, ""}, {"day", 2, "daily"}, {"block", 2, ""}, {"hour", 24, "hourly"}},
                     "2021-06-01T20:00:00", 2 * (2 * 4 + 2 * 24), CalendarCase::ANY},
        CalendarCase{"all four from a leap day",
                     {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}, {"hour", 24, "hourly"}},
                     "2024-02-29T22:00:00", 2 + 306 * 24 + 365 * 24, CalendarCase::LATER},
        CalendarCase{"scenario before year, month and day from 29 February",
                     {{"scenario", 2, ""}, {"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
                     "2020-02-29T00:00:00", 2 * (307 + 365), CalendarCase::ANY}),
    [](const ::testing::TestParamInfo<CalendarCase>& info) { return "case" + std::to_string(info.index); });

// Moving the initial datetime dimension by dimension is the plain reading of a record. Wherever
// the order built on it visits only records consistent under it, the record order is that order;
// and any record consistent under it is accepted, with that very datetime.
TEST(RecordOrder, AgreesWithMovingDimensionByDimensionWhereThatIsConsistent) {
    // Nine layouts, each crossed with the six initial datetimes below, give 54 combinations.
    const std::vector<std::vector<test::TimeAxisSpec>> calendars = {
        {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
        {{"year", 2, "yearly"}, {"month", 12, "monthly"}},
        {{"year", 3, "yearly"}, {"day", 366, "daily"}},
        {{"month", 3, "monthly"}, {"day", 31, "daily"}},
        {{"month", 14, "monthly"}, {"hour", 744, "hourly"}},
        {{"scenario", 2, ""}, {"month", 2, "monthly"}, {"day", 31, "daily"}},
        {{"week", 5, "weekly"}, {"day", 7, "daily"}},
        {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}},
        {{"day", 3, "daily"}, {"hour", 24, "hourly"}},
    };
    const char* initials[] = {"2021-01-01T00:00:00", "2020-03-01T00:00:00", "2021-11-30T00:00:00",
                              "2020-02-29T00:00:00", "2021-01-31T05:00:00", "2020-12-28T13:00:00"};
    // Must exceed 30 at the end, so the order comparison is not made on only a handful of
    // calendars.
    int consistent_orders = 0;
    for (const auto& dimensions : calendars) {
        for (const char* initial : initials) {
            const BinaryMetadata metadata = read_back(dimensions, initial);
            const RecordCalendar calendar(metadata);
            // Labels failures with the first dimension's name, the dimension count and the initial
            // datetime.
            const std::string where = dimensions.front().name + " " + std::to_string(dimensions.size()) + " from " +
                                      initial;
            std::vector<Coordinates> moved_order;
            bool consistent = true;
            // Builds the reference order with `moved_next`. The order is usable only when every
            // record stays within the declared sizes and reads back consistently.
            for (std::optional<Coordinates> record = first_dimensions(metadata); record;
                 record = moved_next(metadata, *record)) {
                moved_order.push_back(*record);
                for (size_t i = 0; i < record->size(); ++i) {
                    consistent = consistent && (*record)[i] <= metadata.dimensions[i].size;
                }
                consistent = consistent && moved_datetime_is_consistent(metadata, *record);
            }
            if (consistent) {
                ++consistent_orders;
                // Where the reference order is consistent throughout, the real order must match it
                // exactly.
                EXPECT_EQ(walk(metadata), moved_order) << where;
            }
            // Every coordinate tuple within the declared sizes.
            Coordinates record(metadata.dimensions.size(), 1);
            // Every tuple in the grid, not only the visited ones, is checked. Any tuple that reads
            // consistently must be accepted with the moved datetime. Clearing `record` marks the
            // end after the last tuple.
            do {
                if (moved_datetime_is_consistent(metadata, record)) {
                    ASSERT_FALSE(calendar.find_mismatch(record)) << show(record) << " " << where;
                    ASSERT_EQ(text(calendar.datetime(record)), text(moved_datetime(metadata, record)))
                        << show(record) << " " << where;
                }
                size_t position = record.size();
                // The same odometer step as in `calendar_positions`, with the same wrap of
                // `position` when all dimensions are at their size.
                while (position-- > 0 && record[position] == metadata.dimensions[position].size) {
                    record[position] = 1;
                }
                if (position < record.size()) {
                    ++record[position];
                } else {
                    record.clear();
                }
            } while (!record.empty());
        }
    }
    EXPECT_GT(consistent_orders, 30);
}

// Metadata built in code is never validated: a time dimension without positions must be refused
// at once, not walked through the dimension before it one position at a time.
TEST(RecordOrder, TimeDimensionWithoutPositionsIsRefused) {
    BinaryMetadata metadata;
    // The outer plain dimension has 10¹² values, so stepping through it one value at a time would
    // not finish in a test. The zero-sized day must be refused before any such walk starts.
    metadata.add_dimension("scenario", 1'000'000'000'000);
    metadata.add_time_dimension("month", 2, "monthly");
    metadata.add_time_dimension("day", 0, "daily");
    metadata.initial_datetime = at("2021-01-01T00:00:00");
    // Both entry points must reject the zero size with the same exception type and message.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { next_dimensions(metadata, {1, 1, 1}); },
             [&] { dimension_sizes_at_values(metadata, {1, 1, 1}); }}) {
        EXPECT_THROW(call(), std::invalid_argument);
        EXPECT_EQ(error_message(call), "Dimension size at index 2 must be positive, got 0");
    }
}

TEST(RecordOrder, CalendarsThatCannotStartAtTheirInitialDatetimeAreRefused) {
    // A month of 28 slots has no room for the 30th.
    BinaryMetadata metadata;
    // From 30 January, day's initial value is 30, which a 28-slot day dimension cannot hold.
    metadata.add_time_dimension("month", 2, "monthly");
    metadata.add_time_dimension("day", 28, "daily");
    metadata.initial_datetime = at("2021-01-30T00:00:00");
    metadata.labels = {"x"};
    metadata.version = "1";
    // The error is raised while parsing the TOML that `to_toml` writes.
    EXPECT_EQ(error_message([&] { BinaryMetadata::from_toml_content(metadata.to_toml()); }),
              "Time dimension 'day' has initial value 30 beyond its size 28");
}

// Cases of the seeded randomised tests; CORVANE_RANDOM_CASES asks for more.
int random_case_count(int default_count) {
    // Any value that `atoi` reads as zero or less, including text that is not a number, falls back
    // to the default.
    const char* text = std::getenv("CORVANE_RANDOM_CASES");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : default_count;
}

// Files that start within the first months of the range, where enclosing (and innermost) periods
// may begin before it: the walk visits exactly the calendar's positions, each accepted, the first
// at the initial datetime.
TEST(RecordOrder, FilesStartingAtTheLowerEdgeOfTheRangeWalkTheCalendar) {
    const int cases = random_case_count(40);
    // A fixed seed makes every run draw the same cases.
    std::mt19937_64 random(46);
    const auto pick = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    // A whole second just above the lower bound that the out-of-range message in the last test
    // reports.
    const DateTime earliest = at("1677-09-21T00:12:44");
    for (int i = 0; i < cases; ++i) {
        // The outer dimension gets one or two periods, which keeps each walk short.
        const int64_t outer = pick(1, 2);
        const std::vector<std::vector<test::TimeAxisSpec>> calendars = {
            {{"year", outer, "yearly"}, {"month", 12, "monthly"}},
            {{"year", outer, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
            {{"year", outer, "yearly"}, {"month", 12, "monthly"}, {"hour", 744, "hourly"}},
            {{"year", 1, "yearly"}, {"day", 366, "daily"}},
            {{"month", outer, "monthly"}, {"day", 31, "daily"}},
            {{"month", outer, "monthly"}, {"hour", 744, "hourly"}},
            {{"week", outer, "weekly"}, {"day", 7, "daily"}},
            {{"week", outer, "weekly"}, {"hour", 168, "hourly"}},
            {{"day", outer, "daily"}, {"hour", 24, "hourly"}},
        };
        std::vector<test::TimeAxisSpec> dimensions = calendars[pick(0, calendars.size() - 1)];
        // One draw in three adds a plain scenario dimension at any position, including first and
        // last.
        if (pick(0, 2) == 0) {
            dimensions.insert(dimensions.begin() + pick(0, dimensions.size()), {"scenario", 2, ""});
        }
        // Half of them within the first, partial month of the range.
        const int64_t days = pick(0, 1) == 0 ? 9 : 150;
        const std::string initial = text(earliest + std::chrono::seconds(pick(0, days * 86'400)));
        std::string where = initial;
        for (const auto& dimension : dimensions) {
            where += " " + dimension.name;
        }
        // Every failure in this iteration is reported with its initial datetime and dimension
        // names.
        SCOPED_TRACE(where);
        const BinaryMetadata metadata = read_back(dimensions, initial);
        const RecordCalendar calendar(metadata);
        const auto records = walk(metadata);
        ASSERT_EQ(records, calendar_positions(metadata));
        EXPECT_EQ(calendar.datetime(records.front()), metadata.initial_datetime);
        for (const auto& record : records) {
            ASSERT_FALSE(calendar.find_mismatch(record)) << show(record);
            // No record may map to a datetime before the initial one.
            ASSERT_GE(calendar.datetime(record), metadata.initial_datetime) << show(record);
        }
    }
}

TEST(RecordOrder, RecordsPastTheRepresentableRangeAreRefusedNotOverflowed) {
    const BinaryMetadata metadata = read_back({{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2262-01-01T00:00:00");
    // Day 101 of 2262 is 2262-04-11, still inside the range.
    EXPECT_EQ(next_dimensions(metadata, {1, 100}), (Coordinates{1, 101}));  // 2262-04-11
    // Day 102 would fall past the upper bound, so the step is refused with the bound in the
    // message instead of being computed.
    EXPECT_EQ(error_message([&] { next_dimensions(metadata, {1, 101}); }),
              "Datetime out of range: dimension 'day' at 102 leaves 1677-09-21T00:12:43.145224192 to "
              "2262-04-11T23:47:16.854775807");
    // Year 2 is 2263, wholly past the range, so `datetime` refuses it too.
    EXPECT_EQ(error_message([&] { RecordCalendar(metadata).datetime(Coordinates{2, 1}); }),
              "Datetime out of range: dimension 'year' at 2 leaves 1677-09-21T00:12:43.145224192 to "
              "2262-04-11T23:47:16.854775807");
}

}  // namespace
}  // namespace corvane
