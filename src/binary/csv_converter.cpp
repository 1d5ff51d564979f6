#include "corvane/csv_converter.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

#include "binary/calendar.h"
#include "binary/csv_source.h"
#include "binary/record_calendar.h"
#include "corvane/binary_file.h"
#include "database/pinned_file.h"

namespace corvane {

// Bytes of rendered lines gathered before they are handed to the stream.
constexpr size_t csv_flush_threshold = 1 << 20;

struct CSVConverter::Impl {
    explicit Impl(const BinaryMetadata& metadata) : record_calendar(metadata) {}

    RecordCalendar record_calendar;
    bool aggregate = false;
    bool hourly = false;
    std::vector<std::string> dimension_names;
    fmt::memory_buffer line;
    // The file csv_to_bin reads, when the stream is its; it knows whether a read failed.
    const CsvSource* source = nullptr;

    // One line of `in`, without its line feed; empty at the end. A failed read throws, so a line
    // cut short by one is never taken for a whole line.
    void read_text_line(std::istream& in, std::string& text) const;
    struct DimensionMismatch {
        size_t column;
        std::string expected;
    };
    // The first dimension column of a line that is not the record's, with the text expected there;
    // a column the line lacks counts as one that differs.
    std::optional<DimensionMismatch> find_dimension_mismatch(const BinaryMetadata& metadata,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<int64_t>& coordinates) const;

    // Appends one data line to `out`; nothing is allocated once `out` has grown.
    void append_line(fmt::memory_buffer& out, const BinaryMetadata& metadata, const std::vector<double>& values,
                     const std::vector<int64_t>& coordinates) const;
    void append_datetime(fmt::memory_buffer& out, const std::vector<int64_t>& coordinates) const;
};

namespace {

void check_coordinates(const BinaryMetadata& metadata, const std::vector<int64_t>& coordinates) {
    if (coordinates.size() != metadata.dimensions.size()) {
        throw std::invalid_argument(
            fmt::format("Expected {} coordinates, got {}", metadata.dimensions.size(), coordinates.size()));
    }
}

// Every comma starts a new field; an empty line is one empty field.
void split_fields(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string join(const std::vector<std::string>& fields, const char* separator) {
    std::string result;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            result += separator;
        }
        result += fields[i];
    }
    return result;
}

void write_buffer(std::ostream& out, const fmt::memory_buffer& buffer, const std::string& file_name) {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (!out.good()) {
        throw std::runtime_error("Failed to write CSV file: " + file_name);
    }
}

}  // namespace

void CSVConverter::Impl::append_datetime(fmt::memory_buffer& out, const std::vector<int64_t>& coordinates) const {
    const auto text = calendar::datetime_characters(record_calendar.datetime(coordinates));
    out.append(text.data(), text.data() + (hourly ? text.size() : 10));
}

void CSVConverter::Impl::append_line(fmt::memory_buffer& out, const BinaryMetadata& metadata,
                                     const std::vector<double>& values,
                                     const std::vector<int64_t>& coordinates) const {
    bool first = true;
    const auto separate = [&] {
        if (!first) {
            out.push_back(',');
        }
        first = false;
    };
    if (aggregate) {
        separate();
        append_datetime(out, coordinates);
    }
    for (size_t i = 0; i < coordinates.size(); ++i) {
        if (aggregate && metadata.dimensions[i].time_properties) {
            continue;
        }
        separate();
        fmt::format_to(fmt::appender(out), "{}", coordinates[i]);
    }
    for (const double value : values) {
        separate();
        if (std::isnan(value)) {
            out.append(std::string_view("null"));
        } else {
            fmt::format_to(fmt::appender(out), "{:.6g}", value);
        }
    }
    out.push_back('\n');
}

CSVConverter::CSVConverter(const BinaryMetadata& metadata, std::unique_ptr<std::iostream> stream,
                           bool aggregate_time_dimensions)
    : metadata_(metadata),
      stream_(std::move(stream)),
      aggregate_time_dimensions_(aggregate_time_dimensions),
      impl_(std::make_unique<Impl>(metadata_)) {
    impl_->aggregate = aggregates_time_dimensions();
    impl_->hourly = has_hourly_dimension();
    impl_->dimension_names = expected_dimension_names();
}

