#include "corvane/expression.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expression/broadcasting.h"
#include "expression/release_operands.h"
#include "expression/save_session.h"

namespace corvane {

ExpressionNode::~ExpressionNode() = default;

void release_operands(std::initializer_list<std::shared_ptr<ExpressionNode>*> operands) noexcept {
    thread_local std::vector<std::shared_ptr<ExpressionNode>>* pending = nullptr;
    const auto defer = [](std::vector<std::shared_ptr<ExpressionNode>>& queue,
                          std::shared_ptr<ExpressionNode>& operand) noexcept {
        try {
            queue.push_back(std::move(operand));
        } catch (...) {
            operand.reset();  // out of memory: one level of recursion rather than none
        }
    };
    if (pending) {
        for (std::shared_ptr<ExpressionNode>* operand : operands) {
            defer(*pending, *operand);
        }
        return;
    }
    std::vector<std::shared_ptr<ExpressionNode>> queue;
    pending = &queue;
    for (std::shared_ptr<ExpressionNode>* operand : operands) {
        defer(queue, *operand);
    }
    while (!queue.empty()) {
        // Destroyed outside the vector: its destructor may append to it.
        std::shared_ptr<ExpressionNode> node = std::move(queue.back());
        queue.pop_back();
        node.reset();
    }
    pending = nullptr;
}

namespace {

// Scratch of the default compute_run, one per nesting level on this thread: a compute_row that
// asks for runs itself (an aggregation) nests runs once per level of the tree. Kept off the
// stack, which the recursion through a deep tree already fills.
struct RunScratch {
    std::vector<int64_t> coordinates;
    std::vector<double> row;
    // The run being filled, and where: kept here rather than in the frame.
    std::vector<double>* values = nullptr;
    int64_t count = 0;
    int64_t labels = 0;
    int64_t next = 0;
};
thread_local std::vector<std::unique_ptr<RunScratch>> run_scratch;
thread_local size_t run_nesting = 0;

[[gnu::noinline]] RunScratch& enter_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                        int64_t labels, std::vector<double>& values) {
    if (run_nesting == run_scratch.size()) {
        run_scratch.push_back(std::make_unique<RunScratch>());
    }
    RunScratch& scratch = *run_scratch[run_nesting];
    scratch.coordinates = dimension_values;
    values.resize(static_cast<size_t>(count * labels));
    scratch.values = &values;
    scratch.count = count;
    scratch.labels = labels;
    scratch.next = 0;
    ++run_nesting;
    return scratch;
}

// Checks the record just computed and copies it into place; false once the run is complete.
[[gnu::noinline]] bool place_record(RunScratch& scratch) {
    check_record_length(scratch.row, scratch.labels);
    std::copy(scratch.row.begin(), scratch.row.end(), scratch.values->begin() + scratch.next * scratch.labels);
    if (!scratch.coordinates.empty()) {
        ++scratch.coordinates.back();
    }
    return ++scratch.next < scratch.count;
}

}  // namespace

// Every level of a deep tree may stand here at once, so the frame holds only what the loop needs;
// the rest is done by the functions above, out of line.
void ExpressionNode::compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                 std::vector<double>& values) const {
    const auto labels = static_cast<int64_t>(metadata().labels.size());
    RunScratch& scratch = enter_run(dimension_values, count, labels, values);
    try {
        if (count > 0) {
            do {
                compute_row(scratch.coordinates, scratch.row);
            } while (place_record(scratch));
        }
    } catch (...) {
        --run_nesting;
        throw;
    }
    --run_nesting;
}

void ExpressionNode::set_depth(std::initializer_list<const ExpressionNode*> operands) {
    int64_t deepest = 0;
    for (const ExpressionNode* operand : operands) {
        deepest = std::max(deepest, operand->depth_);
    }
    if (deepest + 1 > max_depth) {
        throw std::runtime_error("Cannot build expression: it would be " + std::to_string(deepest + 1) +
                                 " nodes deep, more than the limit of " + std::to_string(max_depth));
    }
    depth_ = deepest + 1;
}

bool RecordMemo::recall(const std::vector<int64_t>& coordinates, std::vector<double>& row) const {
    const uint64_t save = active_save();
    if (save == 0 || save != save_ || coordinates.size() != coordinates_.size()) {
        return false;
    }
    // A plain loop: a handful of coordinates, compared for every node and record.
    for (size_t i = 0; i < coordinates.size(); ++i) {
        if (coordinates[i] != coordinates_[i]) {
            return false;
        }
    }
    row = row_;
    return true;
}

void RecordMemo::remember(const std::vector<int64_t>& coordinates, const std::vector<double>& row) {
    const uint64_t save = active_save();
    if (save == 0) {
        return;
    }
    save_ = save;
    coordinates_ = coordinates;
    row_ = row;
}

bool RunMemo::recall(uint64_t save, const std::vector<int64_t>& first, int64_t count,
                     std::vector<double>& values) const {
    if (save == 0 || save != save_id || count != run_count || first != run_first) {
        return false;
    }
    values = run_values;
    return true;
}

void RunMemo::remember(uint64_t save, const std::vector<int64_t>& first, int64_t count,
                       const std::vector<double>& values) {
    save_id = save;
    run_count = count;
    run_first = first;
    run_values = values;
}

Expression::Expression(const BinaryFile& file)
    : root(std::make_shared<ExpressionFile>(file.get_file_path())) {}

Expression::Expression(std::shared_ptr<ExpressionNode> root) : root(std::move(root)) {}

const BinaryMetadata& Expression::metadata() const {
    return root->metadata();
}

}  // namespace corvane
