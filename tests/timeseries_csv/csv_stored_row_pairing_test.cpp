#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csv_fixture.h"
#include "timeseries_csv/stored_spellings.h"

namespace corvane::test {
namespace {

// Every key shape a group's rows are met by: more key columns, a second date column, keys stored
// as TEXT or REAL, sets whose UNIQUE rule compares a tag with or without regard to case. Every reference is to a NOCASE code.
const char* const pairing_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_vector_ints (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    ints_cost REAL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_texts (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index TEXT NOT NULL,
    texts_cost REAL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_reals (
    id TEXT NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index REAL NOT NULL,
    reals_cost REAL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_set_loose (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    loose_tag TEXT COLLATE NOCASE,
    UNIQUE (id, zone_code, loose_tag)
);
CREATE TABLE Item_set_unique (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    unique_tag TEXT,
    area_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, zone_code, unique_tag, area_code)
);
CREATE TABLE Item_time_series_runs (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    scenario INTEGER NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time, scenario)
);
CREATE TABLE Item_time_series_versions (
    id TEXT NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    date_version TEXT NOT NULL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time, date_version)
);
)sql";

struct Shape {
    std::string group;
    std::string table;
    bool vector = false;
};

const std::vector<Shape> shapes = {
    {"ints", "Item_vector_ints", true},   {"texts", "Item_vector_texts", true},
    {"reals", "Item_vector_reals", true}, {"loose", "Item_set_loose", false},
    {"unique", "Item_set_unique", false}, {"runs", "Item_time_series_runs", false},
    {"versions", "Item_time_series_versions", false},
};

std::string spelled(std::mt19937& random, const std::string& code) {
    if (random() % 5 == 0) {
        return "NULL";
    }
    std::string text = code;
    for (char& c : text) {
        if (random() % 2 == 0) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return "'" + text + "'";
}

// The stored rows of one shape, drawn from `seed`.
std::string stored_rows(const Shape& shape, unsigned seed) {
    std::mt19937 random(seed);
    const std::vector<std::string> codes = {"abc", "def", "ghi"};
    const auto code = [&] { return spelled(random, codes[random() % codes.size()]); };
    std::string values;
    const auto add = [&](const std::string& row) { values += (values.empty() ? "" : ", ") + row; };
    for (int element = 1; element <= 3; ++element) {
        const int count = static_cast<int>(random() % 7);
        for (int i = 1; i <= count; ++i) {
            const std::string id = std::to_string(element);
            const std::string day = "'2024-01-0" + std::to_string(1 + random() % 3) + "T00:00:00'";
            if (shape.vector) {
                add("(" + id + ", " + std::to_string(i) + ", " + std::to_string(i) + ".5, " + code() + ")");
            } else if (shape.group == "loose" || shape.group == "unique") {
                const std::vector<std::string> tags = {"NULL", "'x'", "'x'", "'X'"};
                add("(" + id + ", " + code() + ", " + tags[random() % tags.size()] +
                    (shape.group == "unique" ? ", " + code() : std::string()) + ")");
            } else if (shape.group == "runs") {
                add("(" + id + ", " + day + ", " + std::to_string(1 + random() % 3) + ", " + code() + ")");
            } else {
                const std::string version = "'2024-02-0" + std::to_string(1 + random() % 3) +
                                            (random() % 3 == 0 ? " " : "T") + "00:00:00'";
                add("('" + id + "', " + day + ", " + version + ", " + code() + ")");
            }
        }
    }
    return values.empty() ? std::string() : "INSERT OR IGNORE INTO " + shape.table + " VALUES " + values + ";";
}

// The export's data rows reordered, some left out or given twice. A vector file keeps each
// element's rows in order (its vector_index 1, 2, 3): there only whole elements move, and an
// element loses its last rows.
std::string reordered(const std::string& text, const Shape& shape, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    std::string file = lines[0] + lines[1];
    std::vector<std::vector<std::string>> blocks;
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string element = lines[i].substr(0, lines[i].find(','));
        if (blocks.empty() || blocks.back().front().substr(0, element.size() + 1) != element + ",") {
            blocks.emplace_back();
        }
        blocks.back().push_back(lines[i]);
    }
    // Rows of one element, or elements, moved while the rest stays in step; or all of them.
    const auto some = [&]() -> std::vector<std::string>& { return blocks[random() % blocks.size()]; };
    switch (blocks.empty() ? 0 : random() % 8) {
        case 0:
            break;
        case 1:
            std::shuffle(blocks.begin(), blocks.end(), random);
            break;
        case 2:
            std::reverse(blocks.begin(), blocks.end());
            break;
        case 3:
            if (shape.vector && blocks.size() > 1) {
                const size_t at = random() % (blocks.size() - 1);
                std::swap(blocks[at], blocks[at + 1]);
            } else {
                auto& block = some();
                std::reverse(block.begin(), block.end());
            }
            break;
        case 4: {
            auto& block = some();
            if (!shape.vector && block.size() > 1) {
                const size_t at = random() % (block.size() - 1);
                std::swap(block[at], block[at + 1]);
            }
            break;
        }
        case 5: {
            // Rows left out: a vector's last ones.
            auto& block = some();
            block.erase(shape.vector ? block.end() - 1 : block.begin() + static_cast<long>(random() % block.size()));
            break;
        }
        case 6: {
            auto& block = some();
            if (!shape.vector) {
                block.insert(block.begin() + static_cast<long>(random() % block.size()), block.back());
            }
            break;
        }
        default:
            std::shuffle(blocks.begin(), blocks.end(), random);
            for (auto& block : blocks) {
                if (!shape.vector) {
                    std::shuffle(block.begin(), block.end(), random);
                }
                if (random() % 3 == 0) {
                    block.resize(block.size() - 1);
                } else if (!shape.vector && random() % 3 == 0) {
                    block.push_back(block.back());
                }
            }
            break;
    }
    for (const auto& block : blocks) {
        for (std::string line : block) {
            // A loose tag in the other letter case: the same key under its NOCASE collation.
            if (shape.group == "loose" && line.size() > 1 && random() % 3 == 0) {
                char& tag = line[line.size() - 2];
                tag = tag == 'x' ? 'X' : tag == 'X' ? 'x' : tag;
            }
            file += line;
        }
    }
    return file;
}

class CsvStoredRowPairingTest : public ::testing::Test {
protected:
    void TearDown() override {
        StoredSpellings::set_in_step_for_tests(true);
        StoredSpellings::set_engine_judges_every_key_for_tests(false);
    }

