#ifndef CORVANE_SRC_BINARY_RECORD_CALENDAR_H
#define CORVANE_SRC_BINARY_RECORD_CALENDAR_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/binary_metadata.h"

namespace corvane {

// The calendar behind a file's records: the datetime of a record, how many positions each time
// dimension has there, the record order, and the check that a record's time coordinates are a
// real calendar position. All four rest on one composition, so every record the order visits is
// one that the check accepts.
//
// A record's datetime is found period by period: the first time dimension moves the initial
// datetime's period by whole periods, and each later one counts periods from the start of its
// parent's period (days from 1 January, from the 1st of the month, or from the first day of the
// week). What lies below the innermost time dimension (the time of day, or the day of the month
// under a month) is carried over from the initial datetime, a day of the month being kept within
// its month. Where the file starts in a period's first slot this is the same as moving the
// initial datetime dimension by dimension; it differs only where such a chain of moves would
// leave the parent's period (a year of another length, a shorter month, a week across 1 January).
//
// Holds a reference to the metadata, which must outlive it. Keeps scratch buffers, so one object
// must not be used from two threads at once; nothing is allocated per record.
class RecordCalendar {
public:
    // Throws std::logic_error for time dimensions that do not nest and std::invalid_argument for a
    // time dimension of size below 1 (validation refuses both).
    explicit RecordCalendar(const BinaryMetadata& metadata);

    // `coordinates` hold one value per dimension, in dimension order.
    DateTime datetime(std::span<const int64_t> coordinates) const;

    // The calendar's count of positions for days and hours within years and months, the declared
    // size for every other dimension.
    void sizes(std::span<const int64_t> coordinates, std::span<int64_t> sizes) const;

    // Moves `coordinates` to the next record in place; false after the last.
    bool advance(std::vector<int64_t>& coordinates) const;

    struct Mismatch {
        size_t dimension;
        int64_t implied;
    };
    // The first time dimension after the first whose coordinate is not the position the record's
    // datetime has along it.
    std::optional<Mismatch> find_mismatch(std::span<const int64_t> coordinates) const;

    size_t time_dimension_count() const { return axes_.size(); }

private:
    struct Axis {
        size_t dimension;
        TimeFrequency frequency;
        int64_t initial_value;
        int parent;  // index into axes_, -1 for the first
        // First axis: where its period count starts at the initial value (a year, a month index,
        // a day or an hour number). Later axes: what to add to a coordinate to count periods from
        // the start of the parent's period.
        int64_t origin;
    };
    // Start of a record's period along one axis: a day number, or an hour number for hours.
    struct PeriodStart {
        int64_t day;
        int64_t hour;
    };

    // Fills periods_ for a record; throws when a period leaves the years the range touches.
    void compute_periods(std::span<const int64_t> coordinates) const;
    // The record's datetime from periods_ (two or more time dimensions); throws when it is outside
    // the range, and only then: a record is judged by its own datetime, not its periods' starts.
    DateTime record_datetime(std::span<const int64_t> coordinates) const;
    [[noreturn]] void throw_out_of_range(size_t dimension, int64_t coordinate) const;
    void calendar_sizes(std::span<const int64_t> coordinates, std::span<int64_t> sizes, bool within_declared) const;
    void check_arity(std::span<const int64_t> coordinates) const;

    const BinaryMetadata& metadata_;
    std::vector<Axis> axes_;
    int64_t initial_day_;
    int64_t initial_time_of_day_;
    int64_t initial_hour_;
    int64_t initial_day_of_month_;
    mutable std::vector<PeriodStart> periods_;
    mutable std::vector<int64_t> walk_sizes_;
    // Per axis during a walk step: it and every axis above it stand at their initial values.
    mutable std::vector<char> starts_at_initial_;
};

}  // namespace corvane

#endif
