// Seeded random round trips: export_csv then import_csv, with the same options, of a collection's
// scalars and of each of its vector, set and time-series groups, over random schemas and data.
// The property: an unchanged round trip leaves every table as it was, cell for cell with its
// storage class (and a scalar import writes nothing at all: an audit trigger sees no write), or one
// of the two steps is refused with its operation's message and nothing changed. Never a silent
// change.
//
// The data holds what a file can give back, and the documented exceptions are left out: an empty
// text or one of blanks (read as NULL), a text with blanks at either end (cells are trimmed), and a
// timestamp in another form than "%Y-%m-%dT%H:%M:%S" (the form the import stores).
//
// CORVANE_FUZZ_CASES sets the number of cases (default 30), CORVANE_FUZZ_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

size_t environment_number(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// What a generated column holds.
enum class Kind { INTEGER, REAL, TEXT, DATE, REFERENCE };

// The referenced columns: Zone's, and the collection's own (self-references).
enum class Target { ZONE_ID, ZONE_CODE, ZONE_NUM, ZONE_R, ITEM_ID, ITEM_CODE };

struct Column {
    std::string name;
    Kind kind = Kind::TEXT;
    std::string type;
    Target target = Target::ZONE_ID;
};

struct Table {
    std::string name;
    std::string group;
    char kind = 's';  // 's'calar, 'v'ector, 'e't, 't'ime series
    std::vector<Column> columns;
};

struct ZoneRow {
    std::string label;
    std::string code;
    int64_t num = 0;
    double r = 0;
};

struct ItemRow {
    int64_t id = 0;
    std::string label;
    std::string code;
};

std::string quote_text(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? "''" : std::string(1, c);
    }
    return quoted + "'";
}

