#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "csv_fixture.h"

namespace corvane::test {
namespace {

// A DATE_TIME column and a time-series dimension not named "date_...", a set group with a column
// named vector_index, a vector group with two timestamp columns, and references from scalars and
// from a group.
const char* const read_back_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    status INTEGER,
    moment DATE_TIME,
    note TEXT,
    zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Item_set_marks (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER,
    zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, vector_index)
);
CREATE TABLE Item_vector_spans (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    date_start DATE_TIME,
    date_end DATE_TIME,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_time_series_readings (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    instant DATE_TIME NOT NULL,
    amount REAL,
    PRIMARY KEY (id, instant)
);
)sql";

class CsvExportReadBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", read_back_schema);
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw(
            "INSERT INTO Zone (id, label) VALUES (1, 'North'), (2, ''), (3, '  ');"
            "INSERT INTO Item (id, label) VALUES (1, 'a');");
    }

    std::vector<std::string> rows(const std::string& sql) { return row_texts(*db, sql); }

    TempDir dir;
    std::unique_ptr<Database> db;
};

// Every cell the export writes goes through the import's own reader with the same options: it is
// written only where it comes back as the stored value, or as the documented exceptions make it
// (an empty or blank text NULL, blanks trimmed, the two standard timestamp forms one). Otherwise
// the export is refused, the target untouched, and an unchanged re-import of what it does write
// changes nothing.
TEST_F(CsvExportReadBackTest, EveryCellIsWrittenOnlyWhereItReadsBack) {
    struct Case {
        const char* name;
        std::string group;
        std::string update;
        std::string format;
        // The refusal's text after "Cannot export_csv: ", or empty where the cell reads back.
        std::string refusal;
    };
    const std::string readings = " of table Item_time_series_readings does not read back: the cell ";
    const std::vector<Case> cases = {
        {"a reference to an element labelled ''", "", "UPDATE Item SET zone_id = 2", "",
         "value 2 in column zone_id of table Item does not read back: the cell '' is read as NULL"},
        {"a reference to an element labelled '  '", "", "UPDATE Item SET zone_id = 3", "",
         "value 3 in column zone_id of table Item does not read back: the cell '  ' is read as NULL"},
        {"a group's reference to an element labelled ''", "marks",
         "INSERT INTO Item_set_marks (id, vector_index, zone_id) VALUES (1, 2, 2)", "",
         "value 2 in column zone_id of table Item_set_marks does not read back: the cell '' is read as NULL"},
        {"a reference to a labelled element", "", "UPDATE Item SET zone_id = 1", "", ""},
        {"a reference no element holds", "", "PRAGMA foreign_keys = OFF; UPDATE Item SET zone_id = 9; PRAGMA foreign_keys = ON", "",
         "value 9 in column zone_id of table Item does not read back: the cell '9' is read as the label of no "
         "element of Zone"},
        {"a text in an INTEGER column that reads as a label", "", "UPDATE Item SET status = 'Open'", "",
         "value 'Open' in column status of table Item does not read back: the cell 'Open' is read as 1"},
        {"a text in an INTEGER column", "", "UPDATE Item SET status = 'closed'", "",
         "value 'closed' in column status of table Item does not read back: the cell 'closed' is read as nothing "
         "(Cannot import_csv: Invalid enum value 'closed' for column 'status'.)"},
        {"a real in an INTEGER column", "", "UPDATE Item SET status = 1.5", "",
         "value 1.5 in column status of table Item does not read back: the cell '1.5' is read as nothing "
         "(Cannot import_csv: Invalid enum value '1.5' for column 'status'.)"},
        {"an integer in a DATE_TIME column under a format", "", "UPDATE Item SET moment = 20240101103000",
         "%Y%m%d%H%M%S",
         "value 20240101103000 in column moment of table Item does not read back: the cell '20240101103000' is "
         "read as '2024-01-01T10:30:00'"},
        {"a timestamp whose formatted text does not fit", "", "UPDATE Item SET moment = '2024-01-01T10:30:00'",
         std::string(300, 'x') + "%Y-%m-%dT%H:%M:%S",
         "value '2024-01-01T10:30:00' in column moment of table Item does not read back: the cell "
         "'2024-01-01T10:30:00' is read as nothing (Cannot import_csv: Timestamp 2024-01-01T10:30:00 is not "
         "valid. Please provide a valid timestamp with format " +
             std::string(300, 'x') + "%Y-%m-%dT%H:%M:%S.)"},
        {"a text that is no timestamp", "", "UPDATE Item SET moment = 'soon'", "",
         "value 'soon' in column moment of table Item does not read back: the cell 'soon' is read as nothing "
         "(Cannot import_csv: Timestamp soon is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S.)"},
        {"a timestamp with a trailing text", "", "UPDATE Item SET moment = '2024-01-01T10:30:00Z'", "",
         "value '2024-01-01T10:30:00Z' in column moment of table Item does not read back: the cell "
         "'2024-01-01T10:30:00Z' is read as '2024-01-01T10:30:00'"},
        {"the spaced standard form", "", "UPDATE Item SET moment = '2024-01-01 10:30:00'", "", ""},
        {"the spaced standard form under a format", "", "UPDATE Item SET moment = '2024-01-01 10:30:00'",
         "%d/%m/%Y %H:%M:%S", ""},
        {"a dimension not named date_ under a format", "readings",
         "INSERT INTO Item_time_series_readings VALUES (1, '2024-03-01T00:00:00', 1.5)", "%Y-%m-%dT%H:%M:%S", ""},
        {"a dimension not named date_ under a format that drops the time", "readings",
         "INSERT INTO Item_time_series_readings VALUES (1, '2024-03-01T06:00:00', 1.5)", "%d/%m/%Y",
         "value '2024-03-01T06:00:00' in column instant" + readings + "'01/03/2024' is read as '2024-03-01T00:00:00'"},
        {"blank and padded texts", "", "UPDATE Item SET note = '  padded ', moment = '   '", "", ""},
        {"an empty text", "", "UPDATE Item SET note = ''", "", ""},
        {"a label of a set's vector_index", "marks", "INSERT INTO Item_set_marks (id, vector_index) VALUES (1, 1)",
         "", "value 1 in column vector_index of table Item_set_marks has no label in enum_labels that reads back as it"},
        // What the import refuses before it reads a cell: a zero byte anywhere, an empty cell of a
        // NOT NULL column, a label standing for two elements once trimmed.
        {"a zero byte in a text", "", "UPDATE Item SET note = CAST(X'610062' AS TEXT)", "",
         "value 'a\\0b' in column note of table Item does not read back: the cell 'a\\0b' is read as nothing (it "
         "holds a zero byte, which a cell cannot hold)"},
        {"a zero byte in a label", "", "UPDATE Item SET label = CAST(X'610062' AS TEXT)", "",
         "value 'a\\0b' in column label of table Item does not read back: the cell 'a\\0b' is read as nothing (it "
         "holds a zero byte, which a cell cannot hold)"},
        {"a zero byte in a group's element label", "spans",
         "UPDATE Item SET label = CAST(X'610062' AS TEXT); INSERT INTO Item_vector_spans (id, vector_index) VALUES (1, 1)",
         "", "value 'a\\0b' in column label of table Item does not read back: the cell 'a\\0b' is read as nothing (it "
             "holds a zero byte, which a cell cannot hold)"},
        {"a zero byte in a referenced label", "", "UPDATE Zone SET label = CAST(X'4E006F' AS TEXT) WHERE id = 1; "
                                                  "UPDATE Item SET zone_id = 1", "",
         "value 1 in column zone_id of table Item does not read back: the cell 'N\\0o' is read as nothing (it holds a "
         "zero byte, which a cell cannot hold)"},
        {"a zero byte in a timestamp", "", "UPDATE Item SET moment = CAST(X'323032342D30312D303100' AS TEXT)", "",
         "value '2024-01-01\\0' in column moment of table Item does not read back: the cell '2024-01-01\\0' is read "
         "as nothing (it holds a zero byte, which a cell cannot hold)"},
        {"an element labelled ''", "", "UPDATE Item SET label = ''", "",
         "value '' in column label of table Item does not read back: the cell '' is read as nothing (Cannot "
         "import_csv: Column label cannot be NULL.)"},
        {"an element labelled '  '", "", "UPDATE Item SET label = '  '", "",
         "value '  ' in column label of table Item does not read back: the cell '  ' is read as nothing (Cannot "
         "import_csv: Column label cannot be NULL.)"},
        {"an empty NOT NULL dimension", "readings", "INSERT INTO Item_time_series_readings VALUES (1, '', 1.5)", "",
         "value '' in column instant" + readings + "'' is read as nothing (Cannot import_csv: Column instant cannot "
                                                   "be NULL.)"},
        {"elements labelled 'a' and 'a '", "", "INSERT INTO Item (id, label) VALUES (2, 'a ')", "",
         "value 'a ' in column label of table Item does not read back: the cell 'a ' is read as nothing (Cannot "
         "import_csv: label 'a' matches more than one element of collection 'Item' once surrounding blanks are "
         "ignored)"},
        {"a group of an element whose label has a twin without rows", "spans",
         "INSERT INTO Item (id, label) VALUES (2, 'a '); INSERT INTO Item_vector_spans (id, vector_index) VALUES (1, 1)",
         "", "value 'a' in column label of table Item does not read back: the cell 'a' is read as nothing (Cannot "
             "import_csv: label 'a' matches more than one element of collection 'Item' once surrounding blanks are "
             "ignored)"},
        {"a group of an element whose label another's equals up to its zero byte", "spans",
         "INSERT INTO Item (id, label) VALUES (2, CAST(X'610062' AS TEXT)); "
         "INSERT INTO Item_vector_spans (id, vector_index) VALUES (1, 1)",
         "", "value 'a' in column label of table Item does not read back: the cell 'a' is read as nothing (Cannot "
             "import_csv: label 'a' matches more than one element of collection 'Item' once surrounding blanks are "
             "ignored)"},
        {"a group of an element labelled ''", "spans",
         "UPDATE Item SET label = ''; INSERT INTO Item_vector_spans (id, vector_index) VALUES (1, 1)", "", ""},
        {"a group of an element labelled ' b' beside 'a'", "spans",
         "INSERT INTO Item (id, label) VALUES (2, ' b'); INSERT INTO Item_vector_spans (id, vector_index) "
         "VALUES (1, 1), (2, 1)", "", ""},
        {"a BLOB", "", "UPDATE Item SET note = X'6100'", "",
         "value X'6100' in column note of table Item does not read back: a cell cannot hold a BLOB"},
        {"a BLOB label", "spans", "UPDATE Item SET label = X'61'; INSERT INTO Item_vector_spans (id, vector_index) "
                                  "VALUES (1, 1)", "",
         "value X'61' in column label of table Item does not read back: a cell cannot hold a BLOB"},
        {"a BLOB reference", "", "PRAGMA foreign_keys = OFF; UPDATE Item SET zone_id = X'01'; PRAGMA foreign_keys = ON",
         "", "value X'01' in column zone_id of table Item does not read back: a cell cannot hold a BLOB"},
    };
    CSVOptions base;
    base.enum_labels["status"]["k"]["Open"] = 1;
    base.enum_labels["vector_index"]["k"]["first"] = 1;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        db->execute_raw("DELETE FROM Item_set_marks; DELETE FROM Item_time_series_readings;"
                        "DELETE FROM Item_vector_spans; DELETE FROM Item WHERE id <> 1;"
                        "UPDATE Zone SET label = 'North' WHERE id = 1;"
                        "UPDATE Item SET label = 'a', status = NULL, moment = NULL, note = NULL, zone_id = NULL;" +
                        test_case.update);
        CSVOptions options = base;
        options.date_time_format = test_case.format;
        if (test_case.group == "spans") {
            options.enum_labels.erase("vector_index");
        }
        const std::string path = write_file(dir.path() / "out.csv", "before");
        const std::string query = test_case.group.empty() ? "SELECT * FROM Item"
                                  : test_case.group == "marks" ? "SELECT * FROM Item_set_marks"
                                  : test_case.group == "spans" ? "SELECT * FROM Item_vector_spans"
                                                               : "SELECT * FROM Item_time_series_readings";
        if (!test_case.refusal.empty()) {
            EXPECT_EQ(error_message([&] { db->export_csv("Item", test_case.group, path, options); }),
                      "Cannot export_csv: " + test_case.refusal);
            EXPECT_EQ(read_file(path), "before");
            continue;
        }
        std::vector<std::string> expected = rows(query);
        db->export_csv("Item", test_case.group, path, options);
        db->import_csv("Item", test_case.group, path, options);
        // The exceptions: blanks trimmed, blank texts NULL, the spaced form in the 'T' form.
        for (auto& row : expected) {
            for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                     {"  padded ", "padded"}, {"|   |", "|~|"}, {"||", "|~|"}, {"2024-01-01 10:30:00", "2024-01-01T10:30:00"}}) {
                if (const auto at = row.find(from); at != std::string::npos) {
                    row.replace(at, from.size(), to);
                }
            }
        }
        EXPECT_EQ(rows(query), expected);
    }
    // A label holding a zero byte is never the one written for its value.
    CSVOptions options = base;
    options.enum_labels["status"]["k"] = {{std::string("O\0p", 3), 1}};
    db->execute_raw("UPDATE Item SET status = 1");
    EXPECT_EQ(error_message([&] { db->export_csv("Item", "", dir.file("labels.csv"), options); }),
              "Cannot export_csv: value 1 in column status of table Item has no label in enum_labels that reads back "
              "as it");
}

