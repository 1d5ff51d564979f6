#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The value of a label of `column` (letter case ignored); throws "Cannot import_csv: Invalid
// enum value '...' for column '...'." when the column has no labels or none matches.
int64_t resolve_enum_label(const std::string& text, const std::string& column, const CSVOptions& options);

}  // namespace corvane

#endif
