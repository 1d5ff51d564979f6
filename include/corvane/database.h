#ifndef CORVANE_DATABASE_H
#define CORVANE_DATABASE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/element.h"
#include "corvane/result.h"

namespace corvane {

// Level of the console sink only; the log file always records from debug up.
// Any value outside the enumerators acts as INFO.
enum class LogLevel : int32_t {
    DEBUG = 0,
    INFO = 1,
    WARN = 2,
    ERROR = 3,
    OFF = 4,
};

struct DatabaseOptions {
    bool read_only = false;
    LogLevel console_level = LogLevel::INFO;
};

// A handle on one study database. Movable, not copyable; destroying it closes the connection.
class Database {
public:
    struct Impl;

    explicit Database(const std::string& path, const DatabaseOptions& options = {});
    ~Database();

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool is_healthy() const;
    const std::string& path() const;

    // Raw SQL. `execute` runs only the first statement of `sql`; `execute_raw` runs a whole script.
    Result execute(const std::string& sql, const std::vector<Value>& params = {});
    void execute_raw(const std::string& sql);
    std::optional<std::string> query_string(const std::string& sql, const std::vector<Value>& params = {});
    std::optional<int64_t> query_integer(const std::string& sql, const std::vector<Value>& params = {});
    std::optional<double> query_float(const std::string& sql, const std::vector<Value>& params = {});

    // Transactions: the state is the connection's autocommit mode, never cached.
    bool in_transaction() const;
    void begin_transaction();
    void commit();
    void rollback();

    // Elements: each write resolves foreign-key labels to ids and checks values against the schema.
    int64_t create_element(const std::string& collection, const Element& element);
    void update_element(const std::string& collection, int64_t id, const Element& element);
    void delete_element(const std::string& collection, int64_t id);

    // The private record; internal code of the library reaches the connection through it.
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane

#endif
