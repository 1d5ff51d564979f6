#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "timeseries_csv/timestamp_cells.h"

namespace corvane::test {
namespace {

// Every text in a standard timestamp's shape has a key of its own (the two forms of one moment
// included); any other text has none.
TEST(TimestampCellsTest, KeysTellEveryTimestampShapedTextApart) {
    const std::vector<std::string> shaped = {"2024-03-01T06:00:00", "2024-03-01 06:00:00", "2024-03-01T06:00:01",
                                             "0000-00-00T00:00:00", "9999-99-99 99:99:99", "2024-03-10T06:00:00",
                                             "2024-13-01T06:00:00", "1024-03-01T06:00:00"};
    std::map<uint64_t, std::string> seen;
    for (const auto& text : shaped) {
        const std::optional<uint64_t> key = TimestampCells::key_of(text);
        ASSERT_TRUE(key.has_value()) << text;
        EXPECT_TRUE(seen.emplace(*key, text).second) << text << " and " << seen[*key];
    }
    for (const char* text : {"2024-03-01t06:00:00", "2024/03/01T06:00:00", "2024-03-01T06:00:00Z", " 2024-03-01T06:00:00",
                             "2024-03-01T6:00:00", "2024-03-01", "", "2024-03-01T06:00:0x", "2024-03-01\t06:00:00"}) {
        EXPECT_FALSE(TimestampCells::key_of(text).has_value()) << text;
    }
}

// Cells of every length from 0 to 255 bytes stay as kept while the slots grow and the entries
// fill several chunks; keys never added are not found.
TEST(TimestampCellsTest, KeepsEveryCellThroughGrowth) {
    TimestampCells cells;
    std::mt19937_64 random(50);
    std::map<uint64_t, std::string> kept;
    while (kept.size() < 30000) {
        const uint64_t key = random() % 200000000000000u;
        if (kept.count(key) != 0) {
            continue;
        }
        std::string cell(kept.size() % 256, 'a' + static_cast<char>(key % 26));
        if (!cell.empty()) {
            cell.back() = '|';
        }
        ASSERT_FALSE(cells.find(key).has_value());
        cells.add(key, cell);
        kept.emplace(key, std::move(cell));
    }
    for (const auto& [key, cell] : kept) {
        const std::optional<std::string_view> found = cells.find(key);
        ASSERT_TRUE(found.has_value()) << key;
        EXPECT_EQ(*found, cell) << key;
    }
    for (int i = 0; i < 1000; ++i) {
        const uint64_t key = random() % 200000000000000u;
        EXPECT_EQ(cells.find(key).has_value(), kept.count(key) != 0);
    }
}

}  // namespace
}  // namespace corvane::test
