// A small host program: opens a study database, runs SQL and prints what comes back.
#include <corvane/database.h>
#include <corvane/element.h>
#include <corvane/csv_options.h>
// Binary data files.
#include <corvane/binary_file.h>
#include <corvane/csv_converter.h>
// Expressions over binary data files.
#include <corvane/expression.h>
// Lua scripting.
#include <corvane/lua_runner.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string cell_text(const corvane::Value& value) {
    switch (value.index()) {
        case 0:
            return "NULL";
        case 1:
            return std::to_string(std::get<int64_t>(value));
        case 2:
            return std::to_string(std::get<double>(value));
        default:
            return std::get<std::string>(value);
    }
}

void print(const corvane::Result& result) {
    for (const auto& column : result.columns()) {
        std::cout << column << '\t';
    }
    std::cout << '\n';
    for (const auto& row : result) {
        for (size_t i = 0; i < row.size(); ++i) {
            std::cout << cell_text(row[i]) << '\t';
        }
        std::cout << '\n';
    }
}

// CSV exchange: the plants and their costs exported (references and element ids as labels, dates
// in a format of our choice), edited as text, and imported back. Harbour keeps its id and costs.
void csv_exchange_example(const std::filesystem::path& directory, corvane::Database& study) {
    study.create_element("Plant", corvane::Element().set("label", "Quay").set("date_commissioned", "2021-06-01T00:00:00"));
    corvane::CSVOptions options;
    options.date_time_format = "%d/%m/%Y";
    const std::string plants = (directory / "plants.csv").string();
    study.export_csv("Plant", "", plants, options);
    study.export_csv("Plant", "costs", (directory / "costs.csv").string(), options);
    std::ifstream exported(plants);
    std::cout << "Exported " << plants << ":\n" << exported.rdbuf();

    // A new plant in the file, Quay left out: import makes the collection match the file.
    std::ofstream(plants) << "sep=,\nlabel,capacity,date_commissioned,fuel_id\n"
                          << "Harbour,60,01/02/2020,Gas\nOutpost,5.5,,\n";
    study.import_csv("Plant", "", plants, options);
    std::cout << "After import:\n";
    print(study.execute("SELECT id, label, capacity, date_commissioned, fuel_id FROM Plant ORDER BY id"));
    print(study.execute("SELECT id, vector_index, cost FROM Plant_vector_costs ORDER BY id, vector_index"));
}

// Elements: created, updated and deleted through Element; the fuel is given by its label.
void run_elements_example(const std::filesystem::path& directory, const std::string& schema,
                          const corvane::DatabaseOptions& options) {
    auto study = corvane::Database::from_schema((directory / "elements.db").string(), schema, options);
    study.create_element("Fuel", corvane::Element().set("label", "Gas").set("price", 3.2));
    corvane::Element plant;
    plant.set("label", "Harbour").set("capacity", 40.0).set("fuel_id", "Gas").set("cost", {int64_t{3}, int64_t{4}});
    const int64_t harbour = study.create_element("Plant", plant);
    const int64_t ridge = study.create_element("Plant", corvane::Element().set("label", "Ridge").set("capacity", 25.5));
    study.update_element("Plant", harbour,
                         corvane::Element().set("capacity", 55.0).set("cost", std::vector<double>{2.5}));
    study.delete_element("Plant", ridge);

    std::cout << "Elements in " << study.path() << ":\n";
    print(study.execute("SELECT id, label, capacity, fuel_id FROM Plant ORDER BY id"));
    print(study.execute("SELECT id, vector_index, cost FROM Plant_vector_costs ORDER BY id, vector_index"));
    csv_exchange_example(directory, study);
}

// Time series: a plant's hourly generation replaced as a whole, one hour upserted, the series
// read back in time order, the value as of a moment for every plant, and a file reference.
void time_series_example(const std::filesystem::path& directory, const std::string& schema,
                         const corvane::DatabaseOptions& options) {
    auto study = corvane::Database::from_schema((directory / "time_series.db").string(), schema, options);
    const int64_t harbour = study.create_element("Plant", corvane::Element().set("label", "Harbour"));
    study.create_element("Plant", corvane::Element().set("label", "Ridge"));
    const auto metadata = study.get_time_series_metadata("Plant", "generation");
    std::cout << "Time series 'generation' along " << metadata.dimension_column << ", values:";
    for (const auto& column : metadata.value_columns) {
        std::cout << ' ' << column.name;
    }
    std::cout << '\n';

    study.update_time_series_group("Plant", "generation", harbour,
                                   {{{"date_time", std::string("2024-01-01T02:00:00")}, {"power", 38.0}},
                                    {{"date_time", std::string("2024-01-01T00:00:00")}, {"power", 40.0}},
                                    {{"date_time", std::string("2024-01-01T01:00:00")}}});
    study.upsert_time_series_row("Plant", "generation", harbour,
                                 {{"date_time", std::string("2024-01-01T01:00:00")}, {"power", 39.5}});
    for (const auto& row : study.read_time_series_group("Plant", "generation", harbour)) {
        std::cout << cell_text(row.at("date_time")) << "  power " << cell_text(row.at("power")) << '\n';
    }
    const auto as_of = study.read_time_series_row("Plant", "generation", "power", "2024-01-01T01:30:00");
    std::cout << "Power as of 01:30 for each plant:";
    for (const auto& value : as_of) {
        std::cout << ' ' << cell_text(value);
    }
    std::cout << '\n';

    study.update_time_series_files("Plant", {{"inflow", "series/inflow"}});
    std::cout << "Inflow series file: " << study.read_time_series_files("Plant").at("inflow").value_or("none")
              << '\n';
}

