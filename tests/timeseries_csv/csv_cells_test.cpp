#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iomanip>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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
// What the stream parser alone makes of a cell read with a format: the date and time it reads in
// the classic locale (the text may end before the format does; trailing text is ignored), if its
// day is one of the calendar's, in the standard form; else a refusal.
std::string stream_reading(const std::string& text, const std::string& format) {
    std::tm time{};
    std::istringstream stream(text + '\x01');
    stream.imbue(std::locale::classic());
    stream >> std::get_time(&time, format.c_str());
    const int year = time.tm_year + 1900;
    const int month = time.tm_mon + 1;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (stream.fail() || time.tm_mday < 1 || month < 1 || month > 12 ||
        time.tm_mday > days[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return "refused";
    }
    char buffer[80];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d", year, month, time.tm_mday, time.tm_hour,
                  time.tm_min, time.tm_sec);
    return buffer;
}

// A cell read with a format gives what the stream parser gives, whichever way the reader takes:
// formats of the common fields and of others, the texts they write and those texts altered.
TEST(CsvCellsTest, FormattedTimestampsReadAsTheStreamParserReadsThem) {
    const char* const formats[] = {
        "%d/%m/%Y %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%F %T",     "%FT%T",        "%Y%m%d",       "%Y%m%d%H%M%S",
        "%d.%m.%Y",          "%H:%M %d/%m/%Y",    "%Y-%m-%d  %H", "%Y-%m-%d\t%H", "%m/%d/%Y",   "%Y-%j",
        "%b %d %Y",          "%Y-%m-%d %",        "%%Y-%m-%d", "%EY-%Om-%d",   "%d %d/%m/%Y", "%y-%m-%d",
        "%Y-%m-%d %I %p",    " %Y-%m-%d",         "%Y-%m-%d ", "%D",           "%Y/%m/%d %R", "Day %d %m %Y",
    };
    std::mt19937 random(20240305);
    const std::string alphabet = "0123456789 \t/-:.TZaxJ%";
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        for (int i = 0; i < 150; ++i) {
            std::tm time{};
            time.tm_year = static_cast<int>(random() % 10000) - 1900;
            time.tm_mon = static_cast<int>(random() % 12);
            time.tm_mday = 1 + static_cast<int>(random() % 31);
            time.tm_hour = static_cast<int>(random() % 24);
            time.tm_min = static_cast<int>(random() % 60);
            time.tm_sec = static_cast<int>(random() % 61);
            char buffer[128];
            std::string text(buffer, std::strftime(buffer, sizeof(buffer), format, &time));
            const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            const char other = alphabet[random() % alphabet.size()];
            switch (random() % 6) {
                case 0:
                    text.insert(at, 1, other);
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                case 2:
                    text.replace(at, 1, 1, other);
                    break;
                case 3:
                    text.resize(at);
                    break;
                default:
                    break;
            }
            SCOPED_TRACE("'" + text + "'");
            const std::string read = outcome(text, format);
            EXPECT_EQ(read.rfind("Cannot import_csv: Timestamp ", 0) == 0 ? "refused" : read,
                      stream_reading(text, format));
        }
    }
    EXPECT_EQ(outcome("05/03/2024 10:00:00", "%d/%m/%Y %H:%M:%S"), "2024-03-05T10:00:00");
    EXPECT_EQ(outcome("0999-12-31 23:59:59", "%Y-%m-%d %T"), "0999-12-31T23:59:59");
    EXPECT_EQ(outcome("30/02/2024 10:00:00", "%d/%m/%Y %H:%M:%S"),
              "Cannot import_csv: Timestamp 30/02/2024 10:00:00 is not valid. Please provide a valid timestamp "
              "with format %d/%m/%Y %H:%M:%S.");
}

