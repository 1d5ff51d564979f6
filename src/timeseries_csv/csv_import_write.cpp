#include "timeseries_csv/csv_import_write.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>
#include <unordered_set>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "database/database_impl.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/ordered_writes.h"
#include "timeseries_csv/stored_spellings.h"

namespace corvane {

namespace {

// Runs `write`; a unique-constraint failure is reported as duplicate entries. The caller's
// transaction handler rolls back.
template <typename Write>
void reporting_duplicates(Write&& write) {
    try {
        write();
    } catch (const std::exception& error) {
        if (std::string_view(error.what()).find("UNIQUE constraint") != std::string_view::npos) {
            throw std::runtime_error(duplicates_message);
        }
        throw;
    }
}

// A label the checking pass found; only a file changed since then can lack it.
const Value& found_value(const CsvImport& import, const LabelEntry* found) {
    if (found == nullptr) {
        import.refuse_changed();
    }
    return found->value;
}

const Value& referenced_value(const CsvImport& import, const LabelMap& labels, const std::string& table,
                              std::string_view label) {
    return found_value(import, find_label(labels, label, table));
}

// The same for a cell of a column that references another table, from the column's own place.
const Value& referenced_value(const CsvImport& import, const CsvColumn& column, std::string_view label) {
    return found_value(import, find_label(*column.referenced, label, column.referenced_table, column.label_next));
}

// A non-empty cell of an ordinary column as the value it is stored as.
void set_typed_value(const CsvImport& import, const CsvColumn& column, std::string_view cell, Value& value) {
    read_cell(cell, column.name, column.cell_type(), column.labels, import.options.date_time_format, value);
}

// Runs a write of one row of `table`. A row that a conflict clause or a trigger skipped would pass
// for written: a new element would take the last rowid of another, a removed one would stay.
void run_bound(Statement& statement, const std::vector<Value>& params, WriteAction action, const std::string& table) {
    for (size_t i = 0; i < params.size(); ++i) {
        bind_value(statement, static_cast<int>(i + 1), params[i]);
    }
    const BoundRun reset_on_exit(statement);
    while (statement.step()) {
    }
    require_one_change(sqlite3_db_handle(statement.handle()), "import_csv", action, table);
}

// Empties `table`; refused when a trigger kept a row, which would otherwise stand beside the file's.
void delete_every_row(Database& database, const std::string& table) {
    const std::string quoted = quote_identifier(table);
    database.execute_raw("DELETE FROM " + quoted);
    if (database.query_integer("SELECT 1 FROM " + quoted + " LIMIT 1")) {
        refuse_skipped_write("import_csv", WriteAction::DELETE, table);
    }
}

std::string placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "?" : ", ?";
    }
    return text;
}

// A removal follows the schema's ON DELETE rules, as delete_element's does, while the new rows
// take ids above every id the collection held, so no new element inherits a removed one's.
// Nothing when the largest id leaves no room above it.
std::optional<int64_t> first_new_id(Database& database, const std::string& collection) {
    int64_t highest = database.query_integer("SELECT max(id) FROM " + quote_identifier(collection)).value_or(0);
    if (database.query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").value_or(0) > 0) {
        const auto sequence =
            database.query_integer("SELECT seq FROM sqlite_sequence WHERE name = ?", {Value{collection}});
        highest = std::max(highest, sequence.value_or(0));
    }
    if (highest == std::numeric_limits<int64_t>::max()) {
        return std::nullopt;
    }
    return highest + 1;
}

}  // namespace

