#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

// Zones referenced through columns of every kind of key: NOCASE and RTRIM text, INTEGER and REAL.
// Item's groups refer to them, and to Item itself, through TEXT columns, which keep any spelling.
const char* const spelling_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    code TEXT COLLATE NOCASE UNIQUE,
    num INTEGER UNIQUE,
    r REAL UNIQUE,
    t TEXT COLLATE RTRIM UNIQUE
);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item_vector_v (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    cost REAL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    zone_num TEXT REFERENCES Zone(num) ON DELETE SET NULL ON UPDATE CASCADE,
    zone_r TEXT REFERENCES Zone(r) ON DELETE SET NULL ON UPDATE CASCADE,
    zone_t TEXT REFERENCES Zone(t) ON DELETE SET NULL ON UPDATE CASCADE,
    peer_id TEXT REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE,
    item_code TEXT REFERENCES Item(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_set_s (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    tag TEXT,
    UNIQUE (id, zone_code, tag)
);
CREATE TABLE Item_time_series_t (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    zone_num TEXT REFERENCES Zone(num) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time)
);
)sql";

class CsvReferenceSpellingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", spelling_schema);
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw(R"sql(
            INSERT INTO Zone (id, label, code, num, r, t) VALUES
                (1, 'north', 'abc', 7, 7.0, 'x'), (2, 'south', 'def', 8, 2.5, 'y');
            INSERT INTO Item (id, label, code) VALUES (1, 'a', 'pq'), (2, 'b', 'rs');
            INSERT INTO Item_vector_v VALUES
                (1, 1, 1.5, 'ABC', '007', '7', 'x  ', '02', 'PQ'),
                (1, 2, 2.5, 'aBc', ' 7', '7.0', 'x ', '1', 'pQ'),
                (2, 1, NULL, 'DEF', '8', '2.50', 'y ', '2.0', 'rS');
            INSERT INTO Item_set_s VALUES (1, 'ABC', 'one'), (1, 'Abc', 'two'), (1, 'DEF', 'one'), (2, 'def', NULL);
            INSERT INTO Item_time_series_t VALUES
                (1, '2024-01-01T00:00:00', '007'), (1, '2024-01-02T00:00:00', '7'), (2, '2024-01-01T00:00:00', '08');
        )sql");
    }

    std::vector<std::string> typed(const std::string& table) { return typed_rows(*db, table); }

    std::string csv_file(const std::string& text) { return write_file(dir.path() / "in.csv", text); }

    TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(CsvReferenceSpellingTest, AnUnchangedGroupReimportKeepsEveryReferenceAsStored) {
    const std::string path = dir.file("out.csv");
    for (const auto& [group, table] : std::vector<std::pair<std::string, std::string>>{
             {"v", "Item_vector_v"}, {"s", "Item_set_s"}, {"t", "Item_time_series_t"}}) {
        SCOPED_TRACE(group);
        const auto before = typed(table);
        db->export_csv("Item", group, path, {});
        db->import_csv("Item", group, path, {});
        EXPECT_EQ(typed(table), before);
    }
}

// The scratch tables of one import or export are gone once it returns, so the same connection
// imports and exports the group again, and a refused import leaves none behind either.
TEST_F(CsvReferenceSpellingTest, TheSameConnectionExportsAndImportsAGroupAgainAndAgain) {
    const std::string path = dir.file("out.csv");
    for (const auto& [group, table] : std::vector<std::pair<std::string, std::string>>{
             {"v", "Item_vector_v"}, {"s", "Item_set_s"}, {"t", "Item_time_series_t"}}) {
        SCOPED_TRACE(group);
        const auto before = typed(table);
        for (int round = 0; round < 3; ++round) {
            db->export_csv("Item", group, path, {});
            // Elements in reverse, and a set's or a time series' rows too: the import pairs them
            // with the stored rows by key.
            std::vector<std::string> lines;
            std::istringstream in(read_file(path));
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line + "\n");
            }
            std::vector<std::string> blocks;
            for (size_t i = 2; i < lines.size(); ++i) {
                const bool same_element = group == "v" && !blocks.empty() &&
                                          blocks.back().substr(0, 2) == lines[i].substr(0, 2);
                same_element ? blocks.back() += lines[i] : blocks.emplace_back(lines[i]);
            }
            std::string file = lines[0] + lines[1];
            std::for_each(blocks.rbegin(), blocks.rend(), [&](const std::string& block) { file += block; });
            db->import_csv("Item", group, write_file(dir.path() / "reversed.csv", file), {});
            db->import_csv("Item", group, path, {});
        }
        EXPECT_EQ(typed(table), before);
        // Nothing of the import stays on the connection: a page cache it enlarged is put back.
        EXPECT_EQ(db->execute("PRAGMA main.cache_size").at(0).at(0), Value{int64_t{-2000}});
        EXPECT_EQ(db->execute("PRAGMA temp.cache_size").at(0).at(0), Value{int64_t{-2000}});
        EXPECT_EQ(error_message([&] { db->execute("SELECT corvane_named_spelling(0, 'abc')"); }),
                  "Failed to prepare statement: no such function: corvane_named_spelling");
    }
}

