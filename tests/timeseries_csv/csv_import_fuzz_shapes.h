// The import fuzz test's schemas, group tables, stored rows and cells: the shapes of UNIQUE rules,
// key columns, references and triggers that users write. Drawn from a seeded generator.
#ifndef CORVANE_TESTS_TIMESERIES_CSV_CSV_IMPORT_FUZZ_SHAPES_H
#define CORVANE_TESTS_TIMESERIES_CSV_CSV_IMPORT_FUZZ_SHAPES_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvane::test {
namespace fuzz_shapes {

// Spells the references to the items in other letter cases (item(CODE) for Item(code)), as the
// engine allows; CORVANE_FUZZ_NAME_CASES=0 keeps the declared spelling.
constexpr bool other_letter_cases_default = true;

inline bool other_letter_cases() {
    const char* text = std::getenv("CORVANE_FUZZ_NAME_CASES");
    return text == nullptr ? other_letter_cases_default : std::string(text) == "1";
}

// A cell: nothing, an integer or a text.
struct Cell {
    enum Kind { NONE, NUMBER, TEXT } kind = NONE;
    int64_t number = 0;
    std::string text;

    std::string csv() const { return kind == NONE ? "" : kind == NUMBER ? std::to_string(number) : text; }
    std::string sql() const {
        return kind == NONE ? "NULL" : kind == NUMBER ? std::to_string(number) : "'" + text + "'";
    }
    bool operator==(const Cell& other) const {
        return kind == other.kind && number == other.number && text == other.text;
    }
};

inline Cell number(int64_t value) { return {Cell::NUMBER, value, {}}; }
inline Cell text(const std::string& value) { return {Cell::TEXT, 0, value}; }

// The item columns every file gives, after the label; a case may add zone_id, and the
// self-reference comes last. Each is known here by this name, whatever the schema calls it.
inline const std::vector<std::string> base_columns{"code", "name", "flag", "share", "lo", "hi"};

// Names quoted as SQL identifiers.
inline std::string sql_quoted(const std::string& name) { return "\"" + name + "\""; }

struct Rule {
    // A table constraint, or an index's column list and WHERE.
    bool constraint;
    std::string text;
    // The columns its key reads, through g too; not those only its WHERE reads.
    std::set<std::string> key;
    bool over_generated = false;
    bool over_parent = false;
};

// Rule texts name columns as {code}: each is replaced by the schema's spelling of the column.
inline const std::vector<Rule> all_rules{
    {true, "UNIQUE ({code})", {"code"}},
    {true, "UNIQUE ({name})", {"name"}},
    {true, "UNIQUE ({code}, {name})", {"code", "name"}},
    {true, "UNIQUE (parent_id)", {"parent_id"}, false, true},
    {false, "({code})", {"code"}},
    {false, "({name}, {code})", {"name", "code"}},
    {false, "({code}) WHERE {code} IS NOT NULL", {"code"}},
    {false, "({name}) WHERE {flag}", {"name"}},
    {false, "({name}) WHERE {code} > 3", {"name"}},
    {false, "({code}) WHERE {name} IS NULL", {"code"}},
    {false, "({code}, {flag}) WHERE {flag} = 1", {"code", "flag"}},
    {false, "(lower({name}))", {"name"}},
    {false, "(abs({code}))", {"code"}},
    {false, "(coalesce({code}, -1))", {"code"}},
    {false, "({code} + 0, {lo})", {"code", "lo"}},
    {false, "({code} * 10 + {hi})", {"code", "hi"}},
    {false, "(coalesce({name}, '') || '/' || {code})", {"name", "code"}},
    {false, "(substr({name}, 1, 3))", {"name"}},
    {false, "({name} COLLATE NOCASE)", {"name"}},
    {false, "({name} COLLATE RTRIM, {code})", {"name", "code"}},
    {false, "(g)", {"code"}, true},
    {false, "(g, {name}) WHERE g > 1", {"code", "name"}, true},
};

// Rules over the reference to a Zone, drawn only with it.
inline const std::vector<Rule> zone_rules{
    {true, "UNIQUE (zone_id, {code})", {"zone_id", "code"}},
    {false, "(zone_id)", {"zone_id"}},
    {false, "(zone_id, {name}) WHERE {flag}", {"zone_id", "name"}},
};

inline const char* const conflict_clauses[] = {" ON CONFLICT REPLACE", " ON CONFLICT IGNORE", " ON CONFLICT FAIL",
                                  " ON CONFLICT ROLLBACK", " ON CONFLICT ABORT"};

struct Schema {
    std::string sql;
    // Run after the schema is loaded, and part of the oracle's schema too.
    std::string triggers;
    std::vector<std::string> columns = base_columns;
    // The schema's name of each column (another case, or share as the keyword "order"), and its
    // spelling in the DDL (plain, quoted, bracketed).
    std::map<std::string, std::string> names;
    std::set<std::string> key_columns;
    bool parent = false;
    bool zone = false;
    bool zone_not_null = false;
    bool code_not_null = false;
    bool name_not_null = false;
    bool code_real = false;
    bool name_dates = false;
    bool holders = false;
    // Columns another table refers to: NULL is no temporary there.
    std::set<std::string> referenced;
    // The table that holds the references to the items: Holder, or a time series of it whose
    // references do not follow an update.
    std::string holder_table = "Holder";
    bool unique_parent = false;
    // A long case: up to 50 elements, codes up to 60 and names of their own, so that chains and
    // cycles run long.
    bool wide = false;

