#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "csv_fixture.h"
#include "test_support.h"

namespace corvane::test {
namespace {

// Items with a UNIQUE code that a time series refers to, under the rules a test adds.
struct Rules {
    const char* name;
    const char* code_clause;
    const char* table_suffix;
    // Without one, no table refers to the code.
    const char* reference_action;
    const char* after_load_sql;
};

std::string item_schema(const Rules& rules) {
    return std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                       "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                       "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER UNIQUE ") +
           rules.code_clause +
           ", weight REAL, zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE)" +
           rules.table_suffix +
           ";\n"
           "CREATE TABLE Item_time_series_data (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE "
           "CASCADE, date_time TEXT NOT NULL, item_code INTEGER " +
           (rules.reference_action == nullptr ? std::string() : std::string("REFERENCES Item(code) ") + rules.reference_action) +
           ", PRIMARY KEY (id, date_time));\n";
}

class ItemDatabase {
public:
    explicit ItemDatabase(const Rules& rules) {
        const std::string schema = write_file(dir.path() / "schema.sql", item_schema(rules));
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw("CREATE TABLE audit_log (old_code, new_code);"
                        "CREATE TRIGGER audit AFTER UPDATE OF code ON Item WHEN OLD.code IS NOT NEW.code BEGIN "
                        "INSERT INTO audit_log VALUES (OLD.code, NEW.code); END;"
                        "INSERT INTO Item (id, label, code, weight) VALUES (1, 'A', 10, 0.5), (2, 'B', 20, 1.5), "
                        "(3, 'C', 30, NULL);"
                        "INSERT INTO Item_time_series_data VALUES (1, '2024-01-01T00:00:00', 20), "
                        "(3, '2024-01-01T00:00:00', 10);");
        db->execute_raw(rules.after_load_sql);
    }

    std::vector<std::string> rows(const std::string& sql) { return row_texts(*db, sql); }
    std::vector<std::string> items() { return rows("SELECT id, label, code, weight FROM Item ORDER BY id"); }
    std::vector<std::string> references() { return rows("SELECT id, item_code FROM Item_time_series_data ORDER BY id"); }
    std::vector<std::string> audit() { return rows("SELECT quote(old_code), quote(new_code) FROM audit_log ORDER BY rowid"); }

    void import_items(const std::string& lines) {
        db->import_csv("Item", "", write_file(dir.path() / "in.csv", "label,code,weight,zone_id\n" + lines), {});
    }
    std::string refused_items(const std::string& lines) {
        return error_message([&] { import_items(lines); });
    }

