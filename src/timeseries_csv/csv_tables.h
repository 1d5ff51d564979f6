#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_TABLES_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_TABLES_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/database.h"
#include "corvane/schema.h"
#include "timeseries_csv/csv_cells.h"

// What export_csv and import_csv look up about the table they exchange.
namespace corvane {

// The table a CSV file stands for: the collection itself, or the first of its vector, set and
// time-series tables of that group that the schema holds.
struct CsvTable {
    std::string name;
    bool is_group = false;
    GroupTableType kind = GroupTableType::VECTOR;
};

// Throws "Cannot <operation>: group not found: '<group>' in collection '<collection>'".
CsvTable find_csv_table(const Schema& schema, const std::string& collection, const std::string& group,
                        const char* operation);

// A column of a table as the engine's catalogue lists it.
struct TableColumn {
    std::string name;
    // GENERATED ALWAYS, VIRTUAL or STORED: the engine computes it, and no one writes it.
    bool generated = false;
};

// Every column of the table, generated ones included, in declaration order.
std::vector<TableColumn> table_columns(Database& database, const std::string& table);

// The names of the table's columns that can be written, in declaration order: a CSV file holds
// these and no generated column.
std::vector<std::string> table_column_names(Database& database, const std::string& table);

// The group's metadata by its kind.
GroupMetadata csv_group_metadata(const Database& database, const CsvTable& table, const std::string& collection,
                                 const std::string& group);

// The order export_csv writes a group's rows in, as an ORDER BY clause on the table named G. The
// import reads the stored rows in the same order, to meet an unchanged file's rows in step.
std::string group_row_order(GroupTableType kind, const std::string& dimension_column);
// SQL for a stored cell (`stored`, an expression) as the file's cell for it reads back: the export
// writes a cell only where it reads back as stored but for the documented exceptions (surrounding
// blanks trimmed, an empty text read as NULL, a spaced timestamp read in the T form).
std::string cell_as_read_back(const std::string& stored, bool timestamp);

// Column name to type from a group's metadata: its value columns, then the time-series dimension
// column as DATE_TIME when its name says "date_". Other columns are left to the caller.
std::map<std::string, DataType> group_type_map(const GroupMetadata& metadata);

// How the cells of `column` are read and written, the one typing both export_csv and import_csv
// use: `group_types` (empty for scalars) first, then the table's declaration, else TEXT. A
// DATE_TIME column, whatever its name, and text in a "date_..." column hold timestamps; a group's
// vector_index is a number only.
CsvColumnType csv_column_type(const std::map<std::string, DataType>& group_types, const TableDefinition& table,
                              const std::string& column, bool is_group);

// Foreign keys by local column; the first record of a column wins.
std::map<std::string, const ForeignKeyDefinition*> foreign_key_map(const TableDefinition& table);

// The column a foreign key stores: the one it names, else the referenced table's id.
std::string referenced_column(const ForeignKeyDefinition& key);

// A reference's parent table and stored column as declared (the key may spell them in another
// letter case, which the engine ignores), so that every spelling of one target shares one label
// map and one name in messages; the key's own spelling where the schema has no such table or
// column.
std::pair<std::string, std::string> referenced_target(const Schema& schema, const ForeignKeyDefinition& key);

// The columns of `collection`, as declared, that a foreign key of any table refers to.
std::unordered_set<std::string> referenced_columns(const Schema& schema, const std::string& collection);

}  // namespace corvane

#endif
