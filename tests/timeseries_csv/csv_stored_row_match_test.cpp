/*
 * Checks that importing a CSV group over stored rows pairs each file row with the stored row of
 * its whole key, as the engine compares it, and that a file naming one zone twice under a UNIQUE
 * rule is refused. The fixture builds study.db from the schema above, seeds two zones and two
 * items, and offers two helpers: one snapshots a table as sorted typed rows, the other rewrites a
 * group's export with its elements in reverse order. Each case stores rows, snapshots them,
 * imports a file and expects the snapshot back unchanged. A refusal must also leave no transaction
 * open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

// Groups whose rows are told apart by more than the element and a vector_index or a date, or whose
// keys are stored in another type than the file gives them. Every reference is to a NOCASE code.
const char* const match_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_time_series_runs (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    scenario INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time, scenario)
);
CREATE TABLE Item_time_series_versions (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    date_version TEXT NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time, date_version)
);
CREATE TABLE Item_vector_texts (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index TEXT NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_reals (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index REAL NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_time_series_named (
    id TEXT NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Item_vector_once (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index),
    UNIQUE (id, zone_code)
);
CREATE TABLE Item_vector_partial (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE UNIQUE INDEX Item_vector_partial_zone ON Item_vector_partial (id, zone_code) WHERE zone_code IS NOT NULL;
CREATE TABLE Item_set_single (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, zone_code)
);
)sql";

class CsvStoredRowMatchTest : public ::testing::Test {
protected:
    // The zone codes are stored as lowercase 'abc' and 'def'. The tests then reference them as
    // 'ABC', 'aBc' or 'DeF', which the NOCASE code column matches, so each stored spelling differs
    // from the code the import would write.
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", match_schema);
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw(R"sql(
            INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'abc'), (2, 'south', 'def');
            INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');
        )sql");
    }

    // Rows sorted: '1', 1 and 1.0 differ, the order does not.
    std::vector<std::string> typed(const std::string& table) {
        auto rows = typed_rows(*db, table);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The group's export with its elements in reverse order, and each element's rows too but in a
    // vector, whose file gives each element's vector_index 1, 2, 3 in order.
    std::string reversed_export(const std::string& group, bool vector) {
        // The export lands in <group>.csv, overwriting any earlier export of that group in the
        // same directory.
        const std::string path = dir.file(group + ".csv");
        db->export_csv("Item", group, path, {});
        const std::string text = read_file(path);
        std::vector<std::vector<std::string>> elements;
        std::string file;
        // Each row keeps its trailing newline, so the pieces join back unchanged. The first two
        // lines are copied as they stand, and only the lines after them are grouped.
        for (size_t start = 0, line = 0; start < text.size(); ++line) {
            const size_t end = text.find('\n', start);
            const std::string row = text.substr(start, end + 1 - start);
            start = end + 1;
            if (line < 2) {
                file += row;
                continue;
            }
            // The element is the row's first cell, and a new group opens only when the last
            // group's first row does not start with that cell and a comma. For example, rows
            // "a,1,north", "a,2,north" and "b,1,south" give the groups [a, a] and [b].
            const std::string element = row.substr(0, row.find(','));
            if (elements.empty() || elements.back().front().substr(0, element.size() + 1) != element + ",") {
                elements.emplace_back();
            }
            elements.back().push_back(row);
        }
        // Continuing the example, the file becomes b's row followed by a's two rows. A non-vector
        // group would also give a's rows as a,2 then a,1.
        std::reverse(elements.begin(), elements.end());
        for (auto& rows : elements) {
            if (!vector) {
                std::reverse(rows.begin(), rows.end());
            }
            for (const auto& row : rows) {
                file += row;
            }
        }
        // The reversed file is written beside the plain export so that the plain export stays
        // readable, and its path is returned for import_csv.
        return write_file(dir.path() / (group + ".reversed.csv"), file);
    }

    // db is declared after dir, so db is destroyed first, in reverse order of declaration.
    TempDir dir;
    std::unique_ptr<Database> db;
};

// A row meets the stored row of its whole key, compared as the engine compares it, whatever the
// key's storage class and the order of the file.
TEST_F(CsvStoredRowMatchTest, AFileRowMeetsTheStoredRowOfItsWholeKey) {
    struct Case {
        std::string group;
        std::string table;
        std::string rows;
    };
    // Each group keys its rows differently: an extra scenario column, a second date column, a
    // vector_index stored as TEXT '1' or REAL 1.0, or an id stored as TEXT. The mixed-case zone
    // spellings must come through the import as they were stored.
    const std::vector<Case> cases = {
        {"runs", "Item_time_series_runs",
         "(1, '2024-01-01T00:00:00', 1, 'ABC'), (1, '2024-01-01T00:00:00', 2, 'aBc'), "
         "(2, '2024-01-01T00:00:00', 1, 'DEF')"},
        {"versions", "Item_time_series_versions",
         "(1, '2024-01-01T00:00:00', '2024-02-01T00:00:00', 'ABC'), "
         "(1, '2024-01-01T00:00:00', '2024-03-01T00:00:00', 'aBc')"},
        {"texts", "Item_vector_texts", "(1, '1', 'ABC'), (1, '2', 'aBc'), (2, '1', 'DeF')"},
        {"reals", "Item_vector_reals", "(1, 1.0, 'ABC'), (1, 2.0, 'aBc'), (2, 1.0, 'DeF')"},
        {"named", "Item_time_series_named",
         "('1', '2024-01-01T00:00:00', 'ABC'), ('1', '2024-01-02T00:00:00', 'aBc'), ('2', '2024-01-01T00:00:00', 'dEF')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        // Each case fills its own table, so nothing needs clearing between cases.
        db->execute_raw("INSERT INTO " + c.table + " VALUES " + c.rows);
        const auto stored = typed(c.table);
        const std::string path = dir.file(c.group + ".csv");
        db->export_csv("Item", c.group, path, {});
        // The first import uses the export as written. The second uses the reversed file, in which
        // rows stay in order only for tables whose name contains _vector_: texts and reals here.
        db->import_csv("Item", c.group, path, {});
        EXPECT_EQ(typed(c.table), stored);
        db->import_csv("Item", c.group, reversed_export(c.group, c.table.find("_vector_") != std::string::npos), {});
        EXPECT_EQ(typed(c.table), stored);
    }
}

// Whether a file gives a value twice is judged on what it names, however the stored rows were
// spelled: 'ABC' and 'abc' are one zone, which UNIQUE (id, zone_code) holds once per element.
TEST_F(CsvStoredRowMatchTest, AValueGivenTwiceIsRefusedWhateverTheStoredSpelling) {
    struct Case {
        std::string group;
        std::string table;
        std::string rows;
        std::string file;
    };
    // Every file names north twice for element a, and north's code is abc. The import must refuse
    // whether the stored rows spell that code abc, ABC or aBc, and whichever row holds it. The
    // partial case covers a unique index that has a WHERE clause.
    const std::vector<Case> cases = {
        {"once", "Item_vector_once", "(1, 1, 'abc'), (1, 2, 'def')", "id,vector_index,zone_code\na,1,north\na,2,north\n"},
        {"once", "Item_vector_once", "(1, 1, 'ABC'), (1, 2, 'def')", "id,vector_index,zone_code\na,1,north\na,2,north\n"},
        {"once", "Item_vector_once", "(1, 1, 'def'), (1, 2, 'ABC')", "id,vector_index,zone_code\na,1,north\na,2,north\n"},
        {"partial", "Item_vector_partial", "(1, 1, 'ABC'), (1, 2, 'def')",
         "id,vector_index,zone_code\na,1,north\na,2,north\n"},
        {"single", "Item_set_single", "(1, 'abc'), (1, 'def')", "id,zone_code\na,north\na,north\n"},
        {"single", "Item_set_single", "(1, 'ABC'), (1, 'def')", "id,zone_code\na,north\na,north\n"},
        {"single", "Item_set_single", "(1, 'aBc'), (1, 'ABC')", "id,zone_code\na,north\na,north\n"},
        // Files out of the stored order: the second row, or both, come after the first row out of
        // step.
        {"single", "Item_set_single", "(1, 'def'), (1, 'ABC')", "id,zone_code\na,north\na,north\n"},
        {"single", "Item_set_single", "(1, 'def'), (1, 'ABC'), (2, 'def')", "id,zone_code\nb,south\na,north\na,north\n"},
        {"once", "Item_vector_once", "(1, 1, 'def'), (1, 2, 'ABC'), (2, 1, 'def')",
         "id,vector_index,zone_code\nb,1,south\na,1,north\na,2,north\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + " " + c.rows);
        // Several cases share one table, so each case clears it before inserting its own rows.
        db->execute_raw("DELETE FROM " + c.table + "; INSERT INTO " + c.table + " VALUES " + c.rows);
        const auto stored = typed(c.table);
        // The refusal is caught as a message. The checks that follow show that nothing was written
        // and that the import closed its transaction.
        EXPECT_EQ(error_message([&] {
                      db->import_csv("Item", c.group, write_file(dir.path() / "twice.csv", c.file), {});
                  }),
                  "Cannot import_csv: There are duplicate entries in the CSV file.");
        EXPECT_EQ(typed(c.table), stored);
        EXPECT_FALSE(db->in_transaction());
    }
    // A kept spelling that names no value twice stays, under a rule with a WHERE too, and the
    // triggers' switch is as it was.
    db->execute_raw("DELETE FROM Item_vector_partial;"
                    "INSERT INTO Item_vector_partial VALUES (1, 1, 'ABC'), (1, 2, 'def'), (2, 1, NULL)");
    // Element b's NULL zone lies outside the partial index, and the reversed file puts b's row
    // ahead of a's rows.
    const auto partial = typed("Item_vector_partial");
    db->import_csv("Item", "partial", reversed_export("partial", true), {});
    EXPECT_EQ(typed("Item_vector_partial"), partial);
    // Log and its trigger are created after the seed rows are inserted. Any row in Log therefore
    // comes from an insert the import itself makes.
    db->execute_raw("DELETE FROM Item_vector_once; INSERT INTO Item_vector_once VALUES (1, 1, 'ABC'), (1, 2, 'def');"
                    "CREATE TABLE Log (n INTEGER);"
                    "CREATE TRIGGER Item_vector_once_log AFTER INSERT ON Item_vector_once BEGIN "
                    "INSERT INTO Log VALUES (NEW.vector_index); END;");
    const auto stored = typed("Item_vector_once");
    db->import_csv("Item", "once", reversed_export("once", true), {});
    EXPECT_EQ(typed("Item_vector_once"), stored);
    // The values 1 and 2 show that the AFTER INSERT trigger ran once for each of element a's two
    // rows. Triggers therefore stay enabled during the import.
    EXPECT_EQ(row_texts(*db, "SELECT n FROM Log"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace corvane::test
