#ifndef CORVANE_SRC_BINARY_BINARY_FILE_IMPL_H
#define CORVANE_SRC_BINARY_BINARY_FILE_IMPL_H

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "binary/record_calendar.h"
#include "corvane/binary_file.h"

namespace corvane {

// The keys of every data file open for writing through a BinaryFile in this process. Locked,
// since BinaryFile objects of different threads share it; touched only when a file is opened or
// closed, never per record.
class WriteRegistry {
public:
    bool contains(const std::string& key) const;
    bool empty() const;
    // Adds the key unless it is there already; false then.
    bool insert(const std::string& key);
    void erase(const std::string& key);

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

// Never destroyed, so a file closed from a late static destructor still finds it.
WriteRegistry& open_write_paths();

// The registry key of a path: its absolute directory in weakly canonical form, then its last name.
std::string registry_key(const std::string& path);

// Bytes of the stream buffer of a file open for writing, and of the read window of one open for
// reading.
constexpr size_t stream_buffer_size = 256 * 1024;

struct BinaryFile::Impl {
    // Declared before `file` so that it outlives the stream that uses it.
    std::unique_ptr<char[]> stream_buffer;
    // A file open for writing is written through a buffer over the descriptor that holds its
    // lock, so the lock lasts exactly as long as the stream; declared before `file` for the same
    // reason as `stream_buffer`.
    std::unique_ptr<std::filebuf> write_buffer;
    std::unique_ptr<std::iostream> file;
    std::string file_path;
    std::string registered_path;
    BinaryMetadata metadata;
    // Byte offset where the stream is known to stand; -1 when unknown.
    int64_t current_position = -1;
    // A file open for reading is read through `stream_buffer` as a window of the file, bytes
    // [window_start, window_start + window_bytes). A file stream drops its buffer on every seek,
    // so reading the same stretch again (an expression that revisits a block) would go back to
    // the kernel each time; the window serves it from memory.
    int64_t window_start = 0;
    int64_t window_bytes = 0;

    // Derived from `metadata` whenever it changes.
    std::unique_ptr<RecordCalendar> calendar;
    std::vector<int64_t> strides;  // bytes between neighbouring coordinates of each dimension
    int64_t record_bytes = 0;
    // Scratch for one record's coordinates in dimension order, and the dimension each entry of the
    // caller's map matched last time (a map reused record after record keeps its order).
    std::vector<int64_t> coordinates;
    std::vector<size_t> entry_dimension;
    // Whether opening for writing fills the new data file with missing values. A caller that
    // writes every record itself, in order, clears it and fills only what it leaves out.
    bool fill_when_created = true;

    void set_metadata(BinaryMetadata new_metadata);
    // Fills `coordinates` from the map, which must hold one entry per dimension; false when some
    // entry names no dimension.
    bool collect_coordinates(const DimensionValues& dimension_values);
    int64_t position_of_coordinates() const;
    // Refuses `coordinates` outside the declared sizes or off the calendar.
    void check_coordinates() const;
    void release_registration();
    // Drops the stream, and with a writer's buffer its descriptor and lock; never throws.
    void drop_stream();
    std::string data_file_name() const { return file_path + ".cvn"; }
    bool reading() const { return file && registered_path.empty(); }
};

// Moves `count` whole records starting at byte `position` in one transfer; the file must be open.
// Reading refuses a short read, writing a failed one, as the record-by-record calls do.
void read_records(BinaryFile::Impl& impl, int64_t position, int64_t count, double* values);
void write_records(BinaryFile::Impl& impl, int64_t position, const double* values, int64_t count);
// Writes the missing value over bytes [from, to) of a file open for writing.
void write_missing(BinaryFile::Impl& impl, int64_t from, int64_t to);

// The private record of an object that has not been moved from.
inline BinaryFile::Impl& checked(const std::unique_ptr<BinaryFile::Impl>& impl) {
    if (!impl) {
        throw std::logic_error("BinaryFile has been moved from");
    }
    return *impl;
}

}  // namespace corvane

#endif
