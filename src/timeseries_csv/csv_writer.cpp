#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "database/pinned_file.h"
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

// A symbolic link is written through, as opening the path for output would; under a
// NoFollowScope it is replaced like a file.
std::filesystem::path resolved_target(const std::string& path) {
    std::error_code error;
    if (!NoFollowScope::active() && std::filesystem::is_symlink(path, error)) {
        auto target = std::filesystem::weakly_canonical(path, error);
        if (!error) {
            return target;
        }
    }
    return std::filesystem::path(path);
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

CsvFileWriter::CsvFileWriter(const std::string& path, const char* operation) : path_(path), operation_(operation) {
    const std::filesystem::path target = resolved_target(path);
    target_ = target.string();
    const std::string open_failure = std::string("Failed to ") + operation_ + ": could not open file: " + path_;

    // An existing target that could not be opened for writing (a directory, a read-only file)
    // is refused as opening it would be, although the temporary file could replace it.
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists) {
        const PinnedFile pinned(target_, false);
        const int probe = ::open(pinned.name().c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) {
            throw std::runtime_error(open_failure);
        }
        ::close(probe);
    }

    static std::atomic<unsigned> counter{0};
    const auto directory = target.parent_path();
    std::string stem = ".";
    stem.append(target.filename().string()).append(".tmp-").append(std::to_string(::getpid())).append("-");
    for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
        temporary_ = (directory / (stem + std::to_string(counter++))).string();
        descriptor_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ < 0 && errno != EEXIST) {
            break;
        }
    }
    if (descriptor_ < 0) {
        throw std::runtime_error(open_failure);
    }
    if (exists) {
        // The replaced file keeps its permission bits.
        ::fchmod(descriptor_, existing.st_mode & 07777);
    }
    buffer_.reserve(flush_threshold + flush_threshold / 4);
}

CsvFileWriter::~CsvFileWriter() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    if (!committed_ && !temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void CsvFileWriter::fail_write() {
    throw std::runtime_error(std::string("Failed to ") + operation_ + ": could not write file: " + path_);
}

void CsvFileWriter::flush() {
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor_, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_write();
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    buffer_.clear();
}

void CsvFileWriter::flush_if_full() {
    if (buffer_.size() >= flush_threshold) {
        flush();
    }
}

void CsvFileWriter::commit() {
    flush();
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) {
        fail_write();
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail_write();
    }
    committed_ = true;
}

}  // namespace corvane
