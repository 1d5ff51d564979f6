#ifndef CORVANE_SRC_ELEMENTS_ELEMENT_WRITES_H
#define CORVANE_SRC_ELEMENTS_ELEMENT_WRITES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane/element.h"
#include "corvane/schema.h"
#include "database/database_impl.h"

// The pieces shared by element creation and update: label resolution and the writing of array
// attributes into the collection's group tables.
namespace corvane {

// An element whose foreign-key labels have been replaced by the ids they name.
struct ResolvedElement {
    std::map<std::string, Value> scalars;
    std::map<std::string, std::vector<Value>> arrays;
};

// The arrays one group table receives, by column name, and the number of rows they make. The
// pointers refer into a ResolvedElement and live only as long as the call that built them.
struct GroupTableWrite {
    GroupTableType type = GroupTableType::VECTOR;
    std::map<std::string, const std::vector<Value>*> columns;
    size_t rows = 0;
};

// The group tables an element's arrays reach, by table name.
using GroupTableWrites = std::map<std::string, GroupTableWrite>;

// "vector", "set" or "time series", as messages and log lines name the table kinds.
const char* group_table_noun(GroupTableType type);

// A string given for a foreign-key column of `table` is a label of the referenced collection and
// becomes that element's id; anything else passes unchanged.
Value resolve_value(Database::Impl& impl, const TableDefinition& table, const std::string& column, const Value& value);

ResolvedElement resolve_element(Database::Impl& impl, const std::string& collection, const Element& element);

// Routes each array to every group table of the collection that has a column of its name, and
// checks every value and the equal lengths of each table's columns, so that a refused write is
// refused before anything is written. Replace mode (update) does not skip empty arrays.
GroupTableWrites check_element_arrays(Database::Impl& impl, const char* operation, const std::string& collection,
                                      const std::map<std::string, std::vector<Value>>& arrays, bool replace);

// Writes the checked tables in name order. Replace mode (update) first empties each reached
// table of the element's rows.
void insert_element_arrays(Database::Impl& impl, const char* operation, int64_t id, const GroupTableWrites& writes,
                           bool replace);

void insert_group_rows(Database::Impl& impl, const char* operation, const std::string& table,
                       const GroupTableWrite& write, int64_t id, bool replace);

// Runs one of the library's statements through the connection's statement cache; the names in
// `sql` must already be vouched for by the loaded schema and quoted.
Result run_cached(Database::Impl& impl, const std::string& sql, const std::vector<Value>& params);

}  // namespace corvane

#endif
