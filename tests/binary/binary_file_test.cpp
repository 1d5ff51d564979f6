#include <gtest/gtest.h>

#include <bit>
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
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::read_file;

// Two dimensions of sizes 3 and 2, two labels: a 96-byte data file.
BinaryMetadata grid() {
    return test::plain_metadata({{"row", 3}, {"column", 2}}, {"a", "b"});
}

class BinaryFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string base = dir.file("data");
    std::string key = std::filesystem::weakly_canonical(base).string();
};

TEST_F(BinaryFileTest, NewFileIsAllMissingValuesBesideItsMetadata) {
    {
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
    metadata.initial_datetime = test::at("2021-01-30T00:00:00");
    metadata.labels = {"x"};
    metadata.version = "1";
    const BinaryFile file = BinaryFile::open_file(base, 'w', metadata);
    EXPECT_EQ(file.get_metadata(), BinaryMetadata::from_toml_file(base));
    EXPECT_EQ(first_dimensions(file.get_metadata()), (std::vector<int64_t>{1, 30}));
}

TEST_F(BinaryFileTest, OneWriterPerFileWhateverThePathSpelling) {
    std::filesystem::create_directory(dir.file("sub"));
    const std::string nested = dir.file("sub/data");
    std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
    const std::string spellings[] = {nested, dir.file("sub/./data"), dir.file("sub/../sub/data"), dir.file("link/data")};
    const std::string nested_key = std::filesystem::weakly_canonical(nested).string();

    BinaryFile writer = BinaryFile::open_file(nested, 'w', grid());
    for (const auto& spelling : spellings) {
        for (const char mode : {'w', 'r', 'q'}) {
            EXPECT_EQ(error_message([&] { BinaryFile::open_file(spelling, mode, grid()); }),
                      "Cannot open_file: file is already open for writing: " + nested_key)
                << spelling << " " << mode;
        }
    }
    // The holder itself is refused too until it closes.
    EXPECT_THROW(writer.open('w', grid()), std::runtime_error);
    writer.close();
    writer.close();  // a second close does nothing
    EXPECT_FALSE(writer.is_open());
    BinaryFile second = BinaryFile::open_file(dir.file("link/data"), 'w', grid());
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(nested, 'r'); }),
              "Cannot open_file: file is already open for writing: " + nested_key);

    // Relative spellings are taken from the working directory.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const BinaryFile relative = BinaryFile::open_file("relative", 'w', grid());
    const std::string message = error_message([] { BinaryFile::open_file("./relative", 'w', grid()); });
    std::filesystem::current_path(previous);
    EXPECT_EQ(message, "Cannot open_file: file is already open for writing: " +
                           std::filesystem::weakly_canonical(dir.path() / "relative").string());
    EXPECT_EQ(relative.get_file_path(), "relative");
}

TEST_F(BinaryFileTest, MovesCarryTheRegistration) {
    BinaryFile first = BinaryFile::open_file(base, 'w', grid());
    BinaryFile second(std::move(first));
    first = BinaryFile(dir.file("other"));  // assigning to a moved-from object is fine
    EXPECT_TRUE(open_write_paths().contains(key));
    {
        BinaryFile third(dir.file("unused"));
        third = std::move(second);
        EXPECT_TRUE(third.is_open());
        third = std::move(third);
        EXPECT_TRUE(third.is_open());
    }
    EXPECT_FALSE(open_write_paths().contains(key));

    // Move assignment releases the record the target held before.
    BinaryFile holder = BinaryFile::open_file(base, 'w', grid());
    holder = BinaryFile(dir.file("other"));
    EXPECT_FALSE(open_write_paths().contains(key));

    BinaryFile moved = BinaryFile::open_file(base, 'w', grid());
    BinaryFile taker(std::move(moved));
    EXPECT_EQ(error_message([&] { moved.close(); }), "BinaryFile has been moved from");
    EXPECT_FALSE(moved.is_open());
}

TEST_F(BinaryFileTest, OpeningRefusals) {
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'q'); }),
              "Invalid file mode: q. Use 'r' for read or 'w' for write.");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'W', grid()); }),
              "Invalid file mode: W. Use 'r' for read or 'w' for write.");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w'); }),
              "Metadata must be provided when opening a file in write mode.");
    EXPECT_THROW(BinaryFile::open_file(base, 'w'), std::invalid_argument);

    // Either file missing is "not found", named by the base path.
    test::write_file(base + ".toml", grid().to_toml());
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r'); }), "File not found: " + base);
    std::filesystem::remove(base + ".toml");
    test::write_file(base + ".cvn", std::string(96, '\0'));
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'r'); }), "File not found: " + base);
    EXPECT_THROW(BinaryFile::open_file(base, 'r'), std::invalid_argument);

    // Invalid metadata touches neither file.
    test::write_file(base + ".toml", "keep me");
    BinaryMetadata invalid = grid();
    invalid.labels.clear();
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', invalid); }),
              "Number of labels must be positive, got 0");
    EXPECT_EQ(read_file(base + ".toml"), "keep me");
    EXPECT_EQ(read_file(base + ".cvn"), std::string(96, '\0'));
    EXPECT_FALSE(open_write_paths().contains(key));
}

TEST_F(BinaryFileTest, DataFileOfAnotherSizeThanItsMetadataIsRefused) {
    BinaryFile::open_file(base, 'w', grid()).close();
    const std::string full = read_file(base + ".cvn");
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(error_message([&] { BinaryFile::open_file(missing, 'w', grid()); }),
                  "Failed to write metadata file: " + missing + ".toml");
    }
    EXPECT_TRUE(open_write_paths().empty());

    // A directory where the data file should be.
    std::filesystem::create_directory(base + ".cvn");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(base, 'w', grid()); }),
              "Failed to create data file: " + base + ".cvn");
    EXPECT_TRUE(open_write_paths().empty());

    // A full disk, for the data file and for the metadata file.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string full = dir.file("full");
    std::filesystem::create_symlink("/dev/full", full + ".cvn");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(full, 'w', grid()); }),
              "Failed to write data file: " + full + ".cvn");
    std::filesystem::remove(full + ".cvn");
    std::filesystem::remove(full + ".toml");
    std::filesystem::create_symlink("/dev/full", full + ".toml");
    EXPECT_EQ(error_message([&] { BinaryFile::open_file(full, 'w', grid()); }),
              "Failed to write metadata file: " + full + ".toml");
    EXPECT_TRUE(open_write_paths().empty());
}

TEST_F(BinaryFileTest, ReopeningForReadingReplacesTheStream) {
    {
        BinaryFile writer = BinaryFile::open_file(base, 'w', grid());
        writer.write({1, 2}, {{"row", 1}, {"column", 1}});
        writer.write({3, 4}, {{"row", 1}, {"column", 2}});
    }
    BinaryFile reader = BinaryFile::open_file(base, 'r');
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
    EXPECT_EQ(bits, 0x7FF8000000000000u);
}

TEST_F(BinaryFileTest, ThreadsOpeningOnePathForWritingNeverBothSucceed) {
    for (int round = 0; round < 40; ++round) {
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
        kept.clear();
        EXPECT_TRUE(open_write_paths().empty());
    }
}

TEST_F(BinaryFileTest, ThreadsWithTheirOwnFilesShareTheRegistry) {
    const auto work = [&](const std::string& name) {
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
    static BinaryFile late = BinaryFile::open_file(dir.file("late"), 'w', grid());
    EXPECT_TRUE(late.is_open());
}

}  // namespace
}  // namespace corvane
