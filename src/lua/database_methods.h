#ifndef CORVANE_SRC_LUA_DATABASE_METHODS_H
#define CORVANE_SRC_LUA_DATABASE_METHODS_H

// Bodies of the `Database` methods for scripts that carry logic of their own (the rest are
// member functions bound directly). Each is a lua::Body: the receiver at index 1, arguments after.

#include "lua/binding.h"

namespace corvane::lua {

// Reads of one element: every scalar, every vector or set column, or all of them in one table.
int read_scalars_by_id(lua_State* L);
int read_vectors_by_id(lua_State* L);
int read_sets_by_id(lua_State* L);
int read_element_by_id(lua_State* L);

// Single-value queries with an optional parameter array, under ScriptStatementGuard.
int query_string(lua_State* L);
int query_integer(lua_State* L);
int query_float(lua_State* L);

// CSV exchange and CSV conversion of binary data files, under the script path rule.
int export_csv(lua_State* L);
int import_csv(lua_State* L);
int bin_to_csv(lua_State* L);
int csv_to_bin(lua_State* L);

// Time series as columns tables (column name -> array of cells by row), single rows and the
// time-series file references.
int update_time_series_group(lua_State* L);
int upsert_time_series_row(lua_State* L);
int read_time_series_group(lua_State* L);
int read_time_series_row(lua_State* L);
int read_time_series_files(lua_State* L);
int update_time_series_files(lua_State* L);

}  // namespace corvane::lua

#endif
