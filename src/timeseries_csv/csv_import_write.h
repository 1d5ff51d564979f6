#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_WRITE_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_WRITE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "timeseries_csv/csv_import_state.h"

// The writes of import_csv, once the file has been read and checked.
namespace corvane {

// Rows of a group out of their stored order meet its indexes, and the import's scratch tables, at
// random pages: with the engine's default page cache (2 MiB) nearly every row then writes a page
// out and reads one back. From the first element out of order, the import's two caches hold up to
// 16 MiB each. The sizes are put back once the import's transaction has ended, since a cache made
// smaller must first write out the pages it holds changed.
class PageCacheForRandomWrites {
public:
    explicit PageCacheForRandomWrites(sqlite3* db) : db_(db) {}
    ~PageCacheForRandomWrites();
    PageCacheForRandomWrites(const PageCacheForRandomWrites&) = delete;
    PageCacheForRandomWrites& operator=(const PageCacheForRandomWrites&) = delete;

    void raise();

private:
    sqlite3* db_;
    bool raised_ = false;
    std::vector<std::pair<std::string, int64_t>> restore_;
};

// A file without data rows; no transaction.
void write_header_only(CsvImport& import);
// The writes of a file with data rows, inside the import's transaction.
void write_scalar_rows(CsvImport& import);
void write_group_rows(CsvImport& import);
// A group file's row (of the header's width) as the values written for it, by plan position, before
// any stored spelling is put back.
void read_group_row(const CsvImport& import, const std::vector<std::string>& row, std::vector<Value>& params);

}  // namespace corvane

#endif
