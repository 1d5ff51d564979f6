#ifndef CORVANE_SRC_DATABASE_STATEMENT_H
#define CORVANE_SRC_DATABASE_STATEMENT_H

#include <sqlite3.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/result.h"

namespace corvane {

// Owns one prepared statement; finalised in the destructor on every path.
// Every query of the library goes through it, and so does the statement cache.
class Statement {
public:
    // Prepares the first statement of `sql`; throws "Failed to prepare statement: ...".
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* handle() const { return stmt_; }
    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

    // Binds by position from 1; text is trimmed of surrounding blanks. A value the engine
    // refuses throws "Failed to execute statement: ..." rather than running with NULL.
    void bind(int position, const Value& value);
    // Checks the parameter count, then binds every value in order.
    void bind_all(const std::vector<Value>& params);

    // Steps once: true for a row, false when done; throws "Failed to execute statement: ...".
    bool step();
    // The cell at `column` of the current row; a BLOB throws.
    Value column_value(int column) const;
    int column_count() const { return sqlite3_column_count(stmt_); }

    // Clears bindings and resets, so a cached statement holds no lock and no stale value.
    void reset();

    // Binds, steps to the end and collects every row; the statement is reset afterwards.
    Result run(const std::vector<Value>& params);

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, on every path: a cached statement then holds no read
// lock and no bound value between calls.
class StatementReset {
public:
    explicit StatementReset(Statement& statement) : statement_(statement) {}
    ~StatementReset() { statement_.reset(); }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

private:
    Statement& statement_;
};

// Prepared statements kept by their text, at most `capacity` of them: the least recently used
// one is finalised when a new text would exceed it. Writes build their text from the columns they
// are given, so without a bound a connection would keep every text it ever saw. A reference stays
// valid until `capacity` other texts have been asked for since.
class StatementCache {
public:
    explicit StatementCache(size_t capacity) : capacity_(capacity) {}

    // The statement for `sql`, prepared on `db` the first time (or again after it was dropped).
    Statement& get(sqlite3* db, const std::string& sql);
    void clear();
    size_t size() const { return entries_.size(); }

private:
    using Entry = std::pair<std::string, std::unique_ptr<Statement>>;
    size_t capacity_;
    // Most recently used first.
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The blank bytes removed from both ends of bound text: space, tab, line feed, carriage return.
std::string trim_blanks(const std::string& text);

// "name" with every embedded double quote doubled; used for every name that enters SQL text.
std::string quote_identifier(const std::string& name);

// The engine's message for the connection, or "Unknown error" when it gives none.
std::string engine_message(sqlite3* db);

// What a write statement was to do to a row, for the refusal of one the schema skipped.
enum class WriteAction { INSERT, UPDATE, DELETE };

// A write the schema skipped while the statement succeeded: a conflict clause's IGNORE or a
// trigger's RAISE(IGNORE) leaves the row as it was and reports nothing. Throws "Cannot <operation>: "
// with what was not written to `table`.
[[noreturn]] void refuse_skipped_write(const std::string& operation, WriteAction action, const std::string& table);

// Refuses, as above, unless the last statement on `db` changed exactly one row itself (rows that
// triggers, foreign-key actions or a REPLACE resolution change are not counted).
void require_one_change(sqlite3* db, const std::string& operation, WriteAction action, const std::string& table);

}  // namespace corvane

#endif
