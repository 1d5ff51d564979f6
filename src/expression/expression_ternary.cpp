/*
 * Builds and evaluates the element-wise if-else node of an expression tree: at each label a
 * nonzero condition picks the if_true value, zero picks if_false, and NaN gives NaN. The
 * constructor checks units and dimensions, merges the three operands' labels and metadata into the
 * node's own, and builds one OperandMapping per operand against that merged metadata. compute_row
 * computes all three operands through their mappings, then choose combines their rows,
 * broadcasting any operand that has a single label across the others.
 */
#include <bit>
#include <cmath>
#include <stdexcept>

#include "corvane/expression.h"
#include "expression/save_session.h"
#include "expression/broadcasting.h"
#include "expression/release_operands.h"

namespace corvane {

namespace {

// Returned by apply whenever the condition is NaN.
constexpr double quiet_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

// The record from the operands' records; kept out of compute_row, whose frame every level of a
// deep tree holds at once.
[[gnu::noinline]] void choose(ExpressionTernary::Operation operation, const OperandMapping& condition,
                              const OperandMapping& if_true, const OperandMapping& if_false, size_t labels,
                              std::vector<double>& row) {
    row.resize(labels);
    // An operand with one label is broadcast: its step is 0, so every output label reads its
    // row[0]; with a condition of one label and branches of three, c is 0 while t and f are 1.
    const auto step = [](const OperandMapping& mapping) { return mapping.label_count == 1 ? size_t{0} : size_t{1}; };
    const size_t c = step(condition);
    const size_t t = step(if_true);
    const size_t f = step(if_false);
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = ExpressionTernary::apply(operation, condition.row[i * c], if_true.row[i * t], if_false.row[i * f]);
    }
}

}  // namespace

std::vector<std::string> resolve_ternary_labels(const std::vector<std::string>& condition,
                                                const std::vector<std::string>& if_true,
                                                const std::vector<std::string>& if_false) {
    const std::vector<std::string>* first = nullptr;
    for (const auto* labels : {&condition, &if_true, &if_false}) {
        // A set of zero or one label does not constrain the result and is skipped.
        if (labels->size() <= 1) {
            continue;
        }
        if (!first) {
            first = labels;
        } else if (*labels != *first) {
            throw std::runtime_error(
                "Cannot apply: labels are incompatible across operands (non-singleton label sets must match)");
        }
    }
    // With no set above one label, if_true's labels are kept; with condition {a} and both branches
    // {x, y}, the result is {x, y}.
    return first ? *first : if_true;
}

// Dimensions in the order condition, if_true, if_false, each at the largest size any operand
// gives it; version, unit and (failing a time dimension elsewhere) the start from if_true.
BinaryMetadata merge_ternary_metadata(const BinaryMetadata& condition, const BinaryMetadata& if_true,
                                      const BinaryMetadata& if_false, std::vector<std::string> labels) {
    const BinaryMetadata* operands[] = {&condition, &if_true, &if_false};
    BinaryMetadata merged;
    merged.version = if_true.version;
    merged.unit = if_true.unit;
    merged.labels = std::move(labels);
    merged.initial_datetime = if_true.initial_datetime;
    // The start time comes from the first of if_true, if_false and condition that has a time
    // dimension, an order unlike the dimension order below.
    for (const BinaryMetadata* operand : {&if_true, &if_false, &condition}) {
        if (operand->number_of_time_dimensions() > 0) {
            merged.initial_datetime = operand->initial_datetime;
            break;
        }
    }
    for (const BinaryMetadata* operand : operands) {
        for (const auto& dimension : operand->dimensions) {
            // A name already merged is skipped, so each dimension appears once, placed where it is
            // first met.
            if (dimension_index(merged, dimension.name) >= 0) {
                continue;
            }
            Dimension added = dimension;
            for (const BinaryMetadata* other : operands) {
                const int64_t index = dimension_index(*other, dimension.name);
                if (index >= 0) {
                    added.size = std::max(added.size, other->dimensions[static_cast<size_t>(index)].size);
                }
            }
            merged.dimensions.push_back(std::move(added));
        }
    }
    // Parent indices copied from an operand point into that operand's dimension list, so each is
    // looked up again by name in the merged list, from the first operand in condition, if_true,
    // if_false order that holds the dimension, and set to -1 when it has no parent.
    for (auto& dimension : merged.dimensions) {
        if (!dimension.time_properties) {
            continue;
        }
        for (const BinaryMetadata* operand : operands) {
            const int64_t index = dimension_index(*operand, dimension.name);
            if (index >= 0) {
                const std::string parent = parent_name(*operand, operand->dimensions[static_cast<size_t>(index)]);
                dimension.time_properties->parent_dimension_index =
                    parent.empty() ? -1 : dimension_index(merged, parent);
                break;
            }
        }
    }
    return merged;
}

