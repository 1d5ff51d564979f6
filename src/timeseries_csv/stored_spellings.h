#ifndef CORVANE_SRC_TIMESERIES_CSV_STORED_SPELLINGS_H
#define CORVANE_SRC_TIMESERIES_CSV_STORED_SPELLINGS_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/statement.h"
#include "timeseries_csv/csv_import_state.h"

namespace corvane {

// A group's references as stored before import_csv replaces its rows. A row the file gives again
// keeps each reference that names the element the file names as it was stored, as a kept
// element's references do: 'ABC' for the zone holding 'abc' under NOCASE, '007' for the one
// holding 7. Which element a stored value names the engine says, by the referenced column's own
// affinity and collation, as its key check does. A row is the one stored under the same element
// and vector_index, the same element and dimension, or, in a set, the same values.
//
// The engine copies the group's rows into a temporary table, in the order export_csv writes them,
// so that an unchanged file meets its stored rows in step: one step of a cursor per row. A row met
// out of step is looked up by its key, in an index made the first time one is. What a stored
// spelling names is asked once while it stays in a small cache of fixed size. Memory does not
// grow with the table, and a group whose references can only hold their elements' own values (a
// collection's id, as an integer, or nothing) copies nothing.
class StoredSpellings {
public:
    StoredSpellings(CsvImport& import, const std::string& table);
    ~StoredSpellings();

    StoredSpellings(const StoredSpellings&) = delete;
    StoredSpellings& operator=(const StoredSpellings&) = delete;

    // Puts back the stored spelling of each reference of `params` (a row of the file, by plan
    // position) that names what it stored.
    void keep_stored(std::vector<Value>& params);

private:
    // What one stored spelling names: the value of the one element it matches, else NULL.
    struct Named {
        bool filled = false;
        int type = SQLITE_NULL;
        std::string bytes;
        Value value;
    };

    struct Reference {
        size_t param = 0;
        std::string probe_sql;
        // The same, as an expression over a row of the temporary table.
        std::string named_sql;
        std::unique_ptr<Statement> probe;
        std::vector<Named> cache;
    };

    // A stored spelling of the row in hand, read once: its storage class and bytes, and what it
    // names once that is asked.
    struct Spelling {
        int type = SQLITE_NULL;
        std::string_view bytes;
        int64_t integer = 0;
        double real = 0;
        const Named* named = nullptr;
    };

    // Rows of the temporary table, as both the cursor and the look-up read them: the rowid, the
    // key columns, then the stored spelling of each reference.
    void read_spellings(sqlite3_stmt* row);
    const Named& named(size_t reference);
    bool matches(sqlite3_stmt* row, const std::vector<Value>& params);
    void keep_from(std::vector<Value>& params);
    // The spelling is the file's value itself.
    static bool same(const Spelling& spelling, const Value& value);
    void prepare_look_up();
    void look_up(std::vector<Value>& params);

    sqlite3* db_;
    bool is_set_ = false;
    bool is_vector_ = false;
    bool created_ = false;
    std::vector<size_t> identity_;
    std::vector<Reference> references_;
    std::vector<Spelling> row_;
    // Rows copied; none: nothing to keep.
    int64_t copied_ = 0;
    // Every row at or below this rowid has been met, or jumped over by a vector's cursor.
    int64_t done_ = 0;
    // A vector's cursor jumped over rows, which only a look-up finds now.
    bool passed_over_ = false;
    enum class CursorState { STOPPED, ON_ROW, AT_END };
    CursorState state_ = CursorState::STOPPED;
    std::unique_ptr<Statement> cursor_;
    std::unique_ptr<Statement> find_;
    std::unique_ptr<Statement> take_;
};

}  // namespace corvane

#endif