    TempDir dir;
    std::unique_ptr<Database> db;
};

const std::vector<std::string> original_items{"1|A|10|0.5", "2|B|20|1.5", "3|C|30|~"};
const std::vector<std::string> original_references{"1|20", "3|10"};

TEST(CsvImportUniqueTest, AnUnchangedExportReimportsUnderTheSchemasOwnRules) {
    const Rules cases[] = {
        {"check range", "CHECK (code BETWEEN 1 AND 100)", "", "ON UPDATE CASCADE", ""},
        {"check type", "CHECK (typeof(code) = 'integer')", "", "ON UPDATE CASCADE", ""},
        {"check length", "CHECK (length(code) = 2)", "", "ON UPDATE CASCADE", ""},
        {"freeze trigger", "", "", "ON UPDATE CASCADE",
         "CREATE TRIGGER freeze BEFORE UPDATE OF code ON Item BEGIN SELECT RAISE(ABORT, 'code is frozen'); END;"},
        {"strict", "", " STRICT", "ON UPDATE CASCADE", ""},
        {"reference set null", "", "", "ON UPDATE SET NULL", ""},
        {"reference default", "", "", "", ""},
        {"unreferenced", "", "", nullptr, ""},
    };
    for (const Rules& rules : cases) {
        SCOPED_TRACE(rules.name);
        ItemDatabase items(rules);
        const std::string path = items.dir.file("items.csv");
        items.db->export_csv("Item", "", path);
        std::string failure;
        try {
            items.db->import_csv("Item", "", path);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(items.items(), original_items);
        EXPECT_EQ(items.references(), original_references);
        // The audit trigger saw no change of code at all.
        EXPECT_EQ(items.audit(), std::vector<std::string>{});
    }
}

TEST(CsvImportUniqueTest, ValuesAreFreedBeforeTheyAreTakenAndOnlyACycleStepsAside) {
    const Rules range{"check range", "CHECK (code BETWEEN 1 AND 100)", "", "ON UPDATE CASCADE", ""};
    // A shift, in either order of the file: B gives up 20 before A takes it.
    for (const std::string lines : {"A,20,0.5,\nB,30,1.5,\nC,40,,\n", "C,40,,\nB,30,1.5,\nA,20,0.5,\n"}) {
        ItemDatabase items(range);
        items.import_items(lines);
        EXPECT_EQ(items.items(), (std::vector<std::string>{"1|A|20|0.5", "2|B|30|1.5", "3|C|40|~"}));
        EXPECT_EQ(items.audit(), (std::vector<std::string>{"30|40", "20|30", "10|20"}));
        // References follow the codes they named.
        EXPECT_EQ(items.references(), (std::vector<std::string>{"1|30", "3|20"}));
    }

    // A swap of A and B: one temporary for the cycle. A steps aside, to NULL, which the CHECK lets
    // pass, B takes 10 and A then 20; C only moves on.
    ItemDatabase swap({"check range, unreferenced", "CHECK (code BETWEEN 1 AND 100)", "", nullptr, ""});
    swap.import_items("A,20,0.5,\nB,10,1.5,\nC,50,,\n");
    EXPECT_EQ(swap.items(), (std::vector<std::string>{"1|A|20|0.5", "2|B|10|1.5", "3|C|50|~"}));
    EXPECT_EQ(swap.audit(), (std::vector<std::string>{"30|50", "10|NULL", "20|10", "NULL|20"}));

    // A code that a reference follows steps aside to a blob of the id, and the references follow
    // it to the final codes.
    ItemDatabase followed({"cascade", "", "", "ON UPDATE CASCADE", ""});
    followed.import_items("A,20,0.5,\nB,10,1.5,\nC,30,,\n");
    EXPECT_EQ(followed.items(), (std::vector<std::string>{"1|A|20|0.5", "2|B|10|1.5", "3|C|30|~"}));
    EXPECT_EQ(followed.references(), (std::vector<std::string>{"1|10", "3|20"}));

    // A new element takes the value a kept element leaves, wherever it stands in the file.
    ItemDatabase taken(range);
    taken.import_items("D,10,,\nA,60,0.5,\nB,20,1.5,\nC,30,,\n");
    EXPECT_EQ(taken.items(), (std::vector<std::string>{"1|A|60|0.5", "2|B|20|1.5", "3|C|30|~", "4|D|10|~"}));

    // Real duplicates are refused, whatever their order, with nothing changed.
    ItemDatabase duplicates(range);
    for (const std::string lines : {"A,20,0.5,\nB,20,1.5,\nC,30,,\n", "A,30,0.5,\nB,20,1.5,\nC,40,,\nD,40,,\n",
                                    "D,20,,\nA,10,0.5,\nB,20,1.5,\nC,30,,\n"}) {
        EXPECT_EQ(duplicates.refused_items(lines), "Cannot import_csv: There are duplicate entries in the CSV file.");
    }
    EXPECT_EQ(duplicates.items(), original_items);
    EXPECT_EQ(duplicates.audit(), std::vector<std::string>{});
}

TEST(CsvImportUniqueTest, ASchemaThatRefusesEveryTemporaryFailsTheSwapWithItsOwnMessage) {
    // STRICT refuses a blob in an INTEGER column: the codes step aside to numbers no row holds, and
    // the references follow them there and back.
    ItemDatabase strict({"strict", "NOT NULL", " STRICT", "ON UPDATE CASCADE", ""});
    strict.import_items("A,20,0.5,\nB,10,1.5,\nC,30,,\n");
    EXPECT_EQ(strict.items(), (std::vector<std::string>{"1|A|20|0.5", "2|B|10|1.5", "3|C|30|~"}));
    EXPECT_EQ(strict.references(), (std::vector<std::string>{"1|10", "3|20"}));
    EXPECT_EQ(strict.audit(), (std::vector<std::string>{"10|31", "20|10", "31|20"}));

    // A CHECK refuses those numbers too: nothing can free the codes, and the schema's refusal is
    // the answer, with nothing changed.
    ItemDatabase checked({"strict range", "NOT NULL CHECK (code BETWEEN 1 AND 30)", " STRICT", "ON UPDATE CASCADE", ""});
    EXPECT_EQ(checked.refused_items("A,20,0.5,\nB,10,1.5,\nC,30,,\n"),
              "Failed to execute statement: CHECK constraint failed: code BETWEEN 1 AND 30");
    EXPECT_EQ(checked.items(), original_items);
    EXPECT_EQ(checked.audit(), std::vector<std::string>{});
}

TEST(CsvImportUniqueTest, ALabelThatMatchesTwoStoredLabelsOnceTrimmedIsRefused) {
    ItemDatabase twins({"plain", "", "", "ON UPDATE CASCADE", ""});
    twins.db->execute_raw("UPDATE Item SET label = 'A ' WHERE id = 2; UPDATE Item_time_series_data SET item_code = NULL;"
                          "INSERT INTO Zone (id, label) VALUES (1, 'z'), (2, 'z ');");
    const std::string message =
        "Cannot import_csv: label 'A' matches more than one element of collection 'Item' once surrounding blanks are "
        "ignored";
    EXPECT_EQ(twins.refused_items("A,20,,\nC,30,,\n"), message);
    // The export refuses to write such a file; one written by hand is refused on import.
    const std::string group = twins.dir.file("data.csv");
    EXPECT_EQ(error_message([&] { twins.db->export_csv("Item", "data", group); }),
              "Cannot export_csv: value 'A' in column label of table Item does not read back: the cell 'A' is read as "
              "nothing (" + message + ")");
    write_file(group, "sep=,\nid,date_time,item_code\nA,2024-01-01T00:00:00,\nC,2024-01-01T00:00:00,\n");
    EXPECT_EQ(error_message([&] { twins.db->import_csv("Item", "data", group); }), message);
    EXPECT_EQ(twins.refused_items("C,30,,z\n"),
              "Cannot import_csv: label 'z' matches more than one element of collection 'Zone' once surrounding "
              "blanks are ignored");
    EXPECT_EQ(twins.rows("SELECT id, label, code FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|10", "2|A |20", "3|C|30"}));
    EXPECT_EQ(twins.references(), (std::vector<std::string>{"1|~", "3|~"}));

    // A stored label read up to its zero byte is a twin too, whatever order the file asks in.
    ItemDatabase cut({"plain", "", "", "ON UPDATE CASCADE", ""});
    cut.db->execute_raw("UPDATE Item SET label = CAST(X'410062' AS TEXT) WHERE id = 2");
    for (const std::string& lines : {std::string("A,10,,\n"), std::string("C,30,,\nA,10,,\n")}) {
        EXPECT_EQ(cut.refused_items(lines), message) << lines;
    }

    // Stored twins that no label of the file names both go, with their rows.
    twins.import_items("C,30,,\nD,40,,\n");
    EXPECT_EQ(twins.rows("SELECT id, label, code FROM Item ORDER BY id"), (std::vector<std::string>{"3|C|30", "4|D|40"}));
    EXPECT_EQ(twins.references(), (std::vector<std::string>{"3|~"}));
}


// A UNIQUE rule over the items, and the column whose values the changes below move around.
struct IndexShape {
    const char* name;
    const char* table_constraint;
    const char* index_sql;
    // What the moving elements share besides, so that the rule binds them.
    const char* shared_sql;
    const char* column;
    // The stored values of A, B and C, as SQL.
    const char* stored[3];
    // The file's cells: A's, B's and C's values and one no element holds (stored as written).
    const char* cells[4];
    // Whether two elements given one value break the rule.
    bool one_value_twice_conflicts;
};

const IndexShape index_shapes[] = {
    {"expression part", "", "CREATE UNIQUE INDEX u ON Item(code, lower(b))", "UPDATE Item SET code = 1 WHERE id <= 3", "b", {"'x'", "'y'", "'z'"},
     {"x", "y", "z", "w"}, true},
    {"partial index", "", "CREATE UNIQUE INDEX u ON Item(code) WHERE code > 5", "", "code", {"10", "20", "30"},
     {"10", "20", "30", "40"}, true},
    {"NOCASE over a BINARY column", "", "CREATE UNIQUE INDEX u ON Item(tag COLLATE NOCASE)", "", "tag",
     {"'a'", "'b'", "'c'"}, {"A", "B", "C", "D"}, true},
    {"several columns", "", "CREATE UNIQUE INDEX u ON Item(code, tag)", "UPDATE Item SET tag = 't' WHERE id <= 3", "code", {"10", "20", "30"},
     {"10", "20", "30", "40"}, true},
    {"UNIQUE self-reference", "", "CREATE UNIQUE INDEX u ON Item(parent_id)", "", "parent_id", {"4", "5", "6"},
     {"D", "E", "F", "G"}, true},
    {"NOT NULL foreign key beside an expression", "", "CREATE UNIQUE INDEX u ON Item(zone_id, lower(b))", "", "zone_id",
     {"1", "2", "3"}, {"z1", "z2", "z3", "z4"}, false},
    {"ON CONFLICT REPLACE", ", UNIQUE (code) ON CONFLICT REPLACE", "", "", "code", {"10", "20", "30"},
     {"10", "20", "30", "40"}, true},
    {"ON CONFLICT IGNORE", ", UNIQUE (code) ON CONFLICT IGNORE", "", "", "code", {"10", "20", "30"},
     {"10", "20", "30", "40"}, true},
};

// Which of the shape's cells A, B and C take; a cell index of the shape.
struct Change {
    const char* name;
    int takes[3];
};

const Change changes[] = {
    {"shift", {1, 2, 3}},
    {"swap", {1, 0, 2}},
    {"rotation of three", {1, 2, 0}},
    {"one value twice", {1, 1, 2}},
};

// The items of a shape with A, B and C holding its stored values beside D to G, which hold
// nothing any change moves; each item has a b of its own.
std::unique_ptr<Database> shape_database(const TempDir& dir, const IndexShape& shape) {
    const std::string schema =
        std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                    "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                    "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, zone_id INTEGER NOT NULL "
                    "REFERENCES Zone(id) ON DELETE CASCADE ON UPDATE CASCADE, code INTEGER, tag TEXT, b TEXT, "
                    "parent_id INTEGER REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE") +
        shape.table_constraint + ");\n" + shape.index_sql + ";\n";
    auto db = std::make_unique<Database>(
        Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema), quiet_options()));
    db->execute_raw("INSERT INTO Zone (id, label) VALUES (1, 'z1'), (2, 'z2'), (3, 'z3'), (4, 'z4');"
                    "INSERT INTO Item (id, label, zone_id, b) VALUES (1, 'A', 1, 'a0'), (2, 'B', 2, 'b0'), "
                    "(3, 'C', 3, 'c0'), (4, 'D', 1, 'd'), (5, 'E', 1, 'e'), (6, 'F', 1, 'f'), (7, 'G', 1, 'g');");
    db->execute_raw(shape.shared_sql);
    const char* labels[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        db->execute(std::string("UPDATE Item SET ") + shape.column + " = " + shape.stored[i] + " WHERE label = ?",
                    {Value{std::string(labels[i])}});
    }
    return db;
}

