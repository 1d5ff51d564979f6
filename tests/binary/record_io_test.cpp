/*
 * Exercises BinaryFile record input and output on disk. open_file with 'w' and metadata creates a
 * .cvn data file filled with NaN, write places one record of label values at its row-major offset,
 * and read returns that record, refusing NaN unless allowed. Tests also cover the order of
 * argument checks, calendar validity of time coordinates, reuse of the stream position, and how
 * much each read transfers. Further tests cover failures inside the stream and calendars that
 * touch the ends of the representable datetime range. Several round trips through CSVConverter and
 * Expression check that these consumers accept the same records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"
#include "corvane/expression.h"
#include "process_reads.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::read_back;
using test::read_file;

BinaryMetadata grid() {
    // Three rows by two columns with two labels: each record is two doubles (16 bytes), and the
    // file holds six records (96 bytes).
    return test::plain_metadata({{"row", 3}, {"column", 2}}, {"a", "b"});
}

// Reads the double stored at a byte offset of raw file contents, in the machine's byte order.
double value_at(const std::string& bytes, size_t offset) {
    double value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Each test gets a fresh temporary directory. base has no extension; the library adds .cvn and
// .toml to it.
class RecordIO : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string base = dir.file("data");
};

TEST_F(RecordIO, RecordLandsAtItsRowMajorOffsetAndReadsBack) {
    {
        BinaryFile file = BinaryFile::open_file(base, 'w', grid());
        file.write({1.5, 2.5}, {{"row", 2}, {"column", 1}});
        // Coordinates are 1-based. Row 2, column 1 is record (2-1)*2 + (1-1) = 2, at 2*16 = 32
        // bytes; row 3, column 2 is record 5, at 80.
        EXPECT_EQ(file.calculate_file_position({{"row", 2}, {"column", 1}}), 32);
        EXPECT_EQ(file.calculate_file_position({{"row", 3}, {"column", 2}}), 80);
        // A missing dimension here is std::out_of_range, unlike the std::invalid_argument that
        // write reports.
        EXPECT_THROW(file.calculate_file_position({{"row", 2}}), std::out_of_range);
    }
    const std::string bytes = read_file(base + ".cvn");
    EXPECT_EQ(value_at(bytes, 32), 1.5);
    EXPECT_EQ(value_at(bytes, 40), 2.5);
    // The neighbouring records, never written, keep the NaN fill.
    EXPECT_TRUE(std::isnan(value_at(bytes, 24)));
    EXPECT_TRUE(std::isnan(value_at(bytes, 48)));

    BinaryFile file = BinaryFile::open_file(base, 'r');
    EXPECT_EQ(file.read({{"row", 2}, {"column", 1}}, false), (std::vector<double>{1.5, 2.5}));
    // The expected message lists entries in the map's own iteration order, so the text is built by
    // walking the map.
    const DimensionValues missing{{"row", 1}, {"column", 1}};
    std::string entries;
    for (const auto& [name, coordinate] : missing) {
        entries += (entries.empty() ? "" : ", ") + name + "=" + std::to_string(coordinate);
    }
    EXPECT_EQ(error_message([&] { file.read(missing, false); }), "Cannot read: data at {" + entries + "} contains null values");
    const auto nulls = file.read(missing, true);
    ASSERT_EQ(nulls.size(), 2u);
    EXPECT_TRUE(std::isnan(nulls[0]) && std::isnan(nulls[1]));

    file.close();
    // A BinaryFile made from a path alone has no dimensions, so only an empty coordinate set
    // validates, and reading reports the file as not open.
    BinaryFile never_opened(base);
    EXPECT_NO_THROW(never_opened.validate_dimension_values({}));
    EXPECT_EQ(error_message([&] { never_opened.validate_dimension_values(missing); }), "Expected 0 dimensions, got 2");
    EXPECT_EQ(error_message([&] { never_opened.read(missing, true); }), "File is not open: " + base);
    // After close, reads and writes on the formerly open file fail with the same message.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { file.read(missing, true); }, [&] { file.write({1, 2}, missing); }}) {
        EXPECT_EQ(error_message(action), "File is not open: " + base);
    }
}

TEST_F(RecordIO, ChecksRunInOrderAndARefusedWriteChangesNothing) {
    BinaryFile file = BinaryFile::open_file(base, 'w', grid());
    struct Case {
        DimensionValues values;
        std::vector<double> data;
        std::string message;
    };
    // Checks run in this order: the dimension count first, then each declared dimension in turn
    // for presence and then bounds, then the data length. A case that breaks two rules shows which
    // one is reported.
    const Case cases[] = {
        {{{"row", 1}, {"column", 1}, {"extra", 1}}, {1, 2}, "Expected 2 dimensions, got 3"},
        {{{"row", 1}}, {1, 2, 3}, "Expected 2 dimensions, got 1"},
        {{{"row", 1}, {"other", 1}}, {1, 2}, "Missing required dimension: 'column'"},
        {{{"other", 1}, {"column", 1}}, {1, 2}, "Missing required dimension: 'row'"},
        // An earlier dimension's bound is reported before a later missing one.
        {{{"row", 0}, {"other", 1}}, {1, 2}, "Dimension 'row' value 0 is out of bounds [1, 3]"},
        {{{"row", 4}, {"column", 1}}, {1, 2}, "Dimension 'row' value 4 is out of bounds [1, 3]"},
        {{{"row", 1}, {"column", -2}}, {1, 2}, "Dimension 'column' value -2 is out of bounds [1, 2]"},
        {{{"row", 4}, {"column", 1}}, {1, 2, 3}, "Dimension 'row' value 4 is out of bounds [1, 3]"},
        {{{"row", 1}, {"column", 2}}, {1, 2, 3}, "Data length 3 does not match expected length 2"},
        {{{"row", 1}, {"column", 2}}, {}, "Data length 0 does not match expected length 2"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(file.write(c.data, c.values), std::invalid_argument) << c.message;
        EXPECT_EQ(error_message([&] { file.write(c.data, c.values); }), c.message);
    }
    file.close();
    // Every refused write left the file as created: twelve NaN doubles, 96 bytes.
    EXPECT_EQ(read_file(base + ".cvn"), [] {
        const double missing = std::numeric_limits<double>::quiet_NaN();
        std::string bytes(96, '\0');
        for (size_t offset = 0; offset < 96; offset += 8) std::memcpy(bytes.data() + offset, &missing, 8);
        return bytes;
    }());
}

TEST_F(RecordIO, TimeCoordinatesMustNameARealCalendarPosition) {
    struct Case {
        std::vector<test::TimeAxisSpec> dimensions;
        const char* initial;
        DimensionValues values;
        std::string message;  // empty when accepted
    };
    const std::vector<test::TimeAxisSpec> month_day = {{"month", 12, "monthly"}, {"day", 31, "daily"}};
    const std::vector<test::TimeAxisSpec> year_day = {{"year", 2, "yearly"}, {"day", 366, "daily"}};
    const std::vector<test::TimeAxisSpec> year_month = {{"year", 2, "yearly"}, {"month", 12, "monthly"}};
    const std::vector<test::TimeAxisSpec> week_day = {{"week", 3, "weekly"}, {"day", 7, "daily"}};
    const char* implied = "Invalid values for time dimensions: dimension ";
    // A write is refused when the datetime its coordinates produce implies another value for a
    // dimension. February 2023 has 28 days, so day 29 lands on March 1 and implies 1. Day 366 of
    // 2023 implies 1 too, while 2024 is a leap year, so year 2 accepts day 366. From 2020-03-01,
    // year 2 is 2021, which has 365 days.
    const Case cases[] = {
        {month_day, "2023-01-01T00:00:00", {{"month", 2}, {"day", 28}}, ""},
        {month_day, "2023-01-01T00:00:00", {{"month", 2}, {"day", 29}},
         std::string(implied) + "'day' has value 29 but the resulting datetime implies 1"},
        {year_day, "2023-01-01T00:00:00", {{"year", 1}, {"day", 32}}, ""},
        {year_day, "2023-01-01T00:00:00", {{"year", 1}, {"day", 366}},
         std::string(implied) + "'day' has value 366 but the resulting datetime implies 1"},
        {year_day, "2023-01-01T00:00:00", {{"year", 2}, {"day", 366}}, ""},
        // Files starting later in their first period accept every real day of later periods.
        {year_day, "2020-03-01T00:00:00", {{"year", 2}, {"day", 1}}, ""},
        {year_day, "2020-03-01T00:00:00", {{"year", 2}, {"day", 365}}, ""},
        {year_day, "2020-03-01T00:00:00", {{"year", 2}, {"day", 366}},
         std::string(implied) + "'day' has value 366 but the resulting datetime implies 1"},
        {year_month, "2021-11-30T00:00:00", {{"year", 2}, {"month", 2}}, ""},
        {week_day, "2020-12-28T00:00:00", {{"week", 1}, {"day", 7}}, ""},
        {week_day, "2020-12-28T00:00:00", {{"week", 2}, {"day", 3}}, ""},
        // A lone time dimension is never compared.
        {{{"day", 40, "daily"}}, "2023-01-01T00:00:00", {{"day", 40}}, ""},
    };
    // Every case reuses the same path. An accepted value must also read back after reopening.
    for (const auto& c : cases) {
        const std::string path = dir.file("calendar");
        BinaryFile file = BinaryFile::open_file(path, 'w', read_back(c.dimensions, c.initial));
        if (c.message.empty()) {
            EXPECT_NO_THROW(file.write({4.5}, c.values)) << c.initial;
            file.close();
            EXPECT_EQ(BinaryFile::open_file(path, 'r').read(c.values, false), std::vector<double>{4.5});
        } else {
            EXPECT_THROW(file.write({4.5}, c.values), std::invalid_argument);
            EXPECT_EQ(error_message([&] { file.write({4.5}, c.values); }), c.message);
        }
    }
}

TEST_F(RecordIO, WalkingInRecordOrderReusesTheStreamPosition) {
    // go_to_position skips everything, the mode check included, when the stream already stands
    // at the position; an invalid mode therefore shows whether a seek would happen.
    const auto stands_at = [](BinaryFile& file, int64_t position) {
        try {
            file.go_to_position(position, 'x');
            return true;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid seek mode: x. Use 'r' for read or 'w' for write.");
            return false;
        }
    };
    BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
    EXPECT_TRUE(stands_at(writer, 96));  // the fill leaves it at the end
    EXPECT_FALSE(stands_at(writer, 0));
    DimensionValues values{{"row", 1}, {"column", 1}};
    // Records are written in walk order, which here is file order. After each 16-byte write the
    // stream already stands at the next record, so no seek is needed.
    std::optional<std::vector<int64_t>> record = first_dimensions(writer.get_metadata());
    int64_t position = 0;
    while (record) {
        values["row"] = (*record)[0];
        values["column"] = (*record)[1];
        writer.write({1, 2}, values);
        position += 16;
        EXPECT_TRUE(stands_at(writer, position));
        record = next_dimensions(writer.get_metadata(), *record);
    }
    writer.close();

    BinaryFile reader = BinaryFile::open_file(base, 'r');
    EXPECT_FALSE(stands_at(reader, 0));  // unknown after opening
    std::vector<double> buffer;
    reader.read({{"row", 2}, {"column", 2}}, false, buffer);
    // Row 2, column 2 is record 3, bytes 48 to 64, so the read leaves the stream at 64.
    EXPECT_TRUE(stands_at(reader, 64));
    EXPECT_EQ(buffer, (std::vector<double>{1, 2}));
}

TEST_F(RecordIO, RereadsAcrossTheReadWindowGiveTheWrittenValues) {
    // 3 x 40,000 records of 3 doubles: larger than one read window, so walks in both directions
    // and jumps back into a stretch just read cross window edges.
    const BinaryMetadata metadata = test::plain_metadata({{"block", 3}, {"hour", 40000}}, {"a", "b", "c"});
    // Each value encodes block, hour and label, so a misplaced read shows as a wrong number; for
    // example, block 2, hour 5, label 1 is 2,000,051.
    const auto value_at = [](int64_t block, int64_t hour, int label) { return block * 1e6 + hour * 10.0 + label; };
    {
        BinaryFile writer = BinaryFile::open_file(base, 'w', metadata);
        for (int64_t block = 1; block <= 3; ++block) {
            for (int64_t hour = 1; hour <= 40000; ++hour) {
                writer.write({value_at(block, hour, 0), value_at(block, hour, 1), value_at(block, hour, 2)},
                             {{"block", block}, {"hour", hour}});
            }
        }
    }
    BinaryFile reader = BinaryFile::open_file(base, 'r');
    std::vector<double> record;
    const auto expect_record = [&](int64_t block, int64_t hour) {
        reader.read({{"block", block}, {"hour", hour}}, false, record);
        ASSERT_EQ(record, (std::vector<double>{value_at(block, hour, 0), value_at(block, hour, 1),
                                               value_at(block, hour, 2)}))
            << block << "/" << hour;
    };
    for (int64_t hour = 40000; hour >= 1; hour -= 7) {
        expect_record(2, hour);
    }
    for (int64_t block = 1; block <= 3; ++block) {
        // A far hour alternates with hour 1, so every other read jumps back to the start of the
        // block.
        for (int64_t hour = 1; hour <= 40000; hour += 997) {
            expect_record(block, hour);
            expect_record(block, 1);
        }
    }
    expect_record(3, 40000);
}

// Reads in file order fill whole windows; reads that jump down a column transfer a page each
// rather than a window.
TEST_F(RecordIO, ReadsTransferAboutWhatTheyUse) {
    if (!test::process_reads()) {
        GTEST_SKIP() << "no /proc/self/io";
    }
    // 16 rows of 8,192 doubles: 64 KiB a row, 1 MiB in all.
    const BinaryMetadata metadata = test::plain_metadata({{"row", 16}, {"column", 8192}}, {"a"});
    // Opening for write and closing at once leaves a file of NaN records, so the reads pass true
    // to allow nulls.
    BinaryFile::open_file(base, 'w', metadata).close();
    BinaryFile reader = BinaryFile::open_file(base, 'r');
    std::vector<double> record;
    // The window at the file's end, away from what comes next.
    reader.read({{"row", 16}, {"column", 8192}}, true, record);
    const test::ProcessReads before = *test::process_reads();
    // Eight columns are read top to bottom, so consecutive reads are 64 KiB apart.
    for (int64_t column = 1; column <= 8; ++column) {
        for (int64_t row = 1; row <= 16; ++row) {
            reader.read({{"row", row}, {"column", column}}, true, record);
        }
    }
    const test::ProcessReads down = *test::process_reads();
    // A page for each of the 128 records (and one for reading the counts), where a window each
    // would read the file 8 times.
    EXPECT_LE(down.bytes - before.bytes, 129 * 4096);
    for (int64_t row = 1; row <= 16; ++row) {
        for (int64_t column = 1; column <= 8192; ++column) {
            reader.read({{"row", row}, {"column", column}}, true, record);
        }
    }
    const test::ProcessReads along = *test::process_reads();
    // Reading the whole 1 MiB file in order may transfer at most twice its size, in at most ten
    // read calls, so each call serves many records.
    EXPECT_LE(along.bytes - down.bytes, 2 * 1024 * 1024);
    EXPECT_LE(along.calls - down.calls, 10);
}

TEST_F(RecordIO, TransfersThatFailInTheStreamAreReported) {
    BinaryFile::open_file(base, 'w', grid()).close();
    {
        BinaryFile reader = BinaryFile::open_file(base, 'r');
        // Writing through a reader fails in the stream and names the .cvn path. The failure closes
        // the file, so the next read reports it as not open.
        EXPECT_EQ(error_message([&] { reader.write({1, 2}, {{"row", 1}, {"column", 1}}); }),
                  "Failed to write record to data file: " + base + ".cvn");
        EXPECT_EQ(error_message([&] { reader.read({{"row", 1}, {"column", 1}}, true); }), "File is not open: " + base);
    }
    {
        // Truncated after opening: the read past the end is refused, never filled with zeros.
        BinaryFile reader = BinaryFile::open_file(base, 'r');
        // The record at row 3, column 1 starts at byte 64, past the 40 bytes left.
        std::filesystem::resize_file(base + ".cvn", 40);
        EXPECT_EQ(error_message([&] { reader.read({{"row", 3}, {"column", 1}}, true); }),
                  "Failed to read record from data file: " + base + ".cvn");
        EXPECT_FALSE(reader.is_open());
    }
    BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
    writer.write({1, 2}, {{"row", 3}, {"column", 2}});
    // A file opened for writing cannot serve this read, and the read fails in the stream.
    EXPECT_EQ(error_message([&] { writer.read({{"row", 1}, {"column", 1}}, true); }),
              "Failed to read record from data file: " + base + ".cvn");
    // The refused read lost nothing, so closing reports no failure and the record is there.
    EXPECT_NO_THROW(writer.close());
    EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"row", 3}, {"column", 2}}, false), (std::vector<double>{1, 2}));
}

// Every record of the walk, as dimension values.
std::vector<DimensionValues> walk(const BinaryMetadata& metadata) {
    std::vector<DimensionValues> records;
    // The walk starts at first_dimensions and stops when next_dimensions yields no value. Each
    // coordinate is stored under its dimension's name.
    for (auto record = std::optional(first_dimensions(metadata)); record; record = next_dimensions(metadata, *record)) {
        DimensionValues values;
        for (size_t i = 0; i < record->size(); ++i) {
            values[metadata.dimensions[i].name] = (*record)[i];
        }
        records.push_back(values);
    }
    return records;
}

// A file whose enclosing periods start before the range (September 1677 for a file from the
// 22nd, the year 1677 for one from December) still holds only representable records: it must
// accept each of them, in record order, read them back, and export and import them, whichever
// time dimension is innermost. 00:12:44 on 1677-09-21 is the range's first whole second.
TEST_F(RecordIO, FilesStartingLateIn1677AcceptTheirOwnRecords) {
    struct Case {
        std::vector<test::TimeAxisSpec> dimensions;
        const char* initial;
        size_t records;
        const char* first_line;  // of the aggregate export
    };
    // Counts run from the start to the end of the outer span. From September 22: 9 September days
    // plus 31 October days is 40, and 9 + 31 + 30 + 31 = 101 days to the end of 1677. From 01:00
    // it is 23 hours plus 24. Starting on the 21st adds one day, giving 41 and 102. The
    // four-dimension case is two scenarios of 240 September hours plus the hours of October to
    // December.
    const Case cases[] = {
        {{{"month", 2, "monthly"}, {"day", 31, "daily"}}, "1677-09-22T00:00:00", 9 + 31, "1677-09-22,0"},
        {{{"year", 2, "yearly"}, {"month", 12, "monthly"}}, "1677-12-01T00:00:00", 1 + 12, "1677-12-01,0"},
        {{{"year", 1, "yearly"}, {"day", 366, "daily"}}, "1677-09-22T00:00:00", 101, "1677-09-22,0"},
        {{{"day", 2, "daily"}, {"hour", 24, "hourly"}}, "1677-09-21T01:00:00", 23 + 24, "1677-09-21T01:00:00,0"},
        // The innermost period, September, starts before the range; its record does not.
        {{{"year", 1, "yearly"}, {"month", 12, "monthly"}}, "1677-09-22T00:00:00", 4, "1677-09-22,0"},
        {{{"year", 1, "yearly"}, {"month", 12, "monthly"}}, "1677-09-21T00:12:44", 4, "1677-09-21,0"},
        {{{"scenario", 2, ""}, {"year", 1, "yearly"}, {"month", 12, "monthly"}, {"hour", 744, "hourly"}},
         "1677-09-21T00:12:44", 2 * (10 * 24 + (31 + 30 + 31) * 24), "1677-09-21T00:12:44,1,0"},
        {{{"month", 2, "monthly"}, {"day", 31, "daily"}}, "1677-09-21T00:12:44", 10 + 31, "1677-09-21,0"},
        {{{"year", 1, "yearly"}, {"day", 366, "daily"}}, "1677-09-21T00:12:44", 102, "1677-09-21,0"},
        {{{"week", 2, "weekly"}, {"day", 7, "daily"}}, "1677-09-21T00:12:44", 3 + 7, "1677-09-21,0"},
        {{{"day", 2, "daily"}, {"hour", 24, "hourly"}}, "1677-09-21T00:12:44", 48, "1677-09-21T00:12:44,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        const BinaryMetadata metadata = read_back(c.dimensions, c.initial);
        const std::vector<DimensionValues> records = walk(metadata);
        EXPECT_EQ(records.size(), c.records);
        {
            BinaryFile file = BinaryFile::open_file(base, 'w', metadata);
            // Each record's value is its walk index, so reads and exports can be checked against
            // its position.
            for (size_t i = 0; i < records.size(); ++i) {
                file.write({static_cast<double>(i)}, records[i]);
            }
        }
        {
            BinaryFile file = BinaryFile::open_file(base, 'r');
            for (size_t i = 0; i < records.size(); ++i) {
                ASSERT_EQ(file.read(records[i], false), std::vector<double>{static_cast<double>(i)});
            }
        }
        const std::string data = read_file(base + ".cvn");
        // Both exports must list every record after a header line, and importing the CSV must
        // rebuild the data file byte for byte. The aggregate export's first row carries the start
        // date.
        for (const bool aggregate : {false, true}) {
            CSVConverter::bin_to_csv(base, aggregate);
            const std::string csv = read_file(base + ".csv");
            const size_t first = csv.find('\n') + 1;
            if (aggregate) {
                EXPECT_EQ(csv.substr(first, csv.find('\n', first) - first), c.first_line);
            }
            EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), 1 + c.records);
            CSVConverter::csv_to_bin(base);
            EXPECT_TRUE(read_file(base + ".cvn") == data);
        }
    }
}

// The last whole second of the range, 23:47:16 on 2262-04-11, holds a record; the next period's
// record is refused wherever it is met, and the message gives the exact bounds.
TEST_F(RecordIO, FilesEndingAtTheLastSecondOfTheRange) {
    // The exact bounds, with fractions of a second, as the messages print them.
    const std::string range = "1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807";
    {
        // From 00:47:16 on 2262-04-10, hour 24 of day 2 is 23:47:16 on 2262-04-11.
        const BinaryMetadata hours = read_back({{"day", 2, "daily"}, {"hour", 24, "hourly"}}, "2262-04-10T00:47:16");
        const std::vector<DimensionValues> records = walk(hours);
        ASSERT_EQ(records.size(), 48u);
        {
            BinaryFile file = BinaryFile::open_file(base, 'w', hours);
            for (size_t i = 0; i < records.size(); ++i) {
                file.write({static_cast<double>(i)}, records[i]);
            }
        }
        EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"day", 2}, {"hour", 24}}, false), std::vector<double>{47});
        CSVConverter::bin_to_csv(base, true);
        const std::string csv = read_file(base + ".csv");
        EXPECT_THAT(csv, ::testing::EndsWith("\n2262-04-11T23:47:16,47\n"));
        const std::string data = read_file(base + ".cvn");
        CSVConverter::csv_to_bin(base);
        EXPECT_TRUE(read_file(base + ".cvn") == data);
    }
    {
        // From January 11 at 23:47:16, month 4 is April 11 at the same time, inside the range;
        // month 5 lies past it.
        const BinaryMetadata months = read_back({{"year", 1, "yearly"}, {"month", 12, "monthly"}}, "2262-01-11T23:47:16");
        const std::string month_5 = "Datetime out of range: dimension 'month' at 5 leaves " + range;
        BinaryFile file = BinaryFile::open_file(base, 'w', months);
        for (int64_t month = 1; month <= 4; ++month) {
            file.write({static_cast<double>(month)}, {{"year", 1}, {"month", month}});
        }
        EXPECT_EQ(error_message([&] { file.write({5}, {{"year", 1}, {"month", 5}}); }), month_5);
        file.close();
        EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"year", 1}, {"month", 4}}, false), std::vector<double>{4});
        // The walk reaches month 4 but refuses to step past it. dimension_sizes_at_values and the
        // aggregate export fail with the same message.
        EXPECT_EQ(next_dimensions(months, {1, 3}), (std::vector<int64_t>{1, 4}));
        EXPECT_EQ(error_message([&] { next_dimensions(months, {1, 4}); }), month_5);
        EXPECT_EQ(error_message([&] { dimension_sizes_at_values(months, {1, 5}); }), month_5);
        EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, true); }), month_5);
    }
}

// Opening does not look at where a calendar ends; only a record whose datetime is computed and
// falls outside the range is refused.
TEST_F(RecordIO, CalendarsRunningPastTheRangeRefuseOnlyRecordsWhoseDatetimeIsComputed) {
    const std::string past = "leaves 1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807";
    {
        // One time dimension: coordinates alone address its records (day 5 is 2262-04-14).
        SCOPED_TRACE("daily");
        const BinaryMetadata days = read_back({{"day", 5, "daily"}}, "2262-04-10T00:00:00");
        {
            BinaryFile file = BinaryFile::open_file(base, 'w', days);
            file.write({5}, {{"day", 5}});
        }
        EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"day", 5}}, false), std::vector<double>{5});
        // Stepping, expressions and the plain export use coordinates only, so day 5 passes
        // everywhere in this block.
        EXPECT_EQ(next_dimensions(days, {4}), (std::vector<int64_t>{5}));
        (Expression(BinaryFile::open_file(base, 'r')) + 1.0).save(dir.file("sum"));
        CSVConverter::bin_to_csv(base, false);
        EXPECT_EQ(read_file(base + ".csv"), "day,value\n1,null\n2,null\n3,null\n4,null\n5,5\n");
        CSVConverter::csv_to_bin(base);
        // The date column computes each record's datetime.
        EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, true); }),
                  "Datetime out of range: moving 2262-04-10T00:00:00 by 2 daily periods " + past);
    }
    {
        // Two or more: every record's datetime is computed, by reads, writes and the walk alike.
        SCOPED_TRACE("monthly and daily");
        // Month 2 is April 2262: day 11 lies inside the range, and day 12 lies past it.
        const BinaryMetadata months = read_back({{"month", 2, "monthly"}, {"day", 31, "daily"}}, "2262-03-01T00:00:00");
        const std::string day_12 = "Datetime out of range: dimension 'day' at 12 " + past;
        BinaryFile file = BinaryFile::open_file(base, 'w', months);
        file.write({1}, {{"month", 2}, {"day", 11}});
        EXPECT_EQ(error_message([&] { file.write({1}, {{"month", 2}, {"day", 12}}); }), day_12);
        file.close();
        EXPECT_EQ(BinaryFile::open_file(base, 'r').read({{"month", 2}, {"day", 11}}, false), std::vector<double>{1});
        // Allowing nulls does not help, because the calendar check does not depend on what the
        // record holds.
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r').read({{"month", 2}, {"day", 12}}, true); }), day_12);
        EXPECT_EQ(error_message([&] { next_dimensions(months, {2, 11}); }), day_12);
        EXPECT_EQ(error_message([&] { CSVConverter::bin_to_csv(base, false); }), day_12);
        EXPECT_THAT(error_message([&] { (Expression(BinaryFile::open_file(base, 'r')) + 1.0).save(dir.file("sum")); }),
                    ::testing::EndsWith(past));
    }
}

}  // namespace
}  // namespace corvane
