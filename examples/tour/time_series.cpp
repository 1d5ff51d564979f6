// The tour of time series and CSV exchange: a plant's hourly generation written, upserted and read
// back, the value as of a moment for every plant, a file reference, and the plants exported to CSV,
// edited as text and imported back. README.md, docs/time-series.md and docs/csv-exchange.md quote
// this file.
#include <corvane/csv_options.h>
#include <corvane/database.h>
#include <corvane/element.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tour.h"

namespace {

void tour_snippet() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    int64_t harbour = study.create_element("Plant", corvane::Element().set("label", "Harbour").set("capacity", 40.0));

    study.update_time_series_group("Plant", "generation", harbour,
                                   {{{"date_time", std::string("2024-01-01T00:00:00")}, {"power", 40.0}},
                                    {{"date_time", std::string("2024-01-01T01:00:00")}, {"power", 38.5}}});
    std::vector<corvane::Value> as_of = study.read_time_series_row("Plant", "generation", "power", "2024-01-01T00:30:00");

    corvane::CSVOptions options;
    options.date_time_format = "%d/%m/%Y";
    study.export_csv("Plant", "", "plants.csv", options);  // edit it as text, then:
    study.import_csv("Plant", "", "plants.csv", options);  // the collection now matches the file

    tour::expect(as_of.size() == 1 && as_of[0] == corvane::Value{40.0}, "Harbour's power as of 00:30");
    tour::expect(study.read_element_ids("Plant") == std::vector<int64_t>{harbour}, "Harbour kept by the import");
}

void time_series() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    int64_t harbour = study.create_element("Plant", corvane::Element().set("label", "Harbour"));
    study.create_element("Plant", corvane::Element().set("label", "Ridge"));

    corvane::GroupMetadata generation = study.get_time_series_metadata("Plant", "generation");
    // generation.dimension_column is "date_time"; generation.value_columns holds "power"
    study.update_time_series_group("Plant", "generation", harbour,
                                   {{{"date_time", std::string("2024-01-01T01:00:00")}},  // power left null
                                    {{"date_time", std::string("2024-01-01T00:00:00")}, {"power", 40.0}}});
    study.upsert_time_series_row("Plant", "generation", harbour,
                                 {{"date_time", std::string("2024-01-01T01:00:00")}, {"power", 39.5}});
    for (const std::map<std::string, corvane::Value>& row : study.read_time_series_group("Plant", "generation", harbour)) {
        std::cout << std::get<std::string>(row.at("date_time")) << "  " << std::get<double>(row.at("power")) << '\n';
    }
    // One entry per plant in rowid order: Harbour's 39.5, and null for Ridge, which has no rows.
    std::vector<corvane::Value> as_of = study.read_time_series_row("Plant", "generation", "power", "2024-01-01T01:30:00");

    study.update_time_series_files("Plant", {{"inflow", "series/inflow"}});
    std::optional<std::string> inflow = study.read_time_series_files("Plant").at("inflow");  // "series/inflow"

    tour::expect(generation.dimension_column == "date_time" && generation.value_columns.at(0).name == "power",
                 "the generation group along date_time");
    tour::expect(as_of == std::vector<corvane::Value>{39.5, nullptr}, "39.5 for Harbour and null for Ridge");
    tour::expect(inflow == "series/inflow", "the inflow path stored");
}

void csv_exchange() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    study.create_element("Fuel", corvane::Element().set("label", "Gas"));
    study.create_element("Plant", corvane::Element().set("label", "Harbour").set("capacity", 40.0).set("fuel_id", "Gas")
                                      .set("date_commissioned", "2020-02-01T00:00:00").set("cost", std::vector<double>{3.0, 4.5}));
    study.create_element("Plant", corvane::Element().set("label", "Quay").set("capacity", 0.1));

    corvane::CSVOptions options;
    options.date_time_format = "%d/%m/%Y";
    study.export_csv("Plant", "", "plants.csv", options);        // the scalars
    study.export_csv("Plant", "costs", "costs.csv", options);    // the vector group: ids as labels
    const std::string exported = tour::file_text("plants.csv");
    // A new plant in the file, Quay left out: the import makes the collection match the file.
    std::ofstream("plants.csv") << "sep=,\nlabel,capacity,date_commissioned,fuel_id\n"
                                << "Harbour,60,01/02/2020,Gas\nOutpost,5.5,,\n";
    study.import_csv("Plant", "", "plants.csv", options);

    tour::expect(tour::same_lines(exported, R"csv(
sep=,
label,capacity,date_commissioned,fuel_id
Harbour,40,01/02/2020,Gas
Quay,0.1,,
)csv"), "the exported plants");
    tour::expect(tour::same_lines(tour::file_text("costs.csv"), R"csv(
sep=,
id,vector_index,cost
Harbour,1,3
Harbour,2,4.5
)csv"), "the exported costs");
    tour::expect(study.read_scalar_strings("Plant", "label") == std::vector<std::optional<std::string>>{"Harbour", "Outpost"},
                 "Harbour kept and Outpost added");
    tour::expect(study.read_vector_floats_by_id("Plant", "cost", 1) == std::vector<double>{3.0, 4.5},
                 "Harbour's costs kept");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "time_series", [] {
        tour_snippet();
        time_series();
        csv_exchange();
    });
}
