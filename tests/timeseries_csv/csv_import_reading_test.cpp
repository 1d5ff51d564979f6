#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_fixture.h"

// How import_csv reads rows whose quotes or widths do not fit the file's header: what it accepts
// and how it refuses the rest, with every table left as it was.
namespace corvane::test {
namespace {

class CsvImportReadingTest : public CsvTest {
protected:
    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme');
            INSERT INTO Plant (id, label, capacity, note, supplier_id) VALUES
                (1, 'North one', 1.5, 'a, "quoted"' || char(10) || 'note', 1), (2, 'South', 2.5, NULL, NULL);
            INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (1, 1, 10), (1, 2, 15), (2, 1, 20);
            INSERT INTO Plant_set_tags VALUES (1, 'a b'), (2, 'c;d');
            INSERT INTO Plant_time_series_output VALUES
                (1, '2024-01-01T00:00:00', 1.5), (1, '2024-01-01T01:00:00', 2), (2, '2024-01-01T00:00:00', 3);
        )sql");
    }

    std::vector<std::string> everything() {
        std::vector<std::string> all;
        for (const char* table : {"Supplier", "Plant", "Plant_vector_costs", "Plant_set_tags", "Plant_time_series_output"}) {
            for (const auto& row : rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                all.push_back(std::string(table) + ": " + row);
            }
        }
        return all;
    }
};

// The row that a file cut after `prefix` ends in, as the messages name it, or "" when the cut is
// outside every quoted cell. Exported cells are either quoted whole or hold no quote at all.
std::string open_quote_row(const std::string& prefix) {
    bool quoted = false;
    size_t lines = 0;
    for (const char c : prefix) {
        quoted = c == '"' ? !quoted : quoted;
        lines += !quoted && c == '\n' ? 1 : 0;
    }
    if (!quoted) {
        return "";
    }
    // Line 0 is the "sep=," declaration, line 1 the header.
    return lines == 1 ? "The header" : "Row " + std::to_string(lines - 1);
}

// An interrupted copy cuts a file anywhere. Cut inside a quoted cell, the cell would take every
// later row into it, and the import would delete the elements or rows of those lines: the import
// is refused with the row the cut falls in, whatever the table, and nothing changes.
TEST_F(CsvImportReadingTest, AQuoteStillOpenAtTheEndOfTheFileChangesNothing) {
    const std::vector<std::string> before = everything();
    for (const std::string group : {"", "costs", "tags", "output"}) {
        SCOPED_TRACE("group '" + group + "'");
        const std::string text = export_text(group);
        size_t refused = 0;
        for (size_t cut = 0; cut < text.size(); ++cut) {
            const std::string prefix = text.substr(0, cut);
            const std::string row = open_quote_row(prefix);
            if (row.empty()) {
                continue;
            }
            SCOPED_TRACE(prefix);
            ++refused;
            EXPECT_EQ(error_message([&] { db->import_csv("Plant", group, csv("cut.csv", prefix), {}); }),
                      "Cannot import_csv: " + row + " has a quoted cell that is not closed before the end of the file.");
        }
        EXPECT_GT(refused, 0u);
        EXPECT_EQ(everything(), before);
        EXPECT_TRUE(foreign_keys_on());
        EXPECT_FALSE(db->in_transaction());
        // The whole file still imports as it stands.
        db->import_csv("Plant", group, csv("whole.csv", text), {});
        EXPECT_EQ(everything(), before);
    }
}

// The rows after an unclosed quote are the elements that the import would otherwise delete.
TEST_F(CsvImportReadingTest, AnUnclosedQuoteDeletesNoElementAfterIt) {
    db->execute_raw("INSERT INTO Supplier (id, label) VALUES (2, 'b'), (3, 'c')");
    const std::vector<std::string> before = everything();
    EXPECT_EQ(error_message([&] { db->import_csv("Supplier", "", csv("in.csv", "label\n\"Acme\nb\nc\n"), {}); }),
              "Cannot import_csv: Row 1 has a quoted cell that is not closed before the end of the file.");
    EXPECT_EQ(everything(), before);
}

TEST_F(CsvImportReadingTest, QuotesThatCloseTheirCellEarlyAreRefused) {
    const std::vector<std::string> before = everything();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "label,capacity,status,note,date_built,supplier_id,parent_id\nNorth one,1,,\"x\"y,,,\n"},
        {"tags", "id,tag\nSouth,\"a\" \"b\"\n"},
        {"output", "id,date_time,price\nSouth,\"2024-01-01T00:00:00\"Z,1\n"},
    };
    for (const auto& [group, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_message([&, &group = group, &text = text] { db->import_csv("Plant", group, csv("in.csv", text), {}); }),
                  "Cannot import_csv: Row 1 has text after the closing quote of a cell.");
    }
    EXPECT_EQ(everything(), before);
    // Blanks after the closing quote are only blanks, which cells lose.
    db->import_csv("Plant", "tags", csv("in.csv", "id,tag\n\"North one\" ,\"a b\"\t\nSouth,c;d\n"), {});
    EXPECT_EQ(everything(), before);
}

// Under a header with trailing commas a row may end at the last named column, or carry up to as
// many empty cells after it as the header has commas; any other width is refused with the number
// of cells the row really holds.
TEST_F(CsvImportReadingTest, RowsUnderAHeaderWithTrailingCommas) {
    const std::string header = "label,capacity,status,note,date_built,supplier_id,parent_id,,\n";
    const std::string south = "South,2.5,,,,,\n";
    for (const std::string north : {"North one,1.5,,,,Acme,", "North one,1.5,,,,Acme,,", "North one,1.5,,,,Acme,,,",
                                    "North one,1.5,,,,Acme, , \t\r"}) {
        SCOPED_TRACE(north);
        db->execute_raw("UPDATE Plant SET capacity = 0 WHERE id = 1");
        db->import_csv("Plant", "", csv("in.csv", header + north + "\n" + south), {});
        EXPECT_EQ(rows("SELECT id, label, capacity, note, supplier_id FROM Plant ORDER BY id"),
                  (std::vector<std::string>{"1|North one|1.5|~|1", "2|South|2.5|~|~"}));
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"North one,1.5,,,,Acme,,,,", "Row 1 has 10 columns, but the header has 7."},
        {"North one,1.5,,,,Acme,,,x", "Row 1 has 9 columns, but the header has 7."},
        {"North one,1.5,,,,Acme,,x", "Row 1 has 8 columns, but the header has 7."},
        {"North one,1.5", "Row 1 has 2 columns, but the header has 7."},
        {"North one,1.5,,,,", "Row 1 has 6 columns, but the header has 7."},
    };
    const std::vector<std::string> before = everything();
    for (const auto& [north, message] : refused) {
        SCOPED_TRACE(north);
        EXPECT_EQ(error_message([&, &north = north] { db->import_csv("Plant", "", csv("in.csv", header + north + "\n" + south), {}); }),
                  "Cannot import_csv: " + message);
    }
    EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace corvane::test
