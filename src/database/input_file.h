#ifndef CORVANE_SRC_DATABASE_INPUT_FILE_H
#define CORVANE_SRC_DATABASE_INPUT_FILE_H

#include <cstdint>
#include <string>

namespace corvane {

// A file to read in several passes, opened once: every pass reads the same descriptor, so a file
// renamed over the path meanwhile is never seen, and a change in place can be noticed.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False when the file cannot be opened. Opening never blocks, even on a FIFO; inside a
    // NoFollowScope a symbolic link at the last component is not followed.
    bool open(const std::string& path);
    // -1 until opened.
    int descriptor() const { return descriptor_; }
    // Only a regular file ends and reads the same twice; a FIFO, a device or a directory does not.
    bool is_regular() const { return regular_; }
    // The size and modification time seen at opening still hold.
    bool unchanged() const;

private:
    bool status(int64_t& size, int64_t& seconds, int64_t& nanoseconds) const;

    int descriptor_ = -1;
    bool regular_ = false;
    int64_t size_ = 0;
    int64_t modified_seconds_ = 0;
    int64_t modified_nanoseconds_ = 0;
};

}  // namespace corvane

#endif
