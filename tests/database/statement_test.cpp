#include <gtest/gtest.h>

#include "database/statement.h"

namespace corvane {
namespace {

TEST(QuoteIdentifier, DoublesEmbeddedQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Plant", "\"Plant\""}, {"Order", "\"Order\""}, {"a\"b", "\"a\"\"b\""}, {"", "\"\""}};
    for (const auto& [name, quoted] : cases) {
        EXPECT_EQ(quote_identifier(name), quoted);
    }
}

}  // namespace
}  // namespace corvane
