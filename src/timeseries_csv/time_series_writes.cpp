// Writes of time-series groups: replacing every row of one element, and upserting one row.
//
// Every row is checked against the group table before anything is written, with this module's own
// type table (no conversions, no label resolution), so a refused call begins no transaction and
// leaves the element's rows as they were. Only names the check found in the table enter SQL text.
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/type_validator.h"
#include "timeseries_csv/time_series_tables.h"

namespace corvane {

namespace {

using TimeSeriesRow = std::map<std::string, Value>;

const char* value_kind(const Value& value) {
    switch (value.index()) {
        case 1:
            return "INTEGER";
        case 2:
            return "REAL";
        default:
            return "TEXT";
    }
}

// Null goes anywhere; an integer also into REAL; a double only into REAL; text into TEXT and DATE_TIME.
bool accepts(DataType type, const Value& value) {
    switch (value.index()) {
        case 0:
            return true;
        case 1:
            return type == DataType::INTEGER || type == DataType::REAL;
        case 2:
            return type == DataType::REAL;
        default:
            return type == DataType::TEXT || type == DataType::DATE_TIME;
    }
}

void validate_time_series_row(const std::string& operation, const std::map<std::string, DataType>& types,
                              const std::vector<std::string>& key_columns, const std::string& collection,
                              const std::string& group, const TimeSeriesRow& row) {
    for (const auto& key : key_columns) {
        const auto value = row.find(key);
        if (value == row.end()) {
            throw std::runtime_error("Cannot " + operation + ": row missing required '" + key + "' column");
        }
        // A null never collides with another, so rows keyed on it would pile up unreachable; the
        // engine stores a NaN as null.
        const auto* real = std::get_if<double>(&value->second);
        if (std::holds_alternative<std::nullptr_t>(value->second) || (real != nullptr && std::isnan(*real))) {
            throw std::runtime_error("Cannot " + operation + ": key column '" + key + "' holds a null or NaN value");
        }
    }
    for (const auto& [name, value] : row) {
        const auto type = types.find(name);
        if (type == types.end()) {
            throw std::runtime_error("Cannot " + operation + ": column '" + name + "' not found in group '" + group +
                                     "' for collection '" + collection + "'");
        }
        if (!accepts(type->second, value)) {
            throw std::runtime_error("Cannot " + operation + ": column '" + name + "' has type " +
                                     data_type_to_string(type->second) + " but received " + value_kind(value));
        }
        // The engine would store it as null.
        const auto* real = std::get_if<double>(&value);
        if (real != nullptr && std::isnan(*real)) {
            throw std::runtime_error("Cannot " + operation + ": column '" + name +
                                     "' is NaN, which the database cannot store");
        }
    }
}

// What both writes look up before they validate: the group table, its key columns and the
// types of its columns.
struct GroupTable {
    const TableDefinition& table;
    std::vector<std::string> key_columns;
    std::map<std::string, DataType> types;
};

GroupTable find_group_table(const Database::Impl& impl, const char* operation, const std::string& collection,
                            const std::string& group) {
    require_collection(impl, collection, operation);
    const TableDefinition& table = find_time_series_definition(*impl.schema, collection, group);
    return GroupTable{table, time_series_key_columns(table), column_type_map(table)};
}

// Binds the parameters from 1 and steps the INSERT once. An INSERT that a conflict clause or a
// trigger ignored would drop the row while the write reports success.
void insert_once(Database::Impl& impl, Statement& statement, const std::vector<const Value*>& params,
                 const std::string& operation, const std::string& table) {
    const StatementReset reset_on_exit(statement);
    int position = 1;
    for (const Value* value : params) {
        statement.bind(position++, *value);
    }
    statement.step();
    require_one_change(impl.db, operation, WriteAction::INSERT, table);
}

// Deletes the element's rows in the group and inserts the given ones; the caller holds the
// transaction guard.
void replace_time_series_rows(Database::Impl& impl, const std::string& operation, const GroupTable& found, int64_t id,
                              const std::vector<TimeSeriesRow>& rows) {
    const std::string table = quote_identifier(found.table.name);
    const Value id_value{id};
    impl.cached_statement("DELETE FROM " + table + " WHERE id = ?").run({id_value});
    // A trigger that kept a row would leave it beside the new ones.
    if (!impl.cached_statement("SELECT 1 FROM " + table + " WHERE id = ? LIMIT 1").run({id_value}).empty()) {
        refuse_skipped_write(operation, WriteAction::DELETE, found.table.name);
    }
    if (rows.empty()) {
        return;
    }

    // Every column any row names, so that a value only later rows carry is written too; the first
    // key column leads, the others follow by name. A row without one of them writes null there.
    const std::string& first_key = found.key_columns.front();
    std::set<std::string> others;
    for (const auto& row : rows) {
        for (const auto& [name, value] : row) {
            if (name != first_key) {
                others.insert(name);
            }
        }
    }
    std::vector<std::string> columns{first_key};
    columns.insert(columns.end(), others.begin(), others.end());
    // ABORT overrides the table's own conflict clause: REPLACE would drop an earlier row of a key
    // given twice, IGNORE the later one.
    std::string sql = "INSERT OR ABORT INTO " + table + " (id";
    std::string placeholders = "?";
    for (const auto& column : columns) {
        sql += ", " + quote_identifier(column);
        placeholders += ", ?";
    }
    sql += ") VALUES (" + placeholders + ")";

    Statement& insert = impl.cached_statement(sql);
    const Value null_value{nullptr};
    std::vector<const Value*> params(columns.size() + 1, &id_value);
    for (const auto& row : rows) {
        for (size_t i = 0; i < columns.size(); ++i) {
            const auto entry = row.find(columns[i]);
            params[i + 1] = entry == row.end() ? &null_value : &entry->second;
        }
        insert_once(impl, insert, params, operation, found.table.name);
    }
}

}  // namespace

void Database::update_time_series_group(const std::string& collection, const std::string& group, int64_t id,
                                        const std::vector<std::map<std::string, Value>>& rows) {
    impl_->logger->debug("Updating time series {}.{} for id {} with {} rows", collection, group, id, rows.size());
    const std::string operation = "update_time_series_group";
    const GroupTable found = find_group_table(*impl_, operation.c_str(), collection, group);
    for (const auto& row : rows) {
        validate_time_series_row(operation, found.types, found.key_columns, collection, group, row);
    }

    // Inside a caller's transaction the write is undone to its savepoint when refused, so the
    // element keeps its old rows there too.
    TransactionGuard transaction(*impl_);
    try {
        replace_time_series_rows(*impl_, operation, found, id, rows);
        transaction.commit();
    } catch (...) {
        transaction.fail();
    }
    // An empty replacement only deletes, and says no more.
    if (rows.empty()) {
        return;
    }
    impl_->logger->info("Updated time series {}.{} for id {} with {} rows", collection, group, id, rows.size());
}

void Database::upsert_time_series_row(const std::string& collection, const std::string& group, int64_t id,
                                      const std::map<std::string, Value>& row) {
    impl_->logger->debug("Upserting time series row {}.{} for id {} ({} columns)", collection, group, id, row.size());
    const std::string operation = "upsert_time_series_row";
    const GroupTable found = find_group_table(*impl_, operation.c_str(), collection, group);
    validate_time_series_row(operation, found.types, found.key_columns, collection, group, row);

    std::string sql = "INSERT OR REPLACE INTO " + quote_identifier(found.table.name) + " (id";
    std::string placeholders = "?";
    const Value id_value{id};
    std::vector<const Value*> params{&id_value};
    for (const auto& [name, value] : row) {
        sql += ", " + quote_identifier(name);
        placeholders += ", ?";
        params.push_back(&value);
    }
    sql += ") VALUES (" + placeholders + ")";

    // One statement, but a trigger may have written elsewhere before it skipped the row.
    TransactionGuard transaction(*impl_);
    try {
        insert_once(*impl_, impl_->cached_statement(sql), params, operation, found.table.name);
        transaction.commit();
    } catch (...) {
        transaction.fail();
    }
    impl_->logger->debug("Upserted time series row {}.{} for id {}", collection, group, id);
}

}  // namespace corvane
