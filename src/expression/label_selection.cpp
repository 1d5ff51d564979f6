/*
 * Builds the two label-reshaping nodes of an expression tree and the Expression methods that
 * create them. Selection maps each requested label to its position in the operand's labels once,
 * at construction, and each record is then gathered by those positions from the operand's record.
 * Renaming changes only the labels in the metadata and passes records through untouched. Both
 * constructors end by validating the new metadata, so a repeated selection or a rename onto a kept
 * label fails at construction.
 */
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvane/expression_aggregation.h"
#include "expression/label_checks.h"
#include "expression/release_operands.h"

namespace corvane {

namespace {

// The chosen labels of the operand's record; kept out of compute_row, whose frame every level of a
// deep tree holds at once.
[[gnu::noinline]] void select_labels(const std::vector<uint64_t>& indices, const std::vector<double>& operand,
                                     std::vector<double>& row) {
    // Every index was taken from the operand's labels in the constructor, so each is below the
    // operand's record length.
    row.resize(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        row[k] = operand[indices[k]];
    }
}

}  // namespace

ExpressionSelectAgents::ExpressionSelectAgents(std::shared_ptr<ExpressionNode> operand, std::vector<std::string> labels)
    : operand_(std::move(operand)) {
    set_depth({operand_.get()});
    const BinaryMetadata& operand_metadata = operand_->metadata();
    std::unordered_map<std::string_view, uint64_t> positions;
    positions.reserve(operand_metadata.labels.size());
    for (size_t i = 0; i < operand_metadata.labels.size(); ++i) {
        // emplace keeps the first position when the operand repeats a label.
        positions.emplace(operand_metadata.labels[i], i);
    }
    indices_.reserve(labels.size());
    for (const auto& label : labels) {
        const auto found = positions.find(label);
        if (found == positions.end()) {
            throw std::runtime_error("Cannot select_agents: label not found: '" + label + "'");
        }
        indices_.push_back(found->second);
    }
    // Selecting a label twice leaves a duplicate here, which validate_metadata rejects: selecting
    // {a, a} fails with duplicate 'a'.
    metadata_ = operand_metadata;
    metadata_.labels = std::move(labels);
    validate_metadata(metadata_);
    // Sized to the operand's labels, not the selection, since compute_row reads the operand's full
    // record into it.
    operand_row_.assign(operand_metadata.labels.size(), 0.0);
}

ExpressionSelectAgents::~ExpressionSelectAgents() {
    release_operands({&operand_});
}

const BinaryMetadata& ExpressionSelectAgents::metadata() const {
    return metadata_;
}

void ExpressionSelectAgents::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    if (memo_.recall(dimension_values, row)) {
        return;
    }
    operand_->compute_row(dimension_values, operand_row_);
    select_labels(indices_, operand_row_, row);
    memo_.remember(dimension_values, row);
}

void ExpressionSelectAgents::collect_input_files(std::vector<BinaryFile*>& files) const {
    // Delegates on every visit with no mark of its own; the operand's marks decide whether it is
    // walked again.
    operand_->collect_input_files(files);
}

ExpressionRenameAgents::ExpressionRenameAgents(std::shared_ptr<ExpressionNode> operand,
                                               std::vector<std::pair<std::string, std::string>> renames)
    : operand_(std::move(operand)) {
    set_depth({operand_.get()});
    // Old label to its pair's position; every pair is checked before any label is looked at.
    std::unordered_map<std::string_view, size_t> pair_of;
    pair_of.reserve(renames.size());
    for (size_t i = 0; i < renames.size(); ++i) {
        // A repeated old name fails emplace and throws before any label is renamed.
        if (!pair_of.emplace(renames[i].first, i).second) {
            throw std::runtime_error("Cannot rename_agents: duplicate key '" + renames[i].first + "'");
        }
    }
    metadata_ = operand_->metadata();
    // Each label is looked up once by its operand name, so a pair of swaps exchanges two names.
    std::vector<bool> matched(renames.size(), false);
    for (auto& label : metadata_.labels) {
        const auto found = pair_of.find(label);
        if (found != pair_of.end()) {
            matched[found->second] = true;
            label = renames[found->second].second;
        }
    }
    for (size_t i = 0; i < renames.size(); ++i) {
        // An old name that matched none of the operand's labels is an error, reported in the order
        // the pairs were given.
        if (!matched[i]) {
            throw std::runtime_error("Cannot rename_agents: label not found: '" + renames[i].first + "'");
        }
    }
    // Renaming onto a label that stays, such as a to b while b is kept, leaves two b labels and
    // fails here.
    validate_metadata(metadata_);
}

ExpressionRenameAgents::~ExpressionRenameAgents() {
    release_operands({&operand_});
}

const BinaryMetadata& ExpressionRenameAgents::metadata() const {
    return metadata_;
}

void ExpressionRenameAgents::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    // Records are the operand's own, label for label; only the names differ, so no memo is kept
    // here.
    operand_->compute_row(dimension_values, row);
}

void ExpressionRenameAgents::collect_input_files(std::vector<BinaryFile*>& files) const {
    operand_->collect_input_files(files);
}

Expression Expression::select_agents(const std::vector<std::string>& labels) const {
    // The new node holds root jointly with this expression; the tree below is not rebuilt.
    return Expression(std::make_shared<ExpressionSelectAgents>(root, labels));
}

Expression Expression::rename_agents(const std::vector<std::pair<std::string, std::string>>& renames) const {
    return Expression(std::make_shared<ExpressionRenameAgents>(root, renames));
}

}  // namespace corvane
