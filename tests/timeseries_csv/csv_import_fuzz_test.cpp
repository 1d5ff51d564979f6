// A seeded differential test of the scalar import. Each case draws a schema (UNIQUE rules that are
// plain, partial, expressions, collated or over a generated column; STRICT, NOT NULL, CHECKs,
// a self-reference, and a Holder collection whose references to the items' code and name cascade,
// immediate or deferred), stored rows, and a file that shifts, rotates, swaps or permutes values,
// edits other columns, removes and adds elements and gives values twice, in shuffled order.
// The oracle never runs the import's code: it builds the final state the file asks for in a
// database of its own with the same schema, and the engine says whether that state holds.
// - A valid file imports exactly, and every holder names the element it named before.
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

// The item columns a file gives, after the label, and the self-reference.
const std::vector<std::string> item_columns{"code", "name", "flag", "share", "lo", "hi"};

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

const std::vector<Rule> all_rules{
    {true, "UNIQUE (code)", {"code"}},
    {true, "UNIQUE (name)", {"name"}},
    {true, "UNIQUE (code, name)", {"code", "name"}},
    {true, "UNIQUE (parent_id)", {"parent_id"}, false, true},
    {false, "(code) WHERE code IS NOT NULL", {"code"}, false, false, {"code"}},
    {false, "(name) WHERE flag", {"name"}, false, false, {"flag"}},
    {false, "(name) WHERE code > 3", {"name"}, false, false, {"code"}},
    {false, "(code) WHERE name IS NULL", {"code"}, false, false, {"name"}},
    {false, "(code, flag) WHERE flag = 1", {"code", "flag"}, false, false, {"flag"}},
    {false, "(lower(name))", {"name"}},
    {false, "(abs(code))", {"code"}},
    {false, "(coalesce(code, -1))", {"code"}},
    {false, "(code + 0, lo)", {"code", "lo"}},
    {false, "(substr(name, 1, 3))", {"name"}},
    {false, "(name COLLATE NOCASE)", {"name"}},
    {false, "(name COLLATE RTRIM, code)", {"name", "code"}},
    {false, "(g)", {"code"}, true},
    {false, "(g, name) WHERE g > 1", {"code", "name"}, true, false, {"code"}},
};

struct Schema {
    std::string sql;
    std::set<std::string> key_columns;
    bool parent = false;
    bool code_not_null = false;
    bool name_not_null = false;
    bool holders = false;
    // A partial rule's WHERE reads a column another part of some key reads: a temporary there may
    // admit the element to the partial rule with a key another element holds.
    bool where_reads_a_key = false;
};

Schema draw_schema(std::mt19937& random) {
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    Schema schema;
    schema.parent = chance(50);
    schema.code_not_null = chance(30);
    schema.name_not_null = chance(30);
    const bool strict = chance(30);
    const int generated = static_cast<int>(random() % 3);
    std::vector<Rule> rules;
    const size_t count = 1 + random() % 3;
    while (rules.size() < count) {
        const Rule& rule = all_rules[random() % all_rules.size()];
        if ((rule.over_generated && generated == 0) || (rule.over_parent && !schema.parent) ||
            std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.text == rule.text; })) {
            continue;
        }
        rules.push_back(rule);
    }
    const char* collations[] = {"", " COLLATE NOCASE", " COLLATE RTRIM"};
    std::string item = "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER";
    item += schema.code_not_null ? " NOT NULL" : "";
    item += chance(30) ? " CHECK (code <> 0)" : "";
    item += std::string(", name TEXT") + (schema.name_not_null ? " NOT NULL" : "") + collations[random() % 3];
    item += ", flag INTEGER NOT NULL CHECK (flag IN (0, 1))";
    item += std::string(", share INTEGER") + (chance(50) ? " NOT NULL" : "") + " CHECK (share BETWEEN 0 AND 100)";
    item += ", lo INTEGER NOT NULL, hi INTEGER NOT NULL";
    if (schema.parent) {
        item += ", parent_id INTEGER REFERENCES Item(id) ON DELETE SET NULL ON UPDATE CASCADE";
    }
    if (generated != 0) {
        item += std::string(", g INTEGER GENERATED ALWAYS AS (abs(code)) ") + (generated == 1 ? "VIRTUAL" : "STORED");
    }
    item += ", CHECK (lo <= hi)";
    std::string indexes;
    bool unique_code = false;
    bool unique_name = false;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].constraint) {
            item += ", " + rules[i].text;
        } else {
            indexes += "CREATE UNIQUE INDEX rule_" + std::to_string(i) + " ON Item" + rules[i].text + ";\n";
        }
        unique_code = unique_code || rules[i].text == "UNIQUE (code)";
        unique_name = unique_name || rules[i].text == "UNIQUE (name)";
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
    if (unique_code || unique_name) {
        schema.holders = true;
        const bool cases = other_letter_cases();
        const auto reference = [&](const char* column) {
            return std::string(" REFERENCES ") + (cases ? "iTEM(" : "Item(") + column + ") ON UPDATE CASCADE ON DELETE " +
                   (chance(50) ? "CASCADE" : "SET NULL") + (chance(50) ? " DEFERRABLE INITIALLY DEFERRED" : "");
        };
        holder = "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, item_code INTEGER" +
                 (unique_code ? reference(cases ? "CODE" : "code") : std::string()) + ", item_name TEXT" +
                 (unique_name ? reference(cases ? "Name" : "name") : std::string()) + ");\n";
    } else {
        holder = "CREATE TABLE Holder (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, item_code INTEGER, "
                 "item_name TEXT);\n";
    }
    schema.sql = "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);\n" + item +
                 indexes + holder;
    return schema;
}

