/*
 * Tests the text reports of Database: describe for the whole file, describe_collection for one
 * collection's layout and summarize_collection for its counts. StudyReports seeds a Plant
 * collection with vector, set and time series groups and checks the exact text. It also checks, in
 * order, the SQL the summary runs, captured with an SQLite trace hook. EdgeReports checks layout
 * and counting edge cases on an Item schema. Other tests cover the guards, open transactions, the
 * global locale and a table dropped behind the reports' back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <locale>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// plant_block shows only output under Time Series, so Plant_time_series_files, a table without id,
// is not reported as a group.
const char* const study_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, capacity REAL, kind INTEGER, date_built TEXT);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    cost REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
CREATE TABLE Plant_time_series_output (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    power REAL,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Plant_time_series_files (output TEXT);
)sql";

// Expected describe_collection text for the seeded Plant: each group is named by its table suffix
// and lists its value columns, date columns show as DATE_TIME, and the time series puts its
// date_time key in brackets.
const char* const plant_block = R"(Collection: Plant (3 elements)
  Scalars:
    - id (INTEGER) PRIMARY KEY
    - label (TEXT) NOT NULL
    - capacity (REAL)
    - kind (INTEGER)
    - date_built (DATE_TIME)
  Vectors:
    - costs: cost(REAL)
  Sets:
    - tags: tag(TEXT)
  Time Series:
    - output: [date_time], power(REAL)
)";

// A fresh file per test, seeded with one configuration row, three plants and some group rows, and
// version 2 so describe has a number to print.
class StudyReports : public ::testing::Test {
protected:
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"), test::write_file(dir.path() / "schema.sql", study_schema),
                                        quiet_options());

    void SetUp() override {
        db.execute_raw(R"sql(
            INSERT INTO Configuration (label) VALUES ('study');
            INSERT INTO Plant (id, label, capacity, kind) VALUES (1, 'North', 10.0, 1), (2, 'South', NULL, 2),
                                                                 (3, 'East', 30.0, 1);
            INSERT INTO Plant_vector_costs VALUES (1, 1, 1.5), (1, 2, 2.5), (2, 1, 3.5);
            INSERT INTO Plant_set_tags VALUES (3, 'coastal'), (3, 'old');
        )sql");
        db.set_version(2);
    }
};

// describe prints the path and version, a blank line, then each collection's block separated by
// blank lines, Configuration before Plant.
TEST_F(StudyReports, DescribeListsEveryCollection) {
    const std::string expected = "Database: " + dir.file("study.db") + "\nVersion: 2\n" + R"(
Collection: Configuration (1 element)
  Scalars:
    - id (INTEGER) PRIMARY KEY
    - label (TEXT) NOT NULL

)" + plant_block;
    EXPECT_EQ(db.describe(), expected);
}

TEST_F(StudyReports, DescribeCollectionIsTheBlockAlone) {
    EXPECT_EQ(db.describe_collection("Plant"), plant_block);
}

// Records every statement the summary runs by hooking SQLite tracing on the underlying handle, and
// unhooks it before checking, so only the summary's statements are captured.
TEST_F(StudyReports, SummaryCountsAndItsStatementsInOrder) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        db.impl().db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* sql) {
            // For SQLITE_TRACE_STMT the last argument is the statement's SQL text; it is appended
            // to the vector passed as context.
            static_cast<std::vector<std::string>*>(context)->emplace_back(static_cast<const char*>(sql));
            return 0;
        },
        &statements);
    const std::string summary = db.summarize_collection("Plant");
    // Removes the hook so later statements do not write into the vector after it goes out of
    // scope.
    sqlite3_trace_v2(db.impl().db, 0, nullptr, nullptr);

    // capacity has one null (South). Only kind gets a value list: 1 appears twice (North, East)
    // and 2 once. Groups count distinct ids, so cost rows of elements 1 and 2 give 2/3.
    EXPECT_EQ(summary, R"(Collection: Plant (3 elements)
  Scalars:
    - id: 3 non-null, 0 null
    - label: 3 non-null, 0 null
    - capacity: 2 non-null, 1 null
    - kind: 3 non-null, 0 null; values {1: 2, 2: 1}
    - date_built: 0 non-null, 3 null
  Vectors:
    - costs: 2/3 non-empty
  Sets:
    - tags: 1/3 non-empty
  Time Series:
    - output: 0/3 non-empty
)");
    // For each scalar, nulls and non-nulls come from one query; kind alone gets a distinct-value
    // count bounded by a bound LIMIT, followed by the grouped value query.
    EXPECT_THAT(statements,
                ElementsAre(R"(SELECT COUNT(*) FROM "Plant")",
                            R"(SELECT COUNT(*) - COUNT("id"), COUNT("id") FROM "Plant")",
                            R"(SELECT COUNT(*) - COUNT("label"), COUNT("label") FROM "Plant")",
                            R"(SELECT COUNT(*) - COUNT("capacity"), COUNT("capacity") FROM "Plant")",
                            R"(SELECT COUNT(*) - COUNT("kind"), COUNT("kind") FROM "Plant")",
                            R"(SELECT COUNT(*) FROM (SELECT DISTINCT "kind" FROM "Plant" WHERE "kind" IS NOT NULL )"
                            R"(LIMIT ?))",
                            R"(SELECT "kind", COUNT(*) FROM "Plant" WHERE "kind" IS NOT NULL GROUP BY "kind" )"
                            R"(ORDER BY "kind")",
                            R"(SELECT COUNT(*) - COUNT("date_built"), COUNT("date_built") FROM "Plant")",
                            R"(SELECT COUNT(DISTINCT id) FROM "Plant_vector_costs")",
                            R"(SELECT COUNT(DISTINCT id) FROM "Plant_set_tags")",
                            R"(SELECT COUNT(DISTINCT id) FROM "Plant_time_series_output")"));
}

// Reports run inside the open transaction: the deletes are visible before the rollback and gone
// after it.
TEST_F(StudyReports, ReportsSeeTheCallersOpenTransaction) {
    db.begin_transaction();
    db.execute("DELETE FROM Plant WHERE id > 1");
    EXPECT_THAT(db.describe_collection("Plant"), HasSubstr("Collection: Plant (1 element)\n"));
    db.rollback();
    EXPECT_THAT(db.summarize_collection("Plant"), HasSubstr("Collection: Plant (3 elements)\n"));
}

// Groups every digit, so any number of two digits or more shows whether the locale leaked in.
struct DigitGrouping : std::numpunct<char> {
    // A grouping string of \1 puts a separator after every digit, so 12 would print as 1,2.
    std::string do_grouping() const override { return "\1"; }
    char do_thousands_sep() const override { return ','; }
};

// Switches the global locale only around the report calls and restores it afterwards; version 12
// and -1000 have enough digits to show any grouping.
TEST_F(StudyReports, NumbersIgnoreTheHostsGlobalLocale) {
    db.set_version(12);
    db.execute("UPDATE Plant SET kind = -1000 WHERE id = 1");
    // std::locale takes ownership of the facet allocated with new.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new DigitGrouping));
    const std::string description = db.describe();
    const std::string summary = db.summarize_collection("Plant");
    std::locale::global(previous);
    EXPECT_THAT(description, HasSubstr("\nVersion: 12\n"));
    EXPECT_THAT(summary, HasSubstr("    - kind: 3 non-null, 0 null; values {-1000: 1, 1: 1, 2: 1}\n"));
}

// The summary prepares its statements against the file as it is now, so a group table dropped with
// execute_raw surfaces as SQLite's prepare error.
TEST_F(StudyReports, TableGoneFromTheFileFailsWithTheEnginesMessage) {
    db.execute_raw("DROP TABLE Plant_set_tags");
    EXPECT_EQ(error_message([&] { db.summarize_collection("Plant"); }),
              "Failed to prepare statement: no such table: Plant_set_tags");
}

// Without a schema all three reports refuse. With one, collection names are matched
// case-sensitively, and describe of an in-memory database prints ":memory:" and version 0.
TEST(TextReports, GuardsRefuseBeforeAnyStatement) {
    Database bare(":memory:", quiet_options());
    EXPECT_EQ(error_message([&] { bare.describe(); }), "Cannot describe: no schema loaded");
    EXPECT_EQ(error_message([&] { bare.describe_collection("Plant"); }),
              "Cannot describe_collection: no schema loaded");
    EXPECT_EQ(error_message([&] { bare.summarize_collection("Plant"); }),
              "Cannot summarize_collection: no schema loaded");

    TempDir dir;
    Database db = Database::from_schema(":memory:", test::write_file(dir.path() / "schema.sql", study_schema),
                                        quiet_options());
    EXPECT_EQ(error_message([&] { db.describe_collection("plant"); }),
              "Cannot describe_collection: collection not found: plant");
    EXPECT_EQ(error_message([&] { db.summarize_collection("Nope"); }),
              "Cannot summarize_collection: collection not found: Nope");
    EXPECT_THAT(db.describe(),
                testing::StartsWith("Database: :memory:\nVersion: 0\n\nCollection: Configuration (0 elements)\n"));
}

// Item's key is declared NOT NULL as well. The schema also has a vector group of key columns only,
// a date column in a vector, a set table whose value column is vector_index, and a set table with
// no foreign key, each for a layout or counting edge case.
const char* const edge_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Owner (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item (
    id INTEGER PRIMARY KEY NOT NULL,
    label TEXT UNIQUE NOT NULL,
    level INTEGER,
    score REAL,
    name TEXT,
    owner_id INTEGER REFERENCES Owner(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Item_vector_bare (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_dates (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    date_due TEXT,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_set_slots (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER,
    UNIQUE (id, vector_index)
);
CREATE TABLE Item_set_loose (id INTEGER, mark TEXT, UNIQUE (id, mark));
)sql";

// An in-memory database per test; these cases do not need a file on disk.
class EdgeReports : public ::testing::Test {
protected:
    TempDir dir;
    Database db = Database::from_schema(":memory:", test::write_file(dir.path() / "schema.sql", edge_schema),
                                        quiet_options());

    // The level value list of a summary, or "" when it has none.
    std::string level_values() {
        const std::string summary = db.summarize_collection("Item");
        const auto start = summary.find("    - level: ");
        const auto end = summary.find('\n', start);
        const std::string line = summary.substr(start, end - start);
        const auto values = line.find("; values {");
        return values == std::string::npos ? "" : line.substr(values);
    }
};

TEST_F(EdgeReports, BlockLayoutOfKeysAndGroupColumns) {
    // A key declared NOT NULL too shows only PRIMARY KEY; a vector group of keys alone keeps its
    // trailing blank; a set table lists vector_index; date columns outside time series keep their type.
    EXPECT_EQ(db.describe_collection("Item"), R"(Collection: Item (0 elements)
  Scalars:
    - id (INTEGER) PRIMARY KEY
    - label (TEXT) NOT NULL
    - level (INTEGER)
    - score (REAL)
    - name (TEXT)
    - owner_id (INTEGER)
  Vectors:
    - bare: 
    - dates: date_due(DATE_TIME)
  Sets:
    - loose: mark(TEXT)
    - slots: vector_index(INTEGER)
)");
}

// With no elements every group reads 0/0 and no value list appears, since there are no values to
// list.
TEST_F(EdgeReports, EmptyCollectionSummary) {
    EXPECT_EQ(db.summarize_collection("Item"), R"(Collection: Item (0 elements)
  Scalars:
    - id: 0 non-null, 0 null
    - label: 0 non-null, 0 null
    - level: 0 non-null, 0 null
    - score: 0 non-null, 0 null
    - name: 0 non-null, 0 null
    - owner_id: 0 non-null, 0 null
  Vectors:
    - bare: 0/0 non-empty
    - dates: 0/0 non-empty
  Sets:
    - loose: 0/0 non-empty
    - slots: 0/0 non-empty
)");
}

// Both report kinds write "1 element" in the singular and "elements" otherwise.
TEST_F(EdgeReports, ElementCountWording) {
    db.execute("INSERT INTO Item (label) VALUES ('a')");
    EXPECT_THAT(db.describe_collection("Item"), testing::StartsWith("Collection: Item (1 element)\n"));
    db.execute("INSERT INTO Item (label) VALUES ('b')");
    EXPECT_THAT(db.summarize_collection("Item"), testing::StartsWith("Collection: Item (2 elements)\n"));
}

// Only integer non-key columns get value lists, here level and owner_id. Lists are sorted by
// value, -1 before 0, and leave out nulls, so owner_id counts 1 and 2 only.
TEST_F(EdgeReports, ValueListsOnlyForNonKeyIntegerColumnsWithFewValues) {
    db.execute_raw(R"sql(
        INSERT INTO Owner (id, label) VALUES (1, 'o1'), (2, 'o2');
        INSERT INTO Item (id, label, level, score, name, owner_id) VALUES
            (1, 'a', 7, 1.0, 'x', 2), (2, 'b', -1, 1.0, 'x', 2),
            (3, 'c', 0, 2.0, 'y', 1), (4, 'd', 7, NULL, NULL, NULL);
    )sql");
    EXPECT_EQ(db.summarize_collection("Item"), R"(Collection: Item (4 elements)
  Scalars:
    - id: 4 non-null, 0 null
    - label: 4 non-null, 0 null
    - level: 4 non-null, 0 null; values {-1: 1, 0: 1, 7: 2}
    - score: 3 non-null, 1 null
    - name: 3 non-null, 1 null
    - owner_id: 3 non-null, 1 null; values {1: 1, 2: 2}
  Vectors:
    - bare: 0/4 non-empty
    - dates: 0/4 non-empty
  Sets:
    - loose: 0/4 non-empty
    - slots: 0/4 non-empty
)");
}

// A column holding only nulls gets no list, 64 distinct values still get one, and 65 do not.
TEST_F(EdgeReports, ValueListLimits) {
    db.execute("INSERT INTO Item (label) VALUES ('only nulls')");
    EXPECT_EQ(level_values(), "");

    db.execute_raw(R"sql(
        DELETE FROM Item;
        WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 64)
        INSERT INTO Item (label, level) SELECT 'i' || x, x FROM n;
        INSERT INTO Item (label, level) VALUES ('repeat', 64);
    )sql");
    // Builds "; values {1: 1, 2: 1, ..., 64: 2}", since 64 appears twice.
    std::string expected = "; values {";
    for (int value = 1; value <= 64; ++value) {
        expected += std::to_string(value) + ": " + (value == 64 ? "2}" : "1, ");
    }
    EXPECT_EQ(level_values(), expected);

    // The 65th distinct value takes the column past the limit, so the list is dropped altogether
    // rather than cut short.
    db.execute("INSERT INTO Item (label, level) VALUES ('one more', 65)");
    EXPECT_EQ(level_values(), "");
}

// A single text or real cell in the INTEGER column drops the whole list.
TEST_F(EdgeReports, ValueListLeftOutWhenAValueIsNoInteger) {
    // Text and reals in an INTEGER column would otherwise be written as integers they are not.
    db.execute_raw("INSERT INTO Item (label, level) VALUES ('a', 3), ('b', 'abc'), ('c', 0)");
    EXPECT_EQ(level_values(), "");
    // 2.5 cannot be stored as an integer under INTEGER affinity, so it stays a real.
    db.execute_raw("UPDATE Item SET level = 2.5 WHERE label = 'b'");
    EXPECT_EQ(level_values(), "");
    // Once every cell is an integer the list comes back, sorted: 0, 2, 3.
    db.execute_raw("UPDATE Item SET level = 2 WHERE label = 'b'");
    EXPECT_EQ(level_values(), "; values {0: 1, 2: 1, 3: 1}");
}

// Group counts take the distinct non-null ids of a group table whether or not an element has them:
// loose has ids 7 and 8 and no such Item, giving 2/1.
TEST_F(EdgeReports, GroupCountsTakeDistinctIdsEvenWithoutElement) {
    db.execute_raw(R"sql(
        INSERT INTO Item (id, label) VALUES (1, 'a');
        INSERT INTO Item_set_loose VALUES (7, 'x'), (7, 'y'), (8, 'x'), (NULL, 'z');
        INSERT INTO Item_set_slots VALUES (1, 1), (1, 2);
    )sql");
    const std::string summary = db.summarize_collection("Item");
    EXPECT_THAT(summary, HasSubstr("  Sets:\n    - loose: 2/1 non-empty\n    - slots: 1/1 non-empty\n"));
}

// A group table's name passes the collection guard and is reported as a plain collection: its
// columns become scalars, and its integer columns, id included since it is no primary key here,
// get value lists.
TEST_F(EdgeReports, GroupTableNamedAsCollectionIsReportedAsOne) {
    db.execute_raw("INSERT INTO Item (id, label) VALUES (1, 'a'); INSERT INTO Item_set_slots VALUES (1, 4), (1, 5)");
    EXPECT_EQ(db.describe_collection("Item_set_slots"), R"(Collection: Item_set_slots (2 elements)
  Scalars:
    - id (INTEGER) NOT NULL
    - vector_index (INTEGER)
)");
    EXPECT_EQ(db.summarize_collection("Item_set_slots"), R"(Collection: Item_set_slots (2 elements)
  Scalars:
    - id: 2 non-null, 0 null; values {1: 2}
    - vector_index: 2 non-null, 0 null; values {4: 1, 5: 1}
)");
}

}  // namespace
}  // namespace corvane
