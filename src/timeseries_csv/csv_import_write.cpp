#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "database/database_impl.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_import.h"

namespace corvane {

namespace {

const std::string duplicates_message = "Cannot import_csv: There are duplicate entries in the CSV file.";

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
const Value& referenced_value(const CsvImport& import, const LabelMap& labels, std::string_view label) {
    const auto found = labels.find(std::string(label));
    if (found == labels.end()) {
        import.refuse_changed();
    }
    return found->second;
}

// A non-empty cell of an ordinary column as the value it is stored as.
Value typed_value(const CsvImport& import, const CsvColumn& column, std::string_view cell) {
    if (column.timestamp) {
        return normalize_timestamp(std::string(cell), import.options.date_time_format);
    }
    if (column.type == DataType::INTEGER) {
        if (const auto number = read_integer(cell)) {
            return *number;
        }
        return resolve_enum_label(std::string(cell), column.name, import.options);
    }
    if (column.type == DataType::REAL) {
        if (const auto number = read_real(cell)) {
            return *number;
        }
        throw std::runtime_error("Cannot import_csv: Invalid float value '" + std::string(cell) + "' for column '" +
                                 column.name + "'.");
    }
    return std::string(cell);
}

// Cells arrive trimmed, so text is bound as it stands.
void bind_value(Statement& statement, int position, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (sqlite3_bind_text64(statement.handle(), position, text->data(), text->size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8) == SQLITE_OK) {
            return;
        }
    }
    statement.bind(position, value);
}

void run_bound(Statement& statement, const std::vector<Value>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        bind_value(statement, static_cast<int>(i + 1), params[i]);
    }
    struct ResetOnExit {
        Statement& statement;
        ~ResetOnExit() { statement.reset(); }
    } reset_on_exit{statement};
    while (statement.step()) {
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

// The columns of the collection's UNIQUE constraints and indexes, "id" and "label" left out.
std::vector<std::string> unique_columns(Database& database, const std::string& collection) {
    std::vector<std::string> columns;
    for (const auto& index : database.execute("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND "
                                              "origin <> 'pk'",
                                              {Value{collection}})) {
        for (const auto& column :
             database.execute("SELECT name FROM pragma_index_info(?) WHERE name IS NOT NULL", {index[0]})) {
            const std::string name = column.get_string(0).value_or("");
            if (name != "id" && name != "label" && std::find(columns.begin(), columns.end(), name) == columns.end()) {
                columns.push_back(name);
            }
        }
    }
    return columns;
}

}  // namespace

void write_header_only(CsvImport& import) {
    Database& database = import.database;
    const std::string sql = "DELETE FROM " + quote_identifier(import.table.name);
    // A scalar file without rows removes every element, as delete_element would: with foreign
    // keys on, so group rows go with their elements. A group table is simply emptied.
    database.execute_raw(import.table.is_group ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON");
    try {
        database.execute_raw(sql);
        database.execute_raw("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
        database.execute_raw("PRAGMA foreign_keys = ON");
        throw;
    }
}

void write_group_rows(CsvImport& import) {
    Database& database = import.database;
    const std::string table = quote_identifier(import.table.name);
    std::string column_list;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        column_list += (i == 0 ? "" : ", ") + quote_identifier(import.columns[i]);
    }
    const std::string insert_sql =
        "INSERT INTO " + table + " (" + column_list + ") VALUES (" + placeholders(import.columns.size()) + ")";

    reporting_duplicates([&] {
        database.execute_raw("DELETE FROM " + table);
        Statement insert(database.impl().db, insert_sql);
        CsvPass pass(import);
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size());
        while (pass.next_row(row)) {
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                if (column.name == "id") {
                    params[i] = referenced_value(import, import.labels, cell);
                } else if (cell.empty()) {
                    params[i] = nullptr;
                } else if (column.name == "vector_index") {
                    const auto index = read_integer(cell);
                    if (!index) {
                        import.refuse_changed();
                    }
                    params[i] = *index;
                } else if (column.referenced != nullptr) {
                    params[i] = referenced_value(import, *column.referenced, cell);
                } else {
                    params[i] = typed_value(import, column, cell);
                }
            }
            run_bound(insert, params);
        }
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
    std::string assignments;
    std::vector<size_t> self_references;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        const std::string name = quote_identifier(import.columns[i]);
        insert_columns += ", " + name;
        assignments += (i == 0 ? "" : ", ") + name + " = ?";
        if (import.plan[i].self_reference) {
            self_references.push_back(i);
        }
    }
    const size_t label_index = static_cast<size_t>(
        std::find(import.columns.begin(), import.columns.end(), "label") - import.columns.begin());

    // Foreign keys are on: removals cascade and are refused where a reference forbids them. Every
    // reference the file makes is to an element that exists (checked above) or, for
    // self-references, is set once every row is in place.
    reporting_duplicates([&] {
        std::optional<int64_t> next_id = first_new_id(database, collection);

        // The file states every self-reference anew; clearing them first lets an element that
        // only the leaving elements pointed at go.
        for (size_t column : self_references) {
            database.execute("UPDATE " + table + " SET " + quote_identifier(import.columns[column]) + " = NULL");
        }
        std::vector<int64_t> removed;
        std::vector<int64_t> kept;
        for (const auto& [label, id] : import.labels) {
            (import.file_labels.count(label) == 0 ? removed : kept).push_back(std::get<int64_t>(id));
        }
        std::sort(removed.begin(), removed.end());
        Statement remove(db, "DELETE FROM " + table + " WHERE id = ?");
        for (int64_t id : removed) {
            run_bound(remove, {Value{id}});
        }

        // Kept elements first give up their values of UNIQUE columns, so that any final state the
        // constraints allow can be written row by row: a shift of values, or a new element taking
        // a value a kept one leaves. A blob of the element's id is unique and equals no value a
        // file can give; a reference, which a blob would break, is cleared where it may be.
        std::string moves;
        for (const auto& column : unique_columns(database, collection)) {
            const ColumnDefinition* definition = import.definition->get_column(column);
            const char* placeholder = " = CAST(id AS BLOB)";
            if (import.foreign_keys.count(column) > 0) {
                if (definition != nullptr && definition->not_null) {
                    continue;
                }
                placeholder = " = NULL";
            }
            moves += (moves.empty() ? "" : ", ") + quote_identifier(column) + placeholder;
        }
        if (!moves.empty() && !kept.empty()) {
            Statement move(db, "UPDATE " + table + " SET " + moves + " WHERE id = ?");
            for (int64_t id : kept) {
                run_bound(move, {Value{id}});
            }
        }

        Statement update(db, "UPDATE " + table + " SET " + assignments + " WHERE id = ?");
        Statement insert(db, "INSERT INTO " + table + " (" + insert_columns + ") VALUES (" +
                                 placeholders(import.columns.size() + 1) + ")");
        LabelMap file_ids;
        std::vector<std::vector<std::pair<int64_t, std::string>>> references(self_references.size());
        CsvPass pass(import);
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size() + 1);
        // With nothing removed, the engine's own numbering (one above the largest id, or above its
        // sequence) gives the same fresh ids, and appends faster.
        const bool engine_numbers = removed.empty();
        std::vector<std::pair<size_t, std::string>> row_references;
        while (pass.next_row(row)) {
            const std::string label(import.cell(row, label_index));
            const auto kept_label = import.labels.find(label);
            // Kept elements are updated in place: their ids and group rows stay.
            const size_t first = kept_label != import.labels.end() ? 0 : 1;
            row_references.clear();
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                Value& value = params[first + i];
                if (column.self_reference) {
                    value = nullptr;
                    if (!cell.empty()) {
                        const size_t slot = static_cast<size_t>(
                            std::find(self_references.begin(), self_references.end(), i) - self_references.begin());
                        row_references.emplace_back(slot, std::string(cell));
                    }
                } else if (cell.empty()) {
                    value = nullptr;
                } else if (column.referenced != nullptr) {
                    value = referenced_value(import, *column.referenced, cell);
                } else {
                    value = typed_value(import, column, cell);
                }
            }
            int64_t id = 0;
            if (first == 0) {
                id = std::get<int64_t>(kept_label->second);
                params.back() = id;
                run_bound(update, params);
                // The transaction holds the write lock since the ids were read; a row that is not
                // there, or a trigger that skipped it, must not pass for a written row.
                if (sqlite3_changes64(db) != 1) {
                    throw std::runtime_error("Cannot import_csv: element " + label + " could not be updated.");
                }
            } else if (!next_id) {
                throw std::runtime_error("Cannot import_csv: collection " + collection +
                                         " has no id left above its largest for a new element.");
            } else if (engine_numbers) {
                params.front() = nullptr;
                run_bound(insert, params);
                id = sqlite3_last_insert_rowid(db);
            } else {
                id = (*next_id)++;
                params.front() = id;
                run_bound(insert, params);
            }
            if (!self_references.empty()) {
                file_ids.emplace(label, id);
                for (auto& [slot, referenced] : row_references) {
                    references[slot].emplace_back(id, std::move(referenced));
                }
            }
        }

        for (size_t slot = 0; slot < self_references.size(); ++slot) {
            const CsvColumn& column = import.plan[self_references[slot]];
            // A reference stores the column it names; to "id" that is the id itself.
            const std::string target_column = referenced_column(*column.key);
            const std::string value =
                target_column == "id" ? "?" : "(SELECT " + quote_identifier(target_column) + " FROM " + table + " WHERE id = ?)";
            const std::string sql = "UPDATE " + table + " SET " + quote_identifier(column.name) + " = " + value +
                                    " WHERE id = ?";
            for (const auto& [own_id, label] : references[slot]) {
                const auto target = file_ids.find(label);
                if (target == file_ids.end()) {
                    throw std::runtime_error("Cannot import_csv: Could not find an existing element from collection " +
                                             collection + " with label " + label +
                                             ".\nCreate the element before referencing it.");
                }
                database.execute(sql, {target->second, own_id});
            }
        }
    });
}

}  // namespace corvane