struct ItemRow {
    std::string label;
    std::map<std::string, Cell> cells;
    // The label of the parent, empty for none.
    std::string parent;
};

Cell draw_cell(std::mt19937& random, const std::string& column) {
    const auto pick = [&](std::initializer_list<int64_t> values) { return *(values.begin() + random() % values.size()); };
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
std::vector<std::string> holder_names(sqlite3* db) {
    std::vector<std::string> lines;
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT H.id || '|' || H.label || '|' || quote((SELECT I.label FROM Item I WHERE I.code = "
                       "H.item_code)) || '|' || typeof(H.item_code) || '|' || quote((SELECT I.label FROM Item I "
                       "WHERE I.name = H.item_name)) || '|' || typeof(H.item_name) FROM Holder H ORDER BY H.id",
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
    // Valid files refused as documented: no temporary admitted, or one admitted to a partial rule.
    long stuck = 0;
    long mismatches = 0;
};

void run_case(unsigned seed, Counts& counts) {
    std::mt19937 random(seed);
    const Schema schema = draw_schema(random);
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", schema.sql),
                                        quiet_options());
    sqlite3* handle = db.impl().db;
    db.execute_raw("PRAGMA synchronous = OFF");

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
        for (const auto& column : item_columns) {
            row.cells[column] = draw_cell(random, column);
            values += ", " + row.cells[column].sql();
        }
        if (run(handle, "INSERT INTO Item (id, label, code, name, flag, share, lo, hi) VALUES (" + values + ")")) {
            stored_ids[row.label] = free_ids[i];
            stored.push_back(row);
        }
    }
    if (schema.parent) {
        for (auto& row : stored) {
            if (random() % 2 == 0) {
                const ItemRow& parent = stored[random() % stored.size()];
                if (run(handle, "UPDATE Item SET parent_id = " + std::to_string(stored_ids[parent.label]) +
                                    " WHERE label = '" + row.label + "'")) {
                    row.parent = parent.label;
                }
            }
        }
    }
    for (int i = 0; i < 4 && !stored.empty(); ++i) {
        const ItemRow& named = stored[random() % stored.size()];
        run(handle, "INSERT INTO Holder (id, label, item_code, item_name) VALUES (" + std::to_string(i + 1) + ", 'h" +
                        std::to_string(i) + "', " + named.cells.at("code").sql() + ", " +
                        stored[random() % stored.size()].cells.at("name").sql() + ")");
    }
    // Holders by the item each names now.
    std::map<int64_t, std::pair<std::string, std::string>> holder_items;
    {
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(handle,
                           "SELECT H.id, (SELECT I.label FROM Item I WHERE I.code = H.item_code), (SELECT I.label FROM "
                           "Item I WHERE I.name = H.item_name) FROM Holder H",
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
    for (const auto& column : item_columns) {
        db.execute_raw("CREATE TRIGGER audit_" + column + " AFTER UPDATE OF " + column + " ON Item BEGIN INSERT INTO "
                       "audit_log VALUES (NEW.id, '" + column + "', quote(OLD." + column + "), quote(NEW." + column +
                       ")); END");
    }
    db.execute_raw("CREATE TRIGGER audit_insert AFTER INSERT ON Item BEGIN INSERT INTO audit_log VALUES (NEW.id, "
                   "'insert', NULL, NULL); END; CREATE TRIGGER audit_delete AFTER DELETE ON Item BEGIN INSERT INTO "
                   "audit_log VALUES (OLD.id, 'delete', NULL, NULL); END; CREATE TRIGGER audit_holder AFTER UPDATE ON "
                   "Holder BEGIN INSERT INTO audit_log VALUES (NEW.id, 'holder', quote(OLD.item_code), "
                   "quote(NEW.item_code)); END");
    if (schema.parent) {
        db.execute_raw("CREATE TRIGGER audit_parent AFTER UPDATE OF parent_id ON Item BEGIN INSERT INTO audit_log "
                       "VALUES (NEW.id, 'parent_id', quote(OLD.parent_id), quote(NEW.parent_id)); END");
    }

    // The file: the stored rows, changed.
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
                rows[picked.back()].cells[target] = draw_cell(random, target);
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
                    rows[i].cells[column] = draw_cell(random, column);
                }
                break;
            case 4:  // a removal
                rows.erase(rows.begin() + static_cast<long>(picked.front()));
                break;
            case 5: {  // a new element
                ItemRow row{"n" + std::to_string(added++), {}, {}};
                for (const auto& c : item_columns) {
                    row.cells[c] = draw_cell(random, c);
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
            row.cells[column] = draw_cell(random, column);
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
    std::string csv = "label,code,name,flag,share,lo,hi";
    csv += schema.parent ? ",parent_id\n" : "\n";
    for (const auto& row : file_order) {
        csv += row.label;
        for (const auto& column : item_columns) {
            csv += "," + row.cells.at(column).csv();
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
    run(scratch, schema.sql);
    bool valid = run(scratch, "PRAGMA foreign_keys = ON; BEGIN; PRAGMA defer_foreign_keys = ON;");
    std::map<std::string, const ItemRow*> by_label;
    for (const auto& row : rows) {
        by_label[row.label] = &row;
        std::string values = std::to_string(final_ids[row.label]) + ", '" + row.label + "'";
        for (const auto& column : item_columns) {
            values += ", " + row.cells.at(column).sql();
        }
        values += !schema.parent ? "" : row.parent.empty() ? ", NULL" : ", " + std::to_string(final_ids[row.parent]);
        valid = valid && run(scratch, std::string("INSERT INTO Item (id, label, code, name, flag, share, lo, hi") +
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
                               (std::string("SELECT quote(item_") + column + "), (SELECT on_delete FROM "
                                "pragma_foreign_key_list('Holder') WHERE \"from\" = 'item_" + column +
                                "') FROM Holder WHERE id = " + std::to_string(id)).c_str(),
                               -1, &read, nullptr);
            sqlite3_step(read);
            out = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
            const auto* on_delete = sqlite3_column_text(read, 1);
            const std::string action = on_delete == nullptr ? "" : reinterpret_cast<const char*>(on_delete);
            sqlite3_finalize(read);
            // A value that names no item, or a column without a reference, stays as stored.
            if (label.empty() || action.empty()) {
                continue;
            }
            const auto found = by_label.find(label);
            if (found != by_label.end()) {
                out = found->second->cells.at(column).sql();
                continue;
            }
            // The item goes: CASCADE takes the holder with it, SET NULL lets go.
            const bool cascade = action == "CASCADE";
            out = "NULL";
            holder_gone = holder_gone || cascade;
        }
        if (!holder_gone) {
            valid = valid && run(scratch, "INSERT INTO Holder (id, label, item_code, item_name) VALUES (" +
                                              std::to_string(id) + ", 'h" + std::to_string(id - 1) + "', " + code + ", " +
                                              name + ")");
        }
    }
    valid = valid && run(scratch, "COMMIT");

    const std::vector<std::string> before = dump(handle);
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
        // A column a rule's key reads whose CHECK admits no temporary at all (lo under lo <= hi, a
        // NOT NULL flag) cannot step aside: a valid file that needs it to is refused with the
        // engine's message for that CHECK, and nothing changed.
        const bool stuck = (schema.key_columns.count("lo") > 0 &&
                            failure == "Failed to execute statement: CHECK constraint failed: lo <= hi") ||
                           (schema.key_columns.count("flag") > 0 &&
                            failure == "Failed to execute statement: CHECK constraint failed: flag IN (0, 1)");
        // A temporary that a partial rule's WHERE admits, with a key another element holds there,
        // as documented, with duplicate entries or the engine's message for another kind it refused.
        const bool admitted = schema.where_reads_a_key &&
                              (failure == "Cannot import_csv: There are duplicate entries in the CSV file." ||
                               failure.rfind("Failed to execute statement: cannot store BLOB value in INTEGER", 0) == 0);
        if ((stuck || admitted) && dump(handle) == before) {
            ++counts.stuck;
        } else {
            mismatch = "a valid file was refused: " + failure;
        }
    } else if (dump(handle, "Item") != dump(scratch, "Item")) {
        mismatch = "the items differ from the file";
    } else if (holder_names(handle) != holder_names(scratch)) {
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
                if (!(old.cells.at(column) == row.cells.at(column))) {
                    expected.push_back(old.cells.at(column).sql() + "|" + row.cells.at(column).sql());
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
        run_case(first + static_cast<unsigned>(i), counts);
    }
    std::printf("cases %ld: valid files imported exactly %ld, invalid files refused %ld, valid files refused "
                "as documented %ld, mismatches %ld\n",
                cases, counts.valid, counts.refused, counts.stuck, counts.mismatches);
    EXPECT_EQ(counts.mismatches, 0);
    // Both outcomes are drawn often enough to test something.
    if (cases >= 50) {
        EXPECT_GT(counts.valid, cases / 10);
        EXPECT_GT(counts.refused, cases / 10);
    }
}

}  // namespace
}  // namespace corvane::test
