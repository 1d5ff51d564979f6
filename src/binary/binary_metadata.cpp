/*
 * Describes the layout of a binary data file (named dimensions, some of them time dimensions, and
 * value labels) and checks that it can be stored and read. add_dimension and add_time_dimension
 * append in order, and a new time dimension takes the last time dimension already present as its
 * parent. validate checks the version, non-empty and positive sizes, a total byte size that fits
 * in int64_t, and unique dimension and label names. It then passes to
 * validate_time_dimension_metadata for frequency order, which in turn calls
 * validate_time_dimension_sizes to bound each child's size by its parent through size_bounds. Each
 * check throws std::runtime_error at the first broken rule.
 */
#include "corvane/binary_metadata.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace corvane {

namespace {

// Inclusive range of sizes a child time dimension may take.
struct SizeBounds {
    int64_t minimum;
    int64_t maximum;
};

// How many periods of `child` fit in one period of `parent`; nothing for pairs the calendar
// does not nest.
std::optional<SizeBounds> size_bounds(TimeFrequency child, TimeFrequency parent) {
    using F = TimeFrequency;
    // Bounds allow for calendar variation: a daily dimension inside a monthly one spans 28
    // (February) to 31 days, and an hourly one inside a monthly one spans 28 × 24 = 672 to 31 × 24
    // = 744 hours.
    switch (child) {
        case F::MONTHLY:
            if (parent == F::YEARLY) return SizeBounds{12, 12};
            break;
        case F::WEEKLY:
            if (parent == F::YEARLY) return SizeBounds{52, 53};
            break;
        case F::DAILY:
            if (parent == F::YEARLY) return SizeBounds{365, 366};
            if (parent == F::MONTHLY) return SizeBounds{28, 31};
            if (parent == F::WEEKLY) return SizeBounds{7, 7};
            break;
        case F::HOURLY:
            if (parent == F::YEARLY) return SizeBounds{8760, 8784};
            if (parent == F::MONTHLY) return SizeBounds{672, 744};
            if (parent == F::WEEKLY) return SizeBounds{168, 168};
            if (parent == F::DAILY) return SizeBounds{24, 24};
            break;
        // YEARLY has no coarser frequency to sit in, so it never gets bounds; neither do inverted
        // pairs or WEEKLY inside MONTHLY.
        case F::YEARLY:
            break;
    }
    return std::nullopt;
}

}  // namespace

int64_t BinaryMetadata::number_of_time_dimensions() const {
    int64_t count = 0;
    for (const auto& dimension : dimensions) {
        if (dimension.time_properties) {
            ++count;
        }
    }
    return count;
}

void BinaryMetadata::add_dimension(const std::string& name, int64_t size) {
    dimensions.push_back(Dimension{name, size, std::nullopt});
}

void BinaryMetadata::add_time_dimension(const std::string& name, int64_t size, const std::string& frequency) {
    TimeProperties properties;
    properties.frequency = frequency_from_string(frequency);
    // Scans all earlier dimensions and keeps the last time dimension found, so the parent is the
    // nearest preceding one; with none it stays at the default -1.
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (dimensions[i].time_properties) {
            properties.parent_dimension_index = static_cast<int64_t>(i);
        }
    }
    dimensions.push_back(Dimension{name, size, properties});
}

void BinaryMetadata::validate() const {
    // Compared as text, so "1.0" or " 1" is refused.
    if (version != "1") {
        throw std::runtime_error("Incompatible file version: expected 1, got " + version);
    }
    if (dimensions.empty()) {
        throw std::runtime_error("Number of dimensions must be positive, got 0");
    }
    if (labels.empty()) {
        throw std::runtime_error("Number of labels must be positive, got 0");
    }
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (dimensions[i].size < 1) {
            throw std::runtime_error(
                fmt::format("Dimension size at index {} must be positive, got {}", i, dimensions[i].size));
        }
    }
    // Offsets into the data file are signed 64-bit byte counts, so the whole file must fit in one.
    int64_t bytes = static_cast<int64_t>(sizeof(double));
    // Once an overflow is seen, the short-circuit skips the remaining multiplications; the flag
    // alone decides the error. For example, 1000 labels × 8760 hours × 8 bytes is 70,080,000 bytes
    // and passes.
    bool overflow = __builtin_mul_overflow(bytes, static_cast<int64_t>(labels.size()), &bytes);
    for (const auto& dimension : dimensions) {
        overflow = overflow || __builtin_mul_overflow(bytes, dimension.size, &bytes);
    }
    if (overflow) {
        throw std::runtime_error(
            fmt::format("Data file size must fit in 64 bits: the dimension sizes times {} labels times 8 bytes "
                        "exceed {} bytes",
                        labels.size(), std::numeric_limits<int64_t>::max()));
    }
    // Compares every pair, so the error names the earliest dimension that has a later duplicate.
    for (size_t i = 0; i < dimensions.size(); ++i) {
        for (size_t j = i + 1; j < dimensions.size(); ++j) {
            if (dimensions[i].name == dimensions[j].name) {
                throw std::runtime_error("Dimension names must be unique, duplicate: '" + dimensions[i].name + "'");
            }
        }
    }
    // Files may carry many thousands of labels: count them instead of comparing every pair. The
    // first label that occurs more than once is the one a pairwise scan would name.
    std::unordered_map<std::string_view, size_t> label_counts;
    label_counts.reserve(labels.size());
    for (const auto& label : labels) {
        // The string_view keys point into `labels`, which outlive the map.
        ++label_counts[label];
    }
    for (const auto& label : labels) {
        // The second pass walks `labels` in order, so the reported label is the first one whose
        // count exceeds one.
        if (label_counts[label] > 1) {
            throw std::runtime_error("Label names must be unique, duplicate: '" + label + "'");
        }
    }
    validate_time_dimension_metadata();
}

