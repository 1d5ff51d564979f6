#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "corvane/database.h"
#include "csv_fixture.h"
#include "test_support.h"

namespace corvane::test {
namespace {

// An Item collection of the given columns and rules, with an audit of every write to every column.
struct KeyedItems {
    KeyedItems(const std::string& columns, const std::string& rules, const std::vector<std::string>& audited) {
        const std::string schema =
            "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
            "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, " +
            columns + ");\n" + rules;
        db = std::make_unique<Database>(
            Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema), quiet_options()));
        db->execute_raw("CREATE TABLE audit_log (id, name, old, new);");
        for (const auto& column : audited) {
            db->execute_raw("CREATE TRIGGER audit_" + column + " AFTER UPDATE OF " + column +
                            " ON Item BEGIN INSERT INTO audit_log VALUES (NEW.id, '" + column + "', quote(OLD." +
                            column + "), quote(NEW." + column + ")); END;");
        }
    }

    std::vector<std::string> rows(const std::string& sql) { return row_texts(*db, sql); }
    std::vector<std::string> audit() { return rows("SELECT id, name, old, new FROM audit_log ORDER BY rowid"); }
    void import_text(const std::string& text) {
        db->import_csv("Item", "", write_file(dir.path() / "in.csv", text), {});
    }
    std::string export_text() {
        db->export_csv("Item", "", dir.file("out.csv"), {});
        return read_file(dir.file("out.csv"));
    }

    TempDir dir;
    std::unique_ptr<Database> db;
};

// A column that only a rule's WHERE reads, or that no rule reads, takes no temporary: its audit
// shows the old value going straight to the final one, and its own CHECK never sees another.
TEST(CsvImportKeyColumnsTest, OnlyTheColumnsARulesKeyReadsStepAside) {
    struct Case {
        const char* name;
        const char* columns;
        const char* rules;
        const char* stored;
        const char* file;
        std::vector<std::string> expected;
        std::vector<std::string> untouched_audit;
    };
    const Case cases[] = {
        {"a flag only the WHERE reads", "code INTEGER UNIQUE, active INTEGER NOT NULL, name TEXT",
         "CREATE UNIQUE INDEX by_name ON Item(name) WHERE active;",
         "(1, 'A', 1, 1, 'x'), (2, 'B', 2, 0, 'x')", "label,code,active,name\nA,2,0,x\nB,1,1,x\n",
         {"1|A|2|0|x", "2|B|1|1|x"},
         {"1|active|1|0", "2|active|0|1"}},
        {"a share under a CHECK", "code INTEGER, share INTEGER NOT NULL CHECK (share BETWEEN 0 AND 100)",
         "CREATE UNIQUE INDEX by_code ON Item(code) WHERE code IS NOT NULL;",
         "(1, 'A', 1, 100), (2, 'B', 2, 90)", "label,code,share\nA,2,95\nB,1,85\n",
         {"1|A|2|95", "2|B|1|85"},
         {"1|share|100|95", "2|share|90|85"}},
        {"bounds under a CHECK of two columns",
         "code INTEGER, lo INTEGER NOT NULL, hi INTEGER NOT NULL, CHECK (lo <= hi)",
         "CREATE UNIQUE INDEX by_code ON Item(code + 0);", "(1, 'A', 1, 0, 5), (2, 'B', 2, 0, 5)",
         "label,code,lo,hi\nA,2,1,5\nB,1,1,5\n", {"1|A|2|1|5", "2|B|1|1|5"},
         {"1|lo|0|1", "2|lo|0|1"}},
        // Only the WHERE's column changes: the first row waits until the second leaves the index.
        {"a flag that alone changes", "code INTEGER UNIQUE, active INTEGER NOT NULL, name TEXT",
         "CREATE UNIQUE INDEX by_name ON Item(name) WHERE active;",
         "(1, 'A', 1, 0, 'x'), (2, 'B', 2, 1, 'x')", "label,code,active,name\nA,1,1,x\nB,2,0,x\n",
         {"1|A|1|1|x", "2|B|2|0|x"},
         {"2|active|1|0", "1|active|0|1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string file = test.file;
        // The file's columns, every one but the label audited.
        const std::string column_list = file.substr(6, file.find('\n') - 6);
        std::vector<std::string> audited;
        for (size_t start = column_list.find(',') + 1; start != 0; start = column_list.find(',', start) + 1) {
            audited.push_back(column_list.substr(start, column_list.find(',', start) - start));
        }
        KeyedItems items(test.columns, test.rules, audited);
        items.db->execute_raw("INSERT INTO Item (id, label, " + column_list + ") VALUES " + test.stored);
        ASSERT_NO_THROW(items.import_text(test.file));
        EXPECT_EQ(items.rows("SELECT id, label, " + column_list + " FROM Item ORDER BY id"), test.expected);
        // Which element is written first is the import's choice; no value between matters.
        auto untouched = test.untouched_audit;
        std::sort(untouched.begin(), untouched.end());
        EXPECT_EQ(items.rows("SELECT id, name, old, new FROM audit_log WHERE name <> 'code' ORDER BY id, rowid"),
                  untouched);
    }
}

// An element steps aside in each key column it changes that can take a temporary; one that can
// take none (rank, whose CHECK admits no NULL, blob or free number) goes straight to its final
// value and holds none of the others up.
TEST(CsvImportKeyColumnsTest, AColumnThatTakesNoTemporaryDoesNotHoldTheOthersUp) {
    KeyedItems items("code INTEGER UNIQUE, rank INTEGER NOT NULL UNIQUE CHECK (rank BETWEEN 1 AND 10)", "",
                     {"code", "rank"});
    items.db->execute_raw("INSERT INTO Item (id, label, code, rank) VALUES (1, 'A', 1, 9), (2, 'B', 2, 10)");
    // A swap of ranks needs rank itself to step aside, and no number above 10 passes its CHECK:
    // refused with the schema's own message, and nothing changed.
    EXPECT_EQ(error_message([&] { items.import_text("label,code,rank\nA,1,10\nB,2,9\n"); }),
              "Failed to execute statement: CHECK constraint failed: rank BETWEEN 1 AND 10");
    EXPECT_EQ(items.rows("SELECT id, label, code, rank FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|1|9", "2|B|2|10"}));
    EXPECT_EQ(items.audit(), std::vector<std::string>{});

    ASSERT_NO_THROW(items.import_text("label,code,rank\nA,2,3\nB,1,4\n"));
    EXPECT_EQ(items.rows("SELECT id, label, code, rank FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|2|3", "2|B|1|4"}));
    EXPECT_EQ(items.rows("SELECT id, old, new FROM audit_log WHERE name = 'rank' ORDER BY id, rowid"),
              (std::vector<std::string>{"1|9|3", "2|10|4"}));
}

