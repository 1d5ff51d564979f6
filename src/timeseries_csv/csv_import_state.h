#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_STATE_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_STATE_H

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
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_document.h"
#include "timeseries_csv/csv_tables.h"

// The state import_csv builds while reading and checking a file and then writes from. The file is
// opened once and read again through that descriptor for each pass, never held whole. The import
// fills it, its writers and their write order read it; it depends on none of them.
namespace corvane {

// A stored label, trimmed, with its column's value (the id, or the column a foreign key
// references). Labels are matched trimmed, as the file's cells are.
struct LabelEntry {
    std::string label;
    Value value;
    // The values of other stored labels that are the same once trimmed: such a label names no
    // one element.
    std::vector<Value> twins;
    // Folded into an earlier entry as its twin.
    bool folded = false;
};

// The labels of a table in rowid order. A file written by export_csv lists them in that order, so
// each look-up first tries the entry after the last one found, and only a miss builds the hash
// index. Columns that reference one table each keep their own place, as each runs in its own
// order. Twins are possible only where a stored label has surrounding blanks or was cut at a zero
// byte; then the index is built at once, folding them together.
class LabelMap {
public:
    LabelMap() = default;
    // The index points into the entries, which a move keeps where they are.
    LabelMap(LabelMap&&) = default;
    LabelMap& operator=(LabelMap&&) = default;
    LabelMap(const LabelMap&) = delete;
    LabelMap& operator=(const LabelMap&) = delete;

    void reserve(size_t count) { entries_.reserve(count); }
    // `cut`: the stored label went on past a zero byte.
    void add(std::string_view stored, Value value, bool cut = false);
    // Call once every label has been added.
    void finish();
    // The entry of a trimmed label, twins folded; nullptr when there is none.
    const LabelEntry* find(std::string_view label) const { return find(label, next_); }
    // The same, from the place `next` that the caller's own last look-up left, which it moves.
    const LabelEntry* find(std::string_view label, size_t& next) const;
    const std::vector<LabelEntry>& entries() const { return entries_; }
    size_t position(const LabelEntry& entry) const { return static_cast<size_t>(&entry - entries_.data()); }

private:
    void build_index() const;

    mutable std::vector<LabelEntry> entries_;
    bool untrimmed_ = false;
    mutable size_t next_ = 0;
    mutable bool indexed_ = false;
    mutable std::unordered_map<std::string_view, size_t> index_;
};

// The entry of `label` in `labels` of collection `table`; nullptr when there is none. Throws
// "Cannot import_csv: label '<label>' matches more than one element of collection '<table>' once
// surrounding blanks are ignored" when stored twins share it.
const LabelEntry* find_label(const LabelMap& labels, std::string_view label, const std::string& table);
// The same, from the caller's own place in the labels.
const LabelEntry* find_label(const LabelMap& labels, std::string_view label, const std::string& table, size_t& next);

// What the passes need to know of one table column, worked out once per import.
struct CsvColumn {
    std::string name;
    // Position of the column in the file.
    size_t position = 0;
    DataType type = DataType::TEXT;
    // DATE_TIME, or named "date_...": cells are timestamps.
    bool timestamp = false;
    // A group's vector_index: integers only.
    bool numbers_only = false;
    bool not_null = false;
    bool has_labels = false;
    // The column's labels, indexed once per import (nullptr: none).
    const EnumLabelIndex* labels = nullptr;
    const ForeignKeyDefinition* key = nullptr;
    // A scalar import's reference to its own collection, resolved against the file's labels.
    bool self_reference = false;
    // The referenced table's labels with the referenced column's values, for any other reference,
    // and that table's declared name.
    const LabelMap* referenced = nullptr;
    std::string referenced_table;
    // This column's place in `referenced`, moved by each look-up.
    mutable size_t label_next = 0;

    CsvColumnType cell_type() const { return {type, timestamp, numbers_only, not_null}; }
};

class PageCacheForRandomWrites;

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
    CsvInputFile file;
    CsvReadOptions read_options;
    // What the first pass read: data rows and a digest of every byte, which each later pass must
    // see again.
    size_t row_count = 0;
    uint64_t digest = 0;

    std::vector<std::string> header;
    // Table columns in declaration order ("id" left out of a scalar import), then what the
    // passes need of each.
    std::vector<std::string> columns;
    std::vector<CsvColumn> plan;
    const TableDefinition* definition = nullptr;
    std::map<std::string, const ForeignKeyDefinition*> foreign_keys;
    // Label maps of the referenced tables, by table and column.
    std::map<std::pair<std::string, std::string>, LabelMap> referenced_labels;
    // The collection's labels and ids as they were when the import's transaction began.
    LabelMap labels;
    // Group imports: types from the group's metadata.
    std::map<std::string, DataType> group_types;
    // The labels of each column that has some, by column.
    std::map<std::string, EnumLabelIndex> label_indexes;

    // Scalar imports: which stored labels the file names, the labels it adds, and whether one was
    // given twice (found while checking, refused when writing).
    std::vector<char> named;
    std::unordered_set<std::string> new_labels;
    bool duplicate_label = false;

    // Group imports: raised once rows come out of their stored order.
    PageCacheForRandomWrites* page_cache = nullptr;

    // The trimmed cell of table column `index` in a row (of the header's width: see CsvPass).
    std::string_view cell(const std::vector<std::string>& row, size_t index) const {
        return trim_view(row[plan[index].position]);
    }
    static std::string_view trim_view(const std::string& text);
    [[noreturn]] void refuse_changed() const;
};

// One more pass over the data rows through the import's descriptor. The file must read as the
// first pass read it: same size and time, every row of the header's width, the same number of
// rows and the same bytes; otherwise the import is refused, whatever has been read.
class CsvPass {
public:
    explicit CsvPass(const CsvImport& import);
    bool next_row(std::vector<std::string>& row);

private:
    const CsvImport& import_;
    CsvReader reader_;
    size_t rows_ = 0;
};

// The trimmed labels of `table` with the values of `column`; stored labels equal once trimmed
// share one entry, as twins.
LabelMap trimmed_label_map(Database& database, const std::string& table, const std::string& column);

}  // namespace corvane

#endif
