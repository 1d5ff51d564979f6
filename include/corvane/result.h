#ifndef CORVANE_RESULT_H
#define CORVANE_RESULT_H

#include "corvane/export.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// A SQL value: NULL, INTEGER, REAL or TEXT, in that index order. There is no BLOB.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row. The typed getters never convert between alternatives.
class CORVANE_EXPORT Row {
public:
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Value& at(size_t index) const { return values_.at(index); }
    const Value& operator[](size_t index) const { return values_[index]; }

    bool is_null(size_t index) const { return values_[index].index() == 0; }
    std::optional<int64_t> get_integer(size_t index) const;
    std::optional<double> get_float(size_t index) const;
    std::optional<std::string> get_string(size_t index) const;

private:
    std::vector<Value> values_;
};

// The column names and rows of one statement; independent of the connection once built.
class CORVANE_EXPORT Result {
public:
    Result() = default;
    Result(std::vector<std::string> columns, std::vector<Row> rows)
        : columns_(std::move(columns)), rows_(std::move(rows)) {}

    const std::vector<std::string>& columns() const { return columns_; }
    size_t column_count() const { return columns_.size(); }
    size_t row_count() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Row& at(size_t index) const { return rows_.at(index); }
    const Row& operator[](size_t index) const { return rows_[index]; }

    std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
    std::vector<Row>::const_iterator end() const { return rows_.end(); }

private:
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
};

}  // namespace corvane

#endif