// The stored rows are met in the order the export writes them; a file in another order, or with a
// row left out, finds each row's spelling all the same. Rows are compared without their order.
TEST_F(CsvReferenceSpellingTest, AFileInAnotherOrderOrWithARowLeftOutKeepsTheStoredSpellings) {
    const auto sorted = [](std::vector<std::string> rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    struct Case {
        std::string group;
        std::string table;
        // Data rows of the export, by position, in the order the file gives them.
        std::vector<size_t> order;
    };
    for (const Case& c : std::vector<Case>{{"v", "Item_vector_v", {2, 0, 1}},
                                           {"v", "Item_vector_v", {2}},
                                           {"s", "Item_set_s", {3, 2, 1, 0}},
                                           {"s", "Item_set_s", {1, 3, 0}},
                                           {"t", "Item_time_series_t", {2, 1, 0}},
                                           {"t", "Item_time_series_t", {1, 2}}}) {
        SCOPED_TRACE(c.group + " " + std::to_string(c.order.size()));
        db.reset();
        std::filesystem::remove(dir.file("study.db"));
        SetUp();
        const auto stored = typed(c.table);
        const std::string path = dir.file("out.csv");
        db->export_csv("Item", c.group, path, {});
        std::vector<std::string> lines;
        std::string text = read_file(path);
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end + 1 - start));
            start = end + 1;
        }
        // "sep=," and the header, then the rows in the export's order, which is the table's here.
        ASSERT_EQ(lines.size(), stored.size() + 2);
        std::string file = lines[0] + lines[1];
        std::vector<std::string> expected;
        for (const size_t row : c.order) {
            file += lines[row + 2];
            expected.push_back(stored[row]);
        }
        db->import_csv("Item", c.group, csv_file(file), {});
        EXPECT_EQ(sorted(typed(c.table)), sorted(expected));
    }
}

TEST_F(CsvReferenceSpellingTest, RewrittenRowsKeepTheStoredSpellingOfReferencesThatStillNameTheirElement) {
    // Row (1, 1) changes its cost and its zone by code, row (1, 2) names other zones by num and t,
    // row (2, 2) is new: a changed or new reference is the element's own value.
    const std::string path = csv_file("sep=,\nid,vector_index,cost,zone_code,zone_num,zone_r,zone_t,peer_id,item_code\n"
                                      "a,1,9,south,north,north,north,b,a\n"
                                      "a,2,2.5,north,south,north,south,a,a\n"
                                      "b,1,,south,south,south,south,b,b\n"
                                      "b,2,,north,north,north,north,a,a\n");
    db->import_csv("Item", "v", path, {});
    EXPECT_EQ(typed("Item_vector_v"),
              (std::vector<std::string>{
                  "integer:1|integer:1|real:9.0|text:'def'|text:'007'|text:'7'|text:'x  '|text:'02'|text:'PQ'",
                  "integer:1|integer:2|real:2.5|text:'aBc'|text:'8'|text:'7.0'|text:'y'|text:'1'|text:'pQ'",
                  "integer:2|integer:1|null:NULL|text:'DEF'|text:'8'|text:'2.50'|text:'y '|text:'2.0'|text:'rS'",
                  "integer:2|integer:2|null:NULL|text:'abc'|text:'7'|text:'7.0'|text:'x'|text:'1'|text:'pq'"}));
}

TEST_F(CsvReferenceSpellingTest, ASetRowIsTheRowOfTheSameValues) {
    // 'ABC' with tag one stays; the new row of tag three takes the zone's own code.
    const std::string path = csv_file("sep=,\nid,zone_code,tag\na,north,one\na,south,one\na,north,three\nb,south,\n");
    db->import_csv("Item", "s", path, {});
    EXPECT_EQ(typed("Item_set_s"), (std::vector<std::string>{"integer:1|text:'ABC'|text:'one'",
                                                             "integer:1|text:'DEF'|text:'one'",
                                                             "integer:1|text:'abc'|text:'three'",
                                                             "integer:2|text:'def'|null:NULL"}));
}

