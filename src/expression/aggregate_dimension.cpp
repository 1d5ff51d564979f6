#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "binary/record_calendar.h"
#include "corvane/expression_aggregation.h"
#include "expression/aggregate_block.h"
#include "expression/aggregate_range.h"
#include "expression/aggregate_reduction.h"
#include "expression/broadcasting.h"
#include "expression/release_operands.h"
#include "expression/save_session.h"

namespace corvane {

namespace {

// Records kept per aggregation node within one save, in doubles (16 MiB).
constexpr size_t cache_doubles = size_t{1} << 21;

// Not per thread, so that no thread's stack grows by it.
std::atomic<size_t> kept_cap{0};

size_t kept_values() {
    const size_t cap = kept_cap.load(std::memory_order_relaxed);
    return cap > 0 ? std::min(cap, cache_doubles) : cache_doubles;
}

[[noreturn, gnu::noinline, gnu::cold]] void throw_dimension_count(size_t expected, size_t given) {
    throw std::invalid_argument("Expected " + std::to_string(expected) + " dimensions, got " + std::to_string(given));
}

}  // namespace

void cap_kept_fold_values(size_t values) {
    kept_cap.store(values, std::memory_order_relaxed);
}

// A parent that keeps the folded dimension, (e / e.aggregate("block", SUM)) for one, asks for each
// result record once per position of that dimension. The results computed in the running save are
// kept, keyed on their coordinates, so each is computed once; recomputing would be quadratic in
// the dimension's size. The table is direct-mapped and bounded: a record that lost its slot is
// computed again, to the same bits.
//
// Folding the last dimension, a record's values lie next to each other in the operand, read by
// runs or record by record. Folding another dimension, they lie down a column, and records are
// computed by blocks that read the operand in its file order (AggregationBlock).
//
// A block serves a parent that asks in the fold's own order. One that asks in another order
// (G(x, y) + F(a, y, x).aggregate("a", SUM) asks down the fold's columns) uses one record of each
// block, and once the records kept no longer hold the rest, every record asked costs a block. So
// once the fold has computed as many records as its result holds, it computes the whole result
// once more, by blocks in its file order, into a scratch file, and from then on reads each record
// asked from there: a fold asked in any order costs at most about two passes over its operand
// and one read per record asked, as folding the last dimension costs. Where no scratch file can
// be made or written, or computing the result fails, records are computed as before: a failing
// record then fails, or not, as it would alone.
struct ExpressionAggregate::Evaluation {
    Evaluation(const BinaryMetadata& operand, const BinaryMetadata& result, size_t dimension, Operation operation,
               std::optional<double> parameter)
        : result_metadata(result),
          range(operand, dimension),
          reducer(operation, parameter),
          dimension(dimension),
          operand_dimension_values(operand.dimensions.size(), 0),
          operand_row(operand.labels.size(), 0.0),
          labels(operand.labels.size()),
          // Folding the last dimension with every position a record: the operand's records come
          // in runs, added in the same order as one by one.
          by_runs(!range.needs_check() && dimension + 1 == operand.dimensions.size()),
          last_time_dimension(range.needs_check() && dimension + 1 == operand.dimensions.size()),
          longest_run(std::max<int64_t>(1, run_value_limit / std::max<int64_t>(static_cast<int64_t>(labels), 1))) {
        if (dimension + 1 < operand.dimensions.size()) {
            block = std::make_unique<AggregationBlock>(operand, result, dimension, operation, parameter);
            result_calendar.emplace(result);
        }
        // Row-major positions over the result's declared sizes, the last dimension fastest.
        for (const auto& result_dimension : result.dimensions) {
            sizes.push_back(result_dimension.size);
        }
        strides.assign(sizes.size(), 0);
        uint64_t grid = 1;
        for (size_t i = sizes.size(); i-- > 0;) {
            strides[i] = grid;
            if (__builtin_mul_overflow(grid, static_cast<uint64_t>(sizes[i]), &grid)) {
                return;  // too large to key; nothing is kept
            }
        }
        slots = std::min<uint64_t>(grid, std::max<size_t>(1, kept_values() / std::max<size_t>(labels, 1)));
        uint64_t grid_values = 0;
        if (!__builtin_mul_overflow(grid, static_cast<uint64_t>(std::max<size_t>(labels, 1)), &grid_values) &&
            grid_values <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 8)) {
            grid_records = grid;
        }
    }

