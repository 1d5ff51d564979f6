#ifndef CORVANE_SRC_TIMESERIES_CSV_TIME_SERIES_TABLES_H
#define CORVANE_SRC_TIMESERIES_CSV_TIME_SERIES_TABLES_H

#include <map>
#include <string>
#include <vector>

#include "corvane/schema.h"

namespace corvane {

// The column a time-series table is read and described along: the first column by name, `id`
// aside, that is DATE_TIME or whose name begins with "date_". Throws "Dimension column not
// found: time series table '<table>'" when there is none.
std::string time_series_dimension_column(const TableDefinition& table);

// The columns a written row must carry: every primary-key column but `id`, in declaration order.
// Independent of the dimension column; the two can disagree. Throws the dimension column's
// message when the key is `id` alone.
std::vector<std::string> time_series_key_columns(const TableDefinition& table);

// Every column but `id`, by name, with its type: what a written row may name.
std::map<std::string, DataType> column_type_map(const TableDefinition& table);

// The definition of a time-series table found through the schema's naming rule; throws "Time
// series group '<group>' not found for collection '<collection>'". The schema must be loaded.
const TableDefinition& find_time_series_definition(const Schema& schema, const std::string& collection,
                                                   const std::string& group);

}  // namespace corvane

#endif