std::string real_literal(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "9e999" : "-9e999";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    std::string text = buffer;
    // A literal without a point or an exponent would be an integer.
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    size_t below(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
    bool chance(double probability) { return std::uniform_real_distribution<double>(0, 1)(random_) < probability; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

    // Text with no blank at either end and something in it.
    std::string text() {
        static const std::vector<std::string> pieces = {
            "a",  "Z",      "x y", ",",  ";",   "\"",   "\"\"", "'",  "\n", "\r\n", "\t", "é", "日本", "🙂",
            "1",  "-2.5",   "sep=", "#", "q\"r", "a,b", "\\",   "%",  "0",  "e5",   "T",  "NULL"};
        std::string result;
        const size_t count = 1 + below(4);
        for (size_t i = 0; i < count; ++i) {
            result += pick(pieces);
        }
        while (!result.empty() && std::string(" \t\r\n").find(result.back()) != std::string::npos) {
            result.pop_back();
        }
        while (!result.empty() && std::string(" \t\r\n").find(result.front()) != std::string::npos) {
            result.erase(result.begin());
        }
        return result.empty() ? "w" : result;
    }

    int64_t integer() {
        static const std::vector<int64_t> edges = {0, 1, -1, 2, 7, 42, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max(), 1000000, -3};
        return chance(0.7) ? pick(edges) : static_cast<int64_t>(random_());
    }

    double real() {
        static const std::vector<double> edges = {0.1, -0.0, 1e-300, 4.9406564584124654e-324, 1.7976931348623157e308,
                                                  1e20, 1000001.5, 0.30000000000000004, 123456789012345678.0, 2.5,
                                                  -7.0, std::numeric_limits<double>::infinity(), 100000.0, 1e-7};
        if (chance(0.7)) {
            return pick(edges);
        }
        for (;;) {
            const uint64_t bits = random_();
            double value = 0;
            std::memcpy(&value, &bits, sizeof(value));
            if (std::isfinite(value)) {
                return value;
            }
        }
    }

    // A timestamp in the stored form; midnights, whole minutes and years outside 1969-2068 often.
    std::string timestamp() {
        static const std::vector<int> years = {2024, 1970, 2000, 1900, 2072, 33, 999, 9999, 2068, 1969};
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int year = pick(years);
        const int month = static_cast<int>(below(12)) + 1;
        const int day = static_cast<int>(below(static_cast<size_t>(days[month - 1]))) + 1;
        const bool midnight = chance(0.4);
        const int hour = midnight ? 0 : static_cast<int>(below(24));
        const int minute = midnight ? 0 : static_cast<int>(below(60));
        const int second = midnight || chance(0.5) ? 0 : static_cast<int>(below(60));
        char buffer[80];
        std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
        return buffer;
    }

    std::mt19937_64& engine() { return random_; }

private:
    std::mt19937_64 random_;
};

// One random study: its schema, its rows and the options of its round trips.
struct Study {
    std::vector<Table> tables;
    std::string code_collation;
    std::vector<ZoneRow> zones;
    std::vector<ItemRow> items;
    CSVOptions options;
    std::string schema;
    std::vector<std::string> rows;          // inserted with foreign keys on
    std::vector<std::string> dangling_rows;  // inserted with foreign keys off
};

Column random_column(Generator& random, int& counter, bool reference_allowed, bool date_allowed) {
    Column column;
    const size_t choice = random.below(reference_allowed ? 9 : 4);
    const std::string number = std::to_string(++counter);
    if (choice == 0) {
        column = {"n" + number, Kind::INTEGER, "INTEGER"};
    } else if (choice == 1) {
        column = {"x" + number, Kind::REAL, "REAL"};
    } else if (choice == 2) {
        column = {"s" + number, Kind::TEXT, "TEXT"};
    } else if (choice == 3) {
        column = date_allowed ? Column{"date_" + number, Kind::DATE, "TEXT"} : Column{"s" + number, Kind::TEXT, "TEXT"};
    } else {
        static const std::vector<Target> targets = {Target::ZONE_ID, Target::ZONE_CODE, Target::ZONE_NUM,
                                                    Target::ZONE_R,  Target::ITEM_ID,   Target::ITEM_CODE};
        column.kind = Kind::REFERENCE;
        column.target = random.pick(targets);
        const bool self = column.target == Target::ITEM_ID || column.target == Target::ITEM_CODE;
        column.name = (self ? "item_" : "zone_") + number;
        // Every type the engine's key check accepts for the referenced column (a REAL column
        // holding an id is one it refuses).
        switch (column.target) {
            case Target::ZONE_ID:
            case Target::ITEM_ID:
            case Target::ZONE_NUM:
                column.type = random.pick(std::vector<std::string>{"INTEGER", "TEXT"});
                break;
            case Target::ZONE_R:
                column.type = random.pick(std::vector<std::string>{"REAL", "TEXT"});
                break;
            default:
                column.type = "TEXT";
                break;
        }
    }
    return column;
}

std::string referenced(Target target) {
    switch (target) {
        case Target::ZONE_ID:
            return "Zone(id)";
        case Target::ZONE_CODE:
            return "Zone(code)";
        case Target::ZONE_NUM:
            return "Zone(num)";
        case Target::ZONE_R:
            return "Zone(r)";
        case Target::ITEM_ID:
            return "Item(id)";
        default:
            return "Item(code)";
    }
}

std::string column_sql(const Column& column) {
    std::string sql = column.name + " " + column.type;
    if (column.kind == Kind::REFERENCE) {
        sql += " REFERENCES " + referenced(column.target) + " ON DELETE SET NULL ON UPDATE CASCADE";
    }
    return sql;
}

// A stored value of `column` as an SQL literal: any spelling the engine's key check takes for the
// element it names, or, now and then, one naming no element.
// The engine compares a row's reference to the row itself byte for byte, so a scalar row naming
// itself is given its own value exactly (`own` is the row's item, or null for a group row).
std::string value_sql(Generator& random, const Study& study, const Column& column, const ItemRow* own,
                      bool& dangling) {
    if (random.chance(0.15)) {
        return "NULL";
    }
    switch (column.kind) {
        case Kind::INTEGER:
            return std::to_string(random.integer());
        case Kind::REAL:
            return real_literal(random.real());
        case Kind::TEXT:
            return quote_text(random.text());
        case Kind::DATE:
            return quote_text(random.timestamp());
        case Kind::REFERENCE:
            break;
    }
    if (random.chance(0.04)) {
        dangling = true;
        // A label of a zone or an item now and then: the export must not write it as a reference.
        if (random.chance(0.5)) {
            return quote_text(random.chance(0.5) ? random.pick(study.zones).label : random.pick(study.items).label);
        }
        return column.type == "TEXT" ? quote_text("gone" + std::to_string(random.below(9))) : "987654";
    }
    const bool text = column.type == "TEXT";
    switch (column.target) {
        case Target::ZONE_ID:
        case Target::ITEM_ID: {
            const int64_t id = column.target == Target::ZONE_ID ? static_cast<int64_t>(random.below(study.zones.size())) + 1
                                                                : random.pick(study.items).id;
            const bool exact = own != nullptr && own->id == id;
            return text ? quote_text((!exact && random.chance(0.5) ? "0" : "") + std::to_string(id)) : std::to_string(id);
        }
        case Target::ZONE_NUM: {
            const int64_t num = random.pick(study.zones).num;
            if (!text) {
                return std::to_string(num);
            }
            return quote_text(random.pick(std::vector<std::string>{std::to_string(num), "00" + std::to_string(num),
                                                                   std::to_string(num) + ".0"}));
        }
        case Target::ZONE_R: {
            const double r = random.pick(study.zones).r;
            if (!text) {
                return real_literal(r);
            }
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), "%.17g", r);
            std::vector<std::string> spellings = {buffer, real_literal(r)};
            if (r == std::floor(r)) {
                spellings.push_back(std::to_string(static_cast<int64_t>(r)) + ".00");
            }
            return quote_text(random.pick(spellings));
        }
        case Target::ZONE_CODE:
        case Target::ITEM_CODE: {
            std::string code = column.target == Target::ZONE_CODE ? random.pick(study.zones).code
                                                                  : random.pick(study.items).code;
            if (own != nullptr && column.target == Target::ITEM_CODE && code == own->code) {
                return quote_text(code);
            }
            const bool nocase = column.target == Target::ITEM_CODE || study.code_collation == "NOCASE";
            if (nocase) {
                for (char& c : code) {
                    if (random.chance(0.5)) {
                        c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                                           : std::toupper(c));
                    }
                }
            } else if (study.code_collation == "RTRIM" && random.chance(0.6)) {
                code += random.chance(0.5) ? " " : "  ";
            }
            return quote_text(code);
        }
    }
    return "NULL";
}

