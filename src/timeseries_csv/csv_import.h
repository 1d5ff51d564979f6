#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/csv_options.h"
#include "corvane/database.h"
#include "corvane/schema.h"
#include "timeseries_csv/csv_document.h"
#include "timeseries_csv/csv_tables.h"

// The state import_csv builds while reading and checking a file and then writes from. The file is
// read again for each pass, never held whole.
namespace corvane {

using LabelMap = std::unordered_map<std::string, int64_t>;

struct CsvImport {
    CsvImport(Database& database, const std::string& collection, const std::string& group, const std::string& path,
              const CSVOptions& options, CsvTable table)
        : database(database), collection(collection), group(group), path(path), options(options),
          table(std::move(table)) {}

    Database& database;
    const std::string& collection;
    const std::string& group;
    const std::string& path;
    const CSVOptions& options;
    CsvTable table;
    CsvReadOptions read_options;

    std::vector<std::string> header;
    // Table columns in declaration order ("id" left out of a scalar import) and the position of
    // each in the file.
    std::vector<std::string> columns;
    std::vector<size_t> positions;
    const TableDefinition* definition = nullptr;
    std::map<std::string, const ForeignKeyDefinition*> foreign_keys;
    // Label maps of the referenced tables, by table name.
    std::unordered_map<std::string, LabelMap> referenced_labels;
    // The collection's labels as they were before the import.
    LabelMap labels;
    // Group imports: types from the group's metadata.
    std::map<std::string, DataType> group_types;

    // Scalar imports: the labels of the file, and whether one was given twice (found while
    // checking, refused when writing).
    std::unordered_set<std::string> file_labels;
    bool duplicate_label = false;

    // Opens the file for one more pass, positioned after the header.
    void open_data(CsvReader& reader, std::vector<std::string>& cells) const;
    // The trimmed cell of table column `index` in a row.
    std::string_view cell(const std::vector<std::string>& row, size_t index) const {
        return trim_view(row[positions[index]]);
    }
    static std::string_view trim_view(const std::string& text);
    DataType column_type(const std::string& column) const;
    bool is_self_reference(const ForeignKeyDefinition& key) const { return key.to_table == collection; }
};

// The write phases; each switches foreign-key enforcement and transactions as it needs.
void write_header_only(CsvImport& import);
void write_scalar_rows(CsvImport& import);
void write_group_rows(CsvImport& import);

}  // namespace corvane

#endif
