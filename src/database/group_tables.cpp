/*
 * Finds which schema table holds a collection's vector, set or time series data for an attribute
 * or group, and throws a runtime_error naming both when none is found. Vector and set lookups
 * share one search: the table built by the naming rule wins outright, otherwise the table list is
 * scanned for one of the right kind that belongs to the collection and has the column. Time series
 * lookups accept only the exactly named table. The last method gathers every group table of the
 * collection that holds a column, each tagged with its kind.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/schema.h"

namespace corvane {

namespace {

// The table named after the attribute wins, whatever its columns; otherwise the first table of
// the kind, by name, that belongs to the collection and has such a column.
template <typename IsKind>
std::optional<std::string> find_group_table(const Schema& schema, const std::string& named_table,
                                            const std::string& collection, const std::string& attribute,
                                            IsKind is_kind) {
    // The named table is returned even when it lacks the column or is not of the asked kind.
    if (schema.has_table(named_table)) {
        return named_table;
    }
    // Fallback scan: the first match in the order table_names() yields is returned, so a second
    // matching table is never reached.
    for (const auto& name : schema.table_names()) {
        if (is_kind(name) && schema.get_parent_collection(name) == collection &&
            schema.get_table(name)->has_column(attribute)) {
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string Schema::find_vector_table(const std::string& collection, const std::string& attribute) const {
    auto found = find_group_table(*this, vector_table_name(collection, attribute), collection, attribute,
                                  [this](const std::string& name) { return is_vector_table(name); });
    if (!found) {
        throw std::runtime_error("Vector attribute '" + attribute + "' not found for collection '" + collection + "'");
    }
    return *found;
}

std::string Schema::find_set_table(const std::string& collection, const std::string& attribute) const {
    auto found = find_group_table(*this, set_table_name(collection, attribute), collection, attribute,
                                  [this](const std::string& name) { return is_set_table(name); });
    if (!found) {
        throw std::runtime_error("Set attribute '" + attribute + "' not found for collection '" + collection + "'");
    }
    return *found;
}

// Unlike vector and set lookups, there is no fallback scan: a group whose table does not follow
// the naming rule is reported missing.
std::string Schema::find_time_series_table(const std::string& collection, const std::string& group) const {
    std::string name = time_series_table_name(collection, group);
    if (!has_table(name)) {
        throw std::runtime_error("Time series group '" + group + "' not found for collection '" + collection + "'");
    }
    return name;
}

std::string Schema::find_time_series_files_table(const std::string& collection) const {
    std::string name = time_series_files_table_name(collection);
    if (!has_table(name)) {
        throw std::runtime_error("Time series files table not found for collection '" + collection + "'");
    }
    return name;
}

std::vector<std::pair<std::string, GroupTableType>> Schema::find_all_tables_for_column(
    const std::string& collection, const std::string& column) const {
    std::vector<std::pair<std::string, GroupTableType>> found;
    const std::string named_vector = vector_table_name(collection, column);
    // The named vector table always comes first in the result, whatever its columns, and the loop
    // skips it so it appears only once.
    if (has_table(named_vector)) {
        found.emplace_back(named_vector, GroupTableType::VECTOR);
    }
    for (const auto& [name, table] : tables) {
        if (name == named_vector || get_parent_collection(name) != collection || !table.has_column(column)) {
            continue;
        }
        // A table of the collection that has the column but is of none of the three kinds is left
        // out.
        if (is_vector_table(name)) {
            found.emplace_back(name, GroupTableType::VECTOR);
        } else if (is_set_table(name)) {
            found.emplace_back(name, GroupTableType::SET);
        } else if (is_time_series_table(name)) {
            found.emplace_back(name, GroupTableType::TIME_SERIES);
        }
    }
    return found;
}

}  // namespace corvane
