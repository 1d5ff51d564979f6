/*
 * Decides every table's kind from its name alone: a name without an underscore is a collection, an
 * infix marks a vector, set or time series group, and a suffix marks a time series files table.
 * The parent collection is the text before the first underscore. The static builders join a
 * collection, an infix and a group name, and group_names strips the same prefix back off.
 */
#include <string>
#include <vector>

#include "corvane/schema.h"

namespace corvane {

namespace {

// The underscores are part of each infix, so "Plant_vector_x" matches and "Plantvectorx" does not.
constexpr const char* vector_infix = "_vector_";
constexpr const char* set_infix = "_set_";
constexpr const char* time_series_infix = "_time_series_";
constexpr const char* time_series_files_suffix = "_time_series_files";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Empty for a value outside the three kinds, which then matches no table.
std::string infix_of(GroupTableType type) {
    switch (type) {
        case GroupTableType::VECTOR:
            return vector_infix;
        case GroupTableType::SET:
            return set_infix;
        case GroupTableType::TIME_SERIES:
            return time_series_infix;
    }
    return {};
}

}  // namespace

const TableDefinition* Schema::get_table(const std::string& table) const {
    const auto found = tables.find(table);
    return found == tables.end() ? nullptr : &found->second;
}

bool Schema::has_table(const std::string& table) const {
    return tables.find(table) != tables.end();
}

// True for any name without an underscore, whether or not the table exists.
bool Schema::is_collection(const std::string& table) const {
    return table.find('_') == std::string::npos;
}

// A name holding several infixes satisfies several of these predicates at once.
bool Schema::is_vector_table(const std::string& table) const {
    return contains(table, vector_infix);
}

bool Schema::is_set_table(const std::string& table) const {
    return contains(table, set_infix);
}

bool Schema::is_time_series_table(const std::string& table) const {
    // "Plant_time_series_files" contains the time series infix, so the suffix test is needed to
    // keep files tables out.
    return contains(table, time_series_infix) && !ends_with(table, time_series_files_suffix);
}

bool Schema::is_time_series_files_table(const std::string& table) const {
    return ends_with(table, time_series_files_suffix);
}

bool Schema::is_group_table(const std::string& table, GroupTableType type) const {
    switch (type) {
        case GroupTableType::VECTOR:
            return is_vector_table(table);
        case GroupTableType::SET:
            return is_set_table(table);
        case GroupTableType::TIME_SERIES:
            return is_time_series_table(table);
    }
    return false;
}

// "Plant_vector_costs" gives "Plant"; a collection name gives an empty string.
std::string Schema::get_parent_collection(const std::string& table) const {
    const auto underscore = table.find('_');
    if (underscore == std::string::npos) {
        return {};
    }
    return table.substr(0, underscore);
}

std::string Schema::get_time_series_files_parent_collection(const std::string& table) const {
    const std::string suffix = time_series_files_suffix;
    if (!ends_with(table, suffix)) {
        return {};
    }
    // "A_b_time_series_files" gives "A_b", unlike get_parent_collection, which would give "A".
    return table.substr(0, table.size() - suffix.size());
}

std::vector<std::string> Schema::table_names() const {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const auto& [name, table] : tables) {
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> Schema::collection_names() const {
    std::vector<std::string> names;
    for (const auto& [name, table] : tables) {
        if (is_collection(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// The prefix test requires the infix to follow the collection name directly. For Plant and VECTOR,
// "Plant_vector_costs" yields "costs", while "Plant_set_vector_x" is a vector table of Plant but
// is left out. An unknown type matches no table and yields an empty list.
std::vector<std::string> Schema::group_names(const std::string& collection, GroupTableType type) const {
    std::vector<std::string> groups;
    const std::string prefix = collection + infix_of(type);
    for (const auto& name : table_names()) {
        if (is_group_table(name, type) && get_parent_collection(name) == collection &&
            name.compare(0, prefix.size(), prefix) == 0) {
            groups.push_back(name.substr(prefix.size()));
        }
    }
    return groups;
}

// Nothing stops the group name from holding its own underscores or infixes.
std::string Schema::vector_table_name(const std::string& collection, const std::string& group) {
    return collection + vector_infix + group;
}

std::string Schema::set_table_name(const std::string& collection, const std::string& group) {
    return collection + set_infix + group;
}

std::string Schema::time_series_table_name(const std::string& collection, const std::string& group) {
    return collection + time_series_infix + group;
}

std::string Schema::time_series_files_table_name(const std::string& collection) {
    return collection + time_series_files_suffix;
}

}  // namespace corvane
