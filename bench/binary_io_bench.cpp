// Record-by-record I/O of a binary data file and its CSV export, each beside a plain baseline
// doing the same work with the C library or fmt directly.
//
// The file: 10,000 x 100 records of 10 labels (10^7 doubles, 80 MB), walked in record order.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"

namespace {

// 10,000 stages times 100 blocks gives 1,000,000 records of 10 doubles each, written and read in
// that nested order.
constexpr int64_t stages = 10'000;
constexpr int64_t blocks = 100;
constexpr size_t labels = 10;

// The directory is named by process id so that concurrent runs do not collide. It is created once
// on first use and removed by main after all benchmarks.
const std::filesystem::path& directory() {
    static const std::filesystem::path path = [] {
        auto created = std::filesystem::temp_directory_path() / ("corvane_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(created);
        return created;
    }();
    return path;
}

std::string base_path(const char* name) {
    return (directory() / name).string();
}

// The dimensions are added stage first, then block, which matches the order the write and read
// loops walk the records.
corvane::BinaryMetadata metadata() {
    corvane::BinaryMetadata result;
    result.add_dimension("stage", stages);
    result.add_dimension("block", blocks);
    for (size_t i = 0; i < labels; ++i) {
        result.labels.push_back("label" + std::to_string(i));
    }
    result.unit = "MW";
    result.version = "1";
    return result;
}

// Every value of the file in record order, computed once so that no benchmark times their making:
// some missing, the rest of varied magnitude.
const std::vector<double>& all_values() {
    // The value at index n is NaN when n % 97 == 0, and otherwise sin(n) * 10^(n % 7 - 2). For
    // example, n = 1 gives sin(1) * 0.1 ≈ 0.0841 and n = 2 gives sin(2) * 1 ≈ 0.909.
    static const std::vector<double> values = [] {
        std::vector<double> result(static_cast<size_t>(stages * blocks) * labels);
        for (size_t n = 0; n < result.size(); ++n) {
            result[n] = n % 97 == 0 ? std::nan("") : std::sin(static_cast<double>(n)) * std::pow(10.0, double(n % 7) - 2);
        }
        return result;
    }();
    return values;
}

const double* record_values(int64_t stage, int64_t block) {
    // Records are stored contiguously in stage-major order. Stage 2, block 3 starts at ((2 - 1) *
    // 100 + 2) * 10 = 1020.
    return all_values().data() + ((stage - 1) * blocks + (block - 1)) * static_cast<int64_t>(labels);
}

void write_with_binary_file(const std::string& path) {
    corvane::BinaryFile file = corvane::BinaryFile::open_file(path, 'w', metadata());
    corvane::DimensionValues values;
    // References to the two map slots are taken once. Each record then only assigns through them
    // instead of looking up the keys again.
    int64_t& stage_slot = values["stage"];
    int64_t& block_slot = values["block"];
    std::vector<double> record(labels);
    for (int64_t stage = 1; stage <= stages; ++stage) {
        for (int64_t block = 1; block <= blocks; ++block) {
            stage_slot = stage;
            block_slot = block;
            const double* source = record_values(stage, block);
            // The record is copied into a vector first, because write takes a vector, just as a
            // caller holding its own record would.
            record.assign(source, source + labels);
            file.write(record, values);
        }
    }
    file.close();
}

void BM_BinaryFileWrite(benchmark::State& state) {
    // Calling all_values before the loop builds the 10^7 values outside the timed region.
    all_values();
    const std::string path = base_path("written");
    for (auto _ : state) {
        write_with_binary_file(path);
    }
    // Items are counted as records, so items per second compares directly with the stdio baseline.
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

void BM_StdioWrite(benchmark::State& state) {
    all_values();
    // The ".cvn" suffix matches the data file BM_StdioRead reads raw. That benchmark opens
    // data_file() + ".cvn" as bare doubles in record order.
    const std::string path = base_path("stdio") + ".cvn";
    std::vector<double> record(labels);
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "wb");
        for (int64_t stage = 1; stage <= stages; ++stage) {
            for (int64_t block = 1; block <= blocks; ++block) {
                const double* source = record_values(stage, block);
                record.assign(source, source + labels);
                // Each record is written as bare doubles with no header, matching the layout
                // BM_StdioRead expects.
                std::fwrite(record.data(), sizeof(double), labels, file);
            }
        }
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// The file the read and export benchmarks share, written once.
const std::string& data_file() {
    // The shared file is written only once, on first use, by whichever of the read or export
    // benchmarks runs first.
    static const std::string path = [] {
        const std::string created = base_path("data");
        write_with_binary_file(created);
        return created;
    }();
    return path;
}

void BM_BinaryFileRead(benchmark::State& state) {
    const std::string& path = data_file();
    double checksum = 0;
    for (auto _ : state) {
        // The file is reopened every iteration, so the open cost is timed along with the million
        // reads.
        corvane::BinaryFile file = corvane::BinaryFile::open_file(path, 'r');
        corvane::DimensionValues values;
        int64_t& stage_slot = values["stage"];
        int64_t& block_slot = values["block"];
        std::vector<double> record;
        for (int64_t stage = 1; stage <= stages; ++stage) {
            for (int64_t block = 1; block <= blocks; ++block) {
                stage_slot = stage;
                block_slot = block;
                file.read(values, true, record);
                // Summing the first label keeps the reads observable, so they cannot be optimised
                // away.
                checksum += record[0];
            }
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

void BM_StdioRead(benchmark::State& state) {
    const std::string path = data_file() + ".cvn";
    double checksum = 0;
    std::vector<double> record(labels);
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "rb");
        for (int64_t stage = 1; stage <= stages; ++stage) {
            for (int64_t block = 1; block <= blocks; ++block) {
                // Any short read throws instead of summing stale data.
                if (std::fread(record.data(), sizeof(double), labels, file) != labels) {
                    throw std::runtime_error("short read");
                }
                checksum += record[0];
            }
        }
        std::fclose(file);
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

void BM_BinToCsv(benchmark::State& state) {
    const std::string& path = data_file();
    for (auto _ : state) {
        // Each iteration rewrites the same CSV beside the data file, the file csv_file later
        // renames.
        corvane::CSVConverter::bin_to_csv(path, false);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// The export's text, beside the metadata file, ready to be imported again.
const std::string& csv_file() {
    // Built once. The export is moved under its own base name, with a copy of the .toml beside it,
    // so the import works on "imported" while the shared data file keeps its own files.
    static const std::string path = [] {
        const std::string imported = base_path("imported");
        corvane::CSVConverter::bin_to_csv(data_file(), false);
        // bin_to_csv leaves its text at the data file's path plus ".csv", which is renamed here.
        std::filesystem::rename(data_file() + ".csv", imported + ".csv");
        std::filesystem::copy_file(data_file() + ".toml", imported + ".toml",
                                   std::filesystem::copy_options::overwrite_existing);
        return imported;
    }();
    return path;
}

void BM_CsvToBin(benchmark::State& state) {
    const std::string& path = csv_file();
    for (auto _ : state) {
        corvane::CSVConverter::csv_to_bin(path);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// One pass over the same text with stdio and strtod: each line's two coordinates skipped, its
// values parsed ("null" as NaN) and written as doubles.
void BM_ParseCsvBaseline(benchmark::State& state) {
    const std::string path = csv_file() + ".csv";
    const std::string output = base_path("parsed") + ".cvn";
    std::vector<char> text;
    std::vector<double> values;
    for (auto _ : state) {
        FILE* in = std::fopen(path.c_str(), "rb");
        // One extra byte holds a terminating NUL, so that strchr, strncmp and strtod stop at the
        // end of the text.
        text.resize(static_cast<size_t>(std::filesystem::file_size(path)) + 1);
        if (std::fread(text.data(), 1, text.size() - 1, in) != text.size() - 1) {
            throw std::runtime_error("short read");
        }
        std::fclose(in);
        text.back() = '\0';
        values.clear();
        // Skips the header line.
        const char* cursor = std::strchr(text.data(), '\n') + 1;
        while (*cursor != '\0') {
            // Two commas are skipped per line: first the stage, then the block.
            cursor = std::strchr(cursor, ',') + 1;
            cursor = std::strchr(cursor, ',') + 1;
            for (size_t label = 0; label < labels; ++label) {
                // The literal "null" is how the export writes NaN, so it is turned back into NaN
                // without calling strtod.
                if (std::strncmp(cursor, "null", 4) == 0) {
                    values.push_back(std::nan(""));
                    cursor += 4;
                } else {
                    char* end = nullptr;
                    values.push_back(std::strtod(cursor, &end));
                    cursor = end;
                }
                ++cursor;  // the comma, or the line feed
            }
        }
        // All parsed doubles are written in one call, as the binary file holds them in record
        // order.
        FILE* out = std::fopen(output.c_str(), "wb");
        std::fwrite(values.data(), sizeof(double), values.size(), out);
        std::fclose(out);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// The same text as the export, formatted from memory into one buffer and written once.
void BM_FormatToBaseline(benchmark::State& state) {
    all_values();
    const std::string path = base_path("baseline") + ".csv";
    // Kept across runs, so that after the first one the buffer neither grows nor faults in pages.
    fmt::memory_buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        // The header matches the export's: stage, block, then label0 to label9.
        fmt::format_to(fmt::appender(buffer), "stage,block");
        for (size_t label = 0; label < labels; ++label) {
            fmt::format_to(fmt::appender(buffer), ",label{}", label);
        }
        buffer.push_back('\n');
        for (int64_t stage = 1; stage <= stages; ++stage) {
            for (int64_t block = 1; block <= blocks; ++block) {
                const double* record = record_values(stage, block);
                fmt::format_to(fmt::appender(buffer), "{},{}", stage, block);
                // Each record is formatted straight from the shared values, with no copy into a
                // vector.
                for (const double value : std::span(record, labels)) {
                    if (std::isnan(value)) {
                        buffer.append(std::string_view(",null"));
                    } else {
                        // {:.6g} keeps six significant digits. For example, 0.0841470984 becomes
                        // 0.0841471.
                        fmt::format_to(fmt::appender(buffer), ",{:.6g}", value);
                    }
                }
                buffer.push_back('\n');
            }
        }
        // Truncating on open makes every iteration write the whole file anew, like the export
        // does.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// Order matters only for the output; data_file and csv_file build their shared files lazily,
// whichever benchmark asks first.
BENCHMARK(BM_BinaryFileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryFileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinToCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatToBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvToBin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCsvBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main is used so the temporary directory is removed after every benchmark has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
    return 0;
}
