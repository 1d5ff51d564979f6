/*
 * Checks Expression::aggregate_agents, which folds the labels of each record into one value and
 * relabels the result with the operation's name. Each test builds an input file through make_file
 * and runs the aggregation. It then compares the result's metadata with the input's, with only the
 * labels swapped, and saves the records and reads them back bit for bit. The last test drives the
 * parameter and variant checks through error_message and confirms that a refused call leaves the
 * operand's labels alone.
 */
#include <limits>
#include <optional>

#include "corvane/expression_aggregation.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

using Op = AggregationOperation;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ExpressionAggregateAgents, FoldsEachRecordsLabelsLeavingNaNOut) {
    TempDir dir;
    // Two months by two blocks gives four records of three labels each, so the twelve values below
    // are four rows of a, b and c.
    BinaryMetadata metadata =
        read_back({{"month", 2, "monthly"}, {"block", 2, ""}}, "2021-05-01T00:00:00", {"a", "b", "c"});
    metadata.unit = "GWh";
    const Expression operand{BinaryFile(make_file(dir.file("in"), metadata,
                                                  {1, nan, 3,  //
                                                   nan, nan, nan,  //
                                                   4, 1, 3,  //
                                                   -2, 5, 5}))};
    struct Case {
        Op operation;
        std::optional<double> parameter;
        const char* label;
        std::vector<double> expected;
    };
    // Each expected row comes from the non-NaN values of its record, and an all-NaN record gives
    // NaN. Worked for percentile 0.25: the third record sorts to 1, 3, 4, giving rank 0.25 × 2 =
    // 0.5, so 1 + 0.5 × (3 − 1) = 2; the fourth, -2, 5, 5, gives -2 + 0.5 × 7 = 1.5.
    const Case cases[] = {
        {Op::SUM, std::nullopt, "sum", {4, nan, 8, 8}},
        {Op::MEAN, std::nullopt, "mean", {2, nan, 8.0 / 3, 8.0 / 3}},
        {Op::MIN, std::nullopt, "min", {1, nan, 1, -2}},
        {Op::MAX, std::nullopt, "max", {3, nan, 4, 5}},
        {Op::PERCENTILE, 0.5, "percentile", {2, nan, 3, 5}},
        {Op::PERCENTILE, 0.25, "percentile", {1.5, nan, 2, 1.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Expression result = operand.aggregate_agents(c.operation, c.parameter);
        BinaryMetadata expected_metadata = metadata;
        // Only the labels change, so unit, dimensions and start carry over. Both percentile cases
        // are labelled plain percentile, whatever their parameter.
        expected_metadata.labels = {c.label};
        EXPECT_EQ(result.metadata(), expected_metadata);
        result.save(dir.file("out"));
        expect_same_bits(record_values(dir.file("out")), c.expected);
    }
}

TEST(ExpressionAggregateAgents, OneLabelPassesItsValueUnderTheOperationsName) {
    TempDir dir;
    // A single label leaves nothing to combine, so each record's value, NaN included, comes out as
    // it went in.
    const Expression operand{BinaryFile(make_file(dir.file("in"), plain_metadata({{"s", 3}}, {"only"}), {7, nan, -0.5}))};
    const Expression result = operand.aggregate_agents(Op::MIN);
    EXPECT_EQ(result.metadata().labels, std::vector<std::string>{"min"});
    result.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), {7, nan, -0.5});
}

TEST(ExpressionAggregateAgents, RefusesParametersAndUnknownOperations) {
    TempDir dir;
    const Expression operand{BinaryFile(make_file(dir.file("in"), plain_metadata({{"s", 1}}, {"a", "b"}), {1, 2}))};
    // Each pair is a call that must throw and the exact message it must give; variant 5 lies
    // outside the operations aggregation_label names.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { operand.aggregate_agents(Op::MEAN, 0.5); },
         "Cannot aggregate_agents: operation 'mean' does not accept a parameter"},
        {[&] { operand.aggregate_agents(Op::PERCENTILE); },
         "Cannot aggregate_agents: operation 'percentile' requires a parameter"},
        {[&] { operand.aggregate_agents(Op::PERCENTILE, -0.1); },
         "Cannot aggregate_agents: percentile must be in [0, 1], got -0.100000"},
        {[&] { operand.aggregate_agents(static_cast<Op>(5), 0.5); },
         "Cannot label aggregation: unhandled Operation variant"},
        // Unlike the aggregation over a dimension: the result needs the operation's name.
        {[&] { operand.aggregate_agents(static_cast<Op>(5)); }, "Cannot label aggregation: unhandled Operation variant"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(error_message(call), message);
    }
    // The refused calls leave the operand's metadata as it was.
    EXPECT_EQ(operand.metadata().labels, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace corvane::test
