#include "lua/script_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int max_links_followed = 40;

// Resolves an absolute path the way opening it walks it: "." and ".." apply to the directory
// reached so far (after its links are resolved), every component that is a symbolic link is
// replaced by its target, even when the target does not exist, and components that do not exist
// are kept as they are. Unlike weakly_canonical this does not stop resolving at the first missing
// component, so "missing/../link" still follows "link". Empty on a link loop.
std::optional<fs::path> resolve_links(const fs::path& absolute) {
    fs::path resolved = absolute.root_path();
    // Components still to walk, the next one at the back.
    std::vector<fs::path> pending;
    const auto push_components = [&pending](const fs::path& path) {
        const fs::path relative = path.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_components(absolute);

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

// The directory of the database file; the working directory when its path names none.
fs::path database_directory(const Database& database) {
    fs::path directory = fs::path(database.path()).parent_path();
    return directory.empty() ? fs::current_path() : directory;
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

    const fs::path absolute_directory = fs::absolute(database_directory(database));
    const std::optional<fs::path> base = resolve_links(absolute_directory);
    if (!base) {
        refuse_escape(operation, path, absolute_directory.lexically_normal());
    }

    // The system stops reading a path at its first zero byte, so such a text would open another
    // path than the one checked.
    if (path.find('\0') != std::string::npos) {
        refuse_escape(operation, path, *base);
    }
    const fs::path script_path(path);
    const std::optional<fs::path> candidate =
        resolve_links(script_path.has_root_directory() ? script_path : *base / script_path);
    if (!candidate || !is_below(*candidate, *base)) {
        refuse_escape(operation, path, *base);
    }
    // The operation opens these names, not the candidate itself: each one must stay inside too.
    for (const std::string_view extension : extensions) {
        const std::optional<fs::path> opened = resolve_links(candidate->string() + std::string(extension));
        if (!opened || !is_below(*opened, *base)) {
            refuse_escape(operation, path, *base);
        }
    }
    return {*base, *candidate};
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
    const std::optional<fs::path> base = resolve_links(fs::absolute(database_directory(database)));
    return base && is_below(fs::path(path).lexically_normal(), *base);
}

void (*after_script_path_check)() = nullptr;

namespace {

[[noreturn]] void refuse(std::string_view operation, const std::string& reason) {
    throw std::runtime_error("Cannot " + std::string(operation) + ": " + reason);
}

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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of the database's own files in its directory: the file itself, the engine's
// companions and the log file.
std::vector<std::string> database_file_names(const Database& database) {
    const std::string name = fs::path(database.path()).filename().string();
    return {name, name + "-journal", name + "-wal", name + "-shm", "corvane_database.log"};
}

}  // namespace

ScriptPath::Descriptor::~Descriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

ScriptPath::ScriptPath(const Database& database, std::string_view operation, const std::string& path,
                       std::initializer_list<OpenedFile> files) {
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
    const std::string name = checked.candidate.filename().string();

    const Descriptor base{::open(checked.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    directory_.fd =
        base.fd < 0 ? -1 : open_beneath(base.fd, checked.candidate.parent_path().lexically_relative(checked.base));
    if (directory_.fd < 0) {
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

    // The database's files, to be compared with what the operation would write.
    struct stat database_directory_status {};
    const bool in_database_directory =
        ::stat(database_directory(database).c_str(), &database_directory_status) == 0 && [&] {
            struct stat status {};
            return ::fstat(directory_.fd, &status) == 0 && same_file(status, database_directory_status);
        }();
    std::vector<struct stat> database_files;
    for (const std::string& database_file : database_file_names(database)) {
        struct stat status {};
        if (::stat((database_directory(database) / database_file).c_str(), &status) == 0) {
            database_files.push_back(status);
        }
    }
    const std::vector<std::string> database_names = database_file_names(database);

    for (const OpenedFile& file : files) {
        const std::string file_name = name + std::string(file.extension);
        const std::string shown = resolved_directory_ + "/" + file_name;
        const auto refuse_own_file = [&] {
            refuse(operation, "path '" + path + "' would write the database's own file '" + shown + "'");
        };
        if (file.written && in_database_directory &&
            std::find(database_names.begin(), database_names.end(), file_name) != database_names.end()) {
            refuse_own_file();
        }
        // O_PATH opens nothing for reading or writing: a FIFO cannot block it, a device is not
        // touched, and a link is taken as itself.
        const Descriptor opened{::openat(directory_.fd, file_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (opened.fd < 0) {
            if (errno == ENOENT) {
                continue;
            }
            refuse(operation, "could not open '" + shown + "'");
        }
        struct stat status {};
        if (::fstat(opened.fd, &status) != 0) {
            refuse(operation, "could not open '" + shown + "'");
        }
        // The library opens no link at these names: a link could be pointed elsewhere meanwhile.
        if (S_ISLNK(status.st_mode)) {
            // The path itself was resolved to a name that was no link: this one was swapped in.
            if (file.extension.empty()) {
                refuse_escape(operation, path, checked.base);
            }
            refuse(operation, "'" + shown + "' is a symbolic link");
        }
        if (!S_ISREG(status.st_mode)) {
            refuse(operation, "'" + shown + "' is not a regular file");
        }
        if (file.written) {
            for (const struct stat& database_file : database_files) {
                if (same_file(status, database_file)) {
                    refuse_own_file();
                }
            }
        }
    }
    held_directory_ = "/proc/self/fd/" + std::to_string(directory_.fd);
    held_ = held_directory_ + "/" + name;
}

ScriptPath::~ScriptPath() = default;

std::string ScriptPath::named_as_resolved(std::string text) const {
    const std::string held = held_directory_ + "/";
    const std::string resolved = resolved_directory_ + "/";
    for (size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + resolved.size())) {
        text.replace(at, held.size(), resolved);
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
