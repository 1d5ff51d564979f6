#ifndef CORVANE_TESTS_BINARY_BINARY_TEST_SUPPORT_H
#define CORVANE_TESTS_BINARY_BINARY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binary/calendar.h"
#include "corvane/binary_metadata.h"

namespace corvane::test {

// "2020-03-01T06:00:00" as a DateTime.
inline DateTime at(const std::string& text) {
    const auto parsed = calendar::parse_datetime(text);
    if (!parsed) {
        ADD_FAILURE() << "bad datetime in test: " << text;
        return {};
    }
    return *parsed;
}

inline std::string text(DateTime datetime) {
    return calendar::format_datetime(datetime);
}

// Metadata of plain dimensions (name and size), version "1", unit "MW"; passes validation.
inline BinaryMetadata plain_metadata(const std::vector<std::pair<std::string, int64_t>>& dimensions,
                                     std::vector<std::string> labels) {
    BinaryMetadata metadata;
    for (const auto& [name, size] : dimensions) {
        metadata.add_dimension(name, size);
    }
    metadata.labels = std::move(labels);
    metadata.unit = std::string("MW");
    metadata.version = std::string("1");
    return metadata;
}

struct TimeAxisSpec {
    std::string name;
    int64_t size;
    std::string frequency;  // empty for a plain dimension
};

// Metadata as a file would give it back: written, read, so parents and initial values derived.
inline BinaryMetadata read_back(const std::vector<TimeAxisSpec>& dimensions, const std::string& initial,
                                std::vector<std::string> labels = {"value"}) {
    BinaryMetadata metadata;
    for (const auto& dimension : dimensions) {
        if (dimension.frequency.empty()) {
            metadata.add_dimension(dimension.name, dimension.size);
        } else {
            metadata.add_time_dimension(dimension.name, dimension.size, dimension.frequency);
        }
    }
    metadata.initial_datetime = at(initial);
    metadata.labels = std::move(labels);
    metadata.version = std::string("1");
    metadata.unit = std::string("MW");
    return BinaryMetadata::from_toml_content(metadata.to_toml());
}

}  // namespace corvane::test

#endif
