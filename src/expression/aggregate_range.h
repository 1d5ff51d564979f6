#ifndef CORVANE_SRC_EXPRESSION_AGGREGATE_RANGE_H
#define CORVANE_SRC_EXPRESSION_AGGREGATE_RANGE_H

#include <cstdint>
#include <span>
#include <vector>

#include "binary/record_calendar.h"
#include "corvane/binary_metadata.h"

namespace corvane {

// The positions of one dimension that an aggregation reduces over, at given values of the other
// dimensions: exactly those that make a record of the operand's record order. A time dimension
// runs to its calendar size (never past its declared size), and a position before the operand's
// first record does not count; combinations that name no calendar date (29 February of a common
// year under a leap start year) are left out rather than read.
//
// Holds a reference to the metadata, which must outlive it. Keeps scratch, so one object is used
// from one thread at a time; nothing is allocated per call.
class AggregationRange {
public:
    AggregationRange(const BinaryMetadata& operand, size_t dimension);

    // First and last candidate along the dimension at `coordinates` (whose entry for the
    // dimension is ignored); empty when first > last.
    struct Bounds {
        int64_t first;
        int64_t last;
    };
    Bounds bounds(std::span<int64_t> coordinates) const;

    // Whether the candidate now standing in `coordinates` is a record; only time dimensions need
    // asking, plain ones have every position from 1 to their size.
    bool needs_check() const { return check_; }
    bool is_record(std::span<const int64_t> coordinates) const;

private:
    const BinaryMetadata& operand_;
    size_t dimension_;
    bool check_;
    RecordCalendar calendar_;
    mutable std::vector<int64_t> sizes_;
};

// The metadata with dimension `removed` taken out: parents renumbered, and the removed time
// dimension's child attached to its parent. When the removed dimension is the first time
// dimension, the initial datetime moves back to the start of its first period and the remaining
// time dimensions' initial values follow from it, so every period of the result is computed.
BinaryMetadata metadata_without_dimension(const BinaryMetadata& operand, size_t removed);

}  // namespace corvane

#endif
