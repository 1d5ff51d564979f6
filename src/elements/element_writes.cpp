/*
 * Turns an element's foreign-key labels into stored values and writes its array attributes into
 * group tables, for both creation and update. resolve_element passes every scalar and array value
 * through resolve_value. check_element_arrays then routes the arrays to tables and validates types
 * and lengths before any write. insert_element_arrays writes each table through insert_group_rows,
 * which in replace mode first deletes the element's old rows. Every statement runs through
 * run_cached, with table and column names quoted.
 */
#include "elements/element_writes.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "database/identifier.h"
#include "database/type_validator.h"

namespace corvane {

// Takes the statement for this SQL text from the connection's cache and runs it with the given
// parameters bound.
Result run_cached(Database::Impl& impl, const std::string& sql, const std::vector<Value>& params) {
    return impl.cached_statement(sql).run(params);
}

const char* group_table_noun(GroupTableType type) {
    switch (type) {
        case GroupTableType::VECTOR:
            return "vector";
        case GroupTableType::SET:
            return "set";
        case GroupTableType::TIME_SERIES:
            return "time series";
    }
    // Reached only when the enum holds a value the switch does not name; the message carries its
    // numeric value.
    throw std::runtime_error("Cannot group_table_noun: unknown group table type " +
                             std::to_string(static_cast<int32_t>(type)));
}

Value resolve_value(Database::Impl& impl, const TableDefinition& table, const std::string& column, const Value& value) {
    // Only strings can be labels. Integers, doubles and nulls pass unchanged, so an id given
    // directly is never looked up.
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) {
        return value;
    }
    // The first foreign key declared on this column decides, because the loop returns from inside.
    for (const auto& foreign_key : table.foreign_keys) {
        if (foreign_key.from_column != column) {
            continue;
        }
        // The target comes from the catalogue, spelled as the key wrote it; only a table the
        // schema holds may enter SQL text.
        const TableDefinition* target = find_declared_table(*impl.schema, foreign_key.to_table);
        if (target == nullptr) {
            throw std::runtime_error("Cannot resolve attribute: '" + column + "' references table '" +
                                     foreign_key.to_table + "', which is not in the loaded schema");
        }
        // The key stores the column it names (a label, a code), or the id when it names none.
        const std::string stored = foreign_key.to_column.empty() ? "id" : foreign_key.to_column;
        // With no target column named, the query is SELECT "id" FROM "<target>" WHERE label = ?,
        // bound to the given string.
        const Result found = run_cached(
            impl, "SELECT " + quote_identifier(stored) + " FROM " + quote_identifier(target->name) + " WHERE label = ?",
            {value});
        // A label that matches nothing, or whose stored value is null, is refused. When several
        // rows match, the first one returned is used.
        if (found.empty() || std::holds_alternative<std::nullptr_t>(found[0][0])) {
            throw std::runtime_error("Failed to resolve label '" + *text + "' to ID in table '" + target->name + "'");
        }
        return found[0][0];
    }
    // A string in an INTEGER column that is not a foreign key is refused here rather than stored
    // as text. Columns of other types keep the string.
    if (table.get_data_type(column) == DataType::INTEGER) {
        throw std::runtime_error("Cannot resolve attribute: '" + column + "' is INTEGER but received string '" + *text +
                                 "' (not a foreign key)");
    }
    return value;
}

ResolvedElement resolve_element(Database::Impl& impl, const std::string& collection, const Element& element) {
    const Schema& schema = *impl.schema;
    // Both callers run require_collection first, so the collection's table is dereferenced without
    // a check.
    const TableDefinition& collection_table = *schema.get_table(collection);

    ResolvedElement resolved;
    for (const auto& [name, value] : element.scalars()) {
        resolved.scalars.emplace(name, resolve_value(impl, collection_table, name, value));
    }
    for (const auto& [name, values] : element.arrays()) {
        const TableDefinition* resolution_table = nullptr;
        // Labels are resolved against the first table this call returns that the schema holds,
        // although the writes go to every matching table.
        for (const auto& [table_name, type] : schema.find_all_tables_for_column(collection, name)) {
            if ((resolution_table = schema.get_table(table_name)) != nullptr) {
                break;
            }
        }
        if (resolution_table == nullptr) {
            // Whether an unrouted array is an error is decided when the arrays are written.
            resolved.arrays.emplace(name, values);
            continue;
        }
        std::vector<Value> resolved_values;
        resolved_values.reserve(values.size());
        for (const Value& value : values) {
            resolved_values.push_back(resolve_value(impl, *resolution_table, name, value));
        }
        resolved.arrays.emplace(name, std::move(resolved_values));
    }
    return resolved;
}

