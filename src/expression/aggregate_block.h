#ifndef CORVANE_SRC_EXPRESSION_AGGREGATE_BLOCK_H
#define CORVANE_SRC_EXPRESSION_AGGREGATE_BLOCK_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binary/record_calendar.h"
#include "corvane/aggregation_operation.h"
#include "corvane/binary_metadata.h"
#include "expression/aggregate_range.h"
#include "expression/aggregate_reduction.h"

namespace corvane {

// The records of a fold over a dimension other than the last, computed a block at a time.
//
// Computed one by one, each result record would read the operand down a column: one record per
// position of the folded dimension, each far from the one before in the operand's file, so that a
// file is read once per result record. A block is instead a stretch of the result's records in
// file order that share the coordinates before the folded dimension. For each position of the
// folded dimension in turn, the operand's records under the block are asked for by runs along the
// last dimension, the order they lie in in the operand's file, and each is added to its own result
// record's accumulators. Every operand record is read once per block it serves, and every result
// record still receives its values in ascending position, so the results are those of the records
// computed one at a time, bit for bit.
//
// The caller drives the operand: `start`, then `segment` run by run into `operand_run`, then
// `finish`. Nothing is allocated per record once the buffers have grown to a block's size, which
// is bounded whatever the files' size.
class AggregationBlock {
public:
    // Caps the records of the blocks of folds built from now on, on this thread; 0 lifts the cap.
    // Tests lower it to cross the edges of blocks with small files.
    static void cap_records(int64_t records);
    // Records of the blocks finished so far, on every thread: what tests count a fold's work by.
    static int64_t records_finished();

    AggregationBlock(const BinaryMetadata& operand, const BinaryMetadata& result, size_t dimension,
                     AggregationOperation operation, std::optional<double> parameter);

    // Copies the record at `coordinates` into `out` (one value per label) when the block finished
    // last within the running save holds it.
    bool recall(std::span<const int64_t> coordinates, double* out) const;

    // Prepares the block of the record at `coordinates`: the record and those that follow it in
    // the result's file order, or the record alone outside a save, where an earlier block failed,
    // and for coordinates that are no record of the result.
    void start(std::span<const int64_t> coordinates);
    // Points `segment_coordinates` and `segment_count` at the next run of operand records the
    // block needs; false when none is left.
    bool next_segment();
    // Adds the run now in `operand_run` to its records' accumulators.
    void add_segment();
    // Reduces every record of the block; `values(0)` is the record `start` was given.
    void finish();
    const double* values(size_t record) const { return block_values_.data() + record * labels_; }
    size_t size() const { return count_; }
    std::span<const int64_t> coordinates(size_t record) const;
    // Whether coordinates in the result's grid may name no record of the result (calendar gaps).
    bool needs_record_check() const { return result_has_calendar_; }
    bool is_result_record(std::span<const int64_t> coordinates) const;

    // After a failure while computing the block: false when the block held one record, whose own
    // failure it was. Otherwise true, and the block's records are computed one at a time from then
    // on within the running save, so that each fails, or not, as it would alone.
    bool abandon();

    // The operand's run asked for next, and where its values go.
    std::vector<int64_t> segment_coordinates;
    int64_t segment_count = 0;
    std::vector<double> operand_run;

private:
    // Offset of the coordinates after the prefix within the prefix's stretch of the result grid;
    // nothing when some coordinate lies off the grid.
    std::optional<int64_t> offset(std::span<const int64_t> coordinates) const;
    bool same_prefix(std::span<const int64_t> coordinates, const std::vector<int64_t>& prefix) const;
    void append(std::span<const int64_t> coordinates, int64_t at_offset);
    // The operand's coordinates of block record `record` at `position` of the folded dimension.
    void to_operand(size_t record, int64_t position, std::vector<int64_t>& operand) const;
    bool in_bounds(size_t record, int64_t position) const;
    // Whether block record `record` at `position` of the folded dimension is a record of the
    // operand.
    bool is_record(size_t record, int64_t position);
    // Within a run at the current position: from a record `in` towards one that is none, `out`,
    // the last record before the edge of the stretch.
    size_t stretch_edge(size_t in, size_t out);

    const BinaryMetadata& result_;
    size_t dimension_;
    size_t labels_;
    AggregationRange range_;
    // Asks whether coordinates are a record of the result; any dimension serves, all are checked.
    AggregationRange result_records_;
    bool result_has_calendar_ = false;
    RecordCalendar result_calendar_;
    AggregationReducer reducer_;
    // Records of a block at most, and grid positions it may span.
    int64_t record_limit_;
    int64_t span_limit_ = 0;
    // Strides of the result grid over the dimensions after the prefix; empty when it is too large
    // to count in 64 bits, and then every record is computed alone.
    std::vector<int64_t> suffix_strides_;
    bool offsets_fit_ = true;

    // The block: its prefix, the grid positions it spans from `first_offset_`, each position's
    // record (-1 for none), and per record its coordinates, whether it follows the one before
    // along the last dimension, and the bounds along the folded dimension.
    uint64_t finished_save_ = 0;
    bool keep_ = false;
    std::vector<int64_t> prefix_;
    int64_t first_offset_ = 0;
    int64_t span_ = 0;
    std::vector<int32_t> record_at_;
    size_t count_ = 0;
    std::vector<int64_t> block_coordinates_;
    std::vector<char> continues_;
    std::vector<int64_t> first_;
    std::vector<int64_t> last_;
    std::vector<double> block_values_;

    // The walk over the folded dimension's positions and the block's records.
    int64_t position_ = 0;
    int64_t last_position_ = 0;
    size_t next_record_ = 0;
    size_t segment_start_ = 0;
    std::vector<int64_t> walk_;
    std::vector<int64_t> probe_;

    // Where a block failed in the running save.
    uint64_t failed_save_ = 0;
    std::vector<int64_t> failed_prefix_;
    int64_t failed_from_ = 0;
    int64_t failed_to_ = 0;
};

// Caps the values that folds built from now on keep of their records within a save; 0 lifts the
// cap. Tests lower it to outgrow what a fold keeps with small files.
void cap_kept_fold_values(size_t values);

}  // namespace corvane

#endif
