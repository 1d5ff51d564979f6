#include "database/script.h"

#include <sqlite3.h>

#include <stdexcept>

namespace corvane {

namespace {

struct ScriptWatch {
    bool refused_transaction = false;
};

// Savepoints nest inside the library's transaction and stay allowed; BEGIN, COMMIT, END and
// ROLLBACK would end it, commit part of the script and leave the rest to fail unprotected.
int refuse_transaction_control(void* context, int action, const char*, const char*, const char*, const char*) {
    if (action == SQLITE_TRANSACTION) {
        static_cast<ScriptWatch*>(context)->refused_transaction = true;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// Removes the authorizer on every way out, so no later statement of the connection is judged.
class AuthorizerScope {
public:
    AuthorizerScope(sqlite3* db, ScriptWatch& watch) : db_(db) {
        sqlite3_set_authorizer(db_, refuse_transaction_control, &watch);
    }
    ~AuthorizerScope() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
    AuthorizerScope(const AuthorizerScope&) = delete;
    AuthorizerScope& operator=(const AuthorizerScope&) = delete;

private:
    sqlite3* db_;
};

}  // namespace

std::optional<size_t> zero_byte_offset(const std::string& script) {
    const size_t offset = script.find('\0');
    if (offset == std::string::npos) {
        return std::nullopt;
    }
    return offset;
}

void run_script(Database::Impl& impl, const std::string& script) {
    ScriptWatch watch;
    char* error = nullptr;
    int rc = SQLITE_OK;
    {
        const AuthorizerScope scope(impl.db, watch);
        rc = sqlite3_exec(impl.db, script.c_str(), nullptr, nullptr, &error);
    }
    if (rc == SQLITE_OK) {
        return;
    }
    std::string message = error ? error : "Unknown error";
    sqlite3_free(error);
    if (watch.refused_transaction) {
        message = "a schema or migration script may not begin, commit or roll back a transaction "
                  "(savepoints are allowed)";
    }
    throw std::runtime_error("Failed to execute SQL: " + message);
}

}  // namespace corvane
