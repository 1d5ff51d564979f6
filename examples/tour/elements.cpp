// The tour of elements and reads: elements created, updated and deleted through Element (a fuel
// given by its label, costs as an array), typed reads, the schema's metadata and the text reports.
// README.md and docs/elements.md quote this file.
#include <corvane/database.h>
#include <corvane/element.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tour.h"

namespace {

void write_and_read() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    study.create_element("Fuel", corvane::Element().set("label", "Gas").set("price", 3.2));
    corvane::Element plant;
    plant.set("label", "Harbour").set("capacity", 40.0).set("fuel_id", "Gas");  // the fuel by its label
    plant.set("cost", std::vector<double>{3.0, 4.5});                           // rows of Plant_vector_costs
    int64_t harbour = study.create_element("Plant", plant);
    study.update_element("Plant", harbour, corvane::Element().set("capacity", 55.0));

    std::vector<std::optional<double>> capacities = study.read_scalar_floats("Plant", "capacity");
    std::vector<double> costs = study.read_vector_floats_by_id("Plant", "cost", harbour);
    std::optional<int64_t> fuel = study.read_scalar_integer_by_id("Plant", "fuel_id", harbour);  // Gas's id

    tour::expect(capacities.size() == 1 && capacities[0] == 55.0, "Harbour's capacity updated to 55");
    tour::expect(costs == std::vector<double>{3.0, 4.5}, "Harbour's two costs");
    tour::expect(fuel == study.read_element_ids("Fuel").at(0), "Harbour burning Gas");
}

void update_and_delete() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    int64_t ridge = study.create_element("Plant", corvane::Element().set("label", "Ridge").set("cost", {int64_t{7}}));
    corvane::Element change;
    change.set_null("capacity").set("cost", std::vector<double>{1.5, 2.0, 2.5});  // replaces every cost row
    study.update_element("Plant", ridge, change);
    std::cout << change.to_string() << '\n';
    std::vector<std::vector<double>> all_costs = study.read_vector_floats("Plant", "cost");  // one list per plant

    study.delete_element("Plant", ridge);  // its cost rows go by the schema's ON DELETE CASCADE

    tour::expect(all_costs == std::vector<std::vector<double>>{{1.5, 2.0, 2.5}}, "Ridge's three new costs");
    tour::expect(study.query_integer("SELECT count(*) FROM Plant_vector_costs") == 0, "the costs deleted with Ridge");
}

void metadata_and_reports() {
    auto study = corvane::Database::from_schema("study.db", "schema.sql");
    study.create_element("Plant", corvane::Element().set("label", "Harbour").set("capacity", 40.0));

    corvane::ScalarMetadata fuel = study.get_scalar_metadata("Plant", "fuel_id");
    std::cout << fuel.name << " refers to " << fuel.references_collection.value_or("nothing") << '\n';  // Fuel
    for (const corvane::GroupMetadata& group : study.list_vector_groups("Plant")) {
        std::cout << "vector group " << group.group_name << ", " << group.value_columns.size() << " column\n";
    }
    std::cout << study.describe_collection("Plant") << study.summarize_collection("Plant");

    tour::expect(fuel.is_foreign_key && fuel.references_collection == "Fuel", "fuel_id referring to Fuel");
    tour::expect(study.list_vector_groups("Plant").at(0).group_name == "costs", "the vector group costs");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "elements", [] {
        write_and_read();
        update_and_delete();
        metadata_and_reports();
    });
}
