// Seeded random round trips: export_csv then import_csv, with the same options, of a collection's
// scalars and of each of its vector, set and time-series groups, over random schemas and data.
// The property: an unchanged round trip leaves every table as it was, cell for cell with its
// storage class (and a scalar import writes nothing at all: an audit trigger sees no write). The
// export refuses exactly where an oracle of this file predicts a cell that would not read back: it
// reads every stored cell as the import is documented to read it, with the same options, without
// the library's code. Never a silent change, never a refusal nobody predicted.
//
// CORVANE_FUZZ_CASES sets the number of cases (default 100), CORVANE_FUZZ_SEED the seed,
// CORVANE_FUZZ_FIRST the first case (to run one case again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <locale>
#include <sstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

// Every dumped text "text:'YYYY-MM-DD HH:MM:SS'" of `line` in the 'T' form. (No <regex>: GCC 12
// warns inside it when optimised with sanitizers.)
void in_t_form(std::string& line) {
    constexpr std::string_view prefix = "text:'";
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd'";
    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        if (line.size() - start < shape.size()) {
            break;
        }
        bool fits = true;
        for (size_t i = 0; i < shape.size() && fits; ++i) {
            const char c = line[start + i];
            fits = shape[i] == 'd' ? c >= '0' && c <= '9' : c == shape[i];
        }
        if (fits) {
            line[start + 10] = 'T';
        }
    }
}

// Every dumped text "text:'...'" of `line` (cells apart at '|', the table's name first) in a
// column where `read` is set, as the import reads it back: trimmed, and NULL when blank.
std::string trimmed_texts(const std::string& line, const std::vector<bool>& read) {
    constexpr std::string_view blanks = " \t\r\n";
    std::string result;
    size_t start = 0;
    for (size_t position = 0;; ++position) {
        const size_t end = line.find('|', start);
        std::string cell = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (position > 0 && position - 1 < read.size() && read[position - 1] && cell.size() >= 7 &&
            cell.rfind("text:'", 0) == 0 && cell.back() == '\'') {
            const std::string text = cell.substr(6, cell.size() - 7);
            const size_t first = text.find_first_not_of(blanks);
            cell = first == std::string::npos
                       ? "null:NULL"
                       : "text:'" + text.substr(first, text.find_last_not_of(blanks) - first + 1) + "'";
        }
        result += cell;
        if (end == std::string::npos) {
            return result;
        }
        result += '|';
        start = end + 1;
    }
}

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
    // A time series' dimension: date_time TEXT, or a DATE_TIME column under another name.
    std::string dimension = "date_time";
    std::string dimension_type = "TEXT";
    bool without_rowid = false;
    std::string conflict;  // a set's ON CONFLICT clause
    bool trigger = false;
    // A time series keyed by one more column than the dimension.
    bool scenario = false;
    // A BEFORE INSERT trigger: one that writes elsewhere, or one that raises for one element's rows
    // (RAISE(ABORT), RAISE(FAIL) or RAISE(ROLLBACK)).
    bool before_trigger = false;
    std::string raise;
    int64_t raised_for = 0;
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

