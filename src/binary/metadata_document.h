#ifndef CORVANE_SRC_BINARY_METADATA_DOCUMENT_H
#define CORVANE_SRC_BINARY_METADATA_DOCUMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// The eight keys of a metadata file as plain values, before anything is derived from them.
struct MetadataDocument {
    std::vector<std::string> dimensions;
    std::vector<int64_t> dimension_sizes;
    std::vector<std::string> time_dimensions;
    std::vector<std::string> frequencies;
    std::string initial_datetime;
    std::string unit;
    std::vector<std::string> labels;
    std::string version;
};

// The TOML text of the document, keys in sorted order as the TOML library prints them.
std::string render_metadata_document(const MetadataDocument& document);

}  // namespace corvane

#endif
