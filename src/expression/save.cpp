#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "binary/binary_file_impl.h"
#include "binary/record_calendar.h"
#include "expression/broadcasting.h"
#include "expression/save_session.h"

namespace corvane {

namespace {

thread_local uint64_t active_save_id = 0;
thread_local SaveSession* collecting_session = nullptr;
thread_local SaveSession* running_session = nullptr;

// Unique across threads, so a memo left by one save never matches another.
uint64_t new_save_id() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// The files `base` stands for that a save could overwrite: the data file and the side file.
std::vector<std::string> file_keys(const std::string& base) {
    return {registry_key(base + ".cvn"), registry_key(base + ".toml")};
}

bool same_existing_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// True when writing the output's data or side file would write one of the input's files, through
// another spelling, a symbolic link or a hard link.
bool collides(const std::string& output, const std::string& input) {
    // Not the base paths: "L" may be a link to a directory "b" while L.cvn and b.cvn are two files.
    for (const auto& output_key : file_keys(output)) {
        for (const auto& input_key : file_keys(input)) {
            if (output_key == input_key || same_existing_file(output_key, input_key)) {
                return true;
            }
        }
    }
    return false;
}

// The device and inode of a leaf's data file and side file: two leaves read the same data only
// when both files are the same, however they are spelled. A file that cannot be looked up keeps
// its spelling, and opening it reports why.
std::string file_identity(const std::string& base) {
    std::string identity;
    for (const std::string& name : {base + ".cvn", base + ".toml"}) {
        struct stat status {};
        if (::stat(name.c_str(), &status) != 0) {
            return "path:" + registry_key(base);
        }
        identity += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ";";
    }
    return identity;
}

}  // namespace

uint64_t active_save() {
    return active_save_id;
}

bool first_collection_visit(uint64_t& mark) {
    const SaveSession* session = SaveSession::collecting();
    if (!session) {
        return true;
    }
    if (mark == session->id) {
        return false;
    }
    mark = session->id;
    return true;
}

bool first_collection_visit(uint64_t& mark, uint64_t& shared) {
    if (first_collection_visit(mark)) {
        return true;
    }
    shared = mark;
    return false;
}

ActiveSave::ActiveSave(SaveSession& session) : previous_(running_session) {
    active_save_id = session.id;
    running_session = &session;
}

ActiveSave::~ActiveSave() {
    active_save_id = previous_ != nullptr ? previous_->id : 0;
    running_session = previous_;
}

ScratchFile::~ScratchFile() {
    ::close(descriptor_);
}

std::unique_ptr<ScratchFile> ScratchFile::create(const std::string& directory) {
    // Without a name from the start where the file system allows it, so that nothing is left
    // behind even when the process dies; otherwise named only until it is open.
    int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::string name = directory + "/.corvane-scratch-XXXXXX";
        descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor < 0) {
            return nullptr;
        }
        ::unlink(name.c_str());
    }
    return std::make_unique<ScratchFile>(descriptor);
}

namespace {

// Moves `count` values at value `offset` by `call` (pread or pwrite), piece after piece until all
// are moved; false when the call fails or reaches the end of the file.
template <typename Call, typename Bytes>
bool transfer(Call call, int descriptor, Bytes* bytes, int64_t offset, int64_t count) {
    auto left = static_cast<size_t>(count) * sizeof(double);
    auto at = static_cast<off_t>(offset * static_cast<int64_t>(sizeof(double)));
    while (left > 0) {
        const ssize_t done = call(descriptor, bytes, left, at);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        left -= static_cast<size_t>(done);
        at += done;
    }
    return true;
}

}  // namespace

bool ScratchFile::write(int64_t offset, const double* values, int64_t count) {
    return transfer(::pwrite, descriptor_, reinterpret_cast<const char*>(values), offset, count);
}

bool ScratchFile::read(int64_t offset, double* values, int64_t count) const {
    return transfer(::pread, descriptor_, reinterpret_cast<char*>(values), offset, count);
}

SaveSession::SaveSession() : id(new_save_id()) {}

SaveSession::~SaveSession() {
    close_inputs();
}

SaveSession* SaveSession::collecting() {
    return collecting_session;
}

SaveSession* SaveSession::running() {
    return running_session;
}

ScratchFile* SaveSession::new_scratch_file() {
    if (!scratch) {
        return nullptr;
    }
    const std::string directory = std::filesystem::path(scratch->output).parent_path().string();
    std::unique_ptr<ScratchFile> file = ScratchFile::create(directory.empty() ? "." : directory);
    if (!file) {
        return nullptr;
    }
    scratch->files.push_back(std::move(file));
    return scratch->files.back().get();
}

void SaveSession::drop_scratch_file(const ScratchFile* file) {
    if (scratch) {
        std::erase_if(scratch->files, [&](const std::unique_ptr<ScratchFile>& kept) { return kept.get() == file; });
    }
}

void SaveSession::collect(const ExpressionNode& root) {
    SaveSession* previous = collecting_session;
    collecting_session = this;
    try {
        root.collect_input_files(files);
    } catch (...) {
        collecting_session = previous;
        throw;
    }
    collecting_session = previous;
}

std::vector<BinaryFile*> distinct_input_files(const ExpressionNode& root) {
    SaveSession session;
    session.collect(root);
    std::vector<BinaryFile*> files;
    // Taken out of the session, whose end would close them.
    files.swap(session.files);
    return files;
}

