// The `Database` methods of scripts for time series and time-series file references. Scripts
// hand a group over as a columns table: column name -> array of cells, indexed by row from 1.
//
// Every table is read with raw traversals (lua_next, lua_rawgeti): no script code runs while a
// table is read, so a table cannot change between two passes over it and its traversal order
// stays the same.

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "corvane/database.h"
#include "lua/conversions.h"
#include "lua/database_methods.h"
#include "lua/usertype.h"

namespace corvane::lua {

namespace {

using Row = std::map<std::string, Value>;

constexpr const char* update_group = "update_time_series_group";

[[noreturn]] void refuse(const std::string& operation, const std::string& reason) {
    throw std::runtime_error("Cannot " + operation + ": " + reason);
}

// One column of a columns table, in the table's traversal order.
struct CollectedColumn {
    std::string name;
    // The largest index (0 for an empty array) and the number of entries: equal exactly when
    // indices 1 to length are all present.
    int64_t length = 0;
    int64_t entries = 0;
};

std::vector<CollectedColumn> collect_time_series_columns(lua_State* L, int columns) {
    std::vector<CollectedColumn> collected;
    lua_pushnil(L);
    while (next_field(L, columns, false)) {
        CollectedColumn column{to_text(L, -2)};
        if (lua_type(L, -1) != LUA_TTABLE) {
            refuse(update_group, "column '" + column.name + "' must be an array of values");
        }
        const int array = lua_gettop(L);
        lua_pushnil(L);
        while (next_field(L, array, false)) {
            if (!lua_isinteger(L, -2) || lua_tointeger(L, -2) <= 0) {
                refuse(update_group, "column '" + column.name + "' must be an array of values");
            }
            ++column.entries;
            column.length = std::max<int64_t>(column.length, lua_tointeger(L, -2));
            lua_pop(L, 1);
        }
        collected.push_back(std::move(column));
        lua_pop(L, 1);
    }
    return collected;
}

// Pushes the array of the column at `position` of the collection order, found by traversing the
// unchanged columns table again.
void push_collected_array(lua_State* L, int columns, size_t position) {
    lua_pushnil(L);
    for (size_t step = 0; next_field(L, columns, false); ++step) {
        if (step == position) {
            lua_remove(L, -2);
            return;
        }
        lua_pop(L, 1);
    }
    throw std::logic_error("columns table changed while it was read");
}

// The first index from 1 that holds no value in the array on top (the caller knows one exists).
int64_t first_missing_index(lua_State* L) {
    for (int64_t index = 1;; ++index) {
        const bool missing = lua_rawgeti(L, -1, index) == LUA_TNIL;
        lua_pop(L, 1);
        if (missing) {
            return index;
        }
    }
}

std::string length_mismatch(const CollectedColumn& column, int64_t rows) {
    return "column '" + column.name + "' has length " + std::to_string(column.length) + " but expected " +
           std::to_string(rows);
}

// A cell of a group update or of an upserted row: integers, floats and strings only. Built in
// place: optimised with sanitizers, GCC 12 misreads a Value moved into the optional as maybe
// uninitialized.
std::optional<Value> cell_value(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) {
                return std::make_optional<Value>(static_cast<int64_t>(lua_tointeger(L, index)));
            }
            return std::make_optional<Value>(static_cast<double>(lua_tonumber(L, index)));
        case LUA_TSTRING:
            return std::make_optional<Value>(to_text(L, index));
        default:
            return std::nullopt;
    }
}

// The rows of a columns table that passed every check; one pass over each column's entries.
std::vector<Row> build_rows(lua_State* L, int columns, const std::vector<CollectedColumn>& collected,
                            int64_t row_count) {
    std::vector<Row> rows(static_cast<size_t>(row_count));
    size_t position = 0;
    lua_pushnil(L);
    while (next_field(L, columns, false)) {
        const std::string& name = collected[position++].name;
        for (Row& row : rows) {
            row[name] = nullptr;
        }
        const int array = lua_gettop(L);
        lua_pushnil(L);
        while (next_field(L, array, false)) {
            std::optional<Value> cell = cell_value(L, -1);
            if (!cell) {
                refuse(update_group, "column '" + name + "' has unsupported Lua type");
            }
            rows[static_cast<size_t>(lua_tointeger(L, -2) - 1)][name] = std::move(*cell);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    return rows;
}

Row lua_table_to_value_map(lua_State* L, int index) {
    Row row;
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        const std::string column = to_text(L, -2);
        std::optional<Value> cell = cell_value(L, -1);
        if (!cell) {
            refuse("lua_table_to_value_map", "column '" + column + "' has unsupported Lua type");
        }
        row[column] = std::move(*cell);
        lua_pop(L, 1);
    }
    return row;
}

// Raw: one array per column of the first row, one cell per row; a null leaves its index empty.
void push_columns_table(lua_State* L, const std::vector<Row>& rows) {
    lua_newtable(L);
    if (rows.empty()) {
        return;
    }
    for (const auto& [name, first] : rows.front()) {
        lua_createtable(L, static_cast<int>(rows.size()), 0);
        lua_Integer position = 0;
        for (const Row& row : rows) {
            ++position;
            const auto cell = row.find(name);
            if (cell != row.end() && !std::holds_alternative<std::nullptr_t>(cell->second)) {
                push_value(L, cell->second);
                lua_rawseti(L, -2, position);
            }
        }
        set_field(L, name);
    }
}

// Raw: an array of values with a hole at each null.
void push_values(lua_State* L, const std::vector<Value>& values) {
    lua_createtable(L, static_cast<int>(values.size()), 0);
    lua_Integer position = 0;
    for (const Value& value : values) {
        ++position;
        if (!std::holds_alternative<std::nullptr_t>(value)) {
            push_value(L, value);
            lua_rawseti(L, -2, position);
        }
    }
}

// Raw: the present references only.
void push_files(lua_State* L, const std::map<std::string, std::optional<std::string>>& files) {
    lua_newtable(L);
    for (const auto& [column, path] : files) {
        if (path) {
            push(L, *path);
            set_field(L, column);
        }
    }
}

}  // namespace

