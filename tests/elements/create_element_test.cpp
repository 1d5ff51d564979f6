/*
 * Tests create_element: the collection row is written, each array goes to every vector, set or
 * time series table that has a column of its name, labels are resolved to foreign-key ids, and bad
 * input is refused without leaving rows or an open transaction. Most tests use the ElementsTest
 * fixture and its helpers (rows, count, closed_log, expect_refusals). Two fixtures build their own
 * schema in a temporary directory: one for a foreign key deferred to COMMIT, the other for a
 * lower-case reference target, a conflict clause and a trigger. The last test covers
 * group_table_noun, which names the group table kinds used in the error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "element_fixture.h"
#include "elements/element_writes.h"

namespace corvane {
namespace {

using test::ElementsTest;
using test::text;
using Rows = std::vector<std::vector<Value>>;

// One element spans every kind of target: scalars go to the Plant row, costs to
// Plant_vector_costs, backup labels to Plant_vector_backups, tag to Plant_set_tags, and date_time
// with generation to Plant_time_series_output. The padded scalar label " Beta\t" is expected to
// resolve to id 2.
TEST_F(ElementsTest, CreateWritesTheRowAndRoutesEachArrayToItsTables) {
    Element plant;
    plant.set("label", "North")
        .set("capacity", 120)
        .set("efficiency", 0.9)
        .set("note", "first")
        .set("date_built", "2020-01-02T03:04:05")
        .set("order", 7)
        .set("supplier_id", " Beta\t")
        .set("costs", std::vector<double>{10, 20, 30})
        .set("backup_supplier_id", {"Acme", "Beta"})
        .set("tag", {"b", "a"})
        .set("date_time", {"2024-01-01 00:00:00", "2023-06-01T12:00:00"})
        .set("generation", std::vector<double>{1.5, 2.5});

    // Plant is empty when this test starts, so the new row is expected to get id 1 from the
    // integer primary key.
    const int64_t id = db->create_element("Plant", plant);
    EXPECT_EQ(id, 1);
    // order is quoted because it is an SQL keyword. The supplier_id column holds the resolved id
    // 2, not the label text.
    EXPECT_EQ(rows("SELECT id, label, capacity, efficiency, note, date_built, \"order\", supplier_id FROM Plant"),
              (Rows{{int64_t{1}, text("North"), int64_t{120}, 0.9, text("first"), text("2020-01-02T03:04:05"),
                     int64_t{7}, int64_t{2}}}));
    // Columns no array names take their defaults.
    EXPECT_EQ(rows("SELECT id, vector_index, costs, factor FROM Plant_vector_costs ORDER BY rowid"),
              (Rows{{int64_t{1}, int64_t{1}, 10.0, 1.5},
                    {int64_t{1}, int64_t{2}, 20.0, 1.5},
                    {int64_t{1}, int64_t{3}, 30.0, 1.5}}));
    // Each label in the array is resolved on its own, so Acme and Beta become ids 1 and 2.
    // vector_index counts from 1 in array order.
    EXPECT_EQ(rows("SELECT id, vector_index, backup_supplier_id FROM Plant_vector_backups ORDER BY vector_index"),
              (Rows{{int64_t{1}, int64_t{1}, int64_t{1}}, {int64_t{1}, int64_t{2}, int64_t{2}}}));
    // Ordered by rowid, so this checks that set rows are inserted in the given order (b, then a)
    // and are not sorted.
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags ORDER BY rowid"),
              (Rows{{int64_t{1}, text("b")}, {int64_t{1}, text("a")}}));
    // Rows in array order, dates stored as given.
    EXPECT_EQ(rows("SELECT id, date_time, generation FROM Plant_time_series_output ORDER BY rowid"),
              (Rows{{int64_t{1}, text("2024-01-01 00:00:00"), 1.5}, {int64_t{1}, text("2023-06-01T12:00:00"), 2.5}}));

    // The id is the new collection row's, not that of the group rows written after it.
    EXPECT_EQ(db->create_element("Plant", Element().set("label", "South").set("costs", {int64_t{1}})), 2);
    // Row 2 is removed first, so 40 cannot be the next automatic id. The explicit id must come
    // from the element itself.
    db->execute("DELETE FROM Plant WHERE id = 2");
    // A scalar id is written as the primary key, and create_element returns that value (40), not a
    // generated one.
    EXPECT_EQ(db->create_element("Plant", Element().set("id", 40).set("label", "East")), 40);

    // The expected lines put the transaction's start after the "Creating" line, the element row
    // before any group rows, and the info line only after the commit.
    const std::string log = closed_log();
    test::expect_in_order(log, {
                                   "[debug] Creating element in collection: Plant",
                                   "[debug] Transaction started",
                                   "[debug] Inserted element with id: 1",
                                   // Group tables in name order.
                                   "[debug] Inserted 2 set rows into Plant_set_tags",
                                   "[debug] Inserted 2 time series rows into Plant_time_series_output",
                                   "[debug] Inserted 2 vector rows into Plant_vector_backups",
                                   "[debug] Inserted 3 vector rows into Plant_vector_costs",
                                   "[debug] Transaction committed",
                                   "[info] Created element 1 in Plant",
                               });
}

// An integer for a foreign-key column is stored as given, with no label lookup. The integer 3 is
// accepted for the REAL efficiency column and read back as 3.0, whereas a double for an INTEGER
// column is refused in the refusal cases below.
TEST_F(ElementsTest, CreateStoresAnIntegerForAForeignKeyWithoutLookingItUp) {
    db->create_element("Plant", Element().set("label", "North").set("supplier_id", 1).set("efficiency", 3));
    EXPECT_EQ(rows("SELECT supplier_id, efficiency FROM Plant"), (Rows{{int64_t{1}, 3.0}}));
    // The engine's own enforcement judges an id that names nothing.
    EXPECT_EQ(test::error_message(
                  [&] { db->create_element("Plant", Element().set("label", "South").set("supplier_id", 99)); }),
              "Failed to execute statement: FOREIGN KEY constraint failed");
}

// nowhere names no table, yet the create succeeds, so an empty array is skipped before the table
// match that rejects non-empty arrays like height.
TEST_F(ElementsTest, CreateSkipsEmptyArrays) {
    Element plant;
    plant.set("label", "North")
        .set("costs", std::vector<double>{})
        .set("factor", std::vector<double>{2.0, 3.0})
        .set("nowhere", std::vector<int64_t>{});
    // With costs skipped, factor alone fills the vector table, and the costs column reads back as
    // NULL.
    db->create_element("Plant", plant);
    // The empty costs array is not compared with factor's length and writes nothing.
    EXPECT_EQ(rows("SELECT vector_index, costs, factor FROM Plant_vector_costs ORDER BY vector_index"),
              (Rows{{int64_t{1}, nullptr, 2.0}, {int64_t{2}, nullptr, 3.0}}));
}

// Configuration has both a vector table and a set table with an x column, so x goes to both. y
// exists only in the vector table.
TEST_F(ElementsTest, CreateWritesAnArrayToEveryTableWithItsColumn) {
    db->create_element(
        "Configuration",
        Element().set("label", "base").set("x", {int64_t{4}, int64_t{5}}).set("y", {int64_t{6}, int64_t{7}}));
    // Rows pair x and y by position: index 1 holds 4 and 6, index 2 holds 5 and 7.
    EXPECT_EQ(rows("SELECT vector_index, x, y FROM Configuration_vector_x ORDER BY vector_index"),
              (Rows{{int64_t{1}, int64_t{4}, int64_t{6}}, {int64_t{2}, int64_t{5}, int64_t{7}}}));
    // The set table gets x's two values and nothing of y.
    EXPECT_EQ(rows("SELECT x FROM Configuration_set_x ORDER BY x"), (Rows{{int64_t{4}}, {int64_t{5}}}));

    // y is checked against x in the vector table only; the set table holds x alone.
    Element uneven;
    // x has 1 value and y has 2, so the lengths differ only in Configuration_vector_x.
    uneven.set("label", "other").set("x", {int64_t{1}}).set("y", {int64_t{1}, int64_t{2}});
    // The error names the vector table, not the set table, which holds x alone and has nothing to
    // compare.
    EXPECT_EQ(test::error_message([&] { db->create_element("Configuration", uneven); }),
              "Cannot create_element: vector columns in table 'Configuration_vector_x' must have the same length");
}

// Refusals of the call itself begin no transaction; every later failure, from the label look-ups
// and type checks on, rolls back the transaction the operation began. Either way no trace of the
// element remains.
TEST_F(ElementsTest, CreateRefusalsLeaveNothingBehind) {
    // This seeds North, which the duplicate-label case below collides with, and a tag row that
    // every refusal must leave untouched.
    db->create_element("Plant", Element().set("label", "North").set("tag", {"a"}));
    // The final flag is false for the three refusals made before any lookup (unknown collection,
    // wrong case, arrays only) and true for every later one, matching the comment above. The
    // lambda passes each case's collection and freshly built element to create_element.
    expect_refusals(
        {
            {"unknown collection", "Ghost", 0, [] { return Element().set("label", "x"); },
             "Cannot create_element: collection not found: Ghost", false},
            {"collection in another letter case", "plant", 0, [] { return Element().set("label", "x"); },
             "Cannot create_element: collection not found: plant", false},
            {"arrays only", "Plant", 0, [] { return Element().set("costs", std::vector<double>{1.0}); },
             "Cannot create_element: element must have at least one scalar attribute", false},
            {"unknown label, quoted untrimmed", "Plant", 0,
             [] { return Element().set("label", "x").set("supplier_id", " Nobody "); },
             "Failed to resolve label ' Nobody ' to ID in table 'Supplier'", true},
            {"label in another letter case", "Plant", 0,
             [] { return Element().set("label", "x").set("supplier_id", "acme"); },
             "Failed to resolve label 'acme' to ID in table 'Supplier'", true},
            {"unknown label in an array", "Plant", 0,
             [] {
                 // Acme resolves, but Zeta does not, and the error quotes the label that failed.
                 return Element().set("label", "x").set("backup_supplier_id", {"Acme", "Zeta"});
             },
             "Failed to resolve label 'Zeta' to ID in table 'Supplier'", true},
            {"string for an integer column", "Plant", 0,
             [] { return Element().set("label", "x").set("capacity", "12"); },
             "Cannot resolve attribute: 'capacity' is INTEGER but received string '12' (not a foreign key)", true},
            {"string in an integer array", "Configuration", 0,
             [] { return Element().set("label", "x").set("x", {"1"}); },
             "Cannot resolve attribute: 'x' is INTEGER but received string '1' (not a foreign key)", true},
            {"string for a real column", "Plant", 0,
             [] { return Element().set("label", "x").set("efficiency", "0.5"); },
             "Cannot create_element: type mismatch for column 'efficiency': expected REAL, got TEXT", true},
            {"double for an integer column", "Plant", 0,
             [] { return Element().set("label", "x").set("capacity", 2.5); },
             "Cannot create_element: type mismatch for column 'capacity': expected INTEGER, got REAL", true},
            // The engine would store a NaN as NULL, and a vector read would close the gap.
            {"NaN scalar", "Plant", 0, [] { return Element().set("label", "x").set("efficiency", std::nan("")); },
             "Cannot create_element: column 'efficiency' is NaN, which the database cannot store", true},
            {"NaN in an integer column is a type mismatch", "Plant", 0,
             [] { return Element().set("label", "x").set("capacity", std::nan("")); },
             "Cannot create_element: type mismatch for column 'capacity': expected INTEGER, got REAL", true},
            {"NaN inside a vector", "Plant", 0,
             [] { return Element().set("label", "x").set("costs", std::vector<double>{4.0, std::nan(""), 6.0}); },
             "Cannot create_element: array 'costs' index 1 is NaN, which the database cannot store", true},
            {"NaN in a time series", "Plant", 0,
             [] {
                 // The sign of a NaN does not matter: -NaN is refused just like NaN, and the index
                 // in the message is 0.
                 return Element()
                     .set("label", "x")
                     .set("date_time", {"2024-01-01T00:00:00"})
                     .set("generation", std::vector<double>{-std::nan("")});
             },
             "Cannot create_element: array 'generation' index 0 is NaN, which the database cannot store", true},
            {"integer for a date column", "Plant", 0,
             [] { return Element().set("label", "x").set("date_built", 2024); },
             "Cannot create_element: type mismatch for column 'date_built': expected DATE_TIME, got INTEGER", true},
            {"unknown column", "Plant", 0, [] { return Element().set("label", "x").set("height", 3); },
             "Column 'height' not found in table 'Plant'", true},
            {"column in another letter case", "Plant", 0, [] { return Element().set("Label", "x"); },
             "Column 'Label' not found in table 'Plant'", true},
            {"array without a table", "Plant", 0,
             [] { return Element().set("label", "x").set("height", {int64_t{1}}); },
             "Cannot create_element: array 'height' does not match any vector, set, or time series table in collection "
             "'Plant'",
             true},
            {"array named like the id column", "Plant", 0,
             [] { return Element().set("label", "x").set("id", {int64_t{7}}); },
             "Cannot create_element: array 'id' names a column filled by the library in table 'Plant_set_tags'", true},
            {"array named like the vector position", "Plant", 0,
             [] { return Element().set("label", "x").set("vector_index", {int64_t{7}}); },
             "Cannot create_element: array 'vector_index' names a column filled by the library in table "
             "'Plant_vector_backups'",
             true},
            {"array value of the wrong kind", "Plant", 0,
             [] { return Element().set("label", "x").set("costs", std::vector<std::string>{"cheap"}); },
             "Cannot create_element: type mismatch for array 'costs' index 0: expected REAL, got TEXT", true},
            {"vector columns of different lengths", "Plant", 0,
             [] {
                 // costs has 2 values and factor has 3 in the same vector table, so the lengths do
                 // not match.
                 return Element()
                     .set("label", "x")
                     .set("costs", std::vector<double>{1, 2})
                     .set("factor", std::vector<double>{1, 2, 3});
             },
             "Cannot create_element: vector columns in table 'Plant_vector_costs' must have the same length", true},
            {"time series columns of different lengths", "Plant", 0,
             [] {
                 // One date against two generation values, so the time series table's columns
                 // differ in length.
                 return Element()
                     .set("label", "x")
                     .set("date_time", {"2024-01-01"})
                     .set("generation", std::vector<double>{1, 2});
             },
             "Cannot create_element: time series columns in table 'Plant_time_series_output' must have the same length",
             true},
            {"later table fails after an earlier one was written", "Plant", 0,
             [] {
                 // The Plant row is already inserted when the duplicate tag breaks UNIQUE (id,
                 // tag), so only the rollback of the operation's transaction removes it.
                 return Element().set("label", "x").set("costs", std::vector<double>{1}).set("tag", {"a", "a"});
             },
             "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag", true},
            {"duplicate label", "Plant", 0, [] { return Element().set("label", "North"); },
             "Failed to execute statement: UNIQUE constraint failed: Plant.label", true},
            {"missing label", "Plant", 0, [] { return Element().set("capacity", 1); },
             "Failed to execute statement: NOT NULL constraint failed: Plant.label", true},
        },
        [&](const test::Refusal& c) { db->create_element(c.collection, c.element()); });
}

// While the caller holds a transaction, create_element runs inside it rather than starting its
// own.
TEST_F(ElementsTest, CreateJoinsTheCallersTransactionAndUndoesOnlyItself) {
    db->begin_transaction();
    db->create_element("Plant", Element().set("label", "North"));
    // The failing create has already inserted South before its duplicate tag is refused. Its undo
    // must remove South without touching North.
    EXPECT_EQ(test::error_message([&] {
                  db->create_element("Plant", Element().set("label", "South").set("tag", {"a", "a"}));
              }),
              "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag");
    // The caller's transaction is still open after the refusal, and North, written earlier in it,
    // remains.
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(rows("SELECT label FROM Plant ORDER BY id"), (Rows{{text("North")}}));
    // Rolling back the caller's transaction also discards North, so Plant ends with 0 rows.
    db->rollback();
    EXPECT_EQ(count("Plant"), 0);

    const std::string log = closed_log();
    // Only the schema's transaction and the caller's own; the operation began and ended none.
    EXPECT_EQ(test::occurrences(log, "Transaction started"), 2u);
    EXPECT_EQ(test::occurrences(log, "Transaction committed"), 1u);
    EXPECT_EQ(test::occurrences(log, "Transaction rolled back"), 1u);
}


// A deferred foreign key is judged only at COMMIT: the refused commit must still roll back the
// transaction the operation began, so neither a half-written element nor an open transaction stays.
TEST(ElementWritesCommit, RefusedCommitRollsBackTheOperationsTransaction) {
    // A schema of its own makes supplier_id DEFERRABLE INITIALLY DEFERRED, so a bad id passes the
    // insert and fails only at COMMIT.
    test::TempDir dir;
    const std::string schema = test::write_file(dir.path() / "schema.sql", R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
)");
    // Holds the Plant and tag rows as they were before the refused writes, so they can still be
    // compared once db is gone.
    std::vector<std::vector<Value>> before;
    {
        Database db = Database::from_schema(dir.file("study.db"), schema, test::quiet_options());
        // North gets id 1 and tag a, the state both refused writes must leave unchanged.
        db.create_element("Plant", Element().set("label", "North").set("tag", {"a"}));
        // Joins Plant rows and tag rows into one list, so one comparison covers both tables.
        const auto everything = [&] {
            Rows all = test::all_rows(db, "SELECT * FROM Plant ORDER BY id");
            const Rows tags = test::all_rows(db, "SELECT * FROM Plant_set_tags ORDER BY tag");
            all.insert(all.end(), tags.begin(), tags.end());
            return all;
        };
        before = everything();

        const struct {
            const char* name;
            std::function<void()> call;
        } cases[] = {
            {"create",
             [&] {
                 // Supplier 99 does not exist. With the deferred check, the row and its tag are
                 // written and only the commit fails.
                 db.create_element("Plant", Element().set("label", "South").set("supplier_id", 99).set("tag", {"b"}));
             }},
            {"update", [&] { db.update_element("Plant", 1, Element().set("supplier_id", 99).set("tag", {"c"})); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(test::error_message(c.call), "Failed to commit transaction: FOREIGN KEY constraint failed");
            // After the refused commit, no transaction may stay open, or the next case would run
            // inside it.
            EXPECT_FALSE(db.in_transaction());
            EXPECT_EQ(everything(), before);
        }
    }
    // The log file is read after db leaves scope. Exactly 2 rollbacks are expected, one for each
    // refused commit.
    EXPECT_EQ(test::occurrences(test::read_file(dir.path() / "corvane_database.log"), "Transaction rolled back"), 2u);
}

// Schemas the engine accepts but the usual fixture does not show: a target table spelled in
// another case, and inserts that change no row (a conflict clause that ignores, a trigger).
class ElementWritesOddSchema : public ::testing::Test {
protected:
    // The schema file and the database live in this directory for the length of each test.
    test::TempDir dir;
    // Held in an optional so the Database can be built in SetUp, once the schema file has been
    // written.
    std::optional<Database> db;

    void SetUp() override {
        // Three quirks: the foreign key targets lower-case supplier, label is UNIQUE ON CONFLICT
        // IGNORE, and a trigger silently skips inserts labelled Ghost.
        const std::string schema = test::write_file(dir.path() / "schema.sql", R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT NOT NULL UNIQUE ON CONFLICT IGNORE,
    supplier_id INTEGER REFERENCES supplier(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
CREATE TRIGGER plant_skip_ghosts BEFORE INSERT ON Plant WHEN NEW.label = 'Ghost' BEGIN SELECT RAISE(IGNORE); END;
)");
        // Each test gets a fresh database built from this schema.
        db.emplace(Database::from_schema(dir.file("study.db"), schema, test::quiet_options()));
    }
    // Reads every row of the query from this fixture's own database.
    Rows rows(const std::string& sql) { return test::all_rows(*db, sql); }
};

// The reference target is spelled supplier, yet both create and update resolve Acme to id 1 in the
// table named Supplier.
TEST_F(ElementWritesOddSchema, ForeignKeyTargetInAnotherCaseResolvesLabels) {
    db->create_element("Supplier", Element().set("label", "Acme"));
    const int64_t id = db->create_element("Plant", Element().set("label", "North").set("supplier_id", "Acme"));
    db->update_element("Plant", id, Element().set("supplier_id", "Acme"));
    EXPECT_EQ(rows("SELECT label, supplier_id FROM Plant"), (Rows{{text("North"), int64_t{1}}}));
    // A label that fails to resolve is reported against 'Supplier', the table's declared name, not
    // the lower-case spelling in the reference.
    EXPECT_EQ(test::error_message([&] { db->create_element("Plant", Element().set("label", "S").set("supplier_id", "Zeta")); }),
              "Failed to resolve label 'Zeta' to ID in table 'Supplier'");
}

TEST_F(ElementWritesOddSchema, InsertThatChangesNoRowIsRefusedAndWritesNoArrays) {
    // North with tag a is the only row either refused create may leave behind.
    const int64_t north = db->create_element("Plant", Element().set("label", "North").set("tag", {"a"}));
    const std::string refused =
        "Cannot create_element: no row was inserted into 'Plant' (ignored by a conflict clause or a trigger)";
    // The table's IGNORE gives way to the write's ABORT; the trigger's IGNORE is seen in the change count.
    for (const auto& c :
         {std::pair<const char*, std::string>{"North", "Failed to execute statement: UNIQUE constraint failed: Plant.label"},
          {"Ghost", refused}}) {
        SCOPED_TRACE(c.first);
        // Both refusals carry a tag, and neither may leave that tag row or an open transaction
        // behind.
        EXPECT_EQ(test::error_message([&] { db->create_element("Plant", Element().set("label", c.first).set("tag", {"b"})); }),
                  c.second);
        EXPECT_FALSE(db->in_transaction());
    }
    // Inside the caller's transaction the caller decides; nothing of the refused element is written.
    db->begin_transaction();
    // Inside the caller's transaction the Ghost insert is still refused, and its tag c is not
    // written.
    EXPECT_EQ(test::error_message([&] { db->create_element("Plant", Element().set("label", "Ghost").set("tag", {"c"})); }),
              refused);
    // The refusal does not end the caller's transaction, so the caller can still commit its work.
    EXPECT_TRUE(db->in_transaction());
    db->commit();
    // After the commit, only North remains: the refused Ghost rows were never kept.
    EXPECT_EQ(rows("SELECT id, label FROM Plant"), (Rows{{north, text("North")}}));
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags"), (Rows{{north, text("a")}}));
}

// group_table_noun supplies the words used in the error messages above, such as "vector columns in
// table".
TEST(ElementWritesNoun, NamesEachGroupTableKindAndRefusesOthers) {
    EXPECT_STREQ(group_table_noun(GroupTableType::VECTOR), "vector");
    EXPECT_STREQ(group_table_noun(GroupTableType::SET), "set");
    EXPECT_STREQ(group_table_noun(GroupTableType::TIME_SERIES), "time series");
    // A value outside the enum is refused, and the message shows its number, here 7.
    EXPECT_EQ(test::error_message([] { group_table_noun(static_cast<GroupTableType>(7)); }),
              "Cannot group_table_noun: unknown group table type 7");
}

}  // namespace
}  // namespace corvane
