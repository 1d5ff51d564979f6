/*
 * Checks the CSV document layer: how CsvReader splits files opened by CsvInputFile and inspected
 * by inspect_csv_file, its refusals of unclosed quotes and stray carriage returns, CsvInputFile's
 * regular-file check, append_csv_cell's quoting and CsvFileWriter's replace-on-commit. Each
 * reading case writes its bytes to a file in a TempDir and reads them back through read_all.
 * Refusals surface as exceptions whose messages error_message captures and compares in full,
 * prefix included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "timeseries_csv/csv_document.h"

namespace corvane::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Opens, inspects, then constructs the reader with the inspection result, so separator and header
// are settled before the first row; rows are pulled until next_row returns false.
Rows read_all(const std::string& path) {
    CsvInputFile file;
    EXPECT_TRUE(file.open(path));
    CsvReader reader(file, inspect_csv_file(file));
    Rows rows;
    std::vector<std::string> cells;
    // `cells` is reused across calls; the expected rows hold only if each call leaves just the new
    // row's cells in it.
    while (reader.next_row(cells)) {
        rows.push_back(cells);
    }
    return rows;
}

// `name` labels failures, `bytes` is the exact file content and `rows` lists the expected cells,
// header first.
struct ReadCase {
    const char* name;
    std::string bytes;
    Rows rows;
};

// Trailing-comma cases: header "label,weight,," has two named cells among four, so "a,5,," (four
// cells) and "b,6," (three) are cut to two while "c,7" is untouched; under "h,g," the four-cell
// row "a,b,," is wider than the header's three and keeps every cell.
TEST(CsvReaderTest, ReadsTheDocumentRules) {
    const std::vector<ReadCase> cases = {
        {"empty file", "", {}},
        {"last line without a line feed", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"quoted separator and doubled quotes", "a\n\"x, \"\"y\"\"\"\n", {{"a"}, {"x, \"y\""}}},
        {"line feed inside quotes", "a,b\n\"1\n2\",3\n", {{"a", "b"}, {"1\n2", "3"}}},
        {"CR LF ends a line, a carriage return inside quotes is kept", "a,b\r\n\"x\ry\",z\r\n",
         {{"a", "b"}, {"x\ry", "z"}}},
        {"nothing trimmed", " a , b \n", {{" a ", " b "}}},
        {"empty line is one empty cell", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
        {"quote inside an unquoted cell is text", "a\nab\"c,d\"\n", {{"a"}, {"ab\"c", "d\""}}},
        {"a lone quote pair is an empty cell", "a,b\n\"\",x\n", {{"a", "b"}, {"", "x"}}},
        {"blanks after a closing quote stay", "a,b\n\"x\" \t,\"y\"\" \"\n", {{"a", "b"}, {"x \t", "y\" "}}},
        {"a quoted cell closed on the last byte", "a\n\"x\ny\"", {{"a"}, {"x\ny"}}},
        {"byte-order mark skipped", "\xEF\xBB\xBFlabel\nx\n", {{"label"}, {"x"}}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}},
        {"sep line removed", "sep=,\na,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        // Read as a header, where the semicolon rule and the empty trailing cell apply as anywhere.
        {"sep line without a line feed is the header", "sep=;", {{"sep="}}},
        {"declared semicolons separate", "sep=;\na;b\n1;\"2;3\"\n", {{"a", "b"}, {"1", "2;3"}}},
        {"semicolons without any comma separate", "a;b\n1;2\n", {{"a", "b"}, {"1", "2"}}},
        {"semicolons beside commas stay text", "a;b,c\n1;2,3\n", {{"a;b", "c"}, {"1;2", "3"}}},
        {"declared semicolons beside commas separate", "sep=;\na;b,c\n", {{"a", "b", "c"}}},
        {"upper-case declaration is the header", "SEP=;\na,b\n", {{"SEP=;"}, {"a", "b"}}},
        {"sep= alone declares commas", "sep=\na,b\n", {{"a", "b"}}},
        {"other declared byte leaves commas only", "sep=|\na|b\n", {{"a|b"}}},
        {"byte-order mark before a declaration", "\xEF\xBB\xBFsep=;\na,b\n", {{"sep=;"}, {"a", "b"}}},
        {"trailing header commas cut from every row",
         "label,weight,,\na,5,,\nb,6,\nc,7\n",
         {{"label", "weight"}, {"a", "5"}, {"b", "6"}, {"c", "7"}}},
        // A row may end at the last named column: its empty cells stay cells.
        {"a row ending at the last named column keeps its empty cells", "label,weight,,\na,,\n",
         {{"label", "weight"}, {"a", ""}}},
        {"a row as wide as the header's named cells", "label,capacity,date_commissioned,fuel_id,\nQuay,0.1,,\n",
         {{"label", "capacity", "date_commissioned", "fuel_id"}, {"Quay", "0.1", "", ""}}},
        // Any other width keeps every cell, for the width check to count.
        {"more empty cells than the header's commas stay", "h,g,\na,b,,\n", {{"h", "g"}, {"a", "b", "", ""}}},
        {"a filled cell past the named ones stays", "h,g,,\na,b,c\n", {{"h", "g"}, {"a", "b", "c"}}},
        {"a short row stays short", "h,g,\na\n", {{"h", "g"}, {"a"}}},
        {"the cut strips blanks too", "h,g, ,\t\r\na,5 ,\t\n", {{"h", "g"}, {"a", "5"}}},
        {"the cut spares quoted cells", "h,g,\n\"x,\",\"y, \"\n", {{"h", "g"}, {"x,", "y, "}}},
        {"the cut absorbs one last empty line", "h,g,\na,b,\n\n", {{"h", "g"}, {"a", "b"}}},
        {"only one last empty line is absorbed", "h,g,\na,b,\n\n\n", {{"h", "g"}, {"a", "b"}, {""}}},
        {"a carriage-return line before a line feed is an empty line", "a\r\n\r\n", {{"a"}, {""}}},
        {"a lone line of commas is nothing", ",,,\r\n", {}},
        {"a lone line of commas and blanks is an empty header", ", ,\t,\r\n", {{""}}},
        {"blanks after the commas make an empty header", ",, ", {{""}}},
        {"a line of commas before others is an empty header", ",,\na\n", {{""}, {"a"}}},
    };
    // The same path serves every case; write_file truncates it, so no bytes carry over from a
    // longer earlier case.
    TempDir dir;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(read_all(write_file(dir.path() / "in.csv", test_case.bytes)), test_case.rows);
    }
}

// A quote still open at the end of the file would take every later line into one cell; text after
// a closing quote leaves no single reading. Both are refused with the row they are in.
TEST(CsvReaderTest, RefusesQuotesThatDoNotCloseTheirCell) {
    // Data rows count from 1 after the header. In "a\n\"x\"\"" the doubled quote is a literal
    // quote, so the cell never closes and row 1 is named.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"label,note\na,\"first\nb,y\nc,z\n", "Row 1 has a quoted cell that is not closed before the end of the file."},
        {"a\nb\nc,\"", "Row 2 has a quoted cell that is not closed before the end of the file."},
        {"a\n\"x\"\"", "Row 1 has a quoted cell that is not closed before the end of the file."},
        {"\"label,note\na,b\n", "The header has a quoted cell that is not closed before the end of the file."},
        // Read one row ahead under a header with trailing commas: the message still names its row.
        {"h,g,\na,b\nc,\"d\n", "Row 2 has a quoted cell that is not closed before the end of the file."},
        {"a,b\n\"x\"y,z\n", "Row 1 has text after the closing quote of a cell."},
        {"a,b\nx,\"y\" \"z\"\n", "Row 1 has text after the closing quote of a cell."},
        {"\"a\"b\n", "The header has text after the closing quote of a cell."},
    };
    TempDir dir;
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(bytes);
        const std::string path = write_file(dir.path() / "in.csv", bytes);
        // The reader's message is expected to carry the "Cannot import_csv: " prefix itself.
        EXPECT_EQ(error_message([&] { read_all(path); }), "Cannot import_csv: " + message);
    }
}

// A line ends with LF or CR LF only. Dropped, a lone carriage return joined the cells around it
// (a quote after it re-opened the cell) and so renamed and deleted elements.
TEST(CsvReaderTest, RefusesACarriageReturnThatEndsNoLine) {
    // Lone carriage returns sit between quoted cells, inside plain text, doubled, at the end of
    // the file and in the header. In "label,a\r\n\r" the CR LF ends the header, and the final CR
    // ends nothing, so row 1 is named.
    const std::string lone = " has a carriage return outside quotes that does not end a line.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"label,a,b\n\"k1\",\"x\"\r\"k2\",\"y\"\n", "Row 1" + lone},
        {"label,a,b\n\"k1\"\r\"k2\",y,z\n", "Row 1" + lone},
        {"label,a\nab\rcd,x\n", "Row 1" + lone},
        {"label,a\nk,x\r\rk2,y\n", "Row 1" + lone},
        {"label,a\nk,x\r", "Row 1" + lone},
        {"label,a\r\n\r", "Row 1" + lone},
        {"label\ra\nk,x\n", "The header" + lone},
        {"h,g,\na,b\nc\r,d\n", "Row 2" + lone},
    };
    TempDir dir;
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(bytes);
        const std::string path = write_file(dir.path() / "in.csv", bytes);
        EXPECT_EQ(error_message([&] { read_all(path); }), "Cannot import_csv: " + message);
    }
}

TEST(CsvReaderTest, TellsRegularFilesFromOthers) {
    TempDir dir;
    CsvInputFile missing;
    // Only a path that does not exist fails to open; a directory opens and is then told apart by
    // is_regular.
    EXPECT_FALSE(missing.open(dir.file("missing.csv")));
    CsvInputFile directory;
    ASSERT_TRUE(directory.open(dir.path().string()));
    EXPECT_FALSE(directory.is_regular());
    CsvInputFile regular;
    ASSERT_TRUE(regular.open(write_file(dir.path() / "in.csv", "a\n")));
    EXPECT_TRUE(regular.is_regular());
}

TEST(CsvReaderTest, RowsLongerThanTheReadBufferStayWhole) {
    TempDir dir;
    // Each cell is 3 << 20 = 3,145,728 bytes, the first quoted and the second not, so both ways of
    // reading a cell must keep it whole across reads.
    const std::string big(3 << 20, 'x');
    const auto rows = read_all(write_file(dir.path() / "big.csv", "a,b\n\"" + big + "\"," + big + "\n"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], big);
    EXPECT_EQ(rows[1][1], big);
}

TEST(CsvWriterTest, QuotesCellsThatWouldSplitOrChange) {
    // Cells with a space, comma, quote, LF, CR or semicolon are quoted, with inner quotes doubled;
    // a tab or an empty cell stays bare. A semicolon is quoted because a file without commas is
    // split on semicolons when read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"tab\there", "tab\there"},
        {"New York", "\"New York\""},
        {"a,\"b\"", "\"a,\"\"b\"\"\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"\"quoted\"", "\"\"\"quoted\"\"\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"semi;colon", "\"semi;colon\""},
    };
    for (const auto& [cell, written] : cases) {
        std::string line;
        append_csv_cell(line, cell);
        EXPECT_EQ(line, written) << cell;
    }
}

TEST(CsvWriterTest, EveryWrittenCellReadsBackUnchanged) {
    TempDir dir;
    // The header gets one column per cell, h and h1 to h7, so the row is as wide as the header and
    // each cell is read back as written.
    const std::vector<std::string> cells = {"a\"b", "\"x\"", "c\rd", "e;f", "g,h", "i\nj", "", "k l"};
    std::string text = "h";
    for (size_t i = 1; i < cells.size(); ++i) {
        text += ",h" + std::to_string(i);
    }
    text += "\n";
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        append_csv_cell(text, cells[i]);
    }
    text += "\n";
    const auto rows = read_all(write_file(dir.path() / "round.csv", text));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], cells);

    // A single column of semicolon cells is not split either.
    std::string single = "h\n";
    // With no comma anywhere in the file, an unquoted "x;y" would make the reader split on
    // semicolons; quoting keeps it one cell. append_csv_cell adds no line end, so one is appended.
    append_csv_cell(single, "x;y");
    EXPECT_EQ(read_all(write_file(dir.path() / "single.csv", single + "\n")), (Rows{{"h"}, {"x;y"}}));
}

TEST(CsvWriterTest, ReplacesTheTargetOnlyOnCommit) {
    TempDir dir;
    const std::string path = write_file(dir.path() / "out.csv", "old");
    {
        // Until commit the content only sits in the writer's buffer; a writer dropped without
        // commit leaves the target as it was.
        CsvFileWriter writer(path, "export_csv");
        writer.buffer() = "new";
        EXPECT_EQ(read_file(path), "old");
    }
    EXPECT_EQ(read_file(path), "old");
    {
        CsvFileWriter writer(path, "export_csv");
        writer.buffer() = "new";
        writer.commit();
    }
    EXPECT_EQ(read_file(path), "new");
    // No temporary file is left behind either way.
    size_t entries = 0;
    // Only out.csv may remain, so neither the dropped writer nor the committed one leaves a
    // temporary file beside it.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    // A directory as target fails in the constructor, and the message names the operation passed
    // as the second argument.
    EXPECT_EQ(error_message([&] { CsvFileWriter writer(dir.path().string(), "export_csv"); }),
              "Failed to export_csv: could not open file: " + dir.path().string());
}

}  // namespace
}  // namespace corvane::test
