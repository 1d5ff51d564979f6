/*
 * Tests the two reads of a time-series group. read_time_series_group returns one element's rows,
 * ordered by the dimension. Each row maps every column but id to its stored value: text, double,
 * int64_t, or nullptr for NULL. read_time_series_row returns one value per element of the
 * collection. Each value is the latest non-null value of one attribute dated at or before the
 * given date-time. Refusals cover a missing schema, collection, group, dimension or attribute.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corvane/database.h"
#include "time_series_fixture.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::text;
using test::TimeSeriesRow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TimeSeriesReadsTest : public test::TimeSeriesTest {};

TEST_F(TimeSeriesReadsTest, GroupReadFollowsTheDimensionAndKeepsNullsAndStoredTypes) {
    db->execute_raw(R"sql(
        INSERT INTO Plant_time_series_output VALUES (1, '2024-03-01T00:00:00', NULL, 7);
        INSERT INTO Plant_time_series_output VALUES (1, '2024-01-01T00:00:00', 1.5, NULL);
        INSERT INTO Plant_time_series_output VALUES (2, '2024-02-01T00:00:00', 9.0, 9);
    )sql");
    // Rows come back in date order though March was inserted first. Element 2's row is excluded,
    // and INTEGER volume keeps its int64_t type.
    EXPECT_THAT(
        db->read_time_series_group("Plant", "output", 1),
        ElementsAre(
            TimeSeriesRow{{"date_time", text("2024-01-01T00:00:00")}, {"price", 1.5}, {"volume", nullptr}},
            TimeSeriesRow{{"date_time", text("2024-03-01T00:00:00")}, {"price", nullptr}, {"volume", int64_t{7}}}));
    // No element check: an element without rows and an id no element has both read as nothing.
    EXPECT_THAT(db->read_time_series_group("Plant", "output", 3), IsEmpty());
    // 3 has no Plant element (only two exist), yet the read is empty rather than refused.
    EXPECT_THAT(db->read_time_series_group("Plant", "output", 99), IsEmpty());

    // The dimension is the first date column by name, not the key's.
    db->execute_raw(R"sql(
        INSERT INTO Plant_time_series_dates VALUES (1, '2024-01-01', '2024-05-01', 'late');
        INSERT INTO Plant_time_series_dates VALUES (1, '2024-02-01', '2024-04-01', 'early');
    )sql");
    // Ordered by date_a, April before May, even though date_b runs the other way.
    EXPECT_THAT(
        db->read_time_series_group("Plant", "dates", 1),
        ElementsAre(
            TimeSeriesRow{{"date_a", text("2024-04-01")}, {"date_b", text("2024-02-01")}, {"note", text("early")}},
            TimeSeriesRow{{"date_a", text("2024-05-01")}, {"date_b", text("2024-01-01")}, {"note", text("late")}}));
}

TEST_F(TimeSeriesReadsTest, RowReadGivesTheLatestNonNullValueAsOfADateTimeForEveryElement) {
    db->execute_raw(R"sql(
        INSERT INTO Plant (label) VALUES ('East');
        INSERT INTO Plant_time_series_output VALUES (1, '2024-01-01T00:00:00', 1.0, NULL);
        INSERT INTO Plant_time_series_output VALUES (1, '2024-02-01T00:00:00', NULL, NULL);
        INSERT INTO Plant_time_series_output VALUES (1, '2024-03-01T00:00:00', 3.0, NULL);
        INSERT INTO Plant_time_series_output VALUES (3, '2024-06-01T00:00:00', 6.0, NULL);
        INSERT INTO Plant_time_series_output VALUES (3, '2024-01-15T00:00:00', NULL, NULL);
    )sql");
    // Elements North (1), South (2, no rows) and East (3, nothing non-null until June).
    const std::vector<std::pair<std::string, std::vector<Value>>> cases = {
        {"2023-12-31T23:00:00", {nullptr, nullptr, nullptr}},
        {"2024-01-01T00:00:00", {1.0, nullptr, nullptr}},
        {"2024-02-15T00:00:00", {1.0, nullptr, nullptr}},
        {"2024-03-01T00:00:00", {3.0, nullptr, nullptr}},
        {"2025-01-01T00:00:00", {3.0, nullptr, 6.0}},
        // Bound text loses its surrounding blanks, so this compares as 2024-03-01T00:00:00.
        {"\t2024-03-01T00:00:00 \n", {3.0, nullptr, nullptr}},
    };
    for (const auto& [date_time, expected] : cases) {
        // One entry per element in the order North, South, East; South has no rows and reads null.
        EXPECT_EQ(db->read_time_series_row("Plant", "output", "price", date_time), expected) << date_time;
    }
}

TEST_F(TimeSeriesReadsTest, RowReadIsNotHiddenByANullInAnotherRowOfTheSameDateTime) {
    // Keyed on block too: two rows of North share the latest date-time, only one has a partner.
    db->execute_raw(R"sql(
        INSERT INTO Plant_time_series_blocks (id, block, date_time, partner_id) VALUES (1, 1, '2024-01-01', 2);
        INSERT INTO Plant_time_series_blocks (id, block, date_time, partner_id) VALUES (1, 2, '2024-01-01', NULL);
    )sql");
    // Block 1's partner 2 is returned for North even though block 2 shares the date with a NULL;
    // South reads null.
    EXPECT_THAT(db->read_time_series_row("Plant", "blocks", "partner_id", "2024-12-31"),
                ElementsAre(Value{int64_t{2}}, Value{nullptr}));
}

TEST_F(TimeSeriesReadsTest, RowReadOfACollectionWithoutElementsIsEmpty) {
    db->execute_raw("DELETE FROM Plant;");
    // With no elements left, there is nothing to give a value to, so the result is empty.
    EXPECT_THAT(db->read_time_series_row("Plant", "output", "price", "2024-01-01T00:00:00"), IsEmpty());
}

TEST_F(TimeSeriesReadsTest, RefusesMissingSchemaCollectionGroupDimensionAndAttribute) {
    Database bare(":memory:", quiet_options());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {error_message([&] { bare.read_time_series_group("Plant", "output", 1); }),
         "Cannot read_time_series_group: no schema loaded"},
        {error_message([&] { bare.read_time_series_row("Plant", "output", "price", "2024"); }),
         "Cannot read_time_series_row: no schema loaded"},
        {error_message([&] { db->read_time_series_group("Nowhere", "output", 1); }),
         "Cannot read_time_series_group: collection not found: Nowhere"},
        {error_message([&] { db->read_time_series_row("Nowhere", "output", "price", "2024"); }),
         "Cannot read_time_series_row: collection not found: Nowhere"},
        {error_message([&] { db->read_time_series_group("Plant", "missing", 1); }),
         "Time series group 'missing' not found for collection 'Plant'"},
        {error_message([&] { db->read_time_series_row("Plant", "missing", "price", "2024"); }),
         "Time series group 'missing' not found for collection 'Plant'"},
        {error_message([&] { db->read_time_series_group("Pump", "steps", 1); }),
         "Dimension column not found: time series table 'Pump_time_series_steps'"},
        {error_message([&] { db->read_time_series_row("Pump", "steps", "amount", "2024"); }),
         "Dimension column not found: time series table 'Pump_time_series_steps'"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
    // Neither the key nor the dimension is an attribute; only names the table has may enter SQL.
    for (const char* attribute : {"id", "date_time", "missing", "price) FROM Plant --"}) {
        // The message quotes the refused name verbatim, including the SQL-like text.
        EXPECT_EQ(error_message([&] { db->read_time_series_row("Plant", "output", attribute, "2024"); }),
                  std::string("Time series attribute not found: '") + attribute +
                      "' in group 'output' of collection 'Plant'");
    }
}

}  // namespace
}  // namespace corvane
