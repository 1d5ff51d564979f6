/*
 * Converts BinaryMetadata to and from TOML text. Writing flattens the dimensions into a
 * MetadataDocument and renders it: names, sizes, and for each time dimension its name and
 * frequency string. Reading parses the TOML and collects the arrays leniently but the three string
 * keys strictly. It then checks the time dimensions against the dimensions and rebuilds each
 * Dimension, making every time dimension's parent the nearest earlier time dimension. Finally it
 * derives initial values from the initial datetime and validates. from_toml_file reads
 * "<path>.toml" and sends its text through the same reader.
 */
#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "binary/calendar.h"
#include "binary/metadata_document.h"
#include "corvane/binary_metadata.h"
#include "database/text_file.h"

namespace corvane {

namespace {

toml::array string_array(const std::vector<std::string>& values) {
    toml::array array;
    for (const auto& value : values) {
        array.push_back(value);
    }
    return array;
}

// Gives null both for an absent key and for a value that is not an array, so callers treat the two
// the same way.
const toml::array* find_array(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    return node ? node->as_array() : nullptr;
}

// Lenient: a missing key or a non-array gives nothing, and elements that are not strings are
// skipped.
std::vector<std::string> read_strings(const toml::table& table, std::string_view key) {
    std::vector<std::string> values;
    if (const toml::array* array = find_array(table, key)) {
        for (const toml::node& element : *array) {
            if (const auto* text = element.as_string()) {
                values.push_back(text->get());
            }
        }
    }
    return values;
}

// Integers as they are, integral finite floats and booleans converted, anything else skipped.
std::vector<int64_t> read_sizes(const toml::table& table, std::string_view key) {
    std::vector<int64_t> values;
    const toml::array* array = find_array(table, key);
    if (!array) {
        return values;
    }
    for (const toml::node& element : *array) {
        if (const auto* integer = element.as_integer()) {
            values.push_back(integer->get());
        } else if (const auto* floating = element.as_floating_point()) {
            // For example, 4.0 gives 4, while 4.5, NaN and infinity are skipped; bounds are
            // checked before the cast so that the conversion is always defined.
            const double value = floating->get();
            // 2^63 itself is out of range; every double below it converts exactly.
            if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
                value < 9223372036854775808.0) {
                values.push_back(static_cast<int64_t>(value));
            }
        } else if (const auto* boolean = element.as_boolean()) {
            // A boolean counts as a size: true gives 1 and false gives 0.
            values.push_back(boolean->get() ? 1 : 0);
        }
    }
    return values;
}

// A required key that is missing or not a string. Callers catch std::bad_optional_access for it,
// so it stays one, with a message that names the key.
class MetadataKeyError : public std::bad_optional_access {
public:
    explicit MetadataKeyError(const std::string& message) : message_(message) {}
    // Overrides the base class's own message with the stored one, so the caught exception names
    // the key.
    const char* what() const noexcept override { return message_.what(); }

private:
    // Copied without throwing, as an exception's members should be.
    std::runtime_error message_;
};

// Strict: the key must be present and hold a string.
std::string read_string(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    // A missing key and a value of the wrong type get separate messages, and both throw the same
    // exception type.
    if (!node) {
        throw MetadataKeyError(fmt::format("Error building metadata from toml: missing key '{}'", key));
    }
    const auto* text = node->as_string();
    if (!text) {
        throw MetadataKeyError(fmt::format("Error building metadata from toml: key '{}' must be a string", key));
    }
    return text->get();
}

}  // namespace

std::string render_metadata_document(const MetadataDocument& document) {
    // The document's lists are copied as they stand, even with unequal lengths; from_toml_content
    // is where those lengths are checked.
    toml::array sizes;
    for (const int64_t size : document.dimension_sizes) {
        sizes.push_back(size);
    }
    toml::table table;
    table.insert("dimension_sizes", std::move(sizes));
    table.insert("dimensions", string_array(document.dimensions));
    table.insert("frequencies", string_array(document.frequencies));
    table.insert("initial_datetime", document.initial_datetime);
    table.insert("labels", string_array(document.labels));
    table.insert("time_dimensions", string_array(document.time_dimensions));
    table.insert("unit", document.unit);
    table.insert("version", document.version);
    std::ostringstream out;
    out << table;
    return out.str();
}

std::string BinaryMetadata::to_toml() const {
    // Runs first, so invalid metadata throws before anything is rendered.
    validate();
    MetadataDocument document;
    for (const auto& dimension : dimensions) {
        document.dimensions.push_back(dimension.name);
        document.dimension_sizes.push_back(dimension.size);
        // Time dimensions and frequencies are appended in the same order as the dimensions, so
        // frequencies[k] belongs to the k-th time dimension and the reader's order check passes.
        // Parent indices and initial values are not written: the reader derives them again from
        // this order and from initial_datetime.
        if (dimension.time_properties) {
            document.time_dimensions.push_back(dimension.name);
            document.frequencies.push_back(frequency_to_string(dimension.time_properties->frequency));
        }
    }
    document.initial_datetime = calendar::format_datetime(initial_datetime);
    document.unit = unit;
    document.labels = labels;
    document.version = version;
    return render_metadata_document(document);
}