    // The slot of `coordinates`, or nothing when they are off the grid.
    std::optional<uint64_t> key(const std::vector<int64_t>& coordinates) const {
        if (slots == 0 || coordinates.size() != sizes.size()) {
            return std::nullopt;
        }
        uint64_t position = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (coordinates[i] < 1 || coordinates[i] > sizes[i]) {
                return std::nullopt;
            }
            position += static_cast<uint64_t>(coordinates[i] - 1) * strides[i];
        }
        return position;
    }

    // The stored record's values, or null when `position` is not stored.
    const double* stored(uint64_t position) {
        const uint64_t save = active_save();
        if (save != cache_save) {
            // Another save: the files may have changed since.
            cache_save = save;
            keys.assign(keys.size(), empty_key);
        }
        if (keys.empty()) {
            keys.assign(slots, empty_key);
            rows.assign(slots * labels, 0.0);
        }
        const uint64_t slot = position % slots;
        return keys[slot] == position ? rows.data() + slot * labels : nullptr;
    }

    bool recall(uint64_t position, std::vector<double>& row) {
        const double* values = stored(position);
        if (values == nullptr) {
            return false;
        }
        row.assign(values, values + labels);
        return true;
    }

    void remember(uint64_t position, const double* values) {
        const uint64_t slot = position % slots;
        keys[slot] = position;
        std::copy(values, values + labels, rows.begin() + static_cast<std::ptrdiff_t>(slot * labels));
    }

    // The steps around the operand's calls, out of line: compute_row's frame, which every level of
    // a chain holds at once, keeps only its loop.

    // Starts the record at `coordinates`: true, with `row` filled, when the running save computed it
    // already; otherwise the operand's coordinates, the bounds and the reducer are made ready.
    [[gnu::noinline]] bool begin(const std::vector<int64_t>& coordinates, const std::vector<int32_t>& result_index,
                                 std::vector<double>& row) {
        position = active_save() != 0 ? key(coordinates) : std::nullopt;
        if (position && recall(*position, row)) {
            return true;
        }
        for (size_t i = 0; i < operand_dimension_values.size(); ++i) {
            if (result_index[i] >= 0) {
                operand_dimension_values[i] = coordinates[static_cast<size_t>(result_index[i])];
            }
        }
        const AggregationRange::Bounds found = range.bounds(operand_dimension_values);
        next = found.first;
        last = found.last;
        reads_runs = by_runs || (last_time_dimension && ends_are_records());
        reducer.reset(labels);
        return false;
    }

    // Folding a time dimension that is the last: only the folded position moves along the range,
    // so the calendar holds every position between two that it holds, and the range is one run.
    // Otherwise (or where the calendar's range ends) the candidates are asked record by record.
    bool ends_are_records() {
        if (next > last) {
            return true;
        }
        try {
            operand_dimension_values[dimension] = next;
            if (!range.is_record(operand_dimension_values)) {
                return false;
            }
            operand_dimension_values[dimension] = last;
            return range.is_record(operand_dimension_values);
        } catch (...) {
            return false;
        }
    }

    // Points the operand's coordinates at the next run of candidates; its length, 0 when none is
    // left.
    [[gnu::noinline]] int64_t next_run() {
        if (next > last) {
            return 0;
        }
        operand_dimension_values[dimension] = next;
        run_count = std::min(longest_run, last - next + 1);
        next += longest_run;
        return run_count;
    }

    [[gnu::noinline]] void add_run() {
        check_run_length(operand_run, run_count, static_cast<int64_t>(labels));
        for (int64_t r = 0; r < run_count; ++r) {
            reducer.add_row(std::span<const double>(operand_run).subspan(static_cast<size_t>(r) * labels, labels));
        }
    }

    // Points the operand's coordinates at the next candidate that is a record of the operand;
    // false when none is left.
    [[gnu::noinline]] bool next_record() {
        while (next <= last) {
            operand_dimension_values[dimension] = next++;
            if (!range.needs_check() || range.is_record(operand_dimension_values)) {
                return true;
            }
        }
        return false;
    }

    [[gnu::noinline]] void add_record() { reducer.add_row(operand_row); }

    [[gnu::noinline]] void end(std::vector<double>& row) {
        row.resize(labels);
        reducer.finish(row);
        if (position) {
            remember(*position, row.data());
        }
    }

    // Folding another dimension than the last: the run being served, record after record, from the
    // block or the stored records where they hold it.

    [[gnu::noinline]] void start_run(const std::vector<int64_t>& coordinates, int64_t count,
                                     std::vector<double>& values) {
        if (coordinates.size() != sizes.size()) {
            throw_dimension_count(sizes.size(), coordinates.size());
        }
        values.resize(static_cast<size_t>(std::max<int64_t>(count, 0)) * labels);
        run_values = &values;
        run_coordinates.assign(coordinates.begin(), coordinates.end());
        run_records = count;
        run_next = 0;
    }

    // Serves the records of the run that need no computing; true when a block is to be computed:
    // for the next one, or towards the scratch file.
    [[gnu::noinline]] bool needs_block() {
        const bool in_save = active_save() != 0;
        if (in_save && spill_save != active_save()) {
            // Another save: its own count, and its own scratch file if it needs one.
            spill_save = active_save();
            spill = Spill::none;
            spill_file = nullptr;
            computed = 0;
        }
        while (run_next < run_records) {
            double* out = run_values->data() + static_cast<size_t>(run_next) * labels;
            if (!block->recall(run_coordinates, out)) {
                const std::optional<uint64_t> at = in_save ? key(run_coordinates) : std::nullopt;
                const double* values = at ? stored(*at) : nullptr;
                if (values == nullptr) {
                    if (at && spill == Spill::ready && read_spilled(*at)) {
                        continue;
                    }
                    if (spill == Spill::filling || (at && start_spill())) {
                        pending = Pending::fill;
                        return true;
                    }
                    pending = Pending::run;
                    return true;
                }
                std::copy(values, values + labels, out);
            }
            next_in_run();
        }
        return false;
    }

    // Once the fold has computed as many records as its result holds, asked records are computed
    // again: the whole result goes to a scratch file instead. True when it is to be filled.
    bool start_spill() {
        if (spill != Spill::none || grid_records == 0 || static_cast<uint64_t>(computed) < grid_records) {
            return false;
        }
        SaveSession* session = SaveSession::running();
        spill_file = session != nullptr ? session->new_scratch_file() : nullptr;
        if (spill_file == nullptr) {
            spill = Spill::failed;
            return false;
        }
        spill = Spill::filling;
        fill_next = first_dimensions(result_metadata);
        return true;
    }

    // Records are computed as before from now on in the save; the scratch file goes at once, so
    // that its room is the output's again.
    void give_up_spill() {
        spill = Spill::failed;
        if (SaveSession* session = SaveSession::running(); session != nullptr && spill_file != nullptr) {
            session->drop_scratch_file(spill_file);
        }
        spill_file = nullptr;
    }

    // The run's next records from the scratch file, at grid position `at`: the rest of the run at
    // once where every position is a record, otherwise the one record. False, leaving them to be
    // computed, where the result has no such record or the read fails.
    bool read_spilled(uint64_t at) {
        int64_t count = 1;
        if (!block->needs_record_check()) {
            count = std::min(run_records - run_next, sizes.back() - run_coordinates.back() + 1);
        } else if (!block->is_result_record(run_coordinates)) {
            return false;
        }
        double* out = run_values->data() + static_cast<size_t>(run_next) * labels;
        if (!spill_file->read(static_cast<int64_t>(at * labels), out, count * static_cast<int64_t>(labels))) {
            give_up_spill();
            return false;
        }
        run_next += count;
        run_coordinates.back() += count;
        return true;
    }

    // Starts the block that needs_block asked for, then points at its next run of operand records;
    // false, with the block ended, when none is left.
    [[gnu::noinline]] bool next_segment() {
        if (pending != Pending::none) {
            filling = pending == Pending::fill;
            pending = Pending::none;
            block->start(filling ? std::span<const int64_t>(fill_next) : std::span<const int64_t>(run_coordinates));
        }
        if (block->next_segment()) {
            return true;
        }
        if (filling) {
            end_fill_block();
        } else {
            end_block();
        }
        return false;
    }

    // Within a handler: a block of several records that failed is computed again record by
    // record, so that the failure is the first failing record's; otherwise the failure stands. A
    // block towards the scratch file may fail at records nobody asks for: the records asked are
    // computed as before instead.
    [[gnu::noinline]] void recover() {
        pending = Pending::none;
        if (filling) {
            filling = false;
            give_up_spill();
            return;
        }
        if (!block->abandon()) {
            throw;
        }
    }

    // The block just computed goes to the scratch file, records next to each other in one write;
    // the next block starts after its last record.
    void end_fill_block() {
        filling = false;
        block->finish();
        computed += static_cast<int64_t>(block->size());
        size_t first = 0;
        uint64_t first_at = 0;
        for (size_t record = 0; record <= block->size(); ++record) {
            std::optional<uint64_t> at;
            if (record < block->size()) {
                const std::span<const int64_t> coordinates = block->coordinates(record);
                key_scratch.assign(coordinates.begin(), coordinates.end());
                at = key(key_scratch);
                if (!at) {
                    give_up_spill();
                    return;
                }
                if (record > first && *at == first_at + (record - first)) {
                    continue;
                }
            }
            if (record > first &&
                !spill_file->write(static_cast<int64_t>(first_at * labels), block->values(first),
                                   static_cast<int64_t>((record - first) * labels))) {
                give_up_spill();
                return;
            }
            first = record;
            first_at = at.value_or(0);
        }
        const std::span<const int64_t> last = block->coordinates(block->size() - 1);
        fill_next.assign(last.begin(), last.end());
        bool more = false;
        try {
            more = result_calendar->advance(fill_next);
        } catch (...) {
            // Past the calendar's range: the records there are computed as before.
            give_up_spill();
            return;
        }
        if (!more) {
            spill = Spill::ready;
        }
    }

    // The block just computed holds the run's next record first; every record of it is stored.
    void end_block() {
        block->finish();
        computed += static_cast<int64_t>(block->size());
        const double* first = block->values(0);
        std::copy(first, first + labels, run_values->data() + static_cast<size_t>(run_next) * labels);
        if (active_save() != 0) {
            for (size_t record = 0; record < block->size(); ++record) {
                const std::span<const int64_t> coordinates = block->coordinates(record);
                key_scratch.assign(coordinates.begin(), coordinates.end());
                if (const std::optional<uint64_t> at = key(key_scratch)) {
                    stored(*at);
                    remember(*at, block->values(record));
                }
            }
        }
        next_in_run();
    }

    // Folding the last dimension: the record just computed into its place in the run.
    [[gnu::noinline]] void place_record() {
        check_record_length(record, static_cast<int64_t>(labels));
        std::copy(record.begin(), record.end(), run_values->data() + static_cast<size_t>(run_next) * labels);
        next_in_run();
    }

    void next_in_run() {
        ++run_next;
        if (!run_coordinates.empty()) {
            ++run_coordinates.back();
        }
    }

    static constexpr uint64_t empty_key = ~uint64_t{0};

    const BinaryMetadata& result_metadata;
    std::unique_ptr<AggregationBlock> block;
    std::vector<double>* run_values = nullptr;
    std::vector<int64_t> run_coordinates;
    int64_t run_records = 0;
    int64_t run_next = 0;
    std::vector<int64_t> key_scratch;
    std::vector<double> record;
    enum class Pending { none, run, fill };
    Pending pending = Pending::none;
    bool filling = false;

    // The scratch file of the running save, while the fold is asked out of its order.
    enum class Spill { none, filling, ready, failed };
    uint64_t spill_save = 0;
    Spill spill = Spill::none;
    ScratchFile* spill_file = nullptr;
    // Records computed by blocks in the running save, and the result's grid positions (0 when
    // they cannot be counted or kept).
    int64_t computed = 0;
    uint64_t grid_records = 0;
    std::vector<int64_t> fill_next;
    std::optional<RecordCalendar> result_calendar;

    AggregationRange range;
    AggregationReducer reducer;
    size_t dimension;
    std::vector<int64_t> operand_dimension_values;
    std::vector<double> operand_row;
    std::vector<double> operand_run;
    size_t labels;
    bool by_runs;
    bool last_time_dimension;
    bool reads_runs = false;
    int64_t longest_run;
    // The record being computed: where it is kept, the candidates along the dimension still to
    // come, and the length of the run asked for last.
    std::optional<uint64_t> position;
    int64_t next = 0;
    int64_t last = 0;
    int64_t run_count = 0;
    std::vector<uint64_t> strides;
    std::vector<int64_t> sizes;
    uint64_t slots = 0;
    uint64_t cache_save = 0;
    std::vector<uint64_t> keys;
    std::vector<double> rows;
};

