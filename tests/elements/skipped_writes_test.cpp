/*
 * Checks that element writes refuse, with an exact error, any create, update or delete that the
 * schema's conflict clauses or triggers would quietly skip or turn into a row replacement. A
 * refused call must leave all three tables and the transaction state as they were. The fixture
 * writes such a schema to a file, opens a database from it and creates plants A and B. Each
 * refused case is compared against a snapshot of every table. One test adds a delete trigger at
 * run time, and one runs inside the caller's transaction, which the refusal leaves open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "corvane/element.h"
#include "test_support.h"

namespace corvane {
namespace {

using Rows = std::vector<std::vector<Value>>;

// A schema whose conflict clauses and triggers would skip or replace rows of element writes: a
// label that ignores a conflict, a code that replaces the row holding it, an update trigger that
// ignores negative capacities, an insert trigger that ignores negative costs, a set that ignores
// a value given twice and a delete trigger that keeps pinned tags.
class SkippedWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = test::write_file(dir.path() / "schema.sql", R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT NOT NULL UNIQUE ON CONFLICT IGNORE,
    capacity INTEGER,
    code TEXT UNIQUE ON CONFLICT REPLACE
);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    costs REAL,
    PRIMARY KEY (id, vector_index) ON CONFLICT REPLACE
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag) ON CONFLICT IGNORE
);
CREATE TRIGGER skip_negative_capacity BEFORE UPDATE ON Plant WHEN NEW.capacity < 0
BEGIN SELECT RAISE(IGNORE); END;
CREATE TRIGGER skip_negative_costs BEFORE INSERT ON Plant_vector_costs WHEN NEW.costs < 0
BEGIN SELECT RAISE(IGNORE); END;
CREATE TRIGGER keep_pinned BEFORE DELETE ON Plant_set_tags WHEN OLD.tag = 'pinned'
BEGIN SELECT RAISE(IGNORE); END;
)");
        // The database can only be built once the schema file exists, so it lives in an optional
        // and is emplaced here.
        db.emplace(Database::from_schema(dir.file("study.db"), schema, test::quiet_options()));
        // A's code "x" and its tag "pinned" are what the REPLACE cases and the keep_pinned trigger
        // would destroy. B holds a capacity and two cost rows that the refused cost cases must
        // leave in place.
        a = db->create_element("Plant", Element().set("label", "A").set("code", "x").set("tag", {"pinned"}));
        b = db->create_element(
            "Plant", Element().set("label", "B").set("capacity", 5).set("costs", std::vector<double>{1, 2}));
    }

    // Concatenates the rows of all three tables, each table followed by a "--" row. A row that
    // moved from one table to another therefore cannot leave the snapshot equal.
    Rows everything() {
        Rows all;
        for (const char* sql : {"SELECT * FROM Plant ORDER BY id", "SELECT * FROM Plant_vector_costs ORDER BY rowid",
                                "SELECT * FROM Plant_set_tags ORDER BY rowid"}) {
            for (auto& row : test::all_rows(*db, sql)) {
                all.push_back(std::move(row));
            }
            all.push_back({std::string("--")});
        }
        return all;
    }

    test::TempDir dir;
    // Emplaced in SetUp.
    std::optional<Database> db;
    // Ids of plants A and B, set by SetUp.
    int64_t a = 0;
    int64_t b = 0;
};

TEST_F(SkippedWritesTest, AWriteTheSchemaWouldSkipOrReplaceIsRefusedAndChangesNothing) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        // IGNORE would leave B as it was while the update reports success.
        {[&] { db->update_element("Plant", b, Element().set("label", "A").set("capacity", 99)); },
         "Failed to execute statement: UNIQUE constraint failed: Plant.label"},
        {[&] { db->create_element("Plant", Element().set("label", "A")); },
         "Failed to execute statement: UNIQUE constraint failed: Plant.label"},
        // REPLACE would delete A, its tags with it.
        {[&] { db->update_element("Plant", b, Element().set("code", "x")); },
         "Failed to execute statement: UNIQUE constraint failed: Plant.code"},
        {[&] { db->create_element("Plant", Element().set("label", "C").set("code", "x")); },
         "Failed to execute statement: UNIQUE constraint failed: Plant.code"},
        {[&] { db->update_element("Plant", b, Element().set("capacity", -1)); },
         "Cannot update_element: no row was updated in 'Plant' (ignored by a conflict clause or a trigger)"},
        // B's rows would be deleted and none written.
        {[&] { db->update_element("Plant", b, Element().set("costs", std::vector<double>{-1, -2})); },
         "Cannot update_element: no row was inserted into 'Plant_vector_costs' (ignored by a conflict clause or a "
         "trigger)"},
        // Rows at positions 1 and 3 only.
        {[&] { db->create_element("Plant", Element().set("label", "C").set("costs", std::vector<double>{1, -2, 3})); },
         "Cannot create_element: no row was inserted into 'Plant_vector_costs' (ignored by a conflict clause or a "
         "trigger)"},
        {[&] { db->create_element("Plant", Element().set("label", "C").set("tag", {"t", "t"})); },
         "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag"},
        {[&] { db->update_element("Plant", b, Element().set("tag", {"t", "u", "t"})); },
         "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag"},
        // The pinned tag would stay beside the new one.
        {[&] { db->update_element("Plant", a, Element().set("tag", {"t"})); },
         "Cannot update_element: a row was not deleted from 'Plant_set_tags' (ignored by a trigger)"},
    };
    const Rows before = everything();
    // Every case is compared with the same snapshot, so a change leaked by an earlier case also
    // fails each later one.
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(test::error_message(call), message);
        // Each call runs and undoes its own transaction, so none may be left open.
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(everything(), before);
    }

    // What the schema lets through is written in full.
    db->update_element("Plant", b, Element().set("capacity", 7).set("code", "y").set("costs", std::vector<double>{3}));
    // Setting A's label to its own value is no conflict, so this update goes through despite the
    // ignore clause.
    db->update_element("Plant", a, Element().set("label", "A").set("capacity", 1));
    // Distinct tags "t" and "u" do not trip the set's ignore clause.
    const int64_t c = db->create_element("Plant", Element().set("label", "C").set("tag", {"t", "u"}));
    EXPECT_EQ(test::all_rows(*db, "SELECT id, label, capacity, code FROM Plant ORDER BY id"),
              (Rows{{a, std::string("A"), int64_t{1}, std::string("x")},
                    {b, std::string("B"), int64_t{7}, std::string("y")},
                    {c, std::string("C"), nullptr, nullptr}}));
    // B's two cost rows are replaced by the single value 3.0, which lands at vector_index 1, so
    // positions count from 1.
    EXPECT_EQ(test::all_rows(*db, "SELECT id, vector_index, costs FROM Plant_vector_costs"),
              (Rows{{b, int64_t{1}, 3.0}}));
    // A's pinned tag survives because the update of A gave no tags.
    EXPECT_EQ(test::all_rows(*db, "SELECT id, tag FROM Plant_set_tags ORDER BY id, tag"),
              (Rows{{a, std::string("pinned")}, {c, std::string("t")}, {c, std::string("u")}}));
}

TEST_F(SkippedWritesTest, ADeletionATriggerSkipsIsRefused) {
    // Raw SQL adds a trigger that silently skips deleting A.
    db->execute_raw("CREATE TRIGGER keep_a BEFORE DELETE ON Plant WHEN OLD.label = 'A' BEGIN SELECT RAISE(IGNORE); END;");
    const Rows before = everything();
    EXPECT_EQ(test::error_message([&] { db->delete_element("Plant", a); }),
              "Cannot delete_element: a row was not deleted from 'Plant' (ignored by a trigger)");
    EXPECT_EQ(everything(), before);
    // The trigger only fires for label "A", so B is deleted and only A remains.
    db->delete_element("Plant", b);
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 1);
}

// Inside the caller's transaction, the refused update does not roll back on the caller's behalf.
TEST_F(SkippedWritesTest, InsideTheCallersTransactionTheRefusalReachesTheCaller) {
    db->begin_transaction();
    EXPECT_EQ(test::error_message([&] {
                  db->update_element("Plant", b, Element().set("capacity", 6).set("costs", std::vector<double>{-1}));
              }),
              "Cannot update_element: no row was inserted into 'Plant_vector_costs' (ignored by a conflict clause or a "
              "trigger)");
    EXPECT_TRUE(db->in_transaction());
    // Once the caller rolls back, B again has capacity 5 and both cost rows, whatever the refused
    // call wrote inside the transaction.
    db->rollback();
    EXPECT_EQ(db->query_integer("SELECT capacity FROM Plant WHERE id = ?", {b}), 5);
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant_vector_costs WHERE id = ?", {b}), 2);
}

}  // namespace
}  // namespace corvane
