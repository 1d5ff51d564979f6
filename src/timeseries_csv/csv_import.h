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

// What the passes need to know of one table column, worked out once per import.
struct CsvColumn {
    std::string name;
    // Position of the column in the file.
    size_t position = 0;
    DataType type = DataType::TEXT;
    // DATE_TIME, or named "date_...": cells are timestamps.
    bool timestamp = false;
    bool not_null = false;
    bool has_labels = false;
    const ForeignKeyDefinition* key = nullptr;
    // A scalar import's reference to its own collection, resolved against the file's labels.
    bool self_reference = false;
    // The referenced table's labels, for any other reference.
    const LabelMap* referenced = nullptr;
};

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
    // Table columns in declaration order ("id" left out of a scalar import), then what the
    // passes need of each.
    std::vector<std::string> columns;
    std::vector<CsvColumn> plan;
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
        return trim_view(row[plan[index].position]);
    }
    static std::string_view trim_view(const std::string& text);
};

// The write phases; each switches foreign-key enforcement and transactions as it needs.
void write_header_only(CsvImport& import);
void write_scalar_rows(CsvImport& import);
void write_group_rows(CsvImport& import);

}  // namespace corvane

#endif
