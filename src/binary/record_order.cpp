/*
 * Starts, steps and sizes the record order for callers that hold only metadata. A RecordCalendar
 * is built from the metadata on every call, so each call pays for its construction and throws
 * whatever the constructor throws for time dimensions that do not nest.
 */
#include "binary/record_calendar.h"
#include "corvane/binary_metadata.h"

namespace corvane {

std::vector<int64_t> first_dimensions(const BinaryMetadata& metadata) {
    std::vector<int64_t> coordinates;
    coordinates.reserve(metadata.dimensions.size());
    for (const auto& dimension : metadata.dimensions) {
        // A time dimension starts at its declared initial value, every other dimension at 1.
        coordinates.push_back(dimension.time_properties ? dimension.time_properties->initial_value : 1);
    }
    return coordinates;
}

std::optional<std::vector<int64_t>> next_dimensions(const BinaryMetadata& metadata,
                                                    const std::vector<int64_t>& current) {
    // An empty vector means the walk is already over, so it has no successor.
    if (current.empty()) {
        return std::nullopt;
    }
    std::vector<int64_t> next = current;
    if (!RecordCalendar(metadata).advance(next)) {
        return std::nullopt;
    }
    return next;
}

std::vector<int64_t> dimension_sizes_at_values(const BinaryMetadata& metadata, const std::vector<int64_t>& values) {
    std::vector<int64_t> sizes(metadata.dimensions.size());
    RecordCalendar(metadata).sizes(values, sizes);
    return sizes;
}

}  // namespace corvane
