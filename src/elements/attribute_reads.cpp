// The typed read families: element ids, scalars, vectors and sets, for every element or one.
//
// Each reader guards its collection and column, builds one SELECT from names that the loaded
// schema knows, and steps a cached prepared statement straight into the returned container.
// Cells are taken as Statement::column_value gives them, so a reader sees exactly what
// Database::execute would have returned, without building a Result first.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/guards.h"

namespace corvane {

namespace {

// The cell at `column` when it holds T's storage class; any other cell reads as missing.
template <typename T>
std::optional<T> cell_as(const Statement& statement, int column) {
    Value value = statement.column_value(column);
    if (auto* held = std::get_if<T>(&value)) {
        return std::move(*held);
    }
    return std::nullopt;
}

// One entry per row, a missing cell included, so the list lines up with the table's rows.
template <typename T>
std::vector<std::optional<T>> collect_optional(Statement& statement) {
    std::vector<std::optional<T>> values;
    while (statement.step()) {
        values.push_back(cell_as<T>(statement, 0));
    }
    return values;
}

// The present cells only, in row order.
template <typename T>
std::vector<T> collect_present(Statement& statement) {
    std::vector<T> values;
    while (statement.step()) {
        if (auto value = cell_as<T>(statement, 0)) {
            values.push_back(std::move(*value));
        }
    }
    return values;
}

// Rows (id, value) sorted by id become one list per id. A row without an integer id is skipped
// entirely; a missing value still opens its element's list, so an element whose cells are all
// missing keeps its place with an empty list.
template <typename T>
std::vector<std::vector<T>> group_by_id(Statement& statement) {
    std::vector<std::vector<T>> groups;
    std::optional<int64_t> previous_id;
    while (statement.step()) {
        const std::optional<int64_t> id = cell_as<int64_t>(statement, 0);
        if (!id) {
            continue;
        }
        if (!previous_id || *id != *previous_id) {
            groups.emplace_back();
        }
        if (auto value = cell_as<T>(statement, 1)) {
            groups.back().push_back(std::move(*value));
        }
        previous_id = id;
    }
    return groups;
}

// The first row's cell, or missing when there is no row.
template <typename T>
std::optional<T> first_cell(Statement& statement) {
    if (!statement.step()) {
        return std::nullopt;
    }
    return cell_as<T>(statement, 0);
}

// Runs one read on the statement cached for `sql`. The statement is reset on every path, so it
// keeps no read lock and no bound id after the call.
template <typename Collect>
auto run_read(Database::Impl& impl, const std::string& sql, const std::vector<Value>& params, Collect collect) {
    Statement& statement = impl.cached_statement(sql);
    const StatementReset reset_on_exit(statement);
    statement.bind_all(params);
    return collect(statement);
}

enum class Scope { every_element, one_element };

// Guards a scalar read and returns its statement text.
std::string scalar_read_sql(const Database::Impl& impl, const std::string& collection, const std::string& attribute,
                            const char* operation, Scope scope) {
    require_collection(impl, collection, operation);
    require_column(impl, collection, attribute, operation);
    return "SELECT " + quote_identifier(attribute) + " FROM " + quote_identifier(collection) +
           (scope == Scope::one_element ? " WHERE id = ?" : " ORDER BY rowid");
}

// Guards a vector or set read, finds the group table that holds the attribute and returns the
// statement text. Vector values come in vector_index order; set values in the engine's order.
std::string group_read_sql(const Database::Impl& impl, GroupTableType kind, const std::string& collection,
                           const std::string& attribute, const char* operation, Scope scope) {
    require_collection(impl, collection, operation);
    const bool vector = kind == GroupTableType::VECTOR;
    const Schema& schema = *impl.schema;
    const std::string table =
        vector ? schema.find_vector_table(collection, attribute) : schema.find_set_table(collection, attribute);
    require_column(impl, table, attribute, operation);
    const std::string from = quote_identifier(attribute) + " FROM " + quote_identifier(table);
    if (scope == Scope::one_element) {
        return "SELECT " + from + (vector ? " WHERE id = ? ORDER BY vector_index" : " WHERE id = ?");
    }
    return "SELECT id, " + from + (vector ? " ORDER BY id, vector_index" : " ORDER BY id");
}

}  // namespace

std::vector<int64_t> Database::read_element_ids(const std::string& collection) {
    require_collection(*impl_, collection, "read_element_ids");
    return run_read(*impl_, "SELECT id FROM " + quote_identifier(collection) + " ORDER BY rowid", {},
                    collect_present<int64_t>);
}

std::optional<int64_t> Database::read_scalar_integer_by_id(const std::string& collection, const std::string& attribute,
                                                           int64_t id) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_integer_by_id", Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, first_cell<int64_t>);
}

