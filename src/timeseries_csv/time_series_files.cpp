// The time-series files table of a collection: a single row of paths to external time-series
// files, one TEXT column per kind of file. A write replaces the row; nothing here opens the paths.
#include <sqlite3.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/statement.h"

namespace corvane {

namespace {

const TableDefinition& files_table(const Database::Impl& impl, const std::string& collection, const char* operation) {
    require_collection(impl, collection, operation);
    return *impl.schema->get_table(impl.schema->find_time_series_files_table(collection));
}

}  // namespace

bool Database::has_time_series_files(const std::string& collection) const {
    require_collection(*impl_, collection, "has_time_series_files");
    return impl_->schema->has_table(Schema::time_series_files_table_name(collection));
}

std::vector<std::string> Database::list_time_series_files_columns(const std::string& collection) const {
    require_collection(*impl_, collection, "list_time_series_files_columns");
    const std::string name = Schema::time_series_files_table_name(collection);
    const TableDefinition* table = impl_->schema->get_table(name);
    if (table == nullptr) {
        throw std::runtime_error("Time series files table not found: " + name);
    }
    std::vector<std::string> columns;
    columns.reserve(table->columns.size());
    for (const auto& [column, definition] : table->columns) {
        columns.push_back(column);
    }
    return columns;
}

std::map<std::string, std::optional<std::string>> Database::read_time_series_files(const std::string& collection) {
    impl_->logger->debug("Reading time series files for collection: {}", collection);
    const TableDefinition& table = files_table(*impl_, collection, "read_time_series_files");

    std::string select;
    for (const auto& [column, definition] : table.columns) {
        select += (select.empty() ? "SELECT " : ", ") + quote_identifier(column);
    }
    Statement& statement = impl_->cached_statement(select + " FROM " + quote_identifier(table.name) + " LIMIT 1");
    const StatementReset reset_on_exit(statement);
    const bool found = statement.step();

    std::map<std::string, std::optional<std::string>> references;
    int index = 0;
    for (const auto& [column, definition] : table.columns) {
        std::optional<std::string> path;
        // Only a text cell is a path; any other cell, a BLOB included, is an absent reference.
        const int cell = index++;
        if (found && sqlite3_column_type(statement.handle(), cell) == SQLITE_TEXT) {
            path = std::get<std::string>(statement.column_value(cell));
        }
        references.emplace_hint(references.end(), column, std::move(path));
    }
    return references;
}

void Database::update_time_series_files(const std::string& collection,
                                        const std::map<std::string, std::optional<std::string>>& references) {
    impl_->logger->debug("Updating time series files for collection: {}", collection);
    const TableDefinition& table = files_table(*impl_, collection, "update_time_series_files");
    if (references.empty()) {
        return;
    }
    std::string columns;
    std::string placeholders;
    std::vector<Value> paths;
    paths.reserve(references.size());
    for (const auto& [column, path] : references) {
        if (!table.has_column(column)) {
            throw std::runtime_error("Cannot update_time_series_files: column '" + column + "' not found in table '" +
                                     table.name + "'");
        }
        columns += (columns.empty() ? "" : ", ") + quote_identifier(column);
        placeholders += placeholders.empty() ? "?" : ", ?";
        paths.push_back(path ? Value{*path} : Value{nullptr});
    }
    const std::string name = quote_identifier(table.name);

    // Inside a caller's transaction the write is undone to its savepoint when refused, so the
    // old row stays there too.
    TransactionGuard transaction(*impl_);
    try {
        impl_->cached_statement("DELETE FROM " + name).run({});
        // A trigger that kept the old row, or skipped the new one, would leave other paths than
        // the ones given; ABORT overrides a conflict clause that would do the same.
        if (!impl_->cached_statement("SELECT 1 FROM " + name + " LIMIT 1").run({}).empty()) {
            refuse_skipped_write("update_time_series_files", WriteAction::DELETE, table.name);
        }
        impl_->cached_statement("INSERT OR ABORT INTO " + name + " (" + columns + ") VALUES (" + placeholders + ")")
            .run(paths);
        require_one_change(impl_->db, "update_time_series_files", WriteAction::INSERT, table.name);
        transaction.commit();
    } catch (...) {
        transaction.fail();
    }
    impl_->logger->info("Updated time series files for collection: {}", collection);
}

}  // namespace corvane
