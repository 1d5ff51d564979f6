#include "expression/aggregate_block.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "expression/broadcasting.h"
#include "expression/save_session.h"

namespace corvane {

namespace {

// Values a percentile block collects at most: each record keeps every value along the folded
// dimension until it is reduced (8 MiB of doubles).
constexpr int64_t percentile_value_limit = run_value_limit * 16;

thread_local int64_t record_cap = 0;
// Counted across threads, and not per thread: a thread's stack need not grow by it.
std::atomic<int64_t> finished_records{0};

// Records of a block: as many as a save asks for in one run, so that a run fits in one block,
// and for a percentile as many as keep the collected values within their limit.
int64_t block_record_limit(AggregationOperation operation, size_t labels, int64_t folded_size) {
    const int64_t per_record = std::max<int64_t>(static_cast<int64_t>(labels), 1);
    const int64_t limit =
        operation == AggregationOperation::PERCENTILE
            ? std::max<int64_t>(1, percentile_value_limit / per_record / std::max<int64_t>(folded_size, 1))
            : std::max<int64_t>(1, run_value_limit / per_record);
    return record_cap > 0 ? std::min(limit, record_cap) : limit;
}

}  // namespace

void AggregationBlock::cap_records(int64_t records) {
    record_cap = records;
}

int64_t AggregationBlock::records_finished() {
    return finished_records.load(std::memory_order_relaxed);
}

AggregationBlock::AggregationBlock(const BinaryMetadata& operand, const BinaryMetadata& result, size_t dimension,
                                   AggregationOperation operation, std::optional<double> parameter)
    : result_(result),
      dimension_(dimension),
      labels_(operand.labels.size()),
      range_(operand, dimension),
      result_records_(result, 0),
      result_calendar_(result),
      reducer_(operation, parameter),
      record_limit_(block_record_limit(operation, operand.labels.size(), operand.dimensions[dimension].size)),
      prefix_(dimension, 0),
      failed_prefix_(dimension, 0) {
    const size_t dimensions = result.dimensions.size();
    for (const auto& result_dimension : result.dimensions) {
        result_has_calendar_ = result_has_calendar_ || result_dimension.time_properties.has_value();
    }
    suffix_strides_.assign(dimensions - dimension, 0);
    int64_t grid = 1;
    for (size_t i = dimensions; i-- > dimension;) {
        suffix_strides_[i - dimension] = grid;
        if (__builtin_mul_overflow(grid, std::max<int64_t>(result.dimensions[i].size, 1), &grid)) {
            offsets_fit_ = false;
        }
    }
    // A block spans no more positions than a prefix has: a small result keeps a small table.
    span_limit_ = offsets_fit_ ? std::min(record_limit_, grid) : 0;
}

std::optional<int64_t> AggregationBlock::offset(std::span<const int64_t> coordinates) const {
    if (!offsets_fit_ || coordinates.size() != result_.dimensions.size()) {
        return std::nullopt;
    }
    int64_t position = 0;
    for (size_t i = dimension_; i < coordinates.size(); ++i) {
        if (coordinates[i] < 1 || coordinates[i] > result_.dimensions[i].size) {
            return std::nullopt;
        }
        position += (coordinates[i] - 1) * suffix_strides_[i - dimension_];
    }
    return position;
}

bool AggregationBlock::same_prefix(std::span<const int64_t> coordinates, const std::vector<int64_t>& prefix) const {
    return std::equal(prefix.begin(), prefix.end(), coordinates.begin());
}

bool AggregationBlock::recall(std::span<const int64_t> coordinates, double* out) const {
    if (finished_save_ == 0 || finished_save_ != active_save() || coordinates.size() != result_.dimensions.size() ||
        !same_prefix(coordinates, prefix_)) {
        return false;
    }
    const std::optional<int64_t> at = offset(coordinates);
    if (!at || *at < first_offset_ || *at - first_offset_ >= span_) {
        return false;
    }
    const int32_t record = record_at_[static_cast<size_t>(*at - first_offset_)];
    if (record < 0) {
        return false;
    }
    std::memcpy(out, values(static_cast<size_t>(record)), labels_ * sizeof(double));
    return true;
}

std::span<const int64_t> AggregationBlock::coordinates(size_t record) const {
    const size_t dimensions = result_.dimensions.size();
    return std::span<const int64_t>(block_coordinates_).subspan(record * dimensions, dimensions);
}

bool AggregationBlock::is_result_record(std::span<const int64_t> coordinates) const {
    try {
        return result_records_.is_record(coordinates);
    } catch (...) {
        // Off the calendar's range: computed alone, which reports it as before.
        return false;
    }
}

void AggregationBlock::append(std::span<const int64_t> coordinates, int64_t at_offset) {
    const size_t dimensions = result_.dimensions.size();
    const bool follows = count_ > 0 && std::equal(coordinates.begin(), coordinates.end() - 1,
                                                  block_coordinates_.end() - static_cast<std::ptrdiff_t>(dimensions)) &&
                         coordinates.back() == block_coordinates_.back() + 1;
    block_coordinates_.insert(block_coordinates_.end(), coordinates.begin(), coordinates.end());
    continues_.push_back(follows ? 1 : 0);
    if (keep_) {
        record_at_[static_cast<size_t>(at_offset - first_offset_)] = static_cast<int32_t>(count_);
        span_ = at_offset - first_offset_ + 1;
    }
    ++count_;
}

void AggregationBlock::start(std::span<const int64_t> coordinates) {
    finished_save_ = 0;
    // Only the positions the last block spanned are cleared, so that many short blocks (a short
    // stretch after each prefix) cost no more than their records.
    std::fill(record_at_.begin(), record_at_.begin() + static_cast<std::ptrdiff_t>(span_), -1);
    count_ = 0;
    span_ = 0;
    block_coordinates_.clear();
    continues_.clear();
    const uint64_t save = active_save();
    const std::optional<int64_t> anchor = offset(coordinates);
    const bool failed_here = failed_save_ != 0 && failed_save_ == save && same_prefix(coordinates, failed_prefix_) &&
                             anchor && *anchor >= failed_from_ && *anchor < failed_to_;
    // Outside a save nothing is kept, and a record that is none of the result's has no followers.
    keep_ = save != 0 && anchor.has_value() && !failed_here && is_result_record(coordinates);
    if (keep_) {
        std::copy(coordinates.begin(), coordinates.begin() + static_cast<std::ptrdiff_t>(dimension_),
                  prefix_.begin());
        first_offset_ = *anchor;
        if (record_at_.empty()) {
            record_at_.assign(static_cast<size_t>(span_limit_), -1);
        }
    }
    append(coordinates, anchor.value_or(0));
    if (keep_) {
        walk_.assign(coordinates.begin(), coordinates.end());
        while (static_cast<int64_t>(count_) < record_limit_) {
            bool more = false;
            try {
                more = result_calendar_.advance(walk_);
            } catch (...) {
                // The end of the calendar's range ends the block; a record there is computed alone.
            }
            if (!more || !same_prefix(walk_, prefix_)) {
                break;
            }
            const std::optional<int64_t> at = offset(walk_);
            if (!at || *at - first_offset_ >= span_limit_) {
                break;
            }
            append(walk_, *at);
        }
    }
    // The bounds along the folded dimension, record by record as the calendar gives them.
    first_.resize(count_);
    last_.resize(count_);
    position_ = std::numeric_limits<int64_t>::max();
    last_position_ = std::numeric_limits<int64_t>::min();
    for (size_t record = 0; record < count_; ++record) {
        to_operand(record, 1, probe_);
        const AggregationRange::Bounds bounds = range_.bounds(probe_);
        first_[record] = bounds.first;
        last_[record] = bounds.last;
        if (bounds.first <= bounds.last) {
            position_ = std::min(position_, bounds.first);
            last_position_ = std::max(last_position_, bounds.last);
        }
    }
    next_record_ = 0;
    reducer_.reset(count_ * labels_);
}

void AggregationBlock::to_operand(size_t record, int64_t position, std::vector<int64_t>& operand) const {
    const std::span<const int64_t> result = coordinates(record);
    operand.resize(result.size() + 1);
    std::copy(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(dimension_), operand.begin());
    operand[dimension_] = position;
    std::copy(result.begin() + static_cast<std::ptrdiff_t>(dimension_), result.end(),
              operand.begin() + static_cast<std::ptrdiff_t>(dimension_) + 1);
}

bool AggregationBlock::in_bounds(size_t record, int64_t position) const {
    return position >= first_[record] && position <= last_[record];
}

bool AggregationBlock::is_record(size_t record, int64_t position) {
    to_operand(record, position, probe_);
    return range_.is_record(probe_);
}

size_t AggregationBlock::stretch_edge(size_t in, size_t out) {
    // `in` is a record at the current position and `out` none; the last record next to `out`.
    while (in + 1 != out && out + 1 != in) {
        const size_t middle = in < out ? in + (out - in) / 2 : out + (in - out) / 2;
        if (is_record(middle, position_)) {
            in = middle;
        } else {
            out = middle;
        }
    }
    return in;
}

bool AggregationBlock::next_segment() {
    while (position_ <= last_position_) {
        while (next_record_ < count_) {
            const size_t record = next_record_;
            if (!in_bounds(record, position_)) {
                ++next_record_;
                continue;
            }
            size_t end = record + 1;
            while (end < count_ && continues_[end] != 0 && in_bounds(end, position_)) {
                ++end;
            }
            // Along a run only the last coordinate moves, and the records the calendar holds there
            // form one stretch: where an end of the run is none, the edge is found by halving.
            if (range_.needs_check()) {
                const bool first_in = is_record(record, position_);
                const bool last_in = end - 1 == record ? first_in : is_record(end - 1, position_);
                if (!first_in) {
                    if (last_in) {
                        next_record_ = stretch_edge(end - 1, record);
                    } else {
                        ++next_record_;
                    }
                    continue;
                }
                if (!last_in) {
                    end = stretch_edge(record, end - 1) + 1;
                }
            }
            to_operand(record, position_, segment_coordinates);
            segment_count = static_cast<int64_t>(end - record);
            segment_start_ = record;
            next_record_ = end;
            return true;
        }
        ++position_;
        next_record_ = 0;
    }
    return false;
}

void AggregationBlock::add_segment() {
    check_run_length(operand_run, segment_count, static_cast<int64_t>(labels_));
    reducer_.add_row(operand_run, segment_start_ * labels_);
}

void AggregationBlock::finish() {
    block_values_.resize(count_ * labels_);
    reducer_.finish(block_values_);
    finished_records.fetch_add(static_cast<int64_t>(count_), std::memory_order_relaxed);
    if (keep_) {
        finished_save_ = active_save();
    }
}

bool AggregationBlock::abandon() {
    finished_save_ = 0;
    if (count_ <= 1 || !keep_) {
        return false;
    }
    failed_save_ = active_save();
    failed_prefix_ = prefix_;
    failed_from_ = first_offset_;
    failed_to_ = first_offset_ + span_;
    return true;
}

}  // namespace corvane
