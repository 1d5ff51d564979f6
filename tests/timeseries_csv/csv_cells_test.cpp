#include <gtest/gtest.h>

#include <clocale>
#include <exception>
#include <string>

#include "database/identifier.h"
#include "timeseries_csv/csv_cells.h"

namespace corvane::test {
namespace {

std::string outcome(const std::string& text, const std::string& format) {
    try {
        return normalize_timestamp(text, format);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The standard forms read by hand agree with the stream parser given the same format, for what
// each takes and for what each refuses.
TEST(CsvCellsTest, StandardTimestampsReadAsTheStreamParserReadsThem) {
    const char* const texts[] = {
        "2024-03-05T10:00:00",  "2024-03-05T10:00:00Z", "2024-03-05T10:00:0012", "0000-01-01T00:00:00",
        "0999-12-31T23:59:59",  "9999-12-31T23:59:59",  "2024-02-29T00:00:00",   "2023-02-29T00:00:00",
        "1900-02-29T00:00:00",  "2000-02-29T00:00:00",  "2024-04-31T00:00:00",   "2024-00-10T00:00:00",
        "2024-13-10T00:00:00",  "2024-01-00T00:00:00",  "2024-01-32T00:00:00",   "2024-03-05T23:59:59",
        "2024-03-05T24:00:00",  "2024-03-05T10:60:00",  "2024-03-05T10:00:60",   "2024-03-05T10:00:61",
        "2024-3-05T10:00:00",   "2024-03-5T10:00:00",   "2024-03-05T1:00:00",    "2024-03-05T10:00",
        "2024-03-05",           " 2024-03-05T10:00:00", "20240-03-05T10:00:00",  "2024-03-05t10:00:00",
        "2024/03/05T10:00:00",  "+2024-03-05T10:00:00", "2024-03-05T10:00:0",    "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text, ""), outcome(text, "%Y-%m-%dT%H:%M:%S"));
    }
    EXPECT_EQ(outcome("2024-03-05 10:00:00", ""), "2024-03-05T10:00:00");
    EXPECT_EQ(outcome("2024-02-30 10:00:00", ""),
              "Cannot import_csv: Timestamp 2024-02-30 10:00:00 is not valid. Please provide a valid timestamp "
              "with format %Y-%m-%dT%H:%M:%S.");
}

// Letters are compared as the engine compares names: ASCII letters without case, every other byte
// as it is, whatever the process's locale (a Latin-1 locale's tolower folds 0xC9 to 0xE9).
TEST(CsvCellsTest, CaseIsFoldedForAsciiLettersOnly) {
    const char* const latin1[] = {"de_DE.ISO-8859-1", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1", "de_DE", "fr_FR"};
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* name : latin1) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            break;
        }
    }
    EnumLabelGroups groups;
    groups["k"]["\xC9T\xC9"] = 1;
    const EnumLabelIndex labels(groups);
    EXPECT_EQ(labels.read("\xC9t\xC9").kind, LabelReading::Kind::VALUE);
    EXPECT_EQ(labels.read("\xE9T\xE9").kind, LabelReading::Kind::NONE);
    EXPECT_TRUE(equal_ignoring_ascii_case("Plant_\xC9", "pLANT_\xC9"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC9", "\xE9"));
    EXPECT_FALSE(same_identifier("\xC0", "\xE0"));
    EXPECT_EQ(ascii_lower_case("AZ\xC0\xDE\xFF"), "az\xC0\xDE\xFF");
    std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace corvane::test
