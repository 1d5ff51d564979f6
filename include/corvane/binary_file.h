#ifndef CORVANE_BINARY_FILE_H
#define CORVANE_BINARY_FILE_H

#include "corvane/export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/binary_metadata.h"

namespace corvane {

// Coordinates of one record by dimension name, 1-based; one entry per dimension of the file.
using DimensionValues = std::unordered_map<std::string, int64_t>;

// A binary data file: `path` + ".cvn" holds the records as dense little-endian doubles, row-major
// with the last dimension fastest, one double per label; `path` + ".toml" holds the metadata. A
// missing value is the quiet NaN 0x7FF8000000000000, and a new file holds nothing else.
//
// At most one BinaryFile in the process holds a given file open for writing; the file is known by
// the weakly canonical form of its absolute path, so "./" spellings and symbolic links name the
// same file. A writer also holds an advisory lock (flock) on its data file, which refuses writers
// in other processes; readers take no lock.
// Movable, not copyable; used from one thread at a time.
class CORVANE_EXPORT BinaryFile {
public:
    // Touches no file.
    explicit BinaryFile(const std::string& path);
    ~BinaryFile();
    BinaryFile(BinaryFile&& other) noexcept;
    BinaryFile& operator=(BinaryFile&& other) noexcept;
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;

    // A new BinaryFile for `path`, opened with `open`.
    static BinaryFile open_file(const std::string& path, char mode,
                                const std::optional<BinaryMetadata>& metadata = std::nullopt);

    // 'r' reads an existing file and its metadata; 'w' writes the metadata file and creates the
    // data file filled with missing values, taking `metadata` as its TOML text reads back (so
    // initial values are derived). Refused while any object holds the file open for writing; a
    // 'w' open refused or failing before the data file is ready leaves the old pair as it was.
    void open(char mode, const std::optional<BinaryMetadata>& metadata = std::nullopt);
    // Flushes and closes the data file and gives up the registration. Throws when the final flush
    // fails (the registration is released all the same); the destructor cannot report that.
    void close();
    bool is_open() const;

    const BinaryMetadata& get_metadata() const;
    // The base path as given, without extension.
    const std::string& get_file_path() const;

    void fill_file_with_nulls();

    // Stores `data` (one value per label) as the record at `dimension_values`.
    void write(const std::vector<double>& data, const DimensionValues& dimension_values);
    // The record at `dimension_values`; one holding a missing value is refused unless
    // `allow_nulls`.
    std::vector<double> read(const DimensionValues& dimension_values, bool allow_nulls);
    // The same into `record`, reusing its storage, for loops over many records.
    void read(const DimensionValues& dimension_values, bool allow_nulls, std::vector<double>& record);

    void validate_file_is_open() const;
    void validate_dimension_values(const DimensionValues& dimension_values);
    void validate_data_length(const std::vector<double>& data) const;
    // Byte offset of the record; the coordinates are not checked.
    int64_t calculate_file_position(const DimensionValues& dimension_values) const;
    // Seeks unless the stream is known to stand at `position` already; mode 'r' or 'w'.
    void go_to_position(int64_t position, char mode);

    struct CORVANE_NO_EXPORT Impl;
    // The private record, for the library's own code.
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane

#endif
