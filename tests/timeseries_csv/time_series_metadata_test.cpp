/*
 * Tests how time-series groups are described. get_time_series_metadata and list_time_series_groups
 * run on the fixture schema. The free functions time_series_dimension_column,
 * time_series_key_columns and column_type_map run on tables built by hand. summaries flattens
 * group metadata into comparable tuples and, along the way, asserts that no foreign-key details
 * are reported. table_of builds TableDefinitions whose types and key flags the schema could not
 * produce, so the dimension, key and type rules can be checked separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "time_series_fixture.h"
#include "timeseries_csv/time_series_tables.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Name, type, not-null, primary key and default of each value column: what callers rely on.
using ColumnSummary = std::tuple<std::string, DataType, bool, bool, std::optional<std::string>>;

// Gives one tuple per value column, in the metadata's order. Each failed expectation is tagged
// with the column name.
std::vector<ColumnSummary> summaries(const GroupMetadata& metadata) {
    std::vector<ColumnSummary> columns;
    for (const auto& column : metadata.value_columns) {
        // Time-series metadata never carries foreign keys, even for a column that declares one.
        EXPECT_FALSE(column.is_foreign_key) << column.name;
        EXPECT_FALSE(column.references_collection.has_value()) << column.name;
        EXPECT_FALSE(column.references_column.has_value()) << column.name;
        columns.emplace_back(column.name, column.data_type, column.not_null, column.primary_key, column.default_value);
    }
    return columns;
}

class TimeSeriesMetadataTest : public test::TimeSeriesTest {};

TEST_F(TimeSeriesMetadataTest, DescribesTheDimensionAndTheOtherColumnsInDeclarationOrder) {
    const auto output = db->get_time_series_metadata("Plant", "output");
    EXPECT_EQ(output.group_name, "output");
    // id and date_time form the key but are left out of the value columns, which hold only price
    // and volume.
    EXPECT_EQ(output.dimension_column, "date_time");
    EXPECT_THAT(summaries(output), ElementsAre(ColumnSummary{"price", DataType::REAL, false, false, std::nullopt},
                                               ColumnSummary{"volume", DataType::INTEGER, false, false, std::nullopt}));

    // block belongs to the key and is INTEGER, so it can never be null though not declared so;
    // the key column stays among the value columns.
    const auto blocks = db->get_time_series_metadata("Plant", "blocks");
    EXPECT_EQ(blocks.dimension_column, "date_time");
    // flow's default comes back as the text "7.5", and NOT NULL marks it not-null.
    EXPECT_THAT(summaries(blocks),
                ElementsAre(ColumnSummary{"block", DataType::INTEGER, true, true, std::nullopt},
                            ColumnSummary{"flow", DataType::REAL, true, false, std::string("7.5")},
                            ColumnSummary{"partner_id", DataType::INTEGER, false, false, std::nullopt}));

    // The first date column by name is the dimension, although the key holds the other one.
    const auto dates = db->get_time_series_metadata("Plant", "dates");
    // date_a sorts before date_b, so it wins even though date_b is declared first.
    EXPECT_EQ(dates.dimension_column, "date_a");
    // date_b, declared TEXT, is reported as DATE_TIME and stays among the value columns; note,
    // also TEXT, stays TEXT.
    EXPECT_THAT(summaries(dates), ElementsAre(ColumnSummary{"date_b", DataType::DATE_TIME, false, true, std::nullopt},
                                              ColumnSummary{"note", DataType::TEXT, false, false, std::nullopt}));
}

TEST_F(TimeSeriesMetadataTest, ListsTheGroupsOfACollectionInTableNameOrderWithoutTheFilesTable) {
    std::vector<std::string> names;
    for (const auto& group : db->list_time_series_groups("Plant")) {
        names.push_back(group.group_name);
    }
    // Table-name order; levels, keyed on id alone, still counts as a group.
    EXPECT_THAT(names, ElementsAre("blocks", "dates", "levels", "output"));
    EXPECT_THAT(db->list_time_series_groups("Gauge"), IsEmpty());
    // An unknown collection lists nothing instead of failing, unlike get_time_series_metadata.
    EXPECT_THAT(db->list_time_series_groups("Nowhere"), IsEmpty());
}

TEST_F(TimeSeriesMetadataTest, RefusesMissingSchemaCollectionGroupAndDimension) {
    Database bare(":memory:", quiet_options());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {error_message([&] { bare.get_time_series_metadata("Plant", "output"); }),
         "Cannot get_time_series_metadata: no schema loaded"},
        {error_message([&] { bare.list_time_series_groups("Plant"); }),
         "Cannot list_time_series_groups: no schema loaded"},
        {error_message([&] { db->get_time_series_metadata("Nowhere", "output"); }),
         "Cannot get_time_series_metadata: collection not found: Nowhere"},
        {error_message([&] { db->get_time_series_metadata("Plant", "missing"); }),
         "Time series group not found: 'missing' in collection 'Plant'"},
        // An INTEGER column named dateindex does not begin with "date_".
        {error_message([&] { db->get_time_series_metadata("Pump", "steps"); }),
         "Dimension column not found: time series table 'Pump_time_series_steps'"},
        {error_message([&] { db->list_time_series_groups("Pump"); }),
         "Dimension column not found: time series table 'Pump_time_series_steps'"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

// The rules of reads and writes on hand-built tables, where the declared types can be anything.
TableDefinition table_of(const std::vector<std::tuple<std::string, DataType, bool>>& columns) {
    // Every column is nullable with no default. The tuple's flag marks key columns, and
    // column_order keeps the given order.
    TableDefinition table;
    table.name = "T_time_series_g";
    for (const auto& [name, type, key] : columns) {
        table.columns[name] = ColumnDefinition{name, type, false, key, std::nullopt};
        table.column_order.push_back(name);
    }
    return table;
}

TEST(TimeSeriesColumnRules, DimensionKeyAndTypeRulesAreIndependent) {
    const auto table = table_of({{"id", DataType::INTEGER, true},
                                 {"zone", DataType::INTEGER, true},
                                 {"date_step", DataType::REAL, false},
                                 {"value", DataType::REAL, false},
                                 {"date_z", DataType::DATE_TIME, true}});
    // date_step is chosen although it is REAL and not in the key.
    EXPECT_EQ(time_series_dimension_column(table), "date_step");
    // id is dropped from the key columns, and the rest keep declaration order.
    EXPECT_THAT(time_series_key_columns(table), ElementsAre("zone", "date_z"));
    // The type map omits only id and comes out sorted by name, as std::map orders it.
    EXPECT_THAT(column_type_map(table),
                ElementsAre(std::pair<const std::string, DataType>{"date_step", DataType::REAL},
                            std::pair<const std::string, DataType>{"date_z", DataType::DATE_TIME},
                            std::pair<const std::string, DataType>{"value", DataType::REAL},
                            std::pair<const std::string, DataType>{"zone", DataType::INTEGER}));

    // "date_" itself qualifies; id never does, whatever its type or name.
    const auto bare_prefix = table_of({{"id", DataType::DATE_TIME, true}, {"date_", DataType::INTEGER, false}});
    // The prefix alone is enough, and an INTEGER type does not disqualify it.
    EXPECT_EQ(time_series_dimension_column(bare_prefix), "date_");

    const auto id_keyed = table_of({{"id", DataType::INTEGER, true}, {"moment", DataType::TEXT, false}});
    const std::string missing = "Dimension column not found: time series table 'T_time_series_g'";
    EXPECT_EQ(error_message([&] { time_series_dimension_column(id_keyed); }), missing);
    // Key extraction also refuses a table without a dimension, with the same message.
    EXPECT_EQ(error_message([&] { time_series_key_columns(id_keyed); }), missing);
}

}  // namespace
}  // namespace corvane
