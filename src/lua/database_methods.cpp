/*
 * Exposes Database to scripts as the usertype "Database". Most entries bind a Database member
 * function directly through member<>, sometimes with a converter that turns its result into a
 * table. Entries that need their own argument handling go through bound<>. transaction,
 * create_element and update_element are defined here, and the other bodies come from the included
 * headers. bind_database registers the whole table on the runner's state in the order it is
 * listed.
 */
#include "lua/database_methods.h"

#include <stdexcept>
#include <string>

#include "corvane/database.h"
#include "lua/binary_bindings.h"
#include "lua/conversions.h"
#include "lua/lua_runner_impl.h"
#include "lua/usertype.h"

namespace corvane {

namespace lua {

namespace {

// db:transaction(fn): fn runs in protected mode between begin and commit; an error in it rolls
// back (a failing rollback is ignored) and is raised again with its text and traceback. So does a
// failed commit: the transaction is the wrapper's, and nothing else could end it.
int transaction(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    // Trims or pads the stack to exactly the receiver and fn, so the handler slot below is always
    // 3 whatever the caller passed. A missing fn becomes nil, and the protected call then fails
    // after the transaction has begun, so it is rolled back.
    lua_settop(L, 2);
    db.begin_transaction();

    // The handler sits at 3, below fn and its argument, which lua_pcall consumes, so afterwards
    // the results or the error value start at index 4.
    const int handler = lua_gettop(L) + 1;
    lua_pushcfunction(L, traceback_handler);
    lua_pushvalue(L, 2);
    // fn receives the database itself as its one argument.
    lua_pushvalue(L, 1);
    // LUA_MULTRET keeps every result for now; the settop below cuts them to one.
    if (lua_pcall(L, 1, LUA_MULTRET, handler) != LUA_OK) {
        try {
            db.rollback();
        } catch (...) {
            // fn may have ended the transaction itself; its own error is the one to report.
        }
        // The error value on top of the stack, as left by the handler, becomes the exception's
        // text.
        throw std::runtime_error(error_value_text(L, -1));
    }
    // The first result, or nil when fn returned nothing.
    lua_settop(L, handler + 1);
    try {
        db.commit();
    } catch (...) {
        // A deferred foreign key, for one, leaves the transaction open after COMMIT fails.
        if (db.in_transaction()) {
            // Rolled back only while still open, so a COMMIT that already ended the transaction is
            // not followed by a second failure from rollback.
            db.rollback();
        }
        // Rethrows the commit's exception; if the rollback above throws, its exception propagates
        // instead.
        throw;
    }
    // The single value left at index 4.
    return 1;
}

// The receiver, collection name and a table converted to an Element; the result of
// Database::create_element goes to the script through return_value.
int create_element(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const Element element = table_to_element(L, 3);
    return return_value(L, db.create_element(collection, element));
}

// Same arguments as create_element with the id between collection and table; nothing is returned
// to the script.
int update_element(lua_State* L) {
    Database& db = check_object<Database>(L, 1);
    const std::string collection = text_argument(L, 2);
    const int64_t id = integer_argument(L, 3);
    const Element element = table_to_element(L, 4);
    db.update_element(collection, id, element);
    return 0;
}

// The method table in the order scripts' documentation lists it.
const Method database_methods[] = {
    {"delete_element", member<&Database::delete_element>},
    {"is_healthy", member<&Database::is_healthy>},
    {"current_version", member<&Database::current_version>},
    {"path", member<&Database::path>},
    {"has_time_series_files", member<&Database::has_time_series_files>},
    {"begin_transaction", member<&Database::begin_transaction>},
    {"commit", member<&Database::commit>},
    {"rollback", member<&Database::rollback>},
    {"in_transaction", member<&Database::in_transaction>},
    {"transaction", bound<transaction>},
    {"export_csv", bound<export_csv>},
    {"import_csv", bound<import_csv>},
    {"create_element", bound<create_element>},
    {"read_element_ids", member<&Database::read_element_ids>},
    {"read_scalar_strings", member<&Database::read_scalar_strings>},
    {"read_scalar_integers", member<&Database::read_scalar_integers>},
    {"read_scalar_floats", member<&Database::read_scalar_floats>},
    {"read_vector_integers", member<&Database::read_vector_integers>},
    {"read_vector_floats", member<&Database::read_vector_floats>},
    {"read_vector_strings", member<&Database::read_vector_strings>},
    {"read_set_integers", member<&Database::read_set_integers>},
    {"read_set_floats", member<&Database::read_set_floats>},
    {"read_set_strings", member<&Database::read_set_strings>},
    {"read_time_series_group", bound<read_time_series_group>},
    {"read_time_series_row", bound<read_time_series_row>},
    {"read_time_series_files", bound<read_time_series_files>},
    {"read_scalars_by_id", bound<read_scalars_by_id>},
    {"read_vectors_by_id", bound<read_vectors_by_id>},
    {"read_sets_by_id", bound<read_sets_by_id>},
    {"read_element_by_id", bound<read_element_by_id>},
    {"update_element", bound<update_element>},
    {"update_time_series_group", bound<update_time_series_group>},
    {"upsert_time_series_row", bound<upsert_time_series_row>},
    {"update_time_series_files", bound<update_time_series_files>},
    {"get_scalar_metadata", member<&Database::get_scalar_metadata, &scalar_metadata_to_table>},
    {"get_vector_metadata", member<&Database::get_vector_metadata, &group_metadata_to_table>},
    {"get_set_metadata", member<&Database::get_set_metadata, &group_metadata_to_table>},
    {"get_time_series_metadata", member<&Database::get_time_series_metadata, &time_series_metadata_to_table>},
    {"list_scalar_attributes",
     member<&Database::list_scalar_attributes, &push_each<&scalar_metadata_to_table, ScalarMetadata>>},
    {"list_vector_groups", member<&Database::list_vector_groups, &push_each<&group_metadata_to_table, GroupMetadata>>},
    {"list_set_groups", member<&Database::list_set_groups, &push_each<&group_metadata_to_table, GroupMetadata>>},
    {"list_time_series_groups",
     member<&Database::list_time_series_groups, &push_each<&time_series_metadata_to_table, GroupMetadata>>},
    {"list_time_series_files_columns", member<&Database::list_time_series_files_columns>},
    {"describe", member<&Database::describe>},
    {"describe_collection", member<&Database::describe_collection>},
    {"summarize_collection", member<&Database::summarize_collection>},
    {"query_string", bound<query_string>},
    {"query_integer", bound<query_integer>},
    {"query_float", bound<query_float>},
    {"open_file", bound<open_file>},
    {"bin_to_csv", bound<bin_to_csv>},
    {"csv_to_bin", bound<csv_to_bin>},
};

}  // namespace

}  // namespace lua

// Registers the method table under the name "Database" with Database's usertype info, so scripts
// see the methods listed above.
void LuaRunner::Impl::bind_database() {
    lua::register_usertype(state, lua::usertype_info<Database>(), "Database", lua::database_methods);
}

}  // namespace corvane