    std::string name(const std::string& column) const {
        const auto found = names.find(column);
        return found == names.end() ? column : found->second;
    }
    std::string sql_name(const std::string& column) const { return sql_quoted(name(column)); }
};

// Replaces each {column} of a rule's text with the DDL's spelling of it.
inline std::string render(const std::string& text, const std::map<std::string, std::string>& spelling) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const size_t end = text.find('}', i);
            out += spelling.at(text.substr(i + 1, end - i - 1));
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline Schema draw_schema(std::mt19937& random) {
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    Schema schema;
    schema.parent = chance(50);
    schema.code_not_null = chance(30);
    schema.name_not_null = chance(30);
    schema.zone = chance(8);
    schema.zone_not_null = schema.zone && chance(50);
    schema.code_real = chance(6);
    const int name_kind = chance(6) ? 1 : chance(6) ? 2 : 0;  // 1: dates, 2: TEXT under a CHECK
    schema.name_dates = name_kind == 1;
    if (schema.name_dates) {
        schema.names["name"] = "date_name";
    }
    if (chance(5)) {
        schema.names["share"] = "order";
    }
    if (chance(10)) {
        for (const auto& column : base_columns) {
            if (random() % 2 == 0) {
                std::string other = schema.name(column);
                other[0] = static_cast<char>(other[0] - 'a' + 'A');
                schema.names[column] = other;
            }
        }
    }
    // How the DDL spells each: as it is (a keyword must be quoted), in quotes, brackets or backticks.
    std::map<std::string, std::string> spelling;
    const bool odd_spelling = chance(10);
    for (const auto& column : base_columns) {
        const std::string name = schema.name(column);
        const int form = odd_spelling ? static_cast<int>(random() % 4) : 0;
        const bool keyword = name == "order" || name == "Order";
        spelling[column] = form == 1 || (form == 0 && keyword) ? "\"" + name + "\""
                           : form == 2                                  ? "[" + name + "]"
                           : form == 3                                  ? "`" + name + "`"
                                                                        : name;
    }
    spelling["zone_id"] = "zone_id";
    if (schema.zone) {
        schema.columns.push_back("zone_id");
    }
    const bool strict = chance(30);
    const int generated = static_cast<int>(random() % 3);
    std::vector<Rule> rules;
    if (schema.zone) {
        rules.push_back(zone_rules[random() % zone_rules.size()]);
    }
    const size_t count = rules.size() + 1 + random() % 3;
    while (rules.size() < count) {
        const Rule& rule = all_rules[random() % all_rules.size()];
        if ((rule.over_generated && generated == 0) || (rule.over_parent && !schema.parent) ||
            std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.text == rule.text; })) {
            continue;
        }
        rules.push_back(rule);
    }
    const char* collations[] = {"", " COLLATE NOCASE", " COLLATE RTRIM"};
    schema.wide = chance(25);
    // Up to 60, no number above the codes a long case holds fits.
    const char* code_checks[] = {"", "", " CHECK ({code} <> 0)", " CHECK ({code} BETWEEN -3 AND 5)",
                                 " CHECK ({code} BETWEEN -3 AND 60)"};
    std::string item = "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, " + spelling["code"] +
                       (schema.code_real ? " REAL" : " INTEGER");
    item += schema.code_not_null ? std::string(" NOT NULL") + (chance(10) ? conflict_clauses[random() % 5] : "") : "";
    item += render(code_checks[random() % 5], spelling);
    item += ", " + spelling["name"] + " TEXT" + (schema.name_not_null ? " NOT NULL" : "") + collations[random() % 3];
    if (name_kind == 2) {
        item += render(" CHECK ({name} IN ('a', 'A', 'b', 'B', 'c', 'abx', 'aby', 'd'))", spelling);
    }
    item += ", " + spelling["flag"] + " INTEGER NOT NULL" + render(" CHECK ({flag} IN (0, 1))", spelling);
    item += ", " + spelling["share"] + " INTEGER" + (chance(50) ? " NOT NULL" : "") +
            render(" CHECK ({share} BETWEEN 0 AND 100)", spelling);
    item += ", " + spelling["lo"] + " INTEGER NOT NULL, " + spelling["hi"] + " INTEGER NOT NULL";
    if (schema.parent) {
        item += ", parent_id INTEGER REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE";
    }
    if (schema.zone) {
        item += std::string(", zone_id INTEGER") + (schema.zone_not_null ? " NOT NULL" : "") +
                " REFERENCES Zone(id) ON UPDATE CASCADE ON DELETE CASCADE";
    }
    if (generated != 0) {
        item += ", g INTEGER GENERATED ALWAYS AS (abs(" + spelling["code"] + ")) " +
                (generated == 1 ? "VIRTUAL" : "STORED");
    }
    item += render(", CHECK ({lo} <= {hi})", spelling);
    // CHECKs over two key columns, which a joint step-aside may break where each alone does not.
    if (chance(15)) {
        item += render(", CHECK (NOT (typeof({code}) = 'blob' AND typeof({name}) = 'blob'))", spelling);
    }
    if (chance(15)) {
        item += render(", CHECK ({code} IS NOT NULL OR {name} IS NOT NULL)", spelling);
    }
    std::string indexes;
    bool unique_code = false;
    bool unique_name = false;
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string text = render(rules[i].text, spelling);
        if (rules[i].constraint) {
            item += ", " + text + (chance(15) ? conflict_clauses[random() % 5] : "");
        } else {
            indexes += "CREATE UNIQUE INDEX rule_" + std::to_string(i) + " ON Item" + text + ";\n";
        }
        unique_code = unique_code || rules[i].text == "UNIQUE ({code})";
        unique_name = unique_name || rules[i].text == "UNIQUE ({name})";
        schema.unique_parent = schema.unique_parent || rules[i].over_parent;
        schema.key_columns.insert(rules[i].key.begin(), rules[i].key.end());
    }
    item += strict ? ") STRICT;\n" : ");\n";
    std::string holder;
    const bool cases = other_letter_cases();
    // A reference to a column of the items, spelled in another case where asked.
    const auto target = [&](const std::string& column) {
        std::string name = schema.name(column);
        if (cases) {
            name[0] = static_cast<char>(name[0] ^ 0x20);
        }
        return (cases ? "iTEM(" : "Item(") + sql_quoted(name) + ")";
    };
    if ((unique_code || unique_name) && chance(20)) {
        // References that do not follow an update, only a time series may hold.
        schema.holders = true;
        schema.holder_table = "Holder_time_series_marks";
        const auto reference = [&](const std::string& column) {
            return " REFERENCES " + target(column) + " ON DELETE " + (chance(50) ? "CASCADE" : "SET NULL") +
                   (chance(50) ? " DEFERRABLE INITIALLY DEFERRED" : "");
        };
        holder = "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                 "CREATE TABLE Holder_time_series_marks (id INTEGER NOT NULL REFERENCES Holder(id) ON DELETE CASCADE "
                 "ON UPDATE CASCADE, date_time TEXT NOT NULL, item_code INTEGER" +
                 (unique_code ? reference("code") : std::string()) + ", item_name TEXT" +
                 (unique_name ? reference("name") : std::string()) + ", PRIMARY KEY (id, date_time));\n";
    } else if (unique_code || unique_name) {
        schema.holders = true;
        const auto reference = [&](const std::string& column) {
            return " REFERENCES " + target(column) + " ON UPDATE CASCADE ON DELETE " +
                   (chance(50) ? "CASCADE" : "SET NULL") + (chance(50) ? " DEFERRABLE INITIALLY DEFERRED" : "");
        };
        holder = "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, item_code INTEGER" +
                 (unique_code ? reference("code") : std::string()) + ", item_name TEXT" +
                 (unique_name ? reference("name") : std::string()) + ");\n";
    } else {
        holder = "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, item_code INTEGER, "
                 "item_name TEXT);\n";
    }
    if (schema.holders) {
        if (unique_code) {
            schema.referenced.insert("code");
        }
        if (unique_name) {
            schema.referenced.insert("name");
        }
    }
    // BEFORE triggers that refuse some values on insert and update alike, so the oracle's final
    // state meets them too; they may leave a key column fewer temporaries, or none.
    struct Guard {
        const char* timing;
        const char* text;
    };
    const Guard guards[] = {
        {"BEFORE", "typeof(NEW.{code}) IN ('blob', 'text')) BEGIN SELECT RAISE(ABORT, 'code must be a number')"},
        {"BEFORE", "NEW.{code} > 50) BEGIN SELECT RAISE(FAIL, 'code out of range')"},
        {"BEFORE", "NEW.{name} IS NULL AND NEW.{flag} = 1) BEGIN SELECT RAISE(ABORT, 'a flagged item needs a name')"},
        {"BEFORE", "typeof(NEW.{name}) = 'blob') BEGIN SELECT RAISE(ABORT, 'name must be text')"},
        {"BEFORE", "typeof(NEW.{code}) = 'blob') BEGIN SELECT RAISE(ROLLBACK, 'code must not be a blob')"},
        // Skips a temporary, or a final value, without a word.
        {"BEFORE", "typeof(NEW.{name}) = 'blob') BEGIN SELECT RAISE(IGNORE)"},
        {"BEFORE", "NEW.{share} = 95) BEGIN SELECT RAISE(IGNORE)"},
        // Sees the row as written.
        {"AFTER", "NEW.{code} = 4 AND NEW.{lo} = 5) BEGIN SELECT RAISE(ABORT, 'code 4 with lo 5')"},
        {"AFTER", "typeof(NEW.{code}) = 'null' AND NEW.{hi} = 0) BEGIN SELECT RAISE(ROLLBACK, 'no code with hi 0')"},
    };
    for (size_t i = 0; i < std::size(guards); ++i) {
        if (chance(4)) {
            for (const char* event : {"INSERT", "UPDATE"}) {
                schema.triggers += "CREATE TRIGGER guard_" + std::to_string(i) + "_" + event + " " + guards[i].timing +
                                   " " + event + " ON Item WHEN (" + render(guards[i].text, spelling) + "; END;\n";
            }
        }
    }
    if (chance(4)) {
        schema.triggers += render("CREATE TRIGGER stays BEFORE DELETE ON Item WHEN OLD.{code} = 2 BEGIN "
                                  "SELECT RAISE(ABORT, 'an item coded 2 stays'); END;\n",
                                  spelling);
    }
    // Fired through a cascade from the items' codes.
    if (schema.holders && chance(15)) {
        schema.triggers += "CREATE TRIGGER holder_guard BEFORE UPDATE ON " + schema.holder_table +
                           " WHEN typeof(NEW.item_code) = 'blob' BEGIN SELECT RAISE(" +
                           (chance(50) ? "ROLLBACK" : "ABORT") + ", 'a holder names no blob'); END;\n";
    }
    const std::string zone = schema.zone ? "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n"
                                         : std::string();
    schema.sql = "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n" + zone + item +
                 indexes + holder;
    return schema;
}

