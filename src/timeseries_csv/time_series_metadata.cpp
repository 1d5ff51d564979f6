// Time-series group metadata and the rules that pick a group table's distinguished columns,
// answered from the loaded schema without running a statement.
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "elements/column_metadata.h"
#include "elements/loaded_schema.h"
#include "timeseries_csv/time_series_tables.h"

namespace corvane {

namespace {

[[noreturn]] void throw_no_dimension_column(const TableDefinition& table) {
    throw std::runtime_error("Dimension column not found: time series table '" + table.name + "'");
}

}  // namespace

std::string time_series_dimension_column(const TableDefinition& table) {
    for (const auto& [name, column] : table.columns) {
        if (name == "id") {
            continue;
        }
        // The name test matters only for INTEGER and REAL columns: TEXT ones named date_... are
        // already DATE_TIME.
        if (column.type == DataType::DATE_TIME || name.rfind("date_", 0) == 0) {
            return name;
        }
    }
    throw_no_dimension_column(table);
}

std::vector<std::string> time_series_key_columns(const TableDefinition& table) {
    std::vector<std::string> keys;
    for (const auto& name : table.column_order) {
        const ColumnDefinition* column = table.get_column(name);
        if (name != "id" && column != nullptr && column->primary_key) {
            keys.push_back(name);
        }
    }
    if (keys.empty()) {
        throw_no_dimension_column(table);
    }
    return keys;
}

std::map<std::string, DataType> column_type_map(const TableDefinition& table) {
    std::map<std::string, DataType> types;
    for (const auto& [name, column] : table.columns) {
        if (name != "id") {
            types.emplace_hint(types.end(), name, column.type);
        }
    }
    return types;
}

const TableDefinition& find_time_series_definition(const Schema& schema, const std::string& collection,
                                                   const std::string& group) {
    return *schema.get_table(schema.find_time_series_table(collection, group));
}

GroupMetadata Database::get_time_series_metadata(const std::string& collection, const std::string& group) const {
    require_collection(*impl_, collection, "get_time_series_metadata");
    const TableDefinition* table = impl_->schema->get_table(Schema::time_series_table_name(collection, group));
    if (table == nullptr) {
        throw std::runtime_error("Time series group not found: '" + group + "' in collection '" + collection + "'");
    }
    GroupMetadata metadata;
    metadata.group_name = group;
    metadata.dimension_column = time_series_dimension_column(*table);
    for (const auto& name : table->column_order) {
        if (name == "id" || name == metadata.dimension_column) {
            continue;
        }
        // Time-series metadata carries no foreign keys, whatever the table declares.
        metadata.value_columns.push_back(column_metadata(*table->get_column(name)));
    }
    return metadata;
}

std::vector<GroupMetadata> Database::list_time_series_groups(const std::string& collection) const {
    // The collection itself is not checked: an unknown one simply has no groups.
    const auto names =
        loaded_schema(*impl_, "list_time_series_groups").group_names(collection, GroupTableType::TIME_SERIES);
    std::vector<GroupMetadata> groups;
    groups.reserve(names.size());
    for (const auto& name : names) {
        groups.push_back(get_time_series_metadata(collection, name));
    }
    return groups;
}

}  // namespace corvane
