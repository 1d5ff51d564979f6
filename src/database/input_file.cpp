#include "database/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/pinned_file.h"

namespace corvane {

InputFile::~InputFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

bool InputFile::open(const std::string& path) {
    // Non-blocking, so that opening a FIFO returns at once; the type is checked on what was opened.
    // For a script the last component is not followed either: the script's check covered the name,
    // and a link it followed inside its directory is opened as the file it names.
    const int no_follow = NoFollowScope::active() ? O_NOFOLLOW : 0;
    descriptor_ = ::open(NoFollowScope::opened_name(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | no_follow);
    if (descriptor_ < 0) {
        return false;
    }
    struct stat opened {};
    regular_ = ::fstat(descriptor_, &opened) == 0 && S_ISREG(opened.st_mode);
    return !regular_ || status(size_, modified_seconds_, modified_nanoseconds_);
}

bool InputFile::status(int64_t& size, int64_t& seconds, int64_t& nanoseconds) const {
    struct stat now {};
    if (::fstat(descriptor_, &now) != 0) {
        return false;
    }
    size = static_cast<int64_t>(now.st_size);
    seconds = static_cast<int64_t>(now.st_mtim.tv_sec);
    nanoseconds = static_cast<int64_t>(now.st_mtim.tv_nsec);
    return true;
}

bool InputFile::unchanged() const {
    int64_t size = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    return status(size, seconds, nanoseconds) && size == size_ && seconds == modified_seconds_ &&
           nanoseconds == modified_nanoseconds_;
}

}  // namespace corvane
