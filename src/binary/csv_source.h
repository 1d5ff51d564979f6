#ifndef CORVANE_SRC_BINARY_CSV_SOURCE_H
#define CORVANE_SRC_BINARY_CSV_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "database/input_file.h"

namespace corvane {

// The CSV file that csv_to_bin reads, as a stream buffer over one InputFile: every pass reads the
// same descriptor. Reads go through `csv_source_read_call` at explicit offsets. A read that gives
// fewer bytes than asked for is continued where it stopped: only a read of nothing is the end. A
// failed read is never taken for the end of the file: it makes `failed` true and ends the input
// there for good.
class CsvSource : public std::streambuf {
public:
    explicit CsvSource(std::string path);
    CsvSource(const CsvSource&) = delete;
    CsvSource& operator=(const CsvSource&) = delete;

    // False when the file cannot be opened (see InputFile).
    bool open() { return file_.open(path_); }
    bool is_regular() const { return file_.is_regular(); }
    bool unchanged() const { return file_.unchanged(); }
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }
    // A digest of the bytes taken from the stream since the last seek, to tell whether two passes
    // read the same: it depends on the bytes alone, not on how the reads split them, and a pass
    // that stops after its last line leaves out what a read brought in beyond it.
    uint64_t digest() const;

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    std::string path_;
    InputFile file_;
    bool failed_ = false;
    std::vector<char> chunk_;
    // File offset of the chunk's first byte.
    uint64_t chunk_offset_ = 0;
    // Taken apart from the chunks, so that only the bytes count.
    struct Digest {
        void add(const char* bytes, size_t size);
        uint64_t result() const;
        void pend(char byte);

        uint64_t value = 14695981039346656037ULL;
        // The bytes of an unfinished word.
        char pending[8] = {};
        size_t pending_bytes = 0;
    };
    // The digest of the bytes before the chunk.
    Digest digest_;
};

// The call every read of csv_to_bin goes through (pread's contract); tests replace it to inject
// read errors or to change the file between reads.
extern long (*csv_source_read_call)(int descriptor, void* buffer, size_t size, int64_t offset);

}  // namespace corvane

#endif
