#include "expression/label_checks.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace corvane {

const std::string* first_duplicate_label(std::span<const std::string> labels) {
    std::unordered_map<std::string_view, size_t> occurrences;
    occurrences.reserve(labels.size());
    for (const auto& label : labels) {
        ++occurrences[label];
    }
    for (const auto& label : labels) {
        if (occurrences[label] > 1) {
            return &label;
        }
    }
    return nullptr;
}

void validate_metadata(const BinaryMetadata& metadata) {
    if (metadata.labels.size() < 2) {
        metadata.validate();
        return;
    }
    if (const std::string* duplicate = first_duplicate_label(metadata.labels)) {
        // The full check reports whatever fails first, which is this duplicate at the latest.
        metadata.validate();
        throw std::runtime_error("Label names must be unique, duplicate: '" + *duplicate + "'");
    }
    // The labels are known to differ; everything else is checked with one of them standing in.
    BinaryMetadata probe;
    probe.dimensions = metadata.dimensions;
    probe.initial_datetime = metadata.initial_datetime;
    probe.labels = {metadata.labels.front()};
    probe.version = metadata.version;
    probe.validate();
}

}  // namespace corvane
