/*
 * Tests the two time-series write calls of Database: update_time_series_group, which replaces all
 * of one element's rows in a group, and upsert_time_series_row, which inserts one row or replaces
 * the row sharing its key. The fixture seeds element 1's output group with one row by raw SQL, so
 * every refused or failed write can be checked against the known old_rows. Most tests run a table
 * of call-and-message cases, and each case checks the error text, that no transaction is left open
 * (or that the caller's stays open), and that element 1's rows are unchanged. Some tests then read
 * the log text and count its lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "time_series_fixture.h"

namespace corvane {
namespace {

using test::error_message;
using test::occurrences;
using test::quiet_options;
using test::text;
using test::TimeSeriesRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Rows = std::vector<TimeSeriesRow>;

// Gives every test here the same seed, a reader for element 1's output group, and the rows that
// reader returns right after seeding.
class TimeSeriesWritesTest : public test::TimeSeriesTest {
protected:
    // North's output rows before every refused or failed write, written without a log line.
    void write_old_rows() {
        // Raw SQL keeps the seed out of the calls under test, so it cannot fail the way they might
        // and adds no transaction line to the log counts checked later.
        db->execute_raw(
            "INSERT INTO Plant_time_series_output (id, date_time, price) VALUES (1, '2023-01-01T00:00:00', 0.5)");
    }
    // Returns the group's rows for id 1 in date order, without the id column.
    Rows output_of_north() { return db->read_time_series_group("Plant", "output", 1); }
    // The seed never sets volume, yet the read lists it as an explicit null, so a read names every
    // non-key column of the group.
    const Rows old_rows{{{"date_time", text("2023-01-01T00:00:00")}, {"price", 0.5}, {"volume", nullptr}}};
};

// The set of columns written is the union over all rows, not just those of the first row, and a
// row that omits a column stores null there.
TEST_F(TimeSeriesWritesTest, UpdateWritesEveryColumnAnyRowNames) {
    struct Case {
        const char* name;
        Rows rows;
        Rows expected;
    };
    // The cases run one after another on the same element, so each replacement wipes the rows of
    // the case before it. For example, case 2 writes 2024-01-01 with no price, so case 1's price
    // of 1.5 on that date is gone.
    const std::vector<Case> cases = {
        {"a later row lacks price: null there",
         {{{"date_time", text("2024-01-01T00:00:00")}, {"price", 1.5}}, {{"date_time", text("2024-01-02T00:00:00")}}},
         {{{"date_time", text("2024-01-01T00:00:00")}, {"price", 1.5}, {"volume", nullptr}},
          {{"date_time", text("2024-01-02T00:00:00")}, {"price", nullptr}, {"volume", nullptr}}}},
        {"only later rows carry price and volume: written all the same",
         {{{"date_time", text("2024-01-01T00:00:00")}},
          {{"date_time", text("2024-01-02T00:00:00")}, {"price", 2.5}},
          {{"date_time", text("2024-01-03T00:00:00")}, {"volume", int64_t{4}}}},
         {{{"date_time", text("2024-01-01T00:00:00")}, {"price", nullptr}, {"volume", nullptr}},
          {{"date_time", text("2024-01-02T00:00:00")}, {"price", 2.5}, {"volume", nullptr}},
          {{"date_time", text("2024-01-03T00:00:00")}, {"price", nullptr}, {"volume", int64_t{4}}}}},
        // An integer is accepted in a REAL column, where the engine stores it as a real; text is
        // stored without its surrounding blanks, and rows come back in date order.
        {"integers in REAL columns, trimmed text, any order",
         {{{"date_time", text(" 2024-02-01T00:00:00\t")}, {"price", int64_t{3}}},
          {{"date_time", text("2024-01-01T00:00:00")}, {"price", nullptr}, {"volume", int64_t{1}}}},
         {{{"date_time", text("2024-01-01T00:00:00")}, {"price", nullptr}, {"volume", int64_t{1}}},
          {{"date_time", text("2024-02-01T00:00:00")}, {"price", 3.0}, {"volume", nullptr}}}},
    };
    // Seeding first lets the first case also prove that the 2023 row is deleted.
    write_old_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->update_time_series_group("Plant", "output", 1, c.rows);
        EXPECT_EQ(output_of_north(), c.expected);
    }
    // Another element's rows are not touched by a replacement.
    db->update_time_series_group("Plant", "output", 2, {{{"date_time", text("2030-01-01T00:00:00")}}});
    // An empty row list deletes element 1's rows and nothing else; element 2's single row, written
    // just before, is counted at the end.
    db->update_time_series_group("Plant", "output", 1, {});
    EXPECT_THAT(output_of_north(), IsEmpty());
    EXPECT_EQ(db->read_time_series_group("Plant", "output", 2).size(), 1u);
}

TEST_F(TimeSeriesWritesTest, UpdateKeysOnEveryPrimaryKeyColumnInDeclarationOrder) {
    // Both rows share a date_time and differ only in block, so both can be stored only if block is
    // part of the key. partner_id, given only in the second row, comes back null in the first.
    db->update_time_series_group(
        "Plant", "blocks", 1,
        {{{"block", int64_t{2}}, {"date_time", text("2024-01-01")}, {"flow", 1.0}},
         {{"block", int64_t{1}}, {"date_time", text("2024-01-01")}, {"flow", 2.0}, {"partner_id", int64_t{2}}}});
    // The raw query reads the table directly so that block and partner_id can be checked along
    // with the date.
    EXPECT_EQ(rows("SELECT block, date_time, flow, partner_id FROM Plant_time_series_blocks ORDER BY block"),
              (std::vector<std::vector<Value>>{{int64_t{1}, text("2024-01-01"), 2.0, int64_t{2}},
                                               {int64_t{2}, text("2024-01-01"), 1.0, nullptr}}));
    // Keyed on date_b although date_a is the dimension of reads.
    db->upsert_time_series_row("Plant", "dates", 1, {{"date_b", text("2024-01-01")}});
    // A row with date_a but no date_b is refused, because the key is taken from the table's
    // primary key rather than from the date column used by reads.
    EXPECT_EQ(error_message([&] {
                  db->upsert_time_series_row("Plant", "dates", 1, {{"date_a", text("2024-01-01")}});
              }),
              "Cannot upsert_time_series_row: row missing required 'date_b' column");
}

// Every refusal of the checks leaves North's rows, begins no transaction and logs the start line.
TEST_F(TimeSeriesWritesTest, RefusedWritesTouchNothingAndBeginNoTransaction) {
    // Each case holds a deferred call and the exact message it must throw.
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Builds a call for element 1 that captures rows by value, so the stored closure does not
    // depend on the builder's argument.
    const auto update = [this](const char* collection, const char* group, Rows rows) {
        return [this, collection, group, rows] { db->update_time_series_group(collection, group, 1, rows); };
    };
    const auto upsert = [this](const char* group, TimeSeriesRow row) {
        return [this, group, row] { db->upsert_time_series_row("Plant", group, 1, row); };
    };
    // A row holding only the key is a valid row for the output group.
    const TimeSeriesRow good{{"date_time", text("2024-01-01T00:00:00")}};
    // The first two cases put a bad row after a valid one, so the checks cover every row before
    // anything is written. id is refused as an unknown column because the element id comes only
    // from the call's argument.
    const std::vector<Case> cases = {
        {update("Plant", "output", {good, {{"date_time", text("2024-01-02T00:00:00")}, {"price", text("cheap")}}}),
         "Cannot update_time_series_group: column 'price' has type REAL but received TEXT"},
        {update("Plant", "output", {good, {{"price", 1.0}}}),
         "Cannot update_time_series_group: row missing required 'date_time' column"},
        // With two key columns besides id, the first missing one in declaration order is named.
        {update("Plant", "blocks", {{{"flow", 1.0}}}),
         "Cannot update_time_series_group: row missing required 'block' column"},
        {update("Plant", "output", {{{"date_time", text("2024")}, {"id", int64_t{2}}}}),
         "Cannot update_time_series_group: column 'id' not found in group 'output' for collection 'Plant'"},
        {upsert("output", {{"date_time", text("2024")}, {"id", int64_t{2}}}),
         "Cannot upsert_time_series_row: column 'id' not found in group 'output' for collection 'Plant'"},
        {upsert("output", {{"date_time", text("2024")}, {"volume", 1.5}}),
         "Cannot upsert_time_series_row: column 'volume' has type INTEGER but received REAL"},
        {upsert("output", {{"date_time", int64_t{2024}}}),
         "Cannot upsert_time_series_row: column 'date_time' has type DATE_TIME but received INTEGER"},
        {upsert("output", {{"date_time", text("2024")}, {"weight", 1.0}}),
         "Cannot upsert_time_series_row: column 'weight' not found in group 'output' for collection 'Plant'"},
        // Keyed on id alone: no write at all, not even an empty replacement.
        {update("Plant", "levels", {}), "Dimension column not found: time series table 'Plant_time_series_levels'"},
        {upsert("levels", {{"date_time", text("2024")}}),
         "Dimension column not found: time series table 'Plant_time_series_levels'"},
        {update("Plant", "missing", {}), "Time series group 'missing' not found for collection 'Plant'"},
        {upsert("missing", good), "Time series group 'missing' not found for collection 'Plant'"},
        {update("Nowhere", "output", {}), "Cannot update_time_series_group: collection not found: Nowhere"},
    };
    // Seeding once is enough, because each case must leave exactly these rows.
    write_old_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_message(c.call), c.message);
        // A refusal raised by the checks must not leave a transaction open behind it.
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }
    // A database opened with no schema refuses both calls before looking up any collection or
    // group.
    Database bare(":memory:", quiet_options());
    EXPECT_EQ(error_message([&] { bare.update_time_series_group("Plant", "output", 1, {}); }),
              "Cannot update_time_series_group: no schema loaded");
    EXPECT_EQ(error_message([&] { bare.upsert_time_series_row("Plant", "output", 1, good); }),
              "Cannot upsert_time_series_row: no schema loaded");

    // The log is read only after every call above has run, so the checks below cover all of them.
    const std::string log = closed_log();
    // Only the schema's own transaction was begun.
    EXPECT_EQ(occurrences(log, "Transaction started"), 1u);
    // The start line comes before every check.
    EXPECT_THAT(log, HasSubstr("Updating time series Plant.output for id 1 with 2 rows"));
    // Even the unknown collection gets its start line, which shows the line is written before the
    // collection is looked up.
    EXPECT_THAT(log, HasSubstr("Updating time series Nowhere.output for id 1 with 0 rows"));
    // The column count includes the key, so a row of date_time plus id gives 2.
    EXPECT_THAT(log, HasSubstr("Upserting time series row Plant.output for id 1 (2 columns)"));
}

// These cases pass every check and then fail inside the engine. The call's own transaction must be
// rolled back, which also undoes its DELETE of the seeded row.
TEST_F(TimeSeriesWritesTest, EngineRefusalsRollBackTheWritesOwnTransaction) {
    const TimeSeriesRow row{{"date_time", text("2024-01-01T00:00:00")}};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             // The second copy of the same row breaks the (id, date_time) primary key after the
             // first copy has been inserted.
             db->update_time_series_group("Plant", "output", 1, {row, row});
         },
         "Failed to execute statement: UNIQUE constraint failed: Plant_time_series_output.id, "
         "Plant_time_series_output.date_time"},
        {[&] { db->update_time_series_group("Plant", "output", 42, {row}); },
         "Failed to execute statement: FOREIGN KEY constraint failed"},
    };
    // The seed shows that the DELETE run before the failing insert is undone.
    write_old_rows();
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_message(call), message);
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }
    // One rollback is logged for each case, matching the transaction each call opened for itself.
    EXPECT_EQ(occurrences(closed_log(), "Transaction rolled back"), cases.size());
}

TEST_F(TimeSeriesWritesTest, RefusesANullOrNaNKeyBeforeAnyWrite) {
    // A null never collides, so upserts of it would pile up rows no as-of read finds.
    const TimeSeriesRow dated{{"date_time", text("2024-01-01T00:00:00")}};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             // The null key sits in the second row, so the valid first row must not be written
             // either.
             db->update_time_series_group("Plant", "output", 1, {dated, {{"date_time", nullptr}}});
         },
         "Cannot update_time_series_group: key column 'date_time' holds a null or NaN value"},
        {[&] {
             db->upsert_time_series_row("Plant", "output", 1, {{"date_time", nullptr}});
         },
         "Cannot upsert_time_series_row: key column 'date_time' holds a null or NaN value"},
        {[&] {
             // block is a key column even though date_time is given; the count at the end shows
             // that no blocks row was stored.
             db->upsert_time_series_row("Plant", "blocks", 1, {{"block", nullptr}, {"date_time", text("d")}});
         },
         "Cannot upsert_time_series_row: key column 'block' holds a null or NaN value"},
    };
    write_old_rows();
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_message(call), message);
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant_time_series_blocks"), 0);

    // A REAL key column takes a NaN, which the engine would store as null.
    const std::string schema = test::write_file(dir.path() / "depths.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Well (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Well_time_series_depths (
            id INTEGER NOT NULL REFERENCES Well(id) ON DELETE CASCADE ON UPDATE CASCADE,
            date_time TEXT, depth REAL, level REAL, PRIMARY KEY (id, date_time, depth));
    )sql");
    // A separate database whose key includes a REAL column, depth, because only a REAL key can
    // receive a NaN.
    Database wells = Database::from_schema(dir.file("wells.db"), schema, quiet_options());
    wells.execute_raw("INSERT INTO Well (label) VALUES ('W')");
    // level is valid; only the NaN in depth should cause the refusal.
    const TimeSeriesRow nan_depth{{"date_time", text("d")}, {"depth", std::nan("")}, {"level", 1.0}};
    EXPECT_EQ(error_message([&] { wells.upsert_time_series_row("Well", "depths", 1, nan_depth); }),
              "Cannot upsert_time_series_row: key column 'depth' holds a null or NaN value");
    EXPECT_EQ(error_message([&] { wells.update_time_series_group("Well", "depths", 1, {nan_depth}); }),
              "Cannot update_time_series_group: key column 'depth' holds a null or NaN value");
    // Neither call stored a row.
    EXPECT_EQ(wells.query_integer("SELECT count(*) FROM Well_time_series_depths"), 0);
}

TEST_F(TimeSeriesWritesTest, RefusesAnInsertThatATriggerIgnored) {
    // RAISE(IGNORE) skips the insert without any error, so the statement succeeds; the write must
    // notice on its own that no row was inserted.
    db->execute_raw(
        "CREATE TRIGGER drop_negative BEFORE INSERT ON Plant_time_series_output WHEN NEW.price < 0 "
        "BEGIN SELECT RAISE(IGNORE); END;");
    const TimeSeriesRow dropped{{"date_time", text("2024-01-02T00:00:00")}, {"price", -1.0}};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             db->update_time_series_group("Plant", "output", 1,
                                          {{{"date_time", text("2024-01-01T00:00:00")}}, dropped});
         },
         "Cannot update_time_series_group: no row was inserted into 'Plant_time_series_output' "
         "(ignored by a conflict clause or a trigger)"},
        {[&] { db->upsert_time_series_row("Plant", "output", 1, dropped); },
         "Cannot upsert_time_series_row: no row was inserted into 'Plant_time_series_output' "
         "(ignored by a conflict clause or a trigger)"},
    };
    // The seed's price of 0.5 is not negative, so the trigger never touches it.
    write_old_rows();
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_message(call), message);
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }
}

TEST_F(TimeSeriesWritesTest, RefusesARowTheSchemaWouldKeepReplaceOrStoreAsNull) {
    // This trigger silently skips the delete of any row priced under 1, so the seeded row at 0.5
    // can never be removed by a replacement.
    db->execute_raw(
        "CREATE TRIGGER keep_cheap BEFORE DELETE ON Plant_time_series_output WHEN OLD.price < 1 "
        "BEGIN SELECT RAISE(IGNORE); END;");
    // NaN is placed in price, a column that is not part of the key.
    const TimeSeriesRow with_nan{{"date_time", text("2024-01-02T00:00:00")}, {"price", std::nan("")}};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        // The old row would stay beside the new one.
        {[&] { db->update_time_series_group("Plant", "output", 1, {{{"date_time", text("2024-01-01T00:00:00")}}}); },
         "Cannot update_time_series_group: a row was not deleted from 'Plant_time_series_output' (ignored by a "
         "trigger)"},
        {[&] { db->update_time_series_group("Plant", "output", 1, {}); },
         "Cannot update_time_series_group: a row was not deleted from 'Plant_time_series_output' (ignored by a "
         "trigger)"},
        // The engine would store a NaN as null.
        {[&] { db->update_time_series_group("Plant", "output", 1, {with_nan}); },
         "Cannot update_time_series_group: column 'price' is NaN, which the database cannot store"},
        {[&] { db->upsert_time_series_row("Plant", "output", 1, with_nan); },
         "Cannot upsert_time_series_row: column 'price' is NaN, which the database cannot store"},
    };
    // Each case, including the two that only hit NaN, must leave the undeletable seed as it was.
    write_old_rows();
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_message(call), message);
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }

    // A key given twice in one update is refused whatever conflict clause the table declares:
    // REPLACE would keep only the later row, IGNORE only the earlier.
    for (const char* clause : {"REPLACE", "IGNORE"}) {
        // Each pass rebuilds the schema with the other conflict clause appended to the primary
        // key.
        SCOPED_TRACE(clause);
        // The clause text is spliced in just before the closing parenthesis of CREATE TABLE.
        const std::string schema = test::write_file(dir.path() / "replace.sql", std::string(R"sql(
            CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
            CREATE TABLE Well (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
            CREATE TABLE Well_time_series_levels (
                id INTEGER NOT NULL REFERENCES Well(id) ON DELETE CASCADE ON UPDATE CASCADE,
                date_time TEXT, level REAL, PRIMARY KEY (id, date_time) ON CONFLICT )sql") + clause + ");");
        Database wells = Database::from_schema(dir.file("wells.db"), schema, quiet_options());
        wells.execute_raw("INSERT INTO Well (label) VALUES ('W')");
        EXPECT_EQ(error_message([&] {
                      // Two rows with the same date_time and different levels would be merged by
                      // either clause, so the write must fail instead.
                      wells.update_time_series_group("Well", "levels", 1,
                                                     {{{"date_time", text("d")}, {"level", 1.0}},
                                                      {{"date_time", text("d")}, {"level", 2.0}}});
                  }),
                  "Failed to execute statement: UNIQUE constraint failed: Well_time_series_levels.id, "
                  "Well_time_series_levels.date_time");
        // Neither the earlier row nor the later one is stored.
        EXPECT_EQ(wells.query_integer("SELECT count(*) FROM Well_time_series_levels"), 0);
    }
}

TEST_F(TimeSeriesWritesTest, UpsertInsertsOrReplacesTheCollidingRow) {
    // The first row sets every column of the output group.
    db->upsert_time_series_row("Plant", "output", 1,
                               {{"date_time", text("2024-01-01T00:00:00")}, {"price", 1.0}, {"volume", int64_t{5}}});
    // A different date_time does not collide, so this call inserts a second row.
    db->upsert_time_series_row("Plant", "output", 1, {{"date_time", text("2024-01-02T00:00:00")}, {"price", 2.0}});
    // A replaced row loses the columns the new row does not name.
    db->upsert_time_series_row("Plant", "output", 1, {{"date_time", text("2024-01-01T00:00:00")}, {"price", 3.0}});
    // The 2024-01-01 row now has price 3.0 and a null volume, because the replacement named only
    // price; the 2024-01-02 row is unchanged.
    EXPECT_EQ(output_of_north(),
              (Rows{{{"date_time", text("2024-01-01T00:00:00")}, {"price", 3.0}, {"volume", nullptr}},
                    {{"date_time", text("2024-01-02T00:00:00")}, {"price", 2.0}, {"volume", nullptr}}}));
    // A null in a NOT NULL column with a default takes the default.
    db->upsert_time_series_row("Plant", "blocks", 1,
                               {{"block", int64_t{1}}, {"date_time", text("d")}, {"flow", nullptr}});
    // 7.5 is the value stored after the row gave flow as null, which shows the column's default
    // was used.
    EXPECT_EQ(db->query_float("SELECT flow FROM Plant_time_series_blocks"), 7.5);

    const std::string log = closed_log();
    // 3 columns: date_time, price and volume of the first upsert.
    EXPECT_THAT(log, HasSubstr("Upserting time series row Plant.output for id 1 (3 columns)"));
    // The completion line is written after the row has been stored.
    EXPECT_THAT(log, HasSubstr("Upserted time series row Plant.output for id 1"));
}

TEST_F(TimeSeriesWritesTest, UpdateLogsItsCompletionOnlyWhenItWroteRows) {
    db->update_time_series_group(
        "Plant", "output", 1,
        {{{"date_time", text("2024-01-01T00:00:00")}}, {{"date_time", text("2024-01-02T00:00:00")}}});
    // Element 2 has no rows, so this replacement writes nothing.
    db->update_time_series_group("Plant", "output", 2, {});
    const std::string log = closed_log();
    // The start line and the completion line both give the same row count of 2.
    EXPECT_THAT(log, HasSubstr("Updating time series Plant.output for id 1 with 2 rows"));
    EXPECT_THAT(log, HasSubstr("Updated time series Plant.output for id 1 with 2 rows"));
    // The empty replacement deletes and commits, and says no more.
    const auto empty_update = log.find("Updating time series Plant.output for id 2 with 0 rows");
    ASSERT_NE(empty_update, std::string::npos);
    // Searching only from the empty update's start line ensures the commit found belongs to that
    // call or to a later one.
    EXPECT_THAT(log.substr(empty_update), HasSubstr("Transaction committed"));
    // No completion line is written when the replacement wrote no rows.
    EXPECT_THAT(log, Not(HasSubstr("Updated time series Plant.output for id 2")));
}

// Inside the caller's transaction a refused write leaves nothing of itself, also when its DELETE
// and some of its rows had run, and keeps the caller's own work and open transaction.
TEST_F(TimeSeriesWritesTest, WritesJoinTheCallersTransactionAndARefusalLeavesNothingOfItself) {
    write_old_rows();
    // One trigger silently drops negative prices, and the other aborts on volumes over 100 with
    // its own message.
    db->execute_raw(
        "CREATE TRIGGER drop_negative BEFORE INSERT ON Plant_time_series_output WHEN NEW.price < 0 "
        "BEGIN SELECT RAISE(IGNORE); END;"
        "CREATE TRIGGER refuse_large BEFORE INSERT ON Plant_time_series_output WHEN NEW.volume > 100 "
        "BEGIN SELECT RAISE(ABORT, 'volume too large'); END;");
    const TimeSeriesRow first{{"date_time", text("2024-01-01T00:00:00")}};
    // Cases 1 to 3 fail after the DELETE and the first row have already run. Case 4 upserts the
    // seed's own date_time, so it would replace the seeded row, and then aborts.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { db->update_time_series_group("Plant", "output", 1, {first, first}); },
         "Failed to execute statement: UNIQUE constraint failed: Plant_time_series_output.id, "
         "Plant_time_series_output.date_time"},
        {[&] {
             db->update_time_series_group("Plant", "output", 1,
                                          {first, {{"date_time", text("2024-01-02T00:00:00")}, {"price", -1.0}}});
         },
         "Cannot update_time_series_group: no row was inserted into 'Plant_time_series_output' (ignored by a "
         "conflict clause or a trigger)"},
        {[&] {
             db->update_time_series_group(
                 "Plant", "output", 1, {first, {{"date_time", text("2024-01-02T00:00:00")}, {"volume", int64_t{101}}}});
         },
         "Failed to execute statement: volume too large"},
        {[&] {
             db->upsert_time_series_row("Plant", "output", 1,
                                        {{"date_time", text("2023-01-01T00:00:00")}, {"volume", int64_t{101}}});
         },
         "Failed to execute statement: volume too large"},
    };
    // With the caller's transaction open, the writes join it instead of opening their own.
    db->begin_transaction();
    // This is the caller's own work for element 2, which every refusal below must leave in place.
    db->upsert_time_series_row("Plant", "output", 2, first);
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_message(call), message);
        // A refusal inside the caller's transaction leaves that transaction open, so the caller
        // can still commit or roll back.
        EXPECT_TRUE(db->in_transaction());
        EXPECT_EQ(output_of_north(), old_rows);
    }
    // Committing after the refusals stores the caller's work and nothing of the refused writes.
    db->commit();
    EXPECT_EQ(output_of_north(), old_rows);
    EXPECT_EQ(db->read_time_series_group("Plant", "output", 2),
              (Rows{{{"date_time", text("2024-01-01T00:00:00")}, {"price", nullptr}, {"volume", nullptr}}}));

    // A later rollback by the caller leaves no trace of the writes that succeeded.
    db->begin_transaction();
    // This write succeeds inside the caller's transaction and would replace the seed with one row.
    db->update_time_series_group("Plant", "output", 1, {first});
    // The caller's rollback undoes the successful replacement, which shows the write did not
    // commit anything on its own.
    db->rollback();
    EXPECT_EQ(output_of_north(), old_rows);
}

}  // namespace
}  // namespace corvane
