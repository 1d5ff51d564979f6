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

    // A value no element holds has no cell the import reads back as it: the export refuses it.
    db.execute_raw("PRAGMA foreign_keys = OFF; UPDATE Item SET zone_id = 'Q9' WHERE id = 2; PRAGMA foreign_keys = ON;");
    EXPECT_EQ(error_message([&] { db.export_csv("Item", "", path, {}); }),
              "Cannot export_csv: value 'Q9' in column zone_id of table Item does not read back: the cell 'Q9' is "
              "read as the label of no element of Zone");
}

// The engine finds a key's target whatever the letter case it is written in, and so must the
// export and the import: a reference taken for a plain number would be written as its stored id
// and read back as the label of another element. Each fuel's label is the other's id.
TEST(CsvReferenceRoundTripTest, ReferencesSpelledInAnotherCaseAreWrittenAsLabelsAndComeBack) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Fuel (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, Code TEXT UNIQUE);
        CREATE TABLE Item (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            fuel_id INTEGER REFERENCES fuel(id) ON DELETE SET NULL ON UPDATE CASCADE,
            fuel_code TEXT REFERENCES "FUEL"(CODE) ON DELETE SET NULL ON UPDATE CASCADE
        );
        CREATE TABLE Item_vector_backups (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            backup_fuel_id INTEGER REFERENCES FUEL(ID) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        );
        CREATE TABLE Item_set_spares (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            spare_fuel_id INTEGER REFERENCES fUEL ON DELETE CASCADE ON UPDATE CASCADE,
            UNIQUE (id, spare_fuel_id)
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw(R"sql(
        INSERT INTO Fuel (id, label, Code) VALUES (1, '2', 'c1'), (2, '1', 'c2');
        INSERT INTO Item (id, label, fuel_id, fuel_code) VALUES (1, 'P', 1, 'c2'), (2, 'Q', 2, NULL);
        INSERT INTO Item_vector_backups VALUES (1, 1, 1), (1, 2, 2);
        INSERT INTO Item_set_spares VALUES (2, 1);
    )sql");
    const std::string path = dir.file("out.csv");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "sep=,\nlabel,fuel_id,fuel_code\nP,2,1\nQ,1,\n", "SELECT * FROM Item ORDER BY id"},
        {"backups", "sep=,\nid,vector_index,backup_fuel_id\nP,1,2\nP,2,1\n",
         "SELECT * FROM Item_vector_backups ORDER BY id, vector_index"},
        {"spares", "sep=,\nid,spare_fuel_id\nQ,2\n", "SELECT * FROM Item_set_spares ORDER BY id"},
    };
    for (const auto& [group, file, query] : cases) {
        SCOPED_TRACE(group);
        const auto before = row_texts(db, query);
        db.export_csv("Item", group, path, {});
        EXPECT_EQ(read_file(path), file);
        db.import_csv("Item", group, path, {});
        EXPECT_EQ(row_texts(db, query), before);
    }

    // A label no fuel bears is refused, naming the collection as declared.
    db.import_csv("Item", "", write_file(dir.path() / "in.csv", "label,fuel_id,fuel_code\nP,1,2\nQ,,\n"), {});
    EXPECT_EQ(row_texts(db, "SELECT * FROM Item ORDER BY id"), (std::vector<std::string>{"1|P|2|c1", "2|Q|~|~"}));
    EXPECT_EQ(error_message([&] {
                  db.import_csv("Item", "backups",
                                write_file(dir.path() / "in.csv", "id,vector_index,backup_fuel_id\nP,1,coal\n"), {});
              }),
              "Cannot import_csv: Could not find an existing element from collection Fuel with label coal.");
}

// A join that matched several rows would repeat a line for each. A reference to one part of a
// composite key (or to a column unique only with an expression) is written as stored, which the
// import reads as a label, so the export refuses it;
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
    // The part of the composite key is written as stored, which the import reads as a label.
    EXPECT_EQ(error_message([&] { db.export_csv("Item", "", path, {}); }),
              "Cannot export_csv: value 'P' in column spot_code of table Item does not read back: the cell 'P' is "
              "read as the label of no element of Spot");
    db.execute_raw("UPDATE Item SET spot_code = NULL, spot_x = NULL");
    db.export_csv("Item", "", path, {});
    EXPECT_EQ(read_file(path), "sep=,\nlabel,spot_code,spot_x,tag_id\na,,,plain\n");
}

