#include "lua/binary_bindings.h"

#include <cstring>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "binary/binary_file_impl.h"
#include "binary/calendar.h"
#include "corvane/binary_metadata.h"
#include "corvane/element.h"
#include "lua/conversions.h"
#include "lua/expression_bindings.h"
#include "lua/lua_runner_impl.h"
#include "lua/script_paths.h"
#include "lua/usertype.h"

namespace corvane {

namespace lua {

void lua_table_to_dimension_values(lua_State* L, int index, const char* operation, DimensionValues& values) {
    index = lua_absindex(L, index);
    require_table(L, index, operation, "coordinates");
    // Keys and values are read without metamethods, so no script code runs during the walks and
    // the table cannot change between them. Entries of the same names are overwritten in place, so
    // a loop over records with the same coordinate names allocates nothing.
    bool only_strings = true;
    const auto fill = [&] {
        size_t count = 0;
        lua_pushnil(L);
        while (next_field(L, index, false)) {
            only_strings = only_strings && lua_type(L, -2) == LUA_TSTRING;
            std::string key = to_text(L, -2);
            const int64_t coordinate = to_integer(L, -1);
            const auto found = values.find(key);
            if (found != values.end()) {
                found->second = coordinate;
            } else {
                values.emplace(std::move(key), coordinate);
            }
            ++count;
            lua_pop(L, 1);
        }
        return count;
    };
    // Distinct string keys that all found an entry, as many as the map holds, refilled every
    // name. A number key can share its text with a string key ({[1] = 3, ["1"] = 3}), and then
    // the count says nothing: the map is made from this table's keys alone.
    if (fill() != values.size() || !only_strings) {
        values.clear();
        fill();
    }
}

namespace {

// ---- BinaryMetadata ---------------------------------------------------------------------------

BinaryMetadata& metadata_of(lua_State* L) {
    return check_object<BinaryMetadata>(L, 1);
}

int get_unit(lua_State* L) {
    return return_value(L, metadata_of(L).unit);
}

int get_version(lua_State* L) {
    return return_value(L, metadata_of(L).version);
}

int get_initial_datetime(lua_State* L) {
    return return_value(L, calendar::format_datetime(metadata_of(L).initial_datetime));
}

int get_labels(lua_State* L) {
    return return_value(L, metadata_of(L).labels);
}

int get_dimensions(lua_State* L) {
    const BinaryMetadata& metadata = metadata_of(L);
    // Made before any Lua work: a memory error raised in Lua must find no C++ object to skip.
    std::vector<std::string> frequencies;
    for (const Dimension& dimension : metadata.dimensions) {
        frequencies.push_back(dimension.time_properties ? frequency_to_string(dimension.time_properties->frequency)
                                                        : std::string());
    }
    protect(L, 0, [&](lua_State* state) {
        lua_createtable(state, static_cast<int>(metadata.dimensions.size()), 0);
        lua_Integer position = 0;
        for (const Dimension& dimension : metadata.dimensions) {
            const bool is_time = dimension.time_properties.has_value();
            lua_createtable(state, 0, is_time ? 6 : 3);
            push(state, dimension.name);
            lua_setfield(state, -2, "name");
            push(state, dimension.size);
            lua_setfield(state, -2, "size");
            push(state, is_time);
            lua_setfield(state, -2, "is_time_dimension");
            if (is_time) {
                push(state, frequencies[static_cast<size_t>(position)]);
                lua_setfield(state, -2, "frequency");
                push(state, dimension.time_properties->initial_value);
                lua_setfield(state, -2, "initial_value");
                push(state, dimension.time_properties->parent_dimension_index);
                lua_setfield(state, -2, "parent_dimension_index");
            }
            lua_rawseti(state, -2, ++position);
        }
    });
    return 1;
}

const Method metadata_methods[] = {
    {"get_unit", bound<get_unit>},
    {"get_version", bound<get_version>},
    {"get_initial_datetime", bound<get_initial_datetime>},
    {"get_labels", bound<get_labels>},
    {"get_dimensions", bound<get_dimensions>},
    {"get_number_of_time_dimensions", member<&BinaryMetadata::number_of_time_dimensions>},
    {"to_toml", member<&BinaryMetadata::to_toml>},
};

// ---- BinaryFile -------------------------------------------------------------------------------

// The coordinates of the read or write being converted, kept from call to call. A call made while
// they are in use (from the metamethods of `write`'s data, or from a script's finaliser that an
// allocation ran) finds them taken and uses a map of its own.
struct SharedCoordinates {
    DimensionValues values;
    // The string keys of the last table in traversal order, each with its entry of `values`: a
    // loop that refills one table finds the same keys in the same order and hashes nothing.
    std::vector<std::pair<std::string, int64_t*>> slots;
    bool taken = false;
};

// True when the table at `index` has exactly the string keys of `slots`, in that order; their
// coordinates are then stored through the slots.
bool refill_slots(lua_State* L, int index, const std::vector<std::pair<std::string, int64_t*>>& slots) {
    size_t position = 0;
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        size_t length = 0;
        const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &length) : nullptr;
        if (key == nullptr || position == slots.size() || slots[position].first.size() != length ||
            std::memcmp(slots[position].first.data(), key, length) != 0) {
            lua_pop(L, 2);
            return false;
        }
        *slots[position++].second = to_integer(L, -1);
        lua_pop(L, 1);
    }
    return position == slots.size();
}

void remember_slots(lua_State* L, int index, DimensionValues& values,
                    std::vector<std::pair<std::string, int64_t*>>& slots) {
    slots.clear();
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            // Number keys share names with strings ("1" and 1): leave such tables to the map.
            slots.clear();
            lua_pop(L, 2);
            return;
        }
        std::string key = to_text(L, -2);
        int64_t* coordinate = &values.find(key)->second;
        slots.emplace_back(std::move(key), coordinate);
        lua_pop(L, 1);
    }
}

