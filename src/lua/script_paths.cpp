#include "lua/script_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "database/database_impl.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int max_links_followed = 40;

// Resolves `relative` from the directory `resolved`, whose own path has no link left, the way
// opening it walks it: "." and ".." apply to the directory reached so far (after its links are
// resolved), every component that is a symbolic link is replaced by its target, even when the
// target does not exist, and components that do not exist are kept as they are. Unlike
// weakly_canonical this does not stop resolving at the first missing component, so
// "missing/../link" still follows "link". Empty on a link loop.
std::optional<fs::path> resolve_links_from(fs::path resolved, const fs::path& relative) {
    // Components still to walk, the next one at the back.
    std::vector<fs::path> pending;
    const auto push_components = [&pending](const fs::path& path) {
        const fs::path relative = path.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_components(relative);

    int links_followed = 0;
    while (!pending.empty()) {
        const fs::path component = std::move(pending.back());
        pending.pop_back();
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / component;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(next, error);
        if (error || !fs::is_symlink(status)) {
            // Missing, or not reachable at all: opening it cannot go anywhere else either.
            resolved = std::move(next);
            continue;
        }
        if (++links_followed > max_links_followed) {
            return std::nullopt;
        }
        const fs::path target = fs::read_symlink(next, error);
        if (error) {
            resolved = std::move(next);
            continue;
        }
        if (target.has_root_directory()) {
            resolved = target.root_path();
        }
        push_components(target);
    }
    return resolved;
}

// An absolute path resolved as resolve_links_from does: from `base`, whose links were resolved
// when the database was opened, when the path's text lies below it; from the root otherwise.
std::optional<fs::path> resolve_links(const fs::path& absolute, const fs::path& base) {
    const fs::path relative = absolute.lexically_relative(base);
    if (!relative.empty() && *relative.begin() != "..") {
        return resolve_links_from(base, relative);
    }
    return resolve_links_from(absolute.root_path(), absolute.relative_path());
}

// The directory of the database file as it was when the database was opened, with every link
// resolved then: a host that changes its working directory or re-points a link later moves
// neither the scripts' files nor the log file.
fs::path database_directory(const Database& database) {
    return database.impl().directory;
}

[[noreturn]] void refuse_escape(std::string_view operation, const std::string& path, const fs::path& base) {
    throw std::runtime_error("Cannot " + std::string(operation) + ": path '" + path +
                             "' escapes the database directory '" + base.string() + "'");
}

// True when `candidate` lies strictly below `base`, comparing whole components: both are
// absolute and free of ".", ".." and links here.
bool is_below(const fs::path& candidate, const fs::path& base) {
    const fs::path relative = candidate.lexically_relative(base);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The directory a script's files must stay below, and the script's path resolved against it.
struct CheckedPath {
    fs::path base;
    fs::path candidate;
};

CheckedPath check_database_path(const Database& database, std::string_view operation, const std::string& path,
                                std::span<const std::string_view> extensions) {
    if (database.path() == ":memory:") {
        throw std::runtime_error("Cannot " + std::string(operation) +
                                 ": database is in-memory, file operations are unavailable");
    }

    // Resolved once, when the database was opened; a relative path is walked from there.
    const fs::path base = database_directory(database);

    // The system stops reading a path at its first zero byte, so such a text would open another
    // path than the one checked.
    if (path.find('\0') != std::string::npos) {
        refuse_escape(operation, path, base);
    }
    const fs::path script_path(path);
    const std::optional<fs::path> candidate =
        script_path.has_root_directory() ? resolve_links(script_path, base) : resolve_links_from(base, script_path);
    if (!candidate || !is_below(*candidate, base)) {
        refuse_escape(operation, path, base);
    }
    // The operation opens these names, not the candidate itself: each one must stay inside too.
    for (const std::string_view extension : extensions) {
        const std::optional<fs::path> opened = resolve_links(candidate->string() + std::string(extension), base);
        if (!opened || !is_below(*opened, base)) {
            refuse_escape(operation, path, base);
        }
    }
    return {base, *candidate};
}

}  // namespace

std::string resolve_database_path(const Database& database, std::string_view operation, const std::string& path,
                                  std::initializer_list<std::string_view> extensions) {
    return check_database_path(database, operation, path, {extensions.begin(), extensions.size()}).candidate.string();
}

bool names_file_below_database_directory(const Database& database, const std::string& path) {
    if (database.path() == ":memory:") {
        return false;
    }
    return is_below(fs::path(path).lexically_normal(), database_directory(database));
}

void (*after_script_path_check)() = nullptr;
void (*after_script_directory_created)() = nullptr;

namespace {

using Descriptor = ScriptPath::Descriptor;

[[noreturn]] void refuse(std::string_view operation, const std::string& reason) {
    throw std::runtime_error("Cannot " + std::string(operation) + ": " + reason);
}

[[noreturn]] void refuse_own_file(std::string_view operation, const std::string& path, const std::string& file) {
    refuse(operation, "path '" + path + "' would write the database's own file '" + file + "'");
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The database's own files: the file itself, the engine's companions and the log file. They are
// known by the names the host gave and by those the engine uses, which differ when the database
// was opened through a link (the engine names its journal after the file the link leads to).
class DatabaseFiles {
public:
    explicit DatabaseFiles(const Database& database) {
        // In the directory held since the opening, wherever its path leads now.
        const int directory = database.impl().directory_descriptor;
        const std::string spelled = fs::path(database.path()).filename().string();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            add_held(directory, spelled + suffix);
        }
        add_held(directory, "corvane_database.log");
        sqlite3* connection = database.impl().db;
        const sqlite3_filename file = connection == nullptr ? nullptr : sqlite3_db_filename(connection, "main");
        if (file != nullptr && file[0] != '\0') {
            add(file);
            add(sqlite3_filename_journal(file));
            add(sqlite3_filename_wal(file));
            add(std::string(file) + "-shm");
        }
    }

    // Whether `name` in the open directory `directory` is one of the files by its name.
    bool named(int directory, const std::string& name) const {
        struct stat status {};
        if (::fstat(directory, &status) != 0) {
            return false;
        }
        return std::any_of(names_.begin(), names_.end(), [&](const auto& entry) {
            return entry.second == name && same_file(entry.first, status);
        });
    }

    // Whether `status` is one of the files that exist, under whatever name.
    bool same_as(const struct stat& status) const {
        return std::any_of(files_.begin(), files_.end(),
                           [&](const struct stat& file) { return same_file(file, status); });
    }

private:
    void add_held(int directory, const std::string& name) {
        struct stat status {};
        if (directory < 0 || ::fstat(directory, &status) != 0) {
            return;
        }
        names_.emplace_back(status, name);
        if (::fstatat(directory, name.c_str(), &status, 0) == 0) {
            files_.push_back(status);
        }
    }

    void add(const std::string& path) {
        if (path.empty()) {
            return;
        }
        const fs::path file(path);
        struct stat status {};
        if (::stat(file.parent_path().c_str(), &status) == 0) {
            names_.emplace_back(status, file.filename().string());
        }
        if (::stat(file.c_str(), &status) == 0) {
            files_.push_back(status);
        }
    }

    // Each name with the identity of its directory.
    std::vector<std::pair<struct stat, std::string>> names_;
    std::vector<struct stat> files_;
};

// Opens `relative` beneath the directory `base`: the kernel refuses to leave it, and to follow any
// link at all (the path was resolved already, so a link now is one swapped in since).
int open_beneath(int base, const fs::path& relative) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    // EAGAIN: a rename elsewhere in the file system raced the walk; the kernel asks for a retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) {
            return static_cast<int>(fd);
        }
    }
    return -1;
}