// A text literal; a zero byte, which would end the statement's text, is joined in as char(0).
std::string quote_text(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? "''" : c == '\0' ? "' || char(0) || '" : std::string(1, c);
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
            "1",  "-2.5",   "sep=", "#", "q\"r", "a,b", "\\",   "%",  "0",  "e5",   "T",  "NULL",
            "\r", "c\rd", "\x01", "\x7f", "\xC9", "\xE9t"};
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

    // A stored text near a timestamp: a day the calendar lacks, a field out of range or short, a
    // part missing or added, blanks around it.
    std::string malformed_timestamp() {
        static const std::vector<std::string> texts = {
            "2024-02-30T00:00:00", "2023-02-29T12:00:00", "2024-13-01T00:00:00", "2024-00-10T00:00:00",
            "2024-01-00T00:00:00", "2024-01-01T24:00:00", "2024-01-01T23:60:00", "2024-01-01T23:59:60",
            "2024-1-01T00:00:00",  "2024-01-01",          "2024-01-01T10:00",    "2024-01-01T10:00:00Z",
            "2024-01-01t10:00:00", "",                    "  ",                  "0000-01-01T00:00:00",
            "99999-01-01T00:00:00", "2024/01/01 10:00:00", "2024-01-01T10:00:00.5", "2024-01-01  10:00:00"};
        const std::string text = pick(texts);
        if (chance(0.3)) {
            // A valid timestamp with blanks around it.
            return pick(std::vector<std::string>{" ", "\t", "\r\n"}) + timestamp() + pick(std::vector<std::string>{"", " "});
        }
        return text;
    }

    // The other standard form, which reads back as the 'T' form.
    static std::string spaced(std::string timestamp) {
        timestamp[10] = ' ';
        return timestamp;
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
        // Timestamps: a TEXT column named date_..., or a DATE_TIME column under any name.
        if (!date_allowed) {
            column = {"s" + number, Kind::TEXT, "TEXT"};
        } else if (random.chance(0.5)) {
            column = {"date_" + number, Kind::DATE, "TEXT"};
        } else {
            column = {(random.chance(0.5) ? "date_" : "m") + number, Kind::DATE, "DATE_TIME"};
        }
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
                      bool spaced_allowed, bool& dangling) {
    if (random.chance(0.15)) {
        return "NULL";
    }
    if (column.kind != Kind::REFERENCE && random.chance(0.003)) {
        // No cell holds a BLOB, nor a zero byte.
        return random.chance(0.5) ? random.pick(std::vector<std::string>{"X''", "X'00'", "X'6162'"})
                                  : quote_text((column.kind == Kind::DATE ? random.timestamp() : random.text()) +
                                               std::string(1, '\0') + random.pick(std::vector<std::string>{"", "z"}));
    }
    switch (column.kind) {
        case Kind::INTEGER:
            if (random.chance(0.01)) {
                // A real the column's affinity keeps (1.5) or makes an integer (2.0).
                return real_literal(random.real());
            }
            return random.chance(0.005) ? quote_text(random.text()) : std::to_string(random.integer());
        case Kind::REAL:
            if (random.chance(0.01)) {
                // Texts the column's affinity keeps, blank ones among them.
                return quote_text(random.pick(std::vector<std::string>{"", " ", random.text(), "1e3x", "--1"}));
            }
            return real_literal(random.real());
        case Kind::TEXT:
            return quote_text(random.text());
        case Kind::DATE:
            if (random.chance(0.005)) {
                return random.chance(0.5) ? "20240101103000" : std::to_string(random.integer());
            }
            if (random.chance(0.02)) {
                return quote_text(random.malformed_timestamp());
            }
            return quote_text(spaced_allowed && random.chance(0.05) ? random.spaced(random.timestamp())
                                                                    : random.timestamp());
        case Kind::REFERENCE:
            break;
    }
    if (random.chance(0.01)) {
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
            if (random.chance(0.03)) {
                // Labels create_element accepts and a cell cannot give back.
                zone.label = random.pick(std::vector<std::string>{"", "  ", " "});
            } else {
                zone.label = random.chance(0.3) ? *std::next(folded_codes.begin(),
                                                              static_cast<long>(random.below(folded_codes.size())))
                                                : random.text();
            }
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
            if (!item_labels.empty() && random.chance(0.03)) {
                // Labels the engine holds apart and a cell cannot: blank, equal once trimmed, or
                // holding a zero byte.
                const std::string other = *std::next(item_labels.begin(), static_cast<long>(random.below(item_labels.size())));
                item.label = random.pick(std::vector<std::string>{"", "  ", other + " ", " " + other, other + "\r",
                                                                  other + std::string(1, '\0') + "z"});
            } else {
                item.label = random.chance(0.2) ? std::to_string(random.below(9)) : random.text();
            }
        } while (!item_labels.insert(item.label).second);
        do {
            item.code = "c" + std::to_string(random.below(20));
        } while (!item_codes.insert(item.code).second);
        study.items.push_back(item);
    }

    Table scalar;
    scalar.name = "Item";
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
        // A time series' value columns may hold timestamps too: a second date column.
        for (size_t i = 0, count = 1 + random.below(3); i < count; ++i) {
            group.columns.push_back(random_column(random, counter, true, kind != 't' || random.chance(0.3)));
        }
        if (kind == 't' && random.chance(0.3)) {
            group.dimension = "when_" + std::to_string(++counter);
            group.dimension_type = "DATE_TIME";
        }
        group.scenario = kind == 't' && random.chance(0.3);
        group.without_rowid = kind != 'e' && random.chance(0.2);
        if (kind == 'e' && random.chance(0.3)) {
            group.conflict = random.pick(std::vector<std::string>{" ON CONFLICT IGNORE", " ON CONFLICT REPLACE",
                                                                  " ON CONFLICT ABORT", " ON CONFLICT FAIL"});
        }
        group.trigger = random.chance(0.15);
        group.before_trigger = random.chance(0.1);
        if (random.chance(0.1)) {
            group.raise = random.pick(std::vector<std::string>{"ABORT", "FAIL", "ROLLBACK"});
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
                sql += ", " + table.dimension + " " + table.dimension_type + " NOT NULL";
                if (table.scenario) {
                    sql += ", scenario INTEGER NOT NULL";
                }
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
            sql += ",\nPRIMARY KEY (id, " + table.dimension + (table.scenario ? ", scenario" : "") + ")";
        } else if (table.kind == 'e') {
            sql += ",\nUNIQUE (" + unique + ")" + table.conflict;
        }
        sql += table.without_rowid ? "\n) WITHOUT ROWID;\n" : "\n);\n";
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
            std::string last_date;
            const size_t count = table.kind == 's' ? 1 : random.below(random.chance(0.2) ? 9 : 4);
            std::vector<std::string> last_values;
            bool last_dangling = false;
            for (size_t n = 0; n < count; ++n) {
                bool dangling = false;
                std::string columns;
                std::string values;
                std::vector<std::string> cells;
                for (const Column& column : table.columns) {
                    cells.push_back(value_sql(random, study, column, table.kind == 's' ? &item : nullptr, true,
                                              dangling));
                }
                // Now and then a set's row again with one text or timestamp in another spelling that
                // reads back as the same value: blanks around it, or a blank for the 'T'.
                if (table.kind == 'e' && !last_values.empty() && random.chance(0.15)) {
                    cells = last_values;
                    dangling = last_dangling;
                    const Column& column = table.columns[random.below(table.columns.size())];
                    std::string& cell = cells[static_cast<size_t>(&column - table.columns.data())];
                    if (column.kind == Kind::TEXT) {
                        cell = "(' ' || " + cell + ")";
                    } else if (column.kind == Kind::DATE) {
                        cell = "(CASE WHEN substr(" + cell + ", 11, 1) = 'T' THEN substr(" + cell + ", 1, 10) || ' ' || substr(" +
                               cell + ", 12) ELSE " + cell + " || ' ' END)";
                    }
                }
                last_values = cells;
                last_dangling = dangling;
                for (size_t c = 0; c < table.columns.size(); ++c) {
                    columns += ", " + table.columns[c].name;
                    values += ", " + cells[c];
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
                        key_columns += ", " + table.dimension;
                        // Under a second key column one date holds several rows.
                        key += ", " + quote_text(table.scenario && n > 0 && random.chance(0.5) ? last_date
                                                                                              : random.timestamp());
                        last_date = key.substr(key.find('\'') + 1, 19);
                        if (table.scenario) {
                            key_columns += ", scenario";
                            key += ", " + std::to_string(random.below(3));
                        }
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
    // Formats of numbers only; of weekdays, days of the year and month names; over 255 bytes, with
    // a text that fits and one that does not.
    study.options.date_time_format = random.pick(std::vector<std::string>{
        "", "", "", "%d/%m/%Y", "%d/%m/%Y %H:%M", "%d/%m/%y %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S",
        "%Y/%m/%d", "%H:%M:%S %d-%m-%Y", "%a %d/%m/%Y %H:%M:%S", "%Y-%m-%d %a %T", "%A, %d %B %Y %T",
        "%d %b %Y %H:%M:%S", "%Y-%m-%dT%T (day %j)", "%Y-%m-%d %T %u %w %U %W %V %G", "%c",
        [] {
            std::string format;
            for (int i = 0; i < 120; ++i) {
                format += "%%";
            }
            return format + "%d/%m/%Y %H:%M:%S";
        }(),
        std::string(300, 'x') + "%Y-%m-%dT%H:%M:%S"});
    return study;
}

// The labels of one column under their keys, as CSVOptions holds them.
using LabelTables = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// The oracle: the cells the export writes, read as the import documents it reads them, with the
// same options, and compared with the stored values under the documented exceptions (an empty or
// blank text comes back as NULL, surrounding blanks are trimmed, the two standard timestamp forms
// become one). Written from the documentation, not from the library.

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string ascii_fold(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// An optional '+' or '-' and decimal digits, nothing else, within 64 bits.
std::optional<int64_t> strict_integer(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    unsigned __int128 magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        if (magnitude > (unsigned __int128)1 << 63) {
            return std::nullopt;
        }
    }
    if (!negative && magnitude == (unsigned __int128)1 << 63) {
        return std::nullopt;
    }
    return negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
}

// A non-numeric cell of a labelled column: the labels spelled as it, else those equal to it but for
// ASCII case; labels of two values make it unreadable.
std::optional<int64_t> label_value(const LabelTables& labels, const std::string& cell) {
    for (const bool exact : {true, false}) {
        std::set<int64_t> values;
        for (const auto& [key, group] : labels) {
            for (const auto& [label, value] : group) {
                if (exact ? label == cell : ascii_fold(label) == ascii_fold(cell)) {
                    values.insert(value);
                }
            }
        }
        if (values.size() == 1) {
            return *values.begin();
        }
        if (values.size() > 1) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int days_in(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// strftime with %Y always in at least four digits, "" when the text is empty or does not fit.
// The date and time are the caller's (a second of 60 included); every other field strftime may
// read (the weekday, the day of the year, the zone) comes from gmtime_r of the instant timegm
// gives that day's midnight.
std::string format_time(const std::string& format, const std::tm& fields) {
    std::tm date{};
    date.tm_year = fields.tm_year;
    date.tm_mon = fields.tm_mon;
    date.tm_mday = fields.tm_mday;
    const time_t instant = timegm(&date);
    std::tm time{};
    gmtime_r(&instant, &time);
    time.tm_year = fields.tm_year;
    time.tm_mon = fields.tm_mon;
    time.tm_mday = fields.tm_mday;
    time.tm_hour = fields.tm_hour;
    time.tm_min = fields.tm_min;
    time.tm_sec = fields.tm_sec;
    char year[16];
    std::snprintf(year, sizeof(year), "%04d", time.tm_year + 1900);
    std::string padded;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            padded += format[i + 1] == 'Y' ? std::string(year) : format.substr(i, 2);
            ++i;
        } else {
            padded += format[i];
        }
    }
    char buffer[256];
    const size_t length = std::strftime(buffer, sizeof(buffer), padded.c_str(), &time);
    return std::string(buffer, length);
}

// The stream parser from an all-zero time, characters after the format ignored (an input ending
// early fails), a day of the month at least 1.
std::optional<std::tm> parse_time(const std::string& text, const std::string& format) {
    std::tm time{};
    std::istringstream stream(text + '\x01');
    stream.imbue(std::locale::classic());
    stream >> std::get_time(&time, format.c_str());
    if (stream.fail() || time.tm_mday < 1) {
        return std::nullopt;
    }
    return time;
}

// A timestamp cell read with `format`, as parse_time, in a day the calendar has.
std::optional<std::string> read_timestamp(const std::string& cell, const std::string& format) {
    const auto time = parse_time(cell, format);
    if (!time || time->tm_mon < 0 || time->tm_mon > 11 ||
        time->tm_mday > days_in(time->tm_year + 1900, time->tm_mon + 1)) {
        return std::nullopt;
    }
    return format_time("%Y-%m-%dT%H:%M:%S", *time);
}

// The cell the export writes for a stored timestamp text: under a format, the text read with
// either standard form (from the stored text as it stands) and formatted, unless that fails or
// gives nothing; else the text unchanged.
std::string timestamp_cell(const std::string& text, const std::string& format) {
    if (format.empty()) {
        return text;
    }
    auto time = parse_time(text, "%Y-%m-%dT%H:%M:%S");
    if (!time) {
        time = parse_time(text, "%Y-%m-%d %H:%M:%S");
    }
    const std::string cell = time ? format_time(format, *time) : "";
    return cell.empty() ? text : cell;
}

// Whether a stored timestamp cell reads back: a text whose cell, trimmed, is read (with the
// format, else either standard form) as the stored text trimmed, or its other standard form; a
// blank text comes back as NULL, which a NOT NULL column refuses.
bool timestamp_reads_back(const Value& stored, const std::string& format, bool not_null) {
    const auto* text = std::get_if<std::string>(&stored);
    if (text == nullptr) {
        return false;
    }
    const std::string value = trimmed(*text);
    if (value.empty()) {
        return !not_null;
    }
    const std::string cell = trimmed(timestamp_cell(*text, format));
    std::optional<std::string> read;
    if (!format.empty()) {
        read = read_timestamp(cell, format);
    } else {
        read = read_timestamp(cell, "%Y-%m-%dT%H:%M:%S");
        if (!read) {
            read = read_timestamp(cell, "%Y-%m-%d %H:%M:%S");
        }
    }
    std::string standard = value;
    if (standard.size() == 19 && standard[10] == ' ') {
        standard[10] = 'T';
    }
    return read && *read == standard;
}

// Whether an integer of a labelled column has a label that reads back as it (true when it has
// none: it is written as a number).
bool integer_label_reads_back(int64_t value, const LabelTables& labels, bool numbers_only) {
    bool has_label = false;
    for (const auto& [key, group] : labels) {
        for (const auto& [label, labelled] : group) {
            if (labelled != value) {
                continue;
            }
            has_label = true;
            const std::string cell = trimmed(label);
            if (cell.empty()) {
                continue;
            }
            std::optional<int64_t> read = strict_integer(cell);
            if (!read && !numbers_only) {
                read = label_value(labels, cell);
            }
            if (read == value) {
                return true;
            }
        }
    }
    return !has_label;
}

// A reference: the label of the element the engine matches to the stored value, else the stored
// value itself; the import reads the cell as a label and stores what that element holds.
struct ReferenceTarget {
    std::string table;
    std::string column;
};

ReferenceTarget reference_target(Target target) {
    switch (target) {
        case Target::ZONE_ID:
            return {"Zone", "id"};
        case Target::ZONE_CODE:
            return {"Zone", "code"};
        case Target::ZONE_NUM:
            return {"Zone", "num"};
        case Target::ZONE_R:
            return {"Zone", "r"};
        case Target::ITEM_ID:
            return {"Item", "id"};
        default:
            return {"Item", "code"};
    }
}

bool references_read_back(Database& db, const Table& table, const Column& column) {
    const ReferenceTarget target = reference_target(column.target);
    std::multimap<std::string, Value> held;
    const Result targets = db.execute("SELECT label, " + target.column + " FROM " + target.table);
    for (const auto& row : targets) {
        held.emplace(trimmed(row.get_string(0).value_or("")), row.at(1));
    }
    // The element the engine's key check matches: its label is written, and the import, reading
    // that label, keeps the stored spelling of the value that element holds.
    const auto rows = db.execute("SELECT T." + column.name + ", CAST(T." + column.name + " AS TEXT), R.label, instr(" +
                                 "COALESCE(R.label, CAST(T." + column.name + " AS TEXT)), char(0)) FROM " +
                                 table.name + " T LEFT JOIN " + target.table + " R ON R." + target.column + " = +T." +
                                 column.name + " WHERE T." + column.name + " IS NOT NULL");
    for (const auto& row : rows) {
        const Value& stored = row.at(0);
        // The cell would hold a zero byte.
        if (row.get_integer(3).value_or(0) > 0) {
            return false;
        }
        const auto label = row.get_string(2);
        const std::string cell = trimmed(label ? *label : row.get_string(1).value_or(""));
        if (cell.empty()) {
            return false;
        }
        const auto [first, last] = held.equal_range(cell);
        if (first == last || (label && std::next(first) != last)) {
            return false;
        }
        for (auto entry = first; !label && entry != last; ++entry) {
            if (entry->second != stored) {
                return false;
            }
        }
    }
    return true;
}

// The labels of the collection as the import matches them: read up to a first zero byte and
// trimmed. Labels equal that way (twins) name no one element; a label holding a zero byte, a BLOB
// or, in a scalar file, a blank label is refused whatever.
struct LabelCheck {
    std::map<std::string, size_t> trimmed_counts;
};

LabelCheck label_check(Database& db) {
    LabelCheck check;
    for (const auto& row : db.execute("SELECT label FROM Item WHERE typeof(label) = 'text'")) {
        ++check.trimmed_counts[trimmed(row.get_string(0).value_or(""))];
    }
    return check;
}

// Whether a label written for an element reads back as naming that one element.
bool label_reads_back(const LabelCheck& check, const std::string& label) {
    return check.trimmed_counts.at(trimmed(label)) == 1;
}

// The columns in which two rows of a set that are one row once each cell is taken as the file
// gives it back hold a cell that does not come back as stored: a reference is taken as the element
// it leads to, a text (in any column) trimmed of surrounding blanks (a blank one as NULL), a
// timestamp in the 'T' form. The import judges the set's UNIQUE rule on what the file gives, and refuses such two as
// duplicates, so the export refuses one of those cells. Told pair by pair; a NULL meets nothing,
// as in the rule.
std::vector<std::string> columns_read_twice(Database& db, const Table& table) {
    std::string named = "id";
    std::string same = "A.id = B.id";
    std::string differ;
    const std::string blanks = "' ' || char(9) || char(13) || char(10)";
    for (const Column& column : table.columns) {
        const std::string cell = "T." + column.name;
        const std::string text_read = "CASE WHEN typeof(" + cell + ") = 'text' THEN nullif(trim(" + cell + ", " +
                                      blanks + "), '') ELSE " + cell + " END";
        const std::string read = "r_" + column.name;
        // The value the file gives back for the cell, to tell whether it is the stored one.
        std::string given = cell;
        if (column.kind == Kind::REFERENCE) {
            const ReferenceTarget target = reference_target(column.target);
            const std::string element =
                "FROM " + target.table + " R WHERE R." + target.column + " = +T." + column.name;
            // A spelling that leads to no element stands for itself, as the export compares it: the
            // file must refuse it anyway, for that cell or for the two rows.
            named += ", CASE WHEN T." + column.name + " IS NOT NULL THEN coalesce('#' || (SELECT R.rowid " + element +
                     "), quote(T." + column.name + ")) END AS " + read;
            // Without the referenced column's affinity: the cell's own decides, as it does for
            // the value the import stores.
            given = "+(SELECT R." + target.column + " " + element + ")";
        } else if (column.kind == Kind::DATE) {
            // Only the standard spaced form turns into the 'T' form.
            given = "(SELECT CASE WHEN length(t) = 19 AND substr(t, 11, 1) = ' ' THEN substr(t, 1, 10) || 'T' || "
                    "substr(t, 12) ELSE t END FROM (SELECT " + text_read + " AS t))";
            named += ", " + given + " AS " + read;
        } else {
            // A text in a column of numbers is read as a text too: a blank one as NULL.
            given = text_read;
            named += ", " + given + " AS " + read;
        }
        named += ", " + cell + " IS NOT " + given + " AS x_" + column.name;
        same += " AND A." + read + " = B." + read;
        differ += ", max(A.x_" + column.name + " OR B.x_" + column.name + ")";
    }
    const Result found = db.execute("WITH N AS (SELECT row_number() OVER () AS n, " + named + " FROM " + table.name +
                                    " T) SELECT count(*)" + differ + " FROM N A JOIN N B ON A.n < B.n AND " + same);
    std::vector<std::string> columns;
    if (std::get<int64_t>(found.at(0).at(0)) == 0) {
        return columns;
    }
    for (size_t c = 0; c < table.columns.size(); ++c) {
        if (found.at(0).at(c + 1) == Value{int64_t{1}}) {
            columns.push_back(table.columns[c].name);
        }
    }
    return columns;
}

// The columns of `table` holding a cell that the export must refuse, as "<column> of table
// <table>", the words of a refusal.
std::set<std::string> columns_to_refuse(Database& db, const Study& study, const Table& table) {
    std::set<std::string> refused;
    const auto refuse = [&](const std::string& column, const std::string& where) {
        refused.insert(column + " of table " + where);
    };
    const CSVOptions& options = study.options;
    // No cell holds a BLOB or a zero byte; the other checks read only the rest.
    const std::string unreadable = "(typeof(%) = 'blob' OR (typeof(%) = 'text' AND instr(%, char(0)) > 0))";
    const auto about = [](std::string pattern, const std::string& name) {
        for (size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at + name.size())) {
            pattern.replace(at, 1, name);
        }
        return pattern;
    };
    const auto check_values = [&](const std::string& name, auto&& reads_back) {
        if (db.query_integer("SELECT count(*) FROM " + table.name + " WHERE " + about(unreadable, name)) > 0) {
            refuse(name, table.name);
        }
        const Result values = db.execute("SELECT " + name + " FROM " + table.name + " WHERE " + name +
                                         " IS NOT NULL AND NOT " + about(unreadable, name));
        for (const auto& row : values) {
            if (!reads_back(row.at(0))) {
                refuse(name, table.name);
                return;
            }
        }
    };
    const auto check_integers = [&](const std::string& name, bool numbers_only) {
        const auto labels = options.enum_labels.find(name);
        check_values(name, [&](const Value& value) {
            if (const auto* integer = std::get_if<int64_t>(&value)) {
                return labels == options.enum_labels.end() ||
                       integer_label_reads_back(*integer, labels->second, numbers_only);
            }
            // Text or a real in an integer column comes back as a number, or not at all.
            const auto* text = std::get_if<std::string>(&value);
            return text != nullptr && trimmed(*text).empty() && !numbers_only;
        });
    };
    // The elements' labels: every one in a scalar file, those with rows in a group's.
    const LabelCheck labels = label_check(db);
    const std::string labelled =
        table.kind == 's' ? "SELECT label FROM Item"
                          : "SELECT C.label FROM " + table.name + " G JOIN Item C ON C.id = G.id";
    if (db.query_integer("SELECT count(*) FROM (" + labelled + ") WHERE " + about(unreadable, "label")) > 0) {
        refuse("label", "Item");
    }
    for (const auto& row : db.execute("SELECT label FROM (" + labelled + ") WHERE NOT " + about(unreadable, "label"))) {
        const std::string label = row.get_string(0).value_or("");
        // A scalar file's label is NOT NULL: a blank one is no label.
        if (!label_reads_back(labels, label) || (table.kind == 's' && trimmed(label).empty())) {
            refuse("label", "Item");
        }
    }
    if (table.kind == 'v') {
        check_integers("vector_index", true);
    }
    if (table.kind == 't') {
        check_values(table.dimension, [&](const Value& value) {
            return timestamp_reads_back(value, options.date_time_format, true);
        });
    }
    for (const Column& column : table.columns) {
        switch (column.kind) {
            case Kind::INTEGER:
                check_integers(column.name, false);
                break;
            case Kind::REAL:
                // A text is read as a number, or not at all, unless it is blank (NULL).
                check_values(column.name, [](const Value& value) {
                    const auto* text = std::get_if<std::string>(&value);
                    return std::holds_alternative<double>(value) || (text != nullptr && trimmed(*text).empty());
                });
                break;
            case Kind::TEXT:
                check_values(column.name,
                             [](const Value& value) { return std::holds_alternative<std::string>(value); });
                break;
            case Kind::DATE:
                check_values(column.name, [&](const Value& value) {
                    return timestamp_reads_back(value, options.date_time_format, false);
                });
                break;
            case Kind::REFERENCE:
                if (!references_read_back(db, table, column)) {
                    refuse(column.name, table.name);
                }
                break;
        }
    }
    if (table.kind == 'e') {
        for (const std::string& column : columns_read_twice(db, table)) {
            refuse(column, table.name);
        }
    }
    return refused;
}

// The cells of a CSV text as the export writes them: a cell in double quotes (a quote inside
// doubled), else up to the next comma or line end. The "sep=," line is left out.
std::vector<std::vector<std::string>> csv_cells(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    size_t at = text.rfind("sep=,\n", 0) == 0 ? 6 : 0;
    while (at < text.size()) {
        std::vector<std::string>& row = rows.emplace_back();
        for (;;) {
            std::string cell;
            if (at < text.size() && text[at] == '"') {
                for (++at; at < text.size(); ++at) {
                    if (text[at] == '"') {
                        if (at + 1 < text.size() && text[at + 1] == '"') {
                            ++at;
                        } else {
                            ++at;
                            break;
                        }
                    }
                    cell += text[at];
                }
            } else {
                while (at < text.size() && text[at] != ',' && text[at] != '\n') {
                    cell += text[at++];
                }
            }
            row.push_back(cell);
            if (at >= text.size() || text[at] == '\n') {
                ++at;
                break;
            }
            ++at;  // the comma
        }
    }
    return rows;
}

// The file's text, not only its round trip: every timestamp column of an exported file holds,
// cell for cell (in any order), the stored texts formatted by an independent formatter. Returns
// the columns whose cells differ, with what was expected and found.
std::string timestamp_cells_differ(Database& db, const Study& study, const Table& table, const std::string& file) {
    const auto rows = csv_cells(file);
    if (rows.empty()) {
        return "no header";
    }
    std::vector<std::string> columns;
    if (table.kind == 't') {
        columns.push_back(table.dimension);
    }
    for (const Column& column : table.columns) {
        if (column.kind == Kind::DATE) {
            columns.push_back(column.name);
        }
    }
    std::string differences;
    for (const auto& name : columns) {
        const auto position = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
        if (static_cast<size_t>(position) == rows[0].size()) {
            return "no column " + name;
        }
        // Only texts and NULLs: the number a DATE column may hold is written as a number.
        if (db.query_integer("SELECT count(*) FROM " + table.name + " WHERE typeof(" + name +
                             ") NOT IN ('text', 'null')") > 0) {
            continue;
        }
        std::vector<std::string> found;
        for (size_t r = 1; r < rows.size(); ++r) {
            found.push_back(rows[r].at(static_cast<size_t>(position)));
        }
        std::vector<std::string> expected;
        const std::string from = table.kind == 's' ? "Item" : table.name + " G JOIN Item C ON C.id = G.id";
        for (const auto& row : db.execute("SELECT " + std::string(table.kind == 's' ? "" : "G.") + name + " FROM " + from)) {
            const auto text = row.get_string(0);
            expected.push_back(text ? timestamp_cell(*text, study.options.date_time_format) : "");
        }
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (found != expected) {
            differences += name + ": expected " + ::testing::PrintToString(expected) + ", found " +
                           ::testing::PrintToString(found) + "\n";
        }
    }
    return differences;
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

// What a predicted refusal said a cell would be read as.
// The records of a CSV text, each with its line end; a line end inside quotes belongs to a cell.
std::vector<std::string> csv_records(const std::string& text) {
    std::vector<std::string> records;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == '\n' && !quoted) {
            records.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) {
        records.push_back(text.substr(start));
    }
    return records;
}

// A record's first cell as written.
std::string first_cell(const std::string& record) {
    bool quoted = false;
    for (size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && (record[i] == ',' || record[i] == '\r' || record[i] == '\n')) {
            return record.substr(0, i);
        }
    }
    return record;
}

