/*
 * Tests the converter between a data file (the .cvn and .toml pair behind a base path) and its CSV
 * form: bin_to_csv exports and csv_to_bin imports. Each test writes a data file with fill, which
 * walks every record from first_dimensions through next_dimensions, then runs a conversion and
 * compares bytes, values or error messages. Import tests check that a refused CSV leaves the
 * existing pair as it was. They also use InterceptedReads on csv_source_read_call to fail, shorten
 * or time edits against individual reads across the import's checking pass and writing pass. The
 * last test drives a single CSVConverter over a stringstream.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "binary/csv_source.h"
#include "binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"
#include "intercepted_reads.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::InterceptedReads;
using test::read_back;
using test::read_file;
using test::write_file;

// The export writes NaN as "null", and the import reads "null" back as NaN.
constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// Writes `value_of(record index)` into every record of the walk, in record order.
void fill(const std::string& path, const BinaryMetadata& metadata,
          const std::function<std::vector<double>(size_t)>& value_of) {
    // Opening with 'w' creates both the .cvn and the .toml for `path`; the tests below read the
    // .toml right after fill.
    BinaryFile file = BinaryFile::open_file(path, 'w', metadata);
    DimensionValues values;
    // Coordinates are 1-based and the last dimension moves fastest: stage_block walks 1,1 then
    // 1,2, 2,1 and 2,2. An empty optional from next_dimensions ends the loop after the last
    // record.
    std::optional<std::vector<int64_t>> record = first_dimensions(file.get_metadata());
    for (size_t index = 0; record; ++index) {
        for (size_t i = 0; i < record->size(); ++i) {
            // Every dimension name is set on each pass, so the reused map never carries a stale
            // coordinate into the next write.
            values[file.get_metadata().dimensions[i].name] = (*record)[i];
        }
        file.write(value_of(index), values);
        record = next_dimensions(file.get_metadata(), *record);
    }
    file.close();
}

// Two stages by two blocks, with labels a and b: four records of two values each.
BinaryMetadata stage_block() {
    return test::plain_metadata({{"stage", 2}, {"block", 2}}, {"a", "b"});
}

class CSVConversion : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string base = dir.file("data");

    void write_stage_block() {
        // The values exercise a missing value, integers and rounding to six significant digits:
        // 3.14159265 becomes 3.14159, 1234567 becomes 1.23457e+06 and 0.00001 becomes 1e-05.
        const std::vector<std::vector<double>> records = {{0.5, missing}, {1.25, 3}, {0.1, 3.14159265}, {1234567, 0.00001}};
        fill(base, stage_block(), [&](size_t index) { return records[index]; });
    }
};

TEST_F(CSVConversion, PlainLayoutByteForByte) {
    write_stage_block();
    // With no time dimension, the aggregate flag produces the same layout as plain.
    CSVConverter::bin_to_csv(base, true);  // no time dimension: plain all the same
    EXPECT_EQ(read_file(base + ".csv"),
              "stage,block,a,b\n"
              "1,1,0.5,null\n"
              "1,2,1.25,3\n"
              "2,1,0.1,3.14159\n"
              "2,2,1.23457e+06,1e-05\n");
}

TEST_F(CSVConversion, AggregateLayoutPutsTheDateFirst) {
    // Month and day collapse into one date column, and dates that do not exist (February 30 and 31
    // in 2024) get no line. Record index = (day - 1) * 2 + scenario - 1 within a month, so
    // 2024-01-31 scenario 2 is 30*2+1 = 61. February begins at 31*2 = 62, so February 29 scenario
    // 2 is 62+28*2+1 = 119. That gives 1 header line plus 60 dates * 2 scenarios.
    const BinaryMetadata days =
        read_back({{"month", 2, "monthly"}, {"day", 31, "daily"}, {"scenario", 2, ""}}, "2024-01-01T00:00:00", {"x"});
    fill(base, days, [](size_t index) { return std::vector<double>{static_cast<double>(index)}; });
    CSVConverter::bin_to_csv(base, true);
    const std::string aggregate = read_file(base + ".csv");
    // Keeps the header and the first data line: everything up to and including the second line
    // feed.
    EXPECT_EQ(aggregate.substr(0, aggregate.find('\n', aggregate.find('\n') + 1) + 1),
              "date,scenario,x\n2024-01-01,1,0\n");
    EXPECT_NE(aggregate.find("\n2024-01-31,2,61\n2024-02-01,1,62\n"), std::string::npos);
    EXPECT_NE(aggregate.find("\n2024-02-29,2,119\n"), std::string::npos);
    EXPECT_EQ(std::count(aggregate.begin(), aggregate.end(), '\n'), 1 + (31 + 29) * 2);

    // The plain layout of the same file shows each dimension as its 1-based coordinate.
    CSVConverter::bin_to_csv(base, false);
    const std::string plain = read_file(base + ".csv");
    EXPECT_EQ(plain.substr(0, plain.find('\n', plain.find('\n') + 1) + 1), "month,day,scenario,x\n1,1,1,0\n");

    // An hourly dimension turns the date column into a full datetime, and the first record carries
    // the initial datetime, 05:00.
    const BinaryMetadata hours = read_back({{"day", 2, "daily"}, {"hour", 24, "hourly"}}, "2024-01-01T05:00:00", {"x"});
    fill(base, hours, [](size_t) { return std::vector<double>{1}; });
    CSVConverter::bin_to_csv(base, true);
    const std::string hourly = read_file(base + ".csv");
    EXPECT_EQ(hourly.substr(0, hourly.find('\n', hourly.find('\n') + 1) + 1), "datetime,x\n2024-01-01T05:00:00,1\n");
}

// Round trip: export, delete the data file, and rebuild it from the CSV and the .toml. Values come
// back at six significant digits (1234567 becomes 1234570), and null becomes NaN.
TEST_F(CSVConversion, ExportThenImportKeepsSixDigitsAndTheMetadata) {
    write_stage_block();
    const std::string toml = read_file(base + ".toml");
    CSVConverter::bin_to_csv(base, false);
    std::filesystem::remove(base + ".cvn");
    CSVConverter::csv_to_bin(base);
    EXPECT_EQ(read_file(base + ".toml"), toml);
    BinaryFile file = BinaryFile::open_file(base, 'r');
    EXPECT_EQ(file.read({{"stage", 2}, {"block", 1}}, true), (std::vector<double>{0.1, 3.14159}));
    EXPECT_EQ(file.read({{"stage", 2}, {"block", 2}}, true), (std::vector<double>{1234570, 0.00001}));
    EXPECT_TRUE(std::isnan(file.read({{"stage", 1}, {"block", 1}}, true)[1]));
}

// The export writes six significant digits; a value that small reads back as a subnormal, which
// the import must accept rather than call out of range.
TEST_F(CSVConversion, TinyValuesTheExportWritesImportAgain) {
    // Prints as 2.22507e-308, which lies just below this minimum, so it parses back as a subnormal
    // rather than as min() itself.
    const double smallest_normal = std::numeric_limits<double>::min();
    // Prints as 4.94066e-324, which rounds back to exactly denorm_min.
    const double smallest = std::numeric_limits<double>::denorm_min();
    fill(base, stage_block(), [&](size_t index) {
        return index == 0 ? std::vector<double>{smallest_normal, smallest} : std::vector<double>{-smallest, 0};
    });
    CSVConverter::bin_to_csv(base, false);
    const std::string csv = read_file(base + ".csv");
    EXPECT_NE(csv.find("\n1,1,2.22507e-308,4.94066e-324\n1,2,-4.94066e-324,0\n"), std::string::npos) << csv;
    CSVConverter::csv_to_bin(base);
    BinaryFile file = BinaryFile::open_file(base, 'r');
    EXPECT_EQ(file.read({{"stage", 1}, {"block", 1}}, true), (std::vector<double>{2.22507e-308, smallest}));
    EXPECT_EQ(file.read({{"stage", 1}, {"block", 2}}, true), (std::vector<double>{-smallest, 0}));
    file.close();
    // Below even the smallest subnormal the value underflows to zero; overflow stays refused.
    write_file(base + ".csv", "stage,block,a,b\n1,1,1e-400,-1e-400\n1,2,1,1\n2,1,1,1\n2,2,1,1\n");
    CSVConverter::csv_to_bin(base);
    EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"stage", 1}, {"block", 1}}, true), (std::vector<double>{0, 0}));
}

// A number may have white space around it (a CR before the line feed included), and empty lines
// may follow the last record.
TEST_F(CSVConversion, ImportReadsWholeNumbersWithBlanksAround) {
    write_stage_block();
    // Spaces and tabs around a number are ignored, and so is the \r of a CRLF data line. inf, nan
    // and hexadecimal (0x10 = 16) are accepted, and the trailing empty lines do not count as
    // records.
    write_file(base + ".csv",
               "stage,block,a,b\n"
               "1,1, 2.5,null\n"
               "1,2,7 \t,inf\n"
               "2,1,-0,1e3\r\n"
               "2,2,nan,0x10\n"
               "\n\n");
    CSVConverter::csv_to_bin(base);
    BinaryFile file = BinaryFile::open_file(base, 'r');
    EXPECT_EQ(file.read({{"stage", 1}, {"block", 1}}, true)[0], 2.5);
    EXPECT_EQ(file.read({{"stage", 1}, {"block", 2}}, true), (std::vector<double>{7, HUGE_VAL}));
    EXPECT_EQ(file.read({{"stage", 2}, {"block", 1}}, true), (std::vector<double>{0, 1000}));
    EXPECT_TRUE(std::isnan(file.read({{"stage", 2}, {"block", 2}}, true)[0]));
    EXPECT_EQ(file.read({{"stage", 2}, {"block", 2}}, true)[1], 16);
}

// Each case pairs a CSV with its exact message; std::stod's own failures surface only as "stod".
TEST_F(CSVConversion, ImportFailuresLeaveTheExistingDataFileUntouched) {
    struct Case {
        std::string csv;
        std::string message;
    };
    const std::string header = "stage,block,a,b\n";
    const std::string complete = "1,1,1,1\n1,2,1,1\n2,1,1,1\n2,2,1,1\n";
    const Case cases[] = {
        {"stage,block,a,b,c\n", "Unexpected header in CSV file: 'stage,block,a,b,c'. Expected columns are: stage, block, a, b"},
        {"stage,block,a,b,\n", "Unexpected header in CSV file: 'stage,block,a,b,'. Expected columns are: stage, block, a, b"},
        {"stage,block,b,a\n", "Unexpected header in CSV file: 'stage,block,b,a'. Expected columns are: stage, block, a, b"},
        {"stage,block,a,b\r\n1,1,1,1\r\n", "Unexpected header in CSV file: 'stage,block,a,b\r'. Expected columns are: stage, block, a, b"},
        {"stage,block,a\n", "CSV header has 3 columns, expected 4"},
        {"", "Unexpected header in CSV file: ''. Expected columns are: stage, block, a, b"},
        {header, "CSV dimension 'stage' has value '', expected '1'"},
        {header + "1,1,1,1\n1,1,0.5,1\n", "CSV dimension 'block' has value '1', expected '2'"},
        {header + "1,1,1,1\n1\n", "CSV line has 1 dimension columns, expected 2"},
        {header + "1,1,1,1\n1,2,0.5\n", "Data length 1 does not match expected length 2"},
        {header + "1,1,1,1\n1,2,0.5,1,2\n", "Data length 3 does not match expected length 2"},
        {header + "1,1,abc,1\n", "stod"},
        {header + "1,1,NULL,1\n", "stod"},
        {header + "1,1,1e999,1\n", "stod"},
        {header + "1,1,1,1\n1,2,1,1\n2,1,1,1\n", "CSV dimension 'stage' has value '', expected '2'"},
        // Only a number as a whole is a value.
        {header + "1,1,1.5abc,1\n", "stod"},
        {header + "1,1,1.5 2,1\n", "stod"},
        {header + "1,1,1,1x\n", "stod"},
        {header + std::string("1,1,1\0,1\n", 9), "stod"},
        {header + "1,1,1, null\n", "stod"},
        // A line past the last record, however far past, is refused by its line number.
        {header + complete + "1,1,9,9\n", "Cannot csv_to_bin: line 6 is beyond the last record: " + base + ".csv"},
        {header + complete + "\n\n2,2,9,9", "Cannot csv_to_bin: line 8 is beyond the last record: " + base + ".csv"},
        {header + complete + " \n", "Cannot csv_to_bin: line 6 is beyond the last record: " + base + ".csv"},
    };
    // Snapshot the pair once; every case must leave these exact bytes behind.
    write_stage_block();
    const std::string data = read_file(base + ".cvn");
    const std::string toml = read_file(base + ".toml");
    for (const auto& c : cases) {
        write_file(base + ".csv", c.csv);
        // ASSERT on the files stops the loop at the first case that damages them, so later cases
        // never start from altered data.
        EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }), c.message) << c.csv;
        ASSERT_EQ(read_file(base + ".cvn"), data) << c.csv;
        ASSERT_EQ(read_file(base + ".toml"), toml) << c.csv;
    }
    // Beyond the message, a malformed number throws std::invalid_argument and an overflowing one
    // std::out_of_range.
    write_file(base + ".csv", header + "1,1,abc,1\n");
    EXPECT_THROW(CSVConverter::csv_to_bin(base), std::invalid_argument);
    write_file(base + ".csv", header + "1,1,1e999,1\n");
    EXPECT_THROW(CSVConverter::csv_to_bin(base), std::out_of_range);

    // A missing CSV reads like an empty one.
    std::filesystem::remove(base + ".csv");
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }),
              "Unexpected header in CSV file: ''. Expected columns are: stage, block, a, b");
    // A missing .toml is reported first, before the CSV is looked at.
    std::filesystem::remove(base + ".toml");
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }), "Metadata file not found: " + base + ".toml");
}

TEST_F(CSVConversion, LayoutIsDetectedFromTheFirstField) {
    // A plain CSV whose first dimension is named "date", for a file with time dimensions, is read
    // in the aggregate layout and refused.
    const BinaryMetadata metadata = read_back({{"date", 2, "monthly"}, {"day", 31, "daily"}}, "2024-01-01T00:00:00");
    fill(base, metadata, [](size_t) { return std::vector<double>{1}; });
    write_file(base + ".csv", "date,day,value\n1,1,5\n");
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }),
              "Unexpected header in CSV file: 'date,day,value'. Expected columns are: date, value");

    // An aggregate export reads back whole, even for calendars where a file starts late in its
    // first year.
    const BinaryMetadata year_day = read_back({{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-03-01T00:00:00");
    fill(base, year_day, [](size_t index) { return std::vector<double>{static_cast<double>(index)}; });
    CSVConverter::bin_to_csv(base, true);
    const std::string csv = read_file(base + ".csv");
    EXPECT_NE(csv.find("\n2020-12-31,305\n2021-01-01,306\n"), std::string::npos);
    EXPECT_NE(csv.find("\n2021-12-31,670\n"), std::string::npos);
    const std::string data = read_file(base + ".cvn");
    CSVConverter::csv_to_bin(base);
    // The import must reproduce the data file byte for byte from the aggregate CSV.
    EXPECT_EQ(read_file(base + ".cvn"), data);
}

TEST_F(CSVConversion, OutputFailuresAreReported) {
    write_stage_block();
    // A directory in the CSV's place makes creation fail.
    std::filesystem::create_directory(base + ".csv");
    EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, false); }), "Failed to create CSV file: " + base + ".csv");
    std::filesystem::remove(base + ".csv");
    // Writes to /dev/full fail for lack of space, so a symlink to it makes the write fail; systems
    // without it skip this check.
    if (std::filesystem::exists("/dev/full")) {
        std::filesystem::create_symlink("/dev/full", base + ".csv");
        EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, false); }), "Failed to write CSV file: " + base + ".csv");
    }
    // Refused while another object writes the file.
    BinaryFile writer = BinaryFile::open_file(base, 'w', stage_block());
    EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, false); }),
              "Cannot open_file: file is already open for writing: " + std::filesystem::weakly_canonical(base).string());
    // For an absent base, open_file throws std::invalid_argument, but bin_to_csv reports it as
    // "File not found".
    EXPECT_THROW(BinaryFile::open_file(dir.file("absent"), 'r'), std::invalid_argument);
    EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(dir.file("absent"), false); }), "File not found: " + dir.file("absent"));
}

// The doubles of a data file, in file order.
std::vector<double> data_values(const std::string& base) {
    // Reads the .cvn as raw native doubles; integer division drops any trailing partial value.
    const std::string bytes = read_file(base + ".cvn");
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

// Overwrites the file's bytes in place, keeping its inode, as another process editing it would.
void rewrite_in_place(const std::string& path, const std::string& content) {
    // No O_TRUNC: the inode stays the same, and an equal-length content also keeps the size. An
    // ASSERT failure returns from this function only.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Reads of 4 KiB at most, so that each pass takes three; the third begins inside the last line,
// so a failed read there would cut its last value, 175, to 17.
TEST_F(CSVConversion, AFailedReadIsAnErrorAtEveryRead) {
    // Two full 4096-byte reads take the first 8192 bytes; the third read begins right after
    // "350,4004500.25,17".
    constexpr size_t read_size = 4096;
    constexpr int64_t records = 350;
    constexpr size_t third_read = 2 * read_size;
    const BinaryMetadata metadata = test::plain_metadata({{"stage", records}}, {"a", "b"});
    const auto value_of = [](int64_t stage) { return std::vector<double>{4004500.25, static_cast<double>(stage) / 2}; };
    std::vector<std::string> lines;
    size_t length = std::string("stage,a,b\n").size();
    for (int64_t stage = 1; stage <= records; ++stage) {
        const auto values = value_of(stage);
        // fmt prints 4004500.25 and stage / 2 in their shortest exact form, so 350 gives
        // "350,4004500.25,175".
        lines.push_back(fmt::format("{},{},{}\n", stage, values[0], values[1]));
        // The last line is left out so that `length` is where that line starts.
        length += stage < records ? lines.back().size() : 0;
    }
    // The last line up to the third read.
    const std::string cut = fmt::format("{},4004500.25,17", records);
    ASSERT_LT(length, third_read - cut.size());
    // Pads the first line after its first comma, with enough blanks that the cut prefix of the
    // last line ends exactly at offset 8192.
    lines[0].insert(lines[0].find(',') + 1, third_read - cut.size() - length, ' ');  // leading blanks are skipped
    std::string csv = "stage,a,b\n";
    for (const auto& line : lines) {
        csv += line;
    }
    ASSERT_EQ(csv.substr(third_read - cut.size(), cut.size()), cut);

    // Old values of 1 and 2, so that untouched data can be told from imported data.
    fill(base, metadata, [](size_t) { return std::vector<double>{1, 2}; });
    const std::string old_data = read_file(base + ".cvn");
    const std::string old_toml = read_file(base + ".toml");
    write_file(base + ".csv", csv);
    std::vector<double> expected;
    for (int64_t stage = 1; stage <= records; ++stage) {
        const auto values = value_of(stage);
        expected.insert(expected.end(), values.begin(), values.end());
    }

    int reads = 0;
    {
        // Clean run: every read succeeds, and the offsets are recorded so each read can be
        // numbered for the failing runs.
        InterceptedReads clean(csv_source_read_call, [](int, int64_t) { return true; });
        clean.limit_reads_to(read_size);
        CSVConverter::csv_to_bin(base);
        // The first line, then two passes of three reads each; the checking pass reads on to the
        // end, to see that no line follows the last record.
        const auto at = [&](size_t reads) { return static_cast<int64_t>(reads * read_size); };
        const auto end = static_cast<int64_t>(csv.size());
        // Read 1 is the first line. Reads 2 to 5 are the checking pass, including its read at the
        // end. Reads 6 to 8 are the writing pass.
        ASSERT_EQ(clean.offsets(), (std::vector<int64_t>{0, 0, at(1), at(2), end, 0, at(1), at(2)}));
        reads = static_cast<int>(clean.offsets().size());
    }
    ASSERT_EQ(data_values(base), expected);

    // Fails exactly one read per run, numbered 1 to `reads` (8 from the clean run).
    for (int failing = 1; failing <= reads; ++failing) {
        SCOPED_TRACE(failing);
        write_file(base + ".cvn", old_data);
        write_file(base + ".toml", old_toml);
        {
            InterceptedReads failure(csv_source_read_call, [&](int number, int64_t) { return number != failing; });
            failure.limit_reads_to(read_size);
            EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }),
                      "Cannot csv_to_bin: could not read file: " + base + ".csv");
        }
        // Reads 1 to 6 all come before any record is written; read 6 rereads the header at offset
        // 0.
        if (failing <= 6) {
            // Checking, or reading the header again: the old pair stays as it was.
            EXPECT_TRUE(read_file(base + ".cvn") == old_data);
            EXPECT_EQ(read_file(base + ".toml"), old_toml);
            continue;
        }
        // Writing: each value is the file's own or still missing, never one cut short.
        const std::vector<double> values = data_values(base);
        // Even when writing stops partway, the data file keeps its full length.
        ASSERT_EQ(values.size(), expected.size());
        size_t written = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            if (!std::isnan(values[i])) {
                ASSERT_EQ(values[i], expected[i]) << i;
                ++written;
            }
        }
        // Some value must remain NaN, showing the failed read left the file partly written rather
        // than complete.
        EXPECT_LT(written, values.size());
    }
}

TEST_F(CSVConversion, AFileChangedBetweenThePassesIsRefused) {
    const std::string header = "stage,block,a,b\n";
    const std::string lines[] = {"1,1,0.5,1\n", "1,2,1.5,2\n", "2,1,2.5,3\n", "2,2,3.5,4\n"};
    const std::string csv = header + lines[0] + lines[1] + lines[2] + lines[3];
    const std::string reversed = header + lines[3] + lines[2] + lines[1] + lines[0];
    // The same size, the coordinates in place, one value changed.
    const std::string edited = header + lines[0] + lines[1] + "2,1,2.7,3\n" + lines[3];
    // Given directly, each is checked like any other file.
    write_stage_block();
    write_file(base + ".csv", reversed);
    // Reversed lines are refused on their own merits before any pass comparison arises.
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }), "CSV dimension 'stage' has value '2', expected '1'");

    for (const std::string& changed : {reversed, edited}) {
        SCOPED_TRACE(changed);
        write_stage_block();
        write_file(base + ".csv", csv);
        {
            // The first line, the checking pass and its read of the end, then the writing pass's
            // first read.
            const InterceptedReads rewrite(csv_source_read_call, [&](int number, int64_t) {
                // Without a read limit, read 1 is the first line, read 2 the checking pass, read 3
                // its read at the end, and read 4 the writing pass's first read. The rewrite lands
                // just before that read.
                if (number == 4) {
                    rewrite_in_place(base + ".csv", changed);
                }
                return true;
            });
            EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }),
                      "Cannot csv_to_bin: the file changed while it was being read: " + base + ".csv");
            // The import stops at that fourth read; it reads nothing after detecting the change.
            EXPECT_EQ(rewrite.offsets().size(), 4u);
        }
        // Nothing landed on another record.
        const std::vector<double> values = data_values(base);
        // The edited value counts for its own slot; any written value must match the slot it
        // belongs to.
        const std::vector<double> in_place = {0.5, 1, 1.5, 2, changed == edited ? 2.7 : 2.5, 3, 3.5, 4};
        for (size_t i = 0; i < values.size(); ++i) {
            if (!std::isnan(values[i])) {
                EXPECT_EQ(values[i], in_place[i]) << i;
            }
        }
    }
}

// pread may return fewer bytes than asked for, as network and FUSE filesystems do. Here each read
// returns an odd count, a different one each time, so the two passes split the file differently.
TEST_F(CSVConversion, ShortReadsAreContinuedAndThePassesCompareBytesNotReads) {
    const BinaryMetadata metadata = test::plain_metadata({{"stage", 300}}, {"a", "b"});
    // Index / 2 makes the values distinct per record, so a misplaced line would show.
    fill(base, metadata, [](size_t index) {
        return std::vector<double>{static_cast<double>(index) / 2, 1e6 + static_cast<double>(index)};
    });
    CSVConverter::bin_to_csv(base, false);
    const std::string csv = read_file(base + ".csv");
    CSVConverter::csv_to_bin(base);
    const std::string expected = read_file(base + ".cvn");
    // Counts cycle through 1, 3, ..., 79 and average 40 bytes. Each pass therefore needs about
    // size/40 reads, and the two passes start at different read numbers, so they split the file
    // differently.
    const auto odd_counts = [](int number) { return static_cast<size_t>(2 * (number % 40) + 1); };

    // Refill with 7s so that a match with `expected` proves the import rewrote every value.
    fill(base, metadata, [](size_t) { return std::vector<double>{7, 7}; });
    {
        InterceptedReads shortened(csv_source_read_call, [](int, int64_t) { return true; });
        shortened.limit_reads_with(odd_counts);
        CSVConverter::csv_to_bin(base);
        // Two reads per 80 bytes is half the expected count, so passing shows the reads really
        // were short.
        EXPECT_GT(shortened.calls(), 2 * static_cast<int>(csv.size() / 80));
    }
    EXPECT_TRUE(read_file(base + ".cvn") == expected);

    // A value edited in place between the passes, with the size and modification time put back,
    // is still seen.
    std::string edited = csv;
    // Record index 149 is stage 150, with a = 149 / 2 = 74.5. The edit to 74.6 keeps the length.
    const size_t line = edited.find("\n150,74.5,");
    ASSERT_NE(line, std::string::npos);
    edited.replace(line, 10, "\n150,74.6,");
    struct stat before {};
    ASSERT_EQ(::stat((base + ".csv").c_str(), &before), 0);
    int starts = 0;
    InterceptedReads editing(csv_source_read_call, [&](int, int64_t offset) {
        // The first line, the checking pass, then the writing pass.
        if (offset == 0 && ++starts == 3) {
            rewrite_in_place(base + ".csv", edited);
            // Putting back the access and modification times leaves size and mtime unchanged, so
            // only a byte comparison can notice.
            const struct timespec times[] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(::utimensat(AT_FDCWD, (base + ".csv").c_str(), times, 0), 0);
        }
        return true;
    });
    editing.limit_reads_with(odd_counts);
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }),
              "Cannot csv_to_bin: the file changed while it was being read: " + base + ".csv");
    EXPECT_EQ(starts, 3);
}

TEST_F(CSVConversion, OnlyRegularFilesAreRead) {
    write_stage_block();
    const std::string data = read_file(base + ".cvn");
    const std::string csv = base + ".csv";
    // Opening a FIFO for reading blocks until a writer appears, which is why the import runs in a
    // child below.
    ASSERT_EQ(::mkfifo(csv.c_str(), 0600), 0);
    // In a child with an alarm, so that a hang fails the test instead of stalling the suite.
    EXPECT_EXIT(
        {
            ::alarm(10);
            std::fputs(error_message([&] { CSVConverter::csv_to_bin(base); }).c_str(), stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("Cannot csv_to_bin: not a regular file: " + csv));
    std::filesystem::remove(csv);
    std::filesystem::create_directory(csv);
    // A directory at the CSV path is refused the same way, and the data file stays unchanged.
    EXPECT_EQ(error_message([&] { CSVConverter::csv_to_bin(base); }), "Cannot csv_to_bin: not a regular file: " + csv);
    EXPECT_EQ(read_file(base + ".cvn"), data);

    // A link to a regular file is read as the file.
    std::filesystem::remove(csv);
    // The last value is 8, so the read below shows the target's content arrived.
    write_file(dir.file("target.csv"), "stage,block,a,b\n1,1,7,7\n1,2,7,7\n2,1,7,7\n2,2,7,8\n");
    std::filesystem::create_symlink(dir.file("target.csv"), csv);
    CSVConverter::csv_to_bin(base);
    EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"stage", 2}, {"block", 2}}, true), (std::vector<double>{7, 8}));
}

TEST(CSVConverterLines, BuildReadAndCheckSingleLines) {
    const BinaryMetadata metadata =
        read_back({{"scenario", 2, ""}, {"day", 2, "daily"}, {"hour", 24, "hourly"}}, "2024-03-01T05:00:00", {"x", "y"});
    auto stream = std::make_unique<std::stringstream>("2,2.5,null,4\n\n");
    // No header is consumed here; read_line below starts at the stream's first line.
    CSVConverter converter(metadata, std::move(stream), true);
    EXPECT_TRUE(converter.aggregates_time_dimensions());
    EXPECT_TRUE(converter.has_hourly_dimension());
    // The time dimensions collapse into one leading datetime column, followed by the plain
    // scenario dimension.
    EXPECT_EQ(converter.expected_dimension_names(), (std::vector<std::string>{"datetime", "scenario"}));
    EXPECT_EQ(converter.build_datetime_string_from_time_dimension_values({1, 2, 3}), "2024-03-02T02:00:00");
    EXPECT_EQ(converter.build_line({1.5, missing}, {2, 1, 6}), "2024-03-01T05:00:00,2,1.5,null\n");
    EXPECT_NO_THROW(converter.validate_dimensions({"2024-03-01T05:00:00", "2"}, {2, 1, 6}));
    EXPECT_EQ(error_message([&] { converter.validate_dimensions({"2024-03-01T05:00:00", "1"}, {2, 1, 6}); }),
              "CSV dimension 'scenario' has value '1', expected '2'");
    // Wrong coordinate counts, wrong field counts and too many time coordinates all throw
    // std::invalid_argument.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { converter.build_line({1, 2}, {1, 1}); },
             [&] { converter.validate_dimensions({"x"}, {1}); },
             [&] { converter.build_datetime_string_from_time_dimension_values({1, 2, 3, 4}); }}) {
        EXPECT_THROW(action(), std::invalid_argument);
    }
    EXPECT_EQ(error_message([&] { converter.build_line({1, 2}, {1, 1}); }), "Expected 3 coordinates, got 2");

    // With two dimension columns, "2" and "2.5" are kept as dimension text. "null" becomes NaN and
    // "4" becomes 4.
    const CSVLine line = converter.read_line();
    EXPECT_EQ(line.dimension_fields, (std::vector<std::string>{"2", "2.5"}));
    ASSERT_EQ(line.values.size(), 2u);
    EXPECT_TRUE(std::isnan(line.values[0]));
    EXPECT_EQ(line.values[1], 4);
    // An empty line, and reading past the end, both give a single empty dimension field.
    EXPECT_EQ(converter.read_line().dimension_fields, (std::vector<std::string>{""}));
    EXPECT_EQ(converter.read_line().dimension_fields, (std::vector<std::string>{""}));  // past the end

    // A stream that fails is not at its end.
    auto failing = std::make_unique<std::stringstream>("datetime,scenario,x,y\n");
    // badbit marks a read failure, which the converter reports instead of treating it as the end
    // of the stream.
    failing->setstate(std::ios::badbit);
    CSVConverter broken(metadata, std::move(failing), true);
    EXPECT_EQ(error_message([&] { broken.validate_header(); }), "Failed to read CSV stream");
    EXPECT_EQ(error_message([&] { broken.read_line(); }), "Failed to read CSV stream");
}

}  // namespace
}  // namespace corvane
