#ifndef CORVANE_EXPRESSION_H
#define CORVANE_EXPRESSION_H

#include "corvane/export.h"

#include <cstdint>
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
    // Appends the files the subtree reads, depth first and left to right, duplicates kept.
    virtual void collect_input_files(std::vector<BinaryFile*>& files) const = 0;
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
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    friend struct SaveSession;
    void read_record(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const;

    BinaryMetadata metadata_;
    mutable BinaryFile file_;
    // Reused record after record; `slots_` point at its values in dimension order, so setting a
    // coordinate hashes nothing.
    mutable DimensionValues dimension_values_;
    std::vector<int64_t*> slots_;
    mutable RecordMemo memo_;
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
    void collect_input_files(std::vector<BinaryFile*>& files) const override;

private:
    double value_;
    BinaryMetadata metadata_;
};

}  // namespace corvane

#endif
