// A seeded differential test of the scalar import. Each case draws a schema (UNIQUE rules that are
// plain constraints with or without ON CONFLICT, plain, partial or expression indexes, collated,
// over two columns, over a generated column or a reference to another collection; STRICT, NOT
// NULL, CHECKs that leave a key column no temporary, CHECKs over two key columns, REAL, date and
// checked TEXT key columns, keyword, quoted and other-case names; BEFORE and AFTER triggers that
// RAISE ABORT, FAIL, ROLLBACK or IGNORE, a DELETE trigger, a trigger on the holders that a cascade
// fires; a self-reference; holders whose references to the items' code and name cascade, or a
// time series of theirs whose references do not, immediate or deferred), stored rows (up to 50
// in a long case, with codes up to 60, where no number temporary fits under a CHECK), and a file
// that shifts, rotates, swaps or permutes values, edits other columns, removes and adds elements
// and gives values twice, in shuffled order. The oracle never runs the import's code: it builds
// the final state the file asks for in a database of its own with the same schema, and the engine
// says whether that state holds.
// - A valid file imports exactly, and every holder names the element it named before.
// - A valid file is refused, with nothing changed, only where the oracle's own in-place writes,
//   in a copy of the stored database, cannot write it either: neither in passes without any
//   temporary, nor with every element stepped aside first in each key column it changes, to each
//   kind of temporary the docs give there in turn. The refusal gives what blocked them: duplicate
//   entries where a write met a value some row holds, else the very message of the engine (a
//   CHECK, NOT NULL or type, naming the column) or of the trigger that a write met.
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
#include "csv_import_fuzz_shapes.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane::test {
namespace {

using namespace fuzz_shapes;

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
    // Valid files the oracle's own writes cannot write either, refused as documented: with
    // duplicate entries where they met a value some row holds, else with the message they met
    // (a CHECK, NOT NULL or type naming the column, or a trigger's own).
    long duplicates = 0;
    long schema_refusal = 0;
    long trigger_refusal = 0;
    long mismatches = 0;
};

// What the oracle's own in-place writes of a valid file came to.
struct Simulation {
    bool written = false;
    // A final write was refused for a value some row holds.
    bool unique_refused = false;
    // Every message of the engine, or of a trigger, that a write met.
    std::set<std::string> messages;
};

