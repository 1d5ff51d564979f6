/*
 * Supplies the shared test helpers: a temporary directory per test named after the running test,
 * whole-file writes and reads, query rows gathered into plain vectors, substring counting,
 * database options with the console silenced, and running a callable on a pthread with a chosen
 * stack size. The helpers share no state. TempDir reads gtest's current test info, so a directory
 * made inside a test carries that test's suite and name, and one made outside a test is named
 * "corvane".
 */
#include "test_support.h"

#include <pthread.h>

#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::test {

TempDir::TempDir() {
    std::random_device device;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "corvane";
    // Parameterized tests put '/' in their names; each one becomes '_' so the name stays a single
    // path component.
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    // A number from std::random_device follows the name, so two directories for the same test get
    // different paths.
    path_ = std::filesystem::temp_directory_path() / ("corvane_" + name + "_" + std::to_string(device()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner permissions are restored first so remove_all can enter a directory a test made
    // unreadable; errors go to `ignored`, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path.string();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing file leaves `in` unopened, its buffer yields no characters and the result is the
    // empty string.
    content << in.rdbuf();
    return content.str();
}

std::vector<std::vector<Value>> all_rows(Database& db, const std::string& sql) {
    std::vector<std::vector<Value>> all;
    for (const auto& row : db.execute(sql)) {
        std::vector<Value> values;
        for (size_t i = 0; i < row.size(); ++i) {
            values.push_back(row[i]);
        }
        all.push_back(std::move(values));
    }
    return all;
}

size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t found = 0;
    // The search resumes past the end of each match, so matches never overlap: "aa" occurs once in
    // "aaa".
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++found;
    }
    return found;
}

DatabaseOptions quiet_options(bool read_only) {
    DatabaseOptions options;
    options.read_only = read_only;
    options.console_level = LogLevel::OFF;
    return options;
}

void run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& action) {
    // `work` lives on this thread's stack and only refers to `action`; both stay valid because
    // pthread_join returns before they go out of scope.
    struct Work {
        const std::function<void()>& action;
        std::exception_ptr error;
    } work{action, nullptr};
    // A captureless lambda converts to the plain function pointer pthread_create needs; every
    // exception is caught, since one escaping a thread's start routine ends the process.
    const auto entry = [](void* argument) -> void* {
        auto& work = *static_cast<Work*>(argument);
        try {
            work.action();
        } catch (...) {
            work.error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const int set = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    // A rejected stack size, such as one below PTHREAD_STACK_MIN, skips pthread_create and is
    // reported by the same throw.
    const int created = set == 0 ? pthread_create(&thread, &attributes, entry, &work) : set;
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        throw std::runtime_error("cannot start a thread with a stack of " + std::to_string(stack_bytes) + " bytes");
    }
    pthread_join(thread, nullptr);
    // An exception caught on the worker is thrown again here, on the calling thread.
    if (work.error) {
        std::rethrow_exception(work.error);
    }
}

}  // namespace corvane::test