// The valid files the docs list as refused are refused with the message given there and nothing
// changed; the one that has a way out imports.
TEST(CsvImportKeyColumnsTest, TheDocumentedRefusalsHold) {
    const std::string duplicates = "Cannot import_csv: There are duplicate entries in the CSV file.";
    struct Case {
        const char* name;
        const char* columns;
        const char* rules;
        const char* stored;
        const char* file;
        // Empty where the file imports.
        std::string message;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"a cycle only a NOT NULL foreign key could break",
         "zone_id INTEGER NOT NULL REFERENCES Zone(id) ON UPDATE CASCADE ON DELETE CASCADE",
         "CREATE UNIQUE INDEX by_zone ON Item(zone_id);",
         "INSERT INTO Zone VALUES (1, 'z1'), (2, 'z2'); INSERT INTO Item (id, label, zone_id) VALUES (1, 'A', 1), "
         "(2, 'B', 2)",
         "label,zone_id\nA,z2\nB,z1\n", duplicates, {"1|A|1", "2|B|2"}},
        {"a column another table refers to without ON UPDATE CASCADE", "code INTEGER UNIQUE",
         "CREATE TABLE Item_time_series_links (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE "
         "CASCADE, date_time TEXT NOT NULL, item_code INTEGER REFERENCES Item(code), PRIMARY KEY (id, date_time));",
         "INSERT INTO Item (id, label, code) VALUES (1, 'A', 1), (2, 'B', 2); INSERT INTO Item_time_series_links "
         "VALUES (2, '2024-01-01T00:00:00', 1)",
         "label,code\nA,2\nB,1\n", "Failed to execute statement: FOREIGN KEY constraint failed", {"1|A|1", "2|B|2"}},
        {"an expression that turns NULL into a held key",
         "parent_id INTEGER REFERENCES Item(id) ON UPDATE CASCADE ON DELETE SET NULL",
         "CREATE UNIQUE INDEX by_parent ON Item(coalesce(parent_id, 0));",
         "INSERT INTO Item (id, label, parent_id) VALUES (1, 'A', 2), (2, 'B', 1), (3, 'C', NULL)",
         "label,parent_id\nA,A\nB,B\nC,\n", duplicates, {"1|A|2", "2|B|1", "3|C|~"}},
        {"a WHERE every kind enters, with a third element holding the name there", "name TEXT, code INTEGER NOT NULL",
         "CREATE UNIQUE INDEX by_pair ON Item(name, code); CREATE UNIQUE INDEX by_name ON Item(name) WHERE code > 3;",
         "INSERT INTO Item (id, label, name, code) VALUES (1, 'A', 'x', 1), (2, 'B', 'x', 2), (3, 'C', 'x', 5)",
         "label,name,code\nA,x,2\nB,x,1\nC,x,5\n", duplicates, {"1|A|x|1", "2|B|x|2", "3|C|x|5"}},
        // The element already in the partial index steps aside there, and the other one follows.
        {"the same two elements alone", "name TEXT, code INTEGER NOT NULL",
         "CREATE UNIQUE INDEX by_pair ON Item(name, code); CREATE UNIQUE INDEX by_name ON Item(name) WHERE code > 3;",
         "INSERT INTO Item (id, label, name, code) VALUES (1, 'A', 'x', 1), (2, 'B', 'x', 5)",
         "label,name,code\nA,x,5\nB,x,1\n", "", {"1|A|x|5", "2|B|x|1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        KeyedItems items(test.columns,
                         std::string("CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n") +
                             test.rules,
                         {});
        items.db->execute_raw(test.stored);
        if (test.message.empty()) {
            EXPECT_NO_THROW(items.import_text(test.file));
        } else {
            EXPECT_EQ(error_message([&] { items.import_text(test.file); }), test.message);
        }
        EXPECT_EQ(items.rows("SELECT * FROM Item ORDER BY id"), test.after);
    }
}

