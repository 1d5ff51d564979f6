#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "binary/binary_file_impl.h"

namespace corvane {

namespace {

[[noreturn]] void throw_out_of_bounds(const Dimension& dimension, int64_t coordinate) {
    throw std::invalid_argument(
        fmt::format("Dimension '{}' value {} is out of bounds [1, {}]", dimension.name, coordinate, dimension.size));
}

}  // namespace

bool BinaryFile::Impl::collect_coordinates(const DimensionValues& dimension_values) {
    const auto& dimensions = metadata.dimensions;
    size_t entry = 0;
    for (const auto& [name, coordinate] : dimension_values) {
        size_t dimension = entry_dimension[entry];
        if (dimension >= dimensions.size() || dimensions[dimension].name != name) {
            dimension = 0;
            while (dimension < dimensions.size() && dimensions[dimension].name != name) {
                ++dimension;
            }
            if (dimension == dimensions.size()) {
                return false;
            }
            entry_dimension[entry] = dimension;
        }
        coordinates[dimension] = coordinate;
        ++entry;
    }
    // As many distinct names as dimensions, each naming one of them: every dimension is present.
    return true;
}

int64_t BinaryFile::Impl::position_of_coordinates() const {
    int64_t position = 0;
    for (size_t i = 0; i < coordinates.size(); ++i) {
        position += (coordinates[i] - 1) * strides[i];
    }
    return position;
}

void BinaryFile::validate_file_is_open() const {
    const Impl& impl = checked(impl_);
    if (!impl.file || !impl.file->good()) {
        throw std::runtime_error("File is not open: " + impl.file_path);
    }
}

void BinaryFile::validate_dimension_values(const DimensionValues& dimension_values) {
    Impl& impl = checked(impl_);
    const auto& dimensions = impl.metadata.dimensions;
    if (dimension_values.size() != dimensions.size()) {
        throw std::invalid_argument(
            fmt::format("Expected {} dimensions, got {}", dimensions.size(), dimension_values.size()));
    }
    if (!impl.collect_coordinates(dimension_values)) {
        // Some dimension is missing: report it, or an earlier bound, in dimension order.
        for (const auto& dimension : dimensions) {
            const auto found = dimension_values.find(dimension.name);
            if (found == dimension_values.end()) {
                throw std::invalid_argument("Missing required dimension: '" + dimension.name + "'");
            }
            if (found->second < 1 || found->second > dimension.size) {
                throw_out_of_bounds(dimension, found->second);
            }
        }
    }
    impl.check_coordinates();
}

void BinaryFile::Impl::check_coordinates() const {
    const auto& dimensions = metadata.dimensions;
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (coordinates[i] < 1 || coordinates[i] > dimensions[i].size) {
            throw_out_of_bounds(dimensions[i], coordinates[i]);
        }
    }
    if (calendar->time_dimension_count() > 1) {
        if (const auto mismatch = calendar->find_mismatch(coordinates)) {
            throw std::invalid_argument(fmt::format(
                "Invalid values for time dimensions: dimension '{}' has value {} but the resulting datetime implies {}",
                dimensions[mismatch->dimension].name, coordinates[mismatch->dimension], mismatch->implied));
        }
    }
}

void BinaryFile::validate_data_length(const std::vector<double>& data) const {
    const size_t expected = checked(impl_).metadata.labels.size();
    if (data.size() != expected) {
        throw std::invalid_argument(
            fmt::format("Data length {} does not match expected length {}", data.size(), expected));
    }
}

int64_t BinaryFile::calculate_file_position(const DimensionValues& dimension_values) const {
    const Impl& impl = checked(impl_);
    // Unsigned arithmetic: coordinates are not checked here, and wild ones must not overflow.
    uint64_t position = 0;
    for (size_t i = 0; i < impl.metadata.dimensions.size(); ++i) {
        const int64_t coordinate = dimension_values.at(impl.metadata.dimensions[i].name);
        position += (static_cast<uint64_t>(coordinate) - 1) * static_cast<uint64_t>(impl.strides[i]);
    }
    return static_cast<int64_t>(position);
}

namespace {

// Bytes read at least where a reader jumps away from the window.
constexpr int64_t jump_read_bytes = 4096;

// Refills the read window from byte `position`; at least `needed` bytes must be there. A reader
// that goes on from the window, or skips less past its end than it reads, is taken to read in
// file order and fills the whole window, which it then uses. One that jumps farther (down a
// column, back to the start of a scattered run) reads only what it needs, a page at least: a whole
// window for every few bytes used would read a file many times over.
void refill_window(BinaryFile::Impl& impl, int64_t position, int64_t needed) {
    const auto window = static_cast<int64_t>(stream_buffer_size);
    const int64_t least = std::min(std::max(needed, jump_read_bytes), window);
    const bool goes_on =
        position >= impl.window_start && position - (impl.window_start + impl.window_bytes) < least;
    const int64_t wanted = goes_on ? window : least;
    impl.window_bytes = 0;
    impl.current_position = -1;
    impl.file->seekg(position);
    impl.file->read(impl.stream_buffer.get(), static_cast<std::streamsize>(wanted));
    const int64_t got = impl.file->gcount();
    if (got < needed) {
        // Never hand out values that were not read from the file; the stream keeps its failure.
        impl.file->setstate(std::ios::failbit);
        throw std::runtime_error("Failed to read record from data file: " + impl.data_file_name());
    }
    // The end of the file may end the window early; that is no failure.
    impl.file->clear();
    impl.window_start = position;
    impl.window_bytes = got;
}

// Copies the record at byte `position` out of the read window, refilling the window from there
// when the record is not wholly inside it.
void read_through_window(BinaryFile::Impl& impl, int64_t position, std::vector<double>& record) {
    if (position < impl.window_start || position + impl.record_bytes > impl.window_start + impl.window_bytes) {
        refill_window(impl, position, impl.record_bytes);
    }
    std::memcpy(record.data(), impl.stream_buffer.get() + (position - impl.window_start),
                static_cast<size_t>(impl.record_bytes));
    // Where a plain read would leave the stream; the window itself never relies on it.
    impl.current_position = position + impl.record_bytes;
}

}  // namespace