// The file's data rows in another order, the header kept: a vector's rows stay together per
// element, in vector_index order, as its import requires.
std::string shuffled_file(const std::string& text, bool vector, Generator& random) {
    const std::vector<std::string> records = csv_records(text);
    const size_t header = !records.empty() && records[0].rfind("sep=", 0) == 0 ? 2 : 1;
    std::string file;
    std::vector<std::string> blocks;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i < header) {
            file += records[i];
        } else if (vector && i > header && first_cell(records[i]) == first_cell(records[i - 1])) {
            blocks.back() += records[i];
        } else {
            blocks.push_back(records[i]);
        }
    }
    for (size_t i = blocks.size(); i > 1; --i) {
        std::swap(blocks[i - 1], blocks[random.below(i)]);
    }
    for (const auto& block : blocks) {
        file += block;
    }
    return file;
}

std::string refusal_reason(const std::string& message) {
    for (const char* reason : {"has no label", "is read as NULL", "a zero byte", "cannot hold a BLOB", "cannot be NULL",
                               "matches more than one element", "is read as nothing", "the label of no element",
                               "the label of an element", "the label of more than one", "one value twice"}) {
        if (message.find(reason) != std::string::npos) {
            return reason;
        }
    }
    return "is read as another value";
}

// Per column of `table` in declaration order, whether it is a generated column of `kind`: the
// columns of the convention (id, label, code, vector_index, the dimension, scenario) are not.
std::vector<bool> columns_of_kind(const Table& table, Kind kind) {
    std::vector<bool> of_kind(table.kind == 's' ? 3 : table.kind == 'v' ? 2 : table.kind == 't' ? 2 : 1, false);
    if (table.scenario) {
        of_kind.push_back(false);
    }
    for (const Column& column : table.columns) {
        of_kind.push_back(column.kind == kind);
    }
    return of_kind;
}