// As open_beneath, making the directories that are missing: one level at a time, each made
// inside the directory opened before it and then opened itself without following a link, so a
// directory swapped for a link meanwhile is refused like any other link on the way.
//
// A directory at the name of one of the database's own files takes the place of that file: a
// journal or write-ahead log the engine cannot create makes every later access to the database
// fail, until someone removes the directory. So a name on the way that is no directory yet is
// refused as a written file of that name is, before anything is made (`base_path` is the path of
// `base`, to name the refused directory).
int open_or_create_beneath(int base, const fs::path& relative, const DatabaseFiles& own, const fs::path& base_path,
                           std::string_view operation, const std::string& path) {
    const int opened = open_beneath(base, relative);
    if (opened >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
        return opened;
    }
    // Closing a descriptor that is open leaves errno as the failed call set it.
    Descriptor current{::fcntl(base, F_DUPFD_CLOEXEC, 0)};
    if (current.fd < 0) {
        return -1;
    }
    fs::path walked = base_path;
    for (const fs::path& component : relative) {
        if (component == ".") {
            continue;
        }
        walked /= component;
        int next = open_beneath(current.fd, component);
        if (next < 0 && (errno == ENOENT || errno == ENOTDIR)) {
            const int open_error = errno;
            if (own.named(current.fd, component.string())) {
                refuse_own_file(operation, path, walked.string());
            }
            errno = open_error;
        }
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.fd, component.c_str(), 0777) != 0 && errno != EEXIST) {
                return -1;
            }
            if (after_script_directory_created != nullptr) {
                after_script_directory_created();
            }
            next = open_beneath(current.fd, component);
        }
        if (next < 0) {
            return -1;
        }
        current = Descriptor{next};
    }
    return std::exchange(current.fd, -1);
}

