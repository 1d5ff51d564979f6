/*
 * Builds and evaluates a one-operand node that applies a single operation, such as negation, abs,
 * sqrt, log, exp or logical not, to every label of its operand's records. compute_row works a
 * record at a time through a reused operand buffer and a record memo; compute_run works a whole
 * run and memoizes it only when collection found the node shared within the active save. Only
 * LOGICAL_NOT keeps metadata of its own, with the unit cleared; every other operation reports its
 * operand's metadata unchanged.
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

constexpr double quiet_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

// One operation over a whole record; the switch stays outside the loop over labels.
template <typename Function>
void apply_to_all(const std::vector<double>& operand, std::vector<double>& row, Function function) {
    // Runs over operand.size(), so the caller must have sized row to at least that.
    for (size_t i = 0; i < operand.size(); ++i) {
        row[i] = function(operand[i]);
    }
}

// The operation over the operand's values, into `values`.
void apply_to_values(ExpressionUnary::Operation operation, const std::vector<double>& operand,
                     std::vector<double>& values) {
    using Operation = ExpressionUnary::Operation;
    values.resize(operand.size());
    switch (operation) {
        // NEGATE and ABS get loops of their own with the operation inlined; the rest go through
        // apply, which switches on the operation for each value.
        case Operation::NEGATE:
            apply_to_all(operand, values, [](double x) { return -x; });
            break;
        case Operation::ABS:
            apply_to_all(operand, values, [](double x) { return std::fabs(x); });
            break;
        default:
            apply_to_all(operand, values, [operation](double x) { return ExpressionUnary::apply(operation, x); });
            break;
    }
}

// The record and the run from the operand's, checked first; kept out of compute_row and
// compute_run, whose frames every level of a deep tree holds at once.
[[gnu::noinline]] void apply_to_record(ExpressionUnary::Operation operation, const std::vector<double>& operand,
                                       int64_t labels, std::vector<double>& row) {
    // A record of the wrong length is reported before anything is written into row.
    check_record_length(operand, labels);
    apply_to_values(operation, operand, row);
}

[[gnu::noinline]] void apply_to_run(ExpressionUnary::Operation operation, const std::vector<double>& operand,
                                    int64_t count, int64_t labels, std::vector<double>& values) {
    check_run_length(operand, count, labels);
    apply_to_values(operation, operand, values);
}

}  // namespace

// Per-node run state: the operand's run buffer, the run memo, and the id of the save in which this
// node was found shared.
struct ExpressionUnary::RunState {
    std::vector<double> operand_values;
    RunMemo memo;
    // Set by collect_input_files when a second visit in one collection reaches this node; 0 until
    // then.
    uint64_t shared_save = 0;
};

ExpressionUnary::ExpressionUnary(Operation operation, std::shared_ptr<ExpressionNode> operand)
    : operation_(operation), operand_(std::move(operand)), operand_metadata_(&operand_->metadata()),
      run_(std::make_unique<RunState>()) {
    set_depth({operand_.get()});
    // The buffer's size stands for the operand's label count in compute_row and compute_run.
    operand_row_.resize(operand_metadata_->labels.size(), 0.0);
    if (operation_ == Operation::LOGICAL_NOT) {
        // Logical not yields 0 or 1, which carry no unit, so it keeps a copy of the operand's
        // metadata with the unit cleared.
        metadata_ = *operand_metadata_;
        metadata_.unit.clear();
    }
}

ExpressionUnary::~ExpressionUnary() {
    release_operands({&operand_});
}

const BinaryMetadata& ExpressionUnary::metadata() const {
    // operand_metadata_ points into the operand, which this node holds for its whole life.
    return operation_ == Operation::LOGICAL_NOT ? metadata_ : *operand_metadata_;
}

double ExpressionUnary::apply(Operation operation, double value) {
    switch (operation) {
        case Operation::NEGATE:
            return -value;
        case Operation::ABS:
            return std::fabs(value);
        case Operation::SQRT:
            return std::sqrt(value);
        case Operation::LOG:
            return std::log(value);
        case Operation::EXP:
            return std::exp(value);
        case Operation::LOGICAL_NOT:
            // NaN stays NaN rather than counting as nonzero; 0.0 and -0.0 both give 1.0.
            if (std::isnan(value)) {
                return quiet_nan;
            }
            return value == 0.0 ? 1.0 : 0.0;
    }
    // Reached only for a value outside the listed operations.
    throw std::runtime_error("Cannot apply: unhandled ExpressionUnary::Operation variant");
}

void ExpressionUnary::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    if (memo_.recall(dimension_values, row)) {
        return;
    }
    const auto labels = static_cast<int64_t>(operand_row_.size());
    // operand_row_ is a member buffer reused across calls.
    operand_->compute_row(dimension_values, operand_row_);
    apply_to_record(operation_, operand_row_, labels, row);
    memo_.remember(dimension_values, row);
}

void ExpressionUnary::compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                  std::vector<double>& values) const {
    RunState& run = *run_;
    const uint64_t save = active_save();
    // Runs are memoized only while a save is active and this node was found shared in that save;
    // outside a save active_save() is 0 and nothing is remembered, and entries carry the save id
    // so one left by another save does not match.
    const bool shared = save != 0 && run.shared_save == save;
    if (shared && run.memo.recall(save, dimension_values, count, values)) {
        return;
    }
    const auto labels = static_cast<int64_t>(operand_row_.size());
    operand_->compute_run(dimension_values, count, run.operand_values);
    apply_to_run(operation_, run.operand_values, count, labels, values);
    if (shared) {
        run.memo.remember(save, dimension_values, count, values);
    }
}

void ExpressionUnary::collect_input_files(std::vector<BinaryFile*>& files) const {
    // The two-argument form stores the session id in shared_save when this node is reached again
    // in the same collection, that is, when several parents hold it.
    if (first_collection_visit(collected_, run_->shared_save)) {
        operand_->collect_input_files(files);
    }
}

}  // namespace corvane
