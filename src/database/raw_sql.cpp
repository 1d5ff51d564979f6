/*
 * Runs SQL against the connection and reads typed cells from the rows it returns. execute prepares
 * a Statement, binds the parameters and returns its rows; execute_raw runs unparameterised text
 * through sqlite3_exec. The query_* helpers call execute and keep only the first column of the
 * first row.
 */
#include <sqlite3.h>

#include <stdexcept>

#include "database/database_impl.h"

namespace corvane {

std::optional<int64_t> Row::get_integer(size_t index) const {
    // get_if gives null when the cell holds another type, so an integer cell read with get_float
    // yields nullopt rather than a conversion. The index must lie within the row.
    if (const auto* value = std::get_if<int64_t>(&values_[index])) {
        return *value;
    }
    return std::nullopt;
}

std::optional<double> Row::get_float(size_t index) const {
    if (const auto* value = std::get_if<double>(&values_[index])) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::string> Row::get_string(size_t index) const {
    if (const auto* value = std::get_if<std::string>(&values_[index])) {
        return *value;
    }
    return std::nullopt;
}

Result Database::execute(const std::string& sql, const std::vector<Value>& params) {
    Statement statement(impl_->db, sql);
    return statement.run(params);
}

void Database::execute_raw(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // sqlite3_exec may leave error null. The text is copied before sqlite3_free releases it.
        std::string message = error ? error : "Unknown error";
        sqlite3_free(error);
        throw std::runtime_error("Failed to execute SQL: " + message);
    }
}

std::optional<std::string> Database::query_string(const std::string& sql, const std::vector<Value>& params) {
    const Result result = execute(sql, params);
    // An empty result gives nullopt. So does a first cell of another type, such as a NULL, which
    // callers cannot tell apart from no row.
    return result.empty() ? std::nullopt : result[0].get_string(0);
}

std::optional<int64_t> Database::query_integer(const std::string& sql, const std::vector<Value>& params) {
    const Result result = execute(sql, params);
    return result.empty() ? std::nullopt : result[0].get_integer(0);
}

std::optional<double> Database::query_float(const std::string& sql, const std::vector<Value>& params) {
    const Result result = execute(sql, params);
    return result.empty() ? std::nullopt : result[0].get_float(0);
}

}  // namespace corvane
