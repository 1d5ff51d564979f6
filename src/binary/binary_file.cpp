#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "binary/binary_file_impl.h"
#include "database/pinned_file.h"
#include "database/replaced_file.h"

namespace corvane {

namespace {

constexpr double missing_value = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
// Values written per call while filling a new file: 8 MiB, whatever the file's size.
constexpr int64_t fill_chunk_values = 1'048'576;
// Larger than the library's default so that a walk over small records makes few system calls.

[[noreturn]] void throw_already_open(const std::string& key) {
    throw std::runtime_error("Cannot open_file: file is already open for writing: " + key);
}

// A file buffer over a descriptor opened here: the standard one opens by name and keeps its
// descriptor to itself, so it could neither lock the file first nor truncate it after.
using DescriptorBuffer = __gnu_cxx::stdio_filebuf<char>;

// The data file opened for writing, locked for as long as the returned buffer holds its
// descriptor (the lock refuses writers in other processes, whom the registry does not see), and
// only then emptied. A device written in place of a file is neither locked nor truncated.
std::unique_ptr<DescriptorBuffer> open_data_file_for_writing(const std::string& data_file, const std::string& key) {
    const auto failed = [&] { return std::runtime_error("Failed to create data file: " + data_file); };
    const int no_follow = NoFollowScope::active() ? O_NOFOLLOW : 0;
    const std::string opened = NoFollowScope::opened_name(data_file);
    const int descriptor = ::open(opened.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | no_follow, 0666);
    if (descriptor < 0) {
        throw failed();
    }
    auto buffer = std::make_unique<DescriptorBuffer>(descriptor, std::ios::out | std::ios::binary, stream_buffer_size);
    if (!buffer->is_open()) {
        ::close(descriptor);
        throw failed();
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw failed();
    }
    if (S_ISREG(status.st_mode)) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                throw_already_open(key);
            }
            throw failed();
        }
        if (::ftruncate(descriptor, 0) != 0) {
            throw std::runtime_error("Failed to write data file: " + data_file);
        }
    }
    return buffer;
}

}  // namespace

// The format stores doubles in the host's order and promises little-endian files.
static_assert(std::endian::native == std::endian::little, "the .cvn format needs a little-endian host");

bool WriteRegistry::contains(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    return keys_.contains(key);
}

bool WriteRegistry::empty() const {
    const std::lock_guard lock(mutex_);
    return keys_.empty();
}

bool WriteRegistry::insert(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
}

void WriteRegistry::erase(const std::string& key) {
    const std::lock_guard lock(mutex_);
    keys_.erase(key);
}

WriteRegistry& open_write_paths() {
    static auto* registry = new WriteRegistry();
    return *registry;
}

std::string registry_key(const std::string& path) {
    // Made absolute first: a relative path none of whose components exists ("data" for
    // "data.cvn") would otherwise stay as written and miss the key of "./data". The last name is
    // kept as written: it only prefixes the file names, and a directory or link of that name
    // ("L" beside "L.cvn", linking to "b") says nothing about which files are meant.
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    if (!absolute.has_filename() || absolute.filename() == "." || absolute.filename() == "..") {
        return std::filesystem::weakly_canonical(absolute).string();
    }
    return (std::filesystem::weakly_canonical(absolute.parent_path()) / absolute.filename()).string();
}

void BinaryFile::Impl::set_metadata(BinaryMetadata new_metadata) {
    metadata = std::move(new_metadata);
    calendar = std::make_unique<RecordCalendar>(metadata);
    const size_t count = metadata.dimensions.size();
    record_bytes = static_cast<int64_t>(metadata.labels.size() * sizeof(double));
    strides.assign(count, 0);
    int64_t stride = record_bytes;
    for (size_t i = count; i-- > 0;) {
        strides[i] = stride;
        stride *= metadata.dimensions[i].size;  // validation keeps the whole file within 64 bits
    }
    coordinates.assign(count, 0);
    entry_dimension.assign(count, count);
}

void BinaryFile::Impl::drop_stream() {
    file.reset();
    write_buffer.reset();
}

void BinaryFile::Impl::release_registration() {
    if (!registered_path.empty()) {
        open_write_paths().erase(registered_path);
        registered_path.clear();
    }
}

BinaryFile::BinaryFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->file_path = path;
    impl_->set_metadata(BinaryMetadata{});
}

namespace {

// What the destructor and a move assignment do with the record they give up; never throws.
void release(BinaryFile::Impl& impl) {
    if (impl.file) {
        impl.file->flush();
    }
    // The lock goes before the registration, so that a writer the registry lets in finds the file
    // unlocked.
    impl.drop_stream();
    impl.release_registration();
}

}  // namespace

