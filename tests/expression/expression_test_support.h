#ifndef CORVANE_TESTS_EXPRESSION_EXPRESSION_TEST_SUPPORT_H
#define CORVANE_TESTS_EXPRESSION_EXPRESSION_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "../binary/binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "test_support.h"

namespace corvane::test {

inline uint64_t bits(double value) {
    return std::bit_cast<uint64_t>(value);
}

// Writes a binary data file whose records, in record order, take their values from `values`
// (labels fastest); returns the base path.
inline std::string make_file(const std::string& path, const BinaryMetadata& metadata,
                             const std::vector<double>& values) {
    BinaryFile file = BinaryFile::open_file(path, 'w', metadata);
    const BinaryMetadata& stored = file.get_metadata();
    const size_t labels = stored.labels.size();
    std::vector<int64_t> coordinates = first_dimensions(stored);
    size_t next = 0;
    for (;;) {
        DimensionValues by_name;
        for (size_t i = 0; i < coordinates.size(); ++i) {
            by_name[stored.dimensions[i].name] = coordinates[i];
        }
        std::vector<double> record(labels);
        for (auto& value : record) {
            value = values.at(next++);
        }
        file.write(record, by_name);
        auto following = next_dimensions(stored, coordinates);
        if (!following) {
            break;
        }
        coordinates = *following;
    }
    EXPECT_EQ(next, values.size()) << "values left over for " << path;
    file.close();
    return path;
}

// Every value of the file's records, in record order.
inline std::vector<double> record_values(const std::string& path) {
    BinaryFile file = BinaryFile::open_file(path, 'r');
    const BinaryMetadata& metadata = file.get_metadata();
    std::vector<double> values;
    std::vector<int64_t> coordinates = first_dimensions(metadata);
    for (;;) {
        DimensionValues by_name;
        for (size_t i = 0; i < coordinates.size(); ++i) {
            by_name[metadata.dimensions[i].name] = coordinates[i];
        }
        for (const double value : file.read(by_name, true)) {
            values.push_back(value);
        }
        auto following = next_dimensions(metadata, coordinates);
        if (!following) {
            break;
        }
        coordinates = *following;
    }
    return values;
}

// Compares bit patterns, so NaN payloads and signed zeros count.
inline void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(bits(actual[i]), bits(expected[i])) << "value " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

inline std::vector<double> sequence(size_t count, double start = 1.0) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = start + static_cast<double>(i);
    }
    return values;
}

}  // namespace corvane::test

#endif
