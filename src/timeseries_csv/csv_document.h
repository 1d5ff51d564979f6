#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_DOCUMENT_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_DOCUMENT_H

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The CSV documents of export_csv and import_csv: ',' separated cells, '"' quoting with doubled
// inner quotes, a header in the first row. Both sides stream, so a file is never held whole.
namespace corvane {

// Appends `cell` to `line`, enclosed in double quotes (inner quotes doubled) when it holds a byte
// that would otherwise split it or come back altered: ',', ' ', line feed, carriage return, '"'
// or ';' (a file without commas has its semicolons read as separators).
void append_csv_cell(std::string& line, std::string_view cell);

// Writes a file through a sibling temporary file that replaces the target only when every byte
// has reached it, so a failed write never leaves a half-written file under the target's name.
// Only a missing target or a regular file with a single link in a writable directory is replaced
// (a symbolic link is followed to the file it names and stays); every other target (a device, a
// FIFO, a hard-linked file) is written in place. `operation` names the public operation in the
// messages ("Failed to <operation>: ...").
class CsvFileWriter {
public:
    CsvFileWriter(const std::string& path, const char* operation);
    ~CsvFileWriter();
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;

    // Bytes to append; flushed to the file whenever the buffer grows large.
    std::string& buffer() { return buffer_; }
    void flush_if_full();
    // Flushes, closes and moves the file into place; throws on any failure.
    void commit();

private:
    // A new file beside `target`, open in descriptor_; false when the directory refuses one.
    bool create_temporary(const std::filesystem::path& target);
    void flush();
    [[noreturn]] void fail_write();

    std::string path_;
    std::string target_;
    // Empty when the target is written in place.
    std::string temporary_;
    const char* operation_;
    int descriptor_ = -1;
    bool truncate_before_writing_ = false;
    bool committed_ = false;
    std::string buffer_;
};

// How a CSV file is read; `inspect_csv_file` fills it from the file's first bytes.
struct CsvReadOptions {
    // Bytes at the start of the file that are not part of the document (a "sep=" line).
    size_t skip_bytes = 0;
    // ';' separates cells too (outside quoted cells).
    bool semicolon_separates = false;
    // Trailing empty header cells are cut from every row (and a last empty line is absorbed).
    bool cut_trailing_header_cells = true;
};

// The separator declaration and semicolon rule of a file: a first line "sep=X" (lower case) is
// left out; a declared ';', or no declaration (or ',') and a file with ';' but no ',', makes
// ';' a separator. Returns false when the file cannot be opened.
bool inspect_csv_file(const std::string& path, CsvReadOptions& options);

// Reads a CSV file row by row. Cells are unquoted and never trimmed; a carriage return outside a
// quoted cell is dropped; an empty line is a row of one empty cell; the last line needs no line
// feed; a leading byte-order mark is skipped.
class CsvReader {
public:
    // Returns false from `open` when the file cannot be opened.
    CsvReader() = default;
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    bool open(const std::string& path, const CsvReadOptions& options);
    // The next row's cells; false at the end of the file.
    bool next_row(std::vector<std::string>& cells);

private:
    bool read_raw_row(std::vector<std::string>& cells);
    int next_byte();
    bool refill();
    void cut_trailing_cells(std::vector<std::string>& cells) const;

    std::FILE* file_ = nullptr;
    CsvReadOptions options_;
    std::vector<char> chunk_;
    size_t position_ = 0;
    size_t filled_ = 0;
    bool at_end_ = false;
    bool header_read_ = false;
    size_t trailing_cells_ = 0;
    // One row of look-ahead: a last empty line is absorbed when trailing header cells were cut.
    bool has_pending_ = false;
    bool pending_empty_line_ = false;
    std::vector<std::string> pending_;
};

}  // namespace corvane

#endif
