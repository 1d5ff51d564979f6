// Plain-text reports: the whole database, one collection's block, and one collection's statistics.
//
// The reports are diagnostic: every statement is prepared afresh and read as 64-bit integers.
#include <sqlite3.h>

#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/type_validator.h"
#include "elements/loaded_schema.h"

namespace corvane {

namespace {

// Every result row, each cell read as a 64-bit integer.
std::vector<std::vector<int64_t>> query_int64_rows(sqlite3* db, const char* sql, const std::vector<int64_t>& params) {
    Statement statement(db, sql);
    // Parameters bind at 1-based positions, in the order given.
    for (size_t i = 0; i < params.size(); ++i) {
        statement.bind(static_cast<int>(i + 1), Value{params[i]});
    }
    const int column_count = statement.column_count();
    std::vector<std::vector<int64_t>> rows;
    while (statement.step()) {
        std::vector<int64_t> row;
        row.reserve(static_cast<size_t>(column_count));
        for (int column = 0; column < column_count; ++column) {
            // SQLite reads a NULL cell as 0 here and converts text or reals to integers by its own
            // rules.
            row.push_back(sqlite3_column_int64(statement.handle(), column));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int64_t count_rows(sqlite3* db, const std::string& table) {
    // COUNT(*) without GROUP BY always yields one row, so the first cell always exists.
    return query_int64_rows(db, ("SELECT COUNT(*) FROM " + quote_identifier(table)).c_str(), {})[0][0];
}

// Numbers stay plain decimals even when the host program installed a global locale that groups digits.
std::ostringstream report_stream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

struct GroupSection {
    GroupTableType kind;
    const char* title;
};

// Sections are printed in this order: vectors, then sets, then time series.
constexpr GroupSection group_sections[] = {
    {GroupTableType::VECTOR, "  Vectors:"},
    {GroupTableType::SET, "  Sets:"},
    {GroupTableType::TIME_SERIES, "  Time Series:"},
};

std::string group_table_name(GroupTableType kind, const std::string& collection, const std::string& group) {
    switch (kind) {
        case GroupTableType::VECTOR:
            return Schema::vector_table_name(collection, group);
        case GroupTableType::SET:
            return Schema::set_table_name(collection, group);
        // Covers TIME_SERIES and any other value.
        default:
            return Schema::time_series_table_name(collection, group);
    }
}

void write_header(std::ostream& out, const std::string& collection, int64_t count) {
    // A count of 1 prints "(1 element)"; 0 or 2 print "(0 elements)" or "(2 elements)".
    out << "Collection: " << collection << " (" << count << " element" << (count == 1 ? "" : "s") << ")\n";
}

// The group's columns without the keys that place a row: "name(TYPE)", and "[name]" for the
// date columns that index a time series.
void write_group_columns(std::ostream& out, const TableDefinition& table, GroupTableType kind) {
    // Empty before the first column and ", " after it, so the list has no leading comma.
    const char* separator = "";
    for (const auto& name : table.column_order) {
        if (name == "id" || (kind == GroupTableType::VECTOR && name == "vector_index")) {
            continue;
        }
        out << separator;
        separator = ", ";
        // rfind at position 0 tests for a prefix: "date_time" is bracketed, "update_date" is not.
        if (kind == GroupTableType::TIME_SERIES && name.rfind("date_", 0) == 0) {
            out << '[' << name << ']';
        } else {
            out << name << '(' << data_type_to_string(table.get_column(name)->type) << ')';
        }
    }
}

void describe_collection_block(std::ostream& out, const Schema& schema, const std::string& collection, int64_t count) {
    write_header(out, collection, count);
    const TableDefinition* table = schema.get_table(collection);
    // A collection with no table or no columns gets no Scalars heading.
    if (table != nullptr && !table->column_order.empty()) {
        out << "  Scalars:\n";
        for (const auto& name : table->column_order) {
            const ColumnDefinition& column = *table->get_column(name);
            out << "    - " << name << " (" << data_type_to_string(column.type) << ")";
            // PRIMARY KEY is shown instead of NOT NULL, never both.
            if (column.primary_key) {
                out << " PRIMARY KEY";
            } else if (column.not_null) {
                out << " NOT NULL";
            }
            out << '\n';
        }
    }
    for (const auto& section : group_sections) {
        const auto groups = schema.group_names(collection, section.kind);
        if (groups.empty()) {
            continue;
        }
        out << section.title << '\n';
        for (const auto& group : groups) {
            out << "    - " << group << ": ";
            const TableDefinition& group_table = *schema.get_table(group_table_name(section.kind, collection, group));
            write_group_columns(out, group_table, section.kind);
            out << '\n';
        }
    }
}

// "; values {v: n, ...}" for an INTEGER column with 1 to 64 distinct values. A column that also
// holds text or reals gets no list: those values cannot be written faithfully as integers.
void write_value_list(std::ostream& out, sqlite3* db, const std::string& table, const std::string& column) {
    // Both names arrive already quoted. LIMIT 65 stops the distinct scan one value past the cap: a
    // column with 100 distinct values counts as 65 and gets no list, without all of them being
    // counted.
    const std::string distinct = "SELECT COUNT(*) FROM (SELECT DISTINCT " + column + " FROM " + table + " WHERE " +
                                 column + " IS NOT NULL LIMIT ?)";
    const int64_t distinct_count = query_int64_rows(db, distinct.c_str(), {65})[0][0];
    // A column whose values are all null counts 0 and gets no list either.
    if (distinct_count < 1 || distinct_count > 64) {
        return;
    }
    Statement statement(db, "SELECT " + column + ", COUNT(*) FROM " + table + " WHERE " + column +
                                " IS NOT NULL GROUP BY " + column + " ORDER BY " + column);
    std::vector<std::pair<int64_t, int64_t>> counts;
    while (statement.step()) {
        // Values come sorted, and a real or text value stops the list. Nothing has been written
        // yet, so returning leaves the line without one.
        if (sqlite3_column_type(statement.handle(), 0) != SQLITE_INTEGER) {
            return;
        }
        counts.emplace_back(sqlite3_column_int64(statement.handle(), 0), sqlite3_column_int64(statement.handle(), 1));
    }
    out << "; values {";
    const char* separator = "";
    for (const auto& [value, count] : counts) {
        out << separator << value << ": " << count;
        separator = ", ";
    }
    out << '}';
}

}  // namespace

std::string Database::describe() const {
    // Throws when no schema is loaded, before anything is printed.
    const Schema& schema = loaded_schema(*impl_, "describe");
    std::ostringstream out = report_stream();
    out << "Database: " << path() << '\n';
    out << "Version: " << current_version() << '\n';
    for (const auto& collection : schema.collection_names()) {
        // A blank line separates the header from each collection's block.
        out << '\n';
        describe_collection_block(out, schema, collection, count_rows(impl_->db, collection));
    }
    return out.str();
}

std::string Database::describe_collection(const std::string& collection) const {
    // Checked before impl_->schema is dereferenced below.
    require_collection(*impl_, collection, "describe_collection");
    std::ostringstream out = report_stream();
    describe_collection_block(out, *impl_->schema, collection, count_rows(impl_->db, collection));
    return out.str();
}

std::string Database::summarize_collection(const std::string& collection) const {
    require_collection(*impl_, collection, "summarize_collection");
    sqlite3* db = impl_->db;
    const int64_t total = count_rows(db, collection);
    const std::string table = quote_identifier(collection);

    std::ostringstream out = report_stream();
    write_header(out, collection, total);
    out << "  Scalars:\n";
    for (const auto& attribute : list_scalar_attributes(collection)) {
        const std::string column = quote_identifier(attribute.name);
        // COUNT(*) minus COUNT(column) is the number of nulls: 10 rows with 7 values print "7
        // non-null, 3 null".
        const std::string counts_sql = "SELECT COUNT(*) - COUNT(" + column + "), COUNT(" + column + ") FROM " + table;
        const auto counts = query_int64_rows(db, counts_sql.c_str(), {});
        out << "    - " << attribute.name << ": " << counts[0][1] << " non-null, " << counts[0][0] << " null";
        // Primary keys are left out, since their values differ row by row and would never fall
        // within the cap.
        if (attribute.data_type == DataType::INTEGER && !attribute.primary_key) {
            write_value_list(out, db, table, column);
        }
        out << '\n';
    }
    for (const auto& section : group_sections) {
        const auto groups = impl_->schema->group_names(collection, section.kind);
        if (groups.empty()) {
            continue;
        }
        out << section.title << '\n';
        for (const auto& group : groups) {
            const std::string sql =
                "SELECT COUNT(DISTINCT id) FROM " + quote_identifier(group_table_name(section.kind, collection, group));
            // COUNT(DISTINCT id) counts elements that have at least one row in the group: "3/10
            // non-empty" means 3 of 10 elements.
            out << "    - " << group << ": " << query_int64_rows(db, sql.c_str(), {})[0][0] << "/" << total
                << " non-empty\n";
        }
    }
    return out.str();
}

}  // namespace corvane
