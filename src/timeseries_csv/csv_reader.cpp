#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "timeseries_csv/csv_document.h"

namespace corvane {

namespace {

constexpr size_t chunk_size = size_t{1} << 20;

long read_at_offset(int descriptor, void* buffer, size_t size, int64_t offset) {
    return static_cast<long>(::pread(descriptor, buffer, size, static_cast<off_t>(offset)));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool all_blank(const std::string& cell) {
    for (char c : cell) {
        if (!is_blank(c)) {
            return false;
        }
    }
    return true;
}

// The header is row 0 of the file; data rows are numbered from 1, as in every other message.
std::string row_name(size_t number) {
    return number == 0 ? "The header" : "Row " + std::to_string(number);
}

// A cell that begins with a quote loses it and its closing quote, and each doubled quote inside
// becomes one. Only blanks may follow the closing quote (they stay, as cells are trimmed later):
// any other text there leaves no single reading of the cell.
void unquote(std::string& cell, size_t row) {
    if (cell.empty() || cell.front() != '"') {
        return;
    }
    size_t out = 0;
    size_t in = 1;
    bool closed = false;
    while (in < cell.size()) {
        if (cell[in] == '"') {
            if (in + 1 < cell.size() && cell[in + 1] == '"') {
                cell[out++] = '"';
                in += 2;
                continue;
            }
            closed = true;
            ++in;
            break;
        }
        cell[out++] = cell[in++];
    }
    if (!closed) {
        throw std::runtime_error("Cannot import_csv: " + row_name(row) +
                                 " has a quoted cell that is not closed before the end of the file.");
    }
    for (; in < cell.size(); ++in) {
        if (!is_blank(cell[in])) {
            throw std::runtime_error("Cannot import_csv: " + row_name(row) +
                                     " has text after the closing quote of a cell.");
        }
        cell[out++] = cell[in];
    }
    cell.resize(out);
}

void strip_trailing_blanks(std::string& cell) {
    while (!cell.empty() && is_blank(cell.back())) {
        cell.pop_back();
    }
}

}  // namespace

long (*csv_read_call)(int descriptor, void* buffer, size_t size, int64_t offset) = read_at_offset;

size_t CsvInputFile::read_at(char* buffer, size_t size, uint64_t offset) const {
    while (true) {
        const long count = csv_read_call(file_.descriptor(), buffer, size, static_cast<int64_t>(offset));
        if (count >= 0) {
            return static_cast<size_t>(count);
        }
        if (errno != EINTR) {
            // A failed read is no end of file: taken as one, it would cut the import short.
            throw std::runtime_error("Cannot import_csv: could not read file: " + path_);
        }
    }
}

CsvReadOptions inspect_csv_file(const CsvInputFile& file) {
    CsvReadOptions options;
    std::vector<char> chunk(chunk_size);
    uint64_t offset = 0;
    size_t filled = file.read_at(chunk.data(), chunk.size(), offset);

    // The declaration counts only when a line feed follows somewhere in the file.
    char declared = 0;
    if (filled >= 4 && std::memcmp(chunk.data(), "sep=", 4) == 0) {
        const char declared_byte = filled > 4 ? chunk[4] : ',';
        size_t line_length = 0;
        bool found = false;
        while (!found && filled > 0) {
            const void* feed = std::memchr(chunk.data(), '\n', filled);
            if (feed != nullptr) {
                line_length = offset + static_cast<size_t>(static_cast<const char*>(feed) - chunk.data());
                found = true;
                break;
            }
            offset += filled;
            filled = file.read_at(chunk.data(), chunk.size(), offset);
        }
        if (found) {
            // "sep=" alone declares ','.
            declared = line_length > 4 ? declared_byte : ',';
            options.skip_bytes = line_length + 1;
        }
    }

    if (declared == ';') {
        options.semicolon_separates = true;
    } else if (declared == 0 || declared == ',') {
        // A file with semicolons and no comma at all is semicolon-separated.
        bool has_semicolon = false;
        bool has_comma = false;
        offset = options.skip_bytes;
        while (!has_comma && (filled = file.read_at(chunk.data(), chunk.size(), offset)) > 0) {
            offset += filled;
            has_comma = std::memchr(chunk.data(), ',', filled) != nullptr;
            has_semicolon = has_semicolon || std::memchr(chunk.data(), ';', filled) != nullptr;
        }
        options.semicolon_separates = has_semicolon && !has_comma;
    }
    return options;
}

CsvReader::CsvReader(const CsvInputFile& file, const CsvReadOptions& options)
    : file_(file), options_(options), chunk_(chunk_size), offset_(options.skip_bytes) {
    // The byte-order mark.
    if (refill() && filled_ >= 3 && std::memcmp(chunk_.data(), "\xEF\xBB\xBF", 3) == 0) {
        position_ = 3;
    }
}

bool CsvReader::refill() {
    if (at_end_) {
        return false;
    }
    // Keep up to two unread bytes in front, so the byte-order mark can be seen whole.
    const size_t left = filled_ - position_;
    std::memmove(chunk_.data(), chunk_.data() + position_, left);
    position_ = 0;
    filled_ = left;
    while (filled_ < 3) {
        const size_t got = file_.read_at(chunk_.data() + filled_, chunk_.size() - filled_, offset_);
        if (got == 0) {
            at_end_ = true;
            break;
        }
        mix(chunk_.data() + filled_, got);
        offset_ += got;
        filled_ += got;
    }
    return filled_ > 0;
}

void CsvReader::mix_word(uint64_t word) {
    digest_ = (digest_ ^ word) * 0x9E3779B97F4A7C15ULL;
    digest_ ^= digest_ >> 32;
}

// Every byte in file order, eight at a time, whatever the chunks.
void CsvReader::mix(const char* data, size_t size) {
    const auto push = [&](char byte) {
        word_ |= uint64_t{static_cast<unsigned char>(byte)} << (8 * word_bytes_);
        if (++word_bytes_ == 8) {
            mix_word(word_);
            word_ = 0;
            word_bytes_ = 0;
        }
    };
    for (; size > 0 && word_bytes_ != 0; ++data, --size) {
        push(*data);
    }
    for (; size >= 8; data += 8, size -= 8) {
        uint64_t word = 0;
        std::memcpy(&word, data, 8);
        mix_word(word);
    }
    for (; size > 0; ++data, --size) {
        push(*data);
    }
}

uint64_t CsvReader::digest() const {
    return (digest_ ^ word_ ^ (uint64_t{word_bytes_} << 56)) * 0x9E3779B97F4A7C15ULL;
}

inline int CsvReader::next_byte() {
    if (position_ == filled_ && !refill()) {
        return EOF;
    }
    return static_cast<unsigned char>(chunk_[position_++]);
}

bool CsvReader::read_raw_row(std::vector<std::string>& cells) {
    int c = next_byte();
    if (c == EOF) {
        return false;
    }
    size_t count = 1;
    if (cells.empty()) {
        cells.emplace_back();
    }
    cells[0].clear();
    std::string* cell = &cells[0];
    bool in_quotes = false;
    const bool semicolon = options_.semicolon_separates;
    while (c != EOF) {
        if (c == '"') {
            // Quotes switch the state only at the start of a cell or inside one that began quoted.
            if (cell->empty() || cell->front() == '"') {
                in_quotes = !in_quotes;
            }
            cell->push_back('"');
        } else if (in_quotes) {
            cell->push_back(static_cast<char>(c));
        } else if (c == ',' || (semicolon && c == ';')) {
            if (count == cells.size()) {
                cells.emplace_back();
            }
            cell = &cells[count++];
            cell->clear();
        } else if (c == '\n') {
            break;
        } else if (c == '\r') {
            // Only CR LF ends a line. Dropped anywhere else, a carriage return would join the
            // text around it (a quote after it re-opening the cell), and kept it would be a
            // byte no spreadsheet shows: neither reading is safe.
            c = next_byte();
            if (c != '\n') {
                throw std::runtime_error("Cannot import_csv: " + row_name(raw_rows_) +
                                         " has a carriage return outside quotes that does not end a line.");
            }
            break;
        } else {
            cell->push_back(static_cast<char>(c));
        }
        // Ordinary bytes up to the next one that matters are taken in one piece.
        const char* run = chunk_.data() + position_;
        const char* end = chunk_.data() + filled_;
        const char* stop = run;
        if (in_quotes) {
            while (stop != end && *stop != '"') {
                ++stop;
            }
        } else {
            while (stop != end && *stop != ',' && *stop != '\n' && *stop != '\r' && *stop != '"' &&
                   !(semicolon && *stop == ';')) {
                ++stop;
            }
        }
        cell->append(run, stop);
        position_ += static_cast<size_t>(stop - run);
        c = next_byte();
    }
    if (c == EOF && in_quotes) {
        // A file cut short inside a quoted cell: read on as text, the cell would swallow every
        // row after it, and the import would take them for rows the user removed.
        throw std::runtime_error("Cannot import_csv: " + row_name(raw_rows_) +
                                 " has a quoted cell that is not closed before the end of the file.");
    }
    cells.resize(count);
    ++raw_rows_;
    return true;
}

void CsvReader::cut_trailing_cells(std::vector<std::string>& cells) const {
    size_t removed = 0;
    while (true) {
        std::string& last = cells.back();
        strip_trailing_blanks(last);
        if (!last.empty() || cells.size() == 1 || removed == trailing_cells_) {
            break;
        }
        cells.pop_back();
        if (++removed == trailing_cells_) {
            break;
        }
    }
}

// Under a header with trailing commas a row may end at the last named column or carry up to as
// many empty cells after it as the header had commas; those go, together with the blanks that end
// the line. Any other row keeps every cell, so the width check counts what the row really holds.
void CsvReader::fit_to_header(std::vector<std::string>& cells) const {
    strip_trailing_blanks(cells.back());
    if (cells.size() > header_width_ && cells.size() <= header_width_ + trailing_cells_ &&
        std::all_of(cells.begin() + static_cast<std::ptrdiff_t>(header_width_), cells.end(), all_blank)) {
        cells.resize(header_width_);
        strip_trailing_blanks(cells.back());
    }
}

void CsvReader::unquote_row(std::vector<std::string>& cells) {
    for (auto& cell : cells) {
        unquote(cell, returned_rows_);
    }
    ++returned_rows_;
}

bool CsvReader::next_row(std::vector<std::string>& cells) {
    if (!header_read_) {
        header_read_ = true;
        if (!read_raw_row(cells)) {
            return false;
        }
        // Commas and nothing else: a blank anywhere makes the line a header of blanks instead.
        const bool only_commas = cells.size() > 1 && std::all_of(cells.begin(), cells.end(),
                                                                 [](const std::string& cell) { return cell.empty(); });
        if (options_.cut_trailing_header_cells) {
            // Trailing cells of blanks only, leaving at least the first cell.
            for (size_t i = cells.size(); i > 1 && all_blank(cells[i - 1]); --i) {
                ++trailing_cells_;
            }
        }
        if (trailing_cells_ > 0) {
            cut_trailing_cells(cells);
            header_width_ = cells.size();
            // A file whose only line is commas holds nothing.
            if (only_commas) {
                if (!read_raw_row(pending_)) {
                    return false;
                }
                fit_to_header(pending_);
                has_pending_ = true;
            }
        }
        unquote_row(cells);
        return true;
    }

    if (trailing_cells_ == 0) {
        if (!read_raw_row(cells)) {
            return false;
        }
    } else {
        // A file whose header has trailing commas is read one row ahead, which absorbs one last
        // line that is empty once fitted.
        if (!has_pending_) {
            if (!read_raw_row(pending_)) {
                return false;
            }
            fit_to_header(pending_);
            has_pending_ = true;
        }
        cells.swap(pending_);
        has_pending_ = read_raw_row(pending_);
        if (has_pending_) {
            fit_to_header(pending_);
        } else if (cells.size() == 1 && cells[0].empty()) {
            return false;
        }
    }
    unquote_row(cells);
    return true;
}

}  // namespace corvane
