/*
 * Names the aggregation operations, checks their parameter, computes interpolated percentiles, and
 * folds values into per-slot accumulators. A reducer is used in three steps: reset to a slot
 * count, add values one at a time or a row at a time, then finish to write one result per slot.
 * Sums, counts and extremes live in each slot's Accumulator, while PERCENTILE keeps every value in
 * a per-slot list that finish selects from. Both add and add_row drop NaN inputs, so a slot that
 * saw only NaN finishes as NaN.
 */
#include "expression/aggregate_reduction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace corvane {

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// Yields nullptr for a value outside the enumeration, so each caller throws the same
// unhandled-operation error.
const char* operation_name(AggregationOperation operation) {
    switch (operation) {
        case AggregationOperation::SUM:
            return "sum";
        case AggregationOperation::MEAN:
            return "mean";
        case AggregationOperation::MIN:
            return "min";
        case AggregationOperation::MAX:
            return "max";
        case AggregationOperation::PERCENTILE:
            return "percentile";
    }
    return nullptr;
}

[[noreturn]] void throw_unhandled_operation() {
    throw std::runtime_error("Cannot label aggregation: unhandled Operation variant");
}

}  // namespace

std::string aggregation_label(AggregationOperation operation) {
    const char* name = operation_name(operation);
    if (name == nullptr) {
        throw_unhandled_operation();
    }
    return name;
}

void validate_aggregation_parameter(AggregationOperation operation, const std::optional<double>& parameter,
                                    std::string_view context) {
    const std::string prefix = "Cannot " + std::string(context) + ": ";
    if (operation == AggregationOperation::PERCENTILE) {
        if (!parameter) {
            throw std::runtime_error(prefix + "operation 'percentile' requires a parameter");
        }
        // Written so that NaN fails too.
        if (!(*parameter >= 0.0 && *parameter <= 1.0)) {
            // "%f" prints every integer digit, and the largest double has 309 of them, so 512
            // characters hold any value printed here.
            char printed[512];
            std::snprintf(printed, sizeof printed, "%f", *parameter);
            throw std::runtime_error(prefix + "percentile must be in [0, 1], got " + printed);
        }
        return;
    }
    if (parameter) {
        const char* name = operation_name(operation);
        if (name == nullptr) {
            throw_unhandled_operation();
        }
        throw std::runtime_error(prefix + "operation '" + name + "' does not accept a parameter");
    }
}

double interpolated_percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) {
        return quiet_nan;
    }
    // Example: values {4, 1, 3, 2} at 0.5 give rank 1.5, so lower 1 and upper 2; selection puts 2
    // at index 1, the smallest of the rest is 3, and the weight 0.5 gives 2.5.
    const double rank = static_cast<double>(values.size() - 1) * fraction;
    // Clamped so that no fraction, however it was rounded, reaches past the values.
    const size_t last = values.size() - 1;
    const size_t lower = std::min(static_cast<size_t>(std::floor(rank)), last);
    const size_t upper = std::min(static_cast<size_t>(std::ceil(rank)), last);
    // Only the two ranks matter, so partial selection gives what a full sort would.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lower), values.end());
    const double low = values[lower];
    if (upper == lower) {
        return low;
    }
    // After nth_element every value past lower is at least low, so the smallest of those from
    // upper on is the next rank's value.
    const double high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(upper), values.end());
    if (high == low) {
        // The weighted sum of two equal values can round away from them (0.1 at 0.3 gives
        // 0.09999999999999999); the percentile of equal values is that value.
        return low;
    }
    const double weight = rank - static_cast<double>(lower);
    // Kept between its neighbours, which rounding alone could leave.
    return std::clamp(low * (1.0 - weight) + high * weight, low, high);
}

AggregationReducer::AggregationReducer(AggregationOperation operation, std::optional<double> parameter)
    : operation_(operation), fraction_(parameter.value_or(0.0)) {}

void AggregationReducer::reset(size_t slots) {
    // min starts at +infinity and max at -infinity, so the first number always replaces them.
    accumulators_.assign(slots, Accumulator{0.0, 0, std::numeric_limits<double>::infinity(),
                                            -std::numeric_limits<double>::infinity()});
    if (operation_ == AggregationOperation::PERCENTILE) {
        if (percentile_values_.size() < slots) {
            percentile_values_.resize(slots);
        }
        // The lists only grow, and every one is emptied, including those past slots, so their
        // capacity is reused.
        for (auto& values : percentile_values_) {
            values.clear();
        }
    }
}

// slot must be below the count given to the last reset; it is not checked here.
void AggregationReducer::add(size_t slot, double value) {
    if (std::isnan(value)) {
        return;
    }
    Accumulator& accumulator = accumulators_[slot];
    switch (operation_) {
        case AggregationOperation::SUM:
        case AggregationOperation::MEAN:
            accumulator.sum += value;
            ++accumulator.count;
            break;
        case AggregationOperation::MIN:
            if (value < accumulator.min) {
                accumulator.min = value;
            }
            // Min and max count their values too, so finish can tell an untouched slot from one
            // whose extreme is infinite.
            ++accumulator.count;
            break;
        case AggregationOperation::MAX:
            if (value > accumulator.max) {
                accumulator.max = value;
            }
            ++accumulator.count;
            break;
        case AggregationOperation::PERCENTILE:
            // Percentile values are not counted; finish looks at the list itself instead.
            percentile_values_[slot].push_back(value);
            break;
    }
}

void AggregationReducer::add_row(std::span<const double> values, size_t first_slot) {
    // A first slot past the last one adds nothing.
    if (first_slot >= accumulators_.size()) {
        return;
    }
    // Example: with 5 slots, first_slot 3 and a row of 4 values, only the first 2 values are
    // added.
    const size_t count = std::min(values.size(), accumulators_.size() - first_slot);
    // One loop per operation, so the row's values are folded without a branch on the operation.
    switch (operation_) {
        case AggregationOperation::SUM:
        case AggregationOperation::MEAN: {
            Accumulator* accumulators = accumulators_.data() + first_slot;
            for (size_t i = 0; i < count; ++i) {
                if (!std::isnan(values[i])) {
                    accumulators[i].sum += values[i];
                    ++accumulators[i].count;
                }
            }
            return;
        }
        default:
            for (size_t i = 0; i < count; ++i) {
                add(first_slot + i, values[i]);
            }
            return;
    }
}

void AggregationReducer::finish(std::span<double> results) {
    // Results beyond the slot count are left as they were.
    const size_t count = std::min(results.size(), accumulators_.size());
    for (size_t slot = 0; slot < count; ++slot) {
        const Accumulator& accumulator = accumulators_[slot];
        double result = quiet_nan;
        switch (operation_) {
            case AggregationOperation::SUM:
                // A sum of no numbers is NaN, not 0.
                result = accumulator.count == 0 ? quiet_nan : accumulator.sum;
                break;
            case AggregationOperation::MEAN:
                result = accumulator.count == 0 ? quiet_nan
                                                : accumulator.sum / static_cast<double>(accumulator.count);
                break;
            case AggregationOperation::MIN:
                result = accumulator.count == 0 ? quiet_nan : accumulator.min;
                break;
            case AggregationOperation::MAX:
                result = accumulator.count == 0 ? quiet_nan : accumulator.max;
                break;
            case AggregationOperation::PERCENTILE:
                result = interpolated_percentile(percentile_values_[slot], fraction_);
                break;
        }
        results[slot] = result;
    }
}

}  // namespace corvane