void read_records(BinaryFile::Impl& impl, int64_t position, int64_t count, double* values) {
    const int64_t bytes = count * impl.record_bytes;
    if (impl.reading() && bytes <= static_cast<int64_t>(stream_buffer_size)) {
        if (position < impl.window_start || position + bytes > impl.window_start + impl.window_bytes) {
            refill_window(impl, position, bytes);
        }
        std::memcpy(values, impl.stream_buffer.get() + (position - impl.window_start), static_cast<size_t>(bytes));
        impl.current_position = position + bytes;
        return;
    }
    // Larger than the window: straight into the caller's buffer. Always sought: window reads
    // leave the stream elsewhere than `current_position` says. The empty window stands where the
    // read ends, so that a reader going on from there fills whole windows.
    impl.window_start = position + bytes;
    impl.window_bytes = 0;
    impl.file->seekg(position);
    impl.file->read(reinterpret_cast<char*>(values), static_cast<std::streamsize>(bytes));
    if (!impl.file->good()) {
        impl.current_position = -1;
        throw std::runtime_error("Failed to read record from data file: " + impl.data_file_name());
    }
    impl.current_position = position + bytes;
}

void write_records(BinaryFile::Impl& impl, int64_t position, const double* values, int64_t count) {
    const int64_t bytes = count * impl.record_bytes;
    if (position != impl.current_position) {
        impl.file->seekp(position);
    }
    impl.file->write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(bytes));
    if (!impl.file->good()) {
        impl.current_position = -1;
        throw std::runtime_error("Failed to write record to data file: " + impl.data_file_name());
    }
    impl.current_position = position + bytes;
}

void write_missing(BinaryFile::Impl& impl, int64_t from, int64_t to) {
    // 256 KiB of missing values, written again and again.
    static const std::vector<double> missing(32'768, std::bit_cast<double>(uint64_t{0x7FF8000000000000}));
    const int64_t chunk = static_cast<int64_t>(missing.size() * sizeof(double));
    if (from < to && from != impl.current_position) {
        impl.file->seekp(from);
        impl.current_position = from;
    }
    for (int64_t position = from; position < to; position += chunk) {
        const auto bytes = static_cast<std::streamsize>(std::min(chunk, to - position));
        impl.file->write(reinterpret_cast<const char*>(missing.data()), bytes);
        if (!impl.file->good()) {
            impl.current_position = -1;
            throw std::runtime_error("Failed to write data file: " + impl.data_file_name());
        }
        impl.current_position += bytes;
    }
}

void BinaryFile::go_to_position(int64_t position, char mode) {
    Impl& impl = checked(impl_);
    if (position == impl.current_position) {
        return;
    }
    if (mode != 'r' && mode != 'w') {
        throw std::invalid_argument(std::string("Invalid seek mode: ") + mode +
                                    ". Use 'r' for read or 'w' for write.");
    }
    validate_file_is_open();
    if (mode == 'r') {
        impl.file->seekg(position);
    } else {
        impl.file->seekp(position);
    }
    impl.current_position = position;
}

void BinaryFile::write(const std::vector<double>& data, const DimensionValues& dimension_values) {
    validate_file_is_open();
    validate_dimension_values(dimension_values);
    validate_data_length(data);
    Impl& impl = *impl_;
    go_to_position(impl.position_of_coordinates(), 'w');
    impl.file->write(reinterpret_cast<const char*>(data.data()), impl.record_bytes);
    impl.current_position += impl.record_bytes;
    if (!impl.file->good()) {
        impl.current_position = -1;
        throw std::runtime_error("Failed to write record to data file: " + impl.data_file_name());
    }
}

void BinaryFile::read(const DimensionValues& dimension_values, bool allow_nulls, std::vector<double>& record) {
    validate_file_is_open();
    validate_dimension_values(dimension_values);
    Impl& impl = *impl_;
    const int64_t position = impl.position_of_coordinates();
    record.assign(impl.metadata.labels.size(), 0.0);
    if (impl.reading() && static_cast<size_t>(impl.record_bytes) <= stream_buffer_size) {
        read_through_window(impl, position, record);
    } else {
        go_to_position(position, 'r');
        impl.file->read(reinterpret_cast<char*>(record.data()), impl.record_bytes);
        impl.current_position += impl.record_bytes;
        if (!impl.file->good()) {
            // Never hand out values that were not read from the file.
            impl.current_position = -1;
            throw std::runtime_error("Failed to read record from data file: " + impl.data_file_name());
        }
    }
    if (allow_nulls) {
        return;
    }
    for (const double value : record) {
        if (std::isnan(value)) {
            std::string entries;
            for (const auto& [name, coordinate] : dimension_values) {
                entries += fmt::format("{}{}={}", entries.empty() ? "" : ", ", name, coordinate);
            }
            throw std::runtime_error("Cannot read: data at {" + entries + "} contains null values");
        }
    }
}

std::vector<double> BinaryFile::read(const DimensionValues& dimension_values, bool allow_nulls) {
    std::vector<double> record;
    read(dimension_values, allow_nulls, record);
    return record;
}

}  // namespace corvane
