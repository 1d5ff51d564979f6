#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

class Transactions : public ::testing::Test {
protected:
    TempDir dir;
    std::optional<Database> db{std::in_place, dir.file("study.db"), quiet_options()};

    void SetUp() override { db->execute("CREATE TABLE t (x INTEGER)"); }
    int64_t rows() { return *db->query_integer("SELECT count(*) FROM t"); }
    // The log file, readable once the database is closed.
    std::string close_and_read_log() {
        db.reset();
        return read_file(dir.path() / "corvane_database.log");
    }
};

TEST_F(Transactions, RefusalsInTheWrongState) {
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(error_message([&] { db->commit(); }), "Cannot commit: no active transaction");
    EXPECT_EQ(error_message([&] { db->rollback(); }), "Cannot rollback: no active transaction");
    db->begin_transaction();
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(error_message([&] { db->begin_transaction(); }), "Cannot begin_transaction: transaction already active");
    EXPECT_TRUE(db->in_transaction());
    db->commit();
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(Transactions, CommitKeepsAndRollbackDiscards) {
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    db->commit();
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (2)");
    db->rollback();
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(rows(), 1);
    const std::string log = close_and_read_log();
    for (const char* line : {"[debug] Transaction started", "[debug] User transaction started", "[debug] Transaction committed",
                             "[debug] User transaction committed", "[debug] Transaction rolled back",
                             "[debug] User transaction rolled back"}) {
        EXPECT_THAT(log, HasSubstr(line));
    }
}

TEST_F(Transactions, TransactionBegunBySqlCounts) {
    db->execute("BEGIN");
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(error_message([&] { db->begin_transaction(); }), "Cannot begin_transaction: transaction already active");
    db->execute("INSERT INTO t VALUES (1)");
    db->commit();
    EXPECT_EQ(rows(), 1);
}

TEST_F(Transactions, ImplBeginInsideTransactionFails) {
    db->begin_transaction();
    EXPECT_EQ(error_message([&] { db->impl().begin_transaction(); }),
              "Failed to begin transaction: cannot start a transaction within a transaction");
    EXPECT_TRUE(db->in_transaction());
}

TEST_F(Transactions, FailedCommitThrowsAndLeavesTransactionOpen) {
    db->execute_raw(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    db->begin_transaction();
    db->execute("INSERT INTO child VALUES (42)");
    EXPECT_EQ(error_message([&] { db->commit(); }), "Failed to commit transaction: FOREIGN KEY constraint failed");
    EXPECT_TRUE(db->in_transaction());
    db->rollback();
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM child"), 0);
}

TEST_F(Transactions, FailedRollbackIsLoggedNotThrown) {
    // The engine's own rollback error: no transaction is open for the raw ROLLBACK.
    db->impl().rollback_transaction();
    const std::string log = close_and_read_log();
    EXPECT_THAT(log, HasSubstr("[error] Failed to rollback transaction: cannot rollback - no transaction is active"));
}

TEST_F(Transactions, OwningGuardCommitsOrRollsBack) {
    {
        TransactionGuard guard(db->impl());
        EXPECT_TRUE(guard.owns_transaction());
        db->execute("INSERT INTO t VALUES (1)");
        guard.commit();
    }
    EXPECT_FALSE(db->in_transaction());
    try {
        TransactionGuard guard(db->impl());
        db->execute("INSERT INTO t VALUES (2)");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(rows(), 1);
}

TEST_F(Transactions, JoinedGuardNeverCommitsOrRollsBack) {
    db->begin_transaction();
    try {
        TransactionGuard guard(db->impl());
        EXPECT_FALSE(guard.owns_transaction());
        db->execute("INSERT INTO t VALUES (1)");
        guard.commit();
        EXPECT_TRUE(db->in_transaction());
        db->execute("INSERT INTO t VALUES (2)");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    // Both statements stay in the caller's transaction.
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(rows(), 2);
    db->rollback();
    EXPECT_EQ(rows(), 0);
}

TEST_F(Transactions, GuardRollbackAfterEngineEndedTransactionKeepsOriginalError) {
    std::string message;
    try {
        TransactionGuard guard(db->impl());
        db->execute("COMMIT");  // the engine no longer has a transaction to roll back
        throw std::runtime_error("original failure");
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "original failure");
    EXPECT_FALSE(db->in_transaction());
    EXPECT_THAT(close_and_read_log(), HasSubstr("[error] Failed to rollback transaction: cannot rollback - no transaction is active"));
}

TEST_F(Transactions, FailedGuardCommitRollsBack) {
    db->execute_raw(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    EXPECT_EQ(error_message([&] {
                  TransactionGuard guard(db->impl());
                  db->execute("INSERT INTO child VALUES (42)");
                  guard.commit();
              }),
              "Failed to commit transaction: FOREIGN KEY constraint failed");
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM child"), 0);
}

}  // namespace
}  // namespace corvane
