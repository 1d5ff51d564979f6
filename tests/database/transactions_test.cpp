/*
 * Tests Database transactions and TransactionGuard on a file database in a temporary directory,
 * each starting with a one-column table t. They check the refusals in the wrong state, the effect
 * of commit and rollback, and the debug and error lines written to corvane_database.log. A guard
 * that owns its transaction is compared with one that joins a caller's transaction and undoes only
 * its own statements. SQLite authorizer callbacks make chosen BEGIN, ROLLBACK or ROLLBACK TO
 * statements fail. A second connection is used to show that a writer waits for a lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::read_file;
using test::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class Transactions : public ::testing::Test {
protected:
    TempDir dir;
    // The Database is held in an optional so close_and_read_log can destroy it before the fixture
    // ends; in_place opens it when the fixture is built.
    std::optional<Database> db{std::in_place, dir.file("study.db"), quiet_options()};

    void SetUp() override { db->execute("CREATE TABLE t (x INTEGER)"); }
    // count(*) always returns one row, so the optional result is dereferenced directly.
    int64_t rows() { return *db->query_integer("SELECT count(*) FROM t"); }
    // The log file, readable once the database is closed.
    std::string close_and_read_log() {
        // After this, db is empty and the test must not touch it again.
        db.reset();
        return read_file(dir.path() / "corvane_database.log");
    }
};

// A refused begin_transaction leaves the existing transaction open rather than ending it.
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

// The log shows each user call wrapping an engine-level line: "Transaction started" precedes "User
// transaction started", and the same holds for commit and rollback.
TEST_F(Transactions, CommitKeepsAndRollbackDiscards) {
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    db->commit();
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (2)");
    db->rollback();
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(rows(), 1);
    // '.' also matches line breaks here, so the pattern checks the order of the lines.
    EXPECT_THAT(close_and_read_log(),
                ContainsRegex("\\[debug\\] Transaction started\n.*\\[debug\\] User transaction started\n"
                              ".*\\[debug\\] Transaction committed\n.*\\[debug\\] User transaction committed\n"
                              ".*\\[debug\\] Transaction started\n.*\\[debug\\] User transaction started\n"
                              ".*\\[debug\\] Transaction rolled back\n.*\\[debug\\] User transaction rolled back\n"));
}

// in_transaction follows the engine's state, so a transaction opened by plain SQL BEGIN is refused
// a second begin and is ended by commit.
TEST_F(Transactions, TransactionBegunBySqlCounts) {
    db->execute("BEGIN");
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(error_message([&] { db->begin_transaction(); }), "Cannot begin_transaction: transaction already active");
    db->execute("INSERT INTO t VALUES (1)");
    db->commit();
    EXPECT_EQ(rows(), 1);
}

// The internal begin issues a raw BEGIN and prefixes the engine's own message. The user's
// transaction survives the failure.
TEST_F(Transactions, ImplBeginInsideTransactionFails) {
    db->begin_transaction();
    EXPECT_EQ(error_message([&] { db->impl().begin_transaction(); }),
              "Failed to begin transaction: cannot start a transaction within a transaction");
    EXPECT_TRUE(db->in_transaction());
}

// The deferred foreign key is checked only at COMMIT, and no parent row 42 exists. The failed
// commit keeps the transaction open so the caller can still roll back.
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

// rollback_transaction reports the engine's failure at error level in the log; the test would fail
// if it threw.
TEST_F(Transactions, FailedRollbackIsLoggedNotThrown) {
    // The engine's own rollback error: no transaction is open for the raw ROLLBACK.
    db->impl().rollback_transaction();
    const std::string log = close_and_read_log();
    EXPECT_THAT(log, HasSubstr("[error] Failed to rollback transaction: cannot rollback - no transaction is active"));
}

// Makes the engine refuse one transaction statement ("BEGIN", "COMMIT" or "ROLLBACK").
int refuse_transaction_statement(void* refused, int action, const char* operation, const char*, const char*,
                                 const char*) {
    // For SQLITE_TRANSACTION the authorizer receives the statement word as its third argument.
    // refused is the user-data pointer passed to sqlite3_set_authorizer. SQLITE_DENY makes
    // preparation fail with "not authorized".
    const bool refuse = action == SQLITE_TRANSACTION && operation != nullptr &&
                        std::string(operation) == static_cast<const char*>(refused);
    return refuse ? SQLITE_DENY : SQLITE_OK;
}

// With ROLLBACK refused, rollback does not throw and the engine transaction stays open, yet the
// user rollback is still logged after the error. The raw ROLLBACK, issued once the authorizer is
// removed, is what really discards row 1.
TEST_F(Transactions, RefusedRollbackIsLoggedAndTheUserRollbackGoesOn) {
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    // The authorizer's user data is a plain void pointer; the callback only reads the text.
    sqlite3_set_authorizer(db->impl().db, refuse_transaction_statement, const_cast<char*>("ROLLBACK"));
    EXPECT_NO_THROW(db->rollback());
    EXPECT_TRUE(db->in_transaction());
    sqlite3_set_authorizer(db->impl().db, nullptr, nullptr);
    db->execute("ROLLBACK");
    EXPECT_EQ(rows(), 0);
    EXPECT_THAT(close_and_read_log(), ContainsRegex("\\[error\\] Failed to rollback transaction: not authorized\n"
                                                    "[^\n]*\\[debug\\] User transaction rolled back\n"));
}

// When the guard's BEGIN is refused, its constructor throws, no transaction exists and no rollback
// is attempted or logged.
TEST_F(Transactions, GuardWhoseBeginFailsRollsNothingBack) {
    sqlite3_set_authorizer(db->impl().db, refuse_transaction_statement, const_cast<char*>("BEGIN"));
    EXPECT_EQ(error_message([&] { TransactionGuard guard(db->impl()); }), "Failed to begin transaction: not authorized");
    sqlite3_set_authorizer(db->impl().db, nullptr, nullptr);
    EXPECT_FALSE(db->in_transaction());
    EXPECT_THAT(close_and_read_log(), Not(ContainsRegex("rollback|rolled back")));
}

// The first guard commits row 1. The second leaves its scope by an exception without commit, so
// its transaction is rolled back and row 2 is gone.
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

// Inside the caller's transaction the guard neither commits nor ends it: it undoes its own
// statements only, and the caller's work and transaction stay.
TEST_F(Transactions, JoinedGuardUndoesOnlyItsOwnStatements) {
    // The exception without fail passes through unchanged as "boom". fail(), called inside a catch
    // handler, lets the caught exception out again after undoing the guard's insert. Rows 3 and 4
    // are undone while rows 1 and 2 stay. The log proves that no further transaction was begun or
    // rolled back.
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    {
        TransactionGuard guard(db->impl());
        EXPECT_FALSE(guard.owns_transaction());
        db->execute("INSERT INTO t VALUES (2)");
        guard.commit();
    }
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(error_message([&] {
                  TransactionGuard guard(db->impl());
                  db->execute("INSERT INTO t VALUES (3)");
                  throw std::runtime_error("boom");
              }),
              "boom");
    EXPECT_EQ(error_message([&] {
                  TransactionGuard guard(db->impl());
                  try {
                      db->execute("INSERT INTO t VALUES (4)");
                      throw std::runtime_error("refused");
                  } catch (...) {
                      guard.fail();
                  }
              }),
              "refused");
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(rows(), 2);
    db->commit();
    EXPECT_EQ(rows(), 2);
    // Only the caller's transaction was begun and ended.
    const std::string log = close_and_read_log();
    EXPECT_EQ(test::occurrences(log, "Transaction started"), 1u);
    EXPECT_THAT(log, Not(HasSubstr("rolled back")));
}

// When the engine ends the caller's transaction during the write, the caller's work is gone too:
// the error says so. A guard that owns its transaction lets the error pass as it is.
TEST_F(Transactions, JoinedGuardSaysWhenTheEngineEndedTheCallersTransaction) {
    // RAISE(ROLLBACK) ends the entire transaction, so row 1 is lost too. The first write runs in a
    // joined guard and gets the note. The second runs with no transaction open, so its guard owns
    // one and the message stays plain.
    db->execute_raw("CREATE TRIGGER no_nine BEFORE INSERT ON t WHEN NEW.x = 9 BEGIN SELECT RAISE(ROLLBACK, 'no nine'); END;");
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    const auto write = [&] {
        TransactionGuard guard(db->impl());
        try {
            db->execute("INSERT INTO t VALUES (9)");
            guard.commit();
        } catch (...) {
            guard.fail();
        }
    };
    EXPECT_EQ(error_message(write),
              "Failed to execute statement: no nine (the engine rolled back the caller's transaction, which has ended)");
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(error_message(write), "Failed to execute statement: no nine");
}

// For SQLITE_SAVEPOINT the operation word is "ROLLBACK" for ROLLBACK TO. Only that is refused, so
// other savepoint statements go through.
int refuse_rollback_to_savepoint(void*, int action, const char* operation, const char*, const char*, const char*) {
    const bool refuse = action == SQLITE_SAVEPOINT && operation != nullptr && std::string(operation) == "ROLLBACK";
    return refuse ? SQLITE_DENY : SQLITE_OK;
}

// A savepoint the engine cannot roll back to takes the whole transaction with it: what ran of the
// write never stays for the caller to commit.
TEST_F(Transactions, JoinedGuardThatCannotUndoEndsTheTransaction) {
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(error_message([&] {
                  TransactionGuard guard(db->impl());
                  try {
                      db->execute("INSERT INTO t VALUES (2)");
                      sqlite3_set_authorizer(db->impl().db, refuse_rollback_to_savepoint, nullptr);
                      throw std::runtime_error("refused");
                  } catch (...) {
                      guard.fail();
                  }
              }),
              "refused (the engine rolled back the caller's transaction, which has ended)");
    // The authorizer is removed before the remaining queries run.
    sqlite3_set_authorizer(db->impl().db, nullptr, nullptr);
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(rows(), 0);
    EXPECT_THAT(close_and_read_log(), HasSubstr("[error] Failed to rollback to savepoint: not authorized"));
}

// The raw COMMIT ends the engine transaction beneath an owning guard. The guard's rollback then
// fails and is logged, but the thrown error stays the original one.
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

// A guard whose own commit fails rolls back and rethrows the commit error. No transaction stays
// open and the child row is gone.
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

// Opening a database must leave the engine's own journals as the engine ships them: one
// statement of a transaction that changes a few MiB of pages once failed with "database or disk
// is full", in any table, the library's scratch tables too.
TEST_F(Transactions, OneStatementChangingMebibytesInATransactionSucceeds) {
    // The NOCASE unique constraint adds an index, so every statement below changes index pages as
    // well as table pages across 100000 rows.
    db->execute("CREATE TABLE texts (a TEXT, b TEXT, UNIQUE (a COLLATE NOCASE, b))");
    db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO texts SELECT 'code' || i, 'x' || i FROM n");
    // Each statement is rolled back so the next one still starts from all 100000 rows, DROP TABLE
    // included.
    for (const char* statement : {"UPDATE texts SET b = b || 'y'", "DELETE FROM texts", "DROP TABLE texts"}) {
        SCOPED_TRACE(statement);
        db->begin_transaction();
        EXPECT_NO_THROW(db->execute(statement));
        db->rollback();
        EXPECT_EQ(*db->query_integer("SELECT count(*) FROM texts"), 100000);
    }
    // The same kinds of changes are repeated in the temp schema, inside one committed transaction.
    db->begin_transaction();
    EXPECT_NO_THROW(db->execute("CREATE TABLE temp.scratch AS SELECT * FROM texts"));
    EXPECT_NO_THROW(db->execute("CREATE UNIQUE INDEX temp.scratch_key ON scratch (a COLLATE NOCASE, b)"));
    EXPECT_NO_THROW(db->execute("UPDATE temp.scratch SET b = b || 'y'"));
    EXPECT_NO_THROW(db->execute("DROP TABLE temp.scratch"));
    db->commit();
}

// Two connections share one file. While the first holds a write transaction for about 300 ms on
// its own thread, the second's insert must block rather than throw. An empty message means no
// exception, and both rows are present afterwards.
TEST_F(Transactions, SecondWriterWaitsForTheFirstInsteadOfFailing) {
    Database other(dir.file("study.db"), quiet_options());
    db->begin_transaction();
    db->execute("INSERT INTO t VALUES (1)");
    // The first writer holds its lock for a moment, on a thread of its own; the second must wait.
    std::thread first([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        db->commit();
    });
    std::string message;
    try {
        other.execute("INSERT INTO t VALUES (2)");
    } catch (const std::exception& error) {
        message = error.what();
    }
    first.join();
    EXPECT_EQ(message, "");
    EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace corvane