TEST_F(CsvReferenceSpellingTest, RowsGivenTwiceTakeTheStoredSpellingsInTurn) {
    // NULL tags leave the two rows of one zone apart under the UNIQUE rule; the file gives them
    // alike, and each takes one of the stored spellings.
    db->execute_raw("DELETE FROM Item_set_s; INSERT INTO Item_set_s VALUES (1, 'ABC', NULL), (1, 'Abc', NULL);");
    const auto before = typed("Item_set_s");
    const std::string path = dir.file("out.csv");
    db->export_csv("Item", "s", path, {});
    EXPECT_EQ(read_file(path), "sep=,\nid,zone_code,tag\na,north,\na,north,\n");
    db->import_csv("Item", "s", path, {});
    EXPECT_EQ(typed("Item_set_s"), before);
}

// A label spelled with and without surrounding blanks names one element: its rows import, and only a
// key given twice is a duplicate.
TEST_F(CsvReferenceSpellingTest, ALabelSpelledWithAndWithoutBlanksIsOneElement) {
    db->import_csv("Item", "t",
                   csv_file("id,date_time,zone_num\n a,2024-01-01T00:00:00,north\na,2024-01-02T00:00:00,south\n"
                            "\"b \",2024-01-01T00:00:00,\n"),
                   {});
    EXPECT_EQ(typed("Item_time_series_t"),
              (std::vector<std::string>{"integer:1|text:'2024-01-01T00:00:00'|text:'007'",
                                        "integer:1|text:'2024-01-02T00:00:00'|text:'8'",
                                        "integer:2|text:'2024-01-01T00:00:00'|null:NULL"}));
    EXPECT_EQ(error_message([&] {
                  db->import_csv("Item", "t",
                                 csv_file("id,date_time,zone_num\n a,2024-01-01T00:00:00,\na,2024-01-01T00:00:00,\n"), {});
              }),
              "Cannot import_csv: There are duplicate entries in the CSV file.");
    EXPECT_EQ(row_texts(*db, "SELECT count(*) FROM Item_time_series_t"), (std::vector<std::string>{"3"}));
}

// A group table without rowid, holding references, imports by its key: the stored spellings are
// matched by the row's element and vector_index.
TEST(CsvWithoutRowidGroupTest, AGroupTableWithoutRowidImportsAndKeepsItsSpellings) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
        CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Item_vector_zones (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
            zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        ) WITHOUT ROWID;
        CREATE TABLE Item_set_tags (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            zone_code TEXT NOT NULL REFERENCES Zone(code) ON DELETE CASCADE ON UPDATE CASCADE,
            PRIMARY KEY (id, zone_code)
        ) WITHOUT ROWID;
        CREATE TABLE Item_time_series_load (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            date_time TEXT NOT NULL,
            zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, date_time)
        ) WITHOUT ROWID;
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw(R"sql(
        INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'abc'), (2, 'south', 'def');
        INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b');
        INSERT INTO Item_vector_zones VALUES (1, 1, 2, 'ABC'), (1, 2, 1, 'dEf'), (2, 1, NULL, 'def');
        INSERT INTO Item_set_tags VALUES (1, 'ABC'), (2, 'Def');
        INSERT INTO Item_time_series_load VALUES (1, '2024-01-01T00:00:00', 'aBC'), (1, '2024-01-02T00:00:00', 'def');
    )sql");
    const std::string path = dir.file("out.csv");
    for (const auto& [group, query] : std::vector<std::pair<std::string, std::string>>{
             {"zones", "SELECT id, vector_index, zone_id, zone_code FROM Item_vector_zones ORDER BY id, vector_index"},
             {"tags", "SELECT id, zone_code FROM Item_set_tags ORDER BY id"},
             {"load", "SELECT id, date_time, zone_code FROM Item_time_series_load ORDER BY id, date_time"}}) {
        SCOPED_TRACE(group);
        const auto before = row_texts(db, query);
        db.export_csv("Item", group, path, {});
        db.import_csv("Item", group, path, {});
        EXPECT_EQ(row_texts(db, query), before);
    }
    // A changed row takes the zone's own value; the others keep theirs.
    db.import_csv("Item", "zones",
                  write_file(dir.path() / "in.csv", "id,vector_index,zone_id,zone_code\na,1,north,south\na,2,north,south\n"),
                  {});
    EXPECT_EQ(row_texts(db, "SELECT id, vector_index, zone_id, zone_code FROM Item_vector_zones ORDER BY id, vector_index"),
              (std::vector<std::string>{"1|1|1|def", "1|2|1|dEf"}));
}

