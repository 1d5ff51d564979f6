#ifndef CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H
#define CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/database.h"

namespace corvane::test {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the directory, as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent directories) and returns the path.
std::string write_file(const std::filesystem::path& path, const std::string& content);
// The whole file, or an empty string when it does not exist.
std::string read_file(const std::filesystem::path& path);

// Every row of `sql` run on `db`, each as its list of values.
std::vector<std::vector<Value>> all_rows(Database& db, const std::string& sql);

// How often `needle` occurs in `haystack`, for counting log lines.
size_t occurrences(const std::string& haystack, const std::string& needle);

// Options that keep the console quiet during tests; the log file still gets everything.
DatabaseOptions quiet_options(bool read_only = false);

// Runs `action` and returns the message of the std::exception it throws; fails the test when it
// throws nothing.
template <typename Action>
std::string error_message(Action&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "expected an exception";
    return {};
}

// Runs `action` on a new thread whose stack holds `stack_bytes`, as a host's worker thread may, and
// waits for it; an exception it throws is thrown again here. For a forked child: a stack overflow
// kills the process.
void run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& action);

// Runs `action` in a forked child that is killed after ten seconds; returns its exit status (an
// exception's message goes to standard error and the status is 99), or 128 + the signal that ended
// it, so a crash or a hang fails one case instead of the run.
template <typename Action>
int status_in_child(Action&& action) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        try {
            ::_exit(action());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(99);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace corvane::test

#endif