void SaveSession::check_collision(const std::string& output) const {
    if (output.empty()) {
        throw std::runtime_error("Cannot save: output path is empty");
    }
    for (const BinaryFile* file : files) {
        if (collides(output, file->get_file_path())) {
            throw std::runtime_error("Cannot save: output path collides with input file '" + file->get_file_path() +
                                     "'");
        }
    }
}

void SaveSession::open_inputs() {
    // One leaf per data file opens it; the others read through that leaf.
    std::unordered_map<std::string, const ExpressionFile*> sources;
    for (const ExpressionFile* leaf : leaves) {
        const auto [entry, added] = sources.try_emplace(file_identity(leaf->file_.get_file_path()), leaf);
        const ExpressionFile& source = *entry->second;
        if (added) {
            source.file_.open('r');
        }
        // The records come from the side file as it is now; a leaf built on other metadata would
        // hand its parents records of another shape than they were built for.
        if (!(source.file_.get_metadata() == leaf->metadata_)) {
            throw std::runtime_error("Cannot save: metadata of input file '" + leaf->file_.get_file_path() +
                                     "' changed since the expression was built");
        }
        leaf->source_ = &source;
        leaf->source_save_ = id;
    }
    // A file listed by some other kind of node is opened as the list gives it.
    for (BinaryFile* file : files) {
        const bool owned = std::any_of(leaves.begin(), leaves.end(),
                                       [&](const ExpressionFile* leaf) { return &leaf->file_ == file; });
        if (!owned && !file->is_open()) {
            file->open('r');
        }
    }
}

void SaveSession::close_inputs() noexcept {
    for (BinaryFile* file : files) {
        try {
            file->close();
        } catch (...) {
            // An input open for reading has nothing to flush.
        }
    }
}

void Expression::save(const std::string& path) const {
    SaveSession session;
    session.collect(*root);
    session.check_collision(path);
    session.open_inputs();

    const BinaryMetadata& metadata = root->metadata();
    BinaryFile output(path);
    // The records are written in file order, so the file is filled as the save goes: the gaps
    // between records the calendar skips, the end, and on failure whatever is left.
    output.impl().fill_when_created = false;
    output.open('w', metadata);
    BinaryFile::Impl& file = output.impl();
    const int64_t file_bytes =
        file.strides.empty() ? 0 : file.strides.front() * file.metadata.dimensions.front().size;
    int64_t written = 0;
    // Runs that follow each other in the file are gathered and written together: the stream hands
    // every write of a kilobyte or more straight to the system, so runs of a hundred records
    // written one by one cost a system call each.
    std::vector<double> pending;
    int64_t pending_position = 0;
    const auto write_pending = [&] {
        if (pending.empty()) {
            return;
        }
        write_missing(file, written, pending_position);
        const int64_t records = static_cast<int64_t>(pending.size() * sizeof(double)) / file.record_bytes;
        write_records(file, pending_position, pending.data(), records);
        written = pending_position + records * file.record_bytes;
        pending.clear();
    };
    try {
        session.scratch = std::make_unique<SaveSession::Scratch>(SaveSession::Scratch{path, {}});
        const ActiveSave active(session);
        const RecordCalendar calendar(metadata);
        const size_t last = metadata.dimensions.size() - 1;
        const auto labels = static_cast<int64_t>(metadata.labels.size());
        const int64_t longest_run = std::max<int64_t>(1, run_value_limit / std::max<int64_t>(labels, 1));
        const auto gathered_bytes = static_cast<int64_t>(stream_buffer_size);
        std::vector<int64_t> coordinates = first_dimensions(metadata);
        std::vector<int64_t> sizes(coordinates.size());
        std::vector<double> values;
        for (;;) {
            // The run goes to the end of the last dimension, or of its period in the calendar.
            calendar.sizes(coordinates, sizes);
            const int64_t end = std::min(sizes[last], metadata.dimensions[last].size);
            const int64_t count = std::min(end - coordinates[last] + 1, longest_run);
            root->compute_run(coordinates, count, values);
            check_run_length(values, count, labels);
            int64_t position = 0;
            for (size_t i = 0; i < coordinates.size(); ++i) {
                position += (coordinates[i] - 1) * file.strides[i];
            }
            const auto pending_bytes = static_cast<int64_t>(pending.size() * sizeof(double));
            if (!pending.empty() && (position != pending_position + pending_bytes ||
                                     pending_bytes + count * file.record_bytes > gathered_bytes)) {
                write_pending();
            }
            if (pending.empty()) {
                pending_position = position;
            }
            pending.insert(pending.end(), values.begin(), values.end());
            coordinates[last] += count - 1;
            if (!calendar.advance(coordinates)) {
                break;
            }
        }
        write_pending();
        write_missing(file, written, file_bytes);
    } catch (...) {
        // Every record not written holds the missing value, as in a file just created. A failing
        // disk may refuse that too; the first failure is the one reported.
        try {
            write_pending();
            write_missing(file, written, file_bytes);
            output.close();
        } catch (...) {
        }
        throw;
    }
    // Closed here, not by the destructor, so that a failed final flush is reported.
    output.close();
}

}  // namespace corvane