// In a copy of the stored database, with the engine's checks on: removed elements go; with
// `temporaries`, every kept element steps aside in each key column it changes, trying each kind
// of temporary the docs give for that column until the engine takes one; then kept elements
// take their final values and new ones are inserted, in passes until none is left or a pass
// writes nothing; self-references last, stepping aside to NULL first under a UNIQUE rule. A
// rollback ends the writes. Independent of the import's code.
Simulation simulate(sqlite3* stored_db, const Schema& schema, const std::vector<ItemRow>& stored,
                    const std::vector<ItemRow>& rows, const std::map<std::string, int64_t>& final_ids,
                    bool temporaries) {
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
    // A write the engine took and did, else its message kept; `ended` once a rollback ended all.
    bool ended = false;
    const auto write = [&](const std::string& sql, const std::string& label) {
        if (ended) {
            return false;
        }
        if (run(sim, sql)) {
            if (sqlite3_changes(sim) == 1 || sql.rfind("UPDATE", 0) != 0 || sql.find("parent_id IS NOT") != std::string::npos) {
                return true;
            }
            // A trigger skipped it.
            result.messages.insert("Cannot import_csv: element " + label + " could not be updated.");
            return false;
        }
        result.messages.insert(sqlite3_errmsg(sim));
        const int code = sqlite3_extended_errcode(sim);
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
            result.unique_refused = true;
        }
        ended = sqlite3_get_autocommit(sim) != 0;
        return false;
    };
    std::map<std::string, const ItemRow*> stored_by_label;
    for (const auto& row : stored) {
        stored_by_label[row.label] = &row;
    }
    std::set<std::string> kept;
    for (const auto& row : rows) {
        kept.insert(row.label);
    }
    for (const auto& row : stored) {
        if (kept.count(row.label) == 0 && !write("DELETE FROM Item WHERE label = '" + row.label + "'", row.label)) {
            return result;
        }
    }
    // Pending writes: the element's label, and its statement.
    std::vector<std::pair<std::string, std::string>> pending;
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
            if (!temporaries || schema.key_columns.count(column) == 0) {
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
                // A number above every number the column holds and every id, one per element.
                const std::string name = schema.sql_name(column);
                kinds.emplace_back(text_column ? "char(26) || id"
                                               : "id + (SELECT max(coalesce(max(CASE WHEN typeof(" + name +
                                                     ") IN ('integer', 'real') THEN " + name +
                                                     " END), 0), max(id)) + 1 - min(id) FROM Item)");
            }
            for (const auto& kind : kinds) {
                if (write("UPDATE OR ABORT Item SET " + schema.sql_name(column) + " = " + kind + " WHERE id = " + id,
                          row.label)) {
                    break;
                }
                if (ended) {
                    return result;
                }
            }
        }
        if (!assignments.empty()) {
            pending.emplace_back(row.label, "UPDATE OR ABORT Item SET " + assignments + " WHERE id = " + id);
        }
    }
    // New elements after every kept one, as the docs say.
    std::stable_partition(pending.begin(), pending.end(),
                          [](const auto& change) { return change.second.rfind("UPDATE", 0) == 0; });
    const auto write_all = [&](std::vector<std::pair<std::string, std::string>>& writes) {
        for (bool progress = true; progress && !writes.empty() && !ended;) {
            progress = false;
            for (auto change = writes.begin(); change != writes.end() && !ended;) {
                if (write(change->second, change->first)) {
                    change = writes.erase(change);
                    progress = true;
                } else {
                    ++change;
                }
            }
        }
    };
    write_all(pending);
    if (!pending.empty()) {
        return result;
    }
    if (schema.parent) {
        std::vector<std::pair<std::string, std::string>> parents;
        for (const auto& row : rows) {
            const std::string id = std::to_string(final_ids.at(row.label));
            const std::string parent = row.parent.empty() ? "NULL" : std::to_string(final_ids.at(row.parent));
            const std::string changed = " WHERE id = " + id + " AND parent_id IS NOT " + parent;
            if (schema.unique_parent && temporaries &&
                !write("UPDATE OR ABORT Item SET parent_id = NULL" + changed, row.label)) {
                return result;
            }
            parents.emplace_back(row.label, "UPDATE OR ABORT Item SET parent_id = " + parent + changed);
        }
        write_all(parents);
        if (!parents.empty()) {
            return result;
        }
    }
    result.written = !ended && run(sim, "COMMIT");
    if (!result.written && !ended) {
        result.messages.insert(sqlite3_errmsg(sim));
    }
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
    const size_t wanted = schema.wide ? 8 + random() % 43 : 2 + random() % 6;
    std::vector<int64_t> free_ids(std::max<size_t>(20, 2 * wanted));
    for (size_t i = 0; i < free_ids.size(); ++i) {
        free_ids[i] = static_cast<int64_t>(i) + 1;
    }
    std::shuffle(free_ids.begin(), free_ids.end(), random);
    for (size_t i = 0; i < wanted; ++i) {
        ItemRow row{"e" + std::to_string(i), {}, {}};
        std::string values = std::to_string(free_ids[i]) + ", '" + row.label + "'";
        for (const auto& column : schema.columns) {
            row.cells[column] = draw_cell(random, column, schema);
            values += ", " + row.cells[column].sql();
        }
        // A trigger may skip the row without a word.
        if (run(handle, "INSERT OR ABORT INTO Item (id, label" + column_list + ") VALUES (" + values + ")") &&
            sqlite3_changes(handle) == 1) {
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
    // The elements the file removes go as the engine lets them (a trigger may keep one).
    std::set<std::string> kept_labels;
    for (const auto& row : rows) {
        kept_labels.insert(row.label);
    }
    for (const auto& row : stored) {
        if (kept_labels.count(row.label) > 0) {
            continue;
        }
        std::string values = std::to_string(stored_ids[row.label]) + ", '" + row.label + "'";
        for (const auto& column : item_columns) {
            values += ", " + row.cells.at(column).sql();
        }
        valid = valid && run(scratch, "INSERT OR ABORT INTO Item (id, label" + column_list + ") VALUES (" + values + ")") &&
                run(scratch, "DELETE FROM Item WHERE label = '" + row.label + "'") && sqlite3_changes(scratch) == 1;
    }
    std::map<std::string, const ItemRow*> by_label;
    for (const auto& row : rows) {
        by_label[row.label] = &row;
        std::string values = std::to_string(final_ids[row.label]) + ", '" + row.label + "'";
        for (const auto& column : item_columns) {
            values += ", " + row.cells.at(column).sql();
        }
        values += !schema.parent ? "" : row.parent.empty() ? ", NULL" : ", " + std::to_string(final_ids[row.parent]);
        valid = valid &&
                run(scratch, "INSERT OR ABORT INTO Item (id, label" + column_list + (schema.parent ? ", parent_id" : "") +
                                 ") VALUES (" + values + ")") &&
                sqlite3_changes(scratch) == 1;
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
        // Excused only where the oracle's own writes, without temporaries and with them, cannot
        // write the file either, and the refusal gives what blocked them: a value some row holds
        // as duplicate entries, else the very message of the engine or trigger that they met.
        const Simulation plain = simulate(before_import.get(), schema, stored, rows, final_ids, false);
        const Simulation aside = simulate(before_import.get(), schema, stored, rows, final_ids, true);
        const std::string prefix = "Failed to execute statement: ";
        const auto met = [&](const std::string& message) {
            return plain.messages.count(message) > 0 || aside.messages.count(message) > 0;
        };
        const bool written = plain.written || aside.written;
        const std::string engine = failure.rfind(prefix, 0) == 0 ? failure.substr(prefix.size()) : std::string();
        const bool trigger = !engine.empty() && met(engine) && schema.triggers.find("'" + engine + "'") != std::string::npos;
        if (!written && unchanged && failure == duplicates && (plain.unique_refused || aside.unique_refused)) {
            ++counts.duplicates;
        } else if (!written && unchanged && trigger) {
            ++counts.trigger_refusal;
        } else if (!written && unchanged && ((!engine.empty() && met(engine)) || met(failure))) {
            ++counts.schema_refusal;
        } else {
            mismatch = std::string("a valid file was refused") + (written ? " that the oracle wrote in place" : "") +
                       (unchanged ? "" : ", and the database changed") + ": " + failure;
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
        ADD_FAILURE() << "seed " << seed << ": " << mismatch << "\n" << schema.sql << schema.triggers << "stored:\n"
                      << ::testing::PrintToString(before) << "\nfile:\n" << csv;
    }
}


struct GroupCounts {
    long valid = 0;
    // Files the import's stated rules refuse before any write: a vector_index out of its 1, 2, 3
    // order, an element or holder no label names, an empty NOT NULL cell.
    long refused = 0;
    // Files whose rows the oracle's own writes cannot write, refused with what blocked them.
    long duplicates = 0;
    long schema_refusal = 0;
    long trigger_refusal = 0;
    long skipped = 0;
    long mismatches = 0;
};

// A seeded differential test of the group import. Each case draws a collection as above, a group
// table of it (see draw_group), stored rows, and a file that replaces the whole table: elements
// left out, rows changed, removed, added and reordered (a vector renumbered 1, 2, 3 in file order,
// now and then not), values and keys given twice, dates in either accepted form, rows of different
// elements interleaved and columns in any order. The oracle never runs the import's code: it
// checks the file's cells by the rules the import states, then in a copy of the stored database
// empties the table and inserts the file's rows in file order by plain SQL, and the engine says
// whether that holds.
// - A valid file imports exactly: every table row by row as the oracle left it.
// - A file the oracle cannot write is refused with what blocked it (duplicate entries where a
//   UNIQUE rule was met, else the engine's or the trigger's message, or the skipped write), and
//   every table byte for byte as before; a file the stated rules refuse, with their message.
void run_group_case(unsigned seed, GroupCounts& counts) {
    std::mt19937 random(seed);
    const Schema schema = draw_schema(random);
    const Group group = draw_group(random);
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"),
                                        write_file(dir.path() / "schema.sql", schema.sql + group.sql), quiet_options());
    sqlite3* handle = db.impl().db;
    db.execute_raw("PRAGMA synchronous = OFF");
    if (!schema.triggers.empty()) {
        db.execute_raw(schema.triggers);
    }
    if (schema.zone) {
        db.execute_raw("INSERT INTO Zone VALUES (1, 'z1'), (2, 'z2'), (3, 'z3')");
    }
    db.execute_raw("INSERT INTO Holder (id, label) VALUES (1, 'h0'), (2, 'h1'), (3, 'h2'), (4, 'h3')");
    std::string column_list;
    for (const auto& column : schema.columns) {
        column_list += ", " + schema.sql_name(column);
    }
    // The items: as many random rows as the engine takes.
    std::map<std::string, int64_t> ids;
    std::vector<std::string> elements;
    const size_t wanted = 2 + random() % 9;
    for (size_t i = 0; elements.size() < wanted && i < 4 * wanted; ++i) {
        const std::string label = "e" + std::to_string(i);
        std::string values = std::to_string(3 * i + 2) + ", '" + label + "'";
        for (const auto& column : schema.columns) {
            values += ", " + draw_cell(random, column, schema).sql();
        }
        if (run(handle, "INSERT OR ABORT INTO Item (id, label" + column_list + ") VALUES (" + values + ")") &&
            sqlite3_changes(handle) == 1) {
            ids[label] = static_cast<int64_t>(3 * i + 2);
            elements.push_back(label);
        }
    }
    if (elements.empty()) {
        return;
    }
    const bool vector = group.kind == Group::VECTOR;
    const bool series = group.kind == Group::TIME_SERIES;
    const auto values_sql = [&](const GroupRow& row) {
        std::string values = std::to_string(ids.at(row.element));
        if (vector) {
            values += ", " + std::to_string(row.key);
        } else if (series) {
            values += ", '" + group_date(row.key) + "'";
        }
        values += ", " + row.amount.sql() + ", " + row.note.sql();
        if (group.holder) {
            values += row.holder.empty() ? ", NULL" : ", " + std::to_string(std::stoll(row.holder.substr(1)) + 1);
        }
        return values;
    };
    std::string insert_columns;
    for (const auto& column : group.columns) {
        insert_columns += (insert_columns.empty() ? "" : ", ") + column;
    }
    const std::string insert = "INSERT OR ABORT INTO " + group.table + " (" + insert_columns + ") VALUES (";
    // Stored rows: up to four per element, whatever the engine takes.
    std::map<std::string, std::vector<GroupRow>> stored;
    for (const auto& element : elements) {
        const size_t count = random() % 5;
        for (size_t i = 0; i < count; ++i) {
            GroupRow row = draw_group_row(random, group, element);
            if (vector) {
                row.key = static_cast<int64_t>(stored[element].size()) + 1;
            }
            if (run(handle, insert + values_sql(row) + ")")) {
                stored[element].push_back(row);
            }
        }
    }
    db.execute_raw("CREATE TABLE levels_log (id, amount, note)");
    if (!group.triggers.empty()) {
        db.execute_raw(group.triggers);
    }

    // The file: the stored rows of each element, changed; some elements left out, others added.
    std::vector<std::pair<std::string, std::vector<GroupRow>>> listed;
    for (const auto& element : elements) {
        std::vector<GroupRow> rows = stored[element];
        if (random() % 5 == 0) {
            continue;
        }
        if (rows.empty() && random() % 2 == 0) {
            continue;
        }
        const size_t changes = random() % 4;
        for (size_t change = 0; change < changes; ++change) {
            const size_t at = rows.empty() ? 0 : random() % rows.size();
            switch (rows.empty() ? 1 : random() % 6) {
                case 0:  // a removal
                    rows.erase(rows.begin() + static_cast<long>(at));
                    break;
                case 1:  // a new row
                    rows.push_back(draw_group_row(random, group, element));
                    break;
                case 2:  // a reordering
                    std::shuffle(rows.begin(), rows.end(), random);
                    break;
                case 3: {  // a value or key given twice
                    const GroupRow& other = rows[random() % rows.size()];
                    const int what = static_cast<int>(random() % 3);
                    (what == 0 ? rows[at].amount : rows[at].note) = what == 0 ? other.amount : other.note;
                    if (what == 2) {
                        rows[at].key = other.key;
                    }
                    break;
                }
                default: {  // changed values
                    const GroupRow fresh = draw_group_row(random, group, element);
                    rows[at].amount = random() % 2 == 0 ? fresh.amount : rows[at].amount;
                    rows[at].note = random() % 2 == 0 ? fresh.note : rows[at].note;
                    rows[at].holder = random() % 3 == 0 ? fresh.holder : rows[at].holder;
                    rows[at].key = series && random() % 3 == 0 ? fresh.key : rows[at].key;
                    break;
                }
            }
        }
        if (rows.empty()) {
            continue;
        }
        // A vector is numbered 1, 2, 3 in file order, as the import states; now and then not.
        for (size_t i = 0; vector && i < rows.size(); ++i) {
            rows[i].key = static_cast<int64_t>(i) + 1;
        }
        if (vector && random() % 25 == 0) {
            rows[random() % rows.size()].key += random() % 2 == 0 ? 1 : -1;
        }
        // A holder no label names.
        if (group.holder && random() % 40 == 0) {
            rows[random() % rows.size()].holder = "h9";
        }
        listed.emplace_back(element, rows);
    }
    if (random() % 40 == 0) {
        GroupRow stranger = draw_group_row(random, group, "nobody");
        stranger.key = 1;
        listed.emplace_back("nobody", std::vector<GroupRow>{stranger});
    }
    // Rows of different elements interleave; each element's own rows keep their order.
    std::vector<GroupRow> file;
    {
        std::vector<size_t> next(listed.size(), 0);
        size_t left = 0;
        for (const auto& entry : listed) {
            left += entry.second.size();
        }
        for (; left > 0; --left) {
            size_t pick = random() % listed.size();
            while (next[pick] == listed[pick].second.size()) {
                pick = (pick + 1) % listed.size();
            }
            file.push_back(listed[pick].second[next[pick]++]);
        }
    }
    std::vector<std::string> header = group.columns;
    if (random() % 3 == 0) {
        std::shuffle(header.begin(), header.end(), random);
    }
    std::string csv;
    for (const auto& column : header) {
        csv += (csv.empty() ? "" : ",") + column;
    }
    csv += "\n";
    for (const auto& row : file) {
        std::string line;
        for (const auto& column : header) {
            std::string cell;
            if (column == "id") {
                // Labels match once trimmed.
                cell = (random() % 20 == 0 ? " " : "") + row.element;
            } else if (column == "vector_index") {
                cell = std::to_string(row.key);
            } else if (column == "date_time") {
                cell = group_date(row.key);
                if (random() % 5 == 0) {
                    cell[10] = ' ';
                }
            } else if (column == "amount") {
                cell = row.amount.csv();
            } else if (column == "note") {
                cell = row.note.csv();
            } else {
                cell = row.holder;
            }
            line += (&column == &header.front() ? "" : ",") + cell;
        }
        csv += line + "\n";
    }

    // The oracle. First the file's cells, by the rules the import states, in its order: a vector's
    // indexes, then every row in file order and its columns in declaration order.
    std::string expected;
    if (vector) {
        std::map<std::string, int64_t> last;
        for (const auto& row : file) {
            if (row.key != ++last[row.element]) {
                expected = "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1.";
                break;
            }
        }
    }
    for (size_t i = 0; i < file.size() && expected.empty(); ++i) {
        const GroupRow& row = file[i];
        for (const auto& column : group.columns) {
            if (column == "id" && ids.count(row.element) == 0) {
                expected = "Cannot import_csv: Element with id " + row.element + " does not exist in collection Item.";
            } else if (column == "amount" && group.amount_not_null && row.amount.kind == Cell::NONE) {
                expected = "Cannot import_csv: Column amount cannot be NULL.";
            } else if (column == "holder_id" && !row.holder.empty() && row.holder == "h9") {
                expected = "Cannot import_csv: Could not find an existing element from collection Holder with label h9.";
            }
            if (!expected.empty()) {
                break;
            }
        }
    }
    const bool checked = !expected.empty();
    // Then the writes, in a copy of the stored database: the table emptied, the file's rows in.
    sqlite3* scratch = nullptr;
    sqlite3_open(":memory:", &scratch);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> scratch_owner(scratch, sqlite3_close);
    if (sqlite3_backup* backup = sqlite3_backup_init(scratch, "main", handle, "main")) {
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    bool unique = false;
    bool trigger = false;
    if (expected.empty()) {
        // The table is emptied as raw SQL, the rows inserted as statements: each says so.
        const auto refused = [&](const std::string& prefix) {
            const int code = sqlite3_extended_errcode(scratch);
            unique = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
            const std::string message = sqlite3_errmsg(scratch);
            trigger = group.triggers.find("'" + message + "'") != std::string::npos;
            expected = unique ? "Cannot import_csv: There are duplicate entries in the CSV file."
                              : prefix + message;
        };
        run(scratch, "PRAGMA foreign_keys = OFF; BEGIN");
        if (!run(scratch, "DELETE FROM " + group.table)) {
            refused("Failed to execute SQL: ");
        } else if (!dump(scratch, group.table).empty()) {
            expected = "Cannot import_csv: a row was not deleted from '" + group.table + "' (ignored by a trigger)";
        }
        for (size_t i = 0; i < file.size() && expected.empty(); ++i) {
            if (!run(scratch, insert + values_sql(file[i]) + ")")) {
                refused("Failed to execute statement: ");
            } else if (sqlite3_changes(scratch) != 1) {
                expected = "Cannot import_csv: no row was inserted into '" + group.table +
                           "' (ignored by a conflict clause or a trigger)";
            }
        }
        if (expected.empty() && !run(scratch, "COMMIT")) {
            refused("Failed to execute statement: ");
        }
    }

    const std::vector<std::string> before = dump(handle);
    std::string failure;
    try {
        db.import_csv("Item", group.name, write_file(dir.path() / "in.csv", csv), {});
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::string mismatch;
    if (expected.empty()) {
        if (!failure.empty()) {
            mismatch = "a file the oracle wrote was refused: " + failure;
        } else if (dump(handle) != dump(scratch)) {
            mismatch = "the tables differ from the oracle's";
        } else {
            ++counts.valid;
        }
    } else if (failure.empty()) {
        mismatch = "a file the oracle could not write was imported; expected: " + expected;
    } else if (dump(handle) != before) {
        mismatch = "a refused file changed the database: " + failure;
    } else if (failure != expected) {
        mismatch = "refused with \"" + failure + "\", expected \"" + expected + "\"";
    } else {
        ++(checked                                               ? counts.refused
           : unique                                              ? counts.duplicates
           : trigger                                             ? counts.trigger_refusal
           : failure.rfind("Failed to execute ", 0) == 0 ? counts.schema_refusal
                                                                 : counts.skipped);
    }
    if (!mismatch.empty()) {
        ++counts.mismatches;
        ADD_FAILURE() << "seed " << seed << ": " << mismatch << "\n" << schema.sql << group.sql << group.triggers
                      << "stored:\n" << ::testing::PrintToString(before) << "\nfile:\n" << csv;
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
    std::printf("cases %ld: valid files imported exactly %ld, invalid files refused %ld, valid files the oracle "
                "cannot write in place refused as documented: duplicate entries %ld, the schema's message %ld, a "
                "trigger's message %ld; mismatches %ld\n",
                cases, counts.valid, counts.refused, counts.duplicates, counts.schema_refusal, counts.trigger_refusal,
                counts.mismatches);
    EXPECT_EQ(counts.mismatches, 0);
    // Both outcomes are drawn often enough to test something.
    if (cases >= 50) {
        EXPECT_GT(counts.valid, cases / 10);
        EXPECT_GT(counts.refused, cases / 10);
    }
}

TEST(CsvImportFuzzTest, TheGroupImportAgreesWithTheEngineOnTheFinalState) {
    const long cases = environment_number("CORVANE_FUZZ_CASES", default_cases);
    const auto first = static_cast<unsigned>(environment_number("CORVANE_FUZZ_SEED", 1));
    GroupCounts counts;
    for (long i = 0; i < cases && counts.mismatches < 5; ++i) {
        SCOPED_TRACE("seed " + std::to_string(first + static_cast<unsigned>(i)));
        run_group_case(first + static_cast<unsigned>(i), counts);
    }
    std::printf("group cases %ld: valid files imported exactly %ld, files the stated rules refuse %ld, files the "
                "oracle cannot write refused as documented: duplicate entries %ld, the schema's message %ld, a "
                "trigger's message %ld, a skipped write %ld; mismatches %ld\n",
                cases, counts.valid, counts.refused, counts.duplicates, counts.schema_refusal, counts.trigger_refusal,
                counts.skipped, counts.mismatches);
    EXPECT_EQ(counts.mismatches, 0);
    if (cases >= 50) {
        EXPECT_GT(counts.valid, cases / 10);
        EXPECT_GT(counts.duplicates + counts.schema_refusal + counts.trigger_refusal, cases / 20);
    }
}

}  // namespace
}  // namespace corvane::test
