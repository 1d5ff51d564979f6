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

}  // namespace

ScriptStatementGuard::ScriptStatementGuard(Database& database) : connection_(database.impl().db) {
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, -1, &host_defensive_);
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_set_authorizer(connection_, authorize, this);
}

ScriptStatementGuard::~ScriptStatementGuard() {
    sqlite3_set_authorizer(connection_, nullptr, nullptr);
    sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, host_defensive_, nullptr);
}

int ScriptStatementGuard::authorize(void* guard, int action, const char* first, const char* second,
                                    const char* database, const char*) {
    const char* refusal = nullptr;
    // For ATTACH the first text is the file name when the statement spells it as a literal;
    // a bound or computed name comes as null and is refused too.
    if (action == SQLITE_ATTACH && (first == nullptr || first[0] != '\0')) {
        refusal = "scripts may not ATTACH databases or VACUUM INTO files";
    }
    // "PRAGMA name = value" and "PRAGMA name(value)" both come with the value as the second text.
    if (action == SQLITE_PRAGMA && second != nullptr && (first == nullptr || !reads_with_argument(first))) {
        refusal = "scripts may not set pragmas";
    }
    // Temporary objects live on the host's connection after the script, and shadow its tables.
    // CREATE TEMP ... has action codes of its own; CREATE ... temp.name, and virtual tables, come
    // with the temp schema as the database.
    const bool in_temp_schema = database != nullptr && sqlite3_stricmp(database, "temp") == 0;
    if (action == SQLITE_CREATE_TEMP_TABLE || action == SQLITE_CREATE_TEMP_VIEW ||
        action == SQLITE_CREATE_TEMP_TRIGGER || action == SQLITE_CREATE_TEMP_INDEX ||
        (in_temp_schema && (action == SQLITE_CREATE_TABLE || action == SQLITE_CREATE_VIEW ||
                            action == SQLITE_CREATE_TRIGGER || action == SQLITE_CREATE_INDEX ||
                            action == SQLITE_CREATE_VTABLE))) {
        refusal = "scripts may not create temporary tables, views, triggers or indexes";
    }
    if (refusal == nullptr) {
        return SQLITE_OK;
    }
    static_cast<ScriptStatementGuard*>(guard)->refusal_ = refusal;
    return SQLITE_DENY;
}

}  // namespace corvane::lua
