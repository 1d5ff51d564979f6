#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_CELLS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/csv_options.h"
#include "corvane/schema.h"
#include "corvane/result.h"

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

// A stored timestamp re-written in `format` for export, into `out` (its storage reused); false,
// `out` unchanged, when the text is not in one of the two standard forms or the result is empty.
bool format_timestamp_into(std::string& out, const std::string& text, const std::string& format);

// Exactly a valid "%Y-%m-%dT%H:%M:%S" timestamp, which normalize_timestamp without a format reads
// back as itself.
bool is_standard_timestamp(std::string_view text);

// A cell's timestamp as "%Y-%m-%dT%H:%M:%S": read with `date_time_format` alone when it is set,
// else with either standard form. Throws "Cannot import_csv: Timestamp ... is not valid. ...".
std::string normalize_timestamp(std::string_view text, const std::string& date_time_format);
// The same into `out`, whose storage is reused.
void normalize_timestamp_into(std::string& out, std::string_view text, const std::string& date_time_format);

// The labels of one column, under all their keys.
using EnumLabelGroups = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// What a non-numeric cell of a labelled column reads as: the labels spelled exactly as the cell,
// or, when there are none, the labels equal to it but for ASCII letter case. Map order plays no
// part: labels of different values matching the cell make it ambiguous.
struct LabelReading {
    enum class Kind { NONE, VALUE, AMBIGUOUS };
    Kind kind = Kind::NONE;
    int64_t value = 0;
};

// The labels of one column indexed once (linear in the labels), so that a cell is read in
// constant time whatever their number.
class EnumLabelIndex {
public:
    explicit EnumLabelIndex(const EnumLabelGroups& labels);
    LabelReading read(std::string_view text) const;

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Index = std::unordered_map<std::string, LabelReading, TextHash, std::equal_to<>>;
    static void add(Index& index, std::string key, int64_t value);
    Index exact_;
    Index folded_;
};

// How both sides of the exchange read and write the cells of a column.
struct CsvColumnType {
    DataType type = DataType::TEXT;
    // DATE_TIME, or text in a "date_..." column: cells are timestamps.
    bool timestamp = false;
    // A group's vector_index: an integer cell and nothing else.
    bool numbers_only = false;
    // Declared NOT NULL: an empty cell is refused.
    bool not_null = false;
};

// True when a cell holds a zero byte. The engine would store such a cell whole but hand it back
// cut at the zero, so import_csv refuses a row holding one and export_csv never writes one.
bool holds_zero_byte(std::string_view cell);

// What import_csv stores for an empty trimmed cell of an ordinary column: NULL. Throws "Cannot
// import_csv: Column <column> cannot be NULL." when the column is NOT NULL.
void read_empty_cell(const std::string& column, const CsvColumnType& type, Value& value);

// What import_csv stores for a non-empty trimmed cell of an ordinary column (not a reference, not
// a group's id), with `labels` the column's labels (nullptr: none). The one reader of such cells:
// the import writes what it returns and the export asks it whether a cell reads back. Throws the
// import's message when the cell cannot be read: "Cannot import_csv: Timestamp ... is not valid.
// ...", "Invalid integer value" (vector_index), "Invalid enum value", the ambiguous label, or
// "Invalid float value".
void read_cell(std::string_view cell, const std::string& column, const CsvColumnType& type,
               const EnumLabelIndex* labels, const std::string& date_time_format, Value& value);

// The value of a label as EnumLabelIndex reads it; throws "Cannot import_csv: Invalid enum value
// '...' for column '...'." when there are no labels or none matches, and "Cannot import_csv: Enum
// value '...' for column '...' is a label of more than one value." when the labels it matches
// have different values.
int64_t resolve_enum_label(std::string_view text, const std::string& column, const EnumLabelIndex* labels);

}  // namespace corvane

#endif
