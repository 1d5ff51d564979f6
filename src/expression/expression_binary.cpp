/*
 * Implements the node that combines two operand expressions value by value, for arithmetic,
 * comparisons and logical and/or. The constructor checks the operands against each other, merges
 * their dimensions and labels into this node's metadata, and builds one mapping per operand from
 * result coordinates to the operand's own. compute_row asks each operand for its record through
 * that mapping and combines the two rows. compute_run does the same over a run of records through
 * OperandScratch, taking fast loops when an operand is contiguous or a single value. Both paths
 * look in a memo tied to the active save before computing.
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

// The NaN that comparisons and logical operations return when either input is NaN, fixed at
// compile time.
constexpr double quiet_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

bool is_logical(ExpressionBinary::Operation operation) {
    return operation == ExpressionBinary::Operation::LOGICAL_AND ||
           operation == ExpressionBinary::Operation::LOGICAL_OR;
}

// Lists of the same length must hold the same labels; otherwise a single label broadcasts to the
// other side. For example {a,b} with {a,b} gives {a,b}, and {x} with {a,b,c} gives {a,b,c}, while
// {a,b} with {a,c} throws, as do lists of 2 and 3. Two single labels that differ also throw,
// because equal sizes are checked first.
std::vector<std::string> resolve_binary_labels(const std::vector<std::string>& lhs,
                                               const std::vector<std::string>& rhs) {
    if (lhs.size() == rhs.size()) {
        if (lhs != rhs) {
            throw std::runtime_error("Cannot apply: labels have same size " + std::to_string(lhs.size()) +
                                     " but different content");
        }
        return lhs;
    }
    if (lhs.size() == 1) {
        return rhs;
    }
    if (rhs.size() == 1) {
        return lhs;
    }
    throw std::runtime_error("Cannot apply: labels have incompatible sizes " + std::to_string(lhs.size()) + " vs " +
                             std::to_string(rhs.size()));
}

// 1.0 or 0.0, NaN when either side is NaN.
template <typename Predicate>
double truth(double lhs, double rhs, Predicate predicate) {
    // Without this check a comparison involving NaN would be false and give 0.0; here NaN > 1 and
    // AND(NaN, 0) both give NaN.
    if (std::isnan(lhs) || std::isnan(rhs)) {
        return quiet_nan;
    }
    return predicate(lhs, rhs) ? 1.0 : 0.0;
}

// A single label (step 0) serves every label of the result.
template <typename Function>
void combine(const OperandMapping& lhs, const OperandMapping& rhs, std::vector<double>& row, Function function) {
    // With 3 result labels and a left operand of 1 label, i * 0 reads lhs.row[0] for i = 0, 1 and
    // 2, while a 3-label right operand is read at 0, 1 and 2.
    const size_t lhs_step = lhs.label_count == 1 ? 0 : 1;
    const size_t rhs_step = rhs.label_count == 1 ? 0 : 1;
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = function(lhs.row[i * lhs_step], rhs.row[i * rhs_step]);
    }
}

// The run's values, the loops the compiler vectorises first: both operands whole, or one of them
// a single value.
template <typename Function>
void combine_run(const OperandRun& lhs, const OperandRun& rhs, size_t count, size_t labels, double* out,
                 Function function) {
    const size_t total = count * labels;
    // A contiguous run is read at r * labels + l, which is simply i, so its values can be walked
    // straight through.
    const auto whole = [labels](const OperandRun& run) { return run.record_step == labels && run.label_step == 1; };
    const auto single = [](const OperandRun& run) { return run.record_step == 0 && run.label_step == 0; };
    const double* a = lhs.values;
    const double* b = rhs.values;
    if (whole(lhs) && whole(rhs)) {
        for (size_t i = 0; i < total; ++i) {
            out[i] = function(a[i], b[i]);
        }
    } else if (single(lhs) && whole(rhs)) {
        const double x = a[0];
        for (size_t i = 0; i < total; ++i) {
            out[i] = function(x, b[i]);
        }
    } else if (whole(lhs) && single(rhs)) {
        const double y = b[0];
        for (size_t i = 0; i < total; ++i) {
            out[i] = function(a[i], y);
        }
    } else {
        // Other shapes use the full index, such as record step 0 with label step 1 (one record
        // repeated over the run) or a one-label operand with label step 0.
        for (size_t r = 0; r < count; ++r) {
            for (size_t l = 0; l < labels; ++l) {
                out[r * labels + l] =
                    function(a[r * lhs.record_step + l * lhs.label_step], b[r * rhs.record_step + l * rhs.label_step]);
            }
        }
    }
}

}  // namespace

// Per-node scratch for compute_run, held by pointer so the const compute_run can change it.
struct ExpressionBinary::RunState {
    OperandScratch lhs;
    OperandScratch rhs;
    RunMemo memo;
    // The run memo is consulted only when this equals the active save; in this file it is written
    // only through first_collection_visit.
    uint64_t shared_save = 0;
    // Whether the run being computed is remembered: kept here rather than in compute_run's frame,
    // which every level of a deep tree holds at once.
    bool remembering = false;
};

namespace {

// The run's values from both operands' runs; kept out of compute_run, whose frame every level of
// a deep tree holds at once.
[[gnu::noinline]] void combine_operand_runs(ExpressionBinary::Operation operation, const OperandRun& left,
                                            const OperandRun& right, int64_t count, size_t labels,
                                            std::vector<double>& values) {
    using Operation = ExpressionBinary::Operation;
    const auto records = static_cast<size_t>(count);
    // Sized before anything is written through the raw pointer, so out has room for every record
    // and label of the run.
    values.resize(records * labels);
    double* out = values.data();
    switch (operation) {
        case Operation::ADD:
            combine_run(left, right, records, labels, out, [](double a, double b) { return a + b; });
            break;
        case Operation::SUBTRACT:
            combine_run(left, right, records, labels, out, [](double a, double b) { return a - b; });
            break;
        case Operation::MULTIPLY:
            combine_run(left, right, records, labels, out, [](double a, double b) { return a * b; });
            break;
        case Operation::DIVIDE:
            combine_run(left, right, records, labels, out, [](double a, double b) { return a / b; });
            break;
        default:
            combine_run(left, right, records, labels, out,
                        [operation](double a, double b) { return ExpressionBinary::apply(operation, a, b); });
            break;
    }
}

// The record from both operands' records, as combine_operand_runs does for runs.
[[gnu::noinline]] void combine_operand_records(ExpressionBinary::Operation operation, const OperandMapping& lhs,
                                               const OperandMapping& rhs, size_t labels, std::vector<double>& row) {
    using Operation = ExpressionBinary::Operation;
    // Sized to the result's label count; combine broadcasts a one-label operand across it.
    row.resize(labels);
    // The arithmetic gets loops of its own, free of the per-value dispatch.
    switch (operation) {
        case Operation::ADD:
            combine(lhs, rhs, row, [](double a, double b) { return a + b; });
            break;
        case Operation::SUBTRACT:
            combine(lhs, rhs, row, [](double a, double b) { return a - b; });
            break;
        case Operation::MULTIPLY:
            combine(lhs, rhs, row, [](double a, double b) { return a * b; });
            break;
        case Operation::DIVIDE:
            combine(lhs, rhs, row, [](double a, double b) { return a / b; });
            break;
        default:
            combine(lhs, rhs, row,
                    [operation](double a, double b) { return ExpressionBinary::apply(operation, a, b); });
            break;
    }
}

}  // namespace

// set_depth runs first, so a tree that is too deep is refused before any metadata work. The
// operand mappings come last because they are built against the final merged metadata.
ExpressionBinary::ExpressionBinary(Operation operation, std::shared_ptr<ExpressionNode> lhs,
                                   std::shared_ptr<ExpressionNode> rhs)
    : operation_(operation), lhs_(std::move(lhs)), rhs_(std::move(rhs)), run_(std::make_unique<RunState>()) {
    set_depth({lhs_.get(), rhs_.get()});
    const BinaryMetadata& left = lhs_->metadata();
    const BinaryMetadata& right = rhs_->metadata();
    // Logical operations skip the unit check: 'm' against 's' throws for ADD but not for
    // LOGICAL_AND.
    if (!is_logical(operation_) && left.unit != right.unit) {
        throw std::runtime_error("Cannot apply: units differ ('" + left.unit + "' vs '" + right.unit + "')");
    }
    validate_dimension_compatibility(left, right);
    metadata_ = merge_binary_metadata(left, right, resolve_binary_labels(left.labels, right.labels));
    // A logical result is 1.0, 0.0 or NaN, so it carries no unit.
    if (is_logical(operation_)) {
        metadata_.unit.clear();
    }
    metadata_.validate();
    check_time_dimensions_nest(metadata_);
    lhs_mapping_ = build_operand_mapping(left, metadata_);
    rhs_mapping_ = build_operand_mapping(right, metadata_);
}

ExpressionBinary::~ExpressionBinary() {
    // Operands go through release_operands instead of plain member destruction. It queues nested
    // nodes, so a long chain is torn down in a loop rather than by one nested destructor call per
    // level.
    release_operands({&lhs_, &rhs_});
}

const BinaryMetadata& ExpressionBinary::metadata() const {
    return metadata_;
}

// Arithmetic follows IEEE doubles, so dividing by zero gives an infinity or NaN instead of
// throwing.
double ExpressionBinary::apply(Operation operation, double lhs, double rhs) {
    switch (operation) {
        case Operation::ADD:
            return lhs + rhs;
        case Operation::SUBTRACT:
            return lhs - rhs;
        case Operation::MULTIPLY:
            return lhs * rhs;
        case Operation::DIVIDE:
            return lhs / rhs;
        case Operation::GREATER:
            return truth(lhs, rhs, [](double a, double b) { return a > b; });
        case Operation::LESS:
            return truth(lhs, rhs, [](double a, double b) { return a < b; });
        case Operation::GREATER_EQUAL:
            return truth(lhs, rhs, [](double a, double b) { return a >= b; });
        case Operation::LESS_EQUAL:
            return truth(lhs, rhs, [](double a, double b) { return a <= b; });
        case Operation::EQUAL:
            return truth(lhs, rhs, [](double a, double b) { return a == b; });
        case Operation::NOT_EQUAL:
            return truth(lhs, rhs, [](double a, double b) { return a != b; });
        case Operation::LOGICAL_AND:
            return truth(lhs, rhs, [](double a, double b) { return a != 0.0 && b != 0.0; });
        case Operation::LOGICAL_OR:
            return truth(lhs, rhs, [](double a, double b) { return a != 0.0 || b != 0.0; });
    }
    // Reached only for a value outside the listed operations.
    throw std::runtime_error("Cannot apply: unhandled ExpressionBinary::Operation variant");
}

void ExpressionBinary::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    // Hits only while a save is active and the coordinates match the last record remembered.
    if (memo_.recall(dimension_values, row)) {
        return;
    }
    // Each operand fills its mapping's row, and compute_operand refuses a record of the wrong
    // length before combine reads it.
    compute_operand(*lhs_, lhs_mapping_, dimension_values);
    compute_operand(*rhs_, rhs_mapping_, dimension_values);
    combine_operand_records(operation_, lhs_mapping_, rhs_mapping_, metadata_.labels.size(), row);
    memo_.remember(dimension_values, row);
}

void ExpressionBinary::compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                   std::vector<double>& values) const {
    RunState& run = *run_;
    const uint64_t save = active_save();
    // Decided once per call and kept in the run state, so the remember step below follows the same
    // choice.
    run.remembering = save != 0 && run.shared_save == save;
    if (run.remembering && run.memo.recall(save, dimension_values, count, values)) {
        return;
    }
    // Left, then right, fill their scratch; scratch.run then tells combine_operand_runs how to
    // index each operand.
    compute_operand_run(*lhs_, lhs_mapping_, dimension_values, count, run.lhs);
    compute_operand_run(*rhs_, rhs_mapping_, dimension_values, count, run.rhs);
    combine_operand_runs(operation_, run.lhs.run, run.rhs.run, count, metadata_.labels.size(), values);
    if (run.remembering) {
        run.memo.remember(active_save(), dimension_values, count, values);
    }
}

void ExpressionBinary::collect_input_files(std::vector<BinaryFile*>& files) const {
    // Operands are visited only when first_collection_visit returns true for this node's flag and
    // save id.
    if (first_collection_visit(collected_, run_->shared_save)) {
        lhs_->collect_input_files(files);
        rhs_->collect_input_files(files);
    }
}

}  // namespace corvane
