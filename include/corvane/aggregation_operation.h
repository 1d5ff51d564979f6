#ifndef CORVANE_AGGREGATION_OPERATION_H
#define CORVANE_AGGREGATION_OPERATION_H

#include <cstdint>

namespace corvane {

// How an aggregation folds values, over a dimension (`Expression::aggregate`) or across the labels
// of a record (`Expression::aggregate_agents`); NaN values are left out. Only PERCENTILE takes a
// parameter: the fraction in [0, 1], interpolated linearly between neighbouring ranks.
enum class AggregationOperation : int32_t {
    SUM = 0,
    MEAN = 1,
    MIN = 2,
    MAX = 3,
    PERCENTILE = 4,
};

}  // namespace corvane

#endif