void BinaryMetadata::validate_time_dimension_metadata() const {
    std::vector<TimeFrequency> frequencies;
    for (const auto& dimension : dimensions) {
        if (dimension.time_properties) {
            frequencies.push_back(dimension.time_properties->frequency);
        }
    }
    if (frequencies.empty()) {
        return;
    }
    // Runs before the order check, which would also refuse equal neighbours, so that a duplicate
    // gets its own message naming the frequency.
    for (size_t i = 0; i < frequencies.size(); ++i) {
        for (size_t j = i + 1; j < frequencies.size(); ++j) {
            if (frequencies[i] == frequencies[j]) {
                throw std::runtime_error("Time dimension frequencies must be unique. Duplicate: " +
                                         frequency_to_string(frequencies[i]));
            }
        }
    }
    // Frequencies must strictly increase in dimension order; [MONTHLY, YEARLY] is refused here.
    for (size_t i = 1; i < frequencies.size(); ++i) {
        if (frequencies[i] <= frequencies[i - 1]) {
            throw std::runtime_error("Time dimension frequencies must be ordered from lowest to highest frequency.");
        }
    }
    // Starting at index 1 means WEEKLY may appear only as the first time dimension, so [YEARLY,
    // WEEKLY] is refused even though size_bounds has a range for that pair.
    for (size_t i = 1; i < frequencies.size(); ++i) {
        if (frequencies[i] == TimeFrequency::WEEKLY) {
            throw std::runtime_error("If WEEKLY frequency is present, it must be the lowest frequency.");
        }
    }
    validate_time_dimension_sizes();
}

void BinaryMetadata::validate_time_dimension_sizes() const {
    for (const auto& dimension : dimensions) {
        // A time dimension without a parent has no size bound beyond the positivity checked in
        // validate.
        if (!dimension.time_properties || dimension.time_properties->parent_dimension_index == -1) {
            continue;
        }
        const int64_t parent_index = dimension.time_properties->parent_dimension_index;
        // The builders keep parents pointing at earlier time dimensions; a hand-edited value that
        // does not is refused rather than read past the dimensions.
        if (parent_index < 0 || parent_index >= static_cast<int64_t>(dimensions.size()) ||
            !dimensions[parent_index].time_properties) {
            throw std::runtime_error(fmt::format("Time dimension '{}' has an invalid parent dimension index {}",
                                                 dimension.name, parent_index));
        }
        const TimeFrequency child = dimension.time_properties->frequency;
        const TimeFrequency parent = dimensions[parent_index].time_properties->frequency;
        const auto bounds = size_bounds(child, parent);
        if (!bounds) {
            throw std::runtime_error("Invalid parent/child frequency combination: " + frequency_to_string(child) +
                                     " inside " + frequency_to_string(parent));
        }
        // For example, a daily dimension of size 32 under a monthly parent falls outside [28, 31]
        // and throws.
        if (dimension.size < bounds->minimum || dimension.size > bounds->maximum) {
            throw std::runtime_error(fmt::format(
                "Time dimension '{}' with frequency '{}' has size {} which is out of bounds [{}, {}] based on the "
                "next lower frequency: '{}'",
                dimension.name, frequency_to_string(child), dimension.size, bounds->minimum, bounds->maximum,
                frequency_to_string(parent)));
        }
    }
}

}  // namespace corvane
