#ifndef CORVANE_SRC_TIMESERIES_CSV_ORDERED_WRITES_H
#define CORVANE_SRC_TIMESERIES_CSV_ORDERED_WRITES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/statement.h"
#include "timeseries_csv/csv_import_state.h"

// How a scalar import writes kept elements in place when UNIQUE rules bind them to one another.
namespace corvane {

inline constexpr const char* duplicates_message = "Cannot import_csv: There are duplicate entries in the CSV file.";

// Cells arrive trimmed, so text is bound as it stands. The value outlives the step, and the
// statement is reset (its bindings cleared) right after, so the engine need not copy it.
void bind_value(Statement& statement, int position, const Value& value);

// Steps `statement` to its end (a row, if it gives one, left readable until `reset`).
struct BoundRun {
    explicit BoundRun(Statement& statement) : statement(statement) {}
    ~BoundRun() { statement.reset(); }
    BoundRun(const BoundRun&) = delete;
    BoundRun& operator=(const BoundRun&) = delete;
    Statement& statement;
};

// A UNIQUE rule of the collection as the engine reports it: an index, or a constraint's.
struct UniqueRule {
    // Plan positions of its plain columns; `plain` is false when it has other parts too (an
    // expression, the rowid, a column the file does not give).
    std::vector<size_t> columns;
    std::vector<std::string> collations;
    // Plan positions of every column its key reads: its plain columns, and the ones its
    // expressions and generated columns read, as the engine compiles them. A column that only its
    // WHERE reads is not one. Every column of the file where the engine could not tell.
    std::vector<size_t> key_columns;
    bool plain = true;
    bool partial = false;
    // Its key as the index reads it: one SQL expression per part with that part's collation, and
    // the text of its WHERE. No parts where the index's SQL could not be taken apart.
    std::vector<std::string> key_parts;
    std::vector<std::string> key_collations;
    std::string where;
};

// Every UNIQUE rule but the primary key and the one on the label alone, which the file cannot
// change but for surrounding blanks. Read from the engine's catalogue, whatever the names.
std::vector<UniqueRule> unique_rules(const CsvImport& import);

// One element's writes of one phase: its final values, and which of them differ from the stored.
struct RowWrite {
    int64_t id = 0;
    std::string label;
    std::vector<Value> values;
    std::vector<char> changed;
    // Plan positions of columns a later phase changes: they may step aside in this one.
    std::vector<size_t> later_changes;
    // While it waits on a look-up: the element whose value it takes; 0 once the engine refused it.
    int64_t holder = 0;
    // Plan positions of the columns the key it waits for reads; null where none tells.
    const std::vector<size_t>* holder_key = nullptr;
    // Listed in the order elements first waited.
    bool listed = false;
    // By plan position: the next kind of temporary each column tries when the element steps aside.
    std::vector<size_t> aside_levels;
    // By plan position: the columns that have taken a temporary at some step aside.
    std::vector<char> took_temporary;
    // By plan position: the schema's last refusal of a temporary in the column.
    std::vector<std::string> column_refusals;
    // The schema's refusal of every temporary in a column that has taken none.
    std::string aside_refusal;
};

// Writes elements in place, each column only where its value changes, so an unchanged element is
// not written at all. The engine alone says whether a UNIQUE value is free. An element waits for
// the element that holds what it takes and is written right after it, so a chain of moves of any
// length needs no temporary: where a rule is plain enough to look up who holds a value exactly,
// without trying, and a refusal no holder explains is a value given twice; under any other rule,
// once the engine refuses it, by asking the engine who holds its key under that rule. Any other
// refused element waits to the end. There, as long as the writes make progress, the waiting ones
// try again, one element of each cycle steps aside in the columns it changes that a rule's key
// reads, and its waiters follow it. What the engine still refuses gives a value twice.
class OrderedWrites {
public:
    // `written`: the plan positions this phase writes, `later`: those a later phase writes;
    // `pending`: the ids it may write, any of which may still hold a value another takes.
    OrderedWrites(CsvImport& import, std::vector<size_t> written, const std::vector<size_t>& later,
                  const std::vector<int64_t>& pending, const std::vector<UniqueRule>& rules);
    ~OrderedWrites();
    OrderedWrites(const OrderedWrites&) = delete;
    OrderedWrites& operator=(const OrderedWrites&) = delete;

    // Whether an element should say which columns of a later phase it changes.
    bool later_in_rules() const;
    // The next element of the file: written now, or waiting (then `row` is taken).
    void offer(RowWrite& row);
    // Every element has been offered: the ones still waiting are written, or the file refused.
    void finish();

private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane

#endif
