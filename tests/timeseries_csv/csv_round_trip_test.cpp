#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

class CsvRoundTripTest : public CsvTest {
protected:
    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme, Inc.'), (2, 'Bolt "B"');
            INSERT INTO Plant (id, label, capacity, status, note, date_built, supplier_id, parent_id) VALUES
                (1, 'North', 1000001.5, 1, 'a"b', '2024-03-05T10:30:00', 2, 3),
                (2, 'South;Bay', 0.30000000000000004, 2, '"x"', '2023-12-31T23:59:00', NULL, 1),
                (3, 'East', 1e-300, 7, 'c' || char(13) || 'd', '0999-12-31T00:00:00', 1, NULL),
                (4, 'West', 4.9406564584124654e-324, NULL, 'i' || char(10) || 'j,k;l m', NULL, NULL, 4),
                (5, 'Far', 123456789012345678, -3, 'plain', NULL, NULL, NULL);
            INSERT INTO Plant_vector_costs VALUES
                (1, 1, 1e20, 1, 2), (1, 2, 0.1, 2, NULL), (2, 1, -2.5e-7, NULL, 1), (4, 1, 100000, 5, NULL);
            INSERT INTO Plant_set_tags VALUES (1, 'x,y'), (1, '"q"'), (3, 'r' || char(13) || 's');
            INSERT INTO Plant_time_series_output VALUES
                (1, '2024-01-01T00:00:00', 0.0001), (1, '2024-01-01T06:00:00', 1e-7), (5, '2024-02-29T12:00:00', NULL),
                (5, '0033-01-01T00:00:00', 2);
        )sql");
    }
};

TEST_F(CsvRoundTripTest, ExportImportExportGivesTheSameFileAndRows) {
    CSVOptions options;
    options.enum_labels["status"]["states"]["Open"] = 1;
    options.enum_labels["status"]["states"]["Closed"] = 2;
    options.enum_labels["level"]["levels"]["Low"] = 1;
    options.date_time_format = "%d.%m.%Y %H:%M";

    const std::vector<std::pair<std::string, std::string>> tables = {
        {"", "SELECT id, label, capacity, status, note, date_built, supplier_id, parent_id FROM Plant ORDER BY id"},
        {"costs", "SELECT * FROM Plant_vector_costs ORDER BY id, vector_index"},
        {"tags", "SELECT * FROM Plant_set_tags ORDER BY id, tag"},
        {"output", "SELECT * FROM Plant_time_series_output ORDER BY id, date_time"},
    };
    for (const auto& [group, query] : tables) {
        SCOPED_TRACE(group);
        for (const CSVOptions& used : {CSVOptions{}, options}) {
            const auto before = rows(query);
            const std::string first = export_text(group, used);
            db->import_csv("Plant", group, dir.file("out.csv"), used);
            EXPECT_EQ(rows(query), before);
            EXPECT_EQ(export_text(group, used), first);
        }
    }
}

// References to a UNIQUE column other than id: the import reads a label and stores that element's
// value of the referenced column, so the export has to write the label for the file to come back.
TEST(CsvReferenceRoundTripTest, ReferencesToAnotherColumnAreWrittenAsLabelsAndComeBack) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT UNIQUE);
        CREATE TABLE Item (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            zone_id TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE
        );
        CREATE TABLE Item_vector_zones (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            zone_id TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    // The label of one zone is the code of the other, so a code written for a label would come
    // back as the wrong zone rather than be refused.
    db.execute_raw(R"sql(
        INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'N1'), (2, 'S1', 'X7'), (3, 'south', 'S1');
        INSERT INTO Item (id, label, zone_id) VALUES (1, 'a', 'N1'), (2, 'b', NULL), (3, 'c', 'S1');
        INSERT INTO Item_vector_zones VALUES (1, 1, 'S1'), (1, 2, 'N1'), (3, 1, NULL), (3, 2, 'X7');
    )sql");
    const std::string path = dir.file("out.csv");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "sep=,\nlabel,zone_id\na,north\nb,\nc,south\n", "SELECT id, label, zone_id FROM Item ORDER BY id"},
        {"zones", "sep=,\nid,vector_index,zone_id\na,1,south\na,2,north\nc,1,\nc,2,S1\n",
         "SELECT * FROM Item_vector_zones ORDER BY id, vector_index"},
    };
    for (const auto& [group, file, query] : cases) {
        SCOPED_TRACE(group);
        const auto before = row_texts(db, query);
        db.export_csv("Item", group, path, {});
        EXPECT_EQ(read_file(path), file);
        db.import_csv("Item", group, path, {});
        EXPECT_EQ(row_texts(db, query), before);
        db.export_csv("Item", group, path, {});
        EXPECT_EQ(read_file(path), file);
    }

    // A value no element holds is written as stored, as a dangling id is: the import then refuses it.
    db.execute_raw("PRAGMA foreign_keys = OFF; UPDATE Item SET zone_id = 'Q9' WHERE id = 2; PRAGMA foreign_keys = ON;");
    db.export_csv("Item", "", path, {});
    EXPECT_EQ(read_file(path), "sep=,\nlabel,zone_id\na,north\nb,Q9\nc,south\n");
}

// A join that matched several rows would repeat a line for each. A reference to one part of a
// composite key (or to a column unique only with an expression) keeps its stored value, as before;
// a number stored for a TEXT code matches that code's text only, as the engine's key check does,
// not every code that reads as the same number.
TEST(CsvReferenceRoundTripTest, AReferenceMatchesOneElementAtMost) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Spot (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT, x INTEGER, UNIQUE (code, x));
        CREATE UNIQUE INDEX spot_code ON Spot(code, lower(label));
        CREATE TABLE Tag (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT UNIQUE);
        CREATE TABLE Item (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            spot_code TEXT,
            spot_x INTEGER,
            tag_id INTEGER REFERENCES Tag(code) ON DELETE SET NULL ON UPDATE CASCADE,
            FOREIGN KEY (spot_code, spot_x) REFERENCES Spot(code, x) ON DELETE SET NULL ON UPDATE CASCADE
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw(R"sql(
        INSERT INTO Spot (id, label, code, x) VALUES (1, 'one', 'P', 1), (2, 'two', 'P', 2);
        INSERT INTO Tag (id, label, code) VALUES (1, 'padded', '01'), (2, 'plain', '1');
        INSERT INTO Item (id, label, spot_code, spot_x, tag_id) VALUES (1, 'a', 'P', 2, 1);
    )sql");
    const std::string path = dir.file("out.csv");
    db.export_csv("Item", "", path, {});
    EXPECT_EQ(read_file(path), "sep=,\nlabel,spot_code,spot_x,tag_id\na,P,2,plain\n");
}

}  // namespace
}  // namespace corvane::test
