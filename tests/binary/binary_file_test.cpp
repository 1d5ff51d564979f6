/*
 * Tests that BinaryFile opens a pair of files, a `.cvn` data file and a `.toml` metadata file, for
 * reading or writing, and that a writer is admitted only when no other holds the same file. Within
 * the process the check goes through open_write_paths, keyed by the weakly canonical path, so
 * spellings, threads and moves all meet the same record; another process's writer is refused
 * through a lock on the data file. Failed or refused opens must leave the old pair as it was, with
 * no temporary file behind. ForkedChild runs a body in a second process and steps it through open
 * and release with short messages over two pipes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "binary/binary_file_impl.h"
#include "binary_test_support.h"
#include "corvane/binary_file.h"
#include "database/replaced_file.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::read_file;

// Two dimensions of sizes 3 and 2, two labels: a 96-byte data file.
BinaryMetadata grid() {
    // 3 × 2 values for each of 2 labels at 8 bytes each make the 96.
    return test::plain_metadata({{"row", 3}, {"column", 2}}, {"a", "b"});
}

// The same byte size with the dimensions swapped and another unit: a data file written under one
// reads as valid under the other.
BinaryMetadata swapped_grid() {
    // 2 × 3 × 2 labels × 8 bytes is again 96, so only the metadata tells the two apart.
    BinaryMetadata metadata = test::plain_metadata({{"row", 2}, {"column", 3}}, {"a", "b"});
    metadata.unit = std::string("GWh");
    return metadata;
}

// Names in the directory, for spotting temporary files left behind.
std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted so that tests can compare against a fixed list whatever order the directory iterator
    // yields.
    std::sort(names.begin(), names.end());
    return names;
}

// A forked child running `body(child)`, which exits with the number the body returns (100 if it
// throws); an alarm ends it should it hang. The two processes pass text through a pair of pipes.
class ForkedChild {
public:
    template <typename Body>
    explicit ForkedChild(Body body) {
        // Both pipes exist before the fork, so each process inherits all four ends.
        if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        // Each side then closes the ends it does not use; without that, a read in hear would never
        // see end of file when the other side closes or exits.
        in_child_ = pid_ == 0;
        ::close(in_child_ ? to_child_[1] : to_child_[0]);
        ::close(in_child_ ? to_parent_[0] : to_parent_[1]);
        if (in_child_) {
            ::alarm(30);
            // Stays 100 when the body throws; leaving through _exit keeps the child from returning
            // into the test runner and from running static destructors copied from the parent.
            int code = 100;
            try {
                code = body(*this);
            } catch (...) {
            }
            ::_exit(code);
        }
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    // A child not yet reaped (pid_ still positive) is killed and reaped here, so a test that stops
    // early on a failed assertion leaves no process behind.
    ~ForkedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    // The default "go" is two bytes, the length hear reads by default.
    void tell(const std::string& text = "go") {
        const int descriptor = in_child_ ? to_parent_[1] : to_child_[1];
        EXPECT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Up to `bytes` bytes from the other side; fewer only when it has gone.
    std::string hear(size_t bytes = 2) {
        // The child reads from to_child_ and the parent from to_parent_.
        const int descriptor = in_child_ ? to_child_[0] : to_parent_[0];
        std::string text(bytes, '\0');
        size_t got = 0;
        // A pipe read may return fewer bytes than asked, so it loops; 0 (the other side closed its
        // write end) or an error stops it.
        while (got < bytes) {
            const ssize_t count = ::read(descriptor, text.data() + got, bytes - got);
            if (count <= 0) {
                break;
            }
            got += static_cast<size_t>(count);
        }
        // hear(4096), for example, returns the child's whole message once the child exits and its
        // end closes.
        text.resize(got);
        return text;
    }
    // Waits for the child; its exit status, or -1 when a signal ended it.
    int finish() {
        ::close(to_child_[1]);
        ::close(to_parent_[0]);
        // Closing this side's write end first lets a child blocked in hear read end of file rather
        // than wait for ever.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Cleared so that the destructor neither kills nor waits a second time.
        pid_ = 0;
        // -1 covers the alarm's signal and the destructor's SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Index 0 of each pipe is its read end and index 1 its write end; to_child_ carries text from
    // parent to child, to_parent_ the other way.
    int to_child_[2] = {-1, -1};
    int to_parent_[2] = {-1, -1};
    pid_t pid_ = 0;
    bool in_child_ = false;
};

class BinaryFileTest : public ::testing::Test {
protected:
    // base has no extension: the pair is base + ".cvn" and base + ".toml".
    test::TempDir dir;
    std::string base = dir.file("data");
    // The spelling the registry is keyed by and the refusal messages name.
    std::string key = std::filesystem::weakly_canonical(base).string();

    // Lets a loop start each round with no pair on disk.
    void remove_pair() {
        std::filesystem::remove(base + ".cvn");
        std::filesystem::remove(base + ".toml");
    }
};

TEST_F(BinaryFileTest, NewFileIsAllMissingValuesBesideItsMetadata) {
    {
        // Scoped so that the registration can be checked before and after the writer's destructor.
        BinaryFile file = BinaryFile::open_file(base, 'w', grid());
        EXPECT_TRUE(file.is_open());
        EXPECT_EQ(file.get_file_path(), base);
        EXPECT_EQ(file.get_metadata(), grid());
        EXPECT_TRUE(open_write_paths().contains(key));
    }
    EXPECT_FALSE(open_write_paths().contains(key));
    const std::string data = read_file(base + ".cvn");
    ASSERT_EQ(data.size(), 96u);
    for (size_t offset = 0; offset < data.size(); offset += 8) {
        uint64_t bits = 0;
        std::memcpy(&bits, data.data() + offset, 8);
        // Each 8-byte value holds the quiet NaN bit pattern that stands for a missing value.
        ASSERT_EQ(bits, 0x7FF8000000000000u) << offset;
        // Little-endian on disk: the high byte comes last.
        ASSERT_EQ(static_cast<unsigned char>(data[offset + 7]), 0x7Fu);
    }
    EXPECT_EQ(read_file(base + ".toml"), grid().to_toml());

    const BinaryFile read = BinaryFile::open_file(base, 'r');
    EXPECT_TRUE(read.is_open());
    EXPECT_EQ(read.get_metadata(), grid());
}

TEST_F(BinaryFileTest, WriteModeKeepsTheMetadataAsItsFileReadsBack) {
    BinaryMetadata metadata;
    metadata.add_time_dimension("month", 2, "monthly");
    metadata.add_time_dimension("day", 31, "daily");
    // A start late in January, so that the reread metadata has something to derive its first
    // positions from.
    metadata.initial_datetime = test::at("2021-01-30T00:00:00");
    metadata.labels = {"x"};
    metadata.version = "1";
    const BinaryFile file = BinaryFile::open_file(base, 'w', metadata);
    EXPECT_EQ(file.get_metadata(), BinaryMetadata::from_toml_file(base));
    // The values derived from the initial datetime survive the trip through the metadata file.
    EXPECT_EQ(first_dimensions(file.get_metadata()), (std::vector<int64_t>{1, 30}));
}

TEST_F(BinaryFileTest, OneWriterPerFileWhateverThePathSpelling) {
    std::filesystem::create_directory(dir.file("sub"));
    const std::string nested = dir.file("sub/data");
    std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
    // Plain, with ".", with "..", and through a directory symlink: all four resolve to nested_key.
    const std::string spellings[] = {nested, dir.file("sub/./data"), dir.file("sub/../sub/data"), dir.file("link/data")};
    const std::string nested_key = std::filesystem::weakly_canonical(nested).string();

    BinaryFile writer = BinaryFile::open_file(nested, 'w', grid());
    for (const auto& spelling : spellings) {
        // 'q' is refused with the writer message too, so the registry check comes before the mode
        // check, whose message OpeningRefusals shows.
        for (const char mode : {'w', 'r', 'q'}) {
            EXPECT_EQ(error_message([&] { BinaryFile::open_file(spelling, mode, grid()); }),
                      "Cannot open_file: file is already open for writing: " + nested_key)
                << spelling << " " << mode;
        }
    }
    // The holder itself is refused too until it closes.
    EXPECT_THROW(writer.open('w', grid()), std::runtime_error);
    // After close the record is gone, and any spelling may take the file again.
    writer.close();
    writer.close();  // a second close does nothing
    EXPECT_FALSE(writer.is_open());
    BinaryFile second = BinaryFile::open_file(dir.file("link/data"), 'w', grid());
    // Readers are refused as well while a writer holds the file.
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(nested, 'r'); }),
              "Cannot open_file: file is already open for writing: " + nested_key);

    // Relative spellings are taken from the working directory.
    const auto previous = std::filesystem::current_path();
    // The working directory is shared by the whole process; it is put back before any assertion so
    // that a failure cannot leave later tests running from the temporary directory.
    std::filesystem::current_path(dir.path());
    const BinaryFile relative = BinaryFile::open_file("relative", 'w', grid());
    const std::string message = error_message([] { BinaryFile::open_file("./relative", 'w', grid()); });
    std::filesystem::current_path(previous);
    EXPECT_EQ(message, "Cannot open_file: file is already open for writing: " +
                           std::filesystem::weakly_canonical(dir.path() / "relative").string());
    // The path is kept as given, not in its canonical form.
    EXPECT_EQ(relative.get_file_path(), "relative");
}

TEST_F(BinaryFileTest, MovesCarryTheRegistration) {
    BinaryFile first = BinaryFile::open_file(base, 'w', grid());
    BinaryFile second(std::move(first));
    // A moved-from object may be given a new value; this one names another file and is not open.
    first = BinaryFile(dir.file("other"));  // assigning to a moved-from object is fine
    EXPECT_TRUE(open_write_paths().contains(key));
    {
        BinaryFile third(dir.file("unused"));
        // third held nothing open, so the assignment has nothing to release before taking second's
        // record.
        third = std::move(second);
        EXPECT_TRUE(third.is_open());
        // Through a second name: the compiler rightly warns about a self-move spelled out.
        BinaryFile& same = third;
        third = std::move(same);
        EXPECT_TRUE(third.is_open());
    }
    // The record left with third's destructor; the moved-from first and second released nothing.
    EXPECT_FALSE(open_write_paths().contains(key));

    // Move assignment releases the record the target held before.
    BinaryFile holder = BinaryFile::open_file(base, 'w', grid());
    // Assigning a closed object ends holder's registration at once.
    holder = BinaryFile(dir.file("other"));
    EXPECT_FALSE(open_write_paths().contains(key));

    BinaryFile moved = BinaryFile::open_file(base, 'w', grid());
    BinaryFile taker(std::move(moved));
    // close on a moved-from object throws, while is_open only reports false.
    EXPECT_EQ(error_message([&] { moved.close(); }), "BinaryFile has been moved from");
    EXPECT_FALSE(moved.is_open());
}

TEST_F(BinaryFileTest, OpeningRefusals) {
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'q'); }),
              "Invalid file mode: q. Use 'r' for read or 'w' for write.");
    // Modes are case sensitive: 'W' is refused even with metadata.
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'W', grid()); }),
              "Invalid file mode: W. Use 'r' for read or 'w' for write.");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w'); }),
              "Metadata must be provided when opening a file in write mode.");
    // Missing metadata is an invalid_argument, as is a missing file below.
    EXPECT_THROW(BinaryFile::open_file(base, 'w'), std::invalid_argument);

    // Either file missing is "not found", named by the base path.
    test::write_file(base + ".toml", grid().to_toml());
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r'); }), "File not found: " + base);
    std::filesystem::remove(base + ".toml");
    // Only the data file exists, at its right size for grid.
    test::write_file(base + ".cvn", std::string(96, '\0'));
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r'); }), "File not found: " + base);
    EXPECT_THROW(BinaryFile::open_file(base, 'r'), std::invalid_argument);

    // Invalid metadata touches neither file.
    test::write_file(base + ".toml", "keep me");
    // Validation runs before either file is touched or a record is taken.
    BinaryMetadata invalid = grid();
    invalid.labels.clear();
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', invalid); }),
              "Number of labels must be positive, got 0");
    EXPECT_EQ(read_file(base + ".toml"), "keep me");
    EXPECT_EQ(read_file(base + ".cvn"), std::string(96, '\0'));
    EXPECT_FALSE(open_write_paths().contains(key));
}

TEST_F(BinaryFileTest, DataFileOfAnotherSizeThanItsMetadataIsRefused) {
    // Opening for writing and closing at once leaves a full pair of missing values.
    BinaryFile::open_file(base, 'w', grid()).close();
    const std::string full = read_file(base + ".cvn");
    // 88 is one value short, 0 is empty and 104 is one value over the 96 bytes grid needs.
    for (const size_t size : {size_t{88}, size_t{0}, size_t{104}}) {
        std::string changed = full;
        changed.resize(size, '\0');
        test::write_file(base + ".cvn", changed);
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r'); }),
                  "Data file size does not match its metadata: " + base + ".cvn has " + std::to_string(size) +
                      " bytes, expected 96");
    }
}

TEST_F(BinaryFileTest, FailuresToCreateOrWriteAreReported) {
    // No directory: the metadata file cannot be written, and nothing is registered.
    const std::string missing = dir.file("missing/data");
    // The second attempt fails the same way, so the first left no record behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(missing, 'w', grid()); }),
                  "Failed to write metadata file: " + missing + ".toml");
    }
    EXPECT_TRUE(open_write_paths().empty());

    // A directory where the data file should be: the metadata file is left as it was, and no
    // temporary file stays behind.
    std::filesystem::create_directory(base + ".cvn");
    test::write_file(base + ".toml", "keep me");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', grid()); }),
              "Failed to create data file: " + base + ".cvn");
    EXPECT_TRUE(open_write_paths().empty());
    EXPECT_EQ(read_file(base + ".toml"), "keep me");
    // Only the two original names: no temporary file remained.
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"data.cvn", "data.toml"}));

    // No temporary file beside the metadata file (a full disk): the old pair stays as it was.
    {
        const std::string spare = dir.file("spare");
        BinaryFile::open_file(spare, 'w', grid()).close();
        const std::string old_data = read_file(spare + ".cvn");
        // The hook is saved and put back before any assertion, so a failure cannot leave later
        // opens failing with ENOSPC.
        const auto saved = temporary_file_open_call;
        temporary_file_open_call = [](const char*, int, mode_t) {
            errno = ENOSPC;
            return -1;
        };
        // swapped_grid, so that a pair replaced against the failure would show in the file
        // contents.
        const std::string message = error_message([&] { BinaryFile::open_file(spare, 'w', swapped_grid()); });
        temporary_file_open_call = saved;
        // The metadata file is written through a temporary file beside it, so failing to open that
        // file is reported as failing to write the metadata.
        EXPECT_EQ(message, "Failed to write metadata file: " + spare + ".toml");
        EXPECT_EQ(read_file(spare + ".toml"), grid().to_toml());
        EXPECT_EQ(read_file(spare + ".cvn"), old_data);
        EXPECT_TRUE(open_write_paths().empty());
    }

    // A full disk, for the data file and for the metadata file.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string full = dir.file("full");
    // Opening /dev/full succeeds but writing to it fails with ENOSPC, so the failure comes at the
    // write, not the create.
    std::filesystem::create_symlink("/dev/full", full + ".cvn");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(full, 'w', grid()); }),
              "Failed to write data file: " + full + ".cvn");
    std::filesystem::remove(full + ".cvn");
    std::filesystem::remove(full + ".toml");
    // The data file is now written normally and the metadata write hits the full device.
    std::filesystem::create_symlink("/dev/full", full + ".toml");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(full, 'w', grid()); }),
              "Failed to write metadata file: " + full + ".toml");
    EXPECT_TRUE(open_write_paths().empty());
}

TEST_F(BinaryFileTest, RefusedWriteOpenLeavesTheOldPair) {
    {
        BinaryFile old = BinaryFile::open_file(base, 'w', grid());
        // Non-missing values, so that a replaced data file would show.
        old.write({1, 2}, {{"row", 3}, {"column", 1}});
    }
    const std::string old_data = read_file(base + ".cvn");
    const std::string old_metadata = read_file(base + ".toml");
    // A read-only data file refuses a process that is not root: the child gives root up. All else
    // is open to it.
    namespace fs = std::filesystem;
    // The data file is read-only for everyone.
    fs::permissions(base + ".cvn", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The metadata file and the directory are writable by all, so the data file is the only thing
    // that can refuse the open.
    fs::permissions(base + ".toml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::permissions(dir.path(), fs::perms::all);
    ForkedChild child([&](ForkedChild& self) {
        // Root ignores permission bits, so a root child first switches to uid 65534; exit code 1
        // tells the parent it could not.
        if (::geteuid() == 0 && ::setuid(65534) != 0) {
            self.tell("setuid failed");
            return 1;
        }
        self.tell(error_message([&] { BinaryFile::open_file(base, 'w', swapped_grid()); }));
        return 0;
    });
    // Reads until the child exits and its write end closes.
    const std::string message = child.hear(4096);
    if (child.finish() == 1) {
        GTEST_SKIP() << "root cannot be given up here";
    }
    EXPECT_EQ(message, "Failed to create data file: " + base + ".cvn");

    // The metadata file, though writable, still holds the old text.
    EXPECT_EQ(read_file(base + ".toml"), old_metadata);
    EXPECT_EQ(read_file(base + ".cvn"), old_data);
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"data.cvn", "data.toml"}));
    BinaryFile reader = BinaryFile::open_file(base, 'r');
    EXPECT_EQ(reader.get_metadata(), grid());
    EXPECT_EQ(reader.read({{"row", 3}, {"column", 1}}, false), (std::vector<double>{1, 2}));
}

TEST_F(BinaryFileTest, RewrittenMetadataFileKeepsItsLinkAndPermissions) {
    namespace fs = std::filesystem;
    const std::string real = test::write_file(dir.path() / "elsewhere" / "real.toml", "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // base + ".toml" is a symlink into another directory.
    fs::create_symlink(real, base + ".toml");
    BinaryFile::open_file(base, 'w', grid()).close();
    // The link itself stays a link and its target takes the new text with its permission bits
    // unchanged.
    EXPECT_TRUE(fs::is_symlink(base + ".toml"));
    EXPECT_EQ(read_file(real), grid().to_toml());
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside the target either.
    EXPECT_EQ(directory_entries(dir.path() / "elsewhere"), std::vector<std::string>{"real.toml"});
    EXPECT_EQ(BinaryFile::open_file(base, 'r').get_metadata(), grid());
}

TEST_F(BinaryFileTest, AMetadataFileWithASecondNameIsRewrittenInPlace) {
    namespace fs = std::filesystem;
    BinaryFile::open_file(base, 'w', grid()).close();
    const std::string other = dir.file("other.toml");
    fs::create_hard_link(base + ".toml", other);
    // The inode number, checked again after the rewrite.
    struct stat before {};
    ASSERT_EQ(::stat(other.c_str(), &before), 0);

    // Refused by another writer's lock: neither name changes.
    {
        // flock locks belong to an open file description, so this lock conflicts with BinaryFile's
        // own in the same process, just as another process's would.
        const int data = ::open((base + ".cvn").c_str(), O_RDONLY);
        ASSERT_GE(data, 0);
        ASSERT_EQ(::flock(data, LOCK_EX), 0);
        // A lock refusal gives the same message as a registry refusal, naming the canonical key.
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', swapped_grid()); }),
                  "Cannot open_file: file is already open for writing: " + key);
        ::close(data);
    }
    EXPECT_EQ(read_file(base + ".toml"), grid().to_toml());
    EXPECT_EQ(read_file(other), grid().to_toml());

    // Both names read the new metadata from the same file.
    BinaryFile::open_file(base, 'w', swapped_grid()).close();
    EXPECT_EQ(read_file(base + ".toml"), swapped_grid().to_toml());
    EXPECT_EQ(read_file(other), swapped_grid().to_toml());
    struct stat after {};
    ASSERT_EQ(::stat((base + ".toml").c_str(), &after), 0);
    // Same inode: the file was rewritten in place rather than replaced under a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(BinaryFile::open_file(base, 'r').get_metadata(), swapped_grid());
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"data.cvn", "data.toml", "other.toml"}));
}

TEST_F(BinaryFileTest, AReplacedMetadataFileKeepsItsOwner) {
    // Only root can chown a file to another user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may hand a file to another owner";
    }
    BinaryFile::open_file(base, 'w', grid()).close();
    // 65534 is an owner the test process is not.
    ASSERT_EQ(::chown((base + ".toml").c_str(), 65534, 65534), 0);
    BinaryFile::open_file(base, 'w', swapped_grid()).close();
    struct stat status {};
    ASSERT_EQ(::stat((base + ".toml").c_str(), &status), 0);
    // Owner and group are carried over to the rewritten metadata file.
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(read_file(base + ".toml"), swapped_grid().to_toml());
}

TEST_F(BinaryFileTest, AWriterInAnotherProcessIsRefusedUntilItLetsGo) {
    // The child's writer ends by `close`, then by its destructor; the child lives on meanwhile.
    for (const bool by_close : {true, false}) {
        SCOPED_TRACE(by_close ? "close" : "destructor");
        // Each round starts without a pair, so the child creates it afresh.
        remove_pair();
        // The child opens a writer, writes, says "ok" and waits for "go"; it then lets the writer
        // go and says "ok" again, and leaves with 0 only if a second "go" arrives.
        ForkedChild child([&](ForkedChild& self) {
            {
                BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
                writer.write({1, 2}, {{"row", 1}, {"column", 1}});
                writer.write({5, 6}, {{"row", 2}, {"column", 2}});
                self.tell("ok");
                if (self.hear() != "go") {
                    return 1;
                }
                if (by_close) {
                    writer.close();
                }
            }
            self.tell("ok");
            return self.hear() == "go" ? 0 : 2;
        });
        // Waits until the child holds its writer.
        ASSERT_EQ(child.hear(), "ok");

        // This process's registry is empty, so the refusal comes from the child's lock on the data
        // file.
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', swapped_grid()); }),
                  "Cannot open_file: file is already open for writing: " + key);
        EXPECT_TRUE(open_write_paths().empty());
        // Readers are not refused, and the refused writer touched neither file.
        {
            const BinaryFile reader = BinaryFile::open_file(base, 'r');
            EXPECT_EQ(reader.get_metadata(), grid());
        }
        EXPECT_EQ(read_file(base + ".toml"), grid().to_toml());
        // The refused writer left no temporary file.
        EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"data.cvn", "data.toml"}));

        // Lets the child release its writer, by close or destructor as the round chooses.
        child.tell();
        ASSERT_EQ(child.hear(), "ok");
        {
            BinaryFile reader = BinaryFile::open_file(base, 'r');
            // Values written by the child read back here.
            EXPECT_EQ(reader.read({{"row", 1}, {"column", 1}}, false), (std::vector<double>{1, 2}));
            EXPECT_EQ(reader.read({{"row", 2}, {"column", 2}}, false), (std::vector<double>{5, 6}));
        }
        // The child still runs, but its writer has let go.
        BinaryFile::open_file(base, 'w', swapped_grid()).close();
        // Second "go": the child returns 0.
        child.tell();
        EXPECT_EQ(child.finish(), 0);
    }
}

TEST_F(BinaryFileTest, ReopeningForReadingReplacesTheStream) {
    {
        BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
        writer.write({1, 2}, {{"row", 1}, {"column", 1}});
        writer.write({3, 4}, {{"row", 1}, {"column", 2}});
    }
    BinaryFile reader = BinaryFile::open_file(base, 'r');
    // The flag marks a read whose stream position can be kept for the next read.
    EXPECT_EQ(reader.read({{"row", 1}, {"column", 1}}, true), (std::vector<double>{1, 2}));
    reader.open('r');
    // The cached position was dropped: this read seeks instead of reading at the stream's start.
    EXPECT_EQ(reader.read({{"row", 1}, {"column", 2}}, true), (std::vector<double>{3, 4}));

    // A reader opened first is not refused; the writer re-creates the file under it.
    BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
    EXPECT_TRUE(reader.is_open());
    const std::string data = read_file(base + ".cvn");
    uint64_t bits = 0;
    std::memcpy(&bits, data.data() + 16, 8);
    // The third 8-byte value, written before, is the missing-value pattern again: the data file
    // was created anew.
    EXPECT_EQ(bits, 0x7FF8000000000000u);
}

TEST_F(BinaryFileTest, ThreadsOpeningOnePathForWritingNeverBothSucceed) {
    // Forty rounds give the two threads many chances to race.
    for (int round = 0; round < 40; ++round) {
        // Both threads wait at the latch so that their opens start together.
        std::latch start(2);
        int opened = 0;
        std::vector<std::string> refusals;
        std::mutex results;
        std::vector<BinaryFile> kept;
        const auto attempt = [&] {
            start.arrive_and_wait();
            try {
                BinaryFile file = BinaryFile::open_file(base, 'w', grid());
                const std::lock_guard lock(results);
                ++opened;
                // The winner is kept open until both threads end, so the loser cannot get in after
                // it closes.
                kept.push_back(std::move(file));
            } catch (const std::exception& error) {
                const std::lock_guard lock(results);
                refusals.push_back(error.what());
            }
        };
        std::thread first(attempt);
        std::thread second(attempt);
        first.join();
        second.join();
        ASSERT_EQ(opened, 1) << "round " << round;
        EXPECT_EQ(refusals, std::vector<std::string>{"Cannot open_file: file is already open for writing: " + key});
        // Destroying the kept file closes it, so the next round starts with an empty registry.
        kept.clear();
        EXPECT_TRUE(open_write_paths().empty());
    }
}

TEST_F(BinaryFileTest, ThreadsWithTheirOwnFilesShareTheRegistry) {
    const auto work = [&](const std::string& name) {
        // Each thread cycles through five paths of its own (first0 to first4, second0 to second4):
        // no two threads want one path, yet both change the shared registry 200 times.
        for (int i = 0; i < 200; ++i) {
            BinaryFile file = BinaryFile::open_file(dir.file(name + std::to_string(i % 5)), 'w', grid());
            file.close();
        }
    };
    std::thread first(work, "first");
    std::thread second(work, "second");
    first.join();
    second.join();
    EXPECT_TRUE(open_write_paths().empty());
}

// Closed from a static destructor after every test: the registry must still be there.
TEST_F(BinaryFileTest, RegistryOutlivesStaticFiles) {
    // A static local: built on this test's first run and closed at program exit, after every test
    // has ended.
    static BinaryFile late = BinaryFile::open_file(dir.file("late"), 'w', grid());
    EXPECT_TRUE(late.is_open());
}

}  // namespace
}  // namespace corvane