// The items as the file gives them: label, zone, code, tag, b and parent, NULL as nothing.
const char* const shape_rows_sql =
    "SELECT I.label || ',' || Z.label || ',' || coalesce(I.code, '') || ',' || coalesce(I.tag, '') || ',' || "
    "coalesce(I.b, '') || ',' || coalesce(P.label, '') FROM Item I JOIN Zone Z ON Z.id = I.zone_id "
    "LEFT JOIN Item P ON P.id = I.parent_id ORDER BY I.id";

// `rows` with the shape's cell of A, B and C (the first three) replaced as `change` says.
std::vector<std::string> changed_rows(std::vector<std::string> rows, const IndexShape& shape, const Change& change) {
    const std::vector<std::string> header{"label", "zone_id", "code", "tag", "b", "parent_id"};
    const size_t position =
        static_cast<size_t>(std::find(header.begin(), header.end(), std::string(shape.column)) - header.begin());
    for (size_t element = 0; element < 3; ++element) {
        std::vector<std::string> cells(1);
        for (const char c : rows[element]) {
            if (c == ',') {
                cells.emplace_back();
            } else {
                cells.back() += c;
            }
        }
        cells[position] = shape.cells[change.takes[element]];
        std::string line = cells[0];
        for (size_t i = 1; i < cells.size(); ++i) {
            line += "," + cells[i];
        }
        rows[element] = line;
    }
    return rows;
}

