#include "expression/broadcasting.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace corvane {

namespace {

// The failures of the record and run checks, out of line: the checks stand in frames that every
// level of a deep tree holds at once, and a message formatted there would take room in each.
[[noreturn, gnu::cold, gnu::noinline]] void throw_run_length(size_t values, int64_t count, int64_t labels) {
    throw std::logic_error(fmt::format("Operand run has {} values, expected {} records of {}", values, count, labels));
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_record_length(size_t values, int64_t expected) {
    throw std::logic_error(fmt::format("Operand record has {} values, expected {}", values, expected));
}

const Dimension* find_dimension(const BinaryMetadata& metadata, const std::string& name) {
    const auto found = std::find_if(metadata.dimensions.begin(), metadata.dimensions.end(),
                                    [&](const Dimension& dimension) { return dimension.name == name; });
    return found == metadata.dimensions.end() ? nullptr : &*found;
}

bool has_time_dimension(const BinaryMetadata& metadata) {
    return std::any_of(metadata.dimensions.begin(), metadata.dimensions.end(),
                       [](const Dimension& dimension) { return dimension.time_properties.has_value(); });
}

}  // namespace

int64_t dimension_index(const BinaryMetadata& metadata, const std::string& name) {
    for (size_t i = 0; i < metadata.dimensions.size(); ++i) {
        if (metadata.dimensions[i].name == name) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

std::string parent_name(const BinaryMetadata& metadata, const Dimension& dimension) {
    const int64_t parent = dimension.time_properties ? dimension.time_properties->parent_dimension_index : -1;
    if (parent < 0 || parent >= static_cast<int64_t>(metadata.dimensions.size())) {
        return {};
    }
    return metadata.dimensions[static_cast<size_t>(parent)].name;
}

void validate_dimension_compatibility(const BinaryMetadata& lhs, const BinaryMetadata& rhs) {
    for (const auto& left : lhs.dimensions) {
        const Dimension* right = find_dimension(rhs, left.name);
        if (right && left.size != right->size && left.size != 1 && right->size != 1) {
            throw std::runtime_error(fmt::format(
                "Cannot apply: dimension '{}' has incompatible sizes {} vs {} (broadcasting requires n x n, 1 x n, or "
                "n x 1)",
                left.name, left.size, right->size));
        }
    }
    for (const auto& left : lhs.dimensions) {
        const Dimension* right = find_dimension(rhs, left.name);
        if (!right) {
            continue;
        }
        const bool left_time = left.time_properties.has_value();
        const bool right_time = right->time_properties.has_value();
        if (left_time != right_time) {
            throw std::runtime_error("Cannot apply: dimension '" + left.name + "' is a time dimension on " +
                                     (left_time ? "lhs but not on rhs" : "rhs but not on lhs"));
        }
        if (left_time && (left.time_properties->frequency != right->time_properties->frequency ||
                          left.time_properties->initial_value != right->time_properties->initial_value ||
                          parent_name(lhs, left) != parent_name(rhs, *right))) {
            throw std::runtime_error("Cannot apply: time dimension '" + left.name + "' has incompatible TimeProperties");
        }
        // A period of one file is not a value for the other's other periods: their calendars
        // differ (29 February, day 31, a start before the file's own), so a save would read
        // dates the narrow operand lacks.
        if (left_time && left.size != right->size) {
            throw std::runtime_error(fmt::format(
                "Cannot apply: time dimension '{}' has sizes {} vs {} (a time dimension is not broadcast)", left.name,
                left.size, right->size));
        }
    }
    if (has_time_dimension(lhs) && has_time_dimension(rhs) && lhs.initial_datetime != rhs.initial_datetime) {
        throw std::runtime_error("Cannot apply: initial_datetime differs");
    }
}

BinaryMetadata merge_binary_metadata(const BinaryMetadata& lhs, const BinaryMetadata& rhs,
                                     std::vector<std::string> labels) {
    BinaryMetadata merged;
    merged.version = lhs.version;
    merged.unit = lhs.unit;
    merged.labels = std::move(labels);
    merged.initial_datetime =
        has_time_dimension(rhs) && !has_time_dimension(lhs) ? rhs.initial_datetime : lhs.initial_datetime;
    for (const auto& left : lhs.dimensions) {
        Dimension dimension = left;
        if (const Dimension* right = find_dimension(rhs, left.name)) {
            dimension.size = std::max(left.size, right->size);
        }
        merged.dimensions.push_back(std::move(dimension));
    }
    for (const auto& right : rhs.dimensions) {
        if (!find_dimension(lhs, right.name)) {
            merged.dimensions.push_back(right);
        }
    }
    for (auto& dimension : merged.dimensions) {
        if (!dimension.time_properties) {
            continue;
        }
        const BinaryMetadata& origin = find_dimension(lhs, dimension.name) ? lhs : rhs;
        const std::string parent = parent_name(origin, *find_dimension(origin, dimension.name));
        dimension.time_properties->parent_dimension_index = parent.empty() ? -1 : dimension_index(merged, parent);
    }
    return merged;
}

void check_time_dimensions_nest(const BinaryMetadata& merged) {
    const Dimension* previous = nullptr;
    for (size_t i = 0; i < merged.dimensions.size(); ++i) {
        const Dimension& dimension = merged.dimensions[i];
        if (!dimension.time_properties) {
            continue;
        }
        const int64_t expected = previous ? dimension_index(merged, previous->name) : -1;
        if (dimension.time_properties->parent_dimension_index != expected) {
            if (previous) {
                throw std::runtime_error("Cannot apply: time dimension '" + dimension.name +
                                         "' would not nest in the preceding time dimension '" + previous->name +
                                         "'");
            }
            throw std::runtime_error("Cannot apply: time dimension '" + dimension.name +
                                     "' would have a parent but comes first");
        }
        previous = &dimension;
    }
}

OperandMapping build_operand_mapping(const BinaryMetadata& operand, const BinaryMetadata& result) {
    OperandMapping mapping;
    mapping.operand_size.assign(result.dimensions.size(), 0);
    mapping.result_index.assign(operand.dimensions.size(), -1);
    for (size_t i = 0; i < result.dimensions.size(); ++i) {
        const int64_t j = dimension_index(operand, result.dimensions[i].name);
        if (j >= 0) {
            mapping.operand_size[i] = operand.dimensions[static_cast<size_t>(j)].size;
            mapping.result_index[static_cast<size_t>(j)] = static_cast<int32_t>(i);
        }
    }
    mapping.label_count = static_cast<int64_t>(operand.labels.size());
    mapping.dimension_values.assign(operand.dimensions.size(), 0);
    mapping.row.assign(operand.labels.size(), 0.0);
    return mapping;
}

void compute_operand(const ExpressionNode& operand, OperandMapping& mapping,
                     const std::vector<int64_t>& dimension_values) {
    for (size_t j = 0; j < mapping.result_index.size(); ++j) {
        const int32_t k = mapping.result_index[j];
        // Every operand dimension is a result dimension; an unmatched one is read at 1 rather
        // than at position -1.
        mapping.dimension_values[j] = k < 0 || mapping.operand_size[static_cast<size_t>(k)] == 1
                                          ? 1
                                          : dimension_values[static_cast<size_t>(k)];
    }
    operand.compute_row(mapping.dimension_values, mapping.row);
    check_record_length(mapping.row, mapping.label_count);
}

namespace {

// The operand's coordinates at the parent's coordinates `result`.
void map_coordinates(const OperandMapping& mapping, const std::vector<int64_t>& result, std::vector<int64_t>& operand) {
    operand.resize(mapping.result_index.size());
    for (size_t j = 0; j < mapping.result_index.size(); ++j) {
        const int32_t k = mapping.result_index[j];
        operand[j] = k < 0 || mapping.operand_size[static_cast<size_t>(k)] == 1 ? 1 : result[static_cast<size_t>(k)];
    }
}

// How a parent's run moves an operand.
enum class RunShape {
    // Not at all: one record serves the whole run.
    still,
    // Along the operand's last dimension: the operand's own run.
    along,
    // Along another of its dimensions: its records are scattered.
    scattered,
};

RunShape run_shape(const OperandMapping& mapping, size_t last, int64_t count) {
    if (count == 1 || mapping.operand_size[last] <= 1) {
        return RunShape::still;
    }
    return mapping.result_index.back() == static_cast<int32_t>(last) ? RunShape::along : RunShape::scattered;
}

// Points the operand's coordinates at the start of the parent's run, counts the operand's records
// in it and tells how the run moves the operand; the values of a scattered run are gathered afresh.
[[gnu::noinline]] RunShape start_run(const OperandMapping& mapping, const std::vector<int64_t>& first, int64_t count,
                                     OperandScratch& scratch) {
    map_coordinates(mapping, first, scratch.coordinates);
    const RunShape shape = run_shape(mapping, first.size() - 1, count);
    scratch.records = shape == RunShape::still ? 1 : count;
    scratch.next = 0;
    if (shape == RunShape::scattered) {
        scratch.values.clear();
    }
    return shape;
}

// Checks the operand's records and describes them for the parent.
[[gnu::noinline]] void describe_run(const OperandMapping& mapping, bool repeated, OperandScratch& scratch) {
    check_run_length(scratch.values, scratch.records, mapping.label_count);
    const size_t label_step = mapping.label_count == 1 ? 0 : 1;
    scratch.run = {scratch.values.data(), repeated ? 0 : static_cast<size_t>(mapping.label_count), label_step};
}

// Points the operand's coordinates at the next record of a scattered run; false once every record
// is gathered.
[[gnu::noinline]] bool move_along(const OperandMapping& mapping, const std::vector<int64_t>& first,
                                  OperandScratch& scratch) {
    if (scratch.next == scratch.records) {
        return false;
    }
    const size_t last = first.size() - 1;
    size_t moving = 0;
    while (mapping.result_index[moving] != static_cast<int32_t>(last)) {
        ++moving;
    }
    scratch.coordinates[moving] = first[last] + scratch.next++;
    return true;
}

[[gnu::noinline]] void append_record(const OperandMapping& mapping, OperandScratch& scratch) {
    check_run_length(scratch.record, 1, mapping.label_count);
    scratch.values.insert(scratch.values.end(), scratch.record.begin(), scratch.record.end());
}

}  // namespace

// Every level of a deep tree may stand here at once, so the frame holds only the calls to the
// operand; the rest is done by the functions above, out of line.
void compute_operand_run(const ExpressionNode& operand, const OperandMapping& mapping,
                         const std::vector<int64_t>& first, int64_t count, OperandScratch& scratch) {
    const RunShape shape = start_run(mapping, first, count, scratch);
    if (shape != RunShape::scattered) {
        operand.compute_run(scratch.coordinates, scratch.records, scratch.values);
        describe_run(mapping, shape == RunShape::still, scratch);
        return;
    }
    while (move_along(mapping, first, scratch)) {
        operand.compute_run(scratch.coordinates, 1, scratch.record);
        append_record(mapping, scratch);
    }
    describe_run(mapping, false, scratch);
}

void check_run_length(const std::vector<double>& values, int64_t count, int64_t labels) {
    if (values.size() != static_cast<size_t>(count * labels)) {
        throw_run_length(values.size(), count, labels);
    }
}

void check_record_length(const std::vector<double>& row, int64_t expected) {
    if (row.size() != static_cast<size_t>(expected)) {
        throw_record_length(row.size(), expected);
    }
}

}  // namespace corvane