void write_header_only(CsvImport& import) {
    Database& database = import.database;
    Database::Impl& impl = database.impl();
    // A scalar file without rows removes every element, as delete_element would: with foreign
    // keys on, so group rows go with their elements. A group table is simply emptied. The switch
    // holds only outside a transaction; the transaction undoes a DELETE a trigger cut short.
    database.execute_raw(import.table.is_group ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON");
    try {
        impl.begin_transaction(true);
        try {
            delete_every_row(database, import.table.name);
            impl.commit_transaction();
        } catch (const std::exception&) {
            impl.rollback_transaction();
            throw;
        }
        database.execute_raw("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
        database.execute_raw("PRAGMA foreign_keys = ON");
        throw;
    }
}

void read_group_row(const CsvImport& import, const std::vector<std::string>& row, std::vector<Value>& params) {
    for (size_t i = 0; i < import.plan.size(); ++i) {
        const CsvColumn& column = import.plan[i];
        const std::string_view cell = import.cell(row, i);
        if (column.name == "id") {
            params[i] = referenced_value(import, import.labels, import.collection, cell);
        } else if (cell.empty()) {
            params[i] = nullptr;
        } else if (column.name == "vector_index") {
            const auto index = read_integer(cell);
            if (!index) {
                import.refuse_changed();
            }
            params[i] = *index;
        } else if (column.referenced != nullptr) {
            params[i] = referenced_value(import, column, cell);
        } else {
            set_typed_value(import, column, cell, params[i]);
        }
    }
}

PageCacheForRandomWrites::~PageCacheForRandomWrites() {
    for (const auto& [schema, size] : restore_) {
        sqlite3_exec(db_, ("PRAGMA " + schema + ".cache_size = " + std::to_string(size)).c_str(), nullptr, nullptr,
                     nullptr);
    }
}

void PageCacheForRandomWrites::raise() {
    if (raised_) {
        return;
    }
    raised_ = true;
    constexpr int64_t kibibytes = 16384;
    // The engine's own default: 2,000 KiB.
    constexpr int64_t engine_default_cache_size = -2000;
    for (const std::string schema : {"main", "temp"}) {
        Statement size(db_, "PRAGMA " + schema + ".cache_size");
        Statement page(db_, "PRAGMA " + schema + ".page_size");
        if (!size.step() || !page.step()) {
            continue;
        }
        // A positive size counts pages, a negative one KiB.
        const int64_t held = sqlite3_column_int64(size.handle(), 0);
        const int64_t held_kibibytes = held < 0 ? -held : held * sqlite3_column_int64(page.handle(), 0) / 1024;
        if (held_kibibytes < kibibytes) {
            Statement(db_, "PRAGMA " + schema + ".cache_size = -" + std::to_string(kibibytes)).step();
            // A temporary schema opened by a statement, not by this pragma, reads 0 while its cache
            // has the engine's default size; put back as 0, it would hold next to nothing.
            restore_.emplace_back(schema, held == 0 ? engine_default_cache_size : held);
        }
    }
}

void write_group_rows(CsvImport& import) {
    Database& database = import.database;
    const std::string table = quote_identifier(import.table.name);
    std::string column_list;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        column_list += (i == 0 ? "" : ", ") + quote_identifier(import.columns[i]);
    }
    // ABORT overrides a schema's own conflict clause: REPLACE or IGNORE would drop a row the file
    // gives, where a value given twice must refuse the file.
    const std::string insert_sql =
        "INSERT OR ABORT INTO " + table + " (" + column_list + ") VALUES (" + placeholders(import.columns.size()) + ")";

    const auto id_position =
        static_cast<size_t>(std::find(import.columns.begin(), import.columns.end(), "id") - import.columns.begin());
    reporting_duplicates([&] {
        PageCacheForRandomWrites cache(database.impl().db);
        StoredSpellings spellings(import, table);
        delete_every_row(database, import.table.name);
        Statement insert(database.impl().db, insert_sql);
        CsvPass pass(import);
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size());
        // Rows are stored element by element, in the order of their ids.
        int64_t previous_id = std::numeric_limits<int64_t>::min();
        while (pass.next_row(row)) {
            read_group_row(import, row, params);
            if (const auto* id = id_position < params.size() ? std::get_if<int64_t>(&params[id_position]) : nullptr) {
                if (*id < previous_id && import.page_cache != nullptr) {
                    import.page_cache->raise();
                }
                previous_id = *id;
            }
            spellings.keep_stored(params);
            run_bound(insert, params, WriteAction::INSERT, import.table.name);
        }
        spellings.check_named_values();
    });
}

