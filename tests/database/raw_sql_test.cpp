/*
 * Tests the direct SQL layer. execute binds Values and returns a Result whose cells each hold one
 * storage class, the query helpers return the first cell only when it has the requested type, and
 * execute_raw runs a whole multi-statement script. Failures are checked by their exact messages,
 * and the connection must stay usable after them. Each test starts with a fresh in-memory
 * database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using ::testing::HasSubstr;

class RawSql : public ::testing::Test {
protected:
    Database db{":memory:", quiet_options()};
};

TEST_F(RawSql, ValuesRoundTripByStorageClass) {
    // A null, an integer, a float and a string bound to four placeholders come back unchanged.
    const Result result = db.execute("SELECT ?, ?, ?, ?", {Value{nullptr}, Value{int64_t{-7}}, Value{2.5}, Value{std::string("x")}});
    ASSERT_EQ(result.row_count(), 1u);
    ASSERT_EQ(result.column_count(), 4u);
    const Row& row = result[0];
    EXPECT_TRUE(row.is_null(0));
    EXPECT_EQ(row.get_integer(1), -7);
    EXPECT_EQ(row.get_float(2), 2.5);
    EXPECT_EQ(row.get_string(3), "x");
    // Getters never convert.
    EXPECT_FALSE(row.get_float(1));
    EXPECT_FALSE(row.get_integer(2));
    EXPECT_FALSE(row.get_string(1));
    EXPECT_FALSE(row.get_integer(0));
    // at() is bounds-checked: the row has 4 cells and the result has 1 row.
    EXPECT_THROW(row.at(4), std::out_of_range);
    EXPECT_THROW(result.at(1), std::out_of_range);

    // Both int64 extremes must survive binding and reading back.
    const Result extremes = db.execute("SELECT ?, ?", {Value{std::numeric_limits<int64_t>::min()},
                                                        Value{std::numeric_limits<int64_t>::max()}});
    EXPECT_EQ(extremes[0].get_integer(0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(extremes[0].get_integer(1), std::numeric_limits<int64_t>::max());
}

// Values of different kinds in an INTEGER column keep their own class. The variant index gives 0
// for null, 1 for integer, 2 for float and 3 for text, so the rows 1, 'text', NULL and 2.5 expect
// 1, 3, 0 and 2.
TEST_F(RawSql, EachCellTakesItsOwnStorageClass) {
    db.execute("CREATE TABLE t (n INTEGER)");
    // execute_raw is used here because execute runs only the first statement.
    db.execute_raw("INSERT INTO t VALUES (1); INSERT INTO t VALUES ('text'); INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (2.5);");
    const Result result = db.execute("SELECT n FROM t ORDER BY rowid");
    ASSERT_EQ(result.row_count(), 4u);
    const size_t expected_alternatives[] = {1, 3, 0, 2};
    for (size_t i = 0; i < result.row_count(); ++i) {
        ASSERT_EQ(result[i].size(), 1u);
        EXPECT_EQ(result[i][0].index(), expected_alternatives[i]) << i;
    }
}

TEST_F(RawSql, ColumnNamesAndEmptyResults) {
    db.execute("CREATE TABLE t (a INTEGER, b TEXT)");
    const Result none = db.execute("SELECT a, b AS renamed FROM t");
    // Column names follow the alias and are present even when there are no rows.
    EXPECT_EQ(none.columns(), (std::vector<std::string>{"a", "renamed"}));
    EXPECT_TRUE(none.empty());
    // An empty result gives no value from the helper.
    EXPECT_FALSE(db.query_integer("SELECT a FROM t"));

    // A statement without result columns yields no columns and no rows.
    const Result insert = db.execute("INSERT INTO t VALUES (1, 'x')");
    EXPECT_EQ(insert.column_count(), 0u);
    EXPECT_EQ(insert.row_count(), 0u);
}

TEST_F(RawSql, QueryHelpersReadOnlyTheirOwnAlternative) {
    // An integer 1 is not read as a float, nor is 1.0 read as an integer. query_string takes the
    // first row, so it returns 'a'. NULL yields nothing from any helper.
    EXPECT_EQ(db.query_integer("SELECT 1"), 1);
    EXPECT_FALSE(db.query_float("SELECT 1"));
    EXPECT_FALSE(db.query_integer("SELECT 1.0"));
    EXPECT_EQ(db.query_float("SELECT 1.0"), 1.0);
    EXPECT_EQ(db.query_string("SELECT 'a' UNION ALL SELECT 'b'"), "a");
    for (auto* sql : {"SELECT NULL"}) {
        EXPECT_FALSE(db.query_integer(sql));
        EXPECT_FALSE(db.query_float(sql));
        EXPECT_FALSE(db.query_string(sql));
    }
}

// Only space, tab, CR and LF are trimmed from both ends. Vertical tab, form feed, the two-byte
// \xc2\xa0 prefix and inner blanks are kept. An all-blank input becomes an empty string that is
// still bound as text.
TEST_F(RawSql, BoundTextIsTrimmedOfFourBlankBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  padded\t\r\n", "padded"},
        {" \t\r\n ", ""},
        {"inner  blanks", "inner  blanks"},
        {"\vvertical tab", "\vvertical tab"},
        {"\fform feed ", "\fform feed"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const auto& [input, stored] : cases) {
        const Result result = db.execute("SELECT ?, typeof(?)", {Value{input}, Value{input}});
        EXPECT_EQ(result[0].get_string(0), stored) << input;
        EXPECT_EQ(result[0].get_string(1), "text") << input;
    }
}

TEST_F(RawSql, TextIsCutAtNulByte) {
    // The returned text ends at the embedded zero byte, so "cd" is lost.
    EXPECT_EQ(db.query_string("SELECT 'ab' || char(0) || 'cd'"), "ab");
}

// execute silently ignores everything after the first statement, while execute_raw runs them all.
TEST_F(RawSql, OnlyTheFirstStatementRuns) {
    db.execute("CREATE TABLE t (x INTEGER); CREATE TABLE u (x INTEGER);");
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'u'"), 0);
    db.execute_raw("CREATE TABLE u (x INTEGER); CREATE TABLE v (x INTEGER);");
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master WHERE name IN ('u', 'v')"), 2);
}

TEST_F(RawSql, Failures) {
    db.execute("CREATE TABLE t (a INTEGER NOT NULL UNIQUE)");
    db.execute("INSERT INTO t VALUES (1)");
    struct Case {
        std::string sql;
        std::vector<Value> params;
        std::string message;
    };
    // Parse problems fail at prepare and everything else fails at execute. The parameter check
    // counts up to the highest index, so ?3 wants three. Text with no statement expects zero
    // parameters. A BLOB anywhere fails the whole result.
    const Case cases[] = {
        {"SELEC 1", {}, "Failed to prepare statement: near \"SELEC\": syntax error"},
        {"SELECT * FROM missing", {}, "Failed to prepare statement: no such table: missing"},
        {"SELECT ?, ?", {Value{int64_t{1}}, Value{int64_t{2}}, Value{int64_t{3}}},
         "Failed to execute statement: expected 2 bound parameter(s) but got 3"},
        {"SELECT ?3", {Value{int64_t{1}}}, "Failed to execute statement: expected 3 bound parameter(s) but got 1"},
        {"", {Value{int64_t{1}}}, "Failed to execute statement: expected 0 bound parameter(s) but got 1"},
        {"INSERT INTO t VALUES (1)", {}, "Failed to execute statement: UNIQUE constraint failed: t.a"},
        {"INSERT INTO t VALUES (NULL)", {}, "Failed to execute statement: NOT NULL constraint failed: t.a"},
        {"SELECT X'00'", {}, "Failed to execute statement: BLOB type not supported"},
        // Rows read before the BLOB are dropped with it.
        {"SELECT 1 UNION ALL SELECT X'00'", {}, "Failed to execute statement: BLOB type not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message([&] { db.execute(c.sql, c.params); }), c.message) << c.sql;
    }
    // The connection stays usable after every failure.
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 1);
}

TEST_F(RawSql, TextWithoutStatementFailsWithEngineMessage) {
    // Blank or comment-only text fails with the execute prefix and the engine's message instead of
    // returning an empty result.
    for (const std::string sql : {"", "   ", "-- only a comment"}) {
        EXPECT_THAT(error_message([&] { db.execute(sql); }), HasSubstr("Failed to execute statement: ")) << sql;
    }
}

TEST_F(RawSql, ParameterCountMismatchChangesNothing) {
    db.execute("CREATE TABLE t (a INTEGER)");
    // The count mismatch is caught before the insert runs, so the table stays empty.
    EXPECT_ANY_THROW(db.execute("INSERT INTO t VALUES (?)", {}));
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 0);
}

TEST_F(RawSql, RefusedBindFailsInsteadOfStoringNull) {
    db.execute("CREATE TABLE t (a TEXT)");
    // Lower the engine's length limit so an ordinary string is too long to bind.
    sqlite3_limit(db.impl().db, SQLITE_LIMIT_LENGTH, 100);
    const std::string long_text(200, 'x');
    EXPECT_EQ(error_message([&] { db.execute("INSERT INTO t VALUES (?)", {Value{long_text}}); }),
              "Failed to execute statement: string or blob too big");
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 0);
}

TEST_F(RawSql, ExecuteRawStopsAtFirstFailureKeepingEarlierStatements) {
    // execute_raw runs statements in order and stops at the first failure. Tables a and b remain,
    // and c is never created.
    const std::string message = error_message([&] {
        db.execute_raw("CREATE TABLE a (x INTEGER); CREATE TABLE b (x INTEGER); INSERT INTO missing VALUES (1); CREATE TABLE c (x INTEGER);");
    });
    EXPECT_EQ(message, "Failed to execute SQL: no such table: missing");
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b', 'c')"), 2);
}

TEST_F(RawSql, ResultOutlivesTheDatabase) {
    // The Result is read after its Database has been destroyed, so its rows and column names must
    // not depend on the connection.
    Result result;
    {
        Database other(":memory:", quiet_options());
        result = other.execute("SELECT 'kept' AS word");
    }
    EXPECT_EQ(result.columns()[0], "word");
    EXPECT_EQ(result[0].get_string(0), "kept");
}

}  // namespace
}  // namespace corvane
