/*
 * Converts Lua tables into the library's Element and Value records, and pushes metadata records
 * back as Lua tables. Readers walk arrays through length_of and push_element, and walk attribute
 * tables through next_field, switching to protected steps once a value with metamethods has been
 * read. Writers push with raw calls and lua_setfield, so they must run inside protect. push_group
 * nests the column tables of scalar_metadata_to_table under value_columns through
 * set_value_columns.
 */
#include "lua/conversions.h"

#include <stdexcept>

namespace corvane::lua {

namespace {

// Values 1 to n of an array, the length read anew before each element (a __len metamethod may
// change it); a length below 1 gives nothing.
template <typename Convert>
auto convert_array(lua_State* L, int index, Convert convert) {
    // Made absolute because each pushed element shifts relative indices: after push_element, -1
    // names the element, not the array.
    index = lua_absindex(L, index);
    // The element type is whatever convert returns, so one helper serves integers, doubles,
    // strings and Values.
    std::vector<decltype(convert(L, -1, int64_t{0}))> values;
    for (int64_t position = 1; position <= length_of(L, index); ++position) {
        push_element(L, index, position);
        // The position is passed only so that lua_table_to_values can name the parameter in its
        // error.
        values.push_back(convert(L, -1, position));
        lua_pop(L, 1);
    }
    return values;
}

// A table without a metatable: reading it runs no script code.
bool is_plain_table(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return false;
    }
    // lua_getmetatable pushes a metatable only when there is one, so only the other branch pops.
    if (lua_getmetatable(L, index) == 0) {
        return true;
    }
    lua_pop(L, 1);
    return false;
}

// One array attribute at `index`; its first element alone decides the kind of the whole array.
void add_array(lua_State* L, Element& element, const std::string& name, int index) {
    // An empty array sets no attribute at all, so it is left out of the element.
    if (length_of(L, index) <= 0) {
        return;
    }
    push_element(L, index, 1);
    const int first = lua_type(L, -1);
    // The integer subtype is read before the pop. For example, {1, 2.5} becomes an integer array,
    // and 2.5 becomes 3 through to_integer's rounding of halves away from zero.
    const bool integer = lua_isinteger(L, -1) != 0;
    lua_pop(L, 1);
    if (first == LUA_TNUMBER && integer) {
        element.set(name, lua_array_to_integers(L, index));
    } else if (first == LUA_TNUMBER) {
        element.set(name, lua_array_to_doubles(L, index));
    } else if (first == LUA_TSTRING) {
        element.set(name, lua_array_to_strings(L, index));
    } else {
        // A first element of any other type, such as a boolean or a nested table, rejects the
        // whole attribute.
        throw std::runtime_error("Cannot table_to_element: array '" + name + "' has unsupported element type");
    }
}

void add_attribute(lua_State* L, Element& element, const std::string& name, int index) {
    switch (lua_type(L, index)) {
        case LUA_TTABLE:
        case LUA_TUSERDATA:
            add_array(L, element, name, index);
            return;
        case LUA_TNUMBER:
            // Lua 5.4 keeps integer and float subtypes apart, so 3 becomes an int64_t and 3.0 a
            // double.
            if (lua_isinteger(L, index)) {
                element.set(name, static_cast<int64_t>(lua_tointeger(L, index)));
            } else {
                element.set(name, static_cast<double>(lua_tonumber(L, index)));
            }
            return;
        case LUA_TSTRING:
            // to_text keeps embedded zero bytes.
            element.set(name, to_text(L, index));
            return;
        default:
            throw std::runtime_error("Cannot table_to_element: attribute '" + name + "' has unsupported Lua type");
    }
}

}  // namespace

std::vector<int64_t> lua_array_to_integers(lua_State* L, int index) {
    return convert_array(L, index, [](lua_State* state, int at, int64_t) { return to_integer(state, at); });
}

std::vector<double> lua_array_to_doubles(lua_State* L, int index) {
    return convert_array(L, index, [](lua_State* state, int at, int64_t) { return to_number(state, at); });
}

std::vector<std::string> lua_array_to_strings(lua_State* L, int index) {
    return convert_array(L, index, [](lua_State* state, int at, int64_t) { return to_text(state, at); });
}