struct ItemRow {
    std::string label;
    std::map<std::string, Cell> cells;
    // The label of the parent, empty for none.
    std::string parent;
};

inline Cell draw_cell(std::mt19937& random, const std::string& column, const Schema& schema) {
    const auto pick = [&](std::initializer_list<int64_t> values) { return *(values.begin() + random() % values.size()); };
    if (column == "zone_id") {
        return !schema.zone_not_null && random() % 4 == 0 ? Cell{} : number(pick({1, 2, 3}));
    }
    if (column == "name" && schema.name_dates) {
        return random() % 8 == 0 ? Cell{} : text("2024-01-0" + std::to_string(1 + random() % 6) + "T00:00:00");
    }
    if (column == "code") {
        if (schema.wide) {
            return random() % 16 == 0 ? Cell{} : number(1 + static_cast<int64_t>(random() % 60));
        }
        return random() % 8 == 0 ? Cell{} : number(pick({1, 2, 3, 4, 5, -3}));
    }
    if (column == "name" && schema.wide && random() % 2 == 0) {
        return text("n" + std::to_string(random() % 60));
    }
    if (column == "name") {
        const char* names[] = {"a", "A", "b", "B", "c", "abx", "aby", "d"};
        return random() % 8 == 0 ? Cell{} : text(names[random() % 8]);
    }
    if (column == "flag") {
        return number(pick({0, 1, 1, 0, 1, 2}));
    }
    if (column == "share") {
        return random() % 8 == 0 ? Cell{} : number(pick({0, 50, 90, 100, 95, 85, 101}));
    }
    return number(pick({0, 1, 2, 3, 5, 5}));
}