// The export formats a DATE_TIME dimension whatever its name, as the import reads it.
TEST_F(CsvExportReadBackTest, ADateTimeDimensionIsFormattedWhateverItsName) {
    db->execute_raw("INSERT INTO Item_time_series_readings VALUES (1, '2024-03-01T00:00:00', 1.5)");
    CSVOptions options;
    options.date_time_format = "%d/%m/%Y";
    const std::string path = dir.file("out.csv");
    db->export_csv("Item", "readings", path, options);
    EXPECT_EQ(read_file(path), "sep=,\nid,instant,amount\na,01/03/2024,1.5\n");
    db->import_csv("Item", "readings", path, options);
    EXPECT_EQ(rows("SELECT * FROM Item_time_series_readings"), std::vector<std::string>{"1|2024-03-01T00:00:00|1.5"});
}

// Under a format, a time series repeats every date under each element: each is written the same
// wherever it stands, in either standard form, and reads back as stored.
TEST_F(CsvExportReadBackTest, RepeatedTimestampsAreWrittenAlikeUnderEveryElement) {
    db->execute_raw("INSERT INTO Item (id, label) VALUES (2, 'b'), (3, 'c');"
                    "INSERT INTO Item_time_series_readings VALUES"
                    " (1, '2024-03-01T00:00:00', 1), (1, '2024-03-01T06:00:00', 2),"
                    " (2, '2024-03-01 06:00:00', 3), (2, '2024-03-01T00:00:00', 4),"
                    " (3, '2024-03-01T00:00:00', 5), (3, '2024-03-01T06:00:00', 6), (3, '0999-12-31T23:59:59', 7)");
    CSVOptions options;
    options.date_time_format = "%d/%m/%Y %H:%M:%S";
    const std::string path = dir.file("out.csv");
    db->export_csv("Item", "readings", path, options);
    EXPECT_EQ(read_file(path),
              "sep=,\nid,instant,amount\n"
              "a,\"01/03/2024 00:00:00\",1\na,\"01/03/2024 06:00:00\",2\n"
              "b,\"01/03/2024 06:00:00\",3\nb,\"01/03/2024 00:00:00\",4\n"
              "c,\"31/12/0999 23:59:59\",7\nc,\"01/03/2024 00:00:00\",5\nc,\"01/03/2024 06:00:00\",6\n");
    db->import_csv("Item", "readings", path, options);
    EXPECT_EQ(rows("SELECT id, instant FROM Item_time_series_readings ORDER BY id, instant"),
              (std::vector<std::string>{"1|2024-03-01T00:00:00", "1|2024-03-01T06:00:00", "2|2024-03-01T00:00:00",
                                        "2|2024-03-01T06:00:00", "3|0999-12-31T23:59:59", "3|2024-03-01T00:00:00",
                                        "3|2024-03-01T06:00:00"}));
}

