#include "database/pinned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

thread_local bool no_follow = false;

}  // namespace

NoFollowScope::NoFollowScope() : outer_(no_follow) {
    no_follow = true;
}

NoFollowScope::~NoFollowScope() {
    no_follow = outer_;
}

bool NoFollowScope::active() {
    return no_follow;
}

PinnedFile::PinnedFile(const std::string& path, bool create) {
    if (!no_follow) {
        name_ = path;
        return;
    }
    // O_PATH touches nothing: a FIFO cannot block it. Creating needs a real open, kept from
    // blocking on a FIFO by O_NONBLOCK (which then fails without a reader).
    descriptor_ = create ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)
                         : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode)) {
        name_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
}

PinnedFile::~PinnedFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

}  // namespace corvane
