#ifndef CORVANE_SRC_DATABASE_PINNED_FILE_H
#define CORVANE_SRC_DATABASE_PINNED_FILE_H

#include <string>
#include <vector>

namespace corvane {

// While one lives on this thread, the library opens the last component of a path without
// following a symbolic link there. Scripts hand the library their paths through a directory they
// hold open, so no directory on the way can be swapped for a link; this keeps another process
// from swapping the file name itself for one between the script's check and the library's open.
class NoFollowScope {
public:
    NoFollowScope();
    ~NoFollowScope();
    NoFollowScope(const NoFollowScope&) = delete;
    NoFollowScope& operator=(const NoFollowScope&) = delete;

    static bool active();

    // While this scope lives, a file the library is asked to open as `name` is opened as `target`
    // instead. A script's check follows a link that stays inside its directory to the file it
    // names, and hands that file through a directory it holds: the library then reads or writes
    // the file itself, not a link that could be pointed elsewhere meanwhile.
    void redirect(std::string name, std::string target);
    // The name to open for `path`: its redirection when one is in force, `path` itself otherwise.
    static std::string opened_name(const std::string& path);

private:
    bool outer_;
};

// The name a stream should open for `path`. Outside a NoFollowScope, `path` itself. Inside one,
// the file is opened here first without following a link and without blocking (created when
// `create` and missing, never truncated), and the name is its descriptor's /proc/self/fd entry,
// which opens that very file whatever happens to `path` meanwhile; an empty name, which opens
// nothing, when the entry is a link or not a regular file. Keep the object until the stream is open.
class PinnedFile {
public:
    PinnedFile(const std::string& path, bool create);
    ~PinnedFile();
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    const std::string& name() const { return name_; }

private:
    int descriptor_ = -1;
    std::string name_;
};

}  // namespace corvane

#endif
