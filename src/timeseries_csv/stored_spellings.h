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
// affinity and collation, as its key check does.
//
// A row is the stored row of the same key: the element and every column of the table's key (a
// vector's vector_index; a time series' dimension and primary key; a set's every column, a
// reference by the element it names). Keys are compared as the engine compares them, in the
// column's own affinity and collation, whatever storage class they were stored in. Rows given
// twice take the stored rows of their key in turn.
//
// The engine copies the group's rows into a temporary table, in the order export_csv writes them,
// so that an unchanged file meets its stored rows in step: one step of a cursor per row, which
// takes a row only when its key is the file's exactly. At the first row out of step, the rest of
// the file is read once more into a second temporary table, and the engine pairs the two by key in
// sorted passes, which keep memory flat and cost about what one more import does, whatever the
// order. What a stored spelling names is asked once while it stays in a small cache of fixed size.
// A group whose references can only hold their elements' own values (a collection's id, as an
// integer, or nothing) copies nothing.
class StoredSpellings {
public:
    StoredSpellings(CsvImport& import, const std::string& table);
    ~StoredSpellings();

    StoredSpellings(const StoredSpellings&) = delete;
    StoredSpellings& operator=(const StoredSpellings&) = delete;

    // Puts back the stored spelling of each reference of `params` (the file's next row, by plan
    // position) that names what it stored.
    void keep_stored(std::vector<Value>& params);

    // Once every row is written: refuses the file when it gives a value twice that a kept
    // spelling hid from a UNIQUE rule, as the engine judges the rows spelled as the file names
    // them. Rules of whole columns judge each row as it comes while the file is in step, and the
    // rows after it in one sorted pass here; rules with a WHERE or an expression judge the table.
    void check_named_values();

    // Tests compare the cursor with the pairing by key, which this makes every row take.
    static void set_in_step_for_tests(bool in_step);
    // Tests compare the pairing's own comparison of unlike keys with the engine's, which this
    // makes judge every one.
    static void set_engine_judges_every_key_for_tests(bool every_key);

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
        std::string column;
        std::string probe_sql;
        // The same, as an expression over the cell `+<cell>`.
        std::string named_prefix;
        std::string named_suffix;
        std::unique_ptr<Statement> probe;
        std::vector<Named> cache;
        // Part of the row's key: matched by the element it names.
        bool in_key = false;
        // Read by a UNIQUE rule that only the written table can judge, and a spelling other than
        // the file's value was put back.
        bool in_unique_rule = false;
        bool respelled = false;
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

    // A UNIQUE rule of whole columns, and the index that judges the file's rows by it. Rows out
    // of step wait in a plain table, to go into the index in its own order: one written at a
    // random place costs several times one written next to the last.
    struct NamedRule {
        std::string table;
        std::vector<size_t> positions;
        std::unique_ptr<Statement> insert;
        std::string columns;
        std::string key;
        std::string later_table;
        std::unique_ptr<Statement> later;
    };

    void prepare_named_rules(const std::vector<std::string>& declarations);
    void judge_named(const std::vector<Value>& params);
    std::string named_sql(const Reference& reference, const std::string& cell) const;
    // The stored spellings of a row whose first spelling is at `first`.
    void read_spellings(sqlite3_stmt* row, int first);
    static void read_spelling(Spelling& spelling, sqlite3_value* cell);
    // The SQL function through which the pairing asks what a stored spelling names.
    static void name_in_sql(sqlite3_context* context, int count, sqlite3_value** arguments);
    const Named& named(size_t reference);
    bool in_step(sqlite3_stmt* row, const std::vector<Value>& params);
    void keep_from(std::vector<Value>& params);
    // The spelling is the file's value itself.
    static bool same(const Spelling& spelling, const Value& value);
    // Pairs every row of the file from the one in hand on with the stored rows not yet met.
    void pair_by_key();

    CsvImport& import_;
    std::string table_;
    sqlite3* db_;
    bool created_ = false;
    bool paired_ = false;
    // Plan positions of the key's columns matched by value, with their declarations.
    std::vector<size_t> identity_;
    std::vector<std::string> identity_declarations_;
    std::vector<std::string> identity_collations_;
    std::vector<Reference> references_;
    std::vector<Spelling> row_;
    std::vector<NamedRule> named_rules_;
    // Rows copied; none: nothing to keep.
    int64_t copied_ = 0;
    // Every stored row at or below this rowid has been met in step.
    int64_t done_ = 0;
    // The file's rows seen so far.
    int64_t rows_ = 0;
    bool cursor_on_row_ = false;
    std::string cursor_sql_;
    std::unique_ptr<Statement> cursor_;
    // The pairs by key, in file order, and the file row the next one is for.
    std::unique_ptr<Statement> pairs_;
    int64_t pair_row_ = 0;
};

}  // namespace corvane

#endif
