/*
 * Tests BinaryMetadata: its default state, the builders that append plain and time dimensions, and
 * the checks that validate and validate_time_dimension_sizes apply. Each check case starts from
 * metadata that passes, changes one thing and expects one exact message, which shows the order of
 * the checks: version first, then the counts of dimensions and labels, sizes before duplicate
 * names, and time-dimension ordering before the bounds a parent frequency places on its child's
 * size. Passing sequences show which parent and child sizes are accepted, and that the data file's
 * byte count must fit a signed 64-bit value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "binary_test_support.h"
#include "corvane/binary_metadata.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;

// Passes validation; each case below breaks one thing.
BinaryMetadata valid_metadata() {
    // Two plain dimensions, two labels, and a version that passes.
    return test::plain_metadata({{"scenario", 2}, {"block", 3}}, {"a", "b"});
}

// Time dimensions are named t0, t1, … and come after the two plain dimensions, so t0 sits at index
// 2 and t1 at index 3.
BinaryMetadata with_time_dimensions(const std::vector<std::pair<const char*, int64_t>>& frequencies_and_sizes) {
    BinaryMetadata metadata = valid_metadata();
    int index = 0;
    for (const auto& [frequency, size] : frequencies_and_sizes) {
        std::string name = "t";
        name += std::to_string(index++);
        metadata.add_time_dimension(name, size, frequency);
    }
    return metadata;
}

TEST(BinaryMetadata, DefaultStateAndBuilders) {
    BinaryMetadata metadata;
    EXPECT_TRUE(metadata.dimensions.empty());
    EXPECT_EQ(metadata.initial_datetime.time_since_epoch().count(), 0);
    EXPECT_TRUE(metadata.unit.empty());
    EXPECT_TRUE(metadata.labels.empty());
    EXPECT_TRUE(metadata.version.empty());

    metadata.add_time_dimension("year", 2, "yearly");
    // A size of 0 is accepted here and left for validate to refuse.
    metadata.add_dimension("scenario", 0);  // builders check nothing
    metadata.add_time_dimension("month", 12, "monthly");
    EXPECT_EQ(metadata.number_of_time_dimensions(), 2);
    ASSERT_EQ(metadata.dimensions.size(), 3u);
    // -1 marks a time dimension with no time parent.
    EXPECT_EQ(metadata.dimensions[0].time_properties->parent_dimension_index, -1);
    EXPECT_FALSE(metadata.dimensions[1].time_properties);
    EXPECT_EQ(metadata.dimensions[1].size, 0);
    // The parent is the earlier time dimension, not the plain one in between.
    EXPECT_EQ(metadata.dimensions[2].time_properties->parent_dimension_index, 0);
    EXPECT_EQ(metadata.dimensions[2].time_properties->initial_value, 0);
    EXPECT_EQ(metadata.dimensions[2].time_properties->frequency, TimeFrequency::MONTHLY);

    const BinaryMetadata before = metadata;
    // Frequency names are case sensitive, and a refused add leaves the metadata exactly as it was.
    EXPECT_THROW(metadata.add_time_dimension("day", 31, "Daily"), std::invalid_argument);
    EXPECT_EQ(error_message([&] { metadata.add_time_dimension("day", 31, "Daily"); }), "Unknown frequency: Daily");
    EXPECT_EQ(metadata, before);
}

TEST(BinaryMetadata, ValidateReportsTheFirstFailedCheckInOrder) {
    struct Case {
        const char* what;
        std::function<void(BinaryMetadata&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"version 1.0", [](auto& m) { m.version = "1.0"; }, "Incompatible file version: expected 1, got 1.0"},
        {"version with a blank", [](auto& m) { m.version = " 1"; }, "Incompatible file version: expected 1, got  1"},
        {"empty version and nothing else",
         [](auto& m) {
             // Empty metadata is reported by its version before its missing dimensions and labels.
             m = BinaryMetadata{};
         },
         "Incompatible file version: expected 1, got "},
        {"no dimensions and no labels",
         [](auto& m) {
             m.dimensions.clear();
             m.labels.clear();
         },
         "Number of dimensions must be positive, got 0"},
        {"no labels", [](auto& m) { m.labels.clear(); }, "Number of labels must be positive, got 0"},
        {"third size zero", [](auto& m) { m.add_dimension("c", 0); }, "Dimension size at index 2 must be positive, got 0"},
        {"negative size before a duplicate",
         [](auto& m) {
             // Index 1 both has a bad size and repeats the name at index 0: the size is reported.
             m.dimensions[1].size = -4;
             m.dimensions[1].name = "scenario";
         },
         "Dimension size at index 1 must be positive, got -4"},
        {"file size past 64 bits",
         [](auto& m) {
             // 2^30 × 2^31 × 4 labels is 2^63 values, and at 8 bytes each 2^66 bytes, well past
             // 2^63 − 1.
             m.dimensions[0].size = int64_t{1} << 30;
             m.dimensions[1].size = int64_t{1} << 31;
             m.labels = {"a", "b", "c", "d"};  // 2^63 values
         },
         "Data file size must fit in 64 bits: the dimension sizes times 4 labels times 8 bytes exceed "
         "9223372036854775807 bytes"},
        {"names a b b a",
         [](auto& m) {
             m.dimensions.clear();
             // 'b' repeats first, at index 2, yet 'a' is reported: the first name that has a later
             // twin.
             for (const char* name : {"a", "b", "b", "a"}) m.add_dimension(name, 1);
         },
         "Dimension names must be unique, duplicate: 'a'"},
        {"two empty names",
         [](auto& m) {
             // Empty names are still names and are compared like any other.
             m.dimensions[0].name = "";
             m.dimensions[1].name = "";
         },
         "Dimension names must be unique, duplicate: ''"},
        {"duplicate label", [](auto& m) { m.labels = {"x", "y", "x"}; }, "Label names must be unique, duplicate: 'x'"},
        {"first label with a later twin", [](auto& m) { m.labels = {"p", "q", "r", "q", "p"}; },
         "Label names must be unique, duplicate: 'p'"},
        {"daily then monthly",
         [](auto& m) {
             // A higher frequency before a lower one.
             m.add_time_dimension("d", 31, "daily");
             m.add_time_dimension("m", 12, "monthly");
         },
         "Time dimension frequencies must be ordered from lowest to highest frequency."},
        {"daily twice",
         [](auto& m) {
             m.add_time_dimension("d", 31, "daily");
             m.add_time_dimension("e", 31, "daily");
         },
         "Time dimension frequencies must be unique. Duplicate: daily"},
        {"yearly then weekly",
         [](auto& m) {
             // Yearly is lower, yet weekly must still come first.
             m.add_time_dimension("y", 2, "yearly");
             m.add_time_dimension("w", 52, "weekly");
         },
         "If WEEKLY frequency is present, it must be the lowest frequency."},
        {"364 days in a year",
         [](auto& m) {
             m.add_time_dimension("year", 2, "yearly");
             // A day count a year cannot have; the bounds are 365 and 366.
             m.add_time_dimension("day", 364, "daily");
         },
         "Time dimension 'day' with frequency 'daily' has size 364 which is out of bounds [365, 366] based on the "
         "next lower frequency: 'yearly'"},
        {"25 hours in a day",
         [](auto& m) {
             m.add_time_dimension("day", 7, "daily");
             m.add_time_dimension("hour", 25, "hourly");
         },
         "Time dimension 'hour' with frequency 'hourly' has size 25 which is out of bounds [24, 24] based on the "
         "next lower frequency: 'daily'"},
    };
    // Each case starts from valid metadata again, so exactly one thing is broken.
    for (const auto& c : cases) {
        BinaryMetadata metadata = valid_metadata();
        c.change(metadata);
        EXPECT_THROW(metadata.validate(), std::runtime_error) << c.what;
        EXPECT_EQ(error_message([&] { metadata.validate(); }), c.message) << c.what;
    }
}

TEST(BinaryMetadata, TimeDimensionSequencesThatPass) {
    // Some of the sizes follow from the parent: 744 hours is 31 × 24, 168 is 7 × 24, and 8784 is
    // 366 × 24.
    const std::vector<std::vector<std::pair<const char*, int64_t>>> passing = {
        {{"weekly", 3}, {"daily", 7}},
        {{"yearly", 2}, {"daily", 365}},
        {{"yearly", 2}, {"daily", 366}},
        {{"yearly", 1}, {"monthly", 12}, {"daily", 28}, {"hourly", 24}},
        {{"monthly", 2}, {"daily", 29}},
        {{"monthly", 2}, {"daily", 30}},
        {{"monthly", 2}, {"hourly", 744}},
        {{"weekly", 1}, {"daily", 7}, {"hourly", 24}},
        {{"weekly", 1}, {"hourly", 168}},
        {{"yearly", 1}, {"hourly", 8784}},
        {{"daily", 1}, {"hourly", 24}},
    };
    for (const auto& sequence : passing) {
        EXPECT_NO_THROW(with_time_dimensions(sequence).validate()) << sequence.front().first << " " << sequence.size();
    }
    // A lone time dimension is not bounded by anything.
    for (const char* frequency : {"yearly", "monthly", "weekly", "daily", "hourly"}) {
        // A lone time dimension has no parent to bound its size, so sizes 1 and 1000 both pass.
        for (const int64_t size : {1, 1000}) {
            EXPECT_NO_THROW(with_time_dimensions({{frequency, size}}).validate()) << frequency << size;
        }
    }
    // The largest file whose byte count fits a signed 64-bit offset passes; one size more does not.
    BinaryMetadata large = valid_metadata();
    // 2^28 × 2^31 values × 8 bytes is 2^62 bytes, under 2^63 − 1; raising the first size to 2^29
    // makes 2^63 bytes, one past it.
    large.labels = {"x"};
    large.dimensions[0].size = int64_t{1} << 28;
    large.dimensions[1].size = int64_t{1} << 31;
    EXPECT_NO_THROW(large.validate());
    large.dimensions[0].size = int64_t{1} << 29;
    EXPECT_THROW(large.validate(), std::runtime_error);

    for (const int64_t size : {27, 32}) {
        // 27 days falls below and 32 above what a month can hold.
        EXPECT_THROW(with_time_dimensions({{"monthly", 1}, {"daily", size}}).validate(), std::runtime_error);
    }
}

TEST(BinaryMetadata, TimeDimensionSizesOnTheirOwnCoverPairsValidationRefusesEarlier) {
    // validate refuses yearly before weekly on its own; validate_time_dimension_sizes is called
    // directly to check the size bound, [52, 53] weeks in a year.
    BinaryMetadata weekly = with_time_dimensions({{"yearly", 2}, {"weekly", 51}});
    EXPECT_EQ(error_message([&] { weekly.validate_time_dimension_sizes(); }),
              "Time dimension 't1' with frequency 'weekly' has size 51 which is out of bounds [52, 53] based on the "
              "next lower frequency: 'yearly'");
    // Index 3 is t1, the weekly dimension.
    weekly.dimensions[3].size = 53;
    EXPECT_NO_THROW(weekly.validate_time_dimension_sizes());

    // Daily before monthly would fail validate's ordering check; on its own, the size check
    // refuses the pairing by name.
    const BinaryMetadata monthly_in_daily = with_time_dimensions({{"daily", 2}, {"monthly", 12}});
    EXPECT_EQ(error_message([&] { monthly_in_daily.validate_time_dimension_sizes(); }),
              "Invalid parent/child frequency combination: monthly inside daily");

    // A parent index that does not name a time dimension is refused, never followed.
    BinaryMetadata broken = with_time_dimensions({{"yearly", 2}, {"monthly", 12}});
    // Index 9 is past the four dimensions.
    broken.dimensions[3].time_properties->parent_dimension_index = 9;
    EXPECT_EQ(error_message([&] { broken.validate(); }), "Time dimension 't1' has an invalid parent dimension index 9");
    // Index 0 exists but names a plain dimension, so it is refused as well.
    broken.dimensions[3].time_properties->parent_dimension_index = 0;
    EXPECT_EQ(error_message([&] { broken.validate(); }), "Time dimension 't1' has an invalid parent dimension index 0");
}

}  // namespace
}  // namespace corvane
