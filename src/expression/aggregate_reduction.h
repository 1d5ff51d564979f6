#ifndef CORVANE_SRC_EXPRESSION_AGGREGATE_REDUCTION_H
#define CORVANE_SRC_EXPRESSION_AGGREGATE_REDUCTION_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/aggregation_operation.h"

namespace corvane {

// "sum", "mean", "min", "max" or "percentile"; any other value throws std::runtime_error
// "Cannot label aggregation: unhandled Operation variant".
std::string aggregation_label(AggregationOperation operation);

// Only PERCENTILE takes a parameter, a fraction in [0, 1]. `context` names the refusing
// operation in the messages ("aggregate", "aggregate_agents"). An operation value outside the
// enumeration passes when given without a parameter.
void validate_aggregation_parameter(AggregationOperation operation, const std::optional<double>& parameter,
                                    std::string_view context);

// The percentile at `fraction` of `values` (NaN already left out), interpolated linearly between
// the two neighbouring ranks; NaN when there is none. Reorders `values`.
double interpolated_percentile(std::vector<double>& values, double fraction);

// Folds values label by label: one slot per label, values added in order, NaN left out. Storage
// is kept between rows, so a reducer reused for many rows allocates only for its first ones.
class AggregationReducer {
public:
    AggregationReducer(AggregationOperation operation, std::optional<double> parameter);

    // Empties `slots` slots.
    void reset(size_t slots);
    // Adds values[i] to slot first_slot + i, for as many slots as there are from first_slot on.
    void add_row(std::span<const double> values, size_t first_slot = 0);
    // Adds `value` to one slot.
    void add(size_t slot, double value);
    // One result per slot; NaN for a slot that received no number, and for an operation value
    // outside the enumeration.
    void finish(std::span<double> results);

private:
    struct Accumulator {
        double sum;
        int64_t count;
        double min;
        double max;
    };

    AggregationOperation operation_;
    double fraction_;
    std::vector<Accumulator> accumulators_;
    std::vector<std::vector<double>> percentile_values_;
};

}  // namespace corvane

#endif