// A trigger that refuses a temporary with RAISE(ROLLBACK) ends the import's transaction with the
// statement: the import stops there with the trigger's message and nothing changed, instead of
// writing the other elements outside any transaction.
TEST(CsvImportKeyColumnsTest, ATemporaryRefusedByARollbackEndsTheImportWithNothingChanged) {
    KeyedItems items("code INTEGER NOT NULL UNIQUE, note TEXT", "", {"code"});
    items.db->execute_raw("CREATE TRIGGER no_blob BEFORE UPDATE ON Item WHEN typeof(NEW.code) = 'blob' BEGIN "
                          "SELECT RAISE(ROLLBACK, 'no blob'); END;"
                          "INSERT INTO Item (id, label, code, note) VALUES (1, 'A', 1, 'x'), (2, 'B', 2, 'y'), "
                          "(3, 'C', 3, 'z')");
    EXPECT_EQ(error_message([&] { items.import_text("label,code,note\nC,3,changed\nA,2,x\nB,1,y\n"); }),
              "Failed to execute statement: no blob");
    EXPECT_EQ(items.rows("SELECT id, label, code, note FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|1|x", "2|B|2|y", "3|C|3|z"}));
    EXPECT_EQ(items.audit(), std::vector<std::string>{});
    EXPECT_FALSE(items.db->in_transaction());
    EXPECT_EQ(items.rows("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

// A cycle that only a column the schema keeps could break is refused with what keeps it: the
// element steps aside in the columns the key its waiter wants reads, and no further kind is
// tried in another column, where a trigger would only end the import with its own message.
TEST(CsvImportKeyColumnsTest, ACycleNoTemporaryCanBreakIsRefusedWithWhatKeepsIt) {
    KeyedItems items("code INTEGER UNIQUE, name TEXT UNIQUE",
                     "CREATE TABLE Item_time_series_links (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE "
                     "ON UPDATE CASCADE, date_time TEXT NOT NULL, item_name TEXT REFERENCES Item(name) ON DELETE "
                     "CASCADE, PRIMARY KEY (id, date_time));",
                     {"code", "name"});
    items.db->execute_raw("CREATE TRIGGER no_blob BEFORE UPDATE ON Item WHEN typeof(NEW.code) = 'blob' BEGIN "
                          "SELECT RAISE(ROLLBACK, 'no blob'); END;"
                          "INSERT INTO Item (id, label, code, name) VALUES (1, 'A', NULL, 'x'), (2, 'B', 1, 'y');"
                          "INSERT INTO Item_time_series_links VALUES (1, '2024-01-01T00:00:00', 'x'), "
                          "(2, '2024-01-01T00:00:00', 'y')");
    EXPECT_EQ(error_message([&] { items.import_text("label,code,name\nA,1,y\nB,,x\n"); }),
              "Failed to execute statement: FOREIGN KEY constraint failed");
    EXPECT_EQ(items.rows("SELECT id, label, code, name FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|A|~|x", "2|B|1|y"}));
    EXPECT_EQ(items.audit(), std::vector<std::string>{});
}

// A rule over a generated column reads the columns its expression reads: they step aside, and no
// other column does.
TEST(CsvImportKeyColumnsTest, ARuleOverAGeneratedColumnStepsAsideInTheColumnsItReads) {
    for (const char* kind : {"VIRTUAL", "STORED"}) {
        SCOPED_TRACE(kind);
        KeyedItems items(std::string("code INTEGER, share INTEGER NOT NULL CHECK (share BETWEEN 0 AND 100), "
                                     "g INTEGER GENERATED ALWAYS AS (abs(code)) ") +
                             kind + ", h INTEGER GENERATED ALWAYS AS (g * 2) " + kind,
                         "CREATE UNIQUE INDEX by_h ON Item(h);", {"code", "share"});
        items.db->execute_raw("INSERT INTO Item (id, label, code, share) VALUES (1, 'A', 1, 100), (2, 'B', -2, 90)");
        ASSERT_NO_THROW(items.import_text("label,code,share\nA,2,95\nB,-1,85\n"));
        EXPECT_EQ(items.rows("SELECT id, code, share, g, h FROM Item ORDER BY id"),
                  (std::vector<std::string>{"1|2|95|2|4", "2|-1|85|1|2"}));
        for (const auto& line : items.rows("SELECT name, old, new FROM audit_log WHERE name = 'share'")) {
            EXPECT_TRUE(line == "share|100|95" || line == "share|90|85") << line;
        }
        EXPECT_EQ(items.rows("SELECT count(*) FROM audit_log WHERE name = 'code'"), std::vector<std::string>{"4"});
    }
}

// The engine computes a generated column: the export leaves it out, so an unchanged export
// re-imports without a write, and a file that gives one is refused whole.
TEST(CsvImportKeyColumnsTest, GeneratedColumnsStayOutOfTheFile) {
    for (const char* kind : {"VIRTUAL", "STORED"}) {
        SCOPED_TRACE(kind);
        KeyedItems items(std::string("code INTEGER, g INTEGER GENERATED ALWAYS AS (abs(code)) ") + kind +
                             ", note TEXT",
                         "", {"label", "code", "note"});
        items.db->execute_raw("INSERT INTO Item (id, label, code, note) VALUES (1, 'A', -3, 'n'), (2, 'B', 4, NULL)");
        const std::string exported = items.export_text();
        EXPECT_EQ(exported, "sep=,\nlabel,code,note\nA,-3,n\nB,4,\n");
        ASSERT_NO_THROW(items.import_text(exported));
        EXPECT_EQ(items.audit(), std::vector<std::string>{});
        ASSERT_NO_THROW(items.import_text("label,code,note\nA,5,n\nC,-6,m\n"));
        EXPECT_EQ(items.rows("SELECT id, label, code, g, note FROM Item ORDER BY id"),
                  (std::vector<std::string>{"1|A|5|5|n", "3|C|-6|6|m"}));

        for (const char* header : {"label,code,g,note", "label,code,G,note", "label,g"}) {
            SCOPED_TRACE(header);
            const std::string name = std::string(header).find('G') != std::string::npos ? "G" : "g";
            EXPECT_EQ(error_message([&] { items.import_text(std::string(header) + "\nA,5,5,n\n"); }),
                      "Cannot import_csv: column " + name + " is generated by the database, so a file cannot give it.");
        }
        EXPECT_EQ(items.rows("SELECT id, label, code, g, note FROM Item ORDER BY id"),
                  (std::vector<std::string>{"1|A|5|5|n", "3|C|-6|6|m"}));
    }
}

// A group table's generated column is left out of its file in the same way.
TEST(CsvImportKeyColumnsTest, AGroupsGeneratedColumnStaysOutOfItsFile) {
    KeyedItems items("code INTEGER", "CREATE TABLE Item_vector_costs (id INTEGER NOT NULL REFERENCES Item(id) "
                                     "ON DELETE CASCADE ON UPDATE CASCADE, vector_index INTEGER NOT NULL, cost REAL, "
                                     "twice REAL GENERATED ALWAYS AS (cost * 2) STORED, PRIMARY KEY (id, vector_index));",
                     {});
    items.db->execute_raw("INSERT INTO Item (id, label) VALUES (1, 'A'); INSERT INTO Item_vector_costs (id, "
                          "vector_index, cost) VALUES (1, 1, 1.5)");
    items.db->export_csv("Item", "costs", items.dir.file("costs.csv"), {});
    EXPECT_EQ(read_file(items.dir.file("costs.csv")), "sep=,\nid,vector_index,cost\nA,1,1.5\n");
    ASSERT_NO_THROW(items.db->import_csv("Item", "costs",
                                         write_file(items.dir.path() / "in.csv", "id,vector_index,cost\nA,1,2.5\n"), {}));
    EXPECT_EQ(items.rows("SELECT id, vector_index, cost, twice FROM Item_vector_costs"), std::vector<std::string>{"1|1|2.5|5"});
}

}  // namespace
}  // namespace corvane::test