// A text that only looks like a timestamp seen before, in the same column, in another column or
// in the other standard form, is still refused as it always was: what was seen to read back is
// kept for that exact text alone.
TEST_F(CsvExportReadBackTest, ALookAlikeOfAKeptTimestampIsStillRefused) {
    struct Case {
        const char* look_alike;
        // What the cell written for it is read as.
        std::string refusal;
    };
    const std::string seen = "'01/03/2024 06:00:00' is read as '2024-03-01T06:00:00'";
    const std::vector<Case> cases = {
        {"2024-03-01t06:00:00", "the cell " + seen},
        {"2024/03/01T06:00:00",
         "the cell '2024/03/01T06:00:00' is read as nothing (Cannot import_csv: Timestamp 2024/03/01T06:00:00 is not "
         "valid. Please provide a valid timestamp with format %d/%m/%Y %H:%M:%S.)"},
        {"2024-03-01T06:00:00Z", "the cell " + seen},
    };
    CSVOptions options;
    options.date_time_format = "%d/%m/%Y %H:%M:%S";
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.look_alike);
        // Row 1 keeps both forms, in both columns; row 2 starts with a kept one.
        db->execute_raw("DELETE FROM Item_vector_spans;"
                        "INSERT INTO Item_vector_spans VALUES (1, 1, '2024-03-01T06:00:00', '2024-03-01 06:00:00'),"
                        " (1, 2, '2024-03-01 06:00:00', '" + std::string(test_case.look_alike) + "')");
        const std::string path = write_file(dir.path() / "out.csv", "before");
        EXPECT_EQ(error_message([&] { db->export_csv("Item", "spans", path, options); }),
                  "Cannot export_csv: value '" + std::string(test_case.look_alike) +
                      "' in column date_end of table Item_vector_spans does not read back: " + test_case.refusal);
        EXPECT_EQ(read_file(path), "before");
    }
}