// Imports `change` of `shape` in a fresh database and checks the outcome; the exit status of a
// child: 0 when the import ends as the file says (or is refused as duplicates with nothing
// changed, where the file really gives one value twice).
int import_change(const IndexShape& shape, const Change& change, bool reversed) {
    TempDir dir;
    const auto db = shape_database(dir, shape);
    const auto before = row_texts(*db, shape_rows_sql);
    const auto expected = changed_rows(before, shape, change);
    std::vector<std::string> lines = expected;
    if (reversed) {
        std::reverse(lines.begin(), lines.end());
    }
    std::string text = "label,zone_id,code,tag,b,parent_id\n";
    for (const auto& line : lines) {
        text += line + "\n";
    }
    const bool refused = std::string(change.name) == "one value twice" && shape.one_value_twice_conflicts;
    try {
        db->import_csv("Item", "", write_file(dir.path() / "items.csv", text));
    } catch (const std::exception& error) {
        if (refused && std::string(error.what()) == "Cannot import_csv: There are duplicate entries in the CSV file.") {
            return row_texts(*db, shape_rows_sql) == before ? 0 : 1;
        }
        std::fprintf(stderr, "refused: %s\n", error.what());
        return 2;
    }
    const auto after = row_texts(*db, shape_rows_sql);
    if (refused || after != expected) {
        std::fprintf(stderr, "imported as:\n");
        for (const auto& row : after) {
            std::fprintf(stderr, "  %s\n", row.c_str());
        }
        return 3;
    }
    return 0;
}

// Every shape against every change, with the file in both orders: the engine alone says when a
// value is free, so each import ends as the file says, or is refused as duplicates with nothing
// changed when the file really gives one value twice.
TEST(CsvImportUniqueTest, EveryIndexShapeEndsAsTheFileSays) {
    for (const IndexShape& shape : index_shapes) {
        for (const Change& change : changes) {
            for (const bool reversed : {false, true}) {
                SCOPED_TRACE(std::string(shape.name) + ", " + change.name + (reversed ? ", file reversed" : ""));
                EXPECT_EQ(status_in_child([&] { return import_change(shape, change, reversed); }), 0);
            }
        }
    }
}

// Under a rule over a self-reference and another column, an element whose other column waits on
// its own or another's self-reference, which the file changes, gets past: that self-reference
// steps aside first.
TEST(CsvImportUniqueTest, ASelfReferenceBesideAnotherColumnStepsAsideFirst) {
    const IndexShape shape{"self-reference beside code", "", "CREATE UNIQUE INDEX u ON Item(code, parent_id)",
                           "UPDATE Item SET parent_id = 4 WHERE id <= 2", "code", {"3", "4", "5"}, {}, true};
    // A takes B's code but leaves D; B takes A's code under D: A's own reference steps aside.
    // Then C keeps its code but leaves D for E while A takes C's code under D: C's does.
    const std::vector<std::pair<std::string, std::vector<std::string>>> files{
        {"A,z1,4,,a0,\nB,z2,3,,b0,D\nC,z3,5,,c0,\n", {"A,z1,4,,a0,", "B,z2,3,,b0,D", "C,z3,5,,c0,"}},
        {"A,z1,5,,a0,D\nB,z2,4,,b0,D\nC,z3,5,,c0,E\n", {"A,z1,5,,a0,D", "B,z2,4,,b0,D", "C,z3,5,,c0,E"}},
    };
    for (const auto& [lines, expected] : files) {
        SCOPED_TRACE(lines);
        TempDir dir;
        const auto db = shape_database(dir, shape);
        if (lines.find("C,z3,5,,c0,E") != std::string::npos) {
            db->execute_raw("UPDATE Item SET parent_id = 4 WHERE label = 'C'");
        }
        const std::string fixed = "D,z1,,,d,\nE,z1,,,e,\nF,z1,,,f,\nG,z1,,,g,\n";
        db->import_csv("Item", "", write_file(dir.path() / "items.csv", "label,zone_id,code,tag,b,parent_id\n" + lines + fixed));
        auto rows = row_texts(*db, shape_rows_sql);
        rows.resize(3);
        EXPECT_EQ(rows, expected);
    }
}

