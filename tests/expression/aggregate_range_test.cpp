/*
 * Tests two helpers behind aggregation over one dimension: AggregationRange, which bounds the
 * positions a dimension can take around a record, and metadata_without_dimension, which builds the
 * metadata left once a dimension is folded away. Each fixture is turned into metadata by read_back
 * and walked in record order with first_dimensions and next_dimensions. The set of visited
 * coordinates is the truth the range must reproduce. The metadata tests check the new start
 * datetime and the reindexed parents and initial values. They also check that labels and unit pass
 * through, that the result survives a TOML round trip, and the messages for results that fail
 * validation or start too early.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "expression/aggregate_range.h"
#include "expression_test_support.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::read_back;
using test::Axis;
using Coordinates = std::vector<int64_t>;

// A calendar shape, its start, and the number of records its record order must visit.
struct Fixture {
    const char* name;
    std::vector<Axis> dimensions;
    const char* initial;
    size_t records;
};

// Record counts come from the calendar. 2021-01-30 over two months gives 2 + 28 days per scenario,
// 60 in all. 2020-02-29 is day 60 of a leap year, leaving 307 days plus 2021's 365. The week case
// starts at the last hour of its first week, then runs a full 7 × 24. February, March and April
// 2021 hold 672, 744 and 720 hours. With 30 day slots, January stops at its 30th day.
const Fixture fixtures[] = {
    // Every real day from 30 November 2021 to the end of 2022.
    {"year-month-day", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "2021-11-30T00:00:00", 397},
    {"scenario-month-day", {{"scenario", 2, ""}, {"month", 2, "monthly"}, {"day", 31, "daily"}}, "2021-01-30T00:00:00", 60},
    {"leap year-day", {{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-02-29T00:00:00", 307 + 365},
    {"week-day-hour", {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}}, "2020-03-31T23:00:00",
     1 + 7 * 24},
    {"month-hour", {{"month", 3, "monthly"}, {"hour", 744, "hourly"}}, "2021-02-01T00:00:00", 672 + 744 + 720},
    {"30-slot days", {{"month", 2, "monthly"}, {"day", 30, "daily"}}, "2021-01-01T00:00:00", 30 + 28},
    {"plain", {{"block", 3, ""}, {"scenario", 2, ""}}, "2021-01-01T00:00:00", 6},
};

// Lists every record's coordinates in the order first_dimensions and next_dimensions give them,
// stopping when next_dimensions returns nothing; positions start at 1.
std::vector<Coordinates> walk(const BinaryMetadata& metadata) {
    std::vector<Coordinates> records;
    std::optional<Coordinates> current = first_dimensions(metadata);
    while (current) {
        records.push_back(*current);
        current = next_dimensions(metadata, *current);
    }
    return records;
}

// The range at every record and for every dimension holds exactly the positions that the record
// order visits with the other coordinates unchanged.
TEST(AggregationRange, HoldsExactlyTheRecordsOfTheRecordOrder) {
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const BinaryMetadata metadata = read_back(fixture.dimensions, fixture.initial, {"value"});
        const std::vector<Coordinates> records = walk(metadata);
        ASSERT_EQ(records.size(), fixture.records);
        const std::set<Coordinates> visited(records.begin(), records.end());
        // For each dimension k, the positions the range yields are compared with a brute-force
        // scan of positions 1 to size that keeps those whose record the walk visited.
        for (size_t k = 0; k < metadata.dimensions.size(); ++k) {
            const AggregationRange range(metadata, k);
            for (const Coordinates& record : records) {
                Coordinates probe = record;
                const auto bounds = range.bounds(probe);
                std::vector<int64_t> from_range;
                // A position between bounds.first and bounds.last counts only when the range needs
                // no check or is_record accepts it. The bounds may therefore cover non-records
                // only when needs_check is set.
                for (int64_t c = bounds.first; c <= bounds.last; ++c) {
                    probe[k] = c;
                    if (!range.needs_check() || range.is_record(probe)) {
                        from_range.push_back(c);
                    }
                }
                std::vector<int64_t> expected;
                for (int64_t c = 1; c <= metadata.dimensions[k].size; ++c) {
                    probe[k] = c;
                    if (visited.count(probe) != 0) {
                        expected.push_back(c);
                    }
                }
                ASSERT_EQ(from_range, expected) << "dimension " << k << " at " << testing::PrintToString(record);
            }
        }
    }
}

TEST(MetadataWithoutDimension, ParentsFollowAndTheFirstPeriodStartsTheResult) {
    struct Case {
        const char* name;
        std::vector<Axis> dimensions;
        const char* initial;
        size_t removed;
        const char* expected_initial;
        std::vector<int64_t> parents;         // of the result's dimensions
        std::vector<int64_t> initial_values;  // 0 for plain dimensions
    };
    // Removing the outermost time dimension moves the start back to the beginning of its first
    // period: year gives 2021-01-01, week gives 2020-03-25, and hour trims 06:30 to 06:00.
    // Removing an inner or plain dimension keeps the start. Parents are indices in the result,
    // with -1 for none: month keeps year (0) as parent when block goes, but hour loses its parent
    // with day. Initial values follow the start, so month is 11 from 2021-11-30, or 1 once the
    // start resets to January.
    const Case cases[] = {
        {"year of year-month-day", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
         "2021-11-30T06:00:00", 0, "2021-01-01T00:00:00", {-1, 0}, {1, 1}},
        {"day of year-month-day", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
         "2021-11-30T06:00:00", 2, "2021-11-30T06:00:00", {-1, 0}, {1, 11}},
        {"month of month-day-hour", {{"month", 2, "monthly"}, {"day", 31, "daily"}, {"hour", 24, "hourly"}},
         "2021-11-30T06:00:00", 0, "2021-11-01T00:00:00", {-1, 0}, {1, 1}},
        {"week of week-day-hour", {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}},
         "2020-03-31T23:00:00", 0, "2020-03-25T00:00:00", {-1, 0}, {1, 1}},
        {"day of day-hour", {{"scenario", 2, ""}, {"day", 3, "daily"}, {"hour", 24, "hourly"}},
         "2021-11-30T06:30:00", 1, "2021-11-30T00:00:00", {-1, -1}, {0, 1}},
        {"hour alone", {{"hour", 5, "hourly"}, {"block", 2, ""}}, "2021-11-30T06:30:00", 0, "2021-11-30T06:00:00",
         {-1}, {0}},
        {"plain between time dimensions", {{"year", 2, "yearly"}, {"block", 3, ""}, {"month", 12, "monthly"}},
         "2021-11-30T06:00:00", 1, "2021-11-30T06:00:00", {-1, 0}, {1, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BinaryMetadata operand = read_back(c.dimensions, c.initial, {"a", "b"});
        const BinaryMetadata result = metadata_without_dimension(operand, c.removed);
        EXPECT_EQ(calendar::format_datetime(result.initial_datetime), c.expected_initial);
        ASSERT_EQ(result.dimensions.size(), operand.dimensions.size() - 1);
        for (size_t i = 0; i < result.dimensions.size(); ++i) {
            const auto& properties = result.dimensions[i].time_properties;
            EXPECT_EQ(properties ? properties->parent_dimension_index : -1, c.parents[i]) << i;
            EXPECT_EQ(properties ? properties->initial_value : 0, c.initial_values[i]) << i;
        }
        EXPECT_EQ(result.labels, operand.labels);
        EXPECT_EQ(result.unit, operand.unit);
        // What a saved result's side file gives back.
        EXPECT_EQ(BinaryMetadata::from_toml_content(result.to_toml()), result);
    }
}

TEST(MetadataWithoutDimension, RefusesResultsThatDoNotValidate) {
    const BinaryMetadata nested =
        read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "2021-01-01T00:00:00", {"value"});
    EXPECT_EQ(test::error_message([&] { metadata_without_dimension(nested, 1); }),
              "Time dimension 'day' with frequency 'daily' has size 31 which is out of bounds [365, 366] based on "
              "the next lower frequency: 'yearly'");
    const BinaryMetadata single = read_back({{"block", 4, ""}}, "2021-01-01T00:00:00", {"value"});
    // Removing the only dimension leaves none, which validation refuses.
    EXPECT_EQ(test::error_message([&] { metadata_without_dimension(single, 0); }),
              "Number of dimensions must be positive, got 0");
}

TEST(MetadataWithoutDimension, RefusesAFirstPeriodThatStartsBeforeTheRangeOfDatetimes) {
    // The earliest datetime is 1677-09-21T00:12:43.145224192.
    struct Case {
        std::vector<Axis> dimensions;
        const char* initial;
        const char* refused;  // nullptr when the first period starts within the range
    };
    // Each case removes dimension 0, whose first period begins at the start of the year, month,
    // day or hour holding the initial datetime. A start of 1677-09-21T00:30 puts the hour at
    // 00:00, before the earliest datetime, while 01:30 starts at 01:00, within range. Likewise a
    // month from 1677-10-01 is accepted, but one from 1677-09-22 begins on 09-01 and is refused.
    const Case cases[] = {
        {{{"year", 1, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "1677-10-01T00:00:00", "year"},
        {{{"month", 2, "monthly"}, {"day", 31, "daily"}}, "1677-09-22T00:00:00", "month"},
        {{{"day", 2, "daily"}, {"hour", 24, "hourly"}}, "1677-09-21T06:00:00", "day"},
        {{{"hour", 2, "hourly"}, {"block", 2, ""}}, "1677-09-21T00:30:00", "hour"},
        {{{"month", 2, "monthly"}, {"day", 31, "daily"}}, "1677-10-01T00:00:00", nullptr},
        {{{"hour", 2, "hourly"}, {"block", 2, ""}}, "1677-09-21T01:30:00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        const BinaryMetadata operand = read_back(c.dimensions, c.initial, {"value"});
        if (c.refused) {
            EXPECT_EQ(test::error_message([&] { metadata_without_dimension(operand, 0); }),
                      std::string("Cannot aggregate: the first period of time dimension '") + c.refused +
                          "' starts before the earliest representable datetime (1677-09-21)");
        } else {
            EXPECT_NO_THROW(metadata_without_dimension(operand, 0));
        }
    }
}

}  // namespace
}  // namespace corvane
