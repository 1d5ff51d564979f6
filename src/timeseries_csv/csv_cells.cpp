#include "timeseries_csv/csv_cells.h"

#include <locale.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "binary/calendar.h"
#include "database/identifier.h"

namespace corvane {

namespace {

constexpr const char* standard_format = "%Y-%m-%dT%H:%M:%S";
constexpr const char* spaced_format = "%Y-%m-%d %H:%M:%S";

// Numbers are read in the C locale whatever the host program's global locale is.
locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

double parse_real(const char* text, char** end) {
    errno = 0;
    return strtod_l(text, end, c_locale());
}

// The stream time parser from an all-zero broken-down time; characters after the format are
// ignored, and a day of the month below 1 fails. A text that ends before the format does fails
// too: the parser would only flag the end of input, so a byte no field can read is appended.
bool parse_time(const std::string& text, const char* format, std::tm& time) {
    time = std::tm{};
    // One stream per thread, in the classic locale: making one per cell costs more than the parse.
    thread_local std::istringstream stream = [] {
        std::istringstream made;
        made.imbue(std::locale::classic());
        return made;
    }();
    thread_local std::string input;
    input.assign(text).push_back('\x01');
    stream.clear();
    stream.str(input);
    stream >> std::get_time(&time, format);
    return !stream.fail() && time.tm_mday >= 1;
}

// The parser takes any day up to 31 in any month; the calendar does not (2024-02-30).
bool is_calendar_day(const std::tm& time) {
    const int64_t month = int64_t{time.tm_mon} + 1;
    return month >= 1 && month <= 12 && time.tm_mday <= calendar::days_in_month(int64_t{time.tm_year} + 1900, month);
}

// `value`, from 0 to 10^width - 1, in exactly `width` digits.
void write_digits(char* out, int width, int value) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// `format` with every %Y replaced by the year in at least four digits: strftime writes the year
// 999 as "999", which reads back as another text and sorts after "2024".
std::string with_padded_year(const std::string& format, const std::tm& time) {
    std::string padded;
    padded.reserve(format.size() + 4);
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            padded.push_back(format[i]);
        } else if (format[++i] == 'Y') {
            char year[16];
            const int value = time.tm_year + 1900;
            if (value >= 0 && value <= 9999) {
                write_digits(year, 4, value);
                padded.append(year, 4);
            } else {
                std::snprintf(year, sizeof(year), "%04d", value);
                padded.append(year);
            }
        } else {
            padded.push_back('%');
            padded.push_back(format[i]);
        }
    }
    return padded;
}

// Fills every field of `time` that strftime may read beside the date and time (the weekday, the
// day of the year, the zone) as they are for that date in UTC: neither reader fills them all, and
// %a, %j, %U, %G and the like would otherwise write another day's name or number.
void with_calendar_fields(std::tm& time) {
    const int64_t year = int64_t{time.tm_year} + 1900;
    const int64_t days = calendar::days_from_civil(year, int64_t{time.tm_mon} + 1, time.tm_mday);
    // Day 0, 1970-01-01, was a Thursday.
    time.tm_wday = static_cast<int>(calendar::floor_mod(days + 4, 7));
    time.tm_yday = static_cast<int>(days - calendar::days_from_civil(year, 1, 1));
    time.tm_isdst = 0;
    time.tm_gmtoff = 0;
    time.tm_zone = "GMT";
}

// strftime of `time` in `format` into `buffer`: its length, 0 when empty or too long.
size_t format_time(char* buffer, size_t size, const std::string& format, const std::tm& time) {
    // From the year 1000 on, strftime's %Y already has four digits: no padded copy to make.
    if (time.tm_year + 1900 >= 1000) {
        return std::strftime(buffer, size, format.c_str(), &time);
    }
    return std::strftime(buffer, size, with_padded_year(format, time).c_str(), &time);
}

}  // namespace

bool is_date_column(const std::string& column) {
    return column.size() > 4 && column.compare(0, 5, "date_") == 0;
}

