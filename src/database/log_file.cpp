#include "database/log_file.h"

#include <fcntl.h>
#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <mutex>

namespace corvane {

namespace {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogFileSink(std::FILE* file) : file_(file) {}
    ~LogFileSink() override { std::fclose(file_); }
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

private:
    std::FILE* file_;
};

[[noreturn]] void refuse(const std::string& path, int error) {
    spdlog::throw_spdlog_ex("Failed opening file " + path + " for writing", error);
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::string& path) {
    // A missing directory is made, as it would be for the database file beside the log.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Non-blocking so that a FIFO planted there cannot stall the opening; no truncation before
    // the entry is known to be a regular file of its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        refuse(path, errno);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        refuse(path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        spdlog::throw_spdlog_ex("Failed opening file " + path + " for writing: not a regular file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        refuse(path, error);
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        refuse(path, error);
    }
    return std::make_shared<LogFileSink>(file);
}

}  // namespace corvane