ExpressionTernary::ExpressionTernary(Operation operation, std::shared_ptr<ExpressionNode> condition,
                                     std::shared_ptr<ExpressionNode> if_true,
                                     std::shared_ptr<ExpressionNode> if_false)
    : operation_(operation),
      condition_(std::move(condition)),
      if_true_(std::move(if_true)),
      if_false_(std::move(if_false)) {
    set_depth({condition_.get(), if_true_.get(), if_false_.get()});
    const BinaryMetadata& c = condition_->metadata();
    const BinaryMetadata& t = if_true_->metadata();
    const BinaryMetadata& f = if_false_->metadata();
    // Only the branches must share a unit; the condition's unit is never compared.
    if (t.unit != f.unit) {
        throw std::runtime_error("Cannot apply: units differ ('" + t.unit + "' vs '" + f.unit + "')");
    }
    validate_dimension_compatibility(c, t);
    validate_dimension_compatibility(t, f);
    validate_dimension_compatibility(c, f);
    metadata_ = merge_ternary_metadata(c, t, f, resolve_ternary_labels(c.labels, t.labels, f.labels));
    metadata_.validate();
    check_time_dimensions_nest(metadata_);
    // The mappings are built against the merged metadata, so they must come after it is set and
    // validated.
    condition_mapping_ = build_operand_mapping(c, metadata_);
    if_true_mapping_ = build_operand_mapping(t, metadata_);
    if_false_mapping_ = build_operand_mapping(f, metadata_);
}

ExpressionTernary::~ExpressionTernary() {
    // The operands go to release_operands so that destroying a deep tree does not recurse through
    // each level's destructor.
    release_operands({&condition_, &if_true_, &if_false_});
}

const BinaryMetadata& ExpressionTernary::metadata() const {
    return metadata_;
}

double ExpressionTernary::apply(Operation operation, double condition, double if_true, double if_false) {
    if (operation != Operation::IFELSE) {
        throw std::runtime_error("Cannot apply: unhandled ExpressionTernary::Operation variant");
    }
    // A NaN condition gives NaN even when both branches hold the same value.
    if (std::isnan(condition)) {
        return quiet_nan;
    }
    // Any nonzero value, negatives and infinities included, picks if_true; -0.0 compares equal to
    // 0.0 and picks if_false.
    return condition != 0.0 ? if_true : if_false;
}

void ExpressionTernary::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    // A recalled record skips all three operands.
    if (memo_.recall(dimension_values, row)) {
        return;
    }
    // All three operands are computed for every record, whatever the condition holds; choose then
    // reads the rows left in the mappings.
    compute_operand(*condition_, condition_mapping_, dimension_values);
    compute_operand(*if_true_, if_true_mapping_, dimension_values);
    compute_operand(*if_false_, if_false_mapping_, dimension_values);
    choose(operation_, condition_mapping_, if_true_mapping_, if_false_mapping_, metadata_.labels.size(), row);
    memo_.remember(dimension_values, row);
}

void ExpressionTernary::collect_input_files(std::vector<BinaryFile*>& files) const {
    // first_collection_visit marks the node with the collecting session's id, so a subtree held by
    // several parents is walked once per collection; outside a collection it always returns true.
    if (first_collection_visit(collected_)) {
        condition_->collect_input_files(files);
        if_true_->collect_input_files(files);
        if_false_->collect_input_files(files);
    }
}

}  // namespace corvane
