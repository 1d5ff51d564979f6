/*
 * Checks how BinaryMetadata becomes TOML text and back: to_toml writes it, from_toml_content
 * parses a string, and from_toml_file reads the .toml entry beside a base path. Tests start either
 * from sample(), a four-dimension value built in memory, or from document(), which writes a
 * default TOML document with chosen entries swapped or dropped. Because of document(), each test
 * varies only the keys it cares about. Failures are checked by the exact message that
 * error_message captures, or by the thrown type. Where a document breaks several rules at once,
 * the case shows which check wins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/binary_metadata.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::at;
using test::error_message;
using test::text;

// One plain dimension followed by three nested time dimensions, year over month over day. The
// start of 2021-11-30 exercises derivation of initial values on reading, and the label holding
// both quote kinds exercises string escaping on writing.
BinaryMetadata sample() {
    BinaryMetadata metadata;
    metadata.add_dimension("scenario", 3);
    metadata.add_time_dimension("year", 2, "yearly");
    metadata.add_time_dimension("month", 12, "monthly");
    metadata.add_time_dimension("day", 31, "daily");
    metadata.initial_datetime = at("2021-11-30T00:00:00");
    metadata.unit = "MW";
    metadata.labels = {"north", "south 'quoted' \"twice\""};
    metadata.version = "1";
    return metadata;
}

// A document in the written form, with the listed entries replaced by the given TOML values.
std::string document(const std::vector<std::pair<std::string, std::string>>& replacements = {}) {
    // The default document has three dimensions, two of them time dimensions, with sizes the
    // calendar checks accept: a daily dimension of 31 under a monthly one.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"dimensions", "['scenario', 'month', 'day']"},
        {"dimension_sizes", "[2, 2, 31]"},
        {"time_dimensions", "['month', 'day']"},
        {"frequencies", "['monthly', 'daily']"},
        {"initial_datetime", "'2021-01-30T00:00:00'"},
        {"unit", "'MW'"},
        {"labels", "['a', 'b']"},
        {"version", "'1'"},
    };
    std::string result;
    for (auto& [key, value] : entries) {
        // Every replacement is compared with each entry, so a later replacement of the same key
        // wins. A replacement whose key is not among these entries adds nothing to the document.
        for (const auto& [replaced, replacement] : replacements) {
            if (replaced == key) {
                value = replacement;
            }
        }
        // An empty replacement drops the key entirely, which is how tests write a document with an
        // entry missing.
        if (!value.empty()) {
            result += key + " = " + value + "\n";
        }
    }
    return result;
}

TEST(MetadataFile, WrittenDocumentHasEveryKeyInSortedOrderAndReadsBackEqual) {
    const BinaryMetadata metadata = sample();
    const std::string written = metadata.to_toml();

    // Collects the key of every top-level assignment, skipping lines that do not start with a
    // letter, so the order the writer used can be compared with the sorted list below.
    std::vector<std::string> keys;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find(" = ");
        if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) && equals != std::string::npos) {
            keys.push_back(line.substr(0, equals));
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"dimension_sizes", "dimensions", "frequencies", "initial_datetime",
                                              "labels", "time_dimensions", "unit", "version"}))
        << written;
    const toml::table parsed = toml::parse(written);
    // The parsed table must hold exactly eight keys, with time lists in dimension order and the
    // quoted label unchanged after escaping.
    EXPECT_EQ(parsed.size(), 8u);
    EXPECT_EQ(*parsed["dimension_sizes"].as_array(), (toml::array{3, 2, 12, 31}));
    EXPECT_EQ(*parsed["dimensions"].as_array(), (toml::array{"scenario", "year", "month", "day"}));
    EXPECT_EQ(*parsed["frequencies"].as_array(), (toml::array{"yearly", "monthly", "daily"}));
    EXPECT_EQ(*parsed["time_dimensions"].as_array(), (toml::array{"year", "month", "day"}));
    EXPECT_EQ(parsed["initial_datetime"].value<std::string>(), "2021-11-30T00:00:00");
    EXPECT_EQ(parsed["labels"][1].value<std::string>(), "south 'quoted' \"twice\"");
    EXPECT_EQ(parsed["unit"].value<std::string>(), "MW");
    EXPECT_EQ(parsed["version"].value<std::string>(), "1");

    // Read back, parents and initial values are derived; nothing else changes.
    const BinaryMetadata read = BinaryMetadata::from_toml_content(written);
    // Reading derives where the start falls in each time dimension. For 2021-11-30 that is year 1,
    // month 11 and day 30, and the value built in memory differs from what is read only in these
    // three fields.
    BinaryMetadata expected = metadata;
    expected.dimensions[1].time_properties->initial_value = 1;
    expected.dimensions[2].time_properties->initial_value = 11;
    expected.dimensions[3].time_properties->initial_value = 30;
    EXPECT_EQ(read, expected);
    // A time dimension's parent is the time dimension just before it, so day points at month
    // (index 2), not at year.
    EXPECT_EQ(read.dimensions[2].time_properties->parent_dimension_index, 1);
    EXPECT_EQ(read.dimensions[3].time_properties->parent_dimension_index, 2);
    // Writing the read value and reading it again gives the same value, so the derived fields
    // survive a round trip.
    EXPECT_EQ(BinaryMetadata::from_toml_content(read.to_toml()), read);

    // Without time dimensions both lists are written empty.
    BinaryMetadata plain;
    plain.add_dimension("a", 1);
    plain.labels = {"x"};
    plain.version = "1";
    const toml::table plain_parsed = toml::parse(plain.to_toml());
    EXPECT_TRUE(plain_parsed["time_dimensions"].as_array()->empty());
    EXPECT_TRUE(plain_parsed["frequencies"].as_array()->empty());
    // The plain value never set initial_datetime, and the writer emits 1970-01-01 at midnight for
    // it.
    EXPECT_EQ(plain_parsed["initial_datetime"].value<std::string>(), "1970-01-01T00:00:00");

    // The writer checks the version as well, so metadata with an unsupported version is never
    // written out.
    BinaryMetadata invalid = sample();
    invalid.version = "2";
    EXPECT_EQ(error_message([&] { invalid.to_toml(); }), "Incompatible file version: expected 1, got 2");
}

TEST(MetadataFile, InitialDatetimeForms) {
    // Each input maps to its normalised text, or, when null, to a parse failure that quotes the
    // input as written. Zone offsets and fractions of a second are dropped, not applied:
    // 06:30:00.250+02:00 stays 06:30:00. Fields past their range are carried over, so April 31
    // becomes May 1, and second 60 of the last minute of 2020 becomes midnight of 2021.
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"2020-01-01T06:30:00", "2020-01-01T06:30:00"},
        {"2020-01-01 06:30:00", "2020-01-01T06:30:00"},
        {"2020-01-01T06:30:00Z", "2020-01-01T06:30:00"},
        {"2020-01-01T06:30:00.250+02:00", "2020-01-01T06:30:00"},
        {"2020-1-1T6:30:0", "2020-01-01T06:30:00"},
        // White space as formatted stream input treats it; 'T' in either case.
        {" 2020-01-01T06:30:00", "2020-01-01T06:30:00"},
        {"2020-01-01t06:30:00", "2020-01-01T06:30:00"},
        {"2020-01-01 \t 06:30:00", "2020-01-01T06:30:00"},
        {"2020-01-0106:30:00", "2020-01-01T06:30:00"},
        {"2021-04-31T00:00:00", "2021-05-01T00:00:00"},  // carried like timegm does
        {"2020-12-31T23:59:60", "2021-01-01T00:00:00"},
        {"1677-09-21T00:12:44", "1677-09-21T00:12:44"},
        {"1969-12-31T23:59:59", "1969-12-31T23:59:59"},
        {"2020-01-01", std::nullopt},
        {"2020-01-01T06:30", std::nullopt},
        {"2020-13-01T00:00:00", std::nullopt},
        {"2020-01-00T00:00:00", std::nullopt},
        {"2020-01-01T24:00:00", std::nullopt},
        {"2020-01-01 T06:30:00", std::nullopt},
        {"2020-01-01T 06:30:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [written, expected] : cases) {
        // The value is quoted so TOML reads it as a string; an unquoted datetime is a TOML
        // datetime value, which the reader refuses.
        const std::string content = document({{"initial_datetime", std::string("'") + written + "'"},
                                              {"time_dimensions", "[]"}});
        if (expected) {
            EXPECT_EQ(text(BinaryMetadata::from_toml_content(content).initial_datetime), *expected) << written;
        } else {
            EXPECT_EQ(error_message([&] { BinaryMetadata::from_toml_content(content); }),
                      std::string("Failed to parse initial_datetime: ") + written);
        }
    }
    // These parse but fall outside the range, which gives a different message: the day after the
    // range's last date, one second before its first whole second, and a date far below it.
    for (const char* outside : {"2262-04-12T00:00:00", "1677-09-21T00:12:43", "1000-01-01T00:00:00"}) {
        const std::string content = document({{"initial_datetime", std::string("'") + outside + "'"}});
        EXPECT_EQ(error_message([&] { BinaryMetadata::from_toml_content(content); }),
                  std::string("Datetime outside the representable range 1677-09-21 to 2262-04-11: ") + outside);
    }
}

TEST(MetadataFile, ReaderDerivesParentsAndInitialValues) {
    // One size and one frequency more than needed are supplied; the reader takes only as many as
    // there are dimensions and time dimensions.
    const BinaryMetadata metadata = BinaryMetadata::from_toml_content(document(
        {{"dimensions", "['scenario', 'year', 'month', 'day']"},
         {"dimension_sizes", "[3, 2, 12, 31, 99]"},
         {"time_dimensions", "['year', 'month', 'day']"},
         {"frequencies", "['yearly', 'monthly', 'daily', 'hourly']"},
         {"initial_datetime", "'2021-11-30T00:00:00'"}}));
    ASSERT_EQ(metadata.dimensions.size(), 4u);  // extra sizes and frequencies are ignored
    EXPECT_FALSE(metadata.dimensions[0].time_properties);
    // The expected pair for each time dimension is its parent index and its initial value. The
    // outermost, year, has no parent (-1) and starts at 1.
    const std::tuple<int64_t, int64_t> expected[] = {{-1, 1}, {1, 11}, {2, 30}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(metadata.dimensions[i + 1].time_properties->parent_dimension_index, std::get<0>(expected[i]));
        EXPECT_EQ(metadata.dimensions[i + 1].time_properties->initial_value, std::get<1>(expected[i]));
    }

    const BinaryMetadata hours = BinaryMetadata::from_toml_content(
        document({{"dimensions", "['year', 'hour']"}, {"dimension_sizes", "[2, 8784]"},
                  {"time_dimensions", "['year', 'hour']"}, {"frequencies", "['yearly', 'hourly']"},
                  {"initial_datetime", "'2020-03-01T06:00:00'"}}));
    // Hours are counted within the year. 2020 is a leap year, so January and February hold 60
    // days, or 1,440 hours; six more hours reach 06:00 on March 1, and the 1-based position is
    // 1,447.
    EXPECT_EQ(hours.dimensions[1].time_properties->initial_value, 1447);

    // A lone weekly time dimension passes, also behind a plain one.
    const BinaryMetadata weekly = BinaryMetadata::from_toml_content(
        document({{"dimensions", "['scenario', 'week']"}, {"dimension_sizes", "[2, 10]"},
                  {"time_dimensions", "['week']"}, {"frequencies", "['weekly']"}}));
    // A weekly dimension is accepted when it is the only time dimension; under a yearly parent it
    // is refused (see RefusalsInReadingOrder).
    EXPECT_EQ(weekly.dimensions[1].time_properties->frequency, TimeFrequency::WEEKLY);
}

TEST(MetadataFile, LenientListsAndStrictStrings) {
    // Sizes: integral floats and booleans count, other elements are skipped; elements of the wrong
    // type are dropped from the string lists.
    const BinaryMetadata lenient = BinaryMetadata::from_toml_content(
        document({{"dimensions", "['scenario', 7, 'month', 'day']"},
                  {"dimension_sizes", "[2.0, 'x', true, 2.5, 31]"},
                  {"frequencies", "[1, 'monthly', 'daily']"},
                  {"labels", "['a', false, 'b']"},
                  {"unknown_key", "'ignored'"}}));
    // Traced through the sizes: 2.0 gives 2, 'x' is skipped, true gives 1, 2.5 is skipped and 31
    // stays. Dropping the name 7 leaves scenario, month and day, which matches these three sizes.
    EXPECT_EQ(lenient.dimensions[0].size, 2);
    EXPECT_EQ(lenient.dimensions[1].size, 1);
    EXPECT_EQ(lenient.dimensions[2].size, 31);
    EXPECT_EQ(lenient.labels, (std::vector<std::string>{"a", "b"}));

    // With a leading byte-order mark.
    EXPECT_NO_THROW(BinaryMetadata::from_toml_content("\xEF\xBB\xBF" + document()));

    // Each required string entry fails with std::bad_optional_access when it is absent or of
    // another type: an unquoted 1, an array, or an unquoted TOML datetime.
    for (const auto& replacement : std::vector<std::pair<std::string, std::string>>{
             {"version", "1"},
             {"version", ""},
             {"unit", ""},
             {"unit", "['MW']"},
             {"initial_datetime", "2020-01-01T00:00:00"},
             {"initial_datetime", ""}}) {
        EXPECT_THROW(BinaryMetadata::from_toml_content(document({replacement})), std::bad_optional_access)
            << replacement.first << " = " << replacement.second;
    }
    // An empty document fails the same way, and the message is simply the one that exception
    // carries.
    EXPECT_THROW(BinaryMetadata::from_toml_content(""), std::bad_optional_access);
    EXPECT_EQ(error_message([] { BinaryMetadata::from_toml_content(""); }), "bad optional access");
    // Malformed TOML surfaces as toml++'s parse_error, which callers can also catch as
    // std::runtime_error.
    EXPECT_THROW(BinaryMetadata::from_toml_content("version = "), toml::parse_error);
    EXPECT_THROW(BinaryMetadata::from_toml_content("version = "), std::runtime_error);
}

TEST(MetadataFile, RefusalsInReadingOrder) {
    // Where two entries are broken, the message shows which check runs first: time dimension names
    // before the datetime, and the datetime before frequency names. A missing dimension_sizes
    // counts as zero entries, and 2.5 is skipped, leaving two. 'Daily' is unknown because names
    // are matched exactly. A daily size of 27 under monthly misses [28, 31]. In the last case,
    // 2^32 times 2^32 times 31 records of 16 bytes passes the signed 64-bit limit in the message.
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
        {{{"time_dimensions", "['month', 'hour']"}, {"initial_datetime", "'bad'"}},
         "Error building metadata from toml: time dimension 'hour' is not in dimensions"},
        {{{"time_dimensions", "['day', 'month']"}},
         "Error building metadata from toml: time dimensions must appear in the same order as dimensions"},
        {{{"time_dimensions", "['month', 'month']"}},
         "Error building metadata from toml: time dimensions must appear in the same order as dimensions"},
        {{{"initial_datetime", "'2021-01-30'"}, {"frequencies", "['bad']"}},
         "Failed to parse initial_datetime: 2021-01-30"},
        {{{"dimension_sizes", ""}}, "Error building metadata from toml: dimension_sizes has 0 entries for 3 dimensions"},
        {{{"dimension_sizes", "[2, 2.5, 31]"}},
         "Error building metadata from toml: dimension_sizes has 2 entries for 3 dimensions"},
        {{{"frequencies", "['monthly']"}}, "Error building metadata from toml: frequencies has 1 entries for 2 time dimensions"},
        // A time dimension named twice among the dimensions needs two frequencies.
        {{{"dimensions", "['scenario', 'month', 'month']"}, {"time_dimensions", "['month']"}, {"frequencies", "['monthly']"}},
         "Error building metadata from toml: frequencies has 1 entries for 2 time dimensions"},
        {{{"frequencies", "['monthly', 'Daily']"}}, "Unknown frequency: Daily"},
        {{{"frequencies", "['hourly', 'daily']"}, {"dimension_sizes", "[2, 24, 31]"}},
         "Invalid parent frequency hourly for DAILY dimension."},
        {{{"frequencies", "['yearly', 'weekly']"}},
         "WEEKLY frequency not implemented. This function should only be used for inner time dimensions."},
        {{{"frequencies", "['daily', 'monthly']"}}, "Time dimension frequencies must be ordered from lowest to highest frequency."},
        {{{"version", "'2'"}}, "Incompatible file version: expected 1, got 2"},
        {{{"dimension_sizes", "[2, 2, 27]"}},
         "Time dimension 'day' with frequency 'daily' has size 27 which is out of bounds [28, 31] based on the next "
         "lower frequency: 'monthly'"},
        {{{"dimension_sizes", "[4294967296, 4294967296, 31]"}},
         "Data file size must fit in 64 bits: the dimension sizes times 2 labels times 8 bytes exceed "
         "9223372036854775807 bytes"},
    };
    for (const auto& [replacements, message] : cases) {
        EXPECT_EQ(error_message([&replacements = replacements] { BinaryMetadata::from_toml_content(document(replacements)); }), message)
            << document(replacements);
    }
    // Refusals also differ in type: an unknown frequency name is std::invalid_argument, and weekly
    // under a yearly parent is std::logic_error.
    EXPECT_THROW(BinaryMetadata::from_toml_content(document({{"frequencies", "['monthly', 'Daily']"}})),
                 std::invalid_argument);
    EXPECT_THROW(BinaryMetadata::from_toml_content(document({{"frequencies", "['yearly', 'weekly']"}})),
                 std::logic_error);
}

TEST(MetadataFile, ReadsTheFileBesideTheBasePath) {
    test::TempDir dir;
    const std::string base = dir.file("data");
    // A missing metadata file is reported with the full path, .toml appended to the base.
    EXPECT_EQ(error_message([&] { BinaryMetadata::from_toml_file(base); }),
              "Metadata file not found: " + base + ".toml");
    test::write_file(base + ".toml", sample().to_toml());
    EXPECT_EQ(BinaryMetadata::from_toml_file(base).labels, sample().labels);
    // An entry that cannot be read as a file reads as empty text.
    std::filesystem::create_directory(dir.file("folder.toml"));
    EXPECT_THROW(BinaryMetadata::from_toml_file(dir.file("folder")), std::bad_optional_access);
    // So does a FIFO, at once instead of waiting for a writer that never comes; also when a data
    // file is opened for reading through it.
    ASSERT_EQ(::mkfifo(dir.file("pipe.toml").c_str(), 0600), 0);
    EXPECT_THROW(BinaryMetadata::from_toml_file(dir.file("pipe")), std::bad_optional_access);
    test::write_file(dir.file("pipe.cvn"), "");
    // pipe.cvn is an ordinary empty file; the failure comes from reading the pipe.toml FIFO beside
    // it.
    EXPECT_THROW(BinaryFile::open_file(dir.file("pipe"), 'r'), std::bad_optional_access);
}

}  // namespace
}  // namespace corvane
