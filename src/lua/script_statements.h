#ifndef CORVANE_SRC_LUA_SCRIPT_STATEMENTS_H
#define CORVANE_SRC_LUA_SCRIPT_STATEMENTS_H

#include <sqlite3.h>

#include "corvane/database.h"

namespace corvane::lua {

// While it lives, the connection refuses what a script's SQL must not do to the host:
// - attach or detach a database, whatever its file and schema name, and so VACUUM INTO (which
//   attaches its target): the host's attached databases stay what they were. The private
//   temporary database a plain VACUUM attaches and detaches while it runs stays allowed;
// - set a PRAGMA: the settings belong to the host's connection (foreign_keys, query_only,
//   busy_timeout ...), to its file (journal_mode, writable_schema) or to the whole process
//   (temp_store_directory), and would outlive the script. Reading one stays allowed;
// - create a temporary table, view, trigger or index (virtual tables included), however the
//   statement names it, or otherwise change the temporary schema (drop or alter the host's
//   temporary objects, also by dropping the table a temporary trigger is on): they stay on the
//   host's connection after the script and shadow or intercept its tables. Permanent schema
//   changes stay allowed; renaming a table or column takes the temporary views and triggers
//   that name it along, as it does for the host.
// The connection also runs in defensive mode, so no statement can corrupt the file's schema
// records; the host's setting is restored afterwards. The library's own statements never run
// under the guard. Scripts choose the SQL they pass to the query methods.
class ScriptStatementGuard {
public:
    explicit ScriptStatementGuard(Database& database);
    ~ScriptStatementGuard();
    ScriptStatementGuard(const ScriptStatementGuard&) = delete;
    ScriptStatementGuard& operator=(const ScriptStatementGuard&) = delete;

    // Why a statement was refused while the guard lived ("scripts may not ..."); null when none was.
    const char* refusal() const { return refusal_; }

private:
    static int authorize(void* guard, int action, const char* first, const char* second, const char* database,
                         const char* trigger);

    sqlite3* connection_;
    int host_defensive_ = 0;
    // Statements of the host's that had begun and were not finished when the guard was made.
    int host_running_ = 0;
    const char* refusal_ = nullptr;
    // Whether the statement being prepared is an ALTER TABLE of a permanent table.
    bool altering_permanent_table_ = false;
};

}  // namespace corvane::lua

#endif
