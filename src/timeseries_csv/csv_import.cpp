#include "timeseries_csv/csv_import_write.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "database/database_impl.h"
#include "database/guards.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"

namespace corvane {

namespace {

[[noreturn]] void refuse(const std::string& reason) {
    throw std::runtime_error("Cannot import_csv: " + reason);
}

void check_csv_columns(const std::vector<std::string>& header, const std::vector<std::string>& columns) {
    if (header.size() != columns.size()) {
        refuse("The number of columns in the CSV file does not match the number of columns in the database.");
    }
    auto file_names = header;
    auto table_names = columns;
    std::sort(file_names.begin(), file_names.end());
    std::sort(table_names.begin(), table_names.end());
    if (file_names != table_names) {
        refuse("The columns in the CSV file do not match the columns in the database.");
    }
}

void require_label(const CsvColumn& column, std::string_view label, bool advice) {
    const std::string& table = column.referenced_table;
    if (find_label(*column.referenced, label, table, column.label_next) == nullptr) {
        refuse("Could not find an existing element from collection " + table + " with label " + std::string(label) +
               (advice ? ".\nCreate the element before referencing it." : "."));
    }
}

void require_nullable(const CsvColumn& column) {
    Value empty;
    read_empty_cell(column.name, column.cell_type(), empty);
}

void check_scalar_row(const CsvImport& import, const std::vector<std::string>& row, Value& scratch) {
    for (size_t i = 0; i < import.plan.size(); ++i) {
        const CsvColumn& column = import.plan[i];
        const std::string_view value = import.cell(row, i);
        if (value.empty()) {
            require_nullable(column);
            continue;
        }
        // A reference cell is a label whatever the column's type; self-references are found once
        // the file's own labels are in place.
        if (column.key != nullptr) {
            if (column.referenced != nullptr) {
                require_label(column, value, true);
            }
            continue;
        }
        if (column.type == DataType::INTEGER && !column.timestamp && !column.has_labels && !read_integer(value)) {
            refuse("Invalid integer value '" + std::string(value) + "' for column '" + column.name + "'.");
        }
        if (column.timestamp || column.type == DataType::INTEGER || column.type == DataType::REAL) {
            read_cell(value, column.name, column.cell_type(), column.labels, import.options.date_time_format,
                      scratch);
        }
    }
}

void check_group_row(const CsvImport& import, const std::vector<std::string>& row, Value& scratch) {
    for (size_t i = 0; i < import.plan.size(); ++i) {
        const CsvColumn& column = import.plan[i];
        const std::string_view value = import.cell(row, i);
        if (column.name == "id") {
            if (find_label(import.labels, value, import.collection) == nullptr) {
                refuse("Element with id " + std::string(value) + " does not exist in collection " + import.collection +
                       ".");
            }
            continue;
        }
        if (value.empty()) {
            require_nullable(column);
            continue;
        }
        if (column.referenced != nullptr) {
            require_label(column, value, false);
            continue;
        }
        // Numbers and labels are read when the rows are written; a vector_index (which the
        // write would otherwise take for a changed file) and a timestamp are read here.
        if (column.numbers_only || column.timestamp) {
            read_cell(value, column.name, column.cell_type(), column.labels, import.options.date_time_format, scratch);
        }
    }
}

// Per element of a vector file, vector_index must run 1, 2, 3, ... in file order.
class VectorIndexCheck {
public:
    explicit VectorIndexCheck(const CsvImport& import) {
        for (size_t i = 0; i < import.columns.size(); ++i) {
            if (import.columns[i] == "id") {
                id_ = i;
            } else if (import.columns[i] == "vector_index") {
                index_ = i;
            }
        }
    }

