/*
 * Tests the per-collection files table, a table holding one row of file paths, one column each.
 * Plant has this table and Pump does not. Reads always return one entry per column, even before
 * any row exists. Each non-empty update replaces the whole row: it deletes the old row and inserts
 * a new one. If that replacement fails inside the method's own transaction, the old row is
 * restored. Inside a caller's transaction, the transaction stays open for the caller to finish.
 * The log is checked through closed_log, which destroys the database, so that call comes last in a
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "time_series_fixture.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using References = std::map<std::string, std::optional<std::string>>;

// Adds nothing to the shared fixture; it only gives these tests their own suite name.
class TimeSeriesFilesTest : public test::TimeSeriesTest {};

TEST_F(TimeSeriesFilesTest, TellsWhetherACollectionHasTheTableAndListsItsColumnsByName) {
    // Pump is a known collection without a files table, so the answer is false rather than an
    // error.
    EXPECT_TRUE(db->has_time_series_files("Plant"));
    EXPECT_FALSE(db->has_time_series_files("Pump"));
    // The expected order is also alphabetical here, so this check alone cannot tell declaration
    // order from name order.
    EXPECT_THAT(db->list_time_series_files_columns("Plant"), ElementsAre("demand", "inflow", "spare"));
}

TEST_F(TimeSeriesFilesTest, UpdatesReplaceTheSingleRowAndReadsGiveEveryColumn) {
    const References empty{{"demand", std::nullopt}, {"inflow", std::nullopt}, {"spare", std::nullopt}};
    // No row exists yet, but the read still yields every column, each as nullopt.
    EXPECT_EQ(db->read_time_series_files("Plant"), empty);

    // Paths lose their surrounding blanks like every bound text; unnamed columns take their defaults.
    db->update_time_series_files("Plant", {{"demand", " data/demand.csv\n"}, {"inflow", std::nullopt}});
    // inflow was named with nullopt, so it is stored as NULL, while spare was left out and so got
    // its default.
    EXPECT_EQ(db->read_time_series_files("Plant"),
              (References{{"demand", "data/demand.csv"}, {"inflow", std::nullopt}, {"spare", "none"}}));

    db->update_time_series_files("Plant", {{"inflow", "inflow.csv"}, {"spare", std::nullopt}});
    // Nothing is merged. demand, left out this time, goes back to NULL, and spare, named as
    // nullopt, is NULL rather than 'none'.
    EXPECT_EQ(db->read_time_series_files("Plant"),
              (References{{"demand", std::nullopt}, {"inflow", "inflow.csv"}, {"spare", std::nullopt}}));
    // Two replacements still leave exactly one row.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant_time_series_files"), 1);

    // An empty map changes nothing and says nothing more than that it started.
    db->update_time_series_files("Plant", {});
    // The value from the second update survives, so the empty map neither deleted nor inserted.
    EXPECT_EQ(db->query_string("SELECT inflow FROM Plant_time_series_files"), "inflow.csv");

    // closed_log resets db, so any use of db after this line would dereference an empty pointer.
    const std::string log = closed_log();
    EXPECT_THAT(log, HasSubstr("Reading time series files for collection: Plant"));
    // The three updates each logged a start: two non-empty and one empty.
    EXPECT_EQ(test::occurrences(log, "Updating time series files for collection: Plant"), 3u);
    // Only the two non-empty updates logged completion.
    EXPECT_EQ(test::occurrences(log, "Updated time series files for collection: Plant"), 2u);
}

TEST_F(TimeSeriesFilesTest, ABlobCellIsReadAsAbsent) {
    // A raw insert fills demand with a blob literal and leaves spare to its default.
    db->execute_raw("INSERT INTO Plant_time_series_files (demand, inflow) VALUES (x'00ff', 'inflow.csv')");
    // The blob cell comes back as nullopt rather than as bytes, while the text cell and the
    // default read normally.
    EXPECT_EQ(db->read_time_series_files("Plant"),
              (References{{"demand", std::nullopt}, {"inflow", "inflow.csv"}, {"spare", "none"}}));
}

TEST_F(TimeSeriesFilesTest, RefusalsLeaveTheRowAsItWas) {
    db->update_time_series_files("Plant", {{"demand", "demand.csv"}});
    // An in-memory database opened without a schema, used only for the "no schema loaded"
    // refusals.
    Database bare(":memory:", quiet_options());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {error_message([&] {
             // The valid demand pair is not written: the unknown column name refuses the whole
             // map, as the check of demand below shows.
             db->update_time_series_files("Plant", {{"demand", "x"}, {"demand; DROP", "y"}});
         }),
         "Cannot update_time_series_files: column 'demand; DROP' not found in table 'Plant_time_series_files'"},
        {error_message([&] { db->has_time_series_files("Nowhere"); }),
         "Cannot has_time_series_files: collection not found: Nowhere"},
        {error_message([&] { bare.has_time_series_files("Plant"); }), "Cannot has_time_series_files: no schema loaded"},
        {error_message([&] { db->list_time_series_files_columns("Pump"); }),
         "Time series files table not found: Pump_time_series_files"},
        {error_message([&] { db->list_time_series_files_columns("Nowhere"); }),
         "Cannot list_time_series_files_columns: collection not found: Nowhere"},
        {error_message([&] { db->read_time_series_files("Pump"); }),
         "Time series files table not found for collection 'Pump'"},
        {error_message([&] { bare.read_time_series_files("Plant"); }),
         "Cannot read_time_series_files: no schema loaded"},
        {error_message([&] { db->update_time_series_files("Pump", {}); }),
         "Time series files table not found for collection 'Pump'"},
        {error_message([&] {
             // A collection missing from the schema is refused before the map is looked at.
             db->update_time_series_files("Nowhere", {{"demand", "x"}});
         }),
         "Cannot update_time_series_files: collection not found: Nowhere"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
    // All nine refusals left the row written by the first update untouched.
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");
    // No refusal leaves a transaction open behind it.
    EXPECT_FALSE(db->in_transaction());
    // Only the first, successful update began a transaction.
    EXPECT_EQ(test::occurrences(closed_log(), "Transaction started"), 2u);
}

TEST_F(TimeSeriesFilesTest, AFailedReplacementRollsBackToTheOldRow) {
    db->update_time_series_files("Plant", {{"demand", "demand.csv"}});
    // This trigger aborts only the insert half of the replacement, after the old row has already
    // been deleted.
    db->execute_raw(
        "CREATE TRIGGER refuse_inflow BEFORE INSERT ON Plant_time_series_files WHEN NEW.inflow = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'inflow refused'); END;");
    // The trigger's RAISE text is passed through inside the statement error.
    EXPECT_EQ(error_message([&] {
                  db->update_time_series_files("Plant", {{"inflow", "bad"}});
              }),
              "Failed to execute statement: inflow refused");
    // The update ran in its own transaction and rolled it back, so none is left open.
    EXPECT_FALSE(db->in_transaction());
    // The rollback brought back the deleted row.
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");

    // Inside the caller's transaction the caller decides, and a refused replacement leaves the old
    // row in it.
    db->begin_transaction();
    db->update_time_series_files("Plant", {{"inflow", "inflow.csv"}});
    // The update did not commit on its own, so the caller's rollback undoes it.
    db->rollback();
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");
    db->begin_transaction();
    EXPECT_EQ(error_message([&] { db->update_time_series_files("Plant", {{"inflow", "bad"}}); }),
              "Failed to execute statement: inflow refused");
    // The failed update left the caller's transaction open rather than rolling it back.
    EXPECT_TRUE(db->in_transaction());
    db->commit();
    // The old row survives the commit, so the failed update did not leave its deletion behind.
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");
}

TEST_F(TimeSeriesFilesTest, AReplacementATriggerSkipsIsRefusedAndTheOldRowStays) {
    db->update_time_series_files("Plant", {{"demand", "demand.csv"}});
    // RAISE(IGNORE) skips the insert without any SQL error, so the update must itself notice that
    // no row arrived.
    db->execute_raw(
        "CREATE TRIGGER skip_bad BEFORE INSERT ON Plant_time_series_files WHEN NEW.inflow = 'bad' "
        "BEGIN SELECT RAISE(IGNORE); END;");
    EXPECT_EQ(error_message([&] {
                  db->update_time_series_files("Plant", {{"inflow", "bad"}});
              }),
              "Cannot update_time_series_files: no row was inserted into 'Plant_time_series_files' (ignored by "
              "a conflict clause or a trigger)");
    // The skipped insert was undone together with the delete before it.
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");
    db->begin_transaction();
    EXPECT_EQ(error_message([&] { db->update_time_series_files("Plant", {{"inflow", "bad"}}); }),
              "Cannot update_time_series_files: no row was inserted into 'Plant_time_series_files' (ignored by "
              "a conflict clause or a trigger)");
    // As with an abort, the caller's transaction stays open after this refusal.
    EXPECT_TRUE(db->in_transaction());
    db->commit();
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");

    // This trigger now skips deleting the current row, whose demand is demand.csv.
    db->execute_raw(
        "CREATE TRIGGER keep_demand BEFORE DELETE ON Plant_time_series_files WHEN OLD.demand = 'demand.csv' "
        "BEGIN SELECT RAISE(IGNORE); END;");
    EXPECT_EQ(error_message([&] {
                  // inflow.csv passes the insert trigger; the refusal comes from the skipped
                  // delete.
                  db->update_time_series_files("Plant", {{"inflow", "inflow.csv"}});
              }),
              "Cannot update_time_series_files: a row was not deleted from 'Plant_time_series_files' (ignored by "
              "a trigger)");
    EXPECT_FALSE(db->in_transaction());
    // Still one row, so no new row was added beside the undeleted one.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant_time_series_files"), 1);
    EXPECT_EQ(db->read_time_series_files("Plant").at("demand"), "demand.csv");
}

}  // namespace
}  // namespace corvane
