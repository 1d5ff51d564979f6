/*
 * Tests update_element and delete_element on one plant that has rows in every group table. The
 * tests check which tables an update rewrites and that refusals at every stage leave the element
 * unchanged. They also check how both calls behave inside the caller's transaction, what a
 * deletion cascades to or clears, and that writes without a loaded schema are refused. The fixture
 * builds on test::ElementsTest, whose db, rows, count, log, closed_log and expect_refusals the
 * tests use. SetUp creates the plant, which is the first element and so gets id 1, as the logged
 * messages show.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "element_fixture.h"

namespace corvane {
namespace {

using test::text;
using Rows = std::vector<std::vector<Value>>;

// One plant with rows in every group table, written before each test.
class UpdateDeleteTest : public test::ElementsTest {
protected:
    void SetUp() override {
        ElementsTest::SetUp();
        // supplier_id and backup_supplier_id are given as labels and stored as Supplier ids.
        // "Beta" comes back as 2 in the tests below.
        Element plant;
        plant.set("label", "North")
            .set("capacity", 100)
            .set("supplier_id", "Acme")
            .set("costs", std::vector<double>{1, 2, 3})
            .set("factor", std::vector<double>{4, 5, 6})
            .set("backup_supplier_id", {"Beta"})
            .set("tag", {"a", "b"})
            .set("date_time", {"2024-01-01T00:00:00"})
            .set("generation", std::vector<double>{7});
        // The id later tests update and delete; it is 1.
        id = db->create_element("Plant", plant);
    }

    int64_t id = 0;
};

TEST_F(UpdateDeleteTest, UpdateWritesScalarsAndReplacesOnlyTheTablesItsArraysReach) {
    Element change;
    // The trailing space in "Beta " still resolves to Beta's id 2, as the expected row shows.
    change.set("capacity", 5)
        .set("supplier_id", "Beta ")
        .set("order", 3)
        .set_null("note")
        .set("costs", std::vector<double>{9, 8})
        .set("tag", std::vector<std::string>{});
    // Only costs and tag reach group tables. Plant_vector_costs and Plant_set_tags are rewritten,
    // and every other group table is left alone.
    db->update_element("Plant", id, change);

    // "order" is quoted because it is an SQL keyword. note was set to NULL explicitly, while label
    // keeps "North" because it was not given.
    EXPECT_EQ(rows("SELECT label, capacity, supplier_id, \"order\", note FROM Plant"),
              (Rows{{text("North"), int64_t{5}, int64_t{2}, int64_t{3}, nullptr}}));
    // The old rows are gone; factor, not given, is not carried over and takes its default.
    EXPECT_EQ(rows("SELECT vector_index, costs, factor FROM Plant_vector_costs ORDER BY vector_index"),
              (Rows{{int64_t{1}, 9.0, 1.5}, {int64_t{2}, 8.0, 1.5}}));
    // An empty tag vector empties the set table instead of being skipped.
    EXPECT_EQ(count("Plant_set_tags"), 0);
    // Tables no given array reaches keep their rows.
    EXPECT_EQ(rows("SELECT backup_supplier_id FROM Plant_vector_backups"), (Rows{{int64_t{2}}}));
    EXPECT_EQ(count("Plant_time_series_output"), 1);

    const std::string log = closed_log();
    // The transaction opens after the update is announced, the set table is written before the
    // vector table, and the info line follows the commit.
    test::expect_in_order(log, {
                                   "[debug] Updating element 1 in collection: Plant",
                                   "[debug] Transaction started",
                                   "[debug] Inserted 0 set rows into Plant_set_tags",
                                   "[debug] Inserted 2 vector rows into Plant_vector_costs",
                                   "[debug] Transaction committed",
                                   "[info] Updated element 1 in Plant",
                               });
}

TEST_F(UpdateDeleteTest, UpdateWithScalarsOnlyLeavesGroupRows) {
    const auto groups = [&] {
        // The set rows are padded with NULLs to the four columns of the vector table, so one UNION
        // ALL snapshot covers both tables.
        return rows("SELECT * FROM Plant_vector_costs UNION ALL SELECT id, tag, NULL, NULL FROM Plant_set_tags");
    };
    const auto before = groups();
    db->update_element("Plant", id, Element().set("label", "Renamed"));
    EXPECT_EQ(rows("SELECT label FROM Plant"), (Rows{{text("Renamed")}}));
    // A scalar-only update rewrites no group table, so both tables' rows match the snapshot.
    EXPECT_EQ(groups(), before);
}

TEST_F(UpdateDeleteTest, UpdateWithAnEmptyArrayOnlyEmptiesItsTables) {
    db->update_element("Plant", id, Element().set("generation", std::vector<double>{}));
    // The time series table loses its one row, while the three cost rows and the capacity stay.
    EXPECT_EQ(count("Plant_time_series_output"), 0);
    EXPECT_EQ(count("Plant_vector_costs"), 3);
    EXPECT_EQ(rows("SELECT capacity FROM Plant"), (Rows{{int64_t{100}}}));
}

// Refusals before the transaction (collection, attributes) begin none; later failures, from the
// existence check on, which runs under the write lock, roll back the update's own transaction.
// Either way the element is as it was.
TEST_F(UpdateDeleteTest, UpdateRefusalsLeaveTheElementAsItWas) {
    // South, id 2, gives the "unique label" case a label to collide with.
    db->create_element("Plant", Element().set("label", "South"));
    expect_refusals(
        {
            {"unknown collection", "Ghost", 1, [] { return Element().set("capacity", 1); },
             "Cannot update_element: collection not found: Ghost", false},
            {"nothing to update, even for a missing id", "Plant", 42, [] { return Element(); },
             "Cannot update_element: element must have at least one attribute to update", false},
            {"missing element", "Plant", 42, [] { return Element().set("capacity", 1); },
             "Element not found: 42 in collection 'Plant'", true},
            {"negative id", "Plant", -3, [] { return Element().set("capacity", 1); },
             "Element not found: -3 in collection 'Plant'", true},
            {"unknown label", "Plant", 1, [] { return Element().set("supplier_id", "Zeta"); },
             "Failed to resolve label 'Zeta' to ID in table 'Supplier'", true},
            {"string for an integer column", "Plant", 1, [] { return Element().set("capacity", "many"); },
             "Cannot resolve attribute: 'capacity' is INTEGER but received string 'many' (not a foreign key)", true},
            {"type mismatch in the second scalar", "Plant", 1,
             [] { return Element().set("capacity", 1).set("efficiency", "high"); },
             "Cannot update_element: type mismatch for column 'efficiency': expected REAL, got TEXT", true},
            {"unknown column", "Plant", 1, [] { return Element().set("height", 1); },
             "Column 'height' not found in table 'Plant'", true},
            {"unique label", "Plant", 1, [] { return Element().set("label", "South"); },
             "Failed to execute statement: UNIQUE constraint failed: Plant.label", true},
            {"NaN scalar", "Plant", 1, [] { return Element().set("efficiency", std::nan("")); },
             "Cannot update_element: column 'efficiency' is NaN, which the database cannot store", true},
            {"NaN inside a vector", "Plant", 1,
             [] { return Element().set("costs", std::vector<double>{4.0, 5.0, std::nan("")}); },
             "Cannot update_element: array 'costs' index 2 is NaN, which the database cannot store", true},
            {"array without a table", "Plant", 1,
             [] { return Element().set("capacity", 1).set("height", std::vector<double>{}); },
             "Cannot update_element: array 'height' does not match any vector, set, or time series table in collection "
             "'Plant'",
             true},
            {"empty beside non-empty column", "Plant", 1,
             [] { return Element().set("costs", std::vector<double>{}).set("factor", std::vector<double>{1}); },
             "Cannot update_element: vector columns in table 'Plant_vector_costs' must have the same length", true},
            {"non-empty beside empty column", "Plant", 1,
             [] { return Element().set("costs", std::vector<double>{1}).set("factor", std::vector<double>{}); },
             "Cannot update_element: vector columns in table 'Plant_vector_costs' must have the same length", true},
            {"array value of the wrong kind", "Plant", 1,
             [] { return Element().set("tag", {"c"}).set("costs", std::vector<double>{1.0}).set("factor", {"x"}); },
             "Cannot update_element: type mismatch for array 'factor' index 0: expected REAL, got TEXT", true},
        },
        [&](const test::Refusal& c) { db->update_element(c.collection, c.id, c.element()); });
    // A call on the missing id 42 logs its start before the existence check refuses it.
    EXPECT_NE(log.find("[debug] Updating element 42 in collection: Plant"), std::string::npos);
}

TEST_F(UpdateDeleteTest, UpdateInsideTheCallersTransactionUndoesOnlyItself) {
    db->begin_transaction();
    // The caller's own change, made before the refused update, must survive the refusal.
    db->execute("UPDATE Plant SET note = 'kept' WHERE id = ?", {id});
    EXPECT_EQ(test::error_message(
                  [&] { db->update_element("Plant", id, Element().set("capacity", 7).set("height", {int64_t{1}})); }),
              "Cannot update_element: array 'height' does not match any vector, set, or time series table in "
              "collection 'Plant'");
    // The refusal undoes only the update's own writes and leaves the caller's transaction open.
    // After commit, capacity is still 100 and note is "kept".
    EXPECT_TRUE(db->in_transaction());
    db->commit();
    EXPECT_EQ(rows("SELECT capacity, note FROM Plant"), (Rows{{int64_t{100}, text("kept")}}));
}

TEST_F(UpdateDeleteTest, DeleteRemovesTheElementAndWhatCascades) {
    db->create_element("Plant", Element().set("label", "South").set("costs", std::vector<double>{1}));
    // South is the second element created, so its id is 2.
    const int64_t south = 2;
    db->delete_element("Plant", south);
    EXPECT_EQ(rows("SELECT id FROM Plant"), (Rows{{id}}));
    // South's cost row was deleted with it, so only the first plant's rows remain.
    EXPECT_EQ(rows("SELECT DISTINCT id FROM Plant_vector_costs"), (Rows{{id}}));
    // A second deletion of the same id is refused as a missing element.
    EXPECT_EQ(test::error_message([&] { db->delete_element("Plant", south); }),
              "Element not found: 2 in collection 'Plant'");

    // A reference with ON DELETE SET NULL is cleared.
    db->delete_element("Supplier", 1);
    EXPECT_EQ(rows("SELECT supplier_id FROM Plant"), (Rows{{nullptr}}));

    const std::string log = closed_log();
    // The refused second deletion of 2 logs its start but no info line.
    test::expect_in_order(
        log, {"[debug] Deleting element 2 from collection: Plant", "[info] Deleted element 2 from Plant",
              "[debug] Deleting element 2 from collection: Plant",
              "[debug] Deleting element 1 from collection: Supplier", "[info] Deleted element 1 from Supplier"});
}

// Deletion never begins a transaction of its own.
TEST_F(UpdateDeleteTest, DeleteRefusalsLeaveTheElementInPlace) {
    // All three refusals are made without a transaction of the call's own.
    expect_refusals(
        {{"unknown collection", "Ghost", 1, nullptr, "Cannot delete_element: collection not found: Ghost", false},
         {"missing element", "Plant", 9, nullptr, "Element not found: 9 in collection 'Plant'", false},
         // The time series rows refer to the plant with no ON DELETE action.
         {"blocking reference", "Plant", 1, nullptr, "Failed to execute statement: FOREIGN KEY constraint failed",
          false}},
        [&](const test::Refusal& c) { db->delete_element(c.collection, c.id); });
}

TEST_F(UpdateDeleteTest, DeleteInsideTheCallersTransactionFollowsTheCaller) {
    db->begin_transaction();
    // Clearing the time series rows first removes the reference that would otherwise block the
    // deletion.
    db->execute("DELETE FROM Plant_time_series_output");
    db->delete_element("Plant", id);
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(count("Plant"), 0);
    // Rolling back restores the plant and the three cost rows its deletion cascaded to.
    db->rollback();
    EXPECT_EQ(count("Plant"), 1);
    EXPECT_EQ(count("Plant_vector_costs"), 3);
}

TEST(ElementWritesWithoutSchema, AreRefused) {
    test::TempDir dir;
    // A database opened without a schema refuses all three element writes with "no schema loaded".
    Database db(dir.file("plain.db"), test::quiet_options());
    EXPECT_EQ(test::error_message([&] { db.create_element("Plant", Element().set("label", "x")); }),
              "Cannot create_element: no schema loaded");
    EXPECT_EQ(test::error_message([&] { db.update_element("Plant", 1, Element().set("capacity", 1)); }),
              "Cannot update_element: no schema loaded");
    EXPECT_EQ(test::error_message([&] { db.delete_element("Plant", 1); }), "Cannot delete_element: no schema loaded");
}

}  // namespace
}  // namespace corvane
