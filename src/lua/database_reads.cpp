/*
 * Implements the by-id element reads and the single-value queries declared in database_methods.h.
 * Reads first gather each attribute into an AttributeTable in C++, walking the collection's scalar
 * columns or its vector and set groups and dispatching on each column's DataType. Only after every
 * read has finished is the Lua table built, in one protected push. Vector and set reads share one
 * walk, parameterised by a GroupReads table of member pointers. Queries take SQL and optional
 * parameters, run under ScriptStatementGuard, and report a statement the guard refused under the
 * query's name.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/database.h"
#include "lua/conversions.h"
#include "lua/database_methods.h"
#include "lua/script_statements.h"
#include "lua/usertype.h"

namespace corvane::lua {

namespace {

// One element's attributes gathered in C++ first, then pushed in one protected step.
struct AttributeTable {
    // Only scalars that hold a value for the id, in the order the columns were listed.
    std::vector<std::pair<std::string, Value>> scalars;
    // Each vector or set column with its values in read order; the same name may occur more than
    // once.
    std::vector<std::pair<std::string, std::vector<Value>>> arrays;
};

// Takes the vector by value and moves each item into a Value, so strings are moved rather than
// copied; an empty input gives an empty list.
template <typename T>
std::vector<Value> as_values(std::vector<T> items) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (auto& item : items) {
        values.emplace_back(std::move(item));
    }
    return values;
}

// An empty optional adds nothing, so that attribute is simply absent from the returned table.
template <typename T>
void add_scalar(AttributeTable& table, const std::string& name, std::optional<T> value) {
    if (value) {
        table.scalars.emplace_back(name, Value{std::move(*value)});
    }
}

// Names the operation and the type's numeric code, e.g. "Cannot read_sets_by_id: unknown data type
// " followed by the code.
std::runtime_error unknown_data_type(const char* operation, DataType type) {
    return std::runtime_error(std::string("Cannot ") + operation + ": unknown data type " +
                              std::to_string(static_cast<int>(type)));
}

// TEXT and DATE_TIME both read as strings. Any other type throws before anything is pushed, so the
// script never receives a partial table.
void collect_scalars(Database& db, const std::string& collection, int64_t id, AttributeTable& table) {
    for (const auto& column : db.list_scalar_attributes(collection)) {
        switch (column.data_type) {
            case DataType::INTEGER:
                add_scalar(table, column.name, db.read_scalar_integer_by_id(collection, column.name, id));
                break;
            case DataType::REAL:
                add_scalar(table, column.name, db.read_scalar_float_by_id(collection, column.name, id));
                break;
            case DataType::TEXT:
            case DataType::DATE_TIME:
                add_scalar(table, column.name, db.read_scalar_string_by_id(collection, column.name, id));
                break;
            default:
                throw unknown_data_type("read_scalars_by_id", column.data_type);
        }
    }
}

// The by-id reads of one group kind, by the value column's type.
struct GroupReads {
    // Operation name used only in the unknown-type error.
    const char* operation;
    std::vector<GroupMetadata> (Database::*list)(const std::string&) const;
    std::vector<int64_t> (Database::*integers)(const std::string&, const std::string&, int64_t);
    std::vector<double> (Database::*floats)(const std::string&, const std::string&, int64_t);
    std::vector<std::string> (Database::*strings)(const std::string&, const std::string&, int64_t);
};

// The two instances differ only in their member pointers, so collect_groups walks vectors and sets
// the same way.
const GroupReads vector_reads{"read_vectors_by_id", &Database::list_vector_groups,
                              &Database::read_vector_integers_by_id, &Database::read_vector_floats_by_id,
                              &Database::read_vector_strings_by_id};
const GroupReads set_reads{"read_sets_by_id", &Database::list_set_groups, &Database::read_set_integers_by_id,
                           &Database::read_set_floats_by_id, &Database::read_set_strings_by_id};

// Keys are value column names; a column met again in a later group replaces the earlier array
// when the table is pushed.
void collect_groups(Database& db, const GroupReads& reads, const std::string& collection, int64_t id,
                    AttributeTable& table) {
    // Each value column of each group is read on its own by name and id, so a group with three
    // value columns adds three arrays.
    for (const auto& group : (db.*reads.list)(collection)) {
        for (const auto& column : group.value_columns) {
            const std::string& name = column.name;
            switch (column.data_type) {
                case DataType::INTEGER:
                    table.arrays.emplace_back(name, as_values((db.*reads.integers)(collection, name, id)));
                    break;
                case DataType::REAL:
                    table.arrays.emplace_back(name, as_values((db.*reads.floats)(collection, name, id)));
                    break;
                case DataType::TEXT:
                case DataType::DATE_TIME:
                    table.arrays.emplace_back(name, as_values((db.*reads.strings)(collection, name, id)));
                    break;
                default:
                    throw unknown_data_type(reads.operation, column.data_type);
            }
        }
    }
}

// Sets all scalars first and then all arrays, each by name into the same table. A scalar "x"
// followed by a vector column "x" therefore leaves the array under "x".
void push_attribute_table(lua_State* L, const AttributeTable& table) {
    // Sized for every entry; with repeated names this is only an over-estimate used as a hint.
    lua_createtable(L, 0, static_cast<int>(table.scalars.size() + table.arrays.size()));
    for (const auto& [name, value] : table.scalars) {
        push_value(L, value);
        set_field(L, name);
    }
    for (const auto& [name, values] : table.arrays) {
        lua_createtable(L, static_cast<int>(values.size()), 0);
        lua_Integer position = 0;
        for (const auto& value : values) {
            push_value(L, value);
            // The pre-increment makes the first value land at index 1, as Lua arrays expect.
            lua_rawseti(L, -2, ++position);
        }
        set_field(L, name);
    }
}

// Collects with `collect` from (collection, id) and returns the table.
template <typename Collect>
int return_attributes(lua_State* L, Collect&& collect) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const int64_t id = integer_argument(L, 3);
    AttributeTable table;
    // Every database read happens here, before anything is pushed, so a failing read leaves the
    // Lua stack as it was.
    collect(db, collection, id, table);
    // Only building the Lua table runs through protect; the captured AttributeTable lives in this
    // frame for the whole call.
    protect(L, 0, [&table](lua_State* state) { push_attribute_table(state, table); });
    return 1;
}

// A query method: parameters from the optional table, the statement run under the guard.
template <typename Result>
int run_query(lua_State* L, const char* operation,
              std::optional<Result> (Database::*query)(const std::string&, const std::vector<Value>&)) {
    Database& db = check_object<Database>(L, 1);
    const std::string sql = text_argument(L, 2);
    // Parameters are read only when table_given accepts index 3; otherwise the query runs with an
    // empty list.
    const std::vector<Value> params = table_given(L, 3) ? lua_table_to_values(L, 3) : std::vector<Value>{};
    std::optional<Result> result;
    {
        // The guard is scoped to this block, so it ends before the result is pushed.
        ScriptStatementGuard guard(db);
        try {
            result = (db.*query)(sql, params);
        } catch (const std::exception&) {
            // A non-null refusal means the guard blocked the statement, and its reason replaces
            // the database's exception, e.g. "Cannot query_integer: " followed by the refusal
            // text. Any other failure propagates unchanged.
            if (guard.refusal() != nullptr) {
                throw std::runtime_error(std::string("Cannot ") + operation + ": " + guard.refusal());
            }
            throw;
        }
    }
    // An empty optional is passed on as it is; return_value decides what the script receives.
    return return_value(L, result);
}

}  // namespace

// collect_scalars already has the Collect signature, so it is passed directly.
int read_scalars_by_id(lua_State* L) {
    return return_attributes(L, collect_scalars);
}

int read_vectors_by_id(lua_State* L) {
    // The lambda only fixes which GroupReads table the shared walk uses.
    return return_attributes(L, [](Database& db, const std::string& collection, int64_t id, AttributeTable& table) {
        collect_groups(db, vector_reads, collection, id, table);
    });
}

int read_sets_by_id(lua_State* L) {
    return return_attributes(L, [](Database& db, const std::string& collection, int64_t id, AttributeTable& table) {
        collect_groups(db, set_reads, collection, id, table);
    });
}

// Scalars first, then vector columns, then set columns: a later name replaces an earlier one.
int read_element_by_id(lua_State* L) {
    // A failure in any of the three stages throws before the push, so no partly filled table
    // reaches the script.
    return return_attributes(L, [](Database& db, const std::string& collection, int64_t id, AttributeTable& table) {
        collect_scalars(db, collection, id, table);
        collect_groups(db, vector_reads, collection, id, table);
        collect_groups(db, set_reads, collection, id, table);
    });
}

int query_string(lua_State* L) {
    // The operation name given here prefixes a guard refusal; the same holds for the integer and
    // float queries below.
    return run_query(L, "query_string", &Database::query_string);
}

int query_integer(lua_State* L) {
    return run_query(L, "query_integer", &Database::query_integer);
}

int query_float(lua_State* L) {
    return run_query(L, "query_float", &Database::query_float);
}

}  // namespace corvane::lua