std::optional<double> Database::read_scalar_float_by_id(const std::string& collection, const std::string& attribute,
                                                        int64_t id) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_float_by_id", Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, first_cell<double>);
}

std::optional<std::string> Database::read_scalar_string_by_id(const std::string& collection,
                                                              const std::string& attribute, int64_t id) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_string_by_id", Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, first_cell<std::string>);
}

std::vector<std::optional<int64_t>> Database::read_scalar_integers(const std::string& collection,
                                                                   const std::string& attribute) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_integers", Scope::every_element);
    return run_read(*impl_, sql, {}, collect_optional<int64_t>);
}

std::vector<std::optional<double>> Database::read_scalar_floats(const std::string& collection,
                                                                const std::string& attribute) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_floats", Scope::every_element);
    return run_read(*impl_, sql, {}, collect_optional<double>);
}

std::vector<std::optional<std::string>> Database::read_scalar_strings(const std::string& collection,
                                                                      const std::string& attribute) {
    const auto sql = scalar_read_sql(*impl_, collection, attribute, "read_scalar_strings", Scope::every_element);
    return run_read(*impl_, sql, {}, collect_optional<std::string>);
}

std::vector<int64_t> Database::read_vector_integers_by_id(const std::string& collection, const std::string& attribute,
                                                          int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_integers_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<int64_t>);
}

std::vector<double> Database::read_vector_floats_by_id(const std::string& collection, const std::string& attribute,
                                                       int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_floats_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<double>);
}

std::vector<std::string> Database::read_vector_strings_by_id(const std::string& collection,
                                                             const std::string& attribute, int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_strings_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<std::string>);
}

std::vector<int64_t> Database::read_set_integers_by_id(const std::string& collection, const std::string& attribute,
                                                       int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_integers_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<int64_t>);
}

std::vector<double> Database::read_set_floats_by_id(const std::string& collection, const std::string& attribute,
                                                    int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_floats_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<double>);
}

std::vector<std::string> Database::read_set_strings_by_id(const std::string& collection, const std::string& attribute,
                                                          int64_t id) {
    const auto sql = group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_strings_by_id",
                                    Scope::one_element);
    return run_read(*impl_, sql, {Value{id}}, collect_present<std::string>);
}

std::vector<std::vector<int64_t>> Database::read_vector_integers(const std::string& collection,
                                                                 const std::string& attribute) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_integers",
                                    Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<int64_t>);
}

std::vector<std::vector<double>> Database::read_vector_floats(const std::string& collection,
                                                              const std::string& attribute) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_floats",
                                    Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<double>);
}

std::vector<std::vector<std::string>> Database::read_vector_strings(const std::string& collection,
                                                                    const std::string& attribute) {
    const auto sql = group_read_sql(*impl_, GroupTableType::VECTOR, collection, attribute, "read_vector_strings",
                                    Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<std::string>);
}

std::vector<std::vector<int64_t>> Database::read_set_integers(const std::string& collection,
                                                              const std::string& attribute) {
    const auto sql =
        group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_integers", Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<int64_t>);
}

std::vector<std::vector<double>> Database::read_set_floats(const std::string& collection,
                                                           const std::string& attribute) {
    const auto sql =
        group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_floats", Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<double>);
}

std::vector<std::vector<std::string>> Database::read_set_strings(const std::string& collection,
                                                                 const std::string& attribute) {
    const auto sql =
        group_read_sql(*impl_, GroupTableType::SET, collection, attribute, "read_set_strings", Scope::every_element);
    return run_read(*impl_, sql, {}, group_by_id<std::string>);
}

}  // namespace corvane