void write_scalar_rows(CsvImport& import) {
    if (import.duplicate_label) {
        throw std::runtime_error(duplicates_message);
    }
    Database& database = import.database;
    sqlite3* db = database.impl().db;
    const std::string& collection = import.collection;
    const std::string table = quote_identifier(collection);

    std::string insert_columns = "id";
    std::vector<size_t> self_references;
    std::vector<size_t> written;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        insert_columns += ", " + quote_identifier(import.columns[i]);
        (import.plan[i].self_reference ? self_references : written).push_back(i);
    }
    const size_t label_index = static_cast<size_t>(
        std::find(import.columns.begin(), import.columns.end(), "label") - import.columns.begin());

    // Foreign keys are on: removals cascade and are refused where a reference forbids them. Every
    // reference the file makes is to an element that exists (checked above) or, for
    // self-references, is set once every row is in place.
    reporting_duplicates([&] {
        std::optional<int64_t> next_id = first_new_id(database, collection);

        std::vector<int64_t> removed;
        std::vector<int64_t> kept;
        const auto& entries = import.labels.entries();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].folded) {
                continue;
            }
            (import.named[i] != 0 ? kept : removed).push_back(std::get<int64_t>(entries[i].value));
            // Stored twins are never named (the check refused that): all of them go.
            for (const Value& twin : entries[i].twins) {
                removed.push_back(std::get<int64_t>(twin));
            }
        }
        std::sort(removed.begin(), removed.end());
        if (!removed.empty()) {
            std::string ids = "[";
            for (const int64_t id : removed) {
                ids += (ids.size() == 1 ? "" : ",") + std::to_string(id);
            }
            ids += "]";
            // References to a leaving element are let go first, so that removing it neither takes
            // an element with it nor is refused; the file states every self-reference anew.
            for (const size_t column : self_references) {
                const std::string name = quote_identifier(import.columns[column]);
                const std::string target = quote_identifier(referenced_column(*import.plan[column].key));
                const std::string referring = " WHERE " + name + " IN (SELECT " + target + " FROM " + table +
                                              " WHERE id IN (SELECT value FROM json_each(?)))";
                database.execute("UPDATE OR ABORT " + table + " SET " + name + " = NULL" + referring, {Value{ids}});
                // A reference a trigger kept would take its element along, or refuse the removal.
                if (database.query_integer("SELECT 1 FROM " + table + referring + " LIMIT 1", {Value{ids}})) {
                    refuse_skipped_write("import_csv", WriteAction::UPDATE, collection);
                }
            }
            Statement remove(db, "DELETE FROM " + table + " WHERE id = ?");
            for (const int64_t id : removed) {
                run_bound(remove, {Value{id}}, WriteAction::DELETE, collection);
            }
        }

        const std::vector<UniqueRule> rules = unique_rules(import);
        OrderedWrites kept_rows(import, written, self_references, kept, rules);
        // Where a UNIQUE rule holds a self-reference beside other columns, a kept element tells
        // which self-references the file changes (by the label they lead to), so that it can
        // step aside in them too before they are written.
        std::vector<std::unique_ptr<Statement>> stored_references;
        if (kept_rows.later_in_rules()) {
            for (const size_t column : self_references) {
                const std::string name = quote_identifier(import.columns[column]);
                const std::string target = quote_identifier(referenced_column(*import.plan[column].key));
                stored_references.push_back(std::make_unique<Statement>(
                    db, "SELECT trim(P.label, ' ' || char(9, 10, 13)) FROM " + table + " C JOIN " + table + " P ON P." +
                            target + " = C." + name + " WHERE C.id = ? LIMIT 1"));
            }
        }
        Statement insert(db, "INSERT OR ABORT INTO " + table + " (" + insert_columns + ") VALUES (" +
                                 placeholders(import.columns.size() + 1) + ")");
        // With nothing removed, the engine's own numbering (one above the largest id, or above its
        // sequence) gives the same fresh ids, and appends faster.
        const bool engine_numbers = removed.empty();
        // Self-references: the file's labels with their ids, and each row's own id and label.
        std::unordered_map<std::string, int64_t> file_ids;
        std::vector<int64_t> own_ids;
        std::vector<std::string> own_labels;
        const auto insert_new = [&](const std::string& label, std::vector<Value>& params) {
            if (!next_id) {
                throw std::runtime_error("Cannot import_csv: collection " + collection +
                                         " has no id left above its largest for a new element.");
            }
            params.front() = engine_numbers ? Value{nullptr} : Value{*next_id};
            run_bound(insert, params, WriteAction::INSERT, collection);
            const int64_t id = sqlite3_last_insert_rowid(db);
            next_id = id < std::numeric_limits<int64_t>::max() ? std::optional<int64_t>(id + 1) : std::nullopt;
            if (!self_references.empty()) {
                file_ids.emplace(label, id);
            }
            return id;
        };

        // New elements wait for every kept one when a kept one may give up a value they take.
        const bool new_rows_wait = !rules.empty();
        std::vector<std::pair<std::string, std::vector<Value>>> new_rows;
        // Rows added after the kept ones, by their place in `own_ids`.
        std::vector<size_t> new_positions;
        std::vector<std::vector<std::string>> references(self_references.size());
        CsvPass pass(import);
        std::vector<std::string> row;
        RowWrite kept_row;
        std::vector<Value> params(import.columns.size() + 1);
        while (pass.next_row(row)) {
            const std::string_view label = import.cell(row, label_index);
            const LabelEntry* stored = find_label(import.labels, label, collection);
            // Kept elements are updated in place: their ids and group rows stay. New ones are
            // inserted with the id in front.
            std::vector<Value>& values = stored != nullptr ? kept_row.values : params;
            const size_t first = stored != nullptr ? 0 : 1;
            values.resize(import.columns.size() + first);
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                Value& value = values[first + i];
                if (column.self_reference) {
                    value = nullptr;
                } else if (cell.empty()) {
                    value = nullptr;
                } else if (column.referenced != nullptr) {
                    value = referenced_value(import, column, cell);
                } else {
                    set_typed_value(import, column, cell, value);
                }
            }
            for (size_t slot = 0; slot < self_references.size(); ++slot) {
                references[slot].emplace_back(import.cell(row, self_references[slot]));
            }
            if (!self_references.empty()) {
                own_labels.emplace_back(label);
            }
            if (stored != nullptr) {
                kept_row.id = std::get<int64_t>(stored->value);
                kept_row.label.assign(label);
                kept_row.later_changes.clear();
                for (size_t slot = 0; slot < stored_references.size(); ++slot) {
                    Statement& read = *stored_references[slot];
                    sqlite3_bind_int64(read.handle(), 1, kept_row.id);
                    const BoundRun reset_on_exit(read);
                    const Value stored_label = read.step() ? read.column_value(0) : Value{};
                    const auto* text = std::get_if<std::string>(&stored_label);
                    if ((text == nullptr ? std::string() : *text) != references[slot].back()) {
                        kept_row.later_changes.push_back(self_references[slot]);
                    }
                }
                if (!self_references.empty()) {
                    file_ids.emplace(std::string(label), kept_row.id);
                    own_ids.push_back(kept_row.id);
                }
                kept_rows.offer(kept_row);
            } else if (new_rows_wait) {
                new_rows.emplace_back(std::string(label), params);
                if (!self_references.empty()) {
                    new_positions.push_back(own_ids.size());
                    own_ids.push_back(0);
                }
            } else {
                const int64_t id = insert_new(std::string(label), params);
                if (!self_references.empty()) {
                    own_ids.push_back(id);
                }
            }
        }
        kept_rows.finish();
        for (size_t i = 0; i < new_rows.size(); ++i) {
            const int64_t id = insert_new(new_rows[i].first, new_rows[i].second);
            if (!self_references.empty()) {
                own_ids[new_positions[i]] = id;
            }
        }
        if (self_references.empty()) {
            return;
        }

        // Each self-reference as the file gives it, once every element is in place, written the
        // same way: only where it differs, a UNIQUE one after whoever gives its value up.
        std::vector<std::unique_ptr<Statement>> targets;
        for (const size_t column : self_references) {
            // A reference stores the column it names; to "id" that is the id itself.
            const std::string target = referenced_column(*import.plan[column].key);
            targets.push_back(target == "id" ? nullptr
                                             : std::make_unique<Statement>(db, "SELECT " + quote_identifier(target) +
                                                                                   " FROM " + table + " WHERE id = ?"));
        }
        OrderedWrites references_written(import, self_references, {}, own_ids, rules);
        RowWrite reference_row;
        for (size_t i = 0; i < own_ids.size(); ++i) {
            reference_row.id = own_ids[i];
            reference_row.label = own_labels[i];
            reference_row.values.assign(import.columns.size(), Value{});
            for (size_t slot = 0; slot < self_references.size(); ++slot) {
                const std::string& label = references[slot][i];
                if (label.empty()) {
                    continue;
                }
                const auto target = file_ids.find(label);
                if (target == file_ids.end()) {
                    throw std::runtime_error("Cannot import_csv: Could not find an existing element from collection " +
                                             collection + " with label " + label +
                                             ".\nCreate the element before referencing it.");
                }
                Value& value = reference_row.values[self_references[slot]];
                if (targets[slot] == nullptr) {
                    value = target->second;
                    continue;
                }
                Statement& read = *targets[slot];
                sqlite3_bind_int64(read.handle(), 1, target->second);
                const BoundRun reset_on_exit(read);
                value = read.step() ? read.column_value(0) : Value{};
            }
            references_written.offer(reference_row);
        }
        references_written.finish();
    });
}

}  // namespace corvane
