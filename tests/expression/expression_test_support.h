#ifndef CORVANE_TESTS_EXPRESSION_EXPRESSION_TEST_SUPPORT_H
#define CORVANE_TESTS_EXPRESSION_EXPRESSION_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "../binary/binary_test_support.h"
#include "binary/calendar.h"
#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "test_support.h"

namespace corvane::test {

// The expression tests describe their files as the binary-file tests do.
using Axis = TimeAxisSpec;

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

// An operand computed from its coordinates, for nodes tested without files. Counts its calls.
class FunctionNode : public ExpressionNode {
public:
    using Function = std::function<std::vector<double>(const std::vector<int64_t>&)>;
    FunctionNode(BinaryMetadata metadata, Function function)
        : metadata_(std::move(metadata)), function_(std::move(function)) {}
    const BinaryMetadata& metadata() const override { return metadata_; }
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override {
        ++calls;
        seen.push_back(dimension_values);
        row = function_(dimension_values);
    }
    void collect_input_files(std::vector<BinaryFile*>&) const override {}

    mutable int calls = 0;
    mutable std::vector<std::vector<int64_t>> seen;

private:
    BinaryMetadata metadata_;
    Function function_;
};

// A FunctionNode whose record is `values` whatever the coordinates.
inline std::shared_ptr<FunctionNode> constant_node(BinaryMetadata metadata, std::vector<double> values) {
    return std::make_shared<FunctionNode>(std::move(metadata),
                                          [values](const std::vector<int64_t>&) { return values; });
}

inline std::vector<double> row_at(const ExpressionNode& node, const std::vector<int64_t>& coordinates) {
    std::vector<double> row;
    node.compute_row(coordinates, row);
    return row;
}

// Bit-equal, except that any NaN matches a NaN expected from IEEE arithmetic, whose sign the
// processor chooses.
inline bool same_value(double actual, double expected) {
    return std::isnan(expected) ? std::isnan(actual) : bits(actual) == bits(expected);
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