CSVConverter::~CSVConverter() = default;

bool CSVConverter::aggregates_time_dimensions() const {
    return aggregate_time_dimensions_ && metadata_.number_of_time_dimensions() > 0;
}

bool CSVConverter::has_hourly_dimension() const {
    for (const auto& dimension : metadata_.dimensions) {
        if (dimension.time_properties && dimension.time_properties->frequency == TimeFrequency::HOURLY) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> CSVConverter::expected_dimension_names() const {
    std::vector<std::string> names;
    const bool aggregate = aggregates_time_dimensions();
    if (aggregate) {
        names.push_back(has_hourly_dimension() ? "datetime" : "date");
    }
    for (const auto& dimension : metadata_.dimensions) {
        if (!aggregate || !dimension.time_properties) {
            names.push_back(dimension.name);
        }
    }
    return names;
}

std::string CSVConverter::build_datetime_string_from_time_dimension_values(
    const std::vector<int64_t>& coordinates) const {
    check_coordinates(metadata_, coordinates);
    fmt::memory_buffer out;
    impl_->append_datetime(out, coordinates);
    return fmt::to_string(out);
}

void CSVConverter::write_header() {
    std::vector<std::string> fields = impl_->dimension_names;
    fields.insert(fields.end(), metadata_.labels.begin(), metadata_.labels.end());
    *stream_ << join(fields, ",") << '\n';
}

std::string CSVConverter::build_line(const std::vector<double>& values, const std::vector<int64_t>& coordinates) {
    check_coordinates(metadata_, coordinates);
    fmt::memory_buffer out;
    impl_->append_line(out, metadata_, values, coordinates);
    return fmt::to_string(out);
}

namespace {

// As std::stod reads a value, with its exceptions, except that a result which underflows to a
// subnormal or zero is kept (the export writes such values, 5e-324, so they must come back) and
// that nothing but white space may follow the number.
double parse_value(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) {
        throw std::invalid_argument("stod");
    }
    // The cell must be the number as a whole: text after it (1.5abc, or a zero byte) would
    // otherwise be dropped unseen. White space may follow, as it may precede.
    const char* const cell_end = begin + text.size();
    while (end < cell_end && std::isspace(static_cast<unsigned char>(*end)) != 0) {
        ++end;
    }
    if (end != cell_end) {
        throw std::invalid_argument("stod");
    }
    if (errno == ERANGE && std::isinf(value)) {
        throw std::out_of_range("stod");
    }
    return value;
}

}  // namespace

void CSVConverter::Impl::read_text_line(std::istream& in, std::string& text) const {
    std::getline(in, text);
    if (source != nullptr && source->failed()) {
        throw std::runtime_error("Cannot csv_to_bin: could not read file: " + source->path());
    }
    if (in.bad()) {
        throw std::runtime_error("Failed to read CSV stream");
    }
}

CSVLine CSVConverter::read_line() {
    std::string line;
    impl_->read_text_line(*stream_, line);
    std::vector<std::string> fields;
    split_fields(line, fields);
    const size_t dimension_count = impl_->dimension_names.size();
    CSVLine result;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < dimension_count) {
            result.dimension_fields.push_back(std::move(fields[i]));
        } else if (fields[i] == "null") {
            result.values.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            result.values.push_back(parse_value(fields[i]));
        }
    }
    return result;
}

void CSVConverter::validate_header() {
    std::string header;
    impl_->read_text_line(*stream_, header);
    std::vector<std::string> expected = impl_->dimension_names;
    expected.insert(expected.end(), metadata_.labels.begin(), metadata_.labels.end());
    std::vector<std::string> fields;
    split_fields(header, fields);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= expected.size() || fields[i] != expected[i]) {
            throw std::runtime_error("Unexpected header in CSV file: '" + header +
                                     "'. Expected columns are: " + join(expected, ", "));
        }
    }
    if (fields.size() < expected.size()) {
        throw std::runtime_error(
            fmt::format("CSV header has {} columns, expected {}", fields.size(), expected.size()));
    }
}