// Labels that read back, and ones that do not: equal but for case, empty, blank-edged, numeric,
// one spelling under two keys.
void add_enum_labels(Generator& random, Study& study, const std::string& column) {
    static const std::vector<std::string> names = {"Open", "OPEN", "open", "", " x", "42", "1", "0", "Zero",
                                                   "Um",   "One",  "e",    "-7", "a b", "Ä"};
    static const std::vector<int64_t> values = {0, 1, 2, 7, 42, -1, -3};
    auto& labels = study.options.enum_labels[column];
    const size_t count = 1 + random.below(4);
    for (size_t i = 0; i < count; ++i) {
        labels[random.chance(0.7) ? "k" : "k" + std::to_string(random.below(3))][random.pick(names)] =
            random.pick(values);
    }
}

Study random_study(Generator& random) {
    Study study;
    int counter = 0;
    study.code_collation = random.pick(std::vector<std::string>{"BINARY", "NOCASE", "RTRIM"});

    // Zones: labels that are now and then another zone's code.
    const size_t zone_count = 2 + random.below(3);
    std::set<std::string> folded_codes;
    std::set<std::string> labels;
    for (size_t i = 0; i < zone_count; ++i) {
        ZoneRow zone;
        do {
            zone.code = random.pick(std::vector<std::string>{"abc", "Q9", "n1", "x", "7", "north"}) +
                        std::to_string(random.below(4));
        } while (!folded_codes.insert(lower(zone.code)).second);
        do {
            zone.label = random.chance(0.3) ? *std::next(folded_codes.begin(), static_cast<long>(random.below(folded_codes.size())))
                                            : random.text();
        } while (!labels.insert(zone.label).second);
        zone.num = static_cast<int64_t>(i) * 7 + 3;
        zone.r = random.chance(0.5) ? static_cast<double>(i) + 2.0 : static_cast<double>(i) + 0.25;
        study.zones.push_back(zone);
    }
    const size_t item_count = 2 + random.below(4);
    std::set<std::string> item_labels;
    std::set<std::string> item_codes;
    for (size_t i = 0; i < item_count; ++i) {
        ItemRow item;
        item.id = static_cast<int64_t>(i) * 2 + 1;
        do {
            item.label = random.chance(0.2) ? std::to_string(random.below(9)) : random.text();
        } while (!item_labels.insert(item.label).second);
        do {
            item.code = "c" + std::to_string(random.below(20));
        } while (!item_codes.insert(item.code).second);
        study.items.push_back(item);
    }

    Table scalar{"Item", "", 's', {}};
    for (size_t i = 0, count = 1 + random.below(5); i < count; ++i) {
        scalar.columns.push_back(random_column(random, counter, true, true));
    }
    study.tables.push_back(scalar);
    const char kinds[] = {'v', 'e', 't'};
    for (const char kind : kinds) {
        if (random.chance(0.3)) {
            continue;
        }
        Table group;
        group.kind = kind;
        group.group = std::string(1, kind) + std::to_string(++counter);
        group.name = std::string("Item_") + (kind == 'v' ? "vector_" : kind == 'e' ? "set_" : "time_series_") + group.group;
        for (size_t i = 0, count = 1 + random.below(3); i < count; ++i) {
            group.columns.push_back(random_column(random, counter, true, kind != 't'));
        }
        study.tables.push_back(group);
    }

    // The schema.
    std::string& sql = study.schema;
    sql = "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
          "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE " +
          study.code_collation + " UNIQUE, num INTEGER UNIQUE, r REAL UNIQUE);\n";
    for (const Table& table : study.tables) {
        sql += "CREATE TABLE " + table.name + " (\n";
        if (table.kind == 's') {
            sql += "id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE";
        } else {
            sql += "id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE";
            if (table.kind == 'v') {
                sql += ", vector_index INTEGER NOT NULL";
            } else if (table.kind == 't') {
                sql += ", date_time TEXT NOT NULL";
            }
        }
        std::string unique = "id";
        for (const Column& column : table.columns) {
            sql += ",\n" + column_sql(column);
            unique += ", " + column.name;
        }
        if (table.kind == 'v') {
            sql += ",\nPRIMARY KEY (id, vector_index)";
        } else if (table.kind == 't') {
            sql += ",\nPRIMARY KEY (id, date_time)";
        } else if (table.kind == 'e') {
            sql += ",\nUNIQUE (" + unique + ")";
        }
        sql += "\n);\n";
    }

    // The rows: zones and items first, then references to them.
    for (size_t i = 0; i < study.zones.size(); ++i) {
        const ZoneRow& zone = study.zones[i];
        study.rows.push_back("INSERT INTO Zone VALUES (" + std::to_string(i + 1) + ", " + quote_text(zone.label) + ", " +
                             quote_text(zone.code) + ", " + std::to_string(zone.num) + ", " + real_literal(zone.r) + ")");
    }
    for (const ItemRow& item : study.items) {
        study.rows.push_back("INSERT INTO Item (id, label, code) VALUES (" + std::to_string(item.id) + ", " +
                             quote_text(item.label) + ", " + quote_text(item.code) + ")");
    }
    for (const Table& table : study.tables) {
        for (const ItemRow& item : study.items) {
            const size_t count = table.kind == 's' ? 1 : random.below(4);
            for (size_t n = 0; n < count; ++n) {
                bool dangling = false;
                std::string columns;
                std::string values;
                for (const Column& column : table.columns) {
                    columns += ", " + column.name;
                    values += ", " + value_sql(random, study, column, table.kind == 's' ? &item : nullptr, dangling);
                }
                std::string& target = dangling ? study.dangling_rows.emplace_back() : study.rows.emplace_back();
                if (table.kind == 's') {
                    target = "UPDATE Item SET (" + columns.substr(2) + ") = (" + values.substr(2) + ") WHERE id = " +
                             std::to_string(item.id);
                } else {
                    std::string key = std::to_string(item.id);
                    std::string key_columns = "id";
                    if (table.kind == 'v') {
                        key_columns += ", vector_index";
                        key += ", " + std::to_string(n + 1);
                    } else if (table.kind == 't') {
                        key_columns += ", date_time";
                        key += ", " + quote_text(random.timestamp());
                    }
                    target = "INSERT OR IGNORE INTO " + table.name + " (" + key_columns + columns + ") VALUES (" + key +
                             values + ")";
                }
            }
        }
    }

    // Options: labels for some integer columns (vector_index too, now and then), and a format.
    for (const Table& table : study.tables) {
        for (const Column& column : table.columns) {
            if (column.kind == Kind::INTEGER && random.chance(0.5)) {
                add_enum_labels(random, study, column.name);
            }
        }
        if (table.kind == 'v' && random.chance(0.05)) {
            add_enum_labels(random, study, "vector_index");
        }
    }
    study.options.date_time_format =
        random.pick(std::vector<std::string>{"", "", "", "%d/%m/%Y", "%d/%m/%Y %H:%M", "%d/%m/%y %H:%M:%S",
                                             "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%Y/%m/%d", "%H:%M:%S %d-%m-%Y"});
    return study;
}