GroupTableWrites check_element_arrays(Database::Impl& impl, const char* operation, const std::string& collection,
                                      const std::map<std::string, std::vector<Value>>& arrays, bool replace) {
    GroupTableWrites writes;
    for (const auto& [name, values] : arrays) {
        // On creation an empty array has nothing to write; on update it empties its tables.
        if (values.empty() && !replace) {
            continue;
        }
        const auto tables = impl.schema->find_all_tables_for_column(collection, name);
        if (tables.empty()) {
            throw std::runtime_error(std::string("Cannot ") + operation + ": array '" + name +
                                     "' does not match any vector, set, or time series table in collection '" +
                                     collection + "'");
        }
        for (const auto& [table_name, type] : tables) {
            // The id and a vector row's position come from the element; the engine would keep the
            // first of two same-named columns and silently drop the array's values.
            if (name == "id" || (type == GroupTableType::VECTOR && name == "vector_index")) {
                throw std::runtime_error(std::string("Cannot ") + operation + ": array '" + name +
                                         "' names a column filled by the library in table '" + table_name + "'");
            }
            // The entry is created on first use. An array whose name several tables share gets a
            // pointer in each of them.
            GroupTableWrite& write = writes[table_name];
            write.type = type;
            write.columns[name] = &values;
        }
    }
    for (auto& [table_name, write] : writes) {
        const char* noun = group_table_noun(write.type);
        std::optional<size_t> length;
        // Columns a with 3 values and b with 2 fail here. An empty array skips type validation but
        // still counts as length 0, so on update it cannot sit beside a non-empty one in the same
        // table.
        for (const auto& [column, values] : write.columns) {
            if (!values->empty()) {
                impl.type_validator->validate_array(operation, table_name, column, *values);
            }
            if (!length) {
                length = values->size();
            } else if (*length != values->size()) {
                throw std::runtime_error(std::string("Cannot ") + operation + ": " + noun + " columns in table '" +
                                         table_name + "' must have the same length");
            }
        }
        write.rows = length.value_or(0);
    }
    return writes;
}

void insert_element_arrays(Database::Impl& impl, const char* operation, int64_t id, const GroupTableWrites& writes,
                           bool replace) {
    for (const auto& [table_name, write] : writes) {
        insert_group_rows(impl, operation, table_name, write, id, replace);
    }
}

void insert_group_rows(Database::Impl& impl, const char* operation, const std::string& table,
                       const GroupTableWrite& write, int64_t id, bool replace) {
    const std::string quoted_table = quote_identifier(table);
    if (replace) {
        // Old rows are removed and then checked for, so that the new rows replace the element's
        // contents rather than adding to them.
        run_cached(impl, "DELETE FROM " + quoted_table + " WHERE id = ?", {id});
        // A trigger that kept a row would leave it beside the new ones.
        if (!run_cached(impl, "SELECT 1 FROM " + quoted_table + " WHERE id = ? LIMIT 1", {id}).empty()) {
            refuse_skipped_write(operation, WriteAction::DELETE, table);
        }
    }

    const bool is_vector = write.type == GroupTableType::VECTOR;
    // ABORT overrides the table's own conflict clause: REPLACE would drop an earlier row of a value
    // given twice, IGNORE the later one.
    std::string sql = "INSERT OR ABORT INTO " + quoted_table + " (id";
    std::string placeholders = "?";
    if (is_vector) {
        sql += ", vector_index";
        placeholders += ", ?";
    }
    // The columns are listed in the map's iteration order, the same order the parameter loop below
    // uses, so each placeholder meets its own value.
    for (const auto& entry : write.columns) {
        sql += ", " + quote_identifier(entry.first);
        placeholders += ", ?";
    }
    sql += ") VALUES (" + placeholders + ")";

    std::vector<Value> params;
    // One INSERT per row, all with the same cached statement; with zero rows nothing is inserted.
    for (size_t row = 0; row < write.rows; ++row) {
        params.clear();
        params.emplace_back(id);
        if (is_vector) {
            // Positions are 1-based: rows 0, 1 and 2 get vector_index 1, 2 and 3.
            params.emplace_back(static_cast<int64_t>(row + 1));
        }
        for (const auto& entry : write.columns) {
            params.push_back((*entry.second)[row]);
        }
        run_cached(impl, sql, params);
        // Each row must report exactly one change, so a row a trigger skipped makes the write
        // fail.
        require_one_change(impl.db, operation, WriteAction::INSERT, table);
    }
    impl.logger->debug("Inserted {} {} rows into {}", write.rows, group_table_noun(write.type), table);
}

}  // namespace corvane