// A swap of codes by an element that also changes b: the unique pair (a, b) steps aside only in b,
// which it changes, never in a, which it does not, whatever a's rules.
TEST(CsvImportUniqueTest, AStepAsideLeavesUnchangedColumnsAlone) {
    for (const char* table_suffix : {"", " STRICT"}) {
        SCOPED_TRACE(*table_suffix == 0 ? "plain" : "strict");
        TempDir dir;
        const std::string schema =
            std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                        "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER UNIQUE, "
                        "a INTEGER NOT NULL, b TEXT, UNIQUE (a, b))") +
            table_suffix + ";\n";
        Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                            quiet_options());
        db.execute_raw("CREATE TABLE audit_log (old_a, new_a);"
                       "CREATE TRIGGER audit AFTER UPDATE OF a ON Item BEGIN "
                       "INSERT INTO audit_log VALUES (OLD.a, NEW.a); END;"
                       "INSERT INTO Item (id, label, code, a, b) VALUES (1, 'A', 1, 5, 'p'), (2, 'B', 2, 5, 'q');");
        db.import_csv("Item", "", write_file(dir.path() / "in.csv", "label,code,a,b\nA,2,5,r\nB,1,5,q\n"));
        EXPECT_EQ(row_texts(db, "SELECT id, label, code, a, b FROM Item ORDER BY id"),
                  (std::vector<std::string>{"1|A|2|5|r", "2|B|1|5|q"}));
        EXPECT_EQ(row_texts(db, "SELECT quote(old_a), quote(new_a) FROM audit_log"), std::vector<std::string>{});
    }
}

// Items with codes and tags under rules no look-up can follow exactly: every permutation of the
// stored codes and tags, in any row order, is a valid file and must end as it says.
struct PermutedRules {
    const char* name;
    const char* index_sql;
    int elements;
};

std::string permuted_line(int element, int code, int tag) {
    char line[64];
    std::snprintf(line, sizeof(line), "e%d,%d,t%d,n%d", element, 10 * code, tag, element);
    return line;
}

TEST(CsvImportUniqueTest, EveryPermutationImportsWhereNoLookUpIsExact) {
    const PermutedRules cases[] = {
        {"partial index", "CREATE UNIQUE INDEX u ON Item(code) WHERE code IS NOT NULL", 100},
        {"code beside an expression", "CREATE UNIQUE INDEX u ON Item(code, lower(note))", 100},
        {"expression before the code", "CREATE UNIQUE INDEX u ON Item(code + 0 > 0, code)", 40},
    };
    for (const PermutedRules& rules : cases) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(rules.name) + ", seed " + std::to_string(seed));
            TempDir dir;
            const std::string schema =
                std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                            "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER, "
                            "tag TEXT UNIQUE, note TEXT);\n") +
                rules.index_sql + ";\n";
            Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                                quiet_options());
            std::vector<int> codes(rules.elements);
            std::vector<int> tags(rules.elements);
            std::vector<int> order(rules.elements);
            db.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                       "INSERT INTO Item (id, label, code, tag, note) SELECT i + 1, 'e' || i, 10 * i, 't' || i, 'n' || i FROM n",
                       {Value{int64_t{rules.elements}}});
            for (int i = 0; i < rules.elements; ++i) {
                codes[i] = tags[i] = order[i] = i;
            }
            std::mt19937 random(seed);
            std::shuffle(codes.begin(), codes.end(), random);
            std::shuffle(tags.begin(), tags.end(), random);
            std::shuffle(order.begin(), order.end(), random);
            std::string text = "label,code,tag,note\n";
            std::vector<std::string> expected;
            for (int i = 0; i < rules.elements; ++i) {
                text += permuted_line(order[i], codes[order[i]], tags[order[i]]) + "\n";
                expected.push_back(permuted_line(i, codes[i], tags[i]));
            }
            EXPECT_NO_THROW(db.import_csv("Item", "", write_file(dir.path() / "items.csv", text)));
            EXPECT_EQ(row_texts(db, "SELECT label || ',' || code || ',' || tag || ',' || note FROM Item ORDER BY id"),
                      expected);
        }
    }
}

// A temporary that an index expression would turn into a value some row holds, or back into the
// element's own, gives way to another kind, and the swap goes through.
TEST(CsvImportUniqueTest, ATemporaryAnExpressionMapsOntoAHeldValueGivesWayToAnother) {
    struct Swap {
        const char* name;
        const char* code_sql;
        const char* index_sql;
        const char* stored_sql;
        const char* file;
        std::vector<std::string> expected;
    };
    const Swap swaps[] = {
        {"coalesce", "code INTEGER", "CREATE UNIQUE INDEX u ON Item(coalesce(code, 0))",
         "INSERT INTO Item (id, label, code) VALUES (1, 'A', 1), (2, 'B', 2), (3, 'C', NULL)", "A,2\nB,1\nC,\n",
         {"1|A|2", "2|B|1", "3|C|~"}},
        {"lower", "code TEXT NOT NULL", "CREATE UNIQUE INDEX u ON Item(lower(code))",
         "INSERT INTO Item (id, label, code) VALUES (3, 'A', 'x'), (4, 'B', 'y'), (5, 'C', '4'), (6, 'D', '3')",
         "A,y\nB,x\nC,4\nD,3\n", {"3|A|y", "4|B|x", "5|C|4", "6|D|3"}},
        {"plus zero", "code INTEGER NOT NULL", "CREATE UNIQUE INDEX u ON Item(code + 0)",
         "INSERT INTO Item (id, label, code) VALUES (1, 'A', 1), (2, 'B', 2)", "A,2\nB,1\n", {"1|A|2", "2|B|1"}},
    };
    for (const Swap& swap : swaps) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(swap.name) + (strict ? ", STRICT" : ""));
            TempDir dir;
            const std::string schema =
                std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                            "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, ") +
                swap.code_sql + ")" + (strict ? " STRICT" : "") + ";\n" + swap.index_sql + ";\n";
            Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                                quiet_options());
            db.execute_raw(swap.stored_sql);
            EXPECT_NO_THROW(
                db.import_csv("Item", "", write_file(dir.path() / "items.csv", std::string("label,code\n") + swap.file)));
            EXPECT_EQ(row_texts(db, "SELECT id, label, code FROM Item ORDER BY id"), swap.expected);
        }
    }
}

