#ifndef CORVANE_EXPRESSION_AGGREGATION_H
#define CORVANE_EXPRESSION_AGGREGATION_H

#include "corvane/export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/aggregation_operation.h"
#include "corvane/binary_metadata.h"
#include "corvane/expression.h"

namespace corvane {

// The operand with one dimension folded away: each value is the reduction of the operand's values
// along that dimension at the same other coordinates, over exactly the positions that are records
// of the operand. Removing the first time dimension starts the result at the beginning of that
// dimension's first period, so every period of the result is computed.
class CORVANE_EXPORT ExpressionAggregate : public ExpressionNode {
public:
    using Operation = AggregationOperation;

    // Throws std::runtime_error for a parameter the operation does not take, a dimension the
    // operand lacks, and metadata that does not validate.
    ExpressionAggregate(Operation operation, std::shared_ptr<ExpressionNode> operand, std::string dimension,
                        std::optional<double> parameter);
    ~ExpressionAggregate() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    // Folding another dimension than the last, the run's records are computed together, reading
    // the operand in its file order; otherwise record by record.
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    struct CORVANE_NO_EXPORT Evaluation;

    Operation operation_;
    std::shared_ptr<ExpressionNode> operand_;
    std::string dimension_;
    std::optional<double> parameter_;
    BinaryMetadata metadata_;
    int32_t dimension_index_ = -1;
    // Per operand dimension: its index among the result's, -1 for the folded one.
    std::vector<int32_t> result_index_;
    // Scratch, and the records already computed in the running save.
    std::unique_ptr<Evaluation> evaluation_;
};

// The labels of each record folded into one value, under the label named after the operation.
class CORVANE_EXPORT ExpressionAggregateAgents : public ExpressionNode {
public:
    using Operation = AggregationOperation;

    // Throws std::runtime_error for a parameter the operation does not take and an operation
    // outside the enumeration.
    ExpressionAggregateAgents(Operation operation, std::shared_ptr<ExpressionNode> operand,
                              std::optional<double> parameter);
    ~ExpressionAggregateAgents() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    struct CORVANE_NO_EXPORT Evaluation;

    Operation operation_;
    std::shared_ptr<ExpressionNode> operand_;
    std::optional<double> parameter_;
    BinaryMetadata metadata_;
    std::unique_ptr<Evaluation> evaluation_;
};

// Some of the operand's labels, in a chosen order.
class CORVANE_EXPORT ExpressionSelectAgents : public ExpressionNode {
public:
    // Throws std::runtime_error for a label the operand lacks, an empty list and a label listed
    // twice.
    ExpressionSelectAgents(std::shared_ptr<ExpressionNode> operand, std::vector<std::string> labels);
    ~ExpressionSelectAgents() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    std::shared_ptr<ExpressionNode> operand_;
    BinaryMetadata metadata_;
    // Per selected label: its position among the operand's.
    std::vector<uint64_t> indices_;
    mutable std::vector<double> operand_row_;
    mutable RecordMemo memo_;
};

// The operand with some labels renamed; values unchanged.
class CORVANE_EXPORT ExpressionRenameAgents : public ExpressionNode {
public:
    // Throws std::runtime_error for an old label given twice or missing from the operand, and for
    // two labels left with one name.
    ExpressionRenameAgents(std::shared_ptr<ExpressionNode> operand,
                           std::vector<std::pair<std::string, std::string>> renames);
    ~ExpressionRenameAgents() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    std::shared_ptr<ExpressionNode> operand_;
    BinaryMetadata metadata_;
};

}  // namespace corvane

#endif