// Every table as sorted lines of typed cells: what a round trip must give back byte for byte. Group
// rows are written anew, so their rowids are not compared.
std::vector<std::string> typed_dump(Database& db, const Study& study) {
    std::vector<std::string> dump;
    std::vector<std::string> names = {"Zone"};
    for (const Table& table : study.tables) {
        names.push_back(table.name);
    }
    for (const auto& name : names) {
        const auto columns = db.execute("SELECT * FROM " + name + " LIMIT 0").columns();
        std::string select = "'" + name + "'";
        for (const auto& column : columns) {
            select += " || '|' || typeof(" + column + ") || ':' || quote(" + column + ")";
        }
        auto lines = row_texts(db, "SELECT " + select + " FROM " + name);
        std::sort(lines.begin(), lines.end());
        dump.insert(dump.end(), lines.begin(), lines.end());
    }
    return dump;
}

// The first words of a refusal, to count the kinds seen.
std::string refusal_kind(const std::string& message) {
    size_t end = 0;
    for (int words = 0; words < 3 && end != std::string::npos; ++words) {
        end = message.find(' ', end + 1);
    }
    return message.substr(0, end);
}

TEST(CsvRoundTripFuzzTest, AnUnchangedRoundTripChangesNothingOrIsRefusedWithNothingChanged) {
    const size_t cases = environment_number("CORVANE_FUZZ_CASES", 30);
    const uint64_t seed = environment_number("CORVANE_FUZZ_SEED", 45045);
    TempDir dir;
    const std::string path = dir.file("round.csv");
    std::map<std::string, size_t> outcomes;
    size_t round_trips = 0;
    for (size_t index = 0; index < cases; ++index) {
        Generator random(seed * 1000003 + index);
        const Study study = random_study(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(index) + "\n" + study.schema);
        const std::string schema = write_file(dir.path() / "schema.sql", study.schema);
        Database db = Database::from_schema(dir.file("fuzz.db"), schema, quiet_options());
        db.execute_raw("PRAGMA synchronous = OFF");
        std::string done;
        for (const auto& row : study.rows) {
            ASSERT_NO_THROW(db.execute_raw(row)) << done << row;
            done += row + ";\n";
        }
        db.execute_raw("PRAGMA foreign_keys = OFF");
        for (const auto& row : study.dangling_rows) {
            db.execute_raw(row);
        }
        db.execute_raw(R"sql(
            PRAGMA foreign_keys = ON;
            CREATE TABLE audit (what TEXT);
            CREATE TRIGGER audit_insert AFTER INSERT ON Item BEGIN INSERT INTO audit VALUES ('insert'); END;
            CREATE TRIGGER audit_update AFTER UPDATE ON Item BEGIN INSERT INTO audit VALUES ('update'); END;
            CREATE TRIGGER audit_delete AFTER DELETE ON Item BEGIN INSERT INTO audit VALUES ('delete'); END;
        )sql");
        // Without labels, a format or a reference that names no element, every round trip holds.
        const bool plain = study.options.enum_labels.empty() && study.options.date_time_format.empty() &&
                           study.dangling_rows.empty();
        for (const Table& table : study.tables) {
            SCOPED_TRACE(table.name);
            ++round_trips;
            const auto before = typed_dump(db, study);
            std::string refusal;
            try {
                db.export_csv("Item", table.group, path, study.options);
            } catch (const std::runtime_error& error) {
                refusal = error.what();
                EXPECT_EQ(refusal.rfind("Cannot export_csv: ", 0), 0u) << refusal;
            }
            if (refusal.empty()) {
                try {
                    db.import_csv("Item", table.group, path, study.options);
                } catch (const std::runtime_error& error) {
                    refusal = error.what();
                    EXPECT_EQ(refusal.rfind("Cannot import_csv: ", 0), 0u) << refusal;
                }
            }
            EXPECT_EQ(typed_dump(db, study), before) << (refusal.empty() ? "" : "refused: " + refusal) << "\n"
                                                     << read_file(path);
            if (table.kind == 's') {
                EXPECT_EQ(db.query_integer("SELECT count(*) FROM audit"), 0) << read_file(path);
            }
            EXPECT_FALSE(db.in_transaction());
            EXPECT_EQ(db.query_integer("PRAGMA foreign_keys"), 1);
            if (plain) {
                EXPECT_EQ(refusal, "") << read_file(path);
            }
            ++outcomes[refusal.empty() ? "round trip held" : refusal_kind(refusal)];
            db.execute_raw("DELETE FROM audit");
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    std::string summary = std::to_string(cases) + " cases, " + std::to_string(round_trips) + " round trips:";
    for (const auto& [outcome, count] : outcomes) {
        summary += "\n  " + std::to_string(count) + "  " + outcome;
    }
    std::printf("%s\n", summary.c_str());
    // The generator must keep most round trips possible, or the property would hold vacuously.
    EXPECT_GE(outcomes["round trip held"] * 3, round_trips) << summary;
}

}  // namespace
}  // namespace corvane::test