// The stored date and time formatted by an independent route: the instant from timegm, every
// field strftime may read from gmtime_r, and %Y in four digits as the export writes it.
std::string formatted_by_the_c_library(int year, int month, int day, int hour, int minute, int second,
                                       const std::string& format) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const time_t instant = timegm(&fields);
    std::tm time{};
    EXPECT_NE(gmtime_r(&instant, &time), nullptr);
    char padded_year[8];
    std::snprintf(padded_year, sizeof(padded_year), "%04d", year);
    const std::string used = format == "%Y" ? std::string(padded_year) : format;
    char buffer[256];
    return std::string(buffer, std::strftime(buffer, sizeof(buffer), used.c_str(), &time));
}

// Every conversion the C library offers writes the stored date's own fields: its weekday, its day
// and week of the year and its ISO year among them, whichever reader took the stored text.
TEST(CsvCellsTest, FormattedTimestampsWriteEveryFieldOfTheStoredDate) {
    const char* const conversions[] = {
        "%a",  "%A",  "%b",  "%B",  "%c",  "%C",  "%d",  "%D",  "%e",  "%F",  "%g",  "%G",  "%h",  "%H",
        "%I",  "%j",  "%k",  "%l",  "%m",  "%M",  "%n",  "%p",  "%P",  "%r",  "%R",  "%s",  "%S",  "%t",
        "%T",  "%u",  "%U",  "%V",  "%w",  "%W",  "%x",  "%X",  "%y",  "%Y",  "%z",  "%Z",  "%%",  "%Ec",
        "%EC", "%Ex", "%EX", "%Ey", "%EY", "%Od", "%Oe", "%OH", "%OI", "%Om", "%OM", "%OS", "%Ou", "%OU",
        "%OV", "%Ow", "%OW", "%Oy"};
    struct Date {
        int year, month, day, hour, minute, second;
    };
    std::vector<Date> dates = {{2024, 3, 15, 10, 0, 0}, {1, 1, 1, 0, 0, 0},     {9999, 12, 31, 23, 59, 59},
                               {2000, 2, 29, 12, 0, 0}, {1900, 3, 1, 0, 0, 0},   {1582, 10, 10, 6, 7, 8},
                               {999, 12, 31, 23, 0, 1}, {2021, 1, 3, 0, 0, 0},   {2020, 12, 31, 1, 2, 3},
                               {1970, 1, 1, 0, 0, 0},   {1969, 12, 31, 23, 59, 59}};
    std::mt19937 random(61);
    for (int i = 0; i < 400; ++i) {
        const int year = 1 + static_cast<int>(random() % 9999);
        const int month = 1 + static_cast<int>(random() % 12);
        const int last = month == 2 ? ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28)
                         : month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
        dates.push_back({year, month, 1 + static_cast<int>(random() % static_cast<unsigned>(last)),
                         static_cast<int>(random() % 24), static_cast<int>(random() % 60),
                         static_cast<int>(random() % 60)});
    }
    for (const Date& date : dates) {
        char standard[32];
        std::snprintf(standard, sizeof(standard), "%04d-%02d-%02dT%02d:%02d:%02d", date.year, date.month, date.day,
                      date.hour, date.minute, date.second);
        // The 'T' and the spaced form are read by hand; a single-digit hour goes to the stream parser.
        std::string spaced = standard;
        spaced[10] = ' ';
        std::string short_hour = standard;
        if (short_hour[11] == '0') {
            short_hour.erase(11, 1);
        }
        for (const std::string& text : {std::string(standard), spaced, short_hour}) {
            for (const char* conversion : conversions) {
                SCOPED_TRACE(text + " " + conversion);
                std::string cell;
                ASSERT_TRUE(format_timestamp_into(cell, text, conversion));
                EXPECT_EQ(cell, formatted_by_the_c_library(date.year, date.month, date.day, date.hour, date.minute,
                                                           date.second, conversion));
            }
        }
    }
    std::string cell;
    ASSERT_TRUE(format_timestamp_into(cell, "2024-03-15T10:00:00", "%a %d/%m/%Y %H:%M:%S"));
    EXPECT_EQ(cell, "Fri 15/03/2024 10:00:00");
}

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