// Group rows are written as element rows are: a schema's REPLACE or IGNORE never drops a row the
// file gives, and a value given twice is refused with nothing changed.
TEST(CsvImportUniqueTest, GroupRowsGivenTwiceAreRefusedWhateverTheSchemasConflictClause) {
    for (const char* clause : {"", " ON CONFLICT REPLACE", " ON CONFLICT IGNORE", " ON CONFLICT ROLLBACK"}) {
        SCOPED_TRACE(*clause == 0 ? "default" : clause);
        TempDir dir;
        const std::string schema =
            std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                        "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                        "CREATE TABLE Item_vector_codes (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE "
                        "CASCADE, vector_index INTEGER NOT NULL, code TEXT UNIQUE") + clause +
            ", PRIMARY KEY (id, vector_index));\n"
            "CREATE TABLE Item_time_series_load (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE "
            "CASCADE, "
            "date_time TEXT NOT NULL, load REAL, PRIMARY KEY (id, date_time)" + clause + ");\n";
        Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                            quiet_options());
        db.execute_raw("INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');"
                       "INSERT INTO Item_vector_codes VALUES (1, 1, 'k0');"
                       "INSERT INTO Item_time_series_load VALUES (1, '2024-01-01T00:00:00', 1);");
        const std::string duplicates = "Cannot import_csv: There are duplicate entries in the CSV file.";
        EXPECT_EQ(error_message([&] {
                      db.import_csv("Item", "codes",
                                    write_file(dir.path() / "codes.csv", "id,vector_index,code\na,1,k1\na,2,k2\nb,1,k1\n"));
                  }),
                  duplicates);
        EXPECT_EQ(error_message([&] {
                      db.import_csv("Item", "load",
                                    write_file(dir.path() / "load.csv", "id,date_time,load\na,2024-01-01T00:00:00,1\n"
                                                                        "a,2024-01-01T00:00:00,2\n"));
                  }),
                  duplicates);
        EXPECT_EQ(row_texts(db, "SELECT id, vector_index, code FROM Item_vector_codes"), std::vector<std::string>{"1|1|k0"});
        EXPECT_EQ(row_texts(db, "SELECT id, date_time, load FROM Item_time_series_load"),
                  std::vector<std::string>{"1|2024-01-01T00:00:00|1"});
    }
}

// A stored reference that already names the element the file's label names is left as stored,
// though its bytes differ from the referenced value: the referenced column's collation and
// affinity decide, as the engine's own key check does.
TEST(CsvImportUniqueTest, AnUnchangedReimportLeavesReferencesThatNameTheSameElement) {
    TempDir dir;
    const std::string schema =
        "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
        "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE, "
        "num INTEGER UNIQUE);\n"
        "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, zone_code TEXT REFERENCES "
        "Zone(code) ON DELETE SET NULL ON UPDATE CASCADE, zone_num TEXT REFERENCES Zone(num) ON DELETE SET NULL ON UPDATE "
        "CASCADE);\n";
    Database db =
        Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema), quiet_options());
    db.execute_raw("INSERT INTO Zone (id, label, code, num) VALUES (1, 'north', 'abc', 7), (2, 'south', 'xyz', 8);"
                   "INSERT INTO Item (id, label, zone_code, zone_num) VALUES (1, 'A', 'ABC', '007'), (2, 'B', 'xyz', '8');"
                   "CREATE TABLE audit_log (id);"
                   "CREATE TRIGGER audit AFTER UPDATE ON Item BEGIN INSERT INTO audit_log VALUES (OLD.id); END;");
    const std::string path = dir.file("items.csv");
    db.export_csv("Item", "", path);
    db.import_csv("Item", "", path);
    EXPECT_EQ(row_texts(db, "SELECT id, zone_code, zone_num FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|ABC|007", "2|xyz|8"}));
    EXPECT_EQ(row_texts(db, "SELECT id FROM audit_log"), std::vector<std::string>{});
    // A label that names another element is still written.
    db.import_csv("Item", "", write_file(dir.path() / "moved.csv", "label,zone_code,zone_num\nA,south,south\nB,south,north\n"));
    EXPECT_EQ(row_texts(db, "SELECT id, zone_code, zone_num FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|xyz|8", "2|xyz|7"}));
}

