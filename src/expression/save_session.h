#ifndef CORVANE_SRC_EXPRESSION_SAVE_SESSION_H
#define CORVANE_SRC_EXPRESSION_SAVE_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/expression.h"

namespace corvane {

// The save running on this thread; 0 when none. Memos and leaf bindings made under another value
// are stale.
uint64_t active_save();

// For collect_input_files: false when the node owning `mark` was reached already by the running
// save's collection, so that a subtree shared by many parents is walked once (a chain of doublings
// would otherwise list its file 2^n times). Outside a save always true: every path is listed.
bool first_collection_visit(uint64_t& mark);
// The same, also recording the running save in `shared` when the node is reached again: its
// parents will ask it for the same run, which it then computes once.
bool first_collection_visit(uint64_t& mark, uint64_t& shared);

// Values a save asks of each node per run at most, whatever the file's size: runs are cut to
// this many values (or one record, when a record is longer), so memory stays bounded.
constexpr int64_t run_value_limit = 65'536;

// The last run of a node that several parents share, remembered within one save.
struct RunMemo {
    // True, with `values` holding the run, when the save `save` computed this run last.
    bool recall(uint64_t save, const std::vector<int64_t>& first, int64_t count, std::vector<double>& values) const;
    void remember(uint64_t save, const std::vector<int64_t>& first, int64_t count, const std::vector<double>& values);

    uint64_t save_id = 0;
    int64_t run_count = 0;
    std::vector<int64_t> run_first;
    std::vector<double> run_values;
};

// A file of doubles without a name, in the directory of a save's output, gone once closed: where a
// node keeps what would not fit in memory. Its reads and writes report failure instead of
// throwing, so that the node goes on without it.
class ScratchFile {
public:
    explicit ScratchFile(int descriptor) : descriptor_(descriptor) {}
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Nothing when no file can be made in `directory`.
    static std::unique_ptr<ScratchFile> create(const std::string& directory);
    // `count` values at value `offset`; false unless all of them were transferred.
    bool write(int64_t offset, const double* values, int64_t count);
    bool read(int64_t offset, double* values, int64_t count) const;

private:
    int descriptor_;
};

// The inputs of one `Expression::save`: every file the tree reads, in collection order, and the
// leaves that own them. Each distinct data file is opened once and read once per record, however
// many leaves name it.
struct SaveSession {
    SaveSession();
    ~SaveSession();
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    // The session collecting leaves on this thread, if any.
    static SaveSession* collecting();

    // Runs the root's collect_input_files, registering the leaves it reaches.
    void collect(const ExpressionNode& root);
    // Refuses an output whose data or side file is one of the inputs' data or side files.
    void check_collision(const std::string& output) const;
    // Opens each distinct data file once, checks every leaf against the side file just read, and
    // points each leaf at the file that serves it.
    void open_inputs();
    // Closes every input; never throws.
    void close_inputs() noexcept;

    // The session of the save running on this thread, if any.
    static SaveSession* running();
    // A new scratch file beside the output, closed when the session ends; null when none can be
    // made.
    ScratchFile* new_scratch_file();
    // Closes a scratch file before the session ends.
    void drop_scratch_file(const ScratchFile* file);

    uint64_t id;
    std::vector<BinaryFile*> files;
    std::vector<const ExpressionFile*> leaves;
    // While the records are computed: the scratch files, in the directory of the output, which
    // has room for results. Held by pointer, so that the frame of a save stays as small as it was.
    struct Scratch {
        const std::string& output;
        std::vector<std::unique_ptr<ScratchFile>> files;
    };
    std::unique_ptr<Scratch> scratch;
};

// The data files the tree reads, each leaf's once however many parents share it: a collection
// outside a save, for callers that must look at the inputs before saving.
std::vector<BinaryFile*> distinct_input_files(const ExpressionNode& root);

// Marks a save as running on this thread for the scope's lifetime.
class ActiveSave {
public:
    explicit ActiveSave(SaveSession& session);
    ~ActiveSave();
    ActiveSave(const ActiveSave&) = delete;
    ActiveSave& operator=(const ActiveSave&) = delete;

private:
    // The save this one runs within, if any; its id is the one to restore.
    SaveSession* previous_;
};

}  // namespace corvane

#endif