    // The table after importing `file` over the stored rows, or the import's refusal.
    std::vector<std::string> outcome(const Shape& shape, const std::string& rows, const std::string& file, bool in_step,
                                     bool engine_judges = false) {
        Database db = study(rows);
        StoredSpellings::set_in_step_for_tests(in_step);
        StoredSpellings::set_engine_judges_every_key_for_tests(engine_judges);
        std::string message;
        try {
            db.import_csv("Item", shape.group, write_file(dir.path() / "in.csv", file), {});
        } catch (const std::exception& error) {
            message = error.what();
        }
        StoredSpellings::set_in_step_for_tests(true);
        StoredSpellings::set_engine_judges_every_key_for_tests(false);
        auto result = typed_rows(db, shape.table);
        result.push_back(message);
        return result;
    }

    // The export of the stored rows. A set naming one zone twice under its UNIQUE rule the export
    // refuses, but the import still meets such stored rows: its file is written here as the export
    // writes the others (element and zone labels, the tags as they stand, rows by element).
    std::string exported(const Shape& shape, const std::string& rows) {
        Database db = study(rows);
        const std::string path = dir.file("out.csv");
        try {
            db.export_csv("Item", shape.group, path, {});
            return read_file(path);
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()).find("one value twice under a UNIQUE rule") == std::string::npos) {
                throw;
            }
        }
        std::string header;
        std::string cells;
        std::string joins;
        int zones = 0;
        for (const auto& row : db.execute("SELECT name FROM pragma_table_info(?)", {Value{shape.table}})) {
            const std::string column = std::get<std::string>(row.at(0));
            const std::string zone = "Z" + std::to_string(++zones);
            header += (header.empty() ? "" : ",") + column;
            cells += std::string(cells.empty() ? "" : " || ',' || ") +
                     (column == "id"                                    ? "C.label"
                      : column.find("_code") != std::string::npos       ? "coalesce(" + zone + ".label, '')"
                                                                        : "coalesce(G." + column + ", '')");
            if (column.find("_code") != std::string::npos) {
                joins += " LEFT JOIN Zone " + zone + " ON " + zone + ".code = +G." + column;
            }
        }
        std::string file = "sep=,\n" + header + "\n";
        for (const auto& row : db.execute("SELECT " + cells + " FROM " + shape.table + " G JOIN Item C ON C.id = G.id" +
                                          joins + " ORDER BY G.id")) {
            file += std::get<std::string>(row.at(0)) + "\n";
        }
        return file;
    }

    Database study(const std::string& rows) {
        Database db = Database::from_schema(":memory:", dir.file("schema.sql"), quiet_options());
        db.execute_raw("INSERT INTO Zone (id, label, code) VALUES (1, 'north', 'abc'), (2, 'south', 'def'), "
                       "(3, 'east', 'ghi'); INSERT INTO Item (id, label) VALUES (1, 'a'), (2, 'b'), (3, 'c');" +
                       rows);
        return db;
    }

    TempDir dir;
};

// The cursor that meets rows in step against the pairing by key alone, and that pairing against
// one whose keys the engine compares every time, over every shape and order: the same rows, the
// same spellings, the same refusals.
TEST_F(CsvStoredRowPairingTest, MeetingRowsInStepAgreesWithPairingThemByKey) {
    write_file(dir.path() / "schema.sql", pairing_schema);
    int refused = 0;
    int kept = 0;
    for (unsigned seed = 1; seed <= 140; ++seed) {
        const Shape& shape = shapes[seed % shapes.size()];
        SCOPED_TRACE(shape.group + " seed " + std::to_string(seed));
        const std::string rows = stored_rows(shape, seed);
        const std::string file = reordered(exported(shape, rows), shape, seed);
        const auto fast = outcome(shape, rows, file, true);
        const auto plain = outcome(shape, rows, file, false);
        EXPECT_EQ(fast, plain) << file;
        // Keys told apart by value give what the engine, asked of every pair, gives.
        EXPECT_EQ(outcome(shape, rows, file, false, true), plain) << file;
        refused += fast.back().empty() ? 0 : 1;
        kept += std::count_if(fast.begin(), fast.end(), [](const std::string& row) {
            return row.find("text:'A") != std::string::npos || row.find("text:'D") != std::string::npos;
        });
    }
    // The draw reaches both outcomes and rows that keep a spelling.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 80);
    EXPECT_GT(kept, 20);
}

}  // namespace
}  // namespace corvane::test
