#include <array>

#include "timeseries_csv/csv_document.h"

namespace corvane {

namespace {

// Writes are handed to the file in pieces of about this size, so memory stays flat.
constexpr size_t flush_threshold = size_t{1} << 20;

// The bytes that make a cell quoted, as a table: every byte of every cell is looked up.
constexpr auto quote_triggers = [] {
    std::array<bool, 256> triggers{};
    for (unsigned char c : {',', ' ', '\n', '\r', '"', ';'}) {
        triggers[c] = true;
    }
    return triggers;
}();

bool needs_quotes(std::string_view cell) {
    for (char c : cell) {
        if (quote_triggers[static_cast<unsigned char>(c)]) {
            return true;
        }
    }
    return false;
}

}  // namespace

void append_csv_cell(std::string& line, std::string_view cell) {
    if (!needs_quotes(cell)) {
        line.append(cell);
        return;
    }
    line.push_back('"');
    for (char c : cell) {
        if (c == '"') {
            line.push_back('"');
        }
        line.push_back(c);
    }
    line.push_back('"');
}

CsvFileWriter::CsvFileWriter(const std::string& path, const char* operation)
    : file_(path, std::string("Failed to ") + operation + ": could not open file: " + path,
            std::string("Failed to ") + operation + ": could not write file: " + path) {
    buffer_.reserve(flush_threshold + flush_threshold / 4);
}

void CsvFileWriter::flush() {
    file_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void CsvFileWriter::flush_if_full() {
    if (buffer_.size() >= flush_threshold) {
        flush();
    }
}

void CsvFileWriter::commit() {
    flush();
    file_.commit();
}

}  // namespace corvane