// Each group holds one reference under a UNIQUE rule beside the element. Zone's code is NOCASE, so
// 'ABC' and 'abc' name one zone while the groups' TEXT columns keep both.
const char* const named_twice_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_set_s (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, zone_code)
);
CREATE TABLE Item_vector_v (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index),
    UNIQUE (id, zone_code)
);
CREATE TABLE Item_time_series_t (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time),
    UNIQUE (id, zone_code)
);
)sql";

// The import judges a group's UNIQUE rule on what each row names, before any stored spelling is put
// back: two spellings of one zone for one element are a value given twice, so the export refuses
// them, the target untouched. Distinct zones, and NULLs, which the rule holds distinct, still
// export and re-import unchanged.
TEST(CsvExportNamedTwiceTest, OneReferenceInTwoSpellingsUnderAUniqueRuleIsRefused) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", named_twice_schema);
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw("INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'abc'), (2, 'south', 'def');"
                   "INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');");
    struct Case {
        const char* group;
        const char* table;
        // Element a names zone abc twice; or abc, def and NULL twice.
        std::string twice;
        std::string distinct;
    };
    const std::vector<Case> cases = {
        {"s", "Item_set_s", "(1, 'ABC'), (1, 'abc'), (2, 'abc')",
         "(1, 'ABC'), (1, 'def'), (1, NULL), (1, NULL), (2, 'abc')"},
        {"v", "Item_vector_v", "(1, 1, 'ABC'), (1, 2, 'abc'), (2, 1, 'abc')",
         "(1, 1, 'ABC'), (1, 2, 'DEF'), (1, 3, NULL), (1, 4, NULL), (2, 1, 'abc')"},
        {"t", "Item_time_series_t", "(1, '2024-01-01T00:00:00', 'ABC'), (1, '2024-01-02T00:00:00', 'abc')",
         "(1, '2024-01-01T00:00:00', 'ABC'), (1, '2024-01-02T00:00:00', 'dEf'), (1, '2024-01-03T00:00:00', NULL),"
         " (1, '2024-01-04T00:00:00', NULL)"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.table);
        const std::string table = test_case.table;
        const std::string path = write_file(dir.path() / "out.csv", "before");
        db.execute_raw("DELETE FROM " + table + "; INSERT INTO " + table + " VALUES " + test_case.twice);
        EXPECT_EQ(error_message([&] { db.export_csv("Item", test_case.group, path); }),
                  "Cannot export_csv: value 'ABC' in column zone_code of table " + table +
                      " does not read back: it names the element of Zone that another row names, so the file gives "
                      "one value twice under a UNIQUE rule");
        EXPECT_EQ(read_file(path), "before");

        db.execute_raw("DELETE FROM " + table + "; INSERT INTO " + table + " VALUES " + test_case.distinct);
        const auto sorted_rows = [&] {
            std::vector<std::string> rows = row_texts(db, "SELECT * FROM " + table);
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        const std::vector<std::string> expected = sorted_rows();
        db.export_csv("Item", test_case.group, path);
        db.import_csv("Item", test_case.group, path);
        EXPECT_EQ(sorted_rows(), expected);
    }
}