// The directory of a script's path, or of a link's target, opened beneath the database directory.
Descriptor open_directory(int base, const CheckedPath& checked, const fs::path& directory, MissingDirectories missing,
                          const DatabaseFiles& own, std::string_view operation, const std::string& path) {
    const fs::path relative = directory.lexically_relative(checked.base);
    Descriptor opened{base < 0 ? -1
                      : missing == MissingDirectories::create
                          ? open_or_create_beneath(base, relative, own, checked.base, operation, path)
                          : open_beneath(base, relative)};
    if (opened.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            refuse(operation, "the directory of path '" + path + "' does not exist");
        }
        // A link met on the way (ELOOP), a step out of the database directory (EXDEV), or renames
        // racing the walk until the retries ran out (EAGAIN).
        if (errno == ELOOP || errno == EXDEV || errno == EAGAIN) {
            refuse_escape(operation, path, checked.base);
        }
        refuse(operation, "could not open the directory of path '" + path + "'");
    }
    return opened;
}

// The text of the link `name` in the open directory `directory`.
std::optional<fs::path> read_link_at(int directory, const std::string& name) {
    std::string target(4096, '\0');
    const ssize_t size = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (size < 0 || static_cast<size_t>(size) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<size_t>(size));
    return fs::path(target);
}

}  // namespace

ScriptPath::Descriptor::Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

ScriptPath::Descriptor& ScriptPath::Descriptor::operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
}

ScriptPath::Descriptor::~Descriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

