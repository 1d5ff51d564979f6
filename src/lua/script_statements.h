#ifndef CORVANE_SRC_LUA_SCRIPT_STATEMENTS_H
#define CORVANE_SRC_LUA_SCRIPT_STATEMENTS_H

#include <sqlite3.h>

#include "corvane/database.h"

namespace corvane::lua {

// While it lives, the connection refuses statements that would reach another database file:
// ATTACH of a named file, and so VACUUM INTO (which attaches its target). Scripts choose the SQL
// they pass to the query methods, and their files must stay below the database's directory; the
// library's own statements never run under it. The private temporary database a plain VACUUM
// attaches (an empty file name) stays allowed.
class ScriptStatementGuard {
public:
    explicit ScriptStatementGuard(Database& database);
    ~ScriptStatementGuard();
    ScriptStatementGuard(const ScriptStatementGuard&) = delete;
    ScriptStatementGuard& operator=(const ScriptStatementGuard&) = delete;

    // Whether a statement was refused while the guard lived.
    bool refused() const { return refused_; }

private:
    static int authorize(void* guard, int action, const char* first, const char* second, const char* database,
                         const char* trigger);

    sqlite3* connection_;
    bool refused_ = false;
};

}  // namespace corvane::lua

#endif