// The lines of `dump` that `from` lacks, and of `from` that `dump` lacks.
std::pair<std::vector<std::string>, std::vector<std::string>> dump_difference(std::vector<std::string> dump,
                                                                              std::vector<std::string> from) {
    std::sort(dump.begin(), dump.end());
    std::sort(from.begin(), from.end());
    std::pair<std::vector<std::string>, std::vector<std::string>> difference;
    std::set_difference(dump.begin(), dump.end(), from.begin(), from.end(), std::back_inserter(difference.first));
    std::set_difference(from.begin(), from.end(), dump.begin(), dump.end(), std::back_inserter(difference.second));
    return difference;
}

// A group file edited as users do. With one row removed (a vector element's last, so the indexes
// still run 1, 2, 3...) the import takes it and removes exactly that stored row. With a row given
// twice it refuses (a vector's index rule, a key's duplicates) and changes nothing, or, for a set,
// takes it with the row stored once more only where its UNIQUE constraint lets the engine keep
// both (a NULL in it), else not at all. A row given again is a new row: it takes the referenced
// element's own value, not the spelling a removed row had, so the rows are put back by SQL.
void edited_group_files(Database& db, const Study& study, const Table& table, const std::string& exported,
                        const std::vector<std::string>& stored, const std::string& path, Generator& random,
                        std::map<std::string, size_t>& outcomes) {
    const std::vector<std::string> records = csv_records(exported);
    if (records.size() < 3) {
        return;
    }
    size_t chosen = 2 + random.below(records.size() - 2);
    while (table.kind == 'v' && chosen + 1 < records.size() && first_cell(records[chosen + 1]) == first_cell(records[chosen])) {
        ++chosen;
    }
    db.execute_raw("DROP TABLE IF EXISTS temp.kept; CREATE TEMP TABLE kept AS SELECT * FROM " + table.name);
    const auto restore = [&] {
        db.execute_raw("PRAGMA foreign_keys = OFF; DELETE FROM " + table.name + "; INSERT INTO " + table.name +
                       " SELECT * FROM temp.kept; PRAGMA foreign_keys = ON");
        EXPECT_EQ(dump_difference(typed_dump(db, study), stored), decltype(dump_difference({}, {})){});
    };
    std::string removed;
    for (size_t i = 0; i < records.size(); ++i) {
        removed += i == chosen ? "" : records[i];
    }
    write_file(path, removed);
    try {
        db.import_csv("Item", table.group, path, study.options);
        const auto dump = typed_dump(db, study);
        const auto [added, lost] = dump_difference(dump, stored);
        const bool one_removed = added.empty() && lost.size() == 1 && lost[0].rfind(table.name + "|", 0) == 0;
        EXPECT_TRUE(one_removed) << ::testing::PrintToString(added) << ::testing::PrintToString(lost) << removed;
        ++outcomes["group file with a row removed: one row removed"];
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << "refused: " << error.what() << "\n" << removed;
    }
    restore();

    std::string twice;
    for (size_t i = 0; i < records.size(); ++i) {
        twice += records[i] + (i == chosen ? records[i] : "");
    }
    write_file(path, twice);
    try {
        db.import_csv("Item", table.group, path, study.options);
        const auto [added, lost] = dump_difference(typed_dump(db, study), stored);
        // Only a set can hold a row twice, where a NULL keeps its UNIQUE constraint from meeting.
        EXPECT_TRUE(table.kind == 'e' && lost.empty() &&
                    (added.empty() || added[0].find("null:NULL") != std::string::npos))
            << ::testing::PrintToString(added) << ::testing::PrintToString(lost) << twice;
        ++outcomes[added.empty() ? "group file with a row twice: taken, nothing changed"
                                 : "group file with a row twice: taken, the row stored twice"];
        restore();
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message, table.kind == 'v' ? "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."
                                             : "Cannot import_csv: There are duplicate entries in the CSV file.")
            << twice;
        EXPECT_EQ(dump_difference(typed_dump(db, study), stored), decltype(dump_difference({}, {})){});
        ++outcomes["group file with a row twice: refused, nothing changed"];
    }
}