// A code that another table refers to must not step aside to NULL: the cascade would follow it
// there and never back. The engine finds the referenced table and column whatever their letter
// case, and so must the import.
TEST(CsvImportUniqueTest, ReferencesSpelledInAnotherCaseFollowASwapOfCodes) {
    for (const char* target : {"item(code)", "Item(CODE)", "\"ITEM\"(\"Code\")"}) {
        SCOPED_TRACE(target);
        TempDir dir;
        const std::string schema =
            std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                        "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER UNIQUE);\n"
                        "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, item_code INTEGER "
                        "REFERENCES ") +
            target + " ON UPDATE CASCADE ON DELETE SET NULL);\n";
        Database db =
            Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema), quiet_options());
        db.execute_raw("INSERT INTO Item VALUES (1, 'A', 10), (2, 'B', 20);"
                       "INSERT INTO Holder VALUES (1, 'H1', 10), (2, 'H2', 20), (3, 'H3', NULL);");
        db.import_csv("Item", "", write_file(dir.path() / "in.csv", "label,code\nA,20\nB,10\n"), {});
        EXPECT_EQ(row_texts(db, "SELECT * FROM Item ORDER BY id"), (std::vector<std::string>{"1|A|20", "2|B|10"}));
        // Every holder still points at the element it pointed at before.
        EXPECT_EQ(row_texts(db, "SELECT id, item_code FROM Holder ORDER BY id"),
                  (std::vector<std::string>{"1|20", "2|10", "3|~"}));
    }
}

// New elements take ids above the largest, each checked: the last id is given, the one past it is
// refused with nothing changed, whether or not the file also removes an element.
TEST(CsvImportUniqueTest, NoNewElementTakesAnIdPastTheLargest) {
    const int64_t largest = std::numeric_limits<int64_t>::max();
    for (const bool removes : {false, true}) {
        SCOPED_TRACE(removes ? "one removed" : "none removed");
        ItemDatabase items({"plain", "", "", "ON UPDATE CASCADE", ""});
        items.db->execute("UPDATE Item SET id = ? WHERE id = 3", {Value{largest - 1}});
        const auto before = items.items();
        const std::string kept = std::string("A,10,0.5,\nB,20,1.5,\n") + (removes ? "" : "C,30,,\n");
        EXPECT_EQ(items.refused_items(kept + "N1,40,,\nN2,50,,\n"),
                  "Cannot import_csv: collection Item has no id left above its largest for a new element.");
        EXPECT_EQ(items.items(), before);
        items.import_items(kept + "N1,40,,\n");
        EXPECT_EQ(items.db->query_integer("SELECT id FROM Item WHERE label = 'N1'"), largest);
    }
}

