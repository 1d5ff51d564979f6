#include "binary/calendar.h"

#include <fmt/format.h>

#include <cctype>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "database/identifier.h"

namespace corvane::calendar {

int64_t floor_div(int64_t numerator, int64_t denominator) {
    int64_t quotient = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) {
        --quotient;
    }
    return quotient;
}

int64_t floor_mod(int64_t numerator, int64_t denominator) {
    // From the remainder, never from quotient times denominator: near the ends of the range that
    // product leaves 64 bits.
    const int64_t remainder = numerator % denominator;
    return remainder != 0 && ((remainder < 0) != (denominator < 0)) ? remainder + denominator : remainder;
}

bool is_leap_year(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t days_in_month(int64_t year, int64_t month) {
    static constexpr int64_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) {
        return 29;
    }
    return lengths[month - 1];
}

int64_t days_in_year(int64_t year) {
    return is_leap_year(year) ? 366 : 365;
}

// Counts in 400-year eras of 146097 days, with years starting on 1 March so that the leap day
// falls at the end of a year and every month before it has a fixed offset.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    const int64_t shifted_year = month <= 2 ? year - 1 : year;
    const int64_t era = floor_div(shifted_year, 400);
    const int64_t year_of_era = shifted_year - era * 400;
    const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
    const int64_t day_of_shifted_year = (153 * month_from_march + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_shifted_year;
    return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(int64_t day_number) {
    const int64_t shifted = day_number + 719468;
    const int64_t era = floor_div(shifted, 146097);
    const int64_t day_of_era = shifted - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_shifted_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_shifted_year + 2) / 153;
    const int64_t day = day_of_shifted_year - (153 * month_from_march + 2) / 5 + 1;
    const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

int64_t day_number(DateTime datetime) {
    return floor_div(datetime.time_since_epoch().count(), nanoseconds_per_day);
}

int64_t time_of_day(DateTime datetime) {
    return floor_mod(datetime.time_since_epoch().count(), nanoseconds_per_day);
}

std::optional<int64_t> checked_multiply_add(int64_t a, int64_t b, int64_t c) {
    // Wide enough that the product cannot overflow, so a result that fits is never refused
    // because its intermediate product did not (the first day of the range starts before it).
    const __int128 wide = static_cast<__int128>(a) * b + c;
    if (wide < std::numeric_limits<int64_t>::min() || wide > std::numeric_limits<int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(wide);
}

std::optional<DateTime> checked_datetime(int64_t day_number, int64_t nanoseconds) {
    const auto count = checked_multiply_add(day_number, nanoseconds_per_day, nanoseconds);
    if (!count) {
        return std::nullopt;
    }
    return DateTime{std::chrono::nanoseconds{*count}};
}

std::array<char, 19> datetime_characters(DateTime datetime) {
    const int64_t seconds = datetime.time_since_epoch().count() / nanoseconds_per_second;
    const int64_t days = floor_div(seconds, 86'400);
    const int64_t second_of_day = seconds - days * 86'400;
    const CivilDate date = civil_from_days(days);
    std::array<char, 19> characters{};
    fmt::format_to_n(characters.data(), characters.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year,
                     date.month, date.day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
    return characters;
}

std::string format_datetime(DateTime datetime) {
    const auto characters = datetime_characters(datetime);
    return std::string(characters.data(), characters.size());
}

namespace {

// Reads 1 to `max_digits` decimal digits at `position`, advancing it.
std::optional<int64_t> read_number(const std::string& text, size_t& position, size_t max_digits) {
    int64_t value = 0;
    size_t digits = 0;
    while (position < text.size() && digits < max_digits && text[position] >= '0' && text[position] <= '9') {
        value = value * 10 + (text[position] - '0');
        ++position;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return value;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Follows the stream time parser: a blank in the format matches any run of white space, none
// included, and other characters match either case.
bool read_separator(const std::string& text, size_t& position, char separator, bool blank_separator) {
    if (separator == 'T' && blank_separator) {
        while (position < text.size() && is_space(text[position])) {
            ++position;
        }
        return true;
    }
    if (position < text.size() && ascii_lower(text[position]) == ascii_lower(separator)) {
        ++position;
        return true;
    }
    return false;
}

struct Fields {
    int64_t year, month, day, hour, minute, second;
};

// One of the two accepted forms, told apart only by the separator between date and time.
std::optional<Fields> read_fields(const std::string& text, bool blank_separator) {
    struct Field {
        size_t max_digits;
        char separator;  // what follows the field; none after the seconds
    };
    static constexpr Field layout[] = {{4, '-'}, {2, '-'}, {2, 'T'}, {2, ':'}, {2, ':'}, {2, '\0'}};
    int64_t values[std::size(layout)] = {};
    // Leading white space is skipped, as formatted stream input does.
    size_t position = 0;
    while (position < text.size() && is_space(text[position])) {
        ++position;
    }
    for (size_t i = 0; i < std::size(layout); ++i) {
        const auto value = read_number(text, position, layout[i].max_digits);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
        if (layout[i].separator != '\0' && !read_separator(text, position, layout[i].separator, blank_separator)) {
            return std::nullopt;
        }
    }
    const Fields fields{values[0], values[1], values[2], values[3], values[4], values[5]};
    // Only a date and time that exist: a 30 February or a 60th second is refused rather than
    // carried into the next day or minute, which would start the file somewhere unasked for.
    const bool exists = fields.month >= 1 && fields.month <= 12 && fields.day >= 1 &&
                        fields.day <= days_in_month(fields.year, fields.month) && fields.hour <= 23 &&
                        fields.minute <= 59 && fields.second <= 59;
    if (!exists) {
        return std::nullopt;
    }
    return fields;
}

}  // namespace

std::optional<DateTime> parse_datetime(const std::string& text) {
    auto fields = read_fields(text, false);
    if (!fields) {
        fields = read_fields(text, true);
    }
    if (!fields) {
        return std::nullopt;
    }
    std::optional<DateTime> result;
    if (fields->year >= first_representable_year && fields->year <= last_representable_year) {
        const int64_t days = days_from_civil(fields->year, fields->month, fields->day);
        const int64_t seconds = fields->hour * 3600 + fields->minute * 60 + fields->second;
        result = checked_datetime(days, seconds * nanoseconds_per_second);
    }
    if (!result) {
        throw std::runtime_error(
            fmt::format("Datetime outside the representable range {}: {}", representable_range, text));
    }
    return result;
}

}  // namespace corvane::calendar
