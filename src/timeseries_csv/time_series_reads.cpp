// Reads of time-series groups: every row of one element along the dimension column, and the
// value of one column as of a date-time for every element. Nothing here writes or logs.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "timeseries_csv/time_series_tables.h"

namespace corvane {

std::vector<std::map<std::string, Value>> Database::read_time_series_group(const std::string& collection,
                                                                           const std::string& group, int64_t id) {
    require_collection(*impl_, collection, "read_time_series_group");
    const TableDefinition& table = find_time_series_definition(*impl_->schema, collection, group);
    const std::string dimension = time_series_dimension_column(table);

    std::vector<std::string> names{dimension};
    std::string sql = "SELECT " + quote_identifier(dimension);
    for (const auto& [name, column] : table.columns) {
        if (name != "id" && name != dimension) {
            names.push_back(name);
            sql += ", " + quote_identifier(name);
        }
    }
    sql += " FROM " + quote_identifier(table.name) + " WHERE id = ? ORDER BY " + quote_identifier(dimension);

    Statement& statement = impl_->cached_statement(sql);
    const StatementReset reset_on_exit(statement);
    statement.bind_all({id});
    std::vector<std::map<std::string, Value>> rows;
    const int count = static_cast<int>(names.size());
    while (statement.step()) {
        std::map<std::string, Value> row;
        for (int i = 0; i < count; ++i) {
            row.emplace_hint(row.end(), names[static_cast<size_t>(i)], statement.column_value(i));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Value> Database::read_time_series_row(const std::string& collection, const std::string& group,
                                                  const std::string& attribute, const std::string& date_time) {
    require_collection(*impl_, collection, "read_time_series_row");
    const TableDefinition& table = find_time_series_definition(*impl_->schema, collection, group);
    const std::string dimension = time_series_dimension_column(table);
    if (attribute == "id" || attribute == dimension || !table.has_column(attribute)) {
        throw std::runtime_error("Time series attribute not found: '" + attribute + "' in group '" + group +
                                 "' of collection '" + collection + "'");
    }

    const std::vector<int64_t> ids = read_element_ids(collection);
    if (ids.empty()) {
        return {};
    }

    // One index seek per element on the key (id, date-time): the latest row at or before the
    // date-time whose value is present, so a null in that row does not hide an earlier value,
    // nor one in another row of the same date-time when the key has a further column.
    const std::string d = quote_identifier(dimension);
    const std::string a = quote_identifier(attribute);
    const std::string sql = "SELECT " + a + " FROM " + quote_identifier(table.name) + " WHERE id = ? AND " + d +
                            " <= ? AND " + a + " IS NOT NULL ORDER BY " + d + " DESC LIMIT 1";
    Statement& statement = impl_->cached_statement(sql);
    const Value as_of{date_time};
    std::vector<Value> values;
    values.reserve(ids.size());
    for (const int64_t element_id : ids) {
        const StatementReset reset_after_element(statement);
        statement.bind(1, Value{element_id});
        statement.bind(2, as_of);
        values.push_back(statement.step() ? statement.column_value(0) : Value{nullptr});
    }
    return values;
}

}  // namespace corvane
