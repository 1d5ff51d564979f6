#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The SQL blocks of a page that create tables, each with the line its fence opens on. The docs
// check keeps every block fenced; a fence in a list item is indented, and its lines with it.
std::vector<std::pair<int, std::string>> schema_blocks(const fs::path& page) {
    std::vector<std::pair<int, std::string>> blocks;
    std::ifstream file(page);
    std::string line;
    int number = 0;
    int opened_at = 0;
    size_t indent = 0;
    std::string block;
    bool in_sql = false;
    while (std::getline(file, line)) {
        ++number;
        const size_t text = line.find_first_not_of(' ');
        const std::string trimmed = text == std::string::npos ? "" : line.substr(text);
        if (!in_sql && trimmed.rfind("```sql", 0) == 0) {
            in_sql = true;
            opened_at = number;
            indent = text;
            block.clear();
        } else if (in_sql && trimmed.rfind("```", 0) == 0) {
            in_sql = false;
            if (block.find("CREATE TABLE") != std::string::npos) {
                blocks.emplace_back(opened_at, block);
            }
        } else if (in_sql) {
            size_t strip = 0;
            while (strip < indent && strip < line.size() && line[strip] == ' ') {
                ++strip;
            }
            block += line.substr(strip) + "\n";
        }
    }
    return blocks;
}

// A reader copies a schema from the docs: each one loads as it is shown, Configuration and all.
TEST(DocumentedSchemas, EverySchemaTheDocsShowLoadsAsShown) {
    const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    std::vector<fs::path> pages = {root / "README.md"};
    for (const auto& entry : fs::directory_iterator(root / "docs")) {
        if (entry.path().extension() == ".md") {
            pages.push_back(entry.path());
        }
    }
    test::TempDir dir;
    int loaded = 0;
    for (const auto& page : pages) {
        for (const auto& [line, sql] : schema_blocks(page)) {
            SCOPED_TRACE(page.filename().string() + ":" + std::to_string(line));
            const std::string schema = test::write_file(dir.path() / "schema.sql", sql);
            EXPECT_NO_THROW(Database::from_schema(dir.file("study.db"), schema, test::quiet_options()));
            ++loaded;
        }
    }
    EXPECT_GE(loaded, 1);
}

}  // namespace
}  // namespace corvane
