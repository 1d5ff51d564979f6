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

// The file a path names: a symbolic link in the last component is followed, link by link, to the
// file it names, existing or not; the directories before it are kept as spelled. A script's path
// is taken as it stands: its check covered that name, not where a link there leads.
std::filesystem::path followed_link(const std::string& path) {
    std::filesystem::path current(path);
    if (NoFollowScope::active()) {
        return current;
    }
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code error;
        if (!std::filesystem::is_symlink(current, error)) {
            break;
        }
        const std::filesystem::path link = std::filesystem::read_symlink(current, error);
        if (error) {
            break;
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current;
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
    buffer_.reserve(flush_threshold + flush_threshold / 4);
    const std::filesystem::path target = followed_link(path);
    target_ = target.string();
    const std::string open_failure = std::string("Failed to ") + operation_ + ": could not open file: " + path_;

    // An existing target is opened as it is written to in place, without waiting for a FIFO's
    // reader; whatever cannot be opened for writing (a directory, a read-only file) is refused.
    const int no_follow = NoFollowScope::active() ? O_NOFOLLOW : 0;
    int existing = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
    struct stat status {};
    if (existing < 0) {
        if (errno != ENOENT) {
            throw std::runtime_error(open_failure);
        }
    } else if (::fstat(existing, &status) != 0) {
        ::close(existing);
        throw std::runtime_error(open_failure);
    }

    // Only a regular file with no other name is replaced: a device, a FIFO or a second hard
    // link would lose what the user meant to write into.
    const bool replaceable = existing < 0 || (S_ISREG(status.st_mode) && status.st_nlink == 1);
    if (replaceable && create_temporary(target)) {
        if (existing >= 0) {
            ::close(existing);
            // The replacement keeps the replaced file's permission bits.
            ::fchmod(descriptor_, status.st_mode & 07777);
        }
    } else if (existing >= 0) {
        // Written in place, as an output stream would; a directory the user may not write to
        // ends here too.
        const int flags = ::fcntl(existing, F_GETFL);
        ::fcntl(existing, F_SETFL, flags & ~O_NONBLOCK);
        descriptor_ = existing;
        truncate_before_writing_ = S_ISREG(status.st_mode);
    } else {
        throw std::runtime_error(open_failure);
    }
}

bool CsvFileWriter::create_temporary(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto directory = target.parent_path();
    std::string stem = ".";
    stem.append(target.filename().string()).append(".tmp-").append(std::to_string(::getpid())).append("-");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = (directory / (stem + std::to_string(counter++))).string();
        descriptor_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ >= 0) {
            temporary_ = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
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
    // A file written in place keeps its old bytes until the first new ones are ready.
    if (truncate_before_writing_) {
        if (::ftruncate(descriptor_, 0) != 0) {
            fail_write();
        }
        truncate_before_writing_ = false;
    }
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
    if (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail_write();
    }
    committed_ = true;
}

}  // namespace corvane
