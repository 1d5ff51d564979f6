#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "database/database_impl.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_import.h"

namespace corvane {

namespace {

const std::string duplicates_message = "Cannot import_csv: There are duplicate entries in the CSV file.";

// Runs `write` in the import's own transaction. Any failure rolls it back and switches foreign
// keys on again; a unique-constraint failure is reported as duplicate entries.
template <typename Write>
void in_import_transaction(CsvImport& import, Write&& write) {
    Database::Impl& impl = import.database.impl();
    try {
        impl.begin_transaction();
        write();
        impl.commit_transaction();
        import.database.execute_raw("PRAGMA foreign_keys = ON");
    } catch (const std::exception& error) {
        impl.rollback_transaction();
        import.database.execute_raw("PRAGMA foreign_keys = ON");
        if (std::string_view(error.what()).find("UNIQUE constraint") != std::string_view::npos) {
            throw std::runtime_error(duplicates_message);
        }
        throw;
    }
}

int64_t referenced_id(const LabelMap& labels, std::string_view label) {
    return labels.at(std::string(label));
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
int64_t first_new_id(Database& database, const std::string& collection) {
    int64_t highest = database.query_integer("SELECT max(id) FROM " + quote_identifier(collection)).value_or(0);
    if (database.query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").value_or(0) > 0) {
        const auto sequence =
            database.query_integer("SELECT seq FROM sqlite_sequence WHERE name = ?", {Value{collection}});
        highest = std::max(highest, sequence.value_or(0));
    }
    return highest + 1;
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

    database.execute_raw("PRAGMA foreign_keys = OFF");
    in_import_transaction(import, [&] {
        database.execute_raw("DELETE FROM " + table);
        Statement insert(database.impl().db, insert_sql);
        CsvReader reader;
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size());
        import.open_data(reader, row);
        while (reader.next_row(row)) {
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                if (column.name == "id") {
                    params[i] = referenced_id(import.labels, cell);
                } else if (cell.empty()) {
                    params[i] = nullptr;
                } else if (column.name == "vector_index") {
                    params[i] = read_integer(cell).value_or(0);
                } else if (column.referenced != nullptr) {
                    params[i] = referenced_id(*column.referenced, cell);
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

    // Removals must cascade and be refused where a reference forbids them, so foreign keys stay
    // on. Every reference the file makes is to an element that exists (checked above) or, for
    // self-references, is set once every row is in place.
    database.execute_raw("PRAGMA foreign_keys = ON");
    in_import_transaction(import, [&] {
        int64_t next_id = first_new_id(database, collection);

        // The file states every self-reference anew; clearing them first lets an element that
        // only the leaving elements pointed at go.
        for (size_t column : self_references) {
            database.execute("UPDATE " + table + " SET " + quote_identifier(import.columns[column]) + " = NULL");
        }
        std::vector<int64_t> removed;
        for (const auto& [label, id] : import.labels) {
            if (import.file_labels.count(label) == 0) {
                removed.push_back(id);
            }
        }
        std::sort(removed.begin(), removed.end());
        Statement remove(database.impl().db, "DELETE FROM " + table + " WHERE id = ?");
        for (int64_t id : removed) {
            run_bound(remove, {Value{id}});
        }

        Statement update(database.impl().db, "UPDATE " + table + " SET " + assignments + " WHERE id = ?");
        Statement insert(database.impl().db, "INSERT INTO " + table + " (" + insert_columns + ") VALUES (" +
                                                 placeholders(import.columns.size() + 1) + ")");
        LabelMap file_ids;
        std::vector<std::vector<std::pair<int64_t, std::string>>> references(self_references.size());
        CsvReader reader;
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size() + 1);
        // With nothing removed, the engine's own numbering (one above the largest id, or above its
        // sequence) gives the same fresh ids, and appends faster.
        const bool engine_numbers = removed.empty();
        std::vector<std::pair<size_t, std::string>> row_references;
        import.open_data(reader, row);
        while (reader.next_row(row)) {
            const std::string label(import.cell(row, label_index));
            const auto kept = import.labels.find(label);
            // Kept elements are updated in place: their ids and group rows stay.
            const size_t first = kept != import.labels.end() ? 0 : 1;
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
                    value = referenced_id(*column.referenced, cell);
                } else {
                    value = typed_value(import, column, cell);
                }
            }
            int64_t id = 0;
            if (first == 0) {
                id = kept->second;
                params.back() = id;
                run_bound(update, params);
            } else if (engine_numbers) {
                params.front() = nullptr;
                run_bound(insert, params);
                id = sqlite3_last_insert_rowid(database.impl().db);
            } else {
                id = next_id++;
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
            const std::string sql = "UPDATE " + table + " SET " +
                                    quote_identifier(import.columns[self_references[slot]]) + " = ? WHERE id = ?";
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
