// A small host program: opens a study database, runs SQL and prints what comes back.
#include <corvane/database.h>
#include <corvane/element.h>
// Binary data files.
#include <corvane/binary_file.h>
#include <corvane/csv_converter.h>
// Expressions over binary data files.
#include <corvane/expression.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Relies on the order of Value's alternatives: 0 null, 1 int64_t, 2 double, else string.
// std::to_string prints doubles with six decimals, so 120.5 becomes "120.500000".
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

// A header of column names, then one line per row; every cell, the last included, is followed by a
// tab.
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

// Elements: created, updated and deleted through Element; the fuel is given by its label.
void run_elements_example(const std::filesystem::path& directory, const std::string& schema,
                          const corvane::DatabaseOptions& options) {
    // A separate database file, built from the same schema file the main program uses.
    auto study = corvane::Database::from_schema((directory / "elements.db").string(), schema, options);
    study.create_element("Fuel", corvane::Element().set("label", "Gas").set("price", 3.2));
    corvane::Element plant;
    // Cost is passed as a list of two integers, where the update below passes a vector of doubles.
    plant.set("label", "Harbour").set("capacity", 40.0).set("fuel_id", "Gas").set("cost", {int64_t{3}, int64_t{4}});
    // The returned ids are kept for the update and the delete that follow.
    const int64_t harbour = study.create_element("Plant", plant);
    const int64_t ridge = study.create_element("Plant", corvane::Element().set("label", "Ridge").set("capacity", 25.5));
    study.update_element("Plant", harbour,
                         corvane::Element().set("capacity", 55.0).set("cost", std::vector<double>{2.5}));
    // Ridge is deleted before the prints, so the queries run after the delete.
    study.delete_element("Plant", ridge);

    std::cout << "Elements in " << study.path() << ":\n";
    print(study.execute("SELECT id, label, capacity, fuel_id FROM Plant ORDER BY id"));
    print(study.execute("SELECT id, vector_index, cost FROM Plant_vector_costs ORDER BY id, vector_index"));
}

