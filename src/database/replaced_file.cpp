#include "database/replaced_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "database/pinned_file.h"

namespace corvane {

namespace {

int open_file(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

bool on_proc(const std::filesystem::path& directory) {
    struct statfs status {};
    return ::statfs(directory.empty() ? "." : directory.c_str(), &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// The file a path names: a symbolic link in the last component is followed, link by link, to the
// file it names, existing or not; the directories before it are kept as spelled. A link in /proc
// (a descriptor entry such as /proc/self/fd/1, where /dev/stdout leads) stands for an open file,
// and its text ("pipe:[N]") is no path: the walk stops there and `entry` gets that link.
std::filesystem::path followed_link(const std::string& path, std::string& entry) {
    std::filesystem::path current(path);
    for (int depth = 0; depth < 40; ++depth) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        if (on_proc(current.parent_path())) {
            entry = current.string();
            break;
        }
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(current, error);
        if (error) {
            break;
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current;
}

// The thread group (process) that a /proc directory of a process or a thread belongs to, from the
// "Tgid:" line of its status file; -1 when there is none to read.
long thread_group_of(const std::filesystem::path& task) {
    const int status = ::open((task / "status").c_str(), O_RDONLY | O_CLOEXEC);
    if (status < 0) {
        return -1;
    }
    // The line comes early in the file.
    char text[1024];
    size_t filled = 0;
    while (filled < sizeof(text) - 1) {
        const ssize_t got = ::read(status, text + filled, sizeof(text) - 1 - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    ::close(status);
    const std::string_view lines(text, filled);
    const size_t line = lines.find("\nTgid:");
    if (line == std::string_view::npos) {
        return -1;
    }
    size_t digits = line + 7;
    while (digits < lines.size() && (lines[digits] == '\t' || lines[digits] == ' ')) {
        ++digits;
    }
    long group = -1;
    const auto [end, failure] = std::from_chars(lines.data() + digits, lines.data() + lines.size(), group);
    return failure == std::errc() && end != lines.data() + digits ? group : -1;
}

// The number of this process's descriptor that a descriptor entry stands for, or -1: the entry
// of another process (its descriptors are not ours to share) or no number at all. The entry is
// judged by the directory it lies in, however the path spells it (/proc/self/fd, /dev/fd, the
// process's own number, any of its threads' task directories, a link to one): a descriptor listing
// of a process or of one of its threads, all of which share this process's descriptor table.
int own_descriptor(const std::string& entry) {
    const std::filesystem::path link(entry);
    std::error_code error;
    // A bare name ("1", with the working directory in a descriptor listing) is in the working
    // directory, as on_proc reads it.
    const std::filesystem::path parent = link.parent_path();
    const std::filesystem::path directory = std::filesystem::canonical(parent.empty() ? "." : parent, error);
    if (error || directory.filename() != "fd" || !on_proc(directory)) {
        return -1;
    }
    const std::string name = link.filename().string();
    int number = -1;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (failure != std::errc() || end != name.data() + name.size() || number < 0) {
        return -1;
    }
    // This process as the mount that holds the listing numbers processes: its "self" (getpid's
    // number may differ when the mount belongs to another pid namespace).
    std::filesystem::path root = directory.parent_path();
    while (root.has_relative_path() && on_proc(root.parent_path())) {
        root = root.parent_path();
    }
    const long group = thread_group_of(directory.parent_path());
    return group >= 0 && group == thread_group_of(root / "self") ? number : -1;
}

// A duplicate of this process's descriptor `number`, which shares its offset and its append mode,
// so the text lands where the program's own next write would; -1 when it is not open for writing.
int duplicated_for_writing(int number) {
    const int flags = ::fcntl(number, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return -1;
    }
    return ::fcntl(number, F_DUPFD_CLOEXEC, 0);
}

// Failures to make the temporary file that say the directory cannot take one at all, whatever
// the disk's state: the target is then written in place.
bool refused_by_design(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

}  // namespace

int (*temporary_file_open_call)(const char* path, int flags, mode_t mode) = open_file;

ReplacedFile::ReplacedFile(const std::string& path, std::string open_failure, std::string write_failure)
    : open_failure_(std::move(open_failure)), write_failure_(std::move(write_failure)) {
    // A script's path is taken as it stands, or as the script's check redirected it to the file a
    // link there names: the check covered those names, not where a link found now would lead.
    const bool follow = !NoFollowScope::active();
    std::string entry;
    target_ = follow ? followed_link(path, entry).string() : NoFollowScope::opened_name(path);
    const bool through_entry = !entry.empty();
    if (through_entry) {
        target_ = path;
        // The program's own descriptor (standard output sent to a file, say) is written through,
        // never opened again: that would start at the file's beginning, and truncating it would
        // lose what the program wrote before.
        if (const int number = own_descriptor(entry); number >= 0) {
            descriptor_ = duplicated_for_writing(number);
            if (descriptor_ < 0) {
                throw std::runtime_error(open_failure_);
            }
            return;
        }
    }

    // An existing target is opened as it is written to in place, without waiting for a FIFO's
    // reader; whatever cannot be opened for writing (a directory, a read-only file) is refused.
    const int existing =
        ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    struct stat status {};
    if (existing < 0) {
        if (errno != ENOENT || through_entry) {
            throw std::runtime_error(open_failure_);
        }
    } else if (::fstat(existing, &status) != 0) {
        ::close(existing);
        throw std::runtime_error(open_failure_);
    }

    // Only a regular file with no other name is replaced: a device, a FIFO or a second hard link
    // would lose what the user meant to write into.
    if (!through_entry && (existing < 0 || (S_ISREG(status.st_mode) && status.st_nlink == 1))) {
        const int error = create_temporary();
        if (error == 0) {
            if (existing < 0) {
                return;
            }
            if (take_over(status)) {
                ::close(existing);
                return;
            }
            discard_temporary();
        } else if (!refused_by_design(error)) {
            // A full disk or no descriptor left: writing in place could lose the old file too.
            if (existing >= 0) {
                ::close(existing);
            }
            throw std::runtime_error(write_failure_);
        }
    }
    if (existing < 0) {
        throw std::runtime_error(open_failure_);
    }
    ::fcntl(existing, F_SETFL, ::fcntl(existing, F_GETFL) & ~O_NONBLOCK);
    descriptor_ = existing;
    truncate_pending_ = S_ISREG(status.st_mode);
}

int ReplacedFile::create_temporary() {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target(target_);
    std::string name = ".";
    name.append(target.filename().string()).append(".tmp-").append(std::to_string(::getpid())).append("-");
    const std::string stem = (target.parent_path() / name).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem + std::to_string(counter++);
        descriptor_ = temporary_file_open_call(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ >= 0) {
            temporary_ = std::move(candidate);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

bool ReplacedFile::take_over(const struct stat& old) {
    struct stat created {};
    if (::fstat(descriptor_, &created) != 0) {
        return false;
    }
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    if ((created.st_uid != old.st_uid || created.st_gid != old.st_gid) &&
        ::fchown(descriptor_, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return ::fchmod(descriptor_, old.st_mode & 07777) == 0;
}

void ReplacedFile::discard_temporary() {
    ::close(descriptor_);
    descriptor_ = -1;
    ::unlink(temporary_.c_str());
    temporary_.clear();
}

ReplacedFile::~ReplacedFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    if (!committed_ && !temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void ReplacedFile::fail_write() const {
    throw std::runtime_error(write_failure_);
}

void ReplacedFile::empty_in_place() {
    if (::ftruncate(descriptor_, 0) != 0) {
        fail_write();
    }
    truncate_pending_ = false;
}

void ReplacedFile::write(const char* data, size_t size) {
    if (truncate_pending_) {
        empty_in_place();
    }
    while (size > 0) {
        const ssize_t written = ::write(descriptor_, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A descriptor written through shares its owner's non-blocking mode, which is not ours to
        // change: wait for room as a blocking write would.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{descriptor_, POLLOUT, 0};
            if (::poll(&room, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        if (written <= 0) {
            fail_write();
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void ReplacedFile::commit() {
    if (truncate_pending_) {
        empty_in_place();
    }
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
