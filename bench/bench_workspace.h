#ifndef CORVANE_BENCH_BENCH_WORKSPACE_H
#define CORVANE_BENCH_BENCH_WORKSPACE_H

// A temporary directory holding a benchmark's schema file and database, removed afterwards.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class Workspace {
public:
    explicit Workspace(const char* schema_sql) {
        std::random_device device;
        directory_ = std::filesystem::temp_directory_path() / ("corvane_bench_" + std::to_string(device()));
        std::filesystem::create_directories(directory_);
        std::ofstream(directory_ / "schema.sql") << schema_sql;
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::string database() const { return (directory_ / "study.db").string(); }
    std::string schema() const { return (directory_ / "schema.sql").string(); }

private:
    std::filesystem::path directory_;
};

// Appending keeps g++ 12 from a false -Wrestrict alarm on "literal" + std::string at -O3.
inline std::string numbered(const char* prefix, int64_t number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

#endif