// Not only a reference reads back as another value: surrounding blanks are trimmed and a spaced
// timestamp reads in the T form. Two rows that then hold one value under a UNIQUE rule are refused
// as the import would refuse them; values that stay distinct, or that read as NULL, which the rule
// holds distinct, export and re-import.
TEST(CsvExportNamedTwiceTest, TwoValuesThatReadBackAsOneUnderAUniqueRuleAreRefused) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_set_tags (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT,
    date_from TEXT,
    UNIQUE (id, tag),
    UNIQUE (date_from)
);
)sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw("INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');");
    struct Case {
        std::string rows;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"(1, 'x', NULL), (1, 'x ', NULL), (2, 'x', NULL)",
         "value 'x ' in column tag of table Item_set_tags does not read back: it reads as the value of another "
         "row, so the file gives one value twice under a UNIQUE rule"},
        {"(1, 'x', '2024-01-01T00:00:00'), (2, 'x', '2024-01-01 00:00:00')",
         "value '2024-01-01 00:00:00' in column date_from of table Item_set_tags does not read back: it reads as "
         "the value of another row, so the file gives one value twice under a UNIQUE rule"},
        {"(1, 'x', NULL), (1, 'y ', NULL), (1, '  ', NULL), (1, NULL, NULL), (2, 'x', '2024-01-01 00:00:00')", ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.rows);
        const std::string path = write_file(dir.path() / "out.csv", "before");
        db.execute_raw("DELETE FROM Item_set_tags; INSERT INTO Item_set_tags VALUES " + test_case.rows);
        if (!test_case.refusal.empty()) {
            EXPECT_EQ(error_message([&] { db.export_csv("Item", "tags", path); }),
                      "Cannot export_csv: " + test_case.refusal);
            EXPECT_EQ(read_file(path), "before");
            continue;
        }
        db.export_csv("Item", "tags", path);
        EXPECT_NO_THROW(db.import_csv("Item", "tags", path));
        EXPECT_EQ(*db.query_integer("SELECT count(*) FROM Item_set_tags"), 5);
    }
}