// Binary data files: a small calendar file written record by record, read back, exported to CSV.
void binary_file_example(const std::filesystem::path& directory) {
    // Two time dimensions and a plain scenario dimension; the labels list gives each record one
    // value.
    corvane::BinaryMetadata metadata;
    metadata.add_time_dimension("month", 2, "monthly");
    metadata.add_time_dimension("day", 31, "daily");
    metadata.add_dimension("scenario", 2);
    // The calendar starts on 2024-01-30.
    metadata.initial_datetime = corvane::DateTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 30}};
    metadata.labels = {"inflow"};
    metadata.unit = "m3/s";
    metadata.version = "1";

    const std::string base = (directory / "inflows").string();
    corvane::BinaryFile file = corvane::BinaryFile::open_file(base, 'w', metadata);
    // The loop walks the stored metadata, not the local copy, because the file holds the derived
    // initial values.
    const corvane::BinaryMetadata& stored = file.get_metadata();  // initial values derived
    corvane::DimensionValues coordinates;
    double value = 0;
    // next_dimensions yields no value after the last record; value_or turns that into an empty
    // vector, which ends the loop.
    for (auto record = corvane::first_dimensions(stored); !record.empty();
         record = corvane::next_dimensions(stored, record).value_or(std::vector<int64_t>{})) {
        for (size_t i = 0; i < record.size(); ++i) {
            // One map reused for every record; each dimension's entry is overwritten by name.
            coordinates[stored.dimensions[i].name] = record[i];
        }
        // Successive records get 1.5, 3.0, 4.5 and so on.
        file.write({value += 1.5}, coordinates);
    }
    file.close();

    corvane::BinaryFile reader = corvane::BinaryFile::open_file(base, 'r');
    std::cout << "Inflow on 2024-02-01, scenario 2: "
              << reader.read({{"month", 2}, {"day", 1}, {"scenario", 2}}, false)[0] << '\n';
    // Writes base + ".csv", which is read back; only its first four lines are printed.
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
    // Scenario 1 gets threshold 2.0 and scenario 2 gets 5.0.
    file.write({2.0}, {{"scenario", 1}});
    file.write({5.0}, {{"scenario", 2}});
    file.close();

    const corvane::Expression inflows{corvane::BinaryFile((directory / "inflows").string())};
    const corvane::Expression threshold{corvane::BinaryFile(thresholds)};
    // Takes the excess where the inflow beats its scenario's threshold, else zero; 0.0 * inflows
    // gives a zero with the inflows' shape. Inflow 6.0 in scenario 2 gives 1.0, and 4.5 gives 0.
    const corvane::Expression spill = corvane::ifelse(inflows > threshold, inflows - threshold, 0.0 * inflows);
    const std::string base = (directory / "spill").string();
    // The values are computed here, record by record, as the file is written.
    spill.save(base);
    corvane::CSVConverter::bin_to_csv(base, true);
    std::ifstream csv(base + ".csv");
    std::string line;
    std::cout << "Spill above the thresholds:\n";
    for (int shown = 0; shown < 6 && std::getline(csv, line); ++shown) {
        std::cout << line << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The first argument, when given, chooses the output directory; otherwise a fixed folder
        // under the system temp directory is used.
        const std::filesystem::path directory =
            argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "corvane_example";
        std::filesystem::create_directories(directory);
        const std::string path = (directory / "study.db").string();
        // Removing any earlier file lets CREATE TABLE, which has no IF NOT EXISTS, succeed when
        // the program runs again; a missing file is not an error.
        std::filesystem::remove(path);

        corvane::DatabaseOptions options;
        options.console_level = corvane::LogLevel::WARN;
        corvane::Database db(path, options);

        db.execute_raw(
            "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, capacity REAL);");
        db.begin_transaction();
        // Both inserts share one transaction; capacity goes in once as a double and once as an
        // integer.
        db.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("North"), 120.5});
        db.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("  South  "), int64_t{80}});
        db.commit();

        std::cout << "Plants in " << db.path() << ":\n";
        print(db.execute("SELECT id, label, capacity FROM Plant ORDER BY id"));
        // query_float returns an optional; the value_or covers a NULL result, such as the sum over
        // an empty table. Here it prints 200.5.
        std::cout << "Total capacity: " << db.query_float("SELECT sum(capacity) FROM Plant").value_or(0.0) << '\n';

        // Schemas and migrations: a study database built from one schema file, then one brought up
        // to date from a directory of numbered migrations (an existing file keeps its data).
        const std::filesystem::path data = CORVANE_EXAMPLE_DATA;
        corvane::Database designed = corvane::Database::from_schema(
            (directory / "designed.db").string(), (data / "schema.sql").string(), options);
        designed.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("East"), 42.0});
        // query_integer also returns an optional, so the count falls back to 0 on a NULL result.
        std::cout << "Built from schema.sql; plants: " << designed.query_integer("SELECT count(*) FROM Plant").value_or(0)
                  << '\n';
        corvane::Database migrated = corvane::Database::from_migrations(
            (directory / "migrated.db").string(), (data / "migrations").string(), options);
        std::cout << "Migrated to version " << migrated.current_version() << '\n';

        // Reading back: typed reads of what was written, then the report of the whole database.
        const auto ids = designed.read_element_ids("Plant");
        // Parallel to ids by position, with an optional per element; a missing label prints "?"
        // and a missing capacity prints "none".
        const auto labels = designed.read_scalar_strings("Plant", "label");
        const auto capacities = designed.read_scalar_floats("Plant", "capacity");
        for (size_t i = 0; i < ids.size(); ++i) {
            std::cout << "Plant " << ids[i] << ": " << labels[i].value_or("?") << ", capacity "
                      << (capacities[i] ? std::to_string(*capacities[i]) : "none") << ", "
                      << designed.read_vector_floats_by_id("Plant", "cost", ids[i]).size() << " costs\n";
        }
        // After the per-plant lines, the whole database's report is printed.
        std::cout << designed.describe();
        // The elements example reuses the schema file and options but writes its own database
        // file.
        run_elements_example(directory, (data / "schema.sql").string(), options);

        // Binary data files: written record by record, read back and exported to CSV.
        binary_file_example(directory);
        expression_example(directory);
        // 0 when every step finished; any std::exception thrown above is caught below, printed to
        // stderr, and gives 1.
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << '\n';
        return 1;
    }
}
