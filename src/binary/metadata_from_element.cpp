/*
 * Builds BinaryMetadata from an Element by copying its arrays and scalars into a MetadataDocument
 * under strict type checks. That document is then rendered as TOML and parsed by
 * from_toml_content. Unlike the TOML reader, a missing required array or a wrongly typed element
 * throws here instead of being skipped. time_dimensions and frequencies may be absent and then
 * become empty lists.
 */
#include <stdexcept>

#include "binary/metadata_document.h"
#include "corvane/binary_metadata.h"
#include "corvane/element.h"

namespace corvane {

namespace {

// Gives null for an absent key, so each caller decides whether absence is an error.
const std::vector<Value>* find_array(const Element& element, const std::string& key) {
    const auto found = element.arrays().find(key);
    return found == element.arrays().end() ? nullptr : &found->second;
}

// A single element that is not a string rejects the whole array; the key is used only in the
// message.
std::vector<std::string> strings_of(const std::vector<Value>& values, const std::string& key) {
    std::vector<std::string> strings;
    strings.reserve(values.size());
    for (const Value& value : values) {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) {
            throw std::runtime_error("Cannot from_element: array '" + key + "' must contain strings");
        }
        strings.push_back(*text);
    }
    return strings;
}

std::vector<std::string> required_strings(const Element& element, const std::string& key) {
    const auto* values = find_array(element, key);
    if (!values) {
        throw std::runtime_error("Cannot from_element: missing array '" + key + "'");
    }
    return strings_of(*values, key);
}

std::vector<std::string> optional_strings(const Element& element, const std::string& key) {
    const auto* values = find_array(element, key);
    return values ? strings_of(*values, key) : std::vector<std::string>{};
}

std::string required_scalar(const Element& element, const std::string& key) {
    const auto found = element.scalars().find(key);
    if (found == element.scalars().end()) {
        throw std::runtime_error("Cannot from_element: missing scalar '" + key + "'");
    }
    const auto* text = std::get_if<std::string>(&found->second);
    if (!text) {
        throw std::runtime_error("Cannot from_element: scalar '" + key + "' must be a string");
    }
    return *text;
}

}  // namespace

// The element is rendered as a metadata document and read like a file, so metadata from either
// source is derived and validated by the same reader.
BinaryMetadata BinaryMetadata::from_element(const Element& element) {
    MetadataDocument document;
    document.dimensions = required_strings(element, "dimensions");
    const auto* sizes = find_array(element, "dimension_sizes");
    if (!sizes) {
        throw std::runtime_error("Cannot from_element: missing array 'dimension_sizes'");
    }
    // Each size must be held as int64_t. Floats and booleans, which the TOML reader would convert,
    // are refused here.
    for (const Value& value : *sizes) {
        const auto* size = std::get_if<int64_t>(&value);
        if (!size) {
            throw std::runtime_error("Cannot from_element: array 'dimension_sizes' must contain integers");
        }
        document.dimension_sizes.push_back(*size);
    }
    document.time_dimensions = optional_strings(element, "time_dimensions");
    document.frequencies = optional_strings(element, "frequencies");
    document.initial_datetime = required_scalar(element, "initial_datetime");
    document.unit = required_scalar(element, "unit");
    document.labels = required_strings(element, "labels");
    document.version = required_scalar(element, "version");
    // The rendered text always holds all eight keys, so the strict string reads in
    // from_toml_content find them. Order, length and initial-value checks all happen there.
    return from_toml_content(render_metadata_document(document));
}

}  // namespace corvane
