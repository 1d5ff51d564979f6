#ifndef CORVANE_SCHEMA_H
#define CORVANE_SCHEMA_H

#include "corvane/export.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The engine's connection handle; declared here so that this header needs no engine header.
struct sqlite3;

namespace corvane {

// The type of a column, from its declared SQL type spelled exactly so. A TEXT column whose name
// begins with "date_" counts as DATE_TIME.
enum class DataType : int32_t {
    INTEGER = 0,
    REAL = 1,
    TEXT = 2,
    DATE_TIME = 3,
};

// The kinds of group table a collection may own; each has its own infix in the table's name.
enum class GroupTableType : int32_t {
    VECTOR = 0,       // "_vector_"
    SET = 1,          // "_set_"
    TIME_SERIES = 2,  // "_time_series_"
};

struct CORVANE_EXPORT ColumnDefinition {
    std::string name;
    DataType type = DataType::INTEGER;
    bool not_null = false;
    // Set on every column of a composite key too.
    bool primary_key = false;
    // The DEFAULT clause's text as the catalogue reports it, quotes included.
    std::optional<std::string> default_value;
};

// One column pair of a foreign key; a key over several columns gives several records.
struct CORVANE_EXPORT ForeignKeyDefinition {
    std::string from_column;
    std::string to_table;
    // Empty when the constraint names no parent column.
    std::string to_column;
    // Actions as the engine spells them: "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION".
    std::string on_update;
    std::string on_delete;
    // False when the engine finds no parent key for it: neither the parent's primary key nor a
    // UNIQUE index over exactly the referenced columns. The engine then refuses every write to
    // this table, so such a schema is refused when it loads.
    bool parent_key_found = true;
};

struct CORVANE_EXPORT IndexDefinition {
    std::string name;
    bool unique = false;
    // Indexed columns in index order; expression parts are left out.
    std::vector<std::string> columns;
    // The index the engine built for the PRIMARY KEY. A rowid table whose key aliases the rowid
    // has none, so its presence tells that the key is stored apart from the rowid.
    bool primary_key = false;
    // A WHERE clause limits the index to some rows, so its uniqueness holds only among them.
    bool partial = false;
};

struct CORVANE_EXPORT TableDefinition {
    std::string name;
    // By name, in byte-wise ascending order.
    std::map<std::string, ColumnDefinition> columns;
    // The same names in declaration order.
    std::vector<std::string> column_order;
    std::vector<ForeignKeyDefinition> foreign_keys;
    std::vector<IndexDefinition> indexes;

    // Exact, case-sensitive look-ups; none of them throws. The pointer lives as long as the table.
    const ColumnDefinition* get_column(const std::string& column) const;
    bool has_column(const std::string& column) const;
    std::optional<DataType> get_data_type(const std::string& column) const;
};

// The in-memory model of a study database's tables, loaded from the catalogue in one pass.
//
// The look-ups below compare names byte for byte and case-sensitively; a name that SQL gave (a
// foreign key's target, say) is resolved as the engine resolves it, ignoring ASCII letter case.
// Every listing follows the byte-wise order of the table map.
class CORVANE_EXPORT Schema {
public:
    // Table name to record, byte-wise ascending (upper-case letters before lower-case ones).
    std::map<std::string, TableDefinition> tables;

    // Loading. `from_database` gives a complete schema or throws; the readers below are its steps.
    static Schema from_database(sqlite3* db);
    void load_from_database(sqlite3* db);
    static std::vector<ColumnDefinition> query_columns(sqlite3* db, const std::string& table);
    static std::vector<ForeignKeyDefinition> query_foreign_keys(sqlite3* db, const std::string& table);
    static std::vector<IndexDefinition> query_indexes(sqlite3* db, const std::string& table);

    // The column's type; throws "Table not found in schema: ..." or "Column '...' not found in table '...'".
    DataType get_data_type(const std::string& table, const std::string& column) const;

    // Tables by name. The pointer lives as long as the schema.
    const TableDefinition* get_table(const std::string& table) const;
    bool has_table(const std::string& table) const;

    // Classification by the characters of the name alone; a name may satisfy several predicates,
    // or none. A collection's name has no underscore.
    bool is_collection(const std::string& table) const;
    bool is_vector_table(const std::string& table) const;
    bool is_set_table(const std::string& table) const;
    bool is_time_series_table(const std::string& table) const;
    bool is_time_series_files_table(const std::string& table) const;
    bool is_group_table(const std::string& table, GroupTableType type) const;
    // The text before the first underscore; empty when there is none or it comes first.
    std::string get_parent_collection(const std::string& table) const;
    // The name without its "_time_series_files" suffix; empty for any other name.
    std::string get_time_series_files_parent_collection(const std::string& table) const;

    // Listings, in byte-wise order of the names.
    std::vector<std::string> table_names() const;
    std::vector<std::string> collection_names() const;
    std::vector<std::string> group_names(const std::string& collection, GroupTableType type) const;

    // Group table names, spelled whether or not such a table exists.
    static std::string vector_table_name(const std::string& collection, const std::string& group);
    static std::string set_table_name(const std::string& collection, const std::string& group);
    static std::string time_series_table_name(const std::string& collection, const std::string& group);
    static std::string time_series_files_table_name(const std::string& collection);

    // Look-ups that return only names of tables the schema holds, or throw.
    std::string find_vector_table(const std::string& collection, const std::string& attribute) const;
    std::string find_set_table(const std::string& collection, const std::string& attribute) const;
    std::string find_time_series_table(const std::string& collection, const std::string& group) const;
    std::string find_time_series_files_table(const std::string& collection) const;
    // Every group table of the collection with such a column: the vector table named after the
    // column first, then the others in name order. Never throws.
    std::vector<std::pair<std::string, GroupTableType>> find_all_tables_for_column(const std::string& collection,
                                                                                  const std::string& column) const;
};

}  // namespace corvane

#endif