// A reference cell is a label whatever the column's declared type: a REAL reference round-trips,
// and a hand-written file naming the zone is read.
TEST(CsvRealReferenceTest, AReferenceCellIsALabelWhateverTheColumnsType) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code REAL UNIQUE);
        CREATE TABLE Item (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            zone_code REAL REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            date_zone_id TEXT REFERENCES Zone(label) ON DELETE SET NULL ON UPDATE CASCADE
        );
        CREATE TABLE Item_vector_zones (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            zone_code REAL REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            date_zone_id TEXT REFERENCES Zone(label) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw(R"sql(
        INSERT INTO Zone (id, label, code) VALUES (1, 'north', 1.5), (2, 'south', 2.0);
        INSERT INTO Item (id, label, zone_code, date_zone_id) VALUES (1, 'a', 1.5, 'south'), (2, 'b', 2.0, NULL);
        INSERT INTO Item_vector_zones VALUES (1, 1, 2.0, 'north'), (2, 1, 1.5, NULL);
    )sql");
    const std::string path = dir.file("out.csv");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "sep=,\nlabel,zone_code,date_zone_id\na,north,south\nb,south,\n",
         "SELECT id, label, typeof(zone_code), zone_code, date_zone_id FROM Item ORDER BY id"},
        {"zones", "sep=,\nid,vector_index,zone_code,date_zone_id\na,1,south,north\nb,1,north,\n",
         "SELECT id, vector_index, typeof(zone_code), zone_code, date_zone_id FROM Item_vector_zones ORDER BY id"},
    };
    CSVOptions options;
    options.date_time_format = "%d/%m/%Y";
    for (const auto& [group, file, query] : cases) {
        SCOPED_TRACE(group);
        const auto before = row_texts(db, query);
        db.export_csv("Item", group, path, options);
        EXPECT_EQ(read_file(path), file);
        db.import_csv("Item", group, path, options);
        EXPECT_EQ(row_texts(db, query), before);
    }
    db.import_csv("Item", "", write_file(dir.path() / "hand.csv", "label,zone_code,date_zone_id\na,south,north\nb,,\n"),
                  {});
    EXPECT_EQ(row_texts(db, "SELECT id, zone_code, date_zone_id FROM Item ORDER BY id"),
              (std::vector<std::string>{"1|2|north", "2|~|~"}));
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// A group whose only references are to a collection's id copies its rows only when one may be
// spelled otherwise than the id it names: a text ('02', '2') is kept on an unchanged re-import, in
// export order and reversed, and a group of integers and NULLs re-imports as it was.
TEST(CsvIdReferenceTest, AReferenceToAnIdStoredAsATextIsKept) {
    TempDir dir;
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Item_vector_peers (
            id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
            vector_index INTEGER NOT NULL,
            peer_id TEXT REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE,
            next_id INTEGER REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE,
            PRIMARY KEY (id, vector_index)
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    db.execute_raw("INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b')");
    const std::vector<std::string> stored_rows = {
        "(1, 1, '2', 2), (1, 2, NULL, 1), (2, 1, '1', NULL)",
        "(1, 1, '02', 1), (1, 2, '2', 2), (2, 1, NULL, 2)",
        "(1, 1, NULL, 2), (1, 2, NULL, 1), (2, 1, NULL, NULL)",
    };
    for (const std::string& rows : stored_rows) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(rows + (reversed ? ", reversed" : ""));
            db.execute_raw("DELETE FROM Item_vector_peers; INSERT INTO Item_vector_peers VALUES " + rows);
            // Rows sorted: a reversed file stores them in another order.
            const auto sorted_rows = [&] {
                auto typed = typed_rows(db, "Item_vector_peers");
                std::sort(typed.begin(), typed.end());
                return typed;
            };
            const auto stored = sorted_rows();
            const std::string path = dir.file("peers.csv");
            db.export_csv("Item", "peers", path, {});
            std::string file = read_file(path);
            if (reversed) {
                // Element b's row before element a's two.
                const size_t a = file.find("\na,") + 1;
                const size_t b = file.find("\nb,") + 1;
                file = file.substr(0, a) + file.substr(b) + file.substr(a, b - a);
            }
            db.import_csv("Item", "peers", write_file(dir.path() / "in.csv", file), {});
            EXPECT_EQ(sorted_rows(), stored);
        }
    }
}

}  // namespace
}  // namespace corvane::test
