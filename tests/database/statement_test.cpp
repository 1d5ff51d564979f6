#include <gtest/gtest.h>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/statement.h"
#include "test_support.h"

namespace corvane {
namespace {

TEST(QuoteIdentifier, DoublesEmbeddedQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Plant", "\"Plant\""}, {"Order", "\"Order\""}, {"a\"b", "\"a\"\"b\""}, {"", "\"\""}};
    for (const auto& [name, quoted] : cases) {
        EXPECT_EQ(quote_identifier(name), quoted);
    }
}

// Writes build their text from the columns they are given, so the texts a connection sees have
// no bound; the cache keeps only the recently used ones.
TEST(StatementCache, StaysBoundedAndKeepsTheRecentTexts) {
    Database db(":memory:", test::quiet_options());
    const auto prepared_statements = [&] {
        size_t count = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.impl().db, nullptr); s != nullptr;
             s = sqlite3_next_stmt(db.impl().db, s)) {
            ++count;
        }
        return count;
    };
    Statement& kept = db.impl().cached_statement("SELECT 0");
    for (int i = 1; i <= 2000; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        EXPECT_EQ(db.impl().cached_statement(sql).run({}).at(0).get_integer(0), i);
        // A text used all along stays prepared.
        EXPECT_EQ(&db.impl().cached_statement("SELECT 0"), &kept);
    }
    EXPECT_LE(prepared_statements(), 64u);
}

}  // namespace
}  // namespace corvane
