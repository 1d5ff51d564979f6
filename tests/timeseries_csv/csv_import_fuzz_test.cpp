// A seeded differential test of the scalar import. Each case draws a schema (UNIQUE rules that are
// plain constraints with or without ON CONFLICT, plain, partial or expression indexes, collated,
// over two columns, over a generated column or a reference to another collection; STRICT, NOT
// NULL, CHECKs that leave a key column no temporary, REAL, date and checked TEXT key columns,
// keyword, quoted and other-case names, BEFORE triggers that RAISE; a self-reference; holders
// whose references to the items' code and name cascade, or a time series of theirs whose
// references do not, immediate or deferred), stored rows, and a file that shifts, rotates, swaps
// or permutes values, edits other columns, removes and adds elements and gives values twice, in
// shuffled order. The oracle never runs the import's code: it builds the final state the file
// asks for in a database of its own with the same schema, and the engine says whether that state
// holds.
// - A valid file imports exactly, and every holder names the element it named before.
// - A valid file is refused, with nothing changed, only where the oracle shows it needs a column
//   to step aside that can hold no temporary: in a copy of the stored database it steps every
//   element aside in each key column it changes, trying each kind of temporary there, and writes
//   the final values in any order; a refusal counts only when that fails and an element left
//   unwritten has a column that took no temporary (or, as documented, a partial rule's WHERE
//   admits a temporary with a held key).
// - Any other file is refused, with every table byte for byte as it was.
// - A column that no rule's key reads goes from its old value straight to its final one.
// - The export of the result re-imports without a write.
// CORVANE_FUZZ_CASES sets the number of cases, CORVANE_FUZZ_SEED the first seed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "csv_fixture.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane::test {
namespace {

// Spells the references to the items in other letter cases (item(CODE) for Item(code)), as the
// engine allows; CORVANE_FUZZ_NAME_CASES=0 keeps the declared spelling.
constexpr bool other_letter_cases_default = true;

bool other_letter_cases() {
    const char* text = std::getenv("CORVANE_FUZZ_NAME_CASES");
    return text == nullptr ? other_letter_cases_default : std::string(text) == "1";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long default_cases = 40;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long default_cases = 40;
#else
constexpr long default_cases = 300;
#endif
#elif !defined(NDEBUG)
constexpr long default_cases = 120;
#else
constexpr long default_cases = 300;
#endif

long environment_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text == nullptr ? fallback : std::strtol(text, nullptr, 10);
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

Cell number(int64_t value) { return {Cell::NUMBER, value, {}}; }
Cell text(const std::string& value) { return {Cell::TEXT, 0, value}; }

// The item columns every file gives, after the label; a case may add zone_id, and the
// self-reference comes last. Each is known here by this name, whatever the schema calls it.
const std::vector<std::string> base_columns{"code", "name", "flag", "share", "lo", "hi"};

// Names quoted as SQL identifiers.
std::string sql_quoted(const std::string& name) { return "\"" + name + "\""; }

struct Rule {
    // A table constraint, or an index's column list and WHERE.
    bool constraint;
    std::string text;
    std::set<std::string> key;
    bool over_generated = false;
    bool over_parent = false;
    // What its WHERE reads.
    std::set<std::string> where = {};
};

// Rule texts name columns as {code}: each is replaced by the schema's spelling of the column.
const std::vector<Rule> all_rules{
    {true, "UNIQUE ({code})", {"code"}},
    {true, "UNIQUE ({name})", {"name"}},
    {true, "UNIQUE ({code}, {name})", {"code", "name"}},
    {true, "UNIQUE (parent_id)", {"parent_id"}, false, true},
    {false, "({code})", {"code"}},
    {false, "({name}, {code})", {"name", "code"}},
    {false, "({code}) WHERE {code} IS NOT NULL", {"code"}, false, false, {"code"}},
    {false, "({name}) WHERE {flag}", {"name"}, false, false, {"flag"}},
    {false, "({name}) WHERE {code} > 3", {"name"}, false, false, {"code"}},
    {false, "({code}) WHERE {name} IS NULL", {"code"}, false, false, {"name"}},
    {false, "({code}, {flag}) WHERE {flag} = 1", {"code", "flag"}, false, false, {"flag"}},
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
    {false, "(g, {name}) WHERE g > 1", {"code", "name"}, true, false, {"code"}},
};

// Rules over the reference to a Zone, drawn only with it.
const std::vector<Rule> zone_rules{
    {true, "UNIQUE (zone_id, {code})", {"zone_id", "code"}},
    {false, "(zone_id)", {"zone_id"}},
    {false, "(zone_id, {name}) WHERE {flag}", {"zone_id", "name"}, false, false, {"flag"}},
};

const char* conflict_clauses[] = {" ON CONFLICT REPLACE", " ON CONFLICT IGNORE", " ON CONFLICT FAIL",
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
    // A partial rule's WHERE reads a column another part of some key reads: a temporary there may
    // admit the element to the partial rule with a key another element holds.
    bool where_reads_a_key = false;

    std::string name(const std::string& column) const {
        const auto found = names.find(column);
        return found == names.end() ? column : found->second;
    }
    std::string sql_name(const std::string& column) const { return sql_quoted(name(column)); }
};

// Replaces each {column} of a rule's text with the DDL's spelling of it.
std::string render(const std::string& text, const std::map<std::string, std::string>& spelling) {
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

Schema draw_schema(std::mt19937& random) {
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
    const char* code_checks[] = {"", "", " CHECK ({code} <> 0)", " CHECK ({code} BETWEEN -3 AND 5)"};
    std::string item = "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, " + spelling["code"] +
                       (schema.code_real ? " REAL" : " INTEGER");
    item += schema.code_not_null ? std::string(" NOT NULL") + (chance(10) ? conflict_clauses[random() % 5] : "") : "";
    item += render(code_checks[random() % 4], spelling);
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
    for (const Rule& rule : rules) {
        for (const auto& column : rule.where) {
            schema.where_reads_a_key = schema.where_reads_a_key ||
                                       (schema.key_columns.count(column) > 0 && rule.key != std::set<std::string>{column});
        }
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
    const char* guards[] = {
        "typeof(NEW.{code}) IN ('blob', 'text')) BEGIN SELECT RAISE(ABORT, 'code must be a number')",
        "NEW.{code} > 50) BEGIN SELECT RAISE(FAIL, 'code out of range')",
        "NEW.{name} IS NULL AND NEW.{flag} = 1) BEGIN SELECT RAISE(ABORT, 'a flagged item needs a name')",
        "typeof(NEW.{name}) = 'blob') BEGIN SELECT RAISE(ABORT, 'name must be text')",
    };
    for (size_t i = 0; i < 4; ++i) {
        if (chance(4)) {
            for (const char* event : {"INSERT", "UPDATE"}) {
                schema.triggers += "CREATE TRIGGER guard_" + std::to_string(i) + "_" + event + " BEFORE " + event +
                                   " ON Item WHEN (" + render(guards[i], spelling) + "; END;\n";
            }
        }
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

Cell draw_cell(std::mt19937& random, const std::string& column, const Schema& schema) {
    const auto pick = [&](std::initializer_list<int64_t> values) { return *(values.begin() + random() % values.size()); };
    if (column == "zone_id") {
        return !schema.zone_not_null && random() % 4 == 0 ? Cell{} : number(pick({1, 2, 3}));
    }
    if (column == "name" && schema.name_dates) {
        return random() % 8 == 0 ? Cell{} : text("2024-01-0" + std::to_string(1 + random() % 6) + "T00:00:00");
    }
    if (column == "code") {
        return random() % 8 == 0 ? Cell{} : number(pick({1, 2, 3, 4, 5, -3}));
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

// Every row of every table as text, in rowid order: what must stay byte for byte when refused.
std::vector<std::string> dump(sqlite3* db, const std::string& only = "") {
    std::vector<std::string> lines;
    std::vector<std::string> tables;
    sqlite3_stmt* names = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &names, nullptr);
    while (sqlite3_step(names) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names, 0)));
    }
    sqlite3_finalize(names);
    for (const auto& table : tables) {
        if (!only.empty() && table != only) {
            continue;
        }
        std::string select;
        sqlite3_stmt* columns = nullptr;
        sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_xinfo('" + table + "')").c_str(), -1, &columns, nullptr);
        while (sqlite3_step(columns) == SQLITE_ROW) {
            select += (select.empty() ? "" : " || '|' || ") + std::string("quote(\"") +
                      reinterpret_cast<const char*>(sqlite3_column_text(columns, 0)) + "\")";
        }
        sqlite3_finalize(columns);
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, ("SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid").c_str(), -1, &rows,
                           nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            lines.push_back(table + ": " + reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
        }
        sqlite3_finalize(rows);
    }
    return lines;
}

// The holders with the labels of the items they name: what a cascade must keep.
std::vector<std::string> holder_names(sqlite3* db, const Schema& schema) {
    std::vector<std::string> lines;
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db,
                       ("SELECT H.id || '|' || quote((SELECT I.label FROM Item I WHERE I." + schema.sql_name("code") +
                        " = H.item_code)) || '|' || typeof(H.item_code) || '|' || quote((SELECT I.label FROM Item I "
                        "WHERE I." + schema.sql_name("name") + " = H.item_name)) || '|' || typeof(H.item_name) FROM " +
                        schema.holder_table + " H ORDER BY H.id").c_str(),
                       -1, &rows, nullptr);
    while (sqlite3_step(rows) == SQLITE_ROW) {
        lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
    }
    sqlite3_finalize(rows);
    return lines;
}

bool run(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

struct Counts {
    long valid = 0;
    long refused = 0;
    // Valid files refused as documented: a column that must step aside takes no temporary.
    long stuck = 0;
    // Valid files refused as documented: a temporary admitted to a partial rule with a held key.
    long admitted = 0;
    long mismatches = 0;
};

// What the oracle's own in-place writes of a valid file came to.
struct Simulation {
    bool written = false;
    // An element left unwritten has a key column it changes that took no temporary.
    bool stuck = false;
};

// In a copy of the stored database, with the engine's checks on: removed elements go; every kept
// element steps aside in each key column it changes, trying each kind of temporary the docs give
// for that column until the engine takes one; then kept elements take their final values and new
// ones are inserted, in passes until none is left or a pass writes nothing; self-references last,
// stepping aside to NULL first under a UNIQUE rule. Independent of the import's code.
Simulation simulate(sqlite3* stored_db, const Schema& schema, const std::vector<ItemRow>& stored,
                    const std::vector<ItemRow>& rows, const std::map<std::string, int64_t>& final_ids) {
    Simulation result;
    sqlite3* sim = nullptr;
    sqlite3_open(":memory:", &sim);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(sim, sqlite3_close);
    sqlite3_backup* backup = sqlite3_backup_init(sim, "main", stored_db, "main");
    if (backup == nullptr) {
        return result;
    }
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (!run(sim, "PRAGMA foreign_keys = ON; BEGIN")) {
        return result;
    }
    std::map<std::string, const ItemRow*> stored_by_label;
    for (const auto& row : stored) {
        stored_by_label[row.label] = &row;
    }
    std::set<std::string> kept;
    for (const auto& row : rows) {
        kept.insert(row.label);
    }
    for (const auto& row : stored) {
        if (kept.count(row.label) == 0 && !run(sim, "DELETE FROM Item WHERE label = '" + row.label + "'")) {
            return result;
        }
    }
    // Pending writes: the element's label, and its statement.
    std::vector<std::pair<std::string, std::string>> pending;
    std::set<std::string> stuck;
    for (const auto& row : rows) {
        const auto old = stored_by_label.find(row.label);
        const std::string id = std::to_string(final_ids.at(row.label));
        if (old == stored_by_label.end()) {
            std::string names = "id, label";
            std::string values = id + ", '" + row.label + "'";
            for (const auto& column : schema.columns) {
                names += ", " + schema.sql_name(column);
                values += ", " + row.cells.at(column).sql();
            }
            pending.emplace_back(row.label, "INSERT OR ABORT INTO Item (" + names + ") VALUES (" + values + ")");
            continue;
        }
        std::string assignments;
        for (const auto& column : schema.columns) {
            if (row.cells.at(column) == old->second->cells.at(column)) {
                continue;
            }
            assignments += (assignments.empty() ? "" : ", ") + schema.sql_name(column) + " = " +
                           row.cells.at(column).sql();
            if (schema.key_columns.count(column) == 0) {
                continue;
            }
            // The kinds of temporary the docs give for the column, in their order.
            const bool reference = column == "zone_id";
            const bool not_null = column == "code"     ? schema.code_not_null
                                  : column == "name"   ? schema.name_not_null
                                  : column == "zone_id" ? schema.zone_not_null
                                                        : true;
            std::vector<std::string> kinds;
            if (!not_null && schema.referenced.count(column) == 0) {
                kinds.emplace_back("NULL");
            }
            if (!reference) {
                kinds.emplace_back("CAST(id AS BLOB)");
                const bool text_column = column == "name";
                kinds.emplace_back(text_column ? "char(26) || id" : "1000000 + id");
            }
            bool aside = false;
            for (const auto& kind : kinds) {
                if (run(sim, "UPDATE OR ABORT Item SET " + schema.sql_name(column) + " = " + kind + " WHERE id = " + id)) {
                    aside = true;
                    break;
                }
            }
            if (!aside) {
                stuck.insert(row.label);
            }
        }
        if (!assignments.empty()) {
            pending.emplace_back(row.label, "UPDATE OR ABORT Item SET " + assignments + " WHERE id = " + id);
        }
    }
    // New elements after every kept one, as the docs say.
    std::stable_partition(pending.begin(), pending.end(),
                          [](const auto& write) { return write.second.rfind("UPDATE", 0) == 0; });
    const auto write_all = [&](std::vector<std::pair<std::string, std::string>>& writes) {
        for (bool progress = true; progress && !writes.empty();) {
            progress = false;
            for (auto write = writes.begin(); write != writes.end();) {
                if (run(sim, write->second)) {
                    write = writes.erase(write);
                    progress = true;
                } else {
                    ++write;
                }
            }
        }
    };
    write_all(pending);
    if (!pending.empty()) {
        result.stuck = std::any_of(pending.begin(), pending.end(), [&](const auto& write) { return stuck.count(write.first) > 0; });
        return result;
    }
    if (schema.parent) {
        std::vector<std::pair<std::string, std::string>> parents;
        for (const auto& row : rows) {
            const std::string id = std::to_string(final_ids.at(row.label));
            const std::string parent = row.parent.empty() ? "NULL" : std::to_string(final_ids.at(row.parent));
            const std::string changed = " WHERE id = " + id + " AND parent_id IS NOT " + parent;
            if (schema.unique_parent && !run(sim, "UPDATE OR ABORT Item SET parent_id = NULL" + changed)) {
                return result;
            }
            parents.emplace_back(row.label, "UPDATE OR ABORT Item SET parent_id = " + parent + changed);
        }
        write_all(parents);
        if (!parents.empty()) {
            return result;
        }
    }
    result.written = run(sim, "COMMIT");
    return result;
}

void run_case(unsigned seed, Counts& counts) {
    std::mt19937 random(seed);
    const Schema schema = draw_schema(random);
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema.sql),
                                        quiet_options());
    sqlite3* handle = db.impl().db;
    db.execute_raw("PRAGMA synchronous = OFF");
    if (!schema.triggers.empty()) {
        db.execute_raw(schema.triggers);
    }
    if (schema.zone) {
        db.execute_raw("INSERT INTO Zone VALUES (1, 'z1'), (2, 'z2'), (3, 'z3')");
    }
    std::string column_list;
    for (const auto& column : schema.columns) {
        column_list += ", " + schema.sql_name(column);
    }

    // Stored items: whatever the engine takes of random rows.
    std::vector<ItemRow> stored;
    std::map<std::string, int64_t> stored_ids;
    std::vector<int64_t> free_ids(20);
    for (int64_t i = 0; i < 20; ++i) {
        free_ids[i] = i + 1;
    }
    std::shuffle(free_ids.begin(), free_ids.end(), random);
    const size_t wanted = 2 + random() % 6;
    for (size_t i = 0; i < wanted; ++i) {
        ItemRow row{"e" + std::to_string(i), {}, {}};
        std::string values = std::to_string(free_ids[i]) + ", '" + row.label + "'";
        for (const auto& column : schema.columns) {
            row.cells[column] = draw_cell(random, column, schema);
            values += ", " + row.cells[column].sql();
        }
        if (run(handle, "INSERT OR ABORT INTO Item (id, label" + column_list + ") VALUES (" + values + ")")) {
            stored_ids[row.label] = free_ids[i];
            stored.push_back(row);
        }
    }
    if (schema.parent) {
        for (auto& row : stored) {
            if (random() % 2 == 0) {
                const ItemRow& parent = stored[random() % stored.size()];
                if (run(handle, "UPDATE OR ABORT Item SET parent_id = " + std::to_string(stored_ids[parent.label]) +
                                    " WHERE label = '" + row.label + "'")) {
                    row.parent = parent.label;
                }
            }
        }
    }
    const bool marks = schema.holder_table != "Holder";
    for (int i = 0; i < 4 && !stored.empty(); ++i) {
        const ItemRow& named = stored[random() % stored.size()];
        const std::string code = named.cells.at("code").sql();
        const std::string name = stored[random() % stored.size()].cells.at("name").sql();
        const std::string holder = std::to_string(i + 1) + ", 'h" + std::to_string(i) + "'";
        if (marks) {
            run(handle, "INSERT INTO Holder (id, label) VALUES (" + holder + ")");
            run(handle, "INSERT OR ABORT INTO " + schema.holder_table + " (id, date_time, item_code, item_name) VALUES (" +
                            std::to_string(i + 1) + ", '2024-01-01T00:00:00', " + code + ", " + name + ")");
        } else {
            run(handle, "INSERT OR ABORT INTO Holder (id, label, item_code, item_name) VALUES (" + holder + ", " + code +
                            ", " + name + ")");
        }
    }
    // Holders by the item each names now.
    std::map<int64_t, std::pair<std::string, std::string>> holder_items;
    {
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(handle,
                           ("SELECT H.id, (SELECT I.label FROM Item I WHERE I." + schema.sql_name("code") +
                            " = H.item_code), (SELECT I.label FROM Item I WHERE I." + schema.sql_name("name") +
                            " = H.item_name) FROM " + schema.holder_table + " H").c_str(),
                           -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            const auto label = [&](int i) {
                const auto* t = sqlite3_column_text(rows, i);
                return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
            };
            holder_items[sqlite3_column_int64(rows, 0)] = {label(1), label(2)};
        }
        sqlite3_finalize(rows);
    }
    db.execute_raw("CREATE TABLE audit_log (id, name, old, new)");
    for (const auto& column : schema.columns) {
        const std::string name = schema.sql_name(column);
        db.execute_raw("CREATE TRIGGER audit_" + column + " AFTER UPDATE OF " + name + " ON Item BEGIN INSERT INTO "
                       "audit_log VALUES (NEW.id, '" + column + "', quote(OLD." + name + "), quote(NEW." + name +
                       ")); END");
    }
    db.execute_raw("CREATE TRIGGER audit_insert AFTER INSERT ON Item BEGIN INSERT INTO audit_log VALUES (NEW.id, "
                   "'insert', NULL, NULL); END; CREATE TRIGGER audit_delete AFTER DELETE ON Item BEGIN INSERT INTO "
                   "audit_log VALUES (OLD.id, 'delete', NULL, NULL); END; CREATE TRIGGER audit_holder AFTER UPDATE ON " +
                   schema.holder_table + " BEGIN INSERT INTO audit_log VALUES (NEW.id, 'holder', "
                   "quote(OLD.item_code), quote(NEW.item_code)); END");
    if (schema.parent) {
        db.execute_raw("CREATE TRIGGER audit_parent AFTER UPDATE OF parent_id ON Item BEGIN INSERT INTO audit_log "
                       "VALUES (NEW.id, 'parent_id', quote(OLD.parent_id), quote(NEW.parent_id)); END");
    }

    // The file: the stored rows, changed.
    const std::vector<std::string>& item_columns = schema.columns;
    std::vector<ItemRow> rows = stored;
    const size_t changes = 1 + random() % 3;
    int added = 0;
    for (size_t change = 0; change < changes && !rows.empty(); ++change) {
        const std::string column = item_columns[random() % item_columns.size()];
        const bool key_column = random() % 3 != 0;
        const std::string keyed =
            key_column && !schema.key_columns.empty()
                ? *std::next(schema.key_columns.begin(), static_cast<long>(random() % schema.key_columns.size()))
                : column;
        const std::string target = keyed == "parent_id" ? column : keyed;
        std::vector<size_t> picked(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            picked[i] = i;
        }
        std::shuffle(picked.begin(), picked.end(), random);
        picked.resize(1 + random() % rows.size());
        switch (random() % 8) {
            case 0:  // a shift: each takes the next one's value, the last a new one
                for (size_t i = 0; i + 1 < picked.size(); ++i) {
                    rows[picked[i]].cells[target] = rows[picked[i + 1]].cells[target];
                }
                rows[picked.back()].cells[target] = draw_cell(random, target, schema);
                break;
            case 1: {  // a rotation
                const Cell first = rows[picked.front()].cells[target];
                for (size_t i = 0; i + 1 < picked.size(); ++i) {
                    rows[picked[i]].cells[target] = rows[picked[i + 1]].cells[target];
                }
                rows[picked.back()].cells[target] = first;
                break;
            }
            case 2: {  // a permutation
                std::vector<Cell> values;
                for (const size_t i : picked) {
                    values.push_back(rows[i].cells[target]);
                }
                std::shuffle(values.begin(), values.end(), random);
                for (size_t i = 0; i < picked.size(); ++i) {
                    rows[picked[i]].cells[target] = values[i];
                }
                break;
            }
            case 3:  // edits
                for (const size_t i : picked) {
                    rows[i].cells[column] = draw_cell(random, column, schema);
                }
                break;
            case 4:  // a removal
                rows.erase(rows.begin() + static_cast<long>(picked.front()));
                break;
            case 5: {  // a new element
                ItemRow row{"n" + std::to_string(added++), {}, {}};
                for (const auto& c : item_columns) {
                    row.cells[c] = draw_cell(random, c, schema);
                }
                rows.push_back(row);
                break;
            }
            case 6:  // a value given twice
                rows[picked.back()].cells[target] = rows[picked.front()].cells[target];
                break;
            default:  // a swap of the whole rule's values
                if (picked.size() >= 2) {
                    for (const auto& c : item_columns) {
                        if (schema.key_columns.count(c) > 0) {
                            std::swap(rows[picked[0]].cells[c], rows[picked[1]].cells[c]);
                        }
                    }
                }
                break;
        }
    }
    // Edits of columns no rule's key reads, beside the changes of the keys.
    for (auto& row : rows) {
        const std::string& column = item_columns[random() % item_columns.size()];
        if (random() % 3 == 0 && schema.key_columns.count(column) == 0) {
            row.cells[column] = draw_cell(random, column, schema);
        }
    }
    if (schema.parent) {
        for (auto& row : rows) {
            const bool gone = std::none_of(rows.begin(), rows.end(), [&](const ItemRow& r) { return r.label == row.parent; });
            if (gone || random() % 4 == 0) {
                row.parent = random() % 3 == 0 ? std::string() : rows[random() % rows.size()].label;
            }
        }
    }
    std::vector<ItemRow> file_order = rows;
    std::shuffle(file_order.begin(), file_order.end(), random);
    // The header names the columns as the schema does.
    std::string csv = "label";
    for (const auto& column : item_columns) {
        csv += "," + schema.name(column);
    }
    csv += schema.parent ? ",parent_id\n" : "\n";
    for (const auto& row : file_order) {
        csv += row.label;
        for (const auto& column : item_columns) {
            const Cell& cell = row.cells.at(column);
            // A zone by its label.
            csv += column == "zone_id" && cell.kind == Cell::NUMBER ? ",z" : ",";
            csv += cell.csv();
        }
        csv += schema.parent ? "," + row.parent + "\n" : "\n";
    }

    // The oracle: the final state in a database of its own, judged by the engine.
    int64_t next_id = 0;
    for (const auto& [label, id] : stored_ids) {
        next_id = std::max(next_id, id);
    }
    std::map<std::string, int64_t> final_ids;
    for (const auto& row : rows) {
        const auto kept = stored_ids.find(row.label);
        if (kept != stored_ids.end()) {
            final_ids[row.label] = kept->second;
        }
    }
    for (const auto& row : file_order) {
        if (final_ids.count(row.label) == 0) {
            final_ids[row.label] = ++next_id;
        }
    }
    sqlite3* scratch = nullptr;
    sqlite3_open(":memory:", &scratch);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> scratch_owner(scratch, sqlite3_close);
    run(scratch, schema.sql + schema.triggers);
    bool valid = run(scratch, "PRAGMA foreign_keys = ON; BEGIN; PRAGMA defer_foreign_keys = ON;");
    if (schema.zone) {
        valid = valid && run(scratch, "INSERT INTO Zone VALUES (1, 'z1'), (2, 'z2'), (3, 'z3')");
    }
    std::map<std::string, const ItemRow*> by_label;
    for (const auto& row : rows) {
        by_label[row.label] = &row;
        std::string values = std::to_string(final_ids[row.label]) + ", '" + row.label + "'";
        for (const auto& column : item_columns) {
            values += ", " + row.cells.at(column).sql();
        }
        values += !schema.parent ? "" : row.parent.empty() ? ", NULL" : ", " + std::to_string(final_ids[row.parent]);
        valid = valid && run(scratch, "INSERT OR ABORT INTO Item (id, label" + column_list +
                                          (schema.parent ? ", parent_id" : "") + ") VALUES (" + values + ")");
    }
    for (const auto& [id, named] : holder_items) {
        std::string code = "NULL";
        std::string name = "NULL";
        bool holder_gone = false;
        for (int part = 0; part < 2; ++part) {
            const std::string& label = part == 0 ? named.first : named.second;
            const char* column = part == 0 ? "code" : "name";
            std::string& out = part == 0 ? code : name;
            sqlite3_stmt* read = nullptr;
            sqlite3_prepare_v2(handle,
                               (std::string("SELECT quote(H.item_") + column + "), K.on_delete, K.on_update FROM " +
                                schema.holder_table + " AS H LEFT JOIN pragma_foreign_key_list('" + schema.holder_table +
                                "') AS K ON K.\"from\" = 'item_" + column + "' WHERE H.id = " + std::to_string(id))
                                   .c_str(),
                               -1, &read, nullptr);
            sqlite3_step(read);
            out = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
            const auto text_of = [&](int i) {
                const auto* t = sqlite3_column_text(read, i);
                return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
            };
            const std::string action = text_of(1);
            const bool follows = text_of(2) == "CASCADE";
            sqlite3_finalize(read);
            // A value that names no item, or a column without a reference, stays as stored.
            if (label.empty() || action.empty()) {
                continue;
            }
            const auto found = by_label.find(label);
            if (found != by_label.end()) {
                // A reference that does not follow an update keeps the value, whoever holds it.
                if (follows) {
                    out = found->second->cells.at(column).sql();
                }
                continue;
            }
            // The item goes: CASCADE takes the holder with it, SET NULL lets go.
            const bool cascade = action == "CASCADE";
            out = "NULL";
            holder_gone = holder_gone || cascade;
        }
        const std::string holder = std::to_string(id) + ", 'h" + std::to_string(id - 1) + "'";
        if (marks) {
            valid = valid && run(scratch, "INSERT INTO Holder (id, label) VALUES (" + holder + ")");
        }
        if (!holder_gone) {
            valid = valid && run(scratch, marks ? "INSERT INTO " + schema.holder_table +
                                                      " (id, date_time, item_code, item_name) VALUES (" +
                                                      std::to_string(id) + ", '2024-01-01T00:00:00', " + code + ", " +
                                                      name + ")"
                                                : "INSERT INTO Holder (id, label, item_code, item_name) VALUES (" +
                                                      holder + ", " + code + ", " + name + ")");
        }
    }
    valid = valid && run(scratch, "COMMIT");

    const std::vector<std::string> before = dump(handle);
    // A copy of the stored database, for the oracle's own in-place writes.
    sqlite3* copy = nullptr;
    sqlite3_open(":memory:", &copy);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> before_import(copy, sqlite3_close);
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", handle, "main")) {
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    const std::string duplicates = "Cannot import_csv: There are duplicate entries in the CSV file.";
    std::string failure;
    try {
        db.import_csv("Item", "", write_file(dir.path() / "in.csv", csv), {});
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::string mismatch;
    if (!valid) {
        if (failure.empty()) {
            mismatch = "an invalid file was imported";
        } else if (dump(handle) != before) {
            mismatch = "a refused file changed the database: " + failure;
        } else {
            ++counts.refused;
        }
    } else if (!failure.empty()) {
        const bool unchanged = dump(handle) == before;
        // The file needs a column to step aside that can hold no temporary: the oracle's own
        // in-place writes fail, and an element they leave has a column that took none. Refused
        // with duplicate entries or the engine's message, and nothing changed.
        const Simulation simulation = simulate(before_import.get(), schema, stored, rows, final_ids);
        const bool message = failure == duplicates || failure.rfind("Failed to execute statement: ", 0) == 0;
        const bool stuck = !simulation.written && simulation.stuck && message;
        // A temporary that a partial rule's WHERE admits, with a key another element holds there,
        // as documented, with duplicate entries or the engine's message for another kind it refused.
        const bool admitted = schema.where_reads_a_key &&
                              (failure == duplicates ||
                               failure.rfind("Failed to execute statement: cannot store BLOB value in INTEGER", 0) == 0);
        if (stuck && unchanged) {
            ++counts.stuck;
        } else if (admitted && unchanged) {
            ++counts.admitted;
        } else {
            mismatch = std::string("a valid file was refused") +
                       (simulation.written ? " that the oracle wrote in place" : "") + ": " + failure;
        }
    } else if (dump(handle, "Item") != dump(scratch, "Item")) {
        mismatch = "the items differ from the file";
    } else if (holder_names(handle, schema) != holder_names(scratch, schema)) {
        mismatch = "a holder names another item";
    } else {
        // A column no rule's key reads goes straight from its old value to its final one.
        for (const auto& row : rows) {
            const auto kept = stored_ids.find(row.label);
            if (kept == stored_ids.end()) {
                continue;
            }
            const ItemRow& old = *std::find_if(stored.begin(), stored.end(), [&](const ItemRow& r) { return r.label == row.label; });
            for (const auto& column : item_columns) {
                if (schema.key_columns.count(column) > 0) {
                    continue;
                }
                std::vector<std::string> expected;
                // A REAL column holds the file's integers as reals.
                const auto stored_text = [&](const Cell& cell) {
                    return cell.sql() + (column == "code" && schema.code_real && cell.kind == Cell::NUMBER ? ".0" : "");
                };
                if (!(old.cells.at(column) == row.cells.at(column))) {
                    expected.push_back(stored_text(old.cells.at(column)) + "|" + stored_text(row.cells.at(column)));
                }
                const auto audit = row_texts(db, "SELECT old || '|' || new FROM audit_log WHERE id = " +
                                                     std::to_string(kept->second) + " AND name = '" + column + "'");
                if (audit != expected) {
                    mismatch = "column " + column + " of " + row.label + " took a temporary";
                }
            }
        }
        // The export re-imports without a write.
        if (mismatch.empty()) {
            db.execute_raw("DELETE FROM audit_log");
            const std::vector<std::string> imported = dump(handle);
            db.export_csv("Item", "", dir.file("out.csv"), {});
            try {
                db.import_csv("Item", "", dir.file("out.csv"), {});
                if (dump(handle) != imported) {
                    mismatch = "the export's re-import wrote";
                }
            } catch (const std::exception& error) {
                mismatch = std::string("the export's re-import was refused: ") + error.what();
            }
        }
        if (mismatch.empty()) {
            ++counts.valid;
        }
    }
    if (!mismatch.empty()) {
        ++counts.mismatches;
        ADD_FAILURE() << "seed " << seed << ": " << mismatch << "\n" << schema.sql << "stored:\n"
                      << ::testing::PrintToString(before) << "\nfile:\n" << csv;
    }
}

TEST(CsvImportFuzzTest, TheImportAgreesWithTheEngineOnTheFinalState) {
    const long cases = environment_number("CORVANE_FUZZ_CASES", default_cases);
    const auto first = static_cast<unsigned>(environment_number("CORVANE_FUZZ_SEED", 1));
    Counts counts;
    for (long i = 0; i < cases && counts.mismatches < 5; ++i) {
        SCOPED_TRACE("seed " + std::to_string(first + static_cast<unsigned>(i)));
        run_case(first + static_cast<unsigned>(i), counts);
    }
    std::printf("cases %ld: valid files imported exactly %ld, invalid files refused %ld, valid files refused "
                "as documented: needing a column that takes no temporary %ld, a temporary a partial rule admits "
                "%ld; mismatches %ld\n",
                cases, counts.valid, counts.refused, counts.stuck, counts.admitted, counts.mismatches);
    EXPECT_EQ(counts.mismatches, 0);
    // Both outcomes are drawn often enough to test something.
    if (cases >= 50) {
        EXPECT_GT(counts.valid, cases / 10);
        EXPECT_GT(counts.refused, cases / 10);
    }
}

}  // namespace
}  // namespace corvane::test