// A value no element holds is written as stored, and the import reads every reference cell as a
// label. Where that text is the label of an element that does not hold the value, the file would
// come back pointing at that element, so the export refuses it and leaves the target alone: a code
// no site holds that is a site's label, an id likewise, a reference to the collection itself, one
// part of a composite key (its other part NULL, so the engine accepts it even with keys on), and a
// group's reference.
TEST(CsvReferenceRoundTripTest, AStoredReferenceThatReadsAsTheLabelOfAnElementNotHoldingItIsRefused) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Site (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT UNIQUE);
        CREATE TABLE Spot (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT, x INTEGER, UNIQUE (code, x));
        CREATE TABLE Item (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            site_code TEXT REFERENCES Site(code) ON DELETE SET NULL ON UPDATE CASCADE,
            site_id INTEGER REFERENCES Site(id) ON DELETE SET NULL ON UPDATE CASCADE,
            parent_id INTEGER REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE,
            spot_code TEXT,
            spot_x INTEGER,
            FOREIGN KEY (spot_code, spot_x) REFERENCES Spot(code, x) ON DELETE SET NULL ON UPDATE CASCADE
        );
        CREATE TABLE Item_vector_sites (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            site_code TEXT REFERENCES Site(code) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        );
    )sql");
    // Item 9's spot code is the label of the spot that holds it, so that cell comes back as it is.
    const std::string rows = R"sql(
        INSERT INTO Site (id, label, code) VALUES (1, 'old', 'o1'), (2, '9', 'n9');
        INSERT INTO Spot (id, label, code, x) VALUES (1, 'one', 'P', 1), (2, 'Q', 'Q', 2);
        INSERT INTO Item (id, label, site_code, site_id, parent_id, spot_code, spot_x) VALUES
            (1, 'a', 'o1', 1, NULL, NULL, NULL), (2, '9', NULL, NULL, 1, 'Q', NULL);
        INSERT INTO Item_vector_sites VALUES (1, 1, 'o1');
    )sql";
    const std::string items = "SELECT * FROM Item ORDER BY id";
    const std::string sites = "SELECT * FROM Item_vector_sites ORDER BY id, vector_index";
    {
        Database db = Database::from_schema(dir.file("kept.db"), schema, quiet_options());
        db.execute_raw(rows);
        const std::string path = dir.file("kept.csv");
        for (const auto& [group, file, query] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"", "sep=,\nlabel,site_code,site_id,parent_id,spot_code,spot_x\na,old,old,,,\n9,,,a,Q,\n", items},
                 {"sites", "sep=,\nid,vector_index,site_code\na,1,old\n", sites}}) {
            const auto before = row_texts(db, query);
            db.export_csv("Item", group, path, {});
            EXPECT_EQ(read_file(path), file);
            db.import_csv("Item", group, path, {});
            EXPECT_EQ(row_texts(db, query), before);
        }
    }

    const std::string tail = " does not read back: the cell ";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"UPDATE Item SET site_code = 'old' WHERE id = 1", "",
         "value 'old' in column site_code of table Item" + tail + "'old' is read as the label of an element of Site "
         "that holds 'o1'"},
        {"UPDATE Item SET site_id = 9 WHERE id = 1", "",
         "value 9 in column site_id of table Item" + tail + "'9' is read as the label of an element of Site that "
         "holds 2"},
        {"UPDATE Item SET parent_id = 9 WHERE id = 1", "",
         "value 9 in column parent_id of table Item" + tail + "'9' is read as the label of an element of Item that "
         "holds 2"},
        {"UPDATE Item SET spot_code = 'one' WHERE id = 1", "",
         "value 'one' in column spot_code of table Item" + tail + "'one' is read as the label of an element of Spot "
         "that holds 'P'"},
        {"UPDATE Item_vector_sites SET site_code = 'old'", "sites",
         "value 'old' in column site_code of table Item_vector_sites" + tail + "'old' is read as the label of an "
         "element of Site that holds 'o1'"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [change, group, message] = cases[i];
        SCOPED_TRACE(change);
        Database db = Database::from_schema(dir.file("case" + std::to_string(i) + ".db"), schema, quiet_options());
        db.execute_raw(rows + "PRAGMA foreign_keys = OFF;" + change + "; PRAGMA foreign_keys = ON;");
        const std::string path = write_file(dir.path() / "out.csv", "before");
        EXPECT_EQ(error_message([&, &group = group] { db.export_csv("Item", group, path, {}); }), "Cannot export_csv: " + message);
        EXPECT_EQ(read_file(path), "before");
    }
}

}  // namespace
}  // namespace corvane::test
