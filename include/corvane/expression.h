#ifndef CORVANE_EXPRESSION_H
#define CORVANE_EXPRESSION_H

#include "corvane/export.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/aggregation_operation.h"
#include "corvane/binary_file.h"
#include "corvane/binary_metadata.h"

namespace corvane {

struct SaveSession;

// One node of an expression tree. A node's metadata is fixed when it is built (every check of
// compatibility happens then); values are computed only while `Expression::save` runs. Nodes are
// never changed after construction, so one node may serve several parents and several handles.
class CORVANE_EXPORT ExpressionNode {
public:
    virtual ~ExpressionNode();
    // Describes every record the node produces.
    virtual const BinaryMetadata& metadata() const = 0;
    // The record at `dimension_values` (one 1-based coordinate per dimension of `metadata()`, in
    // its order) into `row`, which ends up with exactly one value per label. Const, but nodes
    // overwrite scratch members: one tree is evaluated by one thread at a time.
    virtual void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const = 0;
    // `count` records along the last dimension, from `dimension_values` on (its last coordinate
    // rising by one per record), into `values`, record after record: count x labels values. A save
    // asks for runs so that a node works on many records per call; the results are those of
    // compute_row, bit for bit. The default asks compute_row record by record, so a node that
    // computes single records needs nothing else.
    virtual void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                             std::vector<double>& values) const;
    // Appends the files the subtree reads, depth first and left to right, duplicates kept.
    virtual void collect_input_files(std::vector<BinaryFile*>& files) const = 0;

    // The deepest tree a node may top. Evaluation and the collection of input files recurse
    // once per level, in small frames whatever the build type: a tree at the limit saves in under
    // 200 KiB of stack, with sanitizers too, so a thread with a 320 KiB stack is enough.
    static constexpr int64_t max_depth = 800;
    // Nodes on the longest path from this one down to a leaf, both counted; a leaf has 1.
    int64_t depth() const { return depth_; }

protected:
    // Fixes the depth of a node over `operands`; throws when it would exceed `max_depth`. Every
    // node with operands calls it first thing in its constructor.
    void set_depth(std::initializer_list<const ExpressionNode*> operands);

private:
    int64_t depth_ = 1;
};

// A node's last record within the running save. While a save runs every node is a pure function
// of its coordinates, so a node asked twice for one record (shared by several parents) computes
// it once. Outside a save nothing is remembered.
class CORVANE_EXPORT RecordMemo {
public:
    // True, with `row` holding the remembered record, when the running save has computed the
    // record at `coordinates` last.
    bool recall(const std::vector<int64_t>& coordinates, std::vector<double>& row) const;
    void remember(const std::vector<int64_t>& coordinates, const std::vector<double>& row);

private:
    uint64_t save_ = 0;
    std::vector<int64_t> coordinates_;
    std::vector<double> row_;
};

// A small value handle on a tree of nodes; copies share the tree.
class CORVANE_EXPORT Expression {
public:
    // A leaf for the file's base path; the object itself is neither opened nor read.
    explicit Expression(const BinaryFile& file);
    explicit Expression(std::shared_ptr<ExpressionNode> root);

    // The description of the file `save` writes.
    const BinaryMetadata& metadata() const;

    // Writes the result as the binary data file `path` (+ ".cvn", ".toml"), record after record in
    // file order. Refuses an output that is one of the inputs, and an input whose side file no
    // longer matches the metadata its leaf was built with. Every file is closed again on return.
    void save(const std::string& path) const;

    // Aggregation and label builders (nodes in corvane/expression_aggregation.h): each makes one
    // node over `root`, checks its arguments now and leaves this handle unchanged.
    // The values along `dimension` folded away; the other dimensions stay.
    Expression aggregate(const std::string& dimension, AggregationOperation operation,
                         std::optional<double> parameter = std::nullopt) const;
    // The labels of each record folded into one, named after the operation.
    Expression aggregate_agents(AggregationOperation operation, std::optional<double> parameter = std::nullopt) const;
    // The listed labels, in the listed order.
    Expression select_agents(const std::vector<std::string>& labels) const;
    // Each old label renamed in place; pairs of old and new names.
    Expression rename_agents(const std::vector<std::pair<std::string, std::string>>& renames) const;