ScriptPath::ScriptPath(const Database& database, std::string_view operation, const std::string& path,
                       std::initializer_list<OpenedFile> files, MissingDirectories missing) {
    std::vector<std::string_view> extensions;
    for (const OpenedFile& file : files) {
        extensions.push_back(file.extension);
    }
    const CheckedPath checked = check_database_path(database, operation, path, extensions);
    if (after_script_path_check != nullptr) {
        after_script_path_check();
    }
    resolved_ = checked.candidate.string();
    resolved_directory_ = checked.candidate.parent_path().string();
    std::string name = checked.candidate.filename().string();

    // Everything is opened beneath the directory held since the database was opened, which is
    // where the checked path's text leads as long as nobody moved it since.
    const int base = database.impl().directory_descriptor;
    const DatabaseFiles own(database);
    directory_ = open_directory(base, checked, checked.candidate.parent_path(), missing, own, operation, path);

    // Where each file of `files` is opened: its name in the held directory, or, for a name that
    // is a link, the file the link leads to in a directory held for it.
    struct Target {
        const OpenedFile* file;
        std::string shown;
        int directory;
        fs::path directory_path;
        std::string name;
        bool link = false;
    };
    std::vector<Target> targets;
    for (const OpenedFile& file : files) {
        const std::string file_name = name + std::string(file.extension);
        Target target{&file, resolved_directory_ + "/" + file_name, directory_.fd, resolved_directory_, file_name};
        if (file.written && own.named(target.directory, target.name)) {
            refuse_own_file(operation, path, target.shown);
        }
        // O_PATH opens nothing for reading or writing: a FIFO cannot block it, a device is not
        // touched, and a link is taken as itself.
        int open_error = 0;
        const auto open_target = [&target, &open_error] {
            Descriptor opened{::openat(target.directory, target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
            open_error = opened.fd < 0 ? errno : 0;
            return opened;
        };
        Descriptor opened = open_target();
        struct stat status {};
        if (opened.fd >= 0 && ::fstat(opened.fd, &status) == 0 && S_ISLNK(status.st_mode)) {
            // The path itself was resolved to a name that was no link: this one was swapped in.
            if (file.extension.empty()) {
                refuse_escape(operation, path, checked.base);
            }
            // Followed as the rule follows links, to a file that must stay inside; its directory
            // is opened beneath the database directory like the path's own.
            const std::optional<fs::path> link = read_link_at(target.directory, target.name);
            const std::optional<fs::path> resolved =
                link ? resolve_links(link->has_root_directory() ? *link : resolved_directory_ / *link, checked.base)
                     : std::nullopt;
            if (!resolved || !is_below(*resolved, checked.base)) {
                refuse_escape(operation, path, checked.base);
            }
            target_directories_.push_back(open_directory(base, checked, resolved->parent_path(),
                                                         MissingDirectories::refuse, own, operation, path));
            target.directory = target_directories_.back().fd;
            target.directory_path = resolved->parent_path();
            target.name = resolved->filename().string();
            target.link = true;
            if (file.written && own.named(target.directory, target.name)) {
                refuse_own_file(operation, path, target.shown);
            }
            opened = open_target();
            // Resolved, the target is no link: one found now was swapped in since.
            if (opened.fd >= 0 && ::fstat(opened.fd, &status) == 0 && S_ISLNK(status.st_mode)) {
                refuse_escape(operation, path, checked.base);
            }
        }
        if (opened.fd < 0) {
            if (open_error == ENOENT) {
                targets.push_back(std::move(target));
                continue;
            }
            refuse(operation, "could not open '" + target.shown + "'");
        }
        if (::fstat(opened.fd, &status) != 0) {
            refuse(operation, "could not open '" + target.shown + "'");
        }
        if (!S_ISREG(status.st_mode)) {
            refuse(operation, "'" + target.shown + "' is not a regular file");
        }
        if (file.written && own.same_as(status)) {
            refuse_own_file(operation, path, target.shown);
        }
        targets.push_back(std::move(target));
    }

    // Links whose targets are one name in one directory with the operation's extensions (P.cvn
    // and P.toml to data/Q.cvn and data/Q.toml): that directory and name are handed on instead.
    const auto shares_first_target = [&targets](const Target& target) {
        const Target& first = targets.front();
        const std::string_view extension = target.file->extension;
        const std::string_view stem = std::string_view(first.name).substr(
            0, first.name.size() - std::min(first.name.size(), first.file->extension.size()));
        return target.link && target.directory_path == first.directory_path &&
               first.name.ends_with(first.file->extension) && target.name.size() == stem.size() + extension.size() &&
               target.name.starts_with(stem) && target.name.ends_with(extension);
    };
    const bool held_through_links =
        !targets.empty() && std::all_of(targets.begin(), targets.end(), shares_first_target);
    if (held_through_links) {
        const Target& first = targets.front();
        std::swap(directory_.fd, target_directories_.front().fd);
        resolved_directory_ = first.directory_path.string();
        name = first.name.substr(0, first.name.size() - first.file->extension.size());
        resolved_ = (first.directory_path / name).string();
    }
    held_directory_ = "/proc/self/fd/" + std::to_string(directory_.fd);
    held_ = held_directory_ + "/" + name;
    directory_names_.emplace_back(held_directory_ + "/", resolved_directory_ + "/");
    if (held_through_links) {
        target_directories_.clear();
        return;
    }
    for (const Target& target : targets) {
        if (!target.link) {
            continue;
        }
        const std::string directory = "/proc/self/fd/" + std::to_string(target.directory);
        no_follow_.redirect(held_ + std::string(target.file->extension), directory + "/" + target.name);
        directory_names_.emplace_back(directory + "/", target.directory_path.string() + "/");
    }
}

ScriptPath::~ScriptPath() = default;

std::string ScriptPath::named_as_resolved(std::string text) const {
    for (const auto& [held, resolved] : directory_names_) {
        for (size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + resolved.size())) {
            text.replace(at, held.size(), resolved);
        }
    }
    return text;
}

void rethrow_naming_resolved(const std::vector<const ScriptPath*>& paths) {
    try {
        throw;
    } catch (const std::exception& error) {
        std::string message = error.what();
        for (const ScriptPath* path : paths) {
            message = path->named_as_resolved(std::move(message));
        }
        if (message == error.what()) {
            throw;
        }
        throw std::runtime_error(message);
    }
}

}  // namespace corvane
