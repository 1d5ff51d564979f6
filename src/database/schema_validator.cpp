/*
 * SchemaValidator checks a loaded Schema against the library's layout rules and throws a
 * runtime_error at the first rule a table breaks. validate() fills `collections` from the schema,
 * then checks that Configuration exists and that table names are well formed. It then applies
 * per-kind rules, choosing each table's kind only from its name, and ends with two passes across
 * tables: duplicate attributes and foreign keys. Each check relies on validation_error throwing,
 * so code after a failed test never runs with a null pointer or a missing key.
 */
#include "corvane/schema_validator.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "database/identifier.h"

namespace corvane {

namespace {

// compare() reads at most prefix.size() characters, so a text shorter than the prefix simply fails
// to match; for example "date_from" begins with "date_" but "date" does not.
bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The from-side column of each foreign key; a column used by two keys appears once.
std::set<std::string> foreign_key_columns(const TableDefinition& table) {
    std::set<std::string> columns;
    for (const auto& key : table.foreign_keys) {
        columns.insert(key.from_column);
    }
    return columns;
}

// An exact, case-sensitive match against the list.
bool is_listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What a foreign key references, as declared where the schema has it: "Zone(code)", or "Zone"
// for a key that names no column.
std::string referenced_text(const Schema& schema, const ForeignKeyDefinition& key) {
    // Prefers the spelling the declared schema gives the table and column; when the lookup finds
    // nothing, the key's own text is used as written.
    const TableDefinition* table = find_declared_table(schema, key.to_table);
    std::string text = table != nullptr ? table->name : key.to_table;
    if (!key.to_column.empty()) {
        const ColumnDefinition* column = table != nullptr ? find_declared_column(*table, key.to_column) : nullptr;
        text += "(" + (column != nullptr ? column->name : key.to_column) + ")";
    }
    return text;
}

}  // namespace

// Every failure message carries the same prefix, and the throw ends the whole validation at the
// first broken rule.
void SchemaValidator::validation_error(const std::string& message) {
    throw std::runtime_error("Failed to validate schema: " + message);
}

void SchemaValidator::validate() {
    // Filled before any check, because the vector-table and files-table checks look up their
    // parent collection in it.
    collections = schema_->collection_names();

    validate_configuration_exists();
    validate_collection_names();
    // A name can match several predicates, and the first branch wins: "A_vector_b_set_c" is
    // checked only as a vector table, and a name without an underscore only as a collection.
    for (const auto& table : schema_->table_names()) {
        if (schema_->is_collection(table)) {
            validate_collection(table);
        } else if (schema_->is_vector_table(table)) {
            validate_vector_table(table);
        } else if (schema_->is_set_table(table)) {
            validate_set_table(table);
        } else if (schema_->is_time_series_files_table(table)) {
            validate_time_series_files_table(table);
        } else if (schema_->is_time_series_table(table)) {
            // Every read and write of the group selects its rows by the element's id.
            const TableDefinition* definition = schema_->get_table(table);
            if (definition != nullptr && !definition->has_column("id")) {
                validation_error("Time series table '" + table + "' must have 'id' column");
            }
        }
    }
    validate_no_duplicate_attributes();
    validate_foreign_keys();
}

void SchemaValidator::validate_configuration_exists() {
    if (!schema_->has_table("Configuration")) {
        validation_error("Schema must have a 'Configuration' table");
    }
}

// Any table that is not a vector, set, time series or files table must have no underscore, which
// makes it a collection by name; "Plant_data" is refused here.
void SchemaValidator::validate_collection_names() {
    for (const auto& table : schema_->table_names()) {
        const bool group_or_files = schema_->is_vector_table(table) || schema_->is_set_table(table) ||
                                    schema_->is_time_series_table(table) ||
                                    schema_->is_time_series_files_table(table);
        if (!group_or_files && table.find('_') != std::string::npos) {
            validation_error("Invalid collection name '" + table + "': collection names cannot contain underscores");
        }
    }
}

void SchemaValidator::validate_collection(const std::string& table) {
    const TableDefinition* definition = schema_->get_table(table);
    if (definition == nullptr) {
        return;
    }
    const ColumnDefinition* id = definition->get_column("id");
    // The column must exist and be flagged as primary key; a missing column or a plain id column
    // both fail.
    if (id == nullptr || !id->primary_key) {
        validation_error("Collection '" + table + "' must have 'id' as primary key");
    }
    // Element creation takes a new element's id from the connection's last rowid; a key stored
    // apart from the rowid would attach group rows to the wrong element.
    for (const auto& index : definition->indexes) {
        if (index.primary_key) {
            validation_error("Collection '" + table +
                             "' must have 'id' as its rowid: declare it INTEGER PRIMARY KEY, without DESC or "
                             "WITHOUT ROWID");
        }
    }
    const ColumnDefinition* label = definition->get_column("label");
    if (label == nullptr) {
        validation_error("Collection '" + table + "' must have a 'label' column");
    }
    // Reached only when label is not null, because the call above throws.
    if (label->type != DataType::TEXT) {
        validation_error("Collection '" + table + "' label column must be TEXT type");
    }
    if (!label->not_null) {
        validation_error("Collection '" + table + "' label column must have NOT NULL constraint");
    }
    // Only a unique, non-partial index on exactly the single column label counts, so UNIQUE(label,
    // id) or a partial unique index on label does not satisfy it.
    const bool label_unique = std::any_of(definition->indexes.begin(), definition->indexes.end(), [](const auto& index) {
        return index.unique && !index.partial && index.columns == std::vector<std::string>{"label"};
    });
    if (!label_unique) {
        validation_error("Collection '" + table + "' label column must have UNIQUE constraint");
    }
}

void SchemaValidator::validate_vector_table(const std::string& table) {
    const TableDefinition* definition = schema_->get_table(table);
    if (definition == nullptr) {
        return;
    }
    // The parent is the text before the first underscore: "Plant_vector_costs" gives "Plant",
    // which must be a collection.
    const std::string parent = schema_->get_parent_collection(table);
    if (!is_listed(collections, parent)) {
        validation_error("Vector table '" + table + "' references non-existent collection '" + parent + "'");
    }
    const ColumnDefinition* id = definition->get_column("id");
    if (id == nullptr) {
        validation_error("Vector table '" + table + "' must have 'id' column");
    }
    // Fails only when id is the table's sole primary-key column; an id that is not a key, or that
    // shares the key with another column, passes this test.
    if (id->primary_key) {
        const bool composite = std::any_of(definition->columns.begin(), definition->columns.end(), [](const auto& entry) {
            return entry.first != "id" && entry.second.primary_key;
        });
        if (!composite) {
            validation_error("Vector table '" + table + "' must have composite primary key (id, vector_index), not just 'id'");
        }
    }
    if (!definition->has_column("vector_index")) {
        validation_error("Vector table '" + table + "' must have 'vector_index' column");
    }
    // Looks for a key from id to a table that same_identifier matches with the parent name; any
    // other keys of the table are ignored here.
    const auto parent_key =
        std::find_if(definition->foreign_keys.begin(), definition->foreign_keys.end(),
                     [&](const ForeignKeyDefinition& key) {
                         return key.from_column == "id" && same_identifier(key.to_table, parent);
                     });
    if (parent_key == definition->foreign_keys.end()) {
        validation_error("Vector table '" + table + "' must have foreign key to parent collection '" + parent + "'");
    }
    // Reached only when a parent key was found, because the call above throws.
    if (parent_key->on_delete != "CASCADE" || parent_key->on_update != "CASCADE") {
        validation_error("Vector table '" + table + "' FK to parent must use ON DELETE CASCADE ON UPDATE CASCADE");
    }
}

void SchemaValidator::validate_set_table(const std::string& table) {
    const TableDefinition* definition = schema_->get_table(table);
    if (definition == nullptr) {
        return;
    }
    // Every read and write of the group selects its rows by the element's id.
    if (!definition->has_column("id")) {
        validation_error("Set table '" + table + "' must have 'id' column");
    }
    // Any unique index counts here, partial ones included, and the columns of all of them are
    // pooled. With columns id, tag and weight and only UNIQUE(id, tag), weight is refused.
    const std::set<std::string> key_columns = foreign_key_columns(*definition);
    std::set<std::string> unique_columns;
    bool has_unique = false;
    for (const auto& index : definition->indexes) {
        if (index.unique) {
            has_unique = true;
            unique_columns.insert(index.columns.begin(), index.columns.end());
        }
    }
    if (!has_unique) {
        validation_error("Set table '" + table + "' must have a UNIQUE constraint");
    }
    for (const auto& [column, definition_of_column] : definition->columns) {
        if (column == "id" || key_columns.count(column) != 0) {
            continue;
        }
        if (unique_columns.count(column) == 0) {
            validation_error("Set table '" + table + "' column '" + column + "' must be part of a UNIQUE constraint");
        }
    }
}

void SchemaValidator::validate_time_series_files_table(const std::string& table) {
    const TableDefinition* definition = schema_->get_table(table);
    if (definition == nullptr) {
        return;
    }
    // "Plant_time_series_files" gives "Plant", which must be a collection.
    const std::string parent = schema_->get_time_series_files_parent_collection(table);
    if (!is_listed(collections, parent)) {
        validation_error("Time series files table '" + table + "' references non-existent collection '" + parent + "'");
    }
    // Every column must be TEXT, with no exception for id or any other name.
    for (const auto& [column, definition_of_column] : definition->columns) {
        if (definition_of_column.type != DataType::TEXT) {
            validation_error("Time series files table '" + table + "' column '" + column +
                             "' must be TEXT type (for file paths)");
        }
    }
}

// For each collection, pools its own columns, without id and label, with the value columns of
// every vector, set and time series table whose parent it is. A name met twice throws:
// Plant.capacity and a column capacity in Plant_vector_costs collide, and so do two group tables
// of the same parent.
void SchemaValidator::validate_no_duplicate_attributes() {
    for (const auto& collection : collections) {
        if (collection == "Configuration") {
            continue;
        }
        const TableDefinition* collection_table = schema_->get_table(collection);
        if (collection_table == nullptr) {
            continue;
        }
        std::set<std::string> seen;
        for (const auto& [column, definition] : collection_table->columns) {
            if (column != "id" && column != "label") {
                seen.insert(column);
            }
        }
        // The parent test uses the text before the first underscore, the same rule
        // validate_vector_table applies.
        for (const auto& [name, group] : schema_->tables) {
            const bool is_vector = schema_->is_vector_table(name);
            const bool is_time_series = schema_->is_time_series_table(name);
            // A files table is none of these kinds unless its name also holds an infix, and then
            // element writes route arrays to it like to any other group table.
            const bool is_group = is_vector || schema_->is_set_table(name) || is_time_series;
            if (!is_group || schema_->get_parent_collection(name) != collection) {
                continue;
            }
            const std::set<std::string> key_columns = foreign_key_columns(group);
            // Key columns are skipped, and so are vector_index in vector tables and columns
            // starting with "date_" in time series tables, so each group may repeat them.
            for (const auto& [column, definition] : group.columns) {
                if (column == "id" || key_columns.count(column) != 0 || (is_vector && column == "vector_index") ||
                    (is_time_series && begins_with(column, "date_"))) {
                    continue;
                }
                if (!seen.insert(column).second) {
                    validation_error("Duplicate attribute '" + column + "' found in table '" + name +
                                     "' (already defined in collection '" + collection + "')");
                }
            }
        }
    }
}

// Applies the checks in a fixed order: target table exists, parent key found, SET NULL against NOT
// NULL, and cascades on a vector table's parent key. Time series tables skip the action rules, and
// set tables skip only the naming rule.
void SchemaValidator::validate_foreign_keys() {
    for (const auto& [name, table] : schema_->tables) {
        for (const auto& key : table.foreign_keys) {
            const ColumnDefinition* column = table.get_column(key.from_column);
            // A key from a column the table does not define is passed over without a check.
            if (column == nullptr) {
                continue;
            }
            // The engine compiles a lookup of the parent into every write of the table, and refuses
            // them all when the parent table does not exist.
            if (find_declared_table(*schema_, key.to_table) == nullptr) {
                validation_error("Foreign key '" + key.from_column + "' in table '" + name +
                                 "' references non-existent table '" + key.to_table + "'");
            }
            if (!key.parent_key_found) {
                validation_error("Foreign key '" + key.from_column + "' in table '" + name +
                                 "' must reference a PRIMARY KEY or UNIQUE column, not '" +
                                 referenced_text(*schema_, key) + "'");
            }
            if (key.on_delete == "SET NULL" && column->not_null) {
                validation_error("Foreign key column '" + key.from_column + "' in table '" + name +
                                 "' has ON DELETE SET NULL but NOT NULL constraint");
            }
            if (schema_->is_vector_table(name) && key.from_column == "id") {
                if (key.on_delete != "CASCADE" || key.on_update != "CASCADE") {
                    validation_error("Vector table '" + name + "' parent FK must use ON DELETE CASCADE ON UPDATE CASCADE");
                }
                continue;
            }
            if (schema_->is_time_series_table(name)) {
                continue;
            }
            if (key.on_update != "CASCADE") {
                validation_error("Foreign key '" + key.from_column + "' in table '" + name +
                                 "' must use ON UPDATE CASCADE");
            }
            if (key.on_delete != "SET NULL" && key.on_delete != "CASCADE") {
                validation_error("Foreign key '" + key.from_column + "' in table '" + name +
                                 "' must use ON DELETE SET NULL or ON DELETE CASCADE");
            }
            if (schema_->is_set_table(name)) {
                continue;
            }
            const std::string from = ascii_lower_case(key.from_column);
            // Both sides are compared after ascii_lower_case. The column passes when it starts
            // with "<target>_" or contains "_id" anywhere: "zone_code" to Zone passes by prefix,
            // "owner_identity" passes through "_id", and "region" to Zone fails.
            if (!begins_with(from, ascii_lower_case(key.to_table) + "_") && from.find("_id") == std::string::npos) {
                validation_error("Foreign key column '" + key.from_column + "' in table '" + name +
                                 "' should follow naming pattern '<collection>_id'");
            }
        }
    }
}

}  // namespace corvane
