#ifndef CORVANE_SRC_LUA_CONVERSIONS_H
#define CORVANE_SRC_LUA_CONVERSIONS_H

// Conversions between Lua values and the library's records, shared by the bindings.
//
// The readers (Lua to C++) run in bound bodies: they touch Lua only through raw reads and the
// binding layer's protected operations, throw std::runtime_error on a value they cannot convert,
// and may leave extra values on the Lua stack when they throw (a bound function's error discards
// its stack). The writers (C++ to Lua) are raw Lua work: call them inside lua::protect.

#include <string>
#include <vector>

#include "corvane/attribute_metadata.h"
#include "corvane/element.h"
#include "corvane/result.h"
#include "lua/binding.h"

namespace corvane::lua {

// The attribute table of create_element and update_element. A non-table gives an empty element.
// Integers, floats and strings become scalars; tables (and userdata) become arrays whose kind
// follows their first element; empty arrays are left out.
Element table_to_element(lua_State* L, int index);

// The positional parameters of the query methods: nil, integers, floats and strings, by index
// from 1 to Lua's length of the table.
std::vector<Value> lua_table_to_values(lua_State* L, int index);

// Arrays by index from 1 to Lua's length: numbers (numeric strings read, anything else 0) and
// texts (numbers in Lua's text form, anything else empty).
std::vector<int64_t> lua_array_to_integers(lua_State* L, int index);
std::vector<double> lua_array_to_doubles(lua_State* L, int index);
std::vector<std::string> lua_array_to_strings(lua_State* L, int index);

// Raw: a Value as nil, an integer, a float or a string (byte for byte).
void push_value(lua_State* L, const Value& value);

// "integer", "real", "text" or "date_time"; anything else throws
// "Cannot data_type_to_string: unknown data type " + its number.
const char* lua_data_type_name(DataType type);

// Raw: push a column table (name, data_type, not_null, primary_key, default_value,
// is_foreign_key, references_collection, references_column; absent optionals stay absent).
void scalar_metadata_to_table(lua_State* L, const ScalarMetadata& metadata);
// Raw: stores the table on top under `value_columns` of the group table at `group`, popping it.
void set_value_columns(lua_State* L, int group);
// Raw: push a group table: group_name and value_columns (vector and set groups).
void group_metadata_to_table(lua_State* L, const GroupMetadata& metadata);
// Raw: push a group table with dimension_column too (time-series groups).
void time_series_metadata_to_table(lua_State* L, const GroupMetadata& metadata);

}  // namespace corvane::lua

#endif