// Binary data files: a small calendar file written record by record, read back, exported to CSV.
void binary_file_example(const std::filesystem::path& directory) {
    corvane::BinaryMetadata metadata;
    metadata.add_time_dimension("month", 2, "monthly");
    metadata.add_time_dimension("day", 31, "daily");
    metadata.add_dimension("scenario", 2);
    metadata.initial_datetime = corvane::DateTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 30}};
    metadata.labels = {"inflow"};
    metadata.unit = "m3/s";
    metadata.version = "1";

    const std::string base = (directory / "inflows").string();
    corvane::BinaryFile file = corvane::BinaryFile::open_file(base, 'w', metadata);
    const corvane::BinaryMetadata& stored = file.get_metadata();  // initial values derived
    corvane::DimensionValues coordinates;
    double value = 0;
    for (auto record = corvane::first_dimensions(stored); !record.empty();
         record = corvane::next_dimensions(stored, record).value_or(std::vector<int64_t>{})) {
        for (size_t i = 0; i < record.size(); ++i) {
            coordinates[stored.dimensions[i].name] = record[i];
        }
        file.write({value += 1.5}, coordinates);
    }
    file.close();

    corvane::BinaryFile reader = corvane::BinaryFile::open_file(base, 'r');
    std::cout << "Inflow on 2024-02-01, scenario 2: "
              << reader.read({{"month", 2}, {"day", 1}, {"scenario", 2}}, false)[0] << '\n';
    corvane::CSVConverter::bin_to_csv(base, true);
    std::ifstream csv(base + ".csv");
    std::string line;
    for (int shown = 0; shown < 4 && std::getline(csv, line); ++shown) {
        std::cout << line << '\n';
    }
}

// Expressions: the inflows above a threshold per scenario (a second file, broadcast over the
// calendar), computed record by record when saved, then exported to CSV.
void expression_example(const std::filesystem::path& directory) {
    corvane::BinaryMetadata metadata;
    metadata.add_dimension("scenario", 2);
    metadata.labels = {"inflow"};
    metadata.unit = "m3/s";
    metadata.version = "1";
    const std::string thresholds = (directory / "thresholds").string();
    corvane::BinaryFile file = corvane::BinaryFile::open_file(thresholds, 'w', metadata);
    file.write({2.0}, {{"scenario", 1}});
    file.write({5.0}, {{"scenario", 2}});
    file.close();

    const corvane::Expression inflows{corvane::BinaryFile((directory / "inflows").string())};
    const corvane::Expression threshold{corvane::BinaryFile(thresholds)};
    const corvane::Expression spill = corvane::ifelse(inflows > threshold, inflows - threshold, 0.0 * inflows);
    const std::string base = (directory / "spill").string();
    spill.save(base);
    corvane::CSVConverter::bin_to_csv(base, true);
    std::ifstream csv(base + ".csv");
    std::string line;
    std::cout << "Spill above the thresholds:\n";
    for (int shown = 0; shown < 6 && std::getline(csv, line); ++shown) {
        std::cout << line << '\n';
    }
}