// A UNIQUE rule with a WHERE or an expression is judged as the import judges it: on the rows as
// the file gives them back, by the rule itself. Two rows that read back as one under it are
// refused; rows the WHERE leaves out, or that stay distinct under the expression, export and
// re-import.
TEST(CsvExportNamedTwiceTest, RulesWithAWhereOrAnExpressionAreJudgedOnTheRowsAsTheyReadBack) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_vector_marks (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    mark TEXT,
    active INTEGER,
    PRIMARY KEY (id, vector_index)
);
CREATE UNIQUE INDEX marks_active ON Item_vector_marks (id, mark, zone_code) WHERE active = 1;
CREATE UNIQUE INDEX marks_length ON Item_vector_marks (id, length(mark), zone_code);
)sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw("INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'abc'), (2, 'south', 'def');"
                   "INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');");
    struct Case {
        std::string rows;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        // Under the WHERE: 'x ' reads as 'x'; 'ABC' names zone abc.
        {"(1, 1, 'abc', 'x', 1), (1, 2, 'abc', 'x ', 1)",
         "value 'x ' in column mark of table Item_vector_marks does not read back: it reads as the value of another "
         "row, so the file gives one value twice under a UNIQUE rule"},
        {"(1, 1, 'abc', 'xy', 1), (1, 2, 'ABC', 'xy', 1)",
         "value 'ABC' in column zone_code of table Item_vector_marks does not read back: it names the element of Zone "
         "that another row names, so the file gives one value twice under a UNIQUE rule"},
        // Under the expression: ' ab' reads as 'ab', of the length of 'cd'.
        {"(2, 1, 'def', 'cd', 0), (2, 2, 'def', ' ab', 0)",
         "value ' ab' in column mark of table Item_vector_marks does not read back: it reads as the value of another "
         "row, so the file gives one value twice under a UNIQUE rule"},
        // Left out by the WHERE, or distinct under both rules once read back.
        {"(1, 1, 'abc', 'x', 1), (1, 2, 'def', 'x ', 0), (1, 3, 'ABC', 'yz', 1), (2, 1, 'def', ' ab', 1), "
         "(2, 2, 'def', 'abcd', 1)",
         ""},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.rows);
        const std::string path = write_file(dir.path() / "out.csv", "before");
        db.execute_raw("DELETE FROM Item_vector_marks; INSERT INTO Item_vector_marks VALUES " + test_case.rows);
        const auto before = row_texts(db, "SELECT * FROM Item_vector_marks ORDER BY rowid");
        if (!test_case.refusal.empty()) {
            EXPECT_EQ(error_message([&] { db.export_csv("Item", "marks", path); }),
                      "Cannot export_csv: " + test_case.refusal);
            EXPECT_EQ(read_file(path), "before");
            continue;
        }
        db.export_csv("Item", "marks", path);
        EXPECT_NO_THROW(db.import_csv("Item", "marks", path));
        EXPECT_EQ(*db.query_integer("SELECT count(*) FROM Item_vector_marks"), 5);
    }
    // The rows are judged apart from the database: nothing of the check stays on the connection.
    EXPECT_EQ(*db.query_integer("SELECT count(*) FROM pragma_database_list"), 2);
}

}  // namespace
}  // namespace corvane::test