// A group table of the items, imported from a file that replaces all its rows: a vector keyed by
// vector_index, a set, or a time series keyed by date_time, with an integer and a text value and a
// reference to a holder, under UNIQUE rules, CHECKs and triggers of its own.
struct Group {
    enum Kind { VECTOR, SET, TIME_SERIES } kind = VECTOR;
    std::string name;
    std::string table;
    std::string sql;
    std::string triggers;
    // In declaration order.
    std::vector<std::string> columns;
    bool amount_not_null = false;
    bool holder = false;
};

// A row of the group: its element's label, its key (a vector_index or a day of January 2024) and
// its values; the holder by label, empty for none.
struct GroupRow {
    std::string element;
    int64_t key = 0;
    Cell amount;
    Cell note;
    std::string holder;
};

inline std::string group_date(int64_t day) { return "2024-01-0" + std::to_string(day) + "T00:00:00"; }

inline Group draw_group(std::mt19937& random) {
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    Group group;
    group.kind = static_cast<Group::Kind>(random() % 3);
    group.name = "levels";
    group.table = std::string("Item_") +
                  (group.kind == Group::VECTOR ? "vector_" : group.kind == Group::SET ? "set_" : "time_series_") +
                  group.name;
    group.amount_not_null = chance(25);
    group.holder = chance(60);
    group.columns = {"id"};
    std::string sql = "CREATE TABLE " + group.table +
                      " (id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE";
    if (group.kind == Group::VECTOR) {
        group.columns.emplace_back("vector_index");
        sql += ", vector_index INTEGER NOT NULL";
    } else if (group.kind == Group::TIME_SERIES) {
        group.columns.emplace_back("date_time");
        sql += ", date_time TEXT NOT NULL";
    }
    group.columns.emplace_back("amount");
    sql += std::string(", amount INTEGER") + (group.amount_not_null ? " NOT NULL" : "") +
           (chance(40) ? " CHECK (amount BETWEEN 0 AND 8)" : "");
    group.columns.emplace_back("note");
    sql += std::string(", note TEXT") + (chance(25) ? " COLLATE NOCASE" : "");
    if (group.holder) {
        group.columns.emplace_back("holder_id");
        sql += ", holder_id INTEGER REFERENCES Holder(id) ON UPDATE CASCADE ON DELETE SET NULL";
    }
    if (chance(20)) {
        sql += ", CHECK (amount IS NOT NULL OR note IS NOT NULL)";
    }
    if (group.kind == Group::VECTOR) {
        sql += ", PRIMARY KEY (id, vector_index)";
    } else if (group.kind == Group::TIME_SERIES) {
        sql += ", PRIMARY KEY (id, date_time)";
    } else {
        sql += ", UNIQUE (id, amount, note)";
    }
    // UNIQUE rules beside the key: within an element, across elements, partial, by expression.
    const char* const rules[] = {
        ", UNIQUE (id, amount)",
        ", UNIQUE (amount, note)",
        "CREATE UNIQUE INDEX levels_note ON {table} (id, note COLLATE NOCASE);\n",
        "CREATE UNIQUE INDEX levels_high ON {table} (amount) WHERE amount > 5;\n",
        "CREATE UNIQUE INDEX levels_lower ON {table} (id, lower(note));\n",
    };
    std::string indexes;
    if (chance(50)) {
        const std::string rule = rules[random() % std::size(rules)];
        if (rule[0] == ',') {
            sql += rule;
        } else {
            indexes += render(rule, {{"table", group.table}});
        }
    }
    sql += chance(20) ? ") STRICT;\n" : ");\n";
    group.sql = sql + indexes;
    // Triggers that refuse or skip a row the file gives, or keep a stored row the import removes.
    const char* const guards[] = {
        "BEFORE INSERT ON {table} WHEN NEW.amount = 7 BEGIN SELECT RAISE(ABORT, 'an amount of 7 is refused')",
        "BEFORE INSERT ON {table} WHEN NEW.note = 'x' BEGIN SELECT RAISE(FAIL, 'a note x is refused')",
        ("AFTER INSERT ON {table} WHEN NEW.amount = 6 AND NEW.note IS NULL BEGIN SELECT RAISE(ROLLBACK, "
         "'an amount of 6 needs a note')"),
        "BEFORE INSERT ON {table} WHEN NEW.amount = 5 AND NEW.note = 'c' BEGIN SELECT RAISE(IGNORE)",
        "BEFORE DELETE ON {table} WHEN OLD.amount = 8 BEGIN SELECT RAISE(ABORT, 'an amount of 8 stays')",
        "BEFORE DELETE ON {table} WHEN OLD.note = 'keep' BEGIN SELECT RAISE(IGNORE)",
        // Records every row written, in the order written.
        "AFTER INSERT ON {table} BEGIN INSERT INTO levels_log VALUES (NEW.id, NEW.amount, NEW.note)",
    };
    for (size_t i = 0; i < std::size(guards); ++i) {
        if (chance(i + 1 == std::size(guards) ? 40 : 12)) {
            group.triggers += "CREATE TRIGGER levels_" + std::to_string(i) + " " +
                              render(guards[i], {{"table", group.table}}) + "; END;\n";
        }
    }
    return group;
}

inline GroupRow draw_group_row(std::mt19937& random, const Group& group, const std::string& element) {
    GroupRow row;
    row.element = element;
    row.key = 1 + static_cast<int64_t>(random() % 9);
    const int64_t amounts[] = {0, 1, 2, 3, 5, 6, 7, 8, 9};
    row.amount = !group.amount_not_null && random() % 8 == 0 ? Cell{} : number(amounts[random() % 9]);
    const char* notes[] = {"a", "A", "b", "c", "x", "keep"};
    row.note = random() % 8 == 0 ? Cell{} : text(notes[random() % 6]);
    if (group.holder && random() % 4 != 0) {
        row.holder = "h" + std::to_string(random() % 4);
    }
    return row;
}

}  // namespace fuzz_shapes
}  // namespace corvane::test

#endif
