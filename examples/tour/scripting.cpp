// The tour of Lua scripting: scripts run against an open study write elements in a transaction,
// read them back, write a time series, export CSV beside the database, write binary data files and
// save an expression over them; a refused path and an escaping error show how failures travel.
// README.md and docs/scripting.md quote this file.
#include <corvane/binary_file.h>
#include <corvane/database.h>
#include <corvane/lua_runner.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tour.h"

namespace {

// Builds its own study and runner, so none of its data reaches the study that main builds next.
// The script's relative export path is resolved under the directory of study.db.
void tour_snippet() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    // Scripts passed to this runner reach the study through the global db.
    corvane::LuaRunner runner(study);
    runner.run(R"lua(
        local id = db:create_element('Plant', {label = 'Valley', capacity = 70.0, cost = {5.0, 6.5}})
        local plant = db:read_element_by_id('Plant', id)
        print(plant.label, plant.capacity, #plant.cost)  -- Valley  70.0  2
        db:export_csv('Plant', '', 'exports/plants.csv')  -- files only below the database's directory
    )lua");

    tour::expect(study.read_element_ids("Plant").size() == 1, "Valley created by the script");
    // study.db lies in the working directory, so the script's relative path 'exports/plants.csv'
    // is found here by the same relative path.
    tour::expect(std::filesystem::is_regular_file("exports/plants.csv"), "the export beside the database");
}

// Takes the runner by reference, so what the script writes stays in main's study for the checks at
// the end. The transaction hands back its function's value, 2. pcall keeps the missing id 999 from
// ending the script. A failed assert would escape run as an exception, like the error in refusals.
// Two rows written by update and a third hour upserted make the three rows checked in main.
void elements_and_time_series(corvane::LuaRunner& runner) {
    runner.run(R"lua(
        local added = db:transaction(function(t)
            t:create_element('Fuel', {label = 'Coal', price = 2.1})
            t:create_element('Plant', {label = 'Ridge', fuel_id = 'Coal', cost = {4.0}})
            return 2
        end)
        local ok, message = pcall(db.delete_element, db, 'Plant', 999)
        print(ok, message)  -- false   Element not found: 999 in collection 'Plant'

        local ridge = db:query_integer('SELECT id FROM Plant WHERE label = ?', {'Ridge'})
        db:update_time_series_group('Plant', 'generation', ridge, {
            date_time = {'2024-01-01T00:00:00', '2024-01-01T01:00:00'},
            power = {70.0, 68.5}})
        db:upsert_time_series_row('Plant', 'generation', ridge, {date_time = '2024-01-01T02:00:00', power = 66.0})
        local series = db:read_time_series_group('Plant', 'generation', ridge)
        for i, moment in ipairs(series.date_time) do
            print(moment, series.power[i])
        end
        assert(added == 2 and message == "Element not found: 999 in collection 'Plant'")
    )lua");
}

// North's demand is 100 + 10 * scenario + block and south's is 100 + block. In scenario 2, north
// is 121, 122 and 123, so its excess over 105 is 16, 17 and 18, with a maximum of 18. South stays
// at 101 to 103, so its excess is 0.
void binary_files_and_expressions(corvane::LuaRunner& runner) {
    runner.run(R"lua(
        local grid = corvane.metadata{dimensions = {'scenario', 'block'}, dimension_sizes = {2, 3},
                                      labels = {'north', 'south'}, unit = 'MW',
                                      initial_datetime = '2024-01-01T00:00:00'}
        local demand = db:open_file('demand', 'w', grid)
        for scenario = 1, 2 do
            for block = 1, 3 do
                demand:write({100 + 10 * scenario + block, 100 + block}, {scenario = scenario, block = block})
            end
        end
        demand:close()

        demand = db:open_file('demand', 'r')
        local excess = corvane.ifelse(corvane.gt(demand, 105), demand - 105, 0 * demand)
        excess:aggregate('block', 'max'):save('peak_excess')
        print(db:open_file('peak_excess', 'r'):read({scenario = 2})[1])  -- 18.0
    )lua");
}

// Each refusal gets its own run and is caught by its own pcall inside the script. Only the third
// error, with no pcall around it, reaches C++.
void refusals(corvane::LuaRunner& runner) {
    runner.run(R"lua(
        local ok, why = pcall(db.query_string, db, 'PRAGMA foreign_keys = OFF')
        print(why)  -- Cannot query_string: scripts may not set pragmas
        assert(not ok and why == 'Cannot query_string: scripts may not set pragmas')
    )lua");
    runner.run(R"lua(
        local ok, why = pcall(db.export_csv, db, 'Plant', '', '../outside.csv')
        print(why)  -- Cannot export_csv: path '../outside.csv' escapes the database directory '...'
        assert(not ok and why:find("path '../outside.csv' escapes the database directory", 1, true))
    )lua");

    std::string message;
    try {
        // An error that leaves the script uncaught comes out of run as std::runtime_error.
        runner.run("error('stopped on purpose')");
    } catch (const std::runtime_error& error) {
        message = error.what();  // Failed to run Lua script: [string "..."]:1: stopped on purpose, and a traceback
    }

    std::cout << message << '\n';
    // rfind at position 0 tests the prefix. The newline after the message shows that the traceback
    // follows it.
    tour::expect(message.rfind("Failed to run Lua script: ", 0) == 0 && message.find("stopped on purpose\n") != std::string::npos,
                 "the escaping error with Lua's message and traceback");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "scripting", [] {
        tour_snippet();
        // One study and one runner are shared by the three steps in this order, so the checks
        // below see the effects of all of them.
        auto study = corvane::Database::from_schema("study.db", "schema.sql");
        corvane::LuaRunner runner(study);
        elements_and_time_series(runner);
        binary_files_and_expressions(runner);
        refusals(runner);

        tour::expect(study.read_element_ids("Plant").size() == 1, "Ridge created in the transaction");
        // Looks up Ridge as id 1.
        tour::expect(study.read_time_series_group("Plant", "generation", 1).size() == 3, "three hours of Ridge");
        tour::expect(corvane::BinaryFile::open_file("peak_excess", 'r').read({{"scenario", 2}}, false) ==
                         std::vector<double>{18.0, 0.0},
                     "the peak excess of scenario 2");
        // The refused export left no file above the working directory.
        tour::expect(!std::filesystem::exists("../outside.csv"), "nothing written outside");
    });
}
