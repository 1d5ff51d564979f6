/*
 * Reads a regular file whole into a string through a POSIX descriptor that the local
 * FileDescriptor closes on every return. The file is opened first and its type is checked on that
 * same descriptor with fstat, then it is read in 64 KiB chunks until end of file.
 */
#include "database/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "database/pinned_file.h"

namespace corvane {

namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO returns at once; the type is checked on what was opened.
    const int no_follow = NoFollowScope::active() ? O_NOFOLLOW : 0;
    const std::string opened = NoFollowScope::opened_name(path.string());
    const FileDescriptor file(::open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    // The size is only a capacity hint: the loop reads until read returns zero, so a file that
    // grows or shrinks meanwhile is still read as it stands.
    content.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A read interrupted by a signal is retried, not treated as a failure.
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(count));
    }
}

}  // namespace corvane