// Lua scripting: a script creates elements in one transaction, reports what it reads back, writes
// and reads a time series and exports it to CSV beside the database.
// Errors inside the script reach it as Lua errors; one that escapes reaches the host as an exception.
void lua_example(corvane::Database& study) {
    corvane::LuaRunner runner(study);
    runner.run(R"lua(
        local added = db:transaction(function(t)
            t:create_element('Fuel', {label = 'Coal', price = 2.1})
            t:create_element('Plant', {label = 'Valley', capacity = 70.0, fuel_id = 'Coal', cost = {5.0, 6.5}})
            return 2
        end)
        print('Lua script created ' .. added .. ' elements')
        for _, id in ipairs(db:read_element_ids('Plant')) do
            local plant = db:read_element_by_id('Plant', id)
            print(string.format('  %s: capacity %.1f, %d costs', plant.label, plant.capacity or 0, #plant.cost))
        end
        local ok, message = pcall(db.delete_element, db, 'Plant', 999)
        print('Caught in Lua: ' .. message)

        -- A time series as a columns table: one array per column, the missing power left null
        -- until the upsert fills it; files are reached only below the database's directory.
        local valley = db:read_element_ids('Plant')[#db:read_element_ids('Plant')]
        db:update_time_series_group('Plant', 'generation', valley, {
            date_time = {'2024-01-01T00:00:00', '2024-01-01T01:00:00', '2024-01-01T02:00:00'},
            power = {70.0, 68.5}})
        db:upsert_time_series_row('Plant', 'generation', valley, {date_time = '2024-01-01T02:00:00', power = 66.0})
        local series = db:read_time_series_group('Plant', 'generation', valley)
        for i, moment in ipairs(series.date_time) do
            print(string.format('  Valley at %s: power %.1f', moment, series.power[i]))
        end
        db:export_csv('Plant', 'generation', 'generation.csv')
        local refused, why = pcall(db.export_csv, db, 'Plant', '', '../outside.csv')
        print('Refused in Lua: ' .. why)

        -- A binary data file written and read back from Lua, and an expression over two files
        -- saved as a third: operators take numbers on either side.
        local grid = corvane.metadata{dimensions = {'scenario', 'block'}, dimension_sizes = {2, 3},
                                      labels = {'north', 'south'}, unit = 'MW',
                                      initial_datetime = '2024-01-01T00:00:00'}
        local demand, supply = db:open_file('demand', 'w', grid), db:open_file('supply', 'w', grid)
        for scenario = 1, 2 do
            for block = 1, 3 do
                local at = {scenario = scenario, block = block}
                demand:write({100 + 10 * scenario + block, 100 + block}, at)
                supply:write({100 + 5 * scenario, 102}, at)
            end
        end
        demand:close(); supply:close()
        demand, supply = db:open_file('demand', 'r'), db:open_file('supply', 'r')
        local deficit = corvane.ifelse(corvane.gt(demand, supply), demand - supply, 0 * demand)
        deficit:aggregate('block', 'max'):save('peak_deficit')
        local peak = db:open_file('peak_deficit', 'r')
        for scenario = 1, 2 do
            local values = peak:read({scenario = scenario})
            print(string.format('  Peak deficit in scenario %d: north %.1f, south %.1f', scenario, values[1], values[2]))
        end
        demand:close(); supply:close(); peak:close()
    )lua");
    std::cout.flush();
    try {
        runner.run("error('stopped on purpose')");
    } catch (const std::exception& error) {
        const std::string text = error.what();
        std::cout << "Host caught: " << text.substr(0, text.find('\n')) << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::filesystem::path directory =
            argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "corvane_example";
        std::filesystem::create_directories(directory);
        const std::string path = (directory / "study.db").string();
        std::filesystem::remove(path);

        corvane::DatabaseOptions options;
        options.console_level = corvane::LogLevel::WARN;
        corvane::Database db(path, options);

        db.execute_raw(
            "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, capacity REAL);");
        db.begin_transaction();
        db.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("North"), 120.5});
        db.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("  South  "), int64_t{80}});
        db.commit();

        std::cout << "Plants in " << db.path() << ":\n";
        print(db.execute("SELECT id, label, capacity FROM Plant ORDER BY id"));
        std::cout << "Total capacity: " << db.query_float("SELECT sum(capacity) FROM Plant").value_or(0.0) << '\n';

        // Schemas and migrations: a study database built from one schema file, then one brought up
        // to date from a directory of numbered migrations (an existing file keeps its data).
        const std::filesystem::path data = CORVANE_EXAMPLE_DATA;
        corvane::Database designed = corvane::Database::from_schema(
            (directory / "designed.db").string(), (data / "schema.sql").string(), options);
        designed.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("East"), 42.0});
        std::cout << "Built from schema.sql; plants: " << designed.query_integer("SELECT count(*) FROM Plant").value_or(0)
                  << '\n';
        corvane::Database migrated = corvane::Database::from_migrations(
            (directory / "migrated.db").string(), (data / "migrations").string(), options);
        std::cout << "Migrated to version " << migrated.current_version() << '\n';

        // Reading back: typed reads of what was written, then the report of the whole database.
        const auto ids = designed.read_element_ids("Plant");
        const auto labels = designed.read_scalar_strings("Plant", "label");
        const auto capacities = designed.read_scalar_floats("Plant", "capacity");
        for (size_t i = 0; i < ids.size(); ++i) {
            std::cout << "Plant " << ids[i] << ": " << labels[i].value_or("?") << ", capacity "
                      << (capacities[i] ? std::to_string(*capacities[i]) : "none") << ", "
                      << designed.read_vector_floats_by_id("Plant", "cost", ids[i]).size() << " costs\n";
        }
        std::cout << designed.describe();
        run_elements_example(directory, (data / "schema.sql").string(), options);
        time_series_example(directory, (data / "schema.sql").string(), options);
        lua_example(designed);

        // Binary data files: written record by record, read back and exported to CSV.
        binary_file_example(directory);
        expression_example(directory);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << '\n';
        return 1;
    }
}