std::optional<CSVConverter::Impl::DimensionMismatch> CSVConverter::Impl::find_dimension_mismatch(
    const BinaryMetadata& metadata, const std::vector<std::string>& fields,
    const std::vector<int64_t>& coordinates) const {
    size_t column = 0;
    std::optional<DimensionMismatch> mismatch;
    const auto check = [&](std::string_view expected) {
        if (!mismatch && (column >= fields.size() || fields[column] != expected)) {
            mismatch = DimensionMismatch{column, std::string(expected)};
        }
        ++column;
    };
    if (aggregate) {
        const auto text = calendar::datetime_characters(record_calendar.datetime(coordinates));
        check(std::string_view(text.data(), hourly ? text.size() : 10));
    }
    for (size_t i = 0; i < coordinates.size() && !mismatch; ++i) {
        if (!aggregate || !metadata.dimensions[i].time_properties) {
            const fmt::format_int number(coordinates[i]);
            check(std::string_view(number.data(), number.size()));
        }
    }
    return mismatch;
}

void CSVConverter::validate_dimensions(const std::vector<std::string>& fields,
                                       const std::vector<int64_t>& coordinates) {
    check_coordinates(metadata_, coordinates);
    const auto mismatch = impl_->find_dimension_mismatch(metadata_, fields, coordinates);
    if (!mismatch) {
        return;
    }
    const auto& names = impl_->dimension_names;
    if (mismatch->column >= fields.size()) {
        // Every field the line has matched, but it ends before its dimension columns do.
        throw std::runtime_error(
            fmt::format("CSV line has {} dimension columns, expected {}", fields.size(), names.size()));
    }
    throw std::runtime_error("CSV dimension '" + names[mismatch->column] + "' has value '" +
                             fields[mismatch->column] + "', expected '" + mismatch->expected + "'");
}

void CSVConverter::bin_to_csv(const std::string& path, bool aggregate_time_dimensions) {
    BinaryFile file = BinaryFile::open_file(path, 'r');
    const std::string csv_file = path + ".csv";
    const PinnedFile pinned(csv_file, true);
    auto stream = std::make_unique<std::fstream>(pinned.name(), std::ios::out | std::ios::trunc);
    if (!stream->is_open()) {
        throw std::runtime_error("Failed to create CSV file: " + csv_file);
    }
    std::fstream& out = *stream;
    CSVConverter converter(file.get_metadata(), std::move(stream), aggregate_time_dimensions);
    const BinaryMetadata& metadata = converter.metadata_;
    converter.write_header();

    // One map for the whole walk, updated in place through pointers to its values.
    DimensionValues dimension_values;
    std::vector<int64_t*> slots;
    for (const auto& dimension : metadata.dimensions) {
        slots.push_back(&dimension_values[dimension.name]);
    }
    std::vector<int64_t> coordinates = first_dimensions(metadata);
    std::vector<double> record;
    fmt::memory_buffer& buffer = converter.impl_->line;
    // Room for a flush's worth of lines and then some, so the buffer stops growing early.
    buffer.reserve(csv_flush_threshold + csv_flush_threshold / 4);
    do {
        for (size_t i = 0; i < coordinates.size(); ++i) {
            *slots[i] = coordinates[i];
        }
        file.read(dimension_values, true, record);
        converter.impl_->append_line(buffer, metadata, record, coordinates);
        if (buffer.size() >= csv_flush_threshold) {
            write_buffer(out, buffer, csv_file);
            buffer.clear();
        }
    } while (converter.impl_->record_calendar.advance(coordinates));
    write_buffer(out, buffer, csv_file);
    out.close();
    if (out.fail()) {
        throw std::runtime_error("Failed to write CSV file: " + csv_file);
    }
}

