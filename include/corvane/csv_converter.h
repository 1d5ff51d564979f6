#ifndef CORVANE_CSV_CONVERTER_H
#define CORVANE_CSV_CONVERTER_H

#include "corvane/export.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "corvane/binary_metadata.h"

namespace corvane {

// One data line of a binary file's CSV form, split into its dimension columns and its values.
struct CORVANE_EXPORT CSVLine {
    std::vector<std::string> dimension_fields;
    std::vector<double> values;
};

// The CSV form of a binary data file: a header line, then one line per record in record order,
// fields separated by commas without quoting, lines ended by "\n". Values are written with six
// significant digits ("{:.6g}") and "null" for a missing value.
//
// Plain layout: every dimension's coordinate, then the values. Aggregate layout (asked for, and
// the file has time dimensions): the record's date ("date", as 2024-03-01) or date and time
// ("datetime", when a time dimension is hourly), the coordinates of the other dimensions, then the
// values.
class CORVANE_EXPORT CSVConverter {
public:
    CSVConverter(const BinaryMetadata& metadata, std::unique_ptr<std::iostream> stream,
                 bool aggregate_time_dimensions);
    ~CSVConverter();
    CSVConverter(const CSVConverter&) = delete;
    CSVConverter& operator=(const CSVConverter&) = delete;

    bool aggregates_time_dimensions() const;
    bool has_hourly_dimension() const;
    // The leading (non-label) columns of the layout.
    std::vector<std::string> expected_dimension_names() const;
    // `coordinates` hold one value per dimension, in dimension order.
    std::string build_datetime_string_from_time_dimension_values(const std::vector<int64_t>& coordinates) const;

    void write_header();
    std::string build_line(const std::vector<double>& values, const std::vector<int64_t>& coordinates);
    CSVLine read_line();
    void validate_header();
    void validate_dimensions(const std::vector<std::string>& fields, const std::vector<int64_t>& coordinates);

    // Writes `path` + ".csv" from `path` + ".cvn".
    static void bin_to_csv(const std::string& path, bool aggregate_time_dimensions);
    // Checks the whole of `path` + ".csv" against `path` + ".toml", and only then rewrites
    // `path` + ".cvn" (and `path` + ".toml") from it. The CSV is opened once and read through that
    // descriptor in both passes; only a regular file is read, and a failed read or a file that
    // changed between the passes is an error.
    static void csv_to_bin(const std::string& path);

    struct CORVANE_NO_EXPORT Impl;

private:
    BinaryMetadata metadata_;
    std::unique_ptr<std::iostream> stream_;
    bool aggregate_time_dimensions_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane

#endif