ExpressionAggregate::ExpressionAggregate(Operation operation, std::shared_ptr<ExpressionNode> operand,
                                         std::string dimension, std::optional<double> parameter)
    : operation_(operation),
      operand_(std::move(operand)),
      dimension_(std::move(dimension)),
      parameter_(parameter) {
    set_depth({operand_.get()});
    validate_aggregation_parameter(operation_, parameter_, "aggregate");
    const BinaryMetadata& operand_metadata = operand_->metadata();
    const auto& dimensions = operand_metadata.dimensions;
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (dimensions[i].name == dimension_) {
            dimension_index_ = static_cast<int32_t>(i);
            break;
        }
    }
    if (dimension_index_ < 0) {
        throw std::runtime_error("Dimension not found: '" + dimension_ + "' in operand metadata");
    }
    const auto removed = static_cast<size_t>(dimension_index_);
    metadata_ = metadata_without_dimension(operand_metadata, removed);
    for (size_t i = 0; i < dimensions.size(); ++i) {
        result_index_.push_back(i == removed ? -1 : static_cast<int32_t>(i < removed ? i : i - 1));
    }
    evaluation_ = std::make_unique<Evaluation>(operand_metadata, metadata_, removed, operation_, parameter_);
}

ExpressionAggregate::~ExpressionAggregate() {
    release_operands({&operand_});
}