    std::shared_ptr<ExpressionNode> root;
};

// A binary data file as an operand. Its metadata is read from the side file when built; the data
// file is opened only by a save.
class CORVANE_EXPORT ExpressionFile : public ExpressionNode {
public:
    explicit ExpressionFile(const std::string& path);
    ~ExpressionFile() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    friend struct SaveSession;
    void read_record(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const;
    void read_run(const std::vector<int64_t>& dimension_values, int64_t count, std::vector<double>& values) const;
    const ExpressionFile& source() const;

    BinaryMetadata metadata_;
    mutable BinaryFile file_;
    // Reused record after record; `slots_` point at its values in dimension order, so setting a
    // coordinate hashes nothing.
    mutable DimensionValues dimension_values_;
    std::vector<int64_t*> slots_;
    mutable RecordMemo memo_;
    mutable uint64_t collected_ = 0;  // the save whose collection reached this node last
    // During a save: the leaf whose open file serves every leaf of the same data file.
    mutable const ExpressionFile* source_ = nullptr;
    mutable uint64_t source_save_ = 0;
};

// A constant, shaped like the expression it is combined with.
class CORVANE_EXPORT ExpressionScalar : public ExpressionNode {
public:
    ExpressionScalar(double value, BinaryMetadata metadata);
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    double value_;
    BinaryMetadata metadata_;
};

// One-operand operations, label by label at the same coordinates.
class CORVANE_EXPORT ExpressionUnary : public ExpressionNode {
public:
    enum class Operation : int32_t {
        NEGATE = 0,
        ABS = 1,
        SQRT = 2,
        LOG = 3,
        EXP = 4,
        // 1.0 for zero, 0.0 otherwise, NaN for NaN.
        LOGICAL_NOT = 5,
    };

    // Builds on the operand's metadata; logical not empties the unit.
    ExpressionUnary(Operation operation, std::shared_ptr<ExpressionNode> operand);
    ~ExpressionUnary() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

    // An operation value outside the enumeration throws.
    static double apply(Operation operation, double value);

private:
    Operation operation_;
    std::shared_ptr<ExpressionNode> operand_;
    // The operand's metadata object, taken when built: asking the operand on every call would
    // walk down a chain of unary nodes, and building such a chain would be quadratic.
    const BinaryMetadata* operand_metadata_;
    // Only for logical not; every other operation has the operand's metadata.
    BinaryMetadata metadata_;
    mutable std::vector<double> operand_row_;
    mutable RecordMemo memo_;
    // Scratch of run evaluation, and the last run of a node that several parents share.
    struct RunState;
    std::unique_ptr<RunState> run_;
    mutable uint64_t collected_ = 0;  // the save whose collection reached this node last
};

// How one operand of a broadcasting node reads the node's coordinates: a dimension of size 1 is
// read at 1, a dimension the operand lacks is not passed, and a single label serves every label.
struct CORVANE_EXPORT OperandMapping {
    // Per result dimension: the operand's size of it, 0 when the operand lacks it.
    std::vector<int64_t> operand_size;
    // Per operand dimension: its index among the result's dimensions.
    std::vector<int32_t> result_index;
    int64_t label_count = 0;
    // Scratch: the operand's coordinates and record.
    std::vector<int64_t> dimension_values;
    std::vector<double> row;
};

// Two-operand operations with broadcasting of dimensions and labels.
class CORVANE_EXPORT ExpressionBinary : public ExpressionNode {
public:
    enum class Operation : int32_t {
        ADD = 0,
        SUBTRACT = 1,
        MULTIPLY = 2,
        DIVIDE = 3,
        // Comparisons and logical connectives give 1.0 or 0.0, and NaN when an operand is NaN.
        GREATER = 4,
        LESS = 5,
        GREATER_EQUAL = 6,
        LESS_EQUAL = 7,
        EQUAL = 8,
        NOT_EQUAL = 9,
        LOGICAL_AND = 10,
        LOGICAL_OR = 11,
    };