    void check(const CsvImport& import, const std::vector<std::string>& row) {
        const auto index = read_integer(import.cell(row, index_));
        int64_t& last = last_index_[std::string(import.cell(row, id_))];
        if (!index || *index != last + 1) {
            refuse("Column vector_index must be consecutive, unique and start at 1.");
        }
        last = *index;
    }

private:
    size_t id_ = 0;
    size_t index_ = 0;
    std::unordered_map<std::string, int64_t> last_index_;
};

// Everything here reads the database inside the import's transaction, so the checks and the
// writes see the same state.
void prepare(CsvImport& import) {
    const Schema& schema = *import.database.impl().schema;
    import.definition = schema.get_table(import.table.name);
    import.labels = trimmed_label_map(import.database, import.collection, "id");
    import.named.assign(import.labels.entries().size(), 0);
    import.foreign_keys = foreign_key_map(*import.definition);
    if (import.table.is_group) {
        import.foreign_keys.erase("id");
        import.group_types =
            group_type_map(csv_group_metadata(import.database, import.table, import.collection, import.group));
    }
    for (const auto& [column, key] : import.foreign_keys) {
        // Self-references of a scalar import are resolved against the file's own labels.
        const auto target = referenced_target(schema, *key);
        const bool self_reference = !import.table.is_group && target.first == import.collection;
        if (!self_reference && import.referenced_labels.count(target) == 0) {
            import.referenced_labels.emplace(target,
                                             trimmed_label_map(import.database, target.first, target.second));
        }
    }
    for (auto& column : import.plan) {
        // Typed as export_csv types it.
        const CsvColumnType type =
            csv_column_type(import.group_types, *import.definition, column.name, import.table.is_group);
        column.type = type.type;
        column.timestamp = type.timestamp;
        column.numbers_only = type.numbers_only;
        column.not_null = type.not_null;
        const auto labels = import.options.enum_labels.find(column.name);
        column.has_labels = labels != import.options.enum_labels.end();
        if (column.has_labels) {
            column.labels = &import.label_indexes.try_emplace(column.name, labels->second).first->second;
        }
        if (const auto key = import.foreign_keys.find(column.name); key != import.foreign_keys.end()) {
            column.key = key->second;
            const auto target = referenced_target(schema, *key->second);
            column.self_reference = !import.table.is_group && target.first == import.collection;
            if (!column.self_reference) {
                column.referenced = &import.referenced_labels.at(target);
                column.referenced_table = target.first;
            }
        }
    }
}

// Opens the file once, for every pass.
void open_file(CsvImport& import) {
    if (!import.file.open(import.path)) {
        refuse("could not open file: " + import.path);
    }
    if (!import.file.is_regular()) {
        refuse("not a regular file: " + import.path);
    }
    import.read_options = inspect_csv_file(import.file);
}

// The first pass: the header and its columns, then every row's width, before anything else looks
// at the cells. False when the file holds no data row.
bool read_header_and_widths(CsvImport& import) {
    CsvReader reader(import.file, import.read_options);
    if (!reader.next_row(import.header) || import.header.empty()) {
        refuse("CSV file is empty.");
    }
    import.columns = table_column_names(import.database, import.table.name);
    if (!import.table.is_group) {
        import.columns.erase(std::remove(import.columns.begin(), import.columns.end(), "id"), import.columns.end());
        if (std::find(import.header.begin(), import.header.end(), "label") == import.header.end()) {
            refuse("CSV file does not contain a 'label' column.");
        }
    }
    // The engine computes a generated column: a value the file gave would be dropped or refused
    // row by row, so a file that names one is refused whole.
    for (const auto& column : table_columns(import.database, import.table.name)) {
        for (const auto& name : import.header) {
            if (column.generated && sqlite3_stricmp(name.c_str(), column.name.c_str()) == 0) {
                refuse("column " + name + " is generated by the database, so a file cannot give it.");
            }
        }
    }
    check_csv_columns(import.header, import.columns);

    std::vector<std::string> row;
    size_t number = 0;
    while (reader.next_row(row)) {
        ++number;
        if (row.size() != import.header.size()) {
            refuse("Row " + std::to_string(number) + " has " + std::to_string(row.size()) +
                   " columns, but the header has " + std::to_string(import.header.size()) + ".");
        }
        for (const auto& cell : row) {
            if (holds_zero_byte(cell)) {
                refuse("Row " + std::to_string(number) + " holds a zero byte, which a cell cannot hold.");
            }
        }
    }
    if (!import.file.unchanged()) {
        import.refuse_changed();
    }
    import.row_count = number;
    import.digest = reader.digest();
    return number > 0;
}

// The checking pass. A vector file's index rule is checked over every row before any cell, so a
// cell's failure waits until the index rule has been seen to hold.
void check_cells(CsvImport& import) {
    CsvPass pass(import);
    std::vector<std::string> row;
    const bool vector = import.table.is_group && import.table.kind == GroupTableType::VECTOR;
    std::optional<VectorIndexCheck> indexes;
    if (vector) {
        indexes.emplace(import);
    }
    size_t label_position = 0;
    if (!import.table.is_group) {
        label_position = static_cast<size_t>(std::find(import.columns.begin(), import.columns.end(), "label") -
                                             import.columns.begin());
    }
    std::exception_ptr cell_failure;
    Value scratch;
    while (pass.next_row(row)) {
        if (indexes) {
            indexes->check(import, row);
        }
        if (cell_failure) {
            continue;
        }
        try {
            if (import.table.is_group) {
                check_group_row(import, row, scratch);
            } else {
                const std::string_view label = import.cell(row, label_position);
                // A label standing for stored twins cannot say which of them the row is.
                const LabelEntry* stored = find_label(import.labels, label, import.collection);
                check_scalar_row(import, row, scratch);
                const bool repeated = stored != nullptr
                                          ? std::exchange(import.named[import.labels.position(*stored)], 1) != 0
                                          : !import.new_labels.emplace(label).second;
                import.duplicate_label = import.duplicate_label || repeated;
            }
        } catch (const std::exception&) {
            if (!vector) {
                throw;
            }
            cell_failure = std::current_exception();
        }
    }
    if (cell_failure) {
        std::rethrow_exception(cell_failure);
    }
}

}  // namespace

// Runs the checks and the writes in the import's own transaction, begun before anything reads the
// state they depend on: BEGIN IMMEDIATE takes the write lock first (waiting for a busy database),
// so no other connection changes the labels and ids between reading and writing. Any failure rolls
// back and switches foreign keys on again.
template <typename Work>
void in_import_transaction(CsvImport& import, const char* foreign_keys, Work&& work) {
    Database::Impl& impl = import.database.impl();
    import.database.execute_raw(foreign_keys);
    try {
        impl.begin_transaction(true);
        work();
        impl.commit_transaction();
        import.database.execute_raw("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
        // A trigger's RAISE(ROLLBACK) has already ended the transaction: nothing is left to undo.
        if (sqlite3_get_autocommit(impl.db) == 0) {
            impl.rollback_transaction();
        }
        import.database.execute_raw("PRAGMA foreign_keys = ON");
        throw;
    }
}

void Database::import_csv(const std::string& collection, const std::string& group, const std::string& path,
                          const CSVOptions& options) {
    Impl& impl = *impl_;
    require_collection(impl, collection, "import_csv");
    if (in_transaction()) {
        refuse("transaction already active");
    }
    CsvImport import(*this, collection, group, path, options,
                     find_csv_table(*impl.schema, collection, group, "import_csv"));
    open_file(import);
    if (!read_header_and_widths(import)) {
        write_header_only(import);
        return;
    }
    for (const auto& column : import.columns) {
        CsvColumn planned;
        planned.name = column;
        planned.position =
            static_cast<size_t>(std::find(import.header.begin(), import.header.end(), column) - import.header.begin());
        import.plan.push_back(std::move(planned));
    }
    // Outlives the import's transaction.
    PageCacheForRandomWrites page_cache(impl.db);
    import.page_cache = &page_cache;
    // Group rows are written with foreign keys off, so emptying the table cascades nowhere. A
    // scalar import keeps them on: removed elements go as delete_element takes them.
    in_import_transaction(import, import.table.is_group ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON",
                          [&] {
                              prepare(import);
                              check_cells(import);
                              if (import.table.is_group) {
                                  write_group_rows(import);
                              } else {
                                  write_scalar_rows(import);
                              }
                          });
}

}  // namespace corvane
