#include "database/pinned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

thread_local bool no_follow = false;

struct Redirection {
    const NoFollowScope* scope;
    std::string name;
    std::string target;
};
// Scopes may end in another order than they began (a vector of them is destroyed front first),
// so each one takes back only its own entries.
thread_local std::vector<Redirection> redirections;

}  // namespace

NoFollowScope::NoFollowScope() : outer_(no_follow) {
    no_follow = true;
}

NoFollowScope::~NoFollowScope() {
    no_follow = outer_;
    std::erase_if(redirections, [this](const Redirection& entry) { return entry.scope == this; });
}

bool NoFollowScope::active() {
    return no_follow;
}

void NoFollowScope::redirect(std::string name, std::string target) {
    redirections.push_back({this, std::move(name), std::move(target)});
}

std::string NoFollowScope::opened_name(const std::string& path) {
    const auto found = std::find_if(redirections.begin(), redirections.end(),
                                    [&path](const Redirection& entry) { return entry.name == path; });
    return found == redirections.end() ? path : found->target;
}

PinnedFile::PinnedFile(const std::string& path, bool create) {
    if (!no_follow) {
        name_ = path;
        return;
    }
    // O_PATH touches nothing: a FIFO cannot block it. Creating needs a real open, kept from
    // blocking on a FIFO by O_NONBLOCK (which then fails without a reader).
    const std::string opened = NoFollowScope::opened_name(path);
    descriptor_ = create ? ::open(opened.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)
                         : ::open(opened.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
