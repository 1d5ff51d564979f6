#ifndef CORVANE_SRC_LUA_SCRIPT_PATHS_H
#define CORVANE_SRC_LUA_SCRIPT_PATHS_H

#include <initializer_list>
#include <string>
#include <string_view>

#include "corvane/database.h"

namespace corvane {

// The one path rule of every file operation a script starts: a file may only be reached below
// the directory of the database file (the working directory when the database path names none),
// and never on an in-memory database. `operation` is the refusing method's name ("open_file",
// "save", ...); `path` is the script's text, relative paths being taken from that directory.
//
// The rule holds for what the operation will open: every existing symbolic link on the way is
// followed (dangling ones and those past a missing component included), and so are the links
// named `path` + each of `extensions`, for operations that open those files instead of `path`
// itself (a binary data file P is really P.cvn and P.toml).
//
// Returns the absolute path with every link resolved, to be passed on in place of the script's.
// Throws std::runtime_error "Cannot <operation>: database is in-memory, file operations are
// unavailable" or "Cannot <operation>: path '<path>' escapes the database directory '<base>'".
std::string resolve_database_path(const Database& database, std::string_view operation, const std::string& path,
                                  std::initializer_list<std::string_view> extensions = {});

}  // namespace corvane

#endif
