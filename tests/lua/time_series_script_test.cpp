/*
 * Tests of the time series calls scripts make on the database: writing a group from a table of
 * columns, reading it back, upserting single rows, file references, listings, and the messages
 * that refuse malformed tables. The fixture applies extra tables to the LuaTest database and
 * creates two plants whose ids stay in the Lua globals `north` and `south`. Results are compared
 * through show(), errors through `caught`. Where the library itself rejects an input, the expected
 * text comes from making the same call on the C++ Database, so the script must surface that text
 * unchanged.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lua_fixture.h"

namespace corvane {
namespace {

using test::error_message;

// Plant gains a group keyed on the date alone (output), one keyed on a block number too (blocks)
// and a files table.
const char* const time_series_tables = R"sql(
CREATE TABLE Plant_time_series_output (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    price REAL,
    volume INTEGER,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Plant_time_series_blocks (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    block INTEGER NOT NULL,
    flow REAL,
    PRIMARY KEY (id, date_time, block)
);
CREATE TABLE Plant_time_series_files (demand TEXT, inflow TEXT);
)sql";

// The extra schema is applied after LuaTest's constructor has built the base tables, and both
// plants are created in one script so that every test starts with `north` and `south` defined.
// `north` is created first, and the direct C++ call below addresses it as id 1.
class TimeSeriesScriptTest : public test::LuaTest {
protected:
    TimeSeriesScriptTest() {
        db->apply_schema(test::write_file(dir.path() / "time_series.sql", time_series_tables));
        run("north = db:create_element('Plant', {label = 'North'})\n"
            "south = db:create_element('Plant', {label = 'South'})");
    }
};

TEST_F(TimeSeriesScriptTest, ColumnsTablesWriteAndReadBack) {
    // A shorter value column leaves its last cells null; the REAL column stores 2 as 2.0.
    run("db:update_time_series_group('Plant', 'output', north, {date_time = {'2024-01-01', '2024-01-02', "
        "'2024-01-03'}, price = {1.5, 2}, volume = {[2] = 7}})");
    const std::string written =
        "{date_time={\"2024-01-01\",\"2024-01-02\",\"2024-01-03\"},price={1.5,2.0},volume={[2]=7}}";
    EXPECT_EQ(eval("db:read_time_series_group('Plant', 'output', north)"), written);

    // What a read gives can be written back unchanged.
    run("db:update_time_series_group('Plant', 'output', north, db:read_time_series_group('Plant', 'output', north))");
    EXPECT_EQ(eval("db:read_time_series_group('Plant', 'output', north)"), written);

    run("db:upsert_time_series_row('Plant', 'output', south, {date_time = '2024-01-02', price = 9})");
    // A row read returns one column's values across the plants for a date: north's 2.0, then
    // south's 9.0.
    EXPECT_EQ(eval("db:read_time_series_row('Plant', 'output', 'price', '2024-01-02')"), "{2.0,9.0}");
    // Both plants have null volume on that date, and nulls come back as nil, so the rendered table
    // is empty.
    EXPECT_EQ(eval("db:read_time_series_row('Plant', 'output', 'volume', '2024-01-01')"), "{}");

    // The empty table clears the element's rows.
    run("db:update_time_series_group('Plant', 'output', north, {})");
    EXPECT_EQ(eval("db:read_time_series_group('Plant', 'output', north)"), "{}");
    EXPECT_EQ(eval("db:read_time_series_group('Plant', 'output', south).price"), "{9.0}");
}

TEST_F(TimeSeriesScriptTest, RefusesColumnsTablesItCannotWrite) {
    // Each case's arguments complete this call, and each expected message is prefixed with the
    // `cannot` text.
    const std::string update = "db:update_time_series_group('Plant', ";
    const std::string cannot = "Cannot update_time_series_group: ";
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"'output', north, 'columns'", "columns must be a table, got string"},
        {"'output', north", "columns must be a table, got nil"},
        {"'output', north, db", "columns must be a table, got userdata"},
        {"'output', north, {date_time = '2024-01-01'}", "column 'date_time' must be an array of values"},
        {"'output', north, {date_time = {[0] = 'a'}}", "column 'date_time' must be an array of values"},
        {"'output', north, {date_time = {[1.5] = 'a'}}", "column 'date_time' must be an array of values"},
        {"'output', north, {date_time = {x = 'a'}}", "column 'date_time' must be an array of values"},
        {"'output', north, {price = {1}}", "missing dimension column 'date_time'"},
        {"'blocks', north, {date_time = {'a'}, flow = {1}}", "missing dimension column 'block'"},
        {"'output', north, {date_time = {'a', 'b', 'c'}, price = {1, 2, 3, 4}}", "column 'price' has length 4 but expected 3"},
        {"'blocks', north, {date_time = {'a', 'b'}, block = {1}}", "column 'block' has length 1 but expected 2"},
        {"'output', north, {date_time = {[1] = 'a', [3] = 'c'}}", "dimension column 'date_time' has nil at index 2"},
        {"'blocks', north, {date_time = {'a', 'b', 'c'}, block = {1, nil, 3}}",
         "dimension column 'block' has nil at index 2"},
        {"'output', north, {date_time = {}}",
         "columns [date_time] contain no rows; pass an empty table {} to clear the group"},
        {"'output', north, {date_time = {'a'}, price = {true}}", "column 'price' has unsupported Lua type"},
        {"'output', north, {date_time = {'a'}, price = {{}}}", "column 'price' has unsupported Lua type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(caught(update + c.arguments + ")"), cannot + c.message);
    }
    // The metadata's own errors pass through.
    EXPECT_EQ(caught(update + "'nothing', north, {date_time = {'a'}})"),
              error_message([&] { db->get_time_series_metadata("Plant", "nothing"); }));
    // After every refused call, north still has no rows, so no case wrote anything.
    EXPECT_EQ(eval("db:read_time_series_group('Plant', 'output', north)"), "{}");
}

// The string '5' given for a REAL column is passed on as text, not converted, so the script must
// fail with exactly the library's own message for that row.
TEST_F(TimeSeriesScriptTest, NumericStringsStayTextForTheLibraryToCheck) {
    const std::vector<std::map<std::string, Value>> rows = {
        {{"date_time", Value{std::string("2024-01-01")}}, {"price", Value{std::string("5")}}}};
    EXPECT_EQ(caught("db:update_time_series_group('Plant', 'output', north, {date_time = {'2024-01-01'}, "
                     "price = {'5'}})"),
              error_message([&] { db->update_time_series_group("Plant", "output", 1, rows); }));
}

TEST_F(TimeSeriesScriptTest, UpsertRowsAndFileReferencesNeedTables) {
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"db:upsert_time_series_row('Plant', 'output', north, {date_time = '2024-01-01', price = false})",
         "Cannot lua_table_to_value_map: column 'price' has unsupported Lua type"},
        {"db:upsert_time_series_row('Plant', 'output', north, 5)",
         "Cannot upsert_time_series_row: row must be a table, got number"},
        {"db:update_time_series_files('Plant', 'demand.csv')",
         "Cannot update_time_series_files: files must be a table, got string"},
        {"db:update_time_series_files('Plant')", "Cannot update_time_series_files: files must be a table, got nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(caught(c.call), c.message);
    }
}

TEST_F(TimeSeriesScriptTest, FileReferencesAndGroupListings) {
    // Files are available because the files table exists, and the listing returns its columns in
    // table order.
    EXPECT_EQ(eval("db:has_time_series_files('Plant')"), "true");
    EXPECT_EQ(eval("db:list_time_series_files_columns('Plant')"), "{\"demand\",\"inflow\"}");
    // The number 5 is stored in the text column and read back as the string "5".
    run("db:update_time_series_files('Plant', {demand = 'demand.csv', inflow = 5})");
    EXPECT_EQ(eval("db:read_time_series_files('Plant')"), "{demand=\"demand.csv\",inflow=\"5\"}");
    // A column left out goes back to null and is absent from the read.
    run("db:update_time_series_files('Plant', {inflow = 'inflow.csv'})");
    EXPECT_EQ(eval("db:read_time_series_files('Plant')"), "{inflow=\"inflow.csv\"}");

    EXPECT_EQ(eval("db:get_time_series_metadata('Plant', 'output').dimension_column"), "\"date_time\"");
    // The two groups counted are `output` and `blocks`.
    EXPECT_EQ(eval("#db:list_time_series_groups('Plant')"), "2");
}

}  // namespace
}  // namespace corvane
