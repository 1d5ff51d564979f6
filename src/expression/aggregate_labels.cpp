/*
 * Defines an expression node that reduces the label values of each operand record to a single
 * value, labelled with the operation's name. compute_row asks the memo first; on a miss it has the
 * operand fill operand_row, then fold adds every value to one reducer slot, writes the one result
 * into the caller's row and remembers it under the coordinates. The Evaluation is reached through
 * a pointer from const methods, so its reducer, operand row and memo are scratch shared by every
 * call on the node.
 */
#include <stdexcept>
#include <utility>

#include "corvane/expression_aggregation.h"
#include "expression/aggregate_reduction.h"
#include "expression/label_checks.h"
#include "expression/release_operands.h"

namespace corvane {

struct ExpressionAggregateAgents::Evaluation {
    Evaluation(Operation operation, std::optional<double> parameter, size_t labels)
        : reducer(operation, parameter), operand_row(labels, 0.0) {}

    // The operand's record folded into `row`; kept out of compute_row, whose frame every level of
    // a deep tree holds at once.
    [[gnu::noinline]] void fold(const std::vector<int64_t>& coordinates, std::vector<double>& row) {
        reducer.reset(1);
        // Every label value goes to slot 0; the reducer skips NaN, so a record of only NaN values
        // gives NaN.
        for (const double value : operand_row) {
            reducer.add(0, value);
        }
        row.resize(1);
        reducer.finish(row);
        memo.remember(coordinates, row);
    }

    AggregationReducer reducer;
    std::vector<double> operand_row;
    RecordMemo memo;
};

ExpressionAggregateAgents::ExpressionAggregateAgents(Operation operation, std::shared_ptr<ExpressionNode> operand,
                                                     std::optional<double> parameter)
    : operation_(operation), operand_(std::move(operand)), parameter_(parameter) {
    set_depth({operand_.get()});
    validate_aggregation_parameter(operation_, parameter_, "aggregate_agents");
    metadata_ = operand_->metadata();
    // One label replaces all of the operand's, such as a single "max"; the dimensions and the rest
    // of the metadata stay the operand's.
    metadata_.labels = {aggregation_label(operation_)};
    validate_metadata(metadata_);
    evaluation_ = std::make_unique<Evaluation>(operation_, parameter_, operand_->metadata().labels.size());
}

ExpressionAggregateAgents::~ExpressionAggregateAgents() {
    release_operands({&operand_});
}

const BinaryMetadata& ExpressionAggregateAgents::metadata() const {
    return metadata_;
}

void ExpressionAggregateAgents::compute_row(const std::vector<int64_t>& dimension_values,
                                            std::vector<double>& row) const {
    Evaluation& evaluation = *evaluation_;
    if (evaluation.memo.recall(dimension_values, row)) {
        return;
    }
    operand_->compute_row(dimension_values, evaluation.operand_row);
    evaluation.fold(dimension_values, row);
}

void ExpressionAggregateAgents::collect_input_files(std::vector<BinaryFile*>& files) const {
    operand_->collect_input_files(files);
}

Expression Expression::aggregate_agents(AggregationOperation operation, std::optional<double> parameter) const {
    return Expression(std::make_shared<ExpressionAggregateAgents>(operation, root, parameter));
}

}  // namespace corvane
