#ifndef CORVANE_SRC_LUA_BINARY_BINDINGS_H
#define CORVANE_SRC_LUA_BINARY_BINDINGS_H

// Binary data files for scripts: the `BinaryMetadata` and `BinaryFile` usertypes, the metadata
// functions of the table `corvane`, and `Database:open_file`, which hands out BinaryFile values.

#include <string>

#include "corvane/binary_file.h"
#include "lua/binding.h"

namespace corvane::lua {

// db:open_file(path, mode, metadata): mode "r" or "w", the path under the script path rule, the
// metadata only when it is a BinaryMetadata value. A lua::Body.
int open_file(lua_State* L);

// The coordinates table at `index` (dimension name to 1-based coordinate, rounded when not an
// integer) into `values`, whose entries are reused. A non-table is refused with
// "Cannot <operation>: coordinates must be a table, got <type>".
void lua_table_to_dimension_values(lua_State* L, int index, const char* operation, DimensionValues& values);

}  // namespace corvane::lua

#endif