int update_time_series_group(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const std::string group = text_argument(L, 3);
    const int64_t id = integer_argument(L, 4);
    constexpr int columns = 5;
    require_table(L, columns, update_group, "columns");
    lua_settop(L, columns);

    const std::vector<CollectedColumn> collected = collect_time_series_columns(L, columns);
    if (collected.empty()) {
        db.update_time_series_group(collection, group, id, {});
        return 0;
    }

    const GroupMetadata metadata = db.get_time_series_metadata(collection, group);
    std::vector<std::string> required{metadata.dimension_column};
    for (const auto& column : metadata.value_columns) {
        if (column.primary_key) {
            required.push_back(column.name);
        }
    }
    std::vector<size_t> required_positions;
    for (const auto& name : required) {
        const auto found = std::find_if(collected.begin(), collected.end(),
                                        [&name](const CollectedColumn& column) { return column.name == name; });
        if (found == collected.end()) {
            refuse(update_group, "missing dimension column '" + name + "'");
        }
        required_positions.push_back(static_cast<size_t>(found - collected.begin()));
    }

    const int64_t row_count = collected[required_positions.front()].length;
    for (const size_t position : required_positions) {
        const CollectedColumn& column = collected[position];
        if (column.length != row_count) {
            refuse(update_group, length_mismatch(column, row_count));
        }
        if (column.entries != row_count) {
            push_collected_array(L, columns, position);
            refuse(update_group, "dimension column '" + column.name + "' has nil at index " +
                                     std::to_string(first_missing_index(L)));
        }
    }
    for (const CollectedColumn& column : collected) {
        if (column.length > row_count) {
            refuse(update_group, length_mismatch(column, row_count));
        }
    }
    if (row_count == 0) {
        std::string names;
        for (const CollectedColumn& column : collected) {
            names += (names.empty() ? "" : ", ") + column.name;
        }
        refuse(update_group, "columns [" + names + "] contain no rows; pass an empty table {} to clear the group");
    }

    db.update_time_series_group(collection, group, id, build_rows(L, columns, collected, row_count));
    return 0;
}

int upsert_time_series_row(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const std::string group = text_argument(L, 3);
    const int64_t id = integer_argument(L, 4);
    require_table(L, 5, "upsert_time_series_row", "row");
    db.upsert_time_series_row(collection, group, id, lua_table_to_value_map(L, 5));
    return 0;
}

int read_time_series_group(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const std::string group = text_argument(L, 3);
    const std::vector<Row> rows = db.read_time_series_group(collection, group, integer_argument(L, 4));
    protect(L, 0, [&rows](lua_State* state) { push_columns_table(state, rows); });
    return 1;
}

int read_time_series_row(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const std::string group = text_argument(L, 3);
    const std::string attribute = text_argument(L, 4);
    const std::vector<Value> values =
        db.read_time_series_row(collection, group, attribute, text_argument(L, 5));
    protect(L, 0, [&values](lua_State* state) { push_values(state, values); });
    return 1;
}

int read_time_series_files(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const auto files = db.read_time_series_files(text_argument(L, 2));
    protect(L, 0, [&files](lua_State* state) { push_files(state, files); });
    return 1;
}

int update_time_series_files(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    require_table(L, 3, "update_time_series_files", "files");
    std::map<std::string, std::optional<std::string>> files;
    lua_pushnil(L);
    while (next_field(L, 3, false)) {
        files[to_text(L, -2)] = to_text(L, -1);
        lua_pop(L, 1);
    }
    db.update_time_series_files(collection, files);
    return 0;
}

}  // namespace corvane::lua
