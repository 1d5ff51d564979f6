// The `Database` methods of scripts that take a file path: CSV exchange of collections and the
// CSV conversion of binary data files. Every path goes through the script path rule first.

#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/csv_converter.h"
#include "corvane/database.h"
#include "lua/database_methods.h"
#include "lua/script_paths.h"
#include "lua/usertype.h"

namespace corvane::lua {

namespace {

using LabelGroups = decltype(CSVOptions::enum_labels)::mapped_type;

[[noreturn]] void refuse(std::string_view operation, const std::string& reason) {
    throw std::runtime_error("Cannot " + std::string(operation) + ": " + reason);
}

// Group key -> label -> integer, from the table of one column. Traversals are raw: no script code
// runs, so the table cannot change under lua_next.
void table_to_enum_label_map(lua_State* L, int index, LabelGroups& groups, std::string_view operation,
                             const std::string& column) {
    index = lua_absindex(L, index);
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        const std::string group = to_text(L, -2);
        auto& labels = groups[group];
        if (lua_type(L, -1) != LUA_TTABLE) {
            refuse(operation, "enum_labels group '" + group + "' of column '" + column + "' must be a table of labels");
        }
        const int labels_index = lua_gettop(L);
        lua_pushnil(L);
        while (next_field(L, labels_index, false)) {
            labels[to_text(L, -2)] = to_integer(L, -1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
}

void table_to_enum_labels(lua_State* L, int index, CSVOptions& options, std::string_view operation) {
    index = lua_absindex(L, index);
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        const std::string column = to_text(L, -2);
        auto& groups = options.enum_labels[column];
        if (lua_type(L, -1) != LUA_TTABLE) {
            refuse(operation, "enum_labels column '" + column + "' must be a table of label tables");
        }
        table_to_enum_label_map(L, -1, groups, operation, column);
        lua_pop(L, 1);
    }
}

// The optional options table of export_csv and import_csv; anything but a table gives the
// defaults. Its two keys are found by traversal, which needs no new string in the state.
CSVOptions table_to_csv_options(lua_State* L, int index, std::string_view operation) {
    CSVOptions options;
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TTABLE) {
        return options;
    }
    lua_pushnil(L);
    while (next_field(L, index, false)) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            const std::string key = to_text(L, -2);
            if (key == "date_time_format" && lua_type(L, -1) == LUA_TSTRING) {
                options.date_time_format = to_text(L, -1);
            } else if (key == "enum_labels" && lua_type(L, -1) == LUA_TTABLE) {
                table_to_enum_labels(L, -1, options, operation);
            }
        }
        lua_pop(L, 1);
    }
    return options;
}

}  // namespace

namespace {

using CsvExchange = void (Database::*)(const std::string&, const std::string&, const std::string&, const CSVOptions&);

// export_csv and import_csv alike: the options are converted before the path rule is applied.
// An export writes its file and makes the directories missing on its way, as the library's own
// export does; an import reads.
int exchange_csv(lua_State* L, const char* operation, CsvExchange exchange, bool writes) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const std::string group = text_argument(L, 3);
    const std::string path = text_argument(L, 4);
    const CSVOptions options = table_to_csv_options(L, 5, operation);
    const ScriptPath file(db, operation, path, {{"", writes}},
                          writes ? MissingDirectories::create : MissingDirectories::refuse);
    try {
        (db.*exchange)(collection, group, file.held(), options);
    } catch (...) {
        rethrow_naming_resolved({&file});
    }
    return 0;
}

}  // namespace

int export_csv(lua_State* L) {
    return exchange_csv(L, "export_csv", &Database::export_csv, true);
}

int import_csv(lua_State* L) {
    return exchange_csv(L, "import_csv", &Database::import_csv, false);
}

int bin_to_csv(lua_State* L) {
    const Database& db = check_object<Database>(L, 1);
    const std::string path = text_argument(L, 2);
    // Only a boolean says no: a missing flag, or any other value, aggregates.
    const bool aggregate_time_dimensions = lua_type(L, 3) != LUA_TBOOLEAN || lua_toboolean(L, 3) != 0;
    // A binary data file path P stands for P.cvn, P.toml and P.csv.
    const ScriptPath file(db, "bin_to_csv", path, {{".cvn", false}, {".toml", false}, {".csv", true}});
    try {
        CSVConverter::bin_to_csv(file.held(), aggregate_time_dimensions);
    } catch (...) {
        rethrow_naming_resolved({&file});
    }
    return 0;
}

int csv_to_bin(lua_State* L) {
    const Database& db = check_object<Database>(L, 1);
    const std::string path = text_argument(L, 2);
    // The metadata file is read first and then written again with the data file.
    const ScriptPath file(db, "csv_to_bin", path, {{".cvn", true}, {".toml", true}, {".csv", false}});
    try {
        CSVConverter::csv_to_bin(file.held());
    } catch (...) {
        rethrow_naming_resolved({&file});
    }
    return 0;
}

}  // namespace corvane::lua