// Chains of moves need no temporary, whatever their length, their file order and their rules; a
// cycle needs one, in a column the schema lets take one. A joint step-aside the schema refuses
// falls back to each column alone before another kind of temporary.
TEST(CsvImportUniqueTest, ChainsGoThroughWhateverTheirLengthAndRules) {
    struct Chain {
        const char* name;
        const char* columns_sql;
        const char* extra_sql;
        // Stored rows, as the columns after id and label, and the file's rows after the label.
        std::vector<std::string> stored;
        std::vector<std::string> file;
    };
    const auto numbered = [](int count, const std::string& pattern, int shift) {
        // pattern: "{}" is replaced by the element's number plus `shift`, "{z}" by it unshifted.
        std::vector<std::string> rows;
        for (int i = 1; i <= count; ++i) {
            std::string row = pattern;
            for (size_t at = row.find("{}"); at != std::string::npos; at = row.find("{}")) {
                row.replace(at, 2, std::to_string(i + shift));
            }
            for (size_t at = row.find("{z}"); at != std::string::npos; at = row.find("{z}")) {
                row.replace(at, 3, std::to_string(i));
            }
            rows.push_back(row);
        }
        return rows;
    };
    const auto rotated = [](std::vector<std::string> rows) {
        std::rotate(rows.begin(), rows.begin() + 1, rows.end());
        return rows;
    };
    // Two letters a code GLOB admits, by number.
    const auto letters = [](int count, int shift) {
        std::vector<std::string> rows;
        for (int i = 0; i < count; ++i) {
            const int n = i + shift;
            rows.push_back(std::string(1, static_cast<char>('A' + n / 26)) + static_cast<char>('A' + n % 26));
        }
        return rows;
    };
    // Zones move one up while the codes rotate.
    std::vector<std::string> zoned_stored;
    std::vector<std::string> zoned_file;
    for (int i = 1; i <= 7; ++i) {
        zoned_stored.push_back(std::to_string(i * 10) + ",z" + std::to_string(i));
        zoned_file.push_back(std::to_string((i % 7 + 1) * 10) + ",z" + std::to_string(i + 1));
    }
    const Chain chains[] = {
        {"glob and an upper index, 3", "code TEXT NOT NULL CHECK (code GLOB '[A-Z][A-Z]')",
         "CREATE UNIQUE INDEX u ON Item(upper(code));", letters(3, 0), letters(3, 1)},
        {"glob and an upper index, 60", "code TEXT NOT NULL CHECK (code GLOB '[A-Z][A-Z]')",
         "CREATE UNIQUE INDEX u ON Item(upper(code));", letters(60, 0), letters(60, 1)},
        {"partial rank, 3", "rank INTEGER NOT NULL CHECK (rank BETWEEN 1 AND 4), active INTEGER NOT NULL",
         "CREATE UNIQUE INDEX u ON Item(rank) WHERE active = 1;", numbered(3, "{},1", 0), numbered(3, "{},1", 1)},
        {"partial rank, 5", "rank INTEGER NOT NULL CHECK (rank BETWEEN 1 AND 6), active INTEGER NOT NULL",
         "CREATE UNIQUE INDEX u ON Item(rank) WHERE active = 1;", numbered(5, "{},1", 0), numbered(5, "{},1", 1)},
        {"strict rank, 12", "rank INTEGER NOT NULL UNIQUE CHECK (rank BETWEEN 1 AND 20)", "", numbered(12, "{}", 0),
         numbered(12, "{}", 1)},
        {"zones shift while codes rotate, 7",
         "code INTEGER UNIQUE, zone_id INTEGER NOT NULL UNIQUE REFERENCES Zone(id) ON UPDATE CASCADE ON DELETE CASCADE", "",
         zoned_stored, zoned_file},
        {"a rotation of 60 under an expression", "code INTEGER UNIQUE CHECK (code BETWEEN 1 AND 60)",
         "CREATE UNIQUE INDEX u ON Item(code + 0);", numbered(60, "{}", 0), rotated(numbered(60, "{}", 0))},
    };
    for (const Chain& chain : chains) {
        for (const int order : {0, 1, 2}) {
            SCOPED_TRACE(std::string(chain.name) + (order == 0 ? ", in order" : order == 1 ? ", reversed" : ", shuffled"));
            TempDir dir;
            const bool strict = std::string(chain.name).rfind("strict", 0) == 0;
            const std::string schema =
                std::string("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                            "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                            "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, ") +
                chain.columns_sql + ")" + (strict ? " STRICT" : "") + ";\n" + chain.extra_sql + "\n";
            Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                                quiet_options());
            db.execute_raw("PRAGMA synchronous = OFF");
            db.execute_raw("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 8) "
                           "INSERT INTO Zone (id, label) SELECT v, 'z' || v FROM n");
            std::string header = "label";
            for (const auto& column : all_rows(db, "SELECT name FROM pragma_table_info('Item') WHERE cid > 1")) {
                header += "," + std::get<std::string>(column[0]);
            }
            std::vector<std::string> lines;
            std::vector<std::string> expected;
            for (size_t i = 0; i < chain.stored.size(); ++i) {
                const std::string label = "e" + std::to_string(i + 1);
                std::string values = chain.stored[i];
                // A zone by its label in the file, by its id in the table.
                for (size_t at = values.find(",z"); at != std::string::npos; at = values.find(",z")) {
                    values.replace(at, 2, ",");
                }
                const bool text = values.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
                db.execute_raw("INSERT INTO Item VALUES (" + std::to_string(i + 1) + ", '" + label + "', " +
                               (text ? "'" + values + "'" : values) + ")");
                lines.push_back(label + "," + chain.file[i] + "\n");
                std::string final_values = chain.file[i];
                for (size_t at = final_values.find(",z"); at != std::string::npos; at = final_values.find(",z")) {
                    final_values.replace(at, 2, ",");
                }
                std::replace(final_values.begin(), final_values.end(), ',', '|');
                expected.push_back(std::to_string(i + 1) + "|" + label + "|" + final_values);
            }
            if (order == 1) {
                std::reverse(lines.begin(), lines.end());
            } else if (order == 2) {
                std::mt19937 random(62);
                std::shuffle(lines.begin(), lines.end(), random);
            }
            std::string file = header + "\n";
            for (const auto& line : lines) {
                file += line;
            }
            try {
                db.import_csv("Item", "", write_file(dir.path() / "items.csv", file));
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
            std::string select = "id || '|' || label";
            for (const auto& column : all_rows(db, "SELECT name FROM pragma_table_info('Item') WHERE cid > 1")) {
                select += " || '|' || " + std::get<std::string>(column[0]);
            }
            EXPECT_EQ(row_texts(db, "SELECT " + select + " FROM Item ORDER BY id"), expected);
        }
    }
}

TEST(CsvImportUniqueTest, ARefusedJointStepAsideTriesEachColumnAloneFirst) {
    TempDir dir;
    const std::string schema =
        "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
        "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER UNIQUE,"
        " flag INTEGER NOT NULL CHECK (flag IN (0, 1)), UNIQUE (code, flag));\n";
    Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema),
                                        quiet_options());
    db.execute_raw("CREATE TRIGGER no_blob BEFORE UPDATE OF code ON Item WHEN typeof(NEW.code) = 'blob' "
                   "BEGIN SELECT RAISE(ROLLBACK, 'no blob in code'); END;"
                   "INSERT INTO Item VALUES (1, 'a', 1, 0), (2, 'b', 2, 0)");
    for (const std::string file : {"label,code,flag\na,2,1\nb,1,0\n", "label,code,flag\nb,2,0\na,1,0\n"}) {
        SCOPED_TRACE(file);
        try {
            db.import_csv("Item", "", write_file(dir.path() / "items.csv", file));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    EXPECT_EQ(row_texts(db, "SELECT id, label, code, flag FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|a|1|0", "2|b|2|0"}));
}

}  // namespace
}  // namespace corvane::test