void append_double(std::string& out, double value) {
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    // "%g" keeps six significant digits, so its text reads back as the same value exactly when
    // the shortest text needs no more than six; then "%g"'s own spelling is kept (1e+20, 100000).
    int first = -1;
    int last = -1;
    for (const char* c = buffer; c != written.ptr && *c != 'e'; ++c) {
        if (*c >= '1' && *c <= '9') {
            last = static_cast<int>(c - buffer);
            first = first < 0 ? last : first;
        }
    }
    int significant = 0;
    for (int i = first; first >= 0 && i <= last; ++i) {
        significant += buffer[i] != '.';
    }
    if (significant <= 6 || !std::isfinite(value)) {
        // to_chars with six digits in general form is printf's "%g" in the C locale.
        written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    }
    out.append(buffer, written.ptr);
}

std::optional<int64_t> read_integer(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '-') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (error != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> read_real(std::string_view text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    // Plain decimal text, by far the most common, is read without copying it; whatever that
    // reader does not take whole (a '+', hexadecimal, out of range) goes to strtod.
    double fast = 0.0;
    const auto [end_of_number, error] = std::from_chars(text.data(), text.data() + text.size(), fast);
    if (error == std::errc{} && end_of_number == text.data() + text.size()) {
        // The engine would store a NaN as NULL: the cell would silently lose its value.
        return std::isnan(fast) ? std::nullopt : std::optional<double>(fast);
    }
    const std::string copy(text);
    char* end = nullptr;
    const double value = parse_real(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    // Overflow and a value too small to be anything but zero are refused; subnormal values,
    // which the export writes, read back.
    if ((errno == ERANGE && (std::isinf(value) || value == 0.0)) || std::isnan(value)) {
        return std::nullopt;
    }
    return value;
}

std::string_view trim_cell(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

namespace {

int two_digits(const char* text) {
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// The common case read by hand: "YYYY-MM-DDTHH:MM:SS" (or a space for the 'T') with every field
// in range and the day in the calendar, anything after it ignored. Whatever else the stream
// parser might still take (single digits, blanks, a second of 60) is left to it.
bool read_standard_timestamp(std::string_view text, char (&out)[19]) {
    if (text.size() < 19) {
        return false;
    }
    static constexpr char shape[] = "0000-00-00T00:00:00";
    for (size_t i = 0; i < 19; ++i) {
        const char c = text[i];
        if (shape[i] == '0' ? (c < '0' || c > '9') : (c != shape[i] && !(i == 10 && c == ' '))) {
            return false;
        }
    }
    const int year = two_digits(text.data()) * 100 + two_digits(text.data() + 2);
    const int month = two_digits(text.data() + 5);
    const int day = two_digits(text.data() + 8);
    if (month < 1 || month > 12 || day < 1 || day > calendar::days_in_month(year, month) ||
        two_digits(text.data() + 11) > 23 || two_digits(text.data() + 14) > 59 || two_digits(text.data() + 17) > 59) {
        return false;
    }
    std::memcpy(out, text.data(), 19);
    out[10] = 'T';
    return true;
}

// A run of exactly `width` digits at `at`, in [low, high], with no digit after it.
bool read_field(std::string_view text, size_t& at, size_t width, int low, int high, int& field) {
    if (text.size() - at < width) {
        return false;
    }
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    at += width;
    if ((at < text.size() && text[at] >= '0' && text[at] <= '9') || value < low || value > high) {
        return false;
    }
    field = value;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// `format` read by hand where it is made of %Y %m %d %H %M %S %T and literal characters and
// `text` follows it exactly: every field at its full width and in range, a lone space for a lone
// space, nothing left over. Those are the texts the formats write, and the stream parser reads
// each of them as the same date and time; every other text or format (another conversion, a
// short or long field, a run of blanks, trailing text) is left to it. Sets the date and time
// fields of `time` only.
bool read_time_by_hand(std::string_view text, const char* format, size_t& at, std::tm& time) {
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            if (is_blank(*f) && (*f != ' ' || is_blank(f[1]) || at + 1 >= text.size() || is_blank(text[at + 1]))) {
                return false;
            }
            if (at == text.size() || text[at] != *f) {
                return false;
            }
            ++at;
            continue;
        }
        int value = 0;
        switch (*++f) {
            case 'Y':
                if (!read_field(text, at, 4, 0, 9999, value)) {
                    return false;
                }
                time.tm_year = value - 1900;
                break;
            case 'm':
                if (!read_field(text, at, 2, 1, 12, value)) {
                    return false;
                }
                time.tm_mon = value - 1;
                break;
            case 'd':
                if (!read_field(text, at, 2, 1, 31, time.tm_mday)) {
                    return false;
                }
                break;
            case 'H':
                if (!read_field(text, at, 2, 0, 23, time.tm_hour)) {
                    return false;
                }
                break;
            case 'M':
                if (!read_field(text, at, 2, 0, 59, time.tm_min)) {
                    return false;
                }
                break;
            case 'S':
                if (!read_field(text, at, 2, 0, 59, time.tm_sec)) {
                    return false;
                }
                break;
            case 'T':
                if (!read_time_by_hand(text, "%H:%M:%S", at, time)) {
                    return false;
                }
                break;
            default:
                return false;
        }
    }
    return true;
}

bool read_time_by_hand(std::string_view text, const char* format, std::tm& time) {
    size_t at = 0;
    time = std::tm{};
    return read_time_by_hand(text, format, at, time) && at == text.size() && time.tm_mday >= 1;
}

}  // namespace

bool is_standard_timestamp(std::string_view text) {
    char standard[19];
    return text.size() == 19 && text[10] == 'T' && read_standard_timestamp(text, standard);
}

bool format_timestamp_into(std::string& out, const std::string& text, const std::string& format) {
    std::tm time{};
    char standard[19];
    if (read_standard_timestamp(text, standard)) {
        // The date and time fields as the stream parser reads them, without its cost.
        time.tm_year = two_digits(standard) * 100 + two_digits(standard + 2) - 1900;
        time.tm_mon = two_digits(standard + 5) - 1;
        time.tm_mday = two_digits(standard + 8);
        time.tm_hour = two_digits(standard + 11);
        time.tm_min = two_digits(standard + 14);
        time.tm_sec = two_digits(standard + 17);
    } else if (!parse_time(text, standard_format, time) && !parse_time(text, spaced_format, time)) {
        return false;
    }
    with_calendar_fields(time);
    char buffer[256];
    const size_t length = format_time(buffer, sizeof(buffer), format, time);
    if (length == 0) {
        return false;
    }
    out.assign(buffer, length);
    return true;
}

void normalize_timestamp_into(std::string& out, std::string_view text, const std::string& date_time_format) {
    char standard[19];
    if (date_time_format.empty() && read_standard_timestamp(text, standard)) {
        out.assign(standard, sizeof(standard));
        return;
    }
    std::tm time{};
    if (!date_time_format.empty() && read_time_by_hand(text, date_time_format.c_str(), time)) {
        if (is_calendar_day(time)) {
            // Every field is in range: written as the standard form's strftime would write it.
            char standard[] = "0000-00-00T00:00:00";
            write_digits(standard, 4, time.tm_year + 1900);
            write_digits(standard + 5, 2, time.tm_mon + 1);
            write_digits(standard + 8, 2, time.tm_mday);
            write_digits(standard + 11, 2, time.tm_hour);
            write_digits(standard + 14, 2, time.tm_min);
            write_digits(standard + 17, 2, time.tm_sec);
            out.assign(standard, 19);
            return;
        }
    }
    const std::string copy(text);
    bool parsed = false;
    if (!date_time_format.empty()) {
        parsed = parse_time(copy, date_time_format.c_str(), time);
    } else {
        parsed = parse_time(copy, standard_format, time) || parse_time(copy, spaced_format, time);
    }
    if (!parsed || !is_calendar_day(time)) {
        throw std::runtime_error("Cannot import_csv: Timestamp " + copy +
                                 " is not valid. Please provide a valid timestamp with format " +
                                 (date_time_format.empty() ? std::string(standard_format) : date_time_format) +
                                 ".");
    }
    char buffer[64];
    const size_t length = format_time(buffer, sizeof(buffer), standard_format, time);
    out.assign(buffer, length);
}

std::string normalize_timestamp(std::string_view text, const std::string& date_time_format) {
    std::string out;
    normalize_timestamp_into(out, text, date_time_format);
    return out;
}

EnumLabelIndex::EnumLabelIndex(const EnumLabelGroups& labels) {
    for (const auto& [group_key, group] : labels) {
        for (const auto& [label, value] : group) {
            add(exact_, label, value);
            add(folded_, ascii_lower_case(label), value);
        }
    }
}

void EnumLabelIndex::add(Index& index, std::string key, int64_t value) {
    const auto [entry, added] = index.try_emplace(std::move(key), LabelReading{LabelReading::Kind::VALUE, value});
    if (!added && entry->second.value != value) {
        entry->second.kind = LabelReading::Kind::AMBIGUOUS;
    }
}

LabelReading EnumLabelIndex::read(std::string_view text) const {
    if (const auto exact = exact_.find(text); exact != exact_.end()) {
        return exact->second;
    }
    if (const auto folded = folded_.find(ascii_lower_case(std::string(text))); folded != folded_.end()) {
        return folded->second;
    }
    return {};
}

int64_t resolve_enum_label(std::string_view text, const std::string& column, const EnumLabelIndex* labels) {
    if (labels != nullptr) {
        const LabelReading reading = labels->read(text);
        if (reading.kind == LabelReading::Kind::VALUE) {
            return reading.value;
        }
        if (reading.kind == LabelReading::Kind::AMBIGUOUS) {
            throw std::runtime_error("Cannot import_csv: Enum value '" + std::string(text) + "' for column '" + column +
                                     "' is a label of more than one value.");
        }
    }
    throw std::runtime_error("Cannot import_csv: Invalid enum value '" + std::string(text) + "' for column '" +
                             column + "'.");
}

namespace {

// The text held by `value`, made text if it is not: its storage is reused cell after cell.
std::string& text_of(Value& value) {
    if (auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return value.emplace<std::string>();
}

}  // namespace

bool holds_zero_byte(std::string_view cell) {
    return std::memchr(cell.data(), '\0', cell.size()) != nullptr;
}

void read_empty_cell(const std::string& column, const CsvColumnType& type, Value& value) {
    if (type.not_null) {
        throw std::runtime_error("Cannot import_csv: Column " + column + " cannot be NULL.");
    }
    value = nullptr;
}

void read_cell(std::string_view cell, const std::string& column, const CsvColumnType& type,
               const EnumLabelIndex* labels, const std::string& date_time_format, Value& value) {
    if (type.numbers_only) {
        const auto number = read_integer(cell);
        if (!number) {
            throw std::runtime_error("Cannot import_csv: Invalid integer value '" + std::string(cell) +
                                     "' for column '" + column + "'.");
        }
        value = *number;
    } else if (type.timestamp) {
        normalize_timestamp_into(text_of(value), cell, date_time_format);
    } else if (type.type == DataType::INTEGER) {
        if (const auto number = read_integer(cell)) {
            value = *number;
        } else {
            value = resolve_enum_label(cell, column, labels);
        }
    } else if (type.type == DataType::REAL) {
        const auto number = read_real(cell);
        if (!number) {
            throw std::runtime_error("Cannot import_csv: Invalid float value '" + std::string(cell) +
                                     "' for column '" + column + "'.");
        }
        value = *number;
    } else {
        text_of(value).assign(cell);
    }
}

}  // namespace corvane
