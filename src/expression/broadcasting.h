#ifndef CORVANE_SRC_EXPRESSION_BROADCASTING_H
#define CORVANE_SRC_EXPRESSION_BROADCASTING_H

#include <string>
#include <vector>

#include "corvane/expression.h"

namespace corvane {

// Refuses two operands whose same-named dimensions differ in size (other than 1 against n, and
// never for a time dimension), in being time dimensions, in their time properties, or, when both
// have time dimensions, in their start datetime. Messages name the first operand "lhs" and the second "rhs".
void validate_dimension_compatibility(const BinaryMetadata& lhs, const BinaryMetadata& rhs);

// The left operand's dimensions, widened where the right one is larger, then the right operand's
// other dimensions; version and unit from the left.
BinaryMetadata merge_binary_metadata(const BinaryMetadata& lhs, const BinaryMetadata& rhs,
                                     std::vector<std::string> labels);

// The index of the dimension named `name`, -1 when there is none.
int64_t dimension_index(const BinaryMetadata& metadata, const std::string& name);
// The name of a time dimension's parent, empty when it has none.
std::string parent_name(const BinaryMetadata& metadata, const Dimension& dimension);

// Merging can line up time dimensions that do not nest (a first time dimension of one operand
// behind the other's); the record order needs each to nest in the time dimension before it.
void check_time_dimensions_nest(const BinaryMetadata& merged);

// The labels of a conditional: lists of more than one label must be equal, single labels broadcast.
std::vector<std::string> resolve_ternary_labels(const std::vector<std::string>& condition,
                                                const std::vector<std::string>& if_true,
                                                const std::vector<std::string>& if_false);
BinaryMetadata merge_ternary_metadata(const BinaryMetadata& condition, const BinaryMetadata& if_true,
                                      const BinaryMetadata& if_false, std::vector<std::string> labels);

OperandMapping build_operand_mapping(const BinaryMetadata& operand, const BinaryMetadata& result);

// Refuses an operand record of another length than its metadata promises, so that no node reads
// beyond a record's end.
void check_record_length(const std::vector<double>& row, int64_t expected);

// Asks `operand` for its record at the result coordinates `dimension_values`, into the mapping's
// row, and checks that the record has the promised length.
void compute_operand(const ExpressionNode& operand, OperandMapping& mapping,
                     const std::vector<int64_t>& dimension_values);

// An operand's values over a run of its parent: value `l` of record `r` is
// values[r * record_step + l * label_step]. A step of 0 repeats the one record or label.
struct OperandRun {
    const double* values;
    size_t record_step;
    size_t label_step;
};

// Scratch of one operand's run evaluation, kept by its parent node.
struct OperandScratch {
    std::vector<int64_t> coordinates;
    std::vector<double> values;
    std::vector<double> record;
    // The operand's values over the parent's run, in `values`.
    OperandRun run{};
    // The operand's records in the parent's run, and of a scattered run the one gathered next.
    int64_t records = 0;
    int64_t next = 0;
};

// Asks `operand` for its values over the parent's run of `count` records from `first`, into
// `scratch.run`: one run when the operand's last dimension is the parent's, one record when the
// run does not move the operand, and record by record otherwise.
void compute_operand_run(const ExpressionNode& operand, const OperandMapping& mapping,
                         const std::vector<int64_t>& first, int64_t count, OperandScratch& scratch);

// Refuses a run of another length than `count` records of `labels` values.
void check_run_length(const std::vector<double>& values, int64_t count, int64_t labels);

}  // namespace corvane

#endif
