/*
 * Tests the attribute readers of Database against a schema with a Plant collection and its vector
 * and set group tables. Each test builds on the AttributeReads fixture, which creates a fresh
 * study file from reads_schema. Most tests seed rows through execute_raw before calling a reader.
 * The tests pin down the guards' messages and the order they run in, and how each typed reader
 * treats nulls and cells of another storage class. They also cover how vector and set rows are
 * grouped by element, and that reads see open transactions, release their statements and follow a
 * rebuilt schema.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Short alias for std::nullopt, so expected lists of optional cells show values and gaps side by
// side.
constexpr auto nothing = std::nullopt;

// Plant_vector_costs leaves id nullable so rows without an element can be inserted.
// Plant_vector_odd is a vector group whose only value column is weight, not odd. Plant_set_tags
// allows repeated all-null rows, since nulls never compare equal under its UNIQUE key.
const char* const reads_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity REAL,
    kind INTEGER,
    note TEXT,
    date_built TEXT
);
CREATE TABLE Plant_vector_costs (
    id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    cost REAL,
    step INTEGER,
    phase TEXT,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_odd (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    weight REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT,
    code INTEGER,
    share REAL,
    UNIQUE (id, tag, code, share)
);
)sql";

// Each test gets its own temporary directory and a file built from reads_schema; members
// initialise in declaration order, so dir exists before db is opened inside it.
class AttributeReads : public ::testing::Test {
protected:
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"), test::write_file(dir.path() / "schema.sql", reads_schema),
                                        quiet_options());

    // The kind column gets an integer, a text, a null and a real, and note holds a text of digits,
    // so the readers' filtering by storage class can be checked on one table.
    void insert_plants() {
        // Inserted out of id order: every-element reads follow rowid, which an INTEGER PRIMARY KEY is.
        db.execute_raw(R"sql(
            INSERT INTO Plant (id, label, capacity, kind, note, date_built) VALUES
                (3, 'Gamma', 3.5, 'x', 'third', '2024-03-01T00:00:00'),
                (1, 'Alpha', 1.5, 7, NULL, '2024-01-01T00:00:00'),
                (2, 'Beta', NULL, NULL, 'second', NULL),
                (4, 'Delta', 4.0, 2.5, '4', NULL);
        )sql");
    }
};

// Every reader, scalar, vector and set, by id and for every element, must refuse on a connection
// opened without a schema and name itself in the message.
TEST_F(AttributeReads, EveryReaderRefusesWithoutSchema) {
    Database bare(":memory:", quiet_options());
    // Pairs of reader name and a call to it, so the expected message is built from the same name
    // the loop checks against.
    const std::pair<const char*, std::function<void()>> readers[] = {
        {"read_element_ids", [&] { bare.read_element_ids("Plant"); }},
        {"read_scalar_integer_by_id", [&] { bare.read_scalar_integer_by_id("Plant", "kind", 1); }},
        {"read_scalar_float_by_id", [&] { bare.read_scalar_float_by_id("Plant", "capacity", 1); }},
        {"read_scalar_string_by_id", [&] { bare.read_scalar_string_by_id("Plant", "label", 1); }},
        {"read_scalar_integers", [&] { bare.read_scalar_integers("Plant", "kind"); }},
        {"read_scalar_floats", [&] { bare.read_scalar_floats("Plant", "capacity"); }},
        {"read_scalar_strings", [&] { bare.read_scalar_strings("Plant", "label"); }},
        {"read_vector_integers_by_id", [&] { bare.read_vector_integers_by_id("Plant", "step", 1); }},
        {"read_vector_floats_by_id", [&] { bare.read_vector_floats_by_id("Plant", "cost", 1); }},
        {"read_vector_strings_by_id", [&] { bare.read_vector_strings_by_id("Plant", "phase", 1); }},
        {"read_set_integers_by_id", [&] { bare.read_set_integers_by_id("Plant", "code", 1); }},
        {"read_set_floats_by_id", [&] { bare.read_set_floats_by_id("Plant", "share", 1); }},
        {"read_set_strings_by_id", [&] { bare.read_set_strings_by_id("Plant", "tag", 1); }},
        {"read_vector_integers", [&] { bare.read_vector_integers("Plant", "step"); }},
        {"read_vector_floats", [&] { bare.read_vector_floats("Plant", "cost"); }},
        {"read_vector_strings", [&] { bare.read_vector_strings("Plant", "phase"); }},
        {"read_set_integers", [&] { bare.read_set_integers("Plant", "code"); }},
        {"read_set_floats", [&] { bare.read_set_floats("Plant", "share"); }},
        {"read_set_strings", [&] { bare.read_set_strings("Plant", "tag"); }},
    };
    // Each call must throw; for the first entry the expected text is "Cannot read_element_ids: no
    // schema loaded".
    for (const auto& [name, read] : readers) {
        EXPECT_EQ(error_message(read), std::string("Cannot ") + name + ": no schema loaded");
    }
}

// Collection names and column names are both matched case-sensitively ('plant', 'Capacity'), and
// an unknown collection is reported before an unknown column is looked at.
TEST_F(AttributeReads, GuardsRunInOrderAndNameTheReader) {
    EXPECT_EQ(error_message([&] { db.read_element_ids("plant"); }),
              "Cannot read_element_ids: collection not found: plant");
    EXPECT_EQ(error_message([&] { db.read_scalar_integers("Nope", "weight"); }),
              "Cannot read_scalar_integers: collection not found: Nope");
    EXPECT_EQ(error_message([&] { db.read_scalar_integers("Plant", "weight"); }),
              "Cannot read_scalar_integers: column 'weight' not found in table 'Plant'");
    EXPECT_EQ(error_message([&] { db.read_scalar_float_by_id("Plant", "Capacity", 1); }),
              "Cannot read_scalar_float_by_id: column 'Capacity' not found in table 'Plant'");
    // The group table is found before its column is checked, and its look-up message is its own.
    EXPECT_EQ(error_message([&] { db.read_vector_floats("Nope", "cost"); }),
              "Cannot read_vector_floats: collection not found: Nope");
    // Vector and set readers first map the attribute to a group table; that failure carries no
    // "Cannot <reader>:" prefix, unlike the collection and column guards.
    EXPECT_EQ(error_message([&] { db.read_vector_floats("Plant", "tag"); }),
              "Vector attribute 'tag' not found for collection 'Plant'");
    EXPECT_EQ(error_message([&] { db.read_set_strings_by_id("Plant", "cost", 1); }),
              "Set attribute 'cost' not found for collection 'Plant'");
    // Plant_vector_odd exists, so the group is found by its suffix, but its value column must also
    // be called odd, and it has only weight.
    EXPECT_EQ(error_message([&] { db.read_vector_floats("Plant", "odd"); }),
              "Cannot read_vector_floats: column 'odd' not found in table 'Plant_vector_odd'");
    // A group table's name passes the collection guard, as any table of the schema does.
    EXPECT_THAT(db.read_scalar_floats("Plant_vector_costs", "cost"), IsEmpty());
}

// On an empty table the list readers return empty containers and a by-id read returns nullopt
// rather than throwing.
TEST_F(AttributeReads, EmptyCollectionGivesEmptyResults) {
    EXPECT_THAT(db.read_element_ids("Plant"), IsEmpty());
    EXPECT_THAT(db.read_scalar_strings("Plant", "label"), IsEmpty());
    EXPECT_THAT(db.read_vector_floats("Plant", "cost"), IsEmpty());
    EXPECT_THAT(db.read_set_strings("Plant", "tag"), IsEmpty());
    EXPECT_EQ(db.read_scalar_float_by_id("Plant", "capacity", 1), nothing);
    EXPECT_THAT(db.read_vector_floats_by_id("Plant", "cost", 1), IsEmpty());
}

// Every-element scalar reads give one entry per row in rowid order, so entries at the same
// position across readers belong to the same element; cells of another storage class come back as
// nullopt instead of being converted.
TEST_F(AttributeReads, ScalarReadsOfEveryElementLineUpByRowWithoutConversion) {
    insert_plants();
    EXPECT_THAT(db.read_element_ids("Plant"), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(db.read_scalar_strings("Plant", "label"), ElementsAre("Alpha", "Beta", "Gamma", "Delta"));
    // Reading the key column as integers yields the ids in the same order as read_element_ids.
    EXPECT_THAT(db.read_scalar_integers("Plant", "id"), ElementsAre(1, 2, 3, 4));
    // kind holds 7, NULL, the text 'x' and the real 2.5: each reader takes only its own kind.
    EXPECT_THAT(db.read_scalar_integers("Plant", "kind"), ElementsAre(7, nothing, nothing, nothing));
    // The real 2.5 in the INTEGER kind column stays a real, so only the float reader returns it,
    // at the fourth position (id 4).
    EXPECT_THAT(db.read_scalar_floats("Plant", "kind"), ElementsAre(nothing, nothing, nothing, 2.5));
    EXPECT_THAT(db.read_scalar_strings("Plant", "kind"), ElementsAre(nothing, nothing, "x", nothing));
    // A TEXT column holding a number's text is still text; a REAL column is never read as integers.
    EXPECT_THAT(db.read_scalar_strings("Plant", "note"), ElementsAre(nothing, "second", "third", "4"));
    EXPECT_THAT(db.read_scalar_floats("Plant", "note"), ElementsAre(nothing, nothing, nothing, nothing));
    // capacity holds 1.5, null, 3.5 and 4.0; with REAL affinity 4.0 is stored as a real, so even
    // that cell reads as nullopt here.
    EXPECT_THAT(db.read_scalar_integers("Plant", "capacity"), ElementsAre(nothing, nothing, nothing, nothing));
    // Date-time text is returned exactly as stored, with nulls for elements 2 and 4.
    EXPECT_THAT(db.read_scalar_strings("Plant", "date_built"),
                ElementsAre("2024-01-01T00:00:00", nothing, "2024-03-01T00:00:00", nothing));
}

// On a table whose id is not its rowid, read_element_ids returns the integer id of each row in
// rowid order and drops rows with a null id, so its length can differ from the scalar reads'.
TEST_F(AttributeReads, ElementIdsFollowRowidAndLeaveOutRowsWithoutAnIntegerId) {
    insert_plants();
    // A group table passes the guard; its rowid order is insertion order, not id order.
    db.execute_raw("INSERT INTO Plant_set_tags (id, tag) VALUES (3, 'c'), (NULL, 'none'), (1, 'a')");
    // Rows were inserted as 3, NULL, 1; the null row is dropped and the rest keep insertion order,
    // giving 3, 1.
    EXPECT_THAT(db.read_element_ids("Plant_set_tags"), ElementsAre(3, 1));
    // The scalar reads keep one entry per row instead.
    EXPECT_THAT(db.read_scalar_integers("Plant_set_tags", "id"), ElementsAre(3, nothing, 1));
    EXPECT_THAT(db.read_scalar_strings("Plant_set_tags", "tag"), ElementsAre("c", "none", "a"));
}

// By-id reads fetch one cell of the element with the given id, returning nullopt for a null cell,
// a cell of another class or an id that matches no row.
TEST_F(AttributeReads, ScalarReadsOfOneElement) {
    insert_plants();
    EXPECT_EQ(db.read_scalar_integer_by_id("Plant", "kind", 1), 7);
    EXPECT_EQ(db.read_scalar_float_by_id("Plant", "capacity", 3), 3.5);
    EXPECT_EQ(db.read_scalar_string_by_id("Plant", "label", 4), "Delta");
    // Null cells, cells of another kind and ids that no element has all read as missing.
    EXPECT_EQ(db.read_scalar_float_by_id("Plant", "capacity", 2), nothing);
    EXPECT_EQ(db.read_scalar_integer_by_id("Plant", "kind", 4), nothing);
    // Same cell as the line before: kind of element 4 holds the real 2.5, so the float reader does
    // find it.
    EXPECT_EQ(db.read_scalar_float_by_id("Plant", "kind", 4), 2.5);
    EXPECT_EQ(db.read_scalar_string_by_id("Plant", "label", 99), nothing);
    // Negative ids are looked up like any other and simply match nothing.
    EXPECT_EQ(db.read_scalar_integer_by_id("Plant", "kind", -1), nothing);
}

// Vector reads order each element's values by vector_index whatever the insertion order, and drop
// null cells from the list instead of keeping gaps.
TEST_F(AttributeReads, VectorReadsFollowVectorIndexAndSkipElementsWithoutRows) {
    insert_plants();
    db.execute_raw(R"sql(
        INSERT INTO Plant_vector_costs (id, vector_index, cost, step, phase) VALUES
            (3, 2, 30.2, 32, 'c2'),
            (1, 3, 10.3, 13, 'a3'),
            (1, 1, 10.1, 11, 'a1'),
            (3, 1, 30.1, 31, 'c1'),
            (1, 2, 10.2, NULL, 'a2'),
            (4, 1, NULL, NULL, NULL);
    )sql");
    EXPECT_THAT(db.read_vector_floats_by_id("Plant", "cost", 1), ElementsAre(10.1, 10.2, 10.3));
    // Element 1's step at index 2 is null, so its list is 11, 13 with no gap, one shorter than its
    // cost list.
    EXPECT_THAT(db.read_vector_integers_by_id("Plant", "step", 1), ElementsAre(11, 13));
    EXPECT_THAT(db.read_vector_strings_by_id("Plant", "phase", 3), ElementsAre("c1", "c2"));
    // An element with no rows and an id no element has both give an empty list.
    EXPECT_THAT(db.read_vector_floats_by_id("Plant", "cost", 2), IsEmpty());
    EXPECT_THAT(db.read_vector_floats_by_id("Plant", "cost", 99), IsEmpty());

    // Element 2 has no rows and so no list; element 4 has only missing values and keeps an empty one.
    EXPECT_THAT(db.read_vector_floats("Plant", "cost"),
                ElementsAre(ElementsAre(10.1, 10.2, 10.3), ElementsAre(30.1, 30.2), IsEmpty()));
    // Lists come in ascending id order of the group rows: 1, 3, then 4, whose only row has a null
    // step and so gives the empty last list.
    EXPECT_THAT(db.read_vector_integers("Plant", "step"),
                ElementsAre(ElementsAre(11, 13), ElementsAre(31, 32), IsEmpty()));
    EXPECT_THAT(db.read_vector_strings("Plant", "phase"),
                ElementsAre(ElementsAre("a1", "a2", "a3"), ElementsAre("c1", "c2"), IsEmpty()));
    // The wrong reader for the column's kind gives the same lists, all empty.
    EXPECT_THAT(db.read_vector_floats("Plant", "step"), ElementsAre(IsEmpty(), IsEmpty(), IsEmpty()));
}

// Group rows with a null id are skipped, and id 0 is an ordinary element listed first. An element
// whose only row holds null keeps an empty list.
TEST_F(AttributeReads, GroupingSkipsRowsWithoutIdAndKeepsElementsWithOnlyMissingValues) {
    db.execute_raw(R"sql(
        INSERT INTO Plant (id, label) VALUES (0, 'Zero'), (1, 'One'), (2, 'Two'), (4, 'Four');
        INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES
            (1, 1, 2.5), (1, 2, 3.0), (2, 1, NULL), (4, 1, 1.5), (NULL, 1, 9.9), (0, 1, -1.0);
    )sql");
    // Rows were inserted in the order 1, 1, 2, 4, NULL, 0, yet the lists come out by ascending id:
    // 0 gives -1.0, 1 gives 2.5 and 3.0, 2 gives an empty list and 4 gives 1.5. The 9.9 with a
    // null id appears nowhere.
    EXPECT_THAT(db.read_vector_floats("Plant", "cost"),
                ElementsAre(ElementsAre(-1.0), ElementsAre(2.5, 3.0), IsEmpty(), ElementsAre(1.5)));
}

// Set reads return each element's values in no promised order, hence UnorderedElementsAre wherever
// a set has more than one value; null-id rows and null cells are left out.
TEST_F(AttributeReads, SetReads) {
    insert_plants();
    // Element 2 gets two identical all-null rows, which the UNIQUE key allows; the orphan row with
    // a null id belongs to no element.
    db.execute_raw(R"sql(
        INSERT INTO Plant_set_tags (id, tag, code, share) VALUES
            (3, 'north', 7, 0.5),
            (1, 'b', 2, 0.25),
            (1, 'a', 1, 0.75),
            (NULL, 'orphan', 9, 9.0),
            (2, NULL, NULL, NULL),
            (2, NULL, NULL, NULL);
    )sql");
    EXPECT_THAT(db.read_set_strings_by_id("Plant", "tag", 1), UnorderedElementsAre("a", "b"));
    EXPECT_THAT(db.read_set_integers_by_id("Plant", "code", 1), UnorderedElementsAre(1, 2));
    EXPECT_THAT(db.read_set_floats_by_id("Plant", "share", 3), ElementsAre(0.5));
    // Element 2's rows hold only nulls and element 4 has no rows; both read as an empty set.
    EXPECT_THAT(db.read_set_strings_by_id("Plant", "tag", 2), IsEmpty());
    EXPECT_THAT(db.read_set_strings_by_id("Plant", "tag", 4), IsEmpty());

    // Lists follow the ids that have rows, 1, 2 and 3, so element 4 is absent while element 2
    // keeps an empty set.
    EXPECT_THAT(db.read_set_strings("Plant", "tag"),
                ElementsAre(UnorderedElementsAre("a", "b"), IsEmpty(), ElementsAre("north")));
    EXPECT_THAT(db.read_set_integers("Plant", "code"),
                ElementsAre(UnorderedElementsAre(1, 2), IsEmpty(), ElementsAre(7)));
    EXPECT_THAT(db.read_set_floats("Plant", "share"),
                ElementsAre(UnorderedElementsAre(0.25, 0.75), IsEmpty(), ElementsAre(0.5)));
}

// Reads run inside the caller's open transaction, so uncommitted rows are visible and reading does
// not end the transaction.
TEST_F(AttributeReads, ReadsSeeTheCallersOpenTransaction) {
    db.begin_transaction();
    db.execute("INSERT INTO Plant (id, label, capacity) VALUES (1, 'Alpha', 2.0)");
    EXPECT_THAT(db.read_scalar_floats("Plant", "capacity"), ElementsAre(2.0));
    EXPECT_TRUE(db.in_transaction());
    // After the rollback the same reader no longer sees the inserted row.
    db.rollback();
    EXPECT_THAT(db.read_scalar_floats("Plant", "capacity"), IsEmpty());
}

// Every reader must release its statement, even one that stops early, or a second connection's
// write would block on the lingering read lock.
TEST_F(AttributeReads, ReadsHoldNoLockAfterwards) {
    insert_plants();
    db.execute_raw("INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (1, 1, 1.0), (1, 2, 2.0)");
    // The by-id reads stop after the first row; their statement must still be released.
    EXPECT_EQ(db.read_scalar_float_by_id("Plant", "capacity", 1), 1.5);
    EXPECT_THAT(db.read_vector_floats_by_id("Plant", "cost", 1), ElementsAre(1.0, 2.0));
    EXPECT_THAT(db.read_element_ids("Plant"), ElementsAre(1, 2, 3, 4));

    // Another connection can write only if no statement of this one still holds a read lock.
    Database other(dir.file("study.db"), quiet_options());
    other.execute("INSERT INTO Plant (id, label) VALUES (5, 'Epsilon')");
    EXPECT_THAT(db.read_element_ids("Plant"), ElementsAre(1, 2, 3, 4, 5));
}

// Readers must not reuse column positions from before apply_schema: after the rebuild capacity is
// the first column, yet its values still come from capacity.
TEST_F(AttributeReads, ReadsFollowTablesRebuiltByANewSchema) {
    insert_plants();
    EXPECT_THAT(db.read_scalar_floats("Plant", "capacity"), ElementsAre(1.5, nothing, 3.5, 4.0));
    // Rebuild Plant with its columns in another order and new rows.
    db.apply_schema(test::write_file(dir.path() / "rebuild.sql", R"sql(
        DROP TABLE Plant_vector_costs;
        DROP TABLE Plant_vector_odd;
        DROP TABLE Plant_set_tags;
        DROP TABLE Plant;
        CREATE TABLE Plant (capacity REAL, label TEXT UNIQUE NOT NULL, id INTEGER PRIMARY KEY);
        INSERT INTO Plant (id, label, capacity) VALUES (8, 'Eta', 8.5);
    )sql"));
    EXPECT_THAT(db.read_scalar_floats("Plant", "capacity"), ElementsAre(8.5));
    EXPECT_THAT(db.read_scalar_strings("Plant", "label"), ElementsAre("Eta"));
    // kind is gone from the rebuilt table, so the column guard must check the new layout too.
    EXPECT_EQ(error_message([&] { db.read_scalar_integers("Plant", "kind"); }),
              "Cannot read_scalar_integers: column 'kind' not found in table 'Plant'");
}

// Reading a BLOB cell throws the same message execute gives, whichever reader reaches it.
TEST_F(AttributeReads, BlobCellsAreRefusedAsByExecute) {
    db.execute_raw("INSERT INTO Plant (id, label, note) VALUES (1, 'Alpha', x'00ff')");
    const std::string expected = "Failed to execute statement: BLOB type not supported";
    EXPECT_EQ(error_message([&] { db.execute("SELECT note FROM Plant"); }), expected);
    EXPECT_EQ(error_message([&] { db.read_scalar_strings("Plant", "note"); }), expected);
    EXPECT_EQ(error_message([&] { db.read_scalar_string_by_id("Plant", "note", 1); }), expected);
    // The failed read left its statement reset: the next read runs normally.
    EXPECT_THAT(db.read_scalar_strings("Plant", "label"), ElementsAre("Alpha"));
}

// Column names that are SQL keywords or contain spaces must be quoted in the statements the
// readers build; unquoted, each of these statements would fail to prepare.
TEST_F(AttributeReads, ColumnNamesThatNeedQuotingAreRead) {
    db.apply_schema(test::write_file(dir.path() / "quoted.sql", R"sql(
        CREATE TABLE Shop (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "group" INTEGER, "two words" REAL);
        CREATE TABLE Shop_vector_select (
            id INTEGER NOT NULL REFERENCES Shop(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            "select" TEXT,
            PRIMARY KEY (id, vector_index)
        );
        INSERT INTO Shop VALUES (1, 'first', 5, 0.5);
        INSERT INTO Shop_vector_select VALUES (1, 1, 'from');
    )sql"));
    EXPECT_THAT(db.read_scalar_integers("Shop", "group"), ElementsAre(5));
    EXPECT_EQ(db.read_scalar_float_by_id("Shop", "two words", 1), 0.5);
    EXPECT_THAT(db.read_vector_strings("Shop", "select"), ElementsAre(ElementsAre("from")));
}

}  // namespace
}  // namespace corvane
