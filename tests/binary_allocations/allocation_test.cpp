// Walking a file record by record must not allocate per record. This program counts every
// allocation through the global operator new, so it lives apart from the other binary tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../binary/binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"
#include "corvane/expression.h"
#include "test_support.h"

namespace {
std::atomic<long> allocations{0};
}

// Every replaceable form of the plain and array operators is replaced together, so memory from
// any of them is released by the matching one.
namespace {
void* counted_allocation(std::size_t size) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
// Kept out of line: inlined into a delete expression, a bare free() looks to the compiler like a
// mismatch with the operator new that allocated the pointer.
[[gnu::noinline]] void release(void* memory) noexcept {
    std::free(memory);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* memory = counted_allocation(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* memory = counted_allocation(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}

namespace corvane {
namespace {

BinaryMetadata plain(int64_t stages) {
    return test::plain_metadata({{"stage", stages}, {"block", 10}}, {"a", "b", "c"});
}

TEST(Allocations, RecordWritesAndReadsAllocateNothing) {
    test::TempDir dir;
    const std::string base = dir.file("data");
    const std::vector<double> record{1, 2, 3};
    DimensionValues values{{"stage", 1}, {"block", 1}};
    std::vector<double> read_back;
    {
        BinaryFile file = BinaryFile::open_file(base, 'w', plain(100));
        file.write(record, values);  // warm up
        const long before = allocations;
        for (int64_t stage = 1; stage <= 100; ++stage) {
            for (int64_t block = 1; block <= 10; ++block) {
                values["stage"] = stage;
                values["block"] = block;
                file.write(record, values);
            }
        }
        EXPECT_EQ(allocations - before, 0);
    }
    BinaryFile file = BinaryFile::open_file(base, 'r');
    file.read(values, false, read_back);
    const long before = allocations;
    for (int64_t stage = 1; stage <= 100; ++stage) {
        values["stage"] = stage;
        file.read(values, false, read_back);
    }
    EXPECT_EQ(allocations - before, 0);
}

// Counts the allocations of one export; files of different lengths must need the same number.
long export_allocations(const BinaryMetadata& metadata, bool aggregate) {
    test::TempDir dir;
    const std::string base = dir.file("data");
    BinaryFile::open_file(base, 'w', metadata).close();
    const long before = allocations;
    CSVConverter::bin_to_csv(base, aggregate);
    return allocations - before;
}

TEST(Allocations, ExportAllocatesNothingPerRecord) {
    EXPECT_EQ(export_allocations(plain(200), false), export_allocations(plain(20000), false));
    const auto calendar = [](int64_t years) {
        return test::read_back({{"year", years, "yearly"}, {"day", 366, "daily"}, {"hour", 24, "hourly"}},
                               "2020-03-01T00:00:00", {"x", "y"});
    };
    EXPECT_EQ(export_allocations(calendar(1), true), export_allocations(calendar(6), true));
}

// Counts the allocations of saving a fold of the middle dimension of a file of `prefixes` x `rows`
// x 4,000 records: more prefixes make more blocks, more rows longer ones to read. The output is
// long enough in either case for the save's own write buffer to reach its full size.
long fold_allocations(int64_t prefixes, int64_t rows, AggregationOperation operation,
                      std::optional<double> parameter) {
    test::TempDir dir;
    const std::string base = dir.file("data");
    BinaryFile::open_file(base, 'w', test::plain_metadata({{"p", prefixes}, {"a", rows}, {"b", 4000}}, {"x"})).close();
    const Expression fold = Expression(BinaryFile(base)).aggregate("a", operation, parameter);
    const long before = allocations;
    fold.save(dir.file("out"));
    return allocations - before;
}

TEST(Allocations, FoldsAllocateNothingPerRecord) {
    for (const auto& [operation, parameter] : {std::pair<AggregationOperation, std::optional<double>>{
                                                   AggregationOperation::SUM, std::nullopt},
                                               {AggregationOperation::PERCENTILE, 0.5}}) {
        fold_allocations(8, 2, operation, parameter);  // what the first save of a process sets up
        const long fewest = fold_allocations(8, 2, operation, parameter);
        EXPECT_EQ(fold_allocations(8, 8, operation, parameter), fewest);
        EXPECT_EQ(fold_allocations(16, 2, operation, parameter), fewest);
    }
}

}  // namespace
}  // namespace corvane
