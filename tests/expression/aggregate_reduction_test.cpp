/*
 * Tests the pieces both aggregations share: validate_aggregation_parameter, aggregation_label,
 * AggregationReducer and interpolated_percentile. The reducer is driven in the order reset, then
 * add or add_row, then finish, which writes one result per slot into the caller's buffer. Between
 * rows, reset sets the slot count and empties the slots. The cases pin down that NaN inputs are
 * skipped, that a slot with nothing left yields NaN, and how percentiles interpolate between
 * sorted ranks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "expression/aggregate_reduction.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using Op = AggregationOperation;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(AggregationParameter, RuleAndMessagesPerContext) {
    struct Case {
        Op operation;
        std::optional<double> parameter;
        const char* context;
        const char* message;  // empty: accepted
    };
    // The context string only prefixes the message. The bounds 0 and 1 are inclusive. 1.0000001 is
    // refused yet printed as 1.000000 under six-decimal formatting, and NaN fails the range test.
    // An unknown variant passes without a parameter; with one it fails with aggregation_label's
    // message.
    const Case cases[] = {
        {Op::PERCENTILE, 0.0, "aggregate", ""},
        {Op::PERCENTILE, 1.0, "aggregate", ""},
        {Op::PERCENTILE, 0.5, "aggregate_agents", ""},
        {Op::SUM, std::nullopt, "aggregate", ""},
        {Op::MAX, std::nullopt, "aggregate_agents", ""},
        {static_cast<Op>(9), std::nullopt, "aggregate", ""},
        {Op::PERCENTILE, std::nullopt, "aggregate", "Cannot aggregate: operation 'percentile' requires a parameter"},
        {Op::PERCENTILE, std::nullopt, "aggregate_agents",
         "Cannot aggregate_agents: operation 'percentile' requires a parameter"},
        {Op::PERCENTILE, 1.5, "aggregate", "Cannot aggregate: percentile must be in [0, 1], got 1.500000"},
        {Op::PERCENTILE, 1.0000001, "aggregate", "Cannot aggregate: percentile must be in [0, 1], got 1.000000"},
        {Op::PERCENTILE, -0.25, "aggregate_agents",
         "Cannot aggregate_agents: percentile must be in [0, 1], got -0.250000"},
        {Op::PERCENTILE, nan, "aggregate", "Cannot aggregate: percentile must be in [0, 1], got nan"},
        {Op::SUM, 0.5, "aggregate", "Cannot aggregate: operation 'sum' does not accept a parameter"},
        {Op::MEAN, 0.5, "aggregate_agents", "Cannot aggregate_agents: operation 'mean' does not accept a parameter"},
        {Op::MIN, 0.0, "aggregate", "Cannot aggregate: operation 'min' does not accept a parameter"},
        {Op::MAX, 1.0, "aggregate", "Cannot aggregate: operation 'max' does not accept a parameter"},
        {static_cast<Op>(5), 0.5, "aggregate", "Cannot label aggregation: unhandled Operation variant"},
        {static_cast<Op>(-1), 0.5, "aggregate_agents", "Cannot label aggregation: unhandled Operation variant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty message marks a case that must not throw.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(validate_aggregation_parameter(c.operation, c.parameter, c.context));
        } else {
            EXPECT_EQ(error_message([&] { validate_aggregation_parameter(c.operation, c.parameter, c.context); }),
                      c.message);
        }
    }
}

TEST(AggregationLabel, NamesEveryOperationAndRefusesOthers) {
    EXPECT_EQ(aggregation_label(Op::SUM), "sum");
    EXPECT_EQ(aggregation_label(Op::MEAN), "mean");
    EXPECT_EQ(aggregation_label(Op::MIN), "min");
    EXPECT_EQ(aggregation_label(Op::MAX), "max");
    EXPECT_EQ(aggregation_label(Op::PERCENTILE), "percentile");
    EXPECT_EQ(error_message([] { aggregation_label(static_cast<Op>(5)); }),
              "Cannot label aggregation: unhandled Operation variant");
}

// One slot fed the values in order, as the label aggregation does.
double reduce(Op operation, std::optional<double> parameter, const std::vector<double>& values) {
    AggregationReducer reducer(operation, parameter);
    reducer.reset(1);
    for (double value : values) {
        reducer.add(0, value);
    }
    // Preset to -1, a value no case expects, so a finish that wrote nothing shows as a mismatch.
    double result = -1.0;
    reducer.finish({&result, 1});
    return result;
}

void expect_same(double expected, double actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(expected, actual);
    }
}

TEST(AggregationReducer, ReductionsLeaveNaNOutAndGiveNaNForNothing) {
    struct Case {
        Op operation;
        std::optional<double> parameter;
        std::vector<double> values;
        double expected;
    };
    // Percentiles interpolate between neighbouring sorted values. For instance, 4, 1, 3, 2 sorts
    // to 1, 2, 3, 4, and fraction 0.25 gives rank 0.25 × 3 = 0.75, so 1 + 0.75 × (2 − 1) = 1.75;
    // fraction 0.5 gives rank 1.5 and so 2.5. Over -inf, 2, inf, fraction 1.0 lands exactly on
    // rank 2 and yields inf itself. An unknown variant yields NaN here rather than throwing.
    const Case cases[] = {
        {Op::SUM, {}, {1, nan, 3}, 4},
        {Op::MEAN, {}, {1, nan, 3}, 2},
        {Op::MIN, {}, {1, nan, 3}, 1},
        {Op::MAX, {}, {1, nan, 3}, 3},
        {Op::PERCENTILE, 0.5, {1, nan, 3}, 2},
        {Op::PERCENTILE, 0.5, {4, 1, 3, 2}, 2.5},
        {Op::PERCENTILE, 0.0, {4, 1, 3, 2}, 1},
        {Op::PERCENTILE, 1.0, {4, 1, 3, 2}, 4},
        {Op::PERCENTILE, 0.25, {4, 1, 3, 2}, 1.75},
        {Op::PERCENTILE, 0.9, {7}, 7},
        // Equal neighbours give their value, not a rounded weighted sum of it.
        {Op::PERCENTILE, 0.3, {0.1, 0.1, 0.1}, 0.1},
        {Op::PERCENTILE, 0.1, {7.7, 7.7, 9}, 7.7},
        {Op::PERCENTILE, 1.0, {-inf, 2, inf}, inf},
        {Op::MIN, {}, {inf, 5}, 5},
        {Op::MAX, {}, {-inf}, -inf},
        {Op::SUM, {}, {}, nan},
        {Op::SUM, {}, {nan, nan}, nan},
        {Op::MEAN, {}, {nan}, nan},
        {Op::MIN, {}, {nan}, nan},
        {Op::MAX, {}, {}, nan},
        {Op::PERCENTILE, 0.5, {nan, nan}, nan},
        {Op::PERCENTILE, 1.0, {}, nan},
        {static_cast<Op>(7), {}, {1, 2}, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(c.operation) << " over "
                                        << testing::PrintToString(c.values));
        expect_same(c.expected, reduce(c.operation, c.parameter, c.values));
    }
}

TEST(AggregationReducer, SlotsAreIndependentAndEmptiedBetweenRows) {
    // Three slots are fed two rows. Slot 0 sees 1 and 3 (median 2), slot 1 sees only NaN, and slot
    // 2 sees 10 and 20 (median 15).
    AggregationReducer reducer(Op::PERCENTILE, 0.5);
    std::vector<double> results(3);
    reducer.reset(3);
    reducer.add_row(std::vector<double>{1, nan, 10});
    reducer.add_row(std::vector<double>{3, nan, 20});
    reducer.finish(results);
    EXPECT_EQ(results[0], 2);
    EXPECT_TRUE(std::isnan(results[1]));
    EXPECT_EQ(results[2], 15);

    // After reset, slot 0 holds only 5, not 1, 3 and 5, so earlier rows are gone; slot 2's lone
    // NaN gives NaN.
    reducer.reset(3);
    reducer.add_row(std::vector<double>{5, 6, nan});
    reducer.finish(results);
    EXPECT_EQ(results[0], 5);
    EXPECT_EQ(results[1], 6);
    EXPECT_TRUE(std::isnan(results[2]));
}

TEST(InterpolatedPercentile, MatchesTheSortedRanksOnLargeInput) {
    // Partial selection must pick the same two ranks as a full sort.
    std::vector<double> values;
    for (int i = 0; i < 1001; ++i) {
        values.push_back(static_cast<double>((i * 7919) % 1001));
    }
    for (double fraction : {0.0, 0.001, 0.5, 0.7777, 0.999, 1.0}) {
        // Each fraction works on its own copy of the scrambled values. The rank is fraction × (n −
        // 1) with n = 1001, so for 0.7777 it is 777.7, giving 777 × 0.3 + 778 × 0.7 = 777.7.
        std::vector<double> copy = values;
        const double rank = 1000 * fraction;
        const double low = std::floor(rank);
        const double high = std::ceil(rank);
        const double expected = low == high ? low : low * (1 - (rank - low)) + high * (rank - low);
        EXPECT_EQ(interpolated_percentile(copy, fraction), expected) << fraction;
    }
}

}  // namespace
}  // namespace corvane