BinaryFile::~BinaryFile() {
    if (impl_) {
        release(*impl_);
    }
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept = default;

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            release(*impl_);
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

BinaryFile BinaryFile::open_file(const std::string& path, char mode, const std::optional<BinaryMetadata>& metadata) {
    BinaryFile file(path);
    file.open(mode, metadata);
    return file;
}

void BinaryFile::open(char mode, const std::optional<BinaryMetadata>& metadata) {
    Impl& impl = checked(impl_);
    const std::string key = registry_key(impl.file_path);
    if (open_write_paths().contains(key)) {
        throw_already_open(key);
    }
    const std::string data_file = impl.data_file_name();
    const std::string metadata_file = impl.file_path + ".toml";
    const auto attach_stream = [&](std::unique_ptr<std::filebuf> write_buffer) {
        impl.drop_stream();
        if (write_buffer) {
            impl.write_buffer = std::move(write_buffer);
            impl.file = std::make_unique<std::iostream>(impl.write_buffer.get());
        } else {
            // A reading stream is unbuffered: reads go straight into the read window.
            auto stream = std::make_unique<std::fstream>();
            stream->rdbuf()->pubsetbuf(nullptr, 0);
            const PinnedFile pinned(data_file, false);
            stream->open(pinned.name(), std::ios::in | std::ios::binary);
            impl.file = std::move(stream);
        }
        impl.current_position = -1;
        impl.window_start = 0;
        impl.window_bytes = 0;
    };

    if (mode == 'r') {
        if (!std::filesystem::exists(data_file) || !std::filesystem::exists(metadata_file)) {
            throw std::invalid_argument("File not found: " + impl.file_path);
        }
        BinaryMetadata read = BinaryMetadata::from_toml_file(impl.file_path);
        // A data file of another size than its metadata describes would be read as wrong records.
        int64_t expected = static_cast<int64_t>(read.labels.size() * sizeof(double));
        for (const auto& dimension : read.dimensions) {
            expected *= dimension.size;
        }
        const auto actual = std::filesystem::file_size(data_file);
        if (actual != static_cast<uintmax_t>(expected)) {
            throw std::runtime_error(fmt::format("Data file size does not match its metadata: {} has {} bytes, expected {}",
                                                 data_file, actual, expected));
        }
        if (!impl.stream_buffer) {
            impl.stream_buffer = std::make_unique<char[]>(stream_buffer_size);
        }
        attach_stream(nullptr);
        impl.set_metadata(std::move(read));
        return;
    }
    if (mode == 'w') {
        if (!metadata) {
            throw std::invalid_argument("Metadata must be provided when opening a file in write mode.");
        }
        const std::string text = metadata->to_toml();
        // The file's metadata is what its TOML file reads back as, initial values included.
        BinaryMetadata stored = BinaryMetadata::from_toml_content(text);
        // Claimed before anything is written, so two threads opening one path cannot both pass.
        if (!open_write_paths().insert(key)) {
            throw_already_open(key);
        }
        struct Claim {
            const std::string& key;
            bool kept = false;
            ~Claim() {
                if (!kept) {
                    open_write_paths().erase(key);
                }
            }
        } claim{key};
        // Nothing visible changes until the data file is open and locked. The new metadata file
        // replaces the old one only after the data file is emptied: a pair interrupted from there
        // on holds too few bytes for its metadata and is refused, never read under the wrong one.
        // A replacing file is filled first, so that a full disk shows before the data file is
        // touched; a file written in place (a second hard link) is touched only under the lock.
        const std::string metadata_failure = "Failed to write metadata file: " + metadata_file;
        ReplacedFile pending(metadata_file, metadata_failure, metadata_failure);
        if (!pending.in_place()) {
            pending.write(text.data(), text.size());
        }
        std::unique_ptr<DescriptorBuffer> buffer = open_data_file_for_writing(data_file, key);
        if (pending.in_place()) {
            pending.write(text.data(), text.size());
        }
        pending.commit();
        attach_stream(std::move(buffer));
        impl.set_metadata(std::move(stored));
        try {
            if (impl.fill_when_created) {
                fill_file_with_nulls();
            }
        } catch (...) {
            impl.drop_stream();
            impl.current_position = -1;
            throw;
        }
        claim.kept = true;
        impl.registered_path = key;
        return;
    }
    throw std::invalid_argument(std::string("Invalid file mode: ") + mode + ". Use 'r' for read or 'w' for write.");
}

void BinaryFile::close() {
    Impl& impl = checked(impl_);
    if (!impl.file) {
        return;
    }
    const bool writing = !impl.registered_path.empty();
    bool failed = false;
    if (writing) {
        // Only the final flush is reported here: a transfer that failed earlier has thrown
        // already, and a read tried on this output stream leaves flags behind but loses nothing.
        impl.file->clear();
        impl.file->flush();
        failed = impl.file->fail();
        if (!impl.write_buffer->close()) {
            failed = true;
        }
    }
    impl.drop_stream();
    impl.release_registration();
    impl.current_position = -1;
    if (failed) {
        throw std::runtime_error("Failed to write data file: " + impl.data_file_name());
    }
}

bool BinaryFile::is_open() const {
    return impl_ && impl_->file && impl_->file->good();
}

const BinaryMetadata& BinaryFile::get_metadata() const {
    return checked(impl_).metadata;
}

const std::string& BinaryFile::get_file_path() const {
    return checked(impl_).file_path;
}

void BinaryFile::fill_file_with_nulls() {
    validate_file_is_open();
    Impl& impl = *impl_;
    int64_t remaining = impl.record_bytes / static_cast<int64_t>(sizeof(double));
    for (const auto& dimension : impl.metadata.dimensions) {
        remaining *= dimension.size;
    }
    const std::vector<double> buffer(static_cast<size_t>(std::min(remaining, fill_chunk_values)), missing_value);
    impl.file->seekp(0);
    impl.current_position = 0;
    while (remaining > 0) {
        const int64_t count = std::min(remaining, static_cast<int64_t>(buffer.size()));
        const auto bytes = static_cast<std::streamsize>(count * sizeof(double));
        impl.file->write(reinterpret_cast<const char*>(buffer.data()), bytes);
        if (!impl.file->good()) {
            throw std::runtime_error("Failed to write data file: " + impl.data_file_name());
        }
        impl.current_position += bytes;
        remaining -= count;
    }
    impl.file->flush();
    if (!impl.file->good()) {
        throw std::runtime_error("Failed to write data file: " + impl.data_file_name());
    }
}

}  // namespace corvane