thread_local SharedCoordinates shared_coordinates;

class Coordinates {
public:
    Coordinates(lua_State* L, int index, const char* operation) : shared_(!shared_coordinates.taken) {
        if (shared_) {
            shared_coordinates.taken = true;
        }
        try {
            if (!shared_) {
                lua_table_to_dimension_values(L, index, operation, own_);
            } else if (lua_type(L, index) != LUA_TTABLE || shared_coordinates.slots.empty() ||
                       !refill_slots(L, index, shared_coordinates.slots)) {
                // The fill may clear the map, which would leave the slots pointing at freed entries.
                shared_coordinates.slots.clear();
                lua_table_to_dimension_values(L, index, operation, shared_coordinates.values);
                remember_slots(L, index, shared_coordinates.values, shared_coordinates.slots);
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~Coordinates() { release(); }
    Coordinates(const Coordinates&) = delete;
    Coordinates& operator=(const Coordinates&) = delete;

    DimensionValues& values() { return shared_ ? shared_coordinates.values : own_; }

private:
    void release() {
        if (shared_) {
            shared_coordinates.taken = false;
            shared_ = false;
        }
    }

    bool shared_;
    DimensionValues own_;
};

int read(lua_State* L) {
    BinaryFile& file = check_object<BinaryFile>(L, 1);
    Coordinates coordinates(L, 2, "read");
    const bool allow_nulls = lua_type(L, 3) == LUA_TBOOLEAN && lua_toboolean(L, 3) != 0;
    // The record's storage is reused call after call. It is taken out of `spare` while in use:
    // pushing the result may run a script's finaliser, and a read made there finds no storage to
    // share and allocates its own.
    thread_local std::vector<double> spare;
    std::vector<double> record = std::move(spare);
    file.read(coordinates.values(), allow_nulls, record);
    return_value(L, record);
    spare = std::move(record);
    return 1;
}

// lua_array_to_doubles for a table without a metatable: no script code can run while it is read,
// so its length is read once and one buffer serves every call.
const std::vector<double>& plain_array_to_doubles(lua_State* L, int index) {
    thread_local std::vector<double> values;
    const auto length = static_cast<lua_Integer>(lua_rawlen(L, index));
    values.resize(static_cast<size_t>(length));
    for (lua_Integer position = 1; position <= length; ++position) {
        lua_rawgeti(L, index, position);
        values[static_cast<size_t>(position - 1)] = to_number(L, -1);
        lua_pop(L, 1);
    }
    return values;
}

int write(lua_State* L) {
    BinaryFile& file = check_object<BinaryFile>(L, 1);
    Coordinates coordinates(L, 3, "write");
    require_table(L, 2, "write", "data");
    if (lua_getmetatable(L, 2) == 0) {
        file.write(plain_array_to_doubles(L, 2), coordinates.values());
    } else {
        lua_pop(L, 1);
        file.write(lua_array_to_doubles(L, 2), coordinates.values());
    }
    return 0;
}

int get_metadata(lua_State* L) {
    push_owned(L, check_object<BinaryFile>(L, 1).get_metadata());
    return 1;
}

const Method file_methods[] = {
    {"read", bound<read>},
    {"write", bound<write>},
    {"close", member<&BinaryFile::close>},
    {"is_open", member<&BinaryFile::is_open>},
    {"get_metadata", bound<get_metadata>},
    {"get_file_path", member<&BinaryFile::get_file_path>},
};

// ---- corvane functions --------------------------------------------------------------------------

// Pushes field `key` of the table at `index` with Lua's indexing (its metamethods may raise).
void push_field(lua_State* L, int index, const char* key) {
    lua_pushvalue(L, index);
    protect(L, 1, [key](lua_State* state) { lua_getfield(state, 1, key); });
}

// The field when it is a string, else `fallback`; nothing is read from a non-table.
std::string string_field(lua_State* L, int index, const char* key, const char* fallback) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return fallback;
    }
    push_field(L, index, key);
    std::string value = lua_type(L, -1) == LUA_TSTRING ? to_text(L, -1) : std::string(fallback);
    lua_pop(L, 1);
    return value;
}

std::vector<std::string> get_string_array_field(lua_State* L, int index, const char* key) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return {};
    }
    push_field(L, index, key);
    std::vector<std::string> values;
    if (lua_type(L, -1) == LUA_TTABLE) {
        values = lua_array_to_strings(L, -1);
    }
    lua_pop(L, 1);
    return values;
}

