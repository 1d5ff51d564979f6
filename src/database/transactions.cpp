#include <sqlite3.h>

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
    sqlite3_free(error);
    return message;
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
    if (sqlite3_get_autocommit(impl_.db) != 0) {
        impl_.begin_transaction(immediate);
        owns_ = true;
    }
}

TransactionGuard::~TransactionGuard() {
    if (owns_ && !committed_) {
        impl_.rollback_transaction();
    }
}

void TransactionGuard::commit() {
    if (owns_) {
        impl_.commit_transaction();
        committed_ = true;
    }
}

}  // namespace corvane
