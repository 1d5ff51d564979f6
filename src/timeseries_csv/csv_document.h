#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_DOCUMENT_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/input_file.h"
#include "database/replaced_file.h"

// The CSV documents of export_csv and import_csv: ',' separated cells, '"' quoting with doubled
// inner quotes, a header in the first row. Both sides stream, so a file is never held whole.
namespace corvane {

// Appends `cell` to `line`, enclosed in double quotes (inner quotes doubled) when it holds a byte
// that would otherwise split it or come back altered: ',', ' ', line feed, carriage return, '"'
// or ';' (a file without commas has its semicolons read as separators).
void append_csv_cell(std::string& line, std::string_view cell);

// Writes a CSV file through a ReplacedFile: a missing target or a regular file with a single
// link in a writable directory is replaced only once every byte has reached the new file; any
// other target is written in place. `operation` names the public operation in the messages
// ("Failed to <operation>: could not open file: <path>" and "...: could not write file: <path>").
class CsvFileWriter {
public:
    CsvFileWriter(const std::string& path, const char* operation);
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;

    // The target is written in place, not replaced by rename (see ReplacedFile).
    bool in_place() const { return file_.in_place(); }
    // Bytes to append; flushed to the file whenever the buffer grows large.
    std::string& buffer() { return buffer_; }
    void flush_if_full();
    // Flushes, closes and moves the file into place; throws on any failure.
    void commit();

private:
    void flush();

    ReplacedFile file_;
    std::string buffer_;
};

// A file to import, opened once (InputFile), with the reads of an import and their message.
class CsvInputFile {
public:
    // False when the file cannot be opened. Opening never blocks, even on a FIFO.
    bool open(const std::string& path) {
        path_ = path;
        return file_.open(path);
    }
    // Only a regular file ends and reads the same twice; a FIFO, a device or a directory does not.
    bool is_regular() const { return file_.is_regular(); }
    // The size and modification time seen at opening still hold.
    bool unchanged() const { return file_.unchanged(); }
    // Reads up to `size` bytes at `offset`: the count, 0 at the end. A read error throws
    // "Cannot import_csv: could not read file: <path>".
    size_t read_at(char* buffer, size_t size, uint64_t offset) const;

private:
    std::string path_;
    InputFile file_;
};

// The call every read of an import goes through (pread's contract); tests replace it to inject
// read errors.
extern long (*csv_read_call)(int descriptor, void* buffer, size_t size, int64_t offset);

// How a CSV file is read; `inspect_csv_file` fills it from the file's first bytes.
struct CsvReadOptions {
    // Bytes at the start of the file that are not part of the document (a "sep=" line).
    size_t skip_bytes = 0;
    // ';' separates cells too (outside quoted cells).
    bool semicolon_separates = false;
    // Trailing empty header cells are cut from the header; a row may then carry up to as many
    // empty cells after the named columns, which are cut too (and a last empty line is absorbed).
    bool cut_trailing_header_cells = true;
};

// The separator declaration and semicolon rule of a file: a first line "sep=X" (lower case) is
// left out; a declared ';', or no declaration (or ',') and a file with ';' but no ',', makes
// ';' a separator.
CsvReadOptions inspect_csv_file(const CsvInputFile& file);

// Reads a CSV file row by row. Cells are unquoted and never trimmed; a line ends with LF or CR LF,
// and a carriage return elsewhere outside a quoted cell is refused; an empty line is a row of one
// empty cell; the last line needs no line feed; a leading byte-order mark is skipped. A header of
// commas and blanks alone, with nothing after it, is no row. A quoted cell still open at the end of
// the file, text other than blanks after a closing quote, or a lone carriage return, throws a
// "Cannot import_csv: " message that names the row ("The header" or "Row N", from 1).
class CsvReader {
public:
    CsvReader(const CsvInputFile& file, const CsvReadOptions& options);
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // The next row's cells; false at the end of the file.
    bool next_row(std::vector<std::string>& cells);
    // A digest of every byte read so far, to tell whether two passes read the same file.
    uint64_t digest() const;

private:
    bool read_raw_row(std::vector<std::string>& cells);
    int next_byte();
    bool refill();
    void mix(const char* data, size_t size);
    void mix_word(uint64_t word);
    void cut_trailing_cells(std::vector<std::string>& cells) const;
    void fit_to_header(std::vector<std::string>& cells) const;
    void unquote_row(std::vector<std::string>& cells);

    const CsvInputFile& file_;
    CsvReadOptions options_;
    std::vector<char> chunk_;
    uint64_t offset_ = 0;
    uint64_t digest_ = 14695981039346656037ULL;
    // Bytes not yet mixed in, as a word is filled whatever the chunks.
    uint64_t word_ = 0;
    unsigned word_bytes_ = 0;
    size_t position_ = 0;
    size_t filled_ = 0;
    bool at_end_ = false;
    bool header_read_ = false;
    size_t trailing_cells_ = 0;
    // The header's cells once its trailing empty cells are cut.
    size_t header_width_ = 0;
    // Rows read from the file and rows handed out, the header being row 0 of both.
    size_t raw_rows_ = 0;
    size_t returned_rows_ = 0;
    // One row of look-ahead: a last empty line is absorbed when trailing header cells were cut.
    bool has_pending_ = false;
    std::vector<std::string> pending_;
};

}  // namespace corvane

#endif
