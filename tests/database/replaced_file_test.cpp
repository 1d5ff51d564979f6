#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/replaced_file.h"
#include "test_support.h"

namespace corvane::test {
namespace {

void write_whole(const std::string& path, const std::string& text) {
    ReplacedFile file(path, "could not open file: " + path, "could not write file: " + path);
    file.write(text.data(), text.size());
    file.commit();
}

bool write_text(int descriptor, const std::string& text) {
    return ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Writes "head", the text through `path`, then "tail" on standard output, for each path in turn;
// 0 when every write succeeded.
int write_between(const std::vector<std::string>& paths, const std::string& text) {
    for (const auto& path : paths) {
        if (!write_text(1, "head\n")) {
            return 3;
        }
        write_whole(path, text);
        if (!write_text(1, "tail\n")) {
            return 3;
        }
    }
    return 0;
}

// `prog > out.txt` and `prog >> out.txt`, standard output named through the descriptor listing of
// the process, of its own thread or of another of its threads, from either thread: every spelling
// is the program's own descriptor, written at its offset, so what the program wrote before and
// after stays in place around the text and the file is never replaced.
TEST(ReplacedFileTest, EverySpellingOfThisProcesssDescriptorIsWrittenThroughFromAnyThread) {
    TempDir dir;
    const std::string text = "sep=,\nlabel\nNorth\n";
    for (const int mode : {O_TRUNC, O_APPEND}) {
        SCOPED_TRACE(mode == O_TRUNC ? "fresh" : "appending");
        const std::string output = write_file(dir.path() / "stdout.txt", "before\n");
        struct stat before {};
        ASSERT_EQ(::stat(output.c_str(), &before), 0);
        const int status = status_in_child([&] {
            const int file = ::open(output.c_str(), O_WRONLY | mode);
            if (file < 0 || ::dup2(file, 1) != 1) {
                return 2;
            }
            ::close(file);
            const std::string pid = std::to_string(::getpid());
            const std::string main_task = std::to_string(::gettid());
            std::promise<std::string> worker_task;
            std::promise<void> main_done;
            std::future<int> worker = std::async(std::launch::async, [&] {
                const std::string task = std::to_string(::gettid());
                worker_task.set_value(task);
                main_done.get_future().wait();
                return write_between({"/proc/self/task/" + main_task + "/fd/1", "/proc/" + pid + "/task/" + main_task + "/fd/1",
                                      "/proc/" + main_task + "/fd/1", "/proc/thread-self/fd/1",
                                      "/proc/self/task/" + task + "/fd/1", "/proc/" + task + "/fd/1", "/proc/self/fd/1",
                                      "/dev/fd/1", "/dev/stdout"},
                                     text);
            });
            const std::string task = worker_task.get_future().get();
            const int main_status = write_between(
                {"/proc/self/task/" + task + "/fd/1", "/proc/" + pid + "/task/" + task + "/fd/1", "/proc/" + task + "/fd/1",
                 "/proc/thread-self/fd/1", "/proc/" + pid + "/fd/1"},
                text);
            main_done.set_value();
            const int worker_status = worker.get();
            return main_status != 0 ? main_status : worker_status;
        });
        EXPECT_EQ(status, 0);
        // Nine spellings from the worker, five from the main thread.
        std::string expected = mode == O_APPEND ? "before\n" : "";
        for (int i = 0; i < 14; ++i) {
            expected += "head\n" + text + "tail\n";
        }
        EXPECT_EQ(read_file(output), expected);
        struct stat after {};
        ASSERT_EQ(::stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

}  // namespace
}  // namespace corvane::test