const BinaryMetadata& ExpressionAggregate::metadata() const {
    return metadata_;
}

// Every level of a chain of aggregations may stand here at once, so the frame holds only the loop:
// the work around the operand's calls is the Evaluation's.
void ExpressionAggregate::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    if (evaluation_->block) {
        ExpressionAggregate::compute_run(dimension_values, 1, row);
        return;
    }
    if (dimension_values.size() != metadata_.dimensions.size()) {
        throw_dimension_count(metadata_.dimensions.size(), dimension_values.size());
    }
    Evaluation& evaluation = *evaluation_;
    if (evaluation.begin(dimension_values, result_index_, row)) {
        return;
    }
    if (evaluation.reads_runs) {
        while (const int64_t count = evaluation.next_run()) {
            operand_->compute_run(evaluation.operand_dimension_values, count, evaluation.operand_run);
            evaluation.add_run();
        }
    } else {
        while (evaluation.next_record()) {
            operand_->compute_row(evaluation.operand_dimension_values, evaluation.operand_row);
            evaluation.add_record();
        }
    }
    evaluation.end(row);
}

// Every level of a chain may stand here at once, so the frame holds the loops alone, without
// locals: the work around the operand's calls is the Evaluation's and the block's.
void ExpressionAggregate::compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                      std::vector<double>& values) const {
    evaluation_->start_run(dimension_values, count, values);
    if (!evaluation_->block) {
        // Record by record, in this frame rather than the default's, which would add one a level.
        while (evaluation_->run_next < evaluation_->run_records) {
            compute_row(evaluation_->run_coordinates, evaluation_->record);
            evaluation_->place_record();
        }
        return;
    }
    while (evaluation_->needs_block()) {
        try {
            while (evaluation_->next_segment()) {
                operand_->compute_run(evaluation_->block->segment_coordinates, evaluation_->block->segment_count,
                                      evaluation_->block->operand_run);
                evaluation_->block->add_segment();
            }
        } catch (...) {
            evaluation_->recover();
        }
    }
}

void ExpressionAggregate::collect_input_files(std::vector<BinaryFile*>& files) const {
    operand_->collect_input_files(files);
}

Expression Expression::aggregate(const std::string& dimension, AggregationOperation operation,
                                 std::optional<double> parameter) const {
    return Expression(std::make_shared<ExpressionAggregate>(operation, root, dimension, parameter));
}

}  // namespace corvane
