#ifndef CORVANE_SRC_LUA_SCRIPT_PATHS_H
#define CORVANE_SRC_LUA_SCRIPT_PATHS_H

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/database.h"
#include "database/pinned_file.h"

namespace corvane {

// The one path rule of every file operation a script starts: a file may only be reached below
// the directory of the database file, as it was when the database was opened (the working
// directory then, when the database path names none), and never on an in-memory database.
// `operation` is the refusing method's name ("open_file", "save", ...); `path` is the script's
// text, relative paths being taken from that directory.
//
// The rule holds for what the operation will open: every existing symbolic link on the way is
// followed (dangling ones and those past a missing component included), and so are the links
// named `path` + each of `extensions`, for operations that open those files instead of `path`
// itself (a binary data file P is really P.cvn and P.toml).
//
// Returns the absolute path with every link resolved, to be passed on in place of the script's.
// Throws std::runtime_error "Cannot <operation>: database is in-memory, file operations are
// unavailable" or "Cannot <operation>: path '<path>' escapes the database directory '<base>'".
std::string resolve_database_path(const Database& database, std::string_view operation, const std::string& path,
                                  std::initializer_list<std::string_view> extensions = {});

// A file the operation opens as `path` + `extension`, and whether it writes that file.
struct OpenedFile {
    std::string_view extension;
    bool written;
};

// Whether the directories of a script's path that do not exist yet are refused or created.
enum class MissingDirectories { refuse, create };

// A script's path under the path rule, held for the library to open. Checking a path by its
// text and opening it later by name leaves a gap: another process may swap a directory on the
// way for a link to the outside in between. So the directory the files lie in is opened here,
// beneath a descriptor of the database directory and without following any link, and the library
// is given the path through that open directory (/proc/self/fd/N/name): whatever is renamed
// later, it opens the names inside the directory that was checked. While the object lives, the
// library follows no link at the last component either (NoFollowScope), so the file names cannot
// be swapped for links in the meantime.
//
// With MissingDirectories::create, the directories of the path that do not exist are made one
// level at a time, each beneath the one opened before it and without following a link. None is
// made at the name of one of the database's own files (below): such a path is refused as a
// written file of that name is, before any directory is made.
//
// Each file of `files` is looked at without following a link and without blocking: it must be a
// regular file or not exist yet, and a written one must not be the database file, its -journal,
// -wal or -shm companion, or the log file (compared by name, as the host spelled the database
// path and as the engine resolved it, and by device and inode for the existing ones). A file name
// that is a symbolic link is followed as the path rule follows links: its target must stay inside
// the directory and is opened beneath it in the same way. When every file is such a link and
// their targets share one directory and one name, that directory is held instead; otherwise the
// library is sent to each link's target in the directory held for it (NoFollowScope::redirect),
// and writes the file there, so the link stays a link. Throws
// std::runtime_error "Cannot <operation>: ..." otherwise, as resolve_database_path does for a
// path outside the directory.
class ScriptPath {
public:
    ScriptPath(const Database& database, std::string_view operation, const std::string& path,
               std::initializer_list<OpenedFile> files, MissingDirectories missing = MissingDirectories::refuse);
    ~ScriptPath();
    ScriptPath(const ScriptPath&) = delete;
    ScriptPath& operator=(const ScriptPath&) = delete;

    // The absolute path with every link resolved: what the library's objects keep and show.
    const std::string& resolved() const { return resolved_; }
    // The same path through the open directory, for the library to open.
    const std::string& held() const { return held_; }
    // `text` with the open directories' paths replaced by the directories' own.
    std::string named_as_resolved(std::string text) const;

    // An open descriptor, closed on every way out, a refusal from the constructor included.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        explicit Descriptor(int descriptor) : fd(descriptor) {}
        Descriptor(Descriptor&& other) noexcept;
        Descriptor& operator=(Descriptor&& other) noexcept;
        ~Descriptor();
    };

private:
    NoFollowScope no_follow_;
    Descriptor directory_;
    // The directories of link targets the library is redirected to.
    std::vector<Descriptor> target_directories_;
    std::string resolved_;
    std::string resolved_directory_;
    std::string held_directory_;
    std::string held_;
    // Each open directory's /proc/self/fd path with the directory's own, both ending in "/".
    std::vector<std::pair<std::string, std::string>> directory_names_;
};

// True when the resolved path `path` names a file below the database directory as it stands
// (compared by text, no link followed). An expression's inputs that a script opened are; those of
// an expression the host handed the script may lie anywhere.
bool names_file_below_database_directory(const Database& database, const std::string& path);

// Rethrows the exception in flight, its message naming the files of `paths` as the script knows
// them rather than through their open directories. Call from a catch block.
[[noreturn]] void rethrow_naming_resolved(const std::vector<const ScriptPath*>& paths);

// Called between the check of a path's text and the open of its directory. Tests swap
// directories there to show that the gap is closed; null otherwise.
extern void (*after_script_path_check)();
// Called after each directory that ScriptPath made for a path, before it is opened. Tests swap
// the new directory there; null otherwise.
extern void (*after_script_directory_created)();

}  // namespace corvane

#endif
