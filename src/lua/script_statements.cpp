#include "lua/script_statements.h"

#include "database/database_impl.h"

namespace corvane::lua {

namespace {

// Pragmas whose argument names what to read (a table, an index, a row limit), not a new value.
bool reads_with_argument(const char* pragma) {
    static const char* const readers[] = {
        "table_info",       "table_xinfo",       "index_info",      "index_xinfo",  "index_list",
        "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
    };
    for (const char* reader : readers) {
        if (sqlite3_stricmp(pragma, reader) == 0) {
            return true;
        }
    }
    return false;
}

// The schema table of the temporary database: the engine names it "sqlite_temp_master", and a
// statement that creates a table in "temp" is first checked as a write to "sqlite_master" there.
bool is_schema_table(const char* table) {
    return table != nullptr &&
           (sqlite3_stricmp(table, "sqlite_temp_master") == 0 || sqlite3_stricmp(table, "sqlite_master") == 0);
}

// How many statements of the connection have begun and are not finished. A script's own ATTACH is
// judged while it is prepared, before it runs; the one VACUUM attaches comes while the VACUUM runs
// (and VACUUM refuses to run beside any other statement).
int running_statements(sqlite3* connection) {
    int running = 0;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(connection, statement)) {
        running += sqlite3_stmt_busy(statement) != 0 ? 1 : 0;
    }
    return running;
}

// What the engine reports while it prepares an ALTER TABLE, after the ALTER TABLE itself.
bool part_of_alter_table(int action) {
    return action == SQLITE_UPDATE || action == SQLITE_READ || action == SQLITE_SELECT || action == SQLITE_FUNCTION;
}

}  // namespace

ScriptStatementGuard::ScriptStatementGuard(Database& database) : connection_(database.impl().db) {
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, -1, &host_defensive_);
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    host_running_ = running_statements(connection_);
    sqlite3_set_authorizer(connection_, authorize, this);
}

ScriptStatementGuard::~ScriptStatementGuard() {
    sqlite3_set_authorizer(connection_, nullptr, nullptr);
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, host_defensive_, nullptr);
}

int ScriptStatementGuard::authorize(void* guard, int action, const char* first, const char* second,
                                    const char* database, const char*) {
    auto* self = static_cast<ScriptStatementGuard*>(guard);
    const char* refusal = nullptr;
    // An attached database outlives the script: it takes a name the host may want, holds an
    // attachment slot, and a table in one made from '' or ':memory:' is temporary by effect. The
    // one attachment let through is the private database a plain VACUUM attaches while it runs,
    // under an empty file name (for ATTACH the first text is the file name when the statement
    // spells it as a literal; a bound or computed name comes as null), and detaches itself.
    if (action == SQLITE_ATTACH &&
        (first == nullptr || first[0] != '\0' || running_statements(self->connection_) <= self->host_running_)) {
        refusal = "scripts may not ATTACH databases or VACUUM INTO files";
    }
    // The databases attached are the host's.
    if (action == SQLITE_DETACH) {
        refusal = "scripts may not DETACH databases";
    }
    // "PRAGMA name = value" and "PRAGMA name(value)" both come with the value as the second text.
    if (action == SQLITE_PRAGMA && second != nullptr && (first == nullptr || !reads_with_argument(first))) {
        refusal = "scripts may not set pragmas";
    }
    // Temporary objects live on the host's connection after the script, and shadow its tables or
    // swallow its writes. They are refused by what they do, not by how the statement names them
    // (a trigger named temp.x on a main table comes with the action code of a permanent one): the
    // engine records each temporary object by an insert into the temp schema table, and drops or
    // alters one by a delete or update there. ALTER TABLE of a permanent table updates that table
    // too, so that the temporary views and triggers naming the table follow its new names: a
    // permanent change, allowed. (Dropping a permanent table drops the host's temporary triggers
    // on it, and is refused.)
    if (action == SQLITE_ALTER_TABLE) {
        // For ALTER TABLE the first text is the table's database.
        self->altering_permanent_table_ = first != nullptr && sqlite3_stricmp(first, "temp") != 0;
    } else if (!part_of_alter_table(action)) {
        self->altering_permanent_table_ = false;
    }
    const bool in_temp_schema = database != nullptr && sqlite3_stricmp(database, "temp") == 0;
    if (in_temp_schema && is_schema_table(first) &&
        (action == SQLITE_INSERT || action == SQLITE_DELETE ||
         (action == SQLITE_UPDATE && !self->altering_permanent_table_))) {
        refusal = "scripts may not create temporary tables, views, triggers or indexes";
    }
    if (refusal == nullptr) {
        return SQLITE_OK;
    }
    self->refusal_ = refusal;
    return SQLITE_DENY;
}

}  // namespace corvane::lua
