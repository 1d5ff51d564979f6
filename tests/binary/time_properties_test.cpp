/*
 * Checks the calendar arithmetic, the frequency names and the period arithmetic of TimeProperties
 * against hand-worked dates. The tests are pure checks of input against output, with no shared
 * state. Each period test builds its TimeProperties through `properties`. The expected values come
 * from counting periods by hand, so a change to how a period is numbered or moved shows up here as
 * a specific date.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "binary/calendar.h"
#include "binary_test_support.h"
#include "corvane/time_properties.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::at;
using test::error_message;
using test::text;
using F = TimeFrequency;

// Builds a TimeProperties holding only a frequency and an initial value, which defaults to 0. For
// add_offset_from_int, the initial value is the value that means "no move".
TimeProperties properties(F frequency, int64_t initial_value = 0) {
    TimeProperties result;
    result.frequency = frequency;
    result.initial_value = initial_value;
    return result;
}

TEST(Calendar, DayNumbersAndCivilDatesAgreeOverTheWholeRange) {
    // Walk every day of the representable range and compare with a plain day-by-day count.
    calendar::CivilDate expected{1677, 9, 22};
    // The loop runs from the first whole representable day to the last one. The test at the end of
    // the file shows that the partial day before 1677-09-22 and the partial day after 2262-04-10
    // also lie in range.
    const int64_t first = calendar::days_from_civil(1677, 9, 22);
    const int64_t last = calendar::days_from_civil(2262, 4, 10);
    for (int64_t day = first; day <= last; ++day) {
        const calendar::CivilDate date = calendar::civil_from_days(day);
        ASSERT_EQ(date.year, expected.year) << day;
        ASSERT_EQ(date.month, expected.month) << day;
        ASSERT_EQ(date.day, expected.day) << day;
        // The round trip back through days_from_civil checks both directions on every day, not
        // just that civil_from_days agrees with the count.
        ASSERT_EQ(calendar::days_from_civil(date.year, date.month, date.day), day);
        // Advancing the expected date with days_in_month gives an independent count. Any error in
        // leap-year handling in civil_from_days therefore fails on the first day that follows it.
        if (++expected.day > calendar::days_in_month(expected.year, expected.month)) {
            expected.day = 1;
            if (++expected.month > 12) {
                expected.month = 1;
                ++expected.year;
            }
        }
    }
    // Anchors the count, so day 0 is the Unix epoch.
    EXPECT_EQ(calendar::days_from_civil(1970, 1, 1), 0);
}

TEST(Frequency, TextsRoundTripAndOnlyExactTextsAreAccepted) {
    const std::pair<F, const char*> texts[] = {
        {F::YEARLY, "yearly"}, {F::MONTHLY, "monthly"}, {F::WEEKLY, "weekly"}, {F::DAILY, "daily"}, {F::HOURLY, "hourly"}};
    for (const auto& [frequency, name] : texts) {
        EXPECT_EQ(frequency_to_string(frequency), name);
        EXPECT_EQ(frequency_from_string(name), frequency);
    }
    // Pins the numeric value of HOURLY to 4, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int32_t>(F::HOURLY), 4);
    // Parsing is exact. Case changes, padding and the empty text are all refused, and the message
    // repeats the refused text verbatim, ending right after the colon and space when that text is
    // empty.
    for (const std::string refused : {"Daily", " daily", "daily ", "DAILY", ""}) {
        EXPECT_THROW(frequency_from_string(refused), std::invalid_argument);
        EXPECT_EQ(error_message([&] { frequency_from_string(refused); }), "Unknown frequency: " + refused);
    }
}

TEST(TimeProperties, DatetimeToIntGivesThePeriodWithinTheNaturalParent) {
    struct Case {
        F frequency;
        DateTime datetime;
        int64_t expected;
    };
    // One nanosecond before the epoch is 1969-12-31T23:59:59.999999999. That gives hour 24 of the
    // day, day 31 of the month and month 12 of the year.
    const DateTime before_epoch{std::chrono::nanoseconds{-1}};
    const Case cases[] = {
        {F::MONTHLY, at("2020-03-01T06:00:00"), 3},
        {F::DAILY, at("2020-03-01T06:00:00"), 1},
        {F::HOURLY, at("2020-03-01T06:00:00"), 7},
        {F::HOURLY, at("2020-03-01T00:00:00"), 1},
        {F::HOURLY, at("2020-03-01T00:59:59"), 1},
        {F::HOURLY, at("2020-03-01T23:59:59"), 24},
        {F::HOURLY, before_epoch, 24},
        {F::DAILY, before_epoch, 31},
        {F::MONTHLY, before_epoch, 12},
    };
    for (const auto& c : cases) {
        // The initial value of 5 does not change any expected number here: datetime_to_int returns
        // a 1-based position within the parent period. For example, 06:00 falls in hour 7 and
        // 00:59:59 still falls in hour 1.
        EXPECT_EQ(properties(c.frequency, 5).datetime_to_int(c.datetime), c.expected)
            << frequency_to_string(c.frequency) << " " << text(c.datetime);
    }
    EXPECT_EQ(error_message([] { properties(F::YEARLY).datetime_to_int(DateTime{}); }),
              "YEARLY frequency extraction not implemented. This function should only be used for inner time "
              "dimensions.");
    EXPECT_EQ(error_message([] { properties(F::WEEKLY).datetime_to_int(DateTime{}); }),
              "WEEKLY frequency extraction not implemented. This function should only be used for inner time "
              "dimensions.");
    // The refusal is an std::invalid_argument, not merely any exception carrying that message.
    EXPECT_THROW(properties(F::WEEKLY).datetime_to_int(DateTime{}), std::invalid_argument);
}

TEST(TimeProperties, AddOffsetMovesByPeriodsKeepingTheTimeOfDay) {
    struct Case {
        F frequency;
        int64_t initial_value;
        const char* start;
        int64_t value;
        const char* expected;
    };
    // The offset is value minus initial value. With WEEKLY and initial value 1, the value 2 moves
    // one week, from 2020-12-28 to 2021-01-04. A month move keeps the day number and lets it
    // overflow: 2021-01-31 plus one month is February 31, which is 2021-03-03 because February has
    // 28 days. In 2020 February has 29 days, so the same move gives 03-02.
    const Case cases[] = {
        {F::HOURLY, 0, "2020-03-01T06:30:15", 30, "2020-03-02T12:30:15"},
        {F::DAILY, 0, "1970-01-01T00:00:00", -1, "1969-12-31T00:00:00"},
        {F::WEEKLY, 1, "2020-12-28T10:00:00", 2, "2021-01-04T10:00:00"},
        {F::MONTHLY, 0, "2020-03-15T00:00:00", -3, "2019-12-15T00:00:00"},
        {F::MONTHLY, 0, "2020-03-15T00:00:00", -15, "2018-12-15T00:00:00"},
        {F::MONTHLY, 0, "2021-01-31T00:00:00", 1, "2021-03-03T00:00:00"},
        {F::MONTHLY, 0, "2020-01-31T13:45:10", 1, "2020-03-02T13:45:10"},
        {F::MONTHLY, 3, "2020-11-30T00:00:00", 5, "2021-01-30T00:00:00"},
        {F::YEARLY, 0, "2020-02-29T00:00:00", 1, "2021-03-01T00:00:00"},
        {F::YEARLY, 1, "2021-03-01T00:00:00", -120, "1900-03-01T00:00:00"},
    };
    for (const auto& c : cases) {
        // The last YEARLY case moves -120 - 1 = -121 years, from 2021 to 1900, keeping 03-01.
        EXPECT_EQ(text(properties(c.frequency, c.initial_value).add_offset_from_int(at(c.start), c.value)), c.expected)
            << frequency_to_string(c.frequency) << " " << c.start << " " << c.value;
    }
    // Each move starts from the previous result, so an overflow carries into the next move.
    const DateTime one_year_on = properties(F::YEARLY, 0).add_offset_from_int(at("2020-02-29T00:00:00"), 1);
    // The year move ends on 2021-03-01, not 2021-02-28. One month back from there is therefore
    // 2021-02-01, not a return to any February 29.
    EXPECT_EQ(text(properties(F::MONTHLY, 0).add_offset_from_int(one_year_on, -1)), "2021-02-01T00:00:00");

    // The value equal to the initial value returns the datetime untouched, to the nanosecond.
    const DateTime odd = at("2020-05-17T13:14:15") + std::chrono::nanoseconds{123};
    for (const F frequency : {F::YEARLY, F::MONTHLY, F::WEEKLY, F::DAILY, F::HOURLY}) {
        // A zero offset leaves even the 123 nanoseconds unchanged, for every frequency.
        EXPECT_EQ(properties(frequency, 7).add_offset_from_int(odd, 7), odd);
    }
}

TEST(TimeProperties, AddOffsetRefusesResultsOutsideTheRepresentableRange) {
    const int64_t maximum = std::numeric_limits<int64_t>::max();
    const int64_t minimum = std::numeric_limits<int64_t>::min();
    struct Case {
        F frequency;
        const char* start;
        int64_t value;
    };
    // HOURLY from 2262-04-11 plus 24 hours and DAILY from 1677-09-22 minus 2 days both land
    // outside the representable days. The extreme values fail because the product of the offset
    // and the period length cannot be represented.
    const Case cases[] = {
        {F::HOURLY, "2262-04-11T00:00:00", 24},   {F::DAILY, "1677-09-22T00:00:00", -2},
        {F::WEEKLY, "2000-01-01T00:00:00", maximum}, {F::HOURLY, "2000-01-01T00:00:00", minimum},
        {F::MONTHLY, "2262-03-15T00:00:00", 1},   {F::MONTHLY, "2000-01-01T00:00:00", maximum},
        {F::YEARLY, "2261-05-01T00:00:00", 1},    {F::YEARLY, "2000-01-01T00:00:00", minimum},
    };
    for (const auto& c : cases) {
        const auto message = error_message([&] { properties(c.frequency).add_offset_from_int(at(c.start), c.value); });
        // Only the message prefix is fixed; the rest of the text may vary.
        EXPECT_EQ(message.rfind("Datetime out of range: ", 0), 0u) << message;
    }
    // The offset itself overflowing.
    EXPECT_THROW(properties(F::DAILY, 1).add_offset_from_int(DateTime{}, minimum), std::runtime_error);
    // The last whole representable day still works.
    EXPECT_EQ(text(properties(F::DAILY).add_offset_from_int(at("2262-04-10T00:00:00"), 1)), "2262-04-11T00:00:00");
}

// The first, partial day of the range lies so close to the lowest count that computing a
// remainder through quotient times divisor overflows (found by the sanitizer).
TEST(TimeProperties, FirstDayOfTheRangeIsComputedWithoutOverflow) {
    // The lowest nanosecond count, which falls on the partial first day 1677-09-21.
    const DateTime first{std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()}};
    // Whole seconds are counted toward zero, so the fraction before the epoch rounds up.
    EXPECT_EQ(text(first), "1677-09-21T00:12:44");
    // The instant lies in the first hour of its day (00:12), so its time of day equals its
    // remainder modulo one hour, as the next assertion checks.
    EXPECT_EQ(calendar::time_of_day(first), (12 * 60 + 43) * calendar::nanoseconds_per_second + 145'224'192);
    EXPECT_EQ(calendar::floor_mod(std::numeric_limits<int64_t>::min(), calendar::nanoseconds_per_hour),
              (12 * 60 + 43) * calendar::nanoseconds_per_second + 145'224'192);
    // floor_mod takes the sign of the divisor: -7 mod 3 is 2 and 7 mod -3 is -2, unlike the %
    // operator, which gives -1 and 1.
    EXPECT_EQ(calendar::floor_mod(-7, 3), 2);
    EXPECT_EQ(calendar::floor_mod(7, -3), -2);
    // 00:12 is in hour 1 of its day.
    EXPECT_EQ(properties(F::HOURLY).datetime_to_int(first), 1);
    // The offset 2 - 1 = 1 month keeps both the day 21 and the time of day 00:12:44.
    EXPECT_EQ(text(properties(F::MONTHLY, 1).add_offset_from_int(first, 2)), "1677-10-21T00:12:44");
    EXPECT_EQ(text(properties(F::YEARLY, 1).add_offset_from_int(first, 2)), "1678-09-21T00:12:44");
}

TEST(TimeProperties, DayOfYear) {
    const std::pair<const char*, int64_t> cases[] = {
        {"2020-12-31T23:00:00", 366}, {"2021-12-31T00:00:00", 365}, {"1900-03-01T00:00:00", 60},
        {"2000-03-01T00:00:00", 61},  {"2020-03-01T06:00:00", 61},  {"2021-01-01T00:00:00", 1},
    };
    for (const auto& [datetime, expected] : cases) {
        EXPECT_EQ(day_of_year(at(datetime)), expected) << datetime;
    }
    EXPECT_EQ(day_of_year(DateTime{std::chrono::nanoseconds{-1}}), 365);
}

TEST(TimeProperties, TimeDimensionPositionWithinEveryAdmittedParent) {
    const DateTime datetime = at("2020-03-01T06:00:00");
    struct Case {
        F frequency;
        F parent;
        int64_t expected;
    };
    // Positions are 1-based and nest: the hour in the year is (61 - 1) * 24 + 7 = 1447, and the
    // hour in the week is (5 - 1) * 24 + 7 = 103, both consistent with the daily positions shown.
    const Case cases[] = {
        {F::MONTHLY, F::YEARLY, 3}, {F::DAILY, F::YEARLY, 61},    {F::DAILY, F::MONTHLY, 1},
        {F::DAILY, F::WEEKLY, 5},   {F::HOURLY, F::YEARLY, 1447}, {F::HOURLY, F::MONTHLY, 7},
        {F::HOURLY, F::WEEKLY, 103}, {F::HOURLY, F::DAILY, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_dimension_position(datetime, c.frequency, c.parent), c.expected)
            << frequency_to_string(c.frequency) << " in " << frequency_to_string(c.parent);
    }
    // The natural pairs agree with datetime_to_int.
    EXPECT_EQ(time_dimension_position(datetime, F::MONTHLY, F::YEARLY), properties(F::MONTHLY).datetime_to_int(datetime));
    EXPECT_EQ(time_dimension_position(datetime, F::DAILY, F::MONTHLY), properties(F::DAILY).datetime_to_int(datetime));
    EXPECT_EQ(time_dimension_position(datetime, F::HOURLY, F::DAILY), properties(F::HOURLY).datetime_to_int(datetime));

    const std::tuple<F, F, const char*> refused[] = {
        {F::YEARLY, F::YEARLY,
         "YEARLY frequency not implemented. This function should only be used for inner time dimensions."},
        {F::WEEKLY, F::YEARLY,
         "WEEKLY frequency not implemented. This function should only be used for inner time dimensions."},
        {F::DAILY, F::DAILY, "Invalid parent frequency daily for DAILY dimension."},
        {F::DAILY, F::HOURLY, "Invalid parent frequency hourly for DAILY dimension."},
        {F::HOURLY, F::HOURLY, "Invalid parent frequency hourly for HOURLY dimension."},
    };
    for (const auto& [frequency, parent, message] : refused) {
        // std::logic_error covers both kinds of refusal: invalid_argument derives from it.
        EXPECT_THROW(time_dimension_position(datetime, frequency, parent), std::logic_error);
        // The init-captures copy the structured bindings, which a lambda could not capture
        // directly before C++20.
        EXPECT_EQ(error_message([&, frequency = frequency, parent = parent] { time_dimension_position(datetime, frequency, parent); }), message);
    }
}

}  // namespace
}  // namespace corvane