TEST(CsvRoundTripFuzzTest, AnUnchangedRoundTripChangesNothingOrIsRefusedWithNothingChanged) {
    const size_t cases = environment_number("CORVANE_FUZZ_CASES", 100);
    const uint64_t seed = environment_number("CORVANE_FUZZ_SEED", 45045);
    TempDir dir;
    const std::string path = dir.file("round.csv");
    std::map<std::string, size_t> outcomes;
    size_t round_trips = 0;
    const size_t first = environment_number("CORVANE_FUZZ_FIRST", 0);
    for (size_t index = first; index < first + cases; ++index) {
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
            CREATE TABLE group_audit (what TEXT);
            CREATE TRIGGER audit_insert AFTER INSERT ON Item BEGIN INSERT INTO audit VALUES ('insert'); END;
            CREATE TRIGGER audit_update AFTER UPDATE ON Item BEGIN INSERT INTO audit VALUES ('update'); END;
            CREATE TRIGGER audit_delete AFTER DELETE ON Item BEGIN INSERT INTO audit VALUES ('delete'); END;
        )sql");
        std::map<std::string, int64_t> raised_for;
        for (const Table& table : study.tables) {
            if (table.trigger) {
                db.execute_raw("CREATE TRIGGER " + table.name + "_audit AFTER INSERT ON " + table.name +
                               " BEGIN INSERT INTO group_audit VALUES ('insert'); END");
            }
            if (table.before_trigger) {
                db.execute_raw("CREATE TRIGGER " + table.name + "_before BEFORE INSERT ON " + table.name +
                               " BEGIN INSERT INTO group_audit VALUES ('before'); END");
            }
            if (!table.raise.empty()) {
                const int64_t id = random.pick(study.items).id;
                db.execute_raw("CREATE TRIGGER " + table.name + "_raise BEFORE INSERT ON " + table.name +
                               " WHEN NEW.id = " + std::to_string(id) + " BEGIN SELECT RAISE(" + table.raise +
                               ", 'refused by trigger'); END");
            }
        }
        for (const Table& table : study.tables) {
            SCOPED_TRACE(table.name);
            ++round_trips;
            const auto before = typed_dump(db, study);
            const std::set<std::string> to_refuse = columns_to_refuse(db, study, table);
            std::string refusal;
            std::string exported;
            try {
                db.export_csv("Item", table.group, path, study.options);
                exported = read_file(path);
                // What the file says is true: every timestamp as an independent formatter writes it.
                EXPECT_EQ(timestamp_cells_differ(db, study, table, exported), "") << exported;
            } catch (const std::runtime_error& error) {
                refusal = error.what();
                EXPECT_EQ(refusal.rfind("Cannot export_csv: ", 0), 0u) << refusal;
            }
            // A trigger that raises for an element's rows may refuse a re-import, which then
            // changes nothing.
            const std::string raised = "Failed to execute statement: refused by trigger";
            bool trigger_refused = false;
            if (refusal.empty()) {
                try {
                    db.import_csv("Item", table.group, path, study.options);
                } catch (const std::runtime_error& error) {
                    refusal = error.what();
                    trigger_refused = !table.raise.empty() && refusal == raised;
                    EXPECT_TRUE(refusal.rfind("Cannot import_csv: ", 0) == 0 || trigger_refused) << refusal;
                }
            }
            // A round trip gives texts back trimmed, blank ones as NULL, and a timestamp in the
            // other standard form in the 'T' form.
            auto expected = before;
            if (refusal.empty()) {
                // A reference keeps its stored spelling; every other cell is read back (the
                // label and a time series' dimension among them).
                std::vector<bool> read = columns_of_kind(table, Kind::REFERENCE);
                read.flip();
                read[0] = false;
                if (table.kind == 'v') {
                    read[1] = false;
                }
                if (table.scenario) {
                    read[2] = false;
                }
                for (auto& line : expected) {
                    if (line.rfind(table.name + "|", 0) == 0) {
                        line = trimmed_texts(line, read);
                        in_t_form(line);
                    }
                }
            }
            // A timestamp given back in the other form is a write; nothing else is.
            const bool rewritten = expected != before;
            std::sort(expected.begin(), expected.end());
            auto after = typed_dump(db, study);
            std::sort(after.begin(), after.end());
            std::vector<std::string> changed;
            std::set_symmetric_difference(after.begin(), after.end(), expected.begin(), expected.end(),
                                          std::back_inserter(changed));
            EXPECT_EQ(after, expected) << ::testing::PrintToString(changed) << "\n"
                                       << (refusal.empty() ? "" : "refused: " + refusal) << "\n" << read_file(path);
            // The same rows in another order change nothing either: a row out of step with the
            // stored ones finds its own stored spellings all the same.
            Generator order(seed * 1000003 + index + 7919 * round_trips);
            if (refusal.empty() && table.kind != 's') {
                const std::string file = shuffled_file(read_file(path), table.kind == 'v', order);
                write_file(path, file);
                EXPECT_NO_THROW(db.import_csv("Item", table.group, path, study.options)) << file;
                auto again = typed_dump(db, study);
                std::sort(again.begin(), again.end());
                EXPECT_EQ(again, after) << file;
            }
            // A group file with a row removed, then with a row given twice.
            if (refusal.empty() && table.kind != 's' && table.raise.empty()) {
                edited_group_files(db, study, table, exported, after, path, order, outcomes);
            }
            if (table.kind == 's' && !rewritten) {
                EXPECT_EQ(db.query_integer("SELECT count(*) FROM audit"), 0)
                    << ::testing::PrintToString(row_texts(db, "SELECT what FROM audit")) << read_file(path);
            }
            EXPECT_FALSE(db.in_transaction());
            EXPECT_EQ(db.query_integer("PRAGMA foreign_keys"), 1);
            // The export refuses exactly where a cell would not read back, naming such a column;
            // the import takes every file the export writes.
            if (to_refuse.empty()) {
                EXPECT_TRUE(refusal.empty() || trigger_refused)
                    << refusal << "\n" << read_file(path)
                    << ::testing::PrintToString(row_texts(db, "SELECT id || ':' || hex(label) FROM Item"));
            } else {
                const bool named = std::any_of(to_refuse.begin(), to_refuse.end(), [&](const std::string& name) {
                    return refusal.find(" in column " + name + " ") != std::string::npos;
                });
                EXPECT_TRUE(refusal.rfind("Cannot export_csv: value ", 0) == 0 && named)
                    << "refused: " << refusal << "\nexpected a refusal of one of: " << ::testing::PrintToString(to_refuse);
            }
            ++outcomes[refusal.empty()    ? "round trip held"
                       : trigger_refused   ? "import refused by a trigger, nothing changed"
                       : to_refuse.empty() ? "unpredicted: " + refusal_kind(refusal)
                                           : "export refused, predicted: " + refusal_reason(refusal)];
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
