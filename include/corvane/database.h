#ifndef CORVANE_DATABASE_H
#define CORVANE_DATABASE_H

#include "corvane/export.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/attribute_metadata.h"
#include "corvane/csv_options.h"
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

struct CORVANE_EXPORT DatabaseOptions {
    bool read_only = false;
    LogLevel console_level = LogLevel::INFO;
};

// A handle on one study database. Movable, not copyable; destroying it closes the connection.
class CORVANE_EXPORT Database {
public:
    // Hidden, like every private record of an exported class: its members are not our interface.
    struct CORVANE_NO_EXPORT Impl;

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

    // Schema and versions. A schema comes from one SQL file or from a directory of numbered
    // migrations; either way it is loaded from the catalogue and validated before it is used.
    // `from_schema` starts from an empty database, `from_migrations` keeps an existing file.
    static Database from_schema(const std::string& db_path, const std::string& schema_file,
                                const DatabaseOptions& options = {});
    static Database from_migrations(const std::string& db_path, const std::string& migrations_dir,
                                    const DatabaseOptions& options = {});
    void apply_schema(const std::string& schema_file);
    void migrate_up(const std::string& migrations_dir);
    // The engine's user version, a 32-bit signed number; 0 in a new database.
    int64_t current_version() const;
    void set_version(int64_t version);

    // Attribute reads. Each runs one SELECT; a cell holding another storage class than the
    // reader's reads as missing. Every-element scalar reads give one entry per row in rowid
    // order; every-element vector and set reads give one list per element that has rows, in id order.
    std::vector<int64_t> read_element_ids(const std::string& collection);
    std::optional<int64_t> read_scalar_integer_by_id(const std::string& collection, const std::string& attribute,
                                                     int64_t id);
    std::optional<double> read_scalar_float_by_id(const std::string& collection, const std::string& attribute,
                                                  int64_t id);
    std::optional<std::string> read_scalar_string_by_id(const std::string& collection, const std::string& attribute,
                                                        int64_t id);
    std::vector<std::optional<int64_t>> read_scalar_integers(const std::string& collection,
                                                             const std::string& attribute);
    std::vector<std::optional<double>> read_scalar_floats(const std::string& collection, const std::string& attribute);
    std::vector<std::optional<std::string>> read_scalar_strings(const std::string& collection,
                                                                const std::string& attribute);
    std::vector<int64_t> read_vector_integers_by_id(const std::string& collection, const std::string& attribute,
                                                    int64_t id);
    std::vector<double> read_vector_floats_by_id(const std::string& collection, const std::string& attribute,
                                                 int64_t id);
    std::vector<std::string> read_vector_strings_by_id(const std::string& collection, const std::string& attribute,
                                                       int64_t id);
    std::vector<int64_t> read_set_integers_by_id(const std::string& collection, const std::string& attribute,
                                                 int64_t id);
    std::vector<double> read_set_floats_by_id(const std::string& collection, const std::string& attribute, int64_t id);
    std::vector<std::string> read_set_strings_by_id(const std::string& collection, const std::string& attribute,
                                                    int64_t id);
    std::vector<std::vector<int64_t>> read_vector_integers(const std::string& collection, const std::string& attribute);
    std::vector<std::vector<double>> read_vector_floats(const std::string& collection, const std::string& attribute);
    std::vector<std::vector<std::string>> read_vector_strings(const std::string& collection,
                                                              const std::string& attribute);
    std::vector<std::vector<int64_t>> read_set_integers(const std::string& collection, const std::string& attribute);
    std::vector<std::vector<double>> read_set_floats(const std::string& collection, const std::string& attribute);
    std::vector<std::vector<std::string>> read_set_strings(const std::string& collection, const std::string& attribute);

