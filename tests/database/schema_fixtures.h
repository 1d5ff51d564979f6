#ifndef CORVANE_TESTS_DATABASE_SCHEMA_FIXTURES_H
#define CORVANE_TESTS_DATABASE_SCHEMA_FIXTURES_H

#include <initializer_list>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "corvane/schema.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane::test {

// The schema the catalogue gives for `sql` run on a fresh in-memory database.
inline Schema schema_from_sql(const std::string& sql) {
    Database db(":memory:", quiet_options());
    db.execute_raw(sql);
    return Schema::from_database(db.impl().db);
}

struct TableSketch {
    std::string name;
    std::vector<std::string> columns;
};

// A schema built by hand from table names and their column names, for rules that look only at names.
inline Schema schema_of(std::initializer_list<TableSketch> sketches) {
    Schema schema;
    for (const auto& sketch : sketches) {
        TableDefinition table;
        table.name = sketch.name;
        for (const auto& column : sketch.columns) {
            table.columns[column] = ColumnDefinition{column, DataType::TEXT, false, false, std::nullopt};
            table.column_order.push_back(column);
        }
        schema.tables[sketch.name] = table;
    }
    return schema;
}

}  // namespace corvane::test

#endif
