#include "lua/script_paths.h"

#include <filesystem>
#include <optional>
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

}  // namespace

std::string resolve_database_path(const Database& database, std::string_view operation, const std::string& path,
                                  std::initializer_list<std::string_view> extensions) {
    if (database.path() == ":memory:") {
        throw std::runtime_error("Cannot " + std::string(operation) +
                                 ": database is in-memory, file operations are unavailable");
    }

    fs::path directory = fs::path(database.path()).parent_path();
    if (directory.empty()) {
        directory = fs::current_path();
    }
    const fs::path absolute_directory = fs::absolute(directory);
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
    return candidate->string();
}

}  // namespace corvane
