#include "corvane/expression.h"

#include <algorithm>

#include "binary/binary_file_impl.h"
#include "expression/save_session.h"

namespace corvane {

namespace {

// A failed read leaves its failure in the stream after reporting it. Within a save the leaf is
// asked again after a failure only where it was caught (a block's records computed again one by
// one), and each record then reads afresh: it fails, or not, as it would alone, with its own
// message rather than the stream's leftover state.
void read_afresh(BinaryFile::Impl& impl) {
    if (impl.file && impl.file->fail()) {
        impl.file->clear();
    }
}

}  // namespace

ExpressionFile::ExpressionFile(const std::string& path)
    : metadata_(BinaryMetadata::from_toml_file(path)), file_(path) {
    dimension_values_.reserve(metadata_.dimensions.size());
    for (const auto& dimension : metadata_.dimensions) {
        dimension_values_.emplace(dimension.name, 0);
    }
    // Map entries never move, so the pointers stay valid for the leaf's lifetime.
    slots_.reserve(metadata_.dimensions.size());
    for (const auto& dimension : metadata_.dimensions) {
        slots_.push_back(&dimension_values_.find(dimension.name)->second);
    }
}

ExpressionFile::~ExpressionFile() = default;

const BinaryMetadata& ExpressionFile::metadata() const {
    return metadata_;
}

const ExpressionFile& ExpressionFile::source() const {
    // Within a save every leaf of one data file reads through the one leaf that opened it.
    return source_save_ != 0 && source_save_ == active_save() ? *source_ : *this;
}

void ExpressionFile::compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    source().read_record(dimension_values, row);
}

void ExpressionFile::compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                                 std::vector<double>& values) const {
    source().read_run(dimension_values, count, values);
}

void ExpressionFile::read_run(const std::vector<int64_t>& dimension_values, int64_t count,
                              std::vector<double>& values) const {
    if (dimension_values.size() != slots_.size()) {
        throw std::invalid_argument("Expected " + std::to_string(slots_.size()) + " dimensions, got " +
                                    std::to_string(dimension_values.size()));
    }
    read_afresh(file_.impl());
    file_.validate_file_is_open();
    // The run is checked at both ends: between them only the last coordinate moves, and a
    // calendar that holds both ends of a period holds what lies between.
    BinaryFile::Impl& impl = file_.impl();
    std::copy(dimension_values.begin(), dimension_values.end(), impl.coordinates.begin());
    impl.check_coordinates();
    const int64_t position = impl.position_of_coordinates();
    if (count > 1) {
        impl.coordinates.back() += count - 1;
        impl.check_coordinates();
    }
    values.resize(static_cast<size_t>(count) * metadata_.labels.size());
    read_records(impl, position, count, values.data());
}

void ExpressionFile::read_record(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const {
    if (memo_.recall(dimension_values, row)) {
        return;
    }
    // A wrong count of coordinates is left to the read, which reports it by the map's size.
    const size_t count = std::min(dimension_values.size(), slots_.size());
    for (size_t i = 0; i < count; ++i) {
        *slots_[i] = dimension_values[i];
    }
    if (dimension_values.size() != slots_.size()) {
        throw std::invalid_argument("Expected " + std::to_string(slots_.size()) + " dimensions, got " +
                                    std::to_string(dimension_values.size()));
    }
    read_afresh(file_.impl());
    file_.read(dimension_values_, true, row);
    memo_.remember(dimension_values, row);
}

void ExpressionFile::collect_input_files(std::vector<BinaryFile*>& files) const {
    if (!first_collection_visit(collected_)) {
        return;
    }
    files.push_back(&file_);
    if (SaveSession* session = SaveSession::collecting()) {
        session->leaves.push_back(this);
    }
}

ExpressionScalar::ExpressionScalar(double value, BinaryMetadata metadata)
    : value_(value), metadata_(std::move(metadata)) {}

const BinaryMetadata& ExpressionScalar::metadata() const {
    return metadata_;
}

void ExpressionScalar::compute_row(const std::vector<int64_t>&, std::vector<double>& row) const {
    row.assign(metadata_.labels.size(), value_);
}

void ExpressionScalar::compute_run(const std::vector<int64_t>&, int64_t count, std::vector<double>& values) const {
    values.assign(static_cast<size_t>(count) * metadata_.labels.size(), value_);
}

void ExpressionScalar::collect_input_files(std::vector<BinaryFile*>&) const {}

}  // namespace corvane
