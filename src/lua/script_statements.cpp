#include "lua/script_statements.h"

#include "database/database_impl.h"

namespace corvane::lua {

ScriptStatementGuard::ScriptStatementGuard(Database& database) : connection_(database.impl().db) {
    sqlite3_set_authorizer(connection_, authorize, this);
}

ScriptStatementGuard::~ScriptStatementGuard() {
    sqlite3_set_authorizer(connection_, nullptr, nullptr);
}

int ScriptStatementGuard::authorize(void* guard, int action, const char* first, const char*, const char*,
                                    const char*) {
    // For ATTACH the first text is the file name when the statement spells it as a literal;
    // a bound or computed name comes as null and is refused too.
    if (action == SQLITE_ATTACH && (first == nullptr || first[0] != '\0')) {
        static_cast<ScriptStatementGuard*>(guard)->refused_ = true;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

}  // namespace corvane::lua
