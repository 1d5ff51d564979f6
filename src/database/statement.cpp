/*
 * Wraps SQLite prepared statements for the library. A Statement owns one handle, binds Value
 * variants by position, steps it and turns cells back into Values; run chains these and resets the
 * statement through StatementReset on every exit. StatementCache keeps Statements by SQL text in a
 * recency-ordered list with a hash index into it. The free helpers build error messages, quote
 * names, trim bound text and refuse writes that changed no row.
 */
#include "database/statement.h"

#include <stdexcept>

namespace corvane {

std::string engine_message(sqlite3* db) {
    // A null connection gives "Unknown error" without calling the engine.
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return message ? message : "Unknown error";
}

void refuse_skipped_write(const std::string& operation, WriteAction action, const std::string& table) {
    const std::string prefix = "Cannot " + operation + ": ";
    // DELETE leaves the switch and reaches the final throw, as would any value outside the three,
    // so the function never returns.
    switch (action) {
        case WriteAction::INSERT:
            throw std::runtime_error(prefix + "no row was inserted into '" + table +
                                     "' (ignored by a conflict clause or a trigger)");
        case WriteAction::UPDATE:
            throw std::runtime_error(prefix + "no row was updated in '" + table +
                                     "' (ignored by a conflict clause or a trigger)");
        case WriteAction::DELETE:
            break;
    }
    throw std::runtime_error(prefix + "a row was not deleted from '" + table + "' (ignored by a trigger)");
}

void require_one_change(sqlite3* db, const std::string& operation, WriteAction action, const std::string& table) {
    // sqlite3_changes64 reports the most recent completed INSERT, UPDATE or DELETE on the
    // connection, so this must run before any other write on `db`; both 0 and more than 1 are
    // refused.
    if (sqlite3_changes64(db) != 1) {
        refuse_skipped_write(operation, action, table);
    }
}

std::string trim_blanks(const std::string& text) {
    constexpr const char* blanks = " \t\n\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    // "  abc \n" gives first 2 and last 4, so length 3 and "abc"; an all-blank text returned empty
    // above.
    return text.substr(first, last - first + 1);
}

// a"b becomes "a""b", so the name is always read as one identifier.
std::string quote_identifier(const std::string& name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    for (char c : name) {
        if (c == '"') {
            quoted.push_back('"');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
    // Length -1 reads up to the first zero byte, and only the first statement is compiled; any
    // text after it is dropped without notice. The destructor does not run when the constructor
    // throws, so the handle is finalised here.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw std::runtime_error("Failed to prepare statement: " + engine_message(db_));
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

void Statement::bind(int position, const Value& value) {
    int rc = SQLITE_OK;
    // The case numbers assume Value's alternatives in the order null, int64, double, string.
    switch (value.index()) {
        case 0:
            rc = sqlite3_bind_null(stmt_, position);
            break;
        case 1:
            rc = sqlite3_bind_int64(stmt_, position, std::get<int64_t>(value));
            break;
        case 2:
            rc = sqlite3_bind_double(stmt_, position, std::get<double>(value));
            break;
        default: {
            const std::string text = trim_blanks(std::get<std::string>(value));
            // SQLITE_TRANSIENT makes the engine copy the bytes, needed because `text` is destroyed
            // at the end of this block.
            rc = sqlite3_bind_text64(stmt_, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
    }
    if (rc != SQLITE_OK) {
        // Without this the statement would run with NULL in place of the refused value.
        throw std::runtime_error("Failed to execute statement: " + std::string(sqlite3_errstr(rc)));
    }
}

void Statement::bind_all(const std::vector<Value>& params) {
    // The engine reports the highest parameter index, so "?1, ?3" expects 3 values.
    const int expected = parameter_count();
    if (static_cast<size_t>(expected) != params.size()) {
        throw std::runtime_error("Failed to execute statement: expected " + std::to_string(expected) +
                                 " bound parameter(s) but got " + std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) {
        bind(static_cast<int>(i + 1), params[i]);
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Any result other than a row or done, such as busy or a constraint failure, throws with the
    // connection's message.
    throw std::runtime_error("Failed to execute statement: " + engine_message(db_));
}

Value Statement::column_value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return Value{static_cast<int64_t>(sqlite3_column_int64(stmt_, column))};
        case SQLITE_FLOAT:
            return Value{sqlite3_column_double(stmt_, column)};
        case SQLITE_TEXT: {
            // Up to the first NUL byte, as a C string.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
            return Value{std::string(text ? text : "")};
        }
        case SQLITE_BLOB:
            throw std::runtime_error("Failed to execute statement: BLOB type not supported");
        default:
            // NULL, and any type code not handled above, becomes a null Value.
            return Value{nullptr};
    }
}

void Statement::reset() {
    // A text without any statement prepares to no handle at all.
    if (stmt_ != nullptr) {
        // The return code of the reset is not checked; a failed step has already thrown. Clearing
        // the bindings means the next run starts with no leftover values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Result Statement::run(const std::vector<Value>& params) {
    // Created before binding, so a throw from bind_all, step or column_value still resets the
    // statement.
    const StatementReset reset_on_exit(*this);

    bind_all(params);
    const int count = column_count();
    std::vector<std::string> columns;
    columns.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        columns.emplace_back(name ? name : "");
    }
    std::vector<Row> rows;
    while (step()) {
        std::vector<Value> cells;
        cells.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            cells.push_back(column_value(i));
        }
        rows.emplace_back(std::move(cells));
    }
    return Result(std::move(columns), std::move(rows));
}

// A hit is moved to the front with splice, which keeps the iterator stored in index_ valid. A miss
// prepares first, so a failed prepare leaves the cache unchanged, then evicts the back entry when
// full. With capacity 2 holding A then B, asking for C finalises B. A capacity of 0 behaves like
// 1.
Statement& StatementCache::get(sqlite3* db, const std::string& sql) {
    const auto found = index_.find(sql);
    if (found != index_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
        return *found->second->second;
    }
    auto statement = std::make_unique<Statement>(db, sql);
    if (entries_.size() >= capacity_ && !entries_.empty()) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
    entries_.emplace_front(sql, std::move(statement));
    index_.emplace(sql, entries_.begin());
    return *entries_.front().second;
}

// Destroys every cached Statement, finalising its handle; any reference returned by get becomes
// invalid.
void StatementCache::clear() {
    index_.clear();
    entries_.clear();
}

}  // namespace corvane