Element table_to_element(lua_State* L, int index) {
    Element element;
    index = lua_absindex(L, index);
    // A userdata passed at the top level is not traversed and also gives an empty element.
    if (lua_type(L, index) != LUA_TTABLE) {
        return element;
    }
    // Once a value with metamethods has been read, script code may have changed the table.
    bool guarded = false;
    lua_pushnil(L);
    // Steps are raw until a userdata or a table with a metatable is read. add_array may then have
    // run __len or __index, so every later step runs under protection.
    while (next_field(L, index, guarded)) {
        const int value = lua_gettop(L);
        if (lua_type(L, value) == LUA_TUSERDATA || (lua_type(L, value) == LUA_TTABLE && !is_plain_table(L, value))) {
            guarded = true;
        }
        // to_text leaves the key unchanged on the stack, whereas lua_tolstring would convert a
        // number key in place and confuse lua_next. A key of 1 becomes the name "1", and a boolean
        // key becomes the empty name.
        add_attribute(L, element, to_text(L, value - 1), value);
        // Pops only the value and keeps the key for the next step.
        lua_pop(L, 1);
    }
    return element;
}

std::vector<Value> lua_table_to_values(lua_State* L, int index) {
    return convert_array(L, index, [](lua_State* state, int at, int64_t position) -> Value {
        switch (lua_type(state, at)) {
            case LUA_TNIL:
                // A nil element becomes a null Value, so later parameters keep their positions.
                return nullptr;
            case LUA_TNUMBER:
                if (lua_isinteger(state, at)) {
                    return static_cast<int64_t>(lua_tointeger(state, at));
                }
                return static_cast<double>(lua_tonumber(state, at));
            case LUA_TSTRING:
                return to_text(state, at);
            default:
                throw std::runtime_error("Cannot lua_table_to_values: parameter #" + std::to_string(position) +
                                         " has unsupported Lua type");
        }
    });
}

void push_value(lua_State* L, const Value& value) {
    // Index 1 is int64_t, 2 is double and 3 is string; any other alternative pushes nil.
    switch (value.index()) {
        case 1:
            push(L, std::get<int64_t>(value));
            break;
        case 2:
            push(L, std::get<double>(value));
            break;
        case 3:
            push(L, std::get<std::string>(value));
            break;
        default:
            lua_pushnil(L);
    }
}

const char* lua_data_type_name(DataType type) {
    switch (type) {
        case DataType::INTEGER:
            return "integer";
        case DataType::REAL:
            return "real";
        case DataType::TEXT:
            return "text";
        case DataType::DATE_TIME:
            return "date_time";
    }
    // Reached only by a value outside the four named enumerators, such as one cast from an
    // integer.
    throw std::runtime_error("Cannot data_type_to_string: unknown data type " +
                             std::to_string(static_cast<int>(type)));
}

namespace {

void set_optional_text(lua_State* L, const char* key, const std::optional<std::string>& text) {
    // An absent optional sets no field, so Lua reads that key as nil.
    if (text) {
        push(L, *text);
        lua_setfield(L, -2, key);
    }
}

void push_group(lua_State* L, const GroupMetadata& metadata, bool with_dimension) {
    lua_createtable(L, 0, 3);
    push(L, metadata.group_name);
    lua_setfield(L, -2, "group_name");
    if (with_dimension) {
        push(L, metadata.dimension_column);
        lua_setfield(L, -2, "dimension_column");
    }
    // The column array is built on top of the group table and then moved into it.
    lua_createtable(L, static_cast<int>(metadata.value_columns.size()), 0);
    lua_Integer position = 0;
    for (const auto& column : metadata.value_columns) {
        scalar_metadata_to_table(L, column);
        lua_rawseti(L, -2, ++position);
    }
    set_value_columns(L, -2);
}

}  // namespace

void scalar_metadata_to_table(lua_State* L, const ScalarMetadata& metadata) {
    // The name is looked up before any table is made, so an unknown type throws before anything is
    // pushed.
    const char* type = lua_data_type_name(metadata.data_type);
    lua_createtable(L, 0, 8);
    push(L, metadata.name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, type);
    lua_setfield(L, -2, "data_type");
    push(L, metadata.not_null);
    lua_setfield(L, -2, "not_null");
    push(L, metadata.primary_key);
    lua_setfield(L, -2, "primary_key");
    set_optional_text(L, "default_value", metadata.default_value);
    push(L, metadata.is_foreign_key);
    lua_setfield(L, -2, "is_foreign_key");
    set_optional_text(L, "references_collection", metadata.references_collection);
    set_optional_text(L, "references_column", metadata.references_column);
}

void set_value_columns(lua_State* L, int group) {
    // Made absolute so that the index still names the group table when the caller passes a
    // relative one.
    group = lua_absindex(L, group);
    lua_setfield(L, group, "value_columns");
}

void group_metadata_to_table(lua_State* L, const GroupMetadata& metadata) {
    push_group(L, metadata, false);
}

void time_series_metadata_to_table(lua_State* L, const GroupMetadata& metadata) {
    push_group(L, metadata, true);
}

}  // namespace corvane::lua
