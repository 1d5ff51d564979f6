#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/csv_options.h"

// Turning database values into CSV cells and back, shared by export_csv and import_csv.
namespace corvane {

// Begins with "date_" (which is itself enough): such a column holds timestamps whatever its type.
bool is_date_column(const std::string& column);

// The shortest faithful text of a double: printf's "%g" when it reads back as the same value
// (0.1, 1e+20), otherwise the shortest text that does (1000001.5, 0.30000000000000004).
void append_double(std::string& out, double value);

// An integer cell: an optional sign and decimal digits, nothing else, within 64 bits.
std::optional<int64_t> read_integer(std::string_view text);
// A real cell: one number in strtod's syntax (exponents, "inf", "nan" included), nothing else,
// not overflowing.
std::optional<double> read_real(std::string_view text);

// `text` with spaces, tabs, carriage returns and line feeds removed from both ends.
std::string_view trim_cell(std::string_view text);

// Each byte through the C library's tolower.
std::string to_lower_copy(const std::string& text);

// A stored timestamp re-written in `format` for export; nothing when the text is not in one of
// the two standard forms or the result is empty.
std::optional<std::string> format_timestamp(const std::string& text, const std::string& format);

// A cell's timestamp as "%Y-%m-%dT%H:%M:%S": read with `date_time_format` alone when it is set,
// else with either standard form. Throws "Cannot import_csv: Timestamp ... is not valid. ...".
std::string normalize_timestamp(std::string_view text, const std::string& date_time_format);
// The same into `out`, whose storage is reused.
void normalize_timestamp_into(std::string& out, std::string_view text, const std::string& date_time_format);

// What a timestamp cell of export_csv under a non-empty `format` is, and whether import_csv with
// the same format reads it back as the stored timestamp (as it would read the stored text without
// a format: trailing characters dropped, the 'T' form kept).
struct ExportedTimestamp {
    // The cell: the formatted timestamp, or the stored text where it is no standard timestamp.
    std::string text;
    bool reads_back = false;
};
ExportedTimestamp export_timestamp(const std::string& stored, const std::string& format);

// The labels of one column, under all their keys.
using EnumLabelGroups = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// What a non-numeric cell of a labelled column reads as: the labels spelled exactly as the cell,
// or, when there are none, the labels equal to it but for letter case. Map order plays no part:
// labels of different values matching the cell make it ambiguous.
struct LabelReading {
    enum class Kind { NONE, VALUE, AMBIGUOUS };
    Kind kind = Kind::NONE;
    int64_t value = 0;
};
LabelReading read_enum_label(std::string_view text, const EnumLabelGroups& labels);

// The value of a label of `column` as read_enum_label reads it; throws "Cannot import_csv: Invalid
// enum value '...' for column '...'." when the column has no labels or none matches, and "Cannot
// import_csv: Enum value '...' for column '...' is a label of more than one value." when the
// labels it matches have different values.
int64_t resolve_enum_label(const std::string& text, const std::string& column, const CSVOptions& options);

}  // namespace corvane

#endif