std::vector<int64_t> integer_array_field(lua_State* L, int index, const char* key) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return {};
    }
    push_field(L, index, key);
    std::vector<int64_t> values;
    if (lua_type(L, -1) == LUA_TTABLE) {
        values = lua_array_to_integers(L, -1);
    }
    lua_pop(L, 1);
    return values;
}

// corvane.metadata(table): the keys of a metadata file, with defaults for what is missing or of
// another type, read like an element so that the file reader's checks apply.
int metadata(lua_State* L) {
    const int table = 1;
    Element element;
    element.set("version", string_field(L, table, "version", "1"));
    element.set("initial_datetime", string_field(L, table, "initial_datetime", ""));
    element.set("unit", string_field(L, table, "unit", ""));
    element.set("labels", get_string_array_field(L, table, "labels"));
    element.set("dimensions", get_string_array_field(L, table, "dimensions"));
    element.set("dimension_sizes", integer_array_field(L, table, "dimension_sizes"));
    element.set("time_dimensions", get_string_array_field(L, table, "time_dimensions"));
    element.set("frequencies", get_string_array_field(L, table, "frequencies"));
    push_owned(L, BinaryMetadata::from_element(element));
    return 1;
}

int metadata_from_toml(lua_State* L) {
    push_owned(L, BinaryMetadata::from_toml_content(text_argument(L, 1)));
    return 1;
}

int metadata_from_element(lua_State* L) {
    push_owned(L, BinaryMetadata::from_element(table_to_element(L, 1)));
    return 1;
}

const Method binary_functions[] = {
    {"metadata", bound<metadata>},
    {"metadata_from_toml", bound<metadata_from_toml>},
    {"metadata_from_element", bound<metadata_from_element>},
};

}  // namespace

int open_file(lua_State* L) {
    const Database& database = check_object<Database>(L, 1);
    // A value made while the state closes gets no finaliser: the file would stay open for writing.
    if (binding_state(L).closing) {
        throw std::runtime_error("Cannot open_file: the script runner is closing");
    }
    const std::string path = text_argument(L, 2);
    const std::string mode = text_argument(L, 3);
    if (mode != "r" && mode != "w") {
        throw std::runtime_error("Cannot open_file: mode must be \"r\" or \"w\"");
    }
    std::optional<BinaryMetadata> metadata;
    if (const auto* given = to_object<BinaryMetadata>(L, 4)) {
        metadata = *given;
    }
    // The file is really P.cvn and P.toml.
    const bool writes = mode == "w";
    const ScriptPath held(database, "open_file", path, {{".cvn", writes}, {".toml", writes}});
    BinaryFile file(held.held());
    try {
        file.open(mode[0], metadata);
    } catch (...) {
        rethrow_naming_resolved({&held});
    }
    // Open now, the file keeps the path the script knows it by.
    file.impl().file_path = held.resolved();
    push_owned(L, std::move(file));
    return 1;
}

}  // namespace lua

void LuaRunner::Impl::bind_binary() {
    lua::register_usertype(state, lua::usertype_info<BinaryMetadata>(), "BinaryMetadata", lua::metadata_methods);
    lua::register_usertype(state, lua::usertype_info<BinaryFile>(), "BinaryFile", lua::file_methods,
                           lua::expression_operators());
    lua_getglobal(state, "corvane");
    lua::set_functions(state, -1, lua::binary_functions);
    lua_pop(state, 1);
}

}  // namespace corvane