    // Checks that the operands combine (units, dimension sizes, time dimensions, start datetime,
    // labels) and merges their metadata; throws std::runtime_error at the first failed check.
    ExpressionBinary(Operation operation, std::shared_ptr<ExpressionNode> lhs, std::shared_ptr<ExpressionNode> rhs);
    ~ExpressionBinary() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

    // An operation value outside the enumeration throws.
    static double apply(Operation operation, double lhs, double rhs);

private:
    Operation operation_;
    std::shared_ptr<ExpressionNode> lhs_;
    std::shared_ptr<ExpressionNode> rhs_;
    BinaryMetadata metadata_;
    mutable OperandMapping lhs_mapping_;
    mutable OperandMapping rhs_mapping_;
    mutable RecordMemo memo_;
    // Scratch of run evaluation, and the last run of a node that several parents share.
    struct RunState;
    std::unique_ptr<RunState> run_;
    mutable uint64_t collected_ = 0;  // the save whose collection reached this node last
};

// The element-wise conditional: if_true where the condition differs from zero, if_false where it
// is zero, NaN where it is NaN. Broadcasts over its three operands like ExpressionBinary.
class CORVANE_EXPORT ExpressionTernary : public ExpressionNode {
public:
    enum class Operation : int32_t {
        IFELSE = 0,
    };

    ExpressionTernary(Operation operation, std::shared_ptr<ExpressionNode> condition,
                      std::shared_ptr<ExpressionNode> if_true, std::shared_ptr<ExpressionNode> if_false);
    ~ExpressionTernary() override;
    const BinaryMetadata& metadata() const override;
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override;
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

    // An operation value outside the enumeration throws.
    static double apply(Operation operation, double condition, double if_true, double if_false);

private:
    Operation operation_;
    std::shared_ptr<ExpressionNode> condition_;
    std::shared_ptr<ExpressionNode> if_true_;
    std::shared_ptr<ExpressionNode> if_false_;
    BinaryMetadata metadata_;
    mutable OperandMapping condition_mapping_;
    mutable OperandMapping if_true_mapping_;
    mutable OperandMapping if_false_mapping_;
    mutable RecordMemo memo_;
    mutable uint64_t collected_ = 0;  // the save whose collection reached this node last
};

// Builders: each makes one node over its arguments' roots (and a scalar shaped like the other
// operand for a plain number) and computes nothing. Comparisons and the logical operators build
// nodes too; they never compare handles, and && and || do not short-circuit.
CORVANE_EXPORT Expression operator-(const Expression& operand);
CORVANE_EXPORT Expression abs(const Expression& operand);
CORVANE_EXPORT Expression sqrt(const Expression& operand);
CORVANE_EXPORT Expression log(const Expression& operand);
CORVANE_EXPORT Expression exp(const Expression& operand);
CORVANE_EXPORT Expression operator!(const Expression& operand);

CORVANE_EXPORT Expression operator+(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator+(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator+(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator-(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator-(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator-(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator*(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator*(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator*(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator/(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator/(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator/(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator>(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator>(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator>(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator<(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator<(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator<(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator>=(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator>=(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator>=(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator<=(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator<=(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator<=(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator==(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator==(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator==(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator!=(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator!=(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator!=(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator&&(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator&&(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator&&(double lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator||(const Expression& lhs, const Expression& rhs);
CORVANE_EXPORT Expression operator||(const Expression& lhs, double rhs);
CORVANE_EXPORT Expression operator||(double lhs, const Expression& rhs);

CORVANE_EXPORT Expression ifelse(const Expression& condition, const Expression& if_true, const Expression& if_false);

}  // namespace corvane

#endif
