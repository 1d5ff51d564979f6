// Scalar and group metadata of a collection, answered from the loaded schema alone.
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/attribute_metadata.h"
#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/identifier.h"
#include "elements/column_metadata.h"
#include "elements/loaded_schema.h"

namespace corvane {

ScalarMetadata column_metadata(const ColumnDefinition& column) {
    ScalarMetadata metadata;
    metadata.name = column.name;
    metadata.data_type = column.type;
    // An INTEGER primary key is the rowid: it can never be NULL, though the catalogue says nothing.
    metadata.not_null = column.not_null || (column.type == DataType::INTEGER && column.primary_key);
    metadata.primary_key = column.primary_key;
    metadata.default_value = column.default_value;
    return metadata;
}

namespace {

// The first foreign key that starts at the column, in the catalogue's order, names its target,
// as declared: the key may spell it in another letter case, which the engine ignores and the
// collection guards do not.
ScalarMetadata scalar_metadata(const Schema& schema, const TableDefinition& table, const ColumnDefinition& column) {
    ScalarMetadata metadata = column_metadata(column);
    for (const auto& foreign_key : table.foreign_keys) {
        if (foreign_key.from_column == column.name) {
            metadata.is_foreign_key = true;
            const TableDefinition* target = find_declared_table(schema, foreign_key.to_table);
            metadata.references_collection = target != nullptr ? target->name : foreign_key.to_table;
            const ColumnDefinition* referenced =
                target != nullptr && !foreign_key.to_column.empty() ? find_declared_column(*target, foreign_key.to_column)
                                                                    : nullptr;
            metadata.references_column = referenced != nullptr ? referenced->name : foreign_key.to_column;
            break;
        }
    }
    return metadata;
}

const TableDefinition& guarded_table(const Database::Impl& impl, const std::string& collection, const char* operation) {
    require_collection(impl, collection, operation);
    return *impl.schema->get_table(collection);
}

// The value columns of a vector or set group: every column but the keys that tie a row to its
// element (and, for vectors, to its position).
GroupMetadata group_metadata(const Database::Impl& impl, GroupTableType kind, const std::string& collection,
                             const std::string& group) {
    const bool vector = kind == GroupTableType::VECTOR;
    require_collection(impl, collection, vector ? "get_vector_metadata" : "get_set_metadata");
    const std::string table_name =
        vector ? Schema::vector_table_name(collection, group) : Schema::set_table_name(collection, group);
    const TableDefinition* table = impl.schema->get_table(table_name);
    if (table == nullptr) {
        throw std::runtime_error(std::string(vector ? "Vector" : "Set") + " group not found: '" + group +
                                 "' in collection '" + collection + "'");
    }
    GroupMetadata metadata;
    metadata.group_name = group;
    for (const auto& name : table->column_order) {
        if (name == "id" || (vector && name == "vector_index")) {
            continue;
        }
        metadata.value_columns.push_back(column_metadata(*table->get_column(name)));
    }
    return metadata;
}

}  // namespace

std::vector<ScalarMetadata> Database::list_scalar_attributes(const std::string& collection) const {
    const TableDefinition& table = guarded_table(*impl_, collection, "list_scalar_attributes");
    std::vector<ScalarMetadata> attributes;
    attributes.reserve(table.column_order.size());
    for (const auto& name : table.column_order) {
        attributes.push_back(scalar_metadata(*impl_->schema, table, *table.get_column(name)));
    }
    return attributes;
}

ScalarMetadata Database::get_scalar_metadata(const std::string& collection, const std::string& attribute) const {
    const TableDefinition& table = guarded_table(*impl_, collection, "get_scalar_metadata");
    const ColumnDefinition* column = table.get_column(attribute);
    if (column == nullptr) {
        throw std::runtime_error("Scalar attribute not found: '" + attribute + "' in collection '" + collection + "'");
    }
    return scalar_metadata(*impl_->schema, table, *column);
}

GroupMetadata Database::get_vector_metadata(const std::string& collection, const std::string& group) const {
    return group_metadata(*impl_, GroupTableType::VECTOR, collection, group);
}

GroupMetadata Database::get_set_metadata(const std::string& collection, const std::string& group) const {
    return group_metadata(*impl_, GroupTableType::SET, collection, group);
}

std::vector<GroupMetadata> Database::list_vector_groups(const std::string& collection) const {
    const auto names = loaded_schema(*impl_, "list_vector_groups").group_names(collection, GroupTableType::VECTOR);
    std::vector<GroupMetadata> groups;
    // Through the public look-up, whose guards run again for each group.
    for (const auto& name : names) {
        groups.push_back(get_vector_metadata(collection, name));
    }
    return groups;
}

std::vector<GroupMetadata> Database::list_set_groups(const std::string& collection) const {
    const auto names = loaded_schema(*impl_, "list_set_groups").group_names(collection, GroupTableType::SET);
    std::vector<GroupMetadata> groups;
    // Through the public look-up, whose guards run again for each group.
    for (const auto& name : names) {
        groups.push_back(get_set_metadata(collection, name));
    }
    return groups;
}

}  // namespace corvane