BinaryMetadata BinaryMetadata::from_toml_content(const std::string& content) {
    const toml::table table = toml::parse(content);

    // The list reads never throw. The first error this reader can raise is therefore a missing or
    // non-string initial_datetime, then unit, then version.
    const auto dimension_names = read_strings(table, "dimensions");
    const auto sizes = read_sizes(table, "dimension_sizes");
    const auto time_dimension_names = read_strings(table, "time_dimensions");
    const auto frequencies = read_strings(table, "frequencies");
    const std::string initial_datetime = read_string(table, "initial_datetime");
    const std::string unit = read_string(table, "unit");
    const auto labels = read_strings(table, "labels");
    const std::string version = read_string(table, "version");

    // Every time dimension must name a dimension; this check runs before the order check so that
    // an unknown name gets its own message.
    for (const auto& name : time_dimension_names) {
        if (std::find(dimension_names.begin(), dimension_names.end(), name) == dimension_names.end()) {
            throw std::runtime_error("Error building metadata from toml: time dimension '" + name +
                                     "' is not in dimensions");
        }
    }
    // Each search starts after the previous match. For example, with dimensions [a, b, c] and time
    // dimensions [c, a], c is found at index 2 and the search for a then starts at the end and
    // fails. A repeated time dimension such as [a, a] fails the same way.
    auto search_from = dimension_names.begin();
    for (const auto& name : time_dimension_names) {
        const auto found = std::find(search_from, dimension_names.end(), name);
        if (found == dimension_names.end()) {
            throw std::runtime_error(
                "Error building metadata from toml: time dimensions must appear in the same order as dimensions");
        }
        search_from = std::next(found);
    }

    BinaryMetadata metadata;
    metadata.unit = unit;
    metadata.labels = labels;
    metadata.version = version;

    const auto parsed = calendar::parse_datetime(initial_datetime);
    if (!parsed) {
        throw std::runtime_error("Failed to parse initial_datetime: " + initial_datetime);
    }
    metadata.initial_datetime = *parsed;

    const auto is_time_dimension = [&](const std::string& name) {
        return std::find(time_dimension_names.begin(), time_dimension_names.end(), name) !=
               time_dimension_names.end();
    };
    // Counts entries of dimensions, not of time_dimensions. A name that appears twice in
    // dimensions is a time dimension both times and needs two frequencies.
    const auto time_dimension_count = std::count_if(dimension_names.begin(), dimension_names.end(), is_time_dimension);
    // The lists are not required to have equal lengths, but a short one must never be read past.
    if (sizes.size() < dimension_names.size()) {
        throw std::runtime_error(fmt::format(
            "Error building metadata from toml: dimension_sizes has {} entries for {} dimensions", sizes.size(),
            dimension_names.size()));
    }
    if (frequencies.size() < static_cast<size_t>(time_dimension_count)) {
        throw std::runtime_error(fmt::format(
            "Error building metadata from toml: frequencies has {} entries for {} time dimensions",
            frequencies.size(), time_dimension_count));
    }

    // time_dimensions_seen walks through frequencies in dimension order. previous_time_dimension
    // makes each parent the closest earlier time dimension, or -1 for the first one. For example,
    // with dimensions [year, x, month] and time dimensions [year, month], year gets parent -1 and
    // month gets parent 0.
    size_t time_dimensions_seen = 0;
    int64_t previous_time_dimension = -1;
    for (size_t i = 0; i < dimension_names.size(); ++i) {
        // The length checks above guarantee that sizes[i] exists here.
        Dimension dimension{dimension_names[i], sizes[i], std::nullopt};
        if (is_time_dimension(dimension.name)) {
            TimeProperties properties;
            properties.frequency = frequency_from_string(frequencies[time_dimensions_seen++]);
            properties.parent_dimension_index = previous_time_dimension;
            dimension.time_properties = properties;
            previous_time_dimension = static_cast<int64_t>(i);
        }
        metadata.dimensions.push_back(std::move(dimension));
    }

    // Initial values: where the initial datetime stands along each time dimension.
    for (auto& dimension : metadata.dimensions) {
        if (!dimension.time_properties) {
            continue;
        }
        TimeProperties& properties = *dimension.time_properties;
        // The outermost time dimension starts at position 1. Every other one takes its position
        // within its parent's period at the initial datetime.
        if (properties.parent_dimension_index == -1) {
            properties.set_initial_value(1);
        } else {
            const TimeFrequency parent =
                metadata.dimensions[properties.parent_dimension_index].time_properties->frequency;
            properties.set_initial_value(
                time_dimension_position(metadata.initial_datetime, properties.frequency, parent));
        }
    }

    metadata.validate();
    // A dimension declared shorter than the calendar's longest period may have no slot for the
    // initial datetime; such a file could never hold its first record.
    for (const auto& dimension : metadata.dimensions) {
        if (dimension.time_properties && dimension.time_properties->initial_value > dimension.size) {
            throw std::runtime_error(fmt::format("Time dimension '{}' has initial value {} beyond its size {}",
                                                 dimension.name, dimension.time_properties->initial_value,
                                                 dimension.size));
        }
    }
    return metadata;
}

BinaryMetadata BinaryMetadata::from_toml_file(const std::string& path) {
    // The path is given without its extension; ".toml" is appended here.
    const std::string file_name = path + ".toml";
    if (!std::filesystem::exists(file_name)) {
        // A missing file gets its own message instead of the parse error that empty text would
        // cause.
        throw std::runtime_error("Metadata file not found: " + file_name);
    }
    // A file that cannot be opened or read, or is no regular file, gives an empty text, which the
    // reader then refuses.
    return from_toml_content(read_whole_file(file_name).value_or(""));
}

}  // namespace corvane
