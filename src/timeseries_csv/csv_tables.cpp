#include "timeseries_csv/csv_tables.h"

#include <stdexcept>

#include "database/identifier.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"

namespace corvane {

CsvTable find_csv_table(const Schema& schema, const std::string& collection, const std::string& group,
                        const char* operation) {
    // An empty group means the collection's own table; its kind is left at VECTOR only as a
    // default, since is_group is false.
    if (group.empty()) {
        return CsvTable{collection, false, GroupTableType::VECTOR};
    }
    const std::pair<std::string, GroupTableType> candidates[] = {
        {Schema::vector_table_name(collection, group), GroupTableType::VECTOR},
        {Schema::set_table_name(collection, group), GroupTableType::SET},
        {Schema::time_series_table_name(collection, group), GroupTableType::TIME_SERIES},
    };
    // The candidates are tried in vector, set, time-series order, so a group with tables of more
    // than one kind resolves to the first of these.
    for (const auto& [name, kind] : candidates) {
        if (schema.has_table(name)) {
            return CsvTable{name, true, kind};
        }
    }
    throw std::runtime_error(std::string("Cannot ") + operation + ": group not found: '" + group +
                             "' in collection '" + collection + "'");
}

std::vector<std::string> table_column_names(Database& database, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& column : table_columns(database, table)) {
        if (!column.generated) {
            names.push_back(column.name);
        }
    }
    return names;
}

std::vector<TableColumn> table_columns(Database& database, const std::string& table) {
    // hidden: 2 for a VIRTUAL generated column, 3 for a STORED one.
    const Result result = database.execute("SELECT name, hidden IN (2, 3) FROM pragma_table_xinfo(?) ORDER BY cid",
                                           {Value{table}});
    std::vector<TableColumn> columns;
    for (size_t i = 0; i < result.row_count(); ++i) {
        // The second column is the 0 or 1 of the IN test; a NULL name becomes an empty string
        // rather than being skipped.
        columns.push_back({result[i].get_string(0).value_or(""), result[i].get_integer(1).value_or(0) != 0});
    }
    return columns;
}

GroupMetadata csv_group_metadata(const Database& database, const CsvTable& table, const std::string& collection,
                                 const std::string& group) {
    switch (table.kind) {
        case GroupTableType::VECTOR:
            return database.get_vector_metadata(collection, group);
        case GroupTableType::SET:
            return database.get_set_metadata(collection, group);
        // Every kind other than VECTOR and SET falls here, which is TIME_SERIES.
        default:
            return database.get_time_series_metadata(collection, group);
    }
}

std::string group_row_order(GroupTableType kind, const std::string& dimension_column) {
    switch (kind) {
        case GroupTableType::VECTOR:
            return " ORDER BY G.id, G.vector_index";
        case GroupTableType::SET:
            return " ORDER BY G.id";
        default:
            // The dimension column's name comes from metadata, so it is quoted before being
            // spliced into SQL.
            return " ORDER BY G.id, G." + quote_identifier(dimension_column);
    }
}

std::string cell_as_read_back(const std::string& stored, bool timestamp) {
    // Text is trimmed of space, tab, CR and LF, and nullif turns text that was all blanks into
    // NULL; values of any other type pass through unchanged.
    const std::string text = "CASE WHEN typeof(" + stored + ") = 'text' THEN nullif(trim(" + stored +
                             ", ' ' || char(9) || char(13) || char(10)), '') ELSE " + stored + " END";
    if (!timestamp) {
        return text;
    }
    // The inner SELECT computes the trimmed text once as t. A 19-character text with a space at
    // index 11, shaped YYYY-MM-DD HH:MM:SS, comes back as YYYY-MM-DDTHH:MM:SS; any other value is
    // left as is.
    return "(SELECT CASE WHEN typeof(t) = 'text' AND length(t) = 19 AND substr(t, 11, 1) = ' ' THEN substr(t, 1, 10) "
           "|| 'T' || substr(t, 12) ELSE t END FROM (SELECT " + text + " AS t))";
}

std::map<std::string, DataType> group_type_map(const GroupMetadata& metadata) {
    std::map<std::string, DataType> types;
    for (const auto& column : metadata.value_columns) {
        types[column.name] = column.data_type;
    }
    // Written after the value columns, so a value column sharing the dimension's name takes
    // DATE_TIME.
    if (!metadata.dimension_column.empty() && is_date_column(metadata.dimension_column)) {
        types[metadata.dimension_column] = DataType::DATE_TIME;
    }
    return types;
}

CsvColumnType csv_column_type(const std::map<std::string, DataType>& group_types, const TableDefinition& table,
                              const std::string& column, bool is_group) {
    CsvColumnType result;
    // The type comes from group_types first, but not_null below is always taken from the table's
    // declaration.
    if (const auto type = group_types.find(column); type != group_types.end()) {
        result.type = type->second;
    } else if (const ColumnDefinition* definition = table.get_column(column)) {
        result.type = definition->type;
    }
    if (const ColumnDefinition* definition = table.get_column(column)) {
        result.not_null = definition->not_null;
    }
    // A "date_..." column holds timestamps only when it holds text; numbers stay numbers.
    result.timestamp = result.type == DataType::DATE_TIME || (result.type == DataType::TEXT && is_date_column(column));
    // For a group's vector_index, numbers_only also cancels timestamp, even when the looked-up
    // type is DATE_TIME.
    result.numbers_only = is_group && column == "vector_index";
    if (result.numbers_only) {
        result.timestamp = false;
    }
    return result;
}

std::map<std::string, const ForeignKeyDefinition*> foreign_key_map(const TableDefinition& table) {
    std::map<std::string, const ForeignKeyDefinition*> keys;
    for (const auto& key : table.foreign_keys) {
        // emplace leaves an existing entry alone, which is how the first key on a column wins. The
        // pointers point into table.foreign_keys and last only as long as it stays unchanged.
        keys.emplace(key.from_column, &key);
    }
    return keys;
}

std::string referenced_column(const ForeignKeyDefinition& key) {
    return key.to_column.empty() ? "id" : key.to_column;
}

std::pair<std::string, std::string> referenced_target(const Schema& schema, const ForeignKeyDefinition& key) {
    const ForeignKeyTarget target = find_foreign_key_target(schema, key);
    // Each half falls back separately, so a found table with an unfound column still yields the
    // declared table name.
    return {target.table != nullptr ? target.table->name : key.to_table,
            target.column != nullptr ? target.column->name : referenced_column(key)};
}

std::unordered_set<std::string> referenced_columns(const Schema& schema, const std::string& collection) {
    std::unordered_set<std::string> referenced;
    for (const auto& [name, table] : schema.tables) {
        for (const auto& key : table.foreign_keys) {
            const ForeignKeyTarget target = find_foreign_key_target(schema, key);
            // The comparison uses the declared name of the resolved table, so a key that spells
            // the collection in another letter case still counts.
            if (target.table != nullptr && target.table->name == collection && target.column != nullptr) {
                referenced.insert(target.column->name);
            }
        }
    }
    return referenced;
}

}  // namespace corvane
