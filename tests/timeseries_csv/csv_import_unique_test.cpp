#include <gtest/gtest.h>

#include <exception>
#include <memory>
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

TEST(CsvImportUniqueTest, ValuesAreFreedBeforeTheyAreTakenAndOnlyACycleIsMovedAside) {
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

    // A swap of A and B: only A steps aside, to NULL, which the CHECK lets pass; C only moves on.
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

TEST(CsvImportUniqueTest, ASchemaThatRefusesTheTemporaryValueFailsTheSwapWithItsOwnMessage) {
    ItemDatabase strict({"strict", "NOT NULL", " STRICT", "ON UPDATE CASCADE", ""});
    EXPECT_EQ(strict.refused_items("A,20,0.5,\nB,10,1.5,\nC,30,,\n"),
              "Failed to execute statement: cannot store BLOB value in INTEGER column Item.code");
    EXPECT_EQ(strict.items(), original_items);
    EXPECT_EQ(strict.audit(), std::vector<std::string>{});
}

TEST(CsvImportUniqueTest, ALabelThatMatchesTwoStoredLabelsOnceTrimmedIsRefused) {
    ItemDatabase twins({"plain", "", "", "ON UPDATE CASCADE", ""});
    twins.db->execute_raw("UPDATE Item SET label = 'A ' WHERE id = 2; UPDATE Item_time_series_data SET item_code = NULL;"
                          "INSERT INTO Zone (id, label) VALUES (1, 'z'), (2, 'z ');");
    const std::string message =
        "Cannot import_csv: label 'A' matches more than one element of collection 'Item' once surrounding blanks are "
        "ignored";
    EXPECT_EQ(twins.refused_items("A,20,,\nC,30,,\n"), message);
    const std::string group = twins.dir.file("data.csv");
    twins.db->export_csv("Item", "data", group);
    EXPECT_EQ(error_message([&] { twins.db->import_csv("Item", "data", group); }), message);
    EXPECT_EQ(twins.refused_items("C,30,,z\n"),
              "Cannot import_csv: label 'z' matches more than one element of collection 'Zone' once surrounding "
              "blanks are ignored");
    EXPECT_EQ(twins.rows("SELECT id, label, code FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|10", "2|A |20", "3|C|30"}));
    EXPECT_EQ(twins.references(), (std::vector<std::string>{"1|~", "3|~"}));

    // Stored twins that no label of the file names both go, with their rows.
    twins.import_items("C,30,,\nD,40,,\n");
    EXPECT_EQ(twins.rows("SELECT id, label, code FROM Item ORDER BY id"), (std::vector<std::string>{"3|C|30", "4|D|40"}));
    EXPECT_EQ(twins.references(), (std::vector<std::string>{"3|~"}));
}

}  // namespace
}  // namespace corvane::test
