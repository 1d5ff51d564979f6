#ifndef CORVANE_SRC_DATABASE_REPLACED_FILE_H
#define CORVANE_SRC_DATABASE_REPLACED_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace corvane {

// A file the library writes whole under a path the user named. A missing target, or a regular
// file with a single link in a directory the user may write to, is replaced by rename: the text
// goes into a temporary file beside it, which takes the target's name only once complete, with
// the old file's permission bits and owner, so a failure leaves the old file as it was. Anything
// else is written in place, as an output stream would: a device, a FIFO (only with a reader), a
// file with other names, a file in a directory the user may not write to, a file whose owner
// could not be kept, and another process's descriptor entry (/proc/PID/fd/N), which is opened as
// given. This process's own descriptor, named by any entry of a descriptor listing of the process
// or of one of its threads (/dev/stdout, /dev/stderr, /proc/self/fd/N, /dev/fd/N, /proc/PID/fd/N,
// /proc/PID/task/TID/fd/N, /proc/thread-self/fd/N, or a link to one), is written through a
// duplicate, at its own offset and in its own append mode, and never opened again, truncated or
// renamed; one not open for writing is refused. A symbolic
// link is followed to the file it names; inside a NoFollowScope the path is taken as it stands
// (or as the scope redirects it) and a link there is refused.
class ReplacedFile {
public:
    // Throws std::runtime_error `open_failure` when the target cannot be written at all, and
    // `write_failure` when the temporary file cannot be made for any reason but the directory's
    // permissions (a full disk, no descriptor left).
    ReplacedFile(const std::string& path, std::string open_failure, std::string write_failure);
    // Closes the file; a temporary file that was not committed is removed.
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    bool in_place() const { return temporary_.empty(); }
    // Appends bytes, waiting for room in a descriptor that does not block. A regular file written
    // in place keeps its old bytes until the first write. Throws `write_failure`.
    void write(const char* data, size_t size);
    // Closes the file and moves a temporary file over the target. Throws `write_failure`.
    void commit();

private:
    // A temporary file beside target_ in descriptor_; the errno of the failure, or 0.
    int create_temporary();
    // Gives the temporary file the old file's owner and permission bits; false when it cannot.
    bool take_over(const struct stat& old);
    void discard_temporary();
    void empty_in_place();
    [[noreturn]] void fail_write() const;

    std::string target_;
    // Empty when the target is written in place.
    std::string temporary_;
    std::string open_failure_;
    std::string write_failure_;
    int descriptor_ = -1;
    bool truncate_pending_ = false;
    bool committed_ = false;
};

// Creates the temporary file beside a replaced target: ::open, replaceable so that tests can
// make it fail as a full disk or a process out of descriptors would.
extern int (*temporary_file_open_call)(const char* path, int flags, mode_t mode);

}  // namespace corvane

#endif