    // Attribute metadata, answered from the loaded schema without touching the file.
    std::vector<ScalarMetadata> list_scalar_attributes(const std::string& collection) const;
    ScalarMetadata get_scalar_metadata(const std::string& collection, const std::string& attribute) const;
    GroupMetadata get_vector_metadata(const std::string& collection, const std::string& group) const;
    GroupMetadata get_set_metadata(const std::string& collection, const std::string& group) const;
    std::vector<GroupMetadata> list_vector_groups(const std::string& collection) const;
    std::vector<GroupMetadata> list_set_groups(const std::string& collection) const;

    // Time-series groups. A group's dimension column is the first column by name, `id` aside,
    // that is DATE_TIME or named "date_..."; its value columns are the others in declaration
    // order. Answered from the loaded schema without touching the file.
    GroupMetadata get_time_series_metadata(const std::string& collection, const std::string& group) const;
    std::vector<GroupMetadata> list_time_series_groups(const std::string& collection) const;

    // Time-series reads. A group read gives every row of one element, each a map from column
    // name to cell (every column but `id`), in ascending order of the dimension column. The
    // row read gives, for every element in rowid order, the attribute's latest non-null value at
    // or before `date_time` (null when there is none); date-times compare as stored text.
    std::vector<std::map<std::string, Value>> read_time_series_group(const std::string& collection,
                                                                     const std::string& group, int64_t id);
    std::vector<Value> read_time_series_row(const std::string& collection, const std::string& group,
                                            const std::string& attribute, const std::string& date_time);

    // Time-series writes. Every row is checked against the group table first: each primary-key
    // column but `id` present, every name a column other than `id`, and values of a fitting kind
    // (null anywhere, integers in INTEGER and REAL, doubles in REAL, text in TEXT and DATE_TIME);
    // a refused call writes nothing and begins no transaction. The update replaces every row of
    // the element in the group (a row lacking a column some other row names writes null there);
    // the upsert inserts one row or replaces the row it collides with, whose columns the new row
    // does not name go back to their defaults. Both join a caller's open transaction.
    void update_time_series_group(const std::string& collection, const std::string& group, int64_t id,
                                  const std::vector<std::map<std::string, Value>>& rows);
    void upsert_time_series_row(const std::string& collection, const std::string& group, int64_t id,
                                const std::map<std::string, Value>& row);

    // The collection's time-series files table: one row of paths, one TEXT column per kind of
    // file, belonging to the collection as a whole. Paths are stored as text and never opened.
    // A read gives every column, absent where null (or when the table has no row); an update
    // replaces the row, so columns the map does not name go back to their defaults. An empty
    // map changes nothing.
    bool has_time_series_files(const std::string& collection) const;
    std::vector<std::string> list_time_series_files_columns(const std::string& collection) const;
    std::map<std::string, std::optional<std::string>> read_time_series_files(const std::string& collection);
    void update_time_series_files(const std::string& collection,
                                  const std::map<std::string, std::optional<std::string>>& references);

    // Text reports for people and scripts; every line ends with a line feed.
    std::string describe() const;
    std::string describe_collection(const std::string& collection) const;
    std::string summarize_collection(const std::string& collection) const;

    // Elements: each write resolves foreign-key labels to ids and checks values against the schema.
    int64_t create_element(const std::string& collection, const Element& element);
    void update_element(const std::string& collection, int64_t id, const Element& element);
    void delete_element(const std::string& collection, int64_t id);

    // CSV exchange of a collection's scalars (empty `group`) or of all rows of one of its vector,
    // set or time-series groups. The file starts with a "sep=," line and a header; references and
    // a group's "id" column are written as labels. Import replaces the whole table, refuses to run
    // inside an open transaction, and leaves the database unchanged when it fails.
    void export_csv(const std::string& collection, const std::string& group, const std::string& path,
                    const CSVOptions& options = {});
    void import_csv(const std::string& collection, const std::string& group, const std::string& path,
                    const CSVOptions& options = {});

    // The private record; internal code of the library reaches the connection through it.
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane

#endif
