#ifndef CORVANE_MIGRATIONS_H
#define CORVANE_MIGRATIONS_H

#include "corvane/export.h"

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// One numbered sub-directory of a migrations directory. `up.sql` is the forward script that
// Database::migrate_up runs; `down.sql` is only offered, never run by the library.
class CORVANE_EXPORT Migration {
public:
    Migration(int64_t version, std::string path) : version_(version), path_(std::move(path)) {}

    int64_t version() const { return version_; }
    const std::string& path() const { return path_; }

    // The whole script, byte for byte, or an empty string when the file is missing or unreadable.
    std::string up_sql() const;
    std::string down_sql() const;

    // Migrations compare by version alone.
    std::strong_ordering operator<=>(const Migration& other) const { return version_ <=> other.version_; }
    bool operator==(const Migration& other) const { return version_ == other.version_; }

private:
    int64_t version_;
    std::string path_;
};

// The migrations of a directory, ascending by version. A sub-directory counts when its whole name
// is a positive decimal number (leading blanks, leading zeros and a '+' allowed); every other
// entry is ignored, and a missing path or one that is no directory gives an empty list.
class CORVANE_EXPORT Migrations {
public:
    Migrations() = default;
    explicit Migrations(const std::string& migrations_dir);

    const std::vector<Migration>& all() const { return migrations_; }
    // 0 when there is none.
    int64_t latest_version() const { return migrations_.empty() ? 0 : migrations_.back().version(); }
    size_t count() const { return migrations_.size(); }
    bool empty() const { return migrations_.empty(); }
    std::vector<Migration>::const_iterator begin() const { return migrations_.begin(); }
    std::vector<Migration>::const_iterator end() const { return migrations_.end(); }

    // The migrations above `version`, ascending.
    std::vector<Migration> pending(int64_t version) const;

private:
    std::vector<Migration> migrations_;
};

}  // namespace corvane

#endif
