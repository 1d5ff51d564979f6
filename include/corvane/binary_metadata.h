#ifndef CORVANE_BINARY_METADATA_H
#define CORVANE_BINARY_METADATA_H

#include "corvane/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/time_properties.h"

namespace corvane {

class Element;

// One axis of a binary data file; coordinates along it run from 1 to `size`.
struct CORVANE_EXPORT Dimension {
    std::string name;
    // For a time dimension with a parent: room for the periods of the longest parent period
    // (31 days in a month); the calendar decides how many a given record's parent has.
    int64_t size = 0;
    // Present exactly for a calendar time dimension.
    std::optional<TimeProperties> time_properties;

    bool operator==(const Dimension&) const = default;
};

// The description of a binary data file, kept beside it as a TOML file. A plain value.
// Default-constructed it has nothing and does not pass `validate`.
class CORVANE_EXPORT BinaryMetadata {
public:
    // File order; the last dimension varies fastest.
    std::vector<Dimension> dimensions;
    // The datetime of the first record, whose time coordinates all stand at their initial values.
    DateTime initial_datetime{};
    std::string unit;
    // One double per label in every record, in this order.
    std::vector<std::string> labels;
    // The only valid version is "1".
    std::string version;

    int64_t number_of_time_dimensions() const;

    // Appends a plain dimension; nothing is checked.
    void add_dimension(const std::string& name, int64_t size);
    // Appends a time dimension whose parent is the last time dimension so far. Its initial value
    // stays 0 until the metadata is written and read back. An unknown frequency text throws
    // std::invalid_argument "Unknown frequency: " and leaves the metadata unchanged.
    void add_time_dimension(const std::string& name, int64_t size, const std::string& frequency);

    // Throws std::runtime_error at the first failed check.
    void validate() const;
    void validate_time_dimension_metadata() const;
    void validate_time_dimension_sizes() const;

    // The TOML document, after `validate`.
    std::string to_toml() const;
    // Parses a document, derives parents and initial values, and validates the result.
    static BinaryMetadata from_toml_content(const std::string& content);
    // Reads `path` + ".toml".
    static BinaryMetadata from_toml_file(const std::string& path);
    // The eight document keys as the element's scalars (initial_datetime, unit, version) and
    // arrays (the others; time_dimensions and frequencies may be left out), read like a file.
    static BinaryMetadata from_element(const Element& element);

    bool operator==(const BinaryMetadata&) const = default;
};

// Record order: the coordinates (one per dimension, 1-based) of a file's records in the order the
// library visits them. The last dimension varies fastest, calendar positions that do not exist
// are skipped, and a time dimension starts at its initial value only while every time dimension
// above it stands at its own initial value (the file's first, partial periods): every real
// calendar position from the initial datetime to the end of the grid is visited once.
CORVANE_EXPORT std::vector<int64_t> first_dimensions(const BinaryMetadata& metadata);
// The record after `current`, or nothing after the last. Throws std::invalid_argument for a time
// dimension of size below 1 (metadata built in code and never validated).
CORVANE_EXPORT std::optional<std::vector<int64_t>> next_dimensions(const BinaryMetadata& metadata,
                                                    const std::vector<int64_t>& current);
// How many positions each dimension has for the record at `values`: the calendar's count for days
// and hours within years and months, the declared size otherwise.
CORVANE_EXPORT std::vector<int64_t> dimension_sizes_at_values(const BinaryMetadata& metadata, const std::vector<int64_t>& values);

}  // namespace corvane

#endif