void CSVConverter::csv_to_bin(const std::string& path) {
    const BinaryMetadata metadata = BinaryMetadata::from_toml_file(path);
    const std::string csv_file = path + ".csv";
    // Opened once; both passes read this descriptor. One that cannot be opened reads as empty.
    CsvSource source(csv_file);
    if (source.open() && !source.is_regular()) {
        // A FIFO or a device would not read the same twice, or would never end.
        throw std::runtime_error("Cannot csv_to_bin: not a regular file: " + csv_file);
    }
    const auto refuse_changed = [&] {
        throw std::runtime_error("Cannot csv_to_bin: the file changed while it was being read: " + csv_file);
    };
    auto stream = std::make_unique<std::iostream>(&source);
    std::iostream& in = *stream;

    std::string first_line;
    std::getline(in, first_line);
    if (source.failed()) {
        throw std::runtime_error("Cannot csv_to_bin: could not read file: " + csv_file);
    }
    const std::string first_field = first_line.substr(0, first_line.find(','));
    const bool aggregate =
        metadata.number_of_time_dimensions() > 0 && (first_field == "datetime" || first_field == "date");
    in.clear();
    in.seekg(0);

    CSVConverter converter(metadata, std::move(stream), aggregate);
    Impl& impl = *converter.impl_;
    impl.source = &source;
    converter.validate_header();

    // The whole file is checked before the binary file is touched, so a bad line leaves an
    // existing data file as it was.
    std::vector<int64_t> coordinates = first_dimensions(metadata);
    size_t line_number = 1;  // the header's
    do {
        const CSVLine line = converter.read_line();
        ++line_number;
        converter.validate_dimensions(line.dimension_fields, coordinates);
        if (line.values.size() != metadata.labels.size()) {
            throw std::invalid_argument(fmt::format("Data length {} does not match expected length {}",
                                                    line.values.size(), metadata.labels.size()));
        }
    } while (impl.record_calendar.advance(coordinates));
    // The writing pass stops after the last record's line, so the passes compare the bytes up to it.
    const uint64_t checked_digest = source.digest();
    // A line past the last record has no record to land on; taken silently, its values would be
    // lost. Only empty lines may follow.
    std::string rest;
    do {
        impl.read_text_line(in, rest);
        ++line_number;
        if (!rest.empty()) {
            throw std::runtime_error(
                fmt::format("Cannot csv_to_bin: line {} is beyond the last record: {}", line_number, csv_file));
        }
    } while (!in.eof());
    if (!source.unchanged()) {
        refuse_changed();
    }

    // The writing pass reads the file again from its start and checks every line's coordinates,
    // so lines that moved meanwhile are refused instead of landing on other records.
    in.clear();
    in.seekg(0);
    std::string header;
    impl.read_text_line(in, header);
    std::vector<std::string> columns = impl.dimension_names;
    columns.insert(columns.end(), metadata.labels.begin(), metadata.labels.end());
    if (header != join(columns, ",")) {
        refuse_changed();
    }
    BinaryFile file = BinaryFile::open_file(path, 'w', metadata);
    DimensionValues dimension_values;
    std::vector<int64_t*> slots;
    for (const auto& dimension : metadata.dimensions) {
        slots.push_back(&dimension_values[dimension.name]);
    }
    coordinates = first_dimensions(metadata);
    CSVLine line;
    do {
        try {
            line = converter.read_line();
        } catch (const std::logic_error&) {
            // Every value parsed in the checking pass; one that no longer does was changed.
            refuse_changed();
        }
        if (line.values.size() != metadata.labels.size() ||
            impl.find_dimension_mismatch(metadata, line.dimension_fields, coordinates)) {
            refuse_changed();
        }
        for (size_t i = 0; i < coordinates.size(); ++i) {
            *slots[i] = coordinates[i];
        }
        file.write(line.values, dimension_values);
    } while (impl.record_calendar.advance(coordinates));
    // Values may have changed in place where the coordinates did not.
    if (source.digest() != checked_digest || !source.unchanged()) {
        refuse_changed();
    }
    file.close();
}

}  // namespace corvane
