#ifndef CORVANE_SRC_DATABASE_DATABASE_IMPL_H
#define CORVANE_SRC_DATABASE_DATABASE_IMPL_H

#include <sqlite3.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "corvane/database.h"
#include "database/statement.h"

namespace corvane {

class Schema;
class TypeValidator;

// The private record behind Database: the single place where the library's code reaches the
// connection, the logger, the loaded schema and its type validator.
struct Database::Impl {
    sqlite3* db = nullptr;
    std::string path;
    // The directory of the database file and its log as it was when the database was opened (the
    // working directory then, when the path names none): its path with every link resolved, and
    // the directory itself, held open (O_PATH; -1 for an in-memory database or when it could not
    // be opened). Scripts' files are checked against the path and opened beneath the descriptor,
    // so neither a later change of the working directory nor a link re-pointed on the way moves
    // them. Empty for an in-memory database.
    std::string directory;
    int directory_descriptor = -1;
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<Schema> schema;
    std::unique_ptr<TypeValidator> type_validator;

    explicit Impl(std::string database_path);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // `immediate` takes the write lock at once (waiting the busy timeout for it), for work that
    // reads what it then writes.
    void begin_transaction(bool immediate = false);
    void commit_transaction();
    // Never throws: a failed ROLLBACK is logged at error level.
    void rollback_transaction();

    // A statement prepared once per SQL text and reused while it is among the recently used
    // ones; the caller resets it (Statement::run does) and uses it before asking for many others.
    // Finalised when dropped or when the connection closes. Only for the library's own texts.
    Statement& cached_statement(const std::string& sql);
    // Drops every cached statement, for example after the schema changed.
    void clear_statement_cache() { statement_cache.clear(); }

private:
    StatementCache statement_cache{64};
};

// Makes one write operation atomic. In autocommit mode it begins a transaction and owns it:
// commit() commits, destruction without commit rolls back. Inside a caller's transaction it sets a
// savepoint instead: commit() releases it, destruction without commit rolls the write back to it,
// so a refused write leaves nothing of itself there while the caller's own work stays.
// `immediate` begins with the write lock, for writes that depend on what they read first.
class TransactionGuard {
public:
    explicit TransactionGuard(Database::Impl& impl, bool immediate = false);
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    void commit();
    // For a catch block: undoes the write and rethrows the exception being handled. When the
    // engine itself ended the caller's transaction (a trigger's RAISE(ROLLBACK), a full disk), the
    // caller's own work went with it, and the message says so.
    [[noreturn]] void fail();
    bool owns_transaction() const { return owns_; }

private:
    void undo() noexcept;

    Database::Impl& impl_;
    bool owns_ = false;
    // Committed, or undone.
    bool finished_ = false;
};

}  // namespace corvane

#endif
