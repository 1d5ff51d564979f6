/*
 * Starts, commits and rolls back engine transactions for Database and for TransactionGuard. The
 * public Database calls use sqlite3_get_autocommit to refuse a nested begin, or a commit or
 * rollback with nothing open, and then call the Impl helpers. Those helpers throw on a failed
 * begin or commit but only log a failed rollback. A TransactionGuard opens and owns a transaction
 * when none is active. Inside a caller's transaction it sets the corvane_write savepoint instead,
 * which commit releases and undo rolls back to, leaving the caller's transaction open.
 */
#include <sqlite3.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "database/database_impl.h"

namespace corvane {

namespace {

// Runs a transaction statement; returns the engine's error text on failure, nothing on success.
std::optional<std::string> run_transaction_statement(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) {
        return std::nullopt;
    }
    std::string message = error ? error : "Unknown error";
    // Runs on every failure path, including when the engine gave no message and error is still
    // null.
    sqlite3_free(error);
    return message;
}

// Steps one of the guard's savepoint statements, prepared once per connection since every write
// inside a caller's transaction runs two of them; the engine's error text on failure.
std::optional<std::string> step_savepoint_statement(Database::Impl& impl, const std::string& sql) {
    Statement& statement = impl.cached_statement(sql);
    const int result = sqlite3_step(statement.handle());
    std::optional<std::string> error;
    if (result != SQLITE_DONE) {
        error = engine_message(impl.db);
    }
    // Reset on success and failure alike, so the cached statement can be stepped again on the next
    // use.
    sqlite3_reset(statement.handle());
    return error;
}

}  // namespace

void Database::Impl::begin_transaction(bool immediate) {
    if (auto error = run_transaction_statement(db, immediate ? "BEGIN IMMEDIATE TRANSACTION;" : "BEGIN TRANSACTION;")) {
        throw std::runtime_error("Failed to begin transaction: " + *error);
    }
    logger->debug("Transaction started");
}

void Database::Impl::commit_transaction() {
    if (auto error = run_transaction_statement(db, "COMMIT;")) {
        throw std::runtime_error("Failed to commit transaction: " + *error);
    }
    logger->debug("Transaction committed");
}

// Never throws, so undo, which is noexcept, can call it.
void Database::Impl::rollback_transaction() {
    if (auto error = run_transaction_statement(db, "ROLLBACK;")) {
        logger->error("Failed to rollback transaction: {}", *error);
        return;
    }
    logger->debug("Transaction rolled back");
}

bool Database::in_transaction() const {
    return sqlite3_get_autocommit(impl_->db) == 0;
}

void Database::begin_transaction() {
    if (in_transaction()) {
        throw std::runtime_error("Cannot begin_transaction: transaction already active");
    }
    impl_->begin_transaction();
    impl_->logger->debug("User transaction started");
}

void Database::commit() {
    if (!in_transaction()) {
        throw std::runtime_error("Cannot commit: no active transaction");
    }
    impl_->commit_transaction();
    impl_->logger->debug("User transaction committed");
}

void Database::rollback() {
    if (!in_transaction()) {
        throw std::runtime_error("Cannot rollback: no active transaction");
    }
    impl_->rollback_transaction();
    impl_->logger->debug("User transaction rolled back");
}

TransactionGuard::TransactionGuard(Database::Impl& impl, bool immediate) : impl_(impl) {
    // A nonzero autocommit flag means no transaction is open, so the guard opens one and owns it.
    if (sqlite3_get_autocommit(impl_.db) != 0) {
        impl_.begin_transaction(immediate);
        owns_ = true;
    } else if (auto error = step_savepoint_statement(impl_, "SAVEPOINT corvane_write")) {
        throw std::runtime_error("Failed to set savepoint: " + *error);
    }
}

// Undoes when neither commit nor undo ran, for example when an exception leaves the scope.
TransactionGuard::~TransactionGuard() {
    if (!finished_) {
        undo();
    }
}

void TransactionGuard::commit() {
    if (owns_) {
        impl_.commit_transaction();
    } else if (auto error = step_savepoint_statement(impl_, "RELEASE corvane_write")) {
        throw std::runtime_error("Failed to release savepoint: " + *error);
    }
    // Set only after success: if the commit or release throws, the destructor still undoes the
    // write.
    finished_ = true;
}

// Must be called inside a catch block, since the bare throw rethrows the exception being handled.
// The exception passes unchanged unless the engine has ended a caller's transaction; then a
// std::exception gets a note appended to its message.
void TransactionGuard::fail() {
    undo();
    if (owns_ || sqlite3_get_autocommit(impl_.db) == 0) {
        throw;
    }
    try {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(error.what()) +
                                 " (the engine rolled back the caller's transaction, which has ended)");
    }
}

void TransactionGuard::undo() noexcept {
    // Set first so the destructor never undoes a second time.
    finished_ = true;
    if (owns_) {
        impl_.rollback_transaction();
        return;
    }
    // The engine may have ended the caller's transaction itself, the savepoint with it.
    if (sqlite3_get_autocommit(impl_.db) != 0) {
        return;
    }
    // Both statements run in one exec. If either fails, the whole transaction is rolled back.
    if (auto error = run_transaction_statement(impl_.db, "ROLLBACK TO corvane_write; RELEASE corvane_write;")) {
        // What ran of the write must not stay for the caller to commit: the whole transaction goes.
        impl_.logger->error("Failed to rollback to savepoint: {}", *error);
        impl_.rollback_transaction();
    }
}

}  // namespace corvane
